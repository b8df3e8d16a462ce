#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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

constexpr int kSide = 128;
constexpr size_t kBlockBytes = 524288;

// The reference: the same cell updates (weights, sums, Welford's mean and
// sum of squares in double precision) in a plain array of blocks whose slot
// is the block's number modulo the blocks the pool holds (no map, no
// recency, no file), then the bytes of the blocks the rasterizer must evict
// written in 512 KiB pieces with write(2). Its time, or a negative value
// when a write failed.
struct PlainCell {
    float sum_wz, sum_w, sum_intensity, sum_reflectivity;
    uint32_t count;
    float z_m2;
    double z_mean;
};

double plain_grid(const std::vector<LidarPointCov>& points, int passes, int row, size_t slots, uint64_t evicted_bytes) {
    std::vector<PlainCell> cells(slots * kSide * kSide);
    const std::string path =
        (std::filesystem::temp_directory_path() / ("raster_plain_" + std::to_string(getpid()))).string();
    std::vector<uint8_t> piece(kBlockBytes, 3);
    const auto t0 = std::chrono::steady_clock::now();
    for (int pass = 0; pass < passes; ++pass) {
        for (const LidarPointCov& p : points) {
            const double w = 1.0 / static_cast<double>(p.var_z);
            const int64_t j = std::lround(static_cast<double>(p.x));
            const int64_t k = std::lround(static_cast<double>(p.y));
            const int64_t bx = j >= 0 ? j / kSide : (j - kSide + 1) / kSide;
            const int64_t by = k >= 0 ? k / kSide : (k - kSide + 1) / kSide;
            const size_t slot = static_cast<size_t>(by * row + bx) % slots;
            PlainCell& c = cells[slot * kSide * kSide + static_cast<size_t>((k - by * kSide) * kSide + (j - bx * kSide))];
            const double z = p.z;
            c.sum_wz = static_cast<float>(c.sum_wz + z * w);
            c.sum_w = static_cast<float>(c.sum_w + w);
            c.sum_intensity += p.intensity;
            c.sum_reflectivity += p.reflectivity;
            c.count += 1;
            const double delta = z - c.z_mean;
            c.z_mean += delta / c.count;
            c.z_m2 = static_cast<float>(c.z_m2 + delta * (z - c.z_mean));
        }
    }
    benchmark::DoNotOptimize(cells.data());
    bool ok = true;
    if (evicted_bytes > 0) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ok = fd >= 0;
        for (uint64_t done = 0; ok && done < evicted_bytes; done += piece.size()) {
            ok = write(fd, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size());
        }
        ok = fd >= 0 && close(fd) == 0 && ok;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::filesystem::remove(path);
    return ok ? s : -1;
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

// Each iteration times the rasterizer's accumulation and then the plain
// grid's; the iteration time is the rasterizer's.
void run(benchmark::State& state, int blocks, int per_block, int passes, size_t pool) {
    const int row = 100;
    const std::vector<LidarPointCov> points = spread(blocks, per_block);
    // Walked block after block, every block beyond the pool is written once
    // per pass.
    const uint64_t evicted = blocks <= static_cast<int>(pool)
                                 ? 0
                                 : static_cast<uint64_t>(blocks - static_cast<int>(pool)) * passes * kBlockBytes;
    double add_s = 0;
    double plain_s = 0;
    for (auto _ : state) {
        Rasterizer raster(1.0, pool);
        if (!raster.ok()) {
            state.SkipWithError("the raster's file or memory could not be had");
            break;
        }
        bool ok = true;
        const auto t0 = std::chrono::steady_clock::now();
        for (int pass = 0; pass < passes && ok; ++pass) {
            for (size_t from = 0; from < points.size() && ok; from += 8192) {
                ok = raster.add_points(
                    ConstSlice<LidarPointCov>{points.data() + from, std::min<size_t>(8192, points.size() - from)});
            }
        }
        const double add = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double plain = plain_grid(points, passes, row, std::min<size_t>(pool, static_cast<size_t>(blocks)), evicted);
        if (!ok || plain < 0) {
            state.SkipWithError("the raster's or the plain file could not be written");
            break;
        }
        state.SetIterationTime(add);
        add_s += add;
        plain_s += plain;
    }
    const uint64_t n = points.size() * static_cast<uint64_t>(passes);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
    state.counters["file_bytes"] = static_cast<double>(evicted);
    state.counters["ratio_to_plain_grid"] = plain_s > 0 ? add_s / plain_s : 0;
}

void BM_AddPointsInsideThePool(benchmark::State& state) { run(state, 64, 156250, 1, 2048); }
BENCHMARK(BM_AddPointsInsideThePool)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

// A grid four times the pool, walked block after block: three blocks in four
// spill to the file (48 MiB a pass, as much again for the plain grid), the
// pattern of a cloud larger than memory without gigabytes of disk.
void BM_AddPointsWithEviction(benchmark::State& state) { run(state, 128, 2000, 1, 32); }
BENCHMARK(BM_AddPointsWithEviction)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
