#pragma once

#include <cstdint>
#include <string>

#include "orvanta/image/image.h"

namespace orvanta::image {

// Offsets of luminance, U and V inside the 4-byte group that covers two
// pixels of a packed 4:2:2 image; the second pixel's luminance is 2 bytes
// after the first's.
extern const unsigned yuy2_offsets[3];
extern const unsigned uyvy_offsets[3];

// Converts an image of any supported format into an 8-bit "RGB" image.
// Width and height both non-zero resample to that size; otherwise the input's
// own size is kept. Bayer mosaics are demosaiced with the correction profile
// (JSON text, may be empty) and raw mode; resampled mosaics take the video
// path (no chromatic-aberration correction, no raw view). A same-size "RGB"
// input is handed over without copying: the input is left without format,
// metadata and pixels.
// Returns 0, or -1 with the output untouched for a format it does not know,
// a non-Bayer image deeper than 8 bits, or pixels shorter than the format and
// geometry need. Errors of the demosaicing (an invalid profile, a damaged
// mosaic) are thrown.
int convert_to_rgb(Image& in, Image& out, uint64_t width, uint64_t height, const std::string& profile, bool raw);

// The bytes of pixels that convert_to_rgb reads of a non-Bayer image of its
// format and size (one past the furthest it samples); 0 for a format it does
// not know and for an empty picture. Pixels shorter than this are refused.
uint64_t bytes_needed(const Image& in);

// Demosaics a Bayer mosaic as convert_to_rgb does, but hands the rows to
// `sink` in bands, top to bottom, instead of keeping a whole picture. The
// rows are width x height when both are non-zero, the input's size
// otherwise. Errors are thrown before the first band.
void bayer_to_rgb_rows(const Image& in, uint64_t width, uint64_t height, const std::string& profile, bool raw,
                       const RowSink& sink);

// Converts a packed 4:2:2 image ("YUY2" with yuy2_offsets, "UYVY" with
// uyvy_offsets) into the already prepared 8-bit RGB output, resampling to the
// output's size. Throws std::invalid_argument when the input's pixels are
// shorter than its geometry needs.
void packed_422_to_rgb(const Image& in, Image& out, const unsigned* offsets);

}  // namespace orvanta::image
