#pragma once

#include <cstddef>
#include <cstdint>

namespace orvanta {

// The FNV-1a 64-bit offset basis: the starting value of a new hash.
constexpr uint64_t FNV1A_64_INIT = 0xcbf29ce484222325ULL;

// 64-bit FNV-1a over `len` bytes, continuing from `hash` (FNV1A_64_INIT to
// begin, or an earlier result to hash data that arrives in pieces).
uint64_t fnv1a_64_hash(const uint8_t* data, size_t len, uint64_t hash);

// CRC-32 with the polynomial 0x04C11DB7, most significant bit first, without
// reflection and without a final XOR. The caller chooses the initial value:
// 0xFFFFFFFF for the serial framing (the result is then CRC-32/MPEG-2), 0 for
// CAN multi-frame transfers. Continuing over more data is passing the earlier
// result as `crc`. Empty input returns `crc` unchanged.
// Where the processor multiplies without carries (x86-64), runs of 64 bytes
// and more go through that, in 512-bit registers where it has them (AVX-512
// with VPCLMULQDQ), else 128 bits at a time (PCLMULQDQ); otherwise, and for
// the rest, eight table lookups per 8 bytes.
uint32_t xcrc32(const uint8_t* data, size_t len, uint32_t crc);

namespace detail {
// The ways of computing xcrc32; tests hold every one the processor has to
// the same values, and benchmarks name the one xcrc32 takes.
enum class CrcForm { tables, clmul128, clmul512 };
bool has_crc_form(CrcForm form);
CrcForm fastest_crc_form();
const char* crc_form_name(CrcForm form);
// xcrc32 through `form` (the table form where the processor lacks it).
uint32_t xcrc32_form(CrcForm form, const uint8_t* data, size_t len, uint32_t crc);
// The table form alone, the whole CRC on any processor.
uint32_t xcrc32_tables(const uint8_t* data, size_t len, uint32_t crc);
}  // namespace detail

// CRC-16 with the polynomial 0x1021 (CCITT), most significant bit first,
// without reflection and without a final XOR, from the given value: with 0
// it is CRC-16/XMODEM, the checksum of SBF blocks. Continuing over more data
// is passing the earlier result as `crc`.
uint16_t crc16_ccitt(const uint8_t* data, size_t len, uint16_t crc);

}  // namespace orvanta
