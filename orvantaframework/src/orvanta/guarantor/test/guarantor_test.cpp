#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/guarantor/guarantor.h"
#include "orvanta/guarantor/guarantor_sender.h"
#include "orvanta/guarantor/test/guarantor_test_util.h"
#include "orvanta/msgs/autopilot.h"

namespace orvanta::guarantor {
namespace {

using namespace test;

constexpr NodeAddressType kPeer = 7;

// The payload manager's sizing.
using Sized = GuarantorAlloc<8, 64, 128, 512, 4, 4, 20>;

// One guarantor on a fake clock, with every send and callback kept. The clock
// starts well past the duplicate window, as a machine's monotonic clock does.
class GuarantorTest : public ::testing::Test {
protected:
    GuarantorTest() : g(std::make_unique<Sized>(&handler, &sender)) {
        g->clock = [this] { return now; };
        g->set_response_timeout(kTimeout);
    }

    int feed(const Bytes& bytes, NodeAddressType peer = kPeer, uint8_t protocol = kProtocol) {
        return g->handle_frame(peer, protocol, view(bytes));
    }

    Time now = 1000 * kSecond;
    SenderLog sender;
    HandlerLog handler;
    std::unique_ptr<Sized> g;
};

TEST_F(GuarantorTest, ResponseTimeoutSetsTheDuplicateWindow) {
    EXPECT_EQ(g->response_timeout, kTimeout);
    EXPECT_EQ(g->duplicate_window, 10 * kTimeout);
    g->set_response_timeout(20000);
    EXPECT_EQ(g->duplicate_window, 200000);
}

struct FrameCase {
    const char* name;
    Bytes frame;
    int result;
    std::vector<uint8_t> delivered_ids;
};

TEST_F(GuarantorTest, FrameParsing) {
    const Bytes one = record(0, RECORD_DATA, 1, {0xA1});
    const Bytes two = record(0, RECORD_DATA, 2, {0xB1, 0xB2});
    Bytes cut = record(0, RECORD_DATA, 3, {1, 2, 3});
    cut[6] = 10;  // claims 10 payload bytes, holds 3
    Bytes huge = record(0, RECORD_DATA, 3, {});
    huge[6] = huge[7] = huge[8] = huge[9] = 0xFF;  // a size that would wrap a careless sum

    const FrameCase cases[] = {
        {"empty frame", {}, 0, {}},
        {"two records, in order", concat({one, two}), 0, {1, 2}},
        {"seven trailing bytes are ignored", concat({one, Bytes(7, 0)}), 0, {1}},
        {"eight trailing bytes are a cut record", concat({one, Bytes(8, 0)}), -1, {1}},
        {"nine trailing bytes are a cut record", concat({one, Bytes(9, 0)}), -1, {1}},
        {"a size past the end keeps the records before it", concat({one, cut}), -1, {1}},
        {"a size near 4 GiB", concat({one, huge}), -1, {1}},
        {"type 3 is skipped", concat({record(0, 3, 1, {9}), two}), 0, {2}},
        {"type 255 is skipped", concat({record(0, 255, 1, {}), two}), 0, {2}},
        {"an empty message record", record(0, RECORD_DATA, 4, {}), 0, {4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handler.calls.clear();
        g->rx_streams.clear();
        EXPECT_EQ(feed(c.frame), c.result);
        std::vector<uint8_t> ids;
        for (const Call& call : handler.of_kind('d')) {
            ids.push_back(call.id);
        }
        EXPECT_EQ(ids, c.delivered_ids);
    }
}

TEST_F(GuarantorTest, DataMessageReachesTheHandlerWhole) {
    ASSERT_EQ(feed(record(0, RECORD_DATA, 11, {1, 2, 3, 4}), 0x1234, 6), 0);
    const auto calls = handler.of_kind('d');
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].peer, 0x1234u);
    EXPECT_EQ(calls[0].protocol, 6);
    EXPECT_EQ(calls[0].id, 11);
    EXPECT_EQ(calls[0].payload, (Bytes{1, 2, 3, 4}));
    ASSERT_EQ(g->rx_streams.len, 1u);
    EXPECT_EQ(g->rx_streams[0].key, 0x60B);
}

struct Arrival {
    uint32_t seq;
    Time after;  // since the previous arrival
};

struct SequenceCase {
    const char* name;
    Time start;
    std::vector<Arrival> arrivals;
    std::vector<uint32_t> delivered;
    uint32_t skipped;
    uint32_t lost;
};

TEST_F(GuarantorTest, DataSequences) {
    const Time window = 10 * kTimeout;
    const Time t0 = 1000 * kSecond;
    const SequenceCase cases[] = {
        {"in order with one repeat", t0, {{0, 0}, {1, 0}, {2, 0}, {2, 0}, {3, 0}}, {0, 1, 2, 3}, 1, 0},
        {"a gap counts the missing", t0, {{0, 0}, {1, 0}, {5, 0}}, {0, 1, 5}, 0, 3},
        {"a first seq above 1 counts those before it", t0, {{4, 0}}, {4}, 0, 3},
        {"older within the window is a duplicate", t0, {{9, 0}, {7, kSecond}}, {9}, 1, 8},
        {"older exactly at the window is a duplicate", t0, {{9, 0}, {7, window}}, {9}, 1, 8},
        {"older after the window is a restart", t0, {{9, 0}, {7, window + 1}, {8, 0}}, {9, 7, 8}, 0, 8},
        {"a repeat after the window is taken again", t0, {{3, 0}, {3, window + 1}}, {3, 3}, 0, 2},
        {"seq wraps around", t0, {{0xFFFFFFFE, 0}, {0xFFFFFFFF, 0}, {0, 0}, {1, 0}}, {0xFFFFFFFE, 0xFFFFFFFF, 0, 1}, 0,
         0},
        // A new stream starts at seq 0 and time 0: its first seq 0 passes only
        // once the clock has run longer than the window.
        {"first seq 0 before the clock passed the window", window, {{0, 0}, {1, 0}}, {1}, 1, 0},
        {"first seq 0 after the clock passed the window", window + 1, {{0, 0}, {1, 0}}, {0, 1}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g->clear_peers();
        g->rx_streams.clear();
        handler.calls.clear();
        now = c.start;
        for (const Arrival& a : c.arrivals) {
            now += a.after;
            Bytes seq_bytes;
            put_u32(seq_bytes, a.seq);
            ASSERT_EQ(feed(record(a.seq, RECORD_DATA, 1, seq_bytes)), 0);
        }
        std::vector<uint32_t> delivered;
        for (const Call& call : handler.of_kind('d')) {
            ASSERT_EQ(call.payload.size(), 4u);
            delivered.push_back(static_cast<uint32_t>(call.payload[0]) | call.payload[1] << 8 | call.payload[2] << 16 |
                                static_cast<uint32_t>(call.payload[3]) << 24);
        }
        EXPECT_EQ(delivered, c.delivered);
        const PeerStats& stats = *g->get_stats(kPeer);
        EXPECT_EQ(stats.received_data_messages, c.arrivals.size());
        EXPECT_EQ(stats.skipped_data_messages, c.skipped);
        EXPECT_EQ(stats.lost_data_messages, c.lost);
    }
}

TEST_F(GuarantorTest, StreamsAreKeyedByProtocolAndMessageId) {
    ASSERT_EQ(feed(record(0, RECORD_DATA, 11, {}), kPeer, 6), 0);
    ASSERT_EQ(feed(record(1, RECORD_DATA, 11, {}), kPeer, 6), 0);
    // Same id on another protocol is another stream: seq 0 is new there.
    ASSERT_EQ(feed(record(0, RECORD_DATA, 11, {}), kPeer, 5), 0);
    // And another peer has streams of its own.
    ASSERT_EQ(feed(record(0, RECORD_DATA, 11, {}), kPeer + 1, 6), 0);
    EXPECT_EQ(handler.of_kind('d').size(), 4u);
    EXPECT_EQ(g->get_stats(kPeer)->skipped_data_messages, 0u);
    ASSERT_EQ(g->rx_streams.len, 3u);
    EXPECT_EQ(g->rx_streams[0].key, 0x60B);
    EXPECT_EQ(g->rx_streams[1].key, 0x50B);
    EXPECT_EQ(g->rx_streams[2].key, 0x60B);
    EXPECT_NE(g->rx_streams[0].peer, g->rx_streams[2].peer);
}

TEST_F(GuarantorTest, SendDataWritesTheRecordAndAdvancesTheStream) {
    const Bytes payload = {1, 2, 3};
    ASSERT_TRUE(g->send_data(kPeer, 0x60B, 6, message(11, payload)));
    ASSERT_TRUE(g->send_data(kPeer, 0x60B, 6, message(11, payload)));
    ASSERT_TRUE(g->send_data(kPeer, 0x606, 6, message(6, {})));
    ASSERT_EQ(sender.sent.size(), 3u);
    EXPECT_EQ(sender.sent[0].peer, kPeer);
    EXPECT_EQ(sender.sent[0].stream, 0x60B);
    EXPECT_EQ(sender.sent[0].protocol, 6);
    EXPECT_EQ(sender.sent[0].bytes, record(0, RECORD_DATA, 11, payload));
    EXPECT_EQ(sender.sent[1].bytes, record(1, RECORD_DATA, 11, payload));
    EXPECT_EQ(sender.sent[2].bytes, record(0, RECORD_DATA, 6, {}));
    EXPECT_EQ(g->get_stats(kPeer)->sent_data_messages, 3u);
    EXPECT_EQ(g->tx_streams.len, 2u);
}

TEST_F(GuarantorTest, SendDataUsesUpTheSeqOfARecordThatDoesNotFit) {
    // 512 bytes hold the 10 header bytes and 502 payload bytes.
    ASSERT_TRUE(g->send_data(kPeer, 0x60B, 6, message(11, Bytes(502, 0x55))));
    EXPECT_FALSE(g->send_data(kPeer, 0x60B, 6, message(11, Bytes(503, 0x55))));
    ASSERT_TRUE(g->send_data(kPeer, 0x60B, 6, message(11, {})));
    ASSERT_EQ(sender.sent.size(), 2u);
    EXPECT_EQ(sender.sent[0].bytes.size(), 512u);
    EXPECT_EQ(sender.sent[1].bytes, record(2, RECORD_DATA, 11, {}));
    EXPECT_EQ(g->get_stats(kPeer)->sent_data_messages, 2u);
}

TEST_F(GuarantorTest, GeneratedMessagesGoThroughTheirSerialiser) {
    msgs::autopilot::camera_command command;
    command.param0 = 0x01020304;
    command.command = 7;
    ASSERT_TRUE(g->send_data(kPeer, 9 << 8 | msgs::autopilot::camera_command::ID, 9, command));
    ASSERT_EQ(g->send_request(kPeer, 9, command), 0);
    ASSERT_EQ(sender.sent.size(), 2u);
    const Bytes payload = {0x04, 0x03, 0x02, 0x01, 7};
    EXPECT_EQ(sender.sent[0].bytes, record(0, RECORD_DATA, 39, payload));
    EXPECT_EQ(sender.sent[0].stream, 0x927);
    EXPECT_EQ(sender.sent[1].bytes, record(0, RECORD_REQUEST, 39, payload));

    // And what arrives reads back into the structure.
    ASSERT_EQ(feed(sender.sent[0].bytes, kPeer, 9), 0);
    const auto calls = handler.of_kind('d');
    ASSERT_EQ(calls.size(), 1u);
    msgs::autopilot::camera_command back;
    ASSERT_TRUE(::msgcodec::deserialize(message(calls[0].id, calls[0].payload), back));
    EXPECT_EQ(back.param0, 0x01020304u);
    EXPECT_EQ(back.command, 7);
}

TEST(GuarantorPeers, TableFullRefusesNewPeers) {
    SenderLog sender;
    HandlerLog handler;
    GuarantorAlloc<2, 4, 4, 64, 2, 2, 4> g(&handler, &sender);
    const Bytes data = record(5, RECORD_DATA, 1, {});
    EXPECT_EQ(g.handle_frame(1, 6, view(data)), 0);
    EXPECT_EQ(g.handle_frame(2, 6, view(data)), 0);
    EXPECT_EQ(g.handle_frame(3, 6, view(data)), -1);
    EXPECT_TRUE(g.peers.overflow);
    EXPECT_EQ(handler.of_kind('d').size(), 2u);
    EXPECT_EQ(g.get_peer(3), nullptr);
    EXPECT_EQ(g.get_stats(3), nullptr);
    EXPECT_FALSE(g.send_data(3, 0x101, 1, message(1, {})));
    EXPECT_EQ(g.send_request(3, 1, message(1, {})), -1);
    EXPECT_TRUE(sender.sent.empty());

    // Known peers still work, and keep their records.
    Guarantor::PeerInfo* first = g.get_peer(1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->address, 1u);
    EXPECT_EQ(first->stats.received_data_messages, 1u);
    EXPECT_EQ(g.get_peer(1), first);
    ASSERT_EQ(g.peer_addresses.size, 2u);
    EXPECT_EQ(g.peer_addresses[0], 1u);
    EXPECT_EQ(g.peer_addresses[1], 2u);

    g.clear_peers();
    EXPECT_FALSE(g.peers.overflow);
    EXPECT_EQ(g.peer_addresses.size, 0u);
    Guarantor::PeerInfo* fresh = g.get_peer(3);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->stats.received_data_messages, 0u);
    EXPECT_EQ(fresh->next_request_seq, 0u);
}

TEST(GuarantorPeers, GetPeerAddsAnUnknownPeer) {
    SenderLog sender;
    GuarantorAlloc<2, 4, 4, 64, 2, 2, 4> g(nullptr, &sender);
    EXPECT_EQ(g.peers.size, 0u);
    Guarantor::PeerInfo* peer = g.get_peer(0x42);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->address, 0x42u);
    EXPECT_EQ(g.peers.size, 1u);
    // So a send to a peer never heard from goes out.
    EXPECT_TRUE(g.send_data(0x43, 0x101, 1, message(1, {})));
    EXPECT_EQ(sender.sent.size(), 1u);
    EXPECT_EQ(g.peers.size, 2u);
}

TEST(GuarantorStreams, FullTableGivesUpItsLastEntry) {
    Guarantor::PeerInfo peer_a;
    peer_a.address = 1;
    Guarantor::PeerInfo peer_b;
    peer_b.address = 2;
    Guarantor::DataStreamInfo storage[2];
    Slice<Guarantor::DataStreamInfo> table{storage, 0, 2};
    PeerStats stats;

    Guarantor::DataStreamInfo* s1 = Guarantor::get_data_stream(table, peer_a, 0x101, stats);
    ASSERT_NE(s1, nullptr);
    EXPECT_EQ(s1->peer, &peer_a);
    EXPECT_EQ(s1->key, 0x101);
    EXPECT_EQ(s1->last_seq, 0u);
    EXPECT_EQ(s1->last_time, 0);
    s1->last_seq = 17;
    Guarantor::DataStreamInfo* s2 = Guarantor::get_data_stream(table, peer_b, 0x101, stats);
    ASSERT_NE(s2, s1);
    EXPECT_EQ(Guarantor::get_data_stream(table, peer_a, 0x101, stats), s1);
    s2->last_seq = 5;

    Guarantor::DataStreamInfo* s3 = Guarantor::get_data_stream(table, peer_a, 0x102, stats);
    EXPECT_EQ(s3, s2);
    EXPECT_EQ(s3->key, 0x102);
    EXPECT_EQ(s3->peer, &peer_a);
    EXPECT_EQ(s3->last_seq, 0u);
    EXPECT_EQ(stats.data_streams_overwritten, 1u);
    EXPECT_EQ(s1->last_seq, 17u);
    EXPECT_EQ(table.len, 2u);

    Slice<Guarantor::DataStreamInfo> none{storage, 0, 0};
    EXPECT_EQ(Guarantor::get_data_stream(none, peer_a, 0x101, stats), nullptr);
}

TEST(GuarantorStreams, WithoutReceiveStreamsEveryDataMessageIsLost) {
    HandlerLog handler;
    GuarantorAlloc<1, 0, 1, 64, 1, 1, 1> g(&handler, nullptr);
    const Bytes data = record(0, RECORD_DATA, 1, {});
    EXPECT_EQ(g.handle_frame(1, 6, view(data)), 0);
    EXPECT_TRUE(handler.calls.empty());
    EXPECT_EQ(g.get_stats(1)->lost_data_messages, 1u);
}

// ---- requests received ----

TEST_F(GuarantorTest, RequestIsAnsweredWithTheHandlersRecords) {
    handler.reply = [](const msgcodec::MessageInfo&, Slice<uint8_t>& response) {
        const Bytes payload = {0xAC, 0x4B};
        return HandlerLog::echo(message(33, payload), response);
    };
    ASSERT_EQ(feed(record(41, RECORD_REQUEST, 12, {1, 2}), kPeer, 6), 0);
    const auto requests = handler.of_kind('q');
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].id, 12);
    EXPECT_EQ(requests[0].payload, (Bytes{1, 2}));
    ASSERT_EQ(sender.sent.size(), 1u);
    EXPECT_EQ(sender.sent[0].peer, kPeer);
    EXPECT_EQ(sender.sent[0].stream, NO_STREAM);
    EXPECT_EQ(sender.sent[0].protocol, 6);
    EXPECT_EQ(sender.sent[0].bytes, record(41, RECORD_RESPONSE, 33, {0xAC, 0x4B}));
    EXPECT_EQ(g->get_stats(kPeer)->received_requests, 1u);
}

