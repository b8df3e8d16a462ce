#pragma once

#include <memory>
#include <string>

#include <cxxopts.hpp>

#include "orvanta/application/application.h"
#include "orvanta/cloud_tools/georaster/cloud_referencing.h"
#include "orvanta/cloud_tools/processing/georef_reader.h"
#include "orvanta/cloud_tools/processing/las_writer.h"

namespace orvanta {

// georaster-cli: lidar point files and flight logs to one georeferenced LAS
// point cloud, optionally one point per grid cell. One run on one thread.
class GeorasterCliApplication : public Application {
public:
    GeorasterCliApplication();

    void start(const cxxopts::ParseResult& result) override;

private:
    // Sets the reader's parameters from the configuration and references
    // every point file of the command line into `sink`.
    cloud_tools::ReferencingResult reference_clouds(const cxxopts::ParseResult& result,
                                                    const cloud_tools::ReferencingConfig& config,
                                                    const cloud_tools::PointSink& sink,
                                                    const cloud_tools::FileDone& file_done);
    // Everything but the finalisation of the output; false after a fatal
    // error has been logged. The rasterizer and its temporary file are gone
    // when it returns.
    bool run(const cxxopts::ParseResult& result, std::unique_ptr<las::Writer>& writer);

    cloud_tools::GeorefReader _reader;
    std::string _output;  // the output path, once known
};

}  // namespace orvanta
