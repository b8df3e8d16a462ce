#include <cmath>
#include <cstdio>

#include <gtest/gtest.h>

#include "support/capture_stdout.h"
#include "orvanta/vorlan/flight_test/flight_harness.h"
#include "orvanta/vorlan/flight_test/test/commanded_flight.h"

// Closed-loop flights of the estimator, the control cascade and the actuator
// on the simulated quadcopter, without the commander: the test publishes the
// status and a position setpoint (mode 5) every 100 ms, as the commander
// would.

namespace {

using orvanta::LatLonAlt;
using orvanta::flight_test::FlightHarness;
using orvanta::flight_test::ned_difference;
using orvanta::flight_test::publish_status_and_setpoint;
using orvanta::flight_test::set_parameter;
namespace ap = orvanta::msgs::autopilot;
namespace topics = orvanta::topics;

using orvanta::flight_test::kDeg;

struct ClosedLoop {
    ClosedLoop() {
        h.add_estimator();
        h.add_control();
        h.add_actuator();
        EXPECT_TRUE(h.run_until([&] { return h.attitude_position().valid_pos == 1; }, 8000000));
        home = h.truth().position;
        target = LatLonAlt{home.lat, home.lon, home.alt};
        h.add_periodic(100000, [&](int64_t) { publish_status_and_setpoint(armed, target, 5); });
    }

    // The truth's offset from the target, NED.
    Eigen::Vector3d error() const { return ned_difference(target, h.truth().position); }
    double tilt_deg() const {
        const float r22 = h.truth().attitude.toRotationMatrix()(2, 2);
        return std::acos(std::fmin(1.0f, r22)) * kDeg;
    }

