#pragma once

// Temporary directories, raw image fixtures and JPEG decoding for the image
// tests. A test target that includes this defines PYTHON3, FIXTURE_WRITER and
// DJPEG.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace orvanta::image::test {

// A fresh directory, removed with everything in it at the end of the test.
using TempDir = orvanta::test::ScratchDir;

inline std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using orvanta::test::run_program;

// Writes a raw image file with the independent Python writer
// (test/write_orw.py; its docstring lists the options).
inline int write_fixture(const std::string& path, const std::vector<std::string>& options) {
    std::vector<std::string> args{PYTHON3, FIXTURE_WRITER, path};
    args.insert(args.end(), options.begin(), options.end());
    return run_program(args);
}

// A picture decoded by djpeg (libjpeg-turbo's own decoder): width, height,
// 1 or 3 channels, the samples row by row. Empty when decoding failed.
struct Decoded {
    unsigned width = 0;
    unsigned height = 0;
    unsigned channels = 0;
    std::vector<uint8_t> pixels;
};

inline Decoded decode_jpeg(const std::string& jpeg, const std::string& scratch) {
    Decoded d;
    if (run_program({DJPEG, "-pnm", "-outfile", scratch, jpeg}) != 0) {
        return d;
    }
    std::ifstream in(scratch, std::ios::binary);
    std::string magic;
    unsigned max = 0;
    in >> magic >> d.width >> d.height >> max;
    in.get();  // the single blank after the header
    d.channels = magic == "P6" ? 3 : magic == "P5" ? 1 : 0;
    d.pixels.resize(size_t{d.width} * d.height * d.channels);
    in.read(reinterpret_cast<char*>(d.pixels.data()), static_cast<std::streamsize>(d.pixels.size()));
    if (!in || max != 255 || d.channels == 0) {
        return Decoded{};
    }
    return d;
}

}  // namespace orvanta::image::test
