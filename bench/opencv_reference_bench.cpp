// OpenCV doing the image library's jobs on the same pictures, as a yardstick
// for image_bench and jpeg_bench:
//  - the video path: demosaic, nearest-neighbour resize and a gamma lookup
//    table, beside `convert_fast` (same arguments, so the rows line up);
//  - full-resolution edge-aware demosaicing, beside `convert`;
//  - demosaicing a 12-megapixel picture and encoding it with libjpeg-turbo
//    at quality 100, beside the whole oraw-convert run.
// OpenCV runs on one thread: the video path has one core per frame.
//
// OpenCV names a Bayer pattern by the two samples that follow the top-left
// corner on the second row, so our "rggb" mosaic is its "BayerBG".

#include <cmath>
#include <cstdio>
#include <utility>

#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "image_inputs.h"
#include "orvanta/image/bayer2rgb.h"

namespace {

using orvanta::bench::frame;
using orvanta::bench::kFrameHeight;
using orvanta::bench::kFrameWidth;
using orvanta::image::Bayer2RGBConverter;
using orvanta::image::Image;

// A view of the image's samples, no copy.
cv::Mat mosaic_view(const Image& img) {
    const int type = img.header.bit_depth > 8 ? CV_16UC1 : CV_8UC1;
    return cv::Mat(static_cast<int>(img.header.height), static_cast<int>(img.header.width), type, img.data);
}

// The converter's default gamma curve for 8-bit input, as a lookup table.
cv::Mat gamma_table() {
    const Bayer2RGBConverter conv;
    cv::Mat lut(1, 256, CV_8U);
    for (int i = 0; i < 256; ++i) {
        lut.at<uint8_t>(i) = static_cast<uint8_t>(255 * conv.gamma_curve().transform(i / 255.0));
    }
    return lut;
}

// args: bit depth, output width, output height, zoom (x10), as image_bench.
void BM_OpenCVFast(benchmark::State& state) {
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
    const double to_byte = 255.0 / (std::ldexp(1.0, in.header.bit_depth) - 1);
    const cv::Mat lut = gamma_table();
    cv::Mat rgb, resized, bytes, out;
    const auto run = [&] {
        cv::cvtColor(window, rgb, cv::COLOR_BayerBG2RGB);
        cv::resize(rgb, resized, cv::Size(w, h), 0, 0, cv::INTER_NEAREST);
        if (deep) {
            resized.convertTo(bytes, CV_8U, to_byte);
            cv::LUT(bytes, lut, out);
        } else {
            cv::LUT(resized, lut, out);
        }
    };
    // The first call allocates the outputs and, on 16-bit input, pays a
    // one-off start-up of a few hundred milliseconds; a video stream pays
    // neither per frame.
    run();
    for (auto _ : state) {
        run();
        benchmark::DoNotOptimize(out.data);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * w * h);
}
BENCHMARK(BM_OpenCVFast)->Apply([](benchmark::internal::Benchmark* b) {
    for (int depth : {8, 12}) {
        for (auto [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
            for (int zoom : {10, 20}) {
                b->Args({depth, w, h, zoom});
            }
        }
    }
    b->ArgNames({"depth", "w", "h", "zoom10"})->Unit(benchmark::kMillisecond);
});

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

// What oraw-convert writes: baseline JPEG from libjpeg's defaults at the
// given quality.
bool write_jpeg(const cv::Mat& rgb, FILE* file, int quality) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr errors;
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = static_cast<JDIMENSION>(rgb.cols);
    cinfo.image_height = static_cast<JDIMENSION>(rgb.rows);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_EXT_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb.ptr<uint8_t>(static_cast<int>(cinfo.next_scanline)));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return ferror(file) == 0;
}

// arg: 0 bilinear, 1 edge-aware demosaicing. The mosaic is already in
// memory, while oraw-convert also starts a process and reads the file.
void BM_OpenCVDemosaicJpeg12MP(benchmark::State& state) {
    cv::setNumThreads(1);
    static const Image mosaic =
        orvanta::bench::mosaic_of(orvanta::bench::rgb_picture(orvanta::bench::kPictureWidth, orvanta::bench::kPictureHeight));
    const cv::Mat in = mosaic_view(mosaic);
    const int code = state.range(0) != 0 ? cv::COLOR_BayerBG2RGB_EA : cv::COLOR_BayerBG2RGB;
    cv::Mat rgb;
    for (auto _ : state) {
        cv::cvtColor(in, rgb, code);
        FILE* file = std::tmpfile();
        const bool ok = file != nullptr && write_jpeg(rgb, file, 100);
        if (file != nullptr) {
            std::fclose(file);
        }
        if (!ok) {
            state.SkipWithError("cannot write the JPEG");
            break;
        }
    }
}
BENCHMARK(BM_OpenCVDemosaicJpeg12MP)->Arg(0)->Arg(1)->ArgName("ea")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
