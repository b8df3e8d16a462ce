// The analyzer with the real detector on real GStreamer buffers (I420
// 1920 x 1080, luma = a rendered landing surface), its records read from the
// other end of a pipe pair through an event processor, and the stamps read
// back by the test's own means at their documented cells.

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "camera_test_support.h"
#include "marker_fixture.h"
#include "orvanta/camera_manager/gst_helpers/gst_helpers.h"
#include "orvanta/event_system/event_processor.h"
#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/msgs/autopilot.h"
#include "orvanta/net_device_pipe/net_device_pipe.h"
#include "orvanta/tasks/tasks.h"
#include "orvanta/visual_marker/marker_analyzer/marker_analyzer.h"

namespace {

using namespace orvanta;
using namespace orvanta::camera_manager;
using orvanta::camera_test::wait_until;

// OpenCV's worker threads are not instrumented for ThreadSanitizer, which
// runs this test too: the detector's scales run one after the other here.
const bool opencv_single_threaded = [] {
    cv::setNumThreads(0);
    return true;
}();

constexpr int kW = 1920;
constexpr int kH = 1080;

// The surface facing the camera at 1.5 m.
marker_fixture::Rendering frontal() {
    static const marker_fixture::Rendering r = [] {
        cv::Vec3d rvec(CV_PI, 0, 0);
        return marker_fixture::render_surface(rvec, cv::Vec3d(0, 0, 1.5));
    }();
    return r;
}

// An I420 buffer whose luma is `grey` and whose chroma is neutral.
GstBuffer* i420(const cv::Mat& grey) {
    const size_t luma = static_cast<size_t>(kW) * kH;
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, luma * 3 / 2, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    memcpy(map.data, grey.data, luma);
    memset(map.data + luma, 128, luma / 2);
    gst_buffer_unmap(buffer, &map);
    return buffer;
}

cv::Mat luma_of(GstBuffer* buffer) {
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    cv::Mat out = cv::Mat(kH, kW, CV_8UC1, map.data).clone();
    gst_buffer_unmap(buffer, &map);
    return out;
}

// The time-stamp column, read cell by cell: -1 unless every cell is clean.
int64_t column(const cv::Mat& luma) {
    uint64_t v = 0;
    for (int i = 0; i < 64; ++i) {
        const double m = cv::mean(luma(cv::Rect(1632, 8 * i, 8, 8)))[0];
        if (m != 0.0 && m != 255.0) {
            return -1;
        }
        v |= (m == 255.0 ? uint64_t{1} : 0) << i;
    }
    return static_cast<int64_t>(v);
}

// The corner stamp by the means of its three cells: 0, 1, or -1 for none.
int corner(const cv::Mat& luma) {
    const auto cell = [&](int x, int y) { return cv::mean(luma(cv::Rect(x, y, 16, 16)))[0]; };
    const double a = cell(0, 0), b = cell(16, 0), c = cell(0, 16);
    if (a == 255 && b == 0 && c == 0) {
        return 0;
    }
    if (a == 0 && b == 255 && c == 255) {
        return 1;
    }
    return -1;
}

struct Records : net_device::NetDeviceMessageHandlerI {
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<net_device::Frame> headers;
    void on_frame(net_device::NetDevice&, const net_device::Frame& frame) override {
        payloads.emplace_back(frame.data.data, frame.data.data + frame.data.len);
        headers.push_back(frame);
    }
};

// An analyzer built by its factory over a pipe pair; the other end is read
// through an event processor.
struct Rig {
    std::filesystem::path dir;
    std::unique_ptr<VideoConsumer> service;
    MarkerAnalyzer* analyzer = nullptr;
    std::unique_ptr<net_device::NetDevicePipe> manager_end;
    Records records;
    event_system::EventLoopEntry* entries[2] = {};
    event_system::EventProcessor processor{entries, 2};

