// Stamps drawn and read back (also by the test's own means over the cells),
// detection-time bookkeeping on a given clock, and the overlay's marks,
// outlines and texts probed in a 1920 x 1080 plane.

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "orvanta/tasks/tasks.h"
#include "orvanta/visual_marker/marker_detector/marker_detector.h"

namespace {

using namespace orvanta::visual_marker;

cv::Mat plane(uint8_t value = 128) { return cv::Mat(1080, 1920, CV_8UC1, cv::Scalar(value)); }

// The default logger's lines at debug level, for the test's lifetime.
struct DefaultLog {
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
    std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();
    DefaultLog() {
        sink->set_pattern("%v");
        auto logger = std::make_shared<spdlog::logger>("osd_test", sink);
        logger->set_level(spdlog::level::debug);
        spdlog::set_default_logger(logger);
    }
    ~DefaultLog() { spdlog::set_default_logger(previous); }
    std::vector<std::string> lines() const { return sink->last_formatted(); }
};

// The column read by the test itself: cell i is x 1632-1639, y 8i-8i+7.
int64_t read_column_by_hand(const cv::Mat& image) {
    uint64_t value = 0;
    for (int i = 0; i < 64; ++i) {
        const double m = cv::mean(image(cv::Rect(1632, 8 * i, 8, 8)))[0];
        EXPECT_TRUE(m == 0.0 || m == 255.0) << i;
        if (m == 255.0) {
            value |= uint64_t{1} << i;
        }
    }
    return static_cast<int64_t>(value);
}

TEST(MarkerStamps, TimestampRoundTrips) {
    const int64_t kValues[] = {0, orvanta::time_us(), std::numeric_limits<int64_t>::min() | 12345, -1,
                               0x0123456789ABCDEF};
    MarkerDetector d;
    for (const int64_t v : kValues) {
        SCOPED_TRACE(v);
        cv::Mat image = plane();
        d.osd_draw_timestamp(image, v);
        EXPECT_EQ(d.osd_read_timestamp(image), v);
        EXPECT_EQ(read_column_by_hand(image), v);
        // Nothing outside the column x 1632-1640, y 0-512 changed.
        cv::Mat outside = image.clone();
        outside(cv::Rect(1632, 0, 9, 513)) = 128;
        EXPECT_EQ(cv::countNonZero(outside != 128), 0);
    }
}

TEST(MarkerStamps, CellRule) {
    struct Case {
        uint8_t fill;
        int want;
    };
    const Case kCases[] = {{255, 1}, {246, 1}, {245, 1}, {244, -1}, {128, -1}, {11, -1}, {10, -1}, {9, 0}, {0, 0}};
    MarkerDetector d;
    for (const auto& c : kCases) {
        SCOPED_TRACE(int(c.fill));
        cv::Mat image(40, 40, CV_8UC1, cv::Scalar(0));
        image(cv::Rect(8, 16, 8, 8)) = c.fill;
        EXPECT_EQ(d.osd_read_bit(image, cv::Point(0, 0), 8, 1, 2), c.want);
        // A mixed cell reads by its mean.
        cv::Mat stamp = plane();
        d.osd_draw_timestamp(stamp, 0);
        stamp(cv::Rect(1632, 8 * 5, 8, 8)) = c.fill;
        EXPECT_EQ(d.osd_read_timestamp(stamp), c.want < 0 ? -1 : c.want == 1 ? 32 : 0);
    }
    // Half the cell white: mean 127.5, undecidable.
    cv::Mat image(8, 8, CV_8UC1, cv::Scalar(0));
    image(cv::Rect(0, 0, 8, 4)) = 255;
    EXPECT_EQ(d.osd_read_bit(image, cv::Point(0, 0), 8, 0, 0), -1);
}

TEST(MarkerStamps, DrawnBitsReadBack) {
    MarkerDetector d;
    cv::Mat image(64, 64, CV_8UC1, cv::Scalar(128));
    d.osd_draw_bit(image, cv::Point(4, 4), 10, 1, 2, 1);
    d.osd_draw_bit(image, cv::Point(4, 4), 10, 2, 2, 0);
    EXPECT_EQ(d.osd_read_bit(image, cv::Point(4, 4), 10, 1, 2), 1);
    EXPECT_EQ(d.osd_read_bit(image, cv::Point(4, 4), 10, 2, 2), 0);
    // Corners are inclusive: the white cell's rectangle reaches x 24, y 34.
    EXPECT_EQ(image.at<uint8_t>(34, 24), 0);  // covered by the black cell drawn after it
    EXPECT_EQ(image.at<uint8_t>(35, 14), 128);
}

TEST(MarkerStamps, CornerStamp) {
    MarkerDetector d;
    for (const int value : {0, 1}) {
        SCOPED_TRACE(value);
        DefaultLog log;
        cv::Mat image = plane();
        d.osd_draw_timestamp(image, 0x7777);
        d.osd_put_stamp(image, value);
        EXPECT_EQ(d.osd_read_stamp(image), value);
        EXPECT_EQ(log.lines(), std::vector<std::string>{value == 0 ? "STAMP: score = 4\n" : "STAMP: score = 0\n"});
        // By hand: A, B, C.
        const auto cell = [&](int x, int y) { return cv::mean(image(cv::Rect(x, y, 16, 16)))[0]; };
        EXPECT_EQ(cell(0, 0), value == 0 ? 255.0 : 0.0);
        EXPECT_EQ(cell(16, 0), value == 0 ? 0.0 : 255.0);
        EXPECT_EQ(cell(0, 16), value == 0 ? 0.0 : 255.0);
        // The drawn cells reach x 32 and y 32; the rest keeps the picture.
        EXPECT_EQ(image.at<uint8_t>(33, 20), 128);
        EXPECT_EQ(image.at<uint8_t>(20, 20), 128);
        // The column is black until the time stamp is drawn over it.
        EXPECT_EQ(d.osd_read_timestamp(image), 0);
    }
    DefaultLog log;
    EXPECT_EQ(d.osd_read_stamp(plane()), -1);
    // (A, B, C) all undecidable: 2 * -1 + 2 + 2.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"STAMP: score = 2\n"});
}

TEST(MarkerStamps, PicturesTooSmallReadAsUndecidable) {
    MarkerDetector d;
    cv::Mat narrow(1080, 1639, CV_8UC1, cv::Scalar(0));
    cv::Mat low(511, 1920, CV_8UC1, cv::Scalar(0));
    cv::Mat exact(512, 1640, CV_8UC1, cv::Scalar(0));
    EXPECT_EQ(d.osd_read_timestamp(narrow), -1);
    EXPECT_EQ(d.osd_read_timestamp(low), -1);
    EXPECT_EQ(d.osd_read_timestamp(exact), 0);
    EXPECT_EQ(d.osd_read_timestamp(cv::Mat()), -1);
    EXPECT_EQ(d.osd_read_stamp(cv::Mat(31, 32, CV_8UC1, cv::Scalar(0))), -1);
    EXPECT_EQ(d.osd_read_stamp(cv::Mat(32, 31, CV_8UC1, cv::Scalar(0))), -1);
    EXPECT_EQ(d.osd_read_bit(cv::Mat(20, 20, CV_8UC1, cv::Scalar(0)), cv::Point(0, 0), 8, 2, 0), -1);
    EXPECT_EQ(d.osd_read_bit(cv::Mat(20, 20, CV_8UC1, cv::Scalar(0)), cv::Point(-1, 0), 8, 0, 0), -1);
    // Drawing into a small picture is clipped, never a failure.
    d.osd_draw_timestamp(narrow, -1);
    d.osd_put_stamp(low, 1);
}

// ---------------------------------------------------------------------------
// Detection time.

TEST(MarkerTiming, MovingAndCumulativeAverages) {
    int64_t now = 5000000;
    MarkerDetector d([&] { return now; });
    const auto detect = [&](int64_t ms) {
        d.fps_mark_time();
        now += ms * 1000;
        EXPECT_EQ(d.fps_ms_delay(), ms);
        d.fps_recalculate();
    };
    struct Step {
        int64_t ms;
        float moving;
        float avg;
    };
    const Step kSteps[] = {{40, 40, 40}, {60, 50, 50}, {50, 50, 50}};
    DefaultLog log;
    for (const auto& s : kSteps) {
        detect(s.ms);
        EXPECT_FLOAT_EQ(d._moving_delay.load(), s.moving);
        EXPECT_FLOAT_EQ(d._total_delay / static_cast<float>(d._fps_count), s.avg);
    }
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], std::string(93, '-') + "\n");
    EXPECT_EQ(lines[7], "MarkerAnalyzer t=50: moving_delay= 50  moving_fps= 20  avg_delay= 50  avg_fps= 20\n");
    EXPECT_EQ(lines[8], lines[0]);

    // Up to the 11th detection the moving value is the running mean; from the
    // 12th on a new time moves it by 1/11 of the difference.
    for (int i = 3; i < 11; ++i) {
        detect(50);
    }
    EXPECT_FLOAT_EQ(d._moving_delay.load(), 50.0f);
    detect(72);
    EXPECT_FLOAT_EQ(d._moving_delay.load(), 52.0f);
    detect(52 + 110);
    EXPECT_FLOAT_EQ(d._moving_delay.load(), 62.0f);
    EXPECT_EQ(d._fps_count, 13);
}

