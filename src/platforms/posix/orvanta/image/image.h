#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace orvanta::image {

static_assert(std::endian::native == std::endian::little,
              "the header record and 16-bit samples are stored little-endian and used in place");

// The header of a picture, byte for byte the first 64 bytes of a raw image
// file (magic "ORW1"). Camera frames fill the same record in memory.
struct ImageHeader {
    char magic[4];
    uint32_t data_size;  // pixel bytes that follow the metadata
    uint32_t width;
    uint32_t height;
    char format[16];  // zero-padded pixel format name, at most 15 characters
    uint16_t metadata_length;
    uint8_t bit_depth;  // significant bits per sample
    uint8_t reserved[29];
};
static_assert(sizeof(ImageHeader) == 64);
static_assert(offsetof(ImageHeader, data_size) == 4);
static_assert(offsetof(ImageHeader, width) == 8);
static_assert(offsetof(ImageHeader, height) == 12);
static_assert(offsetof(ImageHeader, format) == 16);
static_assert(offsetof(ImageHeader, metadata_length) == 32);
static_assert(offsetof(ImageHeader, bit_depth) == 34);
static_assert(offsetof(ImageHeader, reserved) == 35);

// The header of the older files (magic "ORW0"), still read.
struct ImageHeaderV0 {
    char magic[4];
    uint32_t data_size;
    uint32_t width;
    uint32_t height;
    uint16_t metadata_length;
    uint8_t format_code;
    uint8_t bit_depth;
    uint8_t reserved[12];
};
static_assert(sizeof(ImageHeaderV0) == 32);
static_assert(offsetof(ImageHeaderV0, metadata_length) == 16);
static_assert(offsetof(ImageHeaderV0, format_code) == 18);
static_assert(offsetof(ImageHeaderV0, bit_depth) == 19);

// Keys of the picture's metadata object.
namespace metadata {
inline constexpr const char* IMG_SIZE = "img_size";
inline constexpr const char* IMG_WIDTH = "img_width";
inline constexpr const char* IMG_HEIGHT = "img_height";
inline constexpr const char* IMG_FORMAT = "img_format";
inline constexpr const char* IMG_BIT_DEPTH = "img_bit_depth";
inline constexpr const char* DEV_VENDOR = "dev_vendor";
inline constexpr const char* DEV_MODEL = "dev_model";
inline constexpr const char* DEV_SERIAL = "dev_serial";
inline constexpr const char* EXP_TIME = "exp_time";
inline constexpr const char* ANALOG_GAIN = "analog_gain";
inline constexpr const char* TIMESTAMP = "timestamp";
inline constexpr const char* CAM_LAT = "cam_lat";
inline constexpr const char* CAM_LON = "cam_lon";
inline constexpr const char* CAM_ALT_EL = "cam_alt_el";
inline constexpr const char* CAM_H_POS_ACC = "cam_hpos_acc";
inline constexpr const char* CAM_V_POS_ACC = "cam_vpos_acc";
inline constexpr const char* CAM_ROLL = "cam_roll";
inline constexpr const char* CAM_PITCH = "cam_pitch";
inline constexpr const char* CAM_YAW = "cam_yaw";
inline constexpr const char* CAM_ATT_Q = "cam_att_q";
}  // namespace metadata

// The format name of an "ORW0" format code; empty for codes without one.
const char* format_from_v0_code(uint8_t code);

// Whether the name is one of the four Bayer mosaics.
bool is_bayer_format(const std::string& format);

// Receives a picture of 8-bit "RGB" rows in bands, top to bottom: `count`
// rows of 3 x width bytes each, the first being row `first`. The rows are
// valid during the call only.
using RowSink = std::function<void(const uint8_t* rows, uint32_t first, uint32_t count)>;

// A picture: pixels described by the header record, a format name and JSON
// metadata. Pixels have one owner, so an image is moved, never copied.
class Image {
public:
    Image() = default;

    // Reads a raw image file of either version. With `header_only` the
    // pixels are not read (data stays null) but data_size still says how many
    // the file announces. Throws std::runtime_error for a file that cannot be
    // opened, is not a raw image file or, when pixels are read, is shorter
    // than its header announces; invalid metadata throws the JSON parser's
    // error.
    Image(const std::string& path, bool header_only);

    // Takes over the other image's format, header, metadata and pixels; the
    // other image is left empty.
    Image(Image&& other) noexcept;
    Image& operator=(Image&& other) noexcept;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    virtual ~Image();

    // Writes a version-1 raw image file through a temporary file beside it
    // that is synced and renamed over it (filesystem::ReplacementFile), so
    // that a power cut never leaves a cut image under the name. 0 when the
    // whole image is in place, 1 otherwise with errno set; a failed write
    // leaves what was there before (no file, or the earlier one whole).
    int write_file(const std::string& path) const;

    // Makes this image an "RGB" picture of the given size and depth (8: three
    // bytes per pixel, 16: three u16 per pixel). The pixel storage is replaced
    // by a new buffer only when the size changes, so a destination that
    // already fits (a media buffer, the previous frame) is written in place.
    // The new buffer is zeroed unless the caller is about to overwrite all of
    // it (`zero` false). Metadata is left alone. Throws std::length_error when
    // the size does not fit the header's 32-bit data size.
    void prepare_rgb(uint64_t width, uint64_t height, uint8_t bit_depth, bool zero = true);

    // Throws what prepare_rgb throws for a size or depth it refuses, so that
    // a picture handed on in bands is refused as a whole one would be.
    static void check_rgb_size(uint64_t width, uint64_t height, uint8_t bit_depth);

    // Sets the format member and the header's format name field together
    // (at most 15 characters are stored in the field).
    void set_format(const std::string& name);

    // Replaces the pixels by an owned buffer of `size` bytes, zero-filled
    // unless the caller is about to overwrite all of it.
    void allocate(uint32_t size, bool zero = true);

    std::string format;
    ImageHeader header{};
    nlohmann::json metadata;
    std::unique_ptr<uint8_t[]> buffer;
    uint8_t* data = nullptr;
};

}  // namespace orvanta::image
