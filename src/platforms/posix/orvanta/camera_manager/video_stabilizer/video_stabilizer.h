#pragma once

#include <string>
#include <vector>

#include <gst/gst.h>
#include <opencv2/core.hpp>

namespace orvanta::camera_manager {

// Parameters of corner detection, handed to the good-features-to-track
// detector as they stand.
struct FeatureParams {
    int max_corners;
    double quality_level;
    double min_distance;
    int block_size;
    bool use_harris;
    double k;
};

// Per-point exponential smoothing whose factor starts at 1 (a new point takes
// its first velocity whole) and halves its distance to alpha every frame.
// `values` and `weights` stay index-aligned with the tracked points.
class MovingAverage {
public:
    MovingAverage(int capacity, double alpha);

    // min(n, capacity) elements of value (0, 0) and weight 1.
    void reinit_elements(int n);
    // Elements of value (0, 0) and weight 1 up to min(size + n, capacity);
    // the new size.
    int add_elements(int n);
    void remove_element(int i);
    // Smooths element i with velocity i; a copy of the smoothed values.
    std::vector<cv::Point2f> update_vel(const std::vector<cv::Point2f>& velocities);

    std::vector<cv::Point2f> values;
    std::vector<double> weights;
    double alpha;
    int capacity;
};

// A point for density clustering; cluster_id -1 unclassified, -2 noise,
// 1 and above a cluster.
struct Point_ {
    float x, y, z;
    int cluster_id;
};

constexpr int DBSCAN_UNCLASSIFIED = -1;
constexpr int DBSCAN_NOISE = -2;

// Density clustering of 3-D points; epsilon is compared with squared
// Euclidean distances.
class DBSCAN {
public:
    DBSCAN(unsigned min_points, double epsilon, std::vector<Point_> points);

    // Numbers the clusters from 1 in the order their first point is met.
    void run();
    // Indices of the points within epsilon of the point, itself included.
    std::vector<int> calculateCluster(const Point_& point) const;
    // False (nothing changed) when the point has fewer than min_points
    // neighbours; else it and everything reachable from it join cluster n.
    bool expandCluster(int index, int cluster_id);
    double calculateDistance(const Point_& a, const Point_& b) const;

    std::vector<Point_> points;
    unsigned point_count;
    unsigned min_points;
    double epsilon;
};

// The index of the first largest element; 0 for none.
int argmax(const std::vector<int>& values);
// The most frequent value, -1 left out; 0 for an empty histogram.
int compute_mode(const std::vector<int>& values);
// Indices of the velocities in the largest cluster (DBSCAN, at least 3
// points within eps); empty when no cluster formed.
std::vector<int> get_correct_elements(const std::vector<cv::Point2f>& velocities, double eps);

// Digital stabilisation of the gimbal camera's stream: feature points are
// tracked with pyramidal Lucas-Kanade flow on a reduced grey image, the zoom
// about the centre is separated from the translation, the dominant motion is
// kept by clustering the smoothed velocities, and a window of the frame less
// a margin on every side follows that motion, softened so that it drifts back
// towards the centre and never leaves the frame. One thread at a time (the
// camera's frame thread); the fields are the stabiliser's state, read by its
// tests.
class VideoStabilizer {
public:
    VideoStabilizer(bool debug_draw, bool compare_view);

    void set_frame_size(int width, int height);
    void cropped_size_recalc();
    void get_original_frame_size(int& width, int& height) const;
    void get_cropped_frame_size(int& width, int& height) const;
    // The full-resolution profile (nothing in the system calls it).
    void init_fullhd_internal_buffer();

    // The pixel formats the streaming path takes: YUY2, and the planar I420
    // and NV12 that cameras deliver as often.
    static bool supports_pixel_format(const std::string& format);
    // The format of the frames process_gst_frame gets (YUY2 until set);
    // false, and nothing changed, for a format it cannot take.
    bool set_pixel_format(const std::string& format);
    const std::string& pixel_format() const { return _pixel_format; }

    // The streaming path: a frame of the set size and pixel format in, a new
    // buffer of the cropped size and the same format out (the caller owns
    // it). Null, with one warning per stabiliser, for a frame size that is
    // not set, a buffer that does not hold the frame, or anything OpenCV
    // refuses.
    GstBuffer* process_gst_frame(GstBuffer* buffer);
    // The same for a YUY2 frame, whatever the set format.
    GstBuffer* process_gst_yuy2_frame(GstBuffer* buffer);
    cv::Mat process_opencv_gray_frame(cv::Mat& grey);
    void init_tracking_points_fullsize(const cv::Mat& frame, bool reset);
    void points_init_small_img(const cv::Mat& small, bool reset);

