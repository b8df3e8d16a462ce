// Reads the input as a raw image file ("ORW0" or "ORW1") the way the image
// converter does: the header and metadata alone, printed; then the pixels,
// converted at their own size, in raw mode and resampled to a preview. Every
// refusal must be an exception the converter reports; a picture read whole
// must write and read back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "orvanta/fuzz/scratch_files.h"
#include "orvanta/image/convert.h"
#include "orvanta/image/image.h"

namespace {

using orvanta::image::Image;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "raw image: %s\n", what);
    abort();
}

// The converter's printout of a file's header and metadata.
void print(const Image& image) {
    nlohmann::json printout = image.metadata.is_null() ? nlohmann::json::object() : image.metadata;
    printout[orvanta::image::metadata::IMG_SIZE] = image.header.data_size;
    printout[orvanta::image::metadata::IMG_FORMAT] = image.format;
    (void)printout.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
}

void convert(const std::string& path, uint64_t width, uint64_t height, bool raw) {
    try {
        Image in(path, false);
        Image out;
        if (orvanta::image::convert_to_rgb(in, out, width, height, "", raw) == 0 &&
            out.header.data_size != out.header.width * out.header.height * 3) {
            fail("the RGB picture's size disagrees with its geometry");
        }
    } catch (const std::exception&) {
    }
}

void round_trip(const std::string& path) {
    Image in;
    try {
        in = Image(path, false);
    } catch (const std::exception&) {
        return;
    }
    const std::string copy = orvanta::fuzz::scratch_directory() + "/copy.oraw";
    if (in.write_file(copy) != 0) {
        // Metadata the strict writer refuses (text that is not UTF-8).
        return;
    }
    const Image back(copy, false);
    if (back.format != in.format || memcmp(&back.header.data_size, &in.header.data_size, 12) != 0 ||
        back.header.bit_depth != in.header.bit_depth || back.metadata != in.metadata ||
        (in.header.data_size != 0 && memcmp(back.data, in.data, in.header.data_size) != 0)) {
        fail("a picture does not read back as it was written");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = orvanta::fuzz::write_scratch_file("input.oraw", {data, size});
    try {
        print(Image(path, true));
    } catch (const std::exception&) {
        return 0;
    }
    convert(path, 0, 0, false);
    convert(path, 0, 0, true);
    convert(path, 16, 12, false);
    round_trip(path);
    return 0;
}
