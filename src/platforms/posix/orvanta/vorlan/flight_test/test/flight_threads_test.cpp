#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "orvanta/att_pos_estimator/att_pos_estimator.h"
#include "support/capture_stdout.h"
#include "orvanta/geo_mag/geo_mag.h"
#include "orvanta/mixer/actuator.h"
#include "orvanta/multicopter_control/multicopter_control.h"
#include "orvanta/vorlan/flight_test/flight_harness.h"
#include "orvanta/vorlan/simulation/default_parameters.h"
#include "orvanta/vorlan/simulation/multicopter.h"

// The flight stack as the program runs it: the simulator, the estimator, the
// control and the actuator each on its own thread through its own run loop,
// on the simulated world's clock (the program's task clock) with the world
// on the real one. The test plays the commander at 10 Hz.

namespace {

using orvanta::LatLonAlt;
using orvanta::flight_test::ned_difference;
namespace ap = orvanta::msgs::autopilot;
namespace topics = orvanta::topics;

// Whether every estimate published since `watch` was called had a valid
// position; the estimator's thread tells it as it publishes.
class ValidityWatch : public orvanta::TopicListener {
public:
    ValidityWatch() : _estimate(topics::attitude_position()) {
        std::lock_guard<orvanta::Mutex> lock(topics::attitude_position()->mutex);
        topics::attitude_position()->add_listener(*this);
    }
    ~ValidityWatch() override {
        std::lock_guard<orvanta::Mutex> lock(topics::attitude_position()->mutex);
        topics::attitude_position()->remove_listener(*this);
    }
    void watch() { _watching = true; }
    bool lost() const { return _lost; }

    void on_topic_update(orvanta::TopicBase&) override {
        ap::attitude_position out;
        if (_estimate.update(out) && _watching && out.valid_pos != 1) {
            _lost = true;
        }
    }

private:
    orvanta::Subscription<orvanta::Topic<ap::attitude_position, 1, 0>> _estimate;
    std::atomic<bool> _watching{false};
    std::atomic<bool> _lost{false};
};

// The four tasks on their threads, and the test as the commander: the status
// and a position setpoint every 100 ms.
struct ThreadedFlight {
    ThreadedFlight() {
        orvanta::set_default_parameters(quad);
        orvanta::set_task_clock(&simulator.clock);
    }
    ~ThreadedFlight() { orvanta::set_task_clock(nullptr); }

    LatLonAlt truth() {
        std::lock_guard<std::mutex> lock(simulator.mutex);
        return quad.position;
    }

    // Starts the tasks and waits up to 15 s for a valid position; whether
    // one came.
    bool start() {
        orvanta::Subscription<orvanta::Topic<ap::attitude_position, 1, 0>> estimate(topics::attitude_position());
        // Whatever an earlier flight of this process left there.
        ap::attitude_position out;
        estimate.update(out);
        simulator.start(0);
        estimator.start(0);
        control.start(0);
        actuator.start(0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (estimate.wait(out, 1000000) && out.valid_pos == 1) {
                home = truth();
                return true;
            }
        }
        return false;
    }