TEST_F(GuarantorTest, HandlerGetsTheRestOfTheSlotBuffer) {
    size_t capacity = 0;
    handler.reply = [&](const msgcodec::MessageInfo&, Slice<uint8_t>& response) {
        capacity = response.capacity;
        EXPECT_EQ(response.len, 0u);
        return true;  // an empty response is still a response
    };
    ASSERT_EQ(feed(record(3, RECORD_REQUEST, 1, {})), 0);
    EXPECT_EQ(capacity, 512u - 5u);
    ASSERT_EQ(sender.sent.size(), 1u);
    EXPECT_EQ(sender.sent[0].bytes, (Bytes{3, 0, 0, 0, RECORD_RESPONSE}));
}

struct RepeatCase {
    Time after;
    bool handled_again;
};

TEST_F(GuarantorTest, RepeatedRequestWithinTheHistoryWindowIsAnsweredFromTheStoredCopy) {
    const RepeatCase cases[] = {
        {2 * kSecond, false},
        {RESPONSE_HISTORY_WINDOW_US, false},
        {RESPONSE_HISTORY_WINDOW_US + 1, true},
        {11 * kSecond, true},
    };
    uint32_t seq = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after);
        handler.calls.clear();
        sender.sent.clear();
        const Bytes request = record(seq, RECORD_REQUEST, 9, {static_cast<uint8_t>(seq)});
        ASSERT_EQ(feed(request), 0);
        ASSERT_EQ(sender.sent.size(), 1u);
        now += c.after;
        ASSERT_EQ(feed(request), 0);
        EXPECT_EQ(handler.of_kind('q').size(), c.handled_again ? 2u : 1u);
        ASSERT_EQ(sender.sent.size(), 2u);
        EXPECT_EQ(sender.sent[1].bytes, sender.sent[0].bytes);
        now += 20 * kSecond;
        ++seq;
    }
    EXPECT_EQ(g->get_stats(kPeer)->response_retransmissions, 2u);
    EXPECT_EQ(g->get_stats(kPeer)->received_requests, 8u);
}

