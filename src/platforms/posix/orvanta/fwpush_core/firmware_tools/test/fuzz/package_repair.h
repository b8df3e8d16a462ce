#pragma once

// Gives a firmware package from a fuzzer's input the CRCs its header and
// items claim to cover, so that the readers behind the CRC checks are
// reached without the fuzzer having to find 32-bit checksums.

#include <cstdint>
#include <cstring>
#include <vector>

#include "orvanta/containers/checksum.h"
#include "orvanta/fwpush_core/firmware_tools/ofw.h"

namespace orvanta::firmware_tools::fuzz {

inline void store_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

inline uint32_t load_u32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Sets every item's data CRC whose data lies inside the image, then the
// header CRC when the item table does.
inline void repair_package(std::vector<uint8_t>& image) {
    if (image.size() < ofw::INFO_SIZE) {
        return;
    }
    const uint32_t count = load_u32(image.data() + 64);
    const uint64_t end = ofw::table_end(count);
    if (end > image.size()) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* item = image.data() + ofw::INFO_SIZE + size_t{i} * ofw::ITEM_SIZE;
        const uint64_t offset = load_u32(item);
        const uint64_t size = load_u32(item + 4);
        if (offset + size <= image.size()) {
            store_u32(item + 8, xcrc32(image.data() + offset, static_cast<size_t>(size), 0xFFFFFFFF));
        }
    }
    store_u32(image.data() + 4,
              xcrc32(image.data() + ofw::CRC_START, static_cast<size_t>(end) - ofw::CRC_START, 0xFFFFFFFF));
}

}  // namespace orvanta::firmware_tools::fuzz
