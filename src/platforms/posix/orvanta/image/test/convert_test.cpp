/*
 * These tests drive the conversions to RGB with small hand-made images and compare exact bytes.
 * image_of() builds an input, a table of cases usually supplies the sizes and expected result, and
 * pixels() copies the output out for comparison. The first tests cover accepted formats, the
 * handover of a buffer and refused inputs, where convert_to_rgb() returns -1. The later ones cover
 * mosaics, whose profile can make the call throw, and check that bayer_to_rgb_rows() delivers the
 * same picture in bands.
 */
#include "orvanta/image/convert.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvanta::image {
namespace {

// An image whose pixel buffer holds exactly `bytes`, so that any read past it
// is caught by the address sanitizer.
Image image_of(const std::string& format, uint32_t width, uint32_t height, const std::vector<uint8_t>& bytes,
               uint8_t depth = 8) {
    Image img;
    img.set_format(format);
    img.header.width = width;
    img.header.height = height;
    img.header.bit_depth = depth;
    img.allocate(static_cast<uint32_t>(bytes.size()));
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) {
        memcpy(img.data, bytes.data(), bytes.size());
    }
    return img;
}

// The length comes from the header's data_size, not from width and height, so an output of the
// wrong size fails the comparison too.
std::vector<uint8_t> pixels(const Image& img) { return std::vector<uint8_t>(img.data, img.data + img.header.data_size); }

// One conversion and its expected output. make is a plain function pointer, so the lambdas in the
// table cannot capture anything; it builds a new image for each run because a conversion may take
// over its input's buffer.
struct ConvertCase {
    const char* name;
    Image (*make)();
    uint64_t width, height;  // requested size, 0 0 for the input's own
    uint32_t want_width, want_height;
    std::vector<uint8_t> want;  // RGB bytes
};

