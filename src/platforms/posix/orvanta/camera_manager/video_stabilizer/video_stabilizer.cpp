/*
 * Steadies video by following points from frame to frame, adding up how far the picture has
 * shifted and cutting out a smaller window that follows it. The GStreamer and OpenCV entry points
 * hand a grey image to roi_of_next_frame, which tracks the points, takes out zoom, smooths the
 * motions with MovingAverage, finds the dominant group with DBSCAN and gets a window from
 * roi_of_softstab for apply_crop to cut. Points, prev_small, total_shift and the window offsets
 * carry over between frames, so frames must come in order. Entry i of points and of average belong
 * together and must be added and removed together. Points are in small-image pixels, shifts and
 * windows in full-frame pixels.
 */
#include "orvanta/camera_manager/video_stabilizer/video_stabilizer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <gst/video/video.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "orvanta/console/console.h"

namespace orvanta::camera_manager {

namespace {

// A console text followed by a blank line, as one piece under the lock.
void print_with_blank_line(const char* text) {
    std::lock_guard<std::mutex> lock(stdout_mutex);
    printf("%s\n\n", text);
    fflush(stdout);
}

double squared_norm(cv::Point2f p) { return static_cast<double>(p.x) * p.x + static_cast<double>(p.y) * p.y; }

}  // namespace

// ---------------------------------------------------------------------------
// MovingAverage

MovingAverage::MovingAverage(int capacity_, double alpha_) : alpha(alpha_), capacity(capacity_) {
    reinit_elements(0);
}

// Starts n entries afresh, limited to 0..capacity. A weight of 1.0 makes the first velocity of an
// entry count in full, so the zero value never drags on it.
void MovingAverage::reinit_elements(int n) {
    values.clear();
    weights.clear();
    const int count = std::max(0, std::min(n, capacity));
    values.assign(static_cast<size_t>(count), cv::Point2f(0, 0));
    weights.assign(static_cast<size_t>(count), 1.0);
}

// Appends fresh entries and returns the new total, not the number added. The total stops at
// capacity, and a negative n changes nothing.
int MovingAverage::add_elements(int n) {
    const int target = std::max(0, std::min(static_cast<int>(values.size()) + n, capacity));
    while (static_cast<int>(values.size()) < target) {
        values.emplace_back(0, 0);
        weights.push_back(1.0);
    }
    return static_cast<int>(values.size());
}

// Later entries move down by one, so a caller that removes several must go from the highest index
// to the lowest. An index out of range is ignored.
void MovingAverage::remove_element(int i) {
    if (i < 0 || i >= static_cast<int>(values.size())) {
        return;
    }
    values.erase(values.begin() + i);
    weights.erase(weights.begin() + i);
}

// Blends each new velocity into its entry by position. Entries beyond the shorter of the two lists
// stay as they are, and the result is a copy of every value, not just the updated ones.
std::vector<cv::Point2f> MovingAverage::update_vel(const std::vector<cv::Point2f>& velocities) {
    const size_t n = std::min(velocities.size(), values.size());
    for (size_t i = 0; i < n; ++i) {
        const double a = weights[i];
        values[i].x = static_cast<float>(velocities[i].x * a + values[i].x * (1.0 - a));
        values[i].y = static_cast<float>(velocities[i].y * a + values[i].y * (1.0 - a));
        // The weight halves its distance to alpha after each use: with alpha 0.1 it runs 1, 0.55,
        // 0.325, 0.2125. New points therefore react at once and old ones are smoothed more and
        // more.
        weights[i] = (a + alpha) / 2.0;
    }
    return values;
}

// ---------------------------------------------------------------------------
// DBSCAN

DBSCAN::DBSCAN(unsigned min_points_, double epsilon_, std::vector<Point_> points_)
    : points(std::move(points_)),
      point_count(static_cast<unsigned>(points.size())),
      min_points(min_points_),
      epsilon(epsilon_) {}

// A number is used up only when a cluster is really formed, so ids run from 1 without gaps. A
// point whose neighbourhood is too small stays unclassified and can still be absorbed by a cluster
// started from a later point.
void DBSCAN::run() {
    int cluster_id = 1;
    for (size_t i = 0; i < points.size(); ++i) {
        if (points[i].cluster_id == DBSCAN_UNCLASSIFIED && expandCluster(static_cast<int>(i), cluster_id)) {
            ++cluster_id;
        }
    }
}

// Returns the squared distance, without a root. Epsilon is compared with it directly, so an
// epsilon of 4 means a radius of 2.
double DBSCAN::calculateDistance(const Point_& a, const Point_& b) const {
    const double dx = static_cast<double>(a.x) - b.x;
    const double dy = static_cast<double>(a.y) - b.y;
    const double dz = static_cast<double>(a.z) - b.z;
    return dx * dx + dy * dy + dz * dz;
}

// Scans all points, so a full run costs time in the square of their number. The point itself is in
// the result at distance 0, so a minimum of 3 asks for two others.
std::vector<int> DBSCAN::calculateCluster(const Point_& point) const {
    std::vector<int> out;
    for (size_t i = 0; i < points.size(); ++i) {
        if (calculateDistance(point, points[i]) <= epsilon) {
            out.push_back(static_cast<int>(i));
        }
    }
    return out;
}

// Tries to grow a cluster from one point. It returns false and changes nothing when that point has
// too few neighbours to be a core.
bool DBSCAN::expandCluster(int index, int cluster_id) {
    std::vector<int> seeds = calculateCluster(points[static_cast<size_t>(index)]);
    if (seeds.size() < min_points) {
        return false;
    }
    // The whole neighbourhood takes the id, including a border point that an earlier cluster had
    // already claimed.
    for (int s : seeds) {
        points[static_cast<size_t>(s)].cluster_id = cluster_id;
    }
    // The neighbourhood of the starting point has just been collected, so searching it again would
    // add nothing.
    seeds.erase(std::remove(seeds.begin(), seeds.end(), index), seeds.end());
    // The list grows while it is walked.
    for (size_t i = 0; i < seeds.size(); ++i) {
        const std::vector<int> neighbours = calculateCluster(points[static_cast<size_t>(seeds[i])]);
        // A border point: it keeps the cluster id but does not extend the cluster further.
        if (neighbours.size() < min_points) {
            continue;
        }
        for (int n : neighbours) {
            Point_& p = points[static_cast<size_t>(n)];
            if (p.cluster_id == DBSCAN_UNCLASSIFIED || p.cluster_id == DBSCAN_NOISE) {
                if (p.cluster_id == DBSCAN_UNCLASSIFIED) {
                    // The walk goes by index because this push may move the vector's storage. The
                    // point gets its id right after, so it is not queued twice and the loop ends.
                    seeds.push_back(n);
                }
                p.cluster_id = cluster_id;
            }
        }
    }
    return true;
}

// On a tie the lowest index wins. An empty list also gives 0, which is then not a valid index.
int argmax(const std::vector<int>& values) {
    int best = 0;
    for (size_t i = 1; i < values.size(); ++i) {
        if (values[i] > values[static_cast<size_t>(best)]) {
            best = static_cast<int>(i);
        }
    }
    return best;
}

// Counts values in a histogram and returns the most frequent one. Negative values are left out,
// and 0 comes back if there are no others. A tie goes to the smaller value: 1, 2, 2, 1 gives the
// counts 0, 2, 2 and so 1.
int compute_mode(const std::vector<int>& values) {
    int max = -1;
    for (int v : values) {
        max = std::max(max, v);
    }
    if (max < 0) {
        return 0;
    }
    std::vector<int> histogram(static_cast<size_t>(max) + 1, 0);
    for (int v : values) {
        if (v >= 0) {
            ++histogram[static_cast<size_t>(v)];
        }
    }
    return argmax(histogram);
}

// Returns the ascending indices of the velocities in the largest cluster. With eps 1 and x
// velocities 0, 1, 2, 9, the first has one neighbour besides itself and is passed over; the second
// has two and forms cluster 1 with 0 and 2, while 9 stays out. The result is 0, 1, 2.
std::vector<int> get_correct_elements(const std::vector<cv::Point2f>& velocities, double eps) {
    std::vector<Point_> points;
    points.reserve(velocities.size());
    for (const cv::Point2f& v : velocities) {
        points.push_back({v.x, v.y, 0.0f, DBSCAN_UNCLASSIFIED});
    }
    DBSCAN dbscan(3, eps, std::move(points));
    dbscan.run();
    std::vector<int> ids;
    bool clustered = false;
    for (const Point_& p : dbscan.points) {
        ids.push_back(p.cluster_id);
        clustered = clustered || p.cluster_id >= 1;
    }
    std::vector<int> out;
    // Without a cluster there is no agreed motion. The empty result makes the caller leave
    // total_shift unchanged for this frame.
    if (!clustered) {
        return out;
    }
    const int mode = compute_mode(ids);
    for (size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] == mode) {
            out.push_back(static_cast<int>(i));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// VideoStabilizer

VideoStabilizer::VideoStabilizer(bool debug_draw_, bool compare_view_)
    : debug_draw(debug_draw_), compare_view(compare_view_) {}

// The crop margins depend on the frame size and are recomputed here. Tracking points and the
// accumulated shift are not touched.
void VideoStabilizer::set_frame_size(int width, int height) {
    frame_width = width;
    frame_height = height;
    cropped_size_recalc();
}

// The margin is taken off both sides, which centres the window and leaves it room to move. A
// 1920x1080 frame with a ratio of 0.1 has margins of 192 and 108 and a window of 1536x864.
void VideoStabilizer::cropped_size_recalc() {
    margin_y = static_cast<int>(std::lround(frame_height * crop_ratio));
    margin_x = static_cast<int>(std::lround(frame_width * crop_ratio));
    cropped_height = frame_height - 2 * margin_y;
    cropped_width = frame_width - 2 * margin_x;
}

void VideoStabilizer::get_original_frame_size(int& width, int& height) const {
    width = frame_width;
    height = frame_height;
}

void VideoStabilizer::get_cropped_frame_size(int& width, int& height) const {
    width = cropped_width;
    height = cropped_height;
}

// Replaces the average with an empty one but leaves the points alone, so it belongs before
// tracking starts; otherwise the two lists no longer match. It may come before or after
// set_frame_size, as both recompute the crop.
void VideoStabilizer::init_fullhd_internal_buffer() {
    max_points = 20000;
    scan_params.max_corners = 20000;
    scan_params.quality_level = 0.01;
    scan_params.min_distance = 20.0;
    min_point_distance = 13.333333333333334;
    small_size = cv::Size(1920, 1080);
    crop_ratio = 0.1;
    cropped_size_recalc();
    scan_cells = 1;
    keep_all_points = true;
    grid_points = true;
    // The capacity has to be at least max_points, or add_elements would stop short while points
    // goes on growing.
    average = MovingAverage(20000, 0.1);
}

// One flag serves all texts: after the first warning of any kind, later ones are dropped even if
// their cause differs.
void VideoStabilizer::warn_once(const std::string& text) {
    if (_warned) {
        return;
    }
    _warned = true;
    debug("WARNING: %s", text.c_str());
}

bool VideoStabilizer::supports_pixel_format(const std::string& format) {
    return format == "YUY2" || format == "I420" || format == "NV12";
}

// A refused format leaves the previous one in force. The comparison is exact, including upper and
// lower case.
bool VideoStabilizer::set_pixel_format(const std::string& format) {
    if (!supports_pixel_format(format)) {
        return false;
    }
    _pixel_format = format;
    return true;
}

// Returns a new buffer that the caller owns, or nullptr if the frame could not be processed. The
// input buffer is not released here.
GstBuffer* VideoStabilizer::process_gst_frame(GstBuffer* buffer) {
    if (_pixel_format == "YUY2") {
        return process_gst_yuy2_frame(buffer);
    }
    return process_gst_planar_frame(buffer);
}

GstBuffer* VideoStabilizer::process_gst_planar_frame(GstBuffer* buffer) {
    if (frame_width <= 0 || frame_height <= 0) {
        warn_once("Stabilizer frame size is not set; frames are not stabilized");
        return nullptr;
    }
    const GstVideoFormat format = gst_video_format_from_string(_pixel_format.c_str());
    GstVideoInfo in_info;
    GstVideoInfo out_info;
    // Both descriptions use the same format, so input and output have the same number of planes
    // and the same subsampling, which the plane loop below relies on.
    if (!gst_video_info_set_format(&in_info, format, static_cast<guint>(frame_width),
                                   static_cast<guint>(frame_height)) ||
        !gst_video_info_set_format(&out_info, format, static_cast<guint>(cropped_width),
                                   static_cast<guint>(cropped_height))) {
        warn_once("Stabilizer cannot describe " + _pixel_format + " frames of " + std::to_string(frame_width) +
                  "x" + std::to_string(frame_height));
        return nullptr;
    }
    // Mapped as a video frame, so that the planes are found where the
    // buffer's own layout puts them.
    GstVideoFrame in;
    // Write access is asked for only when markers are drawn, because those go straight into the
    // luma plane of the input.
    if (!gst_video_frame_map(&in, &in_info, buffer, debug_draw ? GST_MAP_READWRITE : GST_MAP_READ)) {
        warn_once("Stabilizer input of " + std::to_string(gst_buffer_get_size(buffer)) + " bytes is not a " +
                  std::to_string(frame_width) + "x" + std::to_string(frame_height) + " " + _pixel_format +
                  " frame");
        return nullptr;
    }
    GstBuffer* out = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&out_info), nullptr);
    GstVideoFrame cut;
    if (out == nullptr || !gst_video_frame_map(&cut, &out_info, out, GST_MAP_WRITE)) {
        if (out != nullptr) {
            gst_buffer_unref(out);
        }
        gst_video_frame_unmap(&in);
        warn_once("Stabilizer cannot allocate its output frame");
        return nullptr;
    }
    // One byte matrix per plane, as wide as the plane's bytes of a row.
    const auto plane = [](GstVideoFrame& frame, guint p, int& pixel_bytes, int& w_sub, int& h_sub) {
        const GstVideoFormatInfo* format_info = frame.info.finfo;
        guint component = 0;
        // Finds the first component stored in plane p. In NV12, plane 1 starts with component 1,
        // whose pixel stride of 2 covers the interleaved pair: 360 samples make a row of 720
        // bytes.
        while (GST_VIDEO_FORMAT_INFO_PLANE(format_info, component) != p) {
            ++component;
        }
        pixel_bytes = GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, component);
        w_sub = GST_VIDEO_FORMAT_INFO_W_SUB(format_info, component);
        h_sub = GST_VIDEO_FORMAT_INFO_H_SUB(format_info, component);
        // The matrix is only a header over the mapped memory, so it must not be used after the
        // frame is unmapped. The stride is passed on because rows may have padding.
        return cv::Mat(GST_VIDEO_FRAME_COMP_HEIGHT(&frame, component),
                       GST_VIDEO_FRAME_COMP_WIDTH(&frame, component) * pixel_bytes, CV_8UC1,
                       GST_VIDEO_FRAME_PLANE_DATA(&frame, p),
                       static_cast<size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p)));
    };
    // OpenCV reports errors by exceptions. They are caught so that both frames are unmapped on
    // every path, and this flag then tells whether the output is kept.
    bool done = false;
    try {
        int pixel_bytes = 0, w_sub = 0, h_sub = 0;
        cv::Mat luma = plane(in, 0, pixel_bytes, w_sub, h_sub);
        const cv::Rect window = roi_of_next_frame(luma, luma);
        // Four luma pixels share a chroma sample: the cut starts on one.
        const int x = window.x & ~1;
        const int y = window.y & ~1;
        // The even luma position is converted for each plane. With x = 101 rounded to 100, the
        // NV12 chroma offset is (100 >> 1) * 2 = 100 bytes, and each I420 chroma plane starts at
        // byte 50.
        for (guint p = 0; p < GST_VIDEO_FRAME_N_PLANES(&in); ++p) {
            const cv::Mat source = plane(in, p, pixel_bytes, w_sub, h_sub);
            cv::Mat destination = plane(cut, p, pixel_bytes, w_sub, h_sub);
            apply_crop(source,
                       cv::Rect((x >> w_sub) * pixel_bytes, y >> h_sub, destination.cols, destination.rows),
                       destination);
        }
        // Records the rounded position, which is where the cut was really made.
        last_window = cv::Rect(x, y, window.width, window.height);
        done = true;
    } catch (const std::exception& e) {
        warn_once(std::string("Stabilizer failed: ") + e.what());
    }
    // The mappings end before the output is released or handed on, since a mapped buffer must not
    // be freed.
    gst_video_frame_unmap(&cut);
    gst_video_frame_unmap(&in);
    if (!done) {
        gst_buffer_unref(out);
        return nullptr;
    }
    return out;
}

