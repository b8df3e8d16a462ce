// The whole detection on rendered landing surfaces: sub-markers, surface
// pose and the record values, against the pose the frame was rendered at.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "detector_fixture.h"
#include "marker_render.h"

namespace {

using namespace orvanta::visual_marker;
using detector_testing::MarkerFiles;

// The record's quaternion for a rotation vector, transcribed here from the
// mapping the autopilot expects: exchange the first two components, turn by
// half-turns about z and x, conjugate.
Eigen::Quaternionf expected_q(const cv::Vec3d& rvec) {
    const Eigen::Vector3f r(static_cast<float>(rvec[1]), static_cast<float>(rvec[0]), static_cast<float>(rvec[2]));
    const float theta = r.norm();
    const Eigen::Quaternionf q_r = theta > 0 ? Eigen::Quaternionf(Eigen::AngleAxisf(theta, r / theta))
                                             : Eigen::Quaternionf::Identity();
    const Eigen::Quaternionf half_x(-4.371139e-8f, 1, 0, 0);
    const Eigen::Quaternionf half_z(-4.371139e-8f, 0, 0, 1);
    return (half_z * q_r * half_x).conjugate();
}

double angle_deg(const Eigen::Quaternionf& a, const float q[4]) {
    const Eigen::Quaternionf b(q[0], q[1], q[2], q[3]);
    return 2.0 * std::acos(std::min(1.0f, std::fabs(a.normalized().dot(b.normalized())))) * 180.0 / CV_PI;
}

struct PoseCase {
    const char* name;
    cv::Vec3d rvec;
    cv::Vec3d tvec;
    bool distorted;
};

TEST(LandingSurfacePose, RenderedSurfaces) {
    MarkerFiles files("marker_pose");
    MarkerFiles barrel("marker_pose_barrel");
    const cv::Mat dist = (cv::Mat_<double>(5, 1) << -0.06, 0.02, 0, 0, 0);
    marker_fixture::write_calibration(barrel.calibration, marker_fixture::camera_matrix(), dist);
    const double d25 = 25 * CV_PI / 180;
    const PoseCase kCases[] = {
        {"frontal at 1.5 m", marker_fixture::facing_camera({0, 0, 0}), {0, 0, 1.5}, false},
        {"tilted 25 degrees about x", marker_fixture::facing_camera({d25, 0, 0}), {0.05, -0.03, 1.5}, false},
        {"tilted 25 degrees about y", marker_fixture::facing_camera({0, d25, 0}), {-0.04, 0.02, 1.6}, false},
        {"turned 90 degrees about the optical axis", marker_fixture::facing_camera({0, 0, CV_PI / 2}), {0, 0, 1.5}, false},
        {"turned 200 degrees about the optical axis", marker_fixture::facing_camera({0, 0, 200 * CV_PI / 180}), {0.02, 0.02, 1.7}, false},
        {"off centre", marker_fixture::facing_camera({0, 0, 0.3}), {0.3, -0.15, 1.6}, false},
        {"at 1.6 m, turned", marker_fixture::facing_camera({0.05, 0.05, 1.0}), {0.1, 0.05, 1.6}, false},
        {"barrel distortion", marker_fixture::facing_camera({0.1, 0.1, 0.5}), {0.1, -0.1, 1.6}, true},
    };
    double worst_pos = 0, worst_rel = 0, worst_angle = 0, worst_corner = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const MarkerFiles& set = c.distorted ? barrel : files;
        auto d = detector_testing::load_detector(set);
        const auto r = marker_fixture::render_surface(c.rvec, c.tvec, marker_fixture::camera_matrix(),
                                                      c.distorted ? dist : cv::Mat());
        cv::Mat frame = r.frame.clone();
        std::vector<MarkerRasterInfo> markers;
        std::vector<ArucoPose> poses;
        const LandingSurfaceFmuPose result = d->detect_landing_surface(frame, markers, poses);
        ASSERT_EQ(result.id, 0) << markers.size() << " sub-markers";
        EXPECT_GE(markers.size(), 5u);
        EXPECT_EQ(d->_marker_count.load(), static_cast<int>(markers.size()));
        EXPECT_FALSE(d->_far_detection.load());
        ASSERT_EQ(poses.size(), 1u);
        for (const auto& m : markers) {
            ASSERT_GE(m.id, 0);
            ASSERT_LT(m.id, 9);
            const double e = cv::norm(m.corners[0] - r.marker_top_left[static_cast<size_t>(m.id)]);
            worst_corner = std::max(worst_corner, e);
            // The corners are refined below the pixel; the barrel-distorted
            // frame is resampled, which blurs it a little more.
            EXPECT_LE(e, 1.0) << "sub-marker " << m.id;
        }
        const cv::Vec3f want(static_cast<float>(-c.tvec[1]), static_cast<float>(c.tvec[0]),
                             static_cast<float>(c.tvec[2]));
        const double pos_error = cv::norm(cv::Vec3f(result.pos[0], result.pos[1], result.pos[2]) - want);
        worst_pos = std::max(worst_pos, pos_error);
        worst_rel = std::max(worst_rel, pos_error / cv::norm(c.tvec));
        EXPECT_LE(pos_error, 0.05);
        EXPECT_LE(pos_error, 0.03 * cv::norm(c.tvec));
        const double angle = angle_deg(expected_q(c.rvec), result.q);
        worst_angle = std::max(worst_angle, angle);
        EXPECT_LE(angle, 4.0);
    }
    RecordProperty("worst_position_error_m", std::to_string(worst_pos));
    RecordProperty("worst_relative_error", std::to_string(worst_rel));
    RecordProperty("worst_angle_error_deg", std::to_string(worst_angle));
    RecordProperty("worst_corner_error_px", std::to_string(worst_corner));
}

