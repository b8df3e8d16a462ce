// The program object in the test's own process: its main loop and what it
// registers.
#include <sys/select.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/drivers/devices_register.h"
#include "orvanta/topics/subscription.h"
#include "vorlan_simulator.h"

namespace orvanta {
namespace {

std::vector<long> g_waits;
int recording_select(int, fd_set*, fd_set*, fd_set*, timeval* wait) {
    g_waits.push_back(wait != nullptr ? wait->tv_sec * 1000000L + wait->tv_usec : -1);
    return 0;
}

// Each turn waits half a second, then reports the two power boards; both
// boards are in the devices register with a 2 s time-out.
TEST(VorlanSimulator, MainLoopReportsThePowerBoards) {
    VorlanSimulator simulator("vorlan-sim");
    simulator.main_processor.select_fn = recording_select;
    Subscription<Topic<msgs::vorlan::powman_one_status, 1, 0>> one(topics::powman_one_status());
    Subscription<Topic<msgs::vorlan::powman_two_status, 1, 0>> two(topics::powman_two_status());
    for (int i = 0; i < 2; ++i) {
        simulator.main_loop_turn();
        msgs::vorlan::powman_one_status o;
        msgs::vorlan::powman_two_status t;
        ASSERT_TRUE(one.update(o));
        ASSERT_TRUE(two.update(t));
        EXPECT_EQ(o.voltage_connected, 24.0f);
        EXPECT_EQ(t.battery_locked, 1);
        EXPECT_EQ(t.door_switch_counter, 0);
    }
    EXPECT_EQ(g_waits, (std::vector<long>{500000, 500000}));

    const ArrayList<drivers::DevicesRegister::Entry>& devices = drivers::DevicesRegister::devices();
    ASSERT_EQ(devices.size, 2u);
    EXPECT_STREQ(devices[0].name, "PowMan1_sim");
    EXPECT_EQ(devices[0].topic, topics::powman_one_status());
    EXPECT_STREQ(devices[1].name, "PowMan2_sim");
    EXPECT_EQ(devices[1].topic, topics::powman_two_status());
    EXPECT_EQ(devices[1].timeout_us, 2000000);
}

// The component set as start-up needs it now: its handlers on the bridge in
// their order, the runner's period, logging on until the program decides.
TEST(VorlanSimulator, ComponentSetShell) {
    VorlanSimulator simulator("vorlan-sim");
    const auto& handlers = simulator.apps.ornet_bridge.handlers();
    ASSERT_EQ(handlers.size, 2u);
    EXPECT_EQ(handlers[0], &simulator.apps.parameters_handler);
    EXPECT_EQ(handlers[1], &simulator.apps.firmware_config_handler);
    EXPECT_EQ(simulator.apps.runner.runner.period, 10000);
    EXPECT_STREQ(simulator.apps.runner.name, "runner");
    EXPECT_TRUE(simulator.apps.logger_enabled);
    EXPECT_EQ(parameter_list()->storage, &simulator.parameter_storage);
}

}  // namespace
}  // namespace orvanta
