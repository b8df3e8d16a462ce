// Demosaicing of a 2448 x 2048 machine-vision frame. `convert_fast` runs on
// every video frame and has to fit the frame period (33 ms) on one core;
// `convert` serves single pictures. Beside them, on the same frames:
//  - OpenCV doing the same jobs on one thread, the outside yardstick: the
//    video path as demosaic, nearest-neighbour resize, the black point and
//    colour matrix as one cv::transform where the profile has a full matrix,
//    and a gamma lookup table (same arguments, so the rows line up), and
//    full-resolution edge-aware demosaicing beside `convert`;
//  - the same arithmetic written plainly (every sample folded, the pipeline
//    evaluated per pixel), so the gain of the table-driven path shows.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "image_inputs.h"
#include "opencv_view.h"
#include "orvanta/image/bayer2rgb.h"
#include "orvanta/image/test/bayer_reference.h"

namespace {

using orvanta::image::Bayer2RGBConverter;
using orvanta::image::Image;

using orvanta::bench::frame;
using orvanta::bench::kFrameHeight;
using orvanta::bench::kFrameWidth;
using orvanta::bench::mosaic_view;

constexpr uint32_t kWidth = kFrameWidth;
constexpr uint32_t kHeight = kFrameHeight;

const char* kProfile = R"({"black_point": [0.01, 0.01, 0.01],
    "color_transform": [1.6, -0.3, -0.1, -0.4, 1.5, -0.4, -0.2, -0.2, 1.5]})";

// args: bit depth, output width, output height, zoom (x10)
void BM_ConvertFast(benchmark::State& state, bool full_matrix) {
    const Image& in = frame(static_cast<uint8_t>(state.range(0)));
    Bayer2RGBConverter conv;
    if (full_matrix) {
        conv.set_profile(kProfile);
    }
    Image out;
    const uint64_t w = static_cast<uint64_t>(state.range(1));
    const uint64_t h = static_cast<uint64_t>(state.range(2));
    const double zoom = static_cast<double>(state.range(3)) / 10.0;
    for (auto _ : state) {
        conv.convert_fast(in, out, w, h, zoom);
        benchmark::DoNotOptimize(out.data);
    }

    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * w * h));
}

void fast_args(benchmark::internal::Benchmark* b) {
    for (int depth : {8, 12}) {
        for (auto [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
            for (int zoom : {10, 20}) {
                b->Args({depth, w, h, zoom});
            }
        }
    }
    b->ArgNames({"depth", "w", "h", "zoom10"})->Unit(benchmark::kMillisecond);
}
BENCHMARK_CAPTURE(BM_ConvertFast, identity, false)->Apply(fast_args);
BENCHMARK_CAPTURE(BM_ConvertFast, matrix, true)->Apply(fast_args);

void BM_Convert(benchmark::State& state) {
    const Image& in = frame(static_cast<uint8_t>(state.range(0)));
    Bayer2RGBConverter conv;
    conv.set_profile(R"({"ca_red": 1.5, "ca_blue": 0.8})");
    Image out;
    for (auto _ : state) {
        conv.convert(in, out);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWidth * kHeight));
}
BENCHMARK(BM_Convert)->Arg(8)->Arg(12)->ArgName("depth")->Unit(benchmark::kMillisecond);

// oraw-convert's demosaicing of a 12-megapixel picture at its own size,
// handed to a row sink band by band as the JPEG encoder takes it.
void BM_ConvertRows12MP(benchmark::State& state) {
    static const Image mosaic =
        orvanta::bench::mosaic_of(orvanta::bench::rgb_picture(orvanta::bench::kPictureWidth, orvanta::bench::kPictureHeight));
    Bayer2RGBConverter conv;
    for (auto _ : state) {
        conv.convert(mosaic, [](const uint8_t* rows, uint32_t, uint32_t) { benchmark::DoNotOptimize(rows); });
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * mosaic.header.width * mosaic.header.height);
}
BENCHMARK(BM_ConvertRows12MP)->Unit(benchmark::kMillisecond);

// The converter's default gamma curve for 8-bit input, as a lookup table.
cv::Mat gamma_table() {
    const Bayer2RGBConverter conv;
    cv::Mat lut(1, 256, CV_8U);
    for (int i = 0; i < 256; ++i) {
        lut.at<uint8_t>(i) = static_cast<uint8_t>(255 * conv.gamma_curve().transform(i / 255.0));
    }
    return lut;
}

