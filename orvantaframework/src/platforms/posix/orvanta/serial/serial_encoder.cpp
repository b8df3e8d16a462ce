#include "orvanta/serial/serial_encoder.h"

#include <algorithm>
#include <cstring>

#include "orvanta/containers/checksum.h"

namespace orvanta::net_device {

namespace {

inline bool needs_escape(uint8_t b) { return b == SERIAL_FRAME_DELIMITER || b == SERIAL_FRAME_ESCAPE; }

// Length of the leading run of [p, p + n) that holds neither a delimiter nor
// an escape byte. Most payload bytes are ordinary, so runs are found eight
// bytes at a time (a word has a byte equal to c when word ^ c has a zero
// byte) and then moved with one copy instead of byte by byte.
size_t plain_run(const uint8_t* p, size_t n) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    constexpr uint64_t kDelimiters = kOnes * SERIAL_FRAME_DELIMITER;
    constexpr uint64_t kEscapes = kOnes * SERIAL_FRAME_ESCAPE;
    size_t k = 0;
    while (n - k >= 8) {
        uint64_t word;
        memcpy(&word, p + k, sizeof(word));
        const uint64_t a = word ^ kDelimiters;
        const uint64_t b = word ^ kEscapes;
        if ((((a - kOnes) & ~a) | ((b - kOnes) & ~b)) & kHighs) {
            break;
        }
        k += 8;
    }
    while (k < n && !needs_escape(p[k])) {
        ++k;
    }
    return k;
}

// CRC over protocol, src, dst and the payload, the bytes a receiver checks.
uint32_t frame_crc(const Frame& frame) {
    const uint8_t header[3] = {frame.protocol, frame.src, frame.dst};
    const uint32_t crc = xcrc32(header, sizeof(header), SERIAL_FRAME_CRC_INIT);
    return xcrc32(frame.data.data, frame.data.len, crc);
}

}  // namespace

size_t SerialEncoder::encode_buffer(const uint8_t* data, size_t len) {
    Slice<uint8_t>& out = *_output;
    uint8_t* dst = out.data + out.len;
    uint8_t* const end = out.data + out.capacity;
    size_t i = 0;
    while (i < len) {
        const size_t run = plain_run(data + i, std::min(len - i, static_cast<size_t>(end - dst)));
        if (run != 0) {
            memcpy(dst, data + i, run);
            dst += run;
            i += run;
        }
        while (i < len && needs_escape(data[i]) && end - dst >= 2) {
            *dst++ = SERIAL_FRAME_ESCAPE;
            *dst++ = data[i++] ^ SERIAL_FRAME_ESCAPE_XOR;
        }
        // Stopped before a byte that does not fit: an ordinary byte with no
        // place left, or a byte to escape with fewer than two.
        if (i < len && (dst == end || (needs_escape(data[i]) && end - dst < 2))) {
            break;
        }
    }
    out.len = static_cast<size_t>(dst - out.data);
    return i;
}

long SerialEncoder::encode(const Frame& frame, SerialEncoderErrorStats& stats) {
    Slice<uint8_t>& out = *_output;
    const size_t start = out.len;

    const uint32_t crc = frame_crc(frame);
    const uint8_t head[SERIAL_FRAME_BODY_HEADER] = {
        static_cast<uint8_t>(crc),       static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc >> 16),
        static_cast<uint8_t>(crc >> 24), frame.protocol,                 frame.src,
        frame.dst,
    };

    bool ok = out.push_back(SERIAL_FRAME_DELIMITER);
    ok = ok && encode_buffer(head, sizeof(head)) == sizeof(head);
    ok = ok && encode_buffer(frame.data.data, frame.data.len) == frame.data.len;
    ok = ok && out.push_back(SERIAL_FRAME_DELIMITER);
    if (!ok) {
        out.len = start;
        ++stats.encode_buffer_overflow;
        return 0;
    }
    return static_cast<long>(out.len - start);
}

