/*
 * Runs the whole commander cycle by cycle and checks what comes out: status, texts, light states,
 * LED messages and actuator controls. Each test builds its own rig, sets sticks, commands or
 * sensor reports, and then runs cycles, since an input takes effect in the cycle after it. Topics
 * and parameters outlive a rig, so the fixture drains old messages and a test that changes a
 * parameter puts it back. Many checks sit on the exact cycle in which something must or must not
 * yet happen, so the cycle counts are part of what is tested.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/commander/test/commander_rig.h"

// The commander's manual-interaction features through its cycle: the status
// light and buzzer, the supervision of sensor calibrations, the stick
// gestures and the ESC calibration. The pilot is a local radio (source 0)
// unless a test says otherwise.

namespace orvanta::commander_test {
namespace {

using Event = EventNotificator::Event;
using GyroMember = Topic<ap::gyro_report, 1, 0>;

// In microseconds. hold() divides by it, so its count is exact only while one cycle of the rig
// advances the time by this much.
constexpr int64_t CYCLE = 10000;

// A negative step reports the member as calibrated and done; zero or more reports it as still
// calibrating at that step.
void report_step(GyroMember& member, int8_t step) {
    ap::gyro_report report{};
    report.calibration_report.calibrated = step < 0 ? 1 : 0;
    report.calibration_report.calibration_step = step;
    member.publish(report, g_now);
}

class InteractionRig : public CommanderRig {
public:
    // The LED topic queues up to 6 messages and is drained in a loop; the actuator topic keeps
    // one, so a single read empties it. Battery level 80 keeps the low-battery light states out of
    // tests that set no level themselves.
    InteractionRig() : led_sub(topics::led_control(), true), actuator_sub(topics::actuator_controls()) {
        ap::led_control stale_led;
        while (led_sub.update(stale_led)) {
        }
        ap::actuator_controls stale_controls;
        actuator_sub.update(stale_controls);
        ap::battery_data battery{};
        battery.level = 80;
        topics::battery_data()->publish(battery);
    }

    // The values stay set for the following cycles until the next call, which is what lets a
    // gesture be held.
    void sticks(float roll, float pitch, float yaw, float throttle) {
        manual.controls[0] = roll;
        manual.controls[1] = pitch;
        manual.controls[2] = yaw;
        manual.controls[3] = throttle;
        publish_manual = true;
    }
    void centre() { sticks(0, 0, 0, 0); }

    // Cycles until a gesture's hold time has passed exactly since the first
    // of them: the gesture must not have fired yet.
    void hold(int64_t hold_time) { cycles(static_cast<int>(hold_time / CYCLE) + 1); }

    Event event() const { return commander->notificator().get_current_event(); }
    int light_state() const { return commander->notificator().get_background_state(); }

    Subscription<Topic<ap::led_control, 6, 0>> led_sub;
    Subscription<Topic<ap::actuator_controls, 1, 0>> actuator_sub;
};

// ---- Status light ----

struct LightCase {
    const char* name;
    int battery;  // -1: no battery message at all
    uint8_t valid_pos;
    int want;
};

// The levels sit on both sides of a limit: 25 still counts as good and 24 does not. A missing
// position shows at 25 as state 1.
TEST(CommanderLight, BackgroundStateFromBatteryAndPosition) {
    const LightCase cases[] = {
        {"battery 25", 25, 1, 0},       {"battery 25 without position", 25, 0, 1},
        {"battery 24", 24, 1, 2},       {"battery 9", 9, 1, 3},
        {"no battery message", -1, 1, 3},
    };
    for (const LightCase& c : cases) {
        SCOPED_TRACE(c.name);
        InteractionRig rig;
        if (c.battery < 0) {
            // The fixture has already published level 80, so sending nothing would not do. A
            // single zero byte takes the place of a whole message, and the light must then show
            // the same state 3 as at level 9.
            const uint8_t byte = 0;
            std::lock_guard<Mutex> lock(topics::battery_data()->mutex);
            topics::battery_data()->put_raw_update(ConstSlice<uint8_t>{&byte, 1}, g_now);
        } else {
            ap::battery_data battery{};
            battery.level = static_cast<uint8_t>(c.battery);
            topics::battery_data()->publish(battery);
        }
        rig.attitude.valid_pos = c.valid_pos;
        rig.cycles(2);
        EXPECT_EQ(rig.light_state(), c.want);
    }
}

// Checks which state wins when several apply: a failed parameter load (5) hides a running
// calibration (4), and the calibration shows once a load succeeds.
TEST(CommanderLight, ParametersLoadFailureAndCalibrationStates) {
    InteractionRig rig;
    GyroMember gyro(*topics::gyro_report_group(), 0, 0);
    rig.cycle();
    EXPECT_EQ(rig.light_state(), 0);

    rig.storage.load_result = -1;
    rig.command(1, 0);
    rig.cycle();
    EXPECT_EQ(rig.light_state(), 5);
    EXPECT_EQ(rig.event(), EventNotificator::ERROR);
    // One second later the state still stands: it lasts until a load succeeds and does not run out
    // as an event does.
    rig.cycles(100);
    EXPECT_EQ(rig.light_state(), 5);

    // A calibration under a failed load still shows the load.
    report_step(gyro, 0);
    rig.command(2, 1, -1);
    rig.cycle();
    EXPECT_EQ(rig.light_state(), 5);

    rig.storage.load_result = 0;
    rig.command(1, 0);
    rig.cycle();
    EXPECT_EQ(rig.light_state(), 4);

    report_step(gyro, -1);
    rig.cycle();
    EXPECT_EQ(rig.light_state(), 0);
}

// Arming shows the yellow light with its tone for 2 s, then the armed form of
// the background: one lit step, nine dark.
TEST(CommanderLight, ArmingToneThenArmedForm) {
    InteractionRig rig;
    rig.cycles(100);  // the first cycle's acknowledge ends
    // Empties the queue, so that the first message seen below is the one that arming causes.
    ap::led_control led;
    while (rig.led_sub.update(led)) {
    }
    rig.command(3, 1, 1);
    rig.cycle();
    ASSERT_EQ(rig.commander->get_status().armed, 1);
    struct Seen {
        int64_t time;
        uint32_t color;
    };
    std::vector<Seen> seen;
    // 350 cycles are 3.5 s, enough for the 2 s of yellow, 0.1 s of green and 0.9 s of dark that
    // lead to the fourth message at 3.0 s.
    for (int i = 0; i < 350; ++i) {
        rig.cycle();
        while (rig.led_sub.update(led)) {
            seen.push_back({rig.led_sub.get_timestamp(), led.color});
        }
    }
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0].color, 0xFFFF00u);
    // The differences are between the messages' own stamps, so they also show that no other light
    // message came in between.
    EXPECT_EQ(seen[1].time - seen[0].time, 2000000);
    EXPECT_EQ(seen[1].color, 0x00FF00u);
    EXPECT_EQ(seen[2].time - seen[1].time, 100000);
    EXPECT_EQ(seen[2].color, 0u);
    EXPECT_EQ(seen[3].time - seen[2].time, 900000);
    EXPECT_EQ(seen[3].color, 0x00FF00u);
}

// ---- Sensor calibration ----

TEST(CommanderCalibration, CommandFollowsTheMembersToTheSave) {
    InteractionRig rig;
    GyroMember gyro0(*topics::gyro_report_group(), 0, 0);
    GyroMember gyro1(*topics::gyro_report_group(), 1, 1);
    report_step(gyro0, 0);
    report_step(gyro1, 0);
    rig.cycles(100);
    rig.clear();

    rig.command(2, 1, -1);
    rig.cycle();
    EXPECT_EQ(rig.texts, std::vector<std::string>{"gyro calibration started"});
    EXPECT_EQ(rig.status.calibration_sensor_type, 1);
    EXPECT_EQ(rig.status.calibration_sensor_id, -1);
    // The calibration begins at step 1 although both members still report 0.
    EXPECT_EQ(rig.status.calibration_step, 1);
    EXPECT_EQ(rig.event(), EventNotificator::CALIBRATION);
    rig.cycles(60);  // the calibration pattern ends
    rig.clear();

    // The step shown is that of the member furthest behind: with 2 and 3 reported it is 2.
    report_step(gyro0, 2);
    report_step(gyro1, 3);
    int before = rig.status_publications;
    rig.cycle();
    EXPECT_EQ(rig.texts, std::vector<std::string>{"gyro calibration step: 2"});
    EXPECT_EQ(rig.status.calibration_step, 2);
    // One change of step gives exactly one status publication, and the ten cycles below must not
    // repeat its text.
    EXPECT_EQ(rig.status_publications, before + 1);
    EXPECT_EQ(rig.event(), EventNotificator::CALIBRATION);
    rig.cycles(10);
    EXPECT_EQ(rig.count("gyro calibration step: 2"), 1u);

    rig.clear();
    const int saves = rig.storage.saves;
    // The calibration ends when both members are done, and the parameters are then saved once, in
    // the same cycle.
    report_step(gyro0, -1);
    report_step(gyro1, -1);
    before = rig.status_publications;
    rig.cycle();
    EXPECT_EQ(rig.texts, (std::vector<std::string>{"gyro calibration finished", "save parameters"}));
    EXPECT_EQ(rig.storage.saves, saves + 1);
    EXPECT_EQ(rig.status.calibration_sensor_type, 0);
    EXPECT_EQ(rig.status.calibration_step, 0);
    EXPECT_GE(rig.status_publications, before + 1);
    EXPECT_EQ(rig.event(), EventNotificator::ACKNOWLEDGE);
}

TEST(CommanderCalibration, FailedSaveAtTheEndIsAnError) {
    InteractionRig rig;
    rig.cycles(100);
    rig.storage.save_result = -1;
    rig.clear();
    // No member has id 5: it finishes in the cycle that started it.
    rig.command(2, 1, 5);
    rig.cycle();
    EXPECT_EQ(rig.texts, (std::vector<std::string>{"gyro calibration started", "gyro calibration finished",
                                                   "save parameters", "error saving parameters"}));
    // The calibration ends all the same; the failed save turns the closing event from ACKNOWLEDGE
    // into ERROR.
    EXPECT_EQ(rig.event(), EventNotificator::ERROR);
    EXPECT_EQ(rig.commander->get_status().calibration_step, 0);
}

TEST(CommanderCalibration, CommandRestartsARunningOne) {
    InteractionRig rig;
    GyroMember gyro(*topics::gyro_report_group(), 0, 0);
    // The member is at step 3 before the calibration starts, so the first cycle already raises the
    // step from 1 to 3.
    report_step(gyro, 3);
    rig.cycle();
    rig.command(2, 1, -1);
    rig.cycle();
    EXPECT_EQ(rig.commander->get_status().calibration_step, 3);
    rig.clear();
    rig.command(2, 1, 0);
    rig.cycle();
    // Restarted at step 1 with the new id, then raised in the same cycle.
    EXPECT_EQ(rig.texts, (std::vector<std::string>{"gyro calibration started", "gyro calibration step: 3"}));
    EXPECT_EQ(rig.commander->get_status().calibration_sensor_id, 0);
}

// ---- Stick gestures ----

constexpr int64_t ARM_HOLD = 2000000;
// Longer than ARM_HOLD on purpose of the tests below: the calibration gestures contain the disarm
// pattern, yaw and throttle at -0.9, which therefore completes its own hold a second earlier.
constexpr int64_t CALIBRATION_HOLD = 3000000;

// The commanded modes 2, 3 and 4 are ALTCTL, POSCTL and ACRO; in all three the gesture must do
// nothing.
TEST(CommanderGestures, ArmFiresAfterItsHoldAndOnlyInManual) {
    const struct {
        int32_t mode;  // commanded before the gesture; 0: none
        bool arms;
    } cases[] = {{0, true}, {2, false}, {3, false}, {4, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode);
        InteractionRig rig;
        rig.cycle();
        if (c.mode != 0) {
            rig.command(4, c.mode);
            rig.cycle();
        }
        rig.sticks(0, 0, 0.9f, -0.9f);
        // 2000000 / 10000 + 1 is 201 cycles: the first starts the hold and the last falls exactly
        // 2000000 after it, which is not yet longer than the hold time. The single cycle below is
        // the first that may fire.
        rig.hold(ARM_HOLD);
        EXPECT_EQ(rig.commander->get_status().armed, 0);
        rig.cycle();
        EXPECT_EQ(rig.commander->get_status().armed, c.arms ? 1 : 0);
        if (c.arms) {
            EXPECT_EQ(rig.count("ARMED"), 1u);
            EXPECT_EQ(rig.commander->get_status().flight_id, 0);
        }
    }
}

// Expects the same modes as allow_manual_disarm(): MANUAL and ACRO let the sticks disarm, ALTCTL
// and POSCTL do not.
TEST(CommanderGestures, DisarmIsRefusedInAltitudeAndPositionControl) {
    const struct {
        int32_t mode;
        bool disarms;
    } cases[] = {{1, true}, {2, false}, {3, false}, {4, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode);
        InteractionRig rig;
        rig.arm();
        rig.command(4, c.mode);
        rig.cycle();
        rig.sticks(0, 0, -0.9f, -0.9f);
        rig.hold(ARM_HOLD);
        EXPECT_EQ(rig.commander->get_status().armed, 1);
        rig.cycles(2);
        EXPECT_EQ(rig.commander->get_status().armed, c.disarms ? 0 : 1);
        if (c.disarms) {
            EXPECT_EQ(rig.commander->get_status().flight_id, 0);
        }
    }
}

struct CalibrationGestureCase {
    const char* name;
    float roll;
    float pitch;
    // 0 means that the gesture must not fire.
    uint8_t want_type;
};

// Yaw and throttle are at -0.9 in all cases, while roll and pitch choose the sensor. A deflection
// of 0.9 must count and 0.89 must not. Both at -0.9 is missing here because that is the ESC
// calibration gesture.
TEST(CommanderGestures, CalibrationGestures) {
    const CalibrationGestureCase cases[] = {
        {"gyro", 0.9f, 0.9f, 1},         {"accel", 0.9f, -0.9f, 2},      {"mag", -0.9f, 0.9f, 3},
        {"gyro, pitch short", 0.9f, 0.89f, 0}, {"accel, pitch short", 0.9f, -0.89f, 0},
    };
    for (const CalibrationGestureCase& c : cases) {
        SCOPED_TRACE(c.name);
        InteractionRig rig;
        // A member still calibrating keeps a started calibration running.
        GyroMember gyro(*topics::gyro_report_group(), 0, 0);
        Topic<ap::accel_report, 1, 0> accel(*topics::accel_report_group(), 0, 0);
        Topic<ap::mag_report, 1, 0> mag(*topics::mag_report_group(), 0, 0);
        report_step(gyro, 0);
        ap::accel_report a{};
        accel.publish(a, g_now);
        ap::mag_report m{};
        mag.publish(m, g_now);
        rig.cycle();
        rig.clear();
        rig.sticks(c.roll, c.pitch, -0.9f, -0.9f);
        rig.hold(CALIBRATION_HOLD);
        EXPECT_EQ(rig.commander->get_status().calibration_step, 0);
        rig.cycle();
        EXPECT_EQ(rig.commander->get_status().calibration_sensor_type, c.want_type);
        EXPECT_EQ(rig.commander->get_status().calibration_step, c.want_type != 0 ? 1 : 0);
        // The gesture asks for id -1, the same that the command test uses to calibrate both gyros
        // together.
        EXPECT_EQ(rig.commander->get_status().calibration_sensor_id, c.want_type != 0 ? -1 : 0);
        EXPECT_EQ(rig.commander->get_status().armed, 0);
        if (c.want_type == 0) {
            continue;
        }
        // Held on, it fires again 3 s later, but a running calibration is
        // not restarted.
        rig.clear();
        // Firing cleared the hold, so the next cycle starts a new one. These 301 cycles end
        // exactly at its hold time, and the one after them is where the gesture fires again.
        rig.hold(CALIBRATION_HOLD);
        rig.cycle();
        EXPECT_EQ(rig.count(std::string(SensorCalibration::get_sensor_type_str(c.want_type)) +
                            " calibration started"),
                  0u);
    }
}

// If the disarm pattern worked here, the vehicle would be disarmed after 2 s and the calibration
// rightly allowed at 3 s, so the test needs a mode that refuses it.
TEST(CommanderGestures, CalibrationGestureOnlyWhileDisarmed) {
    InteractionRig rig;
    rig.arm();
    rig.command(4, 3);  // POSCTL: the disarm pattern within the gesture is refused
    rig.cycle();
    rig.sticks(0.9f, 0.9f, -0.9f, -0.9f);
    rig.hold(CALIBRATION_HOLD);
    rig.cycles(5);
    EXPECT_EQ(rig.commander->get_status().armed, 1);
    EXPECT_EQ(rig.commander->get_status().calibration_step, 0);
    EXPECT_FALSE(rig.has_prefix("gyro calibration"));
}

// With no member reporting, a calibration started by a gesture finishes at
// the next cycle's supervision.
TEST(CommanderGestures, GestureCalibrationWithoutMembersFinishesNextCycle) {
    InteractionRig rig;
    rig.cycle();
    rig.sticks(-0.9f, 0.9f, -0.9f, -0.9f);
    rig.hold(CALIBRATION_HOLD);
    rig.clear();
    // The gesture fires in this cycle, and the finish is not yet among the texts. A calibration
    // started by command finishes in its own cycle instead, as the test of the failed save shows.
    rig.cycle();
    EXPECT_EQ(rig.texts, std::vector<std::string>{"mag calibration started"});
    // Releases the sticks, so that no further hold is under way while the calibration ends.
    rig.centre();
    rig.cycle();
    EXPECT_EQ(rig.texts, (std::vector<std::string>{"mag calibration started", "mag calibration finished",
                                                   "save parameters"}));
}

TEST(CommanderGestures, OnlyTheLocalRadioMakesGestures) {
    InteractionRig rig;
    rig.cycle();
    rig.manual.source = 1;
    rig.sticks(0, 0, 0.9f, -0.9f);
    rig.hold(ARM_HOLD);
    // One second beyond the point where the local radio would have armed.
    rig.cycles(100);
    EXPECT_EQ(rig.commander->get_status().armed, 0);

    // A message from the ground in the middle of a hold breaks it.
    rig.manual.source = 0;
    // Half a hold is 101 cycles. Without the ground message, the 203 cycles up to the check would
    // have been enough to arm.
    rig.hold(ARM_HOLD / 2);
    rig.manual.source = 1;
    rig.cycle();
    rig.manual.source = 0;
    rig.hold(ARM_HOLD / 2);
    EXPECT_EQ(rig.commander->get_status().armed, 0);
    // Counted from the break, these are cycles 102 to 202. The hold is reached exactly in the
    // 201st and exceeded in the 202nd, so arming comes in the last one.
    rig.hold(ARM_HOLD / 2);
    EXPECT_EQ(rig.commander->get_status().armed, 1);
}

// ---- ESC calibration ----

TEST(CommanderEscCalibration, FullThrustUntilTheThrottleStickIsUp) {
    InteractionRig rig;
    // Shortened to one second, so that the failsafe would have time to act within the loop below.
    set_parameter("FS_RTH_TO", 1.0f);
    // A failed ASSERT leaves the test early; the destructor puts the parameter back even then,
    // before other tests use it.
    struct Restore {
        ~Restore() { set_parameter("FS_RTH_TO", 30.0f); }
    } restore;
    rig.cycle();
    rig.sticks(-0.9f, -0.9f, -0.9f, -0.9f);
    rig.hold(CALIBRATION_HOLD);
    // Nothing may happen during the hold itself, as firing both arms the vehicle and starts full
    // thrust.
    EXPECT_EQ(rig.commander->get_status().armed, 0);
    rig.clear();
    rig.cycle();
    EXPECT_EQ(rig.texts, (std::vector<std::string>{"ESC calibration: attach batt and give full thrust after beep",
                                                   "Home position set", "ARMED"}));
    EXPECT_EQ(rig.setpoint.mode, 255);
    EXPECT_EQ(rig.commander->get_status().armed, 1);
    EXPECT_EQ(rig.commander->get_status().flight_id, 0);

    // While it runs: full thrust on channel 3 in every cycle, and neither the
    // modes model (the switch asks for POSCTL) nor a failsafe (no sticks for
    // longer than FS_RTH_TO) acts.
    rig.manual.switches[0] = 1;
    // The centred sticks end the gesture but not the calibration, which waits for the throttle to
    // go up.
    rig.centre();
    const int modes_before = static_cast<int>(rig.mode());
    for (int i = 0; i < 300; ++i) {
        // From here on no sticks arrive: the remaining 250 cycles are 2.5 s, well beyond the 1 s
        // timeout.
        if (i == 50) {
            rig.publish_manual = false;
        }
        rig.cycle();
        ap::actuator_controls controls;
        // The topic is read once per cycle, so this demands a new message in each one and not just
        // an old one left standing.
        ASSERT_TRUE(rig.actuator_sub.update(controls)) << "cycle " << i;
        const float want[8] = {0, 0, 0, 1.0f, 0, 0, 0, 0};
        for (int k = 0; k < 8; ++k) {
            ASSERT_EQ(controls.controls[k], want[k]) << "cycle " << i << " channel " << k;
        }
    }
    EXPECT_EQ(static_cast<int>(rig.mode()), modes_before);
    EXPECT_FALSE(rig.has_prefix("Mode: "));
    EXPECT_FALSE(rig.has_prefix("No manual control"));

    rig.clear();
    // 0.9 is not yet enough to end the calibration; 0.95 below ends it and disarms in the same
    // cycle.
    rig.sticks(0, 0, 0, 0.9f);
    rig.cycle();
    EXPECT_EQ(rig.commander->get_status().armed, 1);
    rig.sticks(0, 0, 0, 0.95f);
    rig.cycle();
    EXPECT_EQ(rig.count("ESC calibration finished"), 1u);
    EXPECT_EQ(rig.commander->get_status().armed, 0);
    ap::actuator_controls controls;
    // Takes the last message of the calibration, so that the check after the next cycle proves
    // that the output has stopped.
    rig.actuator_sub.update(controls);
    rig.cycle();
    EXPECT_FALSE(rig.actuator_sub.update(controls));
}

// The gesture works only disarmed on the ground: in flight, or armed, it
// would put full thrust on every rotor.
TEST(CommanderEscCalibration, OnlyDisarmedOnTheGround) {
    {
        SCOPED_TRACE("in the air");
        InteractionRig rig;
        // Landed state 2 stands for being in the air, so the vehicle is disarmed here but not on
        // the ground.
        rig.attitude.landed_state = 2;
        rig.cycle();
        rig.sticks(-0.9f, -0.9f, -0.9f, -0.9f);
        rig.hold(CALIBRATION_HOLD);
        // Runs on past the moment at which the gesture would have fired, so that a late start
        // would be noticed too.
        rig.cycles(10);
        EXPECT_FALSE(rig.has_prefix("ESC calibration"));
        EXPECT_EQ(rig.commander->get_status().armed, 0);
    }
    {
        SCOPED_TRACE("armed");
        InteractionRig rig;
        rig.arm();
        rig.command(4, 2);  // ALTCTL refuses the disarm pattern within the gesture
        rig.cycle();
        rig.sticks(-0.9f, -0.9f, -0.9f, -0.9f);
        // Still armed when the 3 s are over, because the disarm pattern was refused at 2 s;
        // otherwise the gesture would have been allowed by then and the case would test nothing.
        rig.hold(CALIBRATION_HOLD);
        rig.cycles(10);
        EXPECT_FALSE(rig.has_prefix("ESC calibration"));
        EXPECT_EQ(rig.commander->get_status().armed, 1);
    }
}

}  // namespace
}  // namespace orvanta::commander_test
