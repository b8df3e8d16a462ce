#include "orvanta/containers/checksum.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ORVANTA_CRC_CLMUL 1

// The carry-less multiply form (the folding of 128-bit blocks described for
// generic polynomials): the message is a polynomial over GF(2) with its first
// bit highest, and every 128-bit block is carried forward by multiplying its
// two halves with x^n mod P for the distance n it travels, so that the only
// dependent step per block is one multiply. The constants follow from P.

// x^n mod P, for the polynomial with its x^32 term implied.
constexpr uint64_t x_pow_mod(unsigned n) {
    uint32_t r = 1;  // x^0
    for (unsigned i = 0; i < n; ++i) {
        r = (r & 0x80000000u) ? (r << 1) ^ kPolynomial : r << 1;
    }
    return r;
}

// P with its x^32 term.
constexpr uint64_t kP33 = (uint64_t{1} << 32) | kPolynomial;

// floor(x^64 / P), 33 bits: the Barrett constant of the last reduction, by
// long division.
constexpr uint64_t barrett_mu() {
    unsigned __int128 rem = static_cast<unsigned __int128>(1) << 64;
    uint64_t quotient = 0;
    for (int bit = 64; bit >= 32; --bit) {
        if ((rem >> bit) & 1) {
            rem ^= static_cast<unsigned __int128>(kP33) << (bit - 32);
            quotient |= uint64_t{1} << (bit - 32);
        }
    }
    return quotient;
}

constexpr uint64_t kMu = barrett_mu();
static_assert(kMu >> 32 == 1);

// Bytes below which the table form is as quick.
constexpr size_t kClmulMinimum = 64;

#define ORVANTA_CRC_NARROW __attribute__((target("pclmul,sse4.1")))
#define ORVANTA_CRC_WIDE __attribute__((target("pclmul,sse4.1,avx2,avx512f,avx512bw,vpclmulqdq")))

// Byte 0 of a 16-byte block becomes the top byte, so that bit i of the
// register is the coefficient of x^i within the block.
ORVANTA_CRC_NARROW inline __m128i reverse_bytes() {
    return _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
}

ORVANTA_CRC_NARROW inline __m128i load_reversed(const uint8_t* p) {
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse_bytes());
}

// a * x^n + next, with k = (x^(n+64) mod P, x^n mod P) in the high and low halves.
ORVANTA_CRC_NARROW inline __m128i fold(__m128i a, __m128i k, __m128i next) {
    const __m128i high = _mm_clmulepi64_si128(a, k, 0x11);
    const __m128i low = _mm_clmulepi64_si128(a, k, 0x00);
    return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

template <unsigned N>
ORVANTA_CRC_NARROW inline __m128i fold_constants() {
    constexpr uint64_t high = x_pow_mod(N + 64);
    constexpr uint64_t low = x_pow_mod(N);
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

ORVANTA_CRC_NARROW inline __m128i scalar(uint64_t v) { return _mm_cvtsi64_si128(static_cast<long long>(v)); }

// The running CRC adds to the message's first 32 bits: the top of the first
// block.
ORVANTA_CRC_NARROW inline __m128i crc_in_first_block(uint32_t crc) {
    return _mm_set_epi32(static_cast<int>(crc), 0, 0, 0);
}

// The last steps of both multiply forms: `acc` stands for everything before
// p; the whole 16-byte blocks left are folded in one by one, then the 128
// bits are reduced to the CRC. `consumed` grows by the blocks taken.
ORVANTA_CRC_NARROW inline uint32_t fold_tail_and_reduce(__m128i acc, const uint8_t* p, size_t len, size_t& consumed) {
    const __m128i k128 = fold_constants<128>();
    while (len >= 16) {
        acc = fold(acc, k128, load_reversed(p));
        p += 16;
        len -= 16;
        consumed += 16;
    }

    // acc * x^32 mod P: the upper half times x^96 mod P plus the lower half
    // moved up by 32 bits leaves 96 bits; their top 32 times x^64 mod P plus
    // the lower 64 leaves 64; Barrett's reduction leaves the 32-bit rest.
    constexpr uint64_t x96 = x_pow_mod(96);
    constexpr uint64_t x64 = x_pow_mod(64);
    const uint64_t hi = static_cast<uint64_t>(_mm_extract_epi64(acc, 1));
    const uint64_t lo = static_cast<uint64_t>(_mm_cvtsi128_si64(acc));
    const __m128i t = _mm_xor_si128(_mm_clmulepi64_si128(scalar(hi), scalar(x96), 0x00),
                                    _mm_set_epi64x(static_cast<long long>(lo >> 32), static_cast<long long>(lo << 32)));
    const uint64_t t_top = static_cast<uint64_t>(_mm_extract_epi64(t, 1));  // bits 64-95
    const uint64_t t_low = static_cast<uint64_t>(_mm_cvtsi128_si64(t));
    const uint64_t u =
        static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_clmulepi64_si128(scalar(t_top), scalar(x64), 0x00))) ^ t_low;
    const uint64_t q =
        static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_clmulepi64_si128(scalar(u >> 32), scalar(kMu), 0x00))) >> 32;
    const uint64_t qp = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_clmulepi64_si128(scalar(q), scalar(kP33), 0x00)));
    return static_cast<uint32_t>(u ^ qp);
}

