// The program object in the test's own process: its main loop and what it
// registers.
#include <sys/select.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/drivers/devices_register.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/vorlan/flight_test/flight_harness.h"
#include "support/no_new_threads.h"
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

// The component set's members in their order: the ORNet handlers on the
// bridge as the ground's messages meet them, the runner's period, the mixer's
// rotors in the actuator, logging on until the program decides.
TEST(VorlanSimulator, ComponentSetMembersInTheirOrder) {
    VorlanSimulator simulator("vorlan-sim");
    auto& apps = simulator.apps;
    const TaskBase* const kTasks[] = {&apps.estimator, &apps.control, &apps.commander, &apps.runner, &apps.actuator};
    const char* const kTaskNames[] = {"att_pos_estimator", "multicopter_control", "commander", "runner", "actuator"};
    for (size_t i = 0; i < std::size(kTasks); ++i) {
        EXPECT_STREQ(kTasks[i]->name, kTaskNames[i]);
    }
    const ornet::ORNetHandler* const kHandlers[] = {
        &apps.mission_handler,          &apps.gnss_corr_handler,        &apps.vehicle_position_handler,
        &apps.vehicle_info_handler,     &apps.vehicle_status_handler,   &apps.status_text_handler,
        &apps.parameters_handler,       &apps.telemetry_stats_handler,  &apps.camera_status_handler,
        &apps.control_handler,          &apps.imu_data_handler,         &apps.emergency_landing_spot_handler,
        &apps.firmware_config_handler,
    };
    const auto& handlers = apps.ornet_bridge.handlers();
    ASSERT_EQ(handlers.size, std::size(kHandlers));
    for (size_t i = 0; i < handlers.size; ++i) {
        EXPECT_EQ(handlers[i], kHandlers[i]) << i;
    }
    EXPECT_EQ(apps.runner.runner.period, 10000);
    EXPECT_STREQ(apps.runner.name, "runner");
    ASSERT_EQ(apps.actuator.mixers.size, 1u);
    EXPECT_EQ(apps.actuator.mixers[0], &apps.mixer);
    EXPECT_FALSE(apps.actuator.mixers.overflow);
    ASSERT_EQ(apps.mixer.rotors.size, 4u);
    EXPECT_FALSE(apps.mixer.rotors.overflow);
    // Front right, rear right, rear left, front left.
    const float h = 0.70710677f;
    const float kRotors[4][3] = {{-h, h, -1}, {-h, -h, 1}, {h, -h, -1}, {h, h, 1}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(apps.mixer.rotors[i].roll, kRotors[i][0]) << i;
        EXPECT_EQ(apps.mixer.rotors[i].pitch, kRotors[i][1]) << i;
        EXPECT_EQ(apps.mixer.rotors[i].yaw, kRotors[i][2]) << i;
    }
    EXPECT_TRUE(apps.logger_enabled);
    EXPECT_EQ(parameter_list()->storage, &simulator.parameter_storage);
}

