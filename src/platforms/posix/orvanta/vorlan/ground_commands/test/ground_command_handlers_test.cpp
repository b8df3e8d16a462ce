// The ground's commands through the vehicle's bridge: the ground on the far
// end of an in-process link sends requests and data, and reads the replies
// and reports at their wire offsets.
#include "orvanta/vorlan/ground_commands/ground_command_handlers.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_stdout.h"
#include "support/temp_dir.h"
#include "orvanta/containers/checksum.h"
#include "orvanta/mission/mission_storage.h"
#include "orvanta/status_text/status_text.h"
#include "orvanta/tasks/tasks.h"
#include "orvanta/vorlan/telemetry/telemetry_handlers.h"
#include "orvanta/vorlan/test_support/vehicle_ornet_rig.h"

namespace orvanta::vorlan_test {
namespace {

// What the handlers print while `body` runs; the guarantor's own lines about
// requests and responses are left out.
template <typename F>
std::string handler_lines(F body) {
    const std::string all = test::capture_stdout(body);
    std::string out;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        end = end == std::string::npos ? all.size() : end + 1;
        const std::string line = all.substr(start, end - start);
        if (line.rfind("Guarantor: ", 0) != 0) {
            out += line;
        }
        start = end;
    }
    return out;
}

float get_f32(const uint8_t* p) {
    const uint32_t bits = get_u32(p);
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
}

void put_i16(Bytes& out, int16_t v) { put_u16(out, static_cast<uint16_t>(v)); }
void put_i32(Bytes& out, int32_t v) { put_u32(out, static_cast<uint32_t>(v)); }

Bytes system_command(int32_t param0, int32_t param1, uint8_t cmd) {
    Bytes p;
    put_i32(p, param0);
    put_i32(p, param1);
    p.push_back(cmd);
    return p;
}

Bytes mission_chunk(uint64_t hash, uint32_t offs, uint32_t total, const Bytes& data, uint32_t count) {
    Bytes p;
    put_u64(p, hash);
    put_u32(p, offs);
    put_u32(p, total);
    put_u32(p, count);
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

Bytes spots(uint32_t count, size_t present) {
    Bytes p;
    put_u32(p, count);
    for (size_t i = 0; i < present; ++i) {
        put_u32(p, static_cast<uint32_t>(100 + i));
        put_i32(p, 251325400 + static_cast<int32_t>(i));
        put_i32(p, 553851390);
        put_i32(p, -10000);
        put_i16(p, static_cast<int16_t>(-90 * static_cast<int>(i)));
    }
    return p;
}

// The vehicle's bridge with the five command handlers on topics of the test,
// in a fresh working directory for the mission files.
class GroundCommandsTest : public test::TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        char previous[4096] = {};
        ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
        _previous = previous;
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override {
        mission_storage()->close_write();
        EXPECT_EQ(chdir(_previous.c_str()), 0);
        TempDir::TearDown();
    }

    // The reply record of a request as (id, bytes); id 0 when none came.
    struct Reply {
        uint8_t id = 0;
        Bytes payload;
    };
    Reply request(uint8_t id, const Bytes& payload) {
        const auto r = rig.request(id, payload);
        return r ? Reply{r->id, r->payload} : Reply{};
    }

    VehicleOrnetRig rig;
    ornet::ManualControlGroup manual{"MANUAL_CONTROL", 1000000};
    ornet::CameraManualControlGroup camera_manual{"CAMERA_MANUAL_CONTROL", 1000000};
    ornet::SystemCommandTopic commands{"SYSTEM_COMMAND", -1, 0, false};
    ornet::MissionStartTopic mission_start{"MISSION_START", -1, 0, false};
    ornet::SystemStatusTopic status{"SYSTEM_STATUS", -1, 0, false};
    ornet::MissionStatusTopic mission_status{"MISSION_STATUS", -1, 0, false};
    ornet::EmergencyLandingSpotListTopic landing_spots{"EMERGENCY_LANDING_SPOT_LIST", -1, 0, false};
    ornet::GnssReportGroup gnss{"GNSS_REPORT", 500000};
    Topic<msgs::autopilot::gnss_report, 1, 0> gnss_member{gnss, 1, 0};
    ornet::GnssCorrTopic corrections{"GNSS_CORR", -1, 0, false};
    ornet::CameraSetStreamTopic set_stream{"CAMERA_SET_STREAM", -1, 0, false};
    ornet::VehicleVideoStateTopic video_state{"VEHICLE_VIDEO_STATE", -1, 0, false};

    CommandVerdicts verdicts;
    // The vehicle's readers as the handlers hear from them: the commands
    // they take (every one a part of the vehicle acts on), the mission
    // starts and the stream settings get the verdict `result` in the cycle
    // they come in.
    struct Readers : TopicListener {
        Readers(ornet::SystemCommandTopic& c, ornet::MissionStartTopic& m, ornet::CameraSetStreamTopic& s,
                CommandVerdicts& v)
            : command_topic(c),
              start_topic(m),
              setting_topic(s),
              commands(&c, true),
              starts(&m, true),
              settings(&s, true),
              verdicts(v),
              reader({1, 2, 3, 4, 5, 7, 8, 10, 12, 13, 14, 15, 16}, &v) {
            c.add_listener(*this);
            m.add_listener(*this);
            s.add_listener(*this);
        }
        ~Readers() override {
            command_topic.remove_listener(*this);
            start_topic.remove_listener(*this);
            setting_topic.remove_listener(*this);
        }
        void on_topic_update(TopicBase&) override {
            if (!giving) {
                return;
            }
            msgs::autopilot::system_command c;
            while (commands.update(c)) {
                reader.give(c, result);
            }
            msgs::ornet::mission_start m;
            while (starts.update(m)) {
                verdicts.push({CommandVerdict::MISSION_START, 0, 0, 0, m.hash, m.start_item, result});
            }
            msgs::vorlan::camera_set_stream s;
            while (settings.update(s)) {
                verdicts.push(setting_verdict(s, result));
            }
        }
        ornet::SystemCommandTopic& command_topic;
        ornet::MissionStartTopic& start_topic;
        ornet::CameraSetStreamTopic& setting_topic;
        Subscription<ornet::SystemCommandTopic> commands;
        Subscription<ornet::MissionStartTopic> starts;
        Subscription<ornet::CameraSetStreamTopic> settings;
        CommandVerdicts& verdicts;
        CommandReader reader;
        uint8_t result = CommandVerdict::DONE;
        bool giving = true;
    } readers{commands, mission_start, set_stream, verdicts};

    ornet::GnssCorrHandler gnss_handler{rig.bridge, &gnss, &corrections};
    ornet::MissionHandler mission_handler{rig.bridge, &mission_status};
    ornet::ControlHandler control{rig.bridge,     &manual, &camera_manual, &commands,
                                  &mission_start, &status, nullptr,        &verdicts};
    ornet::EmergencyLandingSpotHandler spot_handler{rig.bridge, &landing_spots};
    ornet::CameraManagerOrnetHandler camera_handler{rig.bridge, &set_stream, &video_state, &verdicts};

private:
    std::string _previous;
};

TEST_F(GroundCommandsTest, ManualControlIntoTheGroups) {
    Subscription<ornet::ManualControlGroup> sticks{&manual};
    Subscription<ornet::CameraManualControlGroup> camera{&camera_manual};
    ASSERT_EQ(manual.topics.size, 1u);
    EXPECT_EQ(manual.topics[0]->id, 11);
    EXPECT_EQ(manual.priorities[0], 11);
    EXPECT_STREQ(control.manual_control.get_name(), "MANUAL_CONTROL");

    Bytes p;
    for (int16_t v : std::initializer_list<int16_t>{10000, -10000, 0, 5000}) {
        put_i16(p, v);
    }
    rig.ground.send_data(11, p);
    Bytes cam{0, 0, 0x80, 0x3F, 0, 0, 0x00, 0xC0, 0x2C, 0x01, 0x07, 0x00, 0x41};
    rig.ground.send_data(32, cam);
    rig.ground.send_data(11, Bytes(7, 0));   // too short
    rig.ground.send_data(32, Bytes(12, 0));  // too short
    rig.turn();

    msgs::autopilot::manual_control m;
    ASSERT_TRUE(sticks.update(m));
    EXPECT_EQ(m.controls[0], 1.0f);
    EXPECT_EQ(m.controls[1], -1.0f);
    EXPECT_EQ(m.controls[2], 0.0f);
    EXPECT_EQ(m.controls[3], 0.5f);
    EXPECT_EQ(m.source, 1);
    EXPECT_EQ(m.flags, 0);
    EXPECT_FALSE(sticks.update(m)) << "the short one published nothing";

    msgs::ornet::camera_manual_control c;
    ASSERT_TRUE(camera.update(c));
    EXPECT_EQ(c.pitch, 1.0f);
    EXPECT_EQ(c.yaw, -2.0f);
    EXPECT_EQ(c.zoom, 300);
    EXPECT_EQ(c.focus, 7);
    EXPECT_EQ(c.flags, 0x41);
    EXPECT_FALSE(camera.update(c));
}

TEST_F(GroundCommandsTest, MemberTopicsLeaveTheirGroupsWithTheHandler) {
    ornet::ManualControlGroup group{"MANUAL_CONTROL", 1000000};
    ornet::CameraManualControlGroup camera_group{"CAMERA_MANUAL_CONTROL", 1000000};
    {
        ornet::ControlHandler handler{rig.bridge, &group, &camera_group, &commands, &mission_start, &status};
        EXPECT_EQ(group.topics.size, 1u);
        EXPECT_EQ(camera_group.topics.size, 1u);
    }
    EXPECT_EQ(group.topics.size, 0u);
    EXPECT_EQ(camera_group.topics.size, 0u);
}

TEST_F(GroundCommandsTest, SystemCommandsAndArming) {
    Subscription<ornet::SystemCommandTopic> published{&commands, true};
    Subscription<Topic<msgs::autopilot::status_text, topics::STATUS_TEXT_DEPTH, 0>> texts{topics::status_text(), true};
    msgs::autopilot::status_text drained;
    while (texts.update(drained)) {
    }
    struct Case {
        const char* what;
        uint32_t error_flags;  // published on SYSTEM_STATUS first, unless ~0
        Bytes request;
        uint8_t result;
        bool published;
    };
    const Case kCases[] = {
        {"arming before any status goes through", ~0u, system_command(1, 42, 3), 0, true},
        {"arming with error flags is declined", 4, system_command(1, 42, 3), 1, false},
        {"disarming is always published", 4, system_command(0, 0, 3), 0, true},
        {"another command is always published", 4, system_command(1, 7, 5), 0, true},
        {"arming once the errors are gone", 0, system_command(1, 43, 3), 0, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        if (c.error_flags != ~0u) {
            msgs::autopilot::system_status s;
            s.error_flags = c.error_flags;
            status.publish(s);
        }
        Reply reply;
        const std::string out = handler_lines([&] { reply = request(37, c.request); });
        ASSERT_EQ(reply.id, 38);
        EXPECT_EQ(reply.payload, Bytes{c.result});
        msgs::autopilot::system_command command;
        EXPECT_EQ(published.update(command), c.published);
        if (c.published) {
            EXPECT_EQ(command.param0, static_cast<int32_t>(get_u32(&c.request[0])));
            EXPECT_EQ(command.param1, static_cast<int32_t>(get_u32(&c.request[4])));
            EXPECT_EQ(command.command, c.request[8]);
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(out, "STATUS: Arm command declined, error_flags=0x00000004\n");
            msgs::autopilot::status_text text;
            ASSERT_TRUE(texts.update(text));
            EXPECT_EQ(text.severity, 0);
            EXPECT_STREQ(text.text, "Arm command declined, error_flags=0x00000004");
        }
    }
    // Eight bytes are not a command: no handler answers.
    EXPECT_EQ(request(37, Bytes(8, 0)).id, 0);
}

// System commands and mission starts are answered with the verdict of the
// part of the vehicle that took them, the commander's and the other
// readers' alike: refused and declined ones non-zero. The answer waits for
// it, and repeats of the request meanwhile are not carried out again; a
// command nothing takes is refused and goes nowhere.
TEST_F(GroundCommandsTest, CommandsAreAnsweredWithWhatTheVehicleDid) {
    Subscription<ornet::SystemCommandTopic> published{&commands, true};
    struct Case {
        const char* what;
        uint8_t id;
        Bytes request;
        uint8_t verdict;
        uint8_t result;
        bool published;
    };
    const Case cases[] = {
        {"a mode that is none", 37, system_command(4096, 0, 4), CommandVerdict::REFUSED, 0xFF, true},
        {"a negative mode", 37, system_command(-1, 0, 4), CommandVerdict::REFUSED, 0xFF, true},
        {"a mode flown", 37, system_command(3, 0, 4), CommandVerdict::DONE, 0, true},
        {"arming declined", 37, system_command(1, 42, 3), CommandVerdict::DECLINED, 1, true},
        {"a photo the camera controller declines", 37, system_command(0, 0, 5), CommandVerdict::DECLINED, 1, true},
        {"a description sent", 37, system_command(0, 0, 14), CommandVerdict::DONE, 0, true},
        {"a camera type the vehicle has not", 37, system_command(9, 1, 10), CommandVerdict::REFUSED, 0xFF, true},
        {"a command nothing takes", 37, system_command(0, 0, 99), CommandVerdict::DONE, 0xFF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        readers.result = c.verdict;
        Reply reply;
        const std::string out = handler_lines([&] { reply = request(c.id, c.request); });
        ASSERT_EQ(reply.id, 38);
        EXPECT_EQ(reply.payload, Bytes{c.result});
        msgs::autopilot::system_command command;
        EXPECT_EQ(published.update(command), c.published);
        if (!c.published) {
            EXPECT_EQ(out, "control_handler: ERROR: system command 99 refused: no part of the vehicle takes it\n");
        }
    }

    // No verdict yet: nothing is answered, and the ground's repeats are not
    // handed over again; the verdict's answer answers the repeats too.
    readers.giving = false;
    const uint32_t seq = rig.ground.request(37, system_command(1, 9, 3));
    for (int i = 0; i < 5; ++i) {
        rig.run_for(500000);
        rig.ground.repeat_request(seq, 37, system_command(1, 9, 3));
    }
    rig.run_for(100000);
    EXPECT_FALSE(rig.ground.response_of(seq));
    msgs::autopilot::system_command command;
    ASSERT_TRUE(published.update(command));
    EXPECT_FALSE(published.update(command)) << "handed over once";
    verdicts.push({CommandVerdict::SYSTEM_COMMAND, 3, 1, 9, 0, 0, CommandVerdict::DONE});
    rig.turn();
    const auto answered = rig.ground.response_of(seq);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->payload, Bytes{0});
}

// A parameter that its reader keeps in a narrower field is refused when the
// field cannot hold it: cut, a camera type of 256 (or -256) would be camera
// 0. The command is not published, the result is 0xFF and a line says why.
TEST_F(GroundCommandsTest, ParametersOutsideTheirReadersFieldsAreRefused) {
    Subscription<ornet::SystemCommandTopic> published{&commands, true};
    struct Case {
        int32_t param0;
        int32_t param1;
        uint8_t cmd;
        const char* line;  // null: taken
    };
    const Case kCases[] = {
        {256, 0, 5, "system command 5 refused: param0 256 is not a camera type (0 to 255)"},
        {-256, 0, 5, "system command 5 refused: param0 -256 is not a camera type (0 to 255)"},
        {-1, 0, 5, "system command 5 refused: param0 -1 is not a camera type (0 to 255)"},
        {255, 0, 5, nullptr},
        {0, 0, 5, nullptr},
        {256, 1, 10, "system command 10 refused: param0 256 is not a camera type (0 to 255)"},
        {-256, 1, 10, "system command 10 refused: param0 -256 is not a camera type (0 to 255)"},
        {3, 1, 10, nullptr},
        {INT32_MIN, 1, 16, "system command 16 refused: param0 -2147483648 is not a camera type (0 to 255)"},
        {259, 1000, 8, "system command 8 refused: param0 259 is not a camera command (0 to 255)"},
        {3, 1000, 8, nullptr},
        {257, 0, 12, "system command 12 refused: param0 257 is not a reboot flag (0 to 255)"},
        {1, 0, 12, nullptr},
        {1, 128, 2, "system command 2 refused: param1 128 is not a sensor id (-128 to 127)"},
        {1, -129, 2, "system command 2 refused: param1 -129 is not a sensor id (-128 to 127)"},
        {1, -128, 2, nullptr},
        // Readers that keep the whole number: a mode is checked by the
        // commander, a flight id is 32 bits.
        {256, 0, 4, nullptr},
        {0, 70000, 3, nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.cmd) + " " + std::to_string(c.param0) + " " + std::to_string(c.param1));
        Reply reply;
        // Past the line limiter's second, so that every refusal prints.
        rig.now += 2 * 1000000LL;
        const std::string out = handler_lines([&] { reply = request(37, system_command(c.param0, c.param1, c.cmd)); });
        ASSERT_EQ(reply.id, 38);
        msgs::autopilot::system_command command;
        if (c.line == nullptr) {
            EXPECT_EQ(reply.payload, Bytes{0});
            ASSERT_TRUE(published.update(command));
            EXPECT_EQ(command.param0, c.param0);
            EXPECT_EQ(command.param1, c.param1);
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(reply.payload, Bytes{0xFF});
            EXPECT_FALSE(published.update(command));
            EXPECT_EQ(out, std::string("control_handler: ERROR: ") + c.line + "\n");
        }
    }
}

// A captured arm command sent again after a disarm is refused: at once,
// after 25 other requests and 30 s later, while fresh commands are taken.
TEST_F(GroundCommandsTest, ACapturedArmCommandIsNotTakenAgain) {
    Subscription<ornet::SystemCommandTopic> published{&commands, true};
    msgs::autopilot::system_command command;
    ASSERT_EQ(request(37, system_command(1, 42, 3)).payload, Bytes{0});
    const Bytes captured = rig.ground.last_packet;
    ASSERT_TRUE(published.update(command));
    ASSERT_EQ(command.param0, 1);

    auto replay_is_refused = [&](const char* when) {
        SCOPED_TRACE(when);
        const size_t before = rig.ground.records.size();
        rig.ground.send_packet(captured);
        rig.run_for(100000);
        EXPECT_FALSE(published.update(command));
        EXPECT_EQ(rig.ground.records.size(), before) << "no answer";
    };
    replay_is_refused("at once");
    ASSERT_EQ(request(37, system_command(0, 0, 3)).payload, Bytes{0});
    ASSERT_TRUE(published.update(command));
    ASSERT_EQ(command.param0, 0);

    for (int i = 0; i < 25; ++i) {
        ASSERT_EQ(request(37, system_command(1, 7, 5)).payload, Bytes{0});
        ASSERT_TRUE(published.update(command));
    }
    replay_is_refused("after 25 other requests");
    rig.run_for(30'000'000);
    replay_is_refused("after 30 s");

    ASSERT_EQ(request(37, system_command(1, 43, 3)).payload, Bytes{0});
    ASSERT_TRUE(published.update(command));
    EXPECT_EQ(command.param1, 43);
}

Bytes mission_start_request(uint64_t hash) {
    Bytes p;
    put_u64(p, hash);
    put_u32(p, 0x3F000000);  // 0.5
    put_u16(p, 3);
    return p;
}

uint64_t hash_of(const std::string& content) {
    return fnv1a_64_hash(reinterpret_cast<const uint8_t*>(content.data()), content.size(), FNV1A_64_INIT);
}

std::string hex_of(uint64_t hash) {
    char digits[17] = {};
    Slice<char> out{digits, 0, sizeof(digits)};
    format_hash(hash, out);
    return digits;
}

// A mission start goes on to the commander only for a mission stored whole
// under its name; any other is refused with ack 0xFF and a line naming it,
// and the commander hears nothing of it.
TEST_F(GroundCommandsTest, MissionStartOnlyForAStoredMission) {
    Subscription<ornet::MissionStartTopic> starts{&mission_start};
    const std::string whole = "the bytes of a mission";
    const uint64_t stored = hash_of(whole);
    write("misn_" + hex_of(stored) + ".dat", whole);
    const uint64_t cut = hash_of(whole + " and more");
    write("misn_" + hex_of(cut) + ".dat", whole);
    struct Case {
        const char* what;
        uint64_t hash;
        uint8_t ack;
    };
    const Case kCases[] = {
        {"stored whole", stored, 0},
        {"never uploaded", 0x0123456789ABCDEFull, 0xFF},
        {"cut short under its name", cut, 0xFF},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Reply reply;
        const std::string out = handler_lines([&] { reply = request(49, mission_start_request(c.hash)); });
        EXPECT_EQ(reply.id, 46);
        EXPECT_EQ(reply.payload, Bytes{c.ack});
        msgs::ornet::mission_start start;
        if (c.ack == 0) {
            EXPECT_EQ(out, "");
            ASSERT_TRUE(starts.update(start));
            EXPECT_EQ(start.hash, c.hash);
            EXPECT_EQ(start.start_progress, 0.5f);
            EXPECT_EQ(start.start_item, 3);
        } else {
            EXPECT_EQ(out, "mission_storage: ERROR: mission " + hex_of(c.hash) +
                               " not started: it is not stored whole\n");
            EXPECT_FALSE(starts.update(start));
        }
    }
    EXPECT_EQ(request(49, Bytes(13, 0)).id, 0);
    msgs::ornet::mission_start start;
    EXPECT_FALSE(starts.update(start));
}

// A mission takes its name with the chunk that makes it whole, and the
// ground hears of one that is not: its last chunk is answered with error 1.
TEST_F(GroundCommandsTest, MissionChunks) {
    Bytes file(1000);
    for (size_t i = 0; i < file.size(); ++i) {
        file[i] = static_cast<uint8_t>(i * 7);
    }
    const uint64_t hash = fnv1a_64_hash(file.data(), file.size(), FNV1A_64_INIT);
    const Bytes first(file.begin(), file.begin() + 500);
    const Bytes second(file.begin() + 500, file.end());

    // The second half without the first: not the mission, not stored.
    std::string out =
        handler_lines([&] { EXPECT_EQ(request(31, mission_chunk(hash, 500, 1000, second, 500)).payload, Bytes{1}); });
    EXPECT_EQ(out, "mission_storage: ERROR: mission " + hex_of(hash) +
                       " not stored: the 1000 bytes received do not hash to its id\n");
    EXPECT_EQ(names(), std::vector<std::string>{});

    out = handler_lines([&] {
        const Reply reply = request(31, mission_chunk(hash, 0, 1000, first, 500));
        EXPECT_EQ(reply.id, 35);
        EXPECT_EQ(reply.payload, Bytes{0});
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(names().size(), 1u) << "only a temporary file before the mission is whole";
    out = handler_lines([&] { EXPECT_EQ(request(31, mission_chunk(hash, 500, 1000, second, 500)).payload, Bytes{0}); });
    EXPECT_EQ(out, "mission_storage: Mission written: " + hex_of(hash) + "\n");
    EXPECT_EQ(names(), std::vector<std::string>{"misn_" + hex_of(hash) + ".dat"});
    const std::string written = read("misn_" + hex_of(hash) + ".dat");
    EXPECT_EQ(Bytes(written.begin(), written.end()), file);
    EXPECT_FALSE(mission_storage()->write.is_open());

    // An empty mission is stored at once.
    out = handler_lines([&] { EXPECT_EQ(request(31, mission_chunk(FNV1A_64_INIT, 0, 0, {}, 0)).payload, Bytes{0}); });
    EXPECT_EQ(out, "mission_storage: Mission written: CBF29CE484222325\n");
    EXPECT_FALSE(mission_storage()->write.is_open());
}

TEST_F(GroundCommandsTest, MissionChunksThatAreRefused) {
    struct Case {
        const char* what;
        Bytes request;
        uint8_t reply_id;  // 0: not served at all
        uint8_t error;
    };
    const Bytes ten(10, 0xAB);
    const Case kCases[] = {
        {"data count beyond the message", mission_chunk(7, 0, 10, ten, 11), 0, 0},
        {"shorter than its fixed part", Bytes(19, 0), 0, 0},
        {"beyond the total size", mission_chunk(7, 5, 10, ten, 10), 35, 1},
        {"a total beyond the storage", mission_chunk(7, 0, 2 * 1024 * 1024, ten, 10), 35, 1},
        {"an offset that would wrap 32 bits", mission_chunk(7, 0xFFFFFFFAu, 4, ten, 10), 35, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Reply reply;
        const std::string out = handler_lines([&] { reply = request(31, c.request); });
        EXPECT_EQ(reply.id, c.reply_id);
        if (c.reply_id != 0) {
            EXPECT_EQ(reply.payload, Bytes{c.error});
            EXPECT_EQ(out, "mission_storage: ERROR: writing mission data, res=-1\n");
        }
        EXPECT_EQ(names(), std::vector<std::string>{}) << "nothing written";
    }
}

TEST_F(GroundCommandsTest, MissionStatusOnChangeAndRepeatedWhileActive) {
    rig.run_for(3000000);
    EXPECT_TRUE(rig.ground.data(34).empty()) << "state 0 before any status: nothing";

    const int64_t stamp = time_us();
    mission_status.publish({0x1122334455667788ull, 2, 1}, stamp);
    const int64_t published = rig.now;
    rig.run_for(1000000);
    auto records = rig.ground.data(34);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at, published + vorlan_test::VehicleOrnetRig::STEP_US) << "not at the next turn";
    const Bytes& p = records[0].payload;
    ASSERT_EQ(p.size(), 23u);
    EXPECT_NEAR(static_cast<double>(get_u64(&p[0])), static_cast<double>(time_utc_us(stamp)), 20000.0);
    EXPECT_EQ(get_u64(&p[8]), 0x1122334455667788ull);
    EXPECT_EQ(get_f32(&p[16]), 0.0f);
    EXPECT_EQ(static_cast<int16_t>(get_u16(&p[20])), 2);
    EXPECT_EQ(p[22], 1);

    // Repeated at the first turn more than 2 s after the last send.
    rig.run_for(4100000);
    records = rig.ground.data(34);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].at - records[0].at, 2010000);
    EXPECT_EQ(records[2].at - records[1].at, 2010000);

    // A finished mission (state 0) is reported once, not repeated.
    mission_status.publish({0x1122334455667788ull, 4, 0});
    rig.run_for(6000000);
    records = rig.ground.data(34);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records.back().payload[22], 0);
}

