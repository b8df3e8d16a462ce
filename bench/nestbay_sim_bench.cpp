// The station's bus and simulated motors.
//
// BM_CommandRoundTrip: a command from the station's device through the bus to
// a controller and its request_result back: four link hops and two guarantor
// records, so about twice BM_LocalLinkFrame's two hops per frame; a 1 Mbit/s
// CAN bus carries about 8 000 frames/s.
//
// BM_MotorAt10kStepsPerSecond against BM_SleepLoop10ms: one simulated second
// of a motor stepping at 10 000 steps/s, whose step waits are slept in
// batches of a little over 10 ms, costs about as many wake-ups as a thread
// that sleeps 10 ms a turn (about 100 per second).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <thread>

#include "orvanta/guarantor/guarantor_sender.h"
#include "orvanta/msgs/motoctl.h"
#include "orvanta/nestbay/sim/can_bus_sim.h"
#include "orvanta/nestbay/sim/motoctl_sim.h"

namespace {

using namespace orvanta;
using namespace orvanta::nestbay;

class Station : public net_device::NetDeviceMessageHandlerI, public guarantor::GuarantorHandler {
public:
    explicit Station(net_device::NetDevice& device) : sender(&device), guarantor(this, &sender) {
        device.set_handler(this);
    }
    void on_frame(net_device::NetDevice&, const net_device::Frame& frame) override {
        guarantor.handle_frame(frame.src, frame.protocol, frame.data);
    }
    void handle_response(guarantor::NodeAddressType, uint16_t, uint8_t, const msgcodec::MessageInfo&) override {
        ++responses;
    }
    util::GuarantorSender sender;
    guarantor::GuarantorAlloc<8, 64, 128, 512, 4, 4, 20> guarantor;
    size_t responses = 0;
};

void BM_CommandRoundTrip(benchmark::State& state) {
    Simulator sim;
    auto bus = std::make_shared<CanBusSim>(sim);
    sim.register_entity(bus);
    auto controller = std::make_shared<MotoctlSim>(sim, *bus->create_device(0x20), 0);
    sim.register_entity(controller);
    Station station(*bus->create_device(5));
    // Disabling a disabled motor: the controller's whole path, no motion.
    const msgs::motoctl::command disable{0, 0, 0};
    for (auto _ : state) {
        const size_t before = station.responses;
        station.guarantor.send_request(0x20, 2, disable);
        while (station.responses == before) {
            sim.get_event_processor()->process(0);
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommandRoundTrip);

struct Usage {
    double cpu_s;
    long wakeups;
};

Usage usage_now() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return Usage{static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
                     static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1e-6,
                 r.ru_nvcsw + r.ru_nivcsw};
}

void report(benchmark::State& state, const Usage& before, double seconds) {
    const Usage after = usage_now();
    state.counters["wakeups_per_s"] = static_cast<double>(after.wakeups - before.wakeups) / seconds;
    state.counters["cpu_ms_per_s"] = (after.cpu_s - before.cpu_s) * 1000.0 / seconds;
}

void BM_MotorAt10kStepsPerSecond(benchmark::State& state) {
    MotorSim motor(1);
    {
        std::lock_guard<std::mutex> held(motor.lock);
        // Home and end travels run at a quarter of the speed: 10 000 steps/s.
        motor.speed = 40000.0f;
        motor.on_parameters_updated();
    }
    motor.start();
    double seconds = 0;
    const Usage before = usage_now();
    for (auto _ : state) {
        // Ten travels of 1000 steps: one simulated second.
        for (int travel = 0; travel < 10; ++travel) {
            const int32_t end = travel % 2 == 0 ? MotorSim::END_POSITION : 0;
            if (end != 0) {
                motor.goto_end();
            } else {
                motor.goto_home();
            }
            // One wake-up of this thread per travel.
            sleep_us(100'000);
            while (motor.snapshot().position != end) {
                sleep_us(2'000);
            }
        }
        seconds += 1.0;
    }
    report(state, before, seconds);
    motor.request_stop();
    stop_task(motor);
}
BENCHMARK(BM_MotorAt10kStepsPerSecond)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_SleepLoop10ms(benchmark::State& state) {
    double seconds = 0;
    const Usage before = usage_now();
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::thread sleeper([&done] {
            for (int i = 0; i < 100; ++i) {
                sleep_us(10'000);
            }
            done = true;
        });
        sleep_us(1'000'000);
        sleeper.join();
        seconds += 1.0;
    }
    report(state, before, seconds);
}
BENCHMARK(BM_SleepLoop10ms)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