// At least kClmulMinimum bytes, one 128-bit multiply at a time: four blocks
// in flight, so that the multiplies' latency overlaps. The result is the CRC
// after the whole multiple of 16 bytes, and `consumed` says how many that was.
ORVANTA_CRC_NARROW uint32_t crc_blocks_narrow(const uint8_t* p, size_t len, uint32_t crc, size_t& consumed) {
    const uint8_t* const start = p;
    __m128i x0 = _mm_xor_si128(load_reversed(p), crc_in_first_block(crc));
    __m128i x1 = load_reversed(p + 16);
    __m128i x2 = load_reversed(p + 32);
    __m128i x3 = load_reversed(p + 48);
    p += 64;
    len -= 64;

    const __m128i k512 = fold_constants<512>();
    while (len >= 64) {
        x0 = fold(x0, k512, load_reversed(p));
        x1 = fold(x1, k512, load_reversed(p + 16));
        x2 = fold(x2, k512, load_reversed(p + 32));
        x3 = fold(x3, k512, load_reversed(p + 48));
        p += 64;
        len -= 64;
    }
    const __m128i acc =
        fold(x0, fold_constants<384>(), fold(x1, fold_constants<256>(), fold(x2, fold_constants<128>(), x3)));
    consumed = static_cast<size_t>(p - start);
    return fold_tail_and_reduce(acc, p, len, consumed);
}

// The same folding four blocks to one multiply instruction, on processors
// that multiply in 512-bit registers. Some of them (AMD's from Zen 4) issue
// a 128-bit multiply only every other cycle, so the narrow form, eight
// multiplies per 64 bytes, is held to that rate while one wide multiply does
// the work of four.

ORVANTA_CRC_WIDE inline __m512i load_reversed_wide(const uint8_t* p) {
    // reverse_bytes() in every lane.
    const __m512i reverse =
        _mm512_set4_epi64(0x0001020304050607, 0x08090A0B0C0D0E0F, 0x0001020304050607, 0x08090A0B0C0D0E0F);
    return _mm512_shuffle_epi8(_mm512_loadu_si512(p), reverse);
}

// Every 128-bit lane: a * x^n + next.
ORVANTA_CRC_WIDE inline __m512i fold_wide(__m512i a, __m512i k, __m512i next) {
    const __m512i high = _mm512_clmulepi64_epi128(a, k, 0x11);
    const __m512i low = _mm512_clmulepi64_epi128(a, k, 0x00);
    return _mm512_ternarylogic_epi64(high, low, next, 0x96);  // the three-way XOR
}

// x^N mod P as an intrinsic's operand.
template <unsigned N>
constexpr auto kXPow = static_cast<long long>(x_pow_mod(N));

template <unsigned N>
ORVANTA_CRC_WIDE inline __m512i fold_constants_wide() {
    return _mm512_set4_epi64(kXPow<N + 64>, kXPow<N>, kXPow<N + 64>, kXPow<N>);
}

// Lane i of v. (The plain extract leaves an operand undefined, which GCC 12
// warns about; the zero-masked one with every element kept does not.)
template <int I>
ORVANTA_CRC_WIDE inline __m128i lane(__m512i v) {
    return _mm512_maskz_extracti32x4_epi32(0xF, v, I);
}

