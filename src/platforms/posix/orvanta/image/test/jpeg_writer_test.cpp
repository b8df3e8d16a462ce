/*
 * Encodes small pictures with JPEGWriter and checks both the decoded pixels and what is left at
 * the output path. picture makes the RGB samples, image_of lays them out in an input format,
 * decode_jpeg reads the result back and psnr measures the loss. write_file takes a whole Image,
 * while write_rows calls a producer that passes bands of rows to a sink from the top down; both
 * have to give the same bytes. Unsupported images and failing producers show up as exceptions,
 * encoder and output failures as -1.
 */
#include "orvanta/image/jpeg_writer.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_files.h"

namespace orvanta::image {
namespace {

using test::decode_jpeg;
using test::TempDir;

constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 48;

// A smooth picture with some detail, red, green and blue per pixel.
std::vector<uint8_t> picture() {
    std::vector<uint8_t> rgb;
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            // The ramps end at 63 * 4 = 252 and 47 * 5 = 235, and the sine stays between 28 and
            // 228. Nothing wraps around a byte, which would add hard edges that JPEG reproduces
            // badly.
            rgb.push_back(static_cast<uint8_t>(x * 4));
            rgb.push_back(static_cast<uint8_t>(y * 5));
            rgb.push_back(static_cast<uint8_t>(128 + 100 * std::sin((x + y) * 0.2)));
        }
    }
    return rgb;
}

// The picture laid out in `format`.
Image image_of(const std::string& format, const std::vector<uint8_t>& rgb) {
    Image img;
    img.set_format(format);
    img.header.width = kWidth;
    img.header.height = kHeight;
    img.header.bit_depth = 8;
    // Bytes per pixel, taken from the length of the name. GRAY has to be tested first, since it
    // has four letters like RGBx but only one byte.
    const size_t size = format == "GRAY" ? 1 : format.size() == 4 ? 4 : 3;
    img.allocate(static_cast<uint32_t>(kWidth * kHeight * size));
    for (size_t i = 0; i < kWidth * kHeight; ++i) {
        const uint8_t* p = &rgb[3 * i];
        uint8_t* q = img.data + size * i;
        if (format == "GRAY") {
            // Grey is simply the green sample, not a weighted brightness; the reference built in
            // the decoding test uses the same rule.
            q[0] = p[1];
            continue;
        }
        const bool swap = format[0] == 'B';
        q[0] = p[swap ? 2 : 0];
        q[1] = p[1];
        q[2] = p[swap ? 0 : 2];
        if (size == 4) {
            q[3] = 0xEE;  // ignored
        }
    }
    return img;
}

// Peak signal-to-noise ratio in decibels, higher meaning closer. `b` must hold at least as many
// samples as `a`. Identical input would divide by zero, so it gets a fixed 99.
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(a.size());
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Every input layout decodes, in djpeg, to the picture it came from.
TEST(JPEGWriter, DecodesToThePictureAtQuality100) {
    const std::vector<uint8_t> rgb = picture();
    std::vector<uint8_t> grey;
    for (size_t i = 0; i < rgb.size(); i += 3) {
        grey.push_back(rgb[i + 1]);
    }
    TempDir dir;
    for (const char* format : {"RGB", "BGR", "RGBx", "BGRx", "GRAY"}) {
        SCOPED_TRACE(format);
        const Image img = image_of(format, rgb);
        const std::string path = dir.path(std::string(format) + ".jpg");
        ASSERT_EQ(JPEGWriter(100).write_file(img, path), 0);
        const test::Decoded d = decode_jpeg(path, dir.path("out.pnm"));
        EXPECT_EQ(d.width, kWidth);
        EXPECT_EQ(d.height, kHeight);
        const bool is_grey = std::string(format) == "GRAY";
        // The channel count settles which reference psnr compares with, so a mismatch has to end
        // the test before the two differ in length.
        ASSERT_EQ(d.channels, is_grey ? 1u : 3u);
        // 40 dB allows a mean squared error of about 6.5, or some 2.5 levels per sample. Swapped
        // red and blue would fall far below that.
        EXPECT_GE(psnr(d.pixels, is_grey ? grey : rgb), 40.0);
    }
}

