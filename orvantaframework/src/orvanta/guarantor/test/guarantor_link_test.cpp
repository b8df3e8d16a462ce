// Two guarantors on the two ends of an in-process link, served by one event
// processor with a timer entry that drives their periodic update, as a
// program's main loop does.

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/event_system/event_processor.h"
#include "orvanta/guarantor/guarantor.h"
#include "orvanta/guarantor/guarantor_sender.h"
#include "orvanta/guarantor/test/guarantor_test_util.h"
#include "orvanta/net_device/net_device_local.h"
#include "orvanta/net_device/runner_handler.h"
#include "orvanta/timer/timer.h"

namespace orvanta::guarantor {
namespace {

using namespace test;

// One node: a link end, the guarantor on it and the handler it calls. Frames
// from the device go to the guarantor with their source as the peer.
class Node : public RunnerHandler {
public:
    // The guarantor is given the addresses of this node's handler and sender, and the device the
    // address of the node itself, so a Node has to stay where it was built.
    Node(net_device::NetDevice& device, const Time& now)
        : sender(&device), guarantor(std::make_unique<GuarantorAlloc<8, 64, 128, 512, 4, 4, 20>>(&handler, &sender)) {
        // Holds a reference, not a copy: when a test adds to the fixture's `now`, both guarantors
        // see the new time at once.
        guarantor->clock = [&now] { return now; };
        guarantor->set_response_timeout(kTimeout);
        device.set_handler(this);
    }

    void on_frame(net_device::NetDevice&, const net_device::Frame& frame) override {
        // The return codes are kept so that a test can tell a frame the guarantor took without
        // error (0) from one that never reached this node (no entry).
        results.push_back(guarantor->handle_frame(frame.src, frame.protocol, frame.data));
    }
    // The argument is not used, since the guarantor reads the time from its clock.
    void update(const long&) override { guarantor->update(); }

    // Declared before the guarantor, as is the sender, so both exist when it is built and outlive
    // it when the node is destroyed.
    HandlerLog handler;
    util::GuarantorSender sender;
    std::unique_ptr<GuarantorAlloc<8, 64, 128, 512, 4, 4, 20>> guarantor;
    std::vector<int> results;
};

// Protocol time stands still unless a test adds to `now`; the timer only decides how often
// update() runs. Timeouts can therefore be tested to the exact unit, however long the loop takes.
class GuarantorLink : public ::testing::Test {
protected:
    GuarantorLink() : a(link.end_a(), now), b(link.end_b(), now) {}

    void SetUp() override {
        ASSERT_TRUE(loop.add_entry(&link.end_a()));
        ASSERT_TRUE(loop.add_entry(&link.end_b()));
        ASSERT_TRUE(loop.add_entry(&tick));
        tick.set_callback(&GuarantorLink::on_tick, this);
        tick.set_period_us(200);
        tick.set_enabled(true);
        ASSERT_TRUE(tick.start_timer());
    }

    static void on_tick(void* self) {
        auto* t = static_cast<GuarantorLink*>(self);
        t->a.update(t->now);
        t->b.update(t->now);
        ++t->ticks;
        // Started again on each tick; run_turn needs `ticks` to go on rising.
        t->tick.start_timer();
    }

    // Runs loop passes until the timer has driven one more update and no
    // frame is left on the link.
    void run_turn() {
        // Both conditions must hold: one more tick, and all 50 slots of the link free again. The
        // limit of 1000 passes turns a stuck link or timer into a failed assertion instead of a
        // hang.
        const int target = ticks + 1;
        for (int pass = 0; pass < 1000 && (ticks < target || link.free_slots() != 50); ++pass) {
            loop.process(100000);
        }
        ASSERT_GE(ticks, target);
        ASSERT_EQ(link.free_slots(), 50u);
    }

