// georaster-cli as it is run: on synthetic flights (make_flight.py, built on
// the point file and flight log fixture writers), its outputs read back by the
// LAS 1.2 checker and compared with a computation of the test's own.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orvanta/cloud_tools/processing/test/las_check.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using Json = nlohmann::json;

constexpr double kLat = 55.75;
constexpr double kLon = 37.61;
constexpr double kAlt = 150.0;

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

    // Runs the program in the directory; its exit status, its output in
    // `output`.
    int run(const std::string& args) {
        const std::string command = "cd " + dir + " && TMPDIR=" + dir + " " + GEORASTER_CLI + " " + args +
                                    " > run.txt 2>&1";
        const int status = std::system(command.c_str());
        output = read_file(dir + "/run.txt");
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
            if (name != "run.txt" && name != "georaster-cli-config.json" && name != "bad.json" &&
                name.find("flight") != 0 && name != "other.olidar") {
                return false;
            }
        }
        return true;
    }

    std::string output;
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

    // A position file that is no log: that point file is skipped, the next
    // one is read.
    write("flight-bad.ulg", "not a log");
    ASSERT_EQ(run("-l flight.olidar,flight2.olidar -p flight-bad.ulg -o skip.las"), 0) << output;
    EXPECT_NE(output.find("Failed to open position file: flight-bad.ulg"), std::string::npos) << output;
    EXPECT_EQ(check("skip.las")["count"], flight_points(0.2).size());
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

TEST_F(GeorasterCliTest, WithoutPointsAFileOnlyWhenTheFrameWasGiven) {
    flight("--seconds 0");  // samples, and not one point
    ASSERT_EQ(run("-l flight.olidar -o given.las --crs-wgs84 55.75,37.61,150"), 0) << output;
    EXPECT_EQ(check("given.las")["count"], 0);
    ASSERT_EQ(run("-l flight.olidar -o none.las"), 0) << output;
    EXPECT_NE(output.find("Referenced points: 0"), std::string::npos) << output;
    EXPECT_FALSE(exists("none.las"));
}

TEST_F(GeorasterCliTest, WithoutAnOutputTheFileIsNamedAfterTheFirstPointFile) {
    flight();
    ASSERT_EQ(run("-l flight.olidar"), 0) << output;
    EXPECT_EQ(check("flight.las")["count"], flight_points(0.2).size());
}

TEST_F(GeorasterCliTest, OptionsThatEndTheRun) {
    flight();
    ASSERT_EQ(run("-l flight.olidar -o flight-ned.las --las-crs ned"), 0) << output;
    struct Case {
        const char* name;
        std::string args;
        std::string line;
        bool files_read;
    };
    const Case cases[] = {
        {"-g 0", "-l flight.olidar -o out.las -g 0", "Invalid raster resolution provided: 0. Must be > 0", false},
        {"-g -2", "-l flight.olidar -o out.las -g -2", "Invalid raster resolution provided: -2. Must be > 0", false},
        {"-g -1", "-l flight.olidar -o out.las -g -1", "Invalid raster resolution provided: -1. Must be > 0", false},
        {"no -l", "-o out.las", "lidar-data-file", false},
        {"an unknown option", "-l flight.olidar --colour red", "colour", false},
        {"two numbers", "-l flight.olidar -o out.las --crs-wgs84 55.75,37.61", "--crs-wgs84", false},
        {"off the globe", "-l flight.olidar -o out.las --crs-wgs84 95,37.61,1", "--crs-wgs84", false},
        {"an unsupported --las-crs with a frame", "-l flight.olidar -o out.las --crs-wgs84 55.75,37.61,150 --las-crs NED",
         "Unsupported --las-crs: NED", false},
        {"an unsupported --las-crs found with the first batch", "-l flight.olidar -o out.las --las-crs utm",
         "Unsupported --las-crs: utm", true},
        {"a reference that cannot be opened", "-l flight.olidar -o out.las -a missing.las",
         "Failed to open missing.las as a cloud reference", false},
        {"a reference that is no LAS file", "-l flight.olidar -o out.las -a flight.ulg",
         "Failed to read LAS header from reference file", false},
        {"a LAS reference that is no wgs84 cloud", "-l flight.olidar -o out.las -a flight-ned.las",
         "flight-ned.las is not a WGS 84 reference: only a cloud written with --las-crs wgs84 carries its origin",
         false},
        {"no point file could be read", "-l other.olidar -o out.las", "No lidar data file could be read", true},
        {"an output that cannot be written", "-l flight.olidar -o no/such/dir/out.las", "ERROR writing pint to LAS file",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.args), 1) << output;
        EXPECT_NE(output.find(c.line), std::string::npos) << output;
        EXPECT_EQ(output.find("Reading point cloud") != std::string::npos, c.files_read) << output;
        EXPECT_FALSE(exists("out.las"));
        EXPECT_TRUE(only_inputs_left()) << "no output and no temporary file";
    }

    // --crs-wgs84 overrides --align, whose file is then not even opened; the
    // blanks around the numbers are skipped.
    ASSERT_EQ(run("-l flight.olidar -o out.las -a missing.las --crs-wgs84 '55.75, 37.61 ,150'"), 0) << output;
    EXPECT_NE(output.find("Using CRS: WGS84 55.75,37.61,150 from args"), std::string::npos) << output;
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
        {"{" + scf + R"(, "scf-calib": [0,1,0,0], "time-offset": "5"})", "Failed to parse node time-offset. Error: "},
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
        {"{" + scf, "Failed to parse json file bad.json"},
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

    // A run whose output cannot be written whole (a file size limit of
    // 40 KB; the cloud is 80 KB): the write fails, the run ends with status
    // 1 and the earlier file stays.
    const std::string command = "cd " + dir + " && ulimit -f 40 && TMPDIR=" + dir + " " + GEORASTER_CLI +
                                " -l flight.olidar -o out.las > failed.txt 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << read("failed.txt");
    EXPECT_EQ(read("out.las"), "the earlier cloud");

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
    ASSERT_TRUE(orvanta::test::kill_when({"/bin/sh", "-c", command}, at("killed.txt"), writing))
        << "the run ended or wrote no points: " << read("killed.txt");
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

}  // namespace