// Each member registers its parameters as it is built, once, in order.
TEST(VorlanSimulator, ComponentSetParametersInOrder) {
    const size_t before = parameter_list()->size();
    component_sets::MulticopterApps<VorlanMixer> apps;
    std::vector<std::string> names;
    for (size_t i = before; i < parameter_list()->size(); ++i) {
        names.emplace_back((*parameter_list())[i]->name);
    }
    // Estimator, control (MC_, MCA_, MCP_), commander with its modes,
    // mission executor and follower, then the handlers, mixer and logger.
    const std::vector<std::string> kNames = {
        "EST_VAR_GYRO", "EST_DRIFT_GYRO", "EST_VAR_ACC", "EST_VAR_VEL_UNDEF", "EST_DRIFT_ACC", "EST_ACC_POS_X",
        "EST_ACC_POS_Y", "EST_ACC_POS_Z", "EST_VAR_MAG", "EST_VAR_MAGLESS", "EST_MAG_DECL", "EST_MAG_DECL_A",
        "EST_VAR_BARO", "EST_DRIFT_BARO", "EST_VAR_K_GNSS_H", "EST_VAR_K_GNSS_V", "EST_GNSS_YAW", "EST_GNSS_VEL_EN",
        "EST_GNSS_DIFF_THRESH", "EST_W_MARK_YAW", "EST_K_MARK_H", "EST_K_MARK_V", "EST_K_MARKER_BIAS",
        "EST_CUTOFF_RANGE_UP", "EST_CUTOFF_RANGE_DOWN", "EST_LAND_F1", "EST_LAND_F2", "EST_LAND_ACC", "EST_LAND_ALT",
        "EST_LAND_THR", "EST_LAND_TIME",
        "MC_MAN_ROLL_MAX", "MC_MAN_PITCH_MAX", "MC_MAN_ROLLRATE", "MC_MAN_PITCHRATE", "MC_MAN_YAWRATE",
        "MC_MAN_ROLL_FF", "MC_MAN_PITCH_FF", "MC_MAN_YAW_FF", "MC_MAN_HVEL_MAX", "MC_MAN_VVEL_MAX", "MC_MAN_POS_FF",
        "MC_MAN_THR_MAX", "MC_PITCH_OFFS", "MC_POS_TAKEOFF_TH", "MC_POS_TAKEOFF_I",
        "MCA_OUT_T", "MCA_ROLL_P", "MCA_ROLLRATE_P", "MCA_ROLLRATE_I", "MCA_ROLLRATE_D", "MCA_PITCH_P",
        "MCA_PITCHRATE_P", "MCA_PITCHRATE_I", "MCA_PITCHRATE_D", "MCA_YAW_P", "MCA_YAWRATE_P", "MCA_YAWRATE_I",
        "MCA_YAWRATE_D", "MCA_YAWRATE_MAX",
        "MCP_POS_P", "MCP_VEL_P", "MCP_VEL_I_H", "MCP_VEL_I_V", "MCP_THR_MIN", "MCP_THR_MAX", "MCP_TILT_MAX",
        "MCP_ACC_LIN", "MCP_ALT_GROUND_MIN", "MCP_ALT_GROUND_MAX",
        "SYS_PARAM_ASAVE", "FS_MANUAL_TO", "FS_RTH_TO", "RPM_CHECK_MIN", "RPM_CHECK_MAX", "COM_MARKER_LAT",
        "COM_MARKER_LON", "COM_MARKER_ALT", "TRAJ_ENABLE_MARKER", "MISN_ACC_MAX", "MISN_ALT_INIT", "MISN_V_SPD",
        "RTH_LAND_SPD", "RTH_ALT", "RTH_LAND_ALT", "RTH_H_SPD", "RTH_AUTO_YAW_DIST_M", "FLW_HYST_METERS",
        "FLW_FILT_TS", "FLW_FILT_YAW_TS", "FLW_LOCK",
        "MNT_STR_IMUDATA", "UTC_TIME_FROM_UTM", "MC_MIX_IDLE_THR", "LOG_ALWAYS",
    };
    EXPECT_EQ(names, kNames);
}

// Positive roll, pitch and yaw controls through the vehicle's mixer into the
// simulated quadcopter (SIM_MC_ROT_DIR 1) turn it the positive way about that
// body axis and hardly about the others. A sign error here makes that loop
// unstable in flight.
TEST(VorlanSimulator, MixerAndQuadcopterAgreeOnSigns) {
    const char* const kAxes[] = {"roll", "pitch", "yaw"};
    for (int axis = 0; axis < 3; ++axis) {
        SCOPED_TRACE(kAxes[axis]);
        flight_test::FlightHarness h;
        h.add_actuator();
        float controls[4] = {0.0f, 0.0f, 0.0f, 0.7f};
        h.add_stage([&] {
            msgs::autopilot::actuator_controls c{};
            std::copy(std::begin(controls), std::end(controls), c.controls);
            topics::actuator_controls()->publish(c);
        });
        h.add_periodic(100000,
                       [&](int64_t) { flight_test::publish_status_and_setpoint(true, h.truth().position, 0); });
        ASSERT_TRUE(h.run_until([&] { return h.truth().height > 1.0f; }, 5000000)) << "lifts off";
        const Eigen::Vector3f before = h.truth().rates;
        controls[axis] = 0.1f;
        h.run_for(150000);
        const Eigen::Vector3f turned = h.truth().rates - before;
        EXPECT_GT(turned[axis], 0.05f) << turned.transpose();
        for (int other = 0; other < 3; ++other) {
            if (other != axis) {
                EXPECT_LT(std::fabs(turned[other]), 0.2f * turned[axis]) << turned.transpose();
            }
        }
    }
}

