#pragma once

// A simulator with one quadcopter, stepped by hand on a clock the test
// drives: time_us() reads that clock, so report and topic time stamps are
// the test's own. The flight stack's side (arming, rotor outputs) is
// published by the test.
//
// The gust generator's state and the topics are process-wide: each test
// starts from what the topics hold (SetUp publishes a disarmed vehicle with
// its rotors still) and asks nothing of the generator's sequence. The
// quadcopter's sensors leave the sensors register when the test ends.

#include <cstdint>
#include <initializer_list>

#include <gtest/gtest.h>

#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/tasks/tasks.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"
#include "orvanta/vorlan/simulation/multicopter.h"

namespace orvanta::test {

inline int64_t g_sim_now = 0;
inline int64_t sim_clock() { return g_sim_now; }
// The declination the vehicle is given, in degrees.
inline float g_declination = 0.0f;
inline float test_declination(float, float) { return g_declination; }

class SimulationTest : public ::testing::Test {
protected:
    static constexpr int64_t START = 100000000;
    static constexpr int64_t STEP = 4000;

    void SetUp() override {
        g_sim_now = START;
        set_time_source(sim_clock);
        g_declination = 0.0f;
        // Disarmed, rotors still, whatever an earlier test left on the topics.
        arm(false);
        command({});
    }
    void TearDown() override { set_time_source(nullptr); }

    // Initialises the objects at the current time and makes the first step,
    // which only reads the parameters and the topics.
    void start() {
        simulator.init(g_sim_now);
        simulator.step(g_sim_now);
    }

    // One step `dt` after the last.
    void step(int64_t dt = STEP) {
        g_sim_now += dt;
        simulator.step(g_sim_now);
    }
    void steps(int n, int64_t dt = STEP) {
        for (int i = 0; i < n; ++i) {
            step(dt);
        }
    }

    void arm(bool armed) {
        msgs::autopilot::system_status status;
        status.armed = armed ? 1 : 0;
        topics::system_status()->publish(status);
    }

    void command(std::initializer_list<float> outputs) {
        msgs::autopilot::actuator_outputs msg;
        uint8_t n = 0;
        for (float o : outputs) {
            msg.outputs[n++] = o;
        }
        msg.outputs_num = n;
        topics::actuator_outputs()->publish(msg);
    }

    // Arms and commands the rotors, as the flight stack does after start-up;
    // the step reads both, and the commands act from the next step on.
    void fly(std::initializer_list<float> outputs) {
        arm(true);
        command(outputs);
        step();
    }

    // Puts the vehicle at rest `height` metres above the ground.
    void place_in_air(float height) {
        quad.position.alt = simulator.ground_alt.get() + height;
        quad.velocity.setZero();
        quad.rates.setZero();
    }

    Simulator simulator;
    Quadcopter quad{simulator, test_declination};
};

}  // namespace orvanta::test
