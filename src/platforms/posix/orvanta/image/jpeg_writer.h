#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "orvanta/image/image.h"

namespace orvanta::image {

// Encodes 8-bit "RGB", "BGR", "RGBx", "BGRx" and "GRAY" images as JPEG files.
class JPEGWriter {
public:
    // Quality on the libjpeg scale, 1 to 100.
    explicit JPEGWriter(int quality) : _quality(quality) {}

    // 0 when the file was written; -1 when it could not be created or
    // written or the encoder failed, errno then telling the system's reason
    // (0 for the encoder). The picture is written beside the file the path's
    // links lead to and takes its place only when complete: after a failure
    // (or a kill) a file that was there stays as it was, and no partial file
    // is left. A path that names a device or pipe (standard output through
    // /dev/stdout) is written directly. Throws std::runtime_error,
    // before any file is created, for an image it cannot encode: another
    // format ("unsupported pixel format: "), another bit depth ("unsupported
    // bit depth: ") or pixels shorter than the geometry.
    int write_file(const Image& image, const std::string& path) const;

    // Writes a width x height 8-bit "RGB" picture whose rows `produce` hands,
    // top to bottom, to the sink it is given, so that no whole picture needs
    // to be kept. The file is created with the first band, or at the end when
    // none came: an exception that `produce` throws before its first band
    // creates nothing, a later one drops the partial file; either propagates.
    // Returns as write_file does.
    int write_rows(const std::string& path, uint32_t width, uint32_t height,
                   const std::function<void(const RowSink&)>& produce) const;

    int quality() const { return _quality; }

private:
    int _quality;
};

}  // namespace orvanta::image
