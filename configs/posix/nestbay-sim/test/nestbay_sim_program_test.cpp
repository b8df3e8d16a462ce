// nestbay-sim as a program: the ground peer starts it as its child in a
// scratch copy of the example directory, with an ornet.txt of a fresh key.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvanta/application/version.h"
#include "support/temp_dir.h"
#include "orvanta/ornet/test/ground_peer/ground_peer.h"
#include "orvanta/ornet/test/ground_peer/node_file.h"
#include "orvanta/ornet/test/ground_peer/order_scenes.h"
#include "orvanta/ornet/test/ground_peer/start_window.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/no_new_threads.h"
#include "support/pty_pair.h"
#include "support/sweep.h"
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
        argv.push_back(program);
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
    // The program started; a test that runs it as another user runs a copy
    // that user can reach.
    std::string program = NESTBAY_SIM;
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

// A configured station takes nothing plain from its first instant on. A
// ground without the key sends plain requests from ORNet address 0 every
// 0.3 ms, from before the program starts until well after its first report:
// a parameter set and the example's "open" sequence. None is taken or
// answered, and every packet the station sends, its first included, is
// sealed from its address to the ground's.
TEST_F(NestbaySimProgram, PlainRequestsFromBeforeTheStartAreNeverTaken) {
    const uint16_t port = test::free_udp_port();
    ASSERT_NE(port, 0);
    std::string error;
    const auto set = GroundPeer::parameter_set_payload({"CHG_C_TOTAL", 1, Json(33.0)}, error);
    ASSERT_TRUE(set.has_value()) << error;
    Bytes open;
    ASSERT_TRUE(encode_fields(*match_of("station_seq_exec").layout, {{"cmd_id", 7}, {"seq_name", "open"}}, open,
                              error))
        << error;
    const uint8_t set_id = static_cast<uint8_t>(match_of("parameter_update").layout->id);
    const uint8_t open_id = static_cast<uint8_t>(match_of("station_seq_exec").layout->id);
    DatagramRepeater attacker(
        port,
        [&](uint64_t n) {
            const auto seq = static_cast<uint32_t>(n);
            return n % 2 == 0 ? plain_request_datagram(0, 0, seq, set_id, *set)
                              : plain_request_datagram(0, 0, seq, open_id, open);
        },
        300);
    ASSERT_TRUE(attacker.ok());
    ASSERT_TRUE(orvanta::test::wait_until([&] { return attacker.sent() >= 10; }));

    start({"-i", "udp://127.0.0.1:" + std::to_string(port) + ":127.0.0.1:{port}"});
    ASSERT_TRUE(peer->wait_for(match_of("station_charger_state"), 10000000)) << output();
    peer->pump(1000000);
    attacker.stop();
    peer->pump(100000);

    EXPECT_EQ(unsealed_or_answered(*peer, STATION, GROUND), "") << output();
    const std::string out = output();
    EXPECT_NE(out.find("ornet_bridge: ERROR dropping plain packet"), std::string::npos) << "never reached it\n" << out;
    EXPECT_EQ(out.find("set: CHG_C_TOTAL"), std::string::npos) << out;
    EXPECT_EQ(out.find("Got seq_status update"), std::string::npos) << out;
    EXPECT_EQ(read("params.txt").find("CHG_C_TOTAL\t1\t33"), std::string::npos);
    const auto listed = peer->list_parameters(error);
    ASSERT_TRUE(listed.has_value()) << error;
    for (const Parameter& p : *listed) {
        if (p.name == "CHG_C_TOTAL") {
            EXPECT_EQ(p.value, Json(60.0));
        }
    }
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

// A parameter set held back on its way and delivered 11 s after a newer set
// was taken, from the ground's address, is refused with a line; the newer
// value stays.
TEST_F(NestbaySimProgram, AHeldBackParameterSetIsRefused) {
    start({"-i", "udp://127.0.0.1:0:127.0.0.1:{port}"});
    ASSERT_TRUE(peer->wait_for(match_of("station_charger_state", {{"@encrypted", "==", Json(true)}}), 10000000))
        << output();
    const HoldBackProbe probe = probe_held_back_set(*peer, "CHG_C_LIMIT", 1, 16.0, 15.0, 11 * 1000000LL);
    EXPECT_EQ(probe.refusal_fault(15.0), "") << output();
    EXPECT_NE(output().find("Guarantor: ERROR refusing held-back request seq="), std::string::npos) << output();
}

// One on the link holds back a copy of the ground's first request, every
// send of a set (the ground saw it fail) and a copy of the newer set after
// it, and sends them 11 s after the newer set: none is carried out (the
// listing is read afresh, the set refused: its run went past its number a
// window before without taking it), the newer value stays, and the
// ground's next requests are answered at once, as they come: the held
// request 0 opens no run the ground is then judged against.
TEST_F(NestbaySimProgram, HeldCopiesAndAFailedSetOpenNothingAndShutNoOneOut) {
    start({"-i", "udp://127.0.0.1:0:127.0.0.1:{port}"});
    ASSERT_TRUE(peer->wait_for(match_of("station_charger_state", {{"@encrypted", "==", Json(true)}}), 10000000))
        << output();
    const FailedSetProbe probe = probe_failed_set(*peer, "CHG_C_LIMIT", 1, 16.0, 15.0, 11000000, 8);
    EXPECT_EQ(probe.refusal_fault(15.0, 8), "") << output();
    EXPECT_LT(probe.slowest_later_us, 3000000) << "a later listing waited for its repeats";
    EXPECT_NE(output().find("Guarantor: ERROR refusing held-back request seq=1 addr=0x100: request seq="),
              std::string::npos)
        << output();
}

// The ground starts afresh (its numbers from 0) after its run before left
// requests 2 and 40, two sets, to one on the link (the ground saw them
// fail): they are not carried out when they come, and the new run is served
// from its first request (its repeat of the old run's request 1, a listing,
// read afresh), but for its request under number 2, which the node cannot
// tell from the old run's.
TEST_F(NestbaySimProgram, HeldRequestsOfTheGroundsRunBeforeAreNotTaken) {
    start({"-i", "udp://127.0.0.1:0:127.0.0.1:{port}"});
    ASSERT_TRUE(peer->wait_for(match_of("station_charger_state", {{"@encrypted", "==", Json(true)}}), 10000000))
        << output();
    const RestartProbe probe = probe_restart(*peer, "CHG_C_LIMIT", 1, 20.0, 17.0, 14.0, 40, 11000000, 6);
    EXPECT_EQ(probe.refusal_fault(14.0, 6), "") << output();
    EXPECT_EQ(probe.repeat_answered, 1) << output();
    EXPECT_NE(output().find("Guarantor: ERROR refusing held-back request seq=2 addr=0x100: request seq="),
              std::string::npos)
        << output();
}

// The station restarts while the ground keeps its numbering, and one on the
// link still holds a set the ground sent before (its number below the
// ground's next): the restarted station cannot judge it and carries it out
// when it comes first, but the ground's next requests are answered at once,
// one at a time and four at a time.
TEST_F(NestbaySimProgram, ARestartedStationServesTheGroundAfterAHeldRequest) {
    start({"-i", "udp://127.0.0.1:0:127.0.0.1:{port}"});
    ASSERT_TRUE(peer->wait_for(match_of("station_charger_state", {{"@encrypted", "==", Json(true)}}), 10000000))
        << output();
    std::string error;
    const std::optional<Bytes> held_set = GroundPeer::parameter_set_payload({"CHG_C_LIMIT", 1, 13.0}, error);
    ASSERT_TRUE(held_set) << error;
    const Layout& update = *Layouts::get().find_schema(GROUP_ORNET, "parameter_update");
    const Layout& listing = *Layouts::get().find_schema(GROUP_ORNET, "parameter_request");
    const HeldRequest held = peer->request_held(static_cast<uint8_t>(update.id), *held_set, 1);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(peer->request_payload(static_cast<uint8_t>(listing.id), peer->listing_payload(0)).answered);
    }
    ASSERT_GE(peer->stop_program(), 0);
    peer->forget_program();
    ASSERT_TRUE(peer->start_program({program, "-i", "udp://127.0.0.1:0:127.0.0.1:{port}"}, dir + "/program.log", dir));
    ASSERT_TRUE(peer->wait_for_program()) << output();

    ASSERT_TRUE(peer->send_packet(held.copies[0]));
    for (int i = 0; i < 5; ++i) {
        const int64_t asked = peer->now();
        EXPECT_TRUE(peer->request_payload(static_cast<uint8_t>(listing.id), peer->listing_payload(0)).answered);
        EXPECT_LT(peer->now() - asked, 3000000) << "waited for its repeats";
    }
    std::vector<std::pair<uint8_t, Bytes>> busy(12, {static_cast<uint8_t>(listing.id), peer->listing_payload(0)});
    const int64_t asked = peer->now();
    for (const Reply& reply : peer->request_in_flight(busy, 4)) {
        EXPECT_TRUE(reply.answered);
        EXPECT_EQ(reply.sends, 1);
    }
    EXPECT_LT(peer->now() - asked, 6000000);
    const auto listed = peer->list_parameters(error);
    ASSERT_TRUE(listed) << error;
    for (const Parameter& p : *listed) {
        if (p.name == "CHG_C_LIMIT") {
            EXPECT_EQ(p.value, Json(13.0)) << "the held set came first and could not be judged";
        }
    }
}

