// The acknowledgement and retransmission rules over pending frames, on a
// clock the test sets, with a host that records what the rules ask of it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fragment_fixture.h"
#include "orvanta/camera_manager/video_fragment/pending_frames.h"

namespace {

using namespace orvanta::camera_manager;
using fragment_testing::CapturedLog;
namespace video = orvanta::msgs::video;

// Keeps each call in a list of its kind, so a test can compare values and order, and can tell a
// call never made from one made with other values. The Fragment pointers are borrowed from the
// test's storage and are compared by address.
struct RecordingHost : PendingFramesHostI {
    std::vector<std::pair<double, double>> acks;  // roundtrip, fragments
    std::vector<double> cuts;
    std::vector<Fragment*> resealed;
    std::vector<Fragment*> sent;
    std::vector<std::pair<uint32_t, int64_t>> handled;  // missing frames, roundtrip
    int counted = 0;
    // What reseal answers. The fragment is recorded before the answer is given, so a refused
    // reseal still shows in resealed.
    bool reseal_ok = true;

    void acknowledged(double t, double n) override { acks.emplace_back(t, n); }
    void retransmission_cut(double n) override { cuts.push_back(n); }
    bool reseal(Fragment& f) override {
        resealed.push_back(&f);
        return reseal_ok;
    }
    void send(Fragment& f) override { sent.push_back(&f); }
    void acknowledgement_handled(const video::video_stats& s, int64_t roundtrip) override {
        handled.emplace_back(s.missing_frames, roundtrip);
    }
    void retransmission_counted() override { ++counted; }
};

// Frames and fragments owned by the test; the rules only point at them.
struct Storage {
    // Held by pointer, so that growing either vector leaves the Frame and Fragment addresses
    // already handed out unchanged.
    std::vector<std::unique_ptr<Frame>> frames;
    std::vector<std::unique_ptr<Fragment>> fragments;

    // Makes a frame of n fragments. A fragment's place in f->fragments is the id that replies
    // name, so n fragments answer to ids 0 to n - 1. Each fragment gets its own send_time because
    // roundtrips are taken from the fragment: sent at 1000 and acknowledged at 41000 gives 40000.
    Frame* frame(uint32_t seq, size_t n, int64_t sent_at) {
        frames.push_back(std::make_unique<Frame>());
        Frame* f = frames.back().get();
        f->sequence_number = seq;
        f->send_time = sent_at;
        for (size_t i = 0; i < n; ++i) {
            fragments.push_back(std::make_unique<Fragment>());
            fragments.back()->send_time = sent_at;
            f->fragments.push_back(fragments.back().get());
        }
        return f;
    }
};

// The arguments come in another order than the fields: the record begins with the missing frames,
// the helper with the sequence number, so that most calls can leave the count at 0.
video::video_stats ack(uint32_t seq, uint32_t id, uint32_t missing = 0) { return {missing, seq, id}; }
video::video_retransmit_request req(uint32_t seq, uint32_t id) { return {seq, id}; }

// The order of the members matters: pending is constructed from host and from log's logger, so
// both have to stand above it.
struct Rules : testing::Test {
    CapturedLog log;
    RecordingHost host;
    // Every line, so that each rule's line can be read.
    PendingFrames pending{host, *log.logger, false};
    Storage storage;
    Frame* frame(uint32_t seq, size_t n, int64_t sent_at) { return storage.frame(seq, n, sent_at); }
};

TEST_F(Rules, NamesNotFoundAreLogged) {
    // Two fragments, so id 2 below is the first one out of range.
    pending.add(frame(1, 2, 1000));
    pending.handle_stats_message(ack(9, 0), 2000);
    pending.handle_stats_message(ack(1, 2), 2000);
    pending.handle_retrasmit_request(req(9, 0), 2000);
    pending.handle_retrasmit_request(req(1, 5), 2000);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "error Failed to find frame with seq 9",
                               "error Could not find fragment with id 2 for frame with seq 1",
                               "warning Got retransmission request for seq 9 but it is not in pending frames",
                               "error Could not find fragment 5 for seq 1 while retransmitting!",
                           }));
    // The out-of-range request still found an unacknowledged fragment: it
    // counts and cuts, but nothing is sent.
    EXPECT_TRUE(host.acks.empty());
    // The value passed is the size of the frame, 2 fragments, not the number still missing.
    EXPECT_EQ(host.cuts, std::vector<double>{2});
    EXPECT_EQ(host.counted, 1);
    EXPECT_TRUE(host.sent.empty());
    EXPECT_TRUE(host.handled.empty());
}