    explicit Rig(uint8_t camera_type, int scale = 1) {
        static int serial = 0;
        dir = std::filesystem::temp_directory_path() /
              ("marker_analyzer_" + std::to_string(getpid()) + "_" + std::to_string(serial++));
        std::filesystem::create_directories(dir / "calib");
        std::filesystem::create_directories(dir / "markers");
        marker_fixture::write_calibration((dir / "calib").string());
        marker_fixture::write_marker_files((dir / "markers").string(), scale);
        auto pipes = net_device::create_pipe_devices(1024);
        manager_end = std::move(pipes.second);
        manager_end->set_handler(&records);
        processor.add_entry(manager_end.get());
        AnalyzerFactory factory(camera_type, 0x1234, false, VideoParams{kW, kH, 30, "I420"}, false,
                                (dir / "calib").string(), (dir / "markers").string());
        CameraInfo camera;
        camera.name = "land";
        camera.video = VideoParams{kW, kH, 30, "I420"};
        service = factory.create_video_service(std::move(pipes.first), camera);
        analyzer = dynamic_cast<MarkerAnalyzer*>(service.get());
    }
    ~Rig() {
        if (service) {
            stop_task(*service);
        }
        std::filesystem::remove_all(dir);
    }
    void pump() { processor.process(1000); }
    bool wait_records(size_t n) {
        return wait_until([&] {
            pump();
            return records.payloads.size() >= n;
        }, std::chrono::milliseconds(60000));
    }
    // Pushes a frame and returns its luma as the analyzer left it.
    cv::Mat push(const cv::Mat& grey, int64_t ts) {
        GstBuffer* buffer = i420(grey);
        service->push_frame(ts, buffer);
        cv::Mat out = luma_of(buffer);
        gst_buffer_unref(buffer);
        return out;
    }
};

// The land camera's calibration is not there: the factory says which file,
// and nothing ends the program (the camera was asked for in flight).
TEST(MarkerAnalyzer, AMissingCalibrationIsAnErrorThatNamesTheFile) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("marker_analyzer_missing_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "markers");
    marker_fixture::write_marker_files((dir / "markers").string());
    AnalyzerFactory factory(CAMERA_TYPE_LAND, 0x1234, false, VideoParams{kW, kH, 30, "I420"}, false,
                            (dir / "calib").string(), (dir / "markers").string());
    CameraInfo camera;
    camera.name = "land";
    camera.video = VideoParams{kW, kH, 30, "I420"};
    auto pipes = net_device::create_pipe_devices(1024);
    try {
        (void)factory.create_video_service(std::move(pipes.first), camera);
        ADD_FAILURE() << "an analyzer without its calibration";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to create marker analyzer: Failed to open camera calibration file " +
                                             (dir / "calib").string() + "/cam_matrix.ext");
    }
    std::filesystem::remove_all(dir);
}

TEST(MarkerAnalyzer, OtherCamerasStayPassive) {
    for (const uint8_t type : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(int(type));
        Rig rig(type);
        ASSERT_NE(rig.analyzer, nullptr);
        EXPECT_FALSE(rig.analyzer->has_detector());
        EXPECT_TRUE(rig.service->is_active());
        // Its end of the pipe is read by no one: its camera sends it nothing.
        EXPECT_FALSE(rig.service->reads_its_pipe());
        EXPECT_STREQ(rig.service->get_name(), (std::string("Analyze_") + get_camera_prefix("land", type)).c_str());
        rig.service->start();
        // run returns at once without a detector.
        ASSERT_TRUE(wait_until([&] { return rig.service->finished.load(); }));
        const cv::Mat grey = frontal().frame;
        EXPECT_EQ(cv::norm(rig.push(grey, 1000), grey, cv::NORM_INF), 0.0);
        rig.pump();
        EXPECT_TRUE(rig.records.payloads.empty());
    }
}

TEST(MarkerAnalyzer, StampsOverlaysAndRecords) {
    Rig rig(2);
    ASSERT_TRUE(rig.analyzer->has_detector());
    rig.service->start();
    const cv::Mat grey = frontal().frame;

    // The first frame is analysed: it carries only its time stamp.
    const int64_t t1 = 5000000123;
    const cv::Mat first = rig.push(grey, t1);
    EXPECT_EQ(column(first), t1);
    EXPECT_EQ(corner(first), -1);
    EXPECT_EQ(cv::norm(first(cv::Rect(0, 0, 1600, 1080)), grey(cv::Rect(0, 0, 1600, 1080)), cv::NORM_INF), 0.0);
    ASSERT_TRUE(rig.wait_records(1));

    // The record: one frame of protocol 9 to 255, 50 bytes.
    const auto& r = rig.records.payloads[0];
    EXPECT_EQ(rig.records.headers[0].protocol, 9);
    EXPECT_EQ(rig.records.headers[0].dst, 255);
    ASSERT_EQ(r.size(), 50u);
    EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + 5), (std::vector<uint8_t>{0x09, 0x2D, 0, 0, 0}));
    msgs::autopilot::marker m;
    ASSERT_TRUE(m.read_payload(r.data() + 5, 45));
    EXPECT_EQ(m.timestamp, static_cast<uint64_t>(t1));
    EXPECT_FLOAT_EQ(m.marker_size, 0.7f);
    EXPECT_EQ(m.id, 0);
    EXPECT_NEAR(m.pos[0], 0.0, 0.05);
    EXPECT_NEAR(m.pos[1], 0.0, 0.05);
    EXPECT_NEAR(m.pos[2], 1.5, 0.05);
    EXPECT_GT(m.delay, 0u);
    ASSERT_TRUE(wait_until([&] { return !rig.analyzer->busy(); }));

    // The next frame is analysed; the ones that pass during its detection
    // carry overlay, plain, overlay, plain, overlay, then plain frames. The
    // buffers are made beforehand, so that all pass well within it.
    const int64_t t2 = 6000000000;
    std::vector<GstBuffer*> passing;
    for (int i = 0; i < 7; ++i) {
        passing.push_back(i420(grey));
    }
    EXPECT_EQ(corner(rig.push(grey, t2)), -1);
    for (int i = 0; i < 7; ++i) {
        rig.service->push_frame(t2 + 33000 * (i + 1), passing[static_cast<size_t>(i)]);
    }
    ASSERT_TRUE(rig.analyzer->busy()) << "the detection ended before the frames passed";
    const int want[] = {1, 0, 1, 0, 1, 0, 0};
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        const cv::Mat frame = luma_of(passing[static_cast<size_t>(i)]);
        gst_buffer_unref(passing[static_cast<size_t>(i)]);
        EXPECT_EQ(corner(frame), want[i]);
        EXPECT_EQ(column(frame), t2 + 33000 * (i + 1));
        // Overlay frames show the centre cross: white at the middle of the
        // height x 2 / 3 area, black beside it.
        if (want[i] == 1) {
            EXPECT_EQ(frame.at<uint8_t>(540, 967), 255);
            EXPECT_EQ(frame.at<uint8_t>(542, 967), 0);
        }
    }
    ASSERT_TRUE(rig.wait_records(2));
    msgs::autopilot::marker second;
    ASSERT_TRUE(second.read_payload(rig.records.payloads[1].data() + 5, 45));
    EXPECT_EQ(second.timestamp, static_cast<uint64_t>(t2));

    // The task stops within milliseconds once asked.
    const auto before = std::chrono::steady_clock::now();
    stop_task(*rig.service);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

