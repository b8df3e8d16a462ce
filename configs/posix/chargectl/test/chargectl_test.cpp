// chargectl on a pseudo-terminal against the charger peer on loopback UDP.

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chargectl.h"
#include "orvanta/application/version.h"
#include "support/child_process.h"
#include "support/help_check.h"
#include "support/pty_pair.h"
#include "support/temp_dir.h"
#include "orvanta/fwpush_core/firmware_tools/test/firmware_test_support.h"
#include "support/tty_session.h"
#include "orvanta/nestbay/charger_batmon/test/device_peer.h"
#include "orvanta/net_device_can/test/can_test_support.h"

namespace orvanta {
namespace {

using json = nlohmann::json;
using orvanta::test::ChildProcess;
using orvanta::test::run_on_tty;
using orvanta::test::TtySession;

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

class ChargectlTest : public orvanta::test::TempDir {
protected:
    // The charger peer with these options, logging to frames.jsonl.
    void start_peer(const std::vector<std::string>& options = {}) {
        const uint16_t port = firmware_tools::test::free_udp_port();
        std::vector<std::string> args{CHARGER_PEER, "--to-port", std::to_string(port), "--log", at("frames.jsonl")};
        args.insert(args.end(), options.begin(), options.end());
        peer = std::make_unique<ChildProcess>(args);
        ASSERT_NE(peer->number_after("port"), 0u);
        interface = station_test::udp_interface(port, peer->number_after("port"), "0x05");
    }

    // The charger targets in the peer's log: current and mode.
    std::vector<std::pair<double, int>> targets_sent() {
        std::vector<std::pair<double, int>> out;
        for (const json& f : station_test::read_frame_log(at("frames.jsonl"))) {
            if (f["protocol"] == 1 && f["id"] == 2) {
                out.emplace_back(f["max_current"].get<double>(), f["mode"].get<int>());
            }
        }
        return out;
    }

    // The payloads, in hex, of the battery_parameters records in the peer's
    // log, each checked to be for the charger.
    std::vector<std::string> parameters_sent() {
        std::vector<std::string> out;
        for (const json& f : station_test::read_frame_log(at("frames.jsonl"))) {
            if (f["protocol"] == 0) {
                EXPECT_EQ(f["id"], 1);
                EXPECT_EQ(f["dst"], 0x10);
                out.push_back(f["hex"].get<std::string>().substr(10));
            }
        }
        return out;
    }

