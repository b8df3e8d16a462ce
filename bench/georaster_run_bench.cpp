#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "orvanta/cloud_tools/georaster/cloud_referencing.h"
#include "orvanta/cloud_tools/processing/las_writer.h"
#include "orvanta/lidar/olidar/olidar_reader.h"
#include "orvanta/lidar/olidar/olidar_writer.h"

namespace {

using orvanta::ConstSlice;
using orvanta::Slice;
using orvanta::lidar::LidarPoint;
using orvanta::lidar::LidarStatus;

constexpr size_t kPoints = 10000000;
constexpr int64_t kPointStep = 5;      // 200 000 points a second
constexpr int64_t kSampleStep = 10000;  // 100 samples a second

std::string temp_path(const char* name) {
    return (std::filesystem::temp_directory_path() / (std::string(name) + std::to_string(getpid()))).string();
}

// A flight of 10 M points over ground 30 m below, flying north at 5 m/s,
// with its attitude-position records.
std::string fixture() {
    static std::string path;
    if (!path.empty()) {
        return path;
    }
    path = temp_path("georaster_bench_") + ".olidar";
    orvanta::lidar::OLidarWriter writer;
    writer.open(path, {{"dev_model", "AVIA"}, {"dev_vendor", "Livox"}});
    std::vector<LidarPoint> batch(10000);
    int64_t next_sample = 0;
    for (size_t done = 0; done < kPoints; done += batch.size()) {
        for (size_t i = 0; i < batch.size(); ++i) {
            const size_t k = done + i;
            const float a = static_cast<float>(k % 3600) * 0.001745f;
            batch[i] = LidarPoint{kSampleStep + static_cast<int64_t>(k) * kPointStep, 15.0f * std::cos(a),
                                  15.0f * std::sin(a), 30.0f, 0, static_cast<uint8_t>(k), 1};
        }
        const int64_t until = batch.back().timestamp + 2 * kSampleStep;
        std::vector<LidarStatus> samples;
        for (; next_sample <= until; next_sample += kSampleStep) {
            LidarStatus s{};
            s.timestamp = next_sample;
            s.lat = 55.75 + 5.0 * static_cast<double>(next_sample) * 1e-6 / 6371000.0 * 57.29577951308232;
            s.lon = 37.61;
            s.alt_el = 150.0f;
            s.vel[0] = 5.0f;
            s.att_q[0] = 1.0f;
            s.var_h_pos = 0.0002f;
            s.var_v_pos = 0.0001f;
            samples.push_back(s);
        }
        writer.write_samples(ConstSlice<LidarStatus>{samples.data(), samples.size()});
        writer.write_points(ConstSlice<LidarPoint>{batch.data(), batch.size()});
    }
    writer.close();
    return path;
}

void BM_DirectRunWgs84(benchmark::State& state) {
    const std::string path = fixture();
    const std::string out = temp_path("georaster_bench_out_") + ".las";
    spdlog::set_level(spdlog::level::warn);
    double run_s = 0;
    size_t referenced = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto reader = std::make_unique<orvanta::cloud_tools::GeorefReader>();
        std::unique_ptr<orvanta::las::Writer> writer;
        orvanta::cloud_tools::reference_clouds(*reader, {path}, {}, false,
                                               [&](ConstSlice<orvanta::lidar::LidarPointCov> batch) {
                                                   if (!writer) {
                                                       writer = orvanta::las::Writer::open(
                                                           out, orvanta::las::Mode::WGS84, reader->get_crs(),
                                                           [] { return int64_t{0}; });
                                                   }
                                                   referenced += batch.len;
                                                   return writer->add_points(batch);
                                               });
        writer->finalize();
        run_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    // The reference: the same file read alone.
    std::vector<LidarPoint> storage(8192);
    const auto t0 = std::chrono::steady_clock::now();
    auto points = orvanta::lidar::OLidarReader::create(path);
    Slice<LidarPoint> slice{storage.data(), 0, storage.size()};
    while (points->read_lidar_points(slice) > 0) {
    }
    const double read_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPoints));
    state.counters["referenced"] = static_cast<double>(referenced) / static_cast<double>(state.iterations());
    state.counters["ratio_to_reading_alone"] = run_s / static_cast<double>(state.iterations()) / read_s;
    std::filesystem::remove(out);
    std::filesystem::remove(path);
}
BENCHMARK(BM_DirectRunWgs84)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
