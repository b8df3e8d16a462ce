/*
 * Cuts outgoing frames into CAN frames and rebuilds incoming ones. Sending takes a message
 * counter, checks that the whole transfer fits the ring, queues it and flushes. Receiving delivers
 * a single frame at once, while a multi-frame one goes to the slot picked by source and counter,
 * whose CanDecoder records chunks in a bitmap until the header's length is covered and the CRC
 * agrees. A finished or failed transfer frees its slot, so only unfinished ones hold one.
 */
#include "orvanta/net_device_can/net_device_can_base.h"

#include <algorithm>
#include <cstring>

#include "orvanta/console/console.h"
#include "orvanta/containers/checksum.h"

namespace orvanta::net_device {

CanAcceptanceFilter make_acceptance_filter(uint8_t dst, uint8_t src) {
    CanAcceptanceFilter filter;
    filter.id = uint32_t{dst} << CAN_ID_DST_SHIFT;
    // Priority, counter, index and the multi-frame bit stay out of the mask, so they match with
    // any value. For dst 5 and src 3 the id is 0xA06 and the mask 0x1FFFE.
    if (src == MESSAGE_ADDR_BROADCAST) {
        filter.mask = 0xFFu << CAN_ID_DST_SHIFT;
    } else {
        filter.id |= uint32_t{src} << CAN_ID_SRC_SHIFT;
        filter.mask = (0xFFu << CAN_ID_DST_SHIFT) | (0xFFu << CAN_ID_SRC_SHIFT);
    }
    return filter;
}

uint32_t can_transfer_crc(uint8_t protocol, const uint8_t* payload, uint16_t len) {
    // The encoder and the decoder share this function, so a change to these bytes or their order
    // breaks exchange with devices still using the old layout. Length 300 gives 0x2C, 0x01.
    const uint8_t head[3] = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), protocol};
    return xcrc32(payload, len, xcrc32(head, sizeof(head), 0));
}

// ---- CanDecoder ----

void CanDecoder::reset() {
    // Clearing the bitmap and the flag is enough: the header fields have no effect until bit 0 is
    // set again, and the payload bytes stay, which finish relies on.
    for (auto& word : _bitmap) {
        word = 0;
    }
    _in_use = false;
}

bool CanDecoder::complete() const {
    if (!has_index(0)) {
        return false;
    }
    // Chunks 1..N must all be there; N can reach 8191 for a header that
    // claims more than any transfer carries, which then never completes.
    const unsigned chunks = (unsigned{_length} + 7) / 8;
    if (chunks > 255) {
        return false;
    }
    const unsigned last = chunks;  // bits 0..last must be set
    // Length 520 gives 65 chunks and so bits 0 to 65: the first word must be full and the second
    // needs its lowest two bits, mask 3.
    for (unsigned w = 0; w < 4; ++w) {
        const unsigned lo = w * 64;
        if (lo > last) {
            break;
        }
        const unsigned n = std::min(64u, last - lo + 1);
        // Shifting a 64-bit value by 64 is undefined, so a full word gets its mask directly.
        const uint64_t need = n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1);
        if ((_bitmap[w] & need) != need) {
            return false;
        }
    }
    return true;
}

CANDecoderStatus CanDecoder::decode_frame(const CanFrame& f, Frame& out) {
    const uint8_t len = std::min<uint8_t>(f.len, CAN_DATA_MAX);
    if (!can_id_is_multi_frame(f.id)) {
        if (_in_use) {
            reset();
        }
        out.protocol = can_id_index(f.id);
        out.src = can_id_src(f.id);
        out.dst = can_id_dst(f.id);
        out.data = ConstSlice<uint8_t>{f.data, len};
        return CAN_DECODER_FRAME_READY;
    }

    _in_use = true;
    const unsigned index = can_id_index(f.id);
    // A repeated index spoils the whole transfer, and the frame that repeated it is dropped as
    // well, not kept as the start of a new one.
    if (has_index(index)) {
        reset();
        return CAN_DECODER_REPEATED_INDEX;
    }
    if (index > 0) {
        // The place follows from the index alone, so chunks may come in any order and before the
        // header. Index 1 lands at offset 0, index 3 at 16.
        const size_t offset = (index - 1) * CAN_DATA_MAX;
        if (offset + len > _buffer.capacity) {
            reset();
            return CAN_DECODER_OVERFLOW;
        }
        take_chunk(index, f.data, len);
    } else {
        _bitmap[0] |= 1;  // the header is index 0
        read_header(f, len);
    }
    return after_chunk(f, out);
}

