#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "orvanta/cloud_tools/processing/las_writer.h"
#include "orvanta/mathlib/geodesy.h"

namespace {

using orvanta::ConstSlice;
using orvanta::lidar::LidarPointCov;

constexpr size_t kPoints = 10000000;
constexpr size_t kBatch = 8192;

std::string temp_path(const char* name) {
    return (std::filesystem::temp_directory_path() / (std::string(name) + std::to_string(getpid()))).string();
}

// The plain floor: the same number of record bytes in 4080-byte write(2) calls.
double plain_writes(const std::string& path) {
    std::vector<uint8_t> piece(4080, 7);
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (size_t written = 0; written < kPoints * 20; written += piece.size()) {
        benchmark::DoNotOptimize(write(fd, piece.data(), piece.size()));
    }
    close(fd);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::filesystem::remove(path);
    return s;
}

void BM_LasSink(benchmark::State& state) {
    const auto mode = static_cast<orvanta::las::Mode>(state.range(0));
    const orvanta::LatLonAlt origin{0.9, 0.3, 100.0f};
    orvanta::cloud_tools::CRS crs;
    crs.origin = orvanta::mathlib::lla2ecef_wgs84(origin);
    crs.rotation = orvanta::mathlib::ned2ecef_rot(origin);
    std::vector<LidarPointCov> batch(kBatch);
    for (size_t i = 0; i < kBatch; ++i) {
        batch[i] = LidarPointCov{0, static_cast<float>(i % 500) * 0.1f, static_cast<float>(i / 500) * 0.1f,
                                 -static_cast<float>(i % 13), static_cast<uint16_t>(i), 0, 1, 0};
    }
    const std::string path = temp_path("las_bench_");
    double sink_s = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto writer = orvanta::las::Writer::open(path, mode, crs, [] { return int64_t{0}; });
        for (size_t done = 0; done < kPoints; done += kBatch) {
            writer->add_points(ConstSlice<LidarPointCov>{batch.data(), std::min(kBatch, kPoints - done)});
        }
        writer->finalize();
        sink_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    std::filesystem::remove(path);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPoints));
    state.counters["ratio_to_plain_writes"] =
        sink_s / static_cast<double>(state.iterations()) / plain_writes(temp_path("las_plain_"));
}
BENCHMARK(BM_LasSink)
    ->Arg(static_cast<int>(orvanta::las::Mode::NED))
    ->Arg(static_cast<int>(orvanta::las::Mode::WGS84))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
