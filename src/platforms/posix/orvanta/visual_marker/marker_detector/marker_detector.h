#pragma once

// The landing-surface detector of the land camera: its calibration, the
// marker description with the reference rasters of the sub-markers, the
// on-screen stamps of the video, the overlay and the debug conventions.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/aruco.hpp>
#include <opencv2/core.hpp>
#include <spdlog/logger.h>

namespace orvanta::visual_marker {

// The calibration or the marker description cannot be loaded: what() names
// the file and what is wrong with it.
class MarkerSetupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One sub-marker of the description.
struct SubMarkerReference {
    // Three-level rasters (0, 128, 255) of the picture turned k quarter-turns
    // clockwise, k = 0..3, and their masks (1 where the level counts, else 0).
    std::vector<cv::Mat> ref_levels;
    std::vector<cv::Mat> ref_masks;
    // Centre of the virtual object relative to this sub-marker's centre, and
    // its size, in units of the sub-marker's width and height.
    cv::Point2f surface_offset;
    cv::Point2f surface_scale;
};

// One sub-marker candidate.
struct MarkerRasterInfo {
    int32_t id = 0;
    std::vector<cv::Point2f> corners;
    std::vector<cv::Point2f> undistorted_corners;
    float score = 0.0f;
};

// The pose of one quadrilateral, from its own frame to the camera frame.
struct ArucoPose {
    double tvec[3] = {0, 0, 0};
    double rvec[3] = {0, 0, 0};
};

// The result of one detection: id 0 found, 255 nothing found.
struct LandingSurfaceFmuPose {
    uint8_t id = 255;
    float pos[3] = {0, 0, 0};
    float q[4] = {0, 0, 0, 0};  // w, x, y, z
};

// Four corners in frame (or raster) pixels.
using Quad = std::vector<cv::Point2f>;
// A traced boundary; its point count is its perimeter in pixels.
using Contour = std::vector<cv::Point>;

class MarkerDetector {
public:
    using Clock = std::function<int64_t()>;

    // The side of the rectified candidate raster: 9 cells of 12 pixels.
    static constexpr int RASTER_SIZE = 108;
    // Identification compares entries up to 11: a description lists 12 or more.
    static constexpr size_t MIN_SUBMARKERS = 12;

    // Loads the calibration and the marker description; a loading failure
    // throws MarkerSetupError. The land camera is asked for while the
    // program runs, so no file of it may end the program.
    MarkerDetector(int width, int height, std::string calibration_dir, std::string marker_dir,
                   std::shared_ptr<spdlog::logger>&& logger, Clock clock = nullptr);
    // Reads no file; init_multi_scaled_marker loads.
    MarkerDetector();
    explicit MarkerDetector(Clock clock);

    void init_multi_scaled_marker(std::string calibration_dir, std::string marker_dir);
    void _load_camera_parameters(const std::string& calibration_dir);
    void load_submarker_refs(std::string marker_dir, int levels);
    static void normalize_loaded_reference(const cv::Mat& picture, cv::Mat& level, cv::Mat& mask);

    // --- On-screen stamps and detection time -----------------------------
    void osd_draw_timestamp(cv::Mat& image, int64_t value) const;
    // -1 when a cell is undecidable or the picture cannot hold the column.
    int64_t osd_read_timestamp(const cv::Mat& image) const;
    void osd_put_stamp(cv::Mat& image, int value);
    int osd_read_stamp(const cv::Mat& image);
    void osd_draw_bit(cv::Mat& image, cv::Point origin, int cell, int column, int row, int value) const;
    int osd_read_bit(const cv::Mat& image, cv::Point origin, int cell, int column, int row) const;
    void draw_v_stroke(cv::Mat& image, int x, int y, int h) const;
    void osd_draw_h_stroke(cv::Mat& image, int x, int y, int h) const;
    void fps_mark_time();
    int64_t fps_ms_delay() const;
    void fps_recalculate();
    bool debug_is_termination_requested();
    void init_detection_params() {}

    // --- Primary candidates ----------------------------------------------
    // The adaptive-threshold windows of the three scales.
    static constexpr int THRESHOLD_WINDOWS[3] = {11, 67, 211};