TEST(MarkerTiming, TerminationIsNeverRequestedOutsideDebugMode) {
    MarkerDetector d;
    d._termination_requested = true;
    EXPECT_FALSE(d.debug_is_termination_requested());
    EXPECT_FALSE(d._termination_requested);
}

// ---------------------------------------------------------------------------
// Overlay.

LandingSurfaceFmuPose found(float x, float y, float z) {
    LandingSurfaceFmuPose p;
    p.id = 0;
    p.pos[0] = x;
    p.pos[1] = y;
    p.pos[2] = z;
    p.q[0] = 1;
    return p;
}

MarkerRasterInfo square_marker(float score) {
    MarkerRasterInfo m;
    m.id = 3;
    m.corners = {{300, 600}, {400, 600}, {400, 700}, {300, 700}};
    m.score = score;
    return m;
}

// Pixels of the text band (left of the stamp column, above the centre marks)
// that differ from the background.
int text_pixels(const cv::Mat& image) { return cv::countNonZero(image(cv::Rect(0, 0, 1600, 200)) != 128); }

TEST(MarkerOverlay, CentreMarks) {
    MarkerDetector d;
    cv::Mat image = plane();
    d._moving_delay = 40.0f;
    d.osd_draw_markers(image, {}, cv::Scalar(0, 0, 0, 0), 3, LandingSurfaceFmuPose{}, -1, 1920, 1080);
    struct Stroke {
        int x;
        int y;
        bool horizontal;
    };
    const Stroke kStrokes[] = {{960, 540, true},  {960, 540, false}, {920, 640, true},
                               {1000, 440, true}, {1060, 580, false}, {860, 500, false}};
    for (const auto& s : kStrokes) {
        SCOPED_TRACE(std::to_string(s.x) + "," + std::to_string(s.y));
        // Away from the crossing: white along the middle, black border,
        // background beyond; half length 10 along the stroke.
        const int ax = s.horizontal ? 1 : 0;
        const int ay = s.horizontal ? 0 : 1;
        const int px = s.x + 7 * ax;
        const int py = s.y + 7 * ay;
        EXPECT_EQ(image.at<uint8_t>(py, px), 255);
        EXPECT_EQ(image.at<uint8_t>(py + 2 * ax, px + 2 * ay), 0);
        EXPECT_EQ(image.at<uint8_t>(py - 2 * ax, px - 2 * ay), 0);
        EXPECT_EQ(image.at<uint8_t>(py + 6 * ax, px + 6 * ay), 128);
        EXPECT_EQ(image.at<uint8_t>(s.y + 10 * ay, s.x + 10 * ax), 255);
        EXPECT_EQ(image.at<uint8_t>(s.y - 10 * ay, s.x - 10 * ax), 255);
        EXPECT_EQ(image.at<uint8_t>(s.y + 15 * ay, s.x + 15 * ax), 128);
    }
    // Nothing else: no text for a result of id 255.
    EXPECT_EQ(text_pixels(image), 0);
}

