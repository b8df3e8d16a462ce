#pragma once

// An independent reading of the serial framing for tests: a bit-by-bit CRC and
// a plain encoder and decoder written from the wire layout, sharing no code
// with the framework's encoder, so that a fault there cannot hide itself.

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "orvanta/net_device/frame.h"

namespace orvanta::serial_wire {

struct WireFrame {
    uint8_t protocol = 0;
    uint8_t src = 0;
    uint8_t dst = 0;
    std::vector<uint8_t> payload;

    bool operator==(const WireFrame&) const = default;
};

// The frame a WireFrame stands for; its payload points into `f`.
inline net_device::Frame frame_of(const WireFrame& f) {
    return net_device::Frame{f.protocol, f.src, f.dst, ConstSlice<uint8_t>{f.payload.data(), f.payload.size()}};
}

// Every byte value once, in order: the delimiter and the escape among them.
inline std::vector<uint8_t> every_byte_value() {
    std::vector<uint8_t> out(256);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<uint8_t>(i);
    }
    return out;
}

inline std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>>& parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

inline std::ostream& operator<<(std::ostream& os, const WireFrame& f) {
    os << "{protocol " << int(f.protocol) << ", src " << int(f.src) << ", dst " << int(f.dst) << ", "
       << f.payload.size() << " bytes:";
    for (size_t i = 0; i < f.payload.size() && i < 8; ++i) {
        os << ' ' << int(f.payload[i]);
    }
    return os << (f.payload.size() > 8 ? " ...}" : "}");
}

// CRC-32, polynomial 0x04C11DB7, most significant bit first, initial value all
// ones, no final XOR.
inline uint32_t bitwise_crc(const std::vector<uint8_t>& bytes) {
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t b : bytes) {
        crc ^= static_cast<uint32_t>(b) << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

// 0x42, escaped body (CRC least significant byte first, protocol, src, dst,
// payload), 0x42.
inline std::vector<uint8_t> encode(const WireFrame& f) {
    std::vector<uint8_t> covered = {f.protocol, f.src, f.dst};
    covered.insert(covered.end(), f.payload.begin(), f.payload.end());
    const uint32_t crc = bitwise_crc(covered);
    std::vector<uint8_t> body = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                                 static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
    body.insert(body.end(), covered.begin(), covered.end());

    std::vector<uint8_t> out = {0x42};
    for (uint8_t b : body) {
        if (b == 0x42 || b == 0x55) {
            out.push_back(0x55);
            out.push_back(static_cast<uint8_t>(b ^ 0xFF));
        } else {
            out.push_back(b);
        }
    }
    out.push_back(0x42);
    return out;
}

// Splits a well-formed stream (starting at a delimiter) into its messages.
// Empty when anything in it is not a valid message.
inline std::optional<std::vector<WireFrame>> decode_stream(const std::vector<uint8_t>& stream) {
    std::vector<WireFrame> frames;
    size_t i = 0;
    while (i < stream.size()) {
        if (stream[i] != 0x42) {
            return std::nullopt;
        }
        ++i;
        std::vector<uint8_t> body;
        while (i < stream.size() && stream[i] != 0x42) {
            uint8_t b = stream[i++];
            if (b == 0x55) {
                if (i >= stream.size() || (stream[i] != 0xBD && stream[i] != 0xAA)) {
                    return std::nullopt;
                }
                b = static_cast<uint8_t>(stream[i++] ^ 0xFF);
            }
            body.push_back(b);
        }
        if (i >= stream.size() || body.size() < 7) {
            return std::nullopt;
        }
        ++i;  // end delimiter
        const uint32_t sent = static_cast<uint32_t>(body[0]) | static_cast<uint32_t>(body[1]) << 8 |
                              static_cast<uint32_t>(body[2]) << 16 | static_cast<uint32_t>(body[3]) << 24;
        const std::vector<uint8_t> covered(body.begin() + 4, body.end());
        if (bitwise_crc(covered) != sent) {
            return std::nullopt;
        }
        frames.push_back(WireFrame{body[4], body[5], body[6], std::vector<uint8_t>(body.begin() + 7, body.end())});
    }
    return frames;
}

}  // namespace orvanta::serial_wire
