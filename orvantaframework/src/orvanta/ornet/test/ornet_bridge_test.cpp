// The bridge on in-process links, with the test as the ground peer: packets
// are built and opened on the ground side with OpenSSL and guarantor records
// written and read from their wire layout.

#include "orvanta/ornet/ornet_bridge.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/event_system/event_processor.h"
#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/guarantor/test/guarantor_test_util.h"
#include "orvanta/net_device/net_device_local.h"
#include "orvanta/ornet/test/ground_peer/openssl_peer.h"

namespace orvanta::ornet {
namespace {

using ground_peer::Bytes;
using ground_peer::Key;
using guarantor::test::append_message;
using guarantor::test::message;
using guarantor::test::read_record;
using guarantor::test::Record;
constexpr auto& guarantor_record = guarantor::test::record;

constexpr Key kKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
constexpr Key kWrongKey = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
constexpr uint32_t kUtm = 0x00C0FFEE;
constexpr uint32_t kNode = 0x0A0B0C0D;
constexpr uint32_t kStranger = 0x0BADBAD0;
constexpr net_device::device_address kGroundAddress = 200;

OrnetConfig config_for(uint32_t utm, const Key& key = kKey) {
    OrnetConfig config;
    config.utm_address = utm;
    config.address = kNode;
    std::copy(key.begin(), key.end(), config.key);
    return config;
}

// The ground's end of a link: it keeps every frame the bridge sends.
struct GroundEnd : net_device::NetDeviceMessageHandlerI {
    struct Received {
        uint8_t protocol;
        uint8_t src;
        uint8_t dst;
        Bytes data;
    };

    void on_frame(net_device::NetDevice&, const net_device::Frame& frame) override {
        frames.push_back({frame.protocol, frame.src, frame.dst, Bytes(frame.data.begin(), frame.data.end())});
    }

    // Every frame opened under `key` (plain ones as they are) and read as one
    // guarantor record; a frame that does not open fails the test.
    std::vector<Record> records(const Key& key = kKey) const {
        std::vector<Record> out;
        for (const Received& frame : frames) {
            const auto packet = ground_peer::peer_open(key, frame.data);
            EXPECT_TRUE(packet.has_value());
            if (!packet) {
                continue;
            }
            const auto record = read_record(packet->payload);
            EXPECT_TRUE(record.has_value());
            if (record) {
                out.push_back(*record);
            }
        }
        return out;
    }

    std::vector<Received> frames;
};

struct Call {
    char kind;  // 'd' data, 'q' request, 'r' response, 'f' failure
    uint32_t peer;
    uint8_t id;
    Bytes payload;
};

// A handler that records what reaches it and answers requests through
// `reply` when one is set.
class RecordingHandler : public ORNetHandler {
public:
    RecordingHandler(ORNetBridge& bridge, std::vector<std::pair<const RecordingHandler*, Call>>& log, long period = 0)
        : ORNetHandler(bridge, period), _log(log) {}

    void handle_ornet_data_message(uint32_t peer, const ::msgcodec::MessageInfo& m) override {
        _log.push_back({this, {'d', peer, m.id, Bytes(m.data, m.data + m.size)}});
    }
    bool handle_ornet_request(uint32_t peer, const ::msgcodec::MessageInfo& m, Slice<uint8_t>& response) override {
        _log.push_back({this, {'q', peer, m.id, Bytes(m.data, m.data + m.size)}});
        return reply ? reply(m, response) : false;
    }
    void handle_ornet_response(uint32_t peer, uint16_t index, const ::msgcodec::MessageInfo& m) override {
        _log.push_back({this, {'r', peer, static_cast<uint8_t>(index), Bytes(m.data, m.data + m.size)}});
    }
    void handle_ornet_request_failure(uint16_t index) override {
        _log.push_back({this, {'f', 0, static_cast<uint8_t>(index), {}}});
    }
    void on_parameters_update() override { ++parameter_updates; }
    void send(const long& now) override { sends.push_back(now); }

    std::function<bool(const ::msgcodec::MessageInfo&, Slice<uint8_t>&)> reply;
    int parameter_updates = 0;
    std::vector<long> sends;

private:
    std::vector<std::pair<const RecordingHandler*, Call>>& _log;
};


class BridgeTest : public ::testing::Test {
protected:
    BridgeTest() : parameters("PARAMETERS_UPDATE", -1, 0, false), bridge(&parameters) {
        bridge.get_guarantor().clock = [this] { return now; };
        link.end_a().set_handler(&bridge);
        link.end_b().set_handler(&ground);
        EXPECT_TRUE(loop.add_entry(&link.end_a()));
        EXPECT_TRUE(loop.add_entry(&link.end_b()));
        EXPECT_TRUE(bridge.add_device({&link.end_a(), 1}));
    }

