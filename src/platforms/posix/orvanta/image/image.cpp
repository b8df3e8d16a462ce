#include "orvanta/image/image.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>

#include <sys/mman.h>
#include <sys/stat.h>

#include "orvanta/file/file.h"

namespace orvanta::image {

namespace {

// A picture's pixels are written once, start to end, right after they are
// allocated (read from a file, converted into). On 4 KiB pages a 12-megapixel
// picture takes thousands of page faults, which on some systems cost as much
// as the whole demosaicing; asking for huge pages over the buffer's aligned
// middle takes a few instead. Only a hint: where there are none, nothing
// changes.
constexpr size_t kHugePage = size_t{2} << 20;

void advise_huge_pages(uint8_t* data, size_t size) {
#ifdef MADV_HUGEPAGE
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~uintptr_t{kHugePage - 1};
    if (end > begin) {
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
#else
    (void)data;
    (void)size;
#endif
}

constexpr const char* kV0Formats[] = {"GRAY", "grbg", "rggb", "gbrg", "bggr", "RGB",  "RGBx",
                                      "BGR",  "BGRx", "NV12", "YUY2", "I420", "UYVY"};

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// After a short read: the system's reason when the read failed, else the
// file ended early.
[[noreturn]] void throw_short(FILE* f, const std::string& path) {
    if (ferror(f)) {
        throw std::runtime_error("error reading file " + path + ": " + strerror(errno));
    }
    throw std::runtime_error("image file " + path + " is shorter than its header announces");
}

// Bytes left in the file after the current position, or -1 when the size of
// the file cannot be known beforehand (a pipe).
long long bytes_left(FILE* f) {
    struct stat st {};
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    const long pos = ftell(f);
    if (pos < 0) {
        return -1;
    }
    return static_cast<long long>(st.st_size) - pos;
}

}  // namespace

const char* format_from_v0_code(uint8_t code) {
    if (code < std::size(kV0Formats)) {
        return kV0Formats[code];
    }
    return "";
}

bool is_bayer_format(const std::string& format) {
    return format == "rggb" || format == "grbg" || format == "gbrg" || format == "bggr";
}

Image::Image(const std::string& path, bool header_only) {
    FilePtr file(fopen(path.c_str(), "rb"));
    if (!file) {
        throw std::runtime_error("error opening file " + path + ": " + strerror(errno));
    }
    FILE* f = file.get();
    char magic[4] = {};
    const size_t got = fread(magic, 1, sizeof(magic), f);
    if (got < sizeof(magic) && ferror(f)) {
        // A directory opens, and its first read says what it is.
        throw std::runtime_error("error reading file " + path + ": " + strerror(errno));
    }
    const bool v0 = got == 4 && memcmp(magic, "ORW0", 4) == 0;
    const bool v1 = got == 4 && memcmp(magic, "ORW1", 4) == 0;
    if (!v0 && !v1) {
        throw std::runtime_error("invalid image file header: " + path);
    }
    rewind(f);
    if (v0) {
        ImageHeaderV0 old{};
        if (fread(&old, sizeof(old), 1, f) != 1) {
            throw_short(f, path);
        }
        header.data_size = old.data_size;
        header.width = old.width;
        header.height = old.height;
        header.metadata_length = old.metadata_length;
        header.bit_depth = old.bit_depth;
        set_format(format_from_v0_code(old.format_code));
    } else {
        if (fread(&header, sizeof(header), 1, f) != 1) {
            throw_short(f, path);
        }
        // No writer leaves the name without its terminating zero, but a
        // damaged file may: the field is never read past its 16 bytes.
        format.assign(header.format, strnlen(header.format, sizeof(header.format)));
    }

    std::string text(header.metadata_length, '\0');
    if (!text.empty() && fread(text.data(), text.size(), 1, f) != 1) {
        throw_short(f, path);
    }
    metadata = nlohmann::json::parse(text, nullptr, true, false);

    if (header_only) {
        return;
    }
    // The announced size is checked against the file before allocating, so a
    // few damaged bytes cannot make the reader claim gigabytes.
    const long long left = bytes_left(f);
    if (left >= 0 && left < static_cast<long long>(header.data_size)) {
        throw_short(f, path);
    }
    // Not zeroed first: a short read is refused below, so every byte kept
    // comes from the file.
    allocate(header.data_size, false);
    if (header.data_size > 0 && fread(data, header.data_size, 1, f) != 1) {
        throw_short(f, path);
    }
}

Image::Image(Image&& other) noexcept { *this = std::move(other); }

Image& Image::operator=(Image&& other) noexcept {
    if (this == &other) {
        return *this;
    }
    format = std::move(other.format);
    header = other.header;
    metadata = std::move(other.metadata);
    buffer = std::move(other.buffer);
    data = other.data;
    other.format.clear();
    other.header = ImageHeader{};
    other.metadata = nullptr;
    other.data = nullptr;
    return *this;
}

Image::~Image() = default;

int Image::write_file(const std::string& path) const {
    // Everything that can refuse the image is checked before the file is
    // created, so a refused image leaves no empty file behind.
    std::string text;
    try {
        text = metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return 1;
    }
    if (text.size() > std::numeric_limits<uint16_t>::max()) {
        return 1;
    }
    if (header.data_size > 0 && data == nullptr) {
        return 1;
    }
    ImageHeader out = header;
    memcpy(out.magic, "ORW1", 4);
    out.metadata_length = static_cast<uint16_t>(text.size());

    // Written beside the file and put in its place once synced: a crash, a
    // power cut or a full disk leaves the earlier file or the whole new one,
    // never a cut image under the name.
    filesystem::ReplacementFile out_file;
    if (!out_file.open(path.c_str(), 0666)) {
        return 1;
    }
    const auto written = [&out_file](const void* bytes, size_t len) {
        return len == 0 || out_file.write(bytes, len) == static_cast<ssize_t>(len);
    };
    if (!written(&out, sizeof(out)) || !written(text.data(), text.size()) ||
        !written(data, header.data_size) || !out_file.commit()) {
        const int error = errno;
        out_file.discard();
        errno = error;
        return 1;
    }
    return 0;
}

void Image::check_rgb_size(uint64_t width, uint64_t height, uint8_t bit_depth) {
    if (bit_depth != 8 && bit_depth != 16) {
        throw std::invalid_argument("an RGB image has bit depth 8 or 16");
    }
    const uint64_t limit = std::numeric_limits<uint32_t>::max();
    const uint64_t pixel = bit_depth == 8 ? 3 : 6;
    if (width > limit || height > limit || (height != 0 && width * pixel > limit / height)) {
        throw std::length_error("image of " + std::to_string(width) + "x" + std::to_string(height) +
                                " pixels is too large");
    }
}

void Image::prepare_rgb(uint64_t width, uint64_t height, uint8_t bit_depth, bool zero) {
    check_rgb_size(width, height, bit_depth);
    const uint64_t pixel = bit_depth == 8 ? 3 : 6;
    const uint32_t size = static_cast<uint32_t>(width * height * pixel);
    set_format("RGB");
    header.width = static_cast<uint32_t>(width);
    header.height = static_cast<uint32_t>(height);
    memcpy(header.magic, "ORW1", 4);
    header.bit_depth = bit_depth;
    if (size != header.data_size || (data == nullptr && size != 0)) {
        allocate(size, zero);
    }
}

void Image::set_format(const std::string& name) {
    format = name;
    memset(header.format, 0, sizeof(header.format));
    memcpy(header.format, name.data(), std::min(name.size(), sizeof(header.format) - 1));
}

void Image::allocate(uint32_t size, bool zero) {
    header.data_size = size;
    buffer.reset(size == 0 ? nullptr : new uint8_t[size]);
    data = buffer.get();
    if (size >= 2 * kHugePage) {
        advise_huge_pages(data, size);
    }
    if (zero && size != 0) {
        memset(data, 0, size);
    }
}

}  // namespace orvanta::image
