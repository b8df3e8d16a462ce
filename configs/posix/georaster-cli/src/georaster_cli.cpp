#include "georaster_cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include "orvanta/cloud_tools/processing/rasterizer.h"
#include "orvanta/console/console.h"
#include "orvanta/containers/text.h"
#include "orvanta/file/file.h"
#include "orvanta/json/json.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta {
namespace {

constexpr double kDegrees = 57.29577951308232;
// The finest grid resolution, metres.
constexpr float kFinestResolution = 0.001f;

std::vector<std::string> list_option(const cxxopts::ParseResult& result, const char* name) {
    return result.count(name) != 0 ? result[name].as<std::vector<std::string>>() : std::vector<std::string>{};
}

// Without -o: a file in the current directory named after the first point
// file, with the extension ".las".
std::string default_output(const std::string& first_lidar_file) {
    return std::filesystem::path(first_lidar_file).filename().replace_extension(".las").string();
}

// Sends the error and critical lines to standard error and the others to
// standard output, or every line to standard error.
class SplitSink final : public spdlog::sinks::sink {
public:
    explicit SplitSink(spdlog::level::level_enum from) : _from(from) {}
    void log(const spdlog::details::log_msg& msg) override { (msg.level >= _from ? *_err : *_out).log(msg); }
    void flush() override {
        _out->flush();
        _err->flush();
    }
    void set_pattern(const std::string& pattern) override {
        _out->set_pattern(pattern);
        _err->set_pattern(pattern);
    }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        _out->set_formatter(formatter->clone());
        _err->set_formatter(std::move(formatter));
    }

private:
    const spdlog::level::level_enum _from;
    std::shared_ptr<spdlog::sinks::sink> _out = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    std::shared_ptr<spdlog::sinks::sink> _err = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
};

// Errors on standard error, so that a script reading the log finds them
// apart; with `all_to_stderr` (the cloud goes to standard output) every line,
// the readers' console lines too.
void route_log(bool all_to_stderr) {
    if (all_to_stderr) {
        console_to_stderr();
    }
    auto sink = std::make_shared<SplitSink>(all_to_stderr ? spdlog::level::trace : spdlog::level::err);
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("", std::move(sink)));
}

}  // namespace

GeorasterCliApplication::GeorasterCliApplication()
    : Application("georaster-cli",
                  "Georeferences recorded lidar points (lidar point files, with the attitude and position\n"
                  "of flight logs or of their own records) and writes them as one LAS 1.2 point cloud,\n"
                  "or with -g as a grid of it. The lidar's mounting and the point filters come from\n"
                  "the configuration (-c).\n",
                  true) {
    _options.add_options()  //
        ("p,pos-data-file",
         "Flight logs (ULG) with the lidar unit's attitude and position: a comma-separated list, or -p again; "
         "the Nth log goes with the Nth point file",
         cxxopts::value<std::vector<std::string>>())  //
        ("l,lidar-data-file",
         "Lidar point files (.olidar), required: a comma-separated list, or -l again",
         cxxopts::value<std::vector<std::string>>())  //
        ("o,output",
         "Path to save output file. If not provided then file is saved in the current directory and first provided "
         "lidar data filename used as a basename",
         cxxopts::value<std::string>()->default_value(""))  //
        ("g,grid-resolution",
         "Grid cell size in metres (at least 0.001): one point per cell, made after referencing. Without it "
         "every referenced point is written, not downsampled",
         cxxopts::value<std::string>())  //
        ("a,align", "Use local NED CRS from given LAS file, only works for WGS84 LAS files",
         cxxopts::value<std::string>())  //
        ("crs-wgs84", "Use local NED CRS projected at given lat,lon,alt in WGS84, overrides --align",
         cxxopts::value<std::string>())  //
        ("c,config", "Configuration file", cxxopts::value<std::string>()->default_value("georaster-cli-config.json"))  //
        ("las-crs", "Set coordinate reference system for output LAS file: ned, ecef, wgs84",
         cxxopts::value<std::string>()->default_value("ned"))  //
        ("lidar-log", "The -p logs are the lidar unit's own, not the autopilot's", cxxopts::value<bool>()->default_value("false"))  //
        ("display-var", "Display cell variances", cxxopts::value<bool>()->default_value("false"));
}

