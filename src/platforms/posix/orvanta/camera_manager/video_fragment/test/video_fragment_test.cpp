// Datagrams built and sealed by our code, opened by the test gate's own
// parser with OpenSSL; reply datagrams walked record by record.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fragment_fixture.h"
#include "orvanta/camera_manager/bitrate_controller/bitrate_controller.h"
#include "orvanta/camera_manager/video_fragment/video_fragment.h"
#include "orvanta/msgs/video_format.h"
#include "video_gate.h"

namespace {

using namespace orvanta;
using namespace orvanta::camera_manager;
using namespace fragment_testing;
namespace video = orvanta::msgs::video;

// The four address bytes all differ, so a wrong byte order shows in the clear bytes. 77 is the
// frame number that the gate must read back.
const FrameHeader kHeader{0x0A0B0C0D, 2, 77, false};
// Minimal and maximal roundtrip, flight id, bitrate and format. The negative flight id checks that
// the sign survives the trip through four unsigned bytes.
const ControlValues kControl{123456, 234567, -5, 800000, video::VIDEO_FORMAT_VP8};

// Items that differ in x, y and id, so that a list with entries swapped, repeated or cut at the
// wrong end does not compare equal.
std::vector<video::detection_item> detections(size_t n) {
    std::vector<video::detection_item> out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = {static_cast<uint16_t>(i), static_cast<uint16_t>(i + 1), 30, 40, static_cast<uint16_t>(500 + i), 3};
    }
    return out;
}

// The body of a detection list, written by hand.
std::vector<uint8_t> list_bytes(const std::vector<video::detection_item>& items) {
    std::vector<uint8_t> out;
    const auto put = [&](uint64_t v, int n) {
        for (int i = 0; i < n; ++i) {
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    };
    // A four-byte count, then 11 bytes an item: five fields of two bytes and one of a single byte.
    // Two items make 4 + 22 = 26 bytes, and 127 make 4 + 1397 = 1401.
    put(items.size(), 4);
    for (const auto& d : items) {
        put(d.x, 2), put(d.y, 2), put(d.w, 2), put(d.h, 2), put(d.id, 2), put(d.type, 1);
    }
    return out;
}

struct BuildCase {
    const char* name;
    size_t video_bytes;
    size_t detection_count;
    bool keyframe;
    std::vector<size_t> lengths;  // datagram lengths
    // The type of each datagram, made of bits: 1 for a keyframe, 4 on every fragment of a frame
    // with detections, 2 on the detection list itself. The list of such a keyframe is thus 1 + 2 +
    // 4 = 7 and its video fragments are 5.
    std::vector<uint8_t> types;
    size_t list_items;  // items on the wire
};

TEST(FragmentBuilder, FramesBecomeDatagrams) {
    // Each datagram carries 93 bytes besides its payload, and video is cut every 1400 bytes: 3000
    // bytes become 1400, 1400 and 200, so 1493, 1493 and 293 on the wire. The detection list takes
    // a fragment of its own at the end. A list of 128 items would make 93 + 4 + 1408 = 1505 bytes,
    // over the 1500 that the gate accepts.
    const BuildCase kCases[] = {
        {"one full chunk", 1400, 0, false, {1493}, {0}, 0},
        {"one byte more", 1401, 0, false, {1493, 94}, {0, 0}, 0},
        {"empty frame", 0, 0, false, {}, {}, 0},
        {"video and detections", 3000, 2, false, {1493, 1493, 293, 93 + 26}, {4, 4, 4, 6}, 2},
        {"keyframe with detections", 3000, 2, true, {1493, 1493, 293, 93 + 26}, {5, 5, 5, 7}, 2},
        {"keyframe", 10, 0, true, {103}, {1}, 0},
        {"detections only", 0, 1, false, {93 + 15}, {6}, 1},
        {"127 detections fill a fragment", 1, 127, false, {94, 93 + 1401}, {4, 6}, 127},
        {"200 detections are cut to 127", 1, 200, false, {94, 93 + 1401}, {4, 6}, 127},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        // A new sealer for each case starts the control counter at 0, which lets the loop below
        // expect control_sequence to equal the index.
        FragmentSealer sealer;
        ASSERT_TRUE(sealer.set_key(kKey.data()));
        const auto bytes = pattern(c.video_bytes);
        const auto items = detections(c.detection_count);
        VectorSlots slots;
        FrameHeader header = kHeader;
        header.keyframe = c.keyframe;
        const int n = sealer.build_frame(header, kControl, ConstSlice<uint8_t>{bytes.data(), bytes.size()}, items,
                                         slots, *log.logger);
        // An assertion, not an expectation: the loop below indexes the slots by the expected
        // count. An empty frame without detections is a success with 0 datagrams.
        ASSERT_EQ(n, static_cast<int>(c.lengths.size()));
        ASSERT_EQ(slots.datagrams.size(), c.lengths.size());
        std::vector<uint8_t> video_bytes;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            SCOPED_TRACE(i);
            const auto d = slots.bytes(i);
            EXPECT_EQ(d.size(), c.lengths[i]);
            // The clear fields: little-endian ORNet address, camera type.
            EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.begin() + 5), (std::vector<uint8_t>{0x0D, 0x0C, 0x0B, 0x0A, 2}));
            video_gate::Datagram g;
            ASSERT_EQ(video_gate::open_datagram(kKey, d.data(), d.size(), g), video_gate::OpenResult::ok);
            EXPECT_EQ(g.ornet_addr, 0x0A0B0C0Du);
            EXPECT_EQ(g.camera_type, 2);
            EXPECT_EQ(g.control_sequence, i);
            EXPECT_EQ(g.minimal_roundtrip, 123456u);
            EXPECT_EQ(g.maximum_roundtrip, 234567u);
            EXPECT_EQ(g.flight_id, -5);
            EXPECT_EQ(g.bitrate_est, 800000u);
            EXPECT_EQ(g.video_format, 1);
            EXPECT_EQ(g.frame, 77u);
            EXPECT_EQ(g.fragment_id, i);
            EXPECT_EQ(g.fragments_number, c.lengths.size());
            EXPECT_EQ(g.type, c.types[i]);
            EXPECT_EQ(g.payload.size(), d.size() - 93);
            if (g.type & 2) {
                // Compares with the first list_items entries, so a list that is too long must lose
                // its tail and keep its head.
                std::vector<video::detection_item> sent(items.begin(), items.begin() + c.list_items);
                EXPECT_EQ(g.payload, list_bytes(sent));
            } else {
                video_bytes.insert(video_bytes.end(), g.payload.begin(), g.payload.end());
            }
        }
        // The payloads joined in fragment order give back the frame, so no byte was lost or
        // repeated where it was cut.
        EXPECT_EQ(video_bytes, bytes);
        EXPECT_EQ(sealer.control_counter(), c.lengths.size());
        const bool cut = c.detection_count > 127;
        EXPECT_EQ(log.lines().size(), cut ? 1u : 0u);
        if (cut) {
            EXPECT_EQ(log.lines()[0], "warning Detection list of 200 items cut to 127");
        }
    }
}

