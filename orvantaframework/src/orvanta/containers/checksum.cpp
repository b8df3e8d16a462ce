#include "orvanta/containers/checksum.h"

#include <array>

namespace orvanta {

uint64_t fnv1a_64_hash(const uint8_t* data, size_t len, uint64_t hash) {
    constexpr uint64_t kPrime = 0x100000001b3ULL;
    for (size_t i = 0; i < len; ++i) {
        hash = (hash ^ data[i]) * kPrime;
    }
    return hash;
}

namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7u;
constexpr size_t kSlices = 8;
using CrcTables = std::array<std::array<uint32_t, 256>, kSlices>;

// tables[0] is the classic byte table; tables[k][b] is the CRC contribution of
// byte b followed by k zero bytes, which lets eight bytes be folded in with
// eight independent lookups instead of eight dependent ones.
constexpr CrcTables make_tables() {
    CrcTables t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t crc = b << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) ? (crc << 1) ^ kPolynomial : crc << 1;
        }
        t[0][b] = crc;
    }
    for (size_t k = 1; k < kSlices; ++k) {
        for (uint32_t b = 0; b < 256; ++b) {
            const uint32_t prev = t[k - 1][b];
            t[k][b] = (prev << 8) ^ t[0][prev >> 24];
        }
    }
    return t;
}

constexpr CrcTables kTables = make_tables();
static_assert(kTables[0][1] == kPolynomial);

}  // namespace

uint32_t xcrc32(const uint8_t* data, size_t len, uint32_t crc) {
    const auto& t = kTables;
    while (len >= 8) {
        const uint32_t a = crc ^ ((uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) |
                                  (uint32_t{data[2]} << 8) | uint32_t{data[3]});
        crc = t[7][a >> 24] ^ t[6][(a >> 16) & 0xFF] ^ t[5][(a >> 8) & 0xFF] ^ t[4][a & 0xFF] ^
              t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
        data += 8;
        len -= 8;
    }
    for (size_t i = 0; i < len; ++i) {
        crc = (crc << 8) ^ t[0][((crc >> 24) ^ data[i]) & 0xFF];
    }
    return crc;
}

namespace {

constexpr std::array<uint16_t, 256> make_crc16_table() {
    std::array<uint16_t, 256> t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint16_t crc = static_cast<uint16_t>(b << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint16_t>((crc & 0x8000u) ? (crc << 1) ^ 0x1021u : crc << 1);
        }
        t[b] = crc;
    }
    return t;
}

constexpr std::array<uint16_t, 256> kCrc16Table = make_crc16_table();

}  // namespace

uint16_t crc16_ccitt(const uint8_t* data, size_t len, uint16_t crc) {
    for (size_t i = 0; i < len; ++i) {
        crc = static_cast<uint16_t>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ data[i]) & 0xFF]);
    }
    return crc;
}

}  // namespace orvanta