    // Runs loop passes until no frame is left in flight.
    void pump() {
        for (int pass = 0; pass < 100; ++pass) {
            loop.process(0);
            if (link.free_slots() == kSlots && all_extra_links_idle()) {
                return;
            }
        }
        FAIL() << "frames left on a link";
    }

    virtual bool all_extra_links_idle() { return true; }

    // Sends raw packet bytes from the ground to the bridge.
    void ground_send(const Bytes& packet, uint8_t frame_protocol = ORNET_FRAME_PROTOCOL) {
        net_device::Frame frame;
        frame.protocol = frame_protocol;
        frame.src = kGroundAddress;
        frame.dst = net_device::MESSAGE_ADDR_BROADCAST;
        frame.data = ConstSlice<uint8_t>{packet.data(), packet.size()};
        ASSERT_EQ(link.end_b().send_raw(frame), 0);
        pump();
    }

    Bytes sealed(uint32_t src, const Bytes& record, uint8_t inner = ORNET_INNER_PROTOCOL, const Key& key = kKey) {
        return ground_peer::peer_seal(key, src, kNode, inner, record);
    }

    std::vector<Call> calls_of(const RecordingHandler& handler) const {
        std::vector<Call> out;
        for (const auto& [who, call] : log) {
            if (who == &handler) {
                out.push_back(call);
            }
        }
        return out;
    }

    static constexpr size_t kSlots = 64;
    int64_t now = 1000 * 1000000LL;
    ParametersUpdateTopic parameters;
    ORNetBridge bridge;
    net_device::LocalP2PLink<kSlots> link{1, kGroundAddress};
    GroundEnd ground;
    event_system::EventProcessorAlloc<8> loop;
    std::vector<std::pair<const RecordingHandler*, Call>> log;
};

TEST_F(BridgeTest, DataGoesToEveryHandlerInRegistrationOrder) {
    RecordingHandler first(bridge, log);
    RecordingHandler second(bridge, log);
    RecordingHandler third(bridge, log);
    bridge.set_config(config_for(kUtm));

    ground_send(sealed(kUtm, guarantor_record(0, 0, 33, {1, 2, 3})));
    ground_send(sealed(kUtm, guarantor_record(1, 0, 33, {4})));

    ASSERT_EQ(log.size(), 6u);
    const RecordingHandler* order[] = {&first, &second, &third, &first, &second, &third};
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].first, order[i]) << i;
        EXPECT_EQ(log[i].second.kind, 'd');
        EXPECT_EQ(log[i].second.peer, kUtm);
        EXPECT_EQ(log[i].second.id, 33);
    }
    EXPECT_EQ(log[0].second.payload, Bytes({1, 2, 3}));
    EXPECT_EQ(log[5].second.payload, Bytes({4}));
    EXPECT_TRUE(ground.frames.empty());
}

// The first handler that accepts answers; one that wrote and then declined
// leaves nothing in the answer, and later handlers are not asked.
TEST_F(BridgeTest, RequestIsAnsweredByTheFirstHandlerThatAccepts) {
    RecordingHandler declines(bridge, log);
    RecordingHandler answers(bridge, log);
    RecordingHandler also_would(bridge, log);
    declines.reply = [](const ::msgcodec::MessageInfo&, Slice<uint8_t>& out) {
        append_message(out, 0xEE, {0xEE, 0xEE});
        return false;
    };
    answers.reply = [](const ::msgcodec::MessageInfo& m, Slice<uint8_t>& out) {
        return append_message(out, static_cast<uint8_t>(m.id + 1), {m.data[0], 0xAA});
    };
    also_would.reply = [](const ::msgcodec::MessageInfo&, Slice<uint8_t>& out) {
        return append_message(out, 99, {});
    };
    bridge.set_config(config_for(kUtm));

    ground_send(sealed(kUtm, guarantor_record(7, 1, 40, {5})));

    EXPECT_EQ(calls_of(declines).size(), 1u);
    ASSERT_EQ(calls_of(answers).size(), 1u);
    EXPECT_EQ(calls_of(answers)[0].peer, kUtm);
    EXPECT_TRUE(calls_of(also_would).empty());

    ASSERT_EQ(ground.frames.size(), 1u);
    EXPECT_EQ(ground.frames[0].protocol, ORNET_FRAME_PROTOCOL);
    EXPECT_EQ(ground.frames[0].src, 1);
    EXPECT_EQ(ground.frames[0].dst, net_device::MESSAGE_ADDR_BROADCAST);
    const auto packet = ground_peer::peer_open(kKey, ground.frames[0].data);
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->flag, 1);
    EXPECT_EQ(packet->src, kNode);
    EXPECT_EQ(packet->dst, kUtm);
    EXPECT_EQ(packet->protocol, ORNET_INNER_PROTOCOL);
    const auto record = read_record(packet->payload);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->seq, 7u);
    EXPECT_EQ(record->type, 2);
    EXPECT_EQ(record->id, 41);
    EXPECT_EQ(record->payload, Bytes({5, 0xAA}));
    // Only the key's holder can read it.
    EXPECT_FALSE(ground_peer::peer_open(kWrongKey, ground.frames[0].data).has_value());
}