GstBuffer* VideoStabilizer::process_gst_yuy2_frame(GstBuffer* buffer) {
    if (frame_width <= 0 || frame_height <= 0) {
        warn_once("Stabilizer frame size is not set; frames are not stabilized");
        return nullptr;
    }
    // A write mapping of memory that the source still shares would make
    // GStreamer copy the whole frame, so only a drawing stabiliser asks for it.
    const GstMapFlags mode = debug_draw ? GST_MAP_READWRITE : GST_MAP_READ;
    GstMapInfo in_map;
    if (!gst_buffer_map(buffer, &in_map, mode)) {
        warn_once("Stabilizer cannot map its input frame; frames are not stabilized");
        return nullptr;
    }
    // YUY2 takes two bytes per pixel, so 1280x720 needs 1843200 bytes. Rows are read as packed at
    // twice the frame width, with no padding between them.
    const size_t needed = static_cast<size_t>(frame_width) * static_cast<size_t>(frame_height) * 2;
    if (in_map.size < needed) {
        warn_once("Stabilizer input of " + std::to_string(in_map.size) + " bytes is not a " +
                  std::to_string(frame_width) + "x" + std::to_string(frame_height) + " YUY2 frame");
        gst_buffer_unmap(buffer, &in_map);
        return nullptr;
    }
    GstBuffer* out = nullptr;
    try {
        cv::Mat input(frame_height, frame_width, CV_8UC2, in_map.data);
        cv::Mat grey;
        // The grey image is a separate copy, so markers drawn into the input do not disturb
        // tracking.
        cv::cvtColor(input, grey, cv::COLOR_YUV2GRAY_YUY2);
        const cv::Rect window = roi_of_next_frame(grey, input);
        out = gst_buffer_new_allocate(nullptr, static_cast<size_t>(window.width) * window.height * 2, nullptr);
        GstMapInfo out_map;
        if (out == nullptr || !gst_buffer_map(out, &out_map, GST_MAP_WRITE)) {
            if (out != nullptr) {
                gst_buffer_unref(out);
            }
            gst_buffer_unmap(buffer, &in_map);
            warn_once("Stabilizer cannot allocate its output frame");
            return nullptr;
        }
        cv::Mat output(window.height, window.width, CV_8UC2, out_map.data);
        // The window without stabilization, used for the comparison half and for the debug
        // picture.
        const cv::Rect centred((frame_width - window.width) / 2, (frame_height - window.height) / 2, window.width,
                               window.height);
        if (!compare_view) {
            apply_crop(input, window, output);
        } else {
            // Left is the stabilized picture, right the plain centred one. The right half starts
            // half a window further in, so for a window of 1536 it shows columns 768 to 1535 of
            // the centred cut, and the halves join into one scene.
            const int half = window.width / 2;
            cv::Mat left = output.colRange(0, half);
            apply_crop(input, cv::Rect(window.x, window.y, half, window.height), left);
            draw_roi(output, cv::Rect(0, 0, half, window.height), cv::Scalar(255), 5);
            cv::Mat right = output.colRange(half, window.width);
            apply_crop(input, cv::Rect(centred.x + half, centred.y, window.width - half, window.height), right);
        }
        // The input buffer itself is altered here. This has to follow the crop, or the frame and
        // the pasted picture would show up in the output.
        if (debug_draw) {
            draw_roi(input, centred, cv::Scalar(255), 5);
            output.copyTo(input(centred));
        }
        // apply_crop moves an odd x down by one for YUY2, so the same rounding is recorded here.
        last_window = cv::Rect(window.x & ~1, window.y, window.width, window.height);
        gst_buffer_unmap(out, &out_map);
    } catch (const std::exception& e) {
        if (out != nullptr) {
            gst_buffer_unref(out);
        }
        gst_buffer_unmap(buffer, &in_map);
        warn_once(std::string("Stabilizer failed: ") + e.what());
        return nullptr;
    }
    gst_buffer_unmap(buffer, &in_map);
    return out;
}