TEST_F(GuarantorTest, RepeatedRequestIsAnsweredAgainOnlyForItsOwnPeer) {
    const Bytes request = record(0, RECORD_REQUEST, 9, {});
    ASSERT_EQ(feed(request, 1), 0);
    ASSERT_EQ(feed(request, 2), 0);
    EXPECT_EQ(handler.of_kind('q').size(), 2u);
    ASSERT_EQ(sender.sent.size(), 2u);
    EXPECT_EQ(sender.sent[0].peer, 1u);
    EXPECT_EQ(sender.sent[1].peer, 2u);
}

TEST_F(GuarantorTest, RepeatAfterItsSlotWasReusedIsNotAnswered) {
    for (uint32_t seq = 0; seq < 5; ++seq) {
        ASSERT_EQ(feed(record(seq, RECORD_REQUEST, 9, {})), 0);
        now += 1000;
    }
    ASSERT_EQ(sender.sent.size(), 5u);
    testing::internal::CaptureStdout();
    ASSERT_EQ(feed(record(0, RECORD_REQUEST, 9, {})), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Guarantor: Found but not in active requests: seq=0, addr=07\n"), std::string::npos) << out;
    EXPECT_EQ(sender.sent.size(), 5u);
    EXPECT_EQ(handler.of_kind('q').size(), 5u);
}

TEST_F(GuarantorTest, RefusedRequestSendsAndRecordsNothing) {
    handler.reply = [](const msgcodec::MessageInfo&, Slice<uint8_t>&) { return false; };
    const Bytes request = record(0, RECORD_REQUEST, 9, {});
    ASSERT_EQ(feed(request), 0);
    EXPECT_TRUE(sender.sent.empty());
    // Not recorded: the repeat reaches the handler again.
    now += kTimeout;
    ASSERT_EQ(feed(request), 0);
    EXPECT_EQ(handler.of_kind('q').size(), 2u);
    EXPECT_TRUE(sender.sent.empty());
    EXPECT_EQ(g->get_stats(kPeer)->response_retransmissions, 0u);
}

TEST_F(GuarantorTest, RefusedRequestLeavesTheStoredResponsesIntact) {
    // Fill all four response slots; seq 0's slot is then the oldest.
    for (uint32_t seq = 0; seq < 4; ++seq) {
        ASSERT_EQ(feed(record(seq, RECORD_REQUEST, 9, {static_cast<uint8_t>(0x10 + seq)})), 0);
        now += 1000;
    }
    const Bytes stored = sender.sent[0].bytes;
    ASSERT_EQ(stored, record(0, RECORD_RESPONSE, 9, {0x10}));

    // A handler that writes half a reply, then refuses.
    handler.reply = [](const msgcodec::MessageInfo&, Slice<uint8_t>& response) {
        const uint8_t junk[] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        response.append(junk, sizeof(junk));
        return false;
    };
    ASSERT_EQ(feed(record(4, RECORD_REQUEST, 9, {0x14})), 0);
    ASSERT_EQ(sender.sent.size(), 4u);

    now += kSecond;
    ASSERT_EQ(feed(record(0, RECORD_REQUEST, 9, {0x10})), 0);
    ASSERT_EQ(sender.sent.size(), 5u);
    EXPECT_EQ(sender.sent[4].bytes, stored);
}

TEST_F(GuarantorTest, LogLinesOfARequestAndItsResponse) {
    now = 123456789;
    testing::internal::CaptureStdout();
    ASSERT_EQ(feed(record(3, RECORD_REQUEST, 9, {}), 0x2A), 0);
    now += 1000;
    ASSERT_EQ(feed(record(3, RECORD_REQUEST, 9, {}), 0x2A), 0);
    const int index = g->send_request(0x2A, 6, message(1, {}));
    ASSERT_EQ(feed(record(0, RECORD_RESPONSE, 1, {}), 0x2A), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(index, 0);
    EXPECT_EQ(out,
              "Guarantor: recv req : seq=3 addr=0x2A now=123456789\n"
              "Guarantor: send resp: seq=3 addr=0x2A now=123456789\n"
              "Guarantor: recv req : seq=3 addr=0x2A now=123457789\n"
              "Guarantor: send resp: seq=3 addr=0x2A now=123457789 req_time=123456789 retransmit\n"
              "Guarantor: send req : seq=0 addr=0x2A\n"
              "Guarantor: recv resp: seq=0 addr=0x2A\n");
}

// ---- requests in order ----

// A node that keeps requests in order, as a handler with states sees it: a
// record {0, key, tag} reads a state (and has no effect), {1, key, value}
// sets it, {2, 0, tag} is an action. Each arrival names what became of it.
enum Outcome {
    TAKEN,           // handed to the handler and answered
    ANSWERED_AGAIN,  // answered from the stored answer
    AFRESH,          // a read handed to the handler again
    REFUSED,         // answered as not carried out
    SILENT,          // neither carried out nor answered (its resend is judged again)
};

struct OrderStep {
    Time at;  // after the case's start
    uint32_t seq;
    Bytes record;
    Outcome outcome;
};

struct OrderCase {
    const char* name;
    std::vector<OrderStep> arrivals;
    std::map<uint8_t, uint8_t> states;  // at the end
};

class GuarantorOrderTest : public GuarantorTest {
protected:
    void SetUp() override {
        g->set_request_order_window(RESPONSE_HISTORY_WINDOW_US);
        handler.reply = [this](const msgcodec::MessageInfo& m, Slice<uint8_t>& out) {
            uint8_t result = 0;
            if (m.size == 3 && m.data[0] == 0) {
                g->answer_afresh();
                result = states.count(m.data[1]) != 0 ? states[m.data[1]] : 0;
            } else if (m.size == 3 && m.data[0] == 1) {
                if (settings.superseded(m.data[1], *g)) {
                    result = 1;
                } else {
                    states[m.data[1]] = m.data[2];
                    settings.note(m.data[1], *g);
                }
            } else if (m.size == 3 && m.data[0] == 2) {
                // An action whose answer is too long to keep with it.
                ++states[0];
                return append_message(out, 10, Bytes(Guarantor::STORED_ANSWER + 4, m.data[2]));
            }
            return append_message(out, 10, {result});
        };
    }

    // Plays each case on a node of its own, `gap` apart.
    void play_each(const std::vector<OrderCase>& cases, Time gap) {
        for (const OrderCase& c : cases) {
            g = std::make_unique<Sized>(&handler, &sender);
            g->clock = [this] { return now; };
            g->set_response_timeout(kTimeout);
            SetUp();
            states.clear();
            settings = SettingOrder<8>{};
            play(c);
            now += gap;
        }
    }

    // Feeds the case's arrivals and checks what became of each.
    void play(const OrderCase& c) {
        SCOPED_TRACE(c.name);
        const Time start = now;
        std::map<std::pair<uint32_t, Bytes>, Bytes> answers;
        for (size_t i = 0; i < c.arrivals.size(); ++i) {
            const OrderStep& a = c.arrivals[i];
            SCOPED_TRACE("arrival " + std::to_string(i) + ": seq=" + std::to_string(a.seq));
            handler.calls.clear();
            sender.sent.clear();
            now = start + a.at;
            testing::internal::CaptureStdout();
            ASSERT_EQ(feed(record(a.seq, RECORD_REQUEST, 9, a.record)), 0);
            const std::string out = testing::internal::GetCapturedStdout();
            const bool handled = handler.of_kind('q').size() == 1;
            const bool refused = handler.of_kind('x').size() == 1;
            // On, whatever this one did, so that a case tells every fault.
            if (sender.sent.size() != (a.outcome == SILENT ? 0u : 1u)) {
                ADD_FAILURE() << sender.sent.size() << " answers\n" << out;
                continue;
            }
            switch (a.outcome) {
                case TAKEN:
                    EXPECT_TRUE(handled) << out;
                    answers[{a.seq, a.record}] = sender.sent[0].bytes;
                    break;
                case AFRESH:
                    EXPECT_TRUE(handled) << out;
                    break;
                case ANSWERED_AGAIN:
                    EXPECT_FALSE(handled || refused) << out;
                    EXPECT_EQ(sender.sent[0].bytes, (answers[{a.seq, a.record}])) << "the first answer";
                    break;
                case REFUSED:
                    EXPECT_TRUE(refused && !handled) << out;
                    EXPECT_EQ(sender.sent[0].bytes, record(a.seq, RECORD_RESPONSE, 9, {0xFF}));
                    break;
                case SILENT:
                    EXPECT_FALSE(handled || refused) << out;
                    break;
            }
        }
        EXPECT_EQ(states, c.states);
    }

    SettingOrder<8> settings;
    std::map<uint8_t, uint8_t> states;
};

Bytes read_of(uint8_t key, uint8_t tag) { return {0, key, tag}; }
Bytes set_of(uint8_t key, uint8_t value) { return {1, key, value}; }

// Numbers from `first` to `last`, reads of key 9 in words of their own.
std::vector<OrderStep> reads(uint32_t first, uint32_t last, Time at, uint8_t tag, Time every = 0) {
    std::vector<OrderStep> out;
    for (uint32_t seq = first; seq <= last; ++seq) {
        out.push_back({at + static_cast<Time>(seq - first) * every, seq, read_of(9, tag), TAKEN});
    }
    return out;
}

std::vector<OrderStep> steps_of(std::initializer_list<std::vector<OrderStep>> parts) {
    std::vector<OrderStep> out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Reordered within the window, requests are taken in any order, however
// many newer ones came meanwhile; held back behind a newer one of their run
// for longer, they are refused with the window's line.
TEST_F(GuarantorOrderTest, RequestsAreTakenInAnyOrderWithinTheWindow) {
    constexpr Time S = kSecond;
    constexpr Time W = RESPONSE_HISTORY_WINDOW_US;
    const std::vector<OrderCase> cases{
        {"reordered within the window", {{0, 6, set_of(1, 6), TAKEN}, {9 * S, 5, set_of(2, 5), TAKEN}}, {{1, 6}, {2, 5}}},
        {"held back past the window",
         steps_of({reads(0, 4, 0, 1), {{0, 6, set_of(1, 6), TAKEN}, {9 * S, 7, set_of(1, 7), TAKEN}},
                   {{W + S, 5, set_of(2, 5), REFUSED}}}),
         {{1, 7}}},
        // A fast requester answered 40 times before the first send of 19
        // came again: it is taken, as it would be after 3.
        {"forty newer ones first",
         steps_of({reads(20, 60, 0, 1, 10000), {{S, 19, set_of(1, 19), TAKEN}}}),
         {{1, 19}}},
        {"numbers wrap",
         {{0, 0xFFFFFFFE, set_of(1, 1), TAKEN},
          {S, 0xFFFFFFFF, set_of(1, 2), TAKEN},
          {2 * S, 1, set_of(1, 3), TAKEN},
          {2 * S + 100000, 0, set_of(2, 4), TAKEN}},
         {{1, 3}, {2, 4}}},
        // The newer one's setting stands: the older one is taken and
        // answered as declined (1).
        {"a setting behind a newer one", {{0, 6, set_of(1, 6), TAKEN}, {S, 5, set_of(1, 5), TAKEN}}, {{1, 6}}},
    };
    play_each(cases, 100 * S);
}

// A copy (the same number and record) is never carried out again: while what
// it did stands it is answered from the stored answer, however many requests
// were answered since; once a newer request set what it set, it is refused;
// a read is read afresh.
TEST_F(GuarantorOrderTest, ACopyIsAnsweredAsWhatItDidStands) {
    constexpr Time S = kSecond;
    std::vector<OrderStep> arrivals{{0, 0, set_of(1, 5), TAKEN}, {0, 1, read_of(1, 0), TAKEN}};
    // 40 other requests answered before the copies come.
    for (uint32_t seq = 2; seq < 42; ++seq) {
        arrivals.push_back({S / 10, seq, set_of(2, static_cast<uint8_t>(seq)), TAKEN});
    }
    arrivals.push_back({S, 0, set_of(1, 5), ANSWERED_AGAIN});
    arrivals.push_back({S, 1, read_of(1, 0), AFRESH});
    arrivals.push_back({20 * S, 0, set_of(1, 5), ANSWERED_AGAIN});
    arrivals.push_back({20 * S, 42, set_of(1, 6), TAKEN});
    arrivals.push_back({21 * S, 0, set_of(1, 5), REFUSED});
    arrivals.push_back({21 * S, 2, set_of(2, 2), REFUSED});
    arrivals.push_back({21 * S, 41, set_of(2, 41), ANSWERED_AGAIN});
    play({"copies", arrivals, {{1, 6}, {2, 41}}});
}

Bytes act_of(uint8_t tag) { return {2, 0, tag}; }

// A copy of an action whose long answer went to the response slots is
// answered from its slot while it is there; once newer long answers have
// taken every slot, it is refused (its answer is no longer kept), never
// carried out again and never left unanswered.
TEST_F(GuarantorOrderTest, ACopyWhoseLongAnswerLeftTheSlotsIsRefused) {
    constexpr Time S = kSecond;
    std::vector<OrderStep> arrivals{{0, 0, act_of(0), TAKEN}, {S, 0, act_of(0), ANSWERED_AGAIN}};
    // As many newer actions as there are response slots.
    for (uint32_t seq = 1; seq <= 4; ++seq) {
        arrivals.push_back({2 * S, seq, act_of(static_cast<uint8_t>(seq)), TAKEN});
    }
    arrivals.push_back({3 * S, 4, act_of(4), ANSWERED_AGAIN});
    arrivals.push_back({3 * S, 0, act_of(0), REFUSED});
    arrivals.push_back({4 * S, 0, act_of(0), REFUSED});
    play({"long answers", arrivals, {{0, 5}}});
}

// The peer's runs as one who holds back sealed copies of its requests (and
// lets a later send through) makes them come, each case a scene.
TEST_F(GuarantorOrderTest, RunsOfThePeer) {
    constexpr Time S = kSecond;
    const uint8_t OLD = 1;
    const uint8_t NEW = 2;
    const std::vector<OrderCase> cases{
        // The peer restarts 5 s later and runs the same start-up: the listing
        // is read afresh, the set that a newer one changed is refused (not
        // carried out again), the one that stands is answered as done.
        {"a restart with the same start-up",
         {{0, 0, read_of(1, OLD), TAKEN},
          {S, 1, set_of(1, 5), TAKEN},
          {2 * S, 2, set_of(1, 6), TAKEN},
          {7 * S, 0, read_of(1, OLD), AFRESH},
          {8 * S, 1, set_of(1, 5), REFUSED},
          {9 * S, 2, set_of(1, 6), ANSWERED_AGAIN},
          {10 * S, 3, read_of(1, OLD), TAKEN},
          {25 * S, 0, read_of(1, OLD), AFRESH},
          {25 * S, 2, set_of(1, 6), ANSWERED_AGAIN}},
         {{1, 6}}},
        // The run before's last set held whole and let through when the
        // restarted peer's numbering reaches it: taken as its own. Its own
        // set under that number, held and let through after its newer one
        // was taken more than the window before, is not taken. (A restart
        // is served once its run before has been quiet for the window.)
        {"a held set of each run under one number",
         steps_of({reads(0, 2, 0, OLD),
               reads(0, 2, 11 * S, NEW),
               {{12 * S, 3, set_of(1, 111), TAKEN}, {13 * S, 4, set_of(1, 133), TAKEN}},
               reads(5, 12, 14 * S, NEW, S),
               {{27 * S, 3, set_of(1, 222), SILENT}, {28 * S, 13, read_of(9, NEW), TAKEN}}}),
         {{1, 133}}},
        // A held set of the run before (its newest), let through while the
        // restarted peer, which began more than the window before, reads in
        // words of its own: not taken.
        {"a held set of the run before",
         steps_of({reads(0, 12, 0, OLD, S / 10),
               {{15 * S, 0, set_of(1, 61), TAKEN}, {15 * S, 1, read_of(9, OLD), AFRESH}},
               reads(2, 4, 16 * S, NEW, 5 * S),
               {{28 * S, 13, set_of(1, 77), SILENT}, {29 * S, 5, read_of(9, NEW), TAKEN}}}),
         {{1, 61}}},
        // The restarted peer repeats its run before's request 1 (a read,
        // read afresh) and goes on under 2, a number its run before went
        // past a window before and left to one on the link: the node cannot
        // tell the two requests under it apart, and refuses both.
        {"a held set of the run before under a number the restarted peer asks",
         steps_of({{{0, 0, read_of(9, OLD), TAKEN}, {0, 1, read_of(1, OLD), TAKEN}},
                   reads(3, 6, S, OLD, S / 10),
                   {{13 * S, 0, set_of(1, 6), TAKEN},
                    {13 * S, 1, read_of(1, OLD), AFRESH},
                    {13 * S, 2, read_of(9, NEW), REFUSED},
                    {13 * S + 100000, 2, set_of(1, 2), REFUSED},
                    {14 * S, 3, read_of(9, NEW), TAKEN}}}),
         {{1, 6}}},
        // The same with the held set first: it is not taken as the
        // restarted peer's.
        {"a held set of the run before under a number the restarted peer asks, first",
         steps_of({{{0, 0, read_of(9, OLD), TAKEN}, {0, 1, read_of(1, OLD), TAKEN}},
                   reads(3, 6, S, OLD, S / 10),
                   {{13 * S, 0, set_of(1, 6), TAKEN},
                    {13 * S, 1, read_of(1, OLD), AFRESH},
                    {13 * S + 10, 2, set_of(1, 2), REFUSED},
                    {13 * S + 100000, 2, read_of(9, NEW), REFUSED},
                    {14 * S, 3, read_of(9, NEW), TAKEN}}}),
         {{1, 6}}},
        // A held copy of request 0 and every send of a set the peer saw
        // fail, let through 12 s later: nothing is carried out, and the
        // peer's next requests are taken at once.
        {"a held copy of request 0 and a set the peer saw fail",
         {{0, 0, read_of(1, OLD), TAKEN},
          {S, 2, set_of(1, 2), TAKEN},
          {13 * S, 0, read_of(1, OLD), AFRESH},
          {13 * S, 1, set_of(1, 1), REFUSED},
          {14 * S, 3, set_of(2, 3), TAKEN}},
         {{1, 2}, {2, 3}}},
        // A held set behind a newer one of its run, a window and more late.
        {"a held set behind a newer one",
         steps_of({reads(0, 4, 0, OLD), {{S, 6, set_of(1, 6), TAKEN}}, reads(7, 9, 2 * S, OLD),
               {{13 * S, 5, set_of(1, 5), REFUSED}}}),
         {{1, 6}}},
        // A restarted peer in words of its own waits while its run before
        // asked, and once that run has been quiet for the window is served
        // from the first request that comes (its request 1, come before its
        // 0), the others in flight beside it too.
        {"a restart in words of its own",
         steps_of({reads(0, 9, 0, OLD, 3 * S),
               {{30 * S, 1, set_of(1, 1), SILENT},
                {30 * S + 300000, 0, set_of(2, 2), SILENT},
                {38 * S, 1, set_of(1, 1), TAKEN},
                {38 * S + 300000, 0, set_of(2, 2), TAKEN},
                {38 * S + 500000, 1, set_of(1, 1), ANSWERED_AGAIN},
                {39 * S, 2, set_of(1, 3), TAKEN}}}),
         {{1, 3}, {2, 2}}},
        // Six restarts in a row, each once the run before has been quiet for
        // the window, take the first numbers again (more runs than a number
        // keeps records of): the seventh run is served from its first
        // request.
        {"six restarts in a row",
         steps_of({reads(0, 2, 0, 10), reads(0, 2, 11 * S, 11), reads(0, 2, 22 * S, 12), reads(0, 2, 33 * S, 13),
                   reads(0, 2, 44 * S, 14), reads(0, 2, 55 * S, 15), reads(0, 3, 66 * S, 16, S / 10)}),
         {}},
        // A node that starts afresh takes what it hears first; a request
        // below it by more than the peer keeps in flight is not taken.
        {"a node that started afresh",
         {{0, 40, set_of(1, 40), TAKEN},
          {S, 41, set_of(1, 41), TAKEN},
          {2 * S, 38, set_of(2, 38), TAKEN},
          {3 * S, 30, set_of(2, 30), SILENT},
          {20 * S, 39, set_of(2, 39), REFUSED}},
         {{1, 41}, {2, 38}}},
    };
    play_each(cases, 1000 * S);
}

// The node remembers the requests it took under a number as long as the
// memory has room for it (a number shares its place with those the memory's
// length apart, four at most): a copy of one taken farther back is no longer
// known; where its run went past it a window before, it is refused.
TEST_F(GuarantorTest, ACopyOlderThanTheMemoryIsNoLongerKnown) {
    g->set_request_order_window(RESPONSE_HISTORY_WINDOW_US, 16);
    testing::internal::CaptureStdout();
    // Number 10's place is used again by more numbers than it keeps.
    const uint32_t last = static_cast<uint32_t>(16 * (Guarantor::ORDER_WAYS + 2));
    for (uint32_t seq = 0; seq <= last; ++seq) {
        ASSERT_EQ(feed(record(seq, RECORD_REQUEST, 9, {static_cast<uint8_t>(seq)})), 0);
    }
    now += 5 * kSecond;
    ASSERT_EQ(feed(record(last + 1, RECORD_REQUEST, 9, {static_cast<uint8_t>(last + 1)})), 0);
    now += 15 * kSecond;
    ASSERT_EQ(feed(record(last - 5, RECORD_REQUEST, 9, {static_cast<uint8_t>(last - 5)})), 0);
    ASSERT_EQ(feed(record(10, RECORD_REQUEST, 9, {10})), 0);
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(handler.of_kind('q').size(), last + 2) << "the one 5 below the last is a copy; 10 is no longer known";
    EXPECT_EQ(handler.of_kind('x').size(), 1u) << "10 lies behind newer ones of its run taken long before";
}

// Each refusal names its reason in a line of its own kind.
TEST_F(GuarantorTest, RefusalLinesNameTheirReason) {
    g->set_request_order_window(RESPONSE_HISTORY_WINDOW_US);
    SettingOrder<4> settings;
    handler.reply = [&](const msgcodec::MessageInfo& m, Slice<uint8_t>& out) {
        settings.note(m.data[0], *g);
        return append_message(out, 10, {0});
    };
    const Time start = now;
    // Request 4 never comes in time; 2 and 3 set the same.
    for (uint32_t seq : {0u, 1u, 2u, 3u, 5u, 6u}) {
        ASSERT_EQ(feed(record(seq, RECORD_REQUEST, 9, {static_cast<uint8_t>(seq == 3 ? 2 : seq)})), 0);
    }
    now = start + 12 * kSecond;
    testing::internal::CaptureStdout();
    ASSERT_EQ(feed(record(2, RECORD_REQUEST, 9, {2})), 0);
    ASSERT_EQ(feed(record(4, RECORD_REQUEST, 9, {4})), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Guarantor: ERROR refusing copy of request seq=2 addr=0x07: what it did 12.0 s before no "
                       "longer stands\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Guarantor: ERROR refusing held-back request seq=4 addr=0x07: request seq=6 was taken "
                       "12.0 s before\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(handler.of_kind('x').size(), 2u) << out;
}

// A state-setting handler keeps the place of the request that set each state
// last: a request the order lets through behind a newer one of its run
// leaves what the newer one set, and sets what no newer one did; a run the
// peer starts afresh sets again. Each arrival is {seq, key, value}.
TEST_F(GuarantorTest, AStateEndsAsTheNewestRequestAsks) {
    g->set_request_order_window(RESPONSE_HISTORY_WINDOW_US);
    EXPECT_EQ(g->request_place().run, 0u) << "outside a request";
    SettingOrder<4> settings;
    std::map<uint8_t, uint8_t> states;
    std::vector<Guarantor::RequestPlace> places;
    handler.reply = [&](const msgcodec::MessageInfo& m, Slice<uint8_t>& out) {
        places.push_back(g->request_place());
        if (!settings.superseded(m.data[0], *g)) {
            states[m.data[0]] = m.data[1];
            settings.note(m.data[0], *g);
        }
        return append_message(out, 10, {0});
    };
    struct Arrival {
        uint32_t seq;
        uint8_t key;
        uint8_t value;
        std::map<uint8_t, uint8_t> after;
        Time after_quiet = kSecond;
    };
    const Arrival arrivals[] = {
        {6, 1, 60, {{1, 60}}},
        {5, 1, 50, {{1, 60}}},            // behind 6, which set it
        {4, 2, 40, {{1, 60}, {2, 40}}},   // behind 6, which did not set it
        {7, 2, 70, {{1, 60}, {2, 70}}},
        // The peer started afresh (a restart is served once its run before
        // has been quiet for the window).
        {0, 1, 9, {{1, 9}, {2, 70}}, RESPONSE_HISTORY_WINDOW_US + kSecond},
    };
    for (const Arrival& a : arrivals) {
        SCOPED_TRACE(a.seq);
        now += a.after_quiet;
        testing::internal::CaptureStdout();
        ASSERT_EQ(feed(record(a.seq, RECORD_REQUEST, 9, {a.key, a.value})), 0);
        (void)testing::internal::GetCapturedStdout();
        EXPECT_EQ(states, a.after);
    }
    ASSERT_EQ(places.size(), 5u);
    EXPECT_TRUE(places[1].before(places[0]));
    EXPECT_FALSE(places[0].before(places[1]));
    EXPECT_FALSE(places[4].before(places[3])) << "another run: no order between them";
    EXPECT_EQ(g->request_place().run, 0u) << "outside a request";
}

// A handler that cannot answer at once defers its answer: repeats wait for it
// without reaching the handler, and once sent it answers them like any other.
TEST_F(GuarantorTest, ADeferredAnswerIsSentLaterAndAnswersRepeats) {
    Guarantor::DeferredResponse deferred;
    handler.reply = [&](const msgcodec::MessageInfo&, Slice<uint8_t>&) {
        deferred = g->defer_response();
        return true;
    };
    EXPECT_FALSE(g->defer_response().valid) << "outside a request";
    ASSERT_EQ(feed(record(5, RECORD_REQUEST, 9, {1})), 0);
    ASSERT_TRUE(deferred.valid);
    EXPECT_EQ(deferred.seq, 5u);
    EXPECT_EQ(deferred.peer, kPeer);
    EXPECT_TRUE(sender.sent.empty());
    now += kTimeout;
    ASSERT_EQ(feed(record(5, RECORD_REQUEST, 9, {1})), 0);
    EXPECT_TRUE(sender.sent.empty());
    EXPECT_EQ(handler.of_kind('q').size(), 1u);

    const Bytes answer = message_record(10, {0});
    EXPECT_FALSE(g->send_deferred_response(Guarantor::DeferredResponse{}, view(answer)));
    EXPECT_FALSE(g->send_deferred_response(deferred, view(Bytes(600, 0)))) << "larger than a response slot";
    ASSERT_TRUE(g->send_deferred_response(deferred, view(answer)));
    ASSERT_EQ(sender.sent.size(), 1u);
    EXPECT_EQ(sender.sent[0].bytes, record(5, RECORD_RESPONSE, 10, {0}));
    EXPECT_EQ(sender.sent[0].peer, kPeer);
    EXPECT_EQ(sender.sent[0].protocol, kProtocol);
    now += kTimeout;
    ASSERT_EQ(feed(record(5, RECORD_REQUEST, 9, {1})), 0);
    ASSERT_EQ(sender.sent.size(), 2u);
    EXPECT_EQ(sender.sent[1].bytes, sender.sent[0].bytes);
    EXPECT_EQ(handler.of_kind('q').size(), 1u);
}

// ---- own requests ----

TEST_F(GuarantorTest, SendRequestWritesTheRecordAndTakesASlot) {
    EXPECT_EQ(g->send_request(kPeer, 6, message(12, {5})), 0);
    EXPECT_EQ(g->send_request(kPeer, 6, message(12, {6})), 1);
    EXPECT_EQ(g->send_request(kPeer + 1, 8, message(3, {})), 2);
    ASSERT_EQ(sender.sent.size(), 3u);
    EXPECT_EQ(sender.sent[0].bytes, record(0, RECORD_REQUEST, 12, {5}));
    EXPECT_EQ(sender.sent[1].bytes, record(1, RECORD_REQUEST, 12, {6}));
    // Request seqs count per peer.
    EXPECT_EQ(sender.sent[2].bytes, record(0, RECORD_REQUEST, 3, {}));
    EXPECT_EQ(sender.sent[2].protocol, 8);
    EXPECT_EQ(sender.sent[2].stream, NO_STREAM);
    const Guarantor::PendingRequest& p = g->pending_requests[1];
    EXPECT_EQ(p.active, 1u);
    EXPECT_EQ(p.seq, 1u);
    EXPECT_EQ(p.retries, 0);
    EXPECT_EQ(p.protocol, 6);
    EXPECT_EQ(p.last_send_time, now);
    EXPECT_EQ(g->get_stats(kPeer)->sent_requests, 2u);
}

TEST_F(GuarantorTest, SendRequestRefusals) {
    // Too large for its 512-byte slot: nothing sent, no seq used, slot free.
    EXPECT_EQ(g->send_request(kPeer, 6, message(12, Bytes(503, 0))), -1);
    EXPECT_TRUE(sender.sent.empty());
    EXPECT_EQ(g->get_peer(kPeer)->next_request_seq, 0u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(g->send_request(kPeer, 6, message(12, Bytes(502, 0))), i);
    }
    EXPECT_EQ(g->send_request(kPeer, 6, message(12, {})), -1);
    EXPECT_EQ(sender.sent.size(), 4u);
    EXPECT_EQ(g->get_stats(kPeer)->sent_requests, 4u);
}

TEST_F(GuarantorTest, ResponseAnswersItsPendingRequest) {
    ASSERT_EQ(g->send_request(kPeer, 6, message(12, {})), 0);
    ASSERT_EQ(g->send_request(kPeer, 6, message(12, {})), 1);
    // Wrong seq, wrong peer: nobody waits for these.
    ASSERT_EQ(feed(record(5, RECORD_RESPONSE, 13, {})), 0);
    ASSERT_EQ(feed(record(1, RECORD_RESPONSE, 13, {}), kPeer + 1), 0);
    EXPECT_TRUE(handler.of_kind('r').empty());

    ASSERT_EQ(feed(record(1, RECORD_RESPONSE, 13, {0x77}), kPeer, 6), 0);
    auto responses = handler.of_kind('r');
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].peer, kPeer);
    EXPECT_EQ(responses[0].index, 1);
    EXPECT_EQ(responses[0].protocol, 6);
    EXPECT_EQ(responses[0].id, 13);
    EXPECT_EQ(responses[0].payload, (Bytes{0x77}));
    EXPECT_EQ(g->pending_requests[1].active, 0u);
    EXPECT_EQ(g->pending_requests[0].active, 1u);

    // A second copy of the response finds nothing waiting.
    ASSERT_EQ(feed(record(1, RECORD_RESPONSE, 13, {0x77}), kPeer, 6), 0);
    EXPECT_EQ(handler.of_kind('r').size(), 1u);

    // The answered request is not resent; the other one is.
    sender.sent.clear();
    now += kTimeout + 1;
    g->update();
    ASSERT_EQ(sender.sent.size(), 1u);
    EXPECT_EQ(sender.sent[0].bytes, record(0, RECORD_REQUEST, 12, {}));
}

TEST_F(GuarantorTest, UnansweredRequestIsResentFiveTimesThenFails) {
    const Time t0 = now;
    ASSERT_EQ(g->send_request(kPeer, 6, message(12, {1})), 0);
    const Bytes request = sender.sent[0].bytes;
    sender.sent.clear();

    // The loop turns every millisecond; a resend is due once more than the
    // timeout has passed since the last send.
    std::vector<Time> resends;
    Time failed_at = 0;
    for (now = t0; now <= t0 + 4 * kSecond; now += 1000) {
        const size_t before = sender.sent.size();
        g->update();
        if (sender.sent.size() != before) {
            resends.push_back(now - t0);
        }
        if (failed_at == 0 && !handler.of_kind('f').empty()) {
            failed_at = now - t0;
        }
    }
    EXPECT_EQ(resends, (std::vector<Time>{501000, 1002000, 1503000, 2004000, 2505000}));
    EXPECT_EQ(failed_at, 3006000);
    for (const Sent& s : sender.sent) {
        EXPECT_EQ(s.bytes, request);  // the stored bytes, not a rebuilt record
        EXPECT_EQ(s.stream, NO_STREAM);
        EXPECT_EQ(s.protocol, 6);
    }
    const auto failures = handler.of_kind('f');
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].index, 0);
    EXPECT_EQ(g->pending_requests[0].active, 0u);
    const PeerStats& stats = *g->get_stats(kPeer);
    EXPECT_EQ(stats.sent_requests, 1u);
    EXPECT_EQ(stats.request_retransmissions, 5u);
    EXPECT_EQ(stats.failed_requests, 1u);
    // The slot is free again.
    EXPECT_EQ(g->send_request(kPeer, 6, message(12, {})), 0);
}

