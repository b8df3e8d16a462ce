#include "orvanta/image/jpeg_writer.h"

#include <csetjmp>
#include <cstdio>
#include <stdexcept>

#include <sys/stat.h>

#include <jpeglib.h>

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
};

void error_exit_static(j_common_ptr cinfo) {
    (*cinfo->err->output_message)(cinfo);
    longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// Only plain data lives in this frame, so jumping out of the library back to
// the setjmp below skips no destructor.
bool encode(FILE* file, const Image& image, const Layout& layout, int quality) {
    jpeg_compress_struct cinfo;
    ErrorManager errors;
    cinfo.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = error_exit_static;
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = image.header.width;
    cinfo.image_height = image.header.height;
    cinfo.input_components = layout.components;
    cinfo.in_color_space = layout.colour_space;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    const size_t stride = static_cast<size_t>(layout.components) * image.header.width;
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = image.data + cinfo.next_scanline * stride;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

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

    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return -1;
    }
    struct stat st {};
    const bool regular = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
    bool ok = encode(file, image, layout, _quality);
    ok = fclose(file) == 0 && ok;
    if (!ok) {
        // A cut JPEG is of no use to anyone; a device or pipe is left alone.
        if (regular) {
            remove(path.c_str());
        }
        return -1;
    }
    return 0;
}

}  // namespace orvanta::image