// The grey image also serves as the overlay, so debug markers end up in the caller's matrix and in
// the crop.
cv::Mat VideoStabilizer::process_opencv_gray_frame(cv::Mat& grey) {
    const cv::Rect window = roi_of_next_frame(grey, grey);
    return apply_crop(grey, window);
}

// Makes the given frame the reference that the next one is compared with. Without reset the
// accumulated shift is kept and only the points are replaced.
void VideoStabilizer::init_tracking_points_fullsize(const cv::Mat& frame, bool reset) {
    cv::resize(frame, prev_small, small_size, 0, 0, cv::INTER_LINEAR);
    points_init_small_img(prev_small, reset);
}

void VideoStabilizer::points_init_small_img(const cv::Mat& small, bool reset) {
    if (reset) {
        total_shift = cv::Point2f(0, 0);
    }
    points = detect_corners(small, corner_params);
    // The old velocities belong to points that are gone, so the average restarts with one fresh
    // entry per new corner.
    average.reinit_elements(static_cast<int>(points.size()));
}

// Prints the three sizes that should agree. It takes stdout_mutex, so it must not be called while
// that lock is held.
void VideoStabilizer::stab_dbg(const std::string& text) const {
    std::lock_guard<std::mutex> lock(stdout_mutex);
    printf("pnt=%i, vel=%i, a=%i: %s\n", static_cast<int>(points.size()), static_cast<int>(average.values.size()),
           static_cast<int>(average.weights.size()), text.c_str());
    fflush(stdout);
}

