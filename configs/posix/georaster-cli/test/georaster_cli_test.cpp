// georaster-cli as it is run: on synthetic flights (make_flight.py, built on
// the point file and flight log fixture writers), its outputs read back by the
// LAS 1.2 checker and compared with a computation of the test's own.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orvanta/cloud_tools/processing/test/las_check.h"
#include "orvanta/mathlib/geodesy.h"
#include "support/child_process.h"
#include "support/file_scene.h"
#include "support/temp_dir.h"

namespace {

using Json = nlohmann::json;
using orvanta::LatLonAlt;
using orvanta::test::FileScene;
using orvanta::test::Node;
using orvanta::test::temporaries_under;

constexpr double kLat = 55.75;
constexpr double kLon = 37.61;
constexpr double kAlt = 150.0;
constexpr double kDegrees = 57.29577951308232;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The flight's points as make_flight.py makes them: (x, y, height) on a
// 41 x 41 grid, one every 50 us.
struct Point {
    double x, y, z;
};
std::vector<Point> flight_points(double seconds, double height = 30.0) {
    std::vector<Point> out;
    const int n = static_cast<int>(seconds * 1e6 / 50);
    for (int k = 0; k < n; ++k) {
        out.push_back({(k % 41 - 20) * 0.5, ((k / 41) % 41 - 20) * 0.5, height});
    }
    return out;
}

// Longitude, latitude (degrees) and height of a small north-east-down offset
// from a geodetic origin, by the ellipsoid's radii of curvature: good to far
// below a millimetre within tens of metres.
Point geodetic_of(double lat_deg, double lon_deg, double alt, const Point& ned) {
    const double a = 6378137.0;
    const double e2 = 0.00669437999014;
    const double lat = lat_deg / 57.29577951308232;
    const double w = 1.0 - e2 * std::sin(lat) * std::sin(lat);
    const double m = a * (1.0 - e2) / (w * std::sqrt(w));
    const double n = a / std::sqrt(w);
    const double dlat = ned.x / (m + alt);
    const double dlon = ned.y / ((n + alt) * std::cos(lat));
    const double drop = (ned.x * ned.x / (m + alt) + ned.y * ned.y / (n + alt)) / 2.0;
    return {lon_deg + dlon * 57.29577951308232, lat_deg + dlat * 57.29577951308232, alt - ned.z - drop};
}

class GeorasterCliTest : public orvanta::test::TempDir {
protected:

    void flight(const std::string& options = "") {
        const std::string command =
            std::string(ORVANTA_PYTHON3) + " " + MAKE_FLIGHT + " " + dir + " --seconds 0.2 " + options;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    // Runs the program in the directory; its exit status, its standard
    // output and error in `output`, the error alone in `errors` with the
    // time and level of each line left out.
    int run(const std::string& args, const std::string& before = "") {
        const std::string command = "cd " + dir + " && " + before + "TMPDIR=" + dir + " " + GEORASTER_CLI + " " + args +
                                    " > run.txt 2> errors.txt";
        const int status = std::system(command.c_str());
        const std::string error_text = read_file(dir + "/errors.txt");
        output = read_file(dir + "/run.txt") + error_text;
        errors.clear();
        std::istringstream lines(error_text);
        for (std::string line; std::getline(lines, line);) {
            // "[2026-01-01 10:00:00.000] [error] text"
            const size_t time_end = line.find("] [");
            const size_t level_end = time_end == std::string::npos ? time_end : line.find("] ", time_end + 2);
            errors += (level_end == std::string::npos ? line : line.substr(level_end + 2)) + "\n";
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    Json check(const std::string& name) {
        const orvanta::las::test::Checked checked = orvanta::las::test::las12_check(dir + "/" + name, true);
        EXPECT_EQ(checked.status, 0) << checked.summary.dump();
        return checked.summary;
    }

    bool exists(const std::string& name) const { return std::filesystem::exists(dir + "/" + name); }

    int raster_files() const {
        int n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            n += entry.path().filename().string().rfind("georaster_raster_", 0) == 0;
        }
        return n;
    }

    // No file but the inputs and the run's own output is left behind.
    bool only_inputs_left() const {
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (name != "run.txt" && name != "errors.txt" && name != "georaster-cli-config.json" && name != "bad.json" &&
                name.find("flight") != 0 && name.find("far.") != 0 && name != "other.olidar" && name != "out.las") {
                return false;
            }
        }
        return true;
    }

    std::string output;
    std::string errors;
};

TEST_F(GeorasterCliTest, DirectRunsMatchTheScene) {
    flight();
    const std::vector<Point> points = flight_points(0.2);
    for (const char* mode : {"ned", "wgs84"}) {
        SCOPED_TRACE(mode);
        const std::string out = std::string(mode) + ".las";
        ASSERT_EQ(run("-l flight.olidar -p flight.ulg -o " + out + " --las-crs " + mode), 0) << output;
        EXPECT_NE(output.find("Using flight.ulg as attitude position source (Autopilot ULG file)"), std::string::npos)
            << output;
        EXPECT_NE(output.find("Referenced points: " + std::to_string(points.size())), std::string::npos) << output;
        const Json s = check(out);
        ASSERT_EQ(s["count"], points.size());
        for (size_t i = 0; i < points.size(); ++i) {
            const Json& p = s["points"][i];
            Point want = points[i];
            double tolerance = 0.0006;  // half a millimetre step, and float rounding
            if (std::string(mode) == "wgs84") {
                want = geodetic_of(kLat, kLon, kAlt, points[i]);
                tolerance = 2e-8;  // degrees: 2 mm
            }
            ASSERT_NEAR(p[3].get<double>(), want.x, tolerance) << i;
            ASSERT_NEAR(p[4].get<double>(), want.y, tolerance) << i;
            ASSERT_NEAR(p[5].get<double>(), want.z, 0.0006 + (std::string(mode) == "wgs84" ? 0.002 : 0)) << i;
        }
    }
}

TEST_F(GeorasterCliTest, EachFileTakesItsOwnAttitudeSource) {
    flight();
    std::filesystem::copy(dir + "/flight.olidar", dir + "/flight2.olidar");
    std::filesystem::copy(dir + "/flight.olidar", dir + "/flight3.olidar");
    ASSERT_EQ(run("-l flight.olidar,flight2.olidar -l flight3.olidar -p flight.ulg -o out.las"), 0) << output;
    EXPECT_NE(output.find("Reading point cloud: flight.olidar / flight.ulg"), std::string::npos) << output;
    EXPECT_NE(output.find("Reading point cloud: flight2.olidar\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Using flight2.olidar as attitude position source\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Reading point cloud: flight3.olidar\n"), std::string::npos) << output;
    EXPECT_EQ(check("out.las")["count"], 3 * flight_points(0.2).size());

    // A position file that is no log: no point file is left out, the run
    // ends naming it.
    write("flight-bad.ulg", "not a log");
    ASSERT_EQ(run("-l flight.olidar,flight2.olidar -p flight-bad.ulg -o skip.las"), 1) << output;
    EXPECT_NE(errors.find("Failed to open position file: flight-bad.ulg\n"), std::string::npos) << output;
    EXPECT_FALSE(exists("skip.las"));
}

TEST_F(GeorasterCliTest, ALidarUnitLogIsReadWithLidarLog) {
    flight("--lidar-log --ap-offset 3000");
    for (const char* flag : {"--lidar-log", "--lidar-log=false"}) {
        SCOPED_TRACE(flag);
        ASSERT_EQ(run(std::string("-l flight.olidar -p flight.ulg -o lidar.las ") + flag), 0) << output;
        EXPECT_NE(output.find("Using flight.ulg as attitude position source (LiDAR ULG file)"), std::string::npos)
            << output;
        EXPECT_EQ(check("lidar.las")["count"], flight_points(0.2).size());
    }
}

TEST_F(GeorasterCliTest, AGridAlignedOnAnEarlierCloud) {
    flight();
    ASSERT_EQ(run("-l flight.olidar -o first.las --las-crs wgs84"), 0) << output;
    for (const char* display : {"--display-var", "--display-var=false"}) {
        SCOPED_TRACE(display);
        ASSERT_EQ(run(std::string("-l flight.olidar -g 0.5 -a first.las -o grid.las ") + display), 0) << output;
        const size_t at = output.find("Using CRS: WGS84 ");
        ASSERT_NE(at, std::string::npos) << output;
        double lat = 0, lon = 0, alt = 0;
        char from[256] = {};
        ASSERT_EQ(sscanf(output.c_str() + at, "Using CRS: WGS84 %lf,%lf,%lf from %255s", &lat, &lon, &alt, from), 4);
        EXPECT_NEAR(lat, kLat, 1e-9);
        EXPECT_NEAR(lon, kLon, 1e-9);
        EXPECT_NEAR(alt, kAlt, 1e-3);
        EXPECT_STREQ(from, "first.las");
        EXPECT_NE(output.find("Rasterizing cloud at resolution 0.5m"), std::string::npos) << output;
        EXPECT_NE(output.find("Cell Z axis variance: 0 [m2]"), std::string::npos) << output;
        EXPECT_NE(output.find("Average Z axis variance among all cells: 0 [m2]"), std::string::npos) << output;
        const Json s = check("grid.las");
        EXPECT_EQ(s["count"], 41 * 41) << "one point per occupied cell";
        for (const Json& p : s["points"]) {
            ASSERT_NEAR(p[5].get<double>(), 30.0, 0.0006);
        }
        EXPECT_EQ(raster_files(), 0) << "the raster's temporary file is gone";
    }
}

// A run that references no point fails with one line saying why, whether or
// not the frame was given and with or without a grid; the earlier output
// stays as it was. Of the warnings for points before the first sample only
// the first is printed, and one line counts the others.
TEST_F(GeorasterCliTest, NoPointReferencedIsAFailure) {
    const std::string config = R"({"scf": {"x": 0, "y": 0, "z": 0, "R": [1,0,0,0,1,0,0,0,1]}, "scf-calib": [0,1,0,0])";
    struct Case {
        const char* name;
        const char* flight;  // options of make_flight.py
        std::string keys;    // added to the configuration
        std::string line;
        int too_old_lines;   // "Lidar point timestamp is too old" lines
    };
    const Case cases[] = {
        {"a point file without points", "--seconds 0", "", "No point referenced: the point files hold no points", 0},
        {"every point filtered out by the distance bounds", "", R"(, "min-dist": 100, "max-dist": 1)",
         "No point referenced: of 4000 points read, 4000 outside the distance bounds (min-dist 100 m, max-dist 1 m)",
         0},
        {"a time offset that puts every point before the samples", "", R"(, "time-offset": 5000000000)",
         "No point referenced: of 4000 points read, 4000 before the first attitude-position sample "
         "(\"time-offset\" 5000000000 us)",
         2},
        {"a time offset that puts every point after the samples", "", R"(, "time-offset": -5000000000)",
         "No point referenced: of 4000 points read, 4000 after the last attitude-position sample "
         "(\"time-offset\" -5000000000 us)",
         0},
        {"a point file without attitude records", "--no-samples", "",
         "No point referenced: none of the 4000 points has an attitude-position sample: flight.olidar holds no "
         "attitude-position record",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        flight(c.flight);
        write("bad.json", config + c.keys + "}");
        for (const char* options : {"--crs-wgs84 55.75,37.61,150", "", "-g 0.5"}) {
            SCOPED_TRACE(options);
            write("out.las", "the earlier cloud");
            EXPECT_EQ(run(std::string("-c bad.json -l flight.olidar -o out.las ") + options), 1) << output;
            EXPECT_EQ(errors, c.line + "\n") << output;
            EXPECT_EQ(read("out.las"), "the earlier cloud");
            EXPECT_TRUE(only_inputs_left()) << "no temporary file";
            size_t too_old = 0;
            for (size_t at = output.find("Lidar point timestamp is too old"); at != std::string::npos;
                 at = output.find("Lidar point timestamp is too old", at + 1)) {
                ++too_old;
            }
            EXPECT_EQ(too_old, static_cast<size_t>(c.too_old_lines)) << output;
            if (c.too_old_lines > 0) {
                EXPECT_NE(output.find("Lidar point timestamp is too old: 3999 similar lines not printed"),
                          std::string::npos)
                    << output;
            }
        }
    }
}

// A run that leaves points of a file out says how many and why, in one
// line after the file's count, and goes on: samples missing for a while, a
// time offset that moves part of the points past the last sample. A file
// without such points has no line.
TEST_F(GeorasterCliTest, APartialCloudSaysHowManyPointsWereLeftOutAndWhy) {
    const std::string config = R"({"scf": {"x": 0, "y": 0, "z": 0, "R": [1,0,0,0,1,0,0,0,1]}, "scf-calib": [0,1,0,0])";
    struct Case {
        const char* name;
        const char* flight;   // options of make_flight.py
        const char* options;  // of the run
        std::string keys;     // added to the configuration
        int referenced;
        std::string line;  // empty: none
    };
    const Case cases[] = {
        {"every point referenced", "", "", "", 20000, ""},
        {"samples missing for 0.3 s", "--gap 0.3,0.6", "", "", 13600,
         "flight.olidar: 6400 of 20000 points left out: 6400 in gaps of the attitude-position samples"},
        {"a time offset that moves part of the points past the last sample", "", "", R"(, "time-offset": -500000)",
         10400,
         "flight.olidar: 9600 of 20000 points left out: 9600 after the last attitude-position sample "
         "(\"time-offset\" -500000 us)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        flight(std::string("--seconds 1 ") + c.flight);
        write("run.json", config + c.keys + "}");
        for (const char* grid : {"", " -g 0.5"}) {
            SCOPED_TRACE(grid);
            ASSERT_EQ(run(std::string("-c run.json -l flight.olidar -o out.las ") + c.options + grid), 0) << output;
            EXPECT_NE(output.find("Referenced points: " + std::to_string(c.referenced) + "\n"), std::string::npos)
                << output;
            if (c.line.empty()) {
                EXPECT_EQ(output.find("left out"), std::string::npos) << output;
            } else {
                EXPECT_NE(output.find("[warning] " + c.line + "\n"), std::string::npos) << output;
            }
        }
    }
}

// An input that cannot be used ends the run with status 1 before anything
// is referenced or written: each one named with the reason, wherever it
// stands on the command line.
TEST_F(GeorasterCliTest, AnInputThatCannotBeUsedEndsTheRunNamed) {
    flight();
    write("out.las", "the earlier cloud");
    struct Case {
        const char* name;
        std::string args;
        std::string before;  // of the command
        std::string line;
    };
    const Case cases[] = {
        {"a missing second point file", "-l flight.olidar,missing.olidar", "",
         "Failed to create OLidarRead for: missing.olidar: No such file or directory"},
        {"a directory", "-l flight.olidar -l .", "", "Failed to create OLidarRead for: .: Is a directory"},
        {"a pipe", "-l /dev/stdin,flight.olidar", "cat flight.olidar | ",
         "Failed to create OLidarRead for: /dev/stdin: not a regular file: a point file is read by seeking, which a "
         "pipe or a device cannot do"},
        {"a flight log", "-l flight.olidar,flight.ulg", "",
         "Failed to create OLidarRead for: flight.ulg: not a lidar point file (no \"OLD0\" at its start)"},
        {"a position file that is missing", "-l flight.olidar,flight.olidar -p flight.ulg,missing.ulg", "",
         "Failed to open position file: missing.ulg"},
        {"a position file that is no log", "-l flight.olidar -p georaster-cli-config.json", "",
         "Failed to open position file: georaster-cli-config.json"},
        {"a position file without a point file", "-l flight.olidar -p flight.ulg,flight.ulg", "",
         "Position file flight.ulg has no lidar data file: the i-th -p file belongs to the i-th -l file, and 1 -l "
         "files are given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(run(c.args + " -o out.las", c.before), 1) << output;
        EXPECT_EQ(errors, c.line + "\nNot written: an input file cannot be used\n") << output;
        EXPECT_EQ(output.find("Reading point cloud"), std::string::npos) << output;
        EXPECT_EQ(read("out.las"), "the earlier cloud");
        EXPECT_TRUE(only_inputs_left());
    }
    // A log that cannot be opened says why too.
    ASSERT_EQ(run("-l flight.olidar -p missing.ulg -o out.las"), 1) << output;
    EXPECT_NE(output.find("log_reader: ERROR: opening file: missing.ulg: No such file or directory\n"),
              std::string::npos)
        << output;
}

// A flight that the cloud's coordinates cannot hold (ned and ecef reach
// about 2147 km from the origin) is an input that cannot be used: named,
// status 1, nothing written; in the grid as in the direct cloud.
TEST_F(GeorasterCliTest, AFlightBeyondTheCloudsRangeIsNamed) {
    flight();
    flight("--name far --lon 80");
    write("out.las", "the earlier cloud");
    for (const char* crs : {"ned", "ecef"}) {
        for (const char* grid : {"", " -g 0.5"}) {
            SCOPED_TRACE(std::string(crs) + grid);
            ASSERT_EQ(run(std::string("-l flight.olidar,far.olidar -o out.las --las-crs ") + crs + grid), 1) << output;
            EXPECT_NE(errors.find("far.olidar: none of its 4000 points can be stored: they lie outside the coordinate "
                                  "range of the output (the LAS file holds 2147 km from the origin at most in "
                                  "--las-crs " + std::string(crs) +
                                  "); write it with --las-crs wgs84 or in a run of its own\n"),
                      std::string::npos)
                << output;
            EXPECT_EQ(read("out.las"), "the earlier cloud");
            EXPECT_TRUE(only_inputs_left());
        }
    }
    // A millimetre grid reaches as far, whatever the output holds.
    ASSERT_EQ(run("-l flight.olidar,far.olidar -o out.las --las-crs wgs84 -g 0.001"), 1) << output;
    EXPECT_NE(errors.find("far.olidar: none of its 4000 points can be stored: they lie outside the coordinate range of "
                          "the output (the grid's cells of 0.001 m reach 2147483647 cells from the origin)"),
              std::string::npos)
        << output;
    EXPECT_EQ(read("out.las"), "the earlier cloud");
}

// A replaced cloud keeps who may read it, a name up to the system's limit
// is written, and the log of a run whose standard output or error is closed
// never lands in the cloud.
TEST_F(GeorasterCliTest, AReplacedCloudKeepsItsModeAndTheLogStaysOutOfIt) {
    flight();
    for (const mode_t mode : {mode_t{0600}, mode_t{0640}}) {
        SCOPED_TRACE(mode);
        write("out.las", "the earlier cloud");
        ASSERT_EQ(chmod((dir + "/out.las").c_str(), mode), 0);
        ASSERT_EQ(run("-l flight.olidar -o out.las"), 0) << output;
        struct stat st {};
        ASSERT_EQ(stat((dir + "/out.las").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, mode);
        EXPECT_EQ(check("out.las")["count"], flight_points(0.2).size());
    }
    const std::string long_name = std::string(251, 'c') + ".las";
    write(long_name, "the earlier cloud");
    ASSERT_EQ(run("-l flight.olidar -o " + long_name), 0) << output;
    EXPECT_EQ(check(long_name)["count"], flight_points(0.2).size());
    std::filesystem::remove(dir + "/" + long_name);

    // The frame given, so that the cloud is made before any line is logged
    // about the point file.
    for (const char* closed : {">&- 2> err.txt", "2>&- > log.txt"}) {
        SCOPED_TRACE(closed);
        const std::string command = "cd " + dir + " && " + GEORASTER_CLI +
                                    " -l flight.olidar -o out.las --crs-wgs84 55.75,37.61,150 " + closed;
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(check("out.las")["count"], flight_points(0.2).size());
    }
}

struct OutputCase {
    const char* name;
    std::vector<Node> nodes;  // in the run's directory
    std::string args;         // after -l flight.olidar
    const char* cloud;        // the file or FIFO that gets the cloud; null: none
    const char* refused = nullptr;  // the error line of a refused output
};

// The output path's links are followed and the file they lead to replaced; a
// FIFO or a device is written in place; an output that is one of the inputs
// is refused before anything is written.
TEST_F(GeorasterCliTest, OutputsOfEveryKind) {
    const OutputCase cases[] = {
        {"a link to a cloud in another directory",
         {{Node::DIR, "out"}, {Node::DIR, "real"}, {Node::FILE, "real/cloud.las", "old"},
          {Node::LINK, "out/link.las", "../real/cloud.las"}},
         "-o out/link.las", "real/cloud.las"},
        {"a link to a cloud not made yet", {{Node::DIR, "real"}, {Node::LINK, "link.las", "real/new.las"}},
         "-o link.las", "real/new.las"},
        {"a FIFO", {{Node::FIFO, "pipe"}}, "-o pipe", "pipe"},
        {"a link to a FIFO, with a grid", {{Node::FIFO, "pipe"}, {Node::LINK, "out.las", "pipe"}},
         "-o out.las -g 0.5 --las-crs wgs84", "pipe"},
        {"a character device", {{Node::DEVICE, "null"}}, "-o null", nullptr},
        {"the point file itself", {}, "-o flight.olidar", nullptr,
         "Output file flight.olidar is the input file flight.olidar"},
        {"a link to the flight log", {{Node::LINK, "out.las", "flight.ulg"}}, "-p flight.ulg -o out.las", nullptr,
         "Output file out.las is the input file flight.ulg"},
        {"a hard link to the configuration", {{Node::HARD_LINK, "out.las", "georaster-cli-config.json"}},
         "-o out.las --crs-wgs84 55.75,37.61,150", nullptr,
         "Output file out.las is the input file georaster-cli-config.json"},
        {"the reference of -a", {{Node::LINK, "ref.las", "reference.las"}}, "-a reference.las -o ref.las", nullptr,
         "Output file ref.las is the input file reference.las"},
    };
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
        flight();
        ASSERT_EQ(run("-l flight.olidar -o reference.las --las-crs wgs84"), 0) << output;
        FileScene scene(dir);
        if (!scene.build_case(c.nodes, c.name)) {
            continue;
        }
        const std::map<std::string, std::string> links = scene.link_texts();
        const std::map<std::string, std::string> inputs = {
            {"flight.olidar", read("flight.olidar")},
            {"flight.ulg", read("flight.ulg")},
            {"georaster-cli-config.json", read("georaster-cli-config.json")},
            {"reference.las", read("reference.las")}};
        const int status = run("-l flight.olidar " + c.args);
        for (const auto& [name, content] : inputs) {
            EXPECT_EQ(read(name), content) << name << " stays as it was";
        }
        EXPECT_EQ(scene.link_texts(), links) << "the links stay the same links";
        EXPECT_TRUE(temporaries_under(dir).empty());
        if (c.refused != nullptr) {
            EXPECT_EQ(status, 1) << output;
            EXPECT_EQ(errors, std::string(c.refused) + "\n") << output;
            EXPECT_EQ(output.find("Reading point cloud"), std::string::npos) << output;
            continue;
        }
        ASSERT_EQ(status, 0) << output;
        EXPECT_EQ(errors, "");
        struct stat st {};
        if (c.cloud == nullptr) {
            ASSERT_EQ(stat(at("null").c_str(), &st), 0);
            EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device stays a device";
            continue;
        }
        ASSERT_EQ(stat(at(c.cloud).c_str(), &st), 0);
        std::string cloud = c.cloud;
        if (S_ISFIFO(st.st_mode)) {
            write("from_pipe.las", scene.fifo_bytes(c.cloud));
            cloud = "from_pipe.las";
        }
        const Json summary = check(cloud);
        ASSERT_TRUE(summary.contains("count")) << summary.dump();
        EXPECT_EQ(summary["count"], c.args.find("-g") != std::string::npos ? 41 * 41 : flight_points(0.2).size());
    }
}

// A cloud written to standard output (a pipe) has it to itself: every log
// line goes to standard error, the flight log reader's and those of a stale
// temporary file removed before the run included.
TEST_F(GeorasterCliTest, ACloudOnStandardOutputHasItToItself) {
    flight();
    flight("--lidar-log --name lidar");
    struct StdoutCase {
        const char* args;
        const char* log_line;  // a line the run must have printed, on standard error
    };
    const StdoutCase kCases[] = {
        {"-l flight.olidar -o /proc/self/fd/1", "Referenced points: 4000"},
        {"-l flight.olidar -p flight.ulg -o /dev/stdout --las-crs wgs84", "log_reader: topic map 0 -> "},
        {"-l lidar.olidar -p lidar.ulg --lidar-log -o /dev/stdout", "end of file: lidar.ulg"},
        {"-l flight.olidar -p flight.ulg -g 0.5 -o /dev/stdout", "Rasterizing cloud"},
    };
    for (const StdoutCase& c : kCases) {
        SCOPED_TRACE(c.args);
        // A raster file a killed run left behind: its removal is said too.
        write("georaster_raster_Abc123", "");
        const std::string command = "cd " + dir + " && TMPDIR=" + dir + " " + GEORASTER_CLI + " " + c.args +
                                    " 2> log.txt | cat > cloud.las";
        ASSERT_EQ(std::system(command.c_str()), 0) << read("log.txt");
        const std::string cloud = read("cloud.las");
        EXPECT_EQ(cloud.substr(0, 4), "LASF");
        EXPECT_NE(read("log.txt").find(c.log_line), std::string::npos) << read("log.txt");
        EXPECT_NE(read("log.txt").find("Removed stale raster tmp file"), std::string::npos) << read("log.txt");
        const Json summary = check("cloud.las");
        EXPECT_EQ(summary["count"], std::string(c.args).find("-g") != std::string::npos ? 41 * 41 : 4000)
            << summary.dump();
    }
}

// A flight across the antimeridian keeps every point in wgs84: longitudes
// continue beyond 180 degrees. Each position is the one converted through
// ECEF to the file's resolution.
TEST_F(GeorasterCliTest, AFlightAcrossTheAntimeridianKeepsEveryPoint) {
    const double lon = 179.99995;
    flight("--seconds 1 --lon 179.99995");
    ASSERT_EQ(run("-l flight.olidar -o across.las --las-crs wgs84"), 0) << output;
    EXPECT_EQ(output.find("Dropped"), std::string::npos) << output;
    const Json s = check("across.las");
    const std::vector<Point> points = flight_points(1.0);
    ASSERT_EQ(s["count"], points.size());
    const double resolution = s["scale"][0].get<double>();
    EXPECT_EQ(resolution, 1e-9);
    EXPECT_GT(s["bounds"]["max"][0].get<double>(), 180.0);
    EXPECT_LT(s["bounds"]["min"][0].get<double>(), 180.0);
    const LatLonAlt origin{kLat / kDegrees, lon / kDegrees, static_cast<float>(kAlt)};
    const Eigen::Vector3d o = orvanta::mathlib::lla2ecef_wgs84(origin);
    const Eigen::Matrix3d r = orvanta::mathlib::ned2ecef_rot(origin);
    for (size_t i = 0; i < points.size(); ++i) {
        const Eigen::Vector3d want =
            orvanta::mathlib::ecef2lla_closed_form_double(o + r * Eigen::Vector3d(points[i].x, points[i].y, points[i].z));
        double want_lon = want.y() * kDegrees;
        want_lon += want_lon < 0 ? 360.0 : 0.0;
        const Json& p = s["points"][i];
        ASSERT_NEAR(p[3].get<double>(), want_lon, resolution) << i;
        ASSERT_NEAR(p[4].get<double>(), want.x() * kDegrees, resolution) << i;
        ASSERT_NEAR(p[5].get<double>(), want.z(), 0.0006) << i;
    }
}

// A flight merged with one 2.75 degrees east widens the wgs84 scale to 1e-8
// degree once the far points come: every point of the first flight (110 000,
// in pulses of three echoes: more records than two of the writer's 1 MiB
// buffers hold) lands where the flight written alone puts it, with the same
// height and return fields, in a file and on standard output alike.
TEST_F(GeorasterCliTest, AFarFlightMergedInKeepsEveryPointOfTheFirst) {
    flight("--seconds 5.5 --returns 3");
    flight("--name far --lon 40.36");
    ASSERT_EQ(run("-l flight.olidar -o alone.las --las-crs wgs84"), 0) << output;
    ASSERT_EQ(run("-l flight.olidar,far.olidar -o merged.las --las-crs wgs84"), 0) << output;
    EXPECT_NE(output.find("stored in steps of 1e-08 degrees"), std::string::npos) << output;
    const std::string piped = "cd " + dir + " && TMPDIR=" + dir + " " + GEORASTER_CLI +
                              " -l flight.olidar,far.olidar -o /proc/self/fd/1 --las-crs wgs84 2> log.txt | cat > "
                              "piped.las";
    ASSERT_EQ(std::system(piped.c_str()), 0) << read("log.txt");

    for (const char* name : {"merged.las", "piped.las"}) {
        SCOPED_TRACE(name);
        const auto checked = orvanta::las::test::las12_check(dir + "/" + name);
        EXPECT_EQ(checked.status, 0) << checked.summary.dump();
        const auto alone = orvanta::las::test::read_las_records(dir + "/alone.las");
        const auto merged = orvanta::las::test::read_las_records(dir + "/" + name);
        ASSERT_EQ(alone.xyz.size(), flight_points(5.5).size());
        ASSERT_EQ(merged.xyz.size(), alone.xyz.size() + flight_points(0.2).size());
        EXPECT_EQ(merged.scale[0], 1e-8);
        size_t first = 0;
        EXPECT_EQ(orvanta::las::test::moved_records(alone, merged, first), 0u) << "from record " << first;
    }
    // The same file but for the creation date, which a run over midnight
    // would change.
    std::string merged = read("merged.las");
    std::string piped_cloud = read("piped.las");
    ASSERT_EQ(merged.size(), piped_cloud.size());
    merged.replace(90, 4, 4, '\0');
    piped_cloud.replace(90, 4, 4, '\0');
    EXPECT_TRUE(merged == piped_cloud);
}

TEST_F(GeorasterCliTest, WithoutAnOutputTheFileIsNamedAfterTheFirstPointFile) {
    flight();
    ASSERT_EQ(run("-l flight.olidar"), 0) << output;
    EXPECT_EQ(check("flight.las")["count"], flight_points(0.2).size());
}

std::string bad_resolution(const std::string& text) {
    return "Invalid raster resolution provided: " + text + ". Must be a number > 0 (-g, --grid-resolution)";
}

TEST_F(GeorasterCliTest, OptionsThatEndTheRun) {
    flight();
    ASSERT_EQ(run("-l flight.olidar -o flight-ned.las --las-crs ned"), 0) << output;
    struct Case {
        const char* name;
        std::string args;
        std::string line;
    };
    const Case cases[] = {
        {"-g 0", "-l flight.olidar -o out.las -g 0", bad_resolution("0")},
        {"-g -2", "-l flight.olidar -o out.las -g -2", bad_resolution("-2")},
        {"-g -1", "-l flight.olidar -o out.las -g -1", bad_resolution("-1")},
        // The option library would take the number at the start of these.
        {"-g 0.5x", "-l flight.olidar -o out.las -g 0.5x", bad_resolution("0.5x")},
        {"-g 1,5", "-l flight.olidar -o out.las -g 1,5", bad_resolution("1,5")},
        {"-g nan", "-l flight.olidar -o out.las -g nan", bad_resolution("nan")},
        // Cells the grid's numbers cannot reach over a flight.
        {"-g 1e-9", "-l flight.olidar -o out.las -g 1e-9",
         "Invalid raster resolution provided: 1e-9. Must be at least 0.001 m (-g, --grid-resolution): the grid "
         "cannot index finer cells over a flight's reach"},
        {"-g 0.0009", "-l flight.olidar -o out.las -g 0.0009",
         "Invalid raster resolution provided: 0.0009. Must be at least 0.001 m"},
        {"-g 1e-50", "-l flight.olidar -o out.las -g 1e-50",
         "Invalid raster resolution provided: 1e-50. Must be at least 0.001 m"},
        {"-g 1e300", "-l flight.olidar -o out.las -g 1e300",
         "Invalid raster resolution provided: 1e300. Must be at most 3.4028235e+38 m (-g, --grid-resolution): larger "
         "than a float holds"},
        // The largest float's text is taken (below); the next one is not.
        {"-g 3.4028236e+38", "-l flight.olidar -o out.las -g 3.4028236e+38",
         "Invalid raster resolution provided: 3.4028236e+38. Must be at most 3.4028235e+38 m"},
        {"no -l", "-o out.las", "lidar-data-file"},
        {"an unknown option", "-l flight.olidar --colour red",
         "Option \u2018colour\u2019 does not exist (georaster-cli --help lists the options)"},
        {"two numbers", "-l flight.olidar -o out.las --crs-wgs84 55.75,37.61", "--crs-wgs84"},
        {"off the globe", "-l flight.olidar -o out.las --crs-wgs84 95,37.61,1", "--crs-wgs84"},
        {"numbers with trailing text", "-l flight.olidar -o out.las --crs-wgs84 25.1x,55.3y,10z",
         "Invalid --crs-wgs84 value \"25.1x,55.3y,10z\": three numbers lat,lon,alt, latitude -90 to 90 and "
         "longitude -180 to 180 degrees, altitude in metres"},
        {"a number with two points", "-l flight.olidar -o out.las --crs-wgs84 25.1.5,55.3,10",
         "Invalid --crs-wgs84 value \"25.1.5,55.3,10\""},
        {"an unsupported --las-crs with a frame",
         "-l flight.olidar -o out.las --crs-wgs84 55.75,37.61,150 --las-crs NED", "Unsupported --las-crs: NED"},
        // Found before any input is read, frame or none.
        {"an unsupported --las-crs without a frame", "-l flight.olidar -o out.las --las-crs utm",
         "Unsupported --las-crs: utm"},
        {"a reference that cannot be opened", "-l flight.olidar -o out.las -a missing.las",
         "Failed to open missing.las as a cloud reference"},
        {"a reference that is no LAS file", "-l flight.olidar -o out.las -a flight.ulg",
         "Failed to read LAS header from reference file"},
        {"a LAS reference that is no wgs84 cloud", "-l flight.olidar -o out.las -a flight-ned.las",
         "flight-ned.las is not a WGS 84 reference: only a cloud written with --las-crs wgs84 carries its origin"},
        {"no point file could be read", "-l other.olidar -o out.las",
         "Failed to create OLidarRead for: other.olidar: No such file or directory"},
        {"an output that cannot be written", "-l flight.olidar -o no/such/dir/out.las",
         "ERROR writing LAS file no/such/dir/out.las: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.args), 1) << output;
        EXPECT_NE(output.find(c.line), std::string::npos) << output;
        EXPECT_EQ(output.find("Reading point cloud"), std::string::npos) << "no input is read\n" << output;
        EXPECT_FALSE(exists("out.las"));
        EXPECT_TRUE(only_inputs_left()) << "no output and no temporary file";
    }

    // --crs-wgs84 overrides --align, whose file is then not even opened; the
    // blanks around the numbers are skipped.
    ASSERT_EQ(run("-l flight.olidar -o out.las -a missing.las --crs-wgs84 '55.75, 37.61 ,150'"), 0) << output;
    EXPECT_NE(output.find("Using CRS: WGS84 55.75,37.61,150 from args"), std::string::npos) << output;

    // The largest resolution, as the help and the refusal print it: one cell.
    ASSERT_EQ(run("-l flight.olidar -o grid.las -g 3.4028235e+38"), 0) << output;
    EXPECT_NE(output.find("Rasterizing cloud at resolution 3.4028235e+38m"), std::string::npos) << output;
    EXPECT_EQ(check("grid.las")["count"], 1);
}

// Of two point files, one none of whose points reaches the cloud (its log is
// of another hour) ends the run with status 1, named with why, instead of a
// cloud of the other; the earlier output stays.
TEST_F(GeorasterCliTest, AnInputWithoutAPointInTheCloudEndsTheRunNamed) {
    flight("--seconds 1 --name a --log-shift 3600000000");
    flight("--seconds 1 --name b");
    write("out.las", "the earlier cloud");
    EXPECT_EQ(run("-l a.olidar,b.olidar -p a.ulg,b.ulg -o out.las"), 1) << output;
    EXPECT_EQ(errors,
              "a.olidar: none of its 20000 points is in the cloud: 20000 before the first attitude-position sample "
              "(\"time-offset\" 0 us)\nNot written: an input file has no point in the cloud\n")
        << output;
    EXPECT_EQ(read("out.las"), "the earlier cloud");
    // The other way round, after a cloud of the first.
    EXPECT_EQ(run("-l b.olidar,a.olidar -p b.ulg,a.ulg -o out.las -g 0.5"), 1) << output;
    EXPECT_NE(errors.find("a.olidar: none of its 20000 points is in the cloud"), std::string::npos) << output;
    EXPECT_EQ(read("out.las"), "the earlier cloud");
}

// An output disk that is full is said as such (the first write's reason),
// and the run stops there before it reads any input, not after reading it
// for nothing: with a frame given, without one (the frame comes with the
// first points, the file before them) and with a grid. The disk is a full
// tmpfs in a mount namespace of the test's own.
TEST_F(GeorasterCliTest, AFullOutputDiskIsNamedAndStopsTheRun) {
    flight("--seconds 2");
    ASSERT_EQ(mkdir(at("small").c_str(), 0700), 0);
    for (const char* options : {"--crs-wgs84 55.75,37.61,150 --las-crs wgs84", "", "-g 0.5"}) {
        SCOPED_TRACE(options);
        const std::string script = "mount -t tmpfs -o size=16k tmpfs " + at("small") +
                                   " || exit 77; dd if=/dev/zero of=" + at("small/filler") +
                                   " bs=1k count=64 2> /dev/null; " + GEORASTER_CLI + " -l flight.olidar -o " +
                                   at("small/out.las") + " " + options + " > " + at("run.txt") + " 2> " +
                                   at("errors.txt") + "; echo $? > " + at("status.txt");
        const std::string command = "cd " + dir + " && unshare --user --map-root-user --mount sh -c '" + script + "'";
        const int status = std::system(command.c_str());
        if (!WIFEXITED(status) || WEXITSTATUS(status) == 77 || !exists("status.txt")) {
            GTEST_SKIP() << "no mount namespace with a tmpfs here: " << command;
        }
        const std::string log = read("run.txt");
        const std::string errors_text = read("errors.txt");
        EXPECT_EQ(read("status.txt"), "1\n");
        EXPECT_NE(errors_text.find("ERROR writing LAS file " + at("small/out.las") + ": No space left on device"),
                  std::string::npos)
            << errors_text;
        EXPECT_EQ(log.find("Reading point cloud"), std::string::npos) << "no input is read\n" << log;
    }
}

// A flight log that ends inside a record (its disk filled, its vehicle was
// killed) gives its records up to that one, and its end is said once: no
// second line, no read after the file is closed.
TEST_F(GeorasterCliTest, ACutFlightLogIsSaidOnce) {
    flight("--seconds 1");
    const std::string log = read("flight.ulg");
    // The samples' records, 181 bytes each, follow the header; the cut falls
    // into the 50th.
    const size_t record = log.find(std::string("\x3e"
                                               "D",
                                               2)) +
                          50 * 181;
    struct Cut {
        size_t present;
        std::string said;
    };
    for (const Cut& c :
         {Cut{50, "(50 of its 181 bytes)"}, Cut{2, "(2 of its 4 header bytes)"}, Cut{1, "(1 of its 4 header bytes)"}}) {
        SCOPED_TRACE(c.said);
        write("cut.ulg", log.substr(0, record + c.present));
        ASSERT_EQ(run("-l flight.olidar -p cut.ulg -o out.las"), 0) << output;
        const std::string line =
            "log_reader: end of file inside the record at offset " + std::to_string(record) + " " + c.said;
        const size_t at = output.find(line);
        EXPECT_NE(at, std::string::npos) << output;
        EXPECT_EQ(output.find("end of file", at + line.size()), std::string::npos) << "said once\n" << output;
        EXPECT_EQ(output.find("log_reader: end of file: "), std::string::npos) << output;
        EXPECT_EQ(output.find("ERROR"), std::string::npos) << output;
        EXPECT_NE(output.find("after the last attitude-position sample"), std::string::npos) << output;
    }
}

// The inputs are looked at before the run reads them: what a flight log
// holds before its first sample (its topics, damage there) is said once, by
// the run, not again for the look.
TEST_F(GeorasterCliTest, WhatAFlightLogHoldsBeforeItsFirstSampleIsSaidOnce) {
    flight("--seconds 1");
    flight("--seconds 1 --lidar-log --name lidar");
    const auto count = [](const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            n++;
        }
        return n;
    };
    struct LogCase {
        const char* log;
        const char* args;
    };
    for (const LogCase& c : {LogCase{"flight.ulg", "-l flight.olidar -p damaged.ulg -o out.las"},
                             LogCase{"lidar.ulg", "-l lidar.olidar -p damaged.ulg --lidar-log -o out.las"}}) {
        SCOPED_TRACE(c.log);
        // Three bytes of zeros between the version bytes and the topic map.
        std::string log = read(c.log);
        log.insert(4, std::string(3, '\0'));
        write("damaged.ulg", log);
        ASSERT_EQ(run(c.args), 0) << output;
        EXPECT_EQ(count(output, "log_reader: wrong sync byte: 0x00 at offset 4, 3 bytes skipped: damaged.ulg"), 1u)
            << output;
        EXPECT_EQ(count(output, "log_reader: topic map 0 -> "), 1u) << output;
        EXPECT_EQ(count(output, "log_reader: end of file: damaged.ulg"), 1u) << output;
    }
}

TEST_F(GeorasterCliTest, ConfigurationErrorsComeBeforeAnyPointFile) {
    flight();
    const std::string scf = R"("scf": {"x": 0, "y": 0, "z": 0, "R": [1,0,0,0,1,0,0,0,1]})";
    struct Case {
        std::string config;
        std::string line;
    };
    const Case cases[] = {
        {R"({"scf-calib": [0,1,0,0]})", "Failed to find JSON key scf"},
        {"{" + scf + "}", "Failed to find JSON key scf-calib"},
        {R"({"scf": {"x": 0, "y": 0, "z": 0}, "scf-calib": [0,1,0,0]})", "Failed to find JSON key R"},
        {R"({"scf": {"y": 0, "z": 0, "R": [1,0,0,0,1,0,0,0,1]}, "scf-calib": [0,1,0,0]})", "missing \"x\" field"},
        {"{" + scf + R"(, "scf-calib": 3})", "scf-calib node is not an array"},
        {"{" + scf + R"(, "scf-calib": [0,1,0]})",
         "Number of scf-calib elements is not 4. Should be angle, and vector of axes"},
        {"{" + scf + R"(, "scf-calib": [0,1,"0",0]})", "Failed to parse scf-calib node. Error: "},
        {R"({"scf": {"x": 0, "y": 0, "z": 0, "R": 1}, "scf-calib": [0,1,0,0]})", "Rotation matrix is not an array!"},
        {R"({"scf": {"x": 0, "y": 0, "z": 0, "R": [1,0,0,0,1,0,0,0]}, "scf-calib": [0,1,0,0]})",
         "Rotation matrix contains 8 elements. Must be 9"},
        {R"({"scf": {"x": 0, "y": 0, "z": 0, "R": [1,0,0,0,true,0,0,0,1]}, "scf-calib": [0,1,0,0]})",
         "Failed to parse rotation matrix entry. Error: "},
        // Beyond a float's range: refused, not converted into undefined values.
        {R"({"scf": {"x": 0, "y": 0, "z": 0, "R": [1,0,0,0,1e300,0,0,0,1]}, "scf-calib": [0,1,0,0]})",
         "Failed to parse rotation matrix entry. Error: value 1e+300 is out of range"},
        {"{" + scf + R"(, "scf-calib": [-1e39,1,0,0]})", "Failed to parse scf-calib node. Error: value -1e+39 is out of range"},
        {"{" + scf + R"(, "scf-calib": [0,1,0,0], "time-offset": "5"})",
         "Failed to parse node time-offset. Error: type must be number, but is string\n"},
        {"{" + scf + R"(, "scf-calib": [0,1,0,0], "max-dist": "far"})", "Failed to parse node max-dist. Error: "},
        // Offsets that no clock's time stamps could be moved by.
        {"{" + scf + R"(, "scf-calib": [0,1,0,0], "time-offset": -9223372036854775808})",
         "Failed to parse node time-offset. Error: value -9223372036854775808 is out of range "
         "[-4611686018427387904, 4611686018427387904]"},
        {"{" + scf + R"(, "scf-calib": [0,1,0,0], "time-offset": 9223372036854775807})",
         "Failed to parse node time-offset. Error: value 9223372036854775807 is out of range"},
        {"{" + scf + R"(, "scf-calib": [0,1,0,0], "time-offset": -4611686018427387905})",
         "Failed to parse node time-offset. Error: value -4611686018427387905 is out of range"},
        {"{" + scf + R"(, "scf-calib": [0,1,0,0], "time-offset": 4611686018427387905})",
         "Failed to parse node time-offset. Error: value 4611686018427387905 is out of range"},
        // A whole number of microseconds: 1.5 is not taken as 1.
        {"{" + scf + R"(, "scf-calib": [0,1,0,0], "time-offset": 1.5})",
         "Failed to parse node time-offset. Error: value 1.5 is not a whole number in "
         "[-4611686018427387904, 4611686018427387904]"},
        {"{" + scf, "Failed to parse json file bad.json"},
        // Matrices and axes that would give a plausible but wrong cloud.
        {R"({"scf": {"x": 0, "y": 0, "z": 0, "R": [0,0,0,0,0,0,0,0,0]}, "scf-calib": [0,1,0,0]})",
         "Rotation matrix \"R\" of \"scf\" is not a rotation: its rows must be orthogonal unit vectors and its "
         "determinant 1 (R R^T differs from the identity by up to 1, the determinant is 0)"},
        {R"({"scf": {"x": 0, "y": 0, "z": 0, "R": [2,0,0,0,1,0,0,0,1]}, "scf-calib": [0,1,0,0]})",
         "Rotation matrix \"R\" of \"scf\" is not a rotation"},
        {R"({"scf": {"x": 0, "y": 0, "z": 0, "R": [-1,0,0,0,1,0,0,0,1]}, "scf-calib": [0,1,0,0]})",
         "Rotation matrix \"R\" of \"scf\" is not a rotation: its rows must be orthogonal unit vectors and its "
         "determinant 1 (R R^T differs from the identity by up to 0, the determinant is -1)"},
        {R"({"scf": {"x": 0, "y": 0, "z": 0, "R": [1,0,0,0,0.99,0,0,0,1]}, "scf-calib": [0,1,0,0]})",
         "Rotation matrix \"R\" of \"scf\" is not a rotation"},
        {"{" + scf + R"(, "scf-calib": [1.5,0,0,0]})",
         "scf-calib axis is zero: [angle, x, y, z] needs the axis the calibration turns about"},
        {"{" + scf + R"(, "scf-calib": [0,0,0,0]})", "scf-calib axis is zero"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        write("bad.json", c.config);
        EXPECT_EQ(run("-c bad.json -l flight.olidar -o out.las --crs-wgs84 55.75,37.61,150 -g 1"), 1) << output;
        EXPECT_NE(output.find(c.line), std::string::npos) << output;
        EXPECT_EQ(output.find("Reading point cloud"), std::string::npos) << output;
        EXPECT_TRUE(only_inputs_left()) << "no output and no temporary file";
    }
    EXPECT_EQ(run("-c missing.json -l flight.olidar -o out.las"), 1);
    EXPECT_NE(output.find("Failed to open json file missing.json"), std::string::npos) << output;
}

// Records and their pulses as make_flight.py --returns gives them: point k
// is return k % n + 1 of a pulse of n (fewer for the last pulse).
TEST_F(GeorasterCliTest, AMultiReturnLidarGivesValidReturnFields) {
    flight("--returns 3");
    const size_t n = flight_points(0.2).size();
    ASSERT_EQ(run("-l flight.olidar -o direct.las"), 0) << output;
    const Json direct = check("direct.las");
    ASSERT_EQ(direct["count"], n);
    Json by_return = Json::array({0, 0, 0, 0, 0});
    for (size_t k = 0; k < n; ++k) {
        const size_t first = k - k % 3;
        const size_t returns = std::min<size_t>(3, n - first);
        ASSERT_EQ(direct["points"][k][7], k % 3 + 1) << k;
        ASSERT_EQ(direct["points"][k][8], returns) << k;
        by_return[k % 3] = by_return[k % 3].get<int>() + 1;
    }
    EXPECT_EQ(direct["by_return"], by_return);

    // A grid cell is one return of one.
    ASSERT_EQ(run("-l flight.olidar -g 0.5 -o grid.las"), 0) << output;
    const Json grid = check("grid.las");
    ASSERT_EQ(grid["count"], 41 * 41);
    for (const Json& p : grid["points"]) {
        ASSERT_EQ(p[7], 1);
        ASSERT_EQ(p[8], 1);
    }
    EXPECT_EQ(grid["by_return"], Json::array({41 * 41, 0, 0, 0, 0}));
}

// Every grid position is seen 7 or 8 times at one height: each cell's
// variance is exactly 0.
TEST_F(GeorasterCliTest, CellVariancesOnFlatGroundAreZero) {
    flight("--seconds 0.6 --height 30.1");
    ASSERT_EQ(run("-l flight.olidar -g 0.5 -o grid.las --display-var"), 0) << output;
    const std::string prefix = "Cell Z axis variance: ";
    size_t lines = 0;
    for (size_t at = output.find(prefix); at != std::string::npos; at = output.find(prefix, at + 1)) {
        const double variance = std::stod(output.substr(at + prefix.size()));
        EXPECT_EQ(variance, 0.0) << output.substr(at, 60);
        ++lines;
    }
    EXPECT_EQ(lines, 17u) << "every 100th of 1681 cells";
    EXPECT_NE(output.find("Average Z axis variance among all cells: 0 [m2]"), std::string::npos) << output;
}

// The output takes the path only when complete; the raster files of
// killed runs are removed at the start of a run, with or without a grid.
TEST_F(GeorasterCliTest, NoHalfWrittenOutputAndNoStaleRasterFiles) {
    flight();
    write("georaster_raster_k1LLed", "the grid of a killed run");
    write("out.las", "the earlier cloud");
    ASSERT_EQ(run("-l flight.olidar -o out.las --las-crs utm"), 1) << output;
    EXPECT_EQ(read("out.las"), "the earlier cloud") << "a failed run leaves the earlier output";
    EXPECT_FALSE(exists("georaster_raster_k1LLed"));
    EXPECT_NE(output.find("Removed stale raster tmp file " + dir + "/georaster_raster_k1LLed"), std::string::npos)
        << output;

    // A run whose writes fail at the file size limit of 40 KB (the cloud is
    // 80 KB): the earlier file stays, and the error names the file and why.
    ASSERT_EQ(run("-l flight.olidar -o out.las", "ulimit -f 40 && "), 1) << output;
    EXPECT_EQ(errors, "ERROR writing LAS file out.las: File too large\n") << output;
    EXPECT_EQ(read("out.las"), "the earlier cloud");
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        EXPECT_NE(entry.path().filename().string().rfind(".out.las.", 0), 0u) << entry.path();
    }

    ASSERT_EQ(run("-l flight.olidar -o out.las"), 0) << output;
    EXPECT_EQ(check("out.las")["count"], flight_points(0.2).size());
}

// A run killed with SIGKILL while it writes its points leaves the earlier
// output whole; the next run removes what the killed one left beside it.
TEST_F(GeorasterCliTest, ARunKilledWhileItWritesKeepsTheEarlierOutput) {
    flight("--seconds 3");
    write("out.las", "the earlier cloud");
    // Points are being written once the file beside the output holds more
    // than its header and geographic records.
    const auto beside = [&] {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (entry.path().filename().string().rfind(".out.las.", 0) == 0) {
                out.push_back(entry.path().string());
            }
        }
        return out;
    };
    const auto writing = [&] {
        for (const std::string& path : beside()) {
            std::error_code error;
            if (std::filesystem::file_size(path, error) > 100000 && !error) {
                return true;
            }
        }
        return false;
    };
    const std::string command = "cd " + dir + " && TMPDIR=" + dir + " exec " + GEORASTER_CLI +
                                " -l flight.olidar -o out.las 2>&1";
    // A run that wrote its points and ended before it was seen writing them
    // (a loaded machine holds the watcher off) is tried again over the
    // earlier cloud.
    bool killed = false;
    for (int attempt = 0; attempt < 5 && !killed; ++attempt) {
        killed = orvanta::test::kill_when({"/bin/sh", "-c", command}, at("killed.txt"), writing);
        if (!killed) {
            write("out.las", "the earlier cloud");
        }
    }
    ASSERT_TRUE(killed) << "the run ended or wrote no points: " << read("killed.txt");
    EXPECT_EQ(read("out.las"), "the earlier cloud");
    const std::vector<std::string> left = beside();
    ASSERT_EQ(left.size(), 1u);

    ASSERT_EQ(run("-l flight.olidar -o out.las"), 0) << output;
    // Named as the output was: relative to the working directory.
    const std::string name = std::filesystem::path(left[0]).filename().string();
    EXPECT_NE(output.find("Removed stale temporary file " + name + "\n"), std::string::npos) << output;
    EXPECT_TRUE(beside().empty());
    EXPECT_EQ(check("out.las")["count"], flight_points(3).size());
}

TEST_F(GeorasterCliTest, ACutPointFileIsNamedAndWhatItHoldsIsReferenced) {
    // The last 40000 bytes lie in the second record of 2000 points.
    flight("--cut 40000");
    ASSERT_EQ(run("-l flight.olidar -o cut.las"), 0) << output;
    const std::string said = "flight.olidar: header says 4000 points, ";
    const size_t at = output.find(said);
    ASSERT_NE(at, std::string::npos) << output;
    size_t read = 0;
    char rest[64] = {};
    ASSERT_EQ(sscanf(output.c_str() + at + said.size(), "%zu read: the file %63[a-z ]", &read, rest), 2) << output;
    EXPECT_STREQ(rest, "is cut");
    EXPECT_GT(read, 0u);
    EXPECT_LT(read, 4000u);
    const size_t referenced_at = output.find("Referenced points: ");
    ASSERT_NE(referenced_at, std::string::npos) << output;
    const size_t referenced = std::stoul(output.substr(referenced_at + 19));
    EXPECT_LE(referenced, read);
    EXPECT_EQ(check("cut.las")["count"], referenced);

    flight();
    ASSERT_EQ(run("-l flight.olidar -o whole.las"), 0) << output;
    EXPECT_EQ(output.find("the file is cut"), std::string::npos) << output;
}

// A damaged sample costs only the points it alone brackets. 170 s of flight,
// a point every 2 ms: 17 000 samples, past the 16 384 that the point file's
// reader holds at a time, with the damage at that edge (sample 16 383's time
// far in the future, 16 384 zeroed but its time) and elsewhere (one zeroed,
// and four in a row, whose neighbours 50 ms apart leave the 25 points
// between them out). With the samples of the point file and of the log,
// every other point is referenced within a metre of where the undamaged
// recording puts it, and the damage is named.
TEST_F(GeorasterCliTest, ADamagedSampleCostsOnlyThePointsItAloneBrackets) {
    const std::string scene = "--seconds 170 --point-us 2000 --speed 5 ";
    flight(scene + "--name whole");
    flight(scene + "--name flight --zero-samples 700,9000,9001,9002,9003,16384 --damage-sample 16383");
    // Sample i was taken at 990 000 + 10 000 i us, point k at 1 000 000 + 2000 k us.
    const auto sample_time = [](int64_t i) { return 990000 + 10000 * i; };
    const int64_t flipped = sample_time(16383) ^ (int64_t{0x7F} << 56);
    const size_t lost_from = 44990;  // the points from sample 8999 to 9004
    const size_t lost = 25;
    for (const std::string source : {"flight.olidar", "flight.ulg"}) {
        SCOPED_TRACE(source);
        const std::string with_log = source == "flight.ulg" ? " -p " : "";
        ASSERT_EQ(run("-l whole.olidar -o whole.las" + (with_log.empty() ? "" : with_log + "whole.ulg")), 0) << output;
        ASSERT_EQ(run("-l flight.olidar -o damaged.las" + (with_log.empty() ? "" : with_log + "flight.ulg")), 0)
            << output;
        EXPECT_NE(
            output.find("[warning] " + source +
                        ": 7 damaged attitude-position samples left out: 1 at a time far "
                        "from the other samples (the first at " +
                        std::to_string(flipped) + " us, after " + std::to_string(sample_time(16382)) +
                        " us), 6 with a zero or non-unit attitude (the "
                        "first at " +
                        std::to_string(sample_time(700)) + " us, after " + std::to_string(sample_time(699)) + " us)\n"),
            std::string::npos)
            << output;
        EXPECT_NE(output.find("[warning] flight.olidar: 25 of 85000 points left out: 25 around damaged "
                              "attitude-position samples, which were left out\n"),
                  std::string::npos)
            << output;
        for (const char* name : {"whole.las", "damaged.las"}) {
            const auto checked = orvanta::las::test::las12_check(dir + "/" + name);
            EXPECT_EQ(checked.status, 0) << name << ": " << checked.summary.dump();
        }
        const auto whole = orvanta::las::test::read_las_records(dir + "/whole.las");
        const auto damaged = orvanta::las::test::read_las_records(dir + "/damaged.las");
        ASSERT_EQ(whole.xyz.size(), 85000u);
        ASSERT_EQ(damaged.xyz.size(), 85000u - lost);
        double worst = 0;
        for (size_t i = 0, w = 0; i < damaged.xyz.size(); ++i, ++w) {
            w += w == lost_from ? lost : 0;
            double d2 = 0;
            for (int k = 0; k < 3; ++k) {
                const double d = (damaged.xyz[i][k] - whole.xyz[w][k]) * whole.scale[k];
                d2 += d * d;
            }
            worst = std::max(worst, std::sqrt(d2));
        }
        EXPECT_LT(worst, 1.0) << "m";
    }
}

// One damaged byte of a sample's time, 7 s into a 20 s flight of a point
// every 50 us: no point is lost, the sample is named.
TEST_F(GeorasterCliTest, ADamagedSampleTimeLosesNoneOfTheRestOfTheFlight) {
    flight("--seconds 20 --damage-sample 701");
    ASSERT_EQ(run("-l flight.olidar -p flight.ulg -o out.las"), 0) << output;
    EXPECT_NE(output.find("Referenced points: 400000\n"), std::string::npos) << output;
    EXPECT_NE(output.find("[warning] flight.ulg: 1 damaged attitude-position samples left out: 1 at a time far from "
                          "the other samples"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("points left out"), std::string::npos) << output;
    const auto checked = orvanta::las::test::las12_check(dir + "/out.las");
    EXPECT_EQ(checked.status, 0) << checked.summary.dump();
    EXPECT_EQ(checked.summary["count"], 400000);
}

// The records of a LAS file, as (X, Y, Z) steps, sorted: the cloud as a set.
std::vector<std::array<int32_t, 3>> cloud_set(const std::string& path) {
    std::vector<std::array<int32_t, 3>> xyz = orvanta::las::test::read_las_records(path).xyz;
    std::sort(xyz.begin(), xyz.end());
    return xyz;
}

// Where make_flight.py put the point file's records: {"offset", "type",
// "first", "count"} in file order.
Json olidar_records(const std::string& layout_path) {
    return Json::parse(read_file(layout_path))["olidar"]["records"];
}

// Whole point records read away from their place, as a recorder's buffers
// or a copy tool may leave them: two records of 1.3 s swapped, and one read
// 5 s late, give the cloud of the recording in its own order (they were
// dropped whole as damaged times, status 0, the reason false); one read
// 12 s late is left out and said to be out of order, by how far.
TEST_F(GeorasterCliTest, RecordsReadOutOfOrderArePlacedOrCountedAsOutOfOrder) {
    // 26 s, a point every 650 us: records of 2000 points, 1.3 s each.
    flight("--seconds 26 --point-us 650 --speed 5 --moving --layout " + dir + "/layout.json");
    ASSERT_EQ(run("-l flight.olidar -o whole.las"), 0) << output;
    const auto whole = cloud_set(dir + "/whole.las");
    ASSERT_EQ(whole.size(), 40000u);
    std::vector<std::pair<uint64_t, uint64_t>> records;  // point records: offset, bytes
    const Json layout = olidar_records(dir + "/layout.json");
    for (size_t i = 0; i < layout.size(); ++i) {
        if (layout[i]["type"] == 0) {
            const uint64_t end = i + 1 < layout.size() ? layout[i + 1]["offset"].get<uint64_t>()
                                                        : std::filesystem::file_size(dir + "/flight.olidar");
            records.emplace_back(layout[i]["offset"], end - layout[i]["offset"].get<uint64_t>());
        }
    }
    ASSERT_EQ(records.size(), 20u);
    const std::string original = read("flight.olidar");
    // Record k moved to stand right after record `after` (its bytes and
    // those of the samples between).
    const auto moved = [&](size_t k, size_t after) {
        const uint64_t a = records[k].first;
        const uint64_t m = a + records[k].second;
        const uint64_t e = records[after].first + records[after].second;
        return original.substr(0, a) + original.substr(m, e - m) + original.substr(a, m - a) + original.substr(e);
    };
    struct Case {
        const char* name;
        std::string bytes;
        size_t lost;
        std::string line;
    };
    const Case cases[] = {
        {"two records swapped 1.3 s apart", moved(5, 6), 0, ""},
        {"a record 5 s late", moved(5, 9), 0, ""},
        {"a record 12 s late", moved(5, 14), 2000,
         "[warning] moved.olidar: 2000 of 40000 points left out: 2000 out of order by up to 13.0 s, read further from "
         "the points of their time than the 10 s within which points are put back in order\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("moved.olidar", c.bytes);
        ASSERT_EQ(run("-l moved.olidar -o moved.las"), 0) << output;
        const auto got = cloud_set(dir + "/moved.las");
        EXPECT_EQ(got.size(), whole.size() - c.lost);
        EXPECT_TRUE(std::includes(whole.begin(), whole.end(), got.begin(), got.end())) << "every point in its place";
        if (c.line.empty()) {
            EXPECT_EQ(output.find("points left out"), std::string::npos) << output;
        } else {
            EXPECT_NE(output.find(c.line), std::string::npos) << output;
        }
    }
}

// One flipped bit in the record that aligns a lidar log's clock with the
// points' (AP_SYNC_STATUS, 65 ms off) moved every point, status 0, no line:
// the point file's own samples, the same samples on the points' clock, put
// the offset right and the damage is said. Without samples of its own, the
// run says that the offset is taken as logged.
TEST_F(GeorasterCliTest, ADamagedClockOffsetOfALidarLogIsPutRightByThePointFilesSamples) {
    flight("--seconds 2 --speed 8 --moving --lidar-log --ap-offset 2000");
    ASSERT_EQ(run("-l flight.olidar -p flight.ulg --lidar-log -o whole.las"), 0) << output;
    EXPECT_EQ(output.find("AP_SYNC_STATUS gives"), std::string::npos) << "an offset the samples confirm is not said\n"
                                                                        << output;
    std::string log = read("flight.ulg");
    // The sync status: a data record of topic 1, its 9-byte message behind
    // a 15-byte head; the offset, 2000, is its first 8 bytes.
    const size_t record = log.find(std::string("\x3e\x44\x14\x00\x01\x00", 6));
    ASSERT_NE(record, std::string::npos);
    int64_t offset;
    memcpy(&offset, log.data() + record + 15, 8);
    ASSERT_EQ(offset, 2000);
    offset ^= int64_t{1} << 16;
    memcpy(log.data() + record + 15, &offset, 8);
    write("damaged.ulg", log);
    ASSERT_EQ(run("-l flight.olidar -p damaged.ulg --lidar-log -o damaged.las"), 0) << output;
    EXPECT_EQ(cloud_set(dir + "/damaged.las"), cloud_set(dir + "/whole.las"));
    EXPECT_NE(output.find("[warning] damaged.ulg: AP_SYNC_STATUS gives the lidar's clock offset 67536 us for the "
                          "samples from "),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("but flight.olidar's own samples put them at an offset of 2000 us: that is used (the "
                          "logged one is damaged)\n"),
              std::string::npos)
        << output;

    flight("--seconds 2 --speed 8 --moving --lidar-log --ap-offset 2000 --no-samples");
    ASSERT_EQ(run("-l flight.olidar -p flight.ulg --lidar-log -o unchecked.las"), 0) << output;
    EXPECT_NE(output.find("[info] flight.ulg: the lidar's clock offset is taken as AP_SYNC_STATUS logs it: "
                          "flight.olidar holds no attitude-position samples of its own to check it against\n"),
              std::string::npos)
        << output;
}

// Any bit of the record that aligns a lidar log's clock with the points'
// costs only that record: the point file's own samples stand in for a lost
// one and put a damaged offset right by however little it moved (a bit worth
// 512 us moved every point by up to 16 cm without a word), and each is said.
// Without samples of its own, a log whose record is lost is refused for its
// true reason.
TEST_F(GeorasterCliTest, EveryBitOfTheClockAlignmentRecordCostsOnlyItself) {
    flight("--seconds 2 --speed 8 --moving --lidar-log --ap-offset 2000");
    ASSERT_EQ(run("-l flight.olidar -p flight.ulg --lidar-log -o whole.las"), 0) << output;
    const auto whole = cloud_set(dir + "/whole.las");
    const std::string log = read("flight.ulg");
    // The sync status: sync byte, 'D', size 20 (u16), topic 1 (u16),
    // instance, time (u64), the offset 2000 (i64) and the valid flag.
    const size_t record = log.find(std::string("\x3e\x44\x14\x00\x01\x00", 6));
    ASSERT_NE(record, std::string::npos);
    const auto offset_with = [](int bit) { return std::to_string(2000 ^ (int64_t{1} << bit)); };
    struct SyncCase {
        size_t byte;
        uint8_t mask;
        std::string line;  // said on the run's standard error; "" for nothing
    };
    const std::string put_right = "but flight.olidar's own samples put them at an offset of 2000 us: that is used";
    const std::string stands_in =
        "no AP_SYNC_STATUS before the samples from 992000 us on (lost to damage): flight.olidar's own samples put them "
        "at a clock offset of 2000 us, which is used";
    const SyncCase kCases[] = {
        {15, 0x01, "AP_SYNC_STATUS gives the lidar's clock offset " + offset_with(0) + " us"},
        {16, 0x02, "AP_SYNC_STATUS gives the lidar's clock offset " + offset_with(9) + " us"},
        {16, 0x04, put_right},
        {19, 0x10, put_right},
        {22, 0x80, put_right},
        {0, 0x01, stands_in},   // no record starts there
        {1, 0x20, stands_in},   // no data record
        {2, 0x01, stands_in},   // its length
        {4, 0x02, stands_in},   // a topic the log does not announce
        {23, 0x01, ""},         // the valid flag, not examined
    };
    for (const SyncCase& c : kCases) {
        SCOPED_TRACE("byte " + std::to_string(c.byte) + " mask " + std::to_string(c.mask));
        std::string damaged = log;
        damaged[record + c.byte] = static_cast<char>(damaged[record + c.byte] ^ c.mask);
        write("damaged.ulg", damaged);
        ASSERT_EQ(run("-l flight.olidar -p damaged.ulg --lidar-log -o damaged.las"), 0) << output;
        EXPECT_EQ(cloud_set(dir + "/damaged.las"), whole);
        if (c.line.empty()) {
            EXPECT_EQ(output.find("AP_SYNC_STATUS gives"), std::string::npos) << output;
            EXPECT_EQ(output.find("no AP_SYNC_STATUS"), std::string::npos) << output;
        } else {
            EXPECT_NE(output.find("[warning] damaged.ulg: "), std::string::npos) << output;
            EXPECT_NE(output.find(c.line), std::string::npos) << output;
        }
        EXPECT_EQ(output.find("LIDAR_ATT_POS samples before the first"), std::string::npos) << output;
    }

    flight("--seconds 2 --speed 8 --moving --lidar-log --ap-offset 2000 --no-samples");
    std::string lost = read("flight.ulg");
    lost[record] = 0;
    write("lost.ulg", lost);
    ASSERT_EQ(run("-l flight.olidar -p lost.ulg --lidar-log -o lost.las"), 1) << output;
    EXPECT_NE(errors.find("lost.ulg holds 2"), std::string::npos) << output;
    EXPECT_NE(errors.find(" LIDAR_ATT_POS samples but no AP_SYNC_STATUS before them that gives the lidar's clock "
                          "offset, and flight.olidar holds no samples of its own to find it by"),
              std::string::npos)
        << output;
    EXPECT_EQ(errors.find("holds no LIDAR_ATT_POS record"), std::string::npos) << output;
}

// A damaged byte of the point file's metadata, or of its stated length,
// costs only the metadata, which georeferencing does not use: every point is
// placed as before, and the damage said.
TEST_F(GeorasterCliTest, DamagedMetadataCostsOnlyItself) {
    flight("--seconds 1 --speed 8 --moving");
    ASSERT_EQ(run("-l flight.olidar -o whole.las"), 0) << output;
    const auto whole = cloud_set(dir + "/whole.las");
    const std::string original = read("flight.olidar");
    uint16_t length;
    memcpy(&length, original.data() + 4, 2);
    struct MetadataCase {
        size_t byte;
        uint8_t mask;
    };
    const MetadataCase kCases[] = {{64, 0x01}, {65, 0x02}, {64 + length / 2u, 0x80}, {63u + length, 0x04},
                                   {4, 0x01},  {4, 0x08},  {5, 0x01},                {4, 0x20}};
    for (const MetadataCase& c : kCases) {
        SCOPED_TRACE("byte " + std::to_string(c.byte) + " mask " + std::to_string(c.mask));
        std::string damaged = original;
        damaged[c.byte] = static_cast<char>(damaged[c.byte] ^ c.mask);
        write("damaged.olidar", damaged);
        ASSERT_EQ(run("-l damaged.olidar -o damaged.las"), 0) << output;
        EXPECT_EQ(cloud_set(dir + "/damaged.las"), whole);
        EXPECT_NE(output.find("[warning] damaged.olidar: its metadata is damaged ("), std::string::npos) << output;
        EXPECT_EQ(output.find("bytes that hold no whole record"), std::string::npos) << output;
    }
}

// A recording appended to itself places every point twice, as it holds
// them, and says nothing false: the second file header is no damage, and
// the samples read again are no loss.
TEST_F(GeorasterCliTest, ARecordingAppendedToItselfSaysWhatItIs) {
    flight("--seconds 30 --sample-us 10000 --point-us 400 --moving --speed 8");
    ASSERT_EQ(run("-l flight.olidar -o once.las"), 0) << output;
    const std::string recording = read("flight.olidar");
    write("twice.olidar", recording + recording);
    ASSERT_EQ(run("-l twice.olidar -o twice.las"), 0) << output;
    auto doubled = cloud_set(dir + "/once.las");
    ASSERT_GT(doubled.size(), 0u);
    doubled.insert(doubled.end(), doubled.begin(), doubled.end());
    std::sort(doubled.begin(), doubled.end());
    EXPECT_EQ(cloud_set(dir + "/twice.las"), doubled);
    EXPECT_NE(output.find("twice.olidar: 1 recordings appended after the first (files joined): each is read"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("attitude-position samples read again"), std::string::npos) << output;
    for (const char* false_line : {"read past", "damaged attitude-position samples", "points left out"}) {
        EXPECT_EQ(output.find(false_line), std::string::npos) << false_line << "\n" << output;
    }

    // A flight log appended to itself, its samples read for both.
    const std::string log = read("flight.ulg");
    write("twice.ulg", log + log);
    ASSERT_EQ(run("-l twice.olidar -p twice.ulg -o twice_log.las"), 0) << output;
    EXPECT_EQ(cloud_set(dir + "/twice_log.las"), doubled);
    EXPECT_NE(output.find("twice.ulg: 1 logs appended after the first (files joined): each is read"),
              std::string::npos)
        << output;
    for (const char* false_line : {"skipped", "damaged", "points left out"}) {
        EXPECT_EQ(output.find(false_line), std::string::npos) << false_line << "\n" << output;
    }
}

// Damage is told for what it is: a zeroed stretch inside a point file is no
// cut and holds no samples (it was "the file is cut" and tens of thousands of
// damaged samples); one damaged byte in the log's topic record names the
// topic the log no longer announces (it was "the position sources hold
// none"); samples whose fix jumps 100 m and stays to the end of the flight
// are said, since they move every point after them.
TEST_F(GeorasterCliTest, DamageIsToldForWhatItIs) {
    flight("--seconds 2 --sample-us 1000 --layout " + dir + "/layout.json");
    const std::string original = read("flight.olidar");
    const Json layout = olidar_records(dir + "/layout.json");
    uint64_t point_record = 0;
    for (const Json& r : layout) {
        if (r["type"] == 0 && r["first"] == 20000) {
            point_record = r["offset"];
        }
    }
    ASSERT_NE(point_record, 0u);
    std::string zeroed = original;
    std::fill(zeroed.begin() + static_cast<ptrdiff_t>(point_record),
              zeroed.begin() + static_cast<ptrdiff_t>(point_record + 40000), '\0');
    write("zeroed.olidar", zeroed);
    ASSERT_EQ(run("-l zeroed.olidar -o zeroed.las"), 0) << output;
    // 40000 zeroed bytes: the record's header and 1666 points, and the point
    // they cut.
    EXPECT_NE(output.find("[warning] zeroed.olidar: header says 40000 points, 38333 read: its damaged stretches held "
                          "the others\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("[warning] zeroed.olidar: 40016 bytes that hold no whole record or item read past, in 1 "
                          "damaged stretches (the first at offset " +
                          std::to_string(point_record) + "): the points and samples they held are lost\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("the file is cut"), std::string::npos) << output;
    EXPECT_EQ(output.find("damaged attitude-position samples"), std::string::npos) << output;

    std::string log = read("flight.ulg");
    const size_t name = log.find("ATTITUDE_POSITION:");
    ASSERT_NE(name, std::string::npos);
    log[name + 16] ^= 1;  // ATTITUDE_POSITIOO
    write("topic.ulg", log);
    ASSERT_EQ(run("-l flight.olidar -p topic.ulg -o topic.las"), 1) << output;
    EXPECT_EQ(errors,
              "No point referenced: none of the 40000 points has an attitude-position sample: topic.ulg announces no "
              "ATTITUDE_POSITION topic (no topic map record names it, or the one that did is damaged)\n")
        << output;

    // The last 400 samples of the point file 100 m further east.
    std::string jumped = original;
    const Json samples = olidar_records(dir + "/layout.json");
    std::vector<uint64_t> sample_offsets;
    for (const Json& r : samples) {
        for (int64_t i = 0; r["type"] == 1 && i < r["count"].get<int64_t>(); ++i) {
            sample_offsets.push_back(r["offset"].get<uint64_t>() + 8 + static_cast<uint64_t>(i) * 88);
        }
    }
    ASSERT_GT(sample_offsets.size(), 1000u);
    for (size_t s = sample_offsets.size() - 400; s < sample_offsets.size(); ++s) {
        double lon;
        memcpy(&lon, jumped.data() + sample_offsets[s] + 8, 8);
        lon += 100.0 / (6371000.0 * std::cos(kLat / kDegrees)) * kDegrees;
        memcpy(jumped.data() + sample_offsets[s] + 8, &lon, 8);
    }
    write("jumped.olidar", jumped);
    ASSERT_EQ(run("-l jumped.olidar -o jumped.las"), 0) << output;
    EXPECT_NE(output.find("[warning] jumped.olidar: the position jumps 100."), std::string::npos) << output;
    EXPECT_NE(output.find("and stays there: taken as the vehicle's, the points after it move with it\n"),
              std::string::npos)
        << output;
}

// A millimetre grid of a 300 000-point flight keeps what its points need:
// under a file size limit of three times the direct cloud, which neither its
// temporary file nor its output may pass, it is written whole, a cell to a
// point or nearly.
TEST_F(GeorasterCliTest, AMillimetreGridStaysInProportionToItsPoints) {
    flight("--seconds 15 --speed 5");
    ASSERT_EQ(run("-l flight.olidar -o direct.las"), 0) << output;
    const uintmax_t cloud = std::filesystem::file_size(dir + "/direct.las");
    const std::string limit = "ulimit -f " + std::to_string(3 * cloud / 1024) + " && ";
    ASSERT_EQ(run("-l flight.olidar -o grid.las -g 0.001", limit), 0) << output;
    const auto grid = orvanta::las::test::las12_check(dir + "/grid.las");
    EXPECT_EQ(grid.status, 0) << grid.summary.dump();
    EXPECT_GT(grid.summary["count"].get<size_t>(), 290000u);
    EXPECT_LE(grid.summary["count"].get<size_t>(), 300000u);
    EXPECT_EQ(raster_files(), 0);
}

// A temporary directory that is full, with the cloud sent to a pipe: the
// line names the directory, not the pipe. The directory is a small tmpfs in
// a mount namespace of the test's own.
TEST_F(GeorasterCliTest, AFullTemporaryDirectoryIsNamed) {
    flight();
    ASSERT_EQ(mkdir(at("small").c_str(), 0700), 0);
    const std::string script = "mount -t tmpfs -o size=64k tmpfs " + at("small") + " || exit 77; { TMPDIR=" +
                               at("small") + " " + GEORASTER_CLI + " -l flight.olidar -o /proc/self/fd/1 2> " +
                               at("errors.txt") + "; echo $? > " + at("status.txt") + "; } | cat > " + at("piped.las");
    const std::string command = "cd " + dir + " && unshare --user --map-root-user --mount sh -c '" + script + "'";
    const int status = std::system(command.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 77 || !exists("status.txt")) {
        GTEST_SKIP() << "no mount namespace with a tmpfs here: " << command;
    }
    EXPECT_EQ(read("status.txt"), "1\n");
    const std::string errors_text = read("errors.txt");
    EXPECT_NE(errors_text.find("ERROR writing LAS file /proc/self/fd/1: the cloud, assembled in the temporary "
                               "directory " + at("small") + " before it goes out in order, could not be written "
                               "there: No space left on device"),
              std::string::npos)
        << errors_text;
}

// SIGTERM, SIGHUP or SIGINT while the grid is being made: the raster file
// and the file that was to become the output go with the run; the earlier
// output stays, and the signal ends the program as it would have.
TEST_F(GeorasterCliTest, AStopRemovesTheRunsTemporaryFiles) {
    flight("--seconds 10");
    write("out.las", "the earlier cloud");
    const auto temporaries = [&] {
        int raster = 0;
        int beside = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            raster += name.rfind("georaster_raster_", 0) == 0;
            beside += name.rfind(".out.las.", 0) == 0;
        }
        return std::make_pair(raster, beside);
    };
    const auto writing = [&] {
        return temporaries() == std::make_pair(1, 1) && read("log.txt").find("Reading point cloud") != std::string::npos;
    };
    for (int number : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(number));
        // Stopped as soon as both temporaries exist and the point file is
        // being read; a run that ended first is tried again.
        orvanta::test::StopRun run;
        for (int attempt = 0; attempt < 5 && !run.caught; ++attempt) {
            run = orvanta::test::stop_when({"env", "TMPDIR=" + dir, GEORASTER_CLI, "-l", at("flight.olidar"), "-o",
                                            at("out.las"), "-g", "0.5", "-c", at("georaster-cli-config.json"),
                                            "--crs-wgs84", "55.75,37.61,150"},
                                           at("log.txt"), writing, number);
            if (!run.caught) {
                write("out.las", "the earlier cloud");
            }
        }
        ASSERT_TRUE(run.caught) << "the run ended before it could be stopped: " << read("log.txt");
        EXPECT_TRUE(WIFSIGNALED(run.wstatus) && WTERMSIG(run.wstatus) == number) << read("log.txt");
        EXPECT_EQ(temporaries(), std::make_pair(0, 0));
        EXPECT_EQ(read("out.las"), "the earlier cloud");
    }
}

}  // namespace
