/*
 * Matches the gate's replies to frames already sent and decides what each reply causes. A frame
 * enters through add, is looked up by sequence number for every acknowledgement or request, and
 * leaves through cleanup_pending_queue, release or release_oldest, which hand it and its fragments
 * back to their rings. The replies change only flags and send times; rate feedback, resealing and
 * sending go through the host. The list holds borrowed pointers, so a frame must leave it whenever
 * it goes back to its ring.
 */
#include "orvanta/camera_manager/video_fragment/pending_frames.h"

#include <algorithm>

namespace orvanta::camera_manager {

namespace video = msgs::video;

// Does not touch the pending list: the caller takes the frame out of it, or never added it. The
// fragments go back before the vector is cleared, because it holds the only pointers to them here.
// Clearing keeps the vector's capacity, so the next use of the frame need not allocate.
void release_frame(Frame* frame, FramePool& frames, FragmentPool& fragments) {
    frame->sequence_number = 0;
    frame->send_time = 0;
    frame->type = 0;
    frame->fully_acknowledged = false;
    for (Fragment* fragment : frame->fragments) {
        fragment->clear();
        fragments.give_back(fragment);
    }
    frame->fragments.clear();
    frames.give_back(frame);
}

PendingFrames::PendingFrames(PendingFramesHostI& host, spdlog::logger& log, bool limited)
    : _host(host), _log(log, limited) {
    // One place for each frame of the ring, so add never has to grow the list while its frames
    // come from a single ring.
    _frames.reserve(FRAME_POOL_SIZE);
}

Frame* PendingFrames::find_frame_by_seq(uint32_t sequence_number) const {
    for (Frame* frame : _frames) {
        if (frame->sequence_number == sequence_number) {
            return frame;
        }
    }
    return nullptr;
}

Frame* PendingFrames::handle_stats_message(const video::video_stats& stats, int64_t now) {
    Frame* frame = find_frame_by_seq(stats.sequence_number);
    if (frame == nullptr) {
        _log.log(ReplyLog::ACK_FRAME_UNKNOWN, now, spdlog::level::err, "Failed to find frame with seq {}",
                 stats.sequence_number);
        return nullptr;
    }
    // The id comes from the message and is used as an index below, so it must be checked first. A
    // frame without fragments refuses every id.
    if (stats.fragment_id >= frame->fragments.size()) {
        _log.log(ReplyLog::ACK_FRAGMENT_UNKNOWN, now, spdlog::level::err,
                 "Could not find fragment with id {} for frame with seq {}", stats.fragment_id, stats.sequence_number);
        return nullptr;
    }
    Fragment& fragment = *frame->fragments[stats.fragment_id];
    // Worked out before the flag is set, counting the named fragment as acknowledged. With
    // fragments 0 and 2 of three acknowledged, a reply for 1 gives true. A repeated reply for 1
    // gives false, so a frame is returned as complete only once.
    const bool completes = !fragment.acknowledged &&
                           std::all_of(frame->fragments.begin(), frame->fragments.end(), [&](const Fragment* f) {
                               return f->acknowledged || f == &fragment;
                           });
    if (fragment.acknowledged) {
        _log.log(ReplyLog::ACK_DUPLICATE, now, spdlog::level::debug, "Got duplicate ACK for seq {}, id {}",
                 stats.sequence_number, stats.fragment_id);
    } else {
        fragment.acknowledged = true;
    }
    const int64_t roundtrip = now - fragment.send_time;
    // A retransmitted fragment's roundtrip mixes two sendings; only clean
    // ones steer the rate.
    if (!fragment.retransmitted) {
        _host.acknowledged(static_cast<double>(roundtrip), static_cast<double>(frame->fragments.size()));
    }
    // Called for duplicates and retransmitted fragments too, with the time since the latest
    // sending.
    _host.acknowledgement_handled(stats, roundtrip);
    return completes ? frame : nullptr;
}

void PendingFrames::handle_retrasmit_request(const video::video_retransmit_request& request, int64_t now) {
    Frame* frame = find_frame_by_seq(request.sequence_number);
    if (frame == nullptr) {
        _log.log(ReplyLog::REQUEST_FRAME_UNKNOWN, now, spdlog::level::warn,
                 "Got retransmission request for seq {} but it is not in pending frames", request.sequence_number);
        return;
    }
    if (frame->fully_acknowledged) {
        _log.log(ReplyLog::REQUEST_ALL_ACKNOWLEDGED, now, spdlog::level::debug,
                 "All ack for frame is received. Do not retransmit!");
        return;
    }
    const bool unacknowledged = std::any_of(frame->fragments.begin(), frame->fragments.end(),
                                            [](const auto& f) { return !f->acknowledged; });
    if (!unacknowledged) {
        // Acknowledgements do not set this flag; the first request that finds nothing outstanding
        // does. Later requests for the frame then return above without looking through its
        // fragments.
        frame->fully_acknowledged = true;
        _log.log(ReplyLog::REQUEST_ALL_ACKNOWLEDGED, now, spdlog::level::debug,
                 "All ack for frame is received. Do not retransmit!");
        return;
    }
    // Both calls come before the fragment id is checked, so a request naming an unknown fragment
    // still counts and still reaches the rate control.
    _host.retransmission_counted();
    _host.retransmission_cut(static_cast<double>(frame->fragments.size()));
    if (request.fragment_id >= frame->fragments.size()) {
        _log.log(ReplyLog::REQUEST_FRAGMENT_UNKNOWN, now, spdlog::level::err,
                 "Could not find fragment {} for seq {} while retransmitting!", request.fragment_id,
                 request.sequence_number);
        return;
    }
    Fragment& fragment = *frame->fragments[request.fragment_id];
    // Resealing comes before any change to the fragment: when it fails, nothing is sent and the
    // send time and flag still describe the earlier sending.
    if (!_host.reseal(fragment)) {
        _log.log(ReplyLog::RESEAL_FAILED, now, spdlog::level::err,
                 "Failed to update_roundtrip fragment roundtrip while retransmitting!");
        return;
    }
    // A line for each fragment sent again: it comes with the datagram.
    _log.logger().debug("Retransmitting seq {}, frag {}", request.sequence_number, request.fragment_id);
    fragment.send_time = now;
    // From now on an acknowledgement could answer either sending, so handle_stats_message leaves
    // this fragment's roundtrip out of the rate feedback until the fragment is cleared.
    fragment.retransmitted = true;
    _host.send(fragment);
}

void PendingFrames::cleanup_pending_queue(int64_t now, FramePool& frames, FragmentPool& fragments) {
    const auto expired = [&](Frame* frame) {
        // A frame sent at 1000000 is still kept at 16000000 and goes at 16000001.
        if (frame->send_time + KEEP_US < now) {
            release_frame(frame, frames, fragments);
            return true;
        }
        return false;
    };
    // The predicate releases frames as it tests them. That works because remove_if calls it
    // exactly once for each element, so no frame is given back twice.
    _frames.erase(std::remove_if(_frames.begin(), _frames.end(), expired), _frames.end());
}


void PendingFrames::release(Frame* frame, FramePool& frames, FragmentPool& fragments) {
    const auto found = std::find(_frames.begin(), _frames.end(), frame);
    // A frame that is not pending is left alone. Giving it back again would put the same pointer
    // into the ring twice.
    if (found == _frames.end()) {
        return;
    }
    _frames.erase(found);
    release_frame(frame, frames, fragments);
}

std::optional<uint32_t> PendingFrames::release_oldest(FramePool& frames, FragmentPool& fragments) {
    if (_frames.empty()) {
        return std::nullopt;
    }
    Frame* oldest = _frames.front();
    // Read before the release, which sets the number to zero.
    const uint32_t number = oldest->sequence_number;
    _frames.erase(_frames.begin());
    release_frame(oldest, frames, fragments);
    return number;
}

}  // namespace orvanta::camera_manager
