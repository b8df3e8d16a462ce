/*
 * Times two jobs, each beside a simpler yardstick: georeferencing synthetic lidar points, and
 * reading points from a large file. For the first, one generated block of points is replayed with
 * shifted times beside a stream of position and attitude samples; the reader pulls from both until
 * it returns zero, then a plain loop over the same points gives the ratio. For the second, a
 * scratch file is written on first use and shared by both file benchmarks. One run uses up the two
 * sources, so each iteration builds new ones.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "orvanta/cloud_tools/processing/georef_reader.h"
#include "orvanta/lidar/olidar/olidar_reader.h"
#include "orvanta/mathlib/geodesy.h"
#include "scratch_file.h"

namespace {

using orvanta::LatLonAlt;
using orvanta::Slice;
using orvanta::cloud_tools::GeorefReader;
using orvanta::lidar::AttitudePosition;
using orvanta::lidar::LidarPoint;
using orvanta::lidar::LidarPointCov;

constexpr size_t kBlock = 1 << 20;
constexpr size_t kPasses = 10;  // 10 x 1 048 576 points
constexpr int64_t kPointStep = 2;        // 500 000 points a second
constexpr int64_t kSampleStep = 5000;    // 200 samples a second
constexpr double kLat = 0.9;
constexpr double kLon = 0.3;

std::vector<LidarPoint> block() {
    std::vector<LidarPoint> points(kBlock);
    for (size_t i = 0; i < kBlock; ++i) {
        const float a = static_cast<float>(i % 3600) * 0.001745f;
        points[i] = LidarPoint{kSampleStep + static_cast<int64_t>(i) * kPointStep, 20.0f * std::cos(a), 20.0f * std::sin(a),
                               5.0f + static_cast<float>(i % 17), 0, static_cast<uint8_t>(i), 1};
    }
    return points;
}

// The block again and again, each pass later in time.
class RepeatedPoints : public orvanta::lidar::LidarPointReader {
public:
    explicit RepeatedPoints(const std::vector<LidarPoint>& points) : _points(points) {}
    nlohmann::json get_metadata() const override { return {}; }
    uint64_t get_points_count() const override { return kBlock * kPasses; }
    size_t read_lidar_points(Slice<LidarPoint>& out) override {
        out.len = 0;
        while (out.len < out.capacity && _pass < kPasses) {
            // Copies up to the end of the slice or of the block, whichever comes first; the outer
            // loop then carries on in the next pass, so a slice may span two passes and is short
            // only at the very end.
            const size_t n = std::min(out.capacity - out.len, kBlock - _at);
            // Keeps time running evenly across passes: the last point of pass 0 is at 5000 +
            // 1048575 * 2 = 2102150, and the first of pass 1 at 5000 + 2097152 = 2102152.
            const int64_t shift = static_cast<int64_t>(_pass * kBlock) * kPointStep;
            for (size_t i = 0; i < n; ++i) {
                out.data[out.len + i] = _points[_at + i];
                out.data[out.len + i].timestamp += shift;
            }
            out.len += n;
            _at += n;
            if (_at == kBlock) {
                _at = 0;
                ++_pass;
            }
        }
        // Zero once all passes are used up, which marks the end of the points.
        return out.len;
    }

private:
    // Held by reference, so the vector must outlive this reader and hold at least kBlock points.
    const std::vector<LidarPoint>& _points;
    size_t _at = 0;
    size_t _pass = 0;
};

// Samples over the points' time and a little beyond: the reader reads
// them all before the first point.
class SteadySamples : public orvanta::lidar::AttPosPointReader {
public:
    // The last point is at 20976518 and this bound is 20986520, so the last sample, at 20985000,
    // still lies behind every point.
    static constexpr int64_t kEnd = static_cast<int64_t>(kBlock * kPasses) * kPointStep + 3 * kSampleStep;

    bool next_point(AttitudePosition& s) override {
        if (_t > kEnd) {
            return false;
        }
        s.timestamp = _t;
        s.lla = LatLonAlt{kLat + static_cast<double>(_t) * 1e-12, kLon, 120.0f};
        s.vel = Eigen::Vector3f(5, 0, 0);
        // A slow turn about the vertical axis, reaching about 2.1 rad at the last sample, so the
        // attitude differs from sample to sample.
        s.att_q = Eigen::Quaternionf(Eigen::AngleAxisf(static_cast<float>(_t) * 1e-7f, Eigen::Vector3f::UnitZ()));
        s.var_att_q = {1e-6f, 1e-6f, 1e-6f, 1e-6f};
        s.var_pos = Eigen::Vector3f(0.01f, 0.01f, 0.02f);
        _t += kSampleStep;
        return true;
    }

private:
    int64_t _t = kSampleStep;
};

// The arithmetic floor: the same rotations and ECEF round trip per point in
// a plain loop, without sample handling, filters or covariance.
double plain_loop(const std::vector<LidarPoint>& points, std::vector<LidarPointCov>& out) {
    const LatLonAlt origin{kLat, kLon, 120.0f};
    const Eigen::Vector3d o = orvanta::mathlib::lla2ecef_wgs84(origin);
    // The transpose of a rotation is its inverse, so this turns ECEF offsets from the origin back
    // into the local frame.
    const Eigen::Matrix3d r = orvanta::mathlib::ned2ecef_rot(origin).transpose();
    const Eigen::Quaternionf q(Eigen::AngleAxisf(0.1f, Eigen::Vector3f::UnitZ()));
    double sum = 0;
    for (size_t pass = 0; pass < kPasses; ++pass) {
        for (size_t i = 0; i < points.size(); ++i) {
            const LidarPoint& p = points[i];
            const Eigen::Vector3d ned = (q * Eigen::Vector3f(p.x, p.y, p.z)).cast<double>();
            const Eigen::Vector3f local = (r * (orvanta::mathlib::ned2ecef(origin, ned) - o)).cast<float>();
            // Wraps around the output buffer, as the full result is not kept; the buffer must not
            // be empty.
            LidarPointCov& c = out[i % out.size()];
            c.x = local.x();
            c.y = local.y();
            c.z = local.z();
            // The sum depends on every result, so returning it keeps the compiler from dropping
            // the work.
            sum += c.x;
        }
    }
    return sum;
}

void BM_GeorefReadPoints(benchmark::State& state) {
    const std::vector<LidarPoint> points = block();
    std::vector<LidarPointCov> storage(8192);
    auto reader = std::make_unique<GeorefReader>();
    double georef_s = 0;
    size_t total = 0;
    for (auto _ : state) {
        // The reader is reused between iterations, so it is reset before it meets times that start
        // over.
        reader->reset();
        RepeatedPoints source(points);
        SteadySamples samples;
        Slice<LidarPointCov> out{storage.data(), 0, storage.size()};
        // A clock of its own around the read loop alone, because the ratio below needs the seconds
        // inside this function.
        const auto t0 = std::chrono::steady_clock::now();
        while (reader->read_points(out, source, samples) > 0) {
            total += out.len;
        }
        georef_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(plain_loop(points, storage));
    const double plain_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Counts the points fed in; points_out shows separately how many came out per iteration.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlock * kPasses));
    state.counters["points_out"] = static_cast<double>(total) / static_cast<double>(state.iterations());
    // Mean seconds of one iteration over the seconds of the single plain run: 3 s over 2
    // iterations against 0.5 s gives 3.
    state.counters["ratio_to_plain_eigen"] = georef_s / static_cast<double>(state.iterations()) / plain_s;
}
BENCHMARK(BM_GeorefReadPoints)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// A point file of about 1 GB.
bool write_points(int fd) {
    const std::string metadata = R"({"dev_model":"AVIA","dev_vendor":"Livox"})";
    const std::vector<LidarPoint> points = block();
    // The magic fills bytes 0 to 3, the metadata length goes to byte 4 and the point count to byte
    // 8; the rest stays zero. The metadata text follows straight after these 64 bytes.
    uint8_t header[64] = {'O', 'L', 'D', '0'};
    const uint16_t length = static_cast<uint16_t>(metadata.size());
    memcpy(header + 4, &length, 2);
    // Has to match the 42 records written below, each holding one whole block.
    const uint64_t count = kBlock * 42;
    memcpy(header + 8, &count, 8);
    bool ok = write(fd, header, sizeof(header)) == sizeof(header) &&
              write(fd, metadata.data(), metadata.size()) == static_cast<ssize_t>(metadata.size());
    for (int r = 0; r < 42 && ok; ++r) {
        const orvanta::lidar::RecordInfo info{static_cast<uint32_t>(kBlock), orvanta::lidar::RECORD_POINTS, {}};
        const size_t bytes = kBlock * sizeof(LidarPoint);
        // A short write counts as failure too, and ends the loop through ok.
        ok = write(fd, &info, sizeof(info)) == sizeof(info) &&
             write(fd, points.data(), bytes) == static_cast<ssize_t>(bytes);
    }
    return ok;
}

const std::string& big_file() {
    // Being static, the file is written once, by whichever benchmark asks first, and before its
    // timed loop starts.
    static const orvanta::bench::ScratchFile file(orvanta::bench::scratch_path("georef_bench_", ".olidar"),
                                                 [](const std::string& path) {
                                                     return orvanta::bench::write_file(path, write_points);
                                                 });
    return file.path();
}

void BM_ReadLidarPoints(benchmark::State& state) {
    const std::string& path = big_file();
    if (path.empty()) {
        state.SkipWithError("the point file could not be written");
        return;
    }
    std::vector<LidarPoint> storage(8192);
    size_t bytes = 0;
    for (auto _ : state) {
        // Opened anew in each iteration, since the loop below reads to the end; opening is
        // therefore part of the measured time.
        auto reader = orvanta::lidar::OLidarReader::create(path);
        if (!reader) {
            state.SkipWithError("the point file could not be opened");
            break;
        }
        Slice<LidarPoint> slice{storage.data(), 0, storage.size()};
        while (reader->read_lidar_points(slice) > 0) {
            benchmark::DoNotOptimize(slice.data);
            bytes += slice.len * sizeof(LidarPoint);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ReadLidarPoints)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The reference: read(2) of the same file in slices of the same size.
void BM_ReadSameFile(benchmark::State& state) {
    const std::string& path = big_file();
    if (path.empty()) {
        state.SkipWithError("the point file could not be written");
        return;
    }
    // The same number of bytes as the 8192 points the lidar reader is asked for at a time.
    std::vector<uint8_t> buffer(8192 * sizeof(LidarPoint));
    size_t bytes = 0;
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            state.SkipWithError("the point file could not be opened");
            break;
        }
        ssize_t n;
        while ((n = read(fd, buffer.data(), buffer.size())) > 0) {
            benchmark::DoNotOptimize(buffer.data());
            // Counts the header, metadata and record headers as well, whereas the lidar benchmark
            // counts point bytes only; beside 42 blocks of points the difference is tiny.
            bytes += static_cast<size_t>(n);
        }
        close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ReadSameFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