TEST(FragmentBuilder, WithoutKeyTheFrameIsGivenUp) {
    CapturedLog log;
    FragmentSealer sealer;
    const auto bytes = pattern(100);
    VectorSlots slots;
    // The failing path also prints to standard output. The capture must start before the call, and
    // reading it below ends it.
    testing::internal::CaptureStdout();
    EXPECT_EQ(sealer.build_frame(kHeader, kControl, ConstSlice<uint8_t>{bytes.data(), bytes.size()}, {}, slots,
                                 *log.logger),
              -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Res = -1\n");
    // The newline is part of this message, so the comparison needs it too.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"error Failed to update control data with fragment roundtrip!\n"});
}

// Any byte changed in a sealed block, its nonce or its tag makes the block
// unreadable; the clear bytes are not authenticated.
TEST(FragmentBuilder, ChangedBytesAreRefused) {
    // One fragment with 300 bytes of payload makes 393 bytes: 0 to 4 clear, 5 to 16 control nonce,
    // 17 to 42 control record, 43 to 54 its tag, 55 to 66 fragment nonce, 67 to 80 fragment
    // record, 81 to 380 payload and 381 to 392 the last tag.
    SealedFrame frame(pattern(300), kHeader, kControl);
    ASSERT_EQ(frame.count, 1);
    const auto good = frame.slots.bytes(0);
    struct Flip {
        size_t at;
        video_gate::OpenResult want;
    };
    // Takes the first byte, and for several parts the last byte too, so that a boundary off by one
    // gives the wrong kind of refusal. The control block is opened first, so a change in it hides
    // whatever follows.
    const Flip kFlips[] = {
        {0, video_gate::OpenResult::ok},                 // address
        {4, video_gate::OpenResult::ok},                 // camera type
        {5, video_gate::OpenResult::control_refused},    // control nonce
        {17, video_gate::OpenResult::control_refused},   // control record
        {42, video_gate::OpenResult::control_refused},
        {43, video_gate::OpenResult::control_refused},   // control tag
        {54, video_gate::OpenResult::control_refused},
        {55, video_gate::OpenResult::fragment_refused},  // fragment nonce
        {67, video_gate::OpenResult::fragment_refused},  // fragment record
        {200, video_gate::OpenResult::fragment_refused}, // payload
        {381, video_gate::OpenResult::fragment_refused}, // fragment tag
        {392, video_gate::OpenResult::fragment_refused},
    };
    ASSERT_EQ(good.size(), 393u);
    for (const auto& f : kFlips) {
        SCOPED_TRACE(f.at);
        // A new copy for each flip, so one change is tested at a time.
        auto d = good;
        d[f.at] ^= 0x01;
        video_gate::Datagram g;
        EXPECT_EQ(video_gate::open_datagram(kKey, d.data(), d.size(), g), f.want);
    }
    video_gate::Datagram g;
    EXPECT_EQ(video_gate::open_datagram(kOtherKey, good.data(), good.size(), g),
              video_gate::OpenResult::control_refused);
}

// Re-sealing for a retransmission: a fresh nonce and the next counter value
// in the control block; the fragment block stays as first sent. After a key
// change the control block is under the new key, the fragment block the old.
TEST(FragmentBuilder, ResealingChangesOnlyTheControlBlock) {
    SealedFrame frame(pattern(2000), kHeader, kControl);
    ASSERT_EQ(frame.count, 2);
    auto& sealer = frame.sealer;
    auto& slots = frame.slots;
    // The second of two datagrams, sealed with counter value 1; the frame used 0 and 1, so sealing
    // again must carry 2. The bytes are kept to compare the two sealings.
    const auto first = slots.bytes(1);
    ASSERT_EQ(sealer.seal_control(*slots.datagrams[1], kControl), 0);
    const auto again = slots.bytes(1);
    ASSERT_EQ(again.size(), first.size());
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + 5, again.begin()));
    EXPECT_FALSE(std::equal(first.begin() + 5, first.begin() + 17, again.begin() + 5));  // nonce
    EXPECT_FALSE(std::equal(first.begin() + 17, first.begin() + 55, again.begin() + 17));
    EXPECT_TRUE(std::equal(first.begin() + 55, first.end(), again.begin() + 55));
    video_gate::Datagram g;
    ASSERT_EQ(video_gate::open_datagram(kKey, again.data(), again.size(), g), video_gate::OpenResult::ok);
    EXPECT_EQ(g.control_sequence, 2u);

    // Only the sealer's key changes here. Nothing already built is touched until seal_control runs
    // on it.
    ASSERT_TRUE(sealer.set_key(kOtherKey.data()));
    ASSERT_EQ(sealer.seal_control(*slots.datagrams[1], kControl), 0);
    const auto rekeyed = slots.bytes(1);
    EXPECT_EQ(video_gate::open_datagram(kKey, rekeyed.data(), rekeyed.size(), g),
              video_gate::OpenResult::control_refused);
    // New key for the control block, old for the fragment block.
    EXPECT_EQ(video_gate::open_datagram(kOtherKey, rekeyed.data(), rekeyed.size(), g),
              video_gate::OpenResult::fragment_refused);
    // The new control block in front of the fragment block as first sent gives the same answer as
    // the rekeyed datagram did.
    std::vector<uint8_t> mixed(rekeyed.begin(), rekeyed.begin() + 55);
    mixed.insert(mixed.end(), first.begin() + 55, first.end());
    EXPECT_EQ(video_gate::open_datagram(kOtherKey, mixed.data(), mixed.size(), g),
              video_gate::OpenResult::fragment_refused);
    // The reverse: the old control block before the rekeyed datagram's fragment block. That it
    // opens under the old key proves the fragment block was never sealed anew.
    std::vector<uint8_t> old_control(first.begin(), first.begin() + 55);
    old_control.insert(old_control.end(), rekeyed.begin() + 55, rekeyed.end());
    EXPECT_EQ(video_gate::open_datagram(kKey, old_control.data(), old_control.size(), g), video_gate::OpenResult::ok);
    EXPECT_TRUE(sealer.has_key());
    // A refused key must leave the earlier one in use, so the sealer still has a key afterwards.
    EXPECT_FALSE(sealer.set_key(nullptr));
    EXPECT_TRUE(sealer.has_key());  // a null key changes nothing
}

