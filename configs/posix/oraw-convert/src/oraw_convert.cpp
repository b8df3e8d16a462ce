#include "oraw_convert.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "orvanta/console/console.h"
#include "orvanta/containers/text.h"
#include "orvanta/file/file.h"
#include "orvanta/image/convert.h"
#include "orvanta/image/image.h"

namespace orvanta {

namespace {

const char* const kPreviewScaleError =
    "ERROR: invalid --preview-scale value \"%s\", must be width:height, two whole numbers from 0 to %d, e.g. "
    "--preview-scale 640:480";
const char* const kQualityError = "ERROR: invalid --quality value \"%s\", must be a whole number from %d to %d";
// The qualities the JPEG library has: it would take any other as the
// nearest of them without a word.
constexpr int kLowestQuality = 1;
constexpr int kHighestQuality = 100;

// The output size for a "width:height" box: the picture fitted into it with
// its aspect ratio kept, or its own size when a side of the box is 0. False
// for a value that is no such box, a negative side, or a picture without
// pixels to fit.
bool fit_preview(const std::string& value, uint32_t image_width, uint32_t image_height, uint64_t& width,
                 uint64_t& height) {
    const std::vector<std::string> parts = util::split(value, ':');
    if (parts.size() != 2) {
        return false;
    }
    // Each side whole: "640x" is no 640, "64e1" no 64 and "480.9" no 480.
    const Number<int> box_width = read_number<int>(parts[0], 0, std::numeric_limits<int>::max());
    const Number<int> box_height = read_number<int>(parts[1], 0, std::numeric_limits<int>::max());
    if (!box_width || !box_height || image_width == 0 || image_height == 0) {
        return false;
    }
    width = image_width;
    height = image_height;
    if (box_width.value != 0 && box_height.value != 0) {
        const double ratio = static_cast<double>(image_width) / image_height;
        if (ratio > static_cast<double>(box_width.value) / box_height.value) {
            width = static_cast<uint64_t>(box_width.value);
            height = static_cast<uint64_t>(std::trunc(box_width.value / ratio + 0.5));
        } else {
            width = static_cast<uint64_t>(std::trunc(ratio * box_height.value + 0.5));
            height = static_cast<uint64_t>(box_height.value);
        }
        // A very wide or tall picture keeps at least one row or column.
        width = std::max<uint64_t>(width, 1);
        height = std::max<uint64_t>(height, 1);
    }
    return true;
}

// Writes the text and a line end and flushes them: 0, or the system's reason
// why they could not be written.
int print_checked(FILE* stream, const std::string& text) {
    std::lock_guard<std::mutex> lock(stdout_mutex);
    clearerr(stream);
    errno = 0;
    const bool ok = fputs(text.c_str(), stream) >= 0 && fputc('\n', stream) != EOF && fflush(stream) == 0 &&
                    ferror(stream) == 0;
    return ok ? 0 : (errno != 0 ? errno : EIO);
}

}  // namespace

ORawConvert::ORawConvert()
    : Application("oraw-convert",
                  "Prints a raw image file's metadata as JSON and, with -o, converts the picture (Bayer,\n"
                  "YUV or RGB) to JPEG.\n",
                  true) {
    _options.add_options()
        ("i,in-file", "Input file in ORAW format", cxxopts::value<std::string>())
        ("p,profile", "Correction profile file", cxxopts::value<std::string>())
        ("preview-scale", "Preview mode scaling to fit in width:height (no CA correction)",
         cxxopts::value<std::string>())
        ("q,quality", "JPEG quality", cxxopts::value<std::string>()->default_value("100"))
        ("o,out-file", "Output file in JPEG format, only dump metadata if not specified",
         cxxopts::value<std::string>())
        ("r, raw-mode", "Raw Mode: disable debayer", cxxopts::value<bool>());
}

void ORawConvert::start(const cxxopts::ParseResult& result) {
    // An unreadable or damaged input, bad JSON or a picture the encoder
    // refuses ends the run with one line, never with an abort.
    try {
        _exit_status = run(result);
    } catch (const std::exception& e) {
        fflush(stdout);
        debug_to(stderr, "ERROR: %s", e.what());
        _exit_status = 1;
    }
}

int ORawConvert::run(const cxxopts::ParseResult& result) {
    // Errors go to standard error, so that a reader of the printout or of
    // the picture on standard output never takes them for its data.
    if (result.count("in-file") == 0) {
        debug_to(stderr, "ERROR: input file (-i) not specified");
        print_help();
        return 1;
    }
    const std::string in_path = result["in-file"].as<std::string>();
    const bool convert = result.count("out-file") != 0;
    const std::string out_path = convert ? result["out-file"].as<std::string>() : std::string();
    // The text goes beside a picture written to standard output, not into
    // it.
    FILE* const text_stream = convert && filesystem::same_file(out_path.c_str(), STDOUT_FILENO) ? stderr : stdout;
    if (text_stream == stderr) {
        // The libraries' console lines too.
        console_to_stderr();
    }
    if (convert) {
        // Converting a file over itself (or over the profile) would destroy
        // what it reads: refused before anything is read or written.
        std::vector<std::string> inputs{in_path};
        if (result.count("profile") != 0) {
            inputs.push_back(result["profile"].as<std::string>());
        }
        for (const std::string& input : inputs) {
            if (filesystem::same_file(out_path.c_str(), input.c_str())) {
                debug_to(stderr, "ERROR: output file %s is the input file %s", out_path.c_str(), input.c_str());
                return 1;
            }
        }
    }
    // Without an output the pixels are not needed, so a file whose pixel
    // block is cut short still shows its metadata.
    std::optional<image::Image> read;
    try {
        read.emplace(in_path, !convert);
    } catch (const nlohmann::json::exception& e) {
        debug_to(stderr, "ERROR: image file %s: metadata is not JSON: %s", in_path.c_str(), e.what());
        return 1;
    }
    image::Image& input = *read;
    if (!input.metadata.is_null() && !input.metadata.is_object()) {
        debug_to(stderr, "ERROR: image file %s: metadata is not a JSON object", in_path.c_str());
        return 1;
    }

    nlohmann::json printout = input.metadata.is_null() ? nlohmann::json::object() : input.metadata;
    printout[image::metadata::IMG_SIZE] = input.header.data_size;
    printout[image::metadata::IMG_WIDTH] = input.header.width;
    printout[image::metadata::IMG_HEIGHT] = input.header.height;
    printout[image::metadata::IMG_BIT_DEPTH] = input.header.bit_depth;
    printout[image::metadata::IMG_FORMAT] = input.format;
    // A damaged format name may hold bytes that are not UTF-8; they are shown
    // replaced rather than ending the printout.
    const std::string text = printout.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
    // The printout is the run's answer: when it cannot be written (a closed
    // or full standard output), the run has failed and goes no further.
    const int print_error = print_checked(text_stream, text);
    if (print_error != 0) {
        debug_to(stderr, "ERROR: writing the metadata to %s: %s",
                 text_stream == stdout ? "standard output" : "standard error", strerror(print_error));
        return 1;
    }
    if (!convert) {
        return 0;
    }

    // Read here, whole: the option library reads a number as far as it goes
    // and lets a large one wrap around.
    const std::string quality_text = result["quality"].as<std::string>();
    const Number<int> quality = read_number<int>(quality_text, kLowestQuality, kHighestQuality);
    if (!quality) {
        debug_to(stderr, kQualityError, quality_text.c_str(), kLowestQuality, kHighestQuality);
        return 1;
    }
    _writer = std::make_unique<image::JPEGWriter>(quality.value);

    uint64_t width = 0;
    uint64_t height = 0;
    if (result.count("preview-scale") != 0) {
        const std::string scale = result["preview-scale"].as<std::string>();
        if (!fit_preview(scale, input.header.width, input.header.height, width, height)) {
            debug_to(stderr, kPreviewScaleError, scale.c_str(), std::numeric_limits<int>::max());
            return 1;
        }
    }

    std::string profile;
    if (result.count("profile") != 0) {
        const std::string path = result["profile"].as<std::string>();
        // Read whole as a file: a FIFO or a device is refused, not waited on.
        std::string why;
        if (!filesystem::read_regular_file(path.c_str(), profile, &why)) {
            debug_to(stderr, "ERROR: reading correction profile: %s: %s", path.c_str(), why.c_str());
            return 1;
        }
        // A named profile that sets nothing is a mistake (a file cut to
        // nothing, a template never filled in), not "no correction".
        if (profile.find_first_not_of(" \t\r\n") == std::string::npos) {
            debug_to(stderr, "ERROR: correction profile is empty: %s", path.c_str());
            return 1;
        }
        const nlohmann::json parsed = nlohmann::json::parse(profile, nullptr, false);
        if (parsed.is_discarded()) {
            debug_to(stderr, "ERROR: correction profile is not JSON: %s", path.c_str());
            return 1;
        }
        if (!parsed.is_object()) {
            debug_to(stderr, "ERROR: correction profile is not a JSON object: %s", path.c_str());
            return 1;
        }
    }

    const bool raw = result.count("raw-mode") == 1;
    // Temporary files of earlier runs that were killed while they wrote.
    filesystem::remove_stale_temporaries(out_path.c_str(), [text_stream](const char* path, int error) {
        if (error == 0) {
            debug_to(text_stream, "Removed stale temporary file %s", path);
        } else {
            debug_to(stderr, "WARNING: failed to remove stale temporary file %s: %s", path, strerror(error));
        }
    });
    int written = 0;
    if (image::is_bayer_format(input.format)) {
        // The rows go to the encoder as they are demosaiced, so the run
        // holds the mosaic and a band of rows, never a second whole picture.
        const bool resample = width != 0 && height != 0;
        const auto out_width = static_cast<uint32_t>(resample ? width : input.header.width);
        const auto out_height = static_cast<uint32_t>(resample ? height : input.header.height);
        written = _writer->write_rows(out_path, out_width, out_height, [&](const image::RowSink& sink) {
            image::bayer_to_rgb_rows(input, width, height, profile, raw, sink);
        });
    } else {
        // Pixels shorter than their size are named as the mosaics' are, not
        // taken for a format the conversion does not know.
        const uint64_t needed = image::bytes_needed(input);
        const uint64_t held = input.data == nullptr ? 0 : input.header.data_size;
        if (input.header.bit_depth <= 8 && held < needed) {
            debug_to(stderr, "ERROR: image data of %llu bytes is shorter than its geometry needs (%llu)",
                     static_cast<unsigned long long>(held), static_cast<unsigned long long>(needed));
            return 1;
        }
        image::Image output;
        if (image::convert_to_rgb(input, output, width, height, profile, raw) != 0) {
            debug_to(stderr, "ERROR: unsupported image pixel format: %s", input.format.c_str());
            return 1;
        }
        written = _writer->write_file(output, out_path);
    }
    if (written != 0) {
        const int error = errno;
        debug_to(stderr, "ERROR: writing output file: %s: %s", out_path.c_str(),
                 error != 0 ? strerror(error) : "the JPEG encoder failed");
        return 1;
    }
    return 0;
}

}  // namespace orvanta