// Copies the part of the window that lies inside the source to its matching place in the
// destination and leaves the rest of the destination as it was. A window at x = -5 with width 100
// copies 95 columns, starting at destination column 5.
cv::Mat VideoStabilizer::apply_crop(const cv::Mat& source, cv::Rect window, cv::Mat& destination) {
    int x = window.x;
    int y = window.y;
    int w = window.width;
    int h = window.height;
    int dx = 0;
    int dy = 0;
    if (x < 0) {
        dx = -x;
        w -= dx;
        x = 0;
    }
    if (y < 0) {
        dy = -y;
        h -= dy;
        y = 0;
    }
    if (x + w > source.cols) {
        w = source.cols - x;
    }
    if (y + h > source.rows) {
        h = source.rows - y;
    }
    // Two YUY2 pixels share their chroma: copy whole pairs.
    if (source.channels() == 2) {
        if (x % 2 != 0) {
            x -= 1;
        }
        if (w % 2 != 0) {
            w -= 1;
        }
    }
    // The destination may be smaller than the window, and OpenCV throws on a rectangle outside a
    // matrix. A window that misses the source ends with no width or height and copies nothing.
    w = std::min(w, destination.cols - dx);
    h = std::min(h, destination.rows - dy);
    if (w > 0 && h > 0) {
        source(cv::Rect(x, y, w, h)).copyTo(destination(cv::Rect(dx, dy, w, h)));
    }
    return destination;
}