TEST_F(BridgeTest, RequestNobodyAcceptsIsNotAnswered) {
    RecordingHandler only(bridge, log);
    bridge.set_config(config_for(kUtm));
    ground_send(sealed(kUtm, guarantor_record(0, 1, 40, {})));
    EXPECT_EQ(calls_of(only).size(), 1u);
    EXPECT_TRUE(ground.frames.empty());
}

// Responses to the node's own requests and their failures reach every handler.
TEST_F(BridgeTest, OwnRequestResponseAndFailureReachHandlers) {
    RecordingHandler first(bridge, log);
    RecordingHandler second(bridge, log);
    bridge.set_config(config_for(kUtm));
    const Bytes body{3};
    ASSERT_EQ(bridge.get_guarantor().send_request(kUtm, ORNET_INNER_PROTOCOL, message(50, body)), 0);
    ASSERT_EQ(bridge.get_guarantor().send_request(kUtm, ORNET_INNER_PROTOCOL, message(51, body)), 1);
    pump();
    const auto sent = ground.records();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].type, 1);
    EXPECT_EQ(sent[1].seq, 1u);

    ground_send(sealed(kUtm, guarantor_record(sent[0].seq, 2, 60, {8})));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].first, &first);
    EXPECT_EQ(log[1].first, &second);
    EXPECT_EQ(log[0].second.kind, 'r');
    EXPECT_EQ(log[0].second.id, 0);  // the request index
    EXPECT_EQ(log[0].second.payload, Bytes({8}));

    log.clear();
    for (int expiry = 0; expiry < 6; ++expiry) {
        now += ORNET_RESPONSE_TIMEOUT_US + 1;
        bridge.get_guarantor().update();
    }
    pump();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].second.kind, 'f');
    EXPECT_EQ(log[0].second.id, 1);
    EXPECT_EQ(log[1].first, &second);
}

TEST_F(BridgeTest, BeforeConfigurationPacketsGoOutPlainFromAddressZero) {
    RecordingHandler handler(bridge, log);
    const Bytes body{1, 2};
    ASSERT_TRUE(bridge.get_guarantor().send_data(kUtm, 0x500 | 12, ORNET_INNER_PROTOCOL, message(12, body)));
    pump();
    ASSERT_EQ(ground.frames.size(), 1u);
    const Bytes& wire = ground.frames[0].data;
    EXPECT_EQ(wire.size(), 10 + 10 + body.size());
    EXPECT_EQ(ground_peer::get_u32(wire.data()), 0u);
    EXPECT_EQ(ground_peer::get_u32(wire.data() + 4), kUtm);
    EXPECT_EQ(wire[9], 0);

    // And plain packets are taken.
    ground_send(ground_peer::peer_plain(kUtm, 0, ORNET_INNER_PROTOCOL, guarantor_record(0, 0, 9, {7})));
    ASSERT_EQ(calls_of(handler).size(), 1u);
    EXPECT_EQ(calls_of(handler)[0].payload, Bytes({7}));
}

TEST_F(BridgeTest, SetConfigReplacesAnotherPeerAndLogsNoKey) {
    RecordingHandler handler(bridge, log);
    ground_send(ground_peer::peer_plain(kStranger, 0, ORNET_INNER_PROTOCOL, guarantor_record(0, 0, 9, {})));
    ASSERT_EQ(bridge.get_peers().size, 1u);
    EXPECT_EQ(bridge.get_peers()[0], kStranger);

    testing::internal::CaptureStdout();
    bridge.set_config(config_for(kUtm));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "ornet_bridge: Update config. ADDR = 0x0A0B0C0D, UTM_ADDR = 0x00c0ffee\n");

    ASSERT_EQ(bridge.get_peers().size, 1u);
    EXPECT_EQ(bridge.get_peers()[0], kUtm);
    EXPECT_EQ(bridge.get_address(), kNode);
    EXPECT_EQ(bridge.get_config().utm_address, kUtm);
    EXPECT_EQ(Bytes(bridge.get_config().key, bridge.get_config().key + 16), Bytes(kKey.begin(), kKey.end()));
}

TEST_F(BridgeTest, SetConfigKeepsAnEmptyPeerListEmptyAndTheSamePeer) {
    bridge.set_config(config_for(kUtm));
    EXPECT_EQ(bridge.get_peers().size, 0u);

    RecordingHandler handler(bridge, log);
    ground_send(sealed(kUtm, guarantor_record(0, 0, 9, {})));
    ASSERT_EQ(bridge.get_peers().size, 1u);
    ASSERT_NE(bridge.get_peer_stats(kUtm), nullptr);
    EXPECT_EQ(bridge.get_peer_stats(kUtm)->received_data_messages, 1u);

    // Configured again with the same ground peer: its counters stay.
    bridge.set_config(config_for(kUtm));
    ASSERT_EQ(bridge.get_peers().size, 1u);
    EXPECT_EQ(bridge.get_peer_stats(kUtm)->received_data_messages, 1u);
    // The peer table is full: no statistics for anyone else.
    EXPECT_EQ(bridge.get_peer_stats(kStranger), nullptr);
}

