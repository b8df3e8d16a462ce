// The ground peer against a node made of the framework's ORNet bridge,
// parameters handler and companions manager on a factory UDP device, both in
// this process on loopback: the peer's clock and the node's turns run
// together in simulated time, so resends need no real waiting.

#include "orvanta/ornet/test/ground_peer/ground_peer.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/ornet/test/ground_peer/mission_make.h"
#include "orvanta/ornet/test/ground_peer/test/test_node.h"
#include "support/wait.h"

namespace orvanta::ground_peer {
namespace {

using test::TestNode;

// Drives a GroundPeer over real loopback sockets and checks both what it reads and what it sends.
// In the parameterized tests the peer's idle callback is the engine: each call moves one shared
// simulated clock and gives the node a turn, so the node gets turns only while the peer waits or
// pumps. The raw tests replace the node with a bare socket and judge the peer by the JSON lines it
// writes and its summary counts. The last two tests cover a burst queued while the peer is not
// reading, and the life of a program it starts.
constexpr Key kKey = {0x3C, 0x11, 0x5A, 0x0F, 0x92, 0x47, 0xE8, 0x21, 0x6D, 0xB4, 0x07, 0x9E, 0xC3, 0x58, 0x2A, 0xF1};
constexpr uint32_t kUtm = 0x00C0FFEE;
constexpr uint32_t kNode = 0x0A0B0C0D;

// The reference is to an entry of the table behind Layouts::get(), not to a local, so tests may
// keep its address in a Match. EXPECT_NE is used because a fatal assertion needs a function
// returning void.
const Layout& layout(const std::string& name) {
    std::string error;
    const Layout* found = Layouts::get().find_name(name, error);
    EXPECT_NE(found, nullptr) << error;
    return *found;
}

// The pid keeps test processes that run at the same time from writing to each other's files.
std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "/ground_peer_" + std::to_string(getpid()) + "_" + name;
}

// Reads the whole file afresh on each call, so callers can compare line counts before and after an
// event. A file that cannot be opened gives an empty list.
std::vector<Json> read_lines(const std::string& path) {
    std::vector<Json> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(Json::parse(line));
    }
    return lines;
}

// The name ends up in both the test's name and its output file; the flag decides whether the peer
// and the node are both given the key and addresses.
struct Mode {
    const char* name;
    bool encrypted;
};

// The node and the peer; the node's device address is 1 and its gate
// sends to the peer's port.
class GroundPeerTest : public ::testing::TestWithParam<Mode> {
protected:
    // settings() reads out_path while peer is being built, so out_path must stay declared before
    // peer. The clock callback reads the member now, so the peer and the node share one time.
    GroundPeerTest() : peer(settings(), [this] { return now; }) {
        std::optional<ornet::OrnetConfig> config;
        // In plain mode the optional stays empty, and the node is built with no key and no
        // addresses.
        if (GetParam().encrypted) {
            ornet::OrnetConfig c;
            c.address = kNode;
            c.utm_address = kUtm;
            std::copy(kKey.begin(), kKey.end(), c.key);
            config = c;
        }
        // The peer's port goes into the node's device string, so the peer has to exist first. The
        // peer is not told the node's port; SetUp waits until it has learned it.
        node = std::make_unique<TestNode>("udp://127.0.0.1:0:127.0.0.1:" + std::to_string(peer.port()), config);
        node->set_clock([this] { return now; });
        peer.set_poll_ms(1);
        // One idle call is 10000 us of simulated time and one node turn, so a wait of 1000000 us
        // runs out after about 100 calls however little real time has passed.
        peer.set_idle([this] {
            now += 10000;
            node->turn(now);
        });
    }

    // Mirrors the node's configuration: the peer's self is the node's utm_address and the peer's
    // node is the node's own address. Change both sides together.
    Settings settings() const {
        Settings s;
        s.out = out_path;
        if (GetParam().encrypted) {
            s.key = kKey;
            s.self = kUtm;
            s.node = kNode;
        }
        return s;
    }