TEST_F(GuarantorTest, ResendLogLine) {
    ASSERT_EQ(g->send_request(0x31, 6, message(12, {})), 0);
    now += kTimeout + 1;
    testing::internal::CaptureStdout();
    g->update();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Guarantor: send req : seq=0 addr=0x31 retries=1\n");
}

// ---- two guarantors on a wire that a table tampers with ----

// Carries records between two guarantors through queues, so that nothing is
// handled inside the send that caused it. A script can drop, duplicate or
// hold back the n-th record that A sends.
enum class Tamper { Pass, Drop, Duplicate, HoldBack };

class Wire {
public:
    class End : public MessageSender {
    public:
        End(Wire& wire, bool from_a) : _wire(wire), _from_a(from_a) {}
        void send_message(NodeAddressType, StreamID, uint8_t protocol, const ConstSlice<uint8_t>& bytes) override {
            _wire.carry(_from_a, protocol, Bytes(bytes.begin(), bytes.end()));
        }

    private:
        Wire& _wire;
        bool _from_a;
    };

    struct Packet {
        bool to_b;
        uint8_t protocol;
        Bytes bytes;
    };

    void carry(bool from_a, uint8_t protocol, Bytes bytes) {
        Tamper t = Tamper::Pass;
        if (from_a && sent_by_a < script.size()) {
            t = script[sent_by_a];
        }
        if (from_a) {
            ++sent_by_a;
        }
        const Packet p{from_a, protocol, std::move(bytes)};
        switch (t) {
            case Tamper::Pass:
                queue.push_back(p);
                break;
            case Tamper::Drop:
                break;
            case Tamper::Duplicate:
                queue.push_back(p);
                queue.push_back(p);
                break;
            case Tamper::HoldBack:
                held.push_back(p);
                return;
        }
        // A held record goes out right behind the next one: the two swap.
        if (t != Tamper::HoldBack && !held.empty()) {
            queue.insert(queue.end(), held.begin(), held.end());
            held.clear();
        }
    }

