/*
 * Both converters walk the output row by row, let debayered() rebuild 16-bit red, green and blue
 * at a source position, and end in pipeline(), which writes three bytes. Samples are read through
 * get(), so the interpolation needs no border cases. convert_fast() takes one source pixel per
 * output pixel; convert() keeps the input's size and reads red and blue at shifted positions.
 * Nothing is cached or changed between calls.
 */
#pragma once

// The demosaicing rules written plainly, in double precision, one output
// pixel at a time: what the converter's fast paths must reproduce byte for
// byte, and the baseline the benchmarks compare them with.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "orvanta/image/bayer2rgb.h"

namespace orvanta::image::test {

// Holds references, so the converter and image must outlive it. The derived fields are initialised
// from `in` and must stay declared after it.
struct Reference {
    const Bayer2RGBConverter& conv;
    const Image& in;
    int64_t w = in.header.width;
    int64_t h = in.header.height;
    double max = std::pow(2.0, in.header.bit_depth) - 1;

    double get(int64_t x, int64_t y) const {
        // Positions outside fold onto the two nearest columns of the same parity, which keeps the
        // filter colour: -1 reads column 1, w reads w - 2. This needs at least two columns and two
        // rows.
        x = x < 0 ? (x & 1) : x >= w ? w - 2 + ((x - w) & 1) : x;
        y = y < 0 ? (y & 1) : y >= h ? h - 2 + ((y - h) & 1) : y;
        const size_t i = static_cast<size_t>(y * w + x);
        if (in.header.bit_depth > 8) {
            uint16_t v;
            memcpy(&v, in.data + 2 * i, 2);
            return v;
        }
        return in.data[i];
    }
    double plus(int64_t x, int64_t y) const {
        const double u = get(x, y - 1), r = get(x + 1, y), d = get(x, y + 1), l = get(x - 1, y);
        const double dh = (r - l) / 255, dv = (u - d) / 255, total = dv * dv + dh * dh;
        if (total == 0) return (u + r + d + l) / 4;
        // The weight favours the direction that changes less. With l = 0, r = 255 and u = d = 100,
        // wt is 1 and the result is 100.
        const double wt = dh * dh / total;
        return ((l + r) * (1 - wt) + wt * (u + d)) / 2;
    }
    double cross(int64_t x, int64_t y) const {
        const double tl = get(x - 1, y - 1), tr = get(x + 1, y - 1), bl = get(x - 1, y + 1), br = get(x + 1, y + 1);
        const double dm = (tl - br) / 255, da = (bl - tr) / 255, total = dm * dm + da * da;
        // Two flat diagonals give the top-left sample, not a mean: tl = br = 10 with tr = bl = 20
        // yields 10.
        if (total == 0) return tl;
        const double wt = da * da / total;
        return ((bl + tr) * (1 - wt) + wt * (tl + br)) / 2;
    }
    std::array<uint16_t, 3> debayered(int64_t x, int64_t y) const {
        const bool red_col = (x & 1) == conv.red_column(), red_row = (y & 1) == conv.red_row();
        double rgb[3];
        if (red_row && red_col) {
            rgb[0] = get(x, y), rgb[1] = plus(x, y), rgb[2] = cross(x, y);
        } else if (red_row) {
            rgb[0] = (get(x - 1, y) + get(x + 1, y)) / 2, rgb[1] = get(x, y), rgb[2] = (get(x, y - 1) + get(x, y + 1)) / 2;
        } else if (red_col) {
            rgb[0] = (get(x, y - 1) + get(x, y + 1)) / 2, rgb[1] = get(x, y), rgb[2] = (get(x - 1, y) + get(x + 1, y)) / 2;
        } else {
            rgb[0] = cross(x, y), rgb[1] = plus(x, y), rgb[2] = get(x, y);
        }
        std::array<uint16_t, 3> out{};
        for (int c = 0; c < 3; ++c) {
            // Scales to 16 bits and drops the fraction; 8-bit 128 becomes 32896. The cap catches
            // samples above what the bit depth allows.
            out[c] = static_cast<uint16_t>(std::min(65535.0, std::trunc(rgb[c] * 65535 / max)));
        }
        return out;
    }
    void pipeline(uint16_t rv, uint16_t gv, uint16_t bv, uint8_t* px) const {
        const auto& m = conv.color_transform();
        const auto& bp = conv.black_point();
        const auto& lim = conv.clip_limits();
        // Only the upper end is limited, so a value under the black point enters the matrix
        // negative.
        const double v[3] = {std::min(rv / 65535.0 - bp[0], lim[0]), std::min(gv / 65535.0 - bp[1], lim[1]),
                             std::min(bv / 65535.0 - bp[2], lim[2])};
        for (int c = 0; c < 3; ++c) {
            const double o = m(c, 0) * v[0] + m(c, 1) * v[1] + m(c, 2) * v[2];
            px[c] = static_cast<uint8_t>(std::trunc(255 * conv.gamma_curve().transform(o)));
        }
    }
    std::vector<uint8_t> convert_fast(uint64_t ow, uint64_t oh, double zoom) const {
        std::vector<uint8_t> out(ow * oh * 3);
        // f centres the zoomed window: at zoom 2 it is 0.25, so reading starts a quarter of the
        // way in.
        const double sx = double(ow) / double(w) * zoom, sy = double(oh) / double(h) * zoom, f = 0.5 - 0.5 / zoom;
        for (uint64_t i = 0; i < oh; ++i) {
            for (uint64_t j = 0; j < ow; ++j) {
                const auto v = debayered(int64_t(std::trunc(double(j) / sx + double(w) * f)),
                                         int64_t(std::trunc(double(i) / sy + double(h) * f)));
                pipeline(v[0], v[1], v[2], &out[3 * (i * ow + j)]);
            }
        }
        return out;
    }
    std::vector<uint8_t> convert() const {
        std::vector<uint8_t> out(size_t(w * h * 3));
        const int64_t cx = w / 2, cy = h / 2;
        const double radius = std::sqrt(double(cx * cx + cy * cy));
        // Shifts grow linearly from the centre and reach ca_red or ca_blue pixels at the corner
        // distance, with opposite signs. For 8x6 the radius is 5; ca_blue = 1 makes pixel (0, 0)
        // take its blue from (1, 1).
        const double kr = conv.ca_red() / radius, kb = -conv.ca_blue() / radius;
        auto at = [](double p, int64_t last) { return std::clamp<int64_t>(int64_t(std::round(p)), 0, last); };
        for (int64_t y = 0; y < h; ++y) {
            for (int64_t x = 0; x < w; ++x) {
                const int64_t dx = x - cx, dy = y - cy;
                const uint16_t r =
                    debayered(at(kr * double(dx) + double(x), w - 1), at(kr * double(dy) + double(y), h - 1))[0];
                const uint16_t g = debayered(x, y)[1];
                const uint16_t b =
                    debayered(at(kb * double(dx) + double(x), w - 1), at(kb * double(dy) + double(y), h - 1))[2];
                pipeline(r, g, b, &out[size_t(3 * (y * w + x))]);
            }
        }
        return out;
    }
};

}  // namespace orvanta::image::test