// A mission's state goes to the ground at the first update after it comes,
// whatever the time the bridge is updated with (a world held still through
// hold-offs around a landing gives the same time at every turn), and before
// anything published after it: the mission handler is the bridge's first
// (as in the vehicle's component set), so a text that follows the state in
// the same turn follows it to the ground too. A ground that hears the
// mission's end and starts it again never takes the old run's state for
// the new one's.
TEST(MissionStatusOrder, AStateGoesAtOnceBeforeWhatFollowsIt) {
    vorlan_test::VehicleOrnetRig rig;
    ornet::MissionStatusTopic statuses{"MISSION_STATUS", -1, 0, false};
    ornet::StatusTextTopic texts{"STATUS_TEXT", -1, 0, false};
    ornet::MissionHandler missions{rig.bridge, &statuses};
    ornet::StatusTextHandler text_handler{rig.bridge, &texts};
    const auto say = [&](const char* text) {
        msgs::autopilot::status_text t{};
        snprintf(t.text, sizeof(t.text), "%s", text);
        texts.publish(t);
    };
    rig.run_for(1000000);
    statuses.publish({0x1122334455667788ull, 3, 1});
    for (int i = 0; i < 200 && rig.ground.data(msgs::ornet::mission_status::ID).empty(); ++i) {
        rig.turn();
    }
    ASSERT_EQ(rig.ground.data(msgs::ornet::mission_status::ID).size(), 1u);
    rig.run_for(30000);
    // The world's clock moved on 0.2 s since the last turn (the texts' period
    // passed, not the mission status's second), then stands still.
    const int64_t held = rig.now + 200000;
    const auto held_turn = [&] {
        rig.pump();
        rig.bridge.update(held);
        rig.bridge.get_guarantor().update();
        rig.pump();
    };
    const size_t before = rig.ground.records.size();
    say("Mission 1122334455667788 finished (landed)");
    statuses.publish({0x1122334455667788ull, 3, 2});
    say("DISARMED");
    held_turn();
    std::vector<std::string> heard;
    for (size_t i = before; i < rig.ground.records.size(); ++i) {
        const GroundRecord& r = rig.ground.records[i];
        if (r.type != 0) {
            continue;
        }
        if (r.id == msgs::ornet::mission_status::ID) {
            heard.push_back("state " + std::to_string(r.payload[22]));
        } else if (r.id == msgs::ornet::status_text::ID) {
            const char* text = reinterpret_cast<const char*>(&r.payload[9]);
            heard.emplace_back(text, strnlen(text, r.payload.size() - 9));
        }
    }
    // The state first: the text said before it in the same cycle may come
    // after it, but nothing said after it comes before it.
    EXPECT_EQ(heard, (std::vector<std::string>{"state 2", "Mission 1122334455667788 finished (landed)", "DISARMED"}));
    for (int i = 0; i < 20; ++i) {
        held_turn();
    }
    size_t states = 0;
    for (size_t i = before; i < rig.ground.records.size(); ++i) {
        const GroundRecord& r = rig.ground.records[i];
        states += r.type == 0 && r.id == msgs::ornet::mission_status::ID ? 1 : 0;
    }
    EXPECT_EQ(states, 1u) << "the state sent again while the clock stood still";
}