cloud_tools::ReferencingResult GeorasterCliApplication::reference_clouds(const cxxopts::ParseResult& result,
                                                                         const cloud_tools::ReferencingConfig& config,
                                                                         const cloud_tools::PointSink& sink,
                                                                         const cloud_tools::FileDone& file_done) {
    cloud_tools::apply_referencing_config(config, _reader);
    // The flags count whenever they stand on the command line, whatever
    // value they carry.
    return cloud_tools::reference_clouds(_reader, list_option(result, "lidar-data-file"),
                                         list_option(result, "pos-data-file"), result.count("lidar-log") != 0, sink,
                                         file_done);
}

void GeorasterCliApplication::start(const cxxopts::ParseResult& result) {
    route_log(false);
    // Outside `run`, so that the output takes the path only once the run
    // has succeeded.
    std::unique_ptr<las::Writer> writer;
    bool ok = false;
    try {
        ok = run(result, writer);
    } catch (const cxxopts::exceptions::exception&) {
        throw;  // the framework prints the option error in one line
    } catch (const std::exception& e) {
        spdlog::critical("{}", e.what());
    }
    if (ok && writer && !writer->finalize()) {
        spdlog::error(writer->error_text(_output));
        ok = false;
    }
    if (!ok) {
        // A writer given up leaves the output path as it was.
        writer.reset();
        spdlog::default_logger_raw()->flush();
        std::exit(1);
    }
}