// Follows one frame through a first acknowledgement, a duplicate and the acknowledgement of a
// retransmitted fragment. The last is kept from the controller because such a reply may belong to
// either transmission, so its roundtrip is ambiguous; it is still passed to
// acknowledgement_handled.
TEST_F(Rules, AcknowledgementsFeedTheControllerUnlessRetransmitted) {
    pending.add(frame(4, 3, 1000));
    pending.handle_stats_message(ack(4, 0, 6), 41000);
    // Again: a debug line, and the controller hears it again, later.
    pending.handle_stats_message(ack(4, 0, 7), 52000);
    Fragment* second = pending.find_frame_by_seq(4)->fragments[1];
    // Sets by hand the two marks a retransmission leaves, without going through a request, so
    // host.cuts and host.sent play no part here.
    second->retransmitted = true;
    second->send_time = 60000;
    pending.handle_stats_message(ack(4, 1), 65000);
    // 41000 - 1000 = 40000 and 52000 - 1000 = 51000, each with the frame's 3 fragments. The third
    // reply, 65000 - 60000 = 5000, appears only in handled.
    EXPECT_EQ(host.acks, (std::vector<std::pair<double, double>>{{40000, 3}, {51000, 3}}));
    EXPECT_EQ(host.handled, (std::vector<std::pair<uint32_t, int64_t>>{{6, 40000}, {7, 51000}, {0, 5000}}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"debug Got duplicate ACK for seq 4, id 0"});
    EXPECT_TRUE(pending.find_frame_by_seq(4)->fragments[0]->acknowledged);
    EXPECT_TRUE(second->acknowledged);
    // Acknowledgements alone never mark the frame.
    EXPECT_FALSE(pending.find_frame_by_seq(4)->fully_acknowledged);
}

TEST_F(Rules, RequestForAnAcknowledgedFrameOnlySetsTheMark) {
    pending.add(frame(2, 2, 1000));
    pending.handle_stats_message(ack(2, 0), 2000);
    pending.handle_stats_message(ack(2, 1), 2000);
    // Both fragments are acknowledged, yet the frame is still unmarked. This request looks through
    // the fragments, finds no gap and sets fully_acknowledged instead of resending.
    pending.handle_retrasmit_request(req(2, 1), 3000);
    EXPECT_TRUE(pending.find_frame_by_seq(2)->fully_acknowledged);
    // The mark answers the next request before any fragment is looked at.
    pending.find_frame_by_seq(2)->fragments[0]->acknowledged = false;
    // Fragment 0 now looks missing, so a search through the fragments would cut and resend. That
    // nothing happens shows the mark is tested first.
    pending.handle_retrasmit_request(req(2, 0), 4000);
    EXPECT_TRUE(host.cuts.empty());
    EXPECT_EQ(host.counted, 0);
    EXPECT_TRUE(host.sent.empty());
    EXPECT_TRUE(host.resealed.empty());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"debug All ack for frame is received. Do not retransmit!",
                                                     "debug All ack for frame is received. Do not retransmit!"}));
}

TEST_F(Rules, EveryRequestWithAGapCutsAndResends) {
    pending.add(frame(3, 4, 1000));
    pending.handle_stats_message(ack(3, 1), 2000);
    // Fragment 1 is acknowledged, fragment 0 is not: both requests cut, and
    // the requested fragment goes out even when it was acknowledged itself.
    pending.handle_retrasmit_request(req(3, 1), 5000);
    pending.handle_retrasmit_request(req(3, 0), 7000);
    pending.handle_retrasmit_request(req(3, 0), 9000);
    Frame* f = pending.find_frame_by_seq(3);
    // Three requests, three cuts, each with the whole frame's 4 fragments, although one of them
    // was already acknowledged.
    EXPECT_EQ(host.cuts, (std::vector<double>{4, 4, 4}));
    EXPECT_EQ(host.counted, 3);
    EXPECT_EQ(host.sent, (std::vector<Fragment*>{f->fragments[1], f->fragments[0], f->fragments[0]}));
    // Same fragments in the same order: each sending had its own reseal, also the second one of
    // fragment 0.
    EXPECT_EQ(host.resealed, host.sent);
    // The later request at 9000 replaces the time set at 7000, so a roundtrip would be measured
    // from the latest sending.
    EXPECT_EQ(f->fragments[0]->send_time, 9000);
    EXPECT_TRUE(f->fragments[0]->retransmitted);
    EXPECT_EQ(f->fragments[1]->send_time, 5000);
    // Fragment 2 is missing too, but only the fragment a request names is resent.
    EXPECT_FALSE(f->fragments[2]->retransmitted);
    EXPECT_FALSE(f->fully_acknowledged);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"debug Retransmitting seq 3, frag 1",
                                                     "debug Retransmitting seq 3, frag 0",
                                                     "debug Retransmitting seq 3, frag 0"}));
}

