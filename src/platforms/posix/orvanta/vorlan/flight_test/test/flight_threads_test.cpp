#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "orvanta/att_pos_estimator/att_pos_estimator.h"
#include "orvanta/att_pos_estimator/test/console_capture.h"
#include "orvanta/geo_mag/geo_mag.h"
#include "orvanta/mixer/actuator.h"
#include "orvanta/multicopter_control/multicopter_control.h"
#include "orvanta/vorlan/flight_test/flight_harness.h"
#include "orvanta/vorlan/simulation/default_parameters.h"
#include "orvanta/vorlan/simulation/multicopter.h"

// The flight stack as the program runs it: the simulator, the estimator, the
// control and the actuator each on its own thread through its own run loop,
// on the real clock. The test plays the commander at 10 Hz.

namespace {

using orvanta::LatLonAlt;
using orvanta::flight_test::ned_difference;
namespace ap = orvanta::msgs::autopilot;
namespace topics = orvanta::topics;

TEST(FlightThreads, TheTasksHoldFiveMetresAboveHome) {
    orvanta::Simulator simulator;
    orvanta::Quadcopter quad(simulator, orvanta::get_mag_declination);
    orvanta::set_default_parameters(quad);
    auto& accel = *topics::accel_report_group();
    auto& gyro = *topics::gyro_report_group();
    orvanta::AttPosEstimatorTask estimator(gyro, accel);
    orvanta::MulticopterControlTask control;
    orvanta::VorlanMixer mixer;
    orvanta::Actuator actuator;
    actuator.add_mixer(mixer);
    orvanta::Subscription<orvanta::Topic<ap::attitude_position, 1, 0>> estimate(topics::attitude_position());

    auto truth = [&] {
        std::lock_guard<std::mutex> lock(simulator.mutex);
        return quad.position;
    };
    estimator_test::ConsoleCapture console;
    double worst = 0.0;
    bool valid = false;
    console.around([&] {
        simulator.start(0);
        estimator.start(0);
        control.start(0);
        actuator.start(0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        ap::attitude_position out;
        while (!valid && std::chrono::steady_clock::now() < deadline) {
            valid = estimate.wait(out, 1000000) && out.valid_pos == 1;
        }
        if (!valid) {
            return;
        }
        const LatLonAlt home = truth();
        const LatLonAlt target{home.lat, home.lon, home.alt + 5.0f};
        for (int tick = 0; tick < 120; ++tick) {
            orvanta::flight_test::publish_status_and_setpoint(true, target, 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (tick >= 80) {
                worst = std::max(worst, ned_difference(target, truth()).norm());
            }
        }
        // Each task stops on its next input while the ones upstream still run.
        orvanta::stop_task(actuator);
        orvanta::stop_task(control);
        orvanta::stop_task(estimator);
        orvanta::stop_task(simulator);
    });
    ASSERT_TRUE(valid) << "no valid position within 15 s";
    printf("real threads, 5 m above home: worst error over the last 4 s %.3f m\n", worst);
    EXPECT_LT(worst, 1.0);
    EXPECT_EQ(console.count("topic timeout"), 0u) << console.text();
}

}  // namespace
