#pragma once

// The firmware package file: a 72-byte header, a table of n 24-byte items and
// the items' data, all little-endian. The header and every item's data carry
// a CRC-32/MPEG-2. Packages are made outside the system; this only reads them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orvanta/containers/slice.h"

namespace orvanta::ofw {

constexpr size_t INFO_SIZE = 72;
constexpr size_t ITEM_SIZE = 24;
constexpr char MAGIC[4] = {'O', 'F', 'W', '2'};
// Where the header CRC's coverage starts: behind the magic and the CRC.
constexpr size_t CRC_START = 8;

// The header, field by field (read with load_info, never by casting bytes).
struct Info {
    char magic[4];
    uint32_t header_crc;
    uint32_t hw_id;
    uint32_t device_address;
    char chip[16];
    char version[32];
    uint32_t item_count;
    uint32_t reserved;
};

struct Item {
    uint32_t data_offset;
    uint32_t size;
    uint32_t data_crc;
    uint32_t word3;
    uint32_t flash_address;
    uint32_t word5;
};

// Bytes of the header and item table for `item_count` items, in 64 bits so
// that any count read from a file is exact.
constexpr uint64_t table_end(uint32_t item_count) { return INFO_SIZE + uint64_t{ITEM_SIZE} * item_count; }

// The header at the start of `image`; false (nothing read) when the image is
// shorter than a header.
bool load_info(ConstSlice<uint8_t> image, Info& out);
// Item `index` of the table; false when the table entry lies beyond the image.
bool load_item(ConstSlice<uint8_t> image, uint32_t index, Item& out);

// What a look at an image found.
enum class ImageCheck {
    ok,
    too_short,          // shorter than the reader's minimum
    table_beyond_image, // header and item table do not fit in the image
    bad_header,         // wrong magic or header CRC
    item_beyond_image,  // an item's data runs past the image (found before the header CRC is computed)
    bad_item_crc,       // an item's data does not match its CRC
};

// Checks an image: at least `min_size` bytes, header and table inside it,
// magic, every item's data inside it, header CRC and, with `check_items`,
// every item's data CRC. All bounds are checked before any CRC is computed,
// and nothing is read outside the image. `bad_item` gets
// the index of the item that failed, when one did.
ImageCheck check_image(ConstSlice<uint8_t> image, size_t min_size, bool check_items, uint32_t* bad_item = nullptr);

// The line of a package reader that refuses an image for this reason (the
// header, or the items), null for ok. Readers that check item CRCs use it.
const char* check_error_line(ImageCheck check);

enum class ReadResult { ok, open_failed, read_failed };

// Reads a whole package file into `out`, resized to the file's size. A path
// that leads to no regular file (a directory, a FIFO, a device) is refused
// (read_failed) without waiting on it. On a failure `why` (when given) gets
// the system's reason, or "not a regular file".
ReadResult read_package_file(const std::string& path, std::vector<uint8_t>& out, std::string* why = nullptr);

// The header and item table of a checked image.
ConstSlice<uint8_t> header_bytes(ConstSlice<uint8_t> image, const Info& info);

// An item's data inside a checked image.
ConstSlice<uint8_t> item_data(ConstSlice<uint8_t> image, const Item& item);

}  // namespace orvanta::ofw
