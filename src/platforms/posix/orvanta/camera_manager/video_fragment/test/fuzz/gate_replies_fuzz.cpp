// Hands datagrams to the streamer's reply reader as the video gate would send
// them, between frames sent and time passing: the acknowledgements and
// retransmission requests reach the pending frames and the bitrate control.
// Every reply must leave the bitrate within its limits, and once the frames
// expire every frame and fragment must be back in its ring.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include "orvanta/camera_manager/bitrate_controller/bitrate_controller.h"
#include "orvanta/camera_manager/video_fragment/pending_frames.h"
#include "orvanta/camera_manager/video_fragment/video_fragment.h"
#include "orvanta/fuzz/fuzz_input.h"
#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/msgs/video.h"

namespace {

using namespace orvanta;
using namespace orvanta::camera_manager;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "gate replies: %s\n", what);
    abort();
}

constexpr BitrateController::Config kConfig{100000.0, 300000.0, 0.05, 0.1, 0.2, 500000, 5000000};

class Encoder : public VideoEncoderObject {
public:
    // Checks each value the controller hands over, while the main loop checks the controller's own
    // figure after every step.
    void set_bitrate(uint32_t bitrate) override {
        if (bitrate < kConfig.bitrate_min || bitrate > kConfig.bitrate_max) {
            fail("the encoder was given a bitrate outside its limits");
        }
    }
};

// The streamer's part: reseals and "sends" what the gate asks for, and
// passes the feedback to a real bitrate controller.
class Stream : public PendingFramesHostI, public ReplyHandlerI {
public:
    // The pending frames keep a reference to this object as their host, so a Stream must stay
    // where it was built. The key is set here because both building and resealing need it.
    Stream(spdlog::logger& log, const uint8_t* key)
        : controller(std::make_shared<Encoder>(), kConfig), pending(*this, log) {
        sealer.set_key(key);
    }

    // Rewrites only the control block, in place and with default control values. A result of 0
    // from the sealer counts as success.
    bool reseal(Fragment& fragment) override { return sealer.seal_control(fragment.datagram, ControlValues{}) == 0; }
    void send(Fragment& fragment) override {
        if (fragment.datagram.len > fragment::DATAGRAM_MAX) {
            fail("a datagram longer than its storage");
        }
    }
    void acknowledgement_handled(const msgs::video::video_stats&, int64_t) override {}
    void retransmission_counted() override {}
    void acknowledged(double roundtrip_us, double fragments) override {
        controller.acknowledged(roundtrip_us, fragments);
    }
    void retransmission_cut(double fragments) override { controller.retransmission_cut(fragments); }

    // The returned frame is ignored, so a fully acknowledged frame stays pending until it expires.
    // Later duplicates and requests can therefore still find it.
    void on_stats(const msgs::video::video_stats& stats) override { pending.handle_stats_message(stats, now); }
    void on_retransmit_request(const msgs::video::video_retransmit_request& request) override {
        pending.handle_retrasmit_request(request, now);
    }

    FragmentSealer sealer;
    BitrateController controller;
    PendingFrames pending;
    // Only ever moves forward, so roundtrips are never negative.
    int64_t now = 1'000'000'000;
    uint32_t next_sequence = 0;
};

struct Slots : FragmentSlotsI {
    Slots(FragmentPool& fragment_pool, Frame& into) : pool(fragment_pool), frame(into) {}
    // Links each fragment to the frame as soon as it is taken, so that release_frame can return
    // them even if building stops halfway. The ring has 32768 fragments for 1024 frames, 32 for
    // each, while a frame's video here is at most four chunks; running out is therefore treated as
    // a failure.
    Slice<uint8_t>& next_fragment() override {
        Fragment* fragment = pool.take();
        if (fragment == nullptr) {
            fail("the fragment ring ran out");
        }
        fragment->datagram.len = 0;
        frame.fragments.push_back(fragment);
        return fragment->datagram;
    }
    FragmentPool& pool;
    Frame& frame;
};