    int num_of_points() const { return static_cast<int>(points.size()); }
    std::vector<cv::Point2f> get_optf_points() const { return optf_points; }
    std::vector<cv::Point2f> get_optf_shifts() const { return optf_shifts; }
    std::vector<cv::Point2f> get_optf_zooms() const { return optf_zooms; }
    void stab_dbg(const std::string& text) const;

    // Copies the part of the window inside the source into the destination
    // at the matching place; a header over the destination.
    static cv::Mat apply_crop(const cv::Mat& source, cv::Rect window, cv::Mat& destination);
    // A new image of the window's size, 92 in every channel, then the above.
    static cv::Mat apply_crop(const cv::Mat& source, cv::Rect window);
    static void draw_roi(cv::Mat& image, cv::Rect rect, cv::Scalar colour, int thickness);

    // The window of this frame; draws on the overlay when debug_draw is set.
    cv::Rect roi_of_next_frame(const cv::Mat& grey, cv::Mat& overlay);
    cv::Rect roi_of_softstab(cv::Mat& overlay);
    int measure_optical_flow(const cv::Mat& small, std::vector<cv::Point2f>& next, std::vector<uchar>& status);
    void points_cleanup();
    void points_scanbox_update();
    // The scan box of cell `index` (0 to 8) of the small image.
    cv::Rect scan_box(int index) const;
    void add_points_filtered(const std::vector<cv::Point2f>& candidates);
    static std::vector<cv::Point2f> detect_corners(const cv::Mat& image, const FeatureParams& params);

    // Zoom fits about the frame centre: current - c ~ scale (previous - c)
    // + shift.
    void magnifyer_params(const std::vector<cv::Point2f>& previous, const std::vector<cv::Point2f>& current,
                          float& scale, float& shift_x, float& shift_y) const;
    void magnifier_params_filter_outliers(const std::vector<int>& indices, const std::vector<cv::Point2f>& previous,
                                          const std::vector<cv::Point2f>& current, float& scale, float& shift_x,
                                          float& shift_y) const;
    void magnifier_regression_calculate(const std::vector<int>& indices, const std::vector<cv::Point2f>& previous,
                                        const std::vector<cv::Point2f>& current, float& scale, float& shift_x,
                                        float& shift_y) const;

    int frame_height = -1;
    int frame_width = -1;
    int margin_y = 0;
    int margin_x = 0;
    int cropped_height = 0;
    int cropped_width = 0;
    int max_points = 100;
    FeatureParams corner_params{33, 0.1, 11.0, 2, false, 0.04};
    FeatureParams scan_params{7, 0.1, 11 * 1.4, 2, false, 0.04};
    bool grid_points = false;
    int scan_cells = 9;
    bool keep_all_points = false;
    cv::Size flow_window{25, 25};
    int flow_levels = 2;
    cv::TermCriteria flow_criteria{cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 10, 0.03};
    cv::Size small_size{300, 200};
    cv::Mat prev_small;
    std::vector<cv::Point2f> points;
    std::vector<cv::Point2f> optf_points;
    std::vector<cv::Point2f> optf_shifts;
    std::vector<cv::Point2f> optf_zooms;
    MovingAverage average{100, 0.1};
    cv::Point2f total_shift{0, 0};
    double cluster_eps = 1.0;
    double crop_ratio = 0.25;
    bool debug_draw;
    bool compare_view;
    cv::Point2f slow_offset{0, 0};
    float slow_lag = 18.0f;
    cv::Point2f fast_offset{0, 0};
    float fast_lag = 6.0f;
    int blend_steps = 15;
    int blend_x = 8;
    int blend_y = 8;
    int scan_index = 0;
    double min_point_distance = 10.266666666666666;
    // The window cut from the last frame, as the frame's own pixels were
    // copied (a chroma sample's pixels whole).
    cv::Rect last_window;

private:
    // I420 and NV12: the luma plane is tracked as it is; every plane is cut
    // at the window, moved to an even position for the chroma planes' half
    // resolution. debug_draw's tracking overlay goes onto the luma plane;
    // the compare view and the copy back into the input are YUY2's only.
    GstBuffer* process_gst_planar_frame(GstBuffer* buffer);
    void warn_once(const std::string& text);
    bool _warned = false;
    std::string _pixel_format = "YUY2";
};

}  // namespace orvanta::camera_manager