    // These checks stand here and not in the constructor because a fatal assertion cannot be used
    // there; when one fails, the test body is skipped.
    void SetUp() override {
        ASSERT_TRUE(peer.ok());
        ASSERT_TRUE(node->ok());
        ASSERT_TRUE(peer.wait_for_program(2000000)) << "the node's first telemetry teaches the peer its address";
    }

    // Tests of the same mode in one process share this path, so each removes its file when it
    // ends.
    void TearDown() override { std::remove(out_path.c_str()); }

    // Simulated microseconds; only the idle callback moves it, so time stands still between calls
    // to the peer.
    int64_t now = 1000000000;
    std::string out_path = temp_path(std::string("out_") + GetParam().name + ".jsonl");
    GroundPeer peer;
    std::unique_ptr<TestNode> node;
};

// The lambda turns each mode into the suffix of the test's name; gtest accepts only letters,
// digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Packets, GroundPeerTest, ::testing::Values(Mode{"plain", false}, Mode{"sealed", true}),
                         [](const auto& mode) { return std::string(mode.param.name); });

TEST_P(GroundPeerTest, TelemetryArrivesInOrderAndDataReachesTheNode) {
    // No conditions follow the layout, so any vehicle_position record matches.
    Match position{&layout("vehicle_position"), {}};
    std::vector<uint32_t> seqs;
    for (int i = 0; i < 5; ++i) {
        // Each wait must hand over the next record once and in order: the numbers collected have
        // to be 0, 1, 2, 3, 4, including any record that came in during SetUp.
        const auto message = peer.wait_for(position, 1000000);
        ASSERT_TRUE(message.has_value()) << i;
        EXPECT_EQ(message->encrypted, GetParam().encrypted);
        // Only sealed mode has addresses set; in plain mode both are expected to read as 0.
        EXPECT_EQ(message->src, GetParam().encrypted ? kNode : 0u);
        EXPECT_EQ(message->dst, GetParam().encrypted ? kUtm : 0u);
        EXPECT_EQ(message->fields["lat"], test::NodeHandler::kLat);
        EXPECT_EQ(message->fields["alt_el"], test::NodeHandler::kAlt);
        EXPECT_FALSE(message->restart);
        seqs.push_back(message->seq);
    }
    for (size_t i = 0; i < seqs.size(); ++i) {
        EXPECT_EQ(seqs[i], i) << "a stream counts from 0 without gaps";
    }

    std::string error;
    ASSERT_TRUE(peer.send_data(layout("vehicle_manual_control"), {{"controls", {10000, -10000, 0, 5000}}}, error))
        << error;
    ASSERT_TRUE(peer.send_data(layout("vehicle_manual_control"), {{"controls", {1, 2, 3, 4}}}, error)) << error;
    // About five node turns, enough for both records to be read from the socket and handled.
    peer.pump(50000);
    std::vector<test::Seen> data;
    for (const test::Seen& seen : node->handler.seen) {
        // The handler notes other records too; 'd' marks a data record and 11 is the id of
        // vehicle_manual_control.
        if (seen.kind == 'd' && seen.id == 11) {
            data.push_back(seen);
        }
    }
    ASSERT_EQ(data.size(), 2u) << "the second record of the stream is not a duplicate of the first";
    // Four little-endian 16-bit values: 10000 is 0x2710, sent as 10 27; -10000 is 0xD8F0, sent as
    // F0 D8; then 0; 5000 is 0x1388, sent as 88 13.
    EXPECT_EQ(data[0].payload, (Bytes{0x10, 0x27, 0xF0, 0xD8, 0, 0, 0x88, 0x13}));

    Json first;
    // Keeps the first line with protocol 10, which carries ORNet packets. The file also holds
    // lines of local bus frames, and these may come earlier.
    for (const Json& line : read_lines(out_path)) {
        if (first.is_null() && line["udp"]["protocol"] == 10) {
            first = line;
        }
    }
    ASSERT_FALSE(first.is_null());
    EXPECT_EQ(first["udp"]["src"], 1);
    EXPECT_EQ(first["records"][0]["stream"], "0x502");
    EXPECT_EQ(first["packet"]["encrypted"], GetParam().encrypted);
    if (GetParam().encrypted) {
        EXPECT_EQ(first["packet"]["authenticated"], true);
    }
}

