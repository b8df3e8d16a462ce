// JPEG output at quality 100 of a 2448 x 2048 picture, and the whole
// oraw-convert run on a 12-megapixel 8-bit Bayer file. The references run
// cjpeg (libjpeg-turbo's own tool, the same library) on the same picture, so
// the writer's overhead and the share of demosaicing show beside them.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "orvanta/image/jpeg_writer.h"

namespace {

using orvanta::image::Image;
using orvanta::image::JPEGWriter;

// Smooth shading with edges and a little noise, like a photo.
uint8_t shade(uint32_t x, uint32_t y, uint32_t c, uint32_t& noise) {
    noise = noise * 1664525u + 1013904223u;
    double v = 0.5 + 0.4 * std::sin(x * 0.01 + c) * std::cos(y * 0.013);
    v += ((x / 64 + y / 64) % 2) * 0.1 + (noise >> 24) / 255.0 * 0.05;
    return static_cast<uint8_t>(std::clamp(v, 0.0, 1.0) * 255);
}

Image rgb_picture(uint32_t width, uint32_t height) {
    Image img;
    img.set_format("RGB");
    img.header.width = width;
    img.header.height = height;
    img.header.bit_depth = 8;
    img.allocate(width * height * 3);
    uint32_t noise = 1;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            for (uint32_t c = 0; c < 3; ++c) {
                img.data[(size_t{y} * width + x) * 3 + c] = shade(x, y, c, noise);
            }
        }
    }
    return img;
}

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
    const std::string out = scratch("writer.jpg");
    for (auto _ : state) {
        if (writer.write_file(picture(), out) != 0) {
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
        const Image rgb = rgb_picture(4000, 3000);
        Image mosaic;
        mosaic.set_format("rggb");
        mosaic.header.width = 4000;
        mosaic.header.height = 3000;
        mosaic.header.bit_depth = 8;
        mosaic.metadata = {{"dev_model", "bench"}};
        mosaic.allocate(4000 * 3000);
        for (uint32_t y = 0; y < 3000; ++y) {
            for (uint32_t x = 0; x < 4000; ++x) {
                const uint32_t c = (y % 2) + (x % 2);  // r g / g b
                mosaic.data[size_t{y} * 4000 + x] = rgb.data[(size_t{y} * 4000 + x) * 3 + c];
            }
        }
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
