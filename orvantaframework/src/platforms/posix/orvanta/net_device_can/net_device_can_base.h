#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orvanta/containers/array_list.h"
#include "orvanta/containers/ring_buffer.h"
#include "orvanta/containers/slice.h"
#include "orvanta/net_device/net_device.h"

namespace orvanta::net_device {

// Frames travel in 29-bit extended identifiers:
//   bit 0      priority (1 normal, 0 high: lower identifiers win arbitration)
//   bits 1-8   src address
//   bits 9-16  dst address
//   bits 17-19 message counter of the sender
//   bits 20-27 protocol (single frame) or frame index (multi-frame transfer)
//   bit 28     set on every CAN frame of a multi-frame transfer
constexpr uint32_t CAN_ID_PRIORITY_NORMAL = 1;
constexpr uint32_t CAN_ID_PRIORITY_HIGH = 0;
constexpr unsigned CAN_ID_SRC_SHIFT = 1;
constexpr unsigned CAN_ID_DST_SHIFT = 9;
constexpr unsigned CAN_ID_COUNTER_SHIFT = 17;
constexpr unsigned CAN_ID_INDEX_SHIFT = 20;
constexpr uint32_t CAN_ID_MULTI_FRAME = 1u << 28;
constexpr uint32_t CAN_ID_MASK = 0x1FFFFFFF;

// Bytes of payload in one CAN frame, and the longest payload a transfer can
// carry: the 8-bit index leaves chunks 1 to 255.
constexpr size_t CAN_DATA_MAX = 8;
constexpr size_t CAN_HEADER_LEN = 7;
constexpr size_t CAN_PAYLOAD_MAX = 255 * CAN_DATA_MAX;

inline uint8_t can_id_src(uint32_t id) { return static_cast<uint8_t>(id >> CAN_ID_SRC_SHIFT); }
inline uint8_t can_id_dst(uint32_t id) { return static_cast<uint8_t>(id >> CAN_ID_DST_SHIFT); }
inline uint8_t can_id_counter(uint32_t id) { return (id >> CAN_ID_COUNTER_SHIFT) & 0x7; }
inline uint8_t can_id_index(uint32_t id) { return static_cast<uint8_t>(id >> CAN_ID_INDEX_SHIFT); }
inline bool can_id_is_multi_frame(uint32_t id) { return (id & CAN_ID_MULTI_FRAME) != 0; }

// One CAN frame as the transport sees it, whatever the medium.
struct CanFrame {
    uint32_t id = 0;  // 29 bits, no medium flags
    uint8_t len = 0;  // 0-8
    uint8_t data[CAN_DATA_MAX] = {};
};

// A received identifier passes when (identifier & mask) == (id & mask).
struct CanAcceptanceFilter {
    uint32_t id = 0;
    uint32_t mask = 0;
};

// Takes frames for `dst` and, unless `src` is 255, only from `src`.
CanAcceptanceFilter make_acceptance_filter(uint8_t dst, uint8_t src);

enum CANDecoderStatus : int {
    CAN_DECODER_IN_PROGRESS = 0,
    CAN_DECODER_OVERFLOW = 1,
    CAN_DECODER_CRC_MISMATCH = 2,
    CAN_DECODER_REPEATED_INDEX = 3,
    CAN_DECODER_FRAME_READY = 4,
};

// The CRC a multi-frame header carries: xcrc32 from 0 over the length (two
// bytes, low first) and the protocol, continued over the payload.
uint32_t can_transfer_crc(uint8_t protocol, const uint8_t* payload, uint16_t len);

// Reassembles one multi-frame transfer into a caller-owned buffer.
class CanDecoder {
public:
    CanDecoder() = default;
    explicit CanDecoder(Slice<uint8_t> buffer) : _buffer(buffer) {}

    // Feeds one CAN frame. A ready frame's payload points into the buffer
    // (multi-frame) or into `f`'s data (single frame) and stays valid until
    // the next decode on this decoder, or while `f` lives.
    CANDecoderStatus decode(const CanFrame& f, Frame& out) {
        // A whole, new chunk inside the buffer is the bulk of every long
        // transfer: it is taken here, without a call. Everything else goes
        // through decode_frame, which holds every rule (and takes such a
        // chunk the same way).
        if (can_id_is_multi_frame(f.id) && f.len >= CAN_DATA_MAX) {
            const unsigned index = can_id_index(f.id);
            if (index != 0 && !has_index(index) && (index - 1) * CAN_DATA_MAX + CAN_DATA_MAX <= _buffer.capacity) {
                take_chunk(index, f.data, CAN_DATA_MAX);
                return after_chunk(f, out);
            }
        }
        return decode_frame(f, out);
    }

