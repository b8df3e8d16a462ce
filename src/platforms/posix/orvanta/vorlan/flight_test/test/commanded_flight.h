#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/commander/commander.h"
#include "orvanta/commander/test/quiet_topics.h"
#include "orvanta/vorlan/flight_test/flight_harness.h"

// The whole flight stack in the harness: estimator, control, actuator and
// the commander. The test plays the power board (POWMAN_TWO_STATUS every
// 0.5 s, battery locked) and, when `pilot` is set, the ground's manual
// control as the vehicle's ground handler publishes it: member id 11,
// priority 11, source 1, switches 0, every 50 ms.
namespace orvanta::flight_test {

namespace ap = msgs::autopilot;

// Degrees per radian: the messages carry degrees, the harness radians.
constexpr double kDeg = 57.29577951308232;

struct CommandedFlight {
    CommandedFlight() {
        h.add_estimator();
        h.add_control();
        h.add_actuator();
        // What earlier flights left on the commands and missions is not
        // this commander's to act on.
        commander_test::QuietTopics quiet;
        Commander& c = h.add_commander();
        c.add_error_detector(power);
        h.add_periodic(500000, [](int64_t) {
            msgs::vorlan::powman_two_status msg;
            msg.battery_locked = 1;
            topics::powman_two_status()->publish(msg);
        });
        manual.source = 1;
        h.add_periodic(50000, [this](int64_t) {
            if (pilot) {
                ground.publish(manual);
            }
        });
        EXPECT_TRUE(h.run_until([&] { return h.attitude_position().valid_pos == 1; }, 8000000));
        h.run_for(1000000);
        home = h.truth().position;
    }

    Commander& commander() { return *h.commander; }
    MulticopterModesModel::Mode mode() { return commander().multicopterModesModel().get_mode(); }
    bool armed() { return commander().get_status().armed != 0; }

    void command(uint8_t cmd, int32_t param0 = 0, int32_t param1 = 0) {
        ap::system_command msg;
        msg.command = cmd;
        msg.param0 = param0;
        msg.param1 = param1;
        topics::system_command()->publish(msg);
    }
    // Texts from index `from` on.
    std::vector<std::string> texts_since(size_t from) const {
        const auto& all = h.status_texts();
        return std::vector<std::string>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
    }
    bool said(const std::string& text, size_t from = 0) const {
        const auto t = texts_since(from);
        return std::find(t.begin(), t.end(), text) != t.end();
    }
    // Runs until `text` is published (after index `from`); whether it was.
    bool run_until_said(const std::string& text, int64_t limit_us, size_t from = 0) {
        return h.run_until([&] { return said(text, from); }, limit_us);
    }
    // Arms on the ground and takes off in POSCTL with the throttle stick up
    // for `climb_us`, then centres the sticks.
    void take_off(int64_t climb_us) {
        pilot = true;
        command(3, 1, 5);
        h.run_for(200000);
        ASSERT_TRUE(armed());
        command(4, 3);
        manual.controls[3] = 0.9f;
        h.run_for(climb_us);
        manual.controls[3] = 0.0f;
    }
    double height() const { return static_cast<double>(h.truth().position.alt) - home.alt; }
    // Flies on for `duration_us` and gives the farthest the vehicle got from
    // where it was at the start, in metres.
    double worst_drift(int64_t duration_us) {
        const LatLonAlt hold = h.truth().position;
        double worst = 0;
        h.run_until(
            [&] {
                worst = std::max(worst, ned_difference(hold, h.truth().position).norm());
                return false;
            },
            duration_us);
        return worst;
    }

    FlightHarness h;
    VorlanErrorDetector power;
    Topic<ap::manual_control, 1, 0> ground{*topics::manual_control_group(), 11, 11};
    ap::manual_control manual{};
    bool pilot = false;
    LatLonAlt home{};
};

}  // namespace orvanta::flight_test
