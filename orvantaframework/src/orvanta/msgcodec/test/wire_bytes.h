#pragma once

// Messages as the bytes they travel as, for tests that check layouts byte by
// byte against the wire format rather than against the codec's own reader.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/msgcodec/msgcodec.h"

namespace msgcodec_testing {

// The little-endian value at `offset` (this machine is little-endian).
template <typename T>
T read_at(const std::vector<uint8_t>& bytes, size_t offset) {
    T value;
    memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// The payload of `msg`, without the record header.
template <msgcodec::Message T>
std::vector<uint8_t> payload_of(const T& msg) {
    std::vector<uint8_t> payload(msg.payload_size());
    EXPECT_EQ(msgcodec::serialize_payload(msg, payload.data(), payload.size()), static_cast<int>(payload.size()));
    return payload;
}

// Appends the whole record of `msg` behind what `out` holds.
template <msgcodec::Message T>
void append_record(std::vector<uint8_t>& out, const T& msg) {
    const size_t at = out.size();
    out.resize(at + msgcodec::HEADER_SIZE + msg.payload_size());
    ASSERT_EQ(msgcodec::serialize(msg, out.data() + at, out.size() - at), static_cast<int>(out.size() - at));
}

}  // namespace msgcodec_testing
