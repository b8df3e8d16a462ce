#pragma once

// Reading a fuzzer's input as a little program: numbers, lengths and byte
// runs taken from the front, so that one input drives a sequence of calls
// (chunk sizes, frame fields, clock steps). Past the end every number reads
// as 0 and every run is empty, so a target never has to check lengths.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace orvanta::fuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : _data(data), _size(size) {}

    bool empty() const { return _pos >= _size; }
    size_t remaining() const { return _size - _pos; }

    // A number from the next sizeof(T) bytes, little-endian; missing bytes
    // read as zero.
    template <typename T>
        requires std::is_integral_v<T>
    T take() {
        using U = std::make_unsigned_t<T>;
        U value = 0;
        for (size_t i = 0; i < sizeof(T) && !empty(); ++i) {
            value = static_cast<U>(value | (static_cast<U>(_data[_pos++]) << (8 * i)));
        }
        return static_cast<T>(value);
    }

    bool take_bool() { return (take<uint8_t>() & 1) != 0; }

    // A number in [lowest, highest] from as few bytes as the range needs.
    uint64_t take_in_range(uint64_t lowest, uint64_t highest) {
        const uint64_t span = highest - lowest;
        uint64_t value = 0;
        for (uint64_t room = span; room != 0 && !empty(); room >>= 8) {
            value = (value << 8) | _data[_pos++];
        }
        return span == UINT64_MAX ? value : lowest + value % (span + 1);
    }

    // The next `n` bytes, or fewer at the end.
    std::span<const uint8_t> take_bytes(size_t n) {
        const size_t len = std::min(n, remaining());
        const std::span<const uint8_t> out(_data + _pos, len);
        _pos += len;
        return out;
    }

    // A run whose length (0 to `longest`) is read first.
    std::span<const uint8_t> take_sized_bytes(size_t longest) {
        return take_bytes(static_cast<size_t>(take_in_range(0, longest)));
    }

    // Everything not yet taken.
    std::span<const uint8_t> take_rest() { return take_bytes(remaining()); }

    // Copies the next bytes into `out`, zero-filled past the end.
    void fill(void* out, size_t n) {
        const std::span<const uint8_t> bytes = take_bytes(n);
        memset(out, 0, n);
        if (!bytes.empty()) {
            memcpy(out, bytes.data(), bytes.size());
        }
    }

private:
    const uint8_t* _data;
    size_t _size;
    size_t _pos = 0;
};

}  // namespace orvanta::fuzz
