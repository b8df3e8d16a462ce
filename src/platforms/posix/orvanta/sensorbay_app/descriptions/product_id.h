#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::sensorbay_app {

// The 16-bit product identifier of a lidar model: bits 8 to 23 of a lidar's
// hardware id.
using ProductID = uint16_t;

inline ProductID lidar_product_id(uint32_t hardware_id) { return static_cast<ProductID>((hardware_id >> 8) & 0xFFFF); }

// A product id text read as the C library's strtoul reads base 16: leading
// white space, an optional sign and an optional 0x or 0X prefix, then
// hexadecimal digits up to the first other character. Nothing when the text
// holds no hexadecimal number or the number exceeds 64 bits.
std::optional<uint64_t> parse_hex_number(const std::string& text);

// The same at start-up, as a camera product id. A text without a number, or
// a number beyond 32 bits, ends the program with a critical line naming the
// text, the key and `where` (a file or an entry of one), status 1.
uint32_t parse_product_id(const std::string& text, std::string_view key, std::string_view where);

// "gimbal" 0, "fpv" 1, "land" 2, compared exactly; nothing for another text.
std::optional<uint8_t> camera_type_of(std::string_view text);

}  // namespace orvanta::sensorbay_app