// An honest ground on a clean link: a set whose answer was lost, copied
// after 40 other answers; a set whose first send was lost, come after 40
// newer requests; a ground that restarts twice with the same start-up.
// Every request is answered with what stands, and carried out unless it is
// a copy of one carried out before.
TEST_F(NestbaySimProgram, AnHonestGroundIsServedThroughLostAnswersLateSendsAndRestarts) {
    start({"-i", "udp://127.0.0.1:0:127.0.0.1:{port}"});
    ASSERT_TRUE(peer->wait_for(match_of("station_charger_state", {{"@encrypted", "==", Json(true)}}), 10000000))
        << output();
    const SceneParameter limit{"CHG_C_LIMIT", 1};
    EXPECT_EQ(scene_copy_after_answers(*peer, limit), "") << output();
    EXPECT_EQ(scene_late_first_send(*peer, limit), "") << output();
    EXPECT_EQ(scene_restarts_with_the_same_start(*peer, limit, 12000000), "") << output();
}

// One on the link holds back sends of the ground's runs and lets them
// through later: a set of each of two runs under one number, a set of the
// run before while the restarted ground sets and reads, and a set of a run
// two before. None is carried out where a newer request of the ground's
// decided otherwise, and the ground is served from its first request when
// it starts afresh after the window.
TEST_F(NestbaySimProgram, ADelayingAttackersLeftoversAreNotCarriedOut) {
    start({"-i", "udp://127.0.0.1:0:127.0.0.1:{port}"});
    ASSERT_TRUE(peer->wait_for(match_of("station_charger_state", {{"@encrypted", "==", Json(true)}}), 10000000))
        << output();
    const SceneParameter limit{"CHG_C_LIMIT", 1};
    EXPECT_EQ(scene_held_set_of_each_run(*peer, limit), "") << output();
    EXPECT_EQ(scene_held_set_of_the_run_before(*peer, limit), "") << output();
    EXPECT_EQ(scene_served_after_held_requests(*peer, limit), "") << output();
}