// At least kClmulMinimum bytes, 64 to a register (its lanes are four
// consecutive blocks); from 256 bytes on, four registers in flight. Result
// and `consumed` as for the narrow form.
ORVANTA_CRC_WIDE uint32_t crc_blocks_wide(const uint8_t* p, size_t len, uint32_t crc, size_t& consumed) {
    const uint8_t* const start = p;
    const __m512i k512 = fold_constants_wide<512>();
    __m512i a =
        _mm512_xor_si512(load_reversed_wide(p), _mm512_inserti32x4(_mm512_setzero_si512(), crc_in_first_block(crc), 0));
    if (len >= 256) {
        __m512i b = load_reversed_wide(p + 64);
        __m512i c = load_reversed_wide(p + 128);
        __m512i d = load_reversed_wide(p + 192);
        p += 256;
        len -= 256;
        const __m512i k2048 = fold_constants_wide<2048>();
        while (len >= 256) {
            a = fold_wide(a, k2048, load_reversed_wide(p));
            b = fold_wide(b, k2048, load_reversed_wide(p + 64));
            c = fold_wide(c, k2048, load_reversed_wide(p + 128));
            d = fold_wide(d, k2048, load_reversed_wide(p + 192));
            p += 256;
            len -= 256;
        }
        a = fold_wide(fold_wide(fold_wide(a, k512, b), k512, c), k512, d);
    } else {
        p += 64;
        len -= 64;
    }
    while (len >= 64) {
        a = fold_wide(a, k512, load_reversed_wide(p));
        p += 64;
        len -= 64;
    }
    // The four lanes into one: the first three carried over the blocks
    // after them (384, 256 and 128 bits), the last as it is.
    const __m512i k_lanes =
        _mm512_set_epi64(0, 0, kXPow<192>, kXPow<128>, kXPow<320>, kXPow<256>, kXPow<448>, kXPow<384>);
    const __m512i carried =
        _mm512_xor_si512(_mm512_clmulepi64_epi128(a, k_lanes, 0x11), _mm512_clmulepi64_epi128(a, k_lanes, 0x00));
    const __m128i acc =
        _mm_xor_si128(_mm_xor_si128(lane<0>(carried), lane<1>(carried)), _mm_xor_si128(lane<2>(carried), lane<3>(a)));
    consumed = static_cast<size_t>(p - start);
    return fold_tail_and_reduce(acc, p, len, consumed);
}

// What the processor offers, asked once.
struct ClmulSupport {
    bool narrow = false;
    bool wide = false;
};

const ClmulSupport& clmul_support() {
    static const ClmulSupport support = [] {
        ClmulSupport s;
        s.narrow = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
        // The library's answers for AVX-512 include the operating system's
        // consent to save the wide registers.
        s.wide = s.narrow && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                 __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("vpclmulqdq");
        return s;
    }();
    return support;
}
#endif

}  // namespace

namespace detail {

uint32_t xcrc32_tables(const uint8_t* data, size_t len, uint32_t crc) {
    const auto& t = kTables;
    while (len >= 8) {
        const uint32_t a = crc ^ ((uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) |
                                  uint32_t{data[3]});
        crc = t[7][a >> 24] ^ t[6][(a >> 16) & 0xFF] ^ t[5][(a >> 8) & 0xFF] ^ t[4][a & 0xFF] ^ t[3][data[4]] ^
              t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
        data += 8;
        len -= 8;
    }
    for (size_t i = 0; i < len; ++i) {
        crc = (crc << 8) ^ t[0][((crc >> 24) ^ data[i]) & 0xFF];
    }
    return crc;
}

bool has_crc_form(CrcForm form) {
    switch (form) {
        case CrcForm::tables:
            return true;
#ifdef ORVANTA_CRC_CLMUL
        case CrcForm::clmul128:
            return clmul_support().narrow;
        case CrcForm::clmul512:
            return clmul_support().wide;
#endif
        default:
            return false;
    }
}

CrcForm fastest_crc_form() {
    if (has_crc_form(CrcForm::clmul512)) {
        return CrcForm::clmul512;
    }
    if (has_crc_form(CrcForm::clmul128)) {
        return CrcForm::clmul128;
    }
    return CrcForm::tables;
}

const char* crc_form_name(CrcForm form) {
    switch (form) {
        case CrcForm::tables:
            return "tables";
        case CrcForm::clmul128:
            return "clmul128";
        case CrcForm::clmul512:
            return "clmul512";
    }
    return "?";
}

uint32_t xcrc32_form(CrcForm form, const uint8_t* data, size_t len, uint32_t crc) {
#ifdef ORVANTA_CRC_CLMUL
    if (len >= kClmulMinimum && form != CrcForm::tables && has_crc_form(form)) {
        size_t consumed = 0;
        crc = form == CrcForm::clmul512 ? crc_blocks_wide(data, len, crc, consumed)
                                        : crc_blocks_narrow(data, len, crc, consumed);
        data += consumed;
        len -= consumed;
    }
#else
    (void)form;
#endif
    return xcrc32_tables(data, len, crc);
}

}  // namespace detail

uint32_t xcrc32(const uint8_t* data, size_t len, uint32_t crc) {
#ifdef ORVANTA_CRC_CLMUL
    if (len >= kClmulMinimum) {
        const ClmulSupport& support = clmul_support();
        size_t consumed = 0;
        if (support.wide) {
            crc = crc_blocks_wide(data, len, crc, consumed);
        } else if (support.narrow) {
            crc = crc_blocks_narrow(data, len, crc, consumed);
        }
        data += consumed;
        len -= consumed;
    }
#endif
    return detail::xcrc32_tables(data, len, crc);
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