TEST_P(GroundPeerTest, ARequestIsAnsweredAndItsReplyRead) {
    struct Case {
        int cmd;
        uint8_t res;
    };
    // Command 3 is accepted with result 0 and 99 refused with result 1. A refusal is still an
    // answer, so both must come back as answered.
    for (const Case c : {Case{3, 0}, Case{99, 1}}) {
        SCOPED_TRACE(c.cmd);
        std::string error;
        const Reply reply = peer.request(layout("system_command"), {{"param0", 1}, {"cmd", c.cmd}}, error);
        ASSERT_TRUE(error.empty()) << error;
        ASSERT_TRUE(reply.answered);
        // The answer has to arrive within the first resend interval; a second send would mean that
        // the reply was late or not recognized.
        EXPECT_EQ(reply.sends, 1);
        EXPECT_EQ(reply.id, 38) << "system_command_result";
        EXPECT_EQ(reply.payload, Bytes{c.res});
    }
    // One handler call for each of the two cases.
    EXPECT_EQ(node->handler.requests_of(37), 2);
}

TEST_P(GroundPeerTest, AnUnansweredRequestIsSentOnceAndRepeatedFiveTimes) {
    std::string error;
    const int64_t start = now;
    const Reply reply = peer.request(layout("mission_start"), {{"hash", 1}}, error);
    EXPECT_FALSE(reply.answered);
    EXPECT_EQ(reply.sends, 6);
    EXPECT_EQ(node->handler.requests_of(49), 6) << "each repeat reaches the node's handler again";
    // Six sends, each followed by a full resend interval before the peer gives up, make six
    // intervals. The 100000 us of slack is ten idle steps.
    EXPECT_GE(now - start, 6 * REQUEST_RESEND_US);
    EXPECT_LT(now - start, 6 * REQUEST_RESEND_US + 100000);
}

