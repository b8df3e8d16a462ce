// One step of the vehicle simulation (wind, the quadcopter's physics, battery
// and the sensors due), against the floor of six bare publishes of the same
// report messages on their topics. The step's share of the 4 ms period it
// runs in is printed as a counter.
#include <benchmark/benchmark.h>

#include "orvanta/tasks/tasks.h"
#include "orvanta/vorlan/simulation/multicopter.h"

namespace {

using namespace orvanta;
namespace ap = msgs::autopilot;

int64_t g_now = 1000000;
int64_t bench_clock() { return g_now; }

void BM_SimulatorStep(benchmark::State& state) {
    set_time_source(bench_clock);
    Simulator simulator;
    Quadcopter quad(simulator);
    simulator.wind_speed.set(3.0f);
    simulator.wind_gust.set(1.0f);
    ap::system_status status;
    status.armed = 1;
    topics::system_status()->publish(status);
    ap::actuator_outputs outputs;
    outputs.outputs_num = 4;
    for (int i = 0; i < 4; ++i) {
        outputs.outputs[i] = 0.45f;
    }
    topics::actuator_outputs()->publish(outputs);
    simulator.init(g_now);
    // Past the GNSS start delay, so that every sensor takes its turns.
    for (int i = 0; i < 1000; ++i) {
        g_now += Simulator::STEP_US;
        simulator.step(g_now);
    }
    for (auto _ : state) {
        g_now += Simulator::STEP_US;
        simulator.step(g_now);
        benchmark::DoNotOptimize(quad.position);
    }
    set_time_source(nullptr);
    // Elapsed time over the iterations' periods: the step's share of 4 ms.
    state.counters["share_of_4ms"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * Simulator::STEP_US * 1e-6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SimulatorStep);

void BM_SixReportPublishesFloor(benchmark::State& state) {
    Topic<ap::gyro_report, 1, 0> gyro(*topics::gyro_report_group(), 1, 0);
    Topic<ap::accel_report, 1, 0> accel(*topics::accel_report_group(), 1, 0);
    Topic<ap::mag_report, 1, 0> mag(*topics::mag_report_group(), 1, 0);
    Topic<ap::baro_report, 1, 0> baro(*topics::baro_report_group(), 1, 0);
    Topic<ap::gnss_report, 1, 0> gnss(*topics::gnss_report_group(), 1, 0);
    Topic<ap::range_report, 1, 0> range(*topics::range_report_group(), 1, 0);
    ap::gyro_report g{};
    ap::accel_report a{};
    ap::mag_report m{};
    ap::baro_report b{};
    ap::gnss_report n{};
    ap::range_report r{};
    for (auto _ : state) {
        g.value[0] += 1e-3f;
        gyro.publish(g);
        accel.publish(a);
        mag.publish(m);
        baro.publish(b);
        gnss.publish(n);
        range.publish(r);
    }
}
BENCHMARK(BM_SixReportPublishesFloor);

}  // namespace