TEST(ConvertToRGB, Formats) {
    // Expected values have their fraction dropped: luma 128 gives (128 - 16) * 255 / 219 = 130.4,
    // so 130, and luma 81 gives 75.7, so 75. In the odd sizes the buffers end at the last sample
    // needed; three YUY2 pixels take two whole groups of four bytes, hence 8.
    const ConvertCase cases[] = {
        // Y = 16, 235, 128 with neutral chroma and Y = 81, U = 90, V = 240:
        // black, white, grey 130 and a red whose green and blue fall just
        // below 0.
        {"NV12", [] {
             // Eight luma bytes in two rows, then one U, V pair for each 2x2 block: 128, 128
             // leaves the left block neutral and 90, 240 colours the right one red.
             return image_of("NV12", 4, 2, {16, 235, 81, 81, 128, 16, 81, 81, 128, 128, 90, 240});
         }, 0, 0, 4, 2,
         {0, 0, 0, 255, 255, 255, 253, 0, 0, 253, 0, 0, 130, 130, 130, 0, 0, 0, 253, 0, 0, 253, 0, 0}},
        {"NV12 resampled", [] {
             // Halving the size picks source columns 0 and 2 of the first row, luma 16 and 81.
             // Nothing is averaged, or the white in column 1 would lighten the first pixel.
             return image_of("NV12", 4, 2, {16, 235, 81, 81, 128, 16, 81, 81, 128, 128, 90, 240});
         }, 2, 1, 2, 1, {0, 0, 0, 253, 0, 0}},
        {"I420", [] { return image_of("I420", 2, 2, {16, 235, 128, 81, 128, 128}); }, 0, 0, 2, 2,
         {0, 0, 0, 255, 255, 255, 130, 130, 130, 75, 75, 75}},
        {"YUY2", [] { return image_of("YUY2", 2, 1, {16, 128, 235, 128}); }, 0, 0, 2, 1, {0, 0, 0, 255, 255, 255}},
        {"UYVY", [] { return image_of("UYVY", 2, 1, {128, 16, 128, 235}); }, 0, 0, 2, 1, {0, 0, 0, 255, 255, 255}},
        {"BGR swaps", [] { return image_of("BGR", 2, 1, {1, 2, 3, 4, 5, 6}); }, 0, 0, 2, 1, {3, 2, 1, 6, 5, 4}},
        {"BGRx 2x1", [] { return image_of("BGRx", 2, 1, {1, 2, 3, 99, 4, 5, 6, 99}); }, 0, 0, 2, 1,
         {3, 2, 1, 6, 5, 4}},
        {"RGBx", [] { return image_of("RGBx", 1, 1, {7, 8, 9, 99}); }, 0, 0, 1, 1, {7, 8, 9}},
        {"RGB resampled", [] { return image_of("RGB", 4, 1, {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4}); }, 2, 2, 2, 2,
         {1, 1, 1, 3, 3, 3, 1, 1, 1, 3, 3, 3}},
        // Odd sizes: the last chroma samples and 4:2:2 groups are read where
        // they are, never past the buffer.
        {"NV12 3x3", [] { return image_of("NV12", 3, 3, std::vector<uint8_t>(9 + 3 + 4, 128)); }, 0, 0, 3, 3,
         std::vector<uint8_t>(27, 130)},
        {"I420 3x3", [] { return image_of("I420", 3, 3, std::vector<uint8_t>(9 + 2 + 3, 128)); }, 0, 0, 3, 3,
         std::vector<uint8_t>(27, 130)},
        {"YUY2 3x1", [] { return image_of("YUY2", 3, 1, std::vector<uint8_t>(8, 128)); }, 0, 0, 3, 1,
         std::vector<uint8_t>(9, 130)},
        {"12-bit mosaic", [] {
             std::vector<uint8_t> s;
             for (int i = 0; i < 16; ++i) {
                 s.push_back(0xFF);  // 4095, little-endian
                 s.push_back(0x0F);
             }
             // Depth 12 makes 4095 full scale, so the picture must come out white. Two bytes per
             // sample make 32 for the 16 pixels.
             return image_of("rggb", 4, 4, s, 12);
         }, 0, 0, 4, 4, std::vector<uint8_t>(48, 255)},
    };
    for (const ConvertCase& c : cases) {
        SCOPED_TRACE(c.name);
        Image in = c.make();
        Image out;
        // ASSERT rather than EXPECT, because after a failed conversion the output has no pixels
        // for the checks below to read.
        ASSERT_EQ(convert_to_rgb(in, out, c.width, c.height, "", false), 0);
        EXPECT_EQ(out.format, "RGB");
        EXPECT_EQ(out.header.bit_depth, 8);
        EXPECT_EQ(out.header.width, c.want_width);
        EXPECT_EQ(out.header.height, c.want_height);
        EXPECT_EQ(pixels(out), c.want);
    }
}

// With no size requested, an RGB input already has the wanted layout, so its buffer and metadata
// move to the output. The input is left empty and cannot be used for a second conversion.
TEST(ConvertToRGB, SameSizeRGBIsHandedOverWithoutCopying) {
    Image in = image_of("RGB", 4, 2, std::vector<uint8_t>(24, 7));
    in.metadata = {{"exp_time", 2}};
    // Noted before the call, since the input gives its buffer up.
    const uint8_t* pixels_before = in.data;
    Image out;
    ASSERT_EQ(convert_to_rgb(in, out, 0, 0, "", false), 0);
    EXPECT_EQ(out.data, pixels_before);
    EXPECT_EQ(out.format, "RGB");
    EXPECT_EQ(out.header.width, 4u);
    EXPECT_EQ(out.metadata["exp_time"], 2);
    EXPECT_EQ(in.format, "");
    EXPECT_TRUE(in.metadata.is_null());
    EXPECT_EQ(in.buffer, nullptr);
}

// An input that must be refused, with the requested output size; 0 0 again means the input's own.
struct RefusedConversion {
    const char* name;
    Image (*make)();
    uint64_t width, height;
};