// Once configured, a sender other than the ground peer cannot take the single
// peer slot, even with the right key.
TEST_F(BridgeTest, ConfiguredBridgeTakesRecordsOnlyFromTheGroundPeer) {
    RecordingHandler handler(bridge, log);
    bridge.set_config(config_for(kUtm));

    ground_send(sealed(kStranger, guarantor_record(0, 0, 9, {1})));
    ground_send(sealed(kStranger, guarantor_record(0, 1, 40, {1})));
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(bridge.get_peers().size, 0u);

    ground_send(sealed(kUtm, guarantor_record(0, 0, 9, {2})));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].second.peer, kUtm);
    ASSERT_EQ(bridge.get_peers().size, 1u);
    EXPECT_EQ(bridge.get_peers()[0], kUtm);
}

// With encryption on a plain packet could set parameters or fake the ground
// peer: it is dropped with a line. With encryption switched off it is taken.
TEST_F(BridgeTest, PlainPacketsAreDroppedWhileEncryptionIsOn) {
    RecordingHandler handler(bridge, log);
    bridge.set_config(config_for(kUtm));

    testing::internal::CaptureStdout();
    ground_send(ground_peer::peer_plain(kUtm, kNode, ORNET_INNER_PROTOCOL, guarantor_record(0, 1, 40, {1})));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "ornet_bridge: ERROR dropping plain packet from 0x00C0FFEE: encryption is on\n");
    EXPECT_TRUE(log.empty());

    bridge.set_encrypt(false);
    ground_send(ground_peer::peer_plain(kUtm, kNode, ORNET_INNER_PROTOCOL, guarantor_record(0, 0, 9, {1})));
    EXPECT_EQ(log.size(), 1u);
}

// A captured sealed packet sent again is refused however long after and
// however many other packets later (within the record's bound), while the
// same message freshly sealed is still taken: a request at once (which the
// guarantor would otherwise answer again from its copy), after 25 other
// requests (past the guarantor's 20-entry history), after 30 s (past its
// 10 s window), and a data message after 30 s (which the guarantor would
// take as its stream's restart).
TEST_F(BridgeTest, ReplayedSealedPacketsAreRefused) {
    RecordingHandler handler(bridge, log);
    handler.reply = [](const ::msgcodec::MessageInfo&, Slice<uint8_t>& out) { return append_message(out, 41, {0}); };
    bridge.set_config(config_for(kUtm));
    const Bytes request = sealed(kUtm, guarantor_record(0, 1, 40, {1}));
    const Bytes data = sealed(kUtm, guarantor_record(5, 0, 33, {2}));
    ground_send(request);
    ground_send(data);
    ASSERT_EQ(log.size(), 2u);
    ASSERT_EQ(ground.frames.size(), 1u);

    auto replay_is_refused = [&](const Bytes& packet, const char* when) {
        SCOPED_TRACE(when);
        log.clear();
        ground.frames.clear();
        ground_send(packet);
        EXPECT_TRUE(log.empty());
        EXPECT_TRUE(ground.frames.empty());
    };
    replay_is_refused(request, "request at once");

    uint32_t seq = 1;
    for (; seq <= 25; ++seq) {
        ground_send(sealed(kUtm, guarantor_record(seq, 1, 40, {3})));
    }
    EXPECT_EQ(log.size(), 25u);
    EXPECT_EQ(ground.records().size(), 25u);
    replay_is_refused(request, "request after 25 other requests");

    now += 30 * 1000000LL;
    replay_is_refused(request, "request after 30 s");
    replay_is_refused(data, "data message after 30 s");

    // The same messages sealed again are new packets.
    ground_send(sealed(kUtm, guarantor_record(seq, 1, 40, {1})));
    ground_send(sealed(kUtm, guarantor_record(6, 0, 33, {2})));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].second.kind, 'q');
    EXPECT_EQ(log[1].second.kind, 'd');
    ASSERT_EQ(ground.records().size(), 1u);
    EXPECT_EQ(ground.records()[0].seq, seq);
}

