// Demosaicing of a 2448 x 2048 machine-vision frame. `convert_fast` runs on
// every video frame and has to fit the frame period (33 ms) on one core;
// `convert` serves single pictures. The reference is the same arithmetic
// written plainly (every sample folded, the pipeline evaluated per pixel),
// so the gain of the table-driven path shows beside it.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "image_inputs.h"
#include "orvanta/image/bayer2rgb.h"
#include "orvanta/image/test/bayer_reference.h"

namespace {

using orvanta::image::Bayer2RGBConverter;
using orvanta::image::Image;

using orvanta::bench::frame;

constexpr uint32_t kWidth = orvanta::bench::kFrameWidth;
constexpr uint32_t kHeight = orvanta::bench::kFrameHeight;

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
