// OpenCV's view of the benchmarks' mosaics, for the library references.
//
// OpenCV names a Bayer pattern by the two samples that follow the top-left
// corner on the second row, so our "rggb" mosaic is its "BayerBG".

#pragma once

#include <opencv2/core.hpp>

#include "orvanta/image/image.h"

namespace orvanta::bench {

// A view of the image's samples, no copy.
inline cv::Mat mosaic_view(const orvanta::image::Image& img) {
    const int type = img.header.bit_depth > 8 ? CV_16UC1 : CV_8UC1;
    return cv::Mat(static_cast<int>(img.header.height), static_cast<int>(img.header.width), type, img.data);
}

}  // namespace orvanta::bench
