#pragma once

// The marker files a land camera needs, written at test time: twelve
// reference pictures, the marker description and the two calibration files.
// Shared by the detector's tests, the analyzer's, the sensorbay tests and the
// demonstration (through the marker-fixture program).

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace marker_fixture {

constexpr int kPictureSize = 108;  // 9 x 9 cells of 12 pixels
constexpr int kCell = 12;
constexpr int kEntries = 12;

// The landing surface in the description's drawing frame: the virtual
// object's light square, sub-markers 0-8 in a 3 x 3 grid on it, and three
// further patterns (entries 9-11) that the surface does not carry. Each
// rectangle is the 7 x 7-cell dark-bordered square of its sub-marker.
struct Layout {
    int millimeter_size = 700;
    cv::Rect virtual_object{0, 0, 700, 700};
    std::vector<cv::Rect> markers;  // entries 0..11
};
const Layout& layout();

// The 25 interior bits of entry `index` (bit r * 5 + c is interior cell
// (r, c), row-major from the top left): each differs from every other entry,
// and from itself, in all four rotations.
uint32_t interior_bits(int index);

// The reference picture of entry `index`: a light margin cell, a dark ring,
// the 5 x 5 interior (light for a set bit).
cv::Mat reference_picture(int index);

// The sub-marker as drawn on the surface: the 7 x 7 cells without margin,
// `cell` pixels each.
cv::Mat submarker_picture(int index, int cell);

// The camera the tests use: fx = fy = 1400, cx = 960, cy = 540.
cv::Mat camera_matrix();

// The rotation vector of a surface that faces the camera (half a turn about
// x) and is then turned by `extra` (a rotation vector in the camera frame).
cv::Vec3d facing_camera(const cv::Vec3d& extra = cv::Vec3d(0, 0, 0));

// The landing surface seen by a camera: the frame, and where the top-left
// corner of each sub-marker picture (0..8) and the surface's own corners
// landed, in the frame's pixels.
struct Rendering {
    cv::Mat frame;
    std::vector<cv::Point2f> marker_top_left;
    std::vector<cv::Point2f> surface_corners;
};

// Renders the surface, whose pose from its own frame to the camera is
// (rvec, tvec) in the convention of cv::aruco::estimatePoseSingleMarkers
// (origin at the surface's centre, its first corner at (-L/2, +L/2, 0)), into
// a 1920 x 1080 grey frame through `cam_matrix` and `dist_coeffs`, over a
// ground of grey level `ground` (mid-grey, darker than the surface's 230, by
// default) with a few unrelated dark shapes, then blurs it by about a pixel
// and adds noise of about 4 grey levels (fixed seed). `scale` is the
// description's scale: the surface's side is scale x 0.7 m.
// `pictures`, when given, replaces the nine sub-marker pictures (any size; each
// is scaled to its rectangle), as for a surface of other markers.
Rendering render_surface(const cv::Vec3d& rvec, const cv::Vec3d& tvec, const cv::Mat& cam_matrix = camera_matrix(),
                         const cv::Mat& dist_coeffs = cv::Mat(), int scale = 1, uint64_t seed = 11,
                         const std::vector<cv::Mat>* pictures = nullptr, uint8_t ground = 128);

// Writes "marker_desc.json" and the pictures "marker_NN.png" into
// `marker_dir`. `scale` multiplies every rectangle and the millimetre size.
void write_marker_files(const std::string& marker_dir, int scale = 1);

// Writes "cam_matrix.ext" and "dist_coeffs.ext" (YAML through
// cv::FileStorage) into `calibration_dir`.
void write_calibration(const std::string& calibration_dir, const cv::Mat& cam_matrix = camera_matrix(),
                       const cv::Mat& dist_coeffs = cv::Mat::zeros(5, 1, CV_64F));

}  // namespace marker_fixture