    void extract_primary_candidates(cv::InputArray frame, std::vector<MarkerRasterInfo>& candidates);
    void quads_from_gray(const cv::Mat& grey, std::vector<Quad>& quads, std::vector<Contour>& contours);
    void quads_from_binary(cv::InputArray binary, std::vector<Quad>& quads, std::vector<Contour>& contours,
                           int window, int frame_number);
    void deduplicate_quads(std::vector<Quad>& quads, std::vector<Quad>& kept, const std::vector<Contour>& contours,
                           std::vector<Contour>& kept_contours);
    void quads_clustering(std::vector<Quad>& quads, std::vector<std::vector<int>>& groups, double rate);
    void make_quads_clockwise(std::vector<Quad>& quads);
    double quad_distance(const Quad& a, const Quad& b) const;
    int quad_rotation(const Quad& a, const Quad& b) const;
    double min_dist_to_rotated_test(const Quad& a, const Quad& b, int& rotation) const;
    // `members`, when given, receives per fused quad the indices of the
    // quads that its mean holds.
    void distillate_quads(std::vector<Quad>& quads, std::vector<Quad>& distilled, double threshold,
                          std::vector<std::vector<int>>* members = nullptr);
    // Calls of quads_from_gray so far, in the whole process (it numbers the
    // debug dumps).
    static int preview_frame_number();

    // --- Identification ---------------------------------------------------
    void decode_marker_id(const cv::Mat& grey, std::vector<MarkerRasterInfo>& candidates);
    cv::Mat bordered_square_raster(const cv::Mat& grey, const Quad& quad, int size, cv::Mat& raster_to_image) const;
    int smart_posterization(const cv::Mat& raster, cv::Mat& posterized) const;
    static void normalized_cumulative_histogram(const cv::Mat& histogram, cv::Mat& cumulative);
    static double avg_content_score(const cv::Mat& posterized, const cv::Mat& level, const cv::Mat& mask);
    static double balanced_content_score(const cv::Mat& posterized, const cv::Mat& level, const cv::Mat& mask);
    void undistort_points(const std::vector<cv::Point2f>& points, std::vector<cv::Point2f>& corrected) const;
    void shift_scaled_unit_square(const Quad& quad, std::vector<cv::Point2f>& out, cv::Point2f offset,
                                  cv::Point2f scale) const;
    // The score factor of a quad of this perimeter: small quads score higher.
    static float size_factor(float perimeter);
    // Identification accepts a score below 435.
    static bool score_accepted(double score);
    // Whether the 5 x 5 interior cells of a posterised raster are all light
    // or all dark: a plain square, not a sub-marker.
    static bool interior_is_one_level(const cv::Mat& posterized);

    // --- Secondary candidates ---------------------------------------------
    void refined_secondary_candidates(const cv::Mat& grey, const std::vector<MarkerRasterInfo>& primary,
                                      std::vector<MarkerRasterInfo>& secondary);
    void fine_quads_extraction(const cv::Mat& raster, std::vector<Quad>& quads, cv::Mat canvas, int index);
    bool is_quad_squarish(const Quad& quad) const;
    // A fine quad enlarged about its centre by a fixed factor, 1.6 %, as the
    // raster search does.
    static void grow_fine_quad(Quad& quad);
    // Whether a contour of a raster layer may hold a fine quad.
    static bool fine_contour_passes(const Contour& contour);

    // --- Pipeline and pose ------------------------------------------------
    // A position this far (metres) or farther is a far detection.
    static constexpr float FAR_DETECTION_M = 50.0f;

