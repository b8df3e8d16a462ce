/*
 * Converts camera pictures to packed 8-bit RGB at their own size or resampled. Mosaic formats go
 * to a Bayer2RGBConverter built for the call; RGB orders and YUV layouts are converted here, each
 * output pixel taking one source position. The byte count for a format and geometry is checked
 * before those pixels are read, and the loops rely on it instead of testing bounds. The
 * whole-picture function returns -1 for unsupported or short non-mosaic input, while errors on the
 * mosaic paths arrive as exceptions.
 */
#include "orvanta/image/convert.h"

#include <stdexcept>

#include "orvanta/image/bayer2rgb.h"

namespace orvanta::image {

// Positions of the first luma, U and V in a 4-byte group of two pixels; the second luma lies two
// bytes after the first.
const unsigned yuy2_offsets[3] = {0, 1, 3};
const unsigned uyvy_offsets[3] = {1, 0, 2};

namespace {

// BT.601, limited-range input to full-range output. The chroma factor is
// 127/112, the one the cameras' encoders use, not 255/224.
inline void yuv_to_rgb(int y, int u, int v, uint8_t* out) {
    // Y 16 gives 0 and Y 235 gives 219 * 255 / 219 = 255; values outside that range are left for
    // the clamp below.
    const double yy = (y - 16) * 255.0 / 219.0;
    const double uu = (u - 128) * 127.0 / 112.0;
    const double vv = (v - 128) * 127.0 / 112.0;
    const double rgb[3] = {yy + 1.402 * vv, yy - 0.3441 * uu - 0.7141 * vv, yy + 1.772 * uu};
    for (int c = 0; c < 3; ++c) {
        // Clamped before the cast, since converting an out-of-range double to uint8_t is
        // undefined. The cast drops the fraction: 254.9 becomes 254.
        out[c] = rgb[c] > 255.0 ? 255 : rgb[c] < 0.0 ? 0 : static_cast<uint8_t>(rgb[c]);
    }
}

// Bytes that the conversion may read for a format and geometry: one past the
// furthest byte that any output pixel samples. 0 for a format it does not
// know (and for an empty picture).
uint64_t bytes_read(const std::string& format, uint64_t w, uint64_t h, bool& known) {
    known = true;
    // The subsampled formulas subtract 1 from unsigned sizes, which would wrap at zero.
    const bool empty = w == 0 || h == 0;
    if (format == "RGB" || format == "BGR") {
        return w * h * 3;
    }
    if (format == "RGBx" || format == "BGRx") {
        return w * h * 4;
    }
    if (format == "NV12") {
        // For 4 x 4: 16 luma bytes, one full chroma row of 4, offset 2 of the last pair and its 2
        // bytes make 24.
        return empty ? 0 : w * h + ((h - 1) / 2) * w + ((w - 1) & ~uint64_t{1}) + 2;
    }
    if (format == "I420") {
        // For 4 x 4 the V plane starts at 16 + 4 = 20 and its last sample is at 20 + 2 + 1 = 23,
        // hence 24.
        return empty ? 0 : w * h + (w * h) / 4 + ((h - 1) / 2) * (w / 2) + (w - 1) / 2 + 1;
    }
    if (format == "YUY2" || format == "UYVY") {
        // An odd width leaves the last pixel in a group of 4 bytes that
        // reaches past the row.
        return empty ? 0 : 2 * (h - 1) * w + 2 * ((w - 1) & ~uint64_t{1}) + 4;
    }
    known = false;
    return 0;
}

struct Sampling {
    uint64_t in_width;
    uint64_t in_height;
    uint64_t out_width;
    uint64_t out_height;

