#pragma once

// Little-endian byte helpers and guarantor record builders written from the
// wire layout, with nothing of the framework behind them: the ground peer
// reads and writes every frame with these, and the networking tests build
// their records with them too.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::ground_peer {

using Bytes = std::vector<uint8_t>;

inline void put_u16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

inline void put_u32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

inline void put_u64(Bytes& out, uint64_t v) {
    put_u32(out, static_cast<uint32_t>(v));
    put_u32(out, static_cast<uint32_t>(v >> 32));
}

// A string or byte list of the message format: 4-byte count, then the bytes.
inline void put_text(Bytes& out, const std::string& text) {
    put_u32(out, static_cast<uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

inline uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline uint32_t get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t get_u64(const uint8_t* p) { return get_u32(p) | static_cast<uint64_t>(get_u32(p + 4)) << 32; }

// One message record of the message format: id, little-endian size, payload.
inline Bytes message_record(uint8_t id, const Bytes& payload) {
    Bytes out{id};
    put_u32(out, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// One guarantor record: seq, type, then the message record.
inline Bytes record(uint32_t seq, uint8_t type, uint8_t id, const Bytes& payload) {
    Bytes out;
    put_u32(out, seq);
    out.push_back(type);
    const Bytes inner = message_record(id, payload);
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
}

// A frame payload holding exactly one guarantor record, read back.
struct Record {
    uint32_t seq;
    uint8_t type;
    uint8_t id;
    Bytes payload;
};

inline std::optional<Record> read_record(const Bytes& bytes) {
    if (bytes.size() < 10 || bytes.size() != 10 + get_u32(bytes.data() + 6)) {
        return std::nullopt;
    }
    return Record{get_u32(bytes.data()), bytes[4], bytes[5], Bytes(bytes.begin() + 10, bytes.end())};
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

}  // namespace orvanta::ground_peer