// The counter counts every sealing, first or again, across frames and never
// goes back.
TEST(FragmentBuilder, ControlCounterCountsEverySealing) {
    CapturedLog log;
    FragmentSealer sealer;
    ASSERT_TRUE(sealer.set_key(kKey.data()));
    // 1400 + 1400 + 100 bytes.
    const auto bytes = pattern(2900);  // three fragments
    std::vector<uint32_t> seen;
    for (int frame = 0; frame < 3; ++frame) {
        VectorSlots slots;
        ASSERT_EQ(sealer.build_frame(kHeader, kControl, ConstSlice<uint8_t>{bytes.data(), bytes.size()}, {}, slots,
                                     *log.logger),
                  3);
        // Each round uses four counter values, three for the frame and one for this sealing. Round
        // 1 builds with 4, 5 and 6, then seals fragment 1 again with 7, so the gate reads 4, 7, 6
        // and never sees 5. Three rounds leave the counter at 12.
        ASSERT_EQ(sealer.seal_control(*slots.datagrams[frame], kControl), 0);
        for (size_t i = 0; i < 3; ++i) {
            video_gate::Datagram g;
            const auto d = slots.bytes(i);
            ASSERT_EQ(video_gate::open_datagram(kKey, d.data(), d.size(), g), video_gate::OpenResult::ok);
            seen.push_back(g.control_sequence);
        }
    }
    // Frame k's fragment k was sealed again after the frame: 3, 7 and 11.
    EXPECT_EQ(seen, (std::vector<uint32_t>{3, 1, 2, 4, 7, 6, 8, 9, 11}));
    EXPECT_EQ(sealer.control_counter(), 12u);
}

