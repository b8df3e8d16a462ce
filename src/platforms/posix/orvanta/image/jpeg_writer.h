#pragma once

#include <string>

#include "orvanta/image/image.h"

namespace orvanta::image {

// Encodes 8-bit "RGB", "BGR", "RGBx", "BGRx" and "GRAY" images as JPEG files.
class JPEGWriter {
public:
    // Quality on the libjpeg scale, 1 to 100.
    explicit JPEGWriter(int quality) : _quality(quality) {}

    // 0 when the file was written, -1 when it could not be created or the
    // encoder failed (the partial file is removed). Throws std::runtime_error,
    // before any file is created, for an image it cannot encode: another
    // format ("unsupported pixel format: "), another bit depth ("unsupported
    // bit depth: ") or pixels shorter than the geometry.
    int write_file(const Image& image, const std::string& path) const;

    int quality() const { return _quality; }

private:
    int _quality;
};

}  // namespace orvanta::image