    FlightHarness h;
    LatLonAlt home{};
    LatLonAlt target{};
    bool armed = true;
};

struct Extremes {
    double vertical = 0, horizontal = 0, tilt = 0;
    void take(const ClosedLoop& f) {
        const Eigen::Vector3d e = f.error();
        vertical = std::max(vertical, std::fabs(e.z()));
        horizontal = std::max(horizontal, e.head<2>().norm());
        tilt = std::max(tilt, f.tilt_deg());
    }
};

Extremes watch(ClosedLoop& f, int64_t us) {
    Extremes x;
    f.h.run_until(
        [&] {
            x.take(f);
            return false;
        },
        us);
    return x;
}

TEST(FlightControl, FromTheGroundToTenMetresAboveHome) {
    ClosedLoop f;
    f.target.alt = f.home.alt + 10.0f;
    f.h.run_for(15000000);
    const Extremes x = watch(f, 20000000);
    printf("hold 10 m above home for 20 s: vertical %.3f m, horizontal %.3f m, tilt %.2f deg\n", x.vertical,
           x.horizontal, x.tilt);
    EXPECT_LT(x.vertical, 0.5);
    EXPECT_LT(x.horizontal, 1.0);
    EXPECT_LT(x.tilt, 5.0);
}

TEST(FlightControl, AStepOfTwentyMetresNorth) {
    ClosedLoop f;
    f.target.alt = f.home.alt + 10.0f;
    f.h.run_for(15000000);
    f.target.lat = f.home.lat + 20.0 / 6371000.0;
    double overshoot = 0.0;
    f.h.run_until(
        [&] {
            overshoot = std::max(overshoot, f.error().x());
            return false;
        },
        15000000);
    const Eigen::Vector3d e = f.error();
    printf("20 m north after 15 s: error %.3f m, overshoot %.3f m\n", e.norm(), overshoot);
    EXPECT_LT(e.norm(), 1.0);
    EXPECT_LT(overshoot, 2.0);
}

TEST(FlightControl, HoldsAgainstWindAndGusts) {
    ClosedLoop f;
    set_parameter("SIM_WIND_SPEED", 5.0f);
    set_parameter("SIM_WIND_DIR", 90.0f);
    set_parameter("SIM_WIND_GUST", 1.0f);
    f.target.alt = f.home.alt + 10.0f;
    f.h.run_for(15000000);
    const Extremes x = watch(f, 20000000);
    printf("wind 5 m/s from 90 deg, gusts 1 m/s: vertical %.3f m, horizontal %.3f m, tilt %.2f deg\n", x.vertical,
           x.horizontal, x.tilt);
    EXPECT_LT(x.vertical, 1.0);
    EXPECT_LT(x.horizontal, 2.0);
}

// The simulator wakes 300 ms late in flight, as on a busy machine: the
// world's clock waits with it, then makes the time up, and the sensors
// sample every 4 ms of it, so the estimator sees no gap. Its attitude is not started again, the
// position stays valid and the vehicle holds.
TEST(FlightControl, ASimulatorWakingLateInFlightIsNoSensorGap) {
    ClosedLoop f;
    f.target.alt = f.home.alt + 10.0f;
    f.h.run_for(15000000);
    orvanta::test::ConsoleCapture console;
    Extremes x;
    int64_t invalid_since_us = -1;
    console.around([&] {
        f.h.pause_simulator(300000);
        f.h.run_until(
            [&] {
                x.take(f);
                if (invalid_since_us < 0 && f.h.attitude_position().valid_pos != 1) {
                    invalid_since_us = f.h.elapsed();
                }
                return false;
            },
            5000000);
    });
    printf("simulator 300 ms late at 10 m: vertical %.3f m, horizontal %.3f m, tilt %.2f deg\n", x.vertical,
           x.horizontal, x.tilt);
    EXPECT_EQ(console.count("init attitude"), 0u) << console.text();
    EXPECT_EQ(invalid_since_us, -1) << "the position was lost";
    EXPECT_TRUE(std::isfinite(f.error().norm()));
    EXPECT_LT(x.vertical, 0.5);
    EXPECT_LT(x.horizontal, 1.0);
    EXPECT_LT(x.tilt, 5.0);
}

// Flying north at speed, the whole program is stopped for 16 ms or for 2 s,
// which the simulator makes up at once in a burst of steps that the flight
// stack answers one by one. Either way the estimator comes out of it where
// the vehicle is.
TEST(FlightControl, TheEstimateFollowsABurstOfMadeUpSamples) {
    const struct {
        const char* what;
        int64_t stop_us;
    } kCases[] = {
        {"16 ms stop", 16000},
        {"2 s stop", 2000000},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        ClosedLoop f;
        f.target.alt = f.home.alt + 15.0f;
        f.h.run_for(15000000);
        f.target.lat = f.home.lat + 200.0 / 6371000.0;
        f.h.run_for(5000000);
        const float speed = f.h.truth().velocity.head<2>().norm();
        ASSERT_GT(speed, 3.0f);

        f.h.stop_process(c.stop_us);
        f.h.run_for(FlightHarness::SIMULATOR_PERIOD_US);
        const ap::attitude_position& e = f.h.attitude_position();
        const LatLonAlt estimate{e.lat / kDeg, e.lon / kDeg, e.alt_el};
        const Eigen::Vector3d off = ned_difference(f.h.truth().position, estimate);
        const Eigen::Vector3f truth_velocity = f.h.truth().velocity;
        const float velocity_off = (Eigen::Vector3f(e.vel[0], e.vel[1], e.vel[2]) - truth_velocity).norm();
        printf("after a %s at %.1f m/s: estimate off by %.3f m, %.3f m/s\n", c.what, static_cast<double>(speed),
               off.norm(), static_cast<double>(velocity_off));
        EXPECT_EQ(e.valid_pos, 1);
        EXPECT_LT(off.norm(), 0.3);
        EXPECT_LT(velocity_off, 0.2f);
    }
}

TEST(FlightControl, DisarmingStopsEveryOutputWithinHalfASecond) {
    ClosedLoop f;
    f.target.alt = f.home.alt + 10.0f;
    f.h.run_for(10000000);
    orvanta::Subscription<orvanta::Topic<ap::actuator_outputs, 1, 0>> outputs(topics::actuator_outputs());
    ap::actuator_outputs out;
    ASSERT_TRUE(outputs.update(out));
    ASSERT_GT(out.outputs[0], 0.1f);
    f.armed = false;
    const int64_t start = f.h.elapsed();
    const bool stopped = f.h.run_until(
        [&] {
            outputs.update(out);
            for (uint8_t i = 0; i < out.outputs_num; ++i) {
                if (out.outputs[i] != 0.0f) {
                    return false;
                }
            }
            return true;
        },
        500000);
    printf("outputs at 0 %.3f s after disarming\n", static_cast<double>(f.h.elapsed() - start) * 1e-6);
    EXPECT_TRUE(stopped);
}

}  // namespace