// A sealed request held back on its way (never seen, so its nonce is new)
// and delivered behind a newer one: within the order window it is a
// reordering and taken; later it is refused with the guarantor's line.
TEST_F(BridgeTest, HeldBackRequestIsRefusedAfterTheOrderWindow) {
    RecordingHandler handler(bridge, log);
    handler.reply = [](const ::msgcodec::MessageInfo& m, Slice<uint8_t>& out) {
        return append_message(out, 41, {m.data[0]});
    };
    bridge.set_config(config_for(kUtm));
    for (uint32_t first = 0; first < 4; ++first) {
        ground_send(sealed(kUtm, guarantor_record(first, 1, 40, {0})));
    }

    struct Case {
        const char* name;
        int64_t held_for;
        bool taken;
    };
    const Case cases[] = {
        {"delivered 3 s later", 3 * 1000000LL, true},
        {"delivered 12 s later", 12 * 1000000LL, false},
    };
    uint32_t seq = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes held = sealed(kUtm, guarantor_record(seq, 1, 40, {0xA}));
        ground_send(sealed(kUtm, guarantor_record(seq + 1, 1, 40, {0xB})));
        log.clear();
        ground.frames.clear();
        now += c.held_for;
        testing::internal::CaptureStdout();
        ground_send(held);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(log.size(), c.taken ? 1u : 0u);
        EXPECT_EQ(ground.frames.size(), c.taken ? 1u : 0u);
        const std::string line = "Guarantor: ERROR refusing held-back request seq=" + std::to_string(seq) +
                                 " addr=0xC0FFEE: request seq=" + std::to_string(seq + 1) + " was taken 12.0 s before\n";
        EXPECT_EQ(out.find(line) != std::string::npos, !c.taken) << out;
        seq += 2;
        now += 20 * 1000000LL;
    }
}

TEST_F(BridgeTest, ReplayIsLoggedLikeAnyRefusedPacket) {
    RecordingHandler handler(bridge, log);
    bridge.set_config(config_for(kUtm));
    const Bytes packet = sealed(kUtm, guarantor_record(0, 0, 9, {1}));
    ground_send(packet);
    testing::internal::CaptureStdout();
    ground_send(packet);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ornet_bridge: ERROR refusing replayed packet from 0x00C0FFEE: its nonce was taken before\n");
    EXPECT_EQ(log.size(), 1u);
}

// The same key again keeps the record; a new key starts an empty one, under
// which the ground's packets are taken.
TEST_F(BridgeTest, OnlyANewKeyForgetsTheAcceptedNonces) {
    RecordingHandler handler(bridge, log);
    bridge.set_config(config_for(kUtm));
    const Bytes packet = sealed(kUtm, guarantor_record(0, 0, 9, {1}));
    ground_send(packet);
    ASSERT_EQ(bridge.accepted_nonces().size(), 1u);

    bridge.set_config(config_for(kUtm));
    ground_send(packet);
    EXPECT_EQ(log.size(), 1u);

    bridge.set_config(config_for(kUtm, kWrongKey));
    EXPECT_EQ(bridge.accepted_nonces().size(), 0u);
    ground_send(sealed(kUtm, guarantor_record(1, 0, 9, {2}), ORNET_INNER_PROTOCOL, kWrongKey));
    EXPECT_EQ(log.size(), 2u);
    EXPECT_EQ(bridge.accepted_nonces().size(), 1u);
}

// The record is bounded: a packet older than the bound is no longer
// recognised (the README says so).
TEST(BridgeReplay, PacketOlderThanTheBoundIsNotRecognised) {
    ParametersUpdateTopic parameters("PARAMETERS_UPDATE", -1, 0, false);
    ORNetBridge bridge(&parameters, 4);
    int64_t now = 1000 * 1000000LL;
    bridge.get_guarantor().clock = [&now] { return now; };
    std::vector<std::pair<const RecordingHandler*, Call>> log;
    RecordingHandler handler(bridge, log);
    bridge.set_config(config_for(kUtm));
    net_device::LocalP2PLink<4> link{1, kGroundAddress};
    auto deliver = [&](const Bytes& packet) {
        net_device::Frame frame;
        frame.protocol = ORNET_FRAME_PROTOCOL;
        frame.data = ConstSlice<uint8_t>{packet.data(), packet.size()};
        bridge.on_frame(link.end_a(), frame);
    };
    const Bytes first = ground_peer::peer_seal(kKey, kUtm, kNode, ORNET_INNER_PROTOCOL, guarantor_record(0, 0, 9, {}));
    deliver(first);
    for (uint32_t seq = 1; seq <= 3; ++seq) {
        deliver(ground_peer::peer_seal(kKey, kUtm, kNode, ORNET_INNER_PROTOCOL, guarantor_record(seq, 0, 8, {})));
    }
    deliver(first);
    EXPECT_EQ(log.size(), 4u);
    deliver(ground_peer::peer_seal(kKey, kUtm, kNode, ORNET_INNER_PROTOCOL, guarantor_record(4, 0, 8, {})));
    // Past the guarantor's window, so that only the record could refuse it.
    now += 30 * 1000000LL;
    deliver(first);
    EXPECT_EQ(log.size(), 6u);
}

