/*
 * Times turning one synthetic lidar scan into points, beside a bare copy of that scan's coordinate
 * array. Both benchmarks build the same scan before the timed loop, so filling it and making the
 * lookup table stay out of the results. The first projects and converts in each iteration; the
 * second projects once and only copies.
 */
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "orvanta/lidar/ouster/ouster_lidar_manager.h"

namespace {

using orvanta::ouster_lidar::OusterLidarManager;
using ouster::LidarScan;

constexpr size_t kW = 1024;
constexpr size_t kH = 64;

struct Scan {
    ouster::sensor::sensor_info info;
    LidarScan scan{kW, kH};
    ouster::XYZLut lut;

    Scan() {
        info.format.columns_per_frame = kW;
        info.format.pixels_per_column = kH;
        // The loop below fills all 1024 columns, those outside this window too.
        info.format.column_window = {555, 981};
        for (size_t p = 0; p < kH; ++p) {
            // Evenly spaced from 16.6 degrees at p = 0 to -16.6 at p = 63.
            info.beam_altitude_angles.push_back(16.6 - 33.2 * static_cast<double>(p) / (kH - 1));
            info.beam_azimuth_angles.push_back(p % 2 == 0 ? 3.0 : -1.0);
        }
        info.beam_to_lidar_transform(0, 3) = 15.806;
        info.lidar_to_sensor_transform(2, 3) = 38.195;
        lut = ouster::make_xyz_lut(kW, kH, 0.001, info.beam_to_lidar_transform, info.lidar_to_sensor_transform,
                                   info.beam_azimuth_angles, info.beam_altitude_angles);
        for (size_t c = 0; c < kW; ++c) {
            // 1024 steps of 48828 ns make 49.99 ms, the scan period reported below.
            scan.timestamp()[static_cast<Eigen::Index>(c)] = 3155760000000000000ULL + c * 48828;
            scan.status()[static_cast<Eigen::Index>(c)] = 1;
            for (size_t p = 0; p < kH; ++p) {
                // The sum peaks at 1023 * 7 + 63 * 13 = 7980, so ranges run from 2000 to 9980 and
                // none is zero, which would mean no return.
                scan.field<uint32_t>("RANGE")(p, c) = static_cast<uint32_t>(2000 + (c * 7 + p * 13) % 20000);
                scan.field<uint16_t>("SIGNAL")(p, c) = static_cast<uint16_t>(c + p);
                scan.field<uint16_t>("REFLECTIVITY")(p, c) = static_cast<uint16_t>(p);
            }
        }
    }
};

// What the manager does per scan: coordinates, then points.
void BM_OusterScanToPoints(benchmark::State& state) {
    Scan s;
    for (auto _ : state) {
        const LidarScan::Points xyz = ouster::cartesian(s.scan, s.lut);
        auto points = OusterLidarManager::convert_to_points(xyz, s.scan, s.info);
        benchmark::DoNotOptimize(points.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["scan_period_ms"] = 50;
}
BENCHMARK(BM_OusterScanToPoints)->Unit(benchmark::kMillisecond);

// The reference: a plain copy of the coordinate array of one scan.
void BM_CopyCoordinates(benchmark::State& state) {
    Scan s;
    const LidarScan::Points xyz = ouster::cartesian(s.scan, s.lut);
    for (auto _ : state) {
        // A new array each time, so its allocation is timed too.
        LidarScan::Points copy = xyz;
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_CopyCoordinates)->Unit(benchmark::kMillisecond);

}  // namespace
