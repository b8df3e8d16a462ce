#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/capture_stdout.h"
#include "orvanta/nestbay/station/test/sequence_fixture.h"

namespace orvanta::nestbay {
namespace {

using station_test::SequenceTest;

// The console lines a run printed, one string each.
std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        lines.push_back(out.substr(start, end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

class SequenceRun : public SequenceTest {
protected:
    // Starts `text` as the sequence "main" and returns the console lines.
    void start(const std::string& text) {
        file("main.txt", text);
        ASSERT_EQ(executor->execute("main"), 0);
    }

    // One pass; its console lines are added to `log`.
    uint32_t pass() {
        uint32_t state = 0;
        const std::string out = test::capture_stdout([&] { state = executor->process(); });
        for (const std::string& line : lines_of(out)) {
            log.push_back(line);
        }
        return state;
    }

    // Passes until the state leaves 1, answering every request of the run
    // (as executed) on the pass after it was sent; at most `limit` passes.
    uint32_t run_answering(int limit = 50) {
        uint32_t state = 1;
        for (int i = 0; i < limit && state == 1; ++i) {
            const size_t sent = motors.commands.size() + motors.parameters.size();
            state = pass();
            if (motors.commands.size() + motors.parameters.size() != sent) {
                executor->request_executed(last_id);
            }
            now += 10'000;
        }
        return state;
    }

    std::vector<std::string> log;
    uint16_t last_id = 0;
};

TEST_F(SequenceRun, NoStepsFinishesOnTheFirstPass) {
    frame();
    start("# nothing\n\n");
    EXPECT_EQ(executor->get_state(), 1u);
    EXPECT_EQ(pass(), 2u);
    EXPECT_TRUE(log.empty());
}

TEST_F(SequenceRun, MoveCompletesOnThePassAfterItsResponse) {
    frame();
    motors.ids = [] { return uint16_t{3}; };
    start("move 3 5000\n");
    EXPECT_EQ(pass(), 1u);
    ASSERT_EQ(motors.commands.size(), 1u);
    EXPECT_EQ(motors.commands[0].motor_id, 3);
    EXPECT_EQ(motors.commands[0].setpoint, 5000);
    EXPECT_EQ(motors.commands[0].action, 1);
    EXPECT_EQ(pass(), 1u);
    // Another request's response does not complete it.
    executor->request_executed(2);
    EXPECT_EQ(pass(), 1u);
    executor->request_executed(3);
    EXPECT_EQ(pass(), 2u);
    EXPECT_EQ(motors.commands.size(), 1u);
    EXPECT_EQ(log, (std::vector<std::string>{"Sequence executor: Executing main.txt, line 1: move 3 5000"}));
}

TEST_F(SequenceRun, FailedRequestRunsTheStopSequence) {
    frame("disable 9\n");
    motors.ids = [] { return uint16_t{1}; };
    start("param 3 speed=100\nmove 3 10\n");
    EXPECT_EQ(pass(), 1u);
    executor->request_failed(1);
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(log, (std::vector<std::string>{"Sequence executor: Executing main.txt, line 1: param 3 speed=100",
                                             "Sequence executor: main.txt: 1: failed during update_item_request"}));
    log.clear();
    EXPECT_EQ(pass(), 1u);
    ASSERT_EQ(motors.commands.size(), 1u);
    EXPECT_EQ(motors.commands[0].motor_id, 9);
    EXPECT_EQ(motors.commands[0].action, 0);
    executor->request_executed(1);
    EXPECT_EQ(pass(), 3u);
    EXPECT_EQ(log, (std::vector<std::string>{"Sequence executor: Executing stop.txt, line 1: disable 9"}));
}

TEST_F(SequenceRun, StepLinesAreLoggedWithTheirUnprintableBytesEscaped) {
    frame();
    motors.ids = [] { return uint16_t{4}; };
    start("move 3 5 # caf\xc3\xa9 \x1b[1m\r\n");
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(log, (std::vector<std::string>{
                       "Sequence executor: Executing main.txt, line 1: move 3 5 # caf\\xC3\\xA9 \\x1B[1m\\x0D"}));
}

// A run failed from outside (the station cannot do what the sequence is
// for) ends as a failed step does: the reason is logged, the stop sequence
// runs, and the run ends failed.
TEST_F(SequenceRun, ARunFailedFromOutsideRunsTheStopSequenceAndEndsFailed) {
    frame("disable 9\n");
    motors.ids = [] { return uint16_t{1}; };
    start("move 3 10\nwait pos_eq 3 10\n");
    const std::string out = test::capture_stdout([&] { EXPECT_TRUE(executor->fail("slot 1 holds no\x07 battery")); });
    EXPECT_EQ(out, "Sequence executor: slot 1 holds no\\x07 battery\n");
    EXPECT_EQ(executor->get_state(), 1u);
    EXPECT_EQ(pass(), 1u);
    ASSERT_EQ(motors.commands.size(), 1u) << "the sequence's own steps are not run";
    EXPECT_EQ(motors.commands[0].motor_id, 9);
    EXPECT_EQ(motors.commands[0].action, 0);

    // A second reason while the stop sequence runs does not start it again.
    (void)test::capture_stdout([&] { EXPECT_TRUE(executor->fail("again")); });
    executor->request_executed(1);
    EXPECT_EQ(pass(), 3u);
    EXPECT_EQ(motors.commands.size(), 1u);

    // Without a run there is nothing to fail.
    EXPECT_EQ(test::capture_stdout([&] { EXPECT_FALSE(executor->fail("late")); }), "");
    EXPECT_EQ(executor->get_state(), 3u);
    start("");
    EXPECT_EQ(pass(), 2u);
    EXPECT_FALSE(executor->fail("finished"));
    EXPECT_EQ(executor->get_state(), 2u);
}

struct RunCase {
    const char* name;
    const char* stop;
    const char* sequence;
    std::function<void(station_test::ScriptedMotors&)> motors;
    uint32_t final_state;
    std::vector<std::string> errors;  // the executor's lines other than "Executing"
    std::vector<std::string> sent;    // motor commands sent, "motor:action"
};

TEST_F(SequenceRun, Table) {
    const RunCase cases[] = {
        {"a faulty motor refuses moves but takes disable and reset", "disable 9",
         "disable 3\nreset 3\nmove 3 10\n", [](auto& m) { m.set_state(3, 0, 0, 0x0100); }, 3,
         {"Sequence executor: main.txt: 3: failed to proceed due to motor error flag. motor_id: 3"},
         {"3:0", "3:5", "9:0"}},
        {"a wait on a faulty motor", "", "wait home 3\n", [](auto& m) { m.set_state(3, 0, 0, 0x1301); }, 3,
         {"Sequence executor: main.txt: 1: failed to proceed due to motor faults:DRIVER, OVERCURRENT, JAM, motor_id: 3"},
         {}},
        {"a wait without a move fails", "", "wait pos_eq 3 100\n", nullptr, 3,
         {"Sequence executor: main.txt: 1: did not find corresponding motor command in process to wait"}, {}},
        {"a wait that holds needs no move", "", "wait pos_eq 3 100\n", [](auto& m) { m.set_state(3, 100, 100); }, 2,
         {}, {}},
        {"a move and its wait", "", "move 3 100\nwait pos_eq 3 100\n", [](auto& m) { m.set_state(3, 100, 100); }, 2,
         {}, {"3:1"}},
        {"nofail steps are skipped silently", "", "wait home 3 nofail\nassert less 3 5 nofail\nmove 4 1\n",
         [](auto& m) { m.set_state(3, 0, 50); }, 2, {}, {"4:1"}},
        {"a failing assert", "", "assert less 3 5\n", [](auto& m) { m.set_state(3, 0, -5); }, 3,
         {"Sequence executor: main.txt: 1: state failed condition_fnc pass"}, {}},
        {"a failing stop step ends the run", "wait home 3\nmove 4 1\n", "assert less 3 1\n",
         [](auto& m) { m.set_state(3, 0, 7); }, 3,
         {"Sequence executor: main.txt: 1: state failed condition_fnc pass",
          "Sequence executor: stop.txt: 1: did not find corresponding motor command in process to wait"},
         {}},
        {"a missing stop sequence", nullptr, "assert less 3 1\n", [](auto& m) { m.set_state(3, 0, 7); }, 3,
         {"Sequence executor: main.txt: 1: state failed condition_fnc pass",
          "SequenceExecutor: {dir}/stop.txt: cannot be opened: No such file or directory",
          "Sequence executor: Failed to execute \"stop\" sequence"},
         {}},
        {"charger management of a known charger", "", "set_charger_management 1 true\n", nullptr, 2,
         {"ChargerHandler: Enable charger 1 management"}, {}},
        {"charger management of an unknown one", "", "set_charger_management 7 true\n", nullptr, 3,
         {"ChargerHandler: Failed to find charger with id 7",
          "Sequence executor: main.txt: 1: error during set_charger_management"},
         {}},
        {"a refused send", "disable 9", "move 3 1\n", [](auto& m) { m.ids = [] { return uint16_t{0xFFFF}; }; }, 3,
         {"Sequence executor: main.txt: 1: failed during update_item_request",
          "Sequence executor: stop.txt: 1: failed during update_item_request"},
         {"3:1", "9:0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        motors = station_test::ScriptedMotors();
        log.clear();
        frame(c.stop == nullptr ? "" : c.stop);
        if (c.stop == nullptr) {
            std::filesystem::remove(at("stop.txt"));
        }
        if (c.motors) {
            c.motors(motors);
        }
        start(c.sequence);
        EXPECT_EQ(run_answering(), c.final_state);
        std::vector<std::string> errors;
        for (const std::string& line : log) {
            if (line.find("Executing") == std::string::npos) {
                errors.push_back(line);
            }
        }
        if (c.stop == nullptr) {
            // The missing file's own line comes first.
            ASSERT_FALSE(errors.empty());
            errors.erase(std::remove_if(errors.begin(), errors.end(),
                                        [](const std::string& l) { return l.rfind("Failed to open", 0) == 0; }),
                         errors.end());
        }
        std::vector<std::string> want = c.errors;
        for (std::string& line : want) {
            if (const size_t at = line.find("{dir}"); at != std::string::npos) {
                line.replace(at, 5, dir);
            }
        }
        EXPECT_EQ(errors, want);
        std::vector<std::string> sent;
        for (const auto& command : motors.commands) {
            sent.push_back(std::to_string(command.motor_id) + ":" + std::to_string(command.action));
        }
        EXPECT_EQ(sent, c.sent);
    }
}

TEST_F(SequenceRun, EachStepIsAnnouncedOnce) {
    frame();
    start("move 1 1\ndelay 0\nmove 2 2\n");
    EXPECT_EQ(run_answering(), 2u);
    EXPECT_EQ(log, (std::vector<std::string>{"Sequence executor: Executing main.txt, line 1: move 1 1",
                                             "Sequence executor: Executing main.txt, line 2: delay 0",
                                             "Sequence executor: Executing main.txt, line 3: move 2 2"}));
}

TEST_F(SequenceRun, DelayZeroTakesASecondPass) {
    frame();
    start("delay 0\n");
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(pass(), 1u);  // the clock has not moved
    now += 1;
    EXPECT_EQ(pass(), 2u);
}

TEST_F(SequenceRun, DelayWaitsItsTime) {
    frame();
    start("delay 1500\n");
    EXPECT_EQ(pass(), 1u);
    now += 1'500'000;
    EXPECT_EQ(pass(), 1u);
    now += 1;
    EXPECT_EQ(pass(), 2u);
}

// The 60 s count from the first moving command since the last satisfied wait
// on that motor; a later move does not restart them.
TEST_F(SequenceRun, WaitTimesOutSixtySecondsAfterTheFirstMove) {
    frame("");
    start("move 3 100\ndelay 30000\nmove 3 200\nwait pos_eq 3 200\n");
    const int64_t first_move = now;
    const std::string timeout = "Sequence executor: main.txt: 4: item execution time exceeded allowed threshold";
    int64_t failed_at = 0;
    while (executor->get_state() == 1 && now - first_move < 61'000'000) {
        const size_t sent = motors.commands.size();
        pass();
        if (motors.commands.size() != sent) {
            executor->request_executed(0);
        }
        if (failed_at == 0 && std::find(log.begin(), log.end(), timeout) != log.end()) {
            failed_at = now;
        }
        now += 100'000;
    }
    EXPECT_EQ(executor->get_state(), 3u);
    EXPECT_EQ(motors.commands.size(), 2u);
    EXPECT_GT(failed_at - first_move, 60'000'000);
    EXPECT_LE(failed_at - first_move, 60'100'000);
}

// A wait that held forgets the motor: the next wait needs a new move.
TEST_F(SequenceRun, SatisfiedWaitForgetsTheMove) {
    frame("");
    motors.set_state(3, 100, 100);
    start("move 3 100\nwait pos_eq 3 100\nwait pos_eq 3 200\n");
    EXPECT_EQ(run_answering(), 3u);
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "Sequence executor: main.txt: 3: did not find corresponding motor command in process to wait"),
              log.end());
}

// Request ids are slots that later requests reuse: a response noted before a
// step sent its request does not complete that step.
TEST_F(SequenceRun, EarlierResponseForAReusedSlotDoesNotCompleteALaterStep) {
    frame();
    start("move 1 5\ndelay 0\nmove 2 6\n");
    EXPECT_EQ(pass(), 1u);
    executor->request_executed(0);
    EXPECT_EQ(pass(), 1u);  // move done, delay started
    // A response to some other request that had slot 0, during the delay.
    executor->request_executed(0);
    now += 1;
    EXPECT_EQ(pass(), 1u);  // delay done, second move sent as slot 0
    ASSERT_EQ(motors.commands.size(), 2u);
    EXPECT_EQ(pass(), 1u);
    executor->request_executed(0);
    EXPECT_EQ(pass(), 2u);
}

// A motor handler that finds no free request slot clears the run from inside
// the send: the executor touches nothing of the vanished step and the run
// fails, without the stop sequence.
TEST_F(SequenceRun, RunClearedFromInsideTheSendFails) {
    frame("disable 9\n");
    motors.ids = [this] {
        executor->reset();
        return uint16_t{0xFFFF};
    };
    start("move 3 1\nmove 4 1\n");
    EXPECT_EQ(pass(), 3u);
    EXPECT_EQ(motors.commands.size(), 1u);
    EXPECT_EQ(pass(), 3u);
    EXPECT_EQ(motors.commands.size(), 1u);
}

// reset() alone keeps the state; the emptied run then ends as finished.
TEST_F(SequenceRun, ResetKeepsTheState) {
    frame();
    start("move 3 1\n");
    EXPECT_EQ(pass(), 1u);
    executor->reset();
    EXPECT_EQ(executor->get_state(), 1u);
    EXPECT_TRUE(executor->steps().empty());
    EXPECT_EQ(pass(), 2u);
}

TEST_F(SequenceRun, WithoutMotorsEveryMotorStepFails) {
    frame("");
    executor->set_motors(nullptr);
    start("move 3 1\n");
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(log.back(), "Sequence executor: main.txt: 1: motor interface is nullptr");
    EXPECT_EQ(pass(), 3u);
}

// A step of a kind the executor does not know fails with a message, never
// with an empty one.
TEST_F(SequenceRun, StepOfAnUnknownKindFailsWithAMessage) {
    Item item;
    item.type = 9;
    item.file = "main.txt";
    item.line = 4;
    EXPECT_EQ(executor->execute_item(item), SequenceExecutor::STEP_FAILED);
    EXPECT_EQ(executor->last_error(), "main.txt: 4: unknown step type 9");
}

TEST(MotoctlFaultText, Names) {
    const std::pair<uint16_t, const char*> cases[] = {
        {0x1300, "DRIVER, OVERCURRENT, JAM"},
        {0x7F00, "DRIVER, OVERCURRENT, OVERHEAT, LOAD_OPEN, JAM, STALL, PAIR"},
        {0x00FF, ""},
        {0x8000, ""},
        {0x0400, "OVERHEAT"},
    };
    for (const auto& [flags, text] : cases) {
        EXPECT_EQ(MotorsInterface::format_parse_motoctl_fault(flags), text) << flags;
    }
}

}  // namespace
}  // namespace orvanta::nestbay
