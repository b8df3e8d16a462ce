#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/msgs/ornet.h"
#include "orvanta/vorlan/flight_test/test/commanded_flight.h"
#include "orvanta/vorlan/telemetry/telemetry_handlers.h"
#include "orvanta/vorlan/test_support/vehicle_ornet_rig.h"
#include "support/capture_stdout.h"

// Flights under the commander: arming, a take-off by the pilot in position
// hold, a descent to the ground, and the failsafes.

namespace orvanta::flight_test {
namespace {

using Mode = MulticopterModesModel::Mode;

// The ground's end of the vehicle's status texts: the vehicle's handler on a
// rig that turns with the flight.
struct GroundTexts {
    explicit GroundTexts(CommandedFlight& f) {
        f.h.add_periodic(vorlan_test::VehicleOrnetRig::STEP_US, [this](int64_t now) {
            rig.now = now - vorlan_test::VehicleOrnetRig::STEP_US;
            rig.turn();
        });
    }
    size_t count() const { return rig.ground.data(msgs::ornet::status_text::ID).size(); }
    // The texts received, from the `from`th on.
    std::vector<std::string> received(size_t from = 0) const {
        std::vector<std::string> out;
        const auto records = rig.ground.data(msgs::ornet::status_text::ID);
        for (size_t i = from; i < records.size(); ++i) {
            const ground_peer::Bytes& p = records[i].payload;
            EXPECT_EQ(p.size(), 73u);
            if (p.size() == 73u) {
                out.emplace_back(reinterpret_cast<const char*>(&p[9]),
                                 strnlen(reinterpret_cast<const char*>(&p[9]), 64));
            }
        }
        return out;
    }

    vorlan_test::VehicleOrnetRig rig;
    ornet::StatusTextHandler texts{rig.bridge};
};

TEST(FlightCommander, TakeOffHoldAndDescend) {
    CommandedFlight f;
    const size_t start = f.h.status_texts().size();
    f.pilot = true;
    f.command(3, 1, 5);
    f.h.run_for(200000);
    const std::vector<std::string> armed{"Home position set", "ARMED", "Mode: NONE"};
    auto texts = f.texts_since(start);
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(texts.end() - 3, texts.end()), armed);

    f.command(4, 3);
    f.manual.controls[3] = 0.9f;
    f.h.run_for(4000000);
    EXPECT_EQ(f.mode(), Mode::POSCTL);
    EXPECT_GT(f.height(), 3.0) << "climbing on the throttle";
    f.manual.controls[3] = 0.0f;
    f.h.run_for(5000000);
    const LatLonAlt hold = f.h.truth().position;
    double vertical = 0;
    double horizontal = 0;
    f.h.run_until(
        [&] {
            const Eigen::Vector3d e = ned_difference(hold, f.h.truth().position);
            vertical = std::max(vertical, std::fabs(e.z()));
            horizontal = std::max(horizontal, e.head<2>().norm());
            return false;
        },
        20000000);
    printf("POSCTL hold at %.1f m for 20 s: vertical %.3f m, horizontal %.3f m\n",
           static_cast<double>(hold.alt) - f.home.alt, vertical, horizontal);
    EXPECT_LT(vertical, 0.5);
    EXPECT_LT(horizontal, 1.0);