    void pump(Guarantor& a, Guarantor& b, NodeAddressType address_a, NodeAddressType address_b) {
        while (!queue.empty()) {
            const Packet p = queue.front();
            queue.pop_front();
            if (p.to_b) {
                b.handle_frame(address_a, p.protocol, view(p.bytes));
            } else {
                a.handle_frame(address_b, p.protocol, view(p.bytes));
            }
        }
    }

    std::vector<Tamper> script;
    size_t sent_by_a = 0;
    std::deque<Packet> queue;
    std::vector<Packet> held;
};

// Two guarantors joined by a Wire, a at address 1 and b at address 2, on one
// fake clock.
struct Pair {
    Pair() {
        a->clock = b->clock = [this] { return now; };
        a->set_response_timeout(kTimeout);
        b->set_response_timeout(kTimeout);
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;

    void pump() { wire.pump(*a, *b, 1, 2); }

    Wire wire;
    Wire::End to_b{wire, true};
    Wire::End to_a{wire, false};
    HandlerLog handler_a;
    HandlerLog handler_b;
    std::unique_ptr<Sized> a = std::make_unique<Sized>(&handler_a, &to_b);
    std::unique_ptr<Sized> b = std::make_unique<Sized>(&handler_b, &to_a);
    Time now = 1000 * kSecond;
};

struct TamperCase {
    const char* name;
    std::vector<Tamper> script;
    std::vector<uint8_t> delivered;
    uint32_t skipped;
    uint32_t lost;
};

TEST(GuarantorPair, StreamSurvivesLossDuplicationAndReordering) {
    using T = Tamper;
    const TamperCase cases[] = {
        {"clean", {}, {0, 1, 2, 3, 4, 5}, 0, 0},
        {"one lost", {T::Pass, T::Pass, T::Drop}, {0, 1, 3, 4, 5}, 0, 1},
        {"two lost in a row", {T::Pass, T::Drop, T::Drop}, {0, 3, 4, 5}, 0, 2},
        {"the first lost", {T::Drop}, {1, 2, 3, 4, 5}, 0, 0},
        {"the last lost", {T::Pass, T::Pass, T::Pass, T::Pass, T::Pass, T::Drop}, {0, 1, 2, 3, 4}, 0, 0},
        {"one duplicated", {T::Pass, T::Duplicate}, {0, 1, 2, 3, 4, 5}, 1, 0},
        {"every one duplicated", std::vector<T>(6, T::Duplicate), {0, 1, 2, 3, 4, 5}, 6, 0},
        {"two swapped", {T::Pass, T::Pass, T::HoldBack}, {0, 1, 3, 4, 5}, 1, 1},
        {"swapped and duplicated", {T::HoldBack, T::Duplicate}, {1, 2, 3, 4, 5}, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        pair.wire.script = c.script;

        for (uint8_t i = 0; i < 6; ++i) {
            ASSERT_TRUE(pair.a->send_data(2, 0x60B, 6, message(11, {i})));
            pair.now += 1000;
        }
        pair.pump();

        std::vector<uint8_t> delivered;
        for (const Call& call : pair.handler_b.of_kind('d')) {
            delivered.push_back(call.payload[0]);
            EXPECT_EQ(call.peer, 1u);
            EXPECT_EQ(call.protocol, 6);
        }
        EXPECT_EQ(delivered, c.delivered);
        EXPECT_EQ(pair.a->get_stats(2)->sent_data_messages, 6u);
        EXPECT_EQ(pair.b->get_stats(1)->skipped_data_messages, c.skipped);
        EXPECT_EQ(pair.b->get_stats(1)->lost_data_messages, c.lost);
    }
}

TEST(GuarantorPair, RefusedRequestIsResentUntilTheHandlerAnswers) {
    Pair pair;

    int refusals = 2;
    pair.handler_b.reply = [&](const msgcodec::MessageInfo& m, Slice<uint8_t>& response) {
        return refusals-- <= 0 && HandlerLog::echo(m, response);
    };
    ASSERT_EQ(pair.a->send_request(2, 6, message(20, {0x99})), 0);
    pair.pump();
    for (int turn = 0; turn < 10 && pair.handler_a.of_kind('r').empty(); ++turn) {
        pair.now += kTimeout + 1;
        pair.a->update();
        pair.pump();
    }
    EXPECT_EQ(pair.handler_b.of_kind('q').size(), 3u);
    const auto responses = pair.handler_a.of_kind('r');
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].index, 0);
    EXPECT_EQ(responses[0].id, 20);
    EXPECT_EQ(responses[0].payload, (Bytes{0x99}));
    EXPECT_TRUE(pair.handler_a.of_kind('f').empty());
    EXPECT_EQ(pair.a->get_stats(2)->request_retransmissions, 2u);
}