    LandingSurfaceFmuPose detect_landing_surface(cv::Mat& frame, std::vector<MarkerRasterInfo>& markers,
                                                 std::vector<ArucoPose>& poses);
    void locate_submarkers(const cv::Mat& frame, std::vector<MarkerRasterInfo>& markers);
    // Moves the corners of identified sub-markers onto the grey frame's
    // corners below the pixel, and undistorts them again.
    void refine_submarker_corners(const cv::Mat& grey, std::vector<MarkerRasterInfo>& markers) const;
    std::vector<ArucoPose> entire_landing_surface(const std::vector<MarkerRasterInfo>& markers, const cv::Mat& frame);
    void cals_mls_pose(const std::vector<ArucoPose>& poses, LandingSurfaceFmuPose& result) const;
    // The surface pose (rvec, tvec: the fused quad's pose on entry) moved to
    // the one that best fits the undistorted corners of the sub-markers
    // `members` (indices into `markers`) at their places on the surface;
    // unchanged when no such pose is found.
    void pose_on_submarkers(const std::vector<MarkerRasterInfo>& markers, const std::vector<int>& members,
                            cv::Vec3d& rvec, cv::Vec3d& tvec) const;

    // --- Overlay and debug drawing ---------------------------------------
    void osd_draw_markers(cv::Mat& image, std::vector<MarkerRasterInfo> markers, cv::Scalar color, int thickness,
                          const LandingSurfaceFmuPose& pose, int64_t timestamp, int width, int height);
    void debug_draw_quad(cv::Mat& image, const std::vector<cv::Point2f>& quad, cv::Scalar color,
                         int thickness = 1) const;
    // The overlay's four text lines (status, angles, position, distance).
    static std::vector<std::string> overlay_text_lines(const LandingSurfaceFmuPose& pose, double moving_delay,
                                                       int marker_count, int64_t timestamp);
    // "HHH:MM:SS . UUUUUU" of a time stamp; -1 (no time stamp) is 000:00:00 . 999999.
    static std::string overlay_time_text(int64_t timestamp);
    // The score drawn beside a sub-marker: truncated to a whole number.
    static std::string score_text(float score);

    // Debug dumps: a directory made one level deep when missing (the
    // file-system error of a failure leaves the caller), a stage directory
    // (root, stage name, suffix) and a picture name of six digits from a
    // stage counter.
    static std::string ensure_debug_directory(const std::string& path);
    std::string debug_stage_dir(const std::string& stage) const;
    static std::string debug_frame_name(int counter);
    // The detection's debug output: overlay, window, video and "/07_axis_".
    void debug_detection_output(cv::Mat& frame, const std::vector<MarkerRasterInfo>& markers,
                                const LandingSurfaceFmuPose& result);
    // Shows a picture in the debug window when a display exists.
    static void debug_show(const std::string& window, const cv::Mat& picture);

    // --- Fields ----------------------------------------------------------
    int _width = 0;
    int _height = 0;
    int64_t _fps_mark = 0;
    std::atomic<float> _moving_delay{0.0f};
    float _total_delay = 0.0f;
    int32_t _fps_count = 0;
    std::shared_ptr<spdlog::logger> _logger;
    bool _debug = false;
    std::string _debug_suffix = "suffix";
    std::string _debug_dir = "/tmp/marker_debug";
    bool _termination_requested = false;
    std::atomic<bool> _far_detection{false};
    cv::Ptr<cv::aruco::DetectorParameters> _params = cv::aruco::DetectorParameters::create();
    double _max_side_difference = 0.36;
    double _max_angle_deviation = 30.0;
    int _raster_size = RASTER_SIZE;
    float _millimeter_size = 0.0f;
    std::vector<SubMarkerReference> _submarker_refs;
    std::atomic<int> _marker_count{0};
    cv::Mat _cam_matrix;
    cv::Mat _dist_coeffs;
    Eigen::Quaternionf _flip_x{-4.371139e-8f, 1.0f, 0.0f, 0.0f};
    Eigen::Quaternionf _flip_z{-4.371139e-8f, 0.0f, 0.0f, 1.0f};

private:
    // The parameter checks of quads_from_binary.
    void check_quad_params() const;
    // quads_from_binary on a binary picture framed by one pixel of zeros on
    // every side; the picture is overwritten.
    void quads_from_framed(cv::Mat& framed, std::vector<Quad>& quads, std::vector<Contour>& contours, int window,
                           int frame_number);

    Clock _clock;
};

}  // namespace orvanta::visual_marker