TEST(ConvertToRGB, RefusedInputLeavesTheOutputUntouched) {
    // The short buffers lack a single byte: RGB 2x2 needs 12, NV12 4x2 needs 12 and I420 2x2 needs
    // 6. The 12-bit cases hold two bytes per value, so it is the depth that is refused there, not
    // the length.
    const RefusedConversion cases[] = {
        {"GRAY", [] { return image_of("GRAY", 2, 2, {1, 2, 3, 4}); }, 0, 0},
        {"no format", [] { return image_of("", 2, 2, {1, 2, 3, 4}); }, 0, 0},
        {"12-bit RGB", [] { return image_of("RGB", 1, 1, std::vector<uint8_t>(6, 0), 12); }, 0, 0},
        {"12-bit GRAY", [] { return image_of("GRAY", 1, 1, {0, 0}, 12); }, 0, 0},
        {"short RGB", [] { return image_of("RGB", 2, 2, std::vector<uint8_t>(11, 0)); }, 0, 0},
        {"short NV12", [] { return image_of("NV12", 4, 2, std::vector<uint8_t>(11, 0)); }, 2, 1},
        {"short I420", [] { return image_of("I420", 2, 2, std::vector<uint8_t>(5, 0)); }, 0, 0},
        {"YUY2 odd width without its last group", [] { return image_of("YUY2", 3, 1, std::vector<uint8_t>(6, 0)); },
         0, 0},
        {"no pixels", [] {
             // The header still describes six bytes; only the pointer is missing.
             Image img = image_of("BGR", 2, 1, std::vector<uint8_t>(6, 0));
             img.data = nullptr;
             return img;
         }, 0, 0},
        {"empty input, sized output", [] { return image_of("RGB", 0, 0, {}); }, 4, 4},
    };
    for (const RefusedConversion& c : cases) {
        SCOPED_TRACE(c.name);
        Image in = c.make();
        Image out;
        // A marker that a fresh image would not have, so that replacing or clearing the metadata
        // before the refusal shows up.
        out.metadata = "untouched";
        EXPECT_EQ(convert_to_rgb(in, out, c.width, c.height, "", false), -1);
        EXPECT_EQ(out.format, "");
        EXPECT_EQ(out.data, nullptr);
        EXPECT_EQ(out.metadata, "untouched");
    }
}

// The same mosaic is converted repeatedly, which works because, unlike same-size RGB, it is not
// handed over to the output.
TEST(ConvertToRGB, MosaicsUseTheProfileAndRawMode) {
    Image in = image_of("bggr", 4, 4, std::vector<uint8_t>(16, 128));
    Image out;
    ASSERT_EQ(convert_to_rgb(in, out, 0, 0, "", false), 0);
    // 128 / 255 is 0.502, which the sRGB curve lifts to about 0.737; times 255 that is 187.8, cut
    // to 187.
    EXPECT_EQ(out.data[0], 187);
    ASSERT_EQ(convert_to_rgb(in, out, 0, 0, R"({"black_point": [0.6, 0, 0]})", false), 0);
    // Red falls to 0.502 - 0.6, below zero, and ends as 0.
    EXPECT_EQ(out.data[0], 0);
    ASSERT_EQ(convert_to_rgb(in, out, 0, 0, "", true), 0);
    // The raw view gives another value than 187 for this input, so the first byte tells which path
    // ran.
    EXPECT_EQ(out.data[0], 16);
    // Resampled: the video path, which never shows the raw view.
    ASSERT_EQ(convert_to_rgb(in, out, 2, 2, "", true), 0);
    EXPECT_EQ(out.header.width, 2u);
    EXPECT_EQ(out.data[0], 187);
    // A malformed profile is reported by an exception, not by the -1 used for refused images.
    EXPECT_THROW(convert_to_rgb(in, out, 0, 0, "{bad", false), nlohmann::json::parse_error);
}

