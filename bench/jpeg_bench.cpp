// JPEG output at quality 100 of a 2448 x 2048 picture, beside libjpeg-turbo
// called directly on the same picture with the same settings, so the
// writer's own overhead shows; and the whole oraw-convert run on a
// 12-megapixel 8-bit Bayer file, beside OpenCV demosaicing the same mosaic
// (one thread) and libjpeg-turbo encoding it.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "image_inputs.h"
#include "opencv_view.h"
#include "orvanta/image/jpeg_writer.h"

namespace {

using orvanta::bench::mosaic_of;
using orvanta::bench::mosaic_view;
using orvanta::bench::rgb_picture;
using orvanta::image::Image;
using orvanta::image::JPEGWriter;

std::string scratch(const char* name) {
    static const std::string dir = [] {
        char pattern[] = "/tmp/orvanta-jpeg-bench-XXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made != nullptr ? made : "/tmp");
    }();
    return dir + "/" + name;
}

int run(const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        freopen("/dev/null", "w", stdout);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const Image& picture() {
    static const Image img = rgb_picture(2448, 2048);
    return img;
}

void BM_JPEGWriter(benchmark::State& state) {
    const JPEGWriter writer(100);
    const Image& in = picture();  // made once, outside the timing
    const std::string out = scratch("writer.jpg");
    for (auto _ : state) {
        if (writer.write_file(in, out) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
}
BENCHMARK(BM_JPEGWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

// What oraw-convert writes: baseline JPEG from libjpeg's defaults at the
// given quality.
bool write_jpeg(const uint8_t* rgb, uint32_t width, uint32_t height, FILE* file, int quality) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr errors;
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_EXT_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb + size_t{cinfo.next_scanline} * width * 3);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return ferror(file) == 0;
}

void BM_LibjpegReference(benchmark::State& state) {
    const Image& in = picture();
    const std::string out = scratch("libjpeg.jpg");
    for (auto _ : state) {
        FILE* file = fopen(out.c_str(), "wb");
        const bool ok = file != nullptr && write_jpeg(in.data, in.header.width, in.header.height, file, 100);
        if (file == nullptr || fclose(file) != 0 || !ok) {
            state.SkipWithError("cannot write the JPEG");
            break;
        }
    }
}
BENCHMARK(BM_LibjpegReference)->Unit(benchmark::kMillisecond)->UseRealTime();

// 4000 x 3000 mosaic, written as a raw image file.
std::string bayer_file() {
    static const std::string path = [] {
        const Image rgb = rgb_picture(orvanta::bench::kPictureWidth, orvanta::bench::kPictureHeight);
        Image mosaic = mosaic_of(rgb);
        mosaic.metadata = {{"dev_model", "bench"}};
        const std::string p = scratch("camera.orw");
        if (mosaic.write_file(p) != 0) {
            return std::string();
        }
        return p;
    }();
    return path;
}

void BM_ORawConvert12MP(benchmark::State& state) {
    const std::string in = bayer_file();
    const std::string out = scratch("oraw.jpg");
    for (auto _ : state) {
        if (in.empty() || run({ORAW_CONVERT, "-i", in, "-o", out}) != 0) {
            state.SkipWithError("oraw-convert failed");
            break;
        }
    }
}
// A fixed count of runs on both sides of the comparison, so that neither is
// a single run that happened to be slow (the iteration estimate stops at one
// when a first run is long).
constexpr int kRuns = 6;
BENCHMARK(BM_ORawConvert12MP)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kRuns);

// The reference for the whole run, on the same mosaic. arg: 0 bilinear, 1
// edge-aware demosaicing. The mosaic is already in memory, while
// oraw-convert also starts a process and reads the file.
void BM_OpenCVDemosaicJpeg12MP(benchmark::State& state) {
    cv::setNumThreads(1);
    static const Image mosaic =
        orvanta::bench::mosaic_of(orvanta::bench::rgb_picture(orvanta::bench::kPictureWidth, orvanta::bench::kPictureHeight));
    const cv::Mat in = mosaic_view(mosaic);
    const int code = state.range(0) != 0 ? cv::COLOR_BayerBG2RGB_EA : cv::COLOR_BayerBG2RGB;
    cv::Mat rgb;
    // The first call allocates the output and starts OpenCV's machinery up,
    // which a process converting one picture pays too, but only once, as
    // oraw-convert's own start-up is in each of its runs.
    cv::cvtColor(in, rgb, code);
    for (auto _ : state) {
        cv::cvtColor(in, rgb, code);
        FILE* file = std::tmpfile();
        const bool ok = file != nullptr && write_jpeg(rgb.data, static_cast<uint32_t>(rgb.cols),
                                                      static_cast<uint32_t>(rgb.rows), file, 100);
        if (file != nullptr) {
            std::fclose(file);
        }
        if (!ok) {
            state.SkipWithError("cannot write the JPEG");
            break;
        }
        benchmark::DoNotOptimize(rgb.data);
    }
}
BENCHMARK(BM_OpenCVDemosaicJpeg12MP)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("ea")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kRuns);

}  // namespace