// The program's object with its options open to the test.
struct TestedSimulator : VorlanSimulator {
    TestedSimulator() : VorlanSimulator("vorlan-sim") {}
    cxxopts::ParseResult parse(std::vector<std::string> args) {
        args.insert(args.begin(), "vorlan-sim");
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        return _options.parse(static_cast<int>(argv.size()), argv.data());
    }
};

// The companion host wired into the flight stack: its five handlers follow
// the component set's thirteen on the bridge, and its power-board detector
// reaches the commander, whose error holds arming off while the power board
// reports the battery unlocked.
TEST(VorlanSimulator, CompanionHostWiredIntoTheFlightStack) {
    TestedSimulator simulator;
    const cxxopts::ParseResult result = simulator.parse({"-g", "udp://127.0.0.1:0:127.0.0.1:9"});
    simulator.ornet_devices.start(result);
    simulator.start_vorlan(result);
    ASSERT_NE(simulator.vorlan, nullptr);
    const auto& handlers = simulator.apps.ornet_bridge.handlers();
    ASSERT_EQ(handlers.size, 18u);
    EXPECT_EQ(handlers[12], &simulator.apps.firmware_config_handler);
    EXPECT_EQ(handlers[13], &simulator.vorlan->sync_handler);
    EXPECT_EQ(handlers[17], &simulator.vorlan->vorlan_status_handler);
    Commander& commander = simulator.apps.commander;
    msgs::vorlan::powman_two_status unlocked{};
    unlocked.battery_locked = 0;
    topics::powman_two_status()->publish(unlocked);
    commander.run_cycle(time_us());
    EXPECT_EQ(commander.get_status().error_flags, VorlanErrorDetector::BATTERY_NOT_LOCKED);
    simulator.publish_power_boards();
    commander.run_cycle(time_us());
    EXPECT_EQ(commander.get_status().error_flags, 0u);
    stop_task(simulator.vorlan->camera_control);
}

// A vehicle whose flight logger cannot run (its threads could not be made)
// stays up but does not arm, and says why; without a log directory the
// logger is not asked for.
TEST(VorlanSimulator, AVehicleWhoseLoggerCannotRunDoesNotArm) {
    VorlanSimulator simulator("vorlan-sim");
    auto& apps = simulator.apps;
    Commander& commander = apps.commander;
    Subscription<Topic<msgs::autopilot::status_text, topics::STATUS_TEXT_DEPTH, 0>> texts(topics::status_text(), true);
    {
        test::NoNewThreads no_threads;
        EXPECT_FALSE(apps.logger.start_tasks());
    }
    // The commander cycles from its start on: it has seen the logger before
    // any arm request can come.
    commander.run_cycle(time_us());
    EXPECT_EQ(commander.get_status().error_flags, component_sets::LoggerErrorDetector::LOGGER_NOT_RUNNING);
    msgs::autopilot::system_command arm{};
    arm.command = 3;
    arm.param0 = 1;
    arm.param1 = 42;
    topics::system_command()->publish(arm);
    commander.run_cycle(time_us());
    EXPECT_EQ(commander.get_status().armed, 0);
    std::vector<std::string> said;
    msgs::autopilot::status_text text;
    while (texts.update(text)) {
        // The modes' own texts aside.
        if (std::string(text.text).rfind("Mode: ", 0) != 0) {
            said.emplace_back(text.text);
        }
    }
    EXPECT_EQ(said, (std::vector<std::string>{"Flight logger not running: arming refused",
                                              "ARMING FAILED: error flags are not zero!"}));

    apps.logger_enabled = false;
    commander.run_cycle(time_us());
    EXPECT_EQ(commander.get_status().error_flags, 0u);
    topics::system_command()->publish(arm);
    commander.run_cycle(time_us());
    EXPECT_EQ(commander.get_status().armed, 1);
}

}  // namespace
}  // namespace orvanta
