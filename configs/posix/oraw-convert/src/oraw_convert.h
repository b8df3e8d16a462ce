#pragma once

#include <memory>

#include <cxxopts.hpp>

#include "orvanta/application/application.h"
#include "orvanta/image/jpeg_writer.h"

namespace orvanta {

// Prints a raw image file's metadata and header as JSON and, when an output
// file is named, converts the picture to a JPEG file.
class ORawConvert : public Application {
public:
    ORawConvert();

    void start(const cxxopts::ParseResult& result) override;

    // The program's exit status once start has returned.
    int exit_status() const { return _exit_status; }

private:
    int run(const cxxopts::ParseResult& result);

    std::unique_ptr<image::JPEGWriter> _writer;
    int _exit_status = 0;
};

}  // namespace orvanta