    // `now` and `link` come before the nodes because members are built in this order and the
    // nodes' constructor uses both.
    Time now = 1000 * kSecond;
    net_device::LocalP2PLink<50> link{1, 50};
    Node a;
    Node b;
    Timer tick;
    int ticks = 0;
    event_system::EventProcessorAlloc<3> loop;
};

TEST_F(GuarantorLink, DataStreamsBothWays) {
    for (uint8_t i = 0; i < 20; ++i) {
        ASSERT_TRUE(a.guarantor->send_data(50, 0x60B, kProtocol, message(11, {i})));
        // Only even values go back, so b sends ten records, the last of them {18, 18}.
        if (i % 2 == 0) {
            ASSERT_TRUE(b.guarantor->send_data(1, 0x606, kProtocol, message(6, {i, i})));
        }
    }
    run_turn();

    const auto at_b = b.handler.of_kind('d');
    ASSERT_EQ(at_b.size(), 20u);
    for (uint8_t i = 0; i < 20; ++i) {
        EXPECT_EQ(at_b[i].peer, 1u);
        EXPECT_EQ(at_b[i].protocol, kProtocol);
        EXPECT_EQ(at_b[i].id, 11);
        EXPECT_EQ(at_b[i].payload, (Bytes{i}));
    }
    const auto at_a = a.handler.of_kind('d');
    ASSERT_EQ(at_a.size(), 10u);
    EXPECT_EQ(at_a[9].payload, (Bytes{18, 18}));
    EXPECT_EQ(at_a[9].peer, 50u);
    for (int r : a.results) {
        EXPECT_EQ(r, 0);
    }
    for (int r : b.results) {
        EXPECT_EQ(r, 0);
    }
    const PeerStats& stats_b = *b.guarantor->get_stats(1);
    EXPECT_EQ(stats_b.received_data_messages, 20u);
    EXPECT_EQ(stats_b.skipped_data_messages, 0u);
    EXPECT_EQ(stats_b.lost_data_messages, 0u);
    EXPECT_EQ(a.guarantor->get_stats(50)->sent_data_messages, 20u);
}

TEST_F(GuarantorLink, RequestsAreAnswered) {
    // The answer has the request's id plus one and its payload plus 0xAA: request 20 with {1}
    // comes back as 21 with {1, 0xAA}, so a response matched to the wrong request would show.
    b.handler.reply = [](const ::msgcodec::MessageInfo& request, Slice<uint8_t>& response) {
        Bytes answer(request.data, request.data + request.size);
        answer.push_back(0xAA);
        return HandlerLog::echo(message(static_cast<uint8_t>(request.id + 1), answer), response);
    };
    const int first = a.guarantor->send_request(50, kProtocol, message(20, {1}));
    const int second = a.guarantor->send_request(50, kProtocol, message(30, {2}));
    ASSERT_EQ(first, 0);
    ASSERT_EQ(second, 1);
    run_turn();

    const auto requests = b.handler.of_kind('q');
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].peer, 1u);
    const auto responses = a.handler.of_kind('r');
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[0].index, first);
    EXPECT_EQ(responses[0].id, 21);
    EXPECT_EQ(responses[0].payload, (Bytes{1, 0xAA}));
    EXPECT_EQ(responses[1].index, second);
    EXPECT_EQ(responses[1].id, 31);
    EXPECT_EQ(responses[1].payload, (Bytes{2, 0xAA}));
    // The index returned by send_request is also the request's place in pending_requests, and the
    // answer must have freed it.
    EXPECT_EQ(a.guarantor->pending_requests[0].active, 0u);
    EXPECT_EQ(a.guarantor->pending_requests[1].active, 0u);

    // Nothing is resent once answered.
    now += 10 * kTimeout;
    run_turn();
    EXPECT_EQ(b.handler.of_kind('q').size(), 2u);
    EXPECT_EQ(a.guarantor->get_stats(50)->request_retransmissions, 0u);
}

// The clock does not move during a turn, so each resend is stamped with the current `now` and the
// next wait starts from there. Exactly kTimeout later nothing happens; one unit more is an expiry.
// Expiries 1 to 5 each resend, bringing b's count from 1 to 6, and the sixth reports the failure
// without sending.
TEST_F(GuarantorLink, UnansweredRequestIsResentThenFailsAtTheSixthExpiry) {
    b.handler.reply = [](const ::msgcodec::MessageInfo&, Slice<uint8_t>&) { return false; };
    ASSERT_EQ(a.guarantor->send_request(50, kProtocol, message(20, {7})), 0);
    run_turn();
    ASSERT_EQ(b.handler.of_kind('q').size(), 1u);

    for (int expiry = 1; expiry <= 6; ++expiry) {
        SCOPED_TRACE(expiry);
        // Just inside the timeout nothing happens.
        now += kTimeout;
        run_turn();
        EXPECT_EQ(b.handler.of_kind('q').size(), static_cast<size_t>(expiry));
        EXPECT_TRUE(a.handler.of_kind('f').empty());

        now += 1;
        run_turn();
        if (expiry <= 5) {
            EXPECT_EQ(b.handler.of_kind('q').size(), static_cast<size_t>(expiry + 1));
            EXPECT_TRUE(a.handler.of_kind('f').empty());
        }
    }
    const auto failures = a.handler.of_kind('f');
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].index, 0);
    EXPECT_EQ(b.handler.of_kind('q').size(), 6u);
    const PeerStats& stats = *a.guarantor->get_stats(50);
    EXPECT_EQ(stats.sent_requests, 1u);
    EXPECT_EQ(stats.request_retransmissions, 5u);
    EXPECT_EQ(stats.failed_requests, 1u);
    // b counts each arrival: having given no answer, it hands every resend to the handler again.
    EXPECT_EQ(b.guarantor->get_stats(1)->received_requests, 6u);

    // Failed for good: later turns send nothing more.
    now += 10 * kTimeout;
    run_turn();
    EXPECT_EQ(b.handler.of_kind('q').size(), 6u);
}

TEST_F(GuarantorLink, FrameForAnotherAddressIsDropped) {
    // A guarantor addressing a peer other than the link's far end: the frame
    // is carried, but the far end does not accept it.
    ASSERT_TRUE(a.guarantor->send_data(51, 0x60B, kProtocol, message(11, {1})));
    // Also checks that the link gets its slot back for a frame nobody accepts.
    run_turn();
    EXPECT_TRUE(b.handler.calls.empty());
    // Empty results mean the frame was dropped before on_frame, not turned down by b's guarantor.
    EXPECT_TRUE(b.results.empty());
}

}  // namespace
}  // namespace orvanta::guarantor