// The run before's next set, held as the ground restarts and let through
// while the restart reads, leaves the restart's setting. A copy of the
// ground's first run is known after 8 restarts. Held sends let through
// while the ground asks begin nothing: copies of the restarted ground's #0,
// of the run before's last sets and of the restart's own set of another
// parameter, come after its #40 was answered and change nothing.
TEST_F(NestbaySimProgram, HeldSendsAmongRestartsChangeNothing) {
    start({"-i", "udp://127.0.0.1:0:127.0.0.1:{port}"});
    ASSERT_TRUE(peer->wait_for(match_of("station_charger_state", {{"@encrypted", "==", Json(true)}}), 10000000))
        << output();
    const SceneParameter limit{"CHG_C_LIMIT", 1};
    const SceneParameter total{"CHG_C_TOTAL", 1};
    // The straggler's first: the held sends leave numbers the runs they
    // held went past, which the vehicle refuses for the runs it keeps.
    EXPECT_EQ(scene_straggler_of_the_run_before(*peer, limit), "") << output();
    EXPECT_EQ(scene_copy_across_eight_restarts(*peer, limit), "") << output();
    EXPECT_EQ(scene_held_sends_while_the_ground_asks(*peer, limit, total), "") << output();
}

// A ground with 4 requests in flight, each sent up to 6 times 0.5 s apart,
// on a link that loses 10 % each way, repeats 5 % and delays each packet
// by up to 250 ms: a request goes unanswered only where all its sends or
// all their answers were lost (a few in a thousand more for answers the
// loaded machine delays past the ground's last wait).
TEST_F(NestbaySimProgram, AnHonestGroundOnALossyLinkIsServed) {
    start({"-i", "udp://127.0.0.1:0:127.0.0.1:{port}"});
    ASSERT_TRUE(peer->wait_for(match_of("station_charger_state", {{"@encrypted", "==", Json(true)}}), 10000000))
        << output();
    orvanta::test::Sweep requests("nestbay-sim ground on a lossy link (requests)", 80, 4000);
    peer->set_link_faults(LinkFaults{0.10, 0.10, 0.05, 250000, requests.seed()});
    const LossyGround run = run_lossy_ground(*peer, {"CHG_C_LIMIT", 1}, requests.cases(), 4);
    peer->set_link_faults(std::nullopt);
    ASSERT_EQ(run.error, "");
    std::printf("%d of %d requests unanswered, %d of them with every send or every answer lost; %d sets declined\n",
                run.unanswered, run.requests, run.all_lost, run.declined);
    EXPECT_LE(run.unanswered - run.all_lost, std::max(1, run.requests / 200)) << "seed " << requests.seed();
}

