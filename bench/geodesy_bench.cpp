// The georeferencing tool converts every lidar point with ned2ecef and, for
// geographic output, back with ecef2lla. Each conversion is set here beside
// the libm calls it cannot avoid, so the cost of everything else (Eigen
// temporaries, the iteration's bookkeeping) shows as the difference.

#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "orvanta/mathlib/geodesy.h"

namespace {

using orvanta::LatLonAlt;

constexpr size_t kPoints = 4096;
constexpr double kE2 = 0.006694379990197619;
constexpr double kBOverA = 0.9966471893352525;

struct Points {
    std::vector<LatLonAlt> lla;
    std::vector<Eigen::Vector3d> ned;
    std::vector<Eigen::Vector3d> ecef;
};

// A flight's worth of positions near one origin and lidar offsets of up to
// 100 m around them.
const Points& points() {
    static const Points p = [] {
        Points out;
        uint32_t seed = 12345;
        auto next = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            return static_cast<double>(seed >> 8) / static_cast<double>(1u << 24) - 0.5;
        };
        for (size_t i = 0; i < kPoints; ++i) {
            const LatLonAlt lla{0.8246 + 1e-4 * next(), 0.1484 + 1e-4 * next(), static_cast<float>(500.0 + 50.0 * next())};
            out.lla.push_back(lla);
            out.ned.emplace_back(200.0 * next(), 200.0 * next(), 200.0 * next());
            out.ecef.push_back(orvanta::mathlib::ned2ecef(lla, out.ned.back()));
        }
        return out;
    }();
    return p;
}

void BM_Lla2EcefAndNed2Ecef(benchmark::State& state) {
    const Points& p = points();
    for (auto _ : state) {
        for (size_t i = 0; i < kPoints; ++i) {
            Eigen::Vector3d origin = orvanta::mathlib::lla2ecef_wgs84(p.lla[i]);
            Eigen::Vector3d point = orvanta::mathlib::ned2ecef(p.lla[i], p.ned[i]);
            benchmark::DoNotOptimize(origin);
            benchmark::DoNotOptimize(point);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPoints));
}
BENCHMARK(BM_Lla2EcefAndNed2Ecef);

// Each of the two calls takes the sine and cosine of latitude and longitude
// and one square root.
void BM_Lla2EcefAndNed2EcefTrigonometryOnly(benchmark::State& state) {
    const Points& p = points();
    for (auto _ : state) {
        for (size_t i = 0; i < kPoints; ++i) {
            for (int call = 0; call < 2; ++call) {
                double lat = p.lla[i].lat;
                double lon = p.lla[i].lon;
                benchmark::DoNotOptimize(lat);
                benchmark::DoNotOptimize(lon);
                const double sin_lat = std::sin(lat);
                double sum = sin_lat + std::cos(lat) + std::sin(lon) + std::cos(lon) +
                             std::sqrt(1.0 - kE2 * sin_lat * sin_lat);
                benchmark::DoNotOptimize(sum);
            }
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPoints));
}
BENCHMARK(BM_Lla2EcefAndNed2EcefTrigonometryOnly);

void BM_Ecef2Lla(benchmark::State& state) {
    const Points& p = points();
    for (auto _ : state) {
        for (size_t i = 0; i < kPoints; ++i) {
            LatLonAlt lla = orvanta::mathlib::ecef2lla(p.ecef[i], 10);
            benchmark::DoNotOptimize(lla);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPoints));
}
BENCHMARK(BM_Ecef2Lla);

void BM_Ecef2LlaClosedForm(benchmark::State& state) {
    const Points& p = points();
    for (auto _ : state) {
        for (size_t i = 0; i < kPoints; ++i) {
            LatLonAlt lla = orvanta::mathlib::ecef2lla_closed_form(p.ecef[i]);
            benchmark::DoNotOptimize(lla);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPoints));
}
BENCHMARK(BM_Ecef2LlaClosedForm);

// Near the ground the iteration stops after two refinements: the first
// estimate (atan2, two square roots, two arc tangents, a sine and a cosine),
// two refinements (a sine, a cosine and an arc tangent for the parametric
// latitude, then as the first estimate) and the height (a sine, a cosine and
// a square root).
void BM_Ecef2LlaTrigonometryOnly(benchmark::State& state) {
    const Points& p = points();
    for (auto _ : state) {
        for (size_t i = 0; i < kPoints; ++i) {
            double x = p.ecef[i].x();
            double y = p.ecef[i].y();
            double z = p.ecef[i].z();
            benchmark::DoNotOptimize(x);
            benchmark::DoNotOptimize(y);
            benchmark::DoNotOptimize(z);
            double lon = std::atan2(y, x);
            const double rho = std::sqrt(x * x + y * y);
            double beta = std::atan(z / (kBOverA * rho));
            double lat = std::atan((z + std::sin(beta)) / (rho - std::cos(beta)));
            for (int refinement = 0; refinement < 2; ++refinement) {
                beta = std::atan(kBOverA * std::sin(lat) / std::cos(lat));
                lat = std::atan((z + std::sin(beta)) / (rho - std::cos(beta)));
            }
            const double sin_lat = std::sin(lat);
            double alt = rho * std::cos(lat) + z * sin_lat - std::sqrt(1.0 - kE2 * sin_lat * sin_lat);
            benchmark::DoNotOptimize(lon);
            benchmark::DoNotOptimize(alt);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPoints));
}
BENCHMARK(BM_Ecef2LlaTrigonometryOnly);

}  // namespace
