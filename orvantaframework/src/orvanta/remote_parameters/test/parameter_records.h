#pragma once

// Remote parameter records written and read from their wire layout, as the
// ground server sees them.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/guarantor/test/guarantor_test_util.h"

namespace orvanta::ornet::test {

using guarantor::test::Bytes;
using guarantor::test::get_u32;
using guarantor::test::put_u16;
using guarantor::test::put_u32;

template <typename T>
Bytes value_bytes(T v) {
    Bytes out(sizeof(T));
    memcpy(out.data(), &v, sizeof(T));  // little-endian host
    return out;
}

// One params entry: type, name length, name, value length, value.
inline Bytes entry(uint8_t type, const std::string& name, const Bytes& value) {
    Bytes out{type};
    put_u32(out, static_cast<uint32_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    put_u32(out, static_cast<uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

inline Bytes int_entry(const std::string& name, int32_t v) { return entry(0, name, value_bytes(v)); }
inline Bytes float_entry(const std::string& name, float v) { return entry(1, name, value_bytes(v)); }
inline Bytes double_entry(const std::string& name, double v) { return entry(2, name, value_bytes(v)); }

// The payload of a parameter_update sent by the ground: offs and total_count
// (ignored by the node), the params byte count and the entries.
inline Bytes set_payload(const std::vector<Bytes>& entries) {
    Bytes params;
    for (const Bytes& e : entries) {
        params.insert(params.end(), e.begin(), e.end());
    }
    Bytes out;
    put_u16(out, 0);
    put_u16(out, 0);
    put_u32(out, static_cast<uint32_t>(params.size()));
    out.insert(out.end(), params.begin(), params.end());
    return out;
}

inline Bytes list_payload(uint16_t offs, uint16_t count) {
    Bytes out;
    put_u16(out, offs);
    put_u16(out, count);
    return out;
}

struct ListedEntry {
    uint8_t type;
    std::string name;
    Bytes value;
};

struct Listing {
    uint16_t offs;
    uint16_t total_count;
    std::vector<ListedEntry> entries;
    size_t params_size;
};

// Reads a reply holding exactly one parameter_update record (id 18).
inline std::optional<Listing> read_listing(const Bytes& reply) {
    if (reply.size() < 13 || reply[0] != 18 || get_u32(&reply[1]) != reply.size() - 5) {
        return std::nullopt;
    }
    Listing listing;
    listing.offs = static_cast<uint16_t>(reply[5] | reply[6] << 8);
    listing.total_count = static_cast<uint16_t>(reply[7] | reply[8] << 8);
    listing.params_size = get_u32(&reply[9]);
    if (listing.params_size != reply.size() - 13) {
        return std::nullopt;
    }
    size_t at = 13;
    while (at < reply.size()) {
        if (reply.size() - at < 5) {
            return std::nullopt;
        }
        ListedEntry e;
        e.type = reply[at];
        const uint32_t name_len = get_u32(&reply[at + 1]);
        at += 5;
        if (reply.size() - at < name_len + 4u) {
            return std::nullopt;
        }
        e.name.assign(reinterpret_cast<const char*>(&reply[at]), name_len);
        at += name_len;
        const uint32_t value_len = get_u32(&reply[at]);
        at += 4;
        if (reply.size() - at < value_len) {
            return std::nullopt;
        }
        e.value.assign(reply.begin() + static_cast<long>(at), reply.begin() + static_cast<long>(at + value_len));
        at += value_len;
        listing.entries.push_back(e);
    }
    return listing;
}

// The error of a reply holding exactly one parameter_ack record (id 19).
inline std::optional<uint8_t> read_ack(const Bytes& reply) {
    if (reply.size() != 6 || reply[0] != 19 || get_u32(&reply[1]) != 1) {
        return std::nullopt;
    }
    return reply[5];
}

}  // namespace orvanta::ornet::test
