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

struct OrderArrival {
    Time at;  // after the case's start
    uint32_t seq;
    bool taken;  // reached the handler and was answered
};

struct OrderCase {
    const char* name;
    Time window;
    std::vector<OrderArrival> arrivals;
};

// With a request order window, a request that is not newer than one taken
// longer ago than the window was held back on its way (or is a late copy):
// refused, nothing sent. Within the window requests may come in any order.
TEST_F(GuarantorTest, RequestsOlderThanOneTakenBeforeTheWindowAreRefused) {
    constexpr Time W = RESPONSE_HISTORY_WINDOW_US;
    // Sixteen newer requests, 20 to 35 (or seventeen, 20 to 36), at once.
    auto burst = [](uint32_t last) {
        std::vector<OrderArrival> arrivals;
        for (uint32_t seq = 20; seq <= last; ++seq) {
            arrivals.push_back({0, seq, true});
        }
        return arrivals;
    };
    auto then = [](std::vector<OrderArrival> arrivals, OrderArrival last) {
        arrivals.push_back(last);
        return arrivals;
    };
    const OrderCase cases[] = {
        {"held back past the window", W, {{0, 6, true}, {12 * kSecond, 5, false}}},
        {"reordered within the window", W, {{0, 6, true}, {9 * kSecond, 5, true}}},
        {"the window's edge", W, {{0, 6, true}, {W, 5, true}, {W + 1, 4, false}}},
        // Newer requests since then do not make it new again.
        {"overtaken long ago",
         W,
         {{0, 6, true}, {5 * kSecond, 7, true}, {9 * kSecond, 8, true}, {12 * kSecond, 5, false}}},
        {"a late copy of a taken request", W, {{0, 6, true}, {11 * kSecond, 6, false}, {12 * kSecond, 7, true}}},
        {"0 starts the numbering again", W, {{0, 40, true}, {20 * kSecond, 0, true}, {21 * kSecond, 1, true}}},
        {"numbers wrap",
         W,
         {{0, 0xFFFFFFFE, true}, {kSecond, 0xFFFFFFFF, true}, {2 * kSecond, 1, true}, {15 * kSecond, 0xFFFFFFFF, false},
          {15 * kSecond, 2, true}}},
        {"sixteen newer requests within the window", W, then(burst(35), {kSecond, 19, true})},
        {"seventeen newer requests within the window", W, then(burst(36), {kSecond, 19, false})},
        {"without a window, any order", 0, {{0, 6, true}, {12 * kSecond, 5, true}, {30 * kSecond, 6, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g = std::make_unique<Sized>(&handler, &sender);
        g->clock = [this] { return now; };
        g->set_response_timeout(kTimeout);
        g->set_request_order_window(c.window);
        const Time start = now;
        for (const OrderArrival& arrival : c.arrivals) {
            SCOPED_TRACE(arrival.seq);
            handler.calls.clear();
            sender.sent.clear();
            now = start + arrival.at;
            testing::internal::CaptureStdout();
            ASSERT_EQ(feed(record(arrival.seq, RECORD_REQUEST, 9, {})), 0);
            (void)testing::internal::GetCapturedStdout();
            EXPECT_EQ(handler.of_kind('q').size(), arrival.taken ? 1u : 0u);
            EXPECT_EQ(sender.sent.size(), arrival.taken ? 1u : 0u);
        }
        now = start + 100 * kSecond;
    }
}

// A repeat within the window is still answered from its stored copy, even
// behind newer requests; the refusal is one line, limited like every line
// that outside input causes.
TEST_F(GuarantorTest, HeldBackRequestRefusalAndRepeatsWithinTheWindow) {
    g->set_request_order_window(RESPONSE_HISTORY_WINDOW_US);
    ASSERT_EQ(feed(record(6, RECORD_REQUEST, 9, {6})), 0);
    now += kSecond;
    ASSERT_EQ(feed(record(7, RECORD_REQUEST, 9, {7})), 0);
    now += kSecond;
    ASSERT_EQ(feed(record(6, RECORD_REQUEST, 9, {6})), 0);
    ASSERT_EQ(sender.sent.size(), 3u);
    EXPECT_EQ(sender.sent[2].bytes, sender.sent[0].bytes);
    EXPECT_EQ(handler.of_kind('q').size(), 2u);

    now = 1000 * kSecond + 12 * kSecond + 300000;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(feed(record(5, RECORD_REQUEST, 9, {5})), 0);
    }
    // Another peer's numbers are its own.
    ASSERT_EQ(feed(record(5, RECORD_REQUEST, 9, {5}), 0x2A), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string line =
        "Guarantor: ERROR refusing held-back request seq=5 addr=0x07: request seq=7 was taken 11.3 s before\n";
    const size_t at = out.find(line);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find("ERROR", at + line.size()), std::string::npos) << "one line a second: " << out;
    EXPECT_EQ(handler.of_kind('q').size(), 3u);
    EXPECT_EQ(sender.sent.size(), 4u);
    EXPECT_EQ(sender.sent[3].peer, 0x2Au);
}

// A peer's numbering across its restarts, as an attacker who holds back
// sealed copies of its requests (and lets a later send through) sees it:
// each arrival names its number, its record (one payload byte) and what
// became of it.
enum Outcome { TAKEN, ANSWERED_AGAIN, REFUSED };

struct RunArrival {
    Time at;  // after the case's start
    uint32_t seq;
    uint8_t record;
    Outcome outcome;
};

struct RunCase {
    const char* name;
    std::vector<RunArrival> arrivals;
};

// Requests `first` to `last`, with the records `records_from` on, at `at`.
std::vector<RunArrival> run_of(uint32_t first, uint32_t last, Time at = 0, uint8_t records_from = 0) {
    std::vector<RunArrival> arrivals;
    for (uint32_t seq = first; seq <= last; ++seq) {
        arrivals.push_back({at, seq, static_cast<uint8_t>(records_from + seq - first), TAKEN});
    }
    return arrivals;
}

std::vector<RunArrival> join(std::initializer_list<std::vector<RunArrival>> parts) {
    std::vector<RunArrival> out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

TEST_F(GuarantorTest, RequestsAreTakenOnceAndHeldCopiesOpenNothing) {
    constexpr Time S = kSecond;
    const RunCase cases[] = {
        // Request 1 never came (its sends held: the peer saw it fail), a
        // copy of request 0 was held too. Neither opens anything later, and
        // the peer's next requests are taken at once.
        {"a held request 0 and a request the peer saw fail", {{0, 0, 0, TAKEN},
                                                               {S, 2, 2, TAKEN},
                                                               {13 * S, 0, 0, REFUSED},
                                                               {13 * S, 1, 1, REFUSED},
                                                               {14 * S, 3, 3, TAKEN},
                                                               {14 * S, 4, 4, TAKEN}}},
        // Within its stored answer's time a copy is answered again.
        {"a copy within the stored answer's time",
         {{0, 0, 0, TAKEN}, {S, 1, 1, TAKEN}, {5 * S, 0, 0, ANSWERED_AGAIN}, {5 * S, 2, 2, TAKEN}}},
        // Held first sends of every request of a run, sent again in order.
        {"the whole run again", join({run_of(0, 3),
                                      {{40 * S, 0, 0, REFUSED},
                                       {40 * S, 1, 1, REFUSED},
                                       {40 * S, 2, 2, REFUSED},
                                       {40 * S, 3, 3, REFUSED},
                                       {41 * S, 4, 4, TAKEN}}})},
        // The peer restarts: what it asks anew is taken, what repeats a
        // request taken before (number and record) is not; a number its run
        // before left untaken is refused, as that run's held request would
        // be, and so is that run's held request itself. The run before's
        // last request, which the peer saw fail, is still carried out
        // (nothing newer of its run was taken).
        {"a restarted peer", join({run_of(0, 4),
                                   run_of(6, 9, 0, 6),
                                   {{20 * S, 0, 50, TAKEN},
                                    {20 * S, 1, 1, REFUSED},
                                    {20 * S, 2, 52, TAKEN},
                                    {21 * S, 5, 5, REFUSED},
                                    {22 * S, 3, 53, TAKEN},
                                    {23 * S, 5, 55, REFUSED},
                                    {24 * S, 6, 56, TAKEN},
                                    {25 * S, 10, 10, TAKEN},
                                    {26 * S, 7, 57, TAKEN},
                                    {60 * S, 8, 58, TAKEN}}})},
        // A node that starts afresh cannot judge its first requests: a held
        // 40 comes first, then the peer's own 60. Behind them, the numbers
        // between and those the peer may have had in flight beside the first
        // are refused once the window has passed; those below are not known.
        {"a node that started afresh", {{0, 40, 40, TAKEN},
                                        {0, 60, 60, TAKEN},
                                        {S, 61, 61, TAKEN},
                                        {20 * S, 50, 50, REFUSED},
                                        {20 * S, 62, 62, TAKEN},
                                        {21 * S, 41, 41, REFUSED},
                                        {21 * S, 38, 38, REFUSED},
                                        {21 * S, 30, 30, TAKEN},
                                        {22 * S, 63, 63, TAKEN}}},
        // Its stored answer is gone (twenty others came since), but within
        // the window a copy is still no new request.
        {"a copy within the window", join({run_of(1, 22), {{5 * S, 1, 0, REFUSED}, {5 * S, 23, 99, TAKEN}}})},
        // Another record under a number taken: a peer that started afresh.
        {"another record under a number taken", {{0, 3, 0, TAKEN}, {S, 3, 1, TAKEN}, {S, 4, 2, TAKEN}}},
        // The run before took 1 behind 2: whose it took, the node cannot
        // tell, so a restarted peer's own 1 is refused.
        {"a number the run before took out of order", {{0, 0, 0, TAKEN},
                                                        {0, 2, 2, TAKEN},
                                                        {S, 1, 1, TAKEN},
                                                        {20 * S, 0, 50, TAKEN},
                                                        {20 * S, 1, 51, REFUSED},
                                                        {20 * S, 2, 52, TAKEN}}},
        // A restarted peer's first request held, its next ones go on with
        // the numbers of its run before: one run to the node, whose request
        // 0 it already took. The held one is carried out late.
        {"a restarted peer's numbers taken as its run before's", {{0, 0, 0, TAKEN},
                                                                   {2 * S, 1, 51, TAKEN},
                                                                   {2 * S, 2, 52, TAKEN},
                                                                   {2 * S, 3, 53, TAKEN},
                                                                   {15 * S, 0, 50, TAKEN}}},
        // Held requests of an earlier run come first to a node that started
        // afresh: the numbers between them are refused to a later run too.
        {"held requests of an earlier run after the node started", {{0, 25, 25, TAKEN},
                                                                     {0, 30, 30, TAKEN},
                                                                     {15 * S, 0, 70, TAKEN},
                                                                     {15 * S, 1, 71, TAKEN},
                                                                     {15 * S, 27, 77, REFUSED}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g = std::make_unique<Sized>(&handler, &sender);
        g->clock = [this] { return now; };
        g->set_response_timeout(kTimeout);
        g->set_request_order_window(RESPONSE_HISTORY_WINDOW_US);
        const Time start = now;
        std::map<uint32_t, Bytes> answers;
        for (size_t i = 0; i < c.arrivals.size(); ++i) {
            const RunArrival& arrival = c.arrivals[i];
            SCOPED_TRACE("arrival " + std::to_string(i) + ": seq=" + std::to_string(arrival.seq));
            handler.calls.clear();
            sender.sent.clear();
            handler.reply = [&](const msgcodec::MessageInfo& m, Slice<uint8_t>& out) {
                return append_message(out, 10, {static_cast<uint8_t>(i), m.data[0]});
            };
            now = start + arrival.at;
            testing::internal::CaptureStdout();
            ASSERT_EQ(feed(record(arrival.seq, RECORD_REQUEST, 9, {arrival.record})), 0);
            const std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(handler.of_kind('q').size(), arrival.outcome == TAKEN ? 1u : 0u) << out;
            ASSERT_EQ(sender.sent.size(), arrival.outcome == REFUSED ? 0u : 1u) << out;
            if (arrival.outcome == ANSWERED_AGAIN) {
                EXPECT_EQ(sender.sent[0].bytes, answers[arrival.seq]) << "the first answer";
            } else if (arrival.outcome == TAKEN) {
                answers.emplace(arrival.seq, sender.sent[0].bytes);
            }
        }
        now = start + 1000 * S;
    }
}

// The node remembers the requests it took under a number as long as the
// memory has room for it (a number shares its place with those the memory's
// length apart, four at most): a copy of one taken farther back is no longer
// known, and is carried out again.
TEST_F(GuarantorTest, ACopyOlderThanTheMemoryIsNoLongerKnown) {
    g->set_request_order_window(RESPONSE_HISTORY_WINDOW_US, 16);
    testing::internal::CaptureStdout();
    for (uint32_t seq = 0; seq <= 80; ++seq) {
        ASSERT_EQ(feed(record(seq, RECORD_REQUEST, 9, {static_cast<uint8_t>(seq)})), 0);
    }
    now += 20 * kSecond;
    ASSERT_EQ(feed(record(30, RECORD_REQUEST, 9, {30})), 0);
    ASSERT_EQ(feed(record(3, RECORD_REQUEST, 9, {3})), 0);
    (void)testing::internal::GetCapturedStdout();
    const auto taken = handler.of_kind('q');
    ASSERT_EQ(taken.size(), 82u) << "30 is refused as a copy; 3 is no longer known";
    EXPECT_EQ(taken.back().payload, Bytes{3});
}

// Each refusal names its reason in a line of its own kind.
TEST_F(GuarantorTest, RefusalLinesNameTheirReason) {
    g->set_request_order_window(RESPONSE_HISTORY_WINDOW_US);
    const Time start = now;
    // Request 1 never comes in time.
    for (uint32_t seq : {0u, 2u, 3u}) {
        ASSERT_EQ(feed(record(seq, RECORD_REQUEST, 9, {static_cast<uint8_t>(seq)})), 0);
    }
    now = start + 12 * kSecond;
    testing::internal::CaptureStdout();
    ASSERT_EQ(feed(record(2, RECORD_REQUEST, 9, {2})), 0);
    ASSERT_EQ(feed(record(1, RECORD_REQUEST, 9, {1})), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Guarantor: ERROR refusing copy of request seq=2 addr=0x07: it was taken 12.0 s before\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Guarantor: ERROR refusing held-back request seq=1 addr=0x07: request seq=3 was taken "
                       "12.0 s before\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(sender.sent.size(), 3u) << out;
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
    };
    const Arrival arrivals[] = {
        {6, 1, 60, {{1, 60}}},
        {5, 1, 50, {{1, 60}}},            // behind 6, which set it
        {4, 2, 40, {{1, 60}, {2, 40}}},   // behind 6, which did not set it
        {7, 2, 70, {{1, 60}, {2, 70}}},
        {0, 1, 9, {{1, 9}, {2, 70}}},     // the peer started afresh
    };
    for (const Arrival& a : arrivals) {
        SCOPED_TRACE(a.seq);
        now += kSecond;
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