    void reset();
    bool is_used() const { return _in_use; }

private:
    bool has_index(unsigned i) const { return (_bitmap[i >> 6] >> (i & 63)) & 1; }
    bool complete() const;
    CANDecoderStatus decode_frame(const CanFrame& f, Frame& out);
    // Marks chunk `index` (1 to 255, new, inside the buffer) and copies its
    // bytes in.
    void take_chunk(unsigned index, const uint8_t* data, size_t len) {
        _in_use = true;
        _bitmap[index >> 6] |= uint64_t{1} << (index & 63);
        uint8_t* to = _buffer.data + (index - 1) * CAN_DATA_MAX;
        if (len == CAN_DATA_MAX) {
            memcpy(to, data, CAN_DATA_MAX);
        } else {
            memcpy(to, data, len);
        }
    }
    // Nothing completes before the header and the last chunk it names are
    // both there; in order, that is at the last frame only, so the other
    // frames need neither the whole bitmap nor the ending.
    CANDecoderStatus after_chunk(const CanFrame& f, Frame& out) {
        const unsigned chunks = (unsigned{_length} + 7) / 8;
        if (!has_index(0) || chunks > 255 || !has_index(chunks)) {
            return CAN_DECODER_IN_PROGRESS;
        }
        return finish(f, out);
    }
    // The header's fields from a header frame of `len` bytes.
    void read_header(const CanFrame& f, uint8_t len);
    // The CRC check and the output, once the header's last chunk is there
    // (the transfer may still miss others).
    CANDecoderStatus finish(const CanFrame& f, Frame& out);

    uint64_t _bitmap[4] = {};
    uint32_t _crc = 0;
    uint16_t _length = 0;
    uint8_t _protocol = 0;
    Slice<uint8_t> _buffer;
    bool _in_use = false;
};

// One reassembly slot of a device.
struct CanDeviceReceiver {
    CanDecoder decoder;
    uint32_t age = 0;  // the device's age stamp at this slot's last progress
    uint8_t src = 0;
    uint8_t counter = 0;
};

// Cuts one frame into CAN frames. The frame is referenced, not copied: it must
// outlive the encoder.
class CanEncoder {
public:
    // Defined here, like next(), so that the encoder can live in the
    // caller's registers: one built in another unit has its address taken,
    // and is then reread from memory after every byte stored into a frame.
    CanEncoder(const Frame& frame, uint8_t counter, uint8_t priority)
        : _frame(frame), _counter(counter & 0x7), _priority(priority & 1) {}

    // CAN frames a payload of `len` bytes needs.
    static size_t frames_needed(size_t len) { return len <= CAN_DATA_MAX ? 1 : ((len - 1) >> 3) + 2; }
    size_t get_frames_number() const { return frames_needed(_frame.data.len); }