TEST(ConvertToRGB, Packed422ChecksItsInput) {
    Image in = image_of("YUY2", 4, 2, std::vector<uint8_t>(10, 0));
    Image out;
    // The function takes no size argument, so the output has to be prepared beforehand. Four YUY2
    // pixels take 8 bytes a row, so the two input rows need 16 and only 10 are there.
    out.prepare_rgb(2, 2, 8);
    EXPECT_THROW(packed_422_to_rgb(in, out, yuy2_offsets), std::invalid_argument);
}

// The rows of a mosaic come in order, in bands that together hold exactly
// the picture that convert_to_rgb makes, for every way of converting it.
TEST(ConvertToRGB, MosaicRowsInBandsMakeThePicture) {
    struct RowsCase {
        const char* name;
        uint64_t width, height;
        const char* profile;
        bool raw;
    };
    const RowsCase cases[] = {
        {"own size", 0, 0, "", false},
        {"aberration", 0, 0, R"({"ca_red": 1.5, "ca_blue": -0.75})", false},
        {"raw", 0, 0, "", true},
        {"resampled", 23, 17, R"({"color_transform": [1.6, -0.3, -0.1, -0.4, 1.5, -0.4, -0.2, -0.2, 1.5]})", false},
    };
    // Odd sides keep the picture from dividing evenly into 2x2 cells. Values rise by 7 along a row
    // and by 16 from one row to the next, modulo 256, so a band that is shifted by a row does not
    // match.
    std::vector<uint8_t> samples(37 * 41);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<uint8_t>(i * 7 + (i / 37) * 13);
    }
    for (const RowsCase& c : cases) {
        SCOPED_TRACE(c.name);
        Image in = image_of("grbg", 37, 41, samples);
        Image want;
        ASSERT_EQ(convert_to_rgb(in, want, c.width, c.height, c.profile, c.raw), 0);
        std::vector<uint8_t> got;
        uint32_t next = 0;
        size_t bands = 0;
        // The rows are copied inside the callback, so the test does not rely on the pointer
        // staying valid afterwards. Each band must start where the previous one ended, which rules
        // out gaps, overlaps and reordering.
        bayer_to_rgb_rows(in, c.width, c.height, c.profile, c.raw, [&](const uint8_t* rows, uint32_t first, uint32_t count) {
            EXPECT_EQ(first, next);
            next = first + count;
            got.insert(got.end(), rows, rows + size_t{count} * want.header.width * 3);
            ++bands;
        });
        EXPECT_EQ(next, want.header.height);
        // A single band would satisfy the order checks trivially, so the picture has to arrive in
        // several.
        EXPECT_GT(bands, 1u);
        EXPECT_EQ(got, pixels(want));
    }
}

// A mosaic that cannot be converted throws before any row is handed on.
TEST(ConvertToRGB, MosaicRowsFailBeforeTheFirstBand) {
    Image in = image_of("rggb", 4, 4, std::vector<uint8_t>(16, 128));
    // One byte short of the 16 that a 4x4 mosaic needs at 8 bits.
    Image cut = image_of("rggb", 4, 4, std::vector<uint8_t>(15, 128));
    size_t bands = 0;
    // One counter serves the three calls, so the zero at the end covers the bad profile and the
    // short buffer, at its own size and resampled.
    const RowSink count = [&](const uint8_t*, uint32_t, uint32_t) { ++bands; };
    EXPECT_THROW(bayer_to_rgb_rows(in, 0, 0, "{bad", false, count), nlohmann::json::parse_error);
    EXPECT_THROW(bayer_to_rgb_rows(cut, 0, 0, "", false, count), std::runtime_error);
    EXPECT_THROW(bayer_to_rgb_rows(cut, 2, 2, "", false, count), std::runtime_error);
    EXPECT_EQ(bands, 0u);
}

}  // namespace
}  // namespace orvanta::image
