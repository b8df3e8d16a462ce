/*
 * Reads a firmware package into memory, decodes its fields and decides whether the image can be
 * used. The bytes from read_package_file go to check_image, which decodes header and table through
 * load_info and load_item and returns the first problem it meets. header_bytes and item_data then
 * cut views out of the same image without testing bounds, so they rely on a passed check. The
 * views own nothing and are valid only while the image's buffer lives.
 */
#include "orvanta/fwpush_core/firmware_tools/ofw.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "orvanta/containers/checksum.h"
#include "orvanta/file/file.h"
#include "orvanta/msgcodec/msgcodec.h"

namespace orvanta::ofw {

namespace {

uint32_t u32_at(const uint8_t* p) { return ::msgcodec::load<uint32_t>(p); }

}  // namespace

bool load_info(ConstSlice<uint8_t> image, Info& out) {
    if (image.data == nullptr || image.len < INFO_SIZE) {
        return false;
    }
    const uint8_t* p = image.data;
    // Magic, chip and version are copied as raw bytes: the magic is not judged here, and a text
    // that fills its field has no terminating NUL.
    memcpy(out.magic, p, sizeof(out.magic));
    out.header_crc = u32_at(p + 4);
    out.hw_id = u32_at(p + 8);
    out.device_address = u32_at(p + 12);
    memcpy(out.chip, p + 16, sizeof(out.chip));
    memcpy(out.version, p + 32, sizeof(out.version));
    out.item_count = u32_at(p + 64);
    out.reserved = u32_at(p + 68);
    return true;
}

bool load_item(ConstSlice<uint8_t> image, uint32_t index, Item& out) {
    // Computed in 64 bits so that a huge index cannot wrap back into the image. Index 2 starts at
    // 72 + 2 * 24 = 120 and needs an image of at least 144 bytes.
    const uint64_t at = INFO_SIZE + uint64_t{ITEM_SIZE} * index;
    if (image.data == nullptr || at + ITEM_SIZE > image.len) {
        return false;
    }
    const uint8_t* p = image.data + at;
    out.data_offset = u32_at(p);
    out.size = u32_at(p + 4);
    out.data_crc = u32_at(p + 8);
    out.word3 = u32_at(p + 12);
    out.flash_address = u32_at(p + 16);
    out.word5 = u32_at(p + 20);
    return true;
}

// `bad_item` is written only for item_beyond_image and bad_item_crc; after other results it keeps
// the caller's value.
ImageCheck check_image(ConstSlice<uint8_t> image, size_t min_size, bool check_items, uint32_t* bad_item) {
    Info info{};
    if (image.len < min_size || !load_info(image, info)) {
        return ImageCheck::too_short;
    }
    const uint64_t end = table_end(info.item_count);
    // Once this passes, each load_item below must succeed, which is why its result is not looked
    // at.
    if (end > image.len) {
        return ImageCheck::table_beyond_image;
    }
    if (memcmp(info.magic, MAGIC, sizeof(MAGIC)) != 0) {
        return ImageCheck::bad_header;
    }
    // Every bound is known good before any CRC reads the data.
    for (uint32_t i = 0; i < info.item_count; ++i) {
        Item item{};
        load_item(image, i, item);
        // Widened before adding: offset 0xFFFFFFF0 with size 0x20 would wrap to 0x10 in 32 bits
        // and seem to fit.
        if (uint64_t{item.data_offset} + item.size > image.len) {
            if (bad_item != nullptr) {
                *bad_item = i;
            }
            return ImageCheck::item_beyond_image;
        }
    }
    // Covers the rest of the header and the whole table; with two items the end is 120, so 112
    // bytes are summed. The end is at least 72, so the subtraction cannot underflow.
    if (xcrc32(image.data + CRC_START, static_cast<size_t>(end) - CRC_START, 0xFFFFFFFF) != info.header_crc) {
        return ImageCheck::bad_header;
    }
    for (uint32_t i = 0; check_items && i < info.item_count; ++i) {
        Item item{};
        load_item(image, i, item);
        if (xcrc32(image.data + item.data_offset, item.size, 0xFFFFFFFF) != item.data_crc) {
            if (bad_item != nullptr) {
                *bad_item = i;
            }
            return ImageCheck::bad_item_crc;
        }
    }
    return ImageCheck::ok;
}

const char* check_error_line(ImageCheck check) {
    switch (check) {
        case ImageCheck::ok:
            return nullptr;
        case ImageCheck::item_beyond_image:
        case ImageCheck::bad_item_crc:
            return "ERROR: invalid OFW items";
        default:
            return "ERROR: invalid OFW header";
    }
}

// An empty file reads as ok with no bytes; check_image is what rejects it. After a failure `out`
// may hold partial data and must not be used.
ReadResult read_package_file(const std::string& path, std::vector<uint8_t>& out, std::string* why) {
    const auto failed = [why](ReadResult result, const std::string& reason) {
        if (why != nullptr) {
            *why = reason;
        }
        return result;
    };
    // A FIFO named as the package would hold the tool at its open for good;
    // it and every other kind of file that is not one are refused.
    File file;
    std::string reason;
    switch (file.open_regular(path.c_str(), &reason)) {
        case File::OpenResult::opened:
            break;
        case File::OpenResult::failed:
            return failed(ReadResult::open_failed, reason);
        case File::OpenResult::not_regular:
            return failed(ReadResult::read_failed, reason);
    }
    struct stat status {};
    ReadResult result = ReadResult::read_failed;
    // Asks the open descriptor, not the path, so the size belongs to the very file being read even
    // if the path is replaced meanwhile.
    if (fstat(file.fd(), &status) != 0) {
        reason = strerror(errno);
    } else {
        try {
            out.assign(static_cast<size_t>(std::max<off_t>(status.st_size, 0)), 0);
            const ssize_t got = file.read_full(out.data(), out.size());
            if (got < 0) {
                reason = strerror(errno);
            } else if (static_cast<size_t>(got) != out.size()) {
                // The file changed size while it was read.
                reason = "read " + std::to_string(got) + " of its " + std::to_string(out.size()) + " bytes";
            } else {
                result = ReadResult::ok;
            }
        } catch (const std::bad_alloc&) {
            // A file too large for memory becomes an ordinary read_failed result.
            out.clear();
            reason = strerror(ENOMEM);
        }
    }
    return result == ReadResult::ok ? result : failed(result, reason);
}

ConstSlice<uint8_t> header_bytes(ConstSlice<uint8_t> image, const Info& info) {
    return ConstSlice<uint8_t>{image.data, static_cast<size_t>(table_end(info.item_count))};
}

ConstSlice<uint8_t> item_data(ConstSlice<uint8_t> image, const Item& item) {
    return ConstSlice<uint8_t>{image.data + item.data_offset, item.size};
}

}  // namespace orvanta::ofw
