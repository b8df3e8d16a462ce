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

// A camera's product id at start-up: the whole text a hexadecimal number of
// 32 bits, with or without "0x" (read_number). Any other text ends the
// program with a critical line naming the text, the key and `where` (a file
// or an entry of one), status 1.
uint32_t parse_product_id(const std::string& text, std::string_view key, std::string_view where);

// "gimbal" 0, "fpv" 1, "land" 2, compared exactly; nothing for another text.
std::optional<uint8_t> camera_type_of(std::string_view text);

}  // namespace orvanta::sensorbay_app