TEST(JPEGWriter, QualityChangesTheFile) {
    TempDir dir;
    const Image img = image_of("RGB", picture());
    ASSERT_EQ(JPEGWriter(100).write_file(img, dir.path("q100.jpg")), 0);
    ASSERT_EQ(JPEGWriter(20).write_file(img, dir.path("q20.jpg")), 0);
    EXPECT_LT(std::filesystem::file_size(dir.path("q20.jpg")), std::filesystem::file_size(dir.path("q100.jpg")));
    const test::Decoded d = decode_jpeg(dir.path("q20.jpg"), dir.path("out.pnm"));
    EXPECT_EQ(d.width, kWidth);
}

// The images are 2 x 2. The 16-bit case also has too few bytes, 12 where 24 are needed, yet must
// be refused for its depth, so that check comes before the one on size. RGBx needs 16 bytes and
// gets 15.
struct RefusedImage {
    const char* name;
    const char* format;
    uint8_t depth;
    uint32_t size;  // pixel bytes
    const char* error;
};

TEST(JPEGWriter, RefusedImagesLeaveNoFile) {
    const RefusedImage cases[] = {
        {"16-bit RGB", "RGB", 16, 12, "unsupported bit depth: 16"},
        {"NV12", "NV12", 8, 6, "unsupported pixel format: NV12"},
        {"mosaic", "rggb", 8, 4, "unsupported pixel format: rggb"},
        {"short pixels", "RGBx", 8, 15, "shorter than its geometry needs"},
    };
    TempDir dir;
    for (const RefusedImage& c : cases) {
        SCOPED_TRACE(c.name);
        Image img;
        img.set_format(c.format);
        img.header.width = 2;
        img.header.height = 2;
        img.header.bit_depth = c.depth;
        img.allocate(c.size);
        const std::string path = dir.path("refused.jpg");
        try {
            // The return value is ignored because only an exception counts as the refusal; coming
            // back at all fails the case.
            JPEGWriter(90).write_file(img, path);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

// Failures inside the library (here a width beyond what JPEG can hold) come
// back as -1 instead of ending the process, and the cut file is removed.
TEST(JPEGWriter, EncoderFailureReturnsMinusOne) {
    TempDir dir;
    Image wide;
    wide.set_format("GRAY");
    // JPEG stores width and height in 16 bits, so 70000 cannot be expressed. The pixel block
    // matches the geometry, which lets the image pass the size check and reach the encoder.
    wide.header.width = 70000;
    wide.header.height = 1;
    wide.header.bit_depth = 8;
    wide.allocate(70000);
    EXPECT_EQ(JPEGWriter(90).write_file(wide, dir.path("wide.jpg")), -1);
    EXPECT_FALSE(std::filesystem::exists(dir.path("wide.jpg")));

    // A picture of 0 x 0 needs no pixel bytes, so it is not too short and fails with -1 instead of
    // an exception.
    Image empty;
    empty.set_format("RGB");
    empty.header.bit_depth = 8;
    EXPECT_EQ(JPEGWriter(90).write_file(empty, dir.path("empty.jpg")), -1);
    EXPECT_FALSE(std::filesystem::exists(dir.path("empty.jpg")));

    EXPECT_EQ(JPEGWriter(90).write_file(image_of("RGB", picture()), dir.path("no/such/dir.jpg")), -1);
}

// A file that cannot be opened gives an empty vector, not an error, so callers have to rule out
// empty results before they compare two of them.
std::vector<char> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Rows handed over in bands of any height make the very file that the whole
// picture makes.
TEST(JPEGWriter, RowsInBandsMakeTheSameFileAsThePicture) {
    TempDir dir;
    const Image img = image_of("RGB", picture());
    ASSERT_EQ(JPEGWriter(95).write_file(img, dir.path("whole.jpg")), 0);
    const std::vector<char> want = file_bytes(dir.path("whole.jpg"));
    ASSERT_FALSE(want.empty());
    // Bands of 7 and 40 do not divide 48: they end with 6 and 8 rows, which covers a short last
    // band. 1 and kHeight are the extremes.
    for (uint32_t band : {1u, 7u, 16u, 40u, kHeight}) {
        SCOPED_TRACE(band);
        const std::string path = dir.path("bands.jpg");
        const int written = JPEGWriter(95).write_rows(path, kWidth, kHeight, [&](const RowSink& sink) {
            for (uint32_t first = 0; first < kHeight; first += band) {
                // The sink gets a pointer to the band's first row, that row's index in the picture
                // and the number of rows.
                sink(img.data + size_t{first} * kWidth * 3, first, std::min(band, kHeight - first));
            }
        });
        ASSERT_EQ(written, 0);
        EXPECT_EQ(file_bytes(path), want);
    }
}

// A producer that fails leaves no file, whether it fails before its first
// band or after some; so does one that stops short of the picture's height.
// An output that cannot be created is reported once the rows are done.
TEST(JPEGWriter, FailedRowsLeaveNoFile) {
    TempDir dir;
    const Image img = image_of("RGB", picture());
    const std::string path = dir.path("rows.jpg");
    // Makes a producer that hands over the top `count` rows as one band. `count` is captured by
    // value because it is gone once this call returns; `img` is captured by reference and has to
    // outlive the producer.
    const auto rows = [&](uint32_t count) {
        return [&img, count](const RowSink& sink) { sink(img.data, 0, count); };
    };

    EXPECT_THROW(JPEGWriter(90).write_rows(path, kWidth, kHeight,
                                           [](const RowSink&) { throw std::runtime_error("before"); }),
                 std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(path));

    // Sixteen rows have already gone to the encoder when the producer throws, so there is
    // unfinished output to discard before the exception reaches the caller.
    EXPECT_THROW(JPEGWriter(90).write_rows(path, kWidth, kHeight,
                                           [&](const RowSink& sink) {
                                               rows(16)(sink);
                                               throw std::runtime_error("after");
                                           }),
                 std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(path));

    // 47 of 48 rows: the producer returns normally, so the shortfall comes back as -1 and not as
    // an exception.
    EXPECT_EQ(JPEGWriter(90).write_rows(path, kWidth, kHeight, rows(kHeight - 1)), -1);
    EXPECT_FALSE(std::filesystem::exists(path));
    // With a height of zero the empty producer delivers all the rows there are, but a picture
    // without pixels is still an error.
    EXPECT_EQ(JPEGWriter(90).write_rows(path, 0, 0, [](const RowSink&) {}), -1);
    EXPECT_FALSE(std::filesystem::exists(path));

    EXPECT_EQ(JPEGWriter(90).write_rows(dir.path("no/such/dir.jpg"), kWidth, kHeight, rows(kHeight)), -1);
}

// A picture that fails leaves the file that was at the path as it was, and
// nothing beside it; one that succeeds replaces it.
TEST(JPEGWriter, AFailedPictureKeepsTheEarlierFile) {
    TempDir dir;
    const Image img = image_of("RGB", picture());
    const std::string path = dir.path("photo.jpg");
    ASSERT_EQ(JPEGWriter(90).write_file(img, path), 0);
    const std::vector<char> earlier = file_bytes(path);
    // Lists the directory afresh on each call, so a partial file left beside the photo is noticed
    // whatever its name.
    const auto only_the_photo = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            names.push_back(entry.path().filename().string());
        }
        return names == std::vector<std::string>{"photo.jpg"};
    };

    // Quality 50 against the earlier 90 makes any new output differ from the old file, so equal
    // bytes mean the photo was not touched.
    EXPECT_THROW(JPEGWriter(50).write_rows(path, kWidth, kHeight,
                                           [&](const RowSink& sink) {
                                               sink(img.data, 0, 16);
                                               throw std::runtime_error("after");
                                           }),
                 std::runtime_error);
    EXPECT_EQ(file_bytes(path), earlier);
    EXPECT_TRUE(only_the_photo());

    EXPECT_EQ(JPEGWriter(50).write_rows(path, kWidth, kHeight,
                                        [&](const RowSink& sink) { sink(img.data, 0, kHeight - 1); }),
              -1);
    EXPECT_EQ(file_bytes(path), earlier);
    EXPECT_TRUE(only_the_photo());

    ASSERT_EQ(JPEGWriter(50).write_file(img, path), 0);
    // The pixels are the same as before, so the changed bytes can only come from the new quality
    // and show that the file was replaced.
    EXPECT_NE(file_bytes(path), earlier);
    EXPECT_TRUE(only_the_photo());
}

}  // namespace
}  // namespace orvanta::image