void CanDecoder::read_header(const CanFrame& f, uint8_t len) {
    // A header shorter than its 7 bytes reads as zeros past its end, so it
    // fails the CRC check instead of taking stale bytes.
    uint8_t header[CAN_HEADER_LEN] = {};
    memcpy(header, f.data, std::min<size_t>(len, CAN_HEADER_LEN));
    _crc = uint32_t{header[0]} | (uint32_t{header[1]} << 8) | (uint32_t{header[2]} << 16) | (uint32_t{header[3]} << 24);
    _length = static_cast<uint16_t>(header[4] | (header[5] << 8));
    _protocol = header[6];
}

CANDecoderStatus CanDecoder::finish(const CanFrame& f, Frame& out) {
    // The caller has seen just the header and the last chunk, so gaps in between are found here.
    if (!complete()) {
        return CAN_DECODER_IN_PROGRESS;
    }
    // Every chunk up to the header's length arrived without overflowing, so
    // the length fits the buffer.
    _buffer.len = std::min<size_t>(_length, _buffer.capacity);
    if (can_transfer_crc(_protocol, _buffer.data, static_cast<uint16_t>(_buffer.len)) != _crc ||
        _buffer.len != _length) {
        reset();
        return CAN_DECODER_CRC_MISMATCH;
    }
    out.protocol = _protocol;
    out.src = can_id_src(f.id);
    out.dst = can_id_dst(f.id);
    out.data = _buffer.as_const();
    // Frees the slot but leaves the bytes, so out.data remains readable until the next transfer
    // writes over them.
    reset();
    return CAN_DECODER_FRAME_READY;
}

// ---- NetDeviceCanBase ----

NetDeviceCanBase::NetDeviceCanBase(device_address address, Receivers& receivers, TxRing& tx, TxRing* tx_highprio)
    : NetDevice(address), _tx(tx), _tx_highprio(tx_highprio), _receivers(&receivers) {}

int NetDeviceCanBase::send_raw(const Frame& frame) {
    return send_raw_with_buffer(frame, _tx, static_cast<uint8_t>(CAN_ID_PRIORITY_NORMAL));
}

int NetDeviceCanBase::send_raw_highprio(const Frame& frame) {
    if (_tx_highprio == nullptr || _tx_highprio->capacity() == 0) {
        return -1;
    }
    return send_raw_with_buffer(frame, *_tx_highprio, static_cast<uint8_t>(CAN_ID_PRIORITY_HIGH));
}

int NetDeviceCanBase::send_raw_with_buffer(const Frame& frame, TxRing& ring, uint8_t priority) {
    const uint8_t counter = _counter;
    _counter = (_counter + 1) & 0x7;
    // Past 2040 bytes the index would wrap to 0 and every receiver would drop
    // the transfer, so it is refused here rather than reported as sent.
    if (frame.data.len > CAN_PAYLOAD_MAX) {
        return -1;
    }
    CanEncoder encoder(frame, counter, priority);
    // All or nothing: a partly queued transfer could never complete at the receiver. A payload of
    // 20 bytes needs 4 places, one header and three chunks.
    if (ring.room() < encoder.get_frames_number()) {
        ++_stats.tx_buffer_overflow;
        return -1;
    }
    while (!encoder.finished()) {
        ring.push(encoder.next());
    }
    do_write();
    return 0;
}

