// The detection pipeline: sub-markers, their predictions of the whole
// landing surface, the fused surface quad, its pose and the record for the
// autopilot.

#include <cmath>
#include <limits>

#include <opencv2/aruco.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include "orvanta/visual_marker/marker_detector/marker_detector.h"

namespace orvanta::visual_marker {

namespace {

// A colour factor per sub-marker id for the surface step's debug picture.
const cv::Scalar& color_table(int id) {
    // Callers multiply these blue-green-red factors by 125, so 2 becomes 250 and 1 becomes 125.
    static const cv::Scalar table[9] = {{0, 0, 0, 0}, {0, 0, 2, 0}, {2, 2, 2, 0}, {0, 2, 0, 0}, {0, 2, 2, 0},
                                        {2, 0, 0, 0}, {2, 0, 2, 0}, {2, 2, 0, 0}, {2, 1, 2, 0}};
    return table[id >= 0 && id < 9 ? id : 2];
}

}  // namespace

// Runs the whole pipeline for one frame: markers are located, each predicts the surface, the
// predictions are fused into poses, and the first pose becomes the result. Both markers and poses
// are overwritten for the caller.
LandingSurfaceFmuPose MarkerDetector::detect_landing_surface(cv::Mat& frame, std::vector<MarkerRasterInfo>& markers,
                                                             std::vector<ArucoPose>& poses) {
    // The starting point for all elapsed times in the log and for the delay in fps_recalculate.
    _fps_mark = _clock();
    const auto elapsed = [this] { return static_cast<int32_t>((_clock() - _fps_mark) / 1000); };
    spdlog::debug("MarkerAnalyzer t={}: locate_submarkers", elapsed());
    locate_submarkers(frame, markers);
    spdlog::debug("MarkerAnalyzer t={}: found most probably Landing Surface position", elapsed());
    poses = entire_landing_surface(markers, frame);
    _marker_count.store(static_cast<int>(markers.size()), std::memory_order_relaxed);
    spdlog::debug("MarkerAnalyzer t={}: LandingSurfaceFmuPose", elapsed());
    LandingSurfaceFmuPose result;
    cals_mls_pose(poses, result);
    const float norm =
        sqrtf(result.pos[0] * result.pos[0] + result.pos[1] * result.pos[1] + result.pos[2] * result.pos[2]);
    // Set before the debug output, which picks its colours by this flag.
    _far_detection.store(norm >= FAR_DETECTION_M, std::memory_order_relaxed);
    // Taken before the debug output so that drawing and writing files do not count as detection
    // time, and the overlay shows this frame's figures.
    fps_recalculate();
    if (_debug) {
        debug_detection_output(frame, markers, result);
    }
    return result;
}

void MarkerDetector::locate_submarkers(const cv::Mat& frame, std::vector<MarkerRasterInfo>& markers) {
    const auto elapsed = [this] { return static_cast<int32_t>((_clock() - _fps_mark) / 1000); };
    spdlog::debug("MarkerAnalyzer t={}: extract_primary_candidates", elapsed());
    std::vector<MarkerRasterInfo> primary;
    extract_primary_candidates(frame, primary);
    spdlog::debug("MarkerAnalyzer t={}: refined_secondary_candidates", elapsed());
    std::vector<MarkerRasterInfo> secondary;
    refined_secondary_candidates(frame, primary, secondary);
    spdlog::debug("MarkerAnalyzer t={}: decode_marker_id", elapsed());
    decode_marker_id(frame, secondary);
    spdlog::debug("MarkerAnalyzer t={}: decode_marker_id FINISH", elapsed());
    markers.clear();
    for (auto& m : secondary) {
        // Drops candidates without an id. Later steps use the id as an index into _submarker_refs,
        // so a negative one must not pass.
        if (m.id >= 0) {
            markers.push_back(std::move(m));
        }
    }
    // Works on the kept markers only, after their ids are known and before their corners are used
    // for the surface.
    refine_submarker_corners(frame, markers);
    spdlog::debug("MarkerAnalyzer: updated marker list by {:d}", markers.size());
}

// Every marker gives its own guess of the whole surface's outline; guesses that belong together
// are fused, and each fused quad yields one pose.
std::vector<ArucoPose> MarkerDetector::entire_landing_surface(const std::vector<MarkerRasterInfo>& markers,
                                                              const cv::Mat& frame) {
    static int debug_frame_idx = 0;
    cv::Mat picture;
    if (_debug) {
        cv::Mat undistorted;
        cv::undistort(frame, undistorted, _cam_matrix, _dist_coeffs);
        // Squeezes the grey range to about 64 to 149, so that the coloured quads stand out.
        cv::Mat dimmed = undistorted / 3 + 64;
        cv::cvtColor(dimmed, picture, cv::COLOR_GRAY2BGR);
    }
    std::vector<Quad> predictions;
    for (const auto& m : markers) {
        const SubMarkerReference& e = _submarker_refs[static_cast<size_t>(m.id)];
        Quad s;
        // The reference offset and scale are in units of the marker's own side and carry its quad
        // out to the full surface.
        shift_scaled_unit_square(m.undistorted_corners, s, e.surface_offset, e.surface_scale);
        if (_debug) {
            const cv::Scalar f = color_table(m.id);
            // The marker gets the complement of the colour used for its prediction, so the two can
            // be paired by eye.
            debug_draw_quad(picture, m.undistorted_corners, cv::Scalar(255, 255, 255, 0) - 125 * f, 2);
            debug_draw_quad(picture, s, 125 * f, 1);
            Quad small;
            shift_scaled_unit_square(m.corners, small, e.surface_offset, e.surface_scale / 18);
            debug_draw_quad(picture, small, 125 * f, 1);
        }
        // One prediction per marker, in the same order: members holds prediction indices that
        // pose_on_submarkers uses on markers, so skipping a marker here would shift them.
        predictions.push_back(std::move(s));
    }
    std::vector<Quad> surfaces;
    std::vector<std::vector<int>> members;
    distillate_quads(predictions, surfaces, -1.0, &members);
    std::vector<ArucoPose> poses;
    // The corners are already undistorted, so applying the lens coefficients again would correct
    // them twice.
    const cv::Mat no_distortion = cv::Mat::zeros(8, 1, CV_64F);
    for (size_t s = 0; s < surfaces.size(); ++s) {
        const Quad& surface = surfaces[s];
        std::vector<cv::Vec3d> rvecs;
        std::vector<cv::Vec3d> tvecs;
        // One surface per call, hence index 0 below. The side is passed in metres, which makes the
        // translation metres too.
        cv::aruco::estimatePoseSingleMarkers(std::vector<Quad>{surface}, _millimeter_size / 1000.0f, _cam_matrix,
                                             no_distortion, rvecs, tvecs);
        pose_on_submarkers(markers, members[s], rvecs[0], tvecs[0]);
        ArucoPose pose;
        for (int i = 0; i < 3; ++i) {
            pose.tvec[i] = tvecs[0][i];
            pose.rvec[i] = rvecs[0][i];
        }
        poses.push_back(pose);
        if (_debug) {
            debug_draw_quad(picture, surface, cv::Scalar(0, 0, 0, 0), 2);
            const double sizes[3] = {0.61, 0.44, 0.22};
            const cv::Scalar colours[3] = {{255, 255, 255, 0}, {0, 0, 0, 0}, {255, 255, 255, 0}};
            for (int k = 0; k < 3; ++k) {
                Quad target;
                const float a = static_cast<float>(sizes[k]);
                shift_scaled_unit_square(surface, target, cv::Point2f(0, 0), cv::Point2f(a, a));
                debug_draw_quad(picture, target, colours[k], 2);
            }
        }
    }
    if (_debug) {
        cv::imwrite(debug_stage_dir("/06_els_") + debug_frame_name(debug_frame_idx), picture);
    }
    // Counts frames with debug off as well, so picture numbers follow the calls.
    ++debug_frame_idx;
    return poses;
}

// rvec and tvec carry in the fused quad's pose and are replaced by a better fit. They stay as they
// were if there are no corners or no candidate passes the checks.
void MarkerDetector::pose_on_submarkers(const std::vector<MarkerRasterInfo>& markers, const std::vector<int>& members,
                                        cv::Vec3d& rvec, cv::Vec3d& tvec) const {
    const float side = _millimeter_size / 1000.0f;
    // The order must match that of undistorted_corners, since points are paired by position.
    const cv::Point2f unit[4] = {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}};
    std::vector<cv::Point3f> object;
    std::vector<cv::Point2f> image;
    for (const int i : members) {
        const MarkerRasterInfo& m = markers[static_cast<size_t>(i)];
        const SubMarkerReference& e = _submarker_refs[static_cast<size_t>(m.id)];
        for (int c = 0; c < 4; ++c) {
            // Inverts the mapping that predicted the surface, to place the marker's corner on it.
            // With offset 0 and scale 4, corner -0.5 lands at -0.125 of the surface side.
            const float x = (unit[c].x - e.surface_offset.x) / e.surface_scale.x;
            const float y = (unit[c].y - e.surface_offset.y) / e.surface_scale.y;
            // The image's y runs down and the object's y up, hence the sign. All points have z =
            // 0, as the planar solver below requires.
            object.emplace_back(x * side, -y * side, 0.0f);
            image.push_back(m.undistorted_corners[static_cast<size_t>(c)]);
        }
    }
    if (object.empty()) {
        return;
    }
    // The fused quad's pose and the planar solutions of all corners, each
    // refined on all corners; the one that fits the corners best wins. A
    // surface seen nearly head-on has two poses that fit almost alike, and
    // a start near the wrong one would stay there.
    std::vector<cv::Vec3d> starts_r = {rvec};
    std::vector<cv::Vec3d> starts_t = {tvec};
    std::vector<cv::Mat> planar_r;
    std::vector<cv::Mat> planar_t;
    if (cv::solvePnPGeneric(object, image, _cam_matrix, cv::noArray(), planar_r, planar_t, false,
                            cv::SOLVEPNP_IPPE) > 0) {
        for (size_t k = 0; k < planar_r.size(); ++k) {
            starts_r.emplace_back(planar_r[k]);
            starts_t.emplace_back(planar_t[k]);
        }
    }
    double best = std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < starts_r.size(); ++k) {
        cv::Vec3d r = starts_r[k];
        cv::Vec3d t = starts_t[k];
        cv::solvePnPRefineLM(object, image, _cam_matrix, cv::noArray(), r, t);
        // Discards diverged results and poses behind the camera; writing the test as a negation
        // also catches NaN.
        if (!cv::checkRange(r) || !cv::checkRange(t) || !(t[2] > 0)) {
            continue;
        }
        std::vector<cv::Point2f> projected;
        cv::projectPoints(object, r, t, _cam_matrix, cv::noArray(), projected);
        // The sum of squared pixel distances is comparable between candidates because each is
        // measured on the same corners.
        const double error = cv::norm(projected, image, cv::NORM_L2SQR);
        // On a tie the earlier start wins, and the fused quad's pose is the first.
        if (error < best) {
            best = error;
            rvec = r;
            tvec = t;
        }
    }
}