// The destination is filled with 92 first, so areas outside the source show an even tone.
cv::Mat VideoStabilizer::apply_crop(const cv::Mat& source, cv::Rect window) {
    cv::Mat destination(window.height, window.width, source.type(), cv::Scalar::all(92));
    return apply_crop(source, window, destination);
}

void VideoStabilizer::draw_roi(cv::Mat& image, cv::Rect rect, cv::Scalar colour, int thickness) {
    // The far corners are at width - 1 and height - 1, so the lines run through the last pixels of
    // the rectangle rather than beside it.
    const cv::Point a(rect.x, rect.y);
    const cv::Point b(rect.x + rect.width - 1, rect.y);
    const cv::Point c(rect.x + rect.width - 1, rect.y + rect.height - 1);
    const cv::Point d(rect.x, rect.y + rect.height - 1);
    cv::line(image, a, b, colour, thickness, cv::LINE_8);
    cv::line(image, b, c, colour, thickness, cv::LINE_8);
    cv::line(image, c, d, colour, thickness, cv::LINE_8);
    cv::line(image, d, a, colour, thickness, cv::LINE_8);
}

// Advances the tracking state by one frame and returns the window to cut. The order matters:
// points are moved, prev_small is replaced, the window is computed, and then points are thinned
// and topped up from the new image. With no points yet, a frame yields a window and seeds points
// for the next.
cv::Rect VideoStabilizer::roi_of_next_frame(const cv::Mat& grey, cv::Mat& overlay) {
    if (frame_height < 0 || frame_width < 0) {
        set_frame_size(grey.cols, grey.rows);
    }
    if (prev_small.empty()) {
        print_with_blank_line(
            "Previous frame are not set.\nMost likely, this is because you called process_opencv_gray_frame before "
            "init_tracking_points_fullsize.");
    }
    if (points.empty()) {
        print_with_blank_line("VideoStab points set is empty. It may be caused by a lens coverage");
    }
    if (grey.empty()) {
        // Leaving here keeps prev_small and the points as they were, so tracking can resume from
        // the last good frame.
        print_with_blank_line("Input frame is empty.");
        // Nothing to track: the centred window.
        return cv::Rect(margin_x, margin_y, cropped_width, cropped_height);
    }
    cv::Mat small;
    // The small image is made before anything is drawn, because grey and overlay can be the same
    // matrix.
    cv::resize(grey, small, small_size, 0, 0, cv::INTER_LINEAR);

    if (!points.empty() && !prev_small.empty()) {
        std::vector<cv::Point2f> next;
        std::vector<uchar> status;
        measure_optical_flow(small, next, status);
        optf_points.clear();
        optf_shifts.clear();
        optf_zooms.clear();
        // Converts small-image positions to full-frame pixels. With a 1920 wide frame and a 640
        // wide small image, x = 100 becomes 300.
        const float sx = static_cast<float>(frame_width) / static_cast<float>(small.cols);
        const float sy = static_cast<float>(frame_height) / static_cast<float>(small.rows);
        std::vector<cv::Point2f> previous_positions;
        std::vector<cv::Point2f> next_points;
        std::vector<int> lost;
        for (size_t i = 0; i < points.size(); ++i) {
            const cv::Point2f n = next[i];
            // Optical flow can report success for a point that has left the image; such a point
            // counts as lost too.
            const bool found = status[i] != 0 && n.x >= 0 && n.y >= 0 && n.x < static_cast<float>(small.cols) &&
                               n.y < static_cast<float>(small.rows);
            if (!found) {
                lost.push_back(static_cast<int>(i));
                continue;
            }
            const cv::Point2f current(n.x * sx, n.y * sy);
            const cv::Point2f previous(points[i].x * sx, points[i].y * sy);
            optf_points.push_back(current);
            optf_shifts.push_back(current - previous);
            previous_positions.push_back(previous);
            next_points.push_back(n);
            if (debug_draw) {
                cv::circle(overlay, current, 5, cv::Scalar(255), cv::FILLED);
                cv::circle(overlay, current, 3, cv::Scalar(0), cv::FILLED);
            }
        }
        // Highest index first, so the remaining indices stay valid. After this, entry i of the
        // average matches entry i of optf_shifts again.
        for (auto it = lost.rbegin(); it != lost.rend(); ++it) {
            average.remove_element(*it);
        }

        const cv::Point2f centre(static_cast<float>(frame_width / 2), static_cast<float>(frame_height / 2));
        float s1 = 1.0f;
        float shift_x = 0.0f;
        float shift_y = 0.0f;
        magnifyer_params(previous_positions, optf_points, s1, shift_x, shift_y);
        for (size_t i = 0; i < optf_points.size(); ++i) {
            // The part of the motion caused by magnification grows with distance from the centre:
            // at a scale of 1.02 a point 500 pixels away moves 10. Left in, it would spread the
            // velocities and break up the cluster.
            const cv::Point2f zoom = (previous_positions[i] - centre) * (s1 - 1.0f);
            optf_zooms.push_back(zoom);
            optf_shifts[i] -= zoom;
        }

        // Clustering works on the smoothed velocities, but the shift added up below is the
        // measured one of this frame.
        const std::vector<cv::Point2f> velocities = average.update_vel(optf_shifts);
        const std::vector<int> inliers = get_correct_elements(velocities, cluster_eps);

        float s2 = s1;
        // The regression needs four points. With fewer inliers the scale from all tracked points
        // is kept.
        if (inliers.size() >= 4) {
            float scale = 1.0f;
            magnifier_params_filter_outliers(inliers, previous_positions, optf_points, scale, shift_x, shift_y);
            s2 = scale;
        }
        cv::Point2f sum(0, 0);
        for (int i : inliers) {
            const size_t k = static_cast<size_t>(i);
            const cv::Point2f from_centre = previous_positions[k] - centre;
            // The inliers are measured again with the refined scale: what is left after scaling
            // about the centre is the shift.
            optf_shifts[k] = optf_points[k] - (from_centre * s2 + centre);
            optf_zooms[k] = from_centre * (s2 - 1.0f);
            sum += optf_shifts[k];
            if (debug_draw) {
                cv::circle(overlay, optf_points[k], 9, cv::Scalar(255), cv::FILLED);
                cv::circle(overlay, optf_points[k], 6, cv::Scalar(0), cv::FILLED);
            }
        }
        // The mean over the inliers moves the running total. The check avoids a division by zero
        // and lets the total stand still when no group was found.
        if (!inliers.empty()) {
            total_shift.x += sum.x / static_cast<float>(inliers.size());
            total_shift.y += sum.y / static_cast<float>(inliers.size());
        }
        // Lost points drop out here, matching the removals from the average above.
        points = next_points;
    }
    prev_small = small;
    const cv::Rect window = roi_of_softstab(overlay);
    points_cleanup();
    points_scanbox_update();
    return window;
}

