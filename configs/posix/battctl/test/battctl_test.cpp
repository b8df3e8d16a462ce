// battctl on a pseudo-terminal against the battery-monitor peer, over a serial
// line (a second pseudo-terminal in the serial framing) and over loopback UDP.

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "battctl.h"
#include "support/child_process.h"
#include "support/help_check.h"
#include "support/pty_pair.h"
#include "support/temp_dir.h"
#include "orvanta/fwpush_core/firmware_tools/test/firmware_test_support.h"
#include "support/tty_session.h"
#include "orvanta/nestbay/charger_batmon/test/device_peer.h"
#include "orvanta/net_device_can/test/can_test_support.h"
#include "orvanta/net_device_udp/net_device_udp.h"

namespace orvanta {
namespace {

using json = nlohmann::json;
using orvanta::test::ChildProcess;
using orvanta::test::run_on_tty;
using orvanta::test::TtySession;

// The records battctl sent other than the driver's requests, as id and
// payload in hex.
std::vector<std::pair<int, std::string>> commands_sent(const std::string& log) {
    std::vector<std::pair<int, std::string>> out;
    for (const json& f : station_test::read_frame_log(log)) {
        if (f["protocol"] == 0 && f.contains("id") && f["id"] != 4) {
            out.emplace_back(f["id"].get<int>(), f["hex"].get<std::string>().substr(10));
        }
    }
    return out;
}

bool requests_seen(const std::string& log) {
    const std::vector<json> frames = station_test::read_frame_log(log);
    return std::any_of(frames.begin(), frames.end(),
                       [](const json& f) { return f["protocol"] == 0 && f.contains("id") && f["id"] == 4; });
}

// set_battery_status: remaining, discharged, full, little-endian.
std::string capacities(uint16_t remaining, uint16_t discharged, uint16_t full) {
    char text[13];
    snprintf(text, sizeof(text), "%02x%02x%02x%02x%02x%02x", remaining & 0xFF, remaining >> 8, discharged & 0xFF,
             discharged >> 8, full & 0xFF, full >> 8);
    return text;
}

struct CommandCase {
    std::string line;
    std::string printed;
    int record_id;  // -1: nothing sent
    std::string record;
    double pause = 0;  // seconds after the command, for the monitor's next status
};

class BattctlTest : public orvanta::test::TempDir {
protected:
    // A monitor on loopback UDP with these options, logging to frames.jsonl;
    // the interface that reaches it.
    std::string start_udp_peer(const std::vector<std::string>& options) {
        const uint16_t port = firmware_tools::test::free_udp_port();
        std::vector<std::string> args{BATMON_PEER, "--to-port", std::to_string(port), "--log", at("frames.jsonl")};
        args.insert(args.end(), options.begin(), options.end());
        peer = std::make_unique<ChildProcess>(args);
        const unsigned peer_port = peer->number_after("port");
        EXPECT_NE(peer_port, 0u);
        return station_test::udp_interface(port, peer_port, "0x00");
    }