TEST(MarkerOverlay, TextOnlyWithAResult) {
    MarkerDetector d;
    d._moving_delay = 40.0f;
    cv::Mat without = plane();
    d.osd_draw_markers(without, {square_marker(12)}, cv::Scalar(0, 0, 0, 0), 3, LandingSurfaceFmuPose{}, 5, 1920, 1080);
    EXPECT_EQ(text_pixels(without), 0);
    // The outline is drawn all the same.
    EXPECT_EQ(without.at<uint8_t>(600, 350), 255);
    cv::Mat with = plane();
    d.osd_draw_markers(with, {square_marker(12)}, cv::Scalar(0, 0, 0, 0), 3, found(1, 2, 3), 5, 1920, 1080);
    EXPECT_GT(text_pixels(with), 1000);
    // White text over a black shadow: both appear in the band.
    EXPECT_GT(cv::countNonZero(with(cv::Rect(0, 0, 1600, 200)) == 255), 100);
    EXPECT_GT(cv::countNonZero(with(cv::Rect(0, 0, 1600, 200)) == 0), 100);
}

TEST(MarkerOverlay, OutlinesAndFarDetectionColours) {
    MarkerDetector d;
    for (const bool far : {false, true}) {
        SCOPED_TRACE(far);
        d._far_detection = far;
        cv::Mat image = plane();
        d.osd_draw_markers(image, {square_marker(431.7f)}, cv::Scalar(0, 0, 0, 0), 3, found(0, 0, 1), -1, 1920, 1080);
        // The thick outline in the main colour, a thin line along its middle
        // in the inverse colour.
        const uint8_t main = far ? 255 : 0;
        const uint8_t inverse = far ? 0 : 255;
        EXPECT_EQ(image.at<uint8_t>(600, 350), inverse);
        EXPECT_EQ(image.at<uint8_t>(601, 350), main);
        EXPECT_EQ(image.at<uint8_t>(599, 350), main);
        EXPECT_EQ(image.at<uint8_t>(650, 400), inverse);
        EXPECT_EQ(image.at<uint8_t>(650, 402), main);
        EXPECT_EQ(image.at<uint8_t>(650, 350), 128);
        // The text's last pass is in the inverse colour.
        EXPECT_GT(cv::countNonZero(image(cv::Rect(0, 0, 1600, 200)) == inverse), 100);
    }
}