// Fills next and status with one entry per point and returns how many were found. Neither points
// nor prev_small may be empty, which the caller checks.
int VideoStabilizer::measure_optical_flow(const cv::Mat& small, std::vector<cv::Point2f>& next,
                                          std::vector<uchar>& status) {
    std::vector<float> error;
    cv::calcOpticalFlowPyrLK(prev_small, small, points, next, status, error, flow_window, flow_levels, flow_criteria,
                             0, 1e-4);
    return static_cast<int>(std::count(status.begin(), status.end(), uchar{1}));
}

namespace {

// One axis of the soft window: the offset is pulled back once the window's
// distance from the centred position passes the dead zone, to lag / (lag + 1)
// of itself per frame.
float soften(float offset, float shift, float dead_zone, float lag) {
    // The formula shrinks offset + shift, the distance from the centred position. With offset 0,
    // shift 20, a dead zone of 15 and lag 9 the new offset is -2, so the distance falls from 20 to
    // 18. Within the dead zone the window follows the picture fully.
    if (std::fabs(offset + shift) > dead_zone) {
        return (offset * lag - shift) / (lag + 1.0f);
    }
    return offset;
}

// Keeps the window inside the frame along one axis.
float keep_inside(float offset, int start, int size, int frame) {
    // With start 400, offset -2, size 1536 and frame 1920 the excess is 14; the offset becomes -16
    // and the window ends at the frame's edge.
    const int excess = static_cast<int>(static_cast<float>(start) + offset + static_cast<float>(size - frame));
    if (excess > 0) {
        return offset - static_cast<float>(excess);
    }
    if (static_cast<float>(start) + offset < 0) {
        return -static_cast<float>(start);
    }
    return offset;
}

// Moves the blend one step towards the slow window while it lies inside the
// frame, towards the fast one while it touches outside.
int step_blend(int blend, float slow_start, int size, int frame, int steps) {
    // The blend changes by one per frame and stays between 0 and steps, so switching between the
    // two windows does not cause a jump.
    if (slow_start < 0 || slow_start + static_cast<float>(size) > static_cast<float>(frame)) {
        return std::max(blend - 1, 0);
    }
    return std::min(blend + 1, steps);
}

}  // namespace

