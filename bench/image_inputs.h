// Pictures shared by the image benchmarks, so that our converters and the
// library references run on exactly the same pixels.

#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "orvanta/image/image.h"

namespace orvanta::bench {

using orvanta::image::Image;

// The machine-vision frame size.
inline constexpr uint32_t kFrameWidth = 2448;
inline constexpr uint32_t kFrameHeight = 2048;

// A picture-like "rggb" mosaic: smooth gradients with edges and some noise,
// so the edge-directed branches run as they would on a real frame. Samples
// above 8 bits are stored in 16 bits.
inline Image make_frame(uint8_t depth) {
    Image img;
    img.set_format("rggb");
    img.header.width = kFrameWidth;
    img.header.height = kFrameHeight;
    img.header.bit_depth = depth;
    const uint32_t bytes = depth > 8 ? 2 : 1;
    img.allocate(kFrameWidth * kFrameHeight * bytes);
    const double max = std::ldexp(1.0, depth) - 1;
    uint32_t noise = 1;
    for (uint32_t y = 0; y < kFrameHeight; ++y) {
        for (uint32_t x = 0; x < kFrameWidth; ++x) {
            noise = noise * 1664525u + 1013904223u;
            double v = 0.5 + 0.4 * std::sin(x * 0.01) * std::cos(y * 0.013);
            v += ((x / 64 + y / 64) % 2) * 0.1 + (noise >> 24) / 255.0 * 0.05;
            const uint16_t s = static_cast<uint16_t>(std::clamp(v, 0.0, 1.0) * max);
            if (bytes == 2) {
                memcpy(img.data + 2 * (size_t{y} * kFrameWidth + x), &s, 2);
            } else {
                img.data[size_t{y} * kFrameWidth + x] = static_cast<uint8_t>(s);
            }
        }
    }
    return img;
}

// The 8-bit frame, or the 12-bit one for any depth above 8; made once.
inline const Image& frame(uint8_t depth) {
    static const Image frame8 = make_frame(8);
    static const Image frame12 = make_frame(12);
    return depth > 8 ? frame12 : frame8;
}

// Smooth shading with edges and a little noise, like a photo.
inline uint8_t shade(uint32_t x, uint32_t y, uint32_t c, uint32_t& noise) {
    noise = noise * 1664525u + 1013904223u;
    double v = 0.5 + 0.4 * std::sin(x * 0.01 + c) * std::cos(y * 0.013);
    v += ((x / 64 + y / 64) % 2) * 0.1 + (noise >> 24) / 255.0 * 0.05;
    return static_cast<uint8_t>(std::clamp(v, 0.0, 1.0) * 255);
}

inline Image rgb_picture(uint32_t width, uint32_t height) {
    Image img;
    img.set_format("RGB");
    img.header.width = width;
    img.header.height = height;
    img.header.bit_depth = 8;
    img.allocate(width * height * 3);
    uint32_t noise = 1;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            for (uint32_t c = 0; c < 3; ++c) {
                img.data[(size_t{y} * width + x) * 3 + c] = shade(x, y, c, noise);
            }
        }
    }
    return img;
}

// The 8-bit "rggb" mosaic that a camera would have taken of an RGB picture.
inline Image mosaic_of(const Image& rgb) {
    const uint32_t width = rgb.header.width;
    const uint32_t height = rgb.header.height;
    Image mosaic;
    mosaic.set_format("rggb");
    mosaic.header.width = width;
    mosaic.header.height = height;
    mosaic.header.bit_depth = 8;
    mosaic.allocate(width * height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t c = (y % 2) + (x % 2);  // r g / g b
            mosaic.data[size_t{y} * width + x] = rgb.data[(size_t{y} * width + x) * 3 + c];
        }
    }
    return mosaic;
}

// The 12-megapixel single picture.
inline constexpr uint32_t kPictureWidth = 4000;
inline constexpr uint32_t kPictureHeight = 3000;

}  // namespace orvanta::bench
