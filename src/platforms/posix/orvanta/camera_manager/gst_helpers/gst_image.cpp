#include "orvanta/camera_manager/gst_helpers/gst_image.h"

#include <cstring>
#include <stdexcept>

namespace orvanta::camera_manager {

// The mapping comes before the image's own reference: a write mapping needs
// a buffer that nobody else holds yet (the source that just made it).
GstImage::GstImage(GstBuffer* gst_buffer, const std::string& format_name, int width, int height, uint8_t bit_depth,
                   GstMapFlags map_mode)
    : _buffer(gst_buffer) {
    if (_buffer == nullptr || !gst_buffer_map(_buffer, &_map, map_mode)) {
        _buffer = nullptr;
        throw std::runtime_error("GstImage: failed to map gst buffer");
    }
    gst_buffer_ref(_buffer);
    set_format(format_name);
    memcpy(header.magic, "ORW1", 4);
    header.data_size = static_cast<uint32_t>(_map.size);
    header.width = static_cast<uint32_t>(width);
    header.height = static_cast<uint32_t>(height);
    header.metadata_length = 0;
    header.bit_depth = bit_depth;
    data = _map.data;
}

GstImage::~GstImage() {
    data = nullptr;
    gst_buffer_unmap(_buffer, &_map);
    gst_buffer_unref(_buffer);
}

GstBuffer* GstImage::as_gst_buffer() { return gst_buffer_ref(_buffer); }

}  // namespace orvanta::camera_manager