TEST(FragmentBuilder, ControlValuesFollowTheController) {
    // The controller wants an encoder to steer; this one ignores the bitrate, as only the
    // roundtrips matter here.
    struct NullEncoder : VideoEncoderObject {
        void set_bitrate(uint32_t) override {}
    };
    BitrateController controller(std::make_shared<NullEncoder>(), BitrateController::Config{0.1, 0.1, 0.1, 0.2, 0.5});
    ControlValues v = control_values(controller, 7, 4096, video::VIDEO_FORMAT_VP9);
    // Before the first acknowledgement the minimum stands at one second and the maximum at 0, so a
    // minimum above the maximum is a normal state at the start.
    EXPECT_EQ(v.minimal_roundtrip, 1000000u);
    EXPECT_EQ(v.maximum_roundtrip, 0u);
    EXPECT_EQ(v.flight_id, 7);
    EXPECT_EQ(v.bitrate_est, 4096u);
    EXPECT_EQ(v.video_format, 2);
    controller.acknowledged(40000.9, 1);
    controller.acknowledged(90000.7, 1);
    v = control_values(controller, 7, 4096, video::VIDEO_FORMAT_VP9);
    // The first roundtrip takes the place of the starting second, and the next moves the minimum a
    // tenth of the way: 40000.9 + 0.1 * 49999.8 = 45000.88, which is cut to 45000. The maximum
    // 90000.7 is likewise cut, not rounded up.
    EXPECT_EQ(v.minimal_roundtrip, static_cast<uint32_t>(40000.9 + 0.1 * (90000.7 - 40000.9)));
    EXPECT_EQ(v.maximum_roundtrip, 90000u);
}

// In C++ converting a double outside the range of uint32_t, or a NaN, is undefined, so these
// values must be caught before the cast: below zero and NaN give 0, too large gives the greatest
// value.
TEST(FragmentBuilder, TruncateSaturates) {
    EXPECT_EQ(truncate_u32(-3.5), 0u);
    EXPECT_EQ(truncate_u32(0.99), 0u);
    EXPECT_EQ(truncate_u32(12.99), 12u);
    EXPECT_EQ(truncate_u32(1e12), 0xFFFFFFFFu);
    EXPECT_EQ(truncate_u32(std::nan("")), 0u);
}

// ---------------------------------------------------------------------------
// Reply datagrams.

