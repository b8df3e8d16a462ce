#pragma once

#include <cstddef>
#include <cstdint>

#include "orvanta/containers/slice.h"
#include "orvanta/msgcodec/msgcodec.h"

namespace orvanta {

// Everything a topic needs of its message type, in one place: its metadata
// record, the serialised size of its fixed part (each string or unbounded
// array of T itself counting its 4-byte element count), and the payload
// writer and reader of the message codec. Slots hold payloads without the
// 5-byte record header. A message type outside the generated catalogue can
// specialise this.
template <typename T>
struct MessageTraits {
    static constexpr size_t FIXED_SIZE = T::FIXED_SIZE;

    // Memory a reader needs for the deserialised strings and unbounded arrays
    // of a message whose variable-length contents take `wire_bytes` bytes.
    static constexpr size_t memory_room(size_t wire_bytes) { return wire_bytes * T::MEMORY_FACTOR; }

    static const ::msgcodec::Metadata& metadata() { return T::METADATA; }

    // The payload size, or -1 when it does not fit in `len` bytes; nothing is
    // written then, so a refused message leaves the slot it was aimed at intact.
    static int write_payload(const T& msg, uint8_t* out, size_t len) {
        return ::msgcodec::serialize_payload(msg, out, len);
    }

    // Strings and unbounded arrays are appended to `memory`.
    static bool read_payload(T& msg, ConstSlice<uint8_t> payload, Slice<uint8_t>& memory) {
        return ::msgcodec::read_payload(msg, payload.data, payload.len, &memory);
    }
};

}  // namespace orvanta