    std::unique_ptr<ChildProcess> peer;
    std::string interface;
};

TEST_F(ChargectlTest, ShellAgainstTheCharger) {
    start_peer();
    json steps = json::array({
        {{"expect", "Charger Status:"}},
        // A battery record has come once its status shows.
        {{"expect", "Battery Status:"}, {"timeout", 5}},
        {{"type", "\n"}},
        {{"mark", "command"}},
        {{"line", "sc f 2.5"}},
        {{"line", "sc f 2.50"}},
        {{"expect", "Set charge mode: FULL max_current=2.50"}},
        {{"sleep", 1.3}},
        {{"line", "sc f nan"}},
        {{"line", "sc s inf"}},
        {{"line", "sc f -3"}},
        {{"line", "sc f abc"}},
        {{"line", "sc f"}},
        {{"line", "gbi"}},
        {{"line", "gbp"}},
        {{"line", "sbp 3 3800"}},
        {{"line", "sbp 3"}},
        {{"line", "sbp x 1"}},
        {{"line", "sc z"}},
        {{"line", "sc"}},
        {{"line", "sc i 7"}},
        {{"expect", "Set charge mode: IDLE"}},
        {{"mark", "idle"}},
        {{"line", "q"}},
        {{"expect", "Mode: IDLE"}},
    });
    orvanta::test::add_ctrl_c_steps(steps);
    const TtySession s = run_on_tty(steps, {CHARGECTL, "-i", interface, "-d", "0x10"});
    ASSERT_TRUE(s.result["failed"].is_null()) << s.result.dump() << s.output;
    EXPECT_EQ(s.result["exit"], 0);
    EXPECT_TRUE(s.result["termios_same"].get<bool>());
    EXPECT_TRUE(s.result["flags_same"].get<bool>());

    const std::string& out = s.output;
    EXPECT_NE(out.find("\tsc:     Set charging mode: i|s|f [max_current]\n"), std::string::npos);
    // Command mode shows no status until q.
    const std::string commands = s.between("> sc f 2.5\n", "> q\n");
    EXPECT_EQ(commands.find("Charger Status:"), std::string::npos);
    EXPECT_EQ(count(commands, "Set charge mode: FULL max_current=2.50\n"), 2u);
    for (const char* text : {"nan", "inf", "-3", "abc"}) {
        EXPECT_NE(commands.find(std::string("ERROR: invalid max current: ") + text + " (from 0 to 23.00 A)\n"),
                  std::string::npos)
            << text;
    }
    EXPECT_NE(commands.find("> sc f\nMax current not specified, using value from battery\n"
                            "Set charge mode: FULL max_current=3.20\n"),
              std::string::npos);
    EXPECT_NE(commands.find("\tSerial: OR000-test\n"), std::string::npos);
    EXPECT_NE(commands.find("BATTERY PARAMETERS\n\t1.  Cell voltage full: 4200 mV"), std::string::npos);
    EXPECT_NE(commands.find("> sbp 3 3800\nset parameter 3 = 3800\n"), std::string::npos);
    EXPECT_NE(commands.find("> sbp 3\nERROR: invalid arguments count\n"), std::string::npos);
    EXPECT_NE(commands.find("> sbp x 1\nERROR: invalid parameter index: x, a whole number from 1 to 11\n"),
              std::string::npos);
    EXPECT_NE(commands.find("> sc z\nERROR: invalid argument, supported modes: i=IDLE, s=STORAGE, f=FULL\n"),
              std::string::npos);
    EXPECT_NE(commands.find("> sc\nERROR: invalid arguments count\n"), std::string::npos);
    EXPECT_NE(out.find("Caught signal 2\n"), std::string::npos);

    peer->stop();
    const std::vector<json> frames = station_test::read_frame_log(at("frames.jsonl"));
    std::vector<int64_t> at_2_5;
    std::vector<std::pair<double, int>> targets;
    bool parameters_sent = false;
    for (const json& f : frames) {
        if (f["protocol"] == 1 && f["id"] == 2) {
            targets.emplace_back(f["max_current"].get<double>(), f["mode"].get<int>());
            if (targets.back() == std::make_pair(2.5, 1)) {
                at_2_5.push_back(f["ms"].get<int64_t>());
            }
        }
        if (f["protocol"] == 0 && f["id"] == 1) {
            parameters_sent = true;
            EXPECT_EQ(f["dst"], 0x10);
            EXPECT_EQ(f["size"], 26);
            // cell_v_storage, the third parameter, behind the rate's 4 bytes.
            EXPECT_EQ(f["hex"].get<std::string>().substr(10 + 2 * 8, 4), "d80e") << "3800 little-endian";
        }
    }
    EXPECT_TRUE(parameters_sent);
    // Once at once, then about every 500 ms; the equal "2.50" sent nothing.
    // A busy machine may send a repeat late, never one early.
    ASSERT_GE(at_2_5.size(), 3u);
    for (size_t i = 1; i < at_2_5.size(); ++i) {
        EXPECT_GE(at_2_5[i] - at_2_5[i - 1], 400) << "target sent twice within " << at_2_5[i] - at_2_5[i - 1] << " ms";
    }
    for (const auto& [current, mode] : targets) {
        EXPECT_TRUE(std::isfinite(current) && current >= 0.0) << current;
        EXPECT_TRUE(current == 0.0 || std::fabs(current - 2.5) < 1e-6 || std::fabs(current - 3.2) < 1e-5) << current;
    }
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets.back(), std::make_pair(0.0, 0)) << "IDLE with 0 from sc i 7";
}

// Every parameter at the ends of its range and past them. The charger goes on
// reporting the parameters it read when the battery came, so each accepted
// write must build on the ones before it, also across such a report: the
// battery's flash write count shows one that came after the first write.
TEST_F(ChargectlTest, ParameterWritesBuildOnEachOtherWithinTheirRanges) {
    start_peer();
    json steps = json::array({
        {{"expect", "Battery Status:"}, {"timeout", 30}},
        {{"type", "\n"}},
    });
    bool first = true;
    for (const station_test::ParameterWrite& w : station_test::PARAMETER_WRITES) {
        steps.push_back({{"line", std::string("sbp ") + w.index + " " + w.value}, {"timeout", 30}});
        if (first) {
            first = false;
            steps.push_back({{"line", "q"}, {"timeout", 30}});
            steps.push_back({{"expect", "flash_write_cycles=1,"}, {"timeout", 30}});
            steps.push_back({{"type", "\n"}});
        }
    }
    steps.push_back({{"line", "gbp"}, {"timeout", 30}});
    // The prompt after the answer: gbp's answer is read up to it.
    steps.push_back({{"expect", "11. Autostorage delay"}, {"timeout", 30}});
    steps.push_back({{"expect", "> "}, {"timeout", 30}});
    steps.push_back({{"type", "\u0003"}});
    steps.push_back({{"exit", 30}});

    const TtySession s = run_on_tty(steps, {CHARGECTL, "-i", interface, "-d", "0x10"});
    ASSERT_TRUE(s.result["failed"].is_null()) << s.result.dump() << s.output;
    for (const station_test::ParameterWrite& w : station_test::PARAMETER_WRITES) {
        const std::string line = std::string("sbp ") + w.index + " " + w.value;
        EXPECT_EQ(s.answer_to(line), station_test::answer_to_write(w)) << line;
    }
    EXPECT_EQ(s.answer_to("gbp"), station_test::PARAMETERS_AFTER_WRITES);
    peer->stop();
    EXPECT_EQ(parameters_sent(), station_test::payloads_of_writes(station_test::peer_battery_parameters(0.0f)));
}

// Unsigned fields print unsigned, signed ones signed, and a charge current
// limit beyond what a charger drives is not taken for the target.
TEST_F(ChargectlTest, BatteryFieldsAtTheEndsOfTheirTypes) {
    start_peer({"--edge-values"});
    const json steps = json::array({
        {{"expect", "Battery Status:"}, {"timeout", 30}},
        {{"type", "\n"}},
        {{"line", "gbi"}, {"timeout", 30}},
        {{"line", "gbp"}, {"timeout", 30}},
        {{"line", "sc f"}, {"timeout", 30}},
        {{"line", "sc f 23.01"}, {"timeout", 30}},
        {{"line", "sc s 23"}, {"timeout", 30}},
        {{"expect", "Set charge mode: STORAGE"}, {"timeout", 30}},
        {{"expect", "> "}, {"timeout", 30}},  // the answer ends at the prompt
        {{"type", "\u0003"}},
        {{"exit", 30}},
    });
    const TtySession s = run_on_tty(steps, {CHARGECTL, "-i", interface, "-d", "0x10"});
    ASSERT_TRUE(s.result["failed"].is_null()) << s.result.dump() << s.output;
    EXPECT_NE(s.answer_to("gbi").find("\tNominal capacity: 4294967295 mAh\n"), std::string::npos) << s.output;
    EXPECT_NE(s.answer_to("gbp").find("\t9.  Temp min: -5.00 C\n"), std::string::npos) << s.output;
    EXPECT_EQ(s.answer_to("sc f"), "Max current not specified, using value from battery\n"
                                   "ERROR: invalid max current from battery: 655.35 (from 0 to 23.00 A)");
    EXPECT_EQ(s.answer_to("sc f 23.01"), "ERROR: invalid max current: 23.01 (from 0 to 23.00 A)");
    EXPECT_EQ(s.answer_to("sc s 23"), "Set charge mode: STORAGE max_current=23.00");
    peer->stop();
    const std::vector<std::pair<double, int>> targets = targets_sent();
    ASSERT_FALSE(targets.empty());
    for (const auto& [current, mode] : targets) {
        EXPECT_LE(current, 23.0) << mode;
        EXPECT_NE(mode, 1) << "no FULL target";
    }
    EXPECT_EQ(targets.back(), std::make_pair(23.0, 2));
}

// A charger without a battery reports none, in its status as in its battery
// report, and no parameters: a write would carry every other one as 0.
TEST_F(ChargectlTest, NoParameterWriteWithoutTheBatterysParameters) {
    start_peer({"--no-battery"});
    const json steps = json::array({
        {{"expect", "Charger Status:"}, {"timeout", 30}},
        {{"type", "\n"}},
        {{"line", "sbp 1 4150"}, {"timeout", 30}},
        {{"line", "gbp"}, {"timeout", 30}},
        {{"line", "sc f"}, {"timeout", 30}},
        {{"line", "sc s"}, {"timeout", 30}},
        {{"expect", "> "}, {"timeout", 30}},
        // A target would have gone out at once; the charger reports twice
        // within this pause.
        {{"sleep", 0.6}},
        {{"type", "\u0003"}},
        {{"exit", 30}},
    });
    const TtySession s = run_on_tty(steps, {CHARGECTL, "-i", interface, "-d", "0x10"});
    ASSERT_TRUE(s.result["failed"].is_null()) << s.result.dump() << s.output;
    // The charger's own status says the same as its battery report.
    EXPECT_NE(s.output.find("Battery: data_conn=0, power_conn=0, Vtotal=0.000V"), std::string::npos) << s.output;
    EXPECT_EQ(s.output.find("data_conn=1"), std::string::npos) << s.output;
    EXPECT_EQ(s.answer_to("sbp 1 4150"), "parameters not read from the battery yet");
    EXPECT_EQ(s.answer_to("gbp"), "ERROR: battery not connected");
    // Without a battery there is no current to charge at but the one given.
    EXPECT_EQ(s.answer_to("sc f"), "ERROR: no battery connected to take the max current from: sc f <max_current>");
    EXPECT_EQ(s.answer_to("sc s"), "ERROR: no battery connected to take the max current from: sc s <max_current>");
    peer->stop();
    EXPECT_TRUE(parameters_sent().empty());
    for (const auto& [current, mode] : targets_sent()) {
        EXPECT_EQ(mode, 0) << "only the IDLE target it starts with, not FULL or STORAGE at " << current << " A";
    }
}

// A charger reports its battery's data connection in its status at once and
// the battery's information only once it has read it: until then the battery
// is there, not yet read, and the answers say so rather than "not connected".
TEST_F(ChargectlTest, ABatteryNotReadYetIsToldApartFromNoBattery) {
    start_peer({"--info-after", "600"});
    const json steps = json::array({
        {{"expect", "data_conn=1"}, {"timeout", 30}},
        {{"type", "\n"}},
        {{"line", "gbi"}, {"timeout", 30}},
        {{"line", "gbp"}, {"timeout", 30}},
        {{"line", "sc f"}, {"timeout", 30}},
        {{"expect", "> "}, {"timeout", 30}},
        {{"type", "\u0003"}},
        {{"exit", 30}},
    });
    const TtySession s = run_on_tty(steps, {CHARGECTL, "-i", interface, "-d", "0x10"});
    ASSERT_TRUE(s.result["failed"].is_null()) << s.result.dump() << s.output;
    const std::string not_read =
        "no battery information from the charger yet (its status shows a battery, data_conn=1)";
    EXPECT_EQ(s.answer_to("gbi"), "ERROR: " + not_read + ": try again");
    EXPECT_EQ(s.answer_to("gbp"), "ERROR: " + not_read + ": try again");
    EXPECT_EQ(s.answer_to("sc f"), "ERROR: " + not_read + " to take the max current from: sc f <max_current>");
    peer->stop();
    for (const auto& [current, mode] : targets_sent()) {
        EXPECT_EQ(mode, 0) << "only the IDLE target it starts with, not FULL at " << current << " A";
    }
}

// Ctrl-\ and a hang-up end it as Ctrl-C does: the terminal's settings and
// standard input's flags are as they were before it.
TEST_F(ChargectlTest, EverySignalThatEndsItRestoresTheTerminal) {
    for (const orvanta::test::SignalStep& way : orvanta::test::signals_that_end_a_tool()) {
        SCOPED_TRACE(way.name);
        start_peer();
        // The live status shows only in keypress mode, the raw terminal.
        const json steps = json::array({{{"expect", "Charger Status:"}, {"timeout", 30}}, way.step, {{"exit", 30}}});
        const TtySession s = run_on_tty(steps, {CHARGECTL, "-i", interface, "-d", "0x10"});
        EXPECT_TRUE(s.ended_cleanly()) << s.result.dump() << s.output;
        EXPECT_NE(s.output.find("Caught signal " + std::to_string(way.number) + "\n"), std::string::npos) << s.output;
        peer->stop();
    }
}

// Started with its standard output and error closed, it keeps its printout
// (the usage, the signal's line) off a charger reached over a serial line,
// and the closed descriptors are held, not taken by the line.
TEST_F(ChargectlTest, WithItsOutputClosedThePrintoutStaysOffTheLine) {
    orvanta::test::PtyPair line;
    ASSERT_TRUE(line.ok());
    const orvanta::test::LineRun run = orvanta::test::run_on_line_with_output_closed(
        line, {CHARGECTL, "-i", "serial://" + line.slave_path + ":9600/0x05"}, true);
    ASSERT_TRUE(run.opened);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.bytes, "") << "the charger's line carries no printout";
    EXPECT_EQ(run.output_target, "/");
    EXPECT_EQ(run.error_target, "/");
}