    std::unique_ptr<ChildProcess> peer;
};

TEST_F(BattctlTest, SerialSession) {
    peer = std::make_unique<ChildProcess>(std::vector<std::string>{
        BATMON_PEER, "--pty", "--log", at("frames.jsonl"), "--silent-file", at("silent")});
    const std::string pty = peer->first_line().substr(4);
    ASSERT_FALSE(pty.empty());

    // A capacity is the whole word, a whole number of mAh within 16 bits:
    // each refusal is one line and sends nothing.
    auto refused = [](const std::string& value) {
        return "Wrong capacity format: " + value + " is not a whole number from 0 to 65535 [mAh]";
    };
    const CommandCase cases[] = {
        {"scf 21000", "OK. full=21000[mAh]", 3, capacities(3100, 1900, 21000)},
        {"sc 1000 800 200", "OK. full=1000[mAh], remaining=800[mAh],discharged=200[mAh]", 3,
         capacities(800, 200, 1000), 0.6},
        {"scr 70000", refused("remaining=70000"), -1, ""},
        {"scr -1", refused("remaining=-1"), -1, ""},
        {"scr 12abc", refused("remaining=12abc"), -1, ""},
        {"scf 4.5", refused("full=4.5"), -1, ""},
        {"scd 99999999999999999999", refused("discharged=99999999999999999999"), -1, ""},
        {"sc 1000 8x0 200", refused("remaining=8x0"), -1, ""},
        {"sc 1000 800 2e2", refused("discharged=2e2"), -1, ""},
        {"scr 12", "OK. remaining=12[mAh]", 3, capacities(12, 200, 1000), 0.6},
        {"scd 150", "OK. discharged=150[mAh]", 3, capacities(12, 150, 1000)},
        {"scr abc", refused("remaining=abc"), -1, ""},
        {"scf", "Invalid number of arguments", -1, ""},
        {"sc 1 2", "Invalid number of arguments", -1, ""},
        {"ssm ON", "ERROR: invalid argument, on/off expected", -1, ""},
        {"ssm", "Invalid number of arguments", -1, ""},
        {"ssm on", "", 5, "01"},
        {"rwc", "", 7, ""},
        {"sp 7 1.5", "set parameter 7 = 1.5", 1,
         "0000803f" "6810" "3610" "0a0f" "e40c" "0410" "480d" "dc05" "f401" "9411" "3000" "dc05"},
        {"sp 0 1", "ERROR: invalid parameter index: 0, a whole number from 1 to 11", -1, ""},
        {"sp 1x 100", "ERROR: invalid parameter index: 1x, a whole number from 1 to 11", -1, ""},
        {"sp 3", "ERROR: invalid arguments count", -1, ""},
    };
    json steps = json::array({
        {{"expect", "Battery connected"}},
        {{"expect", "BATTERY INFO"}},
        {{"expect", "BATTERY PARAMETERS"}},
        {{"expect", "Battery Status:"}},
        {{"type", "\n"}},
        {{"sleep", 0.6}},
    });
    for (const CommandCase& c : cases) {
        steps.push_back({{"line", c.line}});
        if (c.pause > 0) {
            steps.push_back({{"sleep", c.pause}});
        }
    }
    steps.push_back({{"line", "gp"}});
    // Silent for a second: gone, and the counters wait for a new status.
    steps.push_back({{"touch", at("silent")}});
    steps.push_back({{"expect", "Battery disconnected"}});
    steps.push_back({{"line", "scr 5"}});
    steps.push_back({{"expect", "No status received from batmon yet"}});
    steps.push_back({{"remove", at("silent")}});
    steps.push_back({{"expect", "Battery connected"}});
    steps.push_back({{"sleep", 0.5}});
    steps.push_back({{"line", "scr 6"}});
    steps.push_back({{"expect", "OK. remaining=6[mAh]"}});
    orvanta::test::add_ctrl_c_steps(steps);

    const TtySession s = run_on_tty(steps, {BATTCTL, "-i", "serial://" + pty + ":9600/0x00"});
    ASSERT_TRUE(s.result["failed"].is_null()) << s.result.dump();
    EXPECT_EQ(s.result["exit"], 0);
    EXPECT_TRUE(s.result["termios_same"].get<bool>()) << "Ctrl-C leaves the terminal as it was";
    EXPECT_TRUE(s.result["flags_same"].get<bool>());

    const std::string& out = s.output;
    EXPECT_NE(out.find("\tssm:    Set storage: <on|off> \n"), std::string::npos);
    EXPECT_NE(out.find("Battery connected\nBATTERY INFO\n\tSerial: OR000-batt\n"), std::string::npos);
    EXPECT_EQ(s.between("> scf 21000\n", "Battery disconnected").find("Battery Status:"), std::string::npos)
        << "no live status in command mode";
    for (const CommandCase& c : cases) {
        EXPECT_EQ(s.answer_to(c.line), c.printed) << c.line;
    }
    EXPECT_NE(out.find("11. Autostorage delay: 48 h\n\n> > "), std::string::npos) << "gp prints the prompt twice";
    EXPECT_EQ(s.answer_to("scr 5"), "No status received from batmon yet");
    EXPECT_NE(out.find("Application: Got signal 2\n"), std::string::npos);

    peer->stop();
    std::vector<std::pair<int, std::string>> want;
    for (const CommandCase& c : cases) {
        if (c.record_id >= 0) {
            want.emplace_back(c.record_id, c.record);
        }
    }
    want.emplace_back(3, capacities(6, 150, 1000));
    EXPECT_EQ(commands_sent(at("frames.jsonl")), want) << out;
}

// Before any status, over UDP: the counters need one, rwc and gp need a
// monitor, and so does sp, whose record would carry every other parameter as
// 0; ssm goes out whatever. The driver polls until one answers.
TEST_F(BattctlTest, BeforeAnyStatusOverUdp) {
    std::ofstream(at("silent")).close();
    const uint16_t port = firmware_tools::test::free_udp_port();
    peer = std::make_unique<ChildProcess>(std::vector<std::string>{BATMON_PEER, "--to-port", std::to_string(port),
                                                                   "--log", at("frames.jsonl"), "--silent-file",
                                                                   at("silent")});
    ASSERT_NE(peer->number_after("port"), 0u);
    const std::string interface = station_test::udp_interface(port, peer->number_after("port"), "0x00");
    json steps = json::array({
        // Past the help, whose "<on|off> " would pass for a prompt.
        {{"expect", "Set storage: <on|off> "}},
        {{"type", "\n"}},
        {{"line", "scf"}},
        {{"line", "scf 5"}},
        // rwc and gp without a monitor print a prompt of their own before the
        // shell's: that one is passed over, the next line waits for the shell's.
        {{"line", "rwc"}},
        {{"expect", "Battery not connected"}},
        {{"expect", "> "}},
        {{"line", "gp"}},
        {{"expect", "Battery not connected"}},
        {{"expect", "> "}},
        {{"line", "ssm off"}},
        {{"line", "sp 2 4000"}},
        {{"remove", at("silent")}},
        {{"expect", "Battery connected"}},
    });
    orvanta::test::add_ctrl_c_steps(steps);
    const TtySession s = run_on_tty(steps, {BATTCTL, "-i", interface});
    ASSERT_TRUE(s.result["failed"].is_null()) << s.result.dump();
    EXPECT_EQ(s.answer_to("scf"), "Invalid number of arguments");
    EXPECT_EQ(s.answer_to("scf 5"), "No status received from batmon yet");
    EXPECT_EQ(s.answer_to("rwc"), "Battery not connected");
    EXPECT_NE(s.output.find("> gp\nBattery not connected\n> > "), std::string::npos);
    EXPECT_EQ(s.answer_to("sp 2 4000"), "parameters not read from the battery yet");
    peer->stop();
    EXPECT_TRUE(requests_seen(at("frames.jsonl"))) << "the driver polls on UDP";
    const auto sent = commands_sent(at("frames.jsonl"));
    EXPECT_EQ(sent, (std::vector<std::pair<int, std::string>>{{5, "00"}})) << "no parameters record";
}

// Every parameter at the ends of its range and past them: refused writes
// print the parameter's range and send nothing, each accepted one builds on
// the ones before it, and gp shows what was written.
TEST_F(BattctlTest, ParameterWritesBuildOnEachOtherWithinTheirRanges) {
    const std::string interface = start_udp_peer({});
    json steps = json::array({
        {{"expect", "Battery connected"}, {"timeout", 30}},
        {{"expect", "Battery Status:"}, {"timeout", 30}},
        {{"type", "\n"}},
    });
    for (const station_test::ParameterWrite& w : station_test::PARAMETER_WRITES) {
        steps.push_back({{"line", std::string("sp ") + w.index + " " + w.value}, {"timeout", 30}});
    }
    steps.push_back({{"line", "gp"}, {"timeout", 30}});
    // The prompt after the answer: gp's answer is read up to it.
    steps.push_back({{"expect", "11. Autostorage delay"}, {"timeout", 30}});
    steps.push_back({{"expect", "> "}, {"timeout", 30}});
    steps.push_back({{"type", "\u0003"}});
    steps.push_back({{"exit", 30}});

    const TtySession s = run_on_tty(steps, {BATTCTL, "-i", interface});
    ASSERT_TRUE(s.result["failed"].is_null()) << s.result.dump() << s.output;
    for (const station_test::ParameterWrite& w : station_test::PARAMETER_WRITES) {
        const std::string line = std::string("sp ") + w.index + " " + w.value;
        EXPECT_EQ(s.answer_to(line), station_test::answer_to_write(w)) << line;
    }
    EXPECT_EQ(s.answer_to("gp"), station_test::PARAMETERS_AFTER_WRITES);

    peer->stop();
    std::vector<std::string> written;
    for (const auto& [id, payload] : commands_sent(at("frames.jsonl"))) {
        EXPECT_EQ(id, 1);
        written.push_back(payload);
    }
    EXPECT_EQ(written, station_test::payloads_of_writes(station_test::peer_battery_parameters(1.0f)));
}

// Unsigned fields print unsigned, signed ones signed.
TEST_F(BattctlTest, FieldsAtTheEndsOfTheirTypes) {
    const std::string interface = start_udp_peer({"--edge-values"});
    const json steps = json::array({
        {{"expect", "11. Autostorage delay"}, {"timeout", 30}},
        {{"type", "\u0003"}},
        {{"exit", 30}},
    });
    const TtySession s = run_on_tty(steps, {BATTCTL, "-i", interface});
    ASSERT_TRUE(s.result["failed"].is_null()) << s.result.dump() << s.output;
    EXPECT_NE(s.output.find("\tNominal capacity: 4294967295 mAh\n"), std::string::npos) << s.output;
    EXPECT_NE(s.output.find("\t9.  Temp min: -5.00 C\n"), std::string::npos) << s.output;
}

// Ctrl-\ and a hang-up end it as Ctrl-C does: the terminal's settings and
// standard input's flags are as they were before it.
TEST_F(BattctlTest, EverySignalThatEndsItRestoresTheTerminal) {
    for (const orvanta::test::SignalStep& way : orvanta::test::signals_that_end_a_tool()) {
        SCOPED_TRACE(way.name);
        const std::string interface = start_udp_peer({});
        // The live status shows only in keypress mode, the raw terminal.
        const json steps = json::array({{{"expect", "Battery Status:"}, {"timeout", 30}}, way.step, {{"exit", 30}}});
        const TtySession s = run_on_tty(steps, {BATTCTL, "-i", interface});
        EXPECT_TRUE(s.ended_cleanly()) << s.result.dump() << s.output;
        const std::string line = "Application: Got signal " + std::to_string(way.number) + "\n";
        EXPECT_NE(s.output.find(line), std::string::npos) << s.output;
        peer->stop();
    }
}

// Started with its standard output and error closed, it keeps its printout
// (the usage, the signal's line) off the battery monitor's serial line: the
// line gets its requests and nothing else, and the closed descriptors are
// held, not taken by the line.
TEST_F(BattctlTest, WithItsOutputClosedThePrintoutStaysOffTheLine) {
    orvanta::test::PtyPair line;
    ASSERT_TRUE(line.ok());
    const orvanta::test::LineRun run = orvanta::test::run_on_line_with_output_closed(
        line, {BATTCTL, "-i", "serial://" + line.slave_path + ":9600/0x00"}, true);
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.bytes.find("Usage:"), std::string::npos) << run.bytes;
    EXPECT_EQ(run.bytes.find("Got signal"), std::string::npos) << run.bytes;
    EXPECT_EQ(run.output_target, "/");
    EXPECT_EQ(run.error_target, "/");
}

TEST_F(BattctlTest, CommandLines) {
    struct Case {
        std::vector<std::string> args;
        std::string last_line;
    };
    const Case cases[] = {
        {{"--bogus"}, "Option \u2018bogus\u2019 does not exist (battctl --help lists the options)"},
        {{"-i", "tcp://x/0"}, "ERROR creating net device: tcp://x/0"},
        {{"-i", "serial://" + at("no-such-tty") + ":9600/0x00"},
         "ERROR creating net device: serial://" + at("no-such-tty") + ":9600/0x00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last_line);
        std::vector<std::string> args{BATTCTL};
        args.insert(args.end(), c.args.begin(), c.args.end());
        int status = -1;
        const std::string out = orvanta::test::run_for_output(args, status);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(firmware_tools::test::lines_of(out).back(), c.last_line) << out;
    }
}

TEST(BattctlPolling, NotOnACanBus) {
    net_device::test::MemCanBus bus;
    net_device::test::MemCanDevice<> can(bus, 0);
    net_device::NetDeviceUDP udp(0);
    EXPECT_FALSE(Battctl::polls_on(can));
    EXPECT_TRUE(Battctl::polls_on(udp));
}

TEST(BattctlCapacity, TheWholeWordWithin16Bits) {
    struct Case {
        const char* text;
        long value;  // -1: refused
    };
    const Case cases[] = {
        {"0", 0},      {"65535", 65535}, {"+7", 7},    {"12abc", -1}, {"4.5", -1},
        {"65536", -1}, {"-1", -1},       {"abc", -1},  {"", -1},      {"99999999999999999999999", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Number<uint16_t> got = Battctl::parse_capacity(c.text);
        EXPECT_EQ(static_cast<bool>(got), c.value >= 0);
        if (c.value >= 0) {
            EXPECT_EQ(got.value, c.value);
        }
    }
}

// Started by hand, the battery monitor says what it prints first and how
// battctl reaches it.
TEST(BatmonPeerProgram, HelpSaysHowToRunIt) {
    EXPECT_EQ(orvanta::test::help_lacks({BATMON_PEER}, {"Usage:", "\"pty PATH\" first",
                                                      "battctl -i serial:///dev/pts/N:9600/0x00"}),
              "");
}

}  // namespace
}  // namespace orvanta
