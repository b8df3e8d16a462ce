#pragma once

#include <cstdint>

namespace orvanta::msgs::video {

// The codec of a video stream, as control_data.video_format and
// video_frame.video_format carry it.
enum VideoFormat : uint8_t {
    VIDEO_FORMAT_VP8 = 1,
    VIDEO_FORMAT_VP9 = 2,
};

}  // namespace orvanta::msgs::video
