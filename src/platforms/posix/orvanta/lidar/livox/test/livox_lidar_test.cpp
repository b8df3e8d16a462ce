/*
 * Tests LivoxLidar against a scripted SDK and a real LidarHandler in a temporary directory. The
 * control functions script the SDK's answers, deliver broadcasts, device events and packets, and
 * list the commands the source sent. The rig starts and stops recordings, and the points are read
 * back from the recorded file, so the packet tests cover the way from raw bytes to disk. The
 * fixture's `now` stands in for the machine's clock. Log lines are compared as text, so a change
 * of wording or level in the source shows up here.
 */
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/c_callbacks/c_callbacks.h"
#include "orvanta/lidar/lidar_handler/test/lidar_handler_rig.h"
#include "orvanta/lidar/livox/livox_lidar.h"
#include "orvanta/lidar/livox_sdk/livox_sdk_control.h"
#include "orvanta/lidar/olidar/test/olidar_reader.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace orvanta::lidar {
namespace {

namespace control = livox_sdk::control;
using control::Answer;
using control::Command;
using nlohmann::json;
using test::Bytes;

constexpr uint32_t kHw = 0x00030200;
// Handed to rig->target together with kHw in each test that records; its last argument, 1 or 0,
// starts or stops the recording.
constexpr uint32_t kNode = 0xABCD;
const std::string kCode = "3GGDJ6K0010171";

// One return of a packet: millimetres, reflectivity and tag.
struct Return {
    // In the order and widths of the packet: three 4-byte coordinates and two single bytes make 14
    // bytes a return.
    int32_t x, y, z;
    uint8_t reflectivity;
    uint8_t tag;
};

// A point-cloud packet written from the layout: timestamp type at 8, data
// type at 9, u64 nanoseconds at 10, returns from 18.
Bytes packet(uint8_t timestamp_type, uint8_t data_type, uint64_t timestamp_ns, const std::vector<Return>& returns) {
    // The first eight bytes are filler that the source does not read; with the type bytes and the
    // timestamp they make the 18 bytes before the first return.
    Bytes out(8, 0xEE);
    out.push_back(timestamp_type);
    out.push_back(data_type);
    test::put_u64(out, timestamp_ns);
    for (const auto& r : returns) {
        // The cast keeps the bit pattern, so a negative coordinate such as -2500 comes back as the
        // same int32_t in the source.
        test::put_u32(out, static_cast<uint32_t>(r.x));
        test::put_u32(out, static_cast<uint32_t>(r.y));
        test::put_u32(out, static_cast<uint32_t>(r.z));
        out.push_back(r.reflectivity);
        out.push_back(r.tag);
    }
    return out;
}

// Return number n in the tag's bits 4-5.
constexpr uint8_t ret(int n) { return static_cast<uint8_t>(n << 4); }

std::vector<std::string> command_names(const std::vector<Command>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) {
        // A negative argument means the command has none: the return mode command reads
        // "LidarSetPointCloudReturnMode(3)", Init just "Init".
        out.push_back(c.name + (c.argument >= 0 ? "(" + std::to_string(c.argument) + ")" : ""));
    }
    return out;
}

// Each test gets a reset SDK script, a handler writing into its own directory and a clock it can
// set. SetUp does not build the source, because some tests must script failures before the
// constructor runs.
class LivoxTest : public orvanta::test::TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        control::reset();
        rig = std::make_unique<test::HandlerRig>(dir);
    }
    void TearDown() override {
        // The source goes first, since its destructor still stops the SDK and tells the handler;
        // the script is reset when nobody calls the SDK any more.
        source.reset();
        rig.reset();
        control::reset();
        TempDir::TearDown();
    }

    void make_source() {
        // The clock reads the fixture's `now` at each call, so a test moves time by assigning to
        // it. The new source is built before the assignment frees an old one, and would find
        // g_lidars taken; tests that build a second source therefore reset the first beforehand.
        source = std::make_unique<LivoxLidar>(rig->handler, [this] { return now; });
    }
    // A lidar broadcast and connected in normal state, configured and sampling.
    void connect_lidar(uint8_t type = 3) {
        // The broadcast has to come first: it puts the return mode and the other settings into the
        // device entry, which the connect event then sends. The last argument of device_info here
        // is the state, 1 for normal.
        control::broadcast(kCode, type);
        control::device_event(control::device_info(kCode, 0, type, 1), livox_sdk::kEventConnect);
    }
    uint8_t handler_state() { return rig->handler->get_state().state; }

    // Microseconds. It lies far from the vehicle times used below, so a result that left out the
    // offset would be plainly wrong.
    int64_t now = 77000000000;  // this machine's monotonic clock
    // Held by pointer because the packet test replaces it for each case, to give each one a
    // directory of its own.
    std::unique_ptr<test::HandlerRig> rig;
    std::unique_ptr<LivoxLidar> source;
};

