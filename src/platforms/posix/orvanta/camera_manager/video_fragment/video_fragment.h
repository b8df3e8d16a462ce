#pragma once

// The datagrams of the video socket: each carries one fragment of one encoded
// frame, in two blocks sealed separately with AES-128-GCM:
//
//   0   u32 ORNet address (little-endian), u8 camera type     clear
//   5   nonce (12)  control_data record (26)  tag (12)         control block
//   55  nonce (12)  video_fragment_info record (14) + payload (n)  tag (12)
//
// The gate answers with clear video_stats and video_retransmit_request
// records. Nothing here touches a socket or GStreamer.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include <spdlog/logger.h>

#include "orvanta/logging/limited_log.h"
#include "orvanta/containers/slice.h"
#include "orvanta/msgs/video.h"
#include "orvanta/ornet/aes_gcm.h"

namespace orvanta::camera_manager {

namespace fragment {

constexpr size_t CLEAR_SIZE = 5;
constexpr size_t CONTROL_NONCE_OFFSET = CLEAR_SIZE;
constexpr size_t CONTROL_RECORD_OFFSET = CONTROL_NONCE_OFFSET + ornet::AES_GCM_NONCE_SIZE;  // 17
constexpr size_t CONTROL_RECORD_SIZE = msgcodec::HEADER_SIZE + msgs::video::control_data::FIXED_SIZE;  // 26
constexpr size_t CONTROL_TAG_OFFSET = CONTROL_RECORD_OFFSET + CONTROL_RECORD_SIZE;  // 43
constexpr size_t FRAGMENT_NONCE_OFFSET = CONTROL_TAG_OFFSET + ornet::AES_GCM_TAG_SIZE;  // 55
constexpr size_t FRAGMENT_RECORD_OFFSET = FRAGMENT_NONCE_OFFSET + ornet::AES_GCM_NONCE_SIZE;  // 67
constexpr size_t INFO_RECORD_SIZE = msgcodec::HEADER_SIZE + msgs::video::video_fragment_info::FIXED_SIZE;  // 14
// Bytes a datagram adds to its payload.
constexpr size_t OVERHEAD = FRAGMENT_RECORD_OFFSET + INFO_RECORD_SIZE + ornet::AES_GCM_TAG_SIZE;  // 93
constexpr size_t DATAGRAM_MAX = 1500;
// Video bytes per fragment; the last one of a frame holds the rest.
constexpr size_t CHUNK_SIZE = 1400;
// The longest detection list that fits one fragment (4 + 11 x 127 bytes).
constexpr size_t MAX_DETECTIONS = 127;

// Bits of video_fragment_info.type.
constexpr uint8_t TYPE_KEYFRAME = 1;
constexpr uint8_t TYPE_DETECTION_LIST = 2;
constexpr uint8_t TYPE_HAS_DETECTIONS = 4;

static_assert(OVERHEAD == 93 && CONTROL_TAG_OFFSET == 43 && FRAGMENT_RECORD_OFFSET == 67);

}  // namespace fragment

// The control_data fields that the stream supplies; the sealer adds its own
// counter as sequence_number.
struct ControlValues {
    uint32_t minimal_roundtrip = 1000000;
    uint32_t maximum_roundtrip = 0;
    int32_t flight_id = 0;
    uint32_t bitrate_est = 0;
    uint8_t video_format = 0;
};

class BitrateController;

// Truncates a non-negative time or rate toward zero into a u32 field,
// saturating instead of leaving the conversion undefined.
uint32_t truncate_u32(double value);

// The controller's smoothed roundtrips, truncated, with the stream's fields.
ControlValues control_values(const BitrateController& controller, int32_t flight_id, uint32_t bitrate_est,
                             uint8_t video_format);

// Where a frame's datagrams are built: each call hands out the storage of the
// next fragment (capacity at least fragment::DATAGRAM_MAX).
class FragmentSlotsI {
public:
    virtual ~FragmentSlotsI() = default;
    virtual Slice<uint8_t>& next_fragment() = 0;
};

// What one encoded frame becomes.
struct FrameHeader {
    uint32_t ornet_addr = 0;
    uint8_t camera_type = 0;
    uint32_t sequence_number = 0;
    bool keyframe = false;
};

// The count of control blocks a camera's streams have sealed.
using ControlCounter = std::atomic<uint32_t>;

// Seals blocks under the stream's key and counts control blocks. One per
// streamer; callers that seal from several threads hold one lock around it.
class FragmentSealer {
public:
    FragmentSealer() : _control_counter(std::make_shared<ControlCounter>(0)) {}