// Only the first pose is used. With none, id becomes 255 and the position and rotation are not
// written, so readers must check the id first.
void MarkerDetector::cals_mls_pose(const std::vector<ArucoPose>& poses, LandingSurfaceFmuPose& result) const {
    if (poses.empty()) {
        result.id = 255;
        return;
    }
    result.id = 0;
    const ArucoPose& p = poses.front();
    const float r0 = static_cast<float>(p.rvec[0]);
    const float r1 = static_cast<float>(p.rvec[1]);
    const float r2 = static_cast<float>(p.rvec[2]);
    const float theta = sqrtf(r0 * r0 + r1 * r1 + r2 * r2);
    Eigen::Quaternionf q_r(1.0f, 0.0f, 0.0f, 0.0f);
    // A zero rotation keeps the identity and avoids dividing by zero.
    if (theta > 0) {
        const float s = sinf(theta / 2);
        const float c = cosf(theta / 2);
        // The first two components of the rotation vector exchange places.
        q_r = Eigen::Quaternionf(c, s * r1 / theta, s * r0 / theta, s * r2 / theta);
    }
    const Eigen::Quaternionf q = _flip_z * q_r * _flip_x;
    result.q[0] = q.w();
    // Negating the vector part of a unit quaternion gives the inverse rotation.
    result.q[1] = -q.x();
    result.q[2] = -q.y();
    result.q[3] = -q.z();
    // The image axes are swapped to match: a translation of (0.2, -0.5, 3) becomes the position
    // (0.5, 0.2, 3).
    result.pos[0] = -static_cast<float>(p.tvec[1]);
    result.pos[1] = static_cast<float>(p.tvec[0]);
    result.pos[2] = static_cast<float>(p.tvec[2]);
}

}  // namespace orvanta::visual_marker
