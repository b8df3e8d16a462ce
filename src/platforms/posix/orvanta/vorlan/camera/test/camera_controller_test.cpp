// The camera controller on the vehicle's in-process local bus, the payload
// manager (node 50) played by the test with a guarantor of its own; frames
// are read at their wire offsets. Everything runs on a fake clock.
#include "orvanta/vorlan/camera/camera_controller.h"

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_stdout.h"
#include "orvanta/vorlan/test_support/task_clock_behind.h"
#include "orvanta/vorlan/test_support/vehicle_bus_rig.h"

namespace orvanta::vorlan_test {
namespace {

using test::BusFrame;
using test::Bytes;
using test::capture_stdout;
using test::get_u16;
using test::get_u32;
using test::put_u16;
using test::put_u32;
using test::put_u64;

// The address that VorlanProtocol answers to and that frames() filters by. The guarantor prints it
// in hex, as 0x32.
constexpr uint8_t NODE = 50;
// Given to the bridge as its own address. It must come back in photo requests and in wanted
// states, at byte 28 of both frames.
constexpr uint32_t OWN_ORNET_ADDRESS = 0x00030007;


// Writes the float's bit pattern, so 0.5f goes out as 0x3F000000. The memcpy avoids reading a
// float through an integer pointer, which C++ does not allow.
void put_f32(Bytes& out, float f) {
    uint32_t bits;
    memcpy(&bits, &f, sizeof(bits));
    put_u32(out, bits);
}

// What the vehicle's bus needs so that node 50's answers reach the
// guarantor: some companion of protocol 6. Like the sensorbay companion, it
// hands the answers to the photo requests and their failures on.
class VorlanProtocol : public Companion {
public:
    uint32_t get_address() const override { return NODE; }
    const char* get_name() const override { return "payload"; }
    uint8_t get_protocol() const override { return 6; }
    // Nothing to keep here: the controller sends the requests itself and gets the guarantor
    // straight from the fixture.
    void set_guarantor(guarantor::Guarantor&) override {}
    void handle_response(guarantor::NodeAddressType peer, uint16_t request, uint8_t,
                         const msgcodec::MessageInfo& message) override {
        controller->handle_response(peer, request, message);
    }
    // A request that gets no answer ends here instead of in handle_response. Without this
    // hand-over the controller could not decline a photo that node 50 never acknowledged.
    void handle_request_failure(uint16_t request) override { controller->handle_request_failure(request); }
    // Not owned, and used without a null check, so it must be set before any answer or failure can
    // arrive. The fixture sets it before adding the companion.
    CameraController* controller = nullptr;
};

// Inner records of a camera message.
Bytes record(uint8_t id, const Bytes& payload) {
    // One byte of id, four bytes of little-endian length, then the payload. The length leaves out
    // the 5-byte header, so a 33-byte state makes a 38-byte record.
    Bytes out{id};
    put_u32(out, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A camera state of 4+4+2+1+1+20+1 = 33 bytes, with the write flag at offset 11 and stabilization
// at offset 32. The controller's wanted state has the same layout from frame byte 24 on, which
// puts these two at bytes 35 and 56.
Bytes camera_state_bytes(uint8_t write, uint8_t stabilization, size_t size = 33) {
    Bytes p;
    put_u32(p, 9);
    put_u32(p, 0x1234);
    put_u16(p, 0);
    p.push_back(0);
    p.push_back(write);
    // These 20 bytes are the 4 of the gate's IP and the 16 of the key, left at zero.
    for (int i = 0; i < 20; ++i) {
        p.push_back(0);
    }
    p.push_back(stabilization);
    // Cuts the state short for the parse failure case: size 32 drops just the stabilization byte.
    p.resize(size);
    return p;
}

// A marker of 8+4+4+12+16+1 = 45 bytes. The fixed values 777, 0.5, 33 and 4 are the timestamp,
// size, delay and id that the marker test looks for at the other end.
Bytes marker_bytes(float x, float y, float z, const float (&q)[4]) {
    Bytes p;
    put_u64(p, 777);
    put_f32(p, 0.5f);
    put_u32(p, 33);
    for (float v : {x, y, z}) {
        put_f32(p, v);
    }
    // The quaternion goes out with w first, so no rotation is {1, 0, 0, 0}.
    for (float v : q) {
        put_f32(p, v);
    }
    p.push_back(4);
    return p;
}

// The machine's clock while a test runs: the rig's.
const int64_t* g_rig_now = nullptr;
// A plain function has no place to carry the rig, so it reads the time through the global pointer.
// That pointer must be set before this becomes the time source.
int64_t rig_now() { return *g_rig_now; }

// Each rig turn also runs the controller's update, so commands and settings published by a test
// take effect at its next turn. Members are built in the order they are declared: the controller
// comes after the bridge, topics and verdicts handed to its constructor, and scratch after its
// storage.
class CameraControllerTest : public ::testing::Test {
protected:
    CameraControllerTest() {
        g_rig_now = &rig.now;
        set_time_source(rig_now);
        ornet::OrnetConfig config;
        config.address = OWN_ORNET_ADDRESS;
        config.utm_address = 0x00010001;
        capture_stdout([&] { bridge.set_config(config); });
        // Comes before add_companion, so the companion never sits on the bus with a null
        // controller.
        bus_user.controller = &controller;
        rig.manager.add_companion(bus_user);
        controller.set_guarantor(rig.manager.get_guarantor());
        controller.set_msgcodec_memory(scratch);
        // Hooks the controller into the rig and passes the rig's time, so turn() and run_for() are
        // all a test needs to drive both.
        rig.each_turn = [this] { controller.update(rig.now); };
    }
    ~CameraControllerTest() override {
        // Both clocks are global. Left in place, they would point the next test at a rig or a task
        // clock that no longer exists.
        set_task_clock(nullptr);
        set_time_source(nullptr);
    }

    // Only publishes; the controller picks the command up at the next turn. Two calls before one
    // turn therefore reach it in the same period.
    void command(uint8_t cmd, int32_t param0, int32_t param1 = 0) {
        msgs::autopilot::system_command c;
        c.command = cmd;
        c.param0 = param0;
        c.param1 = param1;
        commands.publish(c);
    }

    // Goes straight to the controller rather than over a topic, so the flight id counts from this
    // call on and needs no turn.
    void flight(int32_t id) {
        msgs::autopilot::system_status s;
        s.flight_id = id;
        controller.update_system_status(s);
    }

    void camera_message(uint8_t type, uint32_t product, const Bytes& inner) {
        // The message only points at its bytes, so they are kept in a member that outlives this
        // function.
        inner_bytes = inner;
        msgs::vorlan::camera_manager_message m;
        m.camera_type = type;
        m.camera_product_id = product;
        m.message = {inner_bytes.data(), static_cast<uint32_t>(inner_bytes.size())};
        controller.handle_camera_message(m);
    }

    // Frames to node 50 of a guarantor record type (0 data, 1 request).
    std::vector<BusFrame> frames(uint8_t type) const {
        std::vector<BusFrame> out;
        // Goes through the whole log since the test began, repeats included, in the order sent.
        // Tests that look for new frames compare counts before and after.
        for (const BusFrame& f : rig.nodes.log) {
            // Byte 4 is the record type, after the 4-byte sequence number. The size check keeps
            // shorter frames from being read past their end.
            if (f.dst == NODE && f.payload.size() > 4 && f.payload[4] == type) {
                out.push_back(f);
            }
        }
        return out;
    }

    VehicleBusRig rig;
    ORNetBridge bridge{nullptr};
    VorlanProtocol bus_user;
    CameraSetStreamTopic set_stream{"CAMERA_SET_STREAM", -1, 0, false};
    SystemCommandTopic commands{"SYSTEM_COMMAND", -1, 0, false};
    VehicleVideoStateTopic video_state{"VEHICLE_VIDEO_STATE", -1, 0, false};
    MarkerTopic marker{"MARKER", -1, 0, false};
    CommandVerdicts verdicts;
    CameraController controller{bridge, set_stream, commands, video_state, marker, &verdicts};
    uint8_t scratch_storage[128] = {};
    Slice<uint8_t> scratch{scratch_storage, 0, sizeof(scratch_storage)};
    Bytes inner_bytes;
};

// Pins the photo request byte by byte. Each length counts what follows its own field: 26 from byte
// 10, 17 from byte 19 and 12 from byte 24, all ending at byte 36.
TEST_F(CameraControllerTest, TakePhotoRequestOnTheWire) {
    controller.set_camera_active(0, 0x0105);
    flight(42);
    command(5, 0);
    const std::string out = capture_stdout([&] { rig.turn(); });
    EXPECT_NE(out.find("CameraController: Send take photo command for camera 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Guarantor: send req : seq=0 addr=0x32\n"), std::string::npos) << out;
    const auto requests = frames(1);
    ASSERT_EQ(requests.size(), 1u);
    const Bytes& p = requests[0].payload;
    ASSERT_EQ(p.size(), 36u);
    EXPECT_EQ(requests[0].protocol, 6);
    EXPECT_EQ(get_u32(&p[0]), 0u);
    EXPECT_EQ(p[4], 1);
    EXPECT_EQ(p[5], 11);
    EXPECT_EQ(get_u32(&p[6]), 26u);
    EXPECT_EQ(get_u32(&p[10]), 0x0105u);
    EXPECT_EQ(p[14], 0);
    EXPECT_EQ(get_u32(&p[15]), 17u);
    EXPECT_EQ(p[19], 2);
    EXPECT_EQ(get_u32(&p[20]), 12u);
    // The last 12 bytes are the photo number, the vehicle's own address and the flight id. The
    // number is 0 for the first photo.
    EXPECT_EQ(get_u32(&p[24]), 0u);
    EXPECT_EQ(get_u32(&p[28]), OWN_ORNET_ADDRESS);
    EXPECT_EQ(get_u32(&p[32]), 42u);
}

TEST_F(CameraControllerTest, PhotoNumbersRunAndRestartWithANewFlight) {
    controller.set_camera_active(0, 0x0105);
    rig.nodes.node(NODE).reply = [](const msgcodec::MessageInfo&, Slice<uint8_t>& out) {
        const int n = msgcodec::serialize(msgs::vorlan::ack{0}, out.data, out.capacity);
        // serialize returns the number of bytes written. A result of zero or less makes the reply
        // return false.
        out.len = static_cast<size_t>(n);
        return n > 0;
    };
    flight(7);
    std::vector<uint32_t> ids;
    capture_stdout([&] {
        for (int i = 0; i < 3; ++i) {
            command(5, 0);
            rig.turn();
        }
        // Two in one period are two photos.
        command(5, 0);
        command(5, 0);
        rig.turn();
        // A new flight id restarts the numbering: the five photos of flight 7 are 0 to 4, and the
        // next one is 0 again.
        flight(8);
        command(5, 0);
        // Long enough for an unanswered request to be repeated, so the count of exactly six frames
        // below means something.
        rig.run_for(3000000);
    });
    for (const BusFrame& f : frames(1)) {
        ids.push_back(get_u32(&f.payload[24]));
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 2, 3, 4, 0}));
    // Every request was answered: none went out twice.
    EXPECT_EQ(frames(1).size(), 6u);
    // The restarted number 0 is told apart from the first one by the flight id at byte 32.
    EXPECT_EQ(get_u32(&frames(1).back().payload[32]), 8u);
}

TEST_F(CameraControllerTest, AnUnansweredPhotoRequestIsRepeatedFiveTimes) {
    controller.set_camera_active(0, 0x0105);
    command(5, 0);
    // No reply is set for node 50, so the request runs through all its tries: one send and five
    // repeats make the six frames expected.
    capture_stdout([&] { rig.run_for(5000000); });
    const auto requests = frames(1);
    ASSERT_EQ(requests.size(), 6u);
    for (const BusFrame& f : requests) {
        // The whole payload is compared, including the sequence number in the first four bytes: a
        // repeat is the same request again, not a new one.
        EXPECT_EQ(f.payload, requests[0].payload);
    }
}

TEST_F(CameraControllerTest, CommandsForCamerasThatAreNotActive) {
    struct Case {
        uint8_t cmd;
        const char* line;
    };
    // Command 11 is not one the controller takes, so it must pass without a line even though
    // camera 2 is not active.
    const Case kCases[] = {
        {5, "CameraController: Failed to take photo. Camera 2 not found\n"},
        {10, "CameraController: Failed to set video writing state. Camera 2 not found\n"},
        {16, "CameraController: Failed to set video stabilization state. Camera 2 not found\n"},
        {11, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(int(c.cmd));
        command(c.cmd, 2, 1);
        // Compares everything the turn prints, so an extra line fails the test as much as a
        // missing one.
        EXPECT_EQ(capture_stdout([&] { rig.turn(); }), c.line);
    }
    EXPECT_TRUE(frames(1).empty());
    EXPECT_TRUE(frames(0).empty());
}

// The verdict on each command and stream setting the controller takes: a
// camera type the vehicle has not is refused, a camera that is not active
// declines, a setting made is done; a photo is done once node 50 has acknowledged its
// request, declined when it refuses it or never answers. Commands of other
// readers get no verdict from it.
TEST_F(CameraControllerTest, VerdictsSayWhatWasDone) {
    // Only camera 0 is active. Type 2 has a slot but no camera and gives DECLINED; type 9 lies
    // beyond slots 0 to 3 and gives REFUSED.
    controller.set_camera_active(0, 0x0105);
    struct Case {
        uint8_t cmd;
        int32_t type;
        std::optional<uint8_t> result;
    };
    const Case settings[] = {
        {5, 2, CommandVerdict::DECLINED},
        {5, 9, CommandVerdict::REFUSED},
        {10, 2, CommandVerdict::DECLINED},
        {16, 9, CommandVerdict::REFUSED},
        {10, 0, CommandVerdict::DONE},
        {16, 0, CommandVerdict::DONE},
        {11, 0, std::nullopt},
    };
    for (const Case& c : settings) {
        SCOPED_TRACE(std::to_string(c.cmd) + " for camera " + std::to_string(c.type));
        command(c.cmd, c.type, 1);
        capture_stdout([&] { rig.turn(); });
        CommandVerdict verdict;
        // pop both tells whether there is a verdict and takes it out, so nothing is left over for
        // the next case. Command 11 must leave none.
        ASSERT_EQ(verdicts.pop(verdict), c.result.has_value());
        if (c.result) {
            EXPECT_EQ(verdict.command, c.cmd);
            // The verdict repeats the command's parameters, which lets the sender match it to what
            // was asked.
            EXPECT_EQ(verdict.param0, c.type);
            EXPECT_EQ(verdict.param1, 1);
            EXPECT_EQ(verdict.result, *c.result);
        }
    }

    // Stream settings likewise, each by its whole setting.
    for (const auto& [type, result] : {std::pair<uint8_t, uint8_t>{0, CommandVerdict::DONE},
                                       {2, CommandVerdict::DECLINED},
                                       {9, CommandVerdict::REFUSED}}) {
        SCOPED_TRACE("stream setting for camera " + std::to_string(type));
        msgs::vorlan::camera_set_stream setting;
        setting.camera_type = type;
        setting.enabled = 1;
        setting.gate_port = 5600;
        setting.key[3] = 0x5A;
        set_stream.publish(setting);
        capture_stdout([&] { rig.turn(); });
        CommandVerdict verdict;
        ASSERT_TRUE(verdicts.pop(verdict));
        EXPECT_EQ(verdict.kind, CommandVerdict::CAMERA_SET_STREAM);
        // Only the hash of this second verdict is compared; the result is checked on its own
        // below.
        EXPECT_EQ(verdict.hash, setting_verdict(setting, 0).hash);
        EXPECT_EQ(verdict.result, result);
        EXPECT_FALSE(verdicts.pop(verdict));
    }

    // Node 50's answer, to the first send or to a repeat, or none.
    struct Photo {
        const char* what;
        std::optional<uint8_t> ack;
        bool at_a_repeat;
        uint8_t result;
    };
    const Photo photos[] = {
        {"acknowledged", 0, false, CommandVerdict::DONE},
        {"acknowledged at a repeat", 0, true, CommandVerdict::DONE},
        {"refused by node 50", 1, false, CommandVerdict::DECLINED},
        {"never answered", std::nullopt, false, CommandVerdict::DECLINED},
    };
    for (const Photo& p : photos) {
        SCOPED_TRACE(p.what);
        // Sets how node 50 reacts from now on. Kept as a lambda so that it can run before the
        // command or after the first send has gone unanswered.
        auto answer = [&] {
            if (!p.ack) {
                rig.nodes.node(NODE).reply = nullptr;
                return;
            }
            const uint8_t ack = *p.ack;
            // Captures the ack by value, because the rig keeps the reply after this lambda has
            // returned.
            rig.nodes.node(NODE).reply = [ack](const msgcodec::MessageInfo&, Slice<uint8_t>& out) {
                const int n = msgcodec::serialize(msgs::vorlan::ack{ack}, out.data, out.capacity);
                out.len = static_cast<size_t>(n);
                return n > 0;
            };
        };
        // The reply of the previous photo is still set. Unless it is cleared, the repeat case
        // would be acknowledged at its first send.
        rig.nodes.node(NODE).reply = nullptr;
        if (!p.at_a_repeat) {
            answer();
        }
        command(5, 0, 7);
        CommandVerdict verdict;
        if (p.at_a_repeat) {
            // The request has gone out by now and nobody answered. A verdict at this point would
            // mean that sending alone counted as done.
            capture_stdout([&] { rig.run_for(300000); });
            EXPECT_FALSE(verdicts.pop(verdict)) << "done before node 50 answered";
            answer();
        }
        // Must cover all the repeats of a request that is never answered, because DECLINED comes
        // only once the guarantor gives up.
        capture_stdout([&] { rig.run_for(3500000); });
        ASSERT_TRUE(verdicts.pop(verdict));
        EXPECT_EQ(verdict.command, 5);
        EXPECT_EQ(verdict.param1, 7);
        EXPECT_EQ(verdict.result, p.result);
        EXPECT_FALSE(verdicts.pop(verdict));
    }
}

TEST_F(CameraControllerTest, ACameraStateActivatesItsSlotUntilReportsStop) {
    Subscription<VehicleVideoStateTopic> states{&video_state};
    // Nothing else activates the camera: slot 2 becomes active through this report alone and takes
    // its product id from the message around it.
    camera_message(2, 0x0207, record(7, camera_state_bytes(1, 0)));
    EXPECT_TRUE(controller.slot(2).active);
    EXPECT_EQ(controller.slot(2).product_id, 0x0207);
    rig.turn();
    msgs::ornet::vehicle_video_state s;
    ASSERT_TRUE(states.update(s));
    ASSERT_EQ(s.camera_states.len, 1u);
    EXPECT_EQ(s.camera_states[0].camera_type, 2);
    EXPECT_EQ(s.camera_states[0].write_enabled, 1);
    rig.run_for(1000000);
    EXPECT_FALSE(states.update(s)) << "published once";

    // The wanted state every 0.5 s: 57 bytes on stream 0x60B.
    std::vector<BusFrame> sent = frames(0);
    // At one send every half second, the turn and the second after it give at least two frames.
    ASSERT_GE(sent.size(), 2u);
    const Bytes& p = sent[0].payload;
    // 24 bytes of headers and the 33-byte state. The lengths fit inside: 47 = 57 - 10 and 38 = 57
    // - 19, which is the state plus its 5-byte record header.
    ASSERT_EQ(p.size(), 57u);
    EXPECT_EQ(p[5], 11);
    EXPECT_EQ(get_u32(&p[6]), 47u);
    EXPECT_EQ(get_u32(&p[10]), 0x0207u);
    EXPECT_EQ(p[14], 2);
    EXPECT_EQ(get_u32(&p[15]), 38u);
    EXPECT_EQ(p[19], 7);
    EXPECT_EQ(get_u32(&p[20]), 33u);
    EXPECT_EQ(get_u32(&p[28]), OWN_ORNET_ADDRESS);
    // Unlike a repeated photo request, each state is a new send with the next sequence number.
    EXPECT_EQ(get_u32(&sent[1].payload[0]), get_u32(&p[0]) + 1);

    // 3 s after the last report: dropped, and nothing more is sent.
    std::string out = capture_stdout([&] { rig.run_for(2100000); });
    EXPECT_EQ(out, "CameraController: Camera timeout. Type 2, product id: 0x0207\n");
    EXPECT_FALSE(controller.slot(2).active);
    const size_t count = frames(0).size();
    // Two seconds are four send periods, so a slot that kept sending would show up in the count.
    rig.run_for(2000000);
    EXPECT_EQ(frames(0).size(), count);
}

// The runner gives update the machine's time: a camera that reports every
// second stays while the program's own clock stands 5 s behind.
TEST_F(CameraControllerTest, AReportingCameraStaysWhileTheTaskClockIsBehind) {
    // 5 s is more than the 3 s timeout. If a report were stamped by one clock and checked against
    // the other, the camera would be dropped even though it reports every second.
    TaskClockBehind world(5000000);
    set_task_clock(&world);
    const std::string out = capture_stdout([&] {
        for (int second = 0; second < 10; ++second) {
            camera_message(2, 0x0207, record(7, camera_state_bytes(1, 0)));
            rig.run_for(1000000);
        }
    });
    EXPECT_EQ(out, "");
    EXPECT_TRUE(controller.slot(2).active);
}

// Slot 0 is activated by hand and never reports, yet it must outlive the 3 s limit that drops
// camera 2.
TEST_F(CameraControllerTest, TheGimbalCameraNeverTimesOut) {
    controller.set_camera_active(0, 0x0105);
    const std::string out = capture_stdout([&] { rig.run_for(10000000); });
    EXPECT_EQ(out, "");
    EXPECT_TRUE(controller.slot(0).active);
    // 10 s at one send every half second is about 20 frames; 19 leaves room for one at the edge.
    EXPECT_GE(frames(0).size(), 19u);
}

TEST_F(CameraControllerTest, InnerRecordsAreWalkedOneByOne) {
    const float identity[4] = {1, 0, 0, 0};
    struct Case {
        const char* what;
        uint8_t type;
        Bytes inner;
        const char* lines;
        bool active;
    };
    // A record that cannot be parsed is reported and skipped by its length, so the good state
    // after it still counts. In the second row the record claims 40 bytes and brings 2, so the
    // walk ends without a line and the camera stays inactive. The id 4660 in the lines is 0x1234
    // in decimal.
    const Case kCases[] = {
        {"a short state, then a good one",
         2,
         ground_peer::concat({record(7, camera_state_bytes(0, 0, 32)), record(7, camera_state_bytes(0, 1))}),
         "CameraController: Failed to parse camera state message!\n",
         true},
        {"a record running past the end stops the walk", 1,
         ground_peer::concat({record(99, {}), Bytes{7, 40, 0, 0, 0, 1, 2}}), "CameraController: Unexpected camera message type: 99\n",
         false},
        {"a type beyond the slots", 5, record(7, camera_state_bytes(0, 0)), "CameraController: Failed to add camera 5 with id 4660\n",
         false},
        {"a short marker", 2, record(9, Bytes(44, 0)), "CameraController: Failed to parse marker message!\n", false},
        {"a marker of an inactive camera", 1, record(9, marker_bytes(0, 0, 0, identity)),
         "CameraController: Failed to find camera 1 context with id 4660\n", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // A new controller for each case, so no slot is active from the case before. It is built
        // without verdicts.
        CameraController fresh{bridge, set_stream, commands, video_state, marker};
        inner_bytes = c.inner;
        msgs::vorlan::camera_manager_message m;
        m.camera_type = c.type;
        m.camera_product_id = 0x1234;
        m.message = {inner_bytes.data(), static_cast<uint32_t>(inner_bytes.size())};
        EXPECT_EQ(capture_stdout([&] { fresh.handle_camera_message(m); }), c.lines);
        // Type 5 has no slot to look at; there are four, 0 to 3.
        if (c.type < 4) {
            EXPECT_EQ(fresh.slot(c.type).active, c.active);
        }
        if (c.active) {
            // Only the second, complete record sets stabilization to 1, so this shows which of the
            // two was taken.
            EXPECT_EQ(fresh.slot(c.type).reported_state.stabilization_enabled, 1);
        }
    }
}

TEST_F(CameraControllerTest, MarkersMoveIntoTheVehicleFrame) {
    Subscription<MarkerTopic> markers{&marker};
    // Half of 45 degrees, as a quaternion takes it: 0.7853982 is a quarter of pi.
    const float c45 = std::cos(0.7853982f / 2);
    const float s45 = std::sin(0.7853982f / 2);
    struct Case {
        const char* what;
        kdl::Frame mounting;
        float pos[3];
        float q[4];
        float want_pos[3];
        float want_q[4];
    };
    // Mountings have w last and markers have w first, so no rotation is {0, 0, 0, 1} in one and
    // {1, 0, 0, 0} in the other. The position is turned and then shifted: in the second row (1, 0,
    // 0) turns to (0, 1, 0), and adding (1, 2, 3) gives (1, 3, 3). The rotation is mounting times
    // marker, in that order.
    const Case kCases[] = {
        {"landing camera, identity pose", {{-0.248f, 0, 0.0392f}, {0, 0, 0, 1}}, {0, 0, 0}, {1, 0, 0, 0},
         {-0.248f, 0, 0.0392f}, {1, 0, 0, 0}},
        {"camera turned 90 degrees about z", {{1, 2, 3}, {0, 0, 0.70710677f, 0.70710677f}}, {1, 0, 0}, {1, 0, 0, 0},
         {1, 3, 3}, {0.70710677f, 0, 0, 0.70710677f}},
        {"camera looking down, marker turned 45 degrees about its z", {{0, 0, 0}, {0, 0.70710677f, 0, 0.70710677f}},
         {0, 0, 2}, {c45, 0, 0, s45}, {2, 0, 0},
         {0.70710677f * c45, 0.70710677f * s45, 0.70710677f * c45, 0.70710677f * s45}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        CameraController fresh{bridge, set_stream, commands, video_state, marker};
        // The mounting is set while the slot is still inactive, and activation must keep it.
        fresh.set_camera_frame(2, c.mounting);
        fresh.set_camera_active(2, 0x0202);
        inner_bytes = record(9, marker_bytes(c.pos[0], c.pos[1], c.pos[2], c.q));
        msgs::vorlan::camera_manager_message m;
        m.camera_type = 2;
        m.message = {inner_bytes.data(), static_cast<uint32_t>(inner_bytes.size())};
        fresh.handle_camera_message(m);
        msgs::autopilot::marker got;
        // The subscription is shared by all cases, and each publishes one marker, so this reads
        // the current case's own.
        ASSERT_TRUE(markers.update(got));
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(got.pos[i], c.want_pos[i], 1e-6f) << i;
        }
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(got.q[i], c.want_q[i], 1e-6f) << i;
        }
        // Only position and rotation change frame; the other fields pass through as marker_bytes
        // wrote them.
        EXPECT_EQ(got.timestamp, 777u);
        EXPECT_EQ(got.marker_size, 0.5f);
        EXPECT_EQ(got.delay, 33u);
        EXPECT_EQ(got.id, 4);
    }
}

TEST_F(CameraControllerTest, StreamSettingsGoOutAtOnceWithoutMovingTheSchedule) {
    controller.set_camera_active(0, 0x0105);
    rig.turn();  // the first state, at once
    rig.run_for(200000);
    // Only the first state so far: 0.2 s is less than the half-second period.
    ASSERT_EQ(frames(0).size(), 1u);

    msgs::vorlan::camera_set_stream s;
    s.gate_port = 5600;
    s.enabled = 1;
    s.camera_type = 0;
    const uint8_t ip[4] = {10, 1, 2, 3};
    memcpy(s.video_gate_ip, ip, 4);
    for (uint8_t i = 0; i < 16; ++i) {
        s.key[i] = static_cast<uint8_t>(0xC0 + i);
    }
    set_stream.publish(s);
    const std::string out = capture_stdout([&] { rig.turn(); });
    EXPECT_EQ(out, "CameraController: Set camera 0 stream enabled 1\nCameraController: Set video gate to 10.1.2.3:5600\n");
    auto sent = frames(0);
    ASSERT_EQ(sent.size(), 2u);
    // The state starts at byte 24, so its port at offset 8 lands at byte 32, enabled at 34, the IP
    // at 36 to 39 and the key at 40 to 55.
    const Bytes& p = sent[1].payload;
    EXPECT_EQ(get_u16(&p[32]), 5600);
    EXPECT_EQ(p[34], 1);
    EXPECT_EQ(Bytes(p.begin() + 36, p.begin() + 40), Bytes(ip, ip + 4));
    EXPECT_EQ(p[40], 0xC0);
    EXPECT_EQ(p[55], 0xCF);
    // The half-second schedule still counts from the first send.
    rig.run_for(300000);
    sent = frames(0);
    // 0.2 s and 0.3 s make up the half second since the first send, so the third frame is due. Had
    // the extra send restarted the period, there would still be two.
    ASSERT_EQ(sent.size(), 3u);

    // Writing and stabilisation follow commands 10 and 16.
    command(10, 0, 1);
    // A parameter of 5 must go out as 1: the flag on the wire is on or off, not the number given.
    command(16, 0, 5);
    capture_stdout([&] { rig.turn(); });
    // The periodic send has only just gone out, so finding both flags here means that commands,
    // like stream settings, send the state at once.
    const Bytes q = frames(0).back().payload;
    EXPECT_EQ(q[35], 1);
    EXPECT_EQ(q[56], 1);

    // The fields here are the port, enabled and the camera type, so this asks to enable the stream
    // of camera 2, which is not active.
    set_stream.publish(msgs::vorlan::camera_set_stream{0, 1, 2, {}, {}});
    EXPECT_EQ(capture_stdout([&] { rig.turn(); }),
              "CameraController: Failed to set video streaming state. Camera 2 not found\n");
}

TEST_F(CameraControllerTest, ActivationKeepsTheGateAndANewFlightResendsAtOnce) {
    CameraController fresh{bridge, set_stream, commands, video_state, marker};
    CameraContext* ctx = fresh.set_camera_active_and_get_ctx(1, 0x0301);
    ASSERT_NE(ctx, nullptr);
    ctx->wanted_state.gate_port = 7000;
    ctx->wanted_state.write_enabled = 1;
    // Clears the slot by hand so that the next call counts as a new activation. That call must
    // keep the gate port 7000 but reset the write flag and take the new product id.
    ctx->active = false;
    fresh.set_camera_active(1, 0x0302);
    EXPECT_EQ(fresh.slot(1).wanted_state.gate_port, 7000);
    EXPECT_EQ(fresh.slot(1).wanted_state.write_enabled, 0);
    EXPECT_EQ(fresh.slot(1).product_id, 0x0302);
    // Slots are 0 to 3, so 4 is the first type past the end.
    EXPECT_EQ(fresh.set_camera_active_and_get_ctx(4, 1), nullptr);
    EXPECT_FALSE(fresh.set_camera_active(9, 1));
    // Slot 2 exists but is not active, and the frame is given only for an active camera.
    EXPECT_EQ(fresh.get_camera_frame(2), nullptr);

    camera_message(2, 0x0202, record(7, camera_state_bytes(0, 0)));
    controller.set_camera_active(0, 0x0105);
    rig.turn();
    // Counted after the first sends, so only what the new flight sets off is left to see. One turn
    // is far shorter than the half-second period.
    const size_t before = frames(0).size();
    flight(99);
    rig.turn();
    const auto sent = frames(0);
    ASSERT_EQ(sent.size(), before + 2) << "both active slots at once";
    // The state's first field, at byte 24, is the flight id.
    EXPECT_EQ(get_u32(&sent.back().payload[24]), 99u);
}

}  // namespace
}  // namespace orvanta::vorlan_test
