#include "orvanta/image/jpeg_writer.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <stdexcept>

#include <unistd.h>

#include <jpeglib.h>
#include <jerror.h>

#include "orvanta/file/file.h"

namespace orvanta::image {

namespace {

struct Layout {
    int components;
    J_COLOR_SPACE colour_space;
};

// The library's standard error handler ends the process; this one jumps back
// to the writer, which reports the failure instead.
struct ErrorManager {
    jpeg_error_mgr base;
    jmp_buf jump;
    int error;  // errno when the library gave up: why a write failed
};

void error_exit_static(j_common_ptr cinfo) {
    auto* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
    errors->error = cinfo->err->msg_code == JERR_FILE_WRITE ? errno : 0;
    (*cinfo->err->output_message)(cinfo);
    longjmp(errors->jump, 1);
}

// A JPEG file on its way out. It is created when the first rows come, so
// that a picture which fails before any row leaves nothing behind. A regular
// file (or a new one) is written beside the output and takes its place only
// when complete, so that a failure or a kill leaves an earlier file as it
// was; the links of the path are followed, and a device or pipe is written
// directly (filesystem::ReplacementFile).
class JPEGFile {
public:
    JPEGFile(const std::string& path, const Layout& layout, uint32_t width, uint32_t height, int quality)
        : _path(path), _layout(layout), _width(width), _height(height), _quality(quality) {}
    JPEGFile(const JPEGFile&) = delete;
    JPEGFile& operator=(const JPEGFile&) = delete;

    // A file left unfinished (its rows' producer threw) is of no use.
    ~JPEGFile() {
        if (_file != nullptr) {
            close(false);
        }
    }

    // Encodes `count` rows, opening the file first. After a failure the rows
    // are ignored: finish reports it.
    void write(const uint8_t* rows, uint32_t count) {
        if (!_opened && !open()) {
            return;
        }
        const size_t stride = static_cast<size_t>(_layout.components) * _width;
        while (count > 0 && !_failed) {
            JSAMPROW pointers[kRowsPerCall];
            const uint32_t n = std::min(count, kRowsPerCall);
            for (uint32_t i = 0; i < n; ++i) {
                pointers[i] = const_cast<JSAMPROW>(rows + i * stride);
            }
            guarded([&] { jpeg_write_scanlines(&_cinfo, pointers, n); });
            rows += n * stride;
            count -= n;
        }
    }

    // 0 when the picture was encoded and the file closed; -1 otherwise, with
    // errno telling the system's reason of the first failure (0 when the
    // encoder itself failed).
    int finish() {
        if (!_opened) {
            open();
        }
        if (_file != nullptr) {
            guarded([&] { jpeg_finish_compress(&_cinfo); });
            close(!_failed);
        }
        errno = _error;
        return _failed ? -1 : 0;
    }

private:
    static constexpr uint32_t kRowsPerCall = 16;
    static constexpr size_t kFileBuffer = size_t{1} << 20;

    bool open() {
        _opened = true;
        // The stream writes through a descriptor of its own, so that closing
        // it leaves the replacement's open for its commit.
        const int fd = _replacement.open(_path.c_str(), 0666) ? dup(_replacement.fd()) : -1;
        _file = fd < 0 ? nullptr : fdopen(fd, "wb");
        if (_file == nullptr) {
            fail();
            if (fd >= 0) {
                ::close(fd);
            }
            _replacement.discard();
            return false;
        }
        // The encoder hands its output on in 4 KiB pieces; a larger buffer
        // writes a picture of megabytes in a few calls instead of thousands.
        setvbuf(_file, nullptr, _IOFBF, kFileBuffer);
        _cinfo.err = jpeg_std_error(&_errors.base);
        _errors.base.error_exit = error_exit_static;
        _created = true;
        return guarded([&] {
            jpeg_create_compress(&_cinfo);
            jpeg_stdio_dest(&_cinfo, _file);
            _cinfo.image_width = _width;
            _cinfo.image_height = _height;
            _cinfo.input_components = _layout.components;
            _cinfo.in_color_space = _layout.colour_space;
            jpeg_set_defaults(&_cinfo);
            jpeg_set_quality(&_cinfo, _quality, TRUE);
            jpeg_start_compress(&_cinfo, TRUE);
        });
    }

    // Keeps the reason of the first failure.
    void fail() {
        if (!_failed) {
            _failed = true;
            _error = errno;
        }
    }

    // Runs library calls with the error handler's jump target here. Only
    // plain data lives in this frame and in the library's, so jumping back
    // skips no destructor.
    template <typename Step>
    bool guarded(Step step) {
        if (_failed) {
            return false;
        }
        if (setjmp(_errors.jump) != 0) {
            _failed = true;
            _error = _errors.error;
            return false;
        }
        step();
        return true;
    }

    void close(bool ok) {
        if (_created) {
            jpeg_destroy_compress(&_cinfo);
            _created = false;
        }
        if (fclose(_file) != 0 && ok) {
            fail();
            ok = false;
        }
        _file = nullptr;
        // A cut JPEG is of no use to anyone: it never takes the path.
        if (!ok) {
            _replacement.discard();
        } else if (!_replacement.commit()) {
            fail();
        }
    }

    const std::string& _path;
    const Layout _layout;
    const uint32_t _width;
    const uint32_t _height;
    const int _quality;
    FILE* _file = nullptr;
    filesystem::ReplacementFile _replacement;
    bool _opened = false;
    bool _created = false;
    bool _failed = false;
    int _error = 0;
    jpeg_compress_struct _cinfo{};
    ErrorManager _errors{};
};

}  // namespace

int JPEGWriter::write_file(const Image& image, const std::string& path) const {
    Layout layout{};
    if (image.format == "RGB") {
        layout = {3, JCS_EXT_RGB};
    } else if (image.format == "BGR") {
        layout = {3, JCS_EXT_BGR};
    } else if (image.format == "RGBx") {
        layout = {4, JCS_EXT_RGBX};
    } else if (image.format == "BGRx") {
        layout = {4, JCS_EXT_BGRX};
    } else if (image.format == "GRAY") {
        layout = {1, JCS_GRAYSCALE};
    } else {
        throw std::runtime_error("unsupported pixel format: " + image.format);
    }
    if (image.header.bit_depth != 8) {
        throw std::runtime_error("unsupported bit depth: " + std::to_string(image.header.bit_depth));
    }
    const uint64_t needed = uint64_t{image.header.width} * image.header.height * layout.components;
    if (needed > 0 && (image.data == nullptr || image.header.data_size < needed)) {
        throw std::runtime_error("image data of " + std::to_string(image.header.data_size) +
                                 " bytes is shorter than its geometry needs (" + std::to_string(needed) + ")");
    }

    JPEGFile file(path, layout, image.header.width, image.header.height, _quality);
    file.write(image.data, image.header.height);
    return file.finish();
}

int JPEGWriter::write_rows(const std::string& path, uint32_t width, uint32_t height,
                           const std::function<void(const RowSink&)>& produce) const {
    JPEGFile file(path, {3, JCS_EXT_RGB}, width, height, _quality);
    produce([&file](const uint8_t* rows, uint32_t, uint32_t count) { file.write(rows, count); });
    return file.finish();
}

}  // namespace orvanta::image
