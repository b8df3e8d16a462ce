// On-screen stamps, detection-time bookkeeping, the marker overlay and the
// debug outputs of the detector.

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <spdlog/spdlog.h>

#include "orvanta/visual_marker/marker_detector/marker_detector.h"

namespace orvanta::visual_marker {

namespace {

// Writes and reads machine-readable stamps as black and white cells in an image, keeps the
// detection delay figures, and draws the overlay and the debug pictures. Stamp readers go through
// cell_value, which can refuse a cell, so a read ends in a value or in -1. fps_recalculate turns
// the time since _fps_mark into a smoothed delay that the overlay later prints as a frame rate.
// debug_detection_output ties the parts together: it reads the time stamp from the frame, draws
// over that same frame, then shows it and writes it to a video and a numbered JPEG.
constexpr int STAMP_COLUMN_X = 1632;
// The time stamp column is 64 cells of 8 pixels, so reading it needs an image of at least 1640 by
// 512 pixels.
constexpr int STAMP_CELL = 8;
constexpr int STAMP_BITS = 64;
constexpr int CORNER_CELL = 16;

// A cell's mean, as a ratio rounded to single precision, against the two
// decision levels: exactly 245 reads as 1, exactly 10 is undecidable.
int cell_value(const cv::Mat& image, const cv::Rect& area) {
    // Only the first channel counts. Taking the sub-image throws when the area leaves the image,
    // so callers check the bounds first.
    const double m = cv::mean(image(area))[0];
    // Without the cast to float, a mean of exactly 245 would equal the level and fail the strict
    // test below.
    const double r = static_cast<float>(m / 255.0);
    if (r > 245.0 / 255.0) {
        return 1;
    }
    if (r < 10.0 / 255.0) {
        return 0;
    }
    // A mid-grey cell, say a mean of 128, is reported as unreadable instead of being forced to a
    // bit.
    return -1;
}

bool holds(const cv::Mat& image, int width, int height) {
    return !image.empty() && image.cols >= width && image.rows >= height;
}

// cv::rectangle includes both corner points, so a cell painted from 0 to 8 covers nine pixels and
// spills one row and column into its neighbours.
void fill(cv::Mat& image, cv::Point a, cv::Point b, double value) {
    cv::rectangle(image, a, b, cv::Scalar(value, value, value, value), cv::FILLED, cv::LINE_4);
}

cv::Point rounded(const cv::Point2f& p) { return cv::Point(cvRound(p.x), cvRound(p.y)); }

}  // namespace

// ---------------------------------------------------------------------------
// Stamps.

void MarkerDetector::osd_draw_timestamp(cv::Mat& image, int64_t value) const {
    // Bit 0 goes to the top cell: value 5 gives white, black, white, then black down to cell 63.
    for (int i = 0; i < STAMP_BITS; ++i) {
        // Each cell's extra row is repainted by the next one, so the order must stay top to
        // bottom. Drawn upwards, a black cell would darken one row in eight of a white cell below
        // it, and its mean of about 223 would be undecidable.
        fill(image, cv::Point(STAMP_COLUMN_X, STAMP_CELL * i), cv::Point(STAMP_COLUMN_X + 8, STAMP_CELL * i + 8),
             (value & 1) != 0 ? 255.0 : 0.0);
        value >>= 1;
    }
}

// Returns -1 for an image that is too small or a cell that is undecidable. A column that is white
// throughout also decodes to -1, so that value cannot be stored as a distinct time.
int64_t MarkerDetector::osd_read_timestamp(const cv::Mat& image) const {
    if (!holds(image, STAMP_COLUMN_X + STAMP_CELL, STAMP_CELL * STAMP_BITS)) {
        return -1;
    }
    uint64_t result = 0;
    // Runs from the bottom cell, the highest bit, to the top. For 5 the last steps give 1, 2 and
    // then 5.
    for (int i = STAMP_BITS - 1; i >= 0; --i) {
        const int bit = cell_value(image, cv::Rect(STAMP_COLUMN_X, STAMP_CELL * i, STAMP_CELL, STAMP_CELL));
        if (bit < 0) {
            return -1;
        }
        result += static_cast<uint64_t>(bit);
        // The shift makes room for the next bit, so it is left out after bit 0; otherwise the
        // result would be doubled.
        if (i != 0) {
            result <<= 1;
        }
    }
    return static_cast<int64_t>(result);
}

void MarkerDetector::osd_put_stamp(cv::Mat& image, int value) {
    // A has to be painted first: its spill at row and column 16 lies inside C and B, which then
    // cover it. Value 0 gives A white with B and C black, value 1 the reverse, and other values
    // leave all three white, which osd_read_stamp rejects.
    fill(image, cv::Point(0, 0), cv::Point(16, 16), value == 1 ? 0.0 : 255.0);   // A
    fill(image, cv::Point(0, 16), cv::Point(16, 32), value == 0 ? 0.0 : 255.0);  // C
    fill(image, cv::Point(16, 0), cv::Point(32, 16), value == 0 ? 0.0 : 255.0);  // B
    // Blackens the time stamp column, so osd_read_timestamp gives 0 for this image rather than
    // whatever the pixels held before.
    osd_draw_timestamp(image, 0);
}

// Needs at least 32 by 32 pixels. B and C repeat the inverse of A, and a value is returned only
// when all three agree.
int MarkerDetector::osd_read_stamp(const cv::Mat& image) {
    if (!holds(image, 2 * CORNER_CELL, 2 * CORNER_CELL)) {
        return -1;
    }
    const int a = cell_value(image, cv::Rect(0, 0, CORNER_CELL, CORNER_CELL));
    const int b = cell_value(image, cv::Rect(CORNER_CELL, 0, CORNER_CELL, CORNER_CELL));
    const int c = cell_value(image, cv::Rect(0, CORNER_CELL, CORNER_CELL, CORNER_CELL));
    // The score is only logged: a clear 0 scores 3 and a clear 1 scores 0. The result rests on the
    // exact patterns below.
    spdlog::debug("STAMP: score = {}", 2 * a + (1 - b) + (1 - c));
    if (a == 1 && b == 0 && c == 0) {
        return 0;
    }
    if (a == 0 && b == 1 && c == 1) {
        return 1;
    }
    return -1;
}

// Cells are counted from the origin: origin (100, 50), cell 8, column 2, row 1 starts at (116,
// 58). The fill spills one pixel right and down, so neighbouring bits should be drawn left to
// right and top to bottom.
void MarkerDetector::osd_draw_bit(cv::Mat& image, cv::Point origin, int cell, int column, int row, int value) const {
    const cv::Point a(origin.x + cell * column, origin.y + cell * row);
    fill(image, a, cv::Point(a.x + cell, a.y + cell), value != 0 ? 255.0 : 0.0);
}

// A cell that is not wholly inside the image gives -1, the same answer as an undecidable one.
int MarkerDetector::osd_read_bit(const cv::Mat& image, cv::Point origin, int cell, int column, int row) const {
    const cv::Rect area(origin.x + cell * column, origin.y + cell * row, cell, cell);
    if (image.empty() || cell <= 0 || area.x < 0 || area.y < 0 || area.x + area.width > image.cols ||
        area.y + area.height > image.rows) {
        return -1;
    }
    return cell_value(image, area);
}

// h is half the length. The wide black line goes first and the narrow white one on top, which
// keeps the stroke visible on dark and light ground.
void MarkerDetector::draw_v_stroke(cv::Mat& image, int x, int y, int h) const {
    cv::line(image, cv::Point(x, y - h), cv::Point(x, y + h), cv::Scalar(0, 0, 0, 0), 6, cv::LINE_8);
    cv::line(image, cv::Point(x, y - h), cv::Point(x, y + h), cv::Scalar(255, 255, 255, 255), 2, cv::LINE_8);
}

void MarkerDetector::osd_draw_h_stroke(cv::Mat& image, int x, int y, int h) const {
    cv::line(image, cv::Point(x - h, y), cv::Point(x + h, y), cv::Scalar(0, 0, 0, 0), 6, cv::LINE_8);
    cv::line(image, cv::Point(x - h, y), cv::Point(x + h, y), cv::Scalar(255, 255, 255, 255), 2, cv::LINE_8);
}

// ---------------------------------------------------------------------------
// Detection time.

void MarkerDetector::fps_mark_time() { _fps_mark = _clock(); }

// Counts from the last mark, set by fps_mark_time or at the start of detect_landing_surface. The
// clock runs in microseconds, hence the division.
int64_t MarkerDetector::fps_ms_delay() const { return (_clock() - _fps_mark) / 1000; }

// Needs a mark set beforehand. It loads and stores the average in separate steps, so calls must
// not overlap.
void MarkerDetector::fps_recalculate() {
    const int32_t d = static_cast<int32_t>((_clock() - _fps_mark) / 1000);
    const int32_t n = _fps_count;
    // The old average weighs as many calls as came before, at most 10. The first eleven calls thus
    // give a plain mean; after that an average of 50 and a new delay of 61 give (500 + 61) / 11 =
    // 51.
    const int32_t k = std::min(n, 10);
    _fps_count = n + 1;
    const float product = static_cast<float>(k) * _moving_delay.load(std::memory_order_relaxed);
    const float moving = static_cast<float>((static_cast<double>(product) + d) / (k + 1));
    _moving_delay.store(moving, std::memory_order_relaxed);
    _total_delay += static_cast<float>(d);
    const float avg = _total_delay / static_cast<float>(n + 1);
    const std::string rule(93, '-');
    spdlog::debug("{}", rule);
    // A delay of 0 ms prints an infinite rate, since these are floating-point divisions.
    spdlog::debug("MarkerAnalyzer t={}: moving_delay= {}  moving_fps= {:.3}  avg_delay= {}  avg_fps= {:.3}",
                  (_clock() - _fps_mark) / 1000, static_cast<int>(moving), 1000.0 / moving, static_cast<int>(avg),
                  1000.0 / avg);
    spdlog::debug("{}", rule);
}

// Once Escape is seen in debug mode the request stays set until a call with debug off clears it.
// waitKey also runs the window events, so pictures from debug_show appear only if this is called
// regularly.
bool MarkerDetector::debug_is_termination_requested() {
    if (!_debug) {
        _termination_requested = false;
        return false;
    }
    const int key = cv::waitKey(1);
    // With no key pressed waitKey returns -1, whose low byte is 255, so it does not match Escape.
    if ((key & 0xFF) == 27) {
        _termination_requested = true;
        return true;
    }
    return _termination_requested;
}

// ---------------------------------------------------------------------------
// Overlay.

std::string MarkerDetector::overlay_time_text(int64_t timestamp) {
    unsigned long hours = 0;
    unsigned long minutes = 0;
    unsigned long seconds = 0;
    // Shown unchanged for a missing stamp, as "000:00:00 . 999999".
    unsigned long micros = 999999;
    // -1 is the readers' "no time stamp"; split as unsigned it would print a
    // time of 5124095576 hours.
    if (timestamp != -1) {
        // The stamp counts microseconds: 3723000045 becomes "001:02:03 . 000045".
        const uint64_t t = static_cast<uint64_t>(timestamp);
        hours = static_cast<unsigned long>(t / 3600000000ULL);
        minutes = static_cast<unsigned long>((t / 1000000 % 3600) / 60);
        seconds = static_cast<unsigned long>(t / 1000000 % 60);
        micros = static_cast<unsigned long>(t % 1000000);
    }
    char text[64];
    snprintf(text, sizeof(text), "%03lu:%02lu:%02lu . %06lu", hours, minutes, seconds, micros);
    return text;
}

// Returns exactly four lines, which osd_draw_markers places by index on its four rows; a fifth
// line needs a fifth row there.
std::vector<std::string> MarkerDetector::overlay_text_lines(const LandingSurfaceFmuPose& pose, double moving_delay,
                                                            int marker_count, int64_t timestamp) {
    // The quaternion is stored with w first, as cals_mls_pose writes it, and the angle formulas
    // expect unit length.
    const float w = pose.q[0];
    const float x = pose.q[1];
    const float y = pose.q[2];
    const float z = pose.q[3];
    const float yaw = atan2f(2 * (w * z + x * y), 1 - 2 * (y * y + z * z));
    const float s = 2 * (w * y - x * z);
    // Rounding can push s just past 1 or -1, where asinf gives NaN, so those cases are pinned to a
    // quarter turn.
    const float pitch = s <= -1 ? -1.5707964f : s >= 1 ? 1.5707964f : asinf(s);
    const float roll = atan2f(2 * (w * x + y * z), 1 - 2 * (x * x + y * y));
    const float deg = 57.29578f;
    char line[255];
    std::vector<std::string> out;
    snprintf(line, sizeof(line), "                FPS = %4.2f    marker_count = %d  T %s", 1000.0 / moving_delay,
             marker_count, overlay_time_text(timestamp).c_str());
    out.emplace_back(line);
    snprintf(line, sizeof(line), "Euler [deg]     roll = %3.0f    pitch = %3.0f     yaw = %3.0f",
             static_cast<double>(roll * deg), static_cast<double>(pitch * deg), static_cast<double>(yaw * deg));
    out.emplace_back(line);
    snprintf(line, sizeof(line), "Coord [m]       x = %4.2f    y = %4.2f    z = %4.2f", static_cast<double>(pose.pos[0]),
             static_cast<double>(pose.pos[1]), static_cast<double>(pose.pos[2]));
    out.emplace_back(line);
    snprintf(line, sizeof(line), "Distance [m]       d = %4.2f",
             static_cast<double>(sqrtf(pose.pos[0] * pose.pos[0] + pose.pos[1] * pose.pos[1] + pose.pos[2] * pose.pos[2])));
    out.emplace_back(line);
    return out;
}

// The cast drops the fraction: 87.9 is shown as "87".
std::string MarkerDetector::score_text(float score) {
    char text[32];
    snprintf(text, sizeof(text), "%i", static_cast<int>(score));
    return text;
}

// Expects four corners, because each edge also reads the next corner; the modulo closes the last
// edge back to corner 0.
void MarkerDetector::debug_draw_quad(cv::Mat& image, const std::vector<cv::Point2f>& quad, cv::Scalar color,
                                     int thickness) const {
    for (size_t i = 0; i < 4 && i < quad.size(); ++i) {
        cv::line(image, rounded(quad[i]), rounded(quad[(i + 1) % 4]), color, thickness, cv::LINE_8, 0);
    }
}

void MarkerDetector::osd_draw_markers(cv::Mat& image, std::vector<MarkerRasterInfo> markers, cv::Scalar color,
                                      int thickness, const LandingSurfaceFmuPose& pose, int64_t timestamp, int width,
                                      int height) {
    cv::Scalar main = color;
    cv::Scalar inverse(255 - color[0], 255 - color[1], 255 - color[2], -color[3]);
    // The swapped colours show on the picture that the surface is far. detect_landing_surface sets
    // the flag before it asks for the debug output.
    if (_far_detection.load(std::memory_order_relaxed)) {
        std::swap(main, inverse);
    }
    // Id 255 marks a frame without a pose, so there are no values to print; the cross and the
    // markers are still drawn.
    if (pose.id != 255) {
        const auto lines = overlay_text_lines(pose, _moving_delay.load(std::memory_order_relaxed),
                                              _marker_count.load(std::memory_order_relaxed), timestamp);
        const int rows[4] = {35, 90, 130, 185};
        // The two shifted copies come first and the centred one last, so they form an outline
        // around it. The first row is drawn at (97, 34), (103, 36) and then (100, 35).
        for (const int k : {-3, 3, 0}) {
            const cv::Scalar& c = k == 0 ? inverse : main;
            for (size_t i = 0; i < lines.size(); ++i) {
                cv::putText(image, lines[i], cv::Point(100 + k, k / 2 + rows[i]), cv::FONT_HERSHEY_DUPLEX, 1.2, c, 2,
                            cv::LINE_8);
            }
        }
    }
    const int cx = width / 2;
    const int cy = height / 2;
    osd_draw_h_stroke(image, cx, cy, 10);
    draw_v_stroke(image, cx, cy, 10);
    osd_draw_h_stroke(image, cx - 40, cy + 100, 10);
    osd_draw_h_stroke(image, cx + 40, cy - 100, 10);
    draw_v_stroke(image, cx + 100, cy + 40, 10);
    draw_v_stroke(image, cx - 100, cy - 40, 10);
    for (const auto& m : markers) {
        if (m.corners.size() < 4) {
            continue;
        }
        debug_draw_quad(image, m.corners, main, thickness);
        // The thin line in the opposite colour runs inside the thick one, so one of them stands
        // out on any grey.
        debug_draw_quad(image, m.corners, inverse, 1);
        const cv::Point corner = rounded(m.corners[0]);
        // Marks corner 0, which shows how the marker is turned. On a single-channel frame only the
        // first colour value counts, so the dot is black and the final score text white.
        cv::circle(image, corner, 2 * thickness, cv::Scalar(0, 0, 255, 0), cv::FILLED, cv::LINE_8);
        const std::string score = score_text(m.score);
        cv::putText(image, score, corner, cv::FONT_HERSHEY_DUPLEX, 0.6, cv::Scalar(0, 0, 0, 0), 2, cv::LINE_8);
        cv::putText(image, score, corner, cv::FONT_HERSHEY_DUPLEX, 0.55, cv::Scalar(255, 0, 0, 0), 2, cv::LINE_8);
    }
}

// ---------------------------------------------------------------------------
// Debug outputs.

std::string MarkerDetector::ensure_debug_directory(const std::string& path) {
    // The error code overload keeps a failed query from throwing; such a path is treated as
    // missing. Whatever already exists under the name is accepted.
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || status.type() == std::filesystem::file_type::not_found) {
        std::filesystem::create_directory(path);  // one level; a failure throws
    }
    return path;
}