// A pose of the surface `distance` metres from the camera (to its centre),
// its normal tilted `tilt_deg` from the optical axis in a random direction,
// turned at random about its normal, and its centre at a random place of the
// frame that keeps the whole surface in view where it fits.
struct RangePose {
    cv::Vec3d rvec;
    cv::Vec3d tvec;
};

RangePose range_pose(double distance, double tilt_deg, cv::RNG& rng) {
    const double azimuth = rng.uniform(0.0, 2 * CV_PI);
    const double turn = rng.uniform(0.0, 2 * CV_PI);
    const double tilt = tilt_deg * CV_PI / 180;
    cv::Matx33d spin;
    cv::Rodrigues(cv::Vec3d(0, 0, turn), spin);
    cv::Matx33d lean;
    cv::Rodrigues(cv::Vec3d(std::cos(azimuth), std::sin(azimuth), 0) * tilt, lean);
    cv::Vec3d extra;
    cv::Rodrigues(cv::Mat(lean * spin), extra);
    // Half the surface's diagonal in pixels, with room for perspective.
    const double f = marker_fixture::camera_matrix().at<double>(0, 0);
    const double reach = 1.15 * f * 0.7 / std::sqrt(2.0) / distance;
    const auto place = [&](double size) {
        const double lo = reach + 10;
        const double hi = size - 1 - reach - 10;
        return lo < hi ? rng.uniform(lo, hi) : size / 2 + rng.uniform(-40.0, 40.0);
    };
    const double u = place(1920);
    const double v = place(1080);
    const cv::Vec3d ray((u - 960) / f, (v - 540) / f, 1);
    return {marker_fixture::facing_camera(extra), ray * (distance / cv::norm(ray))};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The surface from half a metre to six, tilted up to 30 degrees, each case in
// a few random poses: on a ground darker than the surface, whose outline is
// then a squarish primary candidate with every sub-marker a few cells across
// in its raster, and on a ground lighter than the surface. Prints the
// measured table. One test per ground and distance, so that each ends well
// within its time-out on a busy machine.
struct RangeCase {
    const char* ground;
    uint8_t level;
    double distance;
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.ground << ", " << c.distance << " m"; }

std::vector<RangeCase> range_cases() {
    std::vector<RangeCase> cases;
    for (const auto& [ground, level] : {std::pair<const char*, uint8_t>{"dark ground", 128}, {"light ground", 245}}) {
        for (const double distance : {0.5, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0}) {
            cases.push_back({ground, level, distance});
        }
    }
    return cases;
}

class Range : public ::testing::TestWithParam<RangeCase> {};

TEST_P(Range, EveryTiltAndPose) {
    const RangeCase& c = GetParam();
    const double kTilts[] = {0, 15, 30};
    constexpr int kPoses = 3;
    MarkerFiles files("marker_range");
    auto d = detector_testing::load_detector(files);
    cv::RNG rng(5 + static_cast<uint64_t>(c.distance * 2) + (c.level == 128 ? 0 : 100));
    for (const double tilt : kTilts) {
        const std::string name = std::string(c.ground) + ", " + std::to_string(c.distance).substr(0, 3) +
                                 " m, tilt " + std::to_string(static_cast<int>(tilt));
        SCOPED_TRACE(name);
        std::vector<double> position_errors;
        std::vector<double> angle_errors;
        for (int k = 0; k < kPoses; ++k) {
            const RangePose pose = range_pose(c.distance, tilt, rng);
            const auto r = marker_fixture::render_surface(pose.rvec, pose.tvec, marker_fixture::camera_matrix(),
                                                          cv::Mat(), 1, 100 + static_cast<uint64_t>(k), nullptr,
                                                          c.level);
            cv::Mat frame = r.frame.clone();
            std::vector<MarkerRasterInfo> markers;
            std::vector<ArucoPose> poses;
            const LandingSurfaceFmuPose result = d->detect_landing_surface(frame, markers, poses);
            EXPECT_EQ(result.id, 0) << "pose " << k << ": " << markers.size() << " sub-markers";
            if (result.id != 0) {
                continue;
            }
            const cv::Vec3f want(static_cast<float>(-pose.tvec[1]), static_cast<float>(pose.tvec[0]),
                                 static_cast<float>(pose.tvec[2]));
            position_errors.push_back(cv::norm(cv::Vec3f(result.pos[0], result.pos[1], result.pos[2]) - want) /
                                      c.distance);
            angle_errors.push_back(angle_deg(expected_q(pose.rvec), result.q));
        }
        if (position_errors.empty()) {
            std::printf("%-30s found 0/%d\n", name.c_str(), kPoses);
            continue;
        }
        const double position = median(position_errors);
        const double angle = median(angle_errors);
        const double worst_angle = *std::max_element(angle_errors.begin(), angle_errors.end());
        std::printf("%-30s found %zu/%d  position %.2f %%  angle %.2f deg (worst %.2f)\n", name.c_str(),
                    position_errors.size(), kPoses, 100 * position, angle, worst_angle);
        EXPECT_LE(position, 0.01);
        EXPECT_LE(angle, 1.0);
        // A pose may be off by more than the median: the frame is drawn at
        // twice its size and reduced, so a side that lies along the pixel
        // grid lands on a half-pixel grid, which a surface seen head-on turns
        // into a degree. A pose near its mirror image, the other solution of
        // a flat target, would be off by ten degrees or more.
        EXPECT_LE(worst_angle, 2.0);
    }
}

INSTANTIATE_TEST_SUITE_P(LandingSurfacePose, Range, ::testing::ValuesIn(range_cases()),
                         [](const ::testing::TestParamInfo<RangeCase>& info) {
                             std::string name = std::string(info.param.ground) + "_" +
                                                std::to_string(static_cast<int>(info.param.distance * 10)) + "dm";
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

TEST(LandingSurfacePose, NothingToFind) {
    MarkerFiles files("marker_nothing");
    auto d = detector_testing::load_detector(files);
    d->_far_detection = true;
    cv::Mat noise(1080, 1920, CV_8UC1);
    cv::RNG(3).fill(noise, cv::RNG::NORMAL, 128, 30);
    std::vector<MarkerRasterInfo> markers(2);
    std::vector<ArucoPose> poses(1);
    const auto result = d->detect_landing_surface(noise, markers, poses);
    EXPECT_EQ(result.id, 255);
    EXPECT_EQ(result.pos[0], 0.0f);
    EXPECT_EQ(result.pos[2], 0.0f);
    EXPECT_EQ(result.q[0], 0.0f);
    EXPECT_TRUE(markers.empty());
    EXPECT_TRUE(poses.empty());
    EXPECT_EQ(d->_marker_count.load(), 0);
    EXPECT_FALSE(d->_far_detection.load());
}

TEST(LandingSurfacePose, OnlyTheRefusedEntries) {
    MarkerFiles files("marker_refused");
    auto d = detector_testing::load_detector(files);
    cv::Mat frame(1080, 1920, CV_8UC1, cv::Scalar(128));
    for (int i = 9; i < 12; ++i) {
        const float x = 500.0f + 350.0f * static_cast<float>(i - 9);
        detector_testing::draw_marker(frame, i, {{x, 400}, {x + 150, 405}, {x + 148, 555}, {x - 3, 552}});
    }
    detector_testing::blur_and_noise(frame);
    std::vector<MarkerRasterInfo> markers;
    std::vector<ArucoPose> poses;
    EXPECT_EQ(d->detect_landing_surface(frame, markers, poses).id, 255);
    EXPECT_TRUE(markers.empty());
}

// The pose rests on the corners of the sub-markers themselves, not only on
// the fused quad that each of them extrapolates to the whole surface: at 6 m,
// corners up to 0.2 pixel off put the fused quad's pose 3 cm and half a
// degree off.
TEST(LandingSurfacePose, PoseFromAllSubMarkerCorners) {
    MarkerFiles files("marker_corners");
    auto d = detector_testing::load_detector(files);
    const cv::Vec3d rvec = marker_fixture::facing_camera({0.3, -0.2, 0.4});
    const cv::Vec3d tvec(0.1, -0.05, 6.0);
    const auto& layout = marker_fixture::layout();
    cv::RNG rng(3);
    std::vector<MarkerRasterInfo> markers;
    for (int id = 0; id < 9; ++id) {
        const cv::Rect& r = layout.markers[static_cast<size_t>(id)];
        std::vector<cv::Point3f> points;
        for (const auto& [u, v] : {std::pair{r.x, r.y}, {r.x + r.width, r.y}, {r.x + r.width, r.y + r.height},
                                  {r.x, r.y + r.height}}) {
            points.emplace_back(static_cast<float>(u - 350) / 1000, static_cast<float>(350 - v) / 1000, 0.0f);
        }
        MarkerRasterInfo m;
        m.id = id;
        cv::projectPoints(points, rvec, tvec, marker_fixture::camera_matrix(), cv::noArray(), m.corners);
        for (auto& c : m.corners) {
            c += cv::Point2f(rng.uniform(-0.2f, 0.2f), rng.uniform(-0.2f, 0.2f));
        }
        m.undistorted_corners = m.corners;
        markers.push_back(std::move(m));
    }
    const auto poses = d->entire_landing_surface(markers, cv::Mat(1080, 1920, CV_8UC1, cv::Scalar(128)));
    ASSERT_EQ(poses.size(), 1u);
    EXPECT_LE(cv::norm(cv::Vec3d(poses[0].tvec) - tvec), 0.002 * cv::norm(tvec));
    cv::Matx33d found;
    cv::Rodrigues(cv::Vec3d(poses[0].rvec), found);
    cv::Matx33d want;
    cv::Rodrigues(rvec, want);
    cv::Vec3d turn;
    cv::Rodrigues(cv::Mat(found.t() * want), turn);
    EXPECT_LE(cv::norm(turn) * 180 / CV_PI, 0.3);
}

// Plain squares, dark and light, of several sizes and turns on a grey
// ground, and no surface: nothing is a sub-marker. A large plain dark square
// is the nearest thing to sub-marker 2 (its interior is mostly dark), and its
// score comes within a point or two of the limit.
TEST(LandingSurfacePose, PlainSquaresAreNoSurface) {
    MarkerFiles files("marker_plain");
    auto d = detector_testing::load_detector(files);
    struct Square {
        cv::Point2f centre;
        float side;
        float turn_deg;
        uint8_t level;
    };
    const struct {
        uint8_t ground;
        std::vector<Square> squares;
    } kScenes[] = {
        {128,
         {{{200, 200}, 150, 0, 60}, {{560, 220}, 250, 0, 40}, {{960, 220}, 250, 10, 40}, {{1360, 220}, 250, 10, 20},
          {{1720, 230}, 120, 45, 10}, {{200, 600}, 60, 20, 50}, {{450, 650}, 180, 0, 240}, {{800, 650}, 260, 17, 250},
          {{1200, 700}, 90, 33, 220}, {{1600, 700}, 400, 8, 30}, {{250, 950}, 140, 0, 70}, {{700, 950}, 110, 25, 235}}},
        {180,
         {{{300, 300}, 150, 0, 40}, {{700, 300}, 250, 0, 80}, {{1150, 300}, 250, 10, 80}, {{1600, 300}, 90, 30, 250},
          {{400, 800}, 200, 5, 20}, {{900, 800}, 120, 0, 240}, {{1400, 800}, 300, 20, 60}}},
    };
    for (const auto& scene : kScenes) {
        SCOPED_TRACE("ground " + std::to_string(scene.ground));
        cv::Mat frame(1080, 1920, CV_8UC1, cv::Scalar(scene.ground));
        for (const auto& q : scene.squares) {
            cv::Point2f corners[4];
            cv::RotatedRect(q.centre, cv::Size2f(q.side, q.side), q.turn_deg).points(corners);
            std::vector<cv::Point> polygon;
            for (const auto& c : corners) {
                polygon.emplace_back(cvRound(c.x), cvRound(c.y));
            }
            cv::fillConvexPoly(frame, polygon, cv::Scalar(q.level), cv::LINE_AA);
        }
        detector_testing::blur_and_noise(frame);
        std::vector<MarkerRasterInfo> markers;
        std::vector<ArucoPose> poses;
        const LandingSurfaceFmuPose result = d->detect_landing_surface(frame, markers, poses);
        for (const auto& m : markers) {
            ADD_FAILURE() << "sub-marker " << m.id << " with score " << m.score << " at " << m.corners[0];
        }
        EXPECT_EQ(result.id, 255);
        EXPECT_TRUE(poses.empty());
    }
}

struct QuatCase {
    const char* name;
    cv::Vec3d rvec;
    cv::Vec3d tvec;
    float q[4];
    float pos[3];
};

TEST(LandingSurfacePose, RecordFromPose) {
    const float h = 0.70710677f;
    const QuatCase kCases[] = {
        {"no rotation", {0, 0, 0}, {1, 2, 3}, {1.9106855e-15f, 4.371139e-08f, -1, 4.371139e-08f}, {-2, 1, 3}},
        {"a quarter about x", {CV_PI / 2, 0, 0}, {0, 0, 1}, {h, 0, -h, 0}, {0, 0, 1}},
        {"a quarter about y", {0, CV_PI / 2, 0}, {0, 0, 1}, {0, 0, -h, h}, {0, 0, 1}},
        {"a quarter about z", {0, 0, CV_PI / 2}, {0, 0, 1}, {0, h, -h, 0}, {0, 0, 1}},
    };
    MarkerDetector d;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ArucoPose pose;
        for (int i = 0; i < 3; ++i) {
            pose.rvec[i] = c.rvec[i];
            pose.tvec[i] = c.tvec[i];
        }
        LandingSurfaceFmuPose result;
        d.cals_mls_pose({pose}, result);
        EXPECT_EQ(result.id, 0);
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(result.q[i], c.q[i], 1e-6) << i;
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_FLOAT_EQ(result.pos[i], c.pos[i]);
        }
    }
    // The exact single-precision values of the first case.
    ArucoPose zero;
    LandingSurfaceFmuPose result;
    d.cals_mls_pose({zero}, result);
    EXPECT_EQ(result.q[0], 1.9106855e-15f);
    EXPECT_EQ(result.q[1], 4.371139e-08f);
    EXPECT_EQ(result.q[2], -1.0f);
    EXPECT_EQ(result.q[3], 4.371139e-08f);
    // No pose: id 255, the rest as it was.
    result.pos[0] = 7;
    d.cals_mls_pose({}, result);
    EXPECT_EQ(result.id, 255);
    EXPECT_EQ(result.pos[0], 7.0f);
}

// A surface 40 times larger puts the same picture 40 times farther.
TEST(LandingSurfacePose, FarLimit) {
    MarkerDetector d;
    for (const auto& [z, far] : std::vector<std::pair<double, bool>>{{50.0, true}, {49.99, false}}) {
        SCOPED_TRACE(z);
        ArucoPose pose;
        pose.tvec[2] = z;
        LandingSurfaceFmuPose result;
        d.cals_mls_pose({pose}, result);
        const float norm = sqrtf(result.pos[0] * result.pos[0] + result.pos[1] * result.pos[1] +
                                 result.pos[2] * result.pos[2]);
        EXPECT_EQ(norm >= MarkerDetector::FAR_DETECTION_M, far);
    }
}

// Predictions of the surface by several sub-markers, fused.
TEST(LandingSurfacePose, SurfaceFusion) {
    MarkerFiles files("marker_fusion");
    auto d = detector_testing::load_detector(files);
    // Sub-marker 4 sits in the middle: its prediction is its quad scaled by 5.
    const auto marker = [](int id, float x, float y, float side) {
        MarkerRasterInfo m;
        m.id = id;
        m.corners = {{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}};
        m.undistorted_corners = m.corners;
        return m;
    };
    const cv::Mat frame(1080, 1920, CV_8UC1, cv::Scalar(128));
    struct Case {
        const char* name;
        std::vector<MarkerRasterInfo> markers;
        size_t poses;
    };
    const Case kCases[] = {
        {"none", {}, 0},
        {"one", {marker(4, 940, 520, 40)}, 1},
        {"two that agree", {marker(4, 940, 520, 40), marker(4, 941, 520, 40)}, 1},
        // Normalised distance 260^2 / 800^2 = 0.106.
        {"two that disagree", {marker(4, 940, 520, 40), marker(4, 1200, 520, 40)}, 0},
        {"three with one outlier", {marker(4, 940, 520, 40), marker(4, 941, 521, 40), marker(4, 1300, 300, 40)}, 1},
        {"four identical", {marker(4, 940, 520, 40), marker(4, 940, 520, 40), marker(4, 940, 520, 40),
                            marker(4, 940, 520, 40)}, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto poses = d->entire_landing_surface(c.markers, frame);
        ASSERT_EQ(poses.size(), c.poses);
        if (c.poses == 1) {
            // A 200-pixel surface of 0.7 m at f = 1400 lies 4.9 m away.
            EXPECT_NEAR(poses[0].tvec[2], 4.9, 0.05);
        }
    }
}

}  // namespace