    const size_t descend = f.h.status_texts().size();
    f.command(4, 5);
    ASSERT_TRUE(f.run_until_said("DISARMED", 60000000, descend));
    EXPECT_TRUE(f.said("Mode: DESCEND", descend));
    EXPECT_TRUE(f.said("Landed state: ON GROUND", descend));
    EXPECT_LT(f.height(), 0.3);
    printf("descended in %.1f s\n", static_cast<double>(f.h.elapsed()) * 1e-6);
}

TEST(FlightCommander, NoManualControlOnTheGroundDisarms) {
    CommandedFlight f;
    set_parameter("FS_RTH_TO", 5.0f);
    const size_t start = f.h.status_texts().size();
    f.command(3, 1, 5);
    ASSERT_TRUE(f.run_until_said("RTH: already on ground, disarm", 6000000, start));
    EXPECT_FALSE(f.armed());
    const auto texts = f.texts_since(start);
    const auto failsafe = std::find(texts.begin(), texts.end(), "No manual control for 5.0s, failsafe activated");
    ASSERT_NE(failsafe, texts.end());
    EXPECT_EQ(*(failsafe + 1), "DISARMED");
    EXPECT_EQ(*(failsafe + 2), "RTH: already on ground, disarm");
}

TEST(FlightCommander, MissionWithoutAMissionHoldsThenReturns) {
    CommandedFlight f;
    set_parameter("FS_RTH_TO", 15.0f);
    f.take_off(4000000);
    f.h.run_for(3000000);
    const size_t start = f.h.status_texts().size();
    f.command(4, 8);
    f.h.run_for(100000);
    EXPECT_EQ(f.mode(), Mode::MISSION);
    EXPECT_TRUE(f.said("MISSION: no mission running, hold position", start));
    f.h.run_for(2000000);
    const double worst = f.worst_drift(10000000);
    printf("MISSION without a mission: held within %.3f m for 10 s\n", worst);
    EXPECT_LT(worst, 1.0);
    EXPECT_FALSE(f.said("No commands for 15.0s, failsafe activated", start));
    ASSERT_TRUE(f.run_until_said("No commands for 15.0s, failsafe activated", 3500000, start));
    f.h.run_for(100000);
    EXPECT_EQ(f.mode(), Mode::RTH);
}

// The pilot's link goes quiet in the air: the failsafe's burst of texts
// reaches the ground whole, in order, its reason first, each text as a
// status_text of its own. The vehicle's bridge runs beside the flight on the
// same clock, turned every 10 ms as the runner turns it.
TEST(FlightCommander, AFailsafeInTheAirReachesTheGroundWithItsReason) {
    CommandedFlight f;
    GroundTexts ground(f);
    set_parameter("FS_RTH_TO", 3.0f);
    f.take_off(4000000);
    f.h.run_for(3000000);
    ASSERT_EQ(f.mode(), Mode::POSCTL);
    ASSERT_GT(f.height(), 3.0);
    // Whatever the handler still had to say about the take-off goes first.
    f.h.run_for(2000000);

    const size_t start = f.h.status_texts().size();
    const size_t ground_start = ground.count();
    f.pilot = false;
    ASSERT_TRUE(f.run_until_said("No manual control for 3.0s, failsafe activated", 5000000, start));
    EXPECT_GT(f.height(), 1.0) << "the failsafe fired in the air";
    f.h.run_for(1000000);
    std::vector<std::string> issued;
    for (const std::string& text : f.texts_since(start)) {
        issued.push_back(text.substr(0, 64));
    }
    // Texts issued just now are on their way.
    f.h.run_for(500000);
    std::vector<std::string> received = ground.received(ground_start);
    received.resize(std::min(received.size(), issued.size()));
    EXPECT_EQ(received, issued);
    EXPECT_NE(std::find(received.begin(), received.end(), "No manual control for 3.0s, failsafe activated"),
              received.end());
}

// Hovering about 15 m up, the whole program is stopped three times for 2 s
// (SIGSTOP, then SIGCONT). The world's clock, which the actuator's wait for
// controls reads, stands still through each stop: the wait does not run out,
// the motors keep their outputs, and the vehicle holds its height and its
// position estimate.
TEST(FlightCommander, StopsWhileHoveringCostNoHeight) {
    CommandedFlight f;
    f.take_off(0);
    f.manual.controls[3] = 0.9f;
    ASSERT_TRUE(f.h.run_until([&] { return f.height() > 14.0; }, 20000000));
    f.manual.controls[3] = 0.0f;
    Subscription<Topic<ap::actuator_outputs, 1, 0>> outputs(topics::actuator_outputs());
    const size_t start = f.h.status_texts().size();
    for (int stop = 0; stop < 3; ++stop) {
        SCOPED_TRACE(stop);
        f.h.run_for(5000000);
        ap::actuator_outputs out;
        while (outputs.update(out)) {
        }
        const double before = f.height();
        f.h.stop_process(2000000);
        double lowest = before;
        float weakest = 1.0f;
        f.h.run_until(
            [&] {
                lowest = std::min(lowest, f.height());
                while (outputs.update(out)) {
                    weakest = std::min(weakest, *std::min_element(out.outputs, out.outputs + 4));
                }
                return false;
            },
            5000000);
        printf("2 s stop at %.1f m: lost %.2f m, weakest output %.3f\n", before, before - lowest,
               static_cast<double>(weakest));
        EXPECT_LT(before - lowest, 3.0);
        EXPECT_GT(weakest, 0.2f) << "the motors were stopped";
    }
    EXPECT_EQ(f.mode(), Mode::POSCTL);
    EXPECT_FALSE(f.said("Position estimate lost", start));
}

// In position hold about 15 m up, the vehicle is carried off where the
// estimate does not follow it (the truth moved by hand): a fix farther off
// than the estimate's own bound and the fix's accuracy allow (8.1 m
// horizontally, 10.8 m vertically with the simulated receiver) loses the
// position estimate, and the ground hears so; the position then starts
// again from the next fix and is regained where the vehicle is. A smaller
// disagreement is followed without a loss.
TEST(FlightCommander, AnEstimateFarFromTheFixesIsLostAndTheGroundHearsIt) {
    const struct {
        const char* what;
        double north, up;  // metres the vehicle is carried
        bool lost;
    } kCases[] = {
        {"20 m north", 20, 0, true},
        {"12 m up", 0, 12, true},
        {"6 m north: followed", 6, 0, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        CommandedFlight f;
        GroundTexts ground(f);
        f.take_off(0);
        f.manual.controls[3] = 0.9f;
        ASSERT_TRUE(f.h.run_until([&] { return f.height() > 14.0; }, 20000000));
        f.manual.controls[3] = 0.0f;
        f.h.run_for(5000000);
        ASSERT_EQ(f.mode(), Mode::POSCTL);
        const size_t start = f.h.status_texts().size();
        const size_t heard = ground.count();

        f.h.quad.position.lat += c.north / 6371000.0;
        f.h.quad.position.alt += static_cast<float>(c.up);
        const bool lost = f.run_until_said("Position estimate lost", 2000000, start);
        EXPECT_EQ(lost, c.lost);
        if (!lost) {
            continue;
        }
        // Started again from the next fix, where the vehicle is.
        ASSERT_TRUE(f.run_until_said("Position estimate regained", 1000000, start));
        const ap::attitude_position& e = f.h.attitude_position();
        const LatLonAlt estimate{e.lat / 57.29577951308232, e.lon / 57.29577951308232, e.alt_el};
        const double off = ned_difference(f.h.truth().position, estimate).norm();
        printf("carried %.0f m north, %.0f m up: regained %.2f m from the truth\n", c.north, c.up, off);
        EXPECT_LT(off, 1.0);
        f.h.run_for(1000000);
        const std::vector<std::string> texts = ground.received(heard);
        EXPECT_NE(std::find(texts.begin(), texts.end(), "Position estimate lost"), texts.end());
        EXPECT_NE(std::find(texts.begin(), texts.end(), "Position estimate regained"), texts.end());
    }
}

// The whole program stopped for 20 s while it climbs (SIGSTOP, then
// SIGCONT): the world's clock stands still through the stop, and the flight
// stack's with it; then the world makes the 20 s up in steps back to back,
// each answered, and keeps the machine's time again. The vehicle climbs on
// from where it was, as if nothing had been: no jump, the estimator keeps
// its attitude and its position, and the climb goes on under control.
TEST(FlightCommander, AStoppedProgramInTheAirIsNoJump) {
    CommandedFlight f;
    GroundTexts ground(f);
    f.take_off(4000000);
    // Stopped while it climbs.
    f.manual.controls[3] = 0.9f;
    f.h.run_for(1000000);
    ASSERT_GT(f.height(), 3.0);
    const float climb = -f.h.truth().velocity.z();
    ASSERT_GT(climb, 1.0f) << "climbing when stopped";

    orvanta::test::ConsoleCapture console;
    const size_t heard_before = ground.count();
    const double before = f.height();
    const int64_t world_before = f.h.now();
    const int64_t machine_before = f.h.machine_now();
    bool lost_in_air = false;
    int64_t world_stood = 0;
    int64_t world_across = 0;
    int64_t machine_across = 0;
    double estimate_off = 0.0;
    double lowest = before;
    console.around([&] {
        f.h.stop_process(20000000);
        world_stood = f.h.now() - world_before;
        f.h.run_for(FlightHarness::SIMULATOR_PERIOD_US);
        world_across = f.h.now() - world_before;
        machine_across = f.h.machine_now() - machine_before;
        const ap::attitude_position& e = f.h.attitude_position();
        estimate_off = std::fabs(static_cast<double>(e.alt_el) - static_cast<double>(f.h.truth().position.alt));
        f.manual.controls[3] = 0.0f;
        f.h.run_until(
            [&] {
                lost_in_air = lost_in_air || f.h.attitude_position().valid_pos == 0;
                lowest = std::min(lowest, f.height());
                return false;
            },
            8000000);
    });
    printf("climbing at %.2f m/s, %.2f m higher after the stop made up, estimate %.3f m off\n",
           static_cast<double>(climb), f.height() - before, estimate_off);
    EXPECT_EQ(world_stood, 0) << "the world's clock went on through the stop";
    EXPECT_GE(world_across, 20000000) << "the stop not made up";
    EXPECT_LT(machine_across - world_across, FlightHarness::SIMULATOR_PERIOD_US) << "the stop not made up";
    EXPECT_LT(estimate_off, 0.3);
    EXPECT_GT(lowest, before - 0.5) << "fell";
    EXPECT_FALSE(lost_in_air);
    EXPECT_EQ(console.count("init attitude"), 0u) << console.text();
    EXPECT_EQ(f.mode(), Mode::POSCTL);
    const std::vector<std::string> heard = ground.received(heard_before);
    EXPECT_EQ(std::find(heard.begin(), heard.end(), "Position estimate lost"), heard.end());
}

}  // namespace
}  // namespace orvanta::flight_test