// Runs the rest of its arguments in a mount namespace of their own, in a
// directory on a small file system that is full: $1 is the mount point, $2
// the directory whose files (the rest up to "--") are copied there first.
const char* const kOnAFullDisk = R"(set -e
run=$1; from=$2; shift 2
mount -t tmpfs -o size=1m tmpfs "$run"
while [ "$1" != "--" ]; do cp -r "$from/$1" "$run/"; shift; done
shift
cd "$run"
dd if=/dev/zero of=filler bs=4k 2>/dev/null || true
exec "$@"
)";

// On a full disk a parameter set cannot be saved: the ground is answered
// with error 1, the line names the file and the reason, and the value stays
// what params.txt holds, in memory as on disk.
TEST_F(NestbaySimProgram, AParameterSetThatCannotBeSavedIsRefused) {
    if (test::run_program({"unshare", "--user", "--map-root-user", "--mount", "true"}) != 0) {
        GTEST_SKIP() << "no user and mount namespace here to mount a small file system in";
    }
    write("params.txt", "CHG_C_TOTAL\t1\t11.000000\n");
    std::filesystem::create_directory(at("full"));
    start({"-i", "udp://127.0.0.1:0:127.0.0.1:{port}"}, true,
          {"unshare", "--user", "--map-root-user", "--mount", "sh", "-c", kOnAFullDisk, "sh", at("full"), dir,
           "sequences", "serial.txt", "ornet.txt", "params.txt", "--"});
    ASSERT_TRUE(peer->wait_for(match_of("station_charger_state", {{"@encrypted", "==", Json(true)}}), 10000000))
        << output();
    std::string error;
    EXPECT_EQ(peer->set_parameter({"CHG_C_TOTAL", 1, Json(22.0)}, error), std::optional<uint8_t>(1)) << error;
    EXPECT_TRUE(peer->wait_output("parameters_handler: error saving parameters: the set is undone", 5000000))
        << output();
    EXPECT_NE(output().find("parameters: ERROR: saving params.txt: writing: No space left on device\n"),
              std::string::npos)
        << output();
    const auto listed = peer->list_parameters(error);
    ASSERT_TRUE(listed.has_value()) << error;
    for (const Parameter& p : *listed) {
        if (p.name == "CHG_C_TOTAL") {
            EXPECT_EQ(p.value, Json(11.0));
        }
    }
    std::ifstream saved("/proc/" + std::to_string(peer->program_pid()) + "/cwd/params.txt");
    std::string first;
    std::getline(saved, first);
    EXPECT_EQ(first.rfind("CHG_C_TOTAL\t1\t11.000000", 0), 0u) << first;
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

// A first start, without params.txt and without ornet.txt (first-time
// configuration), tells both as news: no line reads as an error.
TEST_F(NestbaySimProgram, AFirstStartReadsRight) {
    std::filesystem::remove(at("ornet.txt"));
    start({"-i", "udp://127.0.0.1:0:127.0.0.1:{port}"}, false);
    ASSERT_TRUE(peer->wait_output("Starting device configuration", 10000000)) << output();
    ASSERT_TRUE(peer->wait_output("params.txt not found: the parameters keep their defaults", 10000000)) << output();
    const std::string out = output();
    EXPECT_NE(out.find("firmware_configurator: ornet.txt not found: the node is not configured yet\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
}

// One simulator per directory: while nestbay-sim runs, a second nestbay-sim
// or a vorlan-sim started in its directory ends at once with status 1 and
// one line naming the directory, sending nothing; the first runs on.
TEST_F(NestbaySimProgram, ASecondSimulatorInItsDirectoryIsRefused) {
    start({"-i", "udp://127.0.0.1:0:127.0.0.1:{port}"});
    ASSERT_TRUE(peer->wait_for(match_of("station_charger_state", {{"@encrypted", "==", Json(true)}}), 10000000))
        << output();
    const std::string line = "ERROR: another simulator runs in " + std::filesystem::canonical(dir).string() +
                             ": one per directory, as they keep params.txt and ornet.txt there\n";
    const struct {
        const char* what;
        std::vector<std::string> argv;
    } kSeconds[] = {
        {"nestbay-sim", {NESTBAY_SIM, "-i", "udp://127.0.0.1:0:127.0.0.1:{port}"}},
        {"vorlan-sim", {VORLAN_SIM, "-g", "udp://127.0.0.1:0:127.0.0.1:{port}"}},
    };
    for (const auto& c : kSeconds) {
        SCOPED_TRACE(c.what);
        GroundPeer second(Settings{});
        ASSERT_TRUE(second.ok());
        ASSERT_TRUE(second.start_program(c.argv, at("second.log"), dir));
        int status = -1;
        ASSERT_TRUE(orvanta::test::wait_until([&] { return !second.program_running(&status); })) << read("second.log");
        EXPECT_EQ(status, 1);
        EXPECT_EQ(read("second.log"), line);
        second.pump(100000);
        EXPECT_TRUE(second.received().empty());
        EXPECT_TRUE(peer->program_running());
    }
    std::string error;
    EXPECT_EQ(peer->set_parameter({"CHG_C_TOTAL", 1, Json(22.0)}, error), std::optional<uint8_t>(0)) << error;
}

// A run of parameter sets, each acknowledged, and at once after the last
// acknowledgement SIGINT, SIGTERM or SIGHUP: the program ends as the signal
// ends it (status 128 + the signal), leaves no unfinished save behind, and
// the next start has the last value the ground saw acknowledged.
TEST_F(NestbaySimProgram, AnAcknowledgedSetIsKeptWhicheverSignalStopsIt) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        start({"-i", "udp://127.0.0.1:0:127.0.0.1:{port}"});
        ASSERT_TRUE(peer->wait_for(match_of("station_charger_state", {{"@encrypted", "==", Json(true)}}), 10000000))
            << output();
        std::string error;
        double last = 0;
        for (int i = 1; i <= 40; ++i) {
            last = 10.0 + i + signal;
            ASSERT_EQ(peer->set_parameter({"CHG_C_TOTAL", 1, Json(last)}, error), std::optional<uint8_t>(0)) << error;
        }
        peer->signal_program(signal);
        int status = -1;
        ASSERT_TRUE(orvanta::test::wait_until([&] { return !peer->program_running(&status); })) << output();
        EXPECT_EQ(status, 128 + signal) << output();
        for (const std::string& name : names()) {
            EXPECT_EQ(name.rfind(".params.txt.", 0), std::string::npos) << name;
        }
        peer.reset();

        start({"-i", "udp://127.0.0.1:0:127.0.0.1:{port}"});
        ASSERT_TRUE(peer->wait_for(match_of("station_charger_state", {{"@encrypted", "==", Json(true)}}), 10000000))
            << output();
        const auto listed = peer->list_parameters(error);
        ASSERT_TRUE(listed.has_value()) << error;
        bool found = false;
        for (const Parameter& p : *listed) {
            if (p.name == "CHG_C_TOTAL") {
                found = true;
                EXPECT_EQ(p.value, Json(last));
            }
        }
        EXPECT_TRUE(found);
        peer->stop_program(2000);
        peer.reset();
    }
}

// A params.txt line that cannot be read is named by its number and kept
// as it was: one damaged byte in a name (a NUL in SEQ_H_SPEED) and a line
// too long for the file (64 characters or more). The lines after them load,
// and the save at start-up writes their values back, and the two lines as
// they were, rather than a default over the user's setting.
TEST_F(NestbaySimProgram, ParametersLinesThatCannotBeReadAreNamedAndKept) {
    const std::string damaged("SEQ_H\0SPEED\t1\t8123.000000", 25);
    const std::string too_long = "SEQ_H_CHARGER_1 0 " + std::string(60, '9');
    write("params.txt", damaged + "\n" + too_long + "\nSEQ_Z_DRONE 0 5\nSEQ_H_CHARGER_2 0 1234\n");
    start({"-i", "udp://127.0.0.1:0:127.0.0.1:{port}"});
    ASSERT_TRUE(peer->wait_output("parameters: save", 10000000)) << output();
    const std::string out = output();
    EXPECT_NE(out.find("parameters: ERROR: params.txt: line 1: cannot be read: a byte 0x00 in it; the line stays in "
                       "the file\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("parameters: ERROR: params.txt: refused line 2: longer than 63 characters; the line stays in "
                       "the file\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("parameters: set: SEQ_Z_DRONE = 5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("parameters: set: SEQ_H_CHARGER_2 = 1234\n"), std::string::npos) << out;
    ASSERT_TRUE(orvanta::test::wait_until([&] {
        const std::string saved = read("params.txt");
        return saved.find("SEQ_Z_DRONE\t0\t5\n") != std::string::npos &&
               saved.find("SEQ_H_CHARGER_2\t0\t1234\n") != std::string::npos;
    })) << read("params.txt");
    const std::string saved = read("params.txt");
    EXPECT_NE(saved.find(damaged + "\n"), std::string::npos) << "the user's 8123 is still there to mend";
    EXPECT_NE(saved.find(too_long + "\n"), std::string::npos);
}

// A params.txt written by hand keeps every line the station does not apply:
// a comment, a blank line, a misspelt name, a newer version's parameter and
// the earlier of two lines for one name stay where they were, through the
// start-up save and a save for the ground's set; the later of two lines
// applies, and each line not applied that holds a setting is named with the
// file and its number. The next start reads the same values.
TEST_F(NestbaySimProgram, AHandWrittenParametersFileKeepsEveryLine) {
    const std::string given =
        "# station tuning, by hand\n"
        "SEQ_Z_DRONE\t0\t90000\n"
        "SEQ_H_SPEDD 1 5000\n"
        "\n"
        "CHG_C_TOTAL\t1\t30\n"
        "SEQ_FUTURE_KNOB\t0\t12\n"
        "SEQ_Z_DRONE\t0\t91000\n";
    const std::string saved_head =
        "# station tuning, by hand\n"
        "SEQ_Z_DRONE\t0\t90000\n"
        "SEQ_H_SPEDD 1 5000\n"
        "\n"
        "CHG_C_TOTAL\t1\t%s\n"
        "SEQ_FUTURE_KNOB\t0\t12\n"
        "SEQ_Z_DRONE\t0\t91000\n";
    const auto head = [&saved_head](const std::string& total) {
        std::string out = saved_head;
        out.replace(out.find("%s"), 2, total);
        return out;
    };
    // The file's lines first, then the 70 parameters less the two it gives.
    const auto saved_as = [&](const std::string& total) {
        const std::string saved = read("params.txt");
        return saved.rfind(head(total), 0) == 0 && std::count(saved.begin(), saved.end(), '\n') == 7 + 68;
    };
    write("params.txt", given);
    start({"-i", "udp://127.0.0.1:0:127.0.0.1:{port}"});
    ASSERT_TRUE(peer->wait_output("parameters: save", 10000000)) << output();
    const std::string out = output();
    for (const char* line : {
             "parameters: WARNING: params.txt: line 3: no parameter is named SEQ_H_SPEDD; the line stays in the file\n",
             "parameters: WARNING: params.txt: line 6: no parameter is named SEQ_FUTURE_KNOB; the line stays in the "
             "file\n",
             "parameters: WARNING: params.txt: line 2: SEQ_Z_DRONE is set again on line 7, which applies; line 2 stays "
             "in the file\n",
             "parameters: set: SEQ_Z_DRONE = 91000\n",
         }) {
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    }
    ASSERT_TRUE(orvanta::test::wait_until([&] { return saved_as("30.000000"); })) << read("params.txt");

    ASSERT_TRUE(peer->wait_for(match_of("station_charger_state", {{"@encrypted", "==", Json(true)}}), 10000000))
        << output();
    std::string error;
    ASSERT_EQ(peer->set_parameter({"CHG_C_TOTAL", 1, Json(22.0)}, error), std::optional<uint8_t>(0)) << error;
    ASSERT_TRUE(orvanta::test::wait_until([&] { return saved_as("22.000000"); })) << read("params.txt");
    peer->stop_program(2000);
    peer.reset();

    start({"-i", "udp://127.0.0.1:0:127.0.0.1:{port}"});
    ASSERT_TRUE(peer->wait_for(match_of("station_charger_state", {{"@encrypted", "==", Json(true)}}), 10000000))
        << output();
    const auto listed = peer->list_parameters(error);
    ASSERT_TRUE(listed.has_value()) << error;
    int found = 0;
    for (const Parameter& p : *listed) {
        if (p.name == "SEQ_Z_DRONE") {
            EXPECT_EQ(p.value, Json(91000));
            ++found;
        } else if (p.name == "CHG_C_TOTAL") {
            EXPECT_EQ(p.value, Json(22.0));
            ++found;
        }
    }
    EXPECT_EQ(found, 2);
    EXPECT_TRUE(saved_as("22.000000")) << read("params.txt");
}

// Two simulators in different directories never share a port: one started
// on a port that another program holds ends at once with status 1 and the
// line naming the port, whatever address of the two names it, and the
// first runs on and answers.
TEST_F(NestbaySimProgram, APortAnotherSimulatorHoldsIsRefused) {
    const uint16_t port = test::free_udp_port();
    ASSERT_NE(port, 0);
    const std::string p = std::to_string(port);
    start({"-i", "udp://0.0.0.0:" + p + ":127.0.0.1:{port}"});
    ASSERT_TRUE(peer->wait_for(match_of("station_charger_state", {{"@encrypted", "==", Json(true)}}), 10000000))
        << output();
    const struct {
        const char* what;
        std::vector<std::string> argv;
        std::string address;
    } kSeconds[] = {
        {"nestbay-sim on the same address", {NESTBAY_SIM, "-i", "udp://0.0.0.0:" + p + ":127.0.0.1:{port}"},
         "0.0.0.0:" + p},
        {"nestbay-sim on loopback", {NESTBAY_SIM, "-i", "udp://127.0.0.1:" + p + ":127.0.0.1:{port}"},
         "127.0.0.1:" + p},
        {"vorlan-sim", {VORLAN_SIM, "-g", "udp://127.0.0.1:" + p + ":127.0.0.1:{port}"}, "127.0.0.1:" + p},
    };
    for (const auto& c : kSeconds) {
        SCOPED_TRACE(c.what);
        test::ScratchDir other;
        GroundPeer second(Settings{});
        ASSERT_TRUE(second.ok());
        ASSERT_TRUE(second.start_program(c.argv, at("second.log"), other.path()));
        int status = -1;
        ASSERT_TRUE(orvanta::test::wait_until([&] { return !second.program_running(&status); })) << read("second.log");
        EXPECT_EQ(status, 1);
        EXPECT_NE(read("second.log").find("NetDeviceUDP: ERROR binding to " + c.address + ": Address already in use\n"),
                  std::string::npos)
            << read("second.log");
        EXPECT_TRUE(peer->program_running());
    }
    std::string error;
    EXPECT_EQ(peer->set_parameter({"CHG_C_TOTAL", 1, Json(22.0)}, error), std::optional<uint8_t>(0)) << error;
}

// A params.txt line's type field is read whole, as its value is: "1x" and
// 257 (cut to a byte) are no type 1, and "abc" is refused with the same line.
// The parameter keeps its value.
TEST_F(NestbaySimProgram, AParametersLineOfAnotherTypeIsRefused) {
    write("params.txt", "CHG_C_TOTAL\t1x\t70\nCHG_C_TOTAL\t257\t70\nCHG_C_TOTAL\tabc\t70\n");
    start({"-i", "udp://127.0.0.1:0:127.0.0.1:{port}"});
    ASSERT_TRUE(peer->wait_output("refused CHG_C_TOTAL: type abc", 10000000)) << output();
    const std::string out = output();
    int line = 1;
    for (const char* type : {"1x", "257", "abc"}) {
        EXPECT_NE(out.find("parameters: ERROR: params.txt: line " + std::to_string(line++) +
                           ": refused CHG_C_TOTAL: type " + type +
                           " is not its type 1, kept 60.000000; the line stays in the file\n"),
                  std::string::npos)
            << out;
    }
    EXPECT_EQ(out.find("set: CHG_C_TOTAL"), std::string::npos) << out;
}

// A sequence line's number is the whole word: "move 10 12x" fails to load,
// the sequence fails, and motor 10 is never sent to 12.
TEST_F(NestbaySimProgram, ASequenceNumberThatIsNotWhollyANumberFailsTheSequence) {
    write("sequences/test/partial.txt", "move 10 12x\n");
    start({"-i", "udp://127.0.0.1:0:127.0.0.1:{port}"});
    ASSERT_TRUE(peer->wait_for(match_of("station_motor_state", {{"motor_id", "==", Json(10)}}), 10000000))
        << output();
    std::string error;
    const Match exec = match_of("station_seq_exec");
    const Reply reply = peer->request(*exec.layout, {{"cmd_id", 1}, {"seq_name", "test/partial"}}, error);
    ASSERT_TRUE(reply.answered) << error << output();
    ASSERT_TRUE(peer->wait_for(match_of("station_seq_status", {{"cmd_id", "==", Json(1)}, {"status", "==", Json(3)}}),
                               10000000))
        << output();
    EXPECT_NE(output().find("sequences/test/partial.txt:1: bad number \"12x\": not a whole number from "
                            "-2147483648 to 2147483647\n"),
              std::string::npos)
        << output();
    for (const Message& m : peer->received()) {
        if (m.layout != nullptr && m.layout->name == "station_motor_state" && m.fields["motor_id"] == 10) {
            EXPECT_NE(m.fields["setpoint"], 12);
        }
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
        {"unknown option", {"--bogus"}, 1, {"Option \u2018bogus\u2019 does not exist (nestbay-sim --help lists the options)"}},
        {"an interface that is no description",
         {"-i", "nonsense"},
         1,
         {"ERROR: invalid interface description: no \"://\" after the type (TYPE://PARAMETERS/ADDR)",
          "ERROR: Failed to create nestbay2server dev"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run_to_exit(c.args), c.status) << output();
        const std::string out = output();
        if (c.status == 1 && c.lines.size() == 1) {
            // A command line the parser refuses: one line.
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

// Under a process limit that lets the first tasks start, a later one that
// cannot is named and the start ends with status 1: the motors already
// waiting for their first command are woken and joined, none holds the
// program. The limit counts the threads of a user namespace of the
// program's own, so that nothing else running here counts against it.
TEST_F(NestbaySimProgram, ATaskThatCannotStartAfterOthersRanEndsTheStart) {
    std::vector<std::string> prefix;
    if (getuid() == 0) {
        // The limit does not hold for root: the program runs as nobody.
        prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        // The build tree may lie where nobody cannot reach (a clone in a
        // private directory): the program runs from the test's directory.
        program = dir + "/nestbay-sim";
        std::filesystem::copy_file(NESTBAY_SIM, program);
        std::filesystem::permissions(dir, std::filesystem::perms::all, std::filesystem::perm_options::add);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
            ASSERT_EQ(lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
        }
    }
    prefix.insert(prefix.end(), {"unshare", "--user", "--map-root-user"});
    std::vector<std::string> probe = prefix;
    probe.push_back("true");
    if (test::run_program(probe) != 0) {
        GTEST_SKIP() << "no user namespace of its own can be made here";
    }
    const struct {
        int processes;  // the program's main thread and the tasks that start
        const char* task;
    } kCases[] = {
        {5, "motor"},
        {8, "parameter_saver"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.task);
        std::vector<std::string> wrapper = prefix;
        wrapper.insert(wrapper.end(), {"prlimit", "--nproc=" + std::to_string(c.processes), "--"});
        EXPECT_EQ(run_to_exit({"-i", "udp://127.0.0.1:0:127.0.0.1:{port}"}, wrapper), 1) << output();
        EXPECT_NE(output().find(std::string("tasks: ERROR: cannot start task \"") + c.task +
                                "\": Resource temporarily unavailable\n"),
                  std::string::npos)
            << output();
        peer.reset();
    }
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

// Started with its standard output and error closed, the station keeps its
// printout out of what it writes: the closed descriptors are held, not taken
// by its working directory's lock or its socket, and params.txt, saved for
// an acknowledged set, reads back whole.
TEST_F(NestbaySimProgram, WithItsOutputClosedParamsTxtHoldsNoneOfThePrintout) {
    start({"-i", "udp://127.0.0.1:0:127.0.0.1:{port}"}, true,
          orvanta::test::with_redirections({}, "</dev/null >&- 2>&-"));
    ASSERT_TRUE(peer->wait_for(match_of("station_charger_state", {{"@encrypted", "==", Json(true)}}), 10000000));
    EXPECT_EQ(orvanta::test::descriptor_target(peer->program_pid(), STDOUT_FILENO), "/");
    EXPECT_EQ(orvanta::test::descriptor_target(peer->program_pid(), STDERR_FILENO), "/");
    std::string error;
    ASSERT_EQ(peer->set_parameter({"CHG_C_TOTAL", 1, Json(22.0)}, error), std::optional<uint8_t>(0)) << error;
    peer->signal_program(SIGTERM);
    int status = -1;
    ASSERT_TRUE(orvanta::test::wait_until([&] { return !peer->program_running(&status); }));
    EXPECT_EQ(status, 128 + SIGTERM);

    const std::string params = read("params.txt");
    EXPECT_NE(params.find("CHG_C_TOTAL\t1\t22.000000\n"), std::string::npos) << params;
    size_t lines = 0;
    for (size_t at = 0, end = 0; at < params.size(); at = end + 1, ++lines) {
        end = params.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "a whole last line";
        const std::string line = params.substr(at, end - at);
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 2) << line;
    }
    EXPECT_EQ(lines, 70u) << params;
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
// sequences); its exit status is 0 when every step passed. Its directory is
// given relative to where it runs, as a user typing the command would.
TEST_F(NestbaySimProgram, StationRun) {
    setenv("NESTBAY_SIM", NESTBAY_SIM, 1);
    setenv("ORNET_PEER", ORNET_PEER_PROGRAM, 1);
    const std::string command =
        "cd " + dir + " && bash " + STATION_RUN + " run > " + at("peer.out") + " 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << read("peer.out") << read("run/peer.jsonl.program.log");
}

}  // namespace
}  // namespace orvanta::ground_peer