    // Counts on a counter that outlives this sealer: a camera launched again
    // goes on from its last streamer's count, which a gate sees rise for
    // good.
    void share_control_counter(std::shared_ptr<ControlCounter> counter) {
        if (counter) {
            _control_counter = std::move(counter);
        }
    }

    // Installs a 16-byte key for the blocks sealed from now on; a null
    // pointer changes nothing.
    bool set_key(const uint8_t* key);
    bool has_key() const { return _cipher.has_key(); }

    // Control blocks sealed so far (the next block's sequence_number).
    uint32_t control_counter() const { return _control_counter->load(); }

    // Writes the two clear fields: the datagram then holds 5 bytes.
    static void write_prefix(Slice<uint8_t>& datagram, uint32_t ornet_addr, uint8_t camera_type);

    // Seals a control_data record with the next counter value into bytes 5 to
    // 54, which a first build appends and a re-sealing overwrites. The
    // counter grows whatever the outcome. Returns 0 or the cipher's result.
    int seal_control(Slice<uint8_t>& datagram, const ControlValues& values);

    // Appends the sealed fragment block behind the control block: 0, -1 when
    // it does not fit the datagram, or the cipher's result.
    int seal_fragment(Slice<uint8_t>& datagram, const msgs::video::video_fragment_info& info, const uint8_t* payload,
                      size_t len);

    // Builds every datagram of one frame, in fragment order: video chunks of
    // 1400 bytes, then the detection list, if any, cut to 127 items with a
    // warning. Returns the number of datagrams (the fragment count), or -1
    // after logging why the frame is given up; the slots handed out are then
    // the caller's to take back.
    int build_frame(const FrameHeader& header, const ControlValues& values, ConstSlice<uint8_t> video,
                    std::span<const msgs::video::detection_item> detections, FragmentSlotsI& slots,
                    spdlog::logger& log);

private:
    ornet::AesGcm _cipher;
    std::shared_ptr<ControlCounter> _control_counter;
    // The plaintext of the block being sealed; wiped after each sealing.
    std::array<uint8_t, fragment::DATAGRAM_MAX> _plain;
};

// Fragments of a frame: one per started 1400 video bytes, plus the detection
// list's.
size_t fragment_count(size_t video_bytes, bool has_detections);

// The lines the gate's replies cause, each kind let through at most once a
// second with the count held back, so that a flood of bad or stale replies
// neither fills the log nor goes unnoticed. Unlimited, every line is logged
// (for readers that want each one). One thread at a time.
class ReplyLog {
public:
    enum Kind : size_t {
        STATS_UNREADABLE,
        REQUEST_UNREADABLE,
        UNEXPECTED_RECORD,
        ACK_FRAME_UNKNOWN,
        ACK_FRAGMENT_UNKNOWN,
        ACK_DUPLICATE,
        REQUEST_FRAME_UNKNOWN,
        REQUEST_ALL_ACKNOWLEDGED,
        REQUEST_FRAGMENT_UNKNOWN,
        RESEAL_FAILED,
        FOREIGN_SENDER,
        KIND_COUNT
    };

    explicit ReplyLog(spdlog::logger& logger, bool limited = true) : _logger(logger), _limited(limited) {}

    template <typename... Args>
    void log(Kind kind, int64_t now_us, spdlog::level::level_enum level, spdlog::format_string_t<Args...> fmt,
             Args&&... args) {
        if (!_limited) {
            _logger.log(level, fmt, std::forward<Args>(args)...);
            return;
        }
        log_limited(_logger, _limiters[kind], now_us, level, fmt, std::forward<Args>(args)...);
    }

    spdlog::logger& logger() { return _logger; }

private:
    spdlog::logger& _logger;
    const bool _limited;
    std::array<LogLimiter, KIND_COUNT> _limiters;
};

// The records of one reply datagram, as the gate sends them.
class ReplyHandlerI {
public:
    virtual ~ReplyHandlerI() = default;
    virtual void on_stats(const msgs::video::video_stats& stats) = 0;
    virtual void on_retransmit_request(const msgs::video::video_retransmit_request& request) = 0;
};

// Walks the records of one reply datagram in order and hands the two known
// kinds to `handler`; a short known record or an unknown id is logged (as of
// now_us) and skipped, and a record claiming more bytes than remain ends the
// walk.
void handle_reply(const uint8_t* data, size_t len, ReplyHandlerI& handler, ReplyLog& log, int64_t now_us);
// The same, every line logged.
void handle_reply(const uint8_t* data, size_t len, ReplyHandlerI& handler, spdlog::logger& log);

}  // namespace orvanta::camera_manager
