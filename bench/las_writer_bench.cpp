/*
 * Times writing 10 million points to a LAS file in two output modes, beside raw writes of a file
 * just as large. One batch of points is built before the clock starts and handed to the writer
 * again and again. The size of the finished file then tells the raw writer how much to write, so
 * the sink has to run first. The raw time and the ratio of the two come out as counters.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
    // The process id in the name keeps two runs at the same time from writing over each other's
    // files.
    return (std::filesystem::temp_directory_path() / (std::string(name) + std::to_string(getpid()))).string();
}

// The plain floor: the same number of bytes in 1 MiB write(2) calls, then
// synced, as the sink syncs its file before it renames it into place. Its
// wall-clock time, or a negative value when a write failed.
double plain_writes(const std::string& path, uint64_t bytes) {
    std::vector<uint8_t> block(1 << 20, 7);
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    for (uint64_t written = 0; ok && written < bytes;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - written));
        // The last block is cut to the bytes left; a short write counts as a failure and is not
        // resumed.
        ok = write(fd, block.data(), n) == static_cast<ssize_t>(n);
        written += n;
    }
    ok = ok && fsync(fd) == 0;
    // close stands before ok in the condition, so an opened file is closed even after a failed
    // write or sync.
    ok = fd >= 0 && close(fd) == 0 && ok;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::filesystem::remove(path);
    return ok ? s : -1;
}

// Each iteration times the sink (open, points, finalise) and then the plain
// writes of the same file size; the iteration time is the sink's.
void BM_LasSink(benchmark::State& state, orvanta::las::Mode mode) {
    const orvanta::LatLonAlt origin{0.9, 0.3, 100.0f};
    orvanta::cloud_tools::CRS crs;
    crs.origin = orvanta::mathlib::lla2ecef_wgs84(origin);
    crs.rotation = orvanta::mathlib::ned2ecef_rot(origin);
    std::vector<LidarPointCov> batch(kBatch);
    for (size_t i = 0; i < kBatch; ++i) {
        // A grid 500 points wide with a step of 0.1: i = 1234 gives 23.4, 0.2 and -12.
        batch[i] = LidarPointCov{static_cast<int64_t>(i), static_cast<float>(i % 500) * 0.1f,
                                 static_cast<float>(i / 500) * 0.1f, -static_cast<float>(i % 13),
                                 static_cast<uint16_t>(i), 0, 1, 0};
    }
    const std::string path = temp_path("las_bench_");
    const std::string plain = temp_path("las_plain_");
    double sink_s = 0;
    double plain_s = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto writer = orvanta::las::Writer::open(path, mode, crs, [] { return int64_t{0}; });
        bool ok = writer != nullptr;
        for (size_t done = 0; ok && done < kPoints; done += kBatch) {
            // 10000000 is no multiple of 8192: after 1220 full batches (9994240 points) the last
            // one is cut to 5760.
            ok = writer->add_points(ConstSlice<LidarPointCov>{batch.data(), std::min(kBatch, kPoints - done)});
        }
        ok = ok && writer->finalize();
        const double sink = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        bytes = ok ? std::filesystem::file_size(path) : 0;
        const double reference = ok ? plain_writes(plain, bytes) : -1;
        if (!ok || reference < 0) {
            state.SkipWithError("the LAS file or the plain file could not be written");
            break;
        }
        // UseManualTime takes the time from here, which keeps the plain writes out of it although
        // they run inside the loop.
        state.SetIterationTime(sink);
        sink_s += sink;
        plain_s += reference;
    }
    std::filesystem::remove(path);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPoints));
    state.counters["plain_ms"] = plain_s * 1e3 / static_cast<double>(std::max<int64_t>(1, state.iterations()));
    state.counters["ratio_to_plain_writes"] = plain_s > 0 ? sink_s / plain_s : 0;
}
BENCHMARK_CAPTURE(BM_LasSink, ned, orvanta::las::Mode::NED)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_LasSink, wgs84, orvanta::las::Mode::WGS84)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

}  // namespace
