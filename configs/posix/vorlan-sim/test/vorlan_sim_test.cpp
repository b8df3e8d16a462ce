// vorlan-sim as a program: its command line, start-up and its parameters as
// the ground sees them.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/application/version.h"
#include "orvanta/log/logger/logger.h"
#include "orvanta/log/logger/test/log_file_fixture.h"
#include "support/child_process.h"
#include "support/no_new_threads.h"
#include "support/pty_pair.h"
#include "support/small_disk.h"
#include "vorlan_sim_fixture.h"

namespace orvanta::test {
namespace {

using orvanta::log::test::dump_log;
using orvanta::log::test::read_file;
using orvanta::log::test::records_of;

struct ExitCase {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string line;  // must stand in the output as a line of its own
};

// Whether a flight log's information names vorlan-sim as its program.
bool names_vorlan_sim(const nlohmann::json& log) {
    for (const auto& info : log["info"]) {
        if (info["name"] == "sys_config" && info["value"] == "vorlan-sim") {
            return true;
        }
    }
    return false;
}

// Whether the ground heard `text` as an error status text from a program
// that has ended: what it sent before its end is read now.
bool ground_heard_error(ground_peer::GroundPeer& peer, const std::string& text) {
    std::string error;
    ground_peer::Match heard;
    heard.layout = ground_peer::Layouts::get().find_name("ornet.status_text", error);
    EXPECT_NE(heard.layout, nullptr) << error;
    if (heard.layout == nullptr) {
        return false;
    }
    heard.conditions = {{"text", "==", ground_peer::Json(text)}, {"severity", "==", ground_peer::Json(0)}};
    peer.pump(500000);
    return peer.wait_for(heard, 0).has_value();
}

// Start-up failures happen before any device is opened: an unusable gate
// would otherwise end the program with its own line and status 1.
const char* const kBadGate = "udp://127.0.0.1:70000";
const char* const kGate = "udp://127.0.0.1:0:127.0.0.1:9";

TEST_F(VorlanSimTest, CommandLinesThatEndTheProgram) {
    const std::string file = at("a_file");
    write("a_file", "not a directory");
    const ExitCase kCases[] = {
        {"version", {"--version"}, 0, version::SOFTWARE},
        {"unknown option", {"--bogus"}, 1, "Option \u2018bogus\u2019 does not exist (vorlan-sim --help lists the options)"},
        {"option without its value", {"-g"}, 1, "Option \u2018g\u2019 is missing an argument (vorlan-sim --help lists the options)"},
        {"missing log directory", {"-g", kBadGate, "--log", "/nonexistent"}, 255,
         "arguments: ERROR: log dir /nonexistent doesn't exist"},
        {"log names a file", {"-g", kBadGate, "--log", file}, 255,
         "arguments: ERROR: log dir " + file + " doesn't exist"},
        {"gate port out of range", {"-g", kBadGate}, 1, "ERROR: create ornet gate interface"},
        {"serial gate on a missing port", {"-g", "serial:///dev/orvanta-no-such-port:115200"}, 1,
         "ERROR: create ornet gate interface"},
        {"payload id that is not hexadecimal", {"-g", kGate, "--payload-hw-id", "xyz"}, 1,
         "ERROR: payload-hw-id is not a hexadecimal number from 0 to FFFFFFFF: xyz"},
        {"payload id with trailing text", {"-g", kGate, "--payload-hw-id", "1Ag"}, 1,
         "ERROR: payload-hw-id is not a hexadecimal number from 0 to FFFFFFFF: 1Ag"},
        {"empty payload id", {"-g", kGate, "--payload-hw-id", ""}, 1,
         "ERROR: payload-hw-id is not a hexadecimal number from 0 to FFFFFFFF: "},
        // Cut to 32 bits it would be 0x10500, another payload.
        {"payload id beyond 32 bits", {"-g", kGate, "--payload-hw-id", "0x100010500"}, 1,
         "ERROR: payload-hw-id is not a hexadecimal number from 0 to FFFFFFFF: 0x100010500"},
        {"payload id beyond 64 bits", {"-g", kGate, "--payload-hw-id", "0x10000000000000000"}, 1,
         "ERROR: payload-hw-id is not a hexadecimal number from 0 to FFFFFFFF: 0x10000000000000000"},
        // A written address that is no node makes no gate: /6x is not node
        // 6, nor part of the port before it.
        {"gate with an address that is no node", {"-g", std::string(kGate) + "/6x"}, 1,
         "ERROR: create ornet gate interface"},
        // The camera-control task already runs when the gimbal is set up.
        {"gimbal port that cannot be made", {"-g", kGate, "--gimbal-port", "bogus://y"}, 1,
         "ERROR: create gimbal device"},
    };
    for (const ExitCase& c : kCases) {
        SCOPED_TRACE(c.what);
        std::string out;
        EXPECT_EQ(run_to_exit(c.args, out), c.status) << out;
        if (!c.line.empty()) {
            EXPECT_NE(("\n" + out).find("\n" + c.line + "\n"), std::string::npos) << out;
        }
        if (c.status == 1 && c.line.rfind("Option \u2018", 0) == 0) {
            // A command line the parser refuses: one line.
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        }
        if (c.status == 255) {
            EXPECT_EQ(out.find("create ornet gate interface"), std::string::npos) << out;
        }
        // Nothing the program still ran is left to meet what the exit
        // destroys.
        EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
        EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
    }
}

// Without threads (a default stack larger than any address space, as a
// process or address-space limit leaves it) the vehicle does not start: the
// line of each task that could not be made names it, and the first of the
// flight stack's own ends the start, the tasks before it stopped.
TEST_F(VorlanSimTest, AFlightTaskThatCannotStartEndsTheStartNamingIt) {
    ASSERT_TRUE(peer.start_program(
        {"prlimit", "--stack=" + std::to_string(NoNewThreads::UNMAPPABLE_STACK), "--", VORLAN_SIM, "-g", kGate},
        at("program.log"), dir));
    int status = -1;
    ASSERT_TRUE(wait_until([&] { return !peer.program_running(&status); })) << output();
    EXPECT_EQ(status, 1) << output();
    const std::string out = output();
    EXPECT_NE(out.find("tasks: ERROR: cannot start task \"camera_control\": Resource temporarily unavailable\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("tasks: ERROR: cannot start task \"simulator\": Resource temporarily unavailable\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("tasks: ERROR: cannot start task \"gimbal_sim\": Resource temporarily unavailable\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("cannot start task \"\""), std::string::npos) << "a task without a name\n" << out;
    EXPECT_EQ(out.find("terminate"), std::string::npos) << out;
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
}

const char* const kGoodKeyLine = "KEY 00112233445566778899AABBCCDDEEFF\n";
const std::string kRestOfNode = "UTM_ADDR 00010001\nUTM_INET_ADDR 127.0.0.1\nUTM_INET_PORT 7001\n";

struct DamagedCase {
    const char* what;
    std::string content;
    const char* problem;
};

// Only a missing ornet.txt means first-time configuration: one that exists
// but cannot be used ends the program before anything is sent, with status
// 1 and one critical line naming the file and what is wrong.
TEST_F(VorlanSimTest, ADamagedNodeConfigurationEndsTheStart) {
    write("serial.txt", "SERIAL SIM-0001\n");
    const DamagedCase kCases[] = {
        {"bad KEY line", "ADDR 00030007\nKEY 0011223344556677\n" + kRestOfNode, "KEY is not 32 hexadecimal digits"},
        {"empty file", "", "it is empty"},
        {"bad port", std::string("ADDR 00030007\n") + kGoodKeyLine +
                         "UTM_ADDR 00010001\nUTM_INET_ADDR 127.0.0.1\nUTM_INET_PORT 70000\n",
         "UTM_INET_PORT is not a number from 0 to 65535"},
        {"host too long", std::string("ADDR 00030007\n") + kGoodKeyLine + "UTM_ADDR 00010001\nUTM_INET_ADDR " +
                              std::string(40, 'h') + "\nUTM_INET_PORT 7001\n",
         "UTM_INET_ADDR is longer than 31 characters"},
        {"no KEY line", "ADDR 00030007\n" + kRestOfNode, "it has no KEY line"},
    };
    for (const DamagedCase& c : kCases) {
        SCOPED_TRACE(c.what);
        write("ornet.txt", c.content);
        const size_t received = peer.received().size();
        std::string out;
        ASSERT_EQ(run_to_exit({"-g", "udp://127.0.0.1:0:127.0.0.1:{port}"}, out), 1) << out;
        const std::string line = std::string("firmware_configurator: CRITICAL: ORNet configuration file ./ornet.txt ") +
                                 "is not usable: " + c.problem +
                                 "; repair it, or remove it to configure the node again\n";
        EXPECT_NE(out.find(line), std::string::npos) << out;
        size_t critical = 0;
        for (size_t at = out.find("CRITICAL"); at != std::string::npos; at = out.find("CRITICAL", at + 1)) {
            ++critical;
        }
        EXPECT_EQ(critical, 1u) << out;
        EXPECT_EQ(out.find("00112233445566778899"), std::string::npos);
        peer.pump(100000);
        EXPECT_EQ(peer.received().size(), received) << "sent before it ended";
    }
}

// What saves and mission uploads cut short by a kill left beside params.txt,
// ornet.txt and the mission files goes at the next start; a running
// process's temporary stays.
TEST_F(VorlanSimTest, StaleTemporariesGoAtStart) {
    const std::string dead = std::to_string(orvanta::test::ended_process());
    const std::string alive = std::to_string(getpid());
    write(".params.txt." + dead + ".0.tmp", "SIM_MASS\t1\t1");
    write(".ornet.txt." + dead + ".3.tmp", "ADDR 0");
    write(".misn_0123456789ABCDEF.dat." + dead + ".4.tmp", "cut");
    write(".params.txt." + alive + ".1.tmp", "");
    start({});
    EXPECT_TRUE(wait_for_output("===== ORVANTA")) << output();
    EXPECT_NE(access(at(".params.txt." + alive + ".1.tmp").c_str(), F_OK), -1);
    EXPECT_EQ(access(at(".params.txt." + dead + ".0.tmp").c_str(), F_OK), -1);
    EXPECT_EQ(access(at(".ornet.txt." + dead + ".3.tmp").c_str(), F_OK), -1);
    EXPECT_EQ(access(at(".misn_0123456789ABCDEF.dat." + dead + ".4.tmp").c_str(), F_OK), -1);
}

TEST_F(VorlanSimTest, HelpListsTheOptionsInOrder) {
    std::string out;
    ASSERT_EQ(run_to_exit({"--help"}, out), 0);
    const struct {
        const char* option;
        const char* text;
    } kOptions[] = {
        {"-h, --help", "Print usage info"},
        {"--version", "Print version"},
        {"-g, --ornet-gate-interface", "Ornet gate interface in form"},
        {"-m, --ornet-interface", "One or more additional ornet"},
        {"--gimbal-port", "Gimbal port"},
        {"--log", "Directory name for logging, if not"},
        {"--payload-hw-id", "Simulated payload hardware ID"},
        {"--serial", "Path to serial.txt file"},
        {"--local-serial", "Serial device of the local link"},
    };
    size_t last = 0;
    for (const auto& o : kOptions) {
        SCOPED_TRACE(o.option);
        const size_t at_option = out.find(o.option, last);
        ASSERT_NE(at_option, std::string::npos) << out;
        // The text follows on the option's line, or on the next one when
        // the option and its argument fill the column.
        const size_t at_text = out.find(o.text, at_option);
        ASSERT_NE(at_text, std::string::npos) << out;
        EXPECT_LE(std::count(out.begin() + static_cast<long>(at_option), out.begin() + static_cast<long>(at_text), '\n'),
                  1);
        last = at_text;
    }
}

// The local serial link is the device "--local-serial" names: it is opened
// and set to 115200 baud; one that cannot be had gets one line naming it
// and why, and an empty name means no link. The program runs on in each
// case.
TEST_F(VorlanSimTest, TheLocalSerialLinkIsTheNamedDevice) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    struct Case {
        const char* what;
        std::string device;
        std::string line;  // the port's line, empty when there is none
    };
    const Case kCases[] = {
        {"a pseudo-terminal", pty.slave_path, ""},
        {"a device that does not exist", "/nonexistent/ttyUSB7",
         "SerialPort: ERROR: opening port \"/nonexistent/ttyUSB7\": No such file or directory\n"},
        {"no device", "", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        start({"--local-serial", c.device});
        ASSERT_TRUE(wait_for_output("Failed to load serial from file")) << output();
        const std::string out = output();
        size_t port_lines = 0;
        for (size_t at = out.find("SerialPort:"); at != std::string::npos; at = out.find("SerialPort:", at + 1)) {
            ++port_lines;
        }
        EXPECT_EQ(port_lines, c.line.empty() ? 0u : 1u) << out;
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        if (c.device == pty.slave_path) {
            // The master end reads the line's settings as the program left them.
            EXPECT_TRUE(orvanta::test::wait_until([&] {
                termios tio{};
                return tcgetattr(pty.fd, &tio) == 0 && cfgetospeed(&tio) == B115200;
            })) << out;
        }
        EXPECT_TRUE(peer.program_running());
        EXPECT_EQ(end_with(SIGTERM), 128 + SIGTERM);
    }
}

// A first start, without params.txt and without ornet.txt (first-time
// configuration) and with no local serial device, tells what it lacks as
// news: no line reads as an error.
TEST_F(VorlanSimTest, AFirstStartReadsRight) {
    write("serial.txt", "SERIAL SIM-0001\n");
    start({"--local-serial", ""});
    ASSERT_TRUE(wait_for_output("FirmwareConfiguratorCompanion: Starting device configuration\n")) << output();
    const std::string out = output();
    EXPECT_NE(out.find("parameters: params.txt not found: the parameters keep their defaults\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("firmware_configurator: ./ornet.txt not found: the node is not configured yet\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
}

// One simulator per directory: while vorlan-sim runs, a second one started
// in its directory ends at once with status 1 and one line naming the
// directory, sending nothing; the first runs on.
TEST_F(VorlanSimTest, ASecondSimulatorInItsDirectoryIsRefused) {
    start({});
    ground_peer::GroundPeer second(plain_ground());
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(second.start_program({VORLAN_SIM, "-g", "udp://127.0.0.1:0:127.0.0.1:{port}"}, at("second.log"), dir));
    int status = -1;
    ASSERT_TRUE(orvanta::test::wait_until([&] { return !second.program_running(&status); })) << read("second.log");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(read("second.log"), "ERROR: another simulator runs in " + std::filesystem::canonical(dir).string() +
                                      ": one per directory, as they keep params.txt and ornet.txt there\n");
    second.pump(100000);
    EXPECT_TRUE(second.received().empty());
    EXPECT_TRUE(peer.program_running());
    EXPECT_TRUE(peer.wait_for_program(1000000));
}

TEST_F(VorlanSimTest, StartsWithItsBanner) {
    start({"--payload-hw-id", "1A"});
    EXPECT_TRUE(wait_for_output("PayloadAP simulator hardware ID set: 0x1a (26)\n")) << output();
    const std::string banner = std::string("===== ORVANTA vorlan-sim ") + version::SOFTWARE + ", hw: POSIX =====\n";
    EXPECT_EQ(output().rfind(banner, 0), 0u) << output();
    EXPECT_TRUE(peer.program_running());
    // Without --log no log directory is touched.
    EXPECT_NE(access(at("logs").c_str(), F_OK), 0);
}

TEST_F(VorlanSimTest, PayloadIdWithItsPrefix) {
    start({"--payload-hw-id", "0x1a"});
    EXPECT_TRUE(wait_for_output("PayloadAP simulator hardware ID set: 0x1a (26)\n")) << output();
}

// A log directory whose "logs" path would not fit 64 bytes disables logging;
// the program runs on.
TEST_F(VorlanSimTest, LogDirectoryTooLongForItsPaths) {
    std::string long_dir = dir + "/";
    long_dir += std::string(59 - long_dir.size(), 'd');
    ASSERT_EQ(long_dir.size(), 59u);
    ASSERT_EQ(mkdir(long_dir.c_str(), 0755), 0);
    start({"--log", long_dir});
    EXPECT_TRUE(wait_for_output("arguments: ERROR: logger set_path() error\n")) << output();
    EXPECT_TRUE(peer.program_running());
}

// A malformed additional device is left out with its lines; the program runs
// on its gate.
TEST_F(VorlanSimTest, MalformedAdditionalDevice) {
    start({"-m", "udp://127.0.0.1:notaport", "-m", "udp://127.0.0.1:0"});
    EXPECT_TRUE(wait_for_output("ERROR: create ornet device udp://127.0.0.1:notaport\n")) << output();
    EXPECT_NE(output().find("ERROR: parse listen port notaport"), std::string::npos) << output();
    // The gate and the good additional device.
    orvanta::test::wait_until([&] { return program_udp_ports().size() >= 2; });
    EXPECT_EQ(program_udp_ports().size(), 2u);
}

std::map<std::string, double> numbers_of(const std::vector<ground_peer::Parameter>& list) {
    std::map<std::string, double> out;
    for (const ground_peer::Parameter& p : list) {
        out[p.name] = p.value.get<double>();
    }
    return out;
}

// The simulator's defaults replace the built-in ones, and params.txt wins
// over both.
TEST_F(VorlanSimTest, ParametersAsTheGroundListsThem) {
    write("params.txt", "SIM_INIT_LAT\t1\t47.0\n");
    start({});
    std::string error;
    const auto listed = peer.list_parameters(error);
    ASSERT_TRUE(listed.has_value()) << error << output();
    const std::map<std::string, double> values = numbers_of(*listed);
    const struct {
        const char* name;
        double value;
    } kExpected[] = {
        {"SIM_INIT_LAT", 47.0},        {"SIM_INIT_LON", 55.385139}, {"SIM_GROUND_ALT", -10},
        {"SIM_MC_ROT_DIR", 1},         {"SIM_GNSS_ATTMODE", 2},     {"SIM_GNSS_FIX", 6},
        {"SIM_GNSS_CORR", 2},          {"SIM_MASS", 7},             {"SIM_WIND_T", 1},
    };
    for (const auto& e : kExpected) {
        SCOPED_TRACE(e.name);
        ASSERT_EQ(values.count(e.name), 1u);
        EXPECT_NEAR(values.at(e.name), e.value, 1e-5);
    }
}

// A parameter set acknowledged to the ground and followed at once by
// SIGINT, SIGTERM or SIGHUP, long before its autosave 3 s later, is saved by
// the orderly stop: the next start has it. With autosave off
// (SYS_PARAM_ASAVE 0) the stop writes nothing, as the ground asked.
TEST_F(VorlanSimTest, AnAcknowledgedSetIsKeptWhicheverSignalStopsIt) {
    const struct {
        int signal;
        std::string params;
        double next_start;
    } kCases[] = {
        {SIGINT, "", 7},
        {SIGTERM, "", 7},
        {SIGHUP, "", 7},
        {SIGTERM, "SYS_PARAM_ASAVE\t0\t0\n", 197},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.params.empty() ? "" : ", autosave off"));
        std::filesystem::remove(at("params.txt"));
        if (!c.params.empty()) {
            write("params.txt", c.params);
        }
        start({});
        std::string error;
        ASSERT_EQ(peer.set_parameter({"SYS_VEHICLE_TYPE", 0, ground_peer::Json(7)}, error), std::optional<uint8_t>(0))
            << error << output();
        EXPECT_EQ(end_with(c.signal), 128 + c.signal) << output();
        for (const std::string& name : names()) {
            EXPECT_EQ(name.rfind(".params.txt.", 0), std::string::npos) << name;
        }
        if (!c.params.empty()) {
            EXPECT_EQ(read("params.txt"), c.params);
        }

        start({});
        const auto listed = peer.list_parameters(error);
        ASSERT_TRUE(listed.has_value()) << error << output();
        const std::map<std::string, double> values = numbers_of(*listed);
        ASSERT_EQ(values.count("SYS_VEHICLE_TYPE"), 1u);
        EXPECT_EQ(values.at("SYS_VEHICLE_TYPE"), c.next_start);
        peer.stop_program();
    }
}

// On a full disk a set acknowledged to the ground and followed at once by
// SIGTERM cannot be saved by the stop: the ground hears that it is lost
// before the program ends, which it does with status 1, not as a stop that
// kept everything does.
TEST_F(VorlanSimTest, ASetTheStopCannotSaveIsToldToTheGround) {
    const SmallDisk disk(dir, 4096);
    if (!disk.mounted()) {
        GTEST_SKIP() << "no user and mount namespace here to mount a small file system in";
    }
    start({}, true, 0, disk.wrapper());
    {
        // The disk is filled once the program runs in it.
        std::ofstream filler(disk.seen_by(peer.program_pid(), at("filler")), std::ios::binary);
        filler << std::string(4096, 'x');
    }
    std::string error;
    ASSERT_EQ(peer.set_parameter({"SYS_VEHICLE_TYPE", 0, ground_peer::Json(7)}, error), std::optional<uint8_t>(0))
        << error << output();
    EXPECT_EQ(end_with(SIGTERM), 1) << output();
    const std::string out = output();
    for (const char* line : {"parameters: save before the stop\n",
                             "parameters: ERROR: saving params.txt: writing: No space left on device\n",
                             "parameters: ERROR saving\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    }
    EXPECT_TRUE(ground_heard_error(peer, "error saving parameters at the stop: changes lost"));
}

// With LOG_ALWAYS the program logs from its start; SIGTERM, SIGINT and
// SIGHUP (a closed terminal) close the log whole before the signal ends the
// program as before.
TEST_F(VorlanSimTest, LogAlwaysWritesALogThatASignalClosesWhole) {
    const struct {
        int signal;
        int status;
    } kSignals[] = {{SIGTERM, 128 + SIGTERM}, {SIGINT, 128 + SIGINT}, {SIGHUP, 128 + SIGHUP}};
    for (const auto& c : kSignals) {
        SCOPED_TRACE(c.signal);
        std::filesystem::remove_all(at("logs"));
        ASSERT_EQ(mkdir(at("logs").c_str(), 0755), 0);
        write("params.txt", "LOG_ALWAYS\t0\t1\n");
        start({"--log", "logs"});
        const std::string log = at("logs/logs/log_1.ulg");
        ASSERT_TRUE(wait_for_output("log_writer: started, log file: logs/logs/log_1.ulg\n")) << output();
        // The writer writes in eighths of its 1 MiB buffer, which the
        // vehicle's records fill in about ten seconds: until then the file
        // is empty, and only the close writes it (the logger's own tests
        // watch a file grow, with a small buffer). A moment of records
        // before the signal; the checks hold however long it lasts.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));

        EXPECT_EQ(end_with(c.signal), c.status);
        EXPECT_NE(output().find("log_writer: stopped, bytes written: " + std::to_string(read_file(log).size()) +
                                " (logs/logs/log_1.ulg)"),
                  std::string::npos)
            << output();

        const orvanta::log::test::DumpResult dump = dump_log(log);
        ASSERT_EQ(dump.status, 0) << dump.out;
        EXPECT_TRUE(names_vorlan_sim(dump.log));
        bool ground = false;
        for (const auto& p : dump.log["params"]) {
            ground = ground || (p["name"] == "SIM_GROUND_ALT" && p["value"] == -10.0);
        }
        EXPECT_TRUE(ground);
        EXPECT_FALSE(records_of(dump.log, "GYRO_REPORT").empty());
        EXPECT_FALSE(records_of(dump.log, "BATTERY_DATA").empty());
        peer.stop_program();
    }
}

// On a log disk that fills (a small filesystem where the test can mount
// one, else a file-size limit) the flight log stops at its last whole
// record, its failed writes (retried every 100 ms) make one line naming the
// file and the reason, and the vehicle goes on. SIGTERM's close keeps the
// log as it was, and the records it still held are lost: a line names the
// file, how many and why, the ground hears it before the program ends, and
// the program ends with status 1, not as a stop that kept everything does.
TEST_F(VorlanSimTest, AFullLogDiskEndsTheLogAtItsLastWholeRecord) {
    ASSERT_EQ(mkdir(at("logs").c_str(), 0755), 0);
    write("params.txt", "LOG_ALWAYS\t0\t1\n");
    constexpr size_t kRoom = 256 * 1024;
    const SmallDisk disk(at("logs"), kRoom);
    start({"--log", "logs"}, true, 0, disk.wrapper());
    const std::string error = "log_writer: ERROR writing log file logs/logs/log_1.ulg: ";
    ASSERT_TRUE(wait_for_output(error)) << output();
    const std::string reason = disk.mounted() ? "No space left on device" : "File too large";
    EXPECT_NE(output().find(error + reason + " (it ends at its last whole record, "), std::string::npos) << output();

    // The vehicle goes on: its reports keep coming while the writer retries.
    const size_t before = peer.received().size();
    peer.pump(1500000);
    EXPECT_GT(peer.received().size(), before + 10);
    EXPECT_TRUE(peer.program_running());
    const std::string out = output();
    size_t errors = 0;
    for (size_t at = out.find("ERROR writing log file"); at != std::string::npos;
         at = out.find("ERROR writing log file", at + 1)) {
        ++errors;
    }
    EXPECT_EQ(errors, 1u) << out;

    // What the full disk holds reads to its end.
    const std::vector<uint8_t> kept =
        read_file(disk.seen_by(peer.program_pid(), at("logs/logs/log_1.ulg")));
    EXPECT_GT(kept.size(), 0u);
    EXPECT_LE(kept.size(), kRoom);
    write("kept.ulg", std::string(kept.begin(), kept.end()));
    const orvanta::log::test::DumpResult dump = dump_log(at("kept.ulg"));
    ASSERT_EQ(dump.status, 0) << dump.out;
    EXPECT_TRUE(dump.log["cut"].is_null()) << dump.log["cut"];
    EXPECT_TRUE(names_vorlan_sim(dump.log));
    EXPECT_FALSE(records_of(dump.log, "GYRO_REPORT").empty());

    // The close cannot write the rest either: the log stays as it was, and
    // what the writer held is lost.
    EXPECT_EQ(end_with(SIGTERM), 1) << output();
    const std::string closed = output();
    EXPECT_NE(closed.find("log_writer: stopped, bytes written: " + std::to_string(kept.size()) +
                          " (logs/logs/log_1.ulg)\n"),
              std::string::npos)
        << closed;
    std::smatch lost_line;
    ASSERT_TRUE(std::regex_search(
        closed, lost_line,
        std::regex("log_writer: ERROR closing log file logs/logs/log_1\\.ulg: " + reason +
                   " \\(records lost: ([0-9]+), ([0-9]+) bytes; it ends at its last whole record, " +
                   std::to_string(kept.size()) + " bytes\\)\n")))
        << closed;
    const size_t records = std::stoul(lost_line[1]);
    const size_t bytes = std::stoul(lost_line[2]);
    // A second and a half of the vehicle's records at least, each a data
    // header and its message, within the writer's 1 MiB ring.
    EXPECT_GT(records, 100u);
    EXPECT_GE(bytes, records * orvanta::log::LogWriter::DATA_HEADER_SIZE);
    EXPECT_LE(bytes, size_t{1024 * 1024});
    EXPECT_TRUE(ground_heard_error(peer, "error writing the flight log at the stop: records lost"));
}

// With its output's reader gone (head took five lines and ended, as a log
// collector that restarts does) the vehicle goes on: it arms, logs and
// reports to the ground, its lines are dropped, and SIGTERM still ends it
// with its log whole, not SIGPIPE.
TEST_F(VorlanSimTest, AClosedOutputIsNoReasonToStop) {
    ASSERT_EQ(mkdir(at("logs").c_str(), 0755), 0);
    ClosingReader reader(5, at("head.txt"));
    ASSERT_TRUE(peer.start_program({VORLAN_SIM, "-g", "udp://127.0.0.1:0:127.0.0.1:{port}", "--log", "logs"},
                                   reader.path(), dir));
    reader.release();
    ASSERT_TRUE(peer.wait_for_program());
    ASSERT_TRUE(wait_until([&] { return reader.gone(); }));
    const std::string head = read("head.txt");
    EXPECT_EQ(std::count(head.begin(), head.end(), '\n'), 5) << head;
    EXPECT_EQ(head.rfind("===== ORVANTA vorlan-sim ", 0), 0u) << head;

    std::string error;
    const ground_peer::Layout* command = ground_peer::Layouts::get().find_name("ornet.system_command", error);
    const ground_peer::Layout* text = ground_peer::Layouts::get().find_name("ornet.status_text", error);
    ASSERT_NE(command, nullptr);
    ASSERT_NE(text, nullptr);
    ground_peer::Match armed;
    armed.layout = text;
    armed.conditions = {{"text", "==", ground_peer::Json("ARMED")}};
    // Arming waits for the power board's first report, half a second in.
    bool is_armed = false;
    for (int attempt = 0; attempt < 40 && !is_armed && peer.program_running(); ++attempt) {
        (void)peer.request(*command, {{"param0", 1}, {"param1", 7}, {"cmd", 3}}, error);
        is_armed = peer.wait_for(armed, 250000).has_value();
    }
    ASSERT_TRUE(is_armed);
    std::string log;
    // The log takes its name once its header is written; until then it is a
    // hidden temporary, which a loaded machine may show for a while.
    ASSERT_TRUE(wait_until([&] {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(at("logs/7"), ec)) {
            if (entry.path().filename().string().rfind('.', 0) != 0) {
                log = entry.path().string();
            }
        }
        return !log.empty();
    }));
    const size_t before = peer.received().size();
    peer.pump(1500000);
    EXPECT_GT(peer.received().size(), before + 10);
    int status = -1;
    ASSERT_TRUE(peer.program_running(&status)) << "ended with status " << status;

    EXPECT_EQ(end_with(SIGTERM), 128 + SIGTERM);
    const orvanta::log::test::DumpResult dump = dump_log(log);
    ASSERT_EQ(dump.status, 0) << dump.out;
    EXPECT_TRUE(dump.log["cut"].is_null()) << dump.log["cut"];
    EXPECT_FALSE(records_of(dump.log, "GYRO_REPORT").empty());
}

// Started with its standard output and error closed, it keeps its printout
// out of what it writes: the closed descriptors are held, not taken by its
// working directory's lock or its gate's socket, and the saved params.txt
// and the flight log read back whole.
TEST_F(VorlanSimTest, WithItsOutputClosedItsFilesHoldNoneOfThePrintout) {
    ASSERT_EQ(mkdir(at("logs").c_str(), 0755), 0);
    write("params.txt", "LOG_ALWAYS\t0\t1\n");
    start({"--log", "logs"}, true, 0, with_redirections({}, "</dev/null >&- 2>&-"));
    EXPECT_EQ(descriptor_target(peer.program_pid(), STDOUT_FILENO), "/");
    EXPECT_EQ(descriptor_target(peer.program_pid(), STDERR_FILENO), "/");
    const std::string log = at("logs/logs/log_1.ulg");
    ASSERT_TRUE(wait_until([&] { return access(log.c_str(), F_OK) == 0; }));
    std::string error;
    ASSERT_EQ(peer.set_parameter({"SYS_VEHICLE_TYPE", 0, ground_peer::Json(7)}, error), std::optional<uint8_t>(0))
        << error;
    EXPECT_EQ(end_with(SIGTERM), 128 + SIGTERM);

    const std::string params = read("params.txt");
    EXPECT_NE(params.find("SYS_VEHICLE_TYPE\t0\t7\n"), std::string::npos) << params;
    EXPECT_NE(params.find("LOG_ALWAYS\t0\t1\n"), std::string::npos) << params;
    for (size_t at = 0, end = 0; at < params.size(); at = end + 1) {
        end = params.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "a whole last line";
        const std::string line = params.substr(at, end - at);
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 2) << line;
    }
    const orvanta::log::test::DumpResult dump = dump_log(log);
    ASSERT_EQ(dump.status, 0) << dump.out;
    EXPECT_TRUE(dump.log["cut"].is_null()) << dump.log["cut"];
    EXPECT_TRUE(names_vorlan_sim(dump.log));
}

// The topics of the vehicle in the order the program creates them: the
// flight logger announces them in that order, the light and the buzzer
// among the commander's.
const char* const kVehicleTopics[] = {
    "PARAMETERS_UPDATE", "STATUS_TEXT", "MARKER_DEFINITIONS", "MARKER", "ACTUATOR_CONTROLS", "SYSTEM_COMMAND",
    "ATTITUDE_POSITION", "MARKER_DEBUG", "POSITION_SETPOINT", "SYSTEM_STATUS", "ATTITUDE_SETPOINT",
    "ATTITUDE_CONTROL_STATE", "POSITION_CONTROL_STATE", "MISSION_START", "BATTERY_DATA", "RPM_REPORT",
    "TRACKING_STATUS", "LED_CONTROL", "BUZZER_CONTROL", "EMERGENCY_LANDING_SPOT_LIST", "MISSION_STATUS",
    "FOLLOW_STATUS", "GNSS_CORR", "PAYLOAD_STATUS", "TELEMETRY_STATS", "GUARANTOR_PEER_STATS", "GIMBAL_CAMERA_STATUS",
    "CAMERA_CONTROL", "ORNET_CONFIG", "UTM_STATUS", "ACTUATOR_OUTPUTS", "POWMAN_ONE_STATUS", "POWMAN_TWO_STATUS",
    "SERVICE_ACTIVITY", "FILESYNC_REQUEST", "FILESYNC_STATUS", "FILESYNC_STORAGE_STATUS", "NETWORK_STATUS",
    "CAMERA_SET_STREAM", "VEHICLE_VIDEO_STATE", "JETSON_ALIVE", "GIMBAL_DATA_VECTOR",
};
const char* const kVehicleGroups[] = {
    "ACCEL_REPORT", "GYRO_REPORT", "MAG_REPORT", "BARO_REPORT", "GNSS_REPORT", "RANGE_REPORT", "MANUAL_CONTROL",
    "CAMERA_MANUAL_CONTROL",
};

// A flight's log announces every topic and group of the vehicle in their
// order and holds what the status light and the buzzer were told from the
// arming on, and every status text the ground heard.
TEST_F(VorlanSimTest, AFlightLogHoldsEveryTopicTheLightAndTheBuzzer) {
    ASSERT_EQ(mkdir(at("logs").c_str(), 0755), 0);
    start({"--log", "logs"});
    std::string error;
    const ground_peer::Layout* command = ground_peer::Layouts::get().find_name("ornet.system_command", error);
    ASSERT_NE(command, nullptr) << error;
    // Arming waits for the power board's first report, half a second in.
    ASSERT_TRUE(wait_for_output("STATUS: Mode: MANUAL\n")) << output();
    for (int attempt = 0; attempt < 20 && output().find("STATUS: ARMED\n") == std::string::npos; ++attempt) {
        const ground_peer::Reply reply = peer.request(*command, {{"param0", 1}, {"param1", 7}, {"cmd", 3}}, error);
        ASSERT_TRUE(reply.answered) << error << output();
        peer.pump(250000);
    }
    ASSERT_TRUE(wait_for_output("STATUS: ARMED\n")) << output();
    ASSERT_TRUE(wait_for_output("log_writer: started, log file: logs/7/")) << output();
    // The armed light's first step, then two steps of the armed pattern.
    peer.pump(2500000);
    ASSERT_EQ(peer.stop_program(), 128 + SIGTERM);

    std::vector<std::string> logs;
    for (const auto& entry : std::filesystem::directory_iterator(at("logs/7"))) {
        logs.push_back(entry.path().string());
    }
    ASSERT_EQ(logs.size(), 1u);
    const orvanta::log::test::DumpResult dump = dump_log(logs[0]);
    ASSERT_EQ(dump.status, 0) << dump.out;
    // One name a line, so that a failure shows where the orders part; the
    // performance counters come after the topics.
    std::string announced;
    for (const auto& topic : dump.log["topics"]) {
        const std::string name = topic["name"];
        if (name.rfind("PERF_", 0) != 0) {
            announced += name + "\n";
        }
    }
    std::string expected;
    for (const char* name : kVehicleTopics) {
        expected += std::string(name) + "\n";
    }
    for (const char* name : kVehicleGroups) {
        expected += std::string(name) + "\n";
    }
    EXPECT_EQ(announced, expected);

    const auto lights = records_of(dump.log, "LED_CONTROL");
    ASSERT_FALSE(lights.empty());
    bool armed_light = false;
    for (const auto& light : lights) {
        armed_light = armed_light || light["fields"]["color"] == 0xFFFF00;
    }
    EXPECT_TRUE(armed_light) << "the yellow of the arming";
    EXPECT_FALSE(records_of(dump.log, "BUZZER_CONTROL").empty());

    // Every status text the ground heard from the arming on, in order.
    std::vector<std::string> heard;
    for (const ground_peer::Message& m : peer.received()) {
        if (m.name() == "ornet.status_text" && (!heard.empty() || m.fields["text"] == "ARMED")) {
            heard.push_back(m.fields["text"]);
        }
    }
    std::vector<std::string> logged;
    std::string all;
    for (const auto& text : records_of(dump.log, "STATUS_TEXT")) {
        logged.push_back(text["fields"]["text"]);
        all += logged.back() + "\n";
    }
    ASSERT_FALSE(heard.empty());
    EXPECT_NE(std::search(logged.begin(), logged.end(), heard.begin(), heard.end()), logged.end()) << all;
}

// Arms vorlan-sim for `flight` from the ground once its power board has
// reported (arming waits for it).
void arm_from_ground(ground_peer::GroundPeer& peer, int flight, const std::function<std::string()>& output) {
    std::string error;
    const ground_peer::Layout* command = ground_peer::Layouts::get().find_name("ornet.system_command", error);
    ASSERT_NE(command, nullptr) << error;
    for (int attempt = 0; attempt < 40 && output().find("STATUS: ARMED\n") == std::string::npos; ++attempt) {
        const ground_peer::Reply reply = peer.request(*command, {{"param0", 1}, {"param1", flight}, {"cmd", 3}}, error);
        ASSERT_TRUE(reply.answered) << error << output();
        peer.pump(250000);
    }
    ASSERT_NE(output().find("STATUS: ARMED\n"), std::string::npos) << output();
}

// The texts the ground heard, in order, with their severities.
std::vector<std::pair<std::string, int>> heard_texts(const ground_peer::GroundPeer& peer) {
    std::vector<std::pair<std::string, int>> out;
    for (const ground_peer::Message& m : peer.received()) {
        if (m.name() == "ornet.status_text") {
            out.emplace_back(m.fields["text"].get<std::string>(), m.fields["severity"].get<int>());
        }
    }
    return out;
}

// A flight's log holds the flight from its arming, however long its file
// takes, on a loaded machine too: here its directory cannot be made for the
// first second and a half (a file stands where it goes, as a slow or full
// disk holds a file back), and the program is held off in bursts of stops
// (SIGSTOP, then SIGCONT) as it arms. The ground hears at once that the
// flight has no log, then that it has; the log then holds the sensors and
// the estimate from the arming on, and any gap in the estimate is told.
TEST_F(VorlanSimTest, AFlightLogHoldsTheFlightFromItsArming) {
    ASSERT_EQ(mkdir(at("logs").c_str(), 0755), 0);
    write("logs/7", "a file where the flight directory goes");
    start({"--log", "logs"});
    ASSERT_TRUE(wait_for_output("STATUS: Mode: MANUAL\n")) << output();
    std::thread bursts([&] {
        ASSERT_TRUE(wait_until([&] { return output().find("STATUS: ARMED\n") != std::string::npos; },
                               std::chrono::seconds(60), std::chrono::milliseconds(1)));
        for (int i = 0; i < 6; ++i) {
            peer.signal_program(SIGSTOP);
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            peer.signal_program(SIGCONT);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    arm_from_ground(peer, 7, [&] { return output(); });
    bursts.join();
    EXPECT_TRUE(wait_for_output("STATUS: Flight log not written: Not a directory\n")) << output();
    peer.pump(1500000);
    std::filesystem::remove(at("logs/7"));
    ASSERT_TRUE(wait_for_output("log_writer: started, log file: logs/7/")) << output();
    EXPECT_TRUE(wait_for_output("STATUS: Flight log open\n")) << output();
    peer.pump(1000000);
    EXPECT_EQ(end_with(SIGTERM), 128 + SIGTERM) << output();

    const auto texts = heard_texts(peer);
    const auto told = std::find(texts.begin(), texts.end(),
                                std::make_pair(std::string("Flight log not written: Not a directory"), 0));
    EXPECT_NE(told, texts.end());
    EXPECT_NE(std::find(told, texts.end(), std::make_pair(std::string("Flight log open"), 2)), texts.end());

    std::vector<std::string> logs;
    for (const auto& entry : std::filesystem::directory_iterator(at("logs/7"))) {
        logs.push_back(entry.path().string());
    }
    ASSERT_EQ(logs.size(), 1u);
    const orvanta::log::test::DumpResult dump = dump_log(logs[0]);
    ASSERT_EQ(dump.status, 0) << dump.out;
    int64_t armed_at = 0;
    bool gap_told = false;
    for (const auto& text : records_of(dump.log, "STATUS_TEXT")) {
        const std::string t = text["fields"]["text"];
        if (t == "ARMED" && armed_at == 0) {
            armed_at = text["timestamp"];
        }
        gap_told = gap_told || t.rfind("Flight log gap: ", 0) == 0;
    }
    ASSERT_NE(armed_at, 0) << "the arming's text";
    // The sensors' samples from the one they held at the arming on.
    for (const char* sensor : {"GYRO_REPORT", "BARO_REPORT"}) {
        const auto samples = records_of(dump.log, sensor);
        ASSERT_FALSE(samples.empty()) << sensor;
        EXPECT_LE(samples[0]["timestamp"].get<int64_t>(), armed_at) << sensor;
    }
    const auto estimates = records_of(dump.log, "ATTITUDE_POSITION");
    ASSERT_FALSE(estimates.empty());
    int64_t longest = estimates[0]["timestamp"].get<int64_t>() - armed_at;
    for (size_t i = 1; i < estimates.size(); ++i) {
        longest =
            std::max(longest, estimates[i]["timestamp"].get<int64_t>() - estimates[i - 1]["timestamp"].get<int64_t>());
    }
    printf("the estimate's longest stretch without a record from the arming on: %.3f s, a gap told: %s\n",
           static_cast<double>(longest) * 1e-6, gap_told ? "yes" : "no");
    if (longest > orvanta::log::Logger::GAP_US) {
        EXPECT_TRUE(gap_told) << "no record of the estimate for " << longest << " us, and no gap told";
    }
}

// The thread of `pid` named `name` (a task's thread), or 0.
pid_t thread_named(pid_t pid, const std::string& name) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream comm(entry.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) {
            return static_cast<pid_t>(std::stoi(entry.path().filename().string()));
        }
    }
    return 0;
}

// Holds one thread of another process still, the others running on, as a
// debugger's interrupt does (ptrace); released when it goes.
class ThreadHold {
public:
    explicit ThreadHold(pid_t tid) : _tid(tid) {
        if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
            error = strerror(errno);
            return;
        }
        int status = 0;
        if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 || waitpid(tid, &status, __WALL) != tid) {
            error = strerror(errno);
            (void)ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
            return;
        }
        held = true;
    }
    ~ThreadHold() {
        if (held) {
            (void)ptrace(PTRACE_DETACH, _tid, nullptr, nullptr);
        }
    }
    ThreadHold(const ThreadHold&) = delete;
    ThreadHold& operator=(const ThreadHold&) = delete;