// Every state reaches the ground, in order, however many come within one
// period: a mission given up and the return that replaces it come in one
// cycle of the vehicle, and the ground hears that the mission did not
// finish before it hears the return's own states.
TEST_F(GroundCommandsTest, EveryMissionStatusOfAPeriodReachesTheGround) {
    mission_status.publish({0x1122334455667788ull, 1, 1});
    rig.run_for(1000000);
    mission_status.publish({0x1122334455667788ull, 1, 3});
    mission_status.publish({0, -1, 1});
    mission_status.publish({0, 0, 1});
    rig.run_for(1000000);
    const auto records = rig.ground.data(34);
    std::vector<std::tuple<uint64_t, int16_t, uint8_t>> heard;
    for (const auto& r : records) {
        ASSERT_EQ(r.payload.size(), 23u);
        heard.emplace_back(get_u64(&r.payload[8]), static_cast<int16_t>(get_u16(&r.payload[20])), r.payload[22]);
    }
    const std::vector<std::tuple<uint64_t, int16_t, uint8_t>> want{
        {0x1122334455667788ull, 1, 1}, {0x1122334455667788ull, 1, 3}, {0, -1, 1}, {0, 0, 1}};
    EXPECT_EQ(heard, want);
}

TEST_F(GroundCommandsTest, EmergencyLandingSpots) {
    Subscription<ornet::EmergencyLandingSpotListTopic> list_reader{&landing_spots};
    struct Case {
        const char* what;
        Bytes request;
        bool served;
        uint32_t count;
    };
    const Case kCases[] = {
        {"twelve spots", spots(12, 12), true, 12},
        {"thirteen spots", spots(13, 13), false, 0},
        {"a count the message does not hold", spots(3, 2), false, 0},
        {"a count without its spots, huge", spots(0x80000000u, 1), false, 0},
        {"no count at all", Bytes(3, 0), false, 0},
        {"an empty list clears", spots(0, 0), true, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Reply reply;
        const std::string out = handler_lines([&] { reply = request(22, c.request); });
        msgs::ornet::emergency_landing_spot_list list;
        if (!c.served) {
            EXPECT_EQ(reply.id, 0);
            EXPECT_EQ(out, "");
            EXPECT_FALSE(list_reader.update(list));
            continue;
        }
        EXPECT_EQ(reply.id, 46);
        EXPECT_EQ(reply.payload, Bytes{0});
        EXPECT_EQ(out, "emergency_landing_spot_handler: emergency landing spot list received\n");
        ASSERT_TRUE(list_reader.update(list));
        ASSERT_EQ(list.spots.len, c.count);
        for (uint32_t i = 0; i < c.count; ++i) {
            EXPECT_EQ(list.spots[i].id, 100 + i);
            EXPECT_EQ(list.spots[i].lat, 251325400 + static_cast<int32_t>(i));
            EXPECT_EQ(list.spots[i].yaw, -90 * static_cast<int>(i));
        }
    }
}

TEST_F(GroundCommandsTest, GnssCorrectionSubscriptionAndData) {
    Subscription<ornet::GnssCorrTopic> published{&corrections, true};
    auto correction = [](uint8_t protocol, const Bytes& data, uint32_t count) {
        Bytes p{protocol};
        put_u32(p, count);
        p.insert(p.end(), data.begin(), data.end());
        return p;
    };

    // No report yet: no subscription, and every protocol is refused.
    rig.run_for(6000000);
    EXPECT_TRUE(rig.ground.data(36).empty());
    std::string out = handler_lines([&] {
        rig.ground.send_data(39, correction(2, {1, 2, 3}, 3));
        rig.turn();
    });
    EXPECT_EQ(out, "Unsupported GNSS protocol: 2\n");

    msgs::autopilot::gnss_report report;
    report.corr_protocols = 0x04;
    gnss_member.publish(report);
    rig.run_for(10000000);
    const auto subscriptions = rig.ground.data(36);
    ASSERT_EQ(subscriptions.size(), 2u);
    EXPECT_EQ(subscriptions[0].payload, Bytes{4});
    EXPECT_EQ(subscriptions[1].at - subscriptions[0].at, 5000000);

    struct Case {
        const char* what;
        Bytes message;
        const char* line;
        bool published;
    };
    const Case kCases[] = {
        {"a subscribed protocol", correction(2, {9, 8, 7, 6}, 4), "", true},
        {"one not subscribed", correction(1, {1}, 1), "Unsupported GNSS protocol: 1\n", false},
        {"beyond the mask's bits", correction(40, {1}, 1), "Unsupported GNSS protocol: 40\n", false},
        {"a count beyond the data", correction(2, {1, 2}, 3), "Failed to parse GNSS corrections data\n", false},
        {"shorter than its fixed part", Bytes{2, 0, 0, 0}, "Failed to parse GNSS corrections data\n", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        out = handler_lines([&] {
            rig.ground.send_data(39, c.message);
            rig.turn();
        });
        EXPECT_EQ(out, c.line);
        msgs::autopilot::gnss_corr got;
        EXPECT_EQ(published.update(got), c.published);
        if (c.published) {
            EXPECT_EQ(got.protocol, 2);
            EXPECT_EQ(Bytes(got.data.begin(), got.data.end()), (Bytes{9, 8, 7, 6}));
        }
    }

    // 520 data bytes do not fit a packet, so they are handed over directly:
    // not stored, but the topic's readers wake.
    const Bytes big = correction(2, Bytes(520, 0x55), 520);
    const uint64_t revision = corrections.revision;
    const long wakes = [&] {
        struct Counter : TopicListener {
            void on_topic_update(TopicBase&) override { ++count; }
            long count = 0;
        } counter;
        corrections.add_listener(counter);
        gnss_handler.handle_ornet_data_message(GROUND_ADDRESS, {static_cast<uint32_t>(big.size()), 39, big.data()});
        corrections.remove_listener(counter);
        return counter.count;
    }();
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(corrections.revision, revision);
}

// A stream setting is answered with the camera controller's verdict on it:
// 0 made, 1 for a camera that is not active, 0xFF for a camera type the
// vehicle has not; a setting too short is refused at once and goes nowhere.
TEST_F(GroundCommandsTest, CameraSetStream) {
    Subscription<ornet::CameraSetStreamTopic> settings{&set_stream, true};
    Bytes p;
    put_u16(p, 5600);
    p.push_back(1);
    p.push_back(2);
    for (uint8_t b : std::initializer_list<uint8_t>{10, 0, 0, 7}) {
        p.push_back(b);
    }
    for (uint8_t i = 0; i < 16; ++i) {
        p.push_back(static_cast<uint8_t>(0xA0 + i));
    }
    for (const uint8_t verdict : {CommandVerdict::DONE, CommandVerdict::DECLINED, CommandVerdict::REFUSED}) {
        SCOPED_TRACE(int(verdict));
        readers.result = verdict;
        std::string out = handler_lines([&] {
            const Reply reply = request(254, p);
            EXPECT_EQ(reply.id, 46);
            EXPECT_EQ(reply.payload, Bytes{verdict});
        });
        EXPECT_EQ(out, "");
        msgs::vorlan::camera_set_stream s;
        ASSERT_TRUE(settings.update(s));
        EXPECT_EQ(s.gate_port, 5600);
        EXPECT_EQ(s.enabled, p[2]);
        EXPECT_EQ(s.camera_type, 2);
        EXPECT_EQ(s.video_gate_ip[3], 7);
        EXPECT_EQ(s.key[15], 0xAF);
        p[2] ^= 1;  // the next setting is another one
    }

    // No verdict yet: no answer. A verdict on another setting answers
    // nothing; the setting's own does.
    readers.giving = false;
    const uint32_t seq = rig.ground.request(254, p);
    rig.run_for(500000);
    EXPECT_FALSE(rig.ground.response_of(seq));
    msgs::vorlan::camera_set_stream s;
    ASSERT_TRUE(settings.update(s));
    msgs::vorlan::camera_set_stream other = s;
    other.key[0] ^= 1;
    verdicts.push(setting_verdict(other, CommandVerdict::DONE));
    rig.turn();
    EXPECT_FALSE(rig.ground.response_of(seq));
    verdicts.push(setting_verdict(s, CommandVerdict::DECLINED));
    rig.turn();
    const auto answered = rig.ground.response_of(seq);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->payload, Bytes{1});
    readers.giving = true;

    std::string out = handler_lines([&] {
        const Reply reply = request(254, Bytes(p.begin(), p.end() - 1));
        EXPECT_EQ(reply.id, 46);
        EXPECT_EQ(reply.payload, Bytes{0xFF});
    });
    EXPECT_EQ(out, "CameraManagerOrnetHandler: Failed to parse camera_set_stream!\n");
    EXPECT_FALSE(settings.update(s));

    // No room for the refusal: not answered.
    uint8_t storage[5];
    Slice<uint8_t> small{storage, 0, sizeof(storage)};
    out = handler_lines([&] {
        EXPECT_FALSE(camera_handler.handle_ornet_request(GROUND_ADDRESS,
                                                         {static_cast<uint32_t>(p.size() - 1), 254, p.data()}, small));
    });
    EXPECT_EQ(out,
              "CameraManagerOrnetHandler: Failed to parse camera_set_stream!\n"
              "CameraManagerOrnetHandler: Failed to serialize response!\n");
}

// The armed state, the mode, and a camera's video writing, stabilisation and
// stream are set as the newest request of the ground's that set them asks:
// the order lets an older one through behind a newer one (its sends came
// late), and it is declined with a line, going nowhere. A request for another
// camera, or another setting, still goes through.
TEST_F(GroundCommandsTest, ASettingBehindANewerOneIsDeclined) {
    Subscription<ornet::SystemCommandTopic> published{&commands, true};
    Subscription<ornet::CameraSetStreamTopic> settings{&set_stream, true};
    auto stream = [](uint8_t camera, uint8_t enabled) {
        Bytes p;
        put_u16(p, 5600);
        p.push_back(enabled);
        p.push_back(camera);
        p.insert(p.end(), 4 + 16, 0);
        return p;
    };
    struct Arrival {
        uint32_t seq;
        uint8_t id;
        Bytes request;
        uint8_t answer;
        bool published;
    };
    // 20 and 30 come after 21 and 31 (the ground sent them first).
    const Arrival arrivals[] = {
        {21, 37, system_command(0, 0, 10), 0, true},   // camera 0 stops writing
        {20, 37, system_command(0, 1, 10), 1, false},  // its older wish to write
        {19, 37, system_command(1, 1, 10), 0, true},   // camera 1's writing
        {18, 37, system_command(0, 1, 16), 0, true},   // camera 0's stabilisation
        {31, 254, stream(2, 0), 0, true},
        {30, 254, stream(2, 1), 1, false},
        {29, 254, stream(1, 1), 0, true},
        {41, 37, system_command(0, 43, 3), 0, true},   // disarm
        {40, 37, system_command(1, 42, 3), 1, false},  // the older arm
        {39, 37, system_command(2, 0, 4), 0, true},    // a mode
        {38, 37, system_command(1, 0, 4), 1, false},   // an older mode
    };
    std::string out;
    for (const Arrival& a : arrivals) {
        SCOPED_TRACE(a.seq);
        out += handler_lines([&] {
            rig.ground.repeat_request(a.seq, a.id, a.request);
            for (int i = 0; i < 100 && !rig.ground.response_of(a.seq); ++i) {
                rig.turn();
            }
        });
        const auto reply = rig.ground.response_of(a.seq);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->payload, Bytes{a.answer});
        if (a.id == 37) {
            msgs::autopilot::system_command command;
            EXPECT_EQ(published.update(command), a.published);
        } else {
            msgs::vorlan::camera_set_stream setting;
            EXPECT_EQ(settings.update(setting), a.published);
        }
    }
    EXPECT_NE(out.find("control_handler: system command 10 (0) declined: a newer request set what it sets\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("CameraManagerOrnetHandler: stream setting for camera 2 declined: a newer request set it\n"),
              std::string::npos)
        << out;
}

TEST_F(GroundCommandsTest, VideoStateOnChangeElseEveryFiveSeconds) {
    auto states = [](uint32_t n) {
        static msgs::ornet::camera_state storage[32];
        for (uint32_t i = 0; i < n; ++i) {
            storage[i] = {static_cast<uint8_t>(i % 4), static_cast<uint8_t>(i & 1), 1};
        }
        msgs::ornet::vehicle_video_state s;
        s.camera_states = msgcodec::Array<msgs::ornet::camera_state>{storage, n};
        return s;
    };
    rig.turn();
    auto records = rig.ground.data(253);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].payload, (Bytes{0, 0, 0, 0})) << "an empty list before any camera";

    video_state.publish(states(2));
    rig.turn();
    records = rig.ground.data(253);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].payload, (Bytes{2, 0, 0, 0, 0, 0, 1, 1, 1, 1}));

    // 22 cameras do not fit: the topic keeps the last list, nothing goes out.
    video_state.publish(states(22));
    rig.run_for(4900000);
    EXPECT_EQ(rig.ground.data(253).size(), 2u);
    rig.run_for(200000);
    records = rig.ground.data(253);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2].payload, records[1].payload);
    EXPECT_EQ(records[2].at - records[1].at, 5010000);
}

}  // namespace
}  // namespace orvanta::vorlan_test
