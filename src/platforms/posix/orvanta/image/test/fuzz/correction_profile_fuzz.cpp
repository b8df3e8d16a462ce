// Applies the input as a camera correction profile and demosaics a small
// picture with it, at full size and resampled. A profile is refused with an
// exception or taken whole enough to convert; the settings it leaves must
// read back through the converter's own profile text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "orvanta/image/bayer2rgb.h"
#include "orvanta/image/image.h"

namespace {

using orvanta::image::Bayer2RGBConverter;
using orvanta::image::Image;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "correction profile: %s\n", what);
    abort();
}

// An 8 x 6 mosaic of 8-bit samples with a ramp in it (8-bit keeps the
// converter's per-sample tables small).
Image mosaic() {
    Image image;
    image.set_format("rggb");
    image.header.width = 8;
    image.header.height = 6;
    image.header.bit_depth = 8;
    image.allocate(8 * 6);
    for (uint32_t i = 0; i < 8 * 6; ++i) {
        image.data[i] = static_cast<uint8_t>(i * 37);
    }
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Image in = mosaic();
    const std::string text(reinterpret_cast<const char*>(data), size);
    Bayer2RGBConverter converter;
    try {
        converter.set_profile(text);
    } catch (const std::exception&) {
        // Refused part-way: what was applied before stays, and must still
        // convert.
    }
    try {
        converter.init(in);
        Image out;
        converter.convert(in, out);
        converter.set_raw_mode(true);
        converter.convert(in, out);
        converter.convert_fast(in, out, 5, 3, 1.0);
    } catch (const std::exception&) {
        fail("a picture that converts with the default settings failed with the profile's");
    }
    Bayer2RGBConverter again;
    try {
        again.set_profile(converter.get_profile());
    } catch (const std::exception&) {
        fail("the converter's own profile text is refused");
    }
    if (again.get_profile() != converter.get_profile()) {
        fail("the settings do not read back through the profile text");
    }
    return 0;
}