// args: bit depth, output width, output height, zoom (x10), as BM_ConvertFast.
// With `full_matrix`, the profile's black point and colour matrix are applied
// between the resize and the curve as one affine cv::transform, as
// convert_fast applies them.
void BM_OpenCVFast(benchmark::State& state, bool full_matrix) {
    cv::setNumThreads(1);
    const Image& in = frame(static_cast<uint8_t>(state.range(0)));
    const int w = static_cast<int>(state.range(1));
    const int h = static_cast<int>(state.range(2));
    const double zoom = static_cast<double>(state.range(3)) / 10.0;

    // The centred window of 1/zoom, started on an even sample so that the
    // mosaic keeps its phase.
    const int ww = static_cast<int>(kFrameWidth / zoom);
    const int wh = static_cast<int>(kFrameHeight / zoom);
    const int x0 = ((static_cast<int>(kFrameWidth) - ww) / 2) & ~1;
    const int y0 = ((static_cast<int>(kFrameHeight) - wh) / 2) & ~1;
    const cv::Mat window = mosaic_view(in)(cv::Rect(x0, y0, ww, wh));

    // The table lookup takes 8-bit samples only, so deeper frames are scaled
    // down to 8 bits first.
    const bool deep = in.header.bit_depth > 8;
    const double max = std::ldexp(1.0, in.header.bit_depth) - 1;
    const double to_byte = 255.0 / max;
    const cv::Mat lut = gamma_table();

    // out = M (in - black), in sample units: M and -M black as a 3 x 4 matrix.
    Bayer2RGBConverter conv;
    conv.set_profile(kProfile);
    cv::Mat affine(3, 4, CV_64F);
    for (int r = 0; r < 3; ++r) {
        double offset = 0;
        for (int c = 0; c < 3; ++c) {
            affine.at<double>(r, c) = conv.color_transform()(r, c);
            offset -= conv.color_transform()(r, c) * conv.black_point()[static_cast<size_t>(c)] * max;
        }
        affine.at<double>(r, 3) = offset;
    }

    cv::Mat rgb, resized, coloured, bytes, out;
    const auto run = [&] {
        cv::cvtColor(window, rgb, cv::COLOR_BayerBG2RGB);
        cv::resize(rgb, resized, cv::Size(w, h), 0, 0, cv::INTER_NEAREST);
        const cv::Mat* linear = &resized;
        if (full_matrix) {
            cv::transform(resized, coloured, affine);
            linear = &coloured;
        }
        if (deep) {
            linear->convertTo(bytes, CV_8U, to_byte);
            cv::LUT(bytes, lut, out);
        } else {
            cv::LUT(*linear, lut, out);
        }
    };
    // The first call allocates the outputs and, on 16-bit input, pays a
    // one-off start-up of a few hundred milliseconds; a video stream pays
    // neither per frame.
    run();
    for (auto _ : state) {
        run();
        benchmark::DoNotOptimize(out.data);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * w * h);
}
BENCHMARK_CAPTURE(BM_OpenCVFast, identity, false)->Apply(fast_args);
BENCHMARK_CAPTURE(BM_OpenCVFast, matrix, true)->Apply(fast_args);

// Edge-aware demosaicing of the whole frame.
void BM_OpenCVEdgeAware(benchmark::State& state) {
    cv::setNumThreads(1);
    const cv::Mat in = mosaic_view(frame(static_cast<uint8_t>(state.range(0))));
    cv::Mat out;
    cv::cvtColor(in, out, cv::COLOR_BayerBG2RGB_EA);  // allocation and start-up, as above
    for (auto _ : state) {
        cv::cvtColor(in, out, cv::COLOR_BayerBG2RGB_EA);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFrameWidth * kFrameHeight);
}
BENCHMARK(BM_OpenCVEdgeAware)->Arg(8)->Arg(12)->ArgName("depth")->Unit(benchmark::kMillisecond);

// The rules written plainly, as the tests hold the fast path to them.
void BM_ConvertFastPlainReference(benchmark::State& state) {
    const Image& in = frame(static_cast<uint8_t>(state.range(0)));
    Bayer2RGBConverter conv;
    conv.set_profile(kProfile);
    conv.init(in);
    const orvanta::image::test::Reference plain{conv, in};
    const uint64_t w = static_cast<uint64_t>(state.range(1));
    const uint64_t h = static_cast<uint64_t>(state.range(2));
    const double zoom = static_cast<double>(state.range(3)) / 10.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(plain.convert_fast(w, h, zoom).data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * w * h));
}
BENCHMARK(BM_ConvertFastPlainReference)->Apply(fast_args);

}  // namespace