void send_frame(Stream& stream, FramePool& frames, FragmentPool& fragments, std::span<const uint8_t> video,
                bool keyframe, spdlog::logger& log) {
    Frame* frame = frames.take();
    if (frame == nullptr) {
        return;  // as many frames as the ring holds are pending
    }
    // The number is used up even if building fails below, which leaves a gap that later replies
    // may name.
    frame->sequence_number = stream.next_sequence++;
    frame->type = keyframe ? fragment::TYPE_KEYFRAME : 0;
    Slots slots(fragments, *frame);
    const FrameHeader header{0x0A0B0C0D, 1, frame->sequence_number, keyframe};
    if (stream.sealer.build_frame(header, ControlValues{}, ConstSlice<uint8_t>{video.data(), video.size()}, {}, slots,
                                  log) < 0) {
        // The frame was not added to the pending list yet, so it goes straight back with whatever
        // fragments it had received.
        release_frame(frame, frames, fragments);
        return;
    }
    for (Fragment* f : frame->fragments) {
        f->send_time = stream.now;
        f->retransmitted = false;
    }
    frame->send_time = stream.now;
    // Added last, once the fragments and all send times are in place, because expiry and
    // roundtrips are worked out from those times.
    stream.pending.add(frame);
}

template <typename M>
std::vector<uint8_t> record_of(const M& message) {
    // The size covers the header and the fixed part, which is all these two messages are given
    // here.
    std::vector<uint8_t> out(msgcodec::HEADER_SIZE + M::FIXED_SIZE);
    (void)msgcodec::serialize(message, out.data(), out.size());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto log = std::make_shared<spdlog::logger>("gate_replies", std::make_shared<spdlog::sinks::null_sink_mt>());
    // The rings are built once and shared by all inputs, as they are large. Each run must
    // therefore leave them full, or the next would start with objects missing.
    static const auto frames = std::make_unique<FramePool>();
    static const auto fragments = std::make_unique<FragmentPool>();
    static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

    fuzz::FuzzInput in(data, size);
    Stream stream(*log, key);
    while (!in.empty()) {
        // Six equal shares: one sends a frame, two pass raw bytes as a reply, one moves time, and
        // 4 and 5 build an acknowledgement and a retransmission request.
        const uint8_t op = in.take<uint8_t>() % 6;
        if (op == 0) {
            const std::span<const uint8_t> video = in.take_sized_bytes(4 * fragment::CHUNK_SIZE);
            send_frame(stream, *frames, *fragments, video, in.take_bool(), *log);
        } else if (op == 1 || op == 2) {
            const std::span<const uint8_t> reply = in.take_sized_bytes(fragment::DATAGRAM_MAX);
            const std::vector<uint8_t> exact(reply.begin(), reply.end());
            handle_reply(exact.data(), exact.size(), stream, *log);
        } else if (op == 3) {
            // A step can be just under 20 s, longer than the 15 s a frame is kept, so a single
            // step may expire everything pending.
            stream.now += in.take<uint32_t>() % 20'000'000;
            stream.pending.cleanup_pending_queue(stream.now, *frames, *fragments);
        } else {
            // A reply about a frame that is pending, as a gate mostly sends.
            const uint32_t sequence = stream.next_sequence - 1 - in.take<uint8_t>() % 4;
            // Ids run from 0 to 4, so a short frame is also asked about fragments it does not
            // have.
            const uint32_t fragment_id = in.take<uint8_t>() % 5;
            stream.now += in.take<uint16_t>();
            std::vector<uint8_t> reply;
            if (op == 4) {
                msgs::video::video_stats stats;
                stats.missing_frames = in.take<uint8_t>();
                stats.sequence_number = sequence;
                stats.fragment_id = fragment_id;
                reply = record_of(stats);
            } else {
                msgs::video::video_retransmit_request request;
                request.sequence_number = sequence;
                request.fragment_id = fragment_id;
                reply = record_of(request);
            }
            handle_reply(reply.data(), reply.size(), stream, *log);
        }
        const double bitrate = stream.controller.bitrate();
        // Written as a negated range so that a NaN, for which both comparisons are false, fails as
        // well.
        if (!(bitrate >= kConfig.bitrate_min && bitrate <= kConfig.bitrate_max)) {
            fail("the bitrate left its limits");
        }
    }
    // Expiry needs strictly more than KEEP_US to have passed. The extra microsecond releases even
    // a frame sent at the current time.
    stream.pending.cleanup_pending_queue(stream.now + PendingFrames::KEEP_US + 1, *frames, *fragments);
    // The list must be empty and both rings full again. A frame or fragment lost on any path above
    // shows up here as a missing object.
    if (stream.pending.size() != 0 || frames->available() != FramePool::capacity() ||
        fragments->available() != FragmentPool::capacity()) {
        fail("frames or fragments were not given back once they expired");
    }
    return 0;
}
