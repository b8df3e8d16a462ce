#include <gtest/gtest.h>

#include "orvanta/vorlan/flight_test/test/commanded_flight.h"

// Calibrations under the commander with the simulated sensors, which always
// report a finished calibration.

namespace orvanta::flight_test {
namespace {

TEST(FlightCalibration, CommandFinishesInTheCycleThatStartedIt) {
    CommandedFlight f;
    const size_t start = f.h.status_texts().size();
    f.command(2, 1, -1);
    // The run stops right after the commander's cycle that said it.
    ASSERT_TRUE(f.run_until_said("gyro calibration started", 100000, start));
    EXPECT_EQ(f.texts_since(start), (std::vector<std::string>{"gyro calibration started", "gyro calibration finished",
                                                             "save parameters"}));
    EXPECT_EQ(f.commander().get_status().calibration_step, 0);
}

TEST(FlightCalibration, GestureStartsOneThatFinishesInTheNextCycle) {
    CommandedFlight f;
    // The local radio: only its sticks make gestures.
    Topic<ap::manual_control, 1, 0> radio{*topics::manual_control_group(), 0, 0};
    ap::manual_control sticks{};
    sticks.controls[0] = 0.9f;
    sticks.controls[1] = -0.9f;
    sticks.controls[2] = -0.9f;
    sticks.controls[3] = -0.9f;
    f.h.add_periodic(50000, [&](int64_t) { radio.publish(sticks); });
    f.h.run_for(200000);  // "Manual control signal regained"
    const size_t start = f.h.status_texts().size();
    ASSERT_TRUE(f.run_until_said("accel calibration started", 3500000, start));
    EXPECT_EQ(f.texts_since(start), std::vector<std::string>{"accel calibration started"});
    EXPECT_EQ(f.commander().get_status().calibration_sensor_type, 2);
    sticks.controls[0] = sticks.controls[1] = sticks.controls[2] = sticks.controls[3] = 0.0f;
    // The commander's next cycle, at the first step of its time (8 or 12 ms
    // on).
    f.h.run_for(FlightHarness::COMMANDER_PERIOD_US + FlightHarness::SIMULATOR_PERIOD_US);
    EXPECT_EQ(f.texts_since(start), (std::vector<std::string>{"accel calibration started",
                                                             "accel calibration finished", "save parameters"}));
    EXPECT_EQ(f.commander().get_status().calibration_step, 0);
    EXPECT_FALSE(f.armed());
}

}  // namespace
}  // namespace orvanta::flight_test