// A flood of refused packets prints the first line of each kind, then at
// most one a second per kind, which tells how many lines were held back.
TEST_F(BridgeTest, RefusalLinesAreLimitedPerKind) {
    RecordingHandler handler(bridge, log);
    bridge.set_config(config_for(kUtm));
    Bytes tampered = sealed(kUtm, guarantor_record(0, 0, 9, {1, 2, 3}));
    tampered[25] ^= 0x01;
    const Bytes plain = ground_peer::peer_plain(kUtm, kNode, ORNET_INNER_PROTOCOL, guarantor_record(0, 0, 9, {}));
    const Bytes replayed = sealed(kUtm, guarantor_record(0, 0, 9, {}));
    ground_send(replayed);
    const Bytes short_packet{1, 2, 3};
    const std::string tag_line = "ornet_bridge: ERROR handling packet from 0x00C0FFEE: AES-GCM function error";
    const std::string plain_line = "ornet_bridge: ERROR dropping plain packet from 0x00C0FFEE: encryption is on";
    const std::string replay_line =
        "ornet_bridge: ERROR refusing replayed packet from 0x00C0FFEE: its nonce was taken before";
    const std::string short_line =
        "ornet_bridge: ERROR handling packet from 0x00000000: Input buffer is smaller than ORPacket header";

    testing::internal::CaptureStdout();
    for (int i = 0; i < 50; ++i) {
        ground_send(tampered);
        ground_send(plain);
        ground_send(replayed);
        ground_send(short_packet);
        now += 10000;  // half a second in all
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              tag_line + "\n" + plain_line + "\n" + replay_line + "\n" + short_line + "\n");

    now += 500000;
    testing::internal::CaptureStdout();
    ground_send(tampered);
    ground_send(plain);
    ground_send(tampered);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), tag_line + " (49 similar lines not printed)\n" + plain_line +
                                                          " (49 similar lines not printed)\n");
    EXPECT_EQ(log.size(), 1u);
}

struct DropCase {
    const char* name;
    Bytes packet;
    uint8_t frame_protocol;
    std::string line;  // empty: dropped silently
};

TEST_F(BridgeTest, UnusablePacketsAreDropped) {
    RecordingHandler handler(bridge, log);
    bridge.set_config(config_for(kUtm));
    Bytes tampered = sealed(kUtm, guarantor_record(0, 0, 9, {1, 2, 3}));
    tampered[25] ^= 0x01;
    const DropCase cases[] = {
        {"tampered ciphertext", tampered, ORNET_FRAME_PROTOCOL,
         "ornet_bridge: ERROR handling packet from 0x00C0FFEE: AES-GCM function error\n"},
        {"wrong key", sealed(kUtm, guarantor_record(0, 0, 9, {}), ORNET_INNER_PROTOCOL, kWrongKey),
         ORNET_FRAME_PROTOCOL, "ornet_bridge: ERROR handling packet from 0x00C0FFEE: AES-GCM function error\n"},
        {"nine bytes", Bytes{0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 5}, ORNET_FRAME_PROTOCOL,
         "ornet_bridge: ERROR handling packet from 0x12345678: Input buffer is smaller than ORPacket header\n"},
        {"encrypted header only", ground_peer::peer_header(kUtm, kNode, 5, 1), ORNET_FRAME_PROTOCOL,
         "ornet_bridge: ERROR handling packet from 0x00C0FFEE: Packet is smaller than nonce and auth tag\n"},
        {"inner protocol 6", sealed(kUtm, guarantor_record(0, 0, 9, {}), 6), ORNET_FRAME_PROTOCOL, ""},
        {"frame protocol 9", sealed(kUtm, guarantor_record(0, 0, 9, {})), 9, ""},
        {"malformed record", sealed(kUtm, Bytes{0, 0, 0, 0, 0, 9, 100, 0, 0, 0}), ORNET_FRAME_PROTOCOL, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A second apart, so that no line of a kind is held back.
        now += 1000000;
        testing::internal::CaptureStdout();
        ground_send(c.packet, c.frame_protocol);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_TRUE(log.empty());
    }
}

// A frame too short to hold a source address logs address 0 and is read no
// further than its payload (the payload sits at the end of its own heap block,
// so the address sanitizer sees any read past it).
TEST_F(BridgeTest, FrameShorterThanAnAddressLogsAddressZero) {
    for (size_t n : {0u, 1u, 3u}) {
        SCOPED_TRACE(n);
        auto bytes = std::make_unique<uint8_t[]>(n == 0 ? 1 : n);
        for (size_t i = 0; i < n; ++i) {
            bytes[i] = 0xFF;
        }
        net_device::Frame frame;
        frame.protocol = ORNET_FRAME_PROTOCOL;
        frame.data = ConstSlice<uint8_t>{bytes.get(), n};
        now += 1000000;
        testing::internal::CaptureStdout();
        bridge.on_frame(link.end_a(), frame);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "ornet_bridge: ERROR handling packet from 0x00000000: Input buffer is smaller than ORPacket "
                  "header\n");
    }
}

