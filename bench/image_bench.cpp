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

// ---------------------------------------------------------------------------
// Reference: the rules written plainly.

struct Plain {
    const Bayer2RGBConverter& conv;
    const Image& in;
    int64_t w = in.header.width;
    int64_t h = in.header.height;
    double max = std::ldexp(1.0, in.header.bit_depth) - 1;

    double get(int64_t x, int64_t y) const {
        x = x < 0 ? (x & 1) : x >= w ? w - 2 + ((x - w) & 1) : x;
        y = y < 0 ? (y & 1) : y >= h ? h - 2 + ((y - h) & 1) : y;
        const size_t i = static_cast<size_t>(y * w + x);
        if (in.header.bit_depth > 8) {
            uint16_t v;
            memcpy(&v, in.data + 2 * i, 2);
            return v;
        }
        return in.data[i];
    }
    double plus(int64_t x, int64_t y) const {
        const double u = get(x, y - 1), r = get(x + 1, y), d = get(x, y + 1), l = get(x - 1, y);
        const double dh = (r - l) / 255, dv = (u - d) / 255, total = dv * dv + dh * dh;
        if (total == 0) return (u + r + d + l) / 4;
        const double wt = dh * dh / total;
        return ((l + r) * (1 - wt) + wt * (u + d)) / 2;
    }
    double cross(int64_t x, int64_t y) const {
        const double tl = get(x - 1, y - 1), tr = get(x + 1, y - 1), bl = get(x - 1, y + 1), br = get(x + 1, y + 1);
        const double dm = (tl - br) / 255, da = (bl - tr) / 255, total = dm * dm + da * da;
        if (total == 0) return tl;
        const double wt = da * da / total;
        return ((bl + tr) * (1 - wt) + wt * (tl + br)) / 2;
    }
    void pixel(int64_t x, int64_t y, uint8_t* px) const {
        const bool red_col = (x & 1) == conv.red_column(), red_row = (y & 1) == conv.red_row();
        double rgb[3];
        if (red_row && red_col) {
            rgb[0] = get(x, y), rgb[1] = plus(x, y), rgb[2] = cross(x, y);
        } else if (red_row) {
            rgb[0] = (get(x - 1, y) + get(x + 1, y)) / 2, rgb[1] = get(x, y), rgb[2] = (get(x, y - 1) + get(x, y + 1)) / 2;
        } else if (red_col) {
            rgb[0] = (get(x, y - 1) + get(x, y + 1)) / 2, rgb[1] = get(x, y), rgb[2] = (get(x - 1, y) + get(x + 1, y)) / 2;
        } else {
            rgb[0] = cross(x, y), rgb[1] = plus(x, y), rgb[2] = get(x, y);
        }
        const auto& m = conv.color_transform();
        const auto& bp = conv.black_point();
        const auto& lim = conv.clip_limits();
        double v[3];
        for (int c = 0; c < 3; ++c) {
            const double v16 = std::min(65535.0, std::trunc(rgb[c] * 65535 / max));
            v[c] = std::min(v16 / 65535.0 - bp[c], lim[c]);
        }
        for (int c = 0; c < 3; ++c) {
            const double o = m(c, 0) * v[0] + m(c, 1) * v[1] + m(c, 2) * v[2];
            px[c] = static_cast<uint8_t>(255 * conv.gamma_curve().transform(o));
        }
    }
};

void BM_ConvertFastPlainReference(benchmark::State& state) {
    const Image& in = frame(static_cast<uint8_t>(state.range(0)));
    Bayer2RGBConverter conv;
    conv.set_profile(kProfile);
    conv.init(in);
    const Plain plain{conv, in};
    const uint64_t w = static_cast<uint64_t>(state.range(1));
    const uint64_t h = static_cast<uint64_t>(state.range(2));
    const double zoom = static_cast<double>(state.range(3)) / 10.0;
    std::vector<uint8_t> out(w * h * 3);
    for (auto _ : state) {
        const double sx = double(w) / kWidth * zoom, sy = double(h) / kHeight * zoom, f = 0.5 - 0.5 / zoom;
        for (uint64_t i = 0; i < h; ++i) {
            for (uint64_t j = 0; j < w; ++j) {
                plain.pixel(int64_t(j / sx + kWidth * f), int64_t(i / sy + kHeight * f), &out[3 * (i * w + j)]);
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * w * h));
}
BENCHMARK(BM_ConvertFastPlainReference)->Apply(fast_args);

}  // namespace
