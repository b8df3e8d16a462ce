// A 1920 x 1080 frame with the nine fixture sub-markers. The primary search
// against three cv::adaptiveThreshold + cv::findContours passes with the same
// windows (the library work it wraps: filters and deduplication should add
// little), and the second pass plus identification per candidate.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "marker_fixture.h"
#include "marker_render.h"
#include "orvanta/visual_marker/marker_detector/marker_detector.h"

namespace {

using namespace orvanta::visual_marker;

// The markers stand in a 3 x 3 grid, 200 pixels apart: marker 4 has i % 3 = 1 and i / 3 = 1, so it
// starts at (900, 480). Each side is about 130 pixels and slightly turned, which leaves background
// between neighbours.
cv::Mat nine_markers() {
    cv::Mat frame(1080, 1920, CV_8UC1, cv::Scalar(detector_testing::kBackground));
    for (int i = 0; i < 9; ++i) {
        const float x = 700.0f + 200.0f * static_cast<float>(i % 3);
        const float y = 280.0f + 200.0f * static_cast<float>(i / 3);
        detector_testing::draw_marker(frame, i, {{x, y}, {x + 130, y + 4}, {x + 126, y + 134}, {x - 4, y + 130}});
    }
    detector_testing::blur_and_noise(frame);
    return frame;
}

// Writes the calibration and marker files into a directory named after the process id, which keeps
// concurrent runs apart. The files must exist before the detector is built from their paths. The
// directory is removed while the detector is still alive, since a destructor's body runs before
// the members are destroyed.
struct Loaded {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("marker_bench_" + std::to_string(getpid()));
    std::unique_ptr<MarkerDetector> detector;
    Loaded() {
        std::filesystem::create_directories(dir / "calib");
        std::filesystem::create_directories(dir / "markers");
        marker_fixture::write_calibration((dir / "calib").string());
        marker_fixture::write_marker_files((dir / "markers").string());
        detector = std::make_unique<MarkerDetector>(
            1920, 1080, (dir / "calib").string(), (dir / "markers").string(),
            std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
    }
    ~Loaded() { std::filesystem::remove_all(dir); }
};

void BM_ExtractPrimaryCandidates(benchmark::State& state) {
    const cv::Mat frame = nine_markers();
    MarkerDetector d;
    size_t found = 0;
    for (auto _ : state) {
        // A new vector each turn keeps found to the candidates of one pass; its allocation is part
        // of the measured time.
        std::vector<MarkerRasterInfo> out;
        d.extract_primary_candidates(frame, out);
        found = out.size();
    }
    state.counters["candidates"] = static_cast<double>(found);
}
BENCHMARK(BM_ExtractPrimaryCandidates)->Unit(benchmark::kMillisecond);

void BM_ThresholdAndContoursReference(benchmark::State& state) {
    const cv::Mat frame = nine_markers();
    for (auto _ : state) {
        // The windows may run on different threads. The binary image and contours are local to
        // each turn, so the tasks share only the frame, which they just read.
        cv::parallel_for_(cv::Range(0, 3), [&](const cv::Range& r) {
            for (int i = r.start; i < r.end; ++i) {
                cv::Mat binary;
                // A pixel not above its local mean less 7 turns white: with a mean of 120, 113
                // becomes 255 and 114 becomes 0.
                cv::adaptiveThreshold(frame, binary, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY_INV,
                                      MarkerDetector::THRESHOLD_WINDOWS[i], 7);
                std::vector<std::vector<cv::Point>> contours;
                cv::findContours(binary, contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
                benchmark::DoNotOptimize(contours.data());
            }
        });
    }
}
BENCHMARK(BM_ThresholdAndContoursReference)->Unit(benchmark::kMillisecond);

void BM_SecondPassAndIdentification(benchmark::State& state) {
    Loaded loaded;
    const cv::Mat frame = nine_markers();
    std::vector<MarkerRasterInfo> primary;
    // Runs once before the loop, so the first search is not in the measured time.
    loaded.detector->extract_primary_candidates(frame, primary);
    size_t identified = 0;
    for (auto _ : state) {
        std::vector<MarkerRasterInfo> secondary;
        loaded.detector->refined_secondary_candidates(frame, primary, secondary);
        loaded.detector->decode_marker_id(frame, secondary);
        // Reset each turn, so the counter shows the last pass and not a sum over all iterations.
        identified = 0;
        for (const auto& m : secondary) {
            identified += m.id >= 0 ? 1 : 0;
        }
    }
    state.counters["primary"] = static_cast<double>(primary.size());
    state.counters["identified"] = static_cast<double>(identified);
}
BENCHMARK(BM_SecondPassAndIdentification)->Unit(benchmark::kMillisecond);

}  // namespace