TEST_F(ChargectlTest, CommandLines) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string last_line;
    };
    const Case cases[] = {
        {{"--bogus"}, 1, "Option \u2018bogus\u2019 does not exist (chargectl --help lists the options)"},
        {{"-d", "300"}, 1, "Argument '300' of --dst-addr is not a device address, 0 to 255 (0x00 to 0xFF)"},
        {{"-d", "0x110"}, 1, "Argument '0x110' of --dst-addr is not a device address, 0 to 255 (0x00 to 0xFF)"},
        {{"-d", "x"}, 1, "Argument 'x' of --dst-addr is not a device address, 0 to 255 (0x00 to 0xFF)"},
        {{"-d", "16x"}, 1, "Argument '16x' of --dst-addr is not a device address, 0 to 255 (0x00 to 0xFF)"},
        {{"-i", "tcp://x/5"}, 1, "ERROR creating net device: tcp://x/5"},
        {{"-i", "can://orvanta-no-such-can/5"}, 1, "ERROR creating net device: can://orvanta-no-such-can/5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        std::vector<std::string> args{CHARGECTL};
        args.insert(args.end(), c.args.begin(), c.args.end());
        int status = -1;
        const std::string out = orvanta::test::run_for_output(args, status);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(firmware_tools::test::lines_of(out).back(), c.last_line) << out;
        if (c.args[0] != "-i") {
            EXPECT_EQ(firmware_tools::test::lines_of(out).size(), 1u) << out;
        }
    }
    int status = -1;
    const std::string help = orvanta::test::run_for_output({CHARGECTL, "--help"}, status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(help.find("The service shell of one charger, interactive"), std::string::npos) << help;
    EXPECT_NE(help.find("--version"), std::string::npos) << help;
    // The build's version alone, as every other program prints it.
    status = -1;
    EXPECT_EQ(orvanta::test::run_for_output({CHARGECTL, "--version"}, status), std::string(version::SOFTWARE) + "\n");
    EXPECT_EQ(status, 0);
}

// On a CAN bus the tool takes frames to the station's 5 and to 255 whatever
// its own address is.
TEST(ChargectlCan, FiltersIgnoreTheOwnAddress) {
    net_device::test::MemCanBus bus;
    net_device::test::MemCanDevice<> device(bus, 0x07);
    ASSERT_EQ(apply_charger_filters(device), 0);
    ASSERT_EQ(device.filters.size(), 2u);
    const net_device::CanAcceptanceFilter to_station = net_device::make_acceptance_filter(5, 255);
    const net_device::CanAcceptanceFilter broadcast = net_device::make_acceptance_filter(255, 255);
    EXPECT_EQ(device.filters[0].id, to_station.id);
    EXPECT_EQ(device.filters[0].mask, to_station.mask);
    EXPECT_EQ(device.filters[1].id, broadcast.id);
    EXPECT_EQ(device.filters[1].mask, broadcast.mask);
}

// A device that refuses the filters: the line gives the system's reason.
class RefusingCanDevice : public net_device::test::MemCanDevice<> {
public:
    using MemCanDevice::MemCanDevice;
    int apply_filters(const Slice<net_device::CanAcceptanceFilter>&) override {
        errno = ENOBUFS;
        return -1;
    }
};

TEST(ChargectlCan, FiltersThatCannotBeAppliedSayWhy) {
    net_device::test::MemCanBus bus;
    RefusingCanDevice device(bus, 0x07);
    int result = 0;
    const std::string out = net_device::test::capture_stdout([&] { result = apply_charger_filters(device); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(out, std::string("Failed to apply CAN filters: ") + strerror(ENOBUFS) + "\n");
}

// Started by hand, the charger says what it prints first and how chargectl
// reaches it.
TEST(ChargerPeerProgram, HelpSaysHowToRunIt) {
    EXPECT_EQ(orvanta::test::help_lacks({CHARGER_PEER}, {"Usage:", "prints \"port N\" first",
                                                       "chargectl -i udp://127.0.0.1:7105:127.0.0.1:N/0x05 -d 0x10"}),
              "");
}

// The charger's and the host's addresses are read whole, as chargectl reads
// its -d: a value outside a byte is refused with its line and status 1,
// never cut (256 would be the broadcast address 0).
TEST(ChargerPeerProgram, AnAddressOutsideAByteIsRefused) {
    const struct {
        std::vector<std::string> options;
        std::string line;
    } cases[] = {
        {{"--address", "256"}, "Argument '256' of --address is not a device address, 0 to 255 (0x00 to 0xFF)"},
        {{"--host", "0x105"}, "Argument '0x105' of --host is not a device address, 0 to 255 (0x00 to 0xFF)"},
        {{"--address", "-1"}, "Argument '-1' of --address is not a device address, 0 to 255 (0x00 to 0xFF)"},
        {{"--host", "5x"}, "Argument '5x' of --host is not a device address, 0 to 255 (0x00 to 0xFF)"},
        {{"--bogus"}, "Option \u2018bogus\u2019 does not exist (charger-peer --help lists the options)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Bounded: a peer that took the value would run on until killed.
        std::vector<std::string> args{"timeout", "30", CHARGER_PEER, "--to-port", "9"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        int status = -1;
        const std::string out = orvanta::test::run_for_output(orvanta::test::with_redirections(args, "2>&1"), status);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(out, "charger-peer: " + c.line + "\n");
    }
    orvanta::test::ChildProcess edge({CHARGER_PEER, "--to-port", "9", "--address", "0xFF", "--host", "0"});
    EXPECT_NE(edge.number_after("port"), 0u) << edge.first_line();
}

}  // namespace
}  // namespace orvanta
