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
constexpr size_t kBlockBytes = 524288;  // the plain grid's pieces

// The reference: the same cell updates (weights, sums, Welford's mean and
// sum of squares in double precision) in a plain array of blocks whose slot
// is the block's number modulo the blocks given (no hash, no file), then as
// many bytes as the rasterizer wrote to its file, written in 512 KiB pieces
// with write(2). Its time, or a negative value when a write failed.
struct PlainCell {
    double sum_wz, sum_w, z_mean;
    uint64_t sum_intensity;
    uint32_t count, sum_reflectivity;
    float z_m2;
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
            c.sum_wz += z * w;
            c.sum_w += w;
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
// grid's; the iteration time is the rasterizer's. `cells`: what the
// rasterizer holds in memory.
void run(benchmark::State& state, int blocks, int per_block, int passes, size_t cells) {
    const int row = 100;
    const std::vector<LidarPointCov> points = spread(blocks, per_block);
    uint64_t evicted = 0;
    double add_s = 0;
    double plain_s = 0;
    for (auto _ : state) {
        Rasterizer raster(1.0, cells);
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
        evicted = raster.file_bytes();
        const double plain = plain_grid(points, passes, row, static_cast<size_t>(blocks), evicted);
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

// 64 blocks of 128 x 128 cells of 1 m, every cell hit about ten times: all
// in memory.
void BM_AddPointsInsideThePool(benchmark::State& state) { run(state, 64, 156250, 1, Rasterizer::MAX_CELLS); }
BENCHMARK(BM_AddPointsInsideThePool)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

// 128 blocks of 128 occupied cells, each hit about sixteen times, four
// times the cells that memory holds: runs of cells go to the file, the
// pattern of a cloud larger than memory.
void BM_AddPointsWithEviction(benchmark::State& state) { run(state, 128, 2000, 1, 4096); }
BENCHMARK(BM_AddPointsWithEviction)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// A 300 000-point flight on a millimetre grid, accumulated and walked to
// its cell points: a cell to a point nearly. The reference sorts copies of
// the points by their cell (std::sort), which a grid of sorted points would
// do before it adds up each cell's run.
void BM_MillimetreGridOfAFlight(benchmark::State& state) {
    std::vector<LidarPointCov> points;
    for (int i = 0; i < 300000; ++i) {
        const float along = static_cast<float>(i) * 0.00025f;
        const float across = static_cast<float>((i * 37) % 2000) * 0.01f - 10.0f;
        points.push_back(LidarPointCov{0, along, across, static_cast<float>(i % 50) * 0.01f, 5, 6, 1, 0.01f});
    }
    double raster_s = 0;
    double sort_s = 0;
    uint64_t cells = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        Rasterizer raster(0.001);
        bool ok = raster.ok();
        for (size_t from = 0; from < points.size() && ok; from += 8192) {
            ok = raster.add_points(
                ConstSlice<LidarPointCov>{points.data() + from, std::min<size_t>(8192, points.size() - from)});
        }
        cells = 0;
        ok = ok && raster.rasterize_cloud(
                       [&](ConstSlice<orvanta::lidar::LidarPoint> batch) {
                           cells += batch.len;
                           return true;
                       },
                       false);
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!ok) {
            state.SkipWithError("the raster failed");
            break;
        }
        const auto t1 = std::chrono::steady_clock::now();
        struct Keyed {
            uint64_t key;
            LidarPointCov point;
        };
        std::vector<Keyed> keyed(points.size());
        for (size_t i = 0; i < points.size(); ++i) {
            const auto j = static_cast<uint32_t>(std::lround(static_cast<double>(points[i].x) / 0.001));
            const auto k = static_cast<uint32_t>(std::lround(static_cast<double>(points[i].y) / 0.001));
            keyed[i] = Keyed{static_cast<uint64_t>(j) << 32 | k, points[i]};
        }
        std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
        benchmark::DoNotOptimize(keyed.data());
        sort_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
        state.SetIterationTime(t);
        raster_s += t;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * points.size()));
    state.counters["cells"] = static_cast<double>(cells);
    state.counters["ratio_to_sort"] = sort_s > 0 ? raster_s / sort_s : 0;
}
BENCHMARK(BM_MillimetreGridOfAFlight)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