    // `ticks` of 100 ms toward `target`, each followed by `after_tick`.
    void fly(const LatLonAlt& target, int ticks, const std::function<void(int)>& after_tick) {
        for (int tick = 0; tick < ticks; ++tick) {
            orvanta::flight_test::publish_status_and_setpoint(true, target, 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // pacing: the ground's 10 Hz
            after_tick(tick);
        }
    }

    // Each task stops on its next input while the ones upstream still run.
    void stop() {
        orvanta::stop_task(actuator);
        orvanta::stop_task(control);
        orvanta::stop_task(estimator);
        orvanta::stop_task(simulator);
    }

    orvanta::Simulator simulator;
    orvanta::Quadcopter quad{simulator, orvanta::get_mag_declination};
    orvanta::AttPosEstimatorTask estimator{*topics::gyro_report_group(), *topics::accel_report_group()};
    orvanta::MulticopterControlTask control;
    orvanta::VorlanMixer mixer;
    orvanta::Actuator actuator;
    LatLonAlt home{};
};

TEST(FlightThreads, TheTasksHoldFiveMetresAboveHome) {
    ThreadedFlight f;
    f.actuator.add_mixer(f.mixer);
    orvanta::test::ConsoleCapture console;
    double worst = 0.0;
    bool valid = false;
    console.around([&] {
        valid = f.start();
        if (valid) {
            const LatLonAlt target{f.home.lat, f.home.lon, f.home.alt + 5.0f};
            f.fly(target, 120, [&](int tick) {
                if (tick >= 80) {
                    worst = std::max(worst, ned_difference(target, f.truth()).norm());
                }
            });
        }
        f.stop();
    });
    ASSERT_TRUE(valid) << "no valid position within 15 s";
    printf("real threads, 5 m above home: worst error over the last 4 s %.3f m\n", worst);
    EXPECT_LT(worst, 1.0);
    EXPECT_EQ(console.count("topic timeout"), 0u) << console.text();
}

// The simulator's thread is held for 300 ms in flight, as a busy machine
// holds it: the world's clock stands still with it and its sensors go on
// sampling every 4 ms of it, so the estimator sees no gap. Its attitude is
// not started again, every estimate keeps a valid position and the vehicle
// holds.
TEST(FlightThreads, AStalledSimulatorThreadIsNoSensorGap) {
    ThreadedFlight f;
    f.actuator.add_mixer(f.mixer);
    ValidityWatch validity;
    orvanta::test::ConsoleCapture console;
    double worst = 0.0;
    bool valid = false;
    size_t starts_before = 0;
    console.around([&] {
        valid = f.start();
        if (valid) {
            const LatLonAlt target{f.home.lat, f.home.lon, f.home.alt + 5.0f};
            f.fly(target, 80, [](int) {});
            fflush(stdout);
            starts_before = console.count("init attitude");
            validity.watch();
            {
                std::lock_guard<std::mutex> stall(f.simulator.mutex);
                std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the stall itself
            }
            f.fly(target, 40, [&](int) {
                const double error = ned_difference(target, f.truth()).norm();
                worst = std::isfinite(error) ? std::max(worst, error) : INFINITY;
            });
        }
        f.stop();
    });
    ASSERT_TRUE(valid) << "no valid position within 15 s";
    printf("real threads, simulator held 300 ms at 5 m: worst error over the next 4 s %.3f m\n", worst);
    EXPECT_EQ(starts_before, 1u) << console.text();
    EXPECT_EQ(console.count("init attitude"), starts_before) << console.text();
    EXPECT_FALSE(validity.lost());
    EXPECT_LT(worst, 1.0);
    EXPECT_EQ(console.count("topic timeout"), 0u) << console.text();
}

// The estimator's thread is held for 600 ms in flight (its publication
// blocked), as a busy machine holds a thread off while others run: the
// simulated world waits for its answer and makes no step meanwhile, however
// long that is, then goes on in lockstep, and the vehicle holds.
TEST(FlightThreads, TheWorldWaitsForAHeldOffEstimator) {
    ThreadedFlight f;
    f.actuator.add_mixer(f.mixer);
    orvanta::test::ConsoleCapture console;
    double worst = 0.0;
    bool valid = false;
    int64_t steps_while_held = -1;
    size_t timeouts = 0;
    console.around([&] {
        valid = f.start();
        if (valid) {
            const LatLonAlt target{f.home.lat, f.home.lon, f.home.alt + 5.0f};
            f.fly(target, 80, [](int) {});
            const auto next_step = [&] {
                std::lock_guard<std::mutex> lock(f.simulator.mutex);
                return f.simulator.next_step_time();
            };
            {
                std::lock_guard<orvanta::Mutex> hold(topics::attitude_position()->mutex);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a step in flight lands
                const int64_t before = next_step();
                std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the hold
                steps_while_held = (next_step() - before) / orvanta::Simulator::STEP_US;
            }
            f.fly(target, 40, [&](int) {
                const double error = ned_difference(target, f.truth()).norm();
                worst = std::isfinite(error) ? std::max(worst, error) : INFINITY;
            });
            fflush(stdout);
            // Over the hold the world's clock stood still: no task of the
            // flight stack timed out.
            timeouts = console.count("topic timeout");
        }
        f.stop();
    });
    ASSERT_TRUE(valid) << "no valid position within 15 s";
    printf("real threads, estimator held 600 ms at 5 m: %lld steps meanwhile, worst error over the next 4 s %.3f m\n",
           static_cast<long long>(steps_while_held), worst);
    EXPECT_EQ(steps_while_held, 0);
    EXPECT_LT(worst, 1.0);
    EXPECT_EQ(timeouts, 0u) << console.text();
}

}  // namespace
