#pragma once

#include <cstdint>

#include <gst/gst.h>

#include "orvanta/camera_manager/bitrate_controller/bitrate_controller.h"

namespace orvanta::camera_manager {

// Sets an integer or enumeration property through its own type, the value
// clamped to the property's range (vp8enc's "target-bitrate" is a signed
// int, another element's "bitrate" unsigned). False when the element has no
// such property or it is not a number.
bool set_numeric_property(GstElement* element, const char* name, int64_t value);

// "vp8enc": "target-bitrate" in bit/s.
class VPxEncoder : public VideoEncoderObject {
public:
    explicit VPxEncoder(GstElement* encoder) : _encoder(encoder) {}
    void set_bitrate(uint32_t bitrate) override;

private:
    GstElement* _encoder;  // the pipeline's
};

// "omxvp8enc", "omxvp9enc": "bitrate" in bit/s.
class OmxVPxEncoder : public VideoEncoderObject {
public:
    explicit OmxVPxEncoder(GstElement* encoder) : _encoder(encoder) {}
    void set_bitrate(uint32_t bitrate) override;

private:
    GstElement* _encoder;
};

// "vaapivp8enc": "bitrate" in kbit/s (rounded down).
class VaapiVP8Encoder : public VideoEncoderObject {
public:
    explicit VaapiVP8Encoder(GstElement* encoder) : _encoder(encoder) {}
    void set_bitrate(uint32_t bitrate) override;

private:
    GstElement* _encoder;
};

}  // namespace orvanta::camera_manager
