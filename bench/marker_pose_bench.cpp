// detect_landing_surface on rendered 1920 x 1080 frames (frontal and tilted),
// beside cv::aruco::detectMarkers + estimatePoseSingleMarkers on frames
// rendered the same way with nine markers of a standard dictionary in place
// of the sub-markers. The frame period of the land camera is 33 ms.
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

// Frontal (0) or tilted 25 degrees about x (1).
cv::Vec3d pose_of(int64_t which) {
    return marker_fixture::facing_camera(which == 0 ? cv::Vec3d(0, 0, 0) : cv::Vec3d(25 * CV_PI / 180, 0, 0));
}

void BM_DetectLandingSurface(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / ("marker_pose_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "calib");
    std::filesystem::create_directories(dir / "markers");
    marker_fixture::write_calibration((dir / "calib").string());
    marker_fixture::write_marker_files((dir / "markers").string());
    MarkerDetector d(1920, 1080, (dir / "calib").string(), (dir / "markers").string(),
                     std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
    const cv::Mat frame = marker_fixture::render_surface(pose_of(state.range(0)), {0, 0, 1.5}).frame;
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
BENCHMARK(BM_DetectLandingSurface)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ArucoDetectAndPose(benchmark::State& state) {
    const auto dictionary = cv::aruco::getPredefinedDictionary(cv::aruco::DICT_5X5_50);
    std::vector<cv::Mat> pictures;
    for (int i = 0; i < 9; ++i) {
        cv::Mat m;
        cv::aruco::drawMarker(dictionary, i, 70, m, 1);
        pictures.push_back(m);
    }
    const cv::Mat frame =
        marker_fixture::render_surface(pose_of(state.range(0)), {0, 0, 1.5}, marker_fixture::camera_matrix(), cv::Mat(),
                                       1, 11, &pictures)
            .frame;
    const auto params = cv::aruco::DetectorParameters::create();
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
BENCHMARK(BM_ArucoDetectAndPose)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