    bool held = false;
    std::string error;

private:
    pid_t _tid;
};

// A world held back by one thread, on the ground, is told while it is held,
// on the console and to the ground, with how far behind it is, and its
// return once it runs again: the commander's thread (a task the world waits
// for) and the simulator's own (the world itself stopped), each held alone
// while the rest of the program runs on.
TEST_F(VorlanSimTest, AWorldHeldByAnyOneThreadIsToldWhileItIsHeld) {
    start({});
    ASSERT_TRUE(wait_for_output("STATUS: Mode: MANUAL\n")) << output();
    for (const char* thread : {"commander", "simulator"}) {
        SCOPED_TRACE(thread);
        const pid_t tid = thread_named(peer.program_pid(), thread);
        ASSERT_NE(tid, 0) << "no thread named " << thread;
        const size_t heard_before = heard_texts(peer).size();
        const size_t printed_before = output().size();
        {
            ThreadHold hold(tid);
            if (!hold.held) {
                GTEST_SKIP() << "a thread cannot be held here: " << hold.error;
            }
            // Told while the thread is still held.
            EXPECT_TRUE(orvanta::test::wait_until(
                [&] {
                    peer.pump(0);
                    const auto texts = heard_texts(peer);
                    return std::any_of(texts.begin() + static_cast<long>(heard_before), texts.end(), [](const auto& t) {
                        return t.first.rfind("World ", 0) == 0 && t.first.find(" s behind the machine, ") != std::string::npos &&
                               t.second == 1;
                    });
                },
                std::chrono::seconds(60), std::chrono::milliseconds(20)))
                << output().substr(printed_before);
            EXPECT_NE(output().find("simulator: WARNING: the world is ", printed_before), std::string::npos)
                << output().substr(printed_before);
        }
        EXPECT_TRUE(orvanta::test::wait_until(
            [&] {
                peer.pump(0);
                const auto texts = heard_texts(peer);
                return std::any_of(texts.begin() + static_cast<long>(heard_before), texts.end(),
                                   [](const auto& t) { return t.first.rfind("World back in step, was ", 0) == 0; });
            },
            std::chrono::seconds(60), std::chrono::milliseconds(20)))
            << output().substr(printed_before);
    }
    EXPECT_EQ(end_with(SIGTERM), 128 + SIGTERM) << output();
}

// With the log disk full before a flight (a small filesystem where the
// test can mount one, else a file-size limit smaller than a log's header),
// the flight's log can have no file: the ground hears it at once, as an
// error status text with the reason and an error flag in the vehicle's
// status, and the vehicle stays armed. SIGTERM's stop then says the
// flight's records are lost: the ground hears it, and the program ends with
// status 1, not as a stop that kept everything does.
TEST_F(VorlanSimTest, AFlightWithNoRoomForItsLogIsToldAtOnce) {
    ASSERT_EQ(mkdir(at("logs").c_str(), 0755), 0);
    const SmallDisk disk(at("logs"), 4096);
    start({"--log", "logs"}, true, 0, disk.wrapper());
    if (disk.mounted()) {
        std::ofstream filler(disk.seen_by(peer.program_pid(), at("logs/filler")), std::ios::binary);
        filler << std::string(4096, 'x');
    }
    ASSERT_TRUE(wait_for_output("STATUS: Mode: MANUAL\n")) << output();
    arm_from_ground(peer, 7, [&] { return output(); });
    const std::string reason = disk.mounted() ? "No space left on device" : "File too large";
    ASSERT_TRUE(wait_for_output("STATUS: Flight log not written: " + reason + "\n")) << output();
    // The text first: a wait looks on from the record the last one matched.
    EXPECT_TRUE(ground_heard_error(peer, "Flight log not written: " + reason));
    std::string error;
    ground_peer::Match flags;
    flags.layout = ground_peer::Layouts::get().find_name("ornet.vehicle_status", error);
    ASSERT_NE(flags.layout, nullptr) << error;
    flags.conditions = {{"error_flags", "==", ground_peer::Json(0x40000)}};
    EXPECT_TRUE(peer.wait_for(flags, 10000000).has_value()) << "the error flag of a flight without its log";
    EXPECT_NE(output().find("STATUS: ARMED\n"), std::string::npos);
    EXPECT_EQ(output().find("STATUS: DISARMED\n"), std::string::npos);

    EXPECT_EQ(end_with(SIGTERM), 1) << output();
    EXPECT_NE(output().find("log_writer: ERROR: log not written, no file could be had for it (records lost: "),
              std::string::npos)
        << output();
    EXPECT_TRUE(ground_heard_error(peer, "error writing the flight log at the stop: records lost"));
}

// A kill at any moment leaves a flight log that reads: from the moment the
// log is announced it holds its header, and a kill -9 then leaves it whole up
// to what was written.
TEST_F(VorlanSimTest, AKillRightAfterTheLogStartsLeavesALogThatReads) {
    ASSERT_EQ(mkdir(at("logs").c_str(), 0755), 0);
    write("params.txt", "LOG_ALWAYS\t0\t1\n");
    start({"--log", "logs"});
    ASSERT_TRUE(wait_for_output("log_writer: started, log file: logs/logs/log_1.ulg\n")) << output();
    EXPECT_EQ(end_with(SIGKILL), 128 + SIGKILL);
    const std::string log = at("logs/logs/log_1.ulg");
    ASSERT_GT(read_file(log).size(), 0u);
    const orvanta::log::test::DumpResult dump = dump_log(log);
    ASSERT_EQ(dump.status, 0) << dump.out;
    EXPECT_TRUE(names_vorlan_sim(dump.log));
    // No temporary of the log stays beside it.
    std::vector<std::string> hidden;
    for (const auto& entry : std::filesystem::directory_iterator(at("logs/logs"))) {
        if (entry.path().filename().string()[0] == '.') {
            hidden.push_back(entry.path().filename());
        }
    }
    EXPECT_TRUE(hidden.empty());
}

}  // namespace
}  // namespace orvanta::test
