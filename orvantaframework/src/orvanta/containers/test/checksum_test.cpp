#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "orvanta/containers/checksum.h"

namespace {

const uint8_t* bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// Bit-at-a-time reference of the same CRC, independent of the tables.
uint32_t crc32_bitwise(const uint8_t* data, size_t len, uint32_t crc) {
    for (size_t i = 0; i < len; ++i) {
        crc ^= uint32_t{data[i]} << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

struct CrcCase {
    const char* text;
    uint32_t init;
    uint32_t want;
};
const CrcCase kCrcCases[] = {
    {"123456789", 0xFFFFFFFFu, 0x0376E6E7u},  // published CRC-32/MPEG-2 check value
    {"123456789", 0u, 0x89A1897Fu},           // CRC-32/POSIX check value without its final XOR
    {"", 0xFFFFFFFFu, 0xFFFFFFFFu},
    {"", 0x12345678u, 0x12345678u},
};

TEST(Xcrc32, CatalogueValues) {
    for (const auto& c : kCrcCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(orvanta::xcrc32(bytes(c.text), strlen(c.text), c.init), c.want);
    }
    EXPECT_EQ(orvanta::xcrc32(nullptr, 0, 0xABCDu), 0xABCDu);
}

TEST(Xcrc32, MatchesBitwiseReferenceForEveryLengthAndAlignment) {
    std::mt19937 rng(7);
    std::vector<uint8_t> buf(300);
    for (auto& b : buf) {
        b = static_cast<uint8_t>(rng());
    }
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t len = 0; len + offset <= 100; ++len) {
            const uint32_t init = static_cast<uint32_t>(rng());
            ASSERT_EQ(orvanta::xcrc32(buf.data() + offset, len, init), crc32_bitwise(buf.data() + offset, len, init))
                << "offset " << offset << " len " << len;
        }
    }
    EXPECT_EQ(orvanta::xcrc32(buf.data(), buf.size(), 0xFFFFFFFFu), crc32_bitwise(buf.data(), buf.size(), 0xFFFFFFFFu));
}

uint32_t reflect32(uint32_t v) {
    uint32_t r = 0;
    for (int bit = 0; bit < 32; ++bit) {
        r |= ((v >> bit) & 1u) << (31 - bit);
    }
    return r;
}

uint8_t reflect8(uint8_t v) { return static_cast<uint8_t>(reflect32(v) >> 24); }

// zlib's CRC-32 is the same polynomial taken least significant bit first,
// with the running value inverted on the way in and out: over bit-reversed
// bytes, from the reversed initial value, its result reversed is ours.
uint32_t crc32_through_zlib(const uint8_t* data, size_t len, uint32_t init) {
    // One byte more than needed: zlib takes a null buffer for a reset.
    std::vector<uint8_t> reversed(len + 1);
    for (size_t i = 0; i < len; ++i) {
        reversed[i] = reflect8(data[i]);
    }
    const uLong z = crc32(reflect32(init) ^ 0xFFFFFFFFu, reversed.data(), static_cast<uInt>(len));
    return reflect32(static_cast<uint32_t>(z) ^ 0xFFFFFFFFu);
}

// Long runs go through the block-folding form where the processor has it;
// every length around its block sizes and every alignment must give what
// the bitwise reference, the table form and zlib give.
TEST(Xcrc32, LongRunsMatchTheReferencesAndZlibAtEveryAlignment) {
    std::mt19937 rng(13);
    std::vector<uint8_t> buf(4200);
    for (auto& b : buf) {
        b = static_cast<uint8_t>(rng());
    }
    ASSERT_EQ(crc32_through_zlib(bytes("123456789"), 9, 0xFFFFFFFFu), 0x0376E6E7u);
    for (size_t offset = 0; offset < 16; ++offset) {
        for (size_t len = 0; len + offset <= 700; ++len) {
            const uint32_t init = static_cast<uint32_t>(rng());
            const uint8_t* p = buf.data() + offset;
            const uint32_t got = orvanta::xcrc32(p, len, init);
            ASSERT_EQ(got, crc32_bitwise(p, len, init)) << "offset " << offset << " len " << len;
            ASSERT_EQ(got, orvanta::detail::xcrc32_tables(p, len, init)) << "offset " << offset << " len " << len;
            ASSERT_EQ(got, crc32_through_zlib(p, len, init)) << "offset " << offset << " len " << len;
        }
    }
    for (size_t len : {1023u, 2040u, 2043u, 4096u, 4199u}) {
        for (uint32_t init : {0u, 0xFFFFFFFFu, 0x89ABCDEFu}) {
            const uint32_t got = orvanta::xcrc32(buf.data() + 1, len, init);
            EXPECT_EQ(got, crc32_bitwise(buf.data() + 1, len, init)) << len;
            EXPECT_EQ(got, crc32_through_zlib(buf.data() + 1, len, init)) << len;
        }
    }
}

// Every form the processor has, held to the bitwise reference on every length
// that crosses one of its boundaries (the 64-byte minimum, the four-register
// start at 256, each 256- and 64-byte round, each 16-byte block, the table
// rest) at every offset within a 64-byte line, so that each load straddles
// each alignment. The reference grows byte by byte with the length.
TEST(Xcrc32, EveryFormMatchesTheReferenceAcrossItsBoundaries) {
    using orvanta::detail::CrcForm;
    std::mt19937 rng(17);
    constexpr size_t kLongest = 1100;
    std::vector<uint8_t> buf(kLongest + 64);
    for (auto& b : buf) {
        b = static_cast<uint8_t>(rng());
    }
    for (CrcForm form : {CrcForm::tables, CrcForm::clmul128, CrcForm::clmul512}) {
        SCOPED_TRACE(orvanta::detail::crc_form_name(form));
        if (!orvanta::detail::has_crc_form(form)) {
            std::printf("this processor lacks the %s form\n", orvanta::detail::crc_form_name(form));
            continue;
        }
        for (size_t offset = 0; offset < 64; ++offset) {
            const uint8_t* p = buf.data() + offset;
            const uint32_t init = static_cast<uint32_t>(rng());
            uint32_t want = init;
            for (size_t len = 0; len <= kLongest; ++len) {
                ASSERT_EQ(orvanta::detail::xcrc32_form(form, p, len, init), want)
                    << "offset " << offset << " len " << len;
                want = crc32_bitwise(p + len, 1, want);
            }
        }
    }
    EXPECT_TRUE(orvanta::detail::has_crc_form(orvanta::detail::fastest_crc_form()));
}

TEST(Xcrc32, ContinuesOverPieces) {
    const char* text = "The quick brown fox jumps over the lazy dog";
    const size_t n = strlen(text);
    const uint32_t whole = orvanta::xcrc32(bytes(text), n, 0xFFFFFFFFu);
    for (size_t cut = 0; cut <= n; ++cut) {
        const uint32_t first = orvanta::xcrc32(bytes(text), cut, 0xFFFFFFFFu);
        EXPECT_EQ(orvanta::xcrc32(bytes(text) + cut, n - cut, first), whole) << cut;
    }
}

// Bit-at-a-time CRC-16, polynomial 0x1021, independent of the table.
uint16_t crc16_bitwise(const uint8_t* data, size_t len, uint16_t crc) {
    for (size_t i = 0; i < len; ++i) {
        crc = static_cast<uint16_t>(crc ^ (uint16_t{data[i]} << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint16_t>((crc & 0x8000u) ? (crc << 1) ^ 0x1021u : crc << 1);
        }
    }
    return crc;
}

TEST(Crc16Ccitt, CatalogueValuesAndReference) {
    // The published CRC-16/XMODEM check value.
    EXPECT_EQ(orvanta::crc16_ccitt(bytes("123456789"), 9, 0), 0x31C3);
    EXPECT_EQ(orvanta::crc16_ccitt(nullptr, 0, 0xBEEF), 0xBEEF);
    std::mt19937 rng(11);
    std::vector<uint8_t> buf(300);
    for (auto& b : buf) {
        b = static_cast<uint8_t>(rng());
    }
    for (size_t len = 0; len <= buf.size(); len += 7) {
        const uint16_t init = static_cast<uint16_t>(rng());
        ASSERT_EQ(orvanta::crc16_ccitt(buf.data(), len, init), crc16_bitwise(buf.data(), len, init)) << len;
    }
    const uint16_t first = orvanta::crc16_ccitt(buf.data(), 100, 0);
    EXPECT_EQ(orvanta::crc16_ccitt(buf.data() + 100, 200, first), orvanta::crc16_ccitt(buf.data(), 300, 0));
}

struct FnvCase {
    const char* text;
    uint64_t want;
};
// Published FNV-1a 64-bit test vectors.
const FnvCase kFnvCases[] = {
    {"", 0xcbf29ce484222325ULL},
    {"a", 0xaf63dc4c8601ec8cULL},
    {"foobar", 0x85944171f73967e8ULL},
};

TEST(Fnv1a64, PublishedVectors) {
    for (const auto& c : kFnvCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(orvanta::fnv1a_64_hash(bytes(c.text), strlen(c.text), orvanta::FNV1A_64_INIT), c.want);
    }
}

TEST(Fnv1a64, ContinuesOverPieces) {
    const uint64_t foo = orvanta::fnv1a_64_hash(bytes("foo"), 3, orvanta::FNV1A_64_INIT);
    EXPECT_EQ(orvanta::fnv1a_64_hash(bytes("bar"), 3, foo), 0x85944171f73967e8ULL);
}

}  // namespace