void NetDeviceCanBase::do_write() {
    if (_tx_highprio != nullptr && _tx_highprio->capacity() != 0) {
        // Normal frames wait until the high-priority ring is empty.
        if (!do_write_from_buffer(*_tx_highprio)) {
            return;
        }
    }
    do_write_from_buffer(_tx);
}

bool NetDeviceCanBase::has_queued_frames() const {
    return !_tx.empty() || (_tx_highprio != nullptr && !_tx_highprio->empty());
}

CanDecoder& NetDeviceCanBase::get_receiver(uint8_t src, uint8_t counter) {
    return get_receiver_slot(src, counter).decoder;
}

CanDeviceReceiver& NetDeviceCanBase::get_receiver_slot(uint8_t src, uint8_t counter) {
    Receivers& receivers = *_receivers;
    for (auto& r : receivers) {
        if (!r.decoder.is_used() || r.src != src) {
            continue;
        }
        if (r.counter == counter) {
            return r;
        }
        // A transfer 3 to 5 messages older than the new one has lost a frame
        // and will never finish; nearer ones may still be arriving alongside.
        const unsigned behind = (counter - r.counter) & 0x7;
        if (behind >= 3 && behind <= 5) {
            debug_named("NetDeviceCanBase",
                        "WARNING: stall receiver for addr=0x%02X, resetting decoder, last_seq=%u, seq=%u",
                        unsigned{src}, unsigned{r.counter}, unsigned{counter});
            ++_stats.stalled_receivers;
            r.decoder.reset();
            r.counter = counter;
            return r;
        }
    }
    // A free slot is taken only after all used ones were checked, so a transfer under way is not
    // split over two.
    for (auto& r : receivers) {
        if (!r.decoder.is_used()) {
            r.src = src;
            r.counter = counter;
            return r;
        }
    }
    // The lowest stamp marks the slot longest without progress, as handle_can_frame renews it on
    // each unfinished step. The list must hold at least one slot.
    CanDeviceReceiver* oldest = &receivers[0];
    for (auto& r : receivers) {
        if (r.age < oldest->age) {
            oldest = &r;
        }
    }
    debug_named("NetDeviceCan", "WARNING: overwriting receiver for addr=0x%02X", unsigned{src});
    ++_stats.receivers_overwritten;
    oldest->decoder.reset();
    oldest->src = src;
    oldest->counter = counter;
    return *oldest;
}

void NetDeviceCanBase::handle_can_frame(const CanFrame& f) {
    Frame frame;
    if (!can_id_is_multi_frame(f.id)) {
        // A single frame needs no reassembly and leaves the slots alone.
        CanDecoder single;
        // This decoder has no buffer and needs none, as the payload points into f, which outlives
        // the delivery.
        single.decode(f, frame);
        deliver_frame(frame);
        return;
    }
    CanDeviceReceiver& receiver = get_receiver_slot(can_id_src(f.id), can_id_counter(f.id));
    const CANDecoderStatus status = receiver.decoder.decode(f, frame);
    switch (status) {
        case CAN_DECODER_IN_PROGRESS:
            receiver.age = _next_age++;
            return;
        case CAN_DECODER_FRAME_READY:
            deliver_frame(frame);
            return;
        default:
            // The decoder has reset itself on each of these errors, so the slot is free again.
            count_decoder_errors(status);
            debug_named("NetDeviceCan", "ERROR decoding frame: %i, seq=%u", static_cast<int>(status),
                        unsigned{receiver.counter});
            return;
    }
}

void NetDeviceCanBase::count_decoder_errors(CANDecoderStatus status) {
    switch (status) {
        case CAN_DECODER_OVERFLOW:
            ++_stats.decoder_overflow;
            break;
        case CAN_DECODER_CRC_MISMATCH:
            ++_stats.decoder_crc_error;
            break;
        case CAN_DECODER_REPEATED_INDEX:
            ++_stats.decoder_repetition;
            break;
        default:
            break;
    }
}

}  // namespace orvanta::net_device