TEST_F(BridgeTest, RecordTooLargeForAPacketIsNotSent) {
    struct SizeCase {
        bool configured;
        size_t record;
        bool sent;
    };
    const SizeCase cases[] = {{false, 536, true}, {false, 537, false}, {true, 512, true}, {true, 513, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        if (c.configured) {
            bridge.set_config(config_for(kUtm));
        }
        ground.frames.clear();
        const Bytes record(c.record, 0x11);
        testing::internal::CaptureStdout();
        bridge.send_message(kUtm, guarantor::NO_STREAM, ORNET_INNER_PROTOCOL,
                            ConstSlice<uint8_t>{record.data(), record.size()});
        const std::string out = testing::internal::GetCapturedStdout();
        pump();
        if (c.sent) {
            EXPECT_EQ(out, "");
            ASSERT_EQ(ground.frames.size(), 1u);
            EXPECT_EQ(ground.frames[0].data.size(), c.record + (c.configured ? 34 : 10));
        } else {
            EXPECT_EQ(out, "ornet_bridge: ERROR sending packet to 0x00C0FFEE: Packet is too big\n");
            EXPECT_TRUE(ground.frames.empty());
        }
    }
}

TEST_F(BridgeTest, HandlersSendOnTheirPeriod) {
    RecordingHandler every_second(bridge, log, 1000000);
    RecordingHandler never(bridge, log, 0);
    // The first call sends whatever the clock says.
    for (long t : {0L, 500000L, 999999L, 1000000L, 1500000L, 2000000L, 2999999L, 3000000L}) {
        bridge.update(t);
    }
    EXPECT_EQ(every_second.sends, (std::vector<long>{0, 1000000, 2000000, 3000000}));
    EXPECT_TRUE(never.sends.empty());
}

TEST_F(BridgeTest, ParameterUpdatesReachHandlers) {
    RecordingHandler first(bridge, log);
    RecordingHandler second(bridge, log);
    // A message published before the first update still gives one call.
    parameters.publish(msgs::autopilot::parameters_update{});
    bridge.update(1);
    EXPECT_EQ(first.parameter_updates, 1);
    EXPECT_EQ(second.parameter_updates, 1);
    bridge.update(2);
    EXPECT_EQ(first.parameter_updates, 1);

    msgs::autopilot::parameters_update saved;
    saved.saved = 1;
    parameters.publish(saved);
    bridge.update(3);
    bridge.update(4);
    EXPECT_EQ(first.parameter_updates, 2);
    EXPECT_EQ(second.parameter_updates, 2);
}

TEST_F(BridgeTest, FirstUpdateCallsHandlersWithoutAnyMessage) {
    RecordingHandler handler(bridge, log);
    bridge.update(1);
    bridge.update(2);
    EXPECT_EQ(handler.parameter_updates, 1);
}

// A bridge built without a topic follows the process's PARAMETERS_UPDATE.
TEST(BridgeParameters, DefaultBridgeReadsTheProcessTopic) {
    ORNetBridge bridge;
    std::vector<std::pair<const RecordingHandler*, Call>> log;
    RecordingHandler handler(bridge, log);
    bridge.update(1);
    bridge.update(2);
    EXPECT_EQ(handler.parameter_updates, 1);
    topics::parameters_update()->publish(msgs::autopilot::parameters_update{});
    bridge.update(3);
    EXPECT_EQ(handler.parameter_updates, 2);
}

TEST_F(BridgeTest, ThirtyThirdHandlerIsRefused) {
    std::vector<std::unique_ptr<RecordingHandler>> handlers;
    for (int i = 0; i < 33; ++i) {
        handlers.push_back(std::make_unique<RecordingHandler>(bridge, log));
    }
    EXPECT_EQ(bridge.handlers().size, 32u);
    EXPECT_TRUE(bridge.handlers().overflow);
    bridge.set_config(config_for(kUtm));
    ground_send(sealed(kUtm, guarantor_record(0, 0, 9, {})));
    EXPECT_EQ(log.size(), 32u);
    EXPECT_TRUE(calls_of(*handlers[32]).empty());
}

// Four devices with decimation 0, 1, 2 and 3, each on a link of its own.
class DecimationTest : public BridgeTest {
protected:
    DecimationTest() {
        const uint8_t decimations[] = {0, 2, 3};
        for (size_t i = 0; i < 3; ++i) {
            links[i] = std::make_unique<net_device::LocalP2PLink<kSlots>>(static_cast<uint8_t>(2 + i), kGroundAddress);
            links[i]->end_b().set_handler(&grounds[i]);
            EXPECT_TRUE(loop.add_entry(&links[i]->end_a()));
            EXPECT_TRUE(loop.add_entry(&links[i]->end_b()));
            EXPECT_TRUE(bridge.add_device({&links[i]->end_a(), decimations[i]}));
        }
        bridge.set_config(config_for(kUtm));
    }

    bool all_extra_links_idle() override {
        for (const auto& l : links) {
            if (l->free_slots() != kSlots) {
                return false;
            }
        }
        return true;
    }

    bool send(uint8_t id, uint8_t tag) {
        const Bytes body{tag};
        return bridge.get_guarantor().send_data(kUtm, 0x500 | id, ORNET_INNER_PROTOCOL, message(id, body));
    }

    // The (id, tag) pairs a ground end received, in order.
    static std::vector<std::pair<uint8_t, uint8_t>> received(const GroundEnd& end) {
        std::vector<std::pair<uint8_t, uint8_t>> out;
        for (const Record& r : end.records()) {
            out.emplace_back(r.id, r.payload.empty() ? 0 : r.payload[0]);
        }
        return out;
    }

    std::unique_ptr<net_device::LocalP2PLink<kSlots>> links[3];
    GroundEnd grounds[3];  // decimation 0, 2, 3; `ground` has decimation 1
};

TEST_F(DecimationTest, FifthDeviceIsRefused) {
    net_device::LocalP2PLink<2> extra{9, 10};
    EXPECT_FALSE(bridge.add_device({&extra.end_a(), 1}));
    EXPECT_FALSE(bridge.add_device({nullptr, 1}));
    EXPECT_EQ(bridge.devices().size, 4u);
}

TEST_F(DecimationTest, EveryNthMessageOfAStreamAndEveryRequest) {
    for (uint8_t i = 1; i <= 6; ++i) {
        ASSERT_TRUE(send(12, i));
    }
    ASSERT_EQ(bridge.get_guarantor().send_request(kUtm, ORNET_INNER_PROTOCOL, message(40, {})), 0);
    ASSERT_EQ(bridge.get_guarantor().send_request(kUtm, ORNET_INNER_PROTOCOL, message(40, {})), 1);
    pump();

    using Got = std::vector<std::pair<uint8_t, uint8_t>>;
    const Got all = {{12, 1}, {12, 2}, {12, 3}, {12, 4}, {12, 5}, {12, 6}, {40, 0}, {40, 0}};
    EXPECT_EQ(received(grounds[0]), all);
    EXPECT_EQ(received(ground), all);
    EXPECT_EQ(received(grounds[1]), (Got{{12, 2}, {12, 4}, {12, 6}, {40, 0}, {40, 0}}));
    EXPECT_EQ(received(grounds[2]), (Got{{12, 3}, {12, 6}, {40, 0}, {40, 0}}));
    // Every device carries the same bytes for one message.
    EXPECT_EQ(grounds[1].frames[0].data, ground.frames[1].data);
    EXPECT_EQ(grounds[1].frames[0].src, 3);
}

TEST_F(DecimationTest, ResponsesAlwaysGoOnEveryDevice) {
    RecordingHandler answers(bridge, log);
    answers.reply = [](const ::msgcodec::MessageInfo&, Slice<uint8_t>& out) { return append_message(out, 41, {}); };
    ground_send(sealed(kUtm, guarantor_record(0, 1, 40, {})));
    ground_send(sealed(kUtm, guarantor_record(1, 1, 40, {})));
    for (const GroundEnd* end : {&ground, &grounds[0], &grounds[1], &grounds[2]}) {
        EXPECT_EQ(end->records().size(), 2u);
    }
}

// Streams keep their counts apart; a 17th stream on a device takes slot 15,
// whose stream then starts counting again.
TEST_F(DecimationTest, SeventeenthStreamTakesTheLastSlot) {
    for (uint8_t id = 1; id <= 17; ++id) {
        ASSERT_TRUE(send(id, 1));
    }
    ASSERT_TRUE(send(2, 2));   // stream 2 kept its slot: sent
    ASSERT_TRUE(send(1, 2));   // stream 1 lost slot 15 to stream 17: counts 1 again
    ASSERT_TRUE(send(1, 3));   // now it is due
    ASSERT_TRUE(send(17, 2));  // stream 17 lost slot 15 to stream 1
    pump();

    using Got = std::vector<std::pair<uint8_t, uint8_t>>;
    EXPECT_EQ(received(grounds[1]), (Got{{2, 2}, {1, 3}}));
    EXPECT_EQ(received(ground).size(), 21u);
}

TEST_F(DecimationTest, ShouldSendCountsPerDevice) {
    // Requests and devices without decimation are always due.
    EXPECT_TRUE(bridge.should_send(guarantor::NO_STREAM, 2));
    EXPECT_TRUE(bridge.should_send(0x501, 0));
    EXPECT_TRUE(bridge.should_send(0x501, 1));
    const bool want_dec2[] = {false, true, false, true};
    const bool want_dec3[] = {false, false, true, false};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(bridge.should_send(0x501, 2), want_dec2[i]) << i;
        EXPECT_EQ(bridge.should_send(0x501, 3), want_dec3[i]) << i;
    }
}

}  // namespace
}  // namespace orvanta::ornet
