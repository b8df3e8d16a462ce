// The frame thread of the land camera stamps every frame and overlays the
// last result on some: neither may be the slow part next to copying the
// 1920 x 1080 luma plane it already pays for.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <opencv2/core.hpp>

#include "orvanta/visual_marker/marker_detector/marker_detector.h"

namespace {

using namespace orvanta::visual_marker;

void BM_StampPlane(benchmark::State& state) {
    MarkerDetector d;
    cv::Mat plane(1080, 1920, CV_8UC1, cv::Scalar(128));
    int64_t t = 123456789;
    for (auto _ : state) {
        d.osd_put_stamp(plane, 1);
        d.osd_draw_timestamp(plane, t++);
        benchmark::DoNotOptimize(plane.data);
    }
}
BENCHMARK(BM_StampPlane);

void BM_OverlayNineMarkers(benchmark::State& state) {
    MarkerDetector d;
    d._moving_delay = 40.0f;
    d._marker_count = 9;
    cv::Mat plane(1080, 1920, CV_8UC1, cv::Scalar(128));
    std::vector<MarkerRasterInfo> markers;
    for (int i = 0; i < 9; ++i) {
        const float x = 600.0f + 200.0f * static_cast<float>(i % 3);
        const float y = 250.0f + 200.0f * static_cast<float>(i / 3);
        markers.push_back({i, {{x, y}, {x + 130, y + 5}, {x + 125, y + 135}, {x - 5, y + 130}}, {}, 120.0f});
    }
    LandingSurfaceFmuPose pose;
    pose.id = 0;
    pose.pos[2] = 1.5f;
    pose.q[0] = 1.0f;
    for (auto _ : state) {
        d.osd_draw_markers(plane, markers, cv::Scalar(0, 0, 0, 0), 3, pose, 3723000004LL, 1920, 1080);
        benchmark::DoNotOptimize(plane.data);
    }
}
BENCHMARK(BM_OverlayNineMarkers);

void BM_CopyPlane(benchmark::State& state) {
    std::vector<uint8_t> a(1920 * 1080, 128);
    std::vector<uint8_t> b(1920 * 1080);
    for (auto _ : state) {
        memcpy(b.data(), a.data(), a.size());
        benchmark::DoNotOptimize(b.data());
    }
}
BENCHMARK(BM_CopyPlane);

}  // namespace