// Turns the accumulated shift into a window position. A slow and a fast offset pull the window
// back towards the centre at different rates, and the result is a mix of the two.
cv::Rect VideoStabilizer::roi_of_softstab(cv::Mat& overlay) {
    const float sx = total_shift.x;
    const float sy = total_shift.y;
    const int w = cropped_width;
    const int h = cropped_height;
    const int x0 = static_cast<int>(static_cast<float>(margin_x) + sx);
    const int y0 = static_cast<int>(static_cast<float>(margin_y) + sy);
    if (debug_draw) {
        draw_roi(overlay, cv::Rect(x0, y0, w, h), cv::Scalar(128), 2);
    }
    slow_offset.x = soften(slow_offset.x, sx, 15.0f, slow_lag);
    slow_offset.y = soften(slow_offset.y, sy, 15.0f, slow_lag);
    fast_offset.x = soften(fast_offset.x, sx, 7.0f, fast_lag);
    fast_offset.y = soften(fast_offset.y, sy, 7.0f, fast_lag);

    // Clamping comes after softening so that the frame edge has the last word. The clamped offsets
    // are stored, so the next frame continues from the limited position.
    fast_offset.x = keep_inside(fast_offset.x, x0, w, frame_width);
    fast_offset.y = keep_inside(fast_offset.y, y0, h, frame_height);
    slow_offset.x = keep_inside(slow_offset.x, x0, w, frame_width);
    slow_offset.y = keep_inside(slow_offset.y, y0, h, frame_height);

    const cv::Rect slow(margin_x + static_cast<int>(sx + slow_offset.x + 0.5f),
                        margin_y + static_cast<int>(sy + slow_offset.y + 0.5f), w, h);
    const cv::Rect fast(margin_x + static_cast<int>(sx + fast_offset.x + 0.5f),
                        margin_y + static_cast<int>(sy + fast_offset.y + 0.5f), w, h);
    if (debug_draw) {
        draw_roi(overlay, slow, cv::Scalar(255), 3);
        draw_roi(overlay, fast, cv::Scalar(16), 3);
    }
    blend_x = step_blend(blend_x, static_cast<float>(x0) + slow_offset.x, w, frame_width, blend_steps);
    blend_y = step_blend(blend_y, static_cast<float>(y0) + slow_offset.y, h, frame_height, blend_steps);
    // A weighted mean: with 10 steps, slow at 200, fast at 180 and a blend of 5, x is 190.
    // blend_steps must not be zero.
    const int x = (slow.x * blend_x + fast.x * (blend_steps - blend_x)) / blend_steps;
    const int y = (slow.y * blend_y + fast.y * (blend_steps - blend_y)) / blend_steps;
    return cv::Rect(x, y, w, h);
}

// Drops points that have drifted closer together than min_point_distance. The walk runs from the
// end, so the later, usually newer point goes and the older one with its settled average stays.
void VideoStabilizer::points_cleanup() {
    for (size_t i = points.size(); i-- > 1;) {
        for (size_t j = 0; j < i; ++j) {
            if (std::sqrt(squared_norm(points[i] - points[j])) < min_point_distance) {
                points.erase(points.begin() + static_cast<std::ptrdiff_t>(i));
                average.remove_element(static_cast<int>(i));
                break;
            }
        }
    }
    // Random thinning is skipped in this mode; the limit in add_points_filtered still holds.
    if (keep_all_points) {
        return;
    }
    const int n = static_cast<int>(points.size());
    bool thin = false;
    // Drops at most one random point per frame: with a chance of one in four when a full scan
    // might not fit, and one in twelve when the list is more than half full.
    if (n >= max_points - scan_params.max_corners) {
        thin = rand() % 4 == 1;
    } else if (n > max_points / 2) {
        thin = rand() % 12 == 1;
    }
    if (thin && n > 0) {
        const int victim = rand() % n;
        points.erase(points.begin() + victim);
        average.remove_element(victim);
    }
}

cv::Rect VideoStabilizer::scan_box(int index) const {
    if (scan_cells == 1) {
        return cv::Rect(0, 0, small_size.width, small_size.height);
    }
    // Steps of four visit all nine cells of a 3x3 grid in diagonal order. Index 1 gives k = 4,
    // column 1 and row 1; index 3 gives k = 12, column 0 and row 1.
    const int k = 4 * index;
    const int column = k % 3;
    const int row = (k / 3) % 3;
    return cv::Rect(small_size.width * column / 3, small_size.height * row / 3, small_size.width / 3,
                    small_size.height / 3);
}

// Looks for new points in one cell per call, which spreads the cost over nine frames unless the
// cell is the whole image.
void VideoStabilizer::points_scanbox_update() {
    const cv::Rect box = scan_box(scan_index);
    scan_index = (scan_index + 1) % 9;
    // prev_small already holds the current frame here, the one the tracked points refer to.
    // Corners come out relative to the box and are moved to image coordinates below.
    std::vector<cv::Point2f> corners = detect_corners(prev_small(box), scan_params);
    for (cv::Point2f& c : corners) {
        c.x += static_cast<float>(box.x);
        c.y += static_cast<float>(box.y);
    }
    add_points_filtered(corners);
    // The grid comes after the corners, so it fills just the places where no point is near yet,
    // such as areas with little texture.
    if (grid_points) {
        std::vector<cv::Point2f> grid;
        for (int x = box.x; x <= box.x + box.width; x += 20) {
            for (int y = box.y; y <= box.y + box.height; y += 20) {
                grid.emplace_back(static_cast<float>(x), static_cast<float>(y));
            }
        }
        add_points_filtered(grid);
    }
}

// Candidates are compared with existing points but not with one another, so the caller has to
// space them out itself. Those beyond max_points are dropped from the end.
void VideoStabilizer::add_points_filtered(const std::vector<cv::Point2f>& candidates) {
    std::vector<cv::Point2f> kept;
    for (const cv::Point2f& c : candidates) {
        bool near = false;
        for (const cv::Point2f& p : points) {
            if (std::sqrt(squared_norm(c - p)) < min_point_distance) {
                near = true;
                break;
            }
        }
        if (!near) {
            kept.push_back(c);
        }
    }
    const size_t room = max_points > static_cast<int>(points.size()) ? static_cast<size_t>(max_points) - points.size() : 0;
    const size_t n = std::min(kept.size(), room);
    points.insert(points.end(), kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n));
    // The same number of fresh entries goes to the end of the average, keeping both lists in step.
    average.add_elements(static_cast<int>(n));
}

