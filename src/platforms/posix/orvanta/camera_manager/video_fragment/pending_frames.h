#pragma once

// Sent frames kept for the gate's replies: the acknowledgement and
// retransmission rules, and the preallocated frame and fragment rings that
// keep the per-frame path free of allocation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <spdlog/logger.h>

#include "orvanta/camera_manager/bitrate_controller/bitrate_controller.h"
#include "orvanta/camera_manager/video_fragment/video_fragment.h"
#include "orvanta/containers/slice.h"
#include "orvanta/msgs/video.h"

namespace orvanta::camera_manager {

// One datagram and what the gate said of it.
struct Fragment {
    Fragment() : datagram{storage.data(), 0, storage.size()} {}
    Fragment(const Fragment&) = delete;
    Fragment& operator=(const Fragment&) = delete;

    void clear() {
        acknowledged = false;
        retransmitted = false;
        send_time = 0;
        datagram.len = 0;
    }

    // Before the slice over it, so that it exists when the slice is made.
    std::array<uint8_t, fragment::DATAGRAM_MAX> storage;
    bool acknowledged = false;
    bool retransmitted = false;
    int64_t send_time = 0;
    Slice<uint8_t> datagram;
};

// One encoded frame: its fragments in order.
struct Frame {
    // Room for the fragments of a frame of about 700 kB without growing.
    static constexpr size_t RESERVED_FRAGMENTS = 512;

    Frame() { fragments.reserve(RESERVED_FRAGMENTS); }

    uint32_t sequence_number = 0;
    int64_t send_time = 0;
    uint8_t type = 0;
    std::vector<Fragment*> fragments;  // from the fragment ring
    bool fully_acknowledged = false;
};

// N objects made up front in one block, handed out through a ring of
// pointers: take() gives the pointer at the take index, or null when that slot
// is empty (every object is out); give_back() fills the slot at the return
// index. Objects go back in the order they were taken, as frames expire.
template <typename T, size_t N>
class ObjectRing {
public:
    ObjectRing() : _objects(new T[N]) {
        for (size_t i = 0; i < N; ++i) {
            _slots[i] = &_objects[i];
        }
    }
    ObjectRing(const ObjectRing&) = delete;
    ObjectRing& operator=(const ObjectRing&) = delete;

    T* take() {
        T* out = _slots[_take];
        if (out != nullptr) {
            _slots[_take] = nullptr;
            _take = (_take + 1) % N;
            --_available;
        }
        return out;
    }

    void give_back(T* object) {
        _slots[_return] = object;
        _return = (_return + 1) % N;
        ++_available;
    }

    static constexpr size_t capacity() { return N; }
    // Objects in the ring now.
    size_t available() const { return _available; }

private:
    std::unique_ptr<T[]> _objects;
    std::array<T*, N> _slots;
    size_t _take = 0;
    size_t _return = 0;
    size_t _available = N;
};

constexpr size_t FRAME_POOL_SIZE = 1024;
constexpr size_t FRAGMENT_POOL_SIZE = 32768;
using FramePool = ObjectRing<Frame, FRAME_POOL_SIZE>;
using FragmentPool = ObjectRing<Fragment, FRAGMENT_POOL_SIZE>;

// Clears a frame and its fragments and returns them to their rings.
void release_frame(Frame* frame, FramePool& frames, FragmentPool& fragments);

// What the reply rules need of the stream that owns the frames.
class PendingFramesHostI : public RateFeedbackI {
public:
    // Seals the fragment's control block again for a retransmission: false
    // when sealing failed.
    virtual bool reseal(Fragment& fragment) = 0;
    virtual void send(Fragment& fragment) = 0;
    // An acknowledgement found its fragment: the statistics line.
    virtual void acknowledgement_handled(const msgs::video::video_stats& stats, int64_t roundtrip) = 0;
    // A retransmission request for a frame with an unacknowledged fragment.
    virtual void retransmission_counted() = 0;
};

// Frames sent and kept for 15 s, oldest first (they belong to the frame
// ring; the list only orders them), and the rules by which the
// gate's acknowledgements and requests are answered. The lines the replies
// cause are limited to one a second of each kind (every line with `limited`
// false). One thread at a time.
class PendingFrames {
public:
    static constexpr int64_t KEEP_US = 15000000;

    PendingFrames(PendingFramesHostI& host, spdlog::logger& log, bool limited = true);

    void add(Frame* frame) { _frames.push_back(frame); }

    // The oldest pending frame with this number, or null.
    Frame* find_frame_by_seq(uint32_t sequence_number) const;

    // The frame whose last unacknowledged fragment this acknowledgement
    // named, or null: the gate holds all of it, so nothing of it will be
    // asked for again.
    Frame* handle_stats_message(const msgs::video::video_stats& stats, int64_t now);
    void handle_retrasmit_request(const msgs::video::video_retransmit_request& request, int64_t now);

    // Releases every frame sent more than 15 s before `now`; the others keep
    // their order.
    void cleanup_pending_queue(int64_t now, FramePool& frames, FragmentPool& fragments);
    // Takes the frame out of the list and releases it.
    void release(Frame* frame, FramePool& frames, FragmentPool& fragments);
    // Releases the oldest frame: its number, or nothing when none is pending.
    std::optional<uint32_t> release_oldest(FramePool& frames, FragmentPool& fragments);

    size_t size() const { return _frames.size(); }
    const std::vector<Frame*>& frames() const { return _frames; }

private:
    PendingFramesHostI& _host;
    ReplyLog _log;
    std::vector<Frame*> _frames;  // from the frame ring
};

}  // namespace orvanta::camera_manager