TEST(MarkerOverlay, Texts) {
    EXPECT_EQ(MarkerDetector::overlay_time_text(-1), "000:00:00 . 999999");
    EXPECT_EQ(MarkerDetector::overlay_time_text(3723000004LL), "001:02:03 . 000004");
    EXPECT_EQ(MarkerDetector::overlay_time_text(0), "000:00:00 . 000000");
    EXPECT_EQ(MarkerDetector::score_text(434.9f), "434");
    EXPECT_EQ(MarkerDetector::score_text(12.0f), "12");

    LandingSurfaceFmuPose pose = found(3, 4, 12);
    auto lines = MarkerDetector::overlay_text_lines(pose, 40.0, 7, 3723000004LL);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "                FPS = 25.00    marker_count = 7  T 001:02:03 . 000004");
    EXPECT_EQ(lines[1], "Euler [deg]     roll =   0    pitch =   0     yaw =   0");
    EXPECT_EQ(lines[2], "Coord [m]       x = 3.00    y = 4.00    z = 12.00");
    EXPECT_EQ(lines[3], "Distance [m]       d = 13.00");

    struct PitchCase {
        float w, x, y, z;
        const char* want;
    };
    const PitchCase kPitch[] = {
        {1, 0, 0.5f, 0, "pitch =  90"},   // 2(wy - xz) = 1 exactly
        {1, 0, -0.5f, 0, "pitch = -90"},  // -1 exactly
        {1, 0, 0.6f, 0, "pitch =  90"},   // beyond 1
        {0.70710677f, 0.70710677f, 0, 0, "roll =  90"},
        {0.70710677f, 0, 0, 0.70710677f, "yaw =  90"},
    };
    for (const auto& c : kPitch) {
        SCOPED_TRACE(c.want);
        pose.q[0] = c.w;
        pose.q[1] = c.x;
        pose.q[2] = c.y;
        pose.q[3] = c.z;
        lines = MarkerDetector::overlay_text_lines(pose, 40.0, 0, -1);
        EXPECT_NE(lines[1].find(c.want), std::string::npos) << lines[1];
    }
}

TEST(MarkerOverlay, DebugDrawQuadRoundsCorners) {
    MarkerDetector d;
    cv::Mat image(20, 20, CV_8UC1, cv::Scalar(0));
    d.debug_draw_quad(image, {{2.4f, 2.6f}, {10.5f, 3.0f}, {10.0f, 10.0f}, {3.0f, 10.0f}}, cv::Scalar(255));
    EXPECT_EQ(image.at<uint8_t>(3, 2), 255);   // (2.4, 2.6) -> (2, 3)
    EXPECT_EQ(image.at<uint8_t>(3, 10), 255);  // (10.5, 3) -> (10, 3), ties to even
    EXPECT_EQ(image.at<uint8_t>(3, 11), 0);
    EXPECT_EQ(image.at<uint8_t>(10, 6), 255);
}

}  // namespace