std::vector<cv::Point2f> VideoStabilizer::detect_corners(const cv::Mat& image, const FeatureParams& params) {
    cv::Mat blurred;
    cv::GaussianBlur(image, blurred, cv::Size(7, 7), 3, 3, cv::BORDER_REFLECT_101);
    cv::Mat sharpened;
    // Sharpens by adding half the difference from the blurred image. Flat areas keep their value,
    // while a pixel of 100 with a blurred value of 80 becomes 150 - 40 = 110, so corners stand out
    // more.
    cv::addWeighted(image, 1.5, blurred, -0.5, 0, sharpened);
    std::vector<cv::Point2f> corners;
    cv::goodFeaturesToTrack(sharpened, corners, params.max_corners, params.quality_level, params.min_distance,
                            cv::noArray(), params.block_size, params.use_harris, params.k);
    return corners;
}

// Fits over every tracked pair by passing the full index list to the filtering fit.
void VideoStabilizer::magnifyer_params(const std::vector<cv::Point2f>& previous,
                                       const std::vector<cv::Point2f>& current, float& scale, float& shift_x,
                                       float& shift_y) const {
    std::vector<int> all(previous.size());
    for (size_t i = 0; i < all.size(); ++i) {
        all[i] = static_cast<int>(i);
    }
    magnifier_params_filter_outliers(all, previous, current, scale, shift_x, shift_y);
}

// Fits scale and shift twice so that stray points do not distort the result. With fewer than two
// indices the outputs keep what the caller put in them.
void VideoStabilizer::magnifier_params_filter_outliers(const std::vector<int>& indices,
                                                       const std::vector<cv::Point2f>& previous,
                                                       const std::vector<cv::Point2f>& current, float& scale,
                                                       float& shift_x, float& shift_y) const {
    if (indices.size() < 2) {
        return;
    }
    // First pass: the points that moved no more than the mean.
    double mean_motion = 0;
    for (int i : indices) {
        mean_motion += std::sqrt(squared_norm(current[static_cast<size_t>(i)] - previous[static_cast<size_t>(i)]));
    }
    mean_motion /= static_cast<double>(indices.size());
    std::vector<int> first;
    for (int i : indices) {
        if (std::sqrt(squared_norm(current[static_cast<size_t>(i)] - previous[static_cast<size_t>(i)])) <=
            mean_motion) {
            first.push_back(i);
        }
    }
    float s = 1.0f;
    float tx = 0.0f;
    float ty = 0.0f;
    magnifier_regression_calculate(first, previous, current, s, tx, ty);

    // Second pass: the points the first fit explains within 2.5 deviations.
    const cv::Point2f centre(static_cast<float>(frame_width / 2), static_cast<float>(frame_height / 2));
    std::vector<double> residuals;
    double sum = 0;
    double sum_squares = 0;
    for (int i : indices) {
        const cv::Point2f predicted = (previous[static_cast<size_t>(i)] - centre) * s + centre + cv::Point2f(tx, ty);
        const double r = std::sqrt(squared_norm(predicted - current[static_cast<size_t>(i)]));
        residuals.push_back(r);
        sum += r;
        sum_squares += r * r;
    }
    const double n = static_cast<double>(indices.size());
    const double mean = sum / n;
    // Rounding can push the variance slightly below zero, where the root would be NaN.
    const double sigma = std::sqrt(std::max(0.0, sum_squares / n - mean * mean));
    std::vector<int> second;
    for (size_t k = 0; k < indices.size(); ++k) {
        if (residuals[k] < mean + 2.5 * sigma) {
            second.push_back(indices[k]);
        }
    }
    magnifier_regression_calculate(second, previous, current, scale, shift_x, shift_y);
}

// Least-squares fit of current = scale * previous + shift, with positions measured from the frame
// centre. Fewer than four points give scale 1 and no shift.
void VideoStabilizer::magnifier_regression_calculate(const std::vector<int>& indices,
                                                     const std::vector<cv::Point2f>& previous,
                                                     const std::vector<cv::Point2f>& current, float& scale,
                                                     float& shift_x, float& shift_y) const {
    scale = 1.0f;
    shift_x = 0.0f;
    shift_y = 0.0f;
    if (indices.size() < 4) {
        return;
    }
    const double cx = frame_width / 2;
    const double cy = frame_height / 2;
    double ux = 0, uy = 0, vx = 0, vy = 0, uu = 0, uv = 0;
    for (int i : indices) {
        const double px = previous[static_cast<size_t>(i)].x - cx;
        const double py = previous[static_cast<size_t>(i)].y - cy;
        const double qx = current[static_cast<size_t>(i)].x - cx;
        const double qy = current[static_cast<size_t>(i)].y - cy;
        ux += px;
        uy += py;
        vx += qx;
        vy += qy;
        uu += px * px + py * py;
        uv += px * qx + py * qy;
    }
    const double n = static_cast<double>(indices.size());
    ux /= n;
    uy /= n;
    vx /= n;
    vy /= n;
    // Take previous x offsets -10, -10, 10, 10, current ones -9, -9, 13, 13 and y at 0. The
    // variance is 100 and the covariance 110, so the scale is 1.1 and shift_x is 2 - 1.1 * 0 = 2.
    const double variance = uu / n - (ux * ux + uy * uy);
    const double covariance = uv / n - (ux * vx + uy * vy);
    double s = 1.0;
    // Points that nearly coincide say nothing about scale; it stays 1 and the fit becomes a pure
    // shift.
    if (std::fabs(variance) > 0.001) {
        s = covariance / variance;
    }
    scale = static_cast<float>(s);
    shift_x = static_cast<float>(vx - s * ux);
    shift_y = static_cast<float>(vy - s * uy);
}

}  // namespace orvanta::camera_manager
