#include "orvanta/sensorbay_app/descriptions/product_id.h"

#include "orvanta/containers/text.h"
#include "orvanta/json/json.h"

namespace orvanta::sensorbay_app {

uint32_t parse_product_id(const std::string& text, std::string_view key, std::string_view where) {
    const Number<uint32_t> value = read_number<uint32_t>(text, 0, UINT32_MAX, NumberBase::HEXADECIMAL);
    // Read as far as it goes, or cut to 32 bits, it would name another camera.
    if (!value) {
        json::fatal("Wrong product id \"{}\" in \"{}\" of {}: not a hexadecimal number from 0 to FFFFFFFF", text, key,
                    where);
    }
    return value.value;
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
