#include "orvanta/nestbay/station/motoctl_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/capture_stdout.h"
#include "support/temp_dir.h"
#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/guarantor/guarantor_sender.h"
#include "orvanta/guarantor/test/guarantor_test_util.h"
#include "orvanta/nestbay/sim/motoctl_sim.h"
#include "orvanta/nestbay/station/charger_handler.h"
#include "orvanta/nestbay/station/test/station_rig.h"
#include "orvanta/net_device/test/frame_recorder.h"

namespace orvanta::nestbay {
namespace {

using net_device::test::frame_of;
using namespace station_test;

struct SeqStatus {
    uint32_t cmd_id;
    std::string name;
    uint8_t status;
};

SeqStatus read_status(const Bytes& p) {
    EXPECT_EQ(p.size(), 21u);
    return {ground_peer::get_u32(p.data()),
            std::string(reinterpret_cast<const char*>(p.data() + 4), strnlen(reinterpret_cast<const char*>(p.data() + 4), 16)),
            p[20]};
}

Bytes seq_exec_payload(uint32_t cmd_id, const std::string& name) {
    Bytes out;
    ground_peer::put_u32(out, cmd_id);
    for (size_t i = 0; i < 16; ++i) {
        out.push_back(i < name.size() ? static_cast<uint8_t>(name[i]) : 0);
    }
    return out;
}

Bytes motor_command_payload(int32_t setpoint, uint8_t motor, uint8_t action) {
    Bytes out;
    ground_peer::put_u32(out, static_cast<uint32_t>(setpoint));
    out.push_back(motor);
    out.push_back(action);
    return out;
}

// Hands the station device's frames to the handlers, as the station object does.
struct StationRouter : net_device::NetDeviceMessageHandlerI {
    StationRouter(ChargerHandler& charger_handler, MotoctlHandler& motor_handler)
        : chargers(charger_handler), motors(motor_handler) {}
    void on_frame(net_device::NetDevice& device, const net_device::Frame& frame) override {
        if (frame.protocol == 1) {
            chargers.on_can_frame(device, frame);
        } else if (frame.protocol == 2) {
            motors.on_can_frame(device, frame);
        }
    }
    ChargerHandler& chargers;
    MotoctlHandler& motors;
};

// The motor handler on the station's device of a simulated bus with
// controllers 0, 1 and 2; the ground on the ORNet link; sequence files in a
// fresh directory.
class MotorRig : public StationRig {
public:
    MotorRig()
        : dir(orvanta::test::make_temp_dir("orvanta_sequences_")),
          can_sender(station_device),
          chargers(bridge, *station_device, clock()),
          motors(bridge, can_sender, chargers, dir, clock()),
          router(chargers, motors) {
        station_device->set_handler(&router);
        for (int id = 0; id < 3; ++id) {
            controllers.push_back(
                std::make_shared<MotoctlSim>(sim, *bus->create_device(static_cast<uint8_t>(0x20 | id)), id));
            sim.register_entity(controllers.back());
        }
        file("init.txt", "");
        file("epilogue.txt", "");
        file("stop.txt", "disable 0\n");
    }
    ~MotorRig() override { orvanta::test::remove_temp_dir(dir); }