bool SerialEncoder::handle_message(SerialEncoderErrorStats& stats) {
    const Slice<uint8_t>& body = *_decoder_buffer;
    if (body.len < SERIAL_FRAME_BODY_HEADER) {
        ++stats.msg_too_small;
        return false;
    }
    // Protocol, src, dst and payload follow the CRC without a gap, so one
    // pass covers them all.
    const uint32_t crc = xcrc32(body.data + 4, body.len - 4, SERIAL_FRAME_CRC_INIT);
    const uint32_t sent = static_cast<uint32_t>(body.data[0]) | static_cast<uint32_t>(body.data[1]) << 8 |
                          static_cast<uint32_t>(body.data[2]) << 16 | static_cast<uint32_t>(body.data[3]) << 24;
    if (crc != sent) {
        ++stats.crc_not_match;
        return false;
    }
    Frame frame;
    frame.protocol = body.data[4];
    frame.src = body.data[5];
    frame.dst = body.data[6];
    frame.data = ConstSlice<uint8_t>{body.data + SERIAL_FRAME_BODY_HEADER, body.len - SERIAL_FRAME_BODY_HEADER};
    ++_delivered;
    _handler->on_frame(frame);
    return true;
}

void SerialEncoder::decode_byte(uint8_t b, SerialEncoderErrorStats& stats) {
    Slice<uint8_t>& buf = *_decoder_buffer;
    if (buf.len == buf.capacity) {
        // Too long for the buffer: give the message up. Only a delimiter can
        // begin the next one, so this byte is looked at as if between
        // messages.
        buf.len = 0;
        ++stats.decoder_buffer_overflow;
        _escape_pending = false;
        _in_frame = b == SERIAL_FRAME_DELIMITER;
    } else if (_in_frame && _escape_pending) {
        _escape_pending = false;
        const uint8_t plain = b ^ SERIAL_FRAME_ESCAPE_XOR;
        if (needs_escape(plain)) {
            buf.data[buf.len++] = plain;
        } else {
            // A delimiter after the escape byte begins the next message;
            // anything else leaves the message.
            buf.len = 0;
            ++stats.special_symbols;
            _in_frame = b == SERIAL_FRAME_DELIMITER;
        }
    } else if (_in_frame) {
        if (b == SERIAL_FRAME_ESCAPE) {
            _escape_pending = true;
        } else if (b == SERIAL_FRAME_DELIMITER) {
            // A rejected message keeps its end delimiter as the start of the
            // next one: that is how a receiver that joined mid-stream falls
            // into step with the sender.
            const bool delivered = handle_message(stats);
            buf.len = 0;
            _in_frame = !delivered;
        } else {
            buf.data[buf.len++] = b;
        }
    } else if (b == SERIAL_FRAME_DELIMITER) {
        _in_frame = true;
    }
}

long SerialEncoder::decode(const ConstSlice<uint8_t>& bytes, SerialEncoderErrorStats& stats) {
    Slice<uint8_t>& buf = *_decoder_buffer;
    const uint8_t* const in = bytes.data;
    const size_t n = bytes.len;
    _delivered = 0;
    size_t i = 0;
    while (i < n) {
        if (!_in_frame) {
            // Between messages everything up to the next delimiter is noise.
            const void* delimiter = memchr(in + i, SERIAL_FRAME_DELIMITER, n - i);
            if (delimiter == nullptr) {
                break;
            }
            i = static_cast<size_t>(static_cast<const uint8_t*>(delimiter) - in);
        } else if (!_escape_pending && buf.len < buf.capacity) {
            // Ordinary bytes and complete escape pairs are appended in runs,
            // as far as the buffer has room; the byte that ends the runs
            // goes through the state machine below.
            uint8_t* const body = buf.data;
            const size_t cap = buf.capacity;
            size_t pos = buf.len;
            for (;;) {
                const size_t run = plain_run(in + i, std::min(n - i, cap - pos));
                memcpy(body + pos, in + i, run);
                pos += run;
                i += run;
                const size_t before = i;
                while (pos < cap && n - i >= 2 && in[i] == SERIAL_FRAME_ESCAPE &&
                       (in[i + 1] == (SERIAL_FRAME_DELIMITER ^ SERIAL_FRAME_ESCAPE_XOR) ||
                        in[i + 1] == (SERIAL_FRAME_ESCAPE ^ SERIAL_FRAME_ESCAPE_XOR))) {
                    body[pos++] = in[i + 1] ^ SERIAL_FRAME_ESCAPE_XOR;
                    i += 2;
                }
                if (i == before) {
                    break;
                }
            }
            buf.len = pos;
            if (i == n) {
                break;
            }
        }
        decode_byte(in[i++], stats);
    }
    return _delivered;
}

}  // namespace orvanta::net_device
