/*
 * Builds the encrypted datagrams of a video frame and reads the replies that come back.
 * build_frame cuts the frame into chunks, and for each one takes a slot, writes the clear prefix,
 * seals the control block and then seals the fragment block. The length of the datagram marks how
 * far it has come, and seal_fragment refuses one that isn't at its step. Both sealing methods use
 * the same _plain buffer, so calls on one sealer must not overlap. Replies take the other way:
 * handle_reply walks the records of a datagram and passes the readable ones to a handler.
 */
#include "orvanta/camera_manager/video_fragment/video_fragment.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "orvanta/camera_manager/bitrate_controller/bitrate_controller.h"
#include "orvanta/console/console.h"

namespace orvanta::camera_manager {

namespace video = msgs::video;
using namespace fragment;

// Clamps before the cast, because converting a double outside the range of the target type is
// undefined. The test is written as !(value > 0) so that NaN gives 0 as well. 2400000.7 becomes
// 2400000, -1 becomes 0 and 5e9 becomes 4294967295.
uint32_t truncate_u32(double value) {
    if (!(value > 0)) {
        return 0;
    }
    if (value >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
        return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(value);
}

ControlValues control_values(const BitrateController& controller, int32_t flight_id, uint32_t bitrate_est,
                             uint8_t video_format) {
    return ControlValues{truncate_u32(controller.roundtrip_min()), truncate_u32(controller.roundtrip_max()), flight_id,
                         bitrate_est, video_format};
}

// Rounds up: two full chunks plus one byte need 3 fragments, and a detection list adds a fourth.
// Empty video without detections gives 0. build_frame must produce exactly this many, since the
// count is written into each fragment before the last one exists.
size_t fragment_count(size_t video_bytes, bool has_detections) {
    return (video_bytes + CHUNK_SIZE - 1) / CHUNK_SIZE + (has_detections ? 1 : 0);
}

bool FragmentSealer::set_key(const uint8_t* key) {
    if (key == nullptr) {
        return false;
    }
    return _cipher.set_key(key);
}

// The slot must have room for CLEAR_SIZE bytes. Setting len here also drops the length of an
// earlier use of the slot, which seal_control would otherwise keep.
void FragmentSealer::write_prefix(Slice<uint8_t>& datagram, uint32_t ornet_addr, uint8_t camera_type) {
    msgcodec::store(datagram.data, ornet_addr);
    datagram.data[4] = camera_type;
    datagram.len = CLEAR_SIZE;
}

// Serves both a new datagram and one about to be sent again: it rewrites the control block and
// leaves the sealed fragment behind it untouched. Each call takes a new number from the counter,
// which several sealers can share, so a retransmission carries a higher number than the first
// sending. A call that fails has used up its number too.
int FragmentSealer::seal_control(Slice<uint8_t>& datagram, const ControlValues& values) {
    video::control_data record;
    record.sequence_number = _control_counter->fetch_add(1);
    record.minimal_roundtrip = values.minimal_roundtrip;
    record.maximum_roundtrip = values.maximum_roundtrip;
    record.flight_id = values.flight_id;
    record.bitrate_est = values.bitrate_est;
    record.video_format = values.video_format;
    if (datagram.capacity < FRAGMENT_NONCE_OFFSET) {
        return -1;
    }
    msgcodec::serialize(record, _plain.data(), CONTROL_RECORD_SIZE);
    uint8_t* d = datagram.data;
    const int res = _cipher.seal(_plain.data(), CONTROL_RECORD_SIZE, nullptr, 0, d + CONTROL_NONCE_OFFSET,
                                 d + CONTROL_RECORD_OFFSET, d + CONTROL_TAG_OFFSET);
    explicit_bzero(_plain.data(), CONTROL_RECORD_SIZE);
    // Raises the length of a new datagram to the end of the control block. A complete one is
    // longer already and must keep its length, or a retransmission would lose its fragment.
    if (res == 0 && datagram.len < FRAGMENT_NONCE_OFFSET) {
        datagram.len = FRAGMENT_NONCE_OFFSET;
    }
    return res;
}

int FragmentSealer::seal_fragment(Slice<uint8_t>& datagram, const video::video_fragment_info& info,
                                  const uint8_t* payload, size_t len) {
    // The length must be exactly what seal_control leaves, so a fragment can be neither sealed
    // before the control block nor sealed twice. Capacity is compared with OVERHEAD first, since
    // the subtraction after it would wrap in a smaller slot.
    if (datagram.len != FRAGMENT_NONCE_OFFSET || datagram.capacity < OVERHEAD ||
        len > datagram.capacity - OVERHEAD || INFO_RECORD_SIZE + len > _plain.size()) {
        return -1;
    }
    msgcodec::serialize(info, _plain.data(), INFO_RECORD_SIZE);
    if (len != 0) {
        memcpy(_plain.data() + INFO_RECORD_SIZE, payload, len);
    }
    uint8_t* d = datagram.data;
    const size_t block = INFO_RECORD_SIZE + len;
    const int res = _cipher.seal(_plain.data(), block, nullptr, 0, d + FRAGMENT_NONCE_OFFSET,
                                 d + FRAGMENT_RECORD_OFFSET, d + FRAGMENT_RECORD_OFFSET + block);
    // explicit_bzero, since the compiler may drop a plain memset of a buffer it sees no further
    // use for. It runs when sealing failed, too.
    explicit_bzero(_plain.data(), block);
    if (res == 0) {
        datagram.len = OVERHEAD + len;
    }
    return res;
}

// Returns the number of fragments built, which is 0 for a frame with neither video nor detections,
// or -1. After a failure midway, slots has already handed out datagrams for the earlier fragments,
// so the caller must not take its contents for a whole frame.
int FragmentSealer::build_frame(const FrameHeader& header, const ControlValues& values, ConstSlice<uint8_t> video,
                                std::span<const video::detection_item> detections, FragmentSlotsI& slots,
                                spdlog::logger& log) {
    if (detections.size() > MAX_DETECTIONS) {
        log.warn("Detection list of {} items cut to {}", detections.size(), MAX_DETECTIONS);
        detections = detections.first(MAX_DETECTIONS);
    }
    const bool has_detections = !detections.empty();
    const size_t count = fragment_count(video.len, has_detections);
    // Fragment numbers and their count travel in 16 bits, so 65535 fragments is the most a frame
    // can have. Checked before the first slot is taken.
    if (count > std::numeric_limits<uint16_t>::max()) {
        log.error("Frame of {} bytes has too many fragments", video.len);
        return -1;
    }
    const uint8_t type = static_cast<uint8_t>((header.keyframe ? TYPE_KEYFRAME : 0) |
                                              (has_detections ? TYPE_HAS_DETECTIONS : 0));

    // Shared by all fragments of the frame: the sequence and the count stay, while build_one sets
    // the id and type anew each time.
    video::video_fragment_info info;
    info.sequence_number = header.sequence_number;
    info.fragments_number = static_cast<uint16_t>(count);
    const auto build_one = [&](size_t index, uint8_t fragment_type, const uint8_t* payload, size_t len) {
        Slice<uint8_t>& datagram = slots.next_fragment();
        datagram.len = 0;
        write_prefix(datagram, header.ornet_addr, header.camera_type);
        const int res = seal_control(datagram, values);
        if (res != 0) {
            debug("Res = %d", res);
            log.error("Failed to update control data with fragment roundtrip!\n");
            return false;
        }
        info.fragment_id = static_cast<uint16_t>(index);
        info.type = fragment_type;
        if (seal_fragment(datagram, info, payload, len) != 0) {
            log.error("Failed to encrypt fragment info");
            return false;
        }
        return true;
    };

    size_t index = 0;
    for (size_t offset = 0; offset < video.len; offset += CHUNK_SIZE, ++index) {
        if (!build_one(index, type, video.data + offset, std::min(CHUNK_SIZE, video.len - offset))) {
            return -1;
        }
    }
    if (has_detections) {
        // The body of a detection_item_list: the count, then the items.
        std::array<uint8_t, 4 + MAX_DETECTIONS * video::detection_item::FIXED_SIZE> list;
        uint8_t* p = list.data();
        msgcodec::put(p, static_cast<uint32_t>(detections.size()));
        for (const auto& item : detections) {
            msgcodec::put(p, item);
        }
        // The list follows the video under the next index: after 3 video chunks it is fragment 3
        // of 4. The cut to MAX_DETECTIONS at the top is what keeps it inside the array.
        if (!build_one(index, type | TYPE_DETECTION_LIST, list.data(), static_cast<size_t>(p - list.data()))) {
            return -1;
        }
        ++index;
    }
    return static_cast<int>(index);
}

// Makes a new ReplyLog for each call, so nothing is remembered between datagrams, and the time can
// be a constant 0.
void handle_reply(const uint8_t* data, size_t len, ReplyHandlerI& handler, spdlog::logger& log) {
    ReplyLog every_line(log, false);
    handle_reply(data, len, handler, every_line, 0);
}

// Handlers run inside this call, in the order of the records, and get a reference to a local, so
// they must copy what they want to keep. A return in the lambda ends one record, not the walk: a
// good record after an unreadable one still reaches the handler.
void handle_reply(const uint8_t* data, size_t len, ReplyHandlerI& handler, ReplyLog& log, int64_t now_us) {
    // The codec's walker stops at a record that claims more than remains,
    // without adding its size to anything.
    msgcodec::for_each_message(data, len, [&](const msgcodec::MessageInfo& info) {
        switch (info.id) {
            case video::video_stats::ID: {
                video::video_stats stats;
                if (!msgcodec::deserialize(info, stats)) {
                    log.log(ReplyLog::STATS_UNREADABLE, now_us, spdlog::level::err, "Failed to parse stats message!");
                    return;
                }
                handler.on_stats(stats);
                return;
            }
            case video::video_retransmit_request::ID: {
                video::video_retransmit_request request;
                if (!msgcodec::deserialize(info, request)) {
                    log.log(ReplyLog::REQUEST_UNREADABLE, now_us, spdlog::level::err,
                            "Failed to parse retransmit request message!");
                    return;
                }
                // The ids are passed on as they were read; whether that fragment still exists is
                // for the handler to find out.
                handler.on_retransmit_request(request);
                return;
            }
            default:
                log.log(ReplyLog::UNEXPECTED_RECORD, now_us, spdlog::level::warn, "Got unexpected video message!");
                return;
        }
    });
}

}  // namespace orvanta::camera_manager
