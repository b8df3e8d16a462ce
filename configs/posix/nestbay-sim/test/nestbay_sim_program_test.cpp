// nestbay-sim as a program: the ground peer starts it as its child in a
// scratch copy of the example directory, with an ornet.txt of a fresh key.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "orvanta/application/version.h"
#include "support/temp_dir.h"
#include "orvanta/ornet/test/ground_peer/ground_peer.h"
#include "orvanta/ornet/test/ground_peer/node_file.h"
#include "support/child_process.h"
#include "support/no_new_threads.h"
#include "support/pty_pair.h"
#include "support/wait.h"

namespace orvanta::ground_peer {
namespace {

constexpr uint32_t STATION = 0x00000105;
constexpr uint32_t GROUND = 0x00000100;

class NestbaySimProgram : public orvanta::test::TempDir {
protected:
    void SetUp() override {
        orvanta::test::TempDir::SetUp();
        std::filesystem::copy(EXAMPLE_DIR, dir, std::filesystem::copy_options::recursive);
        NodeFile node;
        node.node = STATION;
        node.utm = GROUND;
        node.key = random_key();
        key = node.key;
        std::string error;
        ASSERT_TRUE(write_node_file(dir + "/ornet.txt", node, error)) << error;
    }
    void TearDown() override {
        if (peer) {
            peer->stop_program(2000);
        }
        orvanta::test::TempDir::TearDown();
    }

    // `wrapper` runs before the program (prlimit and its options); its
    // output goes to `log` (program.log when empty).
    void start(const std::vector<std::string>& options, bool with_key = true,
               const std::vector<std::string>& wrapper = {}, const std::string& log = "") {
        Settings settings;
        if (with_key) {
            settings.key = key;
        }
        settings.self = GROUND;
        settings.node = STATION;
        peer = std::make_unique<GroundPeer>(settings);
        ASSERT_TRUE(peer->ok());
        std::vector<std::string> argv = wrapper;
        argv.push_back(NESTBAY_SIM);
        argv.insert(argv.end(), options.begin(), options.end());
        ASSERT_TRUE(peer->start_program(argv, log.empty() ? dir + "/program.log" : log, dir));
    }

    // Runs the program until it ends (at most 30 s): its exit status.
    int run_to_exit(const std::vector<std::string>& options, const std::vector<std::string>& wrapper = {}) {
        start(options, true, wrapper);
        int status = -1;
        return orvanta::test::wait_until([&] { return !peer->program_running(&status); }) ? status : -1;
    }

    std::string output() const { return read("program.log"); }