bool GeorasterCliApplication::run(const cxxopts::ParseResult& result, std::unique_ptr<las::Writer>& writer) {
    // -l first: without it the option parser's error ends the run before
    // anything is created.
    const std::vector<std::string> lidar_files = result["lidar-data-file"].as<std::vector<std::string>>();
    std::string output = result["output"].as<std::string>();
    if (output.empty() && !lidar_files.empty()) {
        output = default_output(lidar_files.front());
    }
    _output = output;
    // A cloud written to standard output has it to itself, before the first
    // line of the run is printed.
    if (filesystem::same_file(output.c_str(), STDOUT_FILENO)) {
        route_log(true);
    }
    cloud_tools::Rasterizer::remove_stale_files();
    // An output that is one of the inputs would destroy it.
    std::vector<std::string> inputs = lidar_files;
    for (const std::string& log : list_option(result, "pos-data-file")) {
        inputs.push_back(log);
    }
    inputs.push_back(result["config"].as<std::string>());
    if (result.count("align") != 0) {
        inputs.push_back(result["align"].as<std::string>());
    }
    for (const std::string& input : inputs) {
        if (filesystem::same_file(output.c_str(), input.c_str())) {
            spdlog::error("Output file {} is the input file {}", output, input);
            return false;
        }
    }
    // What runs killed while they wrote this output left beside it.
    if (!output.empty()) {
        filesystem::remove_stale_temporaries(output.c_str(), [](const char* path, int error) {
            if (error == 0) {
                spdlog::info("Removed stale temporary file {}", path);
            } else {
                spdlog::warn("Failed to remove stale temporary file {}: {}", path, strerror(error));
            }
        });
    }

    // Read here, whole: the option library takes the number at the start of
    // "0.5x" for a float.
    const bool grid = result.count("grid-resolution") != 0;
    float resolution = 0;
    if (grid) {
        const std::string text = result["grid-resolution"].as<std::string>();
        // Read as a double, so that a number too large for a float is told
        // from one too small for the grid and from no number at all. The
        // largest float's text (3.4028235e+38, as it is printed) lies a
        // little above it and rounds to it: taken, as every number below
        // halfway to the next power of two is.
        const Number<double> number = read_number<double>(text);
        constexpr double kRoundsToLargestFloat = 0x1.ffffffp+127;
        const bool too_large =
            number.error == NumberError::OUT_OF_RANGE || (number && !(number.value < kRoundsToLargestFloat));
        if (too_large) {
            spdlog::critical("Invalid raster resolution provided: {}. Must be at most {} m (-g, --grid-resolution): "
                             "larger than a float holds",
                             text, std::numeric_limits<float>::max());
            return false;
        }
        if (!number || !(number.value > 0)) {
            spdlog::critical("Invalid raster resolution provided: {}. Must be a number > 0 (-g, --grid-resolution)",
                             text);
            return false;
        }
        // Cells are numbered by 32-bit integers: 1 mm cells reach 2147 km
        // from the frame's origin, as far as a ned or ecef cloud, and the
        // cloud's own steps are millimetres.
        if (static_cast<float>(number.value) < kFinestResolution) {
            spdlog::critical("Invalid raster resolution provided: {}. Must be at least {} m (-g, --grid-resolution): "
                             "the grid cannot index finer cells over a flight's reach",
                             text, kFinestResolution);
            return false;
        }
        resolution = static_cast<float>(std::min(number.value, static_cast<double>(std::numeric_limits<float>::max())));
    }

    if (result.count("crs-wgs84") != 0) {
        const std::string text = result["crs-wgs84"].as<std::string>();
        const std::optional<LatLonAlt> origin = cloud_tools::parse_crs_wgs84(text);
        if (!origin) {
            spdlog::critical("Invalid --crs-wgs84 value \"{}\": three numbers lat,lon,alt, latitude -90 to 90 and "
                             "longitude -180 to 180 degrees, altitude in metres",
                             text);
            return false;
        }
        spdlog::info("Using CRS: WGS84 {},{},{} from args", origin->lat * kDegrees, origin->lon * kDegrees,
                     origin->alt);
        _reader.set_crs(cloud_tools::crs_at(*origin));
    } else if (result.count("align") != 0) {
        const std::string path = result["align"].as<std::string>();
        cloud_tools::AlignError error = cloud_tools::AlignError::NONE;
        const std::optional<LatLonAlt> origin = cloud_tools::read_align_reference(path, error);
        if (error == cloud_tools::AlignError::OPEN) {
            spdlog::error("Failed to open {} as a cloud reference", path);
            return false;
        }
        if (error == cloud_tools::AlignError::NOT_WGS84) {
            spdlog::error("{} is not a WGS 84 reference: only a cloud written with --las-crs wgs84 carries its origin",
                          path);
            return false;
        }
        if (!origin) {
            spdlog::error("Failed to read LAS header from reference file");
            return false;
        }
        spdlog::info("Using CRS: WGS84 {},{},{} from {}", origin->lat * kDegrees, origin->lon * kDegrees, origin->alt,
                     path);
        _reader.set_crs(cloud_tools::crs_at(*origin));
    }
    const std::string las_crs = result["las-crs"].as<std::string>();

    // Every configuration error shows here, before a point file or the
    // temporary raster file exists.
    const cloud_tools::ReferencingConfig config =
        cloud_tools::load_referencing_config(json::load_json(result["config"].as<std::string>()));

    // The output is made before any input is read, so that a disk that is
    // full (or a mode that is no mode) is said before the run reads its
    // input for nothing; without a frame given, the frame comes with the
    // first points, before the first record.
    const std::optional<las::Mode> mode = las::parse_mode(las_crs);
    if (!mode) {
        spdlog::error("Unsupported --las-crs: {}", las_crs);
        return false;
    }
    writer = las::Writer::open(output, *mode, _reader.get_crs(), [] { return time_utc_us(); });
    if (!writer) {
        spdlog::error(las::write_error_text(output, errno));
        return false;
    }
    if (writer->error() != 0) {
        spdlog::error(writer->error_text(output));
        return false;
    }
    bool framed = _reader.is_crs_set();
    auto frame_writer = [&]() {
        if (!framed && _reader.is_crs_set()) {
            writer->set_crs(_reader.get_crs());
            framed = true;
        }
    };
    auto to_writer = [&](auto batch) {
        frame_writer();
        if (!writer->add_points(batch)) {
            spdlog::error(writer->error_text(output));
            return false;
        }
        return true;
    };

    // With a grid the referenced points go to the rasterizer, whose cell
    // points then go to the writer. A stop removes its file, held until the
    // rasterizer has removed it (declared first, it goes last).
    filesystem::StopTemporary raster_file;
    std::optional<cloud_tools::Rasterizer> raster;
    if (grid) {
        const bool made = raster_file.make([&]() -> const char* {
            raster.emplace(resolution);
            return raster->tmp_path().c_str();
        });
        if (!made || !raster->ok()) {
            return false;
        }
    }
    // The points of the file in hand that the cloud's coordinates cannot
    // hold (ned and ecef reach about 2147 km from the origin), or the grid's
    // 32-bit cell numbers: in the writer's count, or, for the grid, counted
    // on their way to it.
    uint64_t beyond_cloud = 0;
    uint64_t beyond_grid = 0;
    uint64_t dropped_before_file = 0;
    const auto count_beyond = [&](ConstSlice<lidar::LidarPointCov> batch) {
        for (const lidar::LidarPointCov& p : batch) {
            if (!raster->holds(p.x, p.y)) {
                beyond_grid++;
            } else if (!writer->holds(Eigen::Vector3f(p.x, p.y, p.z))) {
                beyond_cloud++;
            }
        }
    };
    const auto file_done = [&](const std::string& path, uint64_t referenced_here) {
        if (!raster && writer) {
            beyond_cloud = writer->dropped() - dropped_before_file;
            dropped_before_file = writer->dropped();
        }
        const uint64_t beyond = beyond_cloud + beyond_grid;
        const std::string range =
            beyond_grid > 0 ? fmt::format("the grid's cells of {} m reach 2147483647 cells from the origin", resolution)
                            : fmt::format("the LAS file holds 2147 km from the origin at most in --las-crs {}", las_crs);
        beyond_cloud = 0;
        beyond_grid = 0;
        if (beyond == 0) {
            return true;
        }
        if (beyond == referenced_here) {
            spdlog::error("{}: none of its {} points can be stored: they lie outside the coordinate range of the output "
                          "({}); write it with --las-crs wgs84 or in a run of its own",
                          path, referenced_here, range);
            return false;
        }
        spdlog::warn("{}: {} of its {} points left out: outside the coordinate range of the output ({})", path, beyond,
                     referenced_here, range);
        return true;
    };
    const cloud_tools::ReferencingResult referenced = reference_clouds(
        result, config,
        [&](ConstSlice<lidar::LidarPointCov> batch) {
            if (!raster) {
                return to_writer(batch);
            }
            // The output's frame comes with the first batch, so that the
            // points it cannot hold are named with their file.
            frame_writer();
            count_beyond(batch);
            return raster->add_points(batch);
        },
        file_done);
    if (referenced.unusable) {
        spdlog::error("Not written: an input file cannot be used");
        return false;
    }
    if (!referenced.empty_input.empty()) {
        spdlog::error("Not written: an input file has no point in the cloud");
        return false;
    }
    if (referenced.stopped) {
        return false;
    }
    if (referenced.files_read == 0) {
        spdlog::error("No lidar data file could be read");
        return false;
    }
    // An empty result is no result: the earlier output stays, and a script
    // must not take it for this run's.
    if (referenced.referenced == 0) {
        spdlog::error("No point referenced: {}", cloud_tools::no_point_reason(referenced, config));
        return false;
    }
    if (raster) {
        spdlog::info("Rasterizing cloud at resolution {}m", resolution);
        if (!raster->rasterize_cloud([&](ConstSlice<lidar::LidarPoint> batch) { return to_writer(batch); },
                                     result.count("display-var") != 0)) {
            return false;
        }
    }
    if (writer && writer->records() == 0) {
        spdlog::error("No point written: all {} lie outside the coordinate range of the LAS file", writer->dropped());
        return false;
    }
    return true;
}

}  // namespace orvanta