// Follows a source through its life: started by the constructor, a second init that succeeds with
// a warning, and a destructor that stops the SDK, clears g_lidars and takes the handler to its
// deinit state.
TEST_F(LivoxTest, StartsTheSdkAndReportsTheDriver) {
    orvanta::test::LogCapture log;
    make_source();
    EXPECT_TRUE(source->is_initialised());
    EXPECT_TRUE(control::started());
    EXPECT_EQ(LivoxLidar::g_lidars.load(), source.get());
    EXPECT_EQ(command_names(control::commands()), (std::vector<std::string>{"Init", "Start"}));
    EXPECT_EQ(handler_state(), LidarHandler::STATE_READY);
    EXPECT_TRUE(log.has("info: LivoxLidarManager: Livox SDK version 2.3.0"));
    EXPECT_TRUE(log.has("info: LivoxLidarManager: Livox-SDK init success!"));
    EXPECT_EQ(source->init(), 0);
    EXPECT_TRUE(log.has("warning: LivoxLidarManager: LiDAR data source is already inited!"));

    // Cleared so that the lines checked below can only come from the destruction.
    log.clear();
    source.reset();
    EXPECT_FALSE(control::started());
    EXPECT_EQ(LivoxLidar::g_lidars.load(), nullptr);
    EXPECT_TRUE(log.has("info: LivoxLidarManager: Livox SDK Deinit complete!"));
    EXPECT_TRUE(log.has("debug: LidarHandler: on_deinit()"));
    EXPECT_EQ(handler_state(), LidarHandler::STATE_DEINIT);
}

