#include "orvanta/sensorbay_app/descriptions/product_id.h"

#include <cerrno>
#include <cstdlib>

#include "orvanta/json/json.h"

namespace orvanta::sensorbay_app {

std::optional<uint64_t> parse_hex_number(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 16);
    if (end == text.c_str() || errno == ERANGE) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(value);
}

uint32_t parse_product_id(const std::string& text, std::string_view key, std::string_view where) {
    const auto value = parse_hex_number(text);
    // Cut to 32 bits it would name another camera.
    if (!value || *value > UINT32_MAX) {
        json::fatal("Wrong product id \"{}\" in \"{}\" of {}: not a hexadecimal number within 32 bits", text, key,
                    where);
    }
    return static_cast<uint32_t>(*value);
}

std::optional<uint8_t> camera_type_of(std::string_view text) {
    if (text == "gimbal") {
        return 0;
    }
    if (text == "fpv") {
        return 1;
    }
    if (text == "land") {
        return 2;
    }
    return std::nullopt;
}

}  // namespace orvanta::sensorbay_app