    void file(const std::string& name, const std::string& text) {
        const std::filesystem::path path = dir + "/" + name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    // Runs until every motor has reported.
    bool wait_for_motors() {
        for (int i = 0; i < 100 && motors.motor_addresses().size() < 7; ++i) {
            turn();
        }
        return motors.motor_addresses().size() == 7;
    }

    // Turns in step with real time, for the motors' own threads.
    void real_time() {
        each_turn = [] { sleep_us(1000); };
    }

    bool run_until(const std::function<bool()>& done, int limit = 5000) {
        for (int i = 0; i < limit; ++i) {
            turn();
            if (done()) {
                return true;
            }
        }
        return false;
    }

    std::vector<SeqStatus> statuses() const {
        std::vector<SeqStatus> out;
        for (const GroundRecord& r : ground.data(SEQ_STATUS)) {
            out.push_back(read_status(r.payload));
        }
        return out;
    }

    static uint64_t publications() {
        auto* topic = topics::station_seq_status();
        std::lock_guard<Mutex> lock(topic->mutex);
        return topic->get_last_revision();
    }

    std::string dir;
    util::GuarantorSender can_sender;
    ChargerHandler chargers;
    MotoctlHandler motors;
    StationRouter router;
    std::vector<std::shared_ptr<MotoctlSim>> controllers;
};

TEST(MotoctlHandlerSequences, OpenRunsToItsEnd) {
    MotorRig rig;
    rig.file("test/open.txt", "move 8 300\nwait pos_eq 8 300\nmove 9 200\nwait pos_eq 9 200\n");
    std::string out = test::capture_stdout([&] { ASSERT_TRUE(rig.wait_for_motors()); });
    EXPECT_NE(out.find("MotoctlHandler: Detected motor 8 at address 0x22\n"), std::string::npos) << out;
    EXPECT_NE(out.find("MotoctlHandler: Detected motor 0 at address 0x20\n"), std::string::npos);
    rig.real_time();
    const uint64_t published = MotorRig::publications();
    std::optional<uint8_t> ack;
    out = test::capture_stdout([&] {
        ack = rig.request(SEQ_EXEC, seq_exec_payload(7, "test/open"));
        rig.run_until([&] { return rig.motors.status().status != 1; });
        rig.turn();
    });
    EXPECT_EQ(ack, 0);
    EXPECT_EQ(rig.motors.status().status, 2);
    EXPECT_NE(out.find("MotoctlHandler: sequence \"test/open\" started\n"), std::string::npos) << out;
    EXPECT_NE(out.find("MotoctlHandler: Sequence finished\nSequence name: test/open\n"), std::string::npos) << out;
    // Published at the start and at the end only.
    EXPECT_EQ(MotorRig::publications() - published, 2u);
    const auto statuses = rig.statuses();
    ASSERT_GE(statuses.size(), 2u);
    std::vector<uint8_t> codes;
    for (const SeqStatus& s : statuses) {
        if (s.cmd_id == 7) {
            EXPECT_EQ(s.name, "test/open");
            if (codes.empty() || codes.back() != s.status) {
                codes.push_back(s.status);
            }
        }
    }
    EXPECT_EQ(codes, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(rig.motors.get_motor_state(8).position, 300);
    EXPECT_EQ(rig.motors.get_motor_state(9).position, 200);

    // The status goes out every second even when nothing changes.
    rig.each_turn = nullptr;
    rig.ground.records.clear();
    rig.run_for(3'000'000);
    const auto periodic = rig.ground.data(SEQ_STATUS);
    ASSERT_EQ(periodic.size(), 3u);
    EXPECT_EQ(periodic[1].at - periodic[0].at, 1'010'000);
    EXPECT_EQ(read_status(periodic[2].payload).status, 2);
    EXPECT_EQ(MotorRig::publications() - published, 2u);
}

TEST(MotoctlHandlerSequences, PathRule) {
    struct Case {
        const char* name;
        uint8_t ack;
        uint8_t status;
        const char* used;  // the name the status carries
    };
    const Case cases[] = {
        {"open", 0, 1, "open"},
        {"test/open", 0, 1, "test/open"},
        {"test/a/b", 0xFF, 3, "test/a/b"},
        {"x/test/a", 0xFF, 3, "x/test/a"},
        {"/a", 0xFF, 3, "/a"},
        {"abcdefghijklmnop", 0, 1, "abcdefghijklmno"},
        {"missing", 0xFF, 3, "missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MotoctlHandler::validate_sequence_path(c.name), c.ack == 0 || std::string(c.name) == "missing");
        MotorRig rig;
        rig.file("open.txt", "delay 100000\n");
        rig.file("test/open.txt", "delay 100000\n");
        rig.file("abcdefghijklmno.txt", "delay 100000\n");
        std::optional<uint8_t> ack;
        (void)test::capture_stdout([&] { ack = rig.request(SEQ_EXEC, seq_exec_payload(3, c.name)); });
        EXPECT_EQ(ack, c.ack);
        EXPECT_EQ(rig.motors.status().status, c.status);
        ASSERT_FALSE(rig.statuses().empty());
        EXPECT_EQ(rig.statuses().back().name, c.used);
        EXPECT_EQ(rig.statuses().back().status, c.status);
    }
}

// Sequence names come from the ground: bytes of them that are not printable
// reach the log escaped.
TEST(MotoctlHandlerSequences, NamesAreLoggedWithTheirUnprintableBytesEscaped) {
    MotorRig rig;
    rig.file("op\x1b" "en.txt", "delay 100000\n");
    struct Case {
        std::string name;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a/\x1b[2J", {"MotoctlHandler: Dangerous sequence path a/\\x1B[2J"}},
        {"mi\rss", {"Failed to open sequence file: " + rig.dir + "/mi\\x0Dss.txt",
                    "MotoctlHandler: ERROR starting sequence \"mi\\x0Dss\""}},
        {"op\x1b" "en", {"MotoctlHandler: sequence \"op\\x1Ben\" started"}},
        {"x\x07", {"MotoctlHandler: Could not start sequence x\\x07 because another sequence is running"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines.front());
        const std::string out = test::capture_stdout([&] { rig.request(SEQ_EXEC, seq_exec_payload(4, c.name)); });
        for (const std::string& line : c.lines) {
            EXPECT_NE(("\n" + out).find("\n" + line + "\n"), std::string::npos) << out;
        }
    }
}

TEST(MotoctlHandlerSequences, WhileASequenceRuns) {
    MotorRig rig;
    rig.file("long.txt", "delay 100000\n");
    rig.file("other.txt", "delay 100000\n");
    rig.file("stop.txt", "disable 0\n");
    (void)test::capture_stdout([&] { ASSERT_TRUE(rig.wait_for_motors()); });
    ASSERT_EQ(rig.request(SEQ_EXEC, seq_exec_payload(1, "long")), 0);

    // Another name is refused; its status message carries its own id and name.
    rig.ground.records.clear();
    std::string out = test::capture_stdout([&] { EXPECT_EQ(rig.request(SEQ_EXEC, seq_exec_payload(2, "other")), 0xFF); });
    EXPECT_NE(out.find("MotoctlHandler: Could not start sequence other because another sequence is running\n"),
              std::string::npos);
    ASSERT_FALSE(rig.statuses().empty());
    EXPECT_EQ(rig.statuses().front().cmd_id, 2u);
    EXPECT_EQ(rig.statuses().front().name, "other");
    EXPECT_EQ(rig.statuses().front().status, 1);
    // Mended: the running sequence keeps its own id and name.
    EXPECT_EQ(rig.motors.status().cmd_id, 1u);
    EXPECT_STREQ(rig.motors.status().seq_name, "long");

    // A direct command other than disable is refused.
    out = test::capture_stdout(
        [&] { EXPECT_EQ(rig.request(MOTOR_COMMAND, motor_command_payload(10, 0, 1)), 0xFF); });
    EXPECT_NE(out.find("MotoctlHandler: Could not accept motor command because sequence is running\n"),
              std::string::npos);

    // "stop" replaces the running sequence.
    (void)test::capture_stdout([&] { EXPECT_EQ(rig.request(SEQ_EXEC, seq_exec_payload(3, "stop")), 0); });
    EXPECT_EQ(rig.motors.status().cmd_id, 3u);
    (void)test::capture_stdout([&] { rig.run_for(500'000); });
    EXPECT_EQ(rig.motors.status().status, 2);
}

// Mended: a sequence abandoned by a direct disable fails (status 3, sent and
// published) instead of reporting success, and new runs are taken again.
TEST(MotoctlHandlerSequences, DisableAbandonsTheRunningSequence) {
    MotorRig rig;
    rig.file("long.txt", "delay 100000\n");
    (void)test::capture_stdout([&] { ASSERT_TRUE(rig.wait_for_motors()); });
    ASSERT_EQ(rig.request(SEQ_EXEC, seq_exec_payload(1, "long")), 0);
    const uint64_t published = MotorRig::publications();
    rig.ground.records.clear();
    std::optional<uint8_t> ack;
    const std::string out =
        test::capture_stdout([&] { ack = rig.request(MOTOR_COMMAND, motor_command_payload(0, 2, 0)); });
    EXPECT_EQ(ack, 0);
    EXPECT_NE(out.find("MotoctlHandler: Sequence failed\n"), std::string::npos) << out;
    EXPECT_NE(out.find("MotoctlHandler: command motor_id=2 action=0 setpoint=0\n"), std::string::npos) << out;
    EXPECT_EQ(rig.motors.status().status, 3);
    EXPECT_EQ(MotorRig::publications() - published, 1u);
    ASSERT_FALSE(rig.statuses().empty());
    EXPECT_EQ(rig.statuses().front().status, 3);
    (void)test::capture_stdout([&] { rig.run_for(300'000); });
    EXPECT_EQ(rig.motors.status().status, 3);
    EXPECT_EQ(rig.request(SEQ_EXEC, seq_exec_payload(2, "long")), 0);
}

// A sequence that the station finds it cannot carry out is failed by the
// ground's command id: it ends through the stop sequence and the ground sees
// it fail (status 3). Another id, or no running sequence, changes nothing.
TEST(MotoctlHandlerSequences, ARunningSequenceFailedByItsCommandIdEndsFailed) {
    MotorRig rig;
    rig.file("long.txt", "delay 100000\n");
    (void)test::capture_stdout([&] { ASSERT_TRUE(rig.wait_for_motors()); });
    EXPECT_FALSE(rig.motors.fail_sequence(6, "nothing runs"));
    ASSERT_EQ(rig.request(SEQ_EXEC, seq_exec_payload(6, "long")), 0);
    (void)test::capture_stdout([&] { rig.run_for(100'000); });
    EXPECT_FALSE(rig.motors.fail_sequence(5, "another command"));
    EXPECT_EQ(rig.motors.status().status, 1);

    std::string out = test::capture_stdout([&] { EXPECT_TRUE(rig.motors.fail_sequence(6, "no battery in slot 1")); });
    EXPECT_EQ(out, "Sequence executor: no battery in slot 1\n");
    out = test::capture_stdout([&] { ASSERT_TRUE(rig.run_until([&] { return rig.motors.status().status != 1; })); });
    EXPECT_EQ(rig.motors.status().status, 3);
    EXPECT_NE(out.find("Sequence executor: Executing stop.txt, line 1: disable 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("MotoctlHandler: Sequence failed\nSequence name: long\n"), std::string::npos) << out;
    (void)test::capture_stdout([&] { rig.run_for(100'000); });
    ASSERT_FALSE(rig.statuses().empty());
    EXPECT_EQ(rig.statuses().back().cmd_id, 6u);
    EXPECT_EQ(rig.statuses().back().status, 3);
    EXPECT_FALSE(rig.motors.fail_sequence(6, "over"));
}

TEST(MotoctlHandlerRequests, Table) {
    struct Case {
        const char* name;
        uint8_t id;
        Bytes payload;
        uint8_t ack;
        size_t sent;  // motor requests that went out
    };
    const Case cases[] = {
        {"short sequence request", SEQ_EXEC, Bytes(19, 'a'), 0xFF, 0},
        {"short motor command", MOTOR_COMMAND, Bytes(5, 0), 0xFF, 0},
        {"command for a known motor", MOTOR_COMMAND, motor_command_payload(50, 4, 1), 0, 1},
        // Mended: not sent is not accepted.
        {"command for a motor never heard", MOTOR_COMMAND, motor_command_payload(50, 7, 1), 0xFF, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MotorRig rig;
        (void)test::capture_stdout([&] { ASSERT_TRUE(rig.wait_for_motors()); });
        const uint32_t sent_before = rig.motors.guarantor().get_stats(0x21) != nullptr
                                         ? rig.motors.guarantor().get_stats(0x21)->sent_requests
                                         : 0;
        std::optional<uint8_t> ack;
        (void)test::capture_stdout([&] { ack = rig.request(c.id, c.payload); });
        EXPECT_EQ(ack, c.ack);
        const auto* stats = rig.motors.guarantor().get_stats(0x21);
        EXPECT_EQ((stats != nullptr ? stats->sent_requests : 0) - sent_before, c.sent);
        EXPECT_EQ(rig.motors.status().status, 0);
    }
}

// A controller played by the test at address 0x23, which owns motor 13: the
// station learns it from a state record, and the test answers (or not) the
// requests it gets.
struct PlayedController {
    explicit PlayedController(MotorRig& rig) : device(*rig.bus->create_device(0x23)) {
        device.set_handler(&requests);
        Bytes state;
        ground_peer::put_u32(state, 0);
        ground_peer::put_u32(state, 0);
        ground_peer::put_u16(state, 0);
        state.insert(state.end(), {13, 0, 0});
        EXPECT_EQ(device.send_raw(frame_of(2, 0x23, 5, ground_peer::record(0, 0, 1, state))), 0);
    }
    // Answers the last request it got with request_result {result}.
    void answer(uint8_t result) {
        ASSERT_FALSE(requests.frames.empty());
        const uint32_t seq = ground_peer::get_u32(requests.frames.back().bytes.data());
        ASSERT_EQ(device.send_raw(frame_of(2, 0x23, 5, ground_peer::record(seq, 2, 5, {result}))), 0);
    }
    net_device::NetDevice& device;
    net_device::test::Recorder requests;
};

// Mended: a direct motor command is answered once its controller has
// answered: 0 when it carried the command out, 0xFF with a line when it
// refused it or never answered. Until then the ground has no answer.
TEST(MotoctlHandlerRequests, AMotorCommandIsAnsweredWithWhatItsControllerDid) {
    MotorRig rig;
    PlayedController controller(rig);
    (void)test::capture_stdout(
        [&] { ASSERT_TRUE(rig.run_until([&] { return rig.motors.motor_addresses().count(13) == 1; }, 100)); });
    struct Case {
        const char* what;
        std::optional<uint8_t> result;  // the controller's, or silence
        uint8_t ack;
        const char* line;
    };
    const Case cases[] = {
        {"carried out", msgs::motoctl::RESULT_EXECUTED, 0, nullptr},
        {"refused by the controller", msgs::motoctl::RESULT_REFUSED, 0xFF,
         "MotoctlHandler: ERROR: motor 13 command not carried out: its controller refused it\n"},
        {"a silent controller", std::nullopt, 0xFF,
         "MotoctlHandler: ERROR: motor 13 command not carried out: its controller did not answer\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig.turn();
        controller.requests.frames.clear();
        std::string out = test::capture_stdout([&] {
            const uint32_t seq = rig.ground.request(MOTOR_COMMAND, motor_command_payload(300, 13, 1));
            ASSERT_TRUE(rig.run_until([&] { return !controller.requests.frames.empty(); }, 100));
            EXPECT_FALSE(rig.ground.ack_of(seq)) << "answered before the controller";
            if (c.result) {
                controller.answer(*c.result);
            }
            ASSERT_TRUE(rig.run_until([&] { return rig.ground.ack_of(seq).has_value(); }, 100));
            EXPECT_EQ(rig.ground.ack_of(seq), c.ack);
        });
        if (c.line != nullptr) {
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("not carried out"), std::string::npos) << out;
        }
    }
}

// Requests that come behind newer ones of the ground's (their sends came
// late; the request order lets them through within its window) leave what
// the newer ones set: a motor's older command, a stop that would end a newer
// sequence, a sequence that a newer stop ended. Each is refused with a line;
// one for another motor still goes through.
TEST(MotoctlHandlerRequests, ARequestBehindANewerOneOfTheSameMotorOrSequenceIsRefused) {
    MotorRig rig;
    rig.file("long.txt", "delay 100000\n");
    struct Arrival {
        uint32_t seq;
        uint8_t id;
        Bytes request;
        uint8_t ack;
    };
    const Arrival arrivals[] = {
        {51, MOTOR_COMMAND, motor_command_payload(0, 2, 0), 0},
        {50, MOTOR_COMMAND, motor_command_payload(300, 2, 1), 0xFF},  // motor 2 stopped since
        {49, MOTOR_COMMAND, motor_command_payload(0, 4, 0), 0},       // motor 4's own
        {61, SEQ_EXEC, seq_exec_payload(7, "long"), 0},
        {60, MOTOR_COMMAND, motor_command_payload(0, 0, 0), 0xFF},    // would end the newer sequence
        {71, MOTOR_COMMAND, motor_command_payload(0, 8, 0), 0},       // ends it
        {70, SEQ_EXEC, seq_exec_payload(8, "long"), 0xFF},            // stopped since
    };
    std::string out;
    out += test::capture_stdout([&] { ASSERT_TRUE(rig.wait_for_motors()); });
    for (const Arrival& a : arrivals) {
        SCOPED_TRACE(a.seq);
        out += test::capture_stdout([&] { EXPECT_EQ(rig.request_as(a.seq, a.id, a.request), a.ack); });
        if (a.seq == 60) {
            EXPECT_EQ(rig.motors.status().status, 1) << "the newer sequence runs on";
        }
    }
    EXPECT_EQ(rig.motors.status().status, 3);
    EXPECT_NE(out.find("MotoctlHandler: Motor 2 command not sent: a newer request of the ground set the motor\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("MotoctlHandler: Sequence long not started: a newer request of the ground set the sequence\n"),
              std::string::npos)
        << out;
}

TEST(MotoctlHandlerReports, MotorStates) {
    MotorRig rig;
    (void)test::capture_stdout([&] { ASSERT_TRUE(rig.wait_for_motors()); });
    rig.run_for(1'000'000);
    rig.ground.records.clear();
    const int64_t utc_before = time_utc_us();
    rig.run_for(1'000'000);
    const int64_t utc_after = time_utc_us();
    auto reports = rig.ground.data(MOTOR_STATE);
    // States arrive every 110 ms: reported at most every 200 ms, all seven
    // motors in ascending id each time.
    ASSERT_GE(reports.size(), 4u * 7);
    ASSERT_LE(reports.size(), 5u * 7);
    const uint8_t ids[] = {0, 2, 4, 5, 8, 9, 10};
    for (size_t i = 0; i < reports.size(); ++i) {
        const Bytes& p = reports[i].payload;
        ASSERT_EQ(p.size(), 23u);
        EXPECT_EQ(p[18], ids[i % 7]);  // motor_id
        EXPECT_GE(static_cast<int64_t>(ground_peer::get_u64(p.data())), utc_before);
        EXPECT_LE(static_cast<int64_t>(ground_peer::get_u64(p.data())), utc_after);
        EXPECT_EQ(ground_peer::get_u16(p.data() + 16), 0);  // current
        EXPECT_EQ(p[19], 0);                                // action
        EXPECT_EQ(p[21], 0x81);                             // flags: at home, and the station's bit 7
        EXPECT_EQ(p[22], 0);                                // control
        if (i >= 7) {
            EXPECT_GT(reports[i].at - reports[i - 7].at, 200'000);
        }
    }

    // Without states, the stored ones once a second.
    for (auto& controller : rig.controllers) {
        rig.sim.delete_entity(controller.get());
    }
    rig.controllers.clear();
    rig.run_for(500'000);
    rig.ground.records.clear();
    rig.run_for(3'000'000);
    reports = rig.ground.data(MOTOR_STATE);
    ASSERT_EQ(reports.size(), 3u * 7);
    EXPECT_EQ(reports[7].at - reports[0].at, 1'010'000);
}

// A controller played by the test at address 0x23: state records and a
// request of its own, written from the wire layout.
TEST(MotoctlHandlerLines, AddressesFaultsAndStrayRequests) {
    MotorRig rig;
    (void)test::capture_stdout([&] { ASSERT_TRUE(rig.wait_for_motors()); });
    net_device::NetDevice& stranger = *rig.bus->create_device(0x23);
    Bytes state;
    ground_peer::put_u32(state, 5);
    ground_peer::put_u32(state, 5);
    ground_peer::put_u16(state, 0x1300);
    state.insert(state.end(), {8, 1, 0});
    std::string out = test::capture_stdout([&] {
        ASSERT_EQ(stranger.send_raw(frame_of(2, 0x23, 5, ground_peer::record(0, 0, 1, state))), 0);
        rig.turn();
        rig.turn();
    });
    EXPECT_NE(out.find("MotoctlHandler: Motor id 8 address mismatch! Old: 0x22. New: 0x23\n"), std::string::npos)
        << out;
    EXPECT_EQ(rig.motors.motor_addresses().at(8), 0x23);

    // The fault line once a second, while the fault is the motor's last state.
    rig.sim.delete_entity(rig.controllers[2].get());
    std::vector<int64_t> fault_times;
    for (int i = 0; i < 300; ++i) {
        out = test::capture_stdout([&] { rig.turn(); });
        if (out.find("MotoctlHandler: Motor id 8 (address 0x23) faults detected: DRIVER, OVERCURRENT, JAM\n") !=
            std::string::npos) {
            fault_times.push_back(rig.now);
        }
        EXPECT_EQ(out.find("faults detected: DRIVER", out.find("faults detected: DRIVER") + 1), std::string::npos);
    }
    ASSERT_GE(fault_times.size(), 2u);
    for (size_t i = 1; i < fault_times.size(); ++i) {
        EXPECT_EQ(fault_times[i] - fault_times[i - 1], 1'010'000);
    }

    net_device::test::Recorder answers;
    stranger.set_handler(&answers);
    out = test::capture_stdout([&] {
        ASSERT_EQ(stranger.send_raw(frame_of(2, 0x23, 5, ground_peer::record(0, 1, 0, Bytes(6, 0)))), 0);
        rig.run_for(100'000);
    });
    EXPECT_NE(out.find("motoctl-srv: Got unexpected request from 35\n"), std::string::npos) << out;
    EXPECT_TRUE(answers.frames.empty());
}

// A controller that stops answering: its request is sent again every 20 ms,
// fails after 5 repetitions, and the stop sequence ends the run with 3.
TEST(MotoctlHandlerSequences, SilentControllerFailsTheRun) {
    MotorRig rig;
    rig.file("main.txt", "move 8 100\nwait pos_eq 8 100\n");
    (void)test::capture_stdout([&] { ASSERT_TRUE(rig.wait_for_motors()); });
    rig.bus->get_device(0x22)->set_handler(nullptr);
    rig.step = 1000;
    std::optional<uint8_t> ack;
    const std::string out = test::capture_stdout([&] {
        ack = rig.request(SEQ_EXEC, seq_exec_payload(4, "main"));
        rig.run_until([&] { return rig.motors.status().status != 1; }, 2000);
    });
    EXPECT_EQ(ack, 0);
    EXPECT_EQ(rig.motors.status().status, 3);
    size_t resends = 0;
    for (size_t at = out.find("addr=0x22 retries="); at != std::string::npos; at = out.find("addr=0x22 retries=", at + 1)) {
        ++resends;
    }
    EXPECT_EQ(resends, 5u);
    EXPECT_NE(out.find("Sequence executor: main.txt: 1: failed during update_item_request\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Sequence executor: Executing stop.txt, line 1: disable 0\n"), std::string::npos);
    EXPECT_NE(out.find("MotoctlHandler: Sequence failed\n"), std::string::npos);
}

// Mended: a send that finds every request slot taken ends the run as failed.
TEST(MotoctlHandlerSequences, NoFreeRequestSlotFailsTheRun) {
    MotorRig rig;
    rig.file("main.txt", "move 9 100\n");
    (void)test::capture_stdout([&] { ASSERT_TRUE(rig.wait_for_motors()); });
    // Four requests to a silent controller hold every slot, in the turn the
    // sequence starts.
    rig.bus->get_device(0x22)->set_handler(nullptr);
    uint32_t commands[4];
    for (uint32_t& seq : commands) {
        seq = rig.ground.request(MOTOR_COMMAND, motor_command_payload(0, 8, 0));
    }
    std::optional<uint8_t> ack;
    const std::string out = test::capture_stdout([&] {
        ack = rig.request(SEQ_EXEC, seq_exec_payload(5, "main"));
        rig.turn();
    });
    EXPECT_EQ(ack, 0);
    // Not one of them was carried out.
    (void)test::capture_stdout([&] { rig.run_for(300'000); });
    for (const uint32_t seq : commands) {
        EXPECT_EQ(rig.ground.ack_of(seq), 0xFF);
    }
    EXPECT_NE(out.find("MotoctlHandler: Failed to send motoctl request\n"), std::string::npos) << out;
    EXPECT_EQ(rig.motors.status().status, 3);
    EXPECT_EQ(rig.motors.executor().get_state(), 3u);
    EXPECT_EQ(out.find("Executing stop.txt"), std::string::npos);
}

}  // namespace
}  // namespace orvanta::nestbay