    Key key{};
    std::unique_ptr<GroundPeer> peer;
};

Match match_of(const std::string& name, std::vector<Condition> conditions = {}) {
    std::string error;
    Match m;
    m.layout = Layouts::get().find_name(name, error);
    EXPECT_NE(m.layout, nullptr) << error;
    m.conditions = std::move(conditions);
    return m;
}

TEST_F(NestbaySimProgram, ReportsOpenUnderTheFilesKeyAndPlainRequestsAreNotAnswered) {
    start({"-i", "udp://127.0.0.1:0:127.0.0.1:{port}"});
    ASSERT_TRUE(peer->wait_for(match_of("station_charger_state", {{"@encrypted", "==", Json(true)}}), 10000000))
        << output();
    const size_t configured = peer->received().size();
    peer->pump(2000000);
    ASSERT_GT(peer->received().size(), configured + 10);
    for (size_t i = configured; i < peer->received().size(); ++i) {
        const Message& m = peer->received()[i];
        EXPECT_TRUE(m.encrypted) << m.name();
        EXPECT_EQ(m.src, STATION);
        EXPECT_EQ(m.dst, GROUND);
        EXPECT_NE(m.layout, nullptr) << "id " << int(m.id);
    }
    EXPECT_EQ(peer->fault_count(), 0);

    // keep-charged 1, sent plain: not taken, not answered.
    const uint32_t seq = 4242;
    ASSERT_TRUE(peer->send_packet(peer_plain(GROUND, STATION, INNER_GUARANTOR, record(seq, RECORD_REQUEST, 47, {1}))));
    const size_t sent = peer->received().size();
    peer->pump(1500000);
    for (size_t i = sent; i < peer->received().size(); ++i) {
        const Message& m = peer->received()[i];
        EXPECT_FALSE(m.type == RECORD_RESPONSE && m.seq == seq);
        if (m.layout != nullptr && m.layout->name == "station_keep_charged") {
            EXPECT_EQ(m.fields["slots_num"], 0);
        }
    }
    EXPECT_NE(output().find("ornet_bridge: ERROR dropping plain packet"), std::string::npos) << output();
}

// A captured parameter set (the charger current limit) sent again is
// refused, at once and after 25 other requests; fresh sets are still taken.
TEST_F(NestbaySimProgram, ACapturedParameterSetIsNotTakenAgain) {
    start({"-i", "udp://127.0.0.1:0:127.0.0.1:{port}"});
    ASSERT_TRUE(peer->wait_for(match_of("station_charger_state", {{"@encrypted", "==", Json(true)}}), 10000000))
        << output();
    const ReplayProbe probe = probe_parameter_replay(*peer, "CHG_C_LIMIT", 1, 20.0, 15.0, 25);
    EXPECT_EQ(probe.refusal_fault(15.0, 25), "");
    EXPECT_NE(output().find("ornet_bridge: ERROR refusing replayed packet from 0x00000100: its nonce was taken before\n"),
              std::string::npos)
        << output();
}

struct DamagedCase {
    const char* what;
    std::string content;
    const char* problem;
};

// Only a missing ornet.txt means first-time configuration: one that exists
// but cannot be used ends the program before anything is sent, with status
// 1 and one critical line naming the file and what is wrong.
TEST_F(NestbaySimProgram, ADamagedNodeConfigurationEndsTheStart) {
    const std::string key_line = "KEY 00112233445566778899AABBCCDDEEFF\n";
    const std::string rest = "UTM_ADDR 00000100\nUTM_INET_ADDR 127.0.0.1\nUTM_INET_PORT 7001\n";
    const DamagedCase kCases[] = {
        {"bad KEY line", "ADDR 00000105\nKEY 00112233445566778899AABBCCDDEEFG\n" + rest,
         "KEY is not 32 hexadecimal digits"},
        {"empty file", "", "it is empty"},
        {"bad port", "ADDR 00000105\n" + key_line + "UTM_ADDR 00000100\nUTM_INET_ADDR 127.0.0.1\nUTM_INET_PORT -1\n",
         "UTM_INET_PORT is not a number from 0 to 65535"},
        {"host too long", "ADDR 00000105\n" + key_line + "UTM_ADDR 00000100\nUTM_INET_ADDR " + std::string(32, 'h') +
                              "\nUTM_INET_PORT 7001\n",
         "UTM_INET_ADDR is longer than 31 characters"},
        {"bad address", "ADDR 105\n" + key_line + rest, "ADDR is not 8 hexadecimal digits"},
    };
    for (const DamagedCase& c : kCases) {
        SCOPED_TRACE(c.what);
        write("ornet.txt", c.content);
        ASSERT_EQ(run_to_exit({"-i", "udp://127.0.0.1:0:127.0.0.1:{port}"}), 1) << output();
        const std::string out = output();
        const std::string line = std::string("firmware_configurator: CRITICAL: ORNet configuration file ornet.txt ") +
                                 "is not usable: " + c.problem +
                                 "; repair it, or remove it to configure the node again\n";
        EXPECT_NE(out.find(line), std::string::npos) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        peer->pump(100000);
        EXPECT_TRUE(peer->received().empty()) << "sent before it ended";
        peer.reset();
    }
}

struct CommandCase {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> lines;  // each a line of its own in the output
};

TEST_F(NestbaySimProgram, CommandLines) {
    const CommandCase cases[] = {
        {"version", {"--version"}, 0, {version::SOFTWARE}},
        {"unknown option", {"--bogus"}, 1, {}},
        {"an interface that is no description",
         {"-i", "nonsense"},
         1,
         {"ERROR: invalid interface description", "ERROR: Failed to create nestbay2server dev"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run_to_exit(c.args), c.status) << output();
        const std::string out = output();
        if (c.lines.empty()) {
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        }
        for (const std::string& line : c.lines) {
            EXPECT_NE(("\n" + out).find("\n" + line + "\n"), std::string::npos) << out;
        }
        peer.reset();
    }
}

// Without threads (a default stack larger than any address space, as a
// process or address-space limit leaves it) the station does not start: the
// first task that cannot run is named, and what failed with it.
TEST_F(NestbaySimProgram, ATaskThatCannotStartIsNamedAndEndsTheStart) {
    EXPECT_EQ(run_to_exit({"-i", "udp://127.0.0.1:0:127.0.0.1:{port}"},
                          {"prlimit", "--stack=" + std::to_string(test::NoNewThreads::UNMAPPABLE_STACK), "--"}),
              1)
        << output();
    const std::string out = output();
    EXPECT_NE(out.find("tasks: ERROR: cannot start task \"motor\": Resource temporarily unavailable\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("ERROR: Failed to create motoctl\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("\nResource temporarily unavailable\n"), std::string::npos) << "a line that names nothing";
}

// With its output's reader gone (head took five lines and ended, as a log
// collector that restarts does) the station goes on: a battery swap runs to
// its end while its lines are dropped.
TEST_F(NestbaySimProgram, AClosedOutputIsNoReasonToStop) {
    test::ClosingReader reader(5, at("head.txt"));
    start({"-i", "udp://127.0.0.1:0:127.0.0.1:{port}"}, true, {}, reader.path());
    reader.release();
    ASSERT_TRUE(orvanta::test::wait_until([&] { return reader.gone(); }));
    const std::string head = read("head.txt");
    EXPECT_EQ(std::count(head.begin(), head.end(), '\n'), 5) << head;
    for (int motor : {0, 2, 4, 5, 8, 9, 10}) {
        ASSERT_TRUE(peer->wait_for(match_of("station_motor_state", {{"motor_id", "==", Json(motor)}}), 10000000))
            << motor;
    }
    std::string error;
    std::string ignored;
    const Reply reply =
        peer->request(*Layouts::get().find_name("station_seq_exec", ignored), {{"cmd_id", 3}, {"seq_name", "load1"}},
                      error);
    ASSERT_TRUE(reply.answered) << error;
    EXPECT_TRUE(peer->wait_for(match_of("station_battery_info", {{"charger_id", "==", Json(1)},
                                                                  {"battery_present", "==", Json(0)}}),
                               10000000));
    EXPECT_TRUE(peer->wait_for(match_of("station_seq_status", {{"cmd_id", "==", Json(3)}, {"status", "==", Json(2)}}),
                               30000000));
    int status = -1;
    EXPECT_TRUE(peer->program_running(&status)) << "ended with status " << status;
}

TEST_F(NestbaySimProgram, AMissingWeatherStationIsNotFatal) {
    start({"-i", "udp://127.0.0.1:0:127.0.0.1:{port}", "--serial", "/dev/orvanta-no-such-port"});
    ASSERT_TRUE(peer->wait_for(match_of("station_motor_state"), 10000000)) << output();
    EXPECT_TRUE(peer->program_running());
    EXPECT_NE(output().find("MeteoStation: Misol is not connected!\n"), std::string::npos) << output();
}

TEST_F(NestbaySimProgram, WeatherStationFramesReachTheGround) {
    test::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    start({"-i", "udp://127.0.0.1:0:127.0.0.1:{port}", "--serial", pty.slave_path});
    ASSERT_TRUE(peer->wait_for(match_of("station_charger_state", {{"@encrypted", "==", Json(true)}}), 10000000))
        << output();
    EXPECT_NE(output().find("MeteoStation: Misol is connected!\n"), std::string::npos) << output();
    // Humidity 45, temperature raw 500 (10 degrees), light 256 (25).
    std::vector<uint8_t> frame = {0x24, 0xE0, 0x5A, 0x01, 0xF4, 45, 10, 10, 0x00, 0x03, 0x00, 0x04, 0x00, 0x01, 0x00, 0x77};
    uint8_t sum = 0;
    for (uint8_t b : frame) {
        sum = static_cast<uint8_t>(sum + b);
    }
    frame.push_back(sum);
    frame.insert(frame.end(), {0x01, 0x8A, 0x92, static_cast<uint8_t>(0x01 + 0x8A + 0x92)});
    ASSERT_TRUE(pty.write_all(frame));
    const auto got = peer->wait_for(match_of("meteo_data", {{"humidity", "==", Json(45)}}), 5000000);
    ASSERT_TRUE(got.has_value()) << output();
    EXPECT_EQ(got->fields["temperature"], 10);
    EXPECT_EQ(got->fields["light"], 25);
    EXPECT_EQ(got->fields["acc_rainfall"], 3);
    EXPECT_EQ(got->fields["baro_pressure"], 0x018A92);
    EXPECT_TRUE(got->encrypted);
}

// The station run of the demonstration: ornet-peer plays station_run.txt
// against the program (roof, charging, battery swaps, refused and failing
// sequences); its exit status is 0 when every step passed.
TEST_F(NestbaySimProgram, StationRun) {
    setenv("NESTBAY_SIM", NESTBAY_SIM, 1);
    setenv("ORNET_PEER", ORNET_PEER_PROGRAM, 1);
    const std::string command = std::string("bash ") + STATION_RUN + " " + at("run") + " > " + at("peer.out") + " 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << read("peer.out") << read("run/peer.jsonl.program.log");
}

}  // namespace
}  // namespace orvanta::ground_peer