// The same picture with a description 40 times larger lies beyond 50 m: no
// record, but the overlays are drawn as for a valid detection.
TEST(MarkerAnalyzer, FarSurfaceSendsNothing) {
    Rig rig(2, 40);
    rig.service->start();
    const cv::Mat grey = frontal().frame;
    rig.push(grey, 1000);
    ASSERT_TRUE(wait_until([&] { return !rig.analyzer->busy(); }, std::chrono::milliseconds(60000)));
    rig.push(grey, 2000);
    const cv::Mat overlay = rig.push(grey, 3000);
    EXPECT_EQ(corner(overlay), 1);
    ASSERT_TRUE(wait_until([&] { return !rig.analyzer->busy(); }, std::chrono::milliseconds(60000)));
    rig.pump();
    EXPECT_TRUE(rig.records.payloads.empty());
}

// Nothing found: no record, and the countdown keeps its value; the overlay
// frames left get the corner stamp 0.
TEST(MarkerAnalyzer, NothingFoundKeepsTheCountdown) {
    Rig rig(2);
    rig.service->start();
    const cv::Mat grey = frontal().frame;
    cv::Mat noise(kH, kW, CV_8UC1);
    cv::RNG(5).fill(noise, cv::RNG::NORMAL, 128, 30);
    rig.push(grey, 1000);
    ASSERT_TRUE(rig.wait_records(1));
    ASSERT_TRUE(wait_until([&] { return !rig.analyzer->busy(); }));
    // The task is held while a frame waits in the slot, so that the frame
    // after it comes during that frame's analysis however soon a busy
    // machine would have ended it; started again, the task analyses it.
    const auto analyse_held = [&] {
        rig.service->start();
        return wait_until([&] { return !rig.analyzer->busy(); }, std::chrono::milliseconds(60000));
    };
    stop_task(*rig.service);
    rig.push(noise, 2000);                       // to be analysed: nothing to find
    EXPECT_EQ(corner(rig.push(grey, 3000)), 1);  // overlay of the earlier result (countdown 3 -> 2)
    ASSERT_TRUE(analyse_held());
    // Noise again, so that no second record can come.
    stop_task(*rig.service);
    rig.push(noise, 4000);  // to be analysed
    // Countdown 2 left, but the last result is "nothing": stamp 0, no overlay.
    const cv::Mat left = rig.push(grey, 5000);
    EXPECT_EQ(corner(left), 0);
    EXPECT_EQ(cv::norm(left(cv::Rect(0, 0, 1600, 200)), grey(cv::Rect(0, 0, 1600, 200)) , cv::NORM_INF) > 0, true);
    ASSERT_TRUE(analyse_held());
    rig.pump();
    EXPECT_EQ(rig.records.payloads.size(), 1u);
}

// A buffer smaller than the frame geometry (an RGB or GPU camera) is skipped
// with one error line and never analysed.
TEST(MarkerAnalyzer, BuffersTooSmallAreSkipped) {
    Rig rig(2);
    // The capture replaces the default logger: before the analyzer's task
    // starts logging through it.
    orvanta::test::LogCapture log;
    rig.service->start();
    for (int i = 0; i < 3; ++i) {
        GstBuffer* small = gst_buffer_new_allocate(nullptr, kW * kH, nullptr);
        gst_buffer_memset(small, 0, 77, kW * kH);
        rig.service->push_frame(1000 + i, small);
        EXPECT_EQ(gst_buffer_get_size(small), static_cast<size_t>(kW * kH));
        GstMapInfo map;
        gst_buffer_map(small, &map, GST_MAP_READ);
        EXPECT_EQ(map.data[1632], 77);  // untouched
        gst_buffer_unmap(small, &map);
        gst_buffer_unref(small);
    }
    EXPECT_FALSE(rig.analyzer->busy());
    EXPECT_EQ(log.sink->count_containing("cannot be read as a 1920x1080 4:2:0 frame"), 1u);
}

}  // namespace
