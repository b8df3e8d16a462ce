#pragma once

#include <cstdint>
#include <string>

#include <gst/gst.h>

#include "orvanta/camera_manager/gst_helpers/gst_helpers.h"
#include "orvanta/image/image.h"

namespace orvanta::camera_manager {

// An image over a GStreamer buffer's memory, mapped in place: no copy. It
// holds one reference to the buffer and the mapping; the pixels are valid
// exactly as long as the image.
class GstImage : public image::Image, public GstBufferProvider {
public:
    // Maps the buffer (for reading unless a source fills it) and describes
    // it with the format name, size and bit depth. Throws std::runtime_error
    // "GstImage: failed to map gst buffer" when it cannot be mapped.
    GstImage(GstBuffer* buffer, const std::string& format, int width, int height, uint8_t bit_depth,
             GstMapFlags map_mode = GST_MAP_READ);
    ~GstImage() override;
    GstImage(const GstImage&) = delete;
    GstImage& operator=(const GstImage&) = delete;

    // A new reference to the wrapped buffer.
    GstBuffer* as_gst_buffer() override;
    // The wrapped buffer, still owned by the image.
    GstBuffer* gst_buffer() const { return _buffer; }

private:
    GstBuffer* _buffer;
    GstMapInfo _map{};
};

}  // namespace orvanta::camera_manager
