#pragma once

#include <cstddef>
#include <cstdint>

#include "orvanta/containers/slice.h"
#include "orvanta/net_device/frame.h"

namespace orvanta::net_device {

// Byte values of the framing on a byte stream: every message sits between two
// delimiters, and inside it a delimiter or escape byte travels as the escape
// byte followed by the byte XOR 0xFF.
constexpr uint8_t SERIAL_FRAME_DELIMITER = 0x42;
constexpr uint8_t SERIAL_FRAME_ESCAPE = 0x55;
constexpr uint8_t SERIAL_FRAME_ESCAPE_XOR = 0xFF;
// CRC-32 (4 bytes, least significant first), protocol, src and dst.
constexpr size_t SERIAL_FRAME_BODY_HEADER = 7;
constexpr uint32_t SERIAL_FRAME_CRC_INIT = 0xFFFFFFFF;

// Counters of the framing, named and ordered like the last five fields of the
// serial error statistics message.
struct SerialEncoderErrorStats {
    uint32_t encode_buffer_overflow = 0;
    uint32_t decoder_buffer_overflow = 0;
    uint32_t crc_not_match = 0;
    uint32_t msg_too_small = 0;
    uint32_t special_symbols = 0;
};

// Receives each message the decoder completes. The frame's payload points
// into the decoder buffer and is valid only during the call.
class SerialEncoderHandlerI {
public:
    virtual ~SerialEncoderHandlerI() = default;
    virtual void on_frame(const Frame& frame) = 0;
};

// Writes and reads the framing. It owns nothing: encoded bytes are appended to
// the output slice, a message being received is collected in the decoder
// slice (whose capacity bounds the unescaped body), and complete messages go
// to the handler. The decoder keeps its state between calls, so a message may
// arrive in any number of pieces from any byte source.
class SerialEncoder {
public:
    SerialEncoder(Slice<uint8_t>& output, Slice<uint8_t>& decoder_buffer, SerialEncoderHandlerI& handler)
        : _output(&output), _decoder_buffer(&decoder_buffer), _handler(&handler) {}
    SerialEncoder(const SerialEncoder&) = delete;
    SerialEncoder& operator=(const SerialEncoder&) = delete;

    // Appends one framed message to the output and returns its length on the
    // line. When it does not fit, the output keeps its previous length,
    // `encode_buffer_overflow` counts it and 0 is returned.
    long encode(const Frame& frame, SerialEncoderErrorStats& stats);

    // Escapes `len` bytes into the output; stops at the first byte that does
    // not fit (an escaped byte needs two places) and returns how many input
    // bytes were written.
    size_t encode_buffer(const uint8_t* data, size_t len);

    // Runs received bytes through the decoder and returns how many messages
    // this call delivered. Faulty input is counted in `stats` and skipped.
    long decode(const ConstSlice<uint8_t>& bytes, SerialEncoderErrorStats& stats);

    // Checks the collected body (length, then CRC) and, when it is good,
    // delivers it. The caller empties the buffer afterwards.
    bool handle_message(SerialEncoderErrorStats& stats);

private:
    // One step of the decoder's state machine.
    void decode_byte(uint8_t b, SerialEncoderErrorStats& stats);

    bool _in_frame = false;
    bool _escape_pending = false;
    long _delivered = 0;
    Slice<uint8_t>* _output;
    Slice<uint8_t>* _decoder_buffer;
    SerialEncoderHandlerI* _handler;
};

}  // namespace orvanta::net_device