// No separator is added, so the stage has to begin with a slash, and _debug_dir itself must exist
// already.
std::string MarkerDetector::debug_stage_dir(const std::string& stage) const {
    return ensure_debug_directory(_debug_dir + stage + _debug_suffix);
}

// Adding 1000000 and dropping the leading digit pads to six places: 42 gives "/img000042.jpg".
// From 1000000 on the names start again at zero and overwrite earlier pictures.
std::string MarkerDetector::debug_frame_name(int counter) {
    return "/img" + std::to_string(counter + 1000000).substr(1) + ".jpg";
}

void MarkerDetector::debug_show(const std::string& window, const cv::Mat& picture) {
    // Without a display the window cannot open; the dumps still work.
    if (getenv("DISPLAY") == nullptr && getenv("WAYLAND_DISPLAY") == nullptr) {
        return;
    }
    cv::imshow(window, picture);
}

void MarkerDetector::debug_detection_output(cv::Mat& frame, const std::vector<MarkerRasterInfo>& markers,
                                            const LandingSurfaceFmuPose& result) {
    // The writer and the counter are shared by all detectors in the process. The video takes its
    // size from the first frame, so later frames must match it.
    static cv::VideoWriter debug_record;
    static int debug_frame_idx = 0;
    // Must come before the drawing, which can cover the stamp cells.
    const int64_t t = osd_read_timestamp(frame);
    osd_draw_markers(frame, markers, cv::Scalar(0, 0, 0, 0), 3, result, t, frame.cols, frame.rows);
    debug_show("Marker Tracker", frame);
    cv::Mat bgr;
    // Expects a single-channel frame. The overlay is already in the caller's frame at this point,
    // not in a copy.
    cv::cvtColor(frame, bgr, cv::COLOR_GRAY2BGR);
    // If opening fails it is tried again on the next frame, and the JPEG is written regardless.
    if (!debug_record.isOpened()) {
        debug_record.open(_debug_dir + "/video_w_markers_" + _debug_suffix + ".mp4",
                          cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0, cv::Size(frame.cols, frame.rows), true);
    }
    if (debug_record.isOpened()) {
        debug_record.write(bgr);
    }
    cv::imwrite(debug_stage_dir("/07_axis_") + debug_frame_name(debug_frame_idx), bgr);
    ++debug_frame_idx;
}

}  // namespace orvanta::visual_marker
