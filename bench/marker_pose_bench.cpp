// detect_landing_surface on rendered 1920 x 1080 frames of the landing
// surface, near and far, beside OpenCV's ArUco detection with sub-pixel
// corner refinement and the pose of each marker on the very same frames: the
// surface's sub-markers are a 5 x 5-bit marker family with a one-cell dark
// border, so their codes make an ArUco dictionary. The frame period of the
// land camera is 33 ms.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/aruco.hpp>
#include <opencv2/calib3d.hpp>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "marker_fixture.h"
#include "orvanta/visual_marker/marker_detector/marker_detector.h"

namespace {

using namespace orvanta::visual_marker;

struct Scene {
    cv::Vec3d turn;  // about the camera's axes, from facing the camera
    cv::Vec3d tvec;
};

// 0: head-on at 1.5 m; 1: tilted 25 degrees at 1.5 m; 2: tilted 15 degrees
// at 4 m; 3: tilted 15 degrees at 6 m.
const Scene kScenes[] = {
    {{0, 0, 0}, {0, 0, 1.5}},
    {{25 * CV_PI / 180, 0, 0}, {0, 0, 1.5}},
    {{0, 15 * CV_PI / 180, 0.4}, {0.3, -0.2, 4}},
    {{15 * CV_PI / 180, 0, 1.1}, {-0.5, 0.3, 6}},
};

cv::Mat scene_frame(int64_t which) {
    const Scene& s = kScenes[which];
    return marker_fixture::render_surface(marker_fixture::facing_camera(s.turn), s.tvec).frame;
}

void BM_DetectLandingSurface(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / ("marker_pose_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "calib");
    std::filesystem::create_directories(dir / "markers");
    marker_fixture::write_calibration((dir / "calib").string());
    marker_fixture::write_marker_files((dir / "markers").string());
    MarkerDetector d(1920, 1080, (dir / "calib").string(), (dir / "markers").string(),
                     std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
    const cv::Mat frame = scene_frame(state.range(0));
    int found = 0;
    for (auto _ : state) {
        cv::Mat work = frame.clone();
        std::vector<MarkerRasterInfo> markers;
        std::vector<ArucoPose> poses;
        found = d.detect_landing_surface(work, markers, poses).id == 0 ? static_cast<int>(markers.size()) : -1;
    }
    state.counters["sub-markers"] = found;
    state.counters["frame period ms"] = 33;
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DetectLandingSurface)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The surface's twelve codes as an ArUco dictionary: a set bit is a light
// cell, row by row from the top left, as ArUco reads its markers.
cv::Ptr<cv::aruco::Dictionary> surface_dictionary() {
    cv::Mat bytes;
    for (int i = 0; i < marker_fixture::kEntries; ++i) {
        cv::Mat bits(5, 5, CV_8UC1);
        for (int k = 0; k < 25; ++k) {
            bits.at<uint8_t>(k / 5, k % 5) = (marker_fixture::interior_bits(i) >> k) & 1u;
        }
        bytes.push_back(cv::aruco::Dictionary::getByteListFromBits(bits));
    }
    // The codes differ in 6 bits or more, in every rotation.
    return cv::makePtr<cv::aruco::Dictionary>(bytes, 5, 2);
}

void BM_ArucoSubPixelDetectAndPose(benchmark::State& state) {
    const auto dictionary = surface_dictionary();
    const cv::Mat frame = scene_frame(state.range(0));
    const auto params = cv::aruco::DetectorParameters::create();
    params->cornerRefinementMethod = cv::aruco::CORNER_REFINE_SUBPIX;
    int found = 0;
    for (auto _ : state) {
        std::vector<std::vector<cv::Point2f>> corners;
        std::vector<int> ids;
        cv::aruco::detectMarkers(frame, dictionary, corners, ids, params);
        std::vector<cv::Vec3d> rvecs;
        std::vector<cv::Vec3d> tvecs;
        if (!corners.empty()) {
            cv::aruco::estimatePoseSingleMarkers(corners, 0.14f, marker_fixture::camera_matrix(),
                                                 cv::Mat::zeros(8, 1, CV_64F), rvecs, tvecs);
        }
        found = static_cast<int>(ids.size());
    }
    state.counters["markers"] = found;
}
BENCHMARK(BM_ArucoSubPixelDetectAndPose)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
