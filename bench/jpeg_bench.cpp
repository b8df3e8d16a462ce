// JPEG output at quality 100 of a 2448 x 2048 picture, and the whole
// oraw-convert run on a 12-megapixel 8-bit Bayer file. The references run
// cjpeg (libjpeg-turbo's own tool, the same library) on the same picture, so
// the writer's overhead and the share of demosaicing show beside them.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "image_inputs.h"
#include "orvanta/image/jpeg_writer.h"

namespace {

using orvanta::bench::mosaic_of;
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

bool write_ppm(const Image& img, const std::string& path) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    fprintf(f, "P6\n%u %u\n255\n", img.header.width, img.header.height);
    const bool ok = fwrite(img.data, img.header.data_size, 1, f) == 1;
    return fclose(f) == 0 && ok;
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

void BM_CjpegReference(benchmark::State& state) {
    const std::string in = scratch("picture.ppm");
    if (!write_ppm(picture(), in)) {
        state.SkipWithError("cannot write the PPM");
        return;
    }
    const std::string out = scratch("cjpeg.jpg");
    for (auto _ : state) {
        if (run({CJPEG, "-quality", "100", "-outfile", out, in}) != 0) {
            state.SkipWithError("cjpeg failed");
            break;
        }
    }
}
BENCHMARK(BM_CjpegReference)->Unit(benchmark::kMillisecond)->UseRealTime();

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
        write_ppm(rgb, scratch("camera.ppm"));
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
BENCHMARK(BM_ORawConvert12MP)->Unit(benchmark::kMillisecond)->UseRealTime();

// The encode alone of the same 12-megapixel picture.
void BM_CjpegReference12MP(benchmark::State& state) {
    bayer_file();
    const std::string in = scratch("camera.ppm");
    const std::string out = scratch("cjpeg12.jpg");
    for (auto _ : state) {
        if (run({CJPEG, "-quality", "100", "-outfile", out, in}) != 0) {
            state.SkipWithError("cjpeg failed");
            break;
        }
    }
}
BENCHMARK(BM_CjpegReference12MP)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
