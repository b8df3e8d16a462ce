#pragma once

// The message codec over the framework's slices: frames and replies travel as
// ConstSlice / Slice, so handlers walk and append records without touching raw
// pointers.

#include <cstddef>
#include <cstdint>

#include "orvanta/containers/slice.h"
#include "orvanta/msgcodec/msgcodec.h"

namespace orvanta::msgcodec_wrapper {

// Walks the records of `data` (see msgcodec::for_each_message) and returns
// the bytes of the records delivered.
template <typename F>
size_t for_each_message(const ConstSlice<uint8_t>& data, F handler) {
    return ::msgcodec::for_each_message(data.data, data.len, handler);
}

// Appends the record of `msg` at out.data + out.len. Returns the record size,
// or -1 when it does not fit in the room left (`out` is then unchanged).
template <::msgcodec::Message T>
int serialize(const T& msg, Slice<uint8_t>& out) {
    if (out.len > out.capacity) {
        return -1;
    }
    const int n = ::msgcodec::serialize(msg, out.data + out.len, out.capacity - out.len);
    if (n > 0) {
        out.len += static_cast<size_t>(n);
    }
    return n;
}

}  // namespace orvanta::msgcodec_wrapper