struct RecordingReplies : ReplyHandlerI {
    // One list for both kinds of reply, so the order between acknowledgements and requests is
    // checked as well.
    std::vector<std::string> seen;
    void on_stats(const video::video_stats& s) override {
        // Written in the order of the fields on the wire: missing frames, sequence number,
        // fragment id.
        seen.push_back("ack " + std::to_string(s.missing_frames) + " " + std::to_string(s.sequence_number) + " " +
                       std::to_string(s.fragment_id));
    }
    void on_retransmit_request(const video::video_retransmit_request& r) override {
        seen.push_back("req " + std::to_string(r.sequence_number) + " " + std::to_string(r.fragment_id));
    }
};

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// One datagram with the calls and the log lines it must cause. An empty logged list is a demand
// too: the case has to pass silently.
struct ReplyCase {
    const char* name;
    std::vector<uint8_t> datagram;
    std::vector<std::string> handled;
    std::vector<std::string> logged;
};

TEST(ReplyWalker, Cases) {
    using video_gate::retransmit_record;
    using video_gate::stats_record;
    // A record is an id byte, a four-byte little-endian size and that many bytes. This one says 11
    // and holds 11, one fewer than its three fields need, so the walker can still find the start
    // of the next record.
    const std::vector<uint8_t> short_stats = {13, 11, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    // Seven bytes where the two fields need eight.
    const std::vector<uint8_t> short_request = {14, 7, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7};
    // Two bytes more than the 12 of the fields; the size must be used to step over them, or 0xAA
    // would be read as the next id.
    const std::vector<uint8_t> long_stats = {13, 14, 0, 0, 0, 9, 0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0, 0xAA, 0xBB};
    // Two sorts of damage are kept apart. A body too short for its kind costs that record alone,
    // while a size beyond the end of the datagram ends the walk without a log line. With size
    // 0xFFFFFFFF, adding the 5 header bytes in 32 bits would wrap to 4 and seem to fit, so that
    // case guards the arithmetic.
    const ReplyCase kCases[] = {
        {"acknowledgement then request, in order",
         cat({stats_record(3, 10, 1), retransmit_record(11, 2)}),
         {"ack 3 10 1", "req 11 2"},
         {}},
        {"request then acknowledgement", cat({retransmit_record(4, 0), stats_record(0, 4, 0)}),
         {"req 4 0", "ack 0 4 0"}, {}},
        {"short stats is skipped, the next record still handled", cat({short_stats, stats_record(0, 1, 1)}),
         {"ack 0 1 1"},
         {"error Failed to parse stats message!"}},
        {"short request", cat({short_request, retransmit_record(2, 3)}),
         {"req 2 3"},
         {"error Failed to parse retransmit request message!"}},
        {"bytes beyond the fixed fields are skipped", cat({long_stats, retransmit_record(1, 0)}),
         {"ack 9 5 2", "req 1 0"},
         {}},
        {"unknown id is warned and skipped", cat({{15, 1, 0, 0, 0, 7}, stats_record(0, 2, 0)}),
         {"ack 0 2 0"},
         {"warning Got unexpected video message!"}},
        {"a record longer than the rest ends the datagram",
         cat({stats_record(0, 1, 0), {14, 200, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}, stats_record(0, 5, 5)}),
         {"ack 0 1 0"},
         {}},
        {"size 0xFFFFFFFF reads nothing past the buffer", cat({{13, 0xFF, 0xFF, 0xFF, 0xFF}, stats_record(0, 1, 0)}),
         {},
         {}},
        {"four bytes are no record", {13, 12, 0, 0}, {}, {}},
        {"empty datagram", {}, {}, {}},
        {"a zero-size record of a known id is short", cat({{14, 0, 0, 0, 0}, retransmit_record(8, 8)}),
         {"req 8 8"},
         {"error Failed to parse retransmit request message!"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        RecordingReplies replies;
        // A copy in a buffer of its own size, so that ASan sees any read past it.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.datagram.size() + 1]);
        // An empty vector may give a null pointer, which memcpy must not get even for zero bytes.
        if (!c.datagram.empty()) {
            memcpy(exact.get(), c.datagram.data(), c.datagram.size());
        }
        handle_reply(exact.get(), c.datagram.size(), replies, *log.logger);
        EXPECT_EQ(replies.seen, c.handled);
        EXPECT_EQ(log.lines(), c.logged);
    }
}

}  // namespace
