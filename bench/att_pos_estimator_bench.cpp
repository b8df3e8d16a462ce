// The estimator runs once per gyro sample (every 4 ms). Its covariance
// transition is applied in place, column by column and row by row, and its
// scalar update is one outer product; each is set beside the dense Eigen form
// of the same arithmetic, and the ratio to it is reported. The whole step is
// reported in microseconds and as a share of the gyro period.

#include <chrono>
#include <random>

#include <benchmark/benchmark.h>

#include "orvanta/att_pos_estimator/att_pos_estimator.h"
#include "orvanta/att_pos_estimator/estimator_math.h"
#include "synthetic_feed.h"

namespace {

namespace est = orvanta::estimator;
using Clock = std::chrono::steady_clock;

struct Setup {
    est::Filter filter;
    est::TransitionInputs in;
    est::StateMatrix F;
    est::StateMatrix Q;
};

Setup make_setup() {
    Setup s;
    std::mt19937 rng(1);
    std::normal_distribution<float> n(0.0f, 1.0f);
    est::StateMatrix a;
    for (int i = 0; i < 17; ++i) {
        for (int j = 0; j < 17; ++j) {
            a(i, j) = n(rng);
        }
    }
    s.filter.P = a * a.transpose() / 17.0f + 0.01f * est::StateMatrix::Identity();
    s.filter.x.segment<4>(est::QX) = Eigen::Vector4f(0.1f, -0.2f, 0.3f, 0.9f).normalized();
    s.in.w = Eigen::Vector3f(0.1f, -0.2f, 0.05f);
    s.in.a = Eigen::Vector3f(0.3f, -0.1f, -9.8f);
    s.in.q = s.filter.x.segment<4>(est::QX);
    s.in.dt = 0.004f;
    s.in.active_n = s.in.active_e = s.in.active_d = s.in.active_baro = true;
    // The same F, as a matrix, for the dense reference.
    s.F = est::StateMatrix::Identity();
    for (int j = 0; j < 17; ++j) {
        auto column = s.F.col(j);
        est::predict_attitude_cov(column, s.in);
        est::predict_position_velocity_cov(column, s.in);
    }
    s.Q = est::StateMatrix::Zero();
    s.Q.diagonal().setConstant(1e-6f);
    return s;
}

void prediction(Setup& s) {
    est::predict_covariance(s.filter.P, s.in);
    est::add_q_covar(s.filter, 1.6e-9f);
    s.filter.P.diagonal() += s.Q.diagonal();
    est::predict_limit_cov(s.filter, est::CovarianceLimits{});
}

void dense_prediction(Setup& s) {
    s.filter.P = s.F * s.filter.P * s.F.transpose() + s.Q;
}

// Nanoseconds per call of f, from a fixed batch.
template <typename F>
double ns_per_call(F&& f, int calls) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        f();
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
}

template <typename Ours, typename Reference>
void run_with_ratio(benchmark::State& state, Setup& s, Ours&& ours, Reference&& reference) {
    const est::StateMatrix start = s.filter.P;
    const double reference_ns = ns_per_call([&] {
        reference(s);
        benchmark::DoNotOptimize(s.filter.P.data());
        s.filter.P = start;
    }, 20000);
    const auto begin = Clock::now();
    for (auto _ : state) {
        ours(s);
        benchmark::DoNotOptimize(s.filter.P.data());
        s.filter.P = start;
    }
    const double ours_ns =
        std::chrono::duration<double, std::nano>(Clock::now() - begin).count() / static_cast<double>(state.iterations());
    state.counters["reference_ns"] = reference_ns;
    state.counters["ratio_to_reference"] = ours_ns / reference_ns;
}

void BM_PredictionInPlace(benchmark::State& state) {
    Setup s = make_setup();
    run_with_ratio(state, s, prediction, dense_prediction);
}
BENCHMARK(BM_PredictionInPlace);

void BM_ScalarCorrect(benchmark::State& state) {
    Setup s = make_setup();
    const Eigen::Matrix<float, 17, 1> K = s.filter.P.col(3) / (s.filter.P(3, 3) + 0.5f);
    run_with_ratio(
        state, s, [](Setup& setup) { setup.filter.correct(3, 1.0f, 0.5f); },
        [&K](Setup& setup) { setup.filter.P.noalias() -= K * setup.filter.P.row(3); });
}
BENCHMARK(BM_ScalarCorrect);

// One estimator step per synthetic gyro sample; only the step is timed.
void BM_WholeStep(benchmark::State& state) {
    estimator_test::SyntheticFeed feed(estimator_test::turning(estimator_test::attitude(5, 3, 10), 0.3));
    feed.gnss_enabled = true;
    orvanta::AttPosEstimator estimator(*orvanta::topics::gyro_report_group(),
                                       *orvanta::topics::accel_report_group());
    for (int i = 0; i < 10; ++i) {
        feed.step();
        estimator.update(0);
    }
    double total_us = 0.0;
    for (auto _ : state) {
        feed.step();
        const auto start = Clock::now();
        estimator.update(0);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        total_us += seconds * 1e6;
    }
    const double step_us = total_us / static_cast<double>(state.iterations());
    state.counters["step_us"] = step_us;
    state.counters["share_of_4ms_period"] = step_us / 4000.0;
}
BENCHMARK(BM_WholeStep)->UseManualTime();

}  // namespace
