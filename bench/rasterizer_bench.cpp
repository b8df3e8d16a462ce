#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "orvanta/cloud_tools/processing/rasterizer.h"

namespace {

using orvanta::ConstSlice;
using orvanta::cloud_tools::Rasterizer;
using orvanta::lidar::LidarPointCov;

// Sequential write(2) of `bytes` in 512 KiB pieces to a file in the same
// file system as the raster's temporary file.
double plain_writes(uint64_t bytes) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("raster_plain_" + std::to_string(getpid()))).string();
    std::vector<uint8_t> piece(524288, 3);
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (uint64_t done = 0; done < bytes; done += piece.size()) {
        benchmark::DoNotOptimize(write(fd, piece.data(), std::min<uint64_t>(piece.size(), bytes - done)));
    }
    close(fd);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::filesystem::remove(path);
    return s;
}

// Points of `blocks` blocks (128 x 128 cells of 1 m), `per_block` points to
// a block, block after block.
std::vector<LidarPointCov> spread(int blocks, int per_block) {
    std::vector<LidarPointCov> points;
    points.reserve(static_cast<size_t>(blocks) * static_cast<size_t>(per_block));
    const int row = 100;
    for (int b = 0; b < blocks; ++b) {
        const float x0 = static_cast<float>(b % row) * 128.0f;
        const float y0 = static_cast<float>(b / row) * 128.0f;
        for (int i = 0; i < per_block; ++i) {
            points.push_back(LidarPointCov{0, x0 + static_cast<float>(i * 37 % 128), y0 + static_cast<float>(i % 128),
                                           static_cast<float>(i % 9), 5, 6, 1, 0.5f});
        }
    }
    return points;
}

void run(benchmark::State& state, int blocks, int per_block, int passes, size_t pool) {
    const std::vector<LidarPointCov> points = spread(blocks, per_block);
    double add_s = 0;
    for (auto _ : state) {
        Rasterizer raster(1.0, pool);
        const auto t0 = std::chrono::steady_clock::now();
        for (int pass = 0; pass < passes; ++pass) {
            for (size_t from = 0; from < points.size(); from += 8192) {
                raster.add_points(ConstSlice<LidarPointCov>{points.data() + from, std::min<size_t>(8192, points.size() - from)});
            }
        }
        add_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const uint64_t n = points.size() * static_cast<uint64_t>(passes);
    // In the pool nothing reaches the file: the reference writes the
    // points' own bytes. With eviction, every block beyond the pool is
    // written once per pass.
    const uint64_t bytes = blocks <= static_cast<int>(pool)
                               ? n * sizeof(LidarPointCov)
                               : static_cast<uint64_t>(blocks - static_cast<int>(pool)) * passes * 524288;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
    state.counters["file_bytes"] = static_cast<double>(bytes);
    state.counters["ratio_to_plain_writes"] = add_s / static_cast<double>(state.iterations()) / plain_writes(bytes);
}

void BM_AddPointsInsideThePool(benchmark::State& state) { run(state, 64, 156250, 1, 2048); }
BENCHMARK(BM_AddPointsInsideThePool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_AddPointsWithEviction(benchmark::State& state) { run(state, 10000, 50, 1, 64); }
BENCHMARK(BM_AddPointsWithEviction)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