// Whichever call fails, the source undoes the SDK with Uninit and the handler never hears of a
// driver, neither its start nor its end.
TEST_F(LivoxTest, AFailedStartLeavesTheSourceIdle) {
    struct FailCase {
        const char* call;
        std::vector<std::string> commands;
        const char* line;
    };
    const FailCase cases[] = {
        {"Init", {"Init", "Uninit"}, "error: LivoxLidarManager: Livox-SDK init fail!"},
        {"Start", {"Init", "Start", "Uninit"}, "error: LivoxLidarManager: Livox-SDK start fail!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        control::reset();
        // Scripted before make_source, since the constructor itself makes the failing call.
        control::script(c.call, {Answer{-1}});
        orvanta::test::LogCapture log;
        make_source();
        EXPECT_FALSE(source->is_initialised());
        EXPECT_EQ(command_names(control::commands()), c.commands);
        EXPECT_TRUE(log.has(c.line));
        EXPECT_EQ(handler_state(), LidarHandler::STATE_NO_DRIVER);
        EXPECT_EQ(source->deinit(), -1);
        source.reset();
        // Two lines: one from the deinit call, one from the destructor, which also finds the SDK
        // not running.
        EXPECT_EQ(log.count("error: LivoxLidarManager: LiDAR data source is not exit"), 2u);
        EXPECT_EQ(log.count("debug: LidarHandler: on_deinit()"), 0u);
        EXPECT_EQ(handler_state(), LidarHandler::STATE_NO_DRIVER);
        // Matters most for the failed Start: by then the source had already registered, and its
        // destructor has to take the entry out.
        EXPECT_EQ(LivoxLidar::g_lidars.load(), nullptr);
    }
}

// Guards both exchanges on g_lidars: a second source must not displace the first, and its
// destruction must not clear the first one's entry.
TEST_F(LivoxTest, ASecondSourceRegistersOnceTheFirstIsGone) {
    make_source();
    LivoxLidar* first = source.get();
    {
        LivoxLidar second(rig->handler, [this] { return now; });
        EXPECT_EQ(LivoxLidar::g_lidars.load(), first);
    }
    EXPECT_EQ(LivoxLidar::g_lidars.load(), first);
    source.reset();
    control::reset();
    make_source();
    EXPECT_EQ(LivoxLidar::g_lidars.load(), source.get());
    // The broadcast callback carries no user pointer, so the two commands after Start show that it
    // reached the new source through g_lidars.
    control::broadcast(kCode, 3);
    EXPECT_EQ(command_names(control::commands()), (std::vector<std::string>{"Init", "Start", "AddLidarToConnect", "SetDataCallback"}));
}

// A broadcast leads to a connected device only if it is not a hub, the SDK accepts it and the
// handle fits the table. The data callback must not be set in the other cases.
TEST_F(LivoxTest, Broadcasts) {
    struct BroadcastCase {
        const char* name;
        uint8_t type;
        // Scripted status and handle. With no entry the SDK double gives its default answer, a
        // success.
        std::vector<Answer> add;
        std::vector<std::string> commands;
        const char* line;
    };
    // The failed add scripts handle 5 but the line shows 0, the source's initial value. Handle 32
    // is the first one outside the table, which holds 0 to 31, and is refused although the status
    // is a success.
    const BroadcastCase cases[] = {
        {"a lidar is added", 3, {}, {"AddLidarToConnect", "SetDataCallback"}, nullptr},
        {"a hub is refused", 0, {}, {}, "error: In lidar mode, couldn't connect a hub : 3GGDJ6K0010171"},
        {"a failed add", 3, {Answer{-2, 5}}, {"AddLidarToConnect"}, "error: Add lidar to connect is failed: res = -2, handle = 0 "},
        {"handle 32", 3, {Answer{0, 32}}, {"AddLidarToConnect"}, "error: Add lidar to connect is failed: res = 0, handle = 32 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        control::reset();
        make_source();
        // Removes Init and Start, so the list compared below holds what the broadcast caused.
        control::clear_commands();
        control::script("AddLidarToConnect", c.add);
        orvanta::test::LogCapture log;
        control::broadcast(kCode, c.type);
        const auto commands = control::commands();
        EXPECT_EQ(command_names(commands), c.commands);
        if (!commands.empty()) {
            EXPECT_EQ(commands[0].text, kCode);
        }
        if (c.line != nullptr) {
            EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
        } else {
            // A broadcast that succeeds logs nothing.
            EXPECT_TRUE(log.lines().empty());
        }
        source.reset();
    }
}

// Checks which commands each device type gets, and that sampling starts once, after the last of
// them. The log lines of a successful connect are checked along the way.
TEST_F(LivoxTest, ConfigurationMarksEveryCommandBeforeTheFirstLeaves) {
    struct ConfigCase {
        uint8_t type;
        std::vector<std::string> commands;
    };
    // Every answer comes at once, inside the call: had the source marked a
    // command only when sending it, the coordinate's success would have
    // started sampling before the other commands left.
    const ConfigCase cases[] = {
        {3,
         {"QueryDeviceInformation", "SetErrorMessageCallback", "SetCartesianCoordinate",
          "LidarSetPointCloudReturnMode(3)", "LidarSetPointCloudReturnMode(3)", "LidarSetPointCloudReturnMode(3)",
          "LidarSetImuPushFrequency(0)", "LidarStartSampling"}},
        {1, {"QueryDeviceInformation", "SetErrorMessageCallback", "SetCartesianCoordinate", "LidarStartSampling"}},
        {6,
         {"QueryDeviceInformation", "SetErrorMessageCallback", "SetCartesianCoordinate",
          "LidarSetPointCloudReturnMode(3)", "LidarSetPointCloudReturnMode(3)", "LidarSetPointCloudReturnMode(3)",
          "LidarStartSampling"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        control::reset();
        make_source();
        control::broadcast(kCode, c.type);
        control::clear_commands();
        // Two failures, so the return mode is sent three times and the third is accepted. Type 1
        // does not get the command, and the script stays unused.
        control::script("LidarSetPointCloudReturnMode", {Answer{-1}, Answer{-1}});
        orvanta::test::LogCapture log;
        // After the state come the feature and the status word. With state 1 the status is logged
        // as an error code, in hexadecimal, so 0x1234ABCD reads 1234abcd.
        control::device_event(control::device_info(kCode, 0, c.type, 1, 9, 0x1234ABCD), livox_sdk::kEventConnect);
        EXPECT_EQ(command_names(control::commands()), c.commands);
        // Also shows that an answer arriving inside the call is handled: the state is set before
        // LidarStartSampling is sent, and its success leaves it so.
        EXPECT_EQ(source->connect_state(0), LivoxLidar::DEVICE_SAMPLING);
        EXPECT_TRUE(log.has("warning: Lidar sn: [3GGDJ6K0010171] Connect!!!"));
        EXPECT_TRUE(log.has("info: firm ver: 1.2.3.4"));
        EXPECT_TRUE(log.has("info: Device Working State 1"));
        EXPECT_TRUE(log.has("info: Device State Error Code 1234abcd"));
        EXPECT_TRUE(log.has("info: Device feature 9"));
        EXPECT_TRUE(log.has("info: Set coordinate success!"));
        EXPECT_TRUE(log.has("info: Lidar start sample success"));
        if (c.type != 1) {
            EXPECT_EQ(log.count("info: Set return mode fail, try again!"), 2u);
        }
        source.reset();
    }
}

// One failure for each of two commands, and the device still ends up sampling. The return mode's
// retry line, at info level, is checked in the test above.
TEST_F(LivoxTest, RetriedCommandsLogAtTheirLevels) {
    make_source();
    control::broadcast(kCode, 3);
    control::script("SetCartesianCoordinate", {Answer{-1}});
    control::script("LidarSetImuPushFrequency", {Answer{-4}});
    control::script("QueryDeviceInformation", {Answer{-3, 0}});
    orvanta::test::LogCapture log;
    control::device_event(control::device_info(kCode, 0, 3, 1), livox_sdk::kEventConnect);
    EXPECT_EQ(log.count("error: Set coordinate fail, try again!"), 1u);
    EXPECT_EQ(log.count("error: Set imu rate fail, try again!"), 1u);
    EXPECT_EQ(log.count("info: Set imu rate success!"), 1u);
    EXPECT_EQ(log.count("error: Device Query Informations Failed : -3"), 1u);
    // The failed query brings no response, so there is no version to log. Configuration does not
    // depend on it and goes on.
    EXPECT_EQ(log.count_containing("firm ver"), 0u);
    EXPECT_EQ(source->connect_state(0), LivoxLidar::DEVICE_SAMPLING);
}

// A device connected in state 0 is only noted; the commands go out when a state change reports it
// normal.
TEST_F(LivoxTest, InitialisingDeviceWaitsForItsStateChange) {
    make_source();
    control::broadcast(kCode, 3);
    orvanta::test::LogCapture log;
    control::device_event(control::device_info(kCode, 0, 3, 0, 0, 42), livox_sdk::kEventConnect);
    EXPECT_TRUE(log.has("info: Device State Change Progress 42"));
    EXPECT_EQ(source->connect_state(0), LivoxLidar::DEVICE_ON);
    // The last command before configuration: had configure run, a coordinate command would follow
    // it.
    EXPECT_EQ(control::commands().back().name, "SetErrorMessageCallback");
    control::device_event(control::device_info(kCode, 0, 3, 1), livox_sdk::kEventStateChange);
    EXPECT_TRUE(log.has("warning: Lidar sn: [3GGDJ6K0010171] StateChange!!!"));
    EXPECT_EQ(source->connect_state(0), LivoxLidar::DEVICE_SAMPLING);
    control::device_event(control::device_info(kCode, 0, 3, 1), livox_sdk::kEventDisconnect);
    EXPECT_TRUE(log.has("warning: Lidar sn: [3GGDJ6K0010171] Disconnect!!!"));
    EXPECT_EQ(source->connect_state(0), LivoxLidar::DEVICE_OFF);
}

// Covers the three ways a sampling start can fail. The answer comes inside the call, so DEVICE_ON
// survives only because the source sets DEVICE_SAMPLING before it sends the command.
TEST_F(LivoxTest, AFailedSamplingStartWaitsForTheNextStateChange) {
    struct SampleCase {
        Answer answer;
        uint8_t state;
        const char* line;
    };
    // The second number is the device's response: status 0 with response 1 is a refusal. Status -4
    // is the timeout. With -7 the entry stays at DEVICE_SAMPLING, so the part below that waits for
    // a new state change is left out.
    const SampleCase cases[] = {
        {Answer{0, 1}, LivoxLidar::DEVICE_ON, "info: Lidar start sample fail : state[0] handle[0] res[1]"},
        {Answer{-4, 0}, LivoxLidar::DEVICE_ON, "error: Lidar start sample timeout : state[-4] handle[0] res[0]"},
        {Answer{-7, 0}, LivoxLidar::DEVICE_SAMPLING, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.status);
        control::reset();
        make_source();
        control::broadcast(kCode, 3);
        control::script("LidarStartSampling", {c.answer});
        orvanta::test::LogCapture log;
        control::device_event(control::device_info(kCode, 0, 3, 1), livox_sdk::kEventConnect);
        EXPECT_EQ(source->connect_state(0), c.state);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.has(c.line));
        }
        if (c.state == LivoxLidar::DEVICE_ON) {
            control::clear_commands();
            // The whole configuration runs again, but without QueryDeviceInformation, which
            // belongs to the connect event. The script held one answer, so this start succeeds.
            control::device_event(control::device_info(kCode, 0, 3, 1), livox_sdk::kEventStateChange);
            EXPECT_EQ(source->connect_state(0), LivoxLidar::DEVICE_SAMPLING);
            EXPECT_EQ(command_names(control::commands()),
                      (std::vector<std::string>{"SetErrorMessageCallback", "SetCartesianCoordinate",
                                                "LidarSetPointCloudReturnMode(3)", "LidarSetImuPushFrequency(0)",
                                                "LidarStartSampling"}));
        }
        source.reset();
    }
}

// Checks the place and width of each field in the error word, and that one report in a hundred is
// logged.
TEST_F(LivoxTest, ErrorStatusIsLoggedEveryHundredthReport) {
    struct StatusCase {
        uint32_t code;
        std::vector<uint32_t> fields;  // in the logged order
    };
    // In the order the source logs them, which is not bit order throughout: fan_status (0x800)
    // comes before pps_status (0x400).
    const char* kFields[] = {"temp_status",  "volt_status", "motor_status", "dirty_warn",
                             "firmware_err", "fan_status",  "pps_status",   "self_heating",
                             "ptp_status",   "time_sync_status", "system_status"};
    // Each field is filled alone first, so a wrong shift or mask shows up as a value in a
    // neighbouring field. Bits 9 and 17 to 29 belong to none and must leave them all at 0.
    const StatusCase cases[] = {
        {0x00000000, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {0x00000003, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {0x0000000C, {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {0x00000030, {0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}},
        {0x000000C0, {0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}},
        {0x00000100, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
        {0x00000800, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
        {0x00000400, {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
        {0x00001000, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
        {0x00002000, {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
        {0x0001C000, {0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0}},
        {0xC0000000, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}},
        {0x3FFE0200, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},  // bits no field covers
        {0xFFFFFFFF, {3, 3, 3, 3, 1, 1, 1, 1, 1, 7, 3}},
    };
    make_source();
    // The source registers its error callback while handling a connect event, so without a
    // connected lidar the report sent through the SDK would not reach it.
    connect_lidar();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        orvanta::test::LogCapture log;
        // A hundred reports hold exactly one hundredth call,
        // whatever the process-wide count was before. The last one comes
        // through the SDK, to the callback the source registered.
        livox_sdk::ErrorMessage message{c.code};
        for (int i = 0; i < 99; ++i) {
            LivoxLidar::lidar_error_status_cb(0, 0, &message);
        }
        control::error_status(0, 0, c.code);
        std::vector<std::string> want{"info: handle: 0"};
        for (size_t f = 0; f < c.fields.size(); ++f) {
            want.push_back(std::string("info: ") + kFields[f] + " : " + std::to_string(c.fields[f]));
        }
        // Compares the whole log, so the other 99 reports must have logged nothing.
        EXPECT_EQ(log.lines(), want);
    }
}

// Points of a recording, read back by the independent reader.
json recorded_points(const std::string& dir) {
    const auto files = test::point_files(dir);
    // Anything but exactly one readable file gives a null value, whose size is 0. A test that
    // expects points fails on it, while one that expects none accepts it.
    if (files.size() != 1) {
        return json();
    }
    const auto d = test::read_olidar(files[0], "--points");
    return d.ok ? d.file["points"] : json();
}

// Millimetres to metres as the source converts them, in single precision.
float mm(int v) { return static_cast<float>(v) * 0.001f; }

json point(int64_t t, float x, float y, float z, int reflectivity, int return_number) {
    // In the order the reader lists a point. The fifth value is the constant 0 that the source
    // writes.
    return json::array({t, x, y, z, 0, reflectivity, return_number});
}

struct PacketCase {
    const char* name;
    // Slots, not returns: the dual case passes 3 for its six returns.
    std::vector<std::pair<Bytes, uint32_t>> packets;  // packet and slot count
    json points;
    // The exact log while the packets are delivered, with nothing before or after.
    std::vector<std::string> lines;
};

// Sends raw packets through the SDK and compares the recorded points one by one. Each case has its
// own source, so the timestamp type starts at 0 and the last packet time at 0 each time.
TEST_F(LivoxTest, PacketsBecomePointsOnTheVehicleClock) {
    // The vehicle's clock reads 10 000 200 000 us at `now`.
    constexpr int64_t kVehicle = 10000200000;
    const uint64_t kPacket = 3000150000000ULL;  // ns, i.e. 3 000 150 000 us
    // The packet lies 7 000 050 000 us behind the vehicle; with 500 000 added and cut to whole
    // seconds that is 7000 s, so 3 000 150 000 becomes 10 000 150 000.
    const int64_t kBase = 10000150000;
    // 300 returns, more than a batch holds. Each x is different (slot 2, return 3 has 2003 mm), so
    // a lost or shifted return would be seen.
    std::vector<Return> triple;
    for (int slot = 0; slot < 100; ++slot) {
        for (int r = 1; r <= 3; ++r) {
            triple.push_back(Return{1000 * slot + r, -r, 7, static_cast<uint8_t>(r), ret(r)});
        }
    }
    json first256 = json::array();
    // The 256 that fit: 85 full slots and the first return of slot 85, whose time is 85 *
    // 4.1666... = 354 us after the base.
    for (int i = 0; i < 256; ++i) {
        const int slot = i / 3;
        const int r = i % 3 + 1;
        first256.push_back(point(kBase + static_cast<int64_t>(slot * 4.166666666666667),
                                 mm(1000 * slot + r), mm(-r), mm(7), r, r));
    }
    // Some cases rest on one detail. The tag ret(2) | 0x0F shows that the low four bits do not
    // matter, and 0x0F alone gives return number 0 and is dropped. For packets 0.7 s and 1.4 s
    // ahead the sums are -200 000 and -900 000, both cut to 0 seconds; rounding down would move
    // them back by one. The packet that goes backward is reported, yet its point is recorded.
    const PacketCase cases[] = {
        {"single returns: the worked example",
         {{packet(4, 2, kPacket, {{1500, -2500, 12, 80, ret(1)}, {1, 2, 3, 9, ret(1)}, {4, 5, 6, 10, ret(2) | 0x0F}}), 3}},
         {point(kBase, mm(1500), mm(-2500), mm(12), 80, 1), point(kBase + 4, mm(1), mm(2), mm(3), 9, 1),
          point(kBase + 8, mm(4), mm(5), mm(6), 10, 2)},
         {"info: LivoxLidarManager: Livox time sync type: 0 -> 4"}},
        {"ahead of the vehicle clock by 0.7 s and 1.4 s keeps its time",
         {{packet(4, 2, (kVehicle + 700000) * 1000ULL, {{1, 1, 1, 1, ret(1)}}), 1},
          {packet(4, 2, (kVehicle + 1400000) * 1000ULL, {{2, 2, 2, 2, ret(1)}}), 1}},
         {point(kVehicle + 700000, mm(1), mm(1), mm(1), 1, 1), point(kVehicle + 1400000, mm(2), mm(2), mm(2), 2, 1)},
         {"info: LivoxLidarManager: Livox time sync type: 0 -> 4"}},
        {"dual returns share their slot's time; empty returns are dropped",
         {{packet(4, 4, kPacket,
                  {{1, 0, 0, 5, ret(1)}, {2, 0, 0, 6, ret(2)},     // slot 0
                   {3, 0, 0, 0, ret(1)}, {4, 0, 0, 7, 0x0F},       // reflectivity 0, return number 0
                   {0, 0, 0, 9, ret(1)}, {0, 0, 6, 8, ret(3)}}),   // all zero, then z only
           3}},
         {point(kBase, mm(1), 0, 0, 5, 1), point(kBase, mm(2), 0, 0, 6, 2), point(kBase + 8, 0, 0, mm(6), 8, 3)},
         {"info: LivoxLidarManager: Livox time sync type: 0 -> 4"}},
        {"triple returns: never more than 256 points", {{packet(4, 7, kPacket, triple), 100}}, first256,
         {"info: LivoxLidarManager: Livox time sync type: 0 -> 4"}},
        {"another data type, another timestamp type: no points; each type change logged once",
         {{packet(4, 5, kPacket, {{1, 1, 1, 1, ret(1)}}), 1},
          {packet(3, 2, kPacket, {{1, 1, 1, 1, ret(1)}}), 1},
          {packet(3, 2, kPacket, {{1, 1, 1, 1, ret(1)}}), 1}},
         json::array(),
         {"info: LivoxLidarManager: Livox time sync type: 0 -> 4",
          "info: LivoxLidarManager: Livox time sync type: 4 -> 3"}},
        {"time going backward is reported",
         {{packet(4, 2, kPacket + 500000000, {{1, 1, 1, 1, ret(1)}}), 1},
          {packet(4, 2, kPacket, {{2, 2, 2, 2, ret(1)}}), 1}},
         {point(kBase + 500000, mm(1), mm(1), mm(1), 1, 1), point(kBase, mm(2), mm(2), mm(2), 2, 1)},
         {"info: LivoxLidarManager: Livox time sync type: 0 -> 4",
          "warning: LivoxLidarManager: Time goes backward by 500000 us"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory per case, named by its index, so that recorded_points finds just the one
        // file of this case.
        const std::string data = at(std::to_string(&c - cases));
        control::reset();
        // Before make_source, which takes the handler from the rig.
        rig = std::make_unique<test::HandlerRig>(data);
        make_source();
        connect_lidar();
        rig->target(kHw, 17, kNode, 1);
        source->sync_time(kVehicle);
        // Captured after the connection and the time sync, whose own lines would otherwise be
        // compared as well.
        orvanta::test::LogCapture log;
        for (const auto& [bytes, slots] : c.packets) {
            control::data(0, bytes, slots);
        }
        EXPECT_EQ(log.lines(), c.lines);
        // The recording is ended before the file is read.
        rig->target(kHw, 17, kNode, 0);
        const json points = recorded_points(data);
        ASSERT_EQ(points.size(), c.points.size());
        for (size_t i = 0; i < points.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(points[i][0], c.points[i][0]);
            for (int k = 1; k <= 3; ++k) {
                // Compared exactly: mm() does the same single-precision multiplication as the
                // source, so no tolerance is needed.
                EXPECT_EQ(points[i][k].get<float>(), c.points[i][k].get<float>());
            }
            EXPECT_EQ(points[i][4], 0);
            EXPECT_EQ(points[i][5], c.points[i][5]);
            EXPECT_EQ(points[i][6], c.points[i][6]);
        }
        source.reset();
    }
}

// A packet marked as synchronised is still of no use until the vehicle's time is known. The two
// packets differ in reflectivity, which tells which one was kept.
TEST_F(LivoxTest, PacketsBeforeTheFirstTimeSyncAreDropped) {
    make_source();
    connect_lidar();
    rig->target(kHw, 17, kNode, 1);
    // Opens the handler's own gate, so the missing point can only be due to the source's check of
    // its offset flag.
    rig->handler->on_time_sync_change(true);  // the handler would keep points
    control::data(0, packet(4, 2, 1000000000, {{1, 1, 1, 1, ret(1)}}), 1);
    source->sync_time(5000000);
    control::data(0, packet(4, 2, 1000000000, {{2, 2, 2, 2, ret(1)}}), 1);
    rig->target(kHw, 17, kNode, 0);
    const json points = recorded_points(dir);
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0][5], 2);
}

// A vehicle time at either end of 64 bits (a damaged time_sync) is taken
// without a fault, and the packets after it still become points.
TEST_F(LivoxTest, AVehicleTimeFarFromOursIsTakenWithoutAFault) {
    make_source();
    connect_lidar();
    rig->target(kHw, 17, kNode, 1);
    uint8_t x = 1;
    for (int64_t vehicle : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), int64_t{-1}}) {
        SCOPED_TRACE(vehicle);
        source->sync_time(vehicle);
        EXPECT_EQ(rig->handler->get_state().time_synced, 1);
        // The second value is the largest timestamp a packet can carry; divided by 1000 it still
        // fits the signed microseconds.
        for (uint64_t ns : {uint64_t{1000000000}, uint64_t{18446744073709551615ULL}}) {
            control::data(0, packet(4, 2, ns, {{x, x, x, x, ret(1)}}), 1);
            ++x;
        }
        // Lets the clock move on by a second, so each vehicle time is met with a different
        // reading.
        now += 1000000;
    }
    rig->target(kHw, 17, kNode, 0);
    // Three vehicle times with two packets each. Only the number is checked, since the times
    // themselves may have wrapped.
    EXPECT_EQ(recorded_points(dir).size(), 6u);
}

TEST_F(LivoxTest, BadCallbacksAreIgnored) {
    make_source();
    connect_lidar();
    rig->target(kHw, 17, kNode, 1);
    source->sync_time(5000000);
    orvanta::test::LogCapture log;
    // A packet that would give a point, with recording on and the time known: each refusal below
    // is due to the other arguments.
    Bytes good = packet(4, 2, 1000000000, {{1, 1, 1, 1, ret(1)}});
    auto* p = reinterpret_cast<livox_sdk::LivoxEthPacket*>(good.data());
    LivoxLidar::on_lidar_data_static(0, nullptr, 1, source.get());
    LivoxLidar::on_lidar_data_static(0, p, 0, source.get());
    // 32 is the first handle outside the device table. The checks have to come before the table is
    // indexed, here and in the state, coordinate and sampling callbacks below.
    LivoxLidar::on_lidar_data_static(32, p, 1, source.get());
    LivoxLidar::on_device_broadcast_static(nullptr);
    LivoxLidar::on_device_change_static(nullptr, livox_sdk::kEventConnect);
    auto far = control::device_info(kCode, 32, 3, 1);
    LivoxLidar::on_device_change_static(&far, livox_sdk::kEventConnect);
    LivoxLidar::set_coordinate_cb(0, 32, 0, source.get());
    LivoxLidar::start_sample_cb(-4, 40, 0, source.get());
    // Returns before the report is counted, so it does not move the hundred-report rhythm.
    LivoxLidar::lidar_error_status_cb(0, 0, nullptr);
    EXPECT_TRUE(log.lines().empty());
    rig->target(kHw, 17, kNode, 0);
    EXPECT_TRUE(recorded_points(dir).empty());
}

// The SDK's threads call the source: a callback whose work fails (no memory
// for it) loses only that work, with one line a second, and the lidar goes
// on: the next broadcast connects it, the next packets are recorded.
TEST_F(LivoxTest, ACallbackThatFailsLosesOnlyItsWork) {
    make_source();
    orvanta::test::LogCapture log;
    control::clear_commands();
    orvanta::c_callbacks::inject_bad_alloc("Livox broadcast");
    control::broadcast(kCode, 3);
    // The failure came before the source sent AddLidarToConnect, so no device was added;
    // connect_lidar has to broadcast again.
    EXPECT_TRUE(control::commands().empty());
    connect_lidar();
    EXPECT_EQ(source->connect_state(0), LivoxLidar::DEVICE_SAMPLING);
    rig->target(kHw, 17, kNode, 1);
    source->sync_time(20000000);
    // Two failures after one success: packets 0, 3 and 4 are recorded, 1 and 2 are lost.
    orvanta::c_callbacks::inject_bad_alloc("Livox point data", 2, 1);
    for (int i = 0; i < 5; ++i) {
        control::data(0, packet(4, 2, 20000000000ULL + i * 1000000ULL, {{100 * i, 200, 300, 50, ret(1)}}), 1);
    }
    EXPECT_EQ(orvanta::c_callbacks::injected("Livox point data"), 2);
    orvanta::c_callbacks::clear_injections();
    rig->target(kHw, 17, kNode, 0);
    const auto points = recorded_points(dir);
    ASSERT_EQ(points.size(), 3u);
    // The second recorded point is packet 3: 3 ms after 20 000 000 us and x = 300 mm.
    EXPECT_EQ(points[1], point(20003000, mm(300), mm(200), mm(300), 50, 1));
    EXPECT_EQ(log.count("error: LivoxLidarManager: The SDK's Livox broadcast callback failed and goes on: "
                        "std::bad_alloc"),
              1u);
    // One line for two failures, since they fall within the same second. The broadcast failure has
    // its own limit and so its own line.
    EXPECT_EQ(log.count("error: LivoxLidarManager: The SDK's Livox point data callback failed and goes on: "
                        "std::bad_alloc"),
              1u);
}

// The offset is logged once, but the handler must hear of the sync at each call, because it may
// have lost it in between.
TEST_F(LivoxTest, TimeSyncLogsTheFirstOffsetAndAlwaysReportsSync) {
    make_source();
    orvanta::test::LogCapture log;
    now = 9000000;
    source->sync_time(4000000);
    EXPECT_EQ(rig->handler->get_state().time_synced, 1);
    // Takes the flag away, so the 1 checked below can only come from the second sync_time.
    rig->handler->on_time_sync_change(false);
    now = 9500000;
    // Gives an offset of 5 499 999, which replaces the first one without a line.
    source->sync_time(4000001);
    EXPECT_EQ(rig->handler->get_state().time_synced, 1);
    EXPECT_EQ(log.count_containing("Livox set time offset"), 1u);
    EXPECT_TRUE(log.has("info: LivoxLidarManager: Livox set time offset: 5000000"));
}

// The whole road: the vehicle enables writing, the vehicle's time arrives,
// the SDK's threads deliver packets, writing is disabled; the file holds the
// converted points under the source's metadata.
TEST_F(LivoxTest, RecordingEndToEnd) {
    make_source();
    connect_lidar();
    rig->target(kHw, 17, kNode, 1);
    source->sync_time(20000000);
    for (int i = 0; i < 10; ++i) {
        // Packets 1 ms apart, just ahead of the vehicle's clock, so they keep their own times. The
        // first has x = 0 but is kept, because only a return with all three coordinates zero
        // counts as empty.
        control::data(0, packet(4, 2, 20000000000ULL + i * 1000000ULL, {{100 * i, 200, 300, 50, ret(1)}}), 1);
    }
    rig->target(kHw, 17, kNode, 0);
    const auto files = test::point_files(dir);
    ASSERT_EQ(files.size(), 1u);
    const auto d = test::read_olidar(files[0], "--points");
    ASSERT_TRUE(d.ok);
    // The vendor and model that the source passed to on_init when the SDK started.
    EXPECT_EQ(d.file["metadata"], R"({"dev_model":"AVIA","dev_vendor":"Livox"})");
    ASSERT_EQ(d.file["points"].size(), 10u);
    EXPECT_EQ(d.file["points"][3], point(20003000, mm(300), mm(200), mm(300), 50, 1));
    // The last state sent out is ready again: ending a recording does not end the driver.
    EXPECT_EQ(rig->sent_states().back().state, LidarHandler::STATE_READY);
}

}  // namespace
}  // namespace orvanta::lidar