TEST_F(Rules, FailedResealingSendsNothing) {
    pending.add(frame(5, 1, 1000));
    host.reseal_ok = false;
    pending.handle_retrasmit_request(req(5, 0), 3000);
    EXPECT_EQ(host.resealed.size(), 1u);
    EXPECT_TRUE(host.sent.empty());
    // A failed reseal leaves the fragment as first sent: not marked and still timed from 1000, so
    // an acknowledgement arriving later would count as one for the first transmission.
    EXPECT_FALSE(pending.find_frame_by_seq(5)->fragments[0]->retransmitted);
    EXPECT_EQ(pending.find_frame_by_seq(5)->fragments[0]->send_time, 1000);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"error Failed to update_roundtrip fragment roundtrip while retransmitting!"});
}

// After a restart, numbers repeat: a reply names the oldest pending frame of
// its number.
TEST_F(Rules, TheOldestFrameOfANumberAnswers) {
    pending.add(frame(0, 1, 1000));
    pending.add(frame(1, 1, 1000));
    // The newer frame 0 has two fragments and the older only one. Id 1 therefore exists only in
    // the newer, and the error below proves that the search ends at the first match and does not
    // go on to a frame that would fit.
    pending.add(frame(0, 2, 5000));
    EXPECT_EQ(pending.find_frame_by_seq(0), pending.frames()[0]);
    pending.handle_stats_message(ack(0, 1), 6000);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"error Could not find fragment with id 1 for frame with seq 0"});
}

// The acknowledgement of a frame's last unacknowledged fragment hands the
// frame back: the gate holds it whole. Duplicates and the others do not.
TEST_F(Rules, TheLastAcknowledgementCompletesTheFrame) {
    // The fragments are acknowledged in the order 2, 0, 1, so completion must depend on none being
    // left, not on the highest id having come.
    Frame* f = frame(6, 3, 1000);
    pending.add(f);
    EXPECT_EQ(pending.handle_stats_message(ack(6, 2), 2000), nullptr);
    EXPECT_EQ(pending.handle_stats_message(ack(6, 0), 2000), nullptr);
    EXPECT_EQ(pending.handle_stats_message(ack(6, 0), 2000), nullptr);  // duplicate
    EXPECT_EQ(pending.handle_stats_message(ack(6, 1), 2000), f);
    EXPECT_EQ(pending.handle_stats_message(ack(6, 1), 2000), nullptr);  // duplicate of the last
    Frame* single = frame(7, 1, 1000);
    pending.add(single);
    EXPECT_EQ(pending.handle_stats_message(ack(7, 0), 2000), single);
    // Duplicates feed the controller as well: five acknowledgements for frame 6 and one for frame
    // 7.
    EXPECT_EQ(host.acks.size(), 6u);
}

// Replies that name nothing pending, in a flood: the first line of each kind,
// then one a second that counts the lines held back.
TEST(PendingFramesLog, StaleRepliesAreLoggedOnceASecondAKind) {
    CapturedLog log;
    RecordingHost host;
    PendingFrames pending(host, *log.logger);
    for (int i = 0; i < 500; ++i) {
        // The times run from 1000000 to 1499000 microseconds, so the whole flood stays within one
        // second of the first line of each kind.
        const int64_t now = 1000000 + i * 1000;  // 500 of each in half a second
        pending.handle_stats_message(ack(100 + i, 0), now);
        pending.handle_retrasmit_request(req(100 + i, 0), now);
    }
    // One microsecond more than a second after the first line at 1000000, so the next line may be
    // printed. Of the 500 earlier replies of each kind one was printed, which leaves 499 held
    // back. The two kinds are counted apart.
    pending.handle_stats_message(ack(9, 0), 2000001);
    pending.handle_retrasmit_request(req(9, 0), 2000001);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "error Failed to find frame with seq 100",
                               "warning Got retransmission request for seq 100 but it is not in pending frames",
                               "error Failed to find frame with seq 9 (499 similar lines not printed)",
                               "warning Got retransmission request for seq 9 but it is not in pending frames (499 "
                               "similar lines not printed)",
                           }));
}

