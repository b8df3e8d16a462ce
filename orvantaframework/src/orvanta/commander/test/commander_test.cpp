/*
 * Drives the commander from the outside: commands, estimates and reports go in through topics, and
 * the tests compare the status texts, SYSTEM_STATUS, the setpoint and the verdict queue that come
 * out. Apart from the last test, time moves in 10 ms steps through the rig's cycle(), so time-outs
 * are checked to the exact cycle. A message published between cycles is seen by the next one, and
 * texts pile up until clear(), so the order of publish, cycle and clear decides what a test
 * compares. The last test runs the commander on its own thread instead.
 */
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/commander/test/commander_rig.h"

namespace orvanta::commander_test {
namespace {

using Mode = MulticopterModesModel::Mode;

// Having no message counts as not locked: bit 0x10000 stands from the start and goes away once a
// message with battery_locked set has been read.
TEST(VorlanErrorDetector, ReportsTheBatteryUntilItIsLocked) {
    CommanderRig rig;  // quiet topics and the fake clock
    VorlanErrorDetector detector;
    EXPECT_EQ(detector.check_errors(), 0x10000u) << "before any message";
    rig.battery_locked(true);
    EXPECT_EQ(detector.check_errors(), 0u);
    EXPECT_EQ(detector.check_errors(), 0u) << "the kept message holds";
    const uint8_t byte = 0;
    // Sent while the kept message says locked, so a detector that dropped the kept message on a
    // bad read would show 0x10000 again.
    QuietTopics::put_short(topics::powman_two_status(), &byte);
    EXPECT_EQ(detector.check_errors(), 0u) << "a short message is ignored";
    rig.battery_locked(false);
    EXPECT_EQ(detector.check_errors(), 0x10000u);
}

// The bits of the registered detectors are ORed into error_flags: 0x1 from the first and 0x100
// from the fourth give 0x101, which shows that both ends of the list are polled. The fifth
// detector is turned away with false.
TEST(Commander, TakesAtMostFourErrorDetectors) {
    CommanderRig rig;
    FixedErrors d[5];
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(rig.commander->add_error_detector(d[i]));
    }
    EXPECT_FALSE(rig.commander->add_error_detector(d[4]));
    d[0].bits = 0x1;
    d[3].bits = 0x100;
    rig.cycle();
    EXPECT_EQ(rig.status.error_flags, 0x101u);
}

TEST(Commander, FirstCycleReportsManualAndPublishes) {
    CommanderRig rig;
    rig.cycle();
    EXPECT_EQ(rig.texts, (std::vector<std::string>{"Altitude estimate regained", "Position estimate regained",
                                                   "Landed state: ON GROUND", "Mode: MANUAL"}));
    EXPECT_EQ(rig.status.mode, Mode::MANUAL);
    EXPECT_EQ(rig.status.on_ground, 1);
    // The texts above come from several changes in one cycle, yet the status goes out once.
    EXPECT_EQ(rig.status_publications, 1);
    EXPECT_EQ(rig.setpoint.mode, 2) << "MANUAL flies attitude";
}

// One command scenario: what the test does, then the texts it must print in
// order (after the setup) and the state it must leave.
struct CommandCase {
    // Shown by SCOPED_TRACE when an expectation of this case fails.
    const char* name;
    // Runs after one finished cycle with the texts cleared. The FixedErrors is already registered,
    // so setting its bits is enough; they count after the next cycle.
    std::function<void(CommanderRig&, FixedErrors&)> run;
    std::vector<std::string> texts;
    // Runs after the texts are compared, on the state that the last cycle of run left.
    std::function<void(CommanderRig&)> check;
};

// Errors are checked after the commands of a cycle: the battery report
// counts from the next cycle on.
void unlock(CommanderRig& rig) {
    rig.battery_locked(true);
    rig.cycle();
    rig.clear();
}

// Each case gets a rig of its own, so the order of the rows does not matter. The power detector
// has no message at first, so a case that needs to arm must call unlock before it.
const CommandCase kCommandCases[] = {
    {"arming is refused while the battery is not locked",
     [](CommanderRig& rig, FixedErrors&) {
         rig.command(3, 1, 5);
         rig.cycle();
     },
     // The mode is set to NONE before the arming is tried.
     {"ARMING FAILED: error flags are not zero!", "Mode: NONE"},
     [](CommanderRig& rig) {
         EXPECT_EQ(rig.status.armed, 0);
         EXPECT_EQ(rig.status.error_flags, 0x10000u);
     }},
    {"only bit 0 set: arming passes, sets home and the mode NONE",
     [](CommanderRig& rig, FixedErrors& errors) {
         // Set before unlock, whose cycle picks it up: the arming then meets error flags of 0x1.
         // Bit 0 alone does not block it, whereas 0x10000 in the case above does.
         errors.bits = 0x1;
         unlock(rig);
         rig.command(3, 1, 5);
         rig.cycle();
     },
     {"Home position set", "ARMED", "Mode: NONE"},
     [](CommanderRig& rig) {
         EXPECT_EQ(rig.status.armed, 1);
         EXPECT_EQ(rig.status.flight_id, 5);
         EXPECT_EQ(rig.status.valid_home, 1);
         EXPECT_EQ(rig.status.mode, Mode::NONE);
         EXPECT_EQ(rig.setpoint.mode, 0);
         // The home position is held in radians while the estimate comes in degrees, hence the
         // factor. The tolerance of 1e-9 degrees is about 0.1 mm on the ground.
         EXPECT_NEAR(rig.commander->get_home_position().lat * DEG, HOME_LAT, 1e-9);
         EXPECT_EQ(rig.commander->get_home_position().alt, HOME_ALT);
     }},
    {"arming twice: one ARMED, home not moved",
     [](CommanderRig& rig, FixedErrors&) {
         unlock(rig);
         rig.command(3, 1, 5);
         rig.cycle();
         // About 111 m to the north, far beyond the tolerance of the check, so a home taken again
         // by the second arming would show.
         rig.attitude.lat += 0.001;
         rig.command(3, 1, 6);
         rig.cycles(2);
     },
     {"Home position set", "ARMED", "Mode: NONE"},
     [](CommanderRig& rig) {
         EXPECT_NEAR(rig.commander->get_home_position().lat * DEG, HOME_LAT, 1e-9);
         // The refused second arming does not bring in its flight id 6 either.
         EXPECT_EQ(rig.status.flight_id, 5);
     }},
    {"arming without a position takes no home; RTH in the air gives POSCTL",
     [](CommanderRig& rig, FixedErrors&) {
         // Invalid before unlock, so that the position is already lost when the arming comes; the
         // text about it goes with the clear in unlock.
         rig.attitude.valid_pos = 0;
         unlock(rig);
         rig.command(3, 1, 5);
         rig.cycle();
         rig.in_air(20.0f);
         // The position is back before the RTH command, which leaves the missing home as the
         // reason for the refusal.
         rig.attitude.valid_pos = 1;
         rig.cycle();
         rig.clear();
         rig.command(4, 7);
         rig.cycle();
     },
     {"Rejected RTH: No home position set", "Mode: POSCTL"},
     [](CommanderRig& rig) {
         EXPECT_EQ(rig.status.valid_home, 0);
         EXPECT_EQ(rig.status.mode, Mode::POSCTL);
     }},
    {"disarm by command",
     [](CommanderRig& rig, FixedErrors&) {
         unlock(rig);
         rig.arm();
         rig.command(3, 0, 9);
         rig.cycle();
     },
     {"DISARMED"},
     [](CommanderRig& rig) {
         EXPECT_EQ(rig.status.armed, 0);
         // Disarming takes over the flight id of its own command: arm() had set 7.
         EXPECT_EQ(rig.status.flight_id, 9);
     }},
    {"command 13 sets camera_manual_control",
     [](CommanderRig& rig, FixedErrors&) {
         // This line goes to the console and not to STATUS_TEXT, so the expected texts below are
         // empty.
         EXPECT_NE(rig.command_cycle(13, 1).find("commander: command SET_CAMERA_CONTROL_MODE: 1\n"),
                   std::string::npos);
     },
     {},
     [](CommanderRig& rig) { EXPECT_EQ(rig.status.camera_manual_control, 1); }},
    {"command 1: load, save; failures",
     [](CommanderRig& rig, FixedErrors&) {
         rig.command(1, 0);
         rig.cycle();
         rig.storage.load_result = -1;
         rig.storage.save_result = -1;
         // Three commands in one cycle: a failing load, a failing save and a value that is
         // neither. The last one leaves no text and raises neither counter.
         rig.command(1, 0);
         rig.command(1, 1);
         rig.command(1, 2);
         rig.cycle();
     },
     {"load parameters", "load parameters", "error loading parameters", "save parameters",
      "error saving parameters"},
     [](CommanderRig& rig) {
         EXPECT_EQ(rig.storage.loads, 2);
         EXPECT_EQ(rig.storage.saves, 1);
         // The first load succeeded, so the flag follows from the second one.
         EXPECT_TRUE(rig.commander->parameters_load_failed());
         EXPECT_EQ(rig.commander->notificator().get_requests(EventNotificator::ERROR), 2u);
     }},
    {"command 15 clears and resets the parameters",
     [](CommanderRig& rig, FixedErrors&) {
         // Differs from the default of 30, so that the reset can be seen in the check.
         set_parameter("FS_RTH_TO", 5.0f);
         EXPECT_NE(rig.command_cycle(15).find("commander: command COMMAND_RESET_PARAMETERS\n"), std::string::npos);
     },
     {"clear parameters", "reset parameters"},
     [](CommanderRig& rig) {
         EXPECT_EQ(rig.storage.clears, 1);
         EXPECT_EQ(rig.commander->parameters().rth_timeout.get(), 30.0f);
     }},
    {"calibration refused for an unknown sensor type and while armed",
     [](CommanderRig& rig, FixedErrors&) {
         // The refusal text of this unknown type is wiped by unlock and arm(), which leaves the
         // one for the armed vehicle in the expected list. CalibrationRefusalsAreWarnings compares
         // the text for unknown types.
         rig.command(2, 7, -1);
         rig.cycle();
         unlock(rig);
         rig.arm();
         rig.command(2, 1, -1);
         rig.cycle();
     },
     {"Calibration rejected: vehicle armed"},
     [](CommanderRig& rig) {
         EXPECT_EQ(rig.status.calibration_step, 0);
         EXPECT_EQ(rig.status.calibration_sensor_type, 0);
     }},
    {"a short SYSTEM_COMMAND ends the reading until the next cycle",
     [](CommanderRig& rig, FixedErrors&) {
         rig.command(13, 1);
         // Shorter than a system_command, which holds a command byte and two 32-bit parameters.
         // The typed publish cannot send such a message, so the bytes are put in raw.
         const uint8_t bytes[8] = {};
         {
             std::lock_guard<Mutex> lock(topics::system_command()->mutex);
             topics::system_command()->put_raw_update(ConstSlice<uint8_t>{bytes, sizeof(bytes)}, g_now);
         }
         rig.command(13, 0);
         // Reads the first command, which sets the flag to 1, and stops at the short message. The
         // cycle after it reads the third command, which sets the flag back to 0.
         test::capture_stdout([&] { rig.cycle(); });
         EXPECT_EQ(rig.status.camera_manual_control, 1) << "the third command waits";
         test::capture_stdout([&] { rig.cycle(); });
     },
     {},
     [](CommanderRig& rig) { EXPECT_EQ(rig.status.camera_manual_control, 0); }},
};

TEST(Commander, Commands) {
    for (const CommandCase& c : kCommandCases) {
        SCOPED_TRACE(c.name);
        CommanderRig rig;
        FixedErrors errors;
        VorlanErrorDetector power;
        // Registered before the first cycle, so that the flags already hold 0x10000 when a case
        // sends its first command.
        rig.commander->add_error_detector(power);
        rig.commander->add_error_detector(errors);
        rig.cycle();
        // Drops the start-up texts, from the regained estimates to the first mode, which each list
        // would otherwise have to begin with.
        rig.clear();
        c.run(rig, errors);
        EXPECT_EQ(rig.texts, c.texts);
        c.check(rig);
    }
}

// The commander tells what it did with each of its commands, in their order,
// for the ground's answer; other readers' commands get no verdict from it.
TEST(Commander, VerdictsSayWhatItDid) {
    CommanderRig rig;
    FixedErrors errors;
    rig.commander->add_error_detector(errors);
    rig.cycle();
    // The verdict queue is reached through a free function and not through the rig, so it may
    // still hold verdicts from earlier tests. They would be popped in place of the ones expected
    // here.
    CommandVerdict stale;
    while (command_verdicts()->pop(stale)) {
    }
    struct Case {
        const char* what;
        uint8_t cmd;
        int32_t param0;
        uint32_t errors;
        // Not compared for a command that is not the commander's; the 0 in the last row is a
        // filler.
        uint8_t result;
    };
    // The rows share one rig and depend on their order: the calibration is declined because the
    // row before it armed the vehicle, and the disarming row then ends that state.
    const Case cases[] = {
        {"a mode that is none", 4, 4096, 0, CommandVerdict::REFUSED},
        {"a negative mode", 4, -1, 0, CommandVerdict::REFUSED},
        {"a mode it flies", 4, MulticopterModesModel::POSCTL, 0, CommandVerdict::DONE},
        {"arming with errors", 3, 1, 4, CommandVerdict::DECLINED},
        {"arming", 3, 1, 0, CommandVerdict::DONE},
        {"calibrating while armed", 2, 1, 0, CommandVerdict::DECLINED},
        {"disarming", 3, 0, 0, CommandVerdict::DONE},
        {"calibrating a sensor type that is none", 2, 9, 0, CommandVerdict::REFUSED},
        {"parameters neither loaded nor saved", 1, 5, 0, CommandVerdict::REFUSED},
        {"the camera controller's photo", 5, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errors.bits = c.errors;
        // Lets the new error bits reach the flags before the command is read. With the bits at 4,
        // this cycle raises the flags, and the arming in the next cycle is declined.
        test::capture_stdout([&] { rig.cycle(); });
        rig.command_cycle(c.cmd, c.param0, 7);
        CommandVerdict verdict;
        if (!is_commander_command(c.cmd)) {
            EXPECT_FALSE(command_verdicts()->pop(verdict));
            continue;
        }
        ASSERT_TRUE(command_verdicts()->pop(verdict));
        EXPECT_EQ(verdict.kind, CommandVerdict::SYSTEM_COMMAND);
        EXPECT_EQ(verdict.command, c.cmd);
        EXPECT_EQ(verdict.param0, c.param0);
        EXPECT_EQ(verdict.param1, 7);
        EXPECT_EQ(verdict.result, c.result);
        // Exactly one verdict per command; a second one would also be mistaken for the answer to
        // the next row.
        EXPECT_FALSE(command_verdicts()->pop(verdict));
    }
    // A mission that cannot be opened does not start.
    msgs::ornet::mission_start start{};
    start.hash = 0x1234;
    start.start_item = 2;
    topics::mission_start()->publish(start);
    test::capture_stdout([&] { rig.cycle(); });
    CommandVerdict verdict;
    ASSERT_TRUE(command_verdicts()->pop(verdict));
    // The kind tells which fields identify the request: hash and start_item here, command and
    // parameters for a system command.
    EXPECT_EQ(verdict.kind, CommandVerdict::MISSION_START);
    EXPECT_EQ(verdict.hash, 0x1234u);
    EXPECT_EQ(verdict.start_item, 2);
    EXPECT_EQ(verdict.result, CommandVerdict::DECLINED);
}

TEST(Commander, CalibrationRefusalsAreWarnings) {
    CommanderRig rig;
    rig.cycle();
    rig.clear();
    rig.command(2, 0, 0);
    rig.command(2, 4, 0);
    rig.cycle();
    EXPECT_EQ(rig.texts, (std::vector<std::string>{"Calibration rejected: unknown sensor type 0",
                                                   "Calibration rejected: unknown sensor type 4"}));
    // The collector appends to texts and severities together, so equal indexes belong to the same
    // message.
    EXPECT_EQ(rig.severities, (std::vector<uint8_t>{SEVERITY_WARNING, SEVERITY_WARNING}));
}

// The rotor-speed check after arming, with RPM_CHECK_MIN 100.
struct RpmCase {
    const char* name;
    // When false, nothing is published and rpm and report_age are not used.
    bool report;
    float rpm[4];
    // Age in microseconds at the cycle that ends the check, not at the moment of publishing.
    int64_t report_age;
    std::vector<std::string> texts;
    bool armed_after;
};

// The limits themselves pass: 100 and 10000 are in range, 10001 is not. NAN must fail too,
// although it compares false with both limits, so a test for "below minimum or above maximum"
// would let it through. A report of exactly 750 ms is too old.
const RpmCase kRpmCases[] = {
    // The modes model waited for the check: NONE is reported after it.
    {"in range", true, {100, 5000, 9000, 10000}, 0, {"RPM check passed", "Mode: NONE"}, true},
    {"rotor 2 low", true, {3000, 3000, 50, 3000}, 0, {"RPM out of range for rotor 2: 50.00", "DISARMED", "Mode: NONE"}, false},
    {"two rotors out, all reported", true, {10001, 3000, 3000, NAN},
     0, {"RPM out of range for rotor 0: 10001.00", "RPM out of range for rotor 3: nan", "DISARMED", "Mode: NONE"}, false},
    {"no report", false, {}, 0, {"ERROR: RPM report timeout", "DISARMED", "Mode: NONE"}, false},
    {"report 750 ms old", true, {3000, 3000, 3000, 3000}, 750000, {"ERROR: RPM report timeout", "DISARMED", "Mode: NONE"}, false},
    {"report 749.999 ms old", true, {3000, 3000, 3000, 3000}, 749999, {"RPM check passed", "Mode: NONE"}, true},
};

TEST(Commander, RpmCheckAfterArming) {
    for (const RpmCase& c : kRpmCases) {
        SCOPED_TRACE(c.name);
        CommanderRig rig;
        // Set once the rig has built the commander, which registers these parameters. The literal
        // must be a float, since set_parameter passes on the size of its argument.
        set_parameter("RPM_CHECK_MIN", 100.0f);
        set_parameter("RPM_CHECK_MAX", 10000.0f);
        rig.arm();
        EXPECT_EQ(rig.status.rpm_check, 1);
        EXPECT_EQ(rig.mode(), Mode::NONE);
        // During the check modes are refused and the model does not run.
        const std::string console = rig.command_cycle(4, 3);
        EXPECT_NE(console.find("commander: command SET_MODE 3 rejected during RPM check\n"), std::string::npos);
        // 299 cycles, which with the command cycle before them end exactly 3.00 s after the
        // arming. The check is still running then; the cycle further down, at 3.01 s, ends it.
        rig.run_for(2990000);
        EXPECT_EQ(rig.mode(), Mode::NONE);
        EXPECT_EQ(rig.texts, std::vector<std::string>{"Manual control signal lost"});
        rig.clear();
        if (c.report) {
            ap::rpm_report report{};
            for (int i = 0; i < 4; ++i) {
                report.rpm[i] = c.rpm[i];
            }
            // The next cycle runs at g_now + 10000, so the age is counted back from there: 750000
            // makes the report exactly 750 ms old when it is judged.
            topics::rpm_report()->publish(report, g_now + 10000 - c.report_age);
        }
        rig.cycle();
        EXPECT_EQ(rig.texts, c.texts);
        EXPECT_EQ(rig.status.armed, c.armed_after ? 1 : 0);
        EXPECT_EQ(rig.status.rpm_check, 0);
    }
}

TEST(Commander, ClockIsSetOnceAndOnlyWhileDisarmed) {
    struct Case {
        const char* name;
        bool armed;
        uint8_t fix;
        int64_t utc_offs;
        bool set;
    };
    // 2026-12-14 00:00:00 UTC is 1797206400 s.
    const int64_t midnight = int64_t{1797206400} * 1000000;
    // INT64_MAX stands for no UTC. One less is taken as an offset, but adding the current time to
    // it would overflow, so it must not set the clock either.
    const Case cases[] = {
        {"disarmed with a fix", false, 3, midnight, true},
        {"no fix", false, 0, midnight, false},
        {"no UTC", false, 3, INT64_MAX, false},
        {"an offset that overflows", false, 3, INT64_MAX - 1, false},
        {"armed", true, 3, midnight, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CommanderRig rig;
        Topic<ap::gnss_report, 1, 0> gnss{*topics::gnss_report_group(), 0, 0};
        if (c.armed) {
            rig.arm();
        }
        rig.cycle();
        rig.clear();
        // Three reports, of which at most the first may set the clock. Each would give the same
        // time of day, so a second setting would show as a repeated text.
        for (int i = 0; i < 3; ++i) {
            ap::gnss_report report{};
            report.fix = c.fix;
            // The offset is UTC minus the commander's time, so midnight - g_now makes the present
            // moment midnight. The two values near INT64_MAX are passed unchanged, as subtracting
            // would take them out of the range under test.
            report.utc_offs = c.utc_offs > INT64_MAX / 2 ? c.utc_offs : c.utc_offs - g_now;
            gnss.publish(report);
            rig.cycle();
        }
        if (c.set) {
            // The time of the cycle that set it: midnight plus 10 ms.
            EXPECT_EQ(rig.texts, (std::vector<std::string>{"Clock set: 2026-12-14 00:00:00 UTC"}));
        } else {
            // The streamed part is evaluated on failure alone, when the list has a first element.
            EXPECT_TRUE(rig.texts.empty()) << rig.texts.front();
        }
    }
}

TEST(Commander, AutosavesThreeSecondsAfterAnUnsavedChange) {
    for (int32_t autosave : {1, 0}) {
        SCOPED_TRACE(autosave);
        CommanderRig rig;
        set_parameter("SYS_PARAM_ASAVE", autosave);
        rig.cycle();
        rig.clear();
        parameter_list()->notify(true);  // loaded from the file: nothing to save
        // Longer than the 3 s delay, so a save started by the notification would have happened by
        // now.
        rig.run_for(4000000);
        EXPECT_EQ(rig.storage.saves, 0);
        parameter_list()->notify(false);
        rig.cycle();
        // The commander has seen the change in the cycle just run, so the delay is measured from
        // this time.
        const int64_t changed = g_now;
        // The limit of 5 s ends the loop when autosave is off and no save comes.
        while (rig.storage.saves == 0 && g_now < changed + 5000000) {
            rig.cycle();
        }
        if (autosave != 0) {
            EXPECT_EQ(rig.storage.saves, 1);
            // With steps of 10 ms, the two bounds leave one possible cycle: the one 3.01 s after
            // the change.
            EXPECT_GT(g_now, changed + 3000000);
            EXPECT_LE(g_now, changed + 3010000);
            EXPECT_EQ(rig.texts, (std::vector<std::string>{"save parameters"}));
        } else {
            EXPECT_EQ(rig.storage.saves, 0);
            EXPECT_TRUE(rig.texts.empty());
        }
        rig.run_for(4000000);
        EXPECT_EQ(rig.storage.saves, autosave != 0 ? 1 : 0) << "once per change";
    }
}

TEST(Commander, PublishesTheStatusOnChangeAndEveryHalfSecond) {
    CommanderRig rig;
    rig.cycle();
    rig.status_publications = 0;
    rig.run_for(2000000);
    // A range, because it depends on the rounding to cycles: a period of 500 ms gives four
    // publications in 2 s, one of 510 ms gives three.
    EXPECT_GE(rig.status_publications, 3);
    EXPECT_LE(rig.status_publications, 4);
    rig.status_publications = 0;
    rig.cycle();
    // With either period the next regular publication is not due yet, so the one counted below
    // comes from the changed flag.
    EXPECT_EQ(rig.status_publications, 0);
    test::capture_stdout([&] { rig.command_cycle(13, 1); });
    EXPECT_EQ(rig.status_publications, 1) << "a change goes out in its own cycle";
    EXPECT_EQ(rig.status.camera_manual_control, 1);
}

TEST(Commander, ManualControlLostAndRegained) {
    CommanderRig rig;
    rig.publish_manual = true;
    rig.manual.source = 1;  // from the ground: valid, but no gestures
    rig.cycle();
    EXPECT_EQ(rig.status.valid_manual_control, 1);
    EXPECT_EQ(rig.count("Manual control signal regained"), 1u);
    rig.publish_manual = false;
    // The last message was stamped with the time of its own cycle, so it is 1.99 s old here and
    // still counts. One more cycle makes it 2.00 s old, and the signal is lost.
    rig.run_for(1990000);
    EXPECT_EQ(rig.status.valid_manual_control, 1);
    rig.cycle();
    EXPECT_EQ(rig.status.valid_manual_control, 0);
    EXPECT_EQ(rig.count("Manual control signal lost"), 1u);
    EXPECT_EQ(rig.mode(), Mode::MANUAL) << "disarmed: nothing falls back";
}

}  // namespace
}  // namespace orvanta::commander_test

namespace orvanta::commander_test {
namespace {

TEST(Commander, RegistersItsParametersInOrder) {
    CommanderRig rig;
    std::vector<std::string> names;
    for (ParameterBase* p : *parameter_list()) {
        names.push_back(p->name);
    }
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "SYS_VEHICLE_TYPE") << "registered before main";
    // The commander's own parameters, expected as the tail of the list in this order. A parameter
    // added to the commander, or moved within it, has to be changed here as well.
    const std::vector<std::string> own{
        "SYS_PARAM_ASAVE", "FS_MANUAL_TO",    "FS_RTH_TO",       "RPM_CHECK_MIN", "RPM_CHECK_MAX",
        "COM_MARKER_LAT",  "COM_MARKER_LON",  "COM_MARKER_ALT",  "TRAJ_ENABLE_MARKER", "MISN_ACC_MAX",
        "MISN_ALT_INIT",   "MISN_V_SPD",      "RTH_LAND_SPD",    "RTH_ALT",       "RTH_LAND_ALT",
        "RTH_H_SPD",       "RTH_AUTO_YAW_DIST_M", "FLW_HYST_METERS", "FLW_FILT_TS", "FLW_FILT_YAW_TS",
        "FLW_LOCK"};
    // Must stop the test when it fails: with fewer names, the iterator below would point before
    // the start of the vector. The extra one is SYS_VEHICLE_TYPE at the front.
    ASSERT_GE(names.size(), own.size() + 1);
    EXPECT_EQ(std::vector<std::string>(names.end() - static_cast<long>(own.size()), names.end()), own);
    EXPECT_EQ(parameter_list()->find("COM_MARKER_LAT")->type, PARAM_TYPE_DOUBLE);
}

}  // namespace
}  // namespace orvanta::commander_test

namespace orvanta::commander_test {
namespace {

// Runs without the rig, so there is no fake clock here. The commander is declared last and is
// therefore destroyed before the subscription and the quiet topics.
TEST(CommanderTask, CyclesOnItsThreadUntilStopped) {
    QuietTopics quiet;
    Subscription<Topic<ap::system_status, 1, 0>> status_sub(topics::system_status());
    ap::system_status status;
    // Takes a status left from before, so that the wait below is met by one from the new thread.
    status_sub.update(status);
    Commander commander;
    test::capture_stdout([&] {
        commander.start();
        // The first cycle publishes; nothing here waits on a time-out.
        EXPECT_TRUE(status_sub.wait(status, 5000000));
        // Reached even if the wait fails, because EXPECT_TRUE goes on; an ASSERT would leave the
        // lambda with the thread still running.
        stop_task(commander);
    });
    EXPECT_TRUE(commander.finished.load() || !commander.running.load());
    EXPECT_EQ(status.mode, MulticopterModesModel::MANUAL);
}

}  // namespace
}  // namespace orvanta::commander_test