TEST_P(GroundPeerTest, AMissionIsUploadedInChunksTheNodeAcknowledges) {
    Bytes file(1000);
    for (size_t i = 0; i < file.size(); ++i) {
        // The pattern repeats only every 256 bytes, and 482 is no multiple of that, so a misplaced
        // chunk shows: byte 0 is 1, while byte 482 is 6267 mod 256, which is 123.
        file[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    std::string error;
    ASSERT_TRUE(peer.upload_mission(file, error)) << error;
    // Computed over the whole file, not per chunk; the handler must hold the joined mission under
    // this same value.
    const uint64_t hash = fnv1a_64(file);
    ASSERT_EQ(node->handler.missions.count(hash), 1u);
    EXPECT_EQ(node->handler.missions[hash], file);
    EXPECT_EQ(node->handler.requests_of(31), 3) << "482 + 482 + 36 bytes";
    EXPECT_EQ(node->handler.largest_chunk, MISSION_CHUNK_MAX);
    EXPECT_FALSE(peer.upload_mission(file, error, MISSION_CHUNK_MAX + 1)) << "a chunk must fit a sealed packet";
}

TEST_P(GroundPeerTest, ParametersAreListedAndSet) {
    std::string error;
    auto parameters = peer.list_parameters(error);
    ASSERT_TRUE(parameters.has_value()) << error;
    // Returns a pointer into the listed vector, valid as long as that vector is not changed; null
    // when the name was not listed.
    auto find = [&](const std::string& name) -> const Parameter* {
        for (const Parameter& p : *parameters) {
            if (p.name == name) {
                return &p;
            }
        }
        return nullptr;
    };
    ASSERT_NE(find("TST_COUNT"), nullptr);
    EXPECT_EQ(find("TST_COUNT")->type, 0);
    EXPECT_EQ(find("TST_COUNT")->value, 7);
    ASSERT_NE(find("TST_GAIN"), nullptr);
    EXPECT_EQ(find("TST_GAIN")->value, 1.5);

    struct Case {
        Parameter parameter;
        uint8_t ack;
    };
    // Type 0 is an int32 and 1 a float. The last two cases are refused: one has the wrong type for
    // an existing name, the other names no parameter.
    const Case cases[] = {
        {{"TST_COUNT", 0, 9}, 0},
        {{"TST_GAIN", 1, 0.25}, 0},
        {{"TST_COUNT", 1, 2.0}, 1},  // a float for an int32 parameter
        {{"TST_NONE", 0, 1}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameter.name);
        // A refused set still returns a value, namely ack 1; an empty result means that no ack was
        // had at all.
        const auto ack = peer.set_parameter(c.parameter, error);
        ASSERT_TRUE(ack.has_value()) << error;
        EXPECT_EQ(*ack, c.ack);
    }
    // Still 9 and not 2, so the refused float write left the value alone. 0.25 has an exact float
    // form, so plain equality works for the gain.
    EXPECT_EQ(node->count.get(), 9);
    EXPECT_EQ(node->gain.get(), 0.25f);
}

TEST_P(GroundPeerTest, AFloodOfBadPacketsReachesNoHandlerAndTheNodeAnswersAfterIt) {
    std::string error;
    // At one packet per 10000 us, 400000 us has room for about 40, so the lower bound of 30 below
    // leaves some slack.
    const auto counts = peer.flood(layout("system_command"), {{"param0", 1}, {"cmd", 3}}, 400000, 10000, error);
    ASSERT_TRUE(counts.has_value()) << error;
    EXPECT_GT(counts->short_packets, 0);
    EXPECT_GT(counts->wrong_tag, 0);
    EXPECT_GT(counts->wrong_key, 0);
    // Compares two booleans: plain packets must be part of the flood in sealed mode, and there
    // must be none in plain mode, where the node would rightly accept them.
    EXPECT_EQ(counts->plain > 0, GetParam().encrypted) << "a node without a key takes plain packets";
    EXPECT_GE(counts->total(), 30);
    EXPECT_EQ(node->handler.requests_of(37), 0);

    // The flood used the next request number: were one of its packets taken,
    // this request would be answered as its repeat without reaching the handler.
    const Reply reply = peer.request(layout("system_command"), {{"param0", 1}, {"cmd", 3}}, error);
    ASSERT_TRUE(reply.answered) << error;
    EXPECT_EQ(node->handler.requests_of(37), 1);
}

// Plain packets carry no tag: only a configured node's packets are sealed.
class SealedGroundPeerTest : public GroundPeerTest {};

// A derived fixture is a suite of its own in gtest: it needs its own instantiation, and the TEST_P
// cases of GroundPeerTest are not run again under it.
INSTANTIATE_TEST_SUITE_P(Packets, SealedGroundPeerTest, ::testing::Values(Mode{"sealed", true}),
                         [](const auto& mode) { return std::string(mode.param.name); });

TEST_P(SealedGroundPeerTest, APacketWithOneFlippedCiphertextBitIsRefusedByTheNode) {
    // packet_of() builds the finished packet without sending it, which leaves room to change a
    // byte before send_packet().
    Bytes bad = peer.packet_of(record(0, RECORD_DATA, 11, Bytes(8, 0x11)));
    // Offset 25 is past the 22 bytes that come before the ciphertext, so the header stays intact
    // and only authentication can refuse the packet.
    bad[10 + 12 + 3] ^= 0x04;  // a ciphertext byte
    ASSERT_TRUE(peer.send_packet(bad));
    // An intact packet follows with the next record number and another payload. Its arrival shows
    // that the node was reading all along, and that the refused packet did not stop the stream.
    ASSERT_TRUE(peer.send_packet(peer.packet_of(record(1, RECORD_DATA, 11, Bytes(8, 0x22)))));
    peer.pump(50000);
    std::vector<Bytes> data;
    for (const test::Seen& seen : node->handler.seen) {
        if (seen.kind == 'd' && seen.id == 11) {
            data.push_back(seen.payload);
        }
    }
    EXPECT_EQ(data, std::vector<Bytes>{Bytes(8, 0x22)});
}

TEST_P(GroundPeerTest, PlayedNodesSendAndAnswerOnTheLocalBus) {
    // The program's own data to node 53 is read as a frame for that node.
    Match sync{&layout("vorlan.time_sync"), {{"@node", "==", 53}, {"@type", "==", "data"}}};
    // The two conditions narrow the match to data records for node 53, so the same message sent to
    // another node would not end the wait.
    const auto time_sync = peer.wait_for(sync, 2000000);
    ASSERT_TRUE(time_sync.has_value());
    EXPECT_EQ(time_sync->udp_protocol, 6);
    EXPECT_EQ(time_sync->udp_src, 1);

    std::string error;
    // One heartbeat per 200000 us makes five in the second pumped next; the bounds of 4 and 6
    // allow for where the first and last fall.
    ASSERT_TRUE(peer.node_every(53, layout("vorlan.heartbeat"), {{"time", 5}}, 200000, error)) << error;
    peer.pump(1000000);
    EXPECT_GE(node->monitor.heartbeats, 4);
    EXPECT_LE(node->monitor.heartbeats, 6);
    peer.node_stop(53);
    const int heard = node->monitor.heartbeats;
    peer.pump(1000000);
    // Another simulated second must add nothing; a repeat left running would add about five.
    EXPECT_EQ(node->monitor.heartbeats, heard);

    // Answered with an ack...
    peer.node_answers(53, true);
    // The monitor sends its request in a later node turn, so the flag must be set before the peer
    // waits for it.
    node->monitor.shutdown_wanted = true;
    const auto shutdown = peer.wait_for({&layout("shutdown"), {{"@type", "==", "request"}, {"reboot", "==", 1}}},
                                        1000000);
    ASSERT_TRUE(shutdown.has_value());
    // The wait ends once the peer has the request; the node still needs turns to receive the ack.
    peer.pump(100000);
    ASSERT_EQ(node->monitor.responses.size(), 1u);
    EXPECT_EQ(node->monitor.responses[0].id, 3) << "vorlan ack";
    EXPECT_EQ(node->monitor.responses[0].payload, Bytes{0});

    // ... or left to fail after the node's repeats.
    peer.node_answers(53, false);
    node->monitor.shutdown_wanted = true;
    // Four simulated seconds let the node use up its repeats. The response count stays at the one
    // from before, and the unanswered request counts as a single failure.
    peer.pump(4000000);
    EXPECT_EQ(node->monitor.responses.size(), 1u);
    EXPECT_EQ(node->monitor.failures, 1);
}

TEST_P(GroundPeerTest, FramesForARoutedNodeGoThereAndItsAnswersComeBack) {
    // Stands in for node 53. It must not block, because the loop below reads until nothing is left
    // and would otherwise hang.
    const int routed = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(address);
    // The port in the address is still 0, so the system picks a free one; getsockname then reads
    // it back for the route.
    ASSERT_EQ(::bind(routed, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::getsockname(routed, reinterpret_cast<sockaddr*>(&address), &len), 0);
    std::string error;
    ASSERT_TRUE(peer.route(53, "127.0.0.1", ntohs(address.sin_port), error)) << error;

    // Must cover at least one time_sync to node 53, since the read below does not wait.
    peer.pump(1100000);
    uint8_t buffer[2048];
    sockaddr_in from{};
    len = sizeof(from);
    const ssize_t n = ::recvfrom(routed, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_GT(n, 3) << "the node's time_sync for 53";
    // A frame starts with three bytes: protocol, sender and receiver. Byte 2 is therefore the node
    // it is meant for.
    EXPECT_EQ(buffer[0], 6);
    EXPECT_EQ(buffer[2], 53);
    // The peer forwards from its own port, so a routed node that answers the sender reaches the
    // peer and not the node under test.
    EXPECT_EQ(ntohs(from.sin_port), peer.port());
    while (::recv(routed, buffer, sizeof(buffer), 0) > 0) {
        // ORNet telemetry never goes to a routed node: only frames for 53.
        EXPECT_EQ(buffer[0], 6);
        EXPECT_EQ(buffer[2], 53);
    }

    // The routed node's heartbeat reaches the node unchanged.
    Bytes heartbeat{6, 53, 1};
    // The frame's first bytes are 6, 53, 1: the same protocol as above, now from node 53 to node
    // 1.
    const Bytes r = record(0, RECORD_DATA, 6, Bytes(8, 0));
    heartbeat.insert(heartbeat.end(), r.begin(), r.end());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(peer.port());
    // Goes to the peer's port; the heartbeat counted below can only have come through the peer.
    ASSERT_EQ(::sendto(routed, heartbeat.data(), heartbeat.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(heartbeat.size()));
    peer.pump(50000);
    EXPECT_EQ(node->monitor.heartbeats, 1);
    EXPECT_GE(peer.summary()["routed"], 1);
    ::close(routed);
}

// A program that sends what it is told: raw datagrams from a socket of the
// test, with the peer's JSON lines read back.
class RawProgramTest : public ::testing::Test {
protected:
    // This peer gets a key but no addresses, no clock and no idle callback. It has to exist before
    // its port can be put into the target address.
    RawProgramTest() {
        Settings s;
        s.key = kKey;
        s.out = out_path;
        peer = std::make_unique<GroundPeer>(s);
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(peer->port());
    }
    ~RawProgramTest() override {
        ::close(fd);
        std::remove(out_path.c_str());
    }

    // Sends one datagram and returns the line the peer wrote for it, or a null Json when none
    // appears within 100 pumps. Taking the line count after sendto() is sound because the peer
    // reads its socket only while it is pumped. The last line is returned, so one datagram is
    // expected to give one line.
    Json send(const Bytes& datagram) {
        EXPECT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
                  static_cast<ssize_t>(datagram.size()));
        const size_t before = read_lines(out_path).size();
        for (int i = 0; i < 100 && read_lines(out_path).size() == before; ++i) {
            peer->pump(10000);
        }
        const std::vector<Json> lines = read_lines(out_path);
        return lines.size() > before ? lines.back() : Json();
    }

    // Puts the three frame bytes in front of a packet: protocol 10, sender 1, receiver 255.
    static Bytes ornet(const Bytes& packet) { return concat({Bytes{10, 1, 255}, packet}); }

    std::string out_path = temp_path("raw.jsonl");
    std::unique_ptr<GroundPeer> peer;
    int fd = -1;
    sockaddr_in to{};
};

TEST_F(RawProgramTest, BadInputIsOneLineNamingTheFaultAndACount) {
    const Bytes position = record(0, RECORD_DATA, 2, Bytes(41, 0));
    Bytes flipped = peer_seal(kKey, 1, 2, 5, position);
    // Byte 30 lies in the ciphertext, so the header still parses and the tag check is what fails.
    flipped[30] ^= 1;
    struct Case {
        const char* name;
        Bytes datagram;
        const char* fault;
    };
    // Each input passes the checks ahead of the one it names. The cut records, for example, are
    // sealed correctly with the right key, so they authenticate and fail only when the record is
    // read; 40 bytes is one short of vehicle_position's 41, and 5 one short of lidar_state's 6.
    const Case cases[] = {
        {"three bytes", Bytes{10, 1, 255}, "short datagram"},
        {"header cut", ornet(Bytes{1, 0, 0, 0, 2, 0, 0}), "short packet"},
        {"sealed, shorter than nonce and tag", ornet(concat({peer_header(1, 2, 5, 1), Bytes(20, 0)})),
         "short packet"},
        {"one bit flipped", ornet(flipped), "packet does not authenticate"},
        {"record cut", ornet(peer_seal(kKey, 1, 2, 5, Bytes(position.begin(), position.end() - 1))),
         "truncated guarantor record"},
        {"fewer than ten bytes", ornet(peer_seal(kKey, 1, 2, 5, Bytes{0, 0, 0, 0, 0, 2, 0})),
         "truncated guarantor record"},
        {"message shorter than its layout", ornet(peer_seal(kKey, 1, 2, 5, record(1, RECORD_DATA, 2, Bytes(40, 0)))),
         "message shorter than its layout"},
        {"local bus message short", concat({Bytes{6, 50, 1}, record(0, RECORD_DATA, 25, Bytes(5, 0))}),
         "message shorter than its layout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json line = send(c.datagram);
        EXPECT_EQ(line.value("fault", ""), c.fault) << line.dump();
    }
    const Json summary = peer->summary();
    // Eight cases, eight faults: nothing is counted twice and no fault ends the peer's reading.
    EXPECT_EQ(summary["fault_count"], std::size(cases));
    EXPECT_EQ(summary["faults"]["short packet"], 2);
    EXPECT_EQ(summary["faults"]["message shorter than its layout"], 2);
}

TEST_F(RawProgramTest, UnknownIdsSecretsAndStreamRestartsAreReported) {
    // No layout has this id, so the record is shown with its id, length and raw bytes in hex.
    const Json unknown = send(ornet(peer_seal(kKey, 1, 2, 5, record(0, RECORD_DATA, 77, Bytes{1, 2, 3, 4}))));
    ASSERT_EQ(unknown["records"].size(), 1u);
    EXPECT_EQ(unknown["records"][0]["id"], 77);
    EXPECT_EQ(unknown["records"][0]["len"], 4);
    EXPECT_EQ(unknown["records"][0]["hex"], "01020304");

    // device_config carries the node key: only its length is shown.
    Bytes config(111, 0);
    config[0] = 'S';
    for (size_t i = 0; i < 16; ++i) {
        // The key starts at 32 + 16 + 1 + 10 = 59 and fills bytes 59 to 74 of the 111. The values
        // A0 to AF make it easy to find in the output.
        config[32 + 16 + 1 + 10 + i] = static_cast<uint8_t>(0xA0 + i);
    }
    const Json line = send(concat({Bytes{8, 1, 6}, record(4, RECORD_DATA, 4, config)}));
    EXPECT_EQ(line["node"], 6);
    const Json& fields = line["records"][0]["fields"];
    EXPECT_EQ(fields["device_serial"], "S");
    EXPECT_EQ(fields["ornet_config"]["node_ornet_key"], (Json{{"secret", 16}}));
    // Searches the whole line, so the key must not turn up in another field or in a hex dump
    // either.
    EXPECT_EQ(line.dump().find("a0a1a2"), std::string::npos);

    // A stream that begins again below its last number is a restart, reported
    // and counted, never dropped.
    const uint32_t seqs[] = {0, 1, 2, 0};
    // Only the last number, 0 after 2, goes backwards.
    const bool restarts[] = {false, false, false, true};
    for (size_t i = 0; i < std::size(seqs); ++i) {
        const Json l = send(ornet(peer_seal(kKey, 1, 2, 5, record(seqs[i], RECORD_DATA, 2, Bytes(41, 0)))));
        EXPECT_EQ(l["records"][0].value("restart", false), restarts[i]) << i;
    }
    EXPECT_EQ(peer->summary()["stream_restarts"], 1);

    // A camera_manager_message shows the records it carries.
    const Bytes photo = message_record(2, concat({Bytes{3, 0, 0, 0}, Bytes{0xDD, 0xCC, 0xBB, 0xAA}, Bytes(4, 0)}));
    // Five bytes and a four-byte length make up the fixed nine of camera_manager_message; the
    // carried record follows with exactly that length.
    Bytes envelope{5, 0, 0, 0, 0};
    put_u32(envelope, static_cast<uint32_t>(photo.size()));
    envelope.insert(envelope.end(), photo.begin(), photo.end());
    const Json take = send(concat({Bytes{6, 1, 50}, record(0, RECORD_REQUEST, 11, envelope)}));
    const Json& inner = take["records"][0]["fields"]["message"];
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0]["name"], "take_photo");
    EXPECT_EQ(inner[0]["fields"]["photo_id"], 3);
    // The bytes DD CC BB AA read as a little-endian number.
    EXPECT_EQ(inner[0]["fields"]["ornet_addr"], 0xAABBCCDDu);
}

// A ground held off while the vehicle sends a burst (a simulator making up
// the steps it missed sends seconds of reports at once) hears every
// datagram of it once it reads again.
TEST(GroundPeerSocket, ABurstSentWhileThePeerIsBusyIsHeardWhole) {
    // 1500 small datagrams take about 2 MB of a loopback socket's buffer, far
    // past the system's default of 208 KiB.
    constexpr int kBurst = 1500;
    constexpr long kNeeded = 2L << 20;
    // Stays 0 when the file cannot be read, which leads to the skip below.
    long limit = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> limit;
    // Linux caps a requested receive buffer at rmem_max and then doubles it for its own
    // bookkeeping, hence the factor 2. With a limit of 212992 this gives 425984, well under the
    // 2097152 needed, and the test is skipped.
    if (2 * std::min<long>(limit, GroundPeer::RECEIVE_BUFFER) < kNeeded) {
        GTEST_SKIP() << "this system caps a socket's receive buffer at " << limit << " bytes";
    }
    int64_t now = 0;
    GroundPeer peer(Settings{}, [&] { return now; });
    ASSERT_TRUE(peer.ok());
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(peer.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const Bytes datagram(40, 0x55);
    // The peer is not pumped during this loop, so the whole burst has to fit into the socket's
    // receive buffer; what does not fit is dropped by the system without an error here.
    for (int i = 0; i < kBurst; ++i) {
        ASSERT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
                  static_cast<ssize_t>(datagram.size()));
    }
    ::close(fd);
    ASSERT_TRUE(orvanta::test::wait_until([&] {
        peer.pump(0);
        return peer.summary()["datagrams"].get<uint64_t>() >= kBurst;
    }));
    // The wait ends at kBurst or more; this also rules out counting a datagram twice.
    EXPECT_EQ(peer.summary()["datagrams"].get<uint64_t>(), static_cast<uint64_t>(kBurst));
}

// The started program gets a signal while it runs and, once the peer has
// reaped it, nobody does: its pid may be another process's by then, and the
// pid the peer keeps for it (-1) would name every process.
TEST(GroundPeerProgram, ASignalReachesTheProgramOnlyUntilThePeerReapsIt) {
    GroundPeer peer(Settings{});
    ASSERT_TRUE(peer.ok());
    // Signal 0 delivers nothing and only asks whether the process can be signalled. Before a start
    // there is no process, so the answer is false.
    EXPECT_FALSE(peer.signal_program(0));
    ASSERT_TRUE(peer.start_program({"sleep", "60"}, ::testing::TempDir() + "ground_peer_signal.log"));
    EXPECT_TRUE(peer.signal_program(0));
    EXPECT_TRUE(peer.signal_program(SIGKILL));
    int status = -1;
    // program_running() is also what reaps the ended child and fills in the status, so it has to
    // be polled before the pid is checked.
    ASSERT_TRUE(orvanta::test::wait_until([&] { return !peer.program_running(&status); }));
    // The shell's convention for a program ended by a signal: 128 + 9 = 137.
    EXPECT_EQ(status, 128 + SIGKILL);
    EXPECT_EQ(peer.program_pid(), -1);
    EXPECT_FALSE(peer.signal_program(0));
    EXPECT_FALSE(peer.signal_program(SIGTERM));
}

}  // namespace
}  // namespace orvanta::ground_peer