TEST(PendingFramesExpiry, FramesOlderThan15SecondsReturnToThePools) {
    CapturedLog log;
    RecordingHost host;
    PendingFrames pending(host, *log.logger);
    auto frames = std::make_unique<FramePool>();
    auto fragments = std::make_unique<FragmentPool>();
    // Takes frames and fragments from the pools, since cleanup gives them back there. The type,
    // length and acknowledged values are set so that leftovers would be noticed when the objects
    // are taken again.
    const auto take = [&](uint32_t seq, size_t n, int64_t sent_at) {
        Frame* f = frames->take();
        f->sequence_number = seq;
        f->send_time = sent_at;
        f->type = 1;
        for (size_t i = 0; i < n; ++i) {
            f->fragments.push_back(fragments->take());
            f->fragments.back()->datagram.len = 100;
            f->fragments.back()->acknowledged = true;
        }
        pending.add(f);
    };
    take(10, 3, 1000000);
    take(11, 2, 2000000);
    take(12, 1, 3000000);
    EXPECT_EQ(frames->available(), FRAME_POOL_SIZE - 3);
    EXPECT_EQ(fragments->available(), FRAGMENT_POOL_SIZE - 6);

    // The age is 16000000 - 1000000 = 15000000, exactly the limit, and only a greater age expires.
    pending.cleanup_pending_queue(16000000, *frames, *fragments);  // exactly 15 s after frame 10: kept
    EXPECT_EQ(pending.size(), 3u);
    // The ages are now 16000001, 15000001 and 14000001, so frame 10 and frame 11 go and frame 12
    // stays.
    pending.cleanup_pending_queue(17000001, *frames, *fragments);  // frames 10 and 11 are over
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.frames()[0]->sequence_number, 12u);
    EXPECT_EQ(frames->available(), FRAME_POOL_SIZE - 1);
    // The 3 + 2 fragments of the expired frames are back; the one still out belongs to frame 12.
    EXPECT_EQ(fragments->available(), FRAGMENT_POOL_SIZE - 1);
    // Replies for them now find nothing.
    pending.handle_stats_message(ack(10, 0), 17000002);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"error Failed to find frame with seq 10"});

    // What comes back out of the rings is clean.
    for (size_t i = 0; i < FRAME_POOL_SIZE - 1; ++i) {
        Frame* f = frames->take();
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(f->fragments.empty());
        EXPECT_EQ(f->type, 0);
        EXPECT_EQ(f->send_time, 0);
    }
    EXPECT_EQ(frames->take(), nullptr);  // every frame is out now
}

TEST(PendingFramesExpiry, ReleasingOneOrTheOldest) {
    CapturedLog log;
    RecordingHost host;
    PendingFrames pending(host, *log.logger);
    auto frames = std::make_unique<FramePool>();
    auto fragments = std::make_unique<FragmentPool>();
    std::vector<Frame*> taken;
    for (uint32_t seq = 20; seq < 23; ++seq) {
        Frame* f = frames->take();
        f->sequence_number = seq;
        f->fragments.push_back(fragments->take());
        pending.add(f);
        taken.push_back(f);
    }
    // Releases the middle frame, which leaves 20 and 22 in their order for release_oldest.
    pending.release(taken[1], *frames, *fragments);
    // A second return of the same frame would put it in the pool twice and let two users take it;
    // the count below would then be one too high.
    pending.release(taken[1], *frames, *fragments);  // no longer pending: nothing happens
    EXPECT_EQ(frames->available(), FRAME_POOL_SIZE - 2);
    EXPECT_EQ(pending.release_oldest(*frames, *fragments), std::optional<uint32_t>(20));
    EXPECT_EQ(pending.release_oldest(*frames, *fragments), std::optional<uint32_t>(22));
    // With nothing pending there is no sequence number to give, and the pools stay as they are.
    EXPECT_EQ(pending.release_oldest(*frames, *fragments), std::nullopt);
    EXPECT_EQ(frames->available(), FRAME_POOL_SIZE);
    EXPECT_EQ(fragments->available(), FRAGMENT_POOL_SIZE);
}

TEST(PendingFramesExpiry, ReleasedFragmentsAreCleared) {
    FramePool frames;
    auto fragments = std::make_unique<FragmentPool>();
    Frame* f = frames.take();
    f->fully_acknowledged = true;
    for (int i = 0; i < 2; ++i) {
        Fragment* piece = fragments->take();
        piece->acknowledged = piece->retransmitted = true;
        piece->send_time = 5;
        piece->datagram.len = 93;
        f->fragments.push_back(piece);
    }
    // Taken before the release, which empties f->fragments. The fragment itself still belongs to
    // the pool, so reading it afterwards is valid.
    Fragment* first = f->fragments[0];
    // Called directly, with no PendingFrames around it: giving back a frame does not need it to
    // have been pending.
    release_frame(f, frames, *fragments);
    EXPECT_EQ(fragments->available(), FRAGMENT_POOL_SIZE);
    EXPECT_FALSE(first->acknowledged);
    EXPECT_FALSE(first->retransmitted);
    EXPECT_EQ(first->send_time, 0);
    EXPECT_EQ(first->datagram.len, 0u);
    EXPECT_EQ(frames.available(), FRAME_POOL_SIZE);
}

}  // namespace