TEST(GuarantorPair, LostResponseIsAnsweredFromTheStoredCopy) {
    Pair pair;

    ASSERT_EQ(pair.a->send_request(2, 6, message(20, {1})), 0);
    pair.pump();
    ASSERT_EQ(pair.handler_a.of_kind('r').size(), 1u);
    // The next request's response is lost on its way back.
    ASSERT_EQ(pair.a->send_request(2, 6, message(20, {2})), 0);
    ASSERT_EQ(pair.wire.queue.size(), 1u);
    const Wire::Packet request = pair.wire.queue.front();
    pair.wire.queue.clear();
    pair.b->handle_frame(1, request.protocol, view(request.bytes));
    pair.wire.queue.clear();

    pair.now += kTimeout + 1;
    pair.a->update();
    pair.pump();
    EXPECT_EQ(pair.handler_b.of_kind('q').size(), 2u) << "the resend is not handed to the handler";
    const auto responses = pair.handler_a.of_kind('r');
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[1].payload, (Bytes{2}));
    EXPECT_EQ(pair.b->get_stats(1)->response_retransmissions, 1u);
}

// ---- the frame sender ----

// A device that keeps frames as given, like the UDP, serial and CAN devices,
// which send the source byte unchanged.
class FrameLog : public net_device::NetDevice {
public:
    using NetDevice::NetDevice;
    bool is_fd_set(fd_set*) override { return false; }
    void register_fd(fd_set*, fd_set*, fd_set*) override {}
    void on_event(uint8_t) override {}
    int send_raw(const net_device::Frame& frame) override {
        frames.push_back({frame.protocol, frame.src, frame.dst, Bytes(frame.data.begin(), frame.data.end())});
        return result;
    }
    struct Kept {
        uint8_t protocol, src, dst;
        Bytes bytes;
    };
    std::vector<Kept> frames;
    int result = 0;
};

TEST(GuarantorSender, SendsOneFrameFromTheDeviceToThePeersLowByte) {
    FrameLog device(50);
    util::GuarantorSender sender(&device);
    const Bytes bytes = record(1, RECORD_DATA, 2, {3});
    sender.send_message(0x1234, 0x60B, 6, view(bytes));
    device.result = -1;  // a refusal is not reported, and not retried
    sender.send_message(0x01, NO_STREAM, 9, view(bytes));
    ASSERT_EQ(device.frames.size(), 2u);
    EXPECT_EQ(device.frames[0].protocol, 6);
    EXPECT_EQ(device.frames[0].src, 50);
    EXPECT_EQ(device.frames[0].dst, 0x34);
    EXPECT_EQ(device.frames[0].bytes, bytes);
    EXPECT_EQ(device.frames[1].protocol, 9);
    EXPECT_EQ(device.frames[1].dst, 0x01);
}

}  // namespace
}  // namespace orvanta::guarantor