    // Defined here so that a caller builds the frame where it goes: a frame
    // returned from another unit comes back in registers, read as wider
    // words than the stores that built it, which the processor cannot
    // forward.
    CanFrame next() {
        CanFrame f;
        const uint32_t base = uint32_t{_priority} | (uint32_t{_frame.src} << CAN_ID_SRC_SHIFT) |
                              (uint32_t{_frame.dst} << CAN_ID_DST_SHIFT) | (uint32_t{_counter} << CAN_ID_COUNTER_SHIFT);
        const size_t n = _frame.data.len;
        if (n <= CAN_DATA_MAX) {
            f.id = base | (uint32_t{_frame.protocol} << CAN_ID_INDEX_SHIFT);
            f.len = static_cast<uint8_t>(n);
            if (n != 0) {
                memcpy(f.data, _frame.data.data, n);
            }
            _finished = true;
            return f;
        }

        f.id = base | CAN_ID_MULTI_FRAME | ((uint32_t{_index} & 0xFF) << CAN_ID_INDEX_SHIFT);
        if (_index == 0) {
            // CRC, length and protocol, least significant bytes first.
            const uint16_t len16 = static_cast<uint16_t>(n);
            const uint32_t crc = can_transfer_crc(_frame.protocol, _frame.data.data, len16);
            f.len = CAN_HEADER_LEN;
            uint64_t word = uint64_t{crc} | (uint64_t{len16} << 32) | (uint64_t{_frame.protocol} << 48);
            if constexpr (std::endian::native == std::endian::big) {
                word = __builtin_bswap64(word);
            }
            memcpy(f.data, &word, sizeof(word));
        } else {
            const size_t offset = (size_t{_index} - 1) * CAN_DATA_MAX;
            const size_t chunk = std::min(CAN_DATA_MAX, n - offset);
            f.len = static_cast<uint8_t>(chunk);
            // Every chunk but the last is whole: one 8-byte copy.
            if (chunk == CAN_DATA_MAX) {
                memcpy(f.data, _frame.data.data + offset, CAN_DATA_MAX);
            } else {
                memcpy(f.data, _frame.data.data + offset, chunk);
            }
        }
        ++_index;
        if (_index >= get_frames_number()) {
            _finished = true;
        }
        return f;
    }
    bool finished() const { return _finished; }

private:
    const Frame& _frame;
    uint8_t _counter;
    uint16_t _index = 0;
    uint8_t _priority;
    bool _finished = false;
};

// Counters in the order of the error_stats_can message. The transport counts
// only the last six; the bus-level ones belong to media that report them.
struct CanErrorStats {
    uint32_t bus_off_error = 0;
    uint32_t passive_error = 0;
    uint32_t warning_error = 0;
    uint32_t stuff_error = 0;
    uint32_t form_error = 0;
    uint32_t acknowledgment_error = 0;
    uint32_t bit_recessive_error = 0;
    uint32_t bit_dominant_error = 0;
    uint32_t crc_error = 0;
    uint32_t tx_buffer_overflow = 0;
    uint32_t decoder_repetition = 0;
    uint32_t decoder_crc_error = 0;
    uint32_t decoder_overflow = 0;
    uint32_t rec_queue_overflow = 0;
    uint32_t receivers_overwritten = 0;
    uint32_t stalled_receivers = 0;
};

// The medium-independent CAN device: transmit rings, reassembly slots and
// counters. A medium implements apply_filters and do_write_from_buffer, and
// feeds what it reads to handle_can_frame.
class NetDeviceCanBase : public NetDevice {
public:
    using Receivers = ArrayList<CanDeviceReceiver>;
    using TxRing = RingBuffer<CanFrame>;

    NetDeviceCanBase(device_address address, Receivers& receivers, TxRing& tx, TxRing* tx_highprio);

    int send_raw(const Frame& frame) override;
    // -1 without a high-priority ring.
    int send_raw_highprio(const Frame& frame);
    // Queues the whole transfer, then writes what the medium takes. -1, with
    // nothing queued, for a payload over CAN_PAYLOAD_MAX bytes or when the
    // ring lacks room for every CAN frame of it (counted). The message counter
    // advances either way.
    int send_raw_with_buffer(const Frame& frame, TxRing& ring, uint8_t priority);
    void do_write();

    // The reassembly slot for a transfer; see get_receiver_slot.
    CanDecoder& get_receiver(uint8_t src, uint8_t counter);
    void handle_can_frame(const CanFrame& f);

    CanErrorStats get_stats() const { return _stats; }
    void count_decoder_errors(CANDecoderStatus status);

    virtual int apply_filters(const Slice<CanAcceptanceFilter>& filters) = 0;
    // Writes the ring out oldest first; true once it is empty, false when the
    // medium took no more (the rest stays queued).
    virtual bool do_write_from_buffer(TxRing& ring) = 0;

protected:
    CanDeviceReceiver& get_receiver_slot(uint8_t src, uint8_t counter);
    bool has_queued_frames() const;

    TxRing& _tx;
    TxRing* _tx_highprio;
    CanErrorStats _stats;
    Receivers* _receivers;
    uint32_t _next_age = 0;
    uint8_t _counter = 0;
};

// Storage for a CAN device: R reassembly slots of B bytes each and a transmit
// ring of T CAN frames. A device class lists it as a base before the device
// itself, so that the storage exists when the device is built over it.
template <size_t R, size_t B, size_t T>
class NetDeviceCanStorage {
protected:
    NetDeviceCanStorage() {
        for (size_t i = 0; i < R; ++i) {
            _can_receivers.push_back(CanDeviceReceiver{CanDecoder(Slice<uint8_t>{_can_buffers[i], 0, B}), 0, 0, 0});
        }
    }
    NetDeviceCanStorage(const NetDeviceCanStorage&) = delete;
    NetDeviceCanStorage& operator=(const NetDeviceCanStorage&) = delete;

    uint8_t _can_buffers[R][B] = {};
    ArrayListAlloc<CanDeviceReceiver, R> _can_receivers;
    RingBufferAlloc<CanFrame, T> _can_tx;
};

}  // namespace orvanta::net_device