    // Rounds down, so any x below out_width stays below in_width; 4 columns reduced to 2 take
    // columns 0 and 2.
    uint64_t column(uint64_t x) const { return x * in_width / out_width; }
    uint64_t row(uint64_t y) const { return y * in_height / out_height; }
};

void configure(Bayer2RGBConverter& converter, const std::string& profile, bool raw) {
    if (!profile.empty()) {
        converter.set_profile(profile);
    }
    converter.set_raw_mode(raw);
}

}  // namespace

// A result of 0 does not tell an empty picture from an unlisted format, and mosaic formats are
// unlisted here.
uint64_t bytes_needed(const Image& in) {
    bool known = false;
    return bytes_read(in.format, in.header.width, in.header.height, known);
}

// The output size comes from out.header, so out must already be prepared with three bytes per
// pixel.
void packed_422_to_rgb(const Image& in, Image& out, const unsigned* offsets) {
    const Sampling s{in.header.width, in.header.height, out.header.width, out.header.height};
    bool known = false;
    // Both packed orders occupy the same bytes, so one name serves for either.
    const uint64_t needed = bytes_read("YUY2", s.in_width, s.in_height, known);
    if (s.out_width != 0 && s.out_height != 0 && (needed == 0 || in.data == nullptr || in.header.data_size < needed)) {
        throw std::invalid_argument("packed 4:2:2 pixels shorter than their geometry needs");
    }
    uint8_t* px = out.data;
    for (uint64_t y = 0; y < s.out_height; ++y) {
        const uint64_t sy = s.row(y);
        for (uint64_t x = 0; x < s.out_width; ++x) {
            const uint64_t sx = s.column(x);
            const uint8_t* group = in.data + 2 * sy * s.in_width + 2 * (sx & ~uint64_t{1});
            // Column 5 uses the group at byte 8 of its row and, being odd, the luma two bytes
            // further on; both pixels of a group share its chroma.
            yuv_to_rgb(group[offsets[0] + (sx & 1) * 2], group[offsets[1]], group[offsets[2]], px);
            px += 3;
        }
    }
}

int convert_to_rgb(Image& in, Image& out, uint64_t width, uint64_t height, const std::string& profile, bool raw) {
    // One zero dimension is enough to select the input's own size and discard the other.
    const bool resample = width != 0 && height != 0;
    if (!resample) {
        width = in.header.width;
        height = in.header.height;
    }
    // Handled before the depth check because mosaics may have up to 16 bits.
    if (is_bayer_format(in.format)) {
        Bayer2RGBConverter converter;
        configure(converter, profile, raw);
        if (resample) {
            converter.convert_fast(in, out, width, height, 1.0);
        } else {
            converter.convert(in, out);
        }
        return 0;
    }
    if (in.header.bit_depth > 8) {
        return -1;
    }
    const Sampling s{in.header.width, in.header.height, width, height};
    bool known = false;
    const uint64_t needed = bytes_read(in.format, s.in_width, s.in_height, known);
    if (!known || (needed > 0 && (in.data == nullptr || in.header.data_size < needed))) {
        return -1;
    }
    if ((s.in_width == 0 || s.in_height == 0) && width != 0 && height != 0) {
        return -1;  // nothing to sample from
    }

    // The only path that empties `in`: its pixels are moved, not copied. `needed` was computed
    // beforehand and stays valid.
    if (in.format == "RGB" && width == s.in_width && height == s.in_height) {
        out = std::move(in);
        // Bytes after the picture are not part of it: the output holds the
        // picture alone, like every other conversion's.
        out.header.data_size = static_cast<uint32_t>(needed);
        return 0;
    }
    out.prepare_rgb(width, height, 8, false);
    uint8_t* px = out.data;
    const uint8_t* src = in.data;
    const uint64_t plane = s.in_width * s.in_height;

    if (in.format == "RGB" || in.format == "BGR" || in.format == "RGBx" || in.format == "BGRx") {
        const uint64_t size = in.format.size() == 4 ? 4 : 3;
        const bool swap = in.format[0] == 'B';
        for (uint64_t y = 0; y < height; ++y) {
            const uint64_t sy = s.row(y);
            for (uint64_t x = 0; x < width; ++x) {
                const uint8_t* p = src + (sy * s.in_width + s.column(x)) * size;
                px[0] = p[swap ? 2 : 0];
                px[1] = p[1];
                px[2] = p[swap ? 0 : 2];
                px += 3;
            }
        }
    } else if (in.format == "NV12") {
        for (uint64_t y = 0; y < height; ++y) {
            const uint64_t sy = s.row(y);
            for (uint64_t x = 0; x < width; ++x) {
                const uint64_t sx = s.column(x);
                // Chroma pairs start at even columns and serve two rows: pixel (3, 3) of a 4 x 4
                // picture reads bytes 16 + 4 + 2 = 22 and 23.
                const uint8_t* uv = src + plane + (sy / 2) * s.in_width + (sx & ~uint64_t{1});
                yuv_to_rgb(src[sy * s.in_width + sx], uv[0], uv[1], px);
                px += 3;
            }
        }
    } else if (in.format == "I420") {
        const uint8_t* u_plane = src + plane;
        const uint8_t* v_plane = src + plane + plane / 4;
        for (uint64_t y = 0; y < height; ++y) {
            const uint64_t sy = s.row(y);
            for (uint64_t x = 0; x < width; ++x) {
                const uint64_t sx = s.column(x);
                const uint64_t c = (sy / 2) * (s.in_width / 2) + sx / 2;
                yuv_to_rgb(src[sy * s.in_width + sx], u_plane[c], v_plane[c], px);
                px += 3;
            }
        }
    } else if (in.format == "YUY2") {
        packed_422_to_rgb(in, out, yuy2_offsets);
    } else {
        // UYVY is the one known format left at this point.
        packed_422_to_rgb(in, out, uyvy_offsets);
    }
    return 0;
}

void bayer_to_rgb_rows(const Image& in, uint64_t width, uint64_t height, const std::string& profile, bool raw,
                       const RowSink& sink) {
    Bayer2RGBConverter converter;
    configure(converter, profile, raw);
    // Resampling ignores `raw`, as convert_fast does not consult it.
    if (width != 0 && height != 0) {
        converter.convert_fast(in, width, height, 1.0, sink);
    } else {
        converter.convert(in, sink);
    }
}

}  // namespace orvanta::image
