// JPEG output at quality 100 of a 2448 x 2048 picture, beside libjpeg-turbo
// called directly on the same picture with the same settings, so the
// writer's own overhead shows; and the whole oraw-convert run on a
// 12-megapixel 8-bit Bayer file, beside a program of the library calls doing
// the same job: OpenCV demosaicing the same mosaic (one thread), the same
// gamma curve as a lookup table and libjpeg-turbo encoding it.
//
// Both sides of the whole run are processes started the same way (fork and
// exec; the reference is this program, run with kReferenceCommand), each
// reads the raw file and writes a new JPEG file: what oraw-convert pays for
// its start, its input and its output, the reference pays too. Their start
// alone shows in the StartUp pair, on a 2 x 2 picture.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "image_inputs.h"
#include "orvanta/image/jpeg_writer.h"

namespace {

using orvanta::bench::mosaic_of;
using orvanta::bench::rgb_picture;
using orvanta::image::Image;
using orvanta::image::JPEGWriter;

// The first argument that makes this program the reference converter.
constexpr const char* kReferenceCommand = "--reference-convert";

// A directory for the benchmark's files, removed with them when the program
// ends (made on first use, so a reference run makes none).
class ScratchDir {
public:
    ScratchDir() {
        char pattern[] = "/tmp/orvanta-jpeg-bench-XXXXXX";
        const char* made = mkdtemp(pattern);
        _path = made != nullptr ? made : "";
    }
    ~ScratchDir() {
        if (!_path.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(_path, ignored);
        }
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return _path; }

private:
    std::string _path;
};

std::string scratch(const char* name) {
    static const ScratchDir dir;
    return (dir.path().empty() ? std::string("/tmp") : dir.path()) + "/" + name;
}

// Runs a program (stdout to /dev/null) and returns its exit status, or -1.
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

// A raw image file of the mosaic of an RGB picture, made once.
std::string bayer_file(const char* name, uint32_t width, uint32_t height) {
    Image mosaic = mosaic_of(rgb_picture(width, height));
    mosaic.metadata = {{"dev_model", "bench"}};
    const std::string path = scratch(name);
    return mosaic.write_file(path) == 0 ? path : std::string();
}

// The 4000 x 3000 picture.
const std::string& picture_file() {
    static const std::string path = bayer_file("camera.orw", orvanta::bench::kPictureWidth,
                                               orvanta::bench::kPictureHeight);
    return path;
}

// The least picture there is: the cost of starting and ending a run.
const std::string& least_file() {
    static const std::string path = bayer_file("least.orw", 2, 2);
    return path;
}

// Runs `args` as a process per iteration. The output file it writes is
// removed between runs, outside the timing, so that every run writes a new
// file as a user converting one picture after the other does.
void run_per_iteration(benchmark::State& state, const std::string& in, const std::string& out,
                       const std::vector<std::string>& args) {
    for (auto _ : state) {
        if (in.empty() || run(args) != 0) {
            state.SkipWithError("the conversion failed");
            break;
        }
        state.PauseTiming();
        std::remove(out.c_str());
        state.ResumeTiming();
    }
}

void oraw_convert(benchmark::State& state, const std::string& in) {
    const std::string out = scratch("oraw.jpg");
    std::remove(out.c_str());
    run_per_iteration(state, in, out, {ORAW_CONVERT, "-i", in, "-o", out});
}

// The reference run on the same file. arg: 0 bilinear, 1 edge-aware
// demosaicing.
void reference_convert(benchmark::State& state, const std::string& in) {
    const std::string out = scratch("reference.jpg");
    std::remove(out.c_str());
    run_per_iteration(state, in, out,
                      {"/proc/self/exe", kReferenceCommand, in, out, state.range(0) != 0 ? "1" : "0"});
}

void BM_ORawConvert12MP(benchmark::State& state) { oraw_convert(state, picture_file()); }
void BM_OpenCVDemosaicJpeg12MP(benchmark::State& state) { reference_convert(state, picture_file()); }
void BM_ORawConvertStartUp(benchmark::State& state) { oraw_convert(state, least_file()); }
void BM_OpenCVDemosaicJpegStartUp(benchmark::State& state) { reference_convert(state, least_file()); }

// A fixed count of runs on both sides of the comparison, so that neither is
// a single run that happened to be slow (the iteration estimate stops at one
// when a first run is long).
constexpr int kRuns = 6;
BENCHMARK(BM_ORawConvert12MP)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kRuns);
BENCHMARK(BM_OpenCVDemosaicJpeg12MP)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("ea")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kRuns);
BENCHMARK(BM_ORawConvertStartUp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCVDemosaicJpegStartUp)->Arg(0)->ArgName("ea")->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference converter, a program of library calls doing oraw-convert's
// job as a careful user of them would: the raw file read by the same reader
// as oraw-convert's, so that reading costs both the same; OpenCV's
// demosaicing on one thread; oraw-convert's colour pipeline without a
// profile (an identity matrix, no black point, the gamma 2.4 curve with a
// linear toe, here in its standard form) as a lookup table applied in place;
// libjpeg-turbo at quality 100. It works in bands of rows, as oraw-convert does, so it keeps no
// second and third whole picture: in a new process each of those would cost
// thousands of page faults. Each band is demosaiced with two rows of the
// mosaic on either side, which gives the very rows of one call on the whole
// mosaic.
int reference_program(const char* in_path, const char* out_path, bool edge_aware) {
    const Image in(in_path, false);
    if (in.format != "rggb" || in.header.bit_depth != 8) {
        return 1;
    }
    const int width = static_cast<int>(in.header.width);
    const int height = static_cast<int>(in.header.height);
    const cv::Mat mosaic(height, width, CV_8UC1, in.data);
    cv::setNumThreads(1);
    cv::Mat lut(1, 256, CV_8U);
    for (int i = 0; i < 256; ++i) {
        const double x = i / 255.0;
        const double v = x < 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055;
        lut.at<uint8_t>(i) = static_cast<uint8_t>(std::min(255.0, 255.0 * v));
    }
    FILE* file = fopen(out_path, "wb");
    if (file == nullptr) {
        return 1;
    }
    jpeg_compress_struct cinfo;
    jpeg_error_mgr errors;
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = in.header.width;
    cinfo.image_height = in.header.height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_EXT_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 100, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    // Our "rggb" is OpenCV's "BayerBG"; bands start on even rows, which
    // keeps the phase.
    const int code = edge_aware ? cv::COLOR_BayerBG2RGB_EA : cv::COLOR_BayerBG2RGB;
    constexpr int kBand = 64;
    constexpr int kMargin = 2;
    cv::Mat band;
    for (int y0 = 0; y0 < height; y0 += kBand) {
        const int y1 = std::min(height, y0 + kBand);
        const int top = std::max(0, y0 - kMargin);
        cv::cvtColor(mosaic.rowRange(top, std::min(height, y1 + kMargin)), band, code);
        cv::Mat rows = band.rowRange(y0 - top, y1 - top);
        cv::LUT(rows, lut, rows);
        for (int y = 0; y < y1 - y0; ++y) {
            JSAMPROW row = rows.ptr<uint8_t>(y);
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    const bool ok = ferror(file) == 0;
    return fclose(file) == 0 && ok ? 0 : 1;
}

}  // namespace

// The benchmarks, or the reference converter: jpeg_bench --reference-convert
// IN OUT EDGE_AWARE.
int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], kReferenceCommand) == 0) {
        return reference_program(argv[2], argv[3], std::strcmp(argv[4], "1") == 0);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
