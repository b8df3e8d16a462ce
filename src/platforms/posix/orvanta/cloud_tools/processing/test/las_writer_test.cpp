// The LAS writer, its files read back by las12_check.py (written from the
// published LAS 1.2 format) and its writes seen through a counting stream
// buffer.

#include "orvanta/cloud_tools/processing/las_writer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "orvanta/cloud_tools/processing/test/las_check.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "orvanta/mathlib/geodesy.h"

namespace orvanta::las {
namespace {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;

// These are radians (about 51.57 and 17.19 degrees): crs_at takes them as they stand, while tests
// that start from degrees divide by kDegrees first.
constexpr double kLat = 0.9;
constexpr double kLon = 0.3;
constexpr float kAlt = 100.0f;
// Degrees in one radian: multiplying turns radians into degrees, dividing turns degrees into the
// radians that crs_at and LatLonAlt work with.
constexpr double kDegrees = 57.29577951308232;
// 2024-02-01 00:30:00 UTC.
constexpr int64_t kFebruaryFirst = 1706747400LL * 1000000;

// The clock yields microseconds since the epoch. A fixed one makes the header's day and year
// predictable; the lambda holds its own copy of utc, so it stays valid after this call returns.
Writer::Clock fixed_clock(int64_t utc = kFebruaryFirst) {
    return [utc] { return utc; };
}

// The arguments stand in another order than the struct's fields, so check both when adding one.
// Points that keep the default timestamp 0 share one pulse time: rising return numbers then join
// them into a single pulse.
lidar::LidarPointCov point(float x, float y, float z, uint16_t intensity = 0, uint8_t return_number = 1,
                          int64_t timestamp = 0) {
    return lidar::LidarPointCov{timestamp, x, y, z, intensity, 0, return_number, 0};
}

// Low byte first, as LAS stores its integers: 34735 (0x87AF) goes out as AF 87.
void put16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// A VLR header as the format lays it out: reserved, user ID, record ID,
// length after the header, description.
Bytes vlr_header(uint16_t id, uint16_t length, const std::string& description) {
    // The 54 bytes are 2 + 16 + 2 + 2 + 32. Starting from zeros fills the reserved word and pads
    // both texts. The description is copied by its own length, so it has to fit in 32 bytes.
    Bytes out(54, 0);
    memcpy(out.data() + 2, "LASF_Projection", 15);
    out[18] = static_cast<uint8_t>(id);
    out[19] = static_cast<uint8_t>(id >> 8);
    out[20] = static_cast<uint8_t>(length);
    out[21] = static_cast<uint8_t>(length >> 8);
    memcpy(out.data() + 22, description.data(), description.size());
    return out;
}

// Each entry needs four values. The directory is filled up to six entries with zeros, so its body
// is 8 + 6 * 8 = 56 bytes whatever the mode, the length that expected_vlrs puts in the VLR header;
// the 6 in the first row counts the padding too.
Bytes geokeys(const std::vector<std::vector<uint16_t>>& entries) {
    Bytes out;
    for (uint16_t v : std::initializer_list<uint16_t>{1, 1, 0, 6}) {
        put16(out, v);
    }
    for (size_t k = 0; k < 6; ++k) {
        for (size_t i = 0; i < 4; ++i) {
            put16(out, k < entries.size() ? entries[k][i] : 0);
        }
    }
    return out;
}

Bytes expected_vlrs(Mode mode) {
    Bytes out;
    if (mode == Mode::WGS84) {
        out = vlr_header(34736, 16, "Double params for geotiff");
        // The order matters: the last two directory entries below refer to this record (34736) by
        // index, 2057 to value 0 and 2059 to value 1. The bytes are taken as they lie in memory,
        // which gives the file's order on a little-endian machine.
        double params[2] = {6378137.0, 298.257223563};
        const auto* p = reinterpret_cast<const uint8_t*>(params);
        out.insert(out.end(), p, p + 16);
        const Bytes h = vlr_header(34735, 56, "GeoTiff GeoKeyDirectoryTag");
        out.insert(out.end(), h.begin(), h.end());
        const Bytes k = geokeys({{2048, 0, 1, 4326}, {2054, 0, 1, 9102}, {1024, 0, 1, 2}, {1025, 0, 1, 1},
                                 {2057, 34736, 1, 0}, {2059, 34736, 1, 1}});
        out.insert(out.end(), k.begin(), k.end());
    } else {
        out = vlr_header(34735, 56, "GeoTiff GeoKeyDirectoryTag");
        // One entry and five rows of zeros from geokeys. NED and ECEF share these bytes, so the
        // VLRs alone do not tell the two modes apart.
        const Bytes k = geokeys({{2048, 0, 1, 32767}});
        out.insert(out.end(), k.begin(), k.end());
    }
    return out;
}

// A file that cannot be opened comes back as empty bytes rather than as an error, so callers check
// the size before they index into the result.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// TempDir supplies dir and the helpers write, read and names, which take or give file names
// relative to that directory.
class LasWriterTest : public orvanta::test::TempDir {
protected:

};

TEST_F(LasWriterTest, EachModeWritesAFileTheCheckerAccepts) {
    struct Case {
        const char* name;
        uint32_t offset;
        uint32_t vlrs;
    };
    // The offset is the 227-byte header plus the VLRs. One directory VLR takes 54 + 56 = 110
    // bytes, giving 337; wgs84 adds 54 + 16 = 70 for its double parameters, giving 407.
    const Case cases[] = {{"ned", 337, 1}, {"ecef", 337, 1}, {"wgs84", 407, 2}};
    const cloud_tools::CRS crs = cloud_tools::crs_at({kLat, kLon, kAlt});
    // All three carry time 0 and the numbers 1, 2 and 3, so they must come back as one pulse of
    // three. The coordinates are exact in float, so widening them to double below adds no error of
    // its own.
    const std::vector<lidar::LidarPointCov> points = {point(0, 0, 0, 5, 1), point(12.25f, -3.5f, 0.75f, 6, 2),
                                                      point(-250.0f, 410.125f, -30.0f, 7, 3)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Mode mode = *parse_mode(c.name);
        const std::string path = dir + "/" + c.name + ".las";
        {
            auto writer = Writer::open(path, mode, crs, fixed_clock());
            ASSERT_NE(writer, nullptr);
            ASSERT_TRUE(writer->add_points(ConstSlice<lidar::LidarPointCov>{points.data(), points.size()}));
            EXPECT_TRUE(writer->finalize());
        }
        const auto checked = test::las12_check(path, true);
        ASSERT_EQ(checked.status, 0) << checked.summary.dump();
        const json& s = checked.summary;
        EXPECT_EQ(s["offset_to_points"], c.offset);
        EXPECT_EQ(s["vlr_count"], c.vlrs);
        EXPECT_EQ(s["count"], points.size());
        EXPECT_EQ(s["system"], "ORVANTA");
        EXPECT_EQ(s["software"], "RAS-CLI");
        const Bytes file = read_file(path);
        const Bytes vlrs = expected_vlrs(mode);
        // Stops the test before the iterators of the next comparison could run past the end of a
        // short file.
        ASSERT_GE(file.size(), 227 + vlrs.size());
        EXPECT_EQ(Bytes(file.begin() + 227, file.begin() + 227 + static_cast<long>(vlrs.size())), vlrs);

        // Decoded coordinates within half a scale step of the input.
        for (size_t i = 0; i < points.size(); ++i) {
            const Eigen::Vector3d ned(points[i].x, points[i].y, points[i].z);
            Eigen::Vector3d want = ned;
            // crs.rotation turns axes of the local frame into ECEF axes and crs.origin is the
            // frame's zero in ECEF. The way back, used in later tests, subtracts the origin and
            // applies the transpose.
            const Eigen::Vector3d ecef = crs.origin + crs.rotation * ned;
            if (mode == Mode::ECEF) {
                want = ecef;
            } else if (mode == Mode::WGS84) {
                const LatLonAlt lla = mathlib::ecef2lla(ecef, 10);
                // The file's X is longitude and its Y latitude, the reverse of the order in
                // LatLonAlt, and both are in degrees where the conversion gives radians.
                want = Eigen::Vector3d(lla.lon * kDegrees, lla.lat * kDegrees, lla.alt);
            }
            // Columns of the checker's point row, as the tests here read it: 0 to 2 the stored
            // integers, 3 to 5 the decoded coordinates, 6 the intensity, 7 the return number, 8
            // the number of returns.
            const json& got = s["points"][i];
            for (int k = 0; k < 3; ++k) {
                // Rounding to a whole step moves a value by at most half of one: 0.0005 m at a
                // scale of 0.001, 5e-10 degree at 1e-9. The 1e-12 leaves a little room for
                // floating-point error.
                EXPECT_LE(std::fabs(got[3 + k].get<double>() - want[k]), 0.5 * s["scale"][k].get<double>() + 1e-12)
                    << i << " " << k;
            }
            EXPECT_EQ(got[6], points[i].intensity);
            EXPECT_EQ(got[7], points[i].return_number);
            EXPECT_EQ(got[8], 3) << "returns 1, 2 and 3 of one pulse";
        }
    }
}

TEST_F(LasWriterTest, RecordsAndHeaderFieldsOfTheEdgeCases) {
    // Records written in ned mode: X and the return bits.
    struct Case {
        const char* name;
        lidar::LidarPointCov p;
        // X in steps of 0.001 m. 0.0625 is a sixteenth and exact in float, so 62.5 is a true half,
        // and halves go away from zero on both sides: 63 and -63.
        int32_t x;
        // The low three bits are the return number and the next three the number of returns: 0x09
        // is 1 + 1 * 8, return 1 of 1, and 0x12 is 2 + 2 * 8, return 2 of 2. The low three bits of
        // 0xFA are 2, hence 0x12 there as well.
        uint8_t bits;
    };
    // Each point a pulse of its own (its own time): a second return alone
    // is return 2 of 2.
    const Case cases[] = {
        {"the origin", point(0, 0, 0, 0, 1, 1), 0, 0x09},
        {"62.5 rounds up", point(0.0625f, 0, 0, 0, 1, 2), 63, 0x09},
        {"-62.5 rounds down", point(-0.0625f, 0, 0, 0, 1, 3), -63, 0x09},
        {"return 2 alone", point(1, 0, 0, 0, 2, 4), 1000, 0x12},
        {"bits beyond the low 3 of the lidar's return number are not read", point(1, 0, 0, 0, 0xFA, 5), 1000, 0x12},
    };
    const std::string path = dir + "/edges.las";
    {
        auto writer = Writer::open(path, Mode::NED, cloud_tools::crs_at({kLat, kLon, kAlt}), fixed_clock());
        ASSERT_NE(writer, nullptr);
        for (const Case& c : cases) {
            ASSERT_TRUE(writer->add_point(Eigen::Vector3f(c.p.x, c.p.y, c.p.z), c.p.intensity, c.p.return_number,
                                          c.p.timestamp));
        }
        ASSERT_TRUE(writer->finalize());
    }
    const Bytes file = read_file(path);
    // Five records of 20 bytes after the 337 bytes before them make 437. The assertion also keeps
    // the fixed offsets used below inside the file.
    ASSERT_EQ(file.size(), 337 + 20 * std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        int32_t x;
        // X is the first field of a record; the return byte follows three 4-byte coordinates and
        // the 2-byte intensity, hence the 14.
        memcpy(&x, file.data() + 337 + 20 * i, 4);
        EXPECT_EQ(x, cases[i].x);
        EXPECT_EQ(file[337 + 20 * i + 14], cases[i].bits);
    }
    uint16_t day, year;
    // Bytes 90 and 92 hold the creation day, counted from 1 within the year, and the year. The
    // clock stands at 00:30 UTC, so a writer that used local time would give day 31 in a zone
    // behind UTC.
    memcpy(&day, file.data() + 90, 2);
    memcpy(&year, file.data() + 92, 2);
    EXPECT_EQ(day, 32) << "1 February";
    EXPECT_EQ(year, 2024);
    const auto checked = test::las12_check(path);
    EXPECT_EQ(checked.status, 0) << checked.summary.dump();
    // Three first returns and two second ones; the second with number 0xFA counts as a 2.
    EXPECT_EQ(checked.summary["by_return"], json::array({3, 2, 0, 0, 0}));
}

TEST_F(LasWriterTest, AHalfDegreeEastIsHalfAMilliardStepsInWgs84) {
    const cloud_tools::CRS crs = cloud_tools::crs_at({0, 0, 0});
    // Works backwards from a wanted longitude: the ECEF difference from the origin, turned by the
    // transpose, gives the local position whose longitude is half a degree.
    const Eigen::Vector3d east = crs.rotation.transpose() *
                                 (mathlib::lla2ecef_wgs84(LatLonAlt{0, 0.5 / kDegrees, 0}) - crs.origin);
    // East is about 55.7 km here, where neighbouring floats lie 1/256 m (3.9 mm) apart. The cast
    // can therefore move the point by 2 mm, some 18 steps of 1e-9 degree, which is why the first
    // check on x allows 40.
    const Eigen::Vector3f ned = east.cast<float>();
    const std::string path = dir + "/east.las";
    {
        auto writer = Writer::open(path, Mode::WGS84, crs, fixed_clock());
        ASSERT_NE(writer, nullptr);
        ASSERT_TRUE(writer->add_point(ned, 0, 1, 0));
        ASSERT_TRUE(writer->finalize());
    }
    const auto checked = test::las12_check(path, true);
    ASSERT_EQ(checked.status, 0) << checked.summary.dump();
    const int64_t x = checked.summary["points"][0][0];
    // The float position is good to a few millimetres at 55 km: 1e-9 degree
    // is 0.1 mm of longitude here.
    EXPECT_NEAR(static_cast<double>(x), 500000000, 40);
    // Starts again from the rounded float position, so the cast's error drops out and the
    // comparison can be exact. The origin's longitude is 0, so no offset needs to be taken off
    // before dividing by the step.
    const LatLonAlt lla = mathlib::ecef2lla(crs.origin + crs.rotation * ned.cast<double>(), 10);
    EXPECT_EQ(x, std::llround(lla.lon * kDegrees / 1e-9)) << "the float point's own longitude, exactly";
}

// In wgs84 no point is lost to the file's range: longitudes stay continuous
// across the antimeridian, and a cloud that reaches beyond what the scale
// holds widens it, the records written before (in the file and in the
// buffer) rescaled. Every position read back is the one converted through
// ECEF, to the file's resolution.
TEST_F(LasWriterTest, Wgs84KeepsEveryPointAcrossTheAntimeridianAndBeyondTheScale) {
    struct Case {
        const char* name;
        double origin_lon;  // degrees
        int near;           // points near the origin first
        std::vector<Eigen::Vector3f> far;
        // An int32 reaches 2.147 degrees either side of the offset at 1e-9, 21.47 at 1e-8 and
        // 214.7 at 1e-7. At this latitude 200 km east is about 2.9 degrees and needs 1e-8; 2000 km
        // east, or 3000 km north, is beyond 21.47 and needs 1e-7.
        double scale;
    };
    // More records than the buffer holds (52428) put some in the file
    // before the scale widens.
    const Case cases[] = {
        {"across the antimeridian", 179.9999, 1000, {{0, 5000, 0}, {0, -5000, 0}}, 1e-9},
        {"200 km east", 30.0, 1000, {{0, 200000, 0}}, 1e-8},
        {"200 km and then 2000 km east, over the antimeridian", 170.0, 53000, {{0, 200000, 0}, {0, 2000000, 0}},
         1e-7},
        {"3000 km north", 30.0, 1000, {{3000000, 0, 0}}, 1e-7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LatLonAlt origin{kLat, c.origin_lon / kDegrees, kAlt};
        const cloud_tools::CRS crs = cloud_tools::crs_at(origin);
        std::vector<Eigen::Vector3f> points;
        for (int i = 0; i < c.near; ++i) {
            // A grid of 100 points a row, the integer division giving the row; even 53000 points
            // stay within about 60 m of the origin, so none of them widens the scale.
            points.emplace_back(static_cast<float>(i % 100) * 0.37f, static_cast<float>(i / 100) * 0.21f - 60.0f,
                                static_cast<float>(i % 7));
        }
        points.insert(points.end(), c.far.begin(), c.far.end());
        // One more point near the origin after the far ones, so the file ends with a record
        // written at the widened scale from the start, beside the earlier ones that were rescaled
        // to it.
        points.emplace_back(-1.5f, 2.5f, 3.5f);
        const std::string path = dir + "/wide.las";
        {
            auto writer = Writer::open(path, Mode::WGS84, crs, fixed_clock());
            ASSERT_NE(writer, nullptr);
            for (size_t i = 0; i < points.size(); ++i) {
                // The index serves as the time, which makes every point a pulse of its own.
                ASSERT_TRUE(writer->add_point(points[i], 0, 1, static_cast<int64_t>(i)));
            }
            EXPECT_EQ(writer->xy_scale(), c.scale);
            ASSERT_TRUE(writer->finalize());
            EXPECT_EQ(writer->dropped(), 0u);
        }
        const auto checked = test::las12_check(path, true);
        ASSERT_EQ(checked.status, 0) << checked.summary.dump();
        const json& s = checked.summary;
        ASSERT_EQ(s["count"], points.size());
        EXPECT_EQ(s["scale"][0], c.scale);
        EXPECT_EQ(s["scale"][1], c.scale);
        EXPECT_NEAR(s["offset"][0].get<double>(), c.origin_lon, 1e-9) << "the origin stays the offset";
        for (size_t i = 0; i < points.size(); ++i) {
            // This conversion returns latitude, longitude, height in that order, with the angles
            // in radians, so y is the longitude.
            const Eigen::Vector3d lla =
                mathlib::ecef2lla_closed_form_double(crs.origin + crs.rotation * points[i].cast<double>());
            double lon = lla.y() * kDegrees;
            // Brings the longitude within 180 degrees of the origin, as the file keeps it. From an
            // origin at 179.9999, a point converted to -179.93 differs by about -359.93, so 360 is
            // added and 180.07 is expected.
            lon += lon - c.origin_lon < -180.0 ? 360.0 : lon - c.origin_lon > 180.0 ? -360.0 : 0.0;
            const json& got = s["points"][i];
            // A whole step rather than half of one, since a rescaled record has been rounded more
            // than once.
            ASSERT_NEAR(got[3].get<double>(), lon, c.scale) << i;
            ASSERT_NEAR(got[4].get<double>(), lla.x() * kDegrees, c.scale) << i;
            // The height goes through a float, as the per-point conversion
            // gives it: far out, its steps are larger than a millimetre.
            ASSERT_NEAR(got[5].get<double>(), lla.z(), 0.0005 + std::fabs(lla.z()) * 1.2e-7) << i;
        }
        // The cases share one path, so the file is removed before the next case writes its own.
        std::filesystem::remove(path);
    }
}

// Two flights merged into one wgs84 cloud, the second far enough from the
// first to widen the scale once its first point comes: the records of the
// first flight, already in the file and in the buffer, are read back and
// rescaled. Each lands where it lies in the first flight's cloud written
// alone (to the wider step), with the same height, intensity and return
// fields; the header's bounds and counts are those of the records. The
// sizes cross every boundary of the writer: its 64-point blocks, its 1 MiB
// buffer (52428 records) and the read-back pieces of the rescaling, once
// and five times.
TEST_F(LasWriterTest, AWidenedScaleKeepsEveryRecordOfTheCloudWrittenBefore) {
    struct Case {
        const char* name;
        // 52429 is one more than a buffer holds, so the second flight finds one full buffer in the
        // file and a nearly empty one in memory. 160000 is just over three times 52428, and 300000
        // a little under six.
        int near;        // points of the first flight
        // 2.75 degrees is past the 2.147 that 1e-9 can hold but well inside 1e-8; 25 is past the
        // 21.47 of 1e-8 too, so the scale has to end at 1e-7.
        double far_lon;  // degrees east of the origin, the second flight
        double scale;
    };
    const Case cases[] = {
        {"one full buffer in the file", 52429, 2.75, 1e-8},
        {"300 000 points: five buffers in the file", 300000, 2.75, 1e-8},
        {"two widenings over three buffers in the file", 160000, 25.0, 1e-7},
    };
    constexpr double kOriginLat = 55.75;
    constexpr double kOriginLon = 37.61;
    const cloud_tools::CRS crs = cloud_tools::crs_at({kOriginLat / kDegrees, kOriginLon / kDegrees, 150.0f});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A lidar sweeping around a unit that flies north, in pulses of one
        // to three echoes of one time stamp.
        std::vector<lidar::LidarPointCov> first;
        // Here k counts points and pulse counts pulses. Both loops test k, so the flight has
        // exactly c.near points even if that cuts the last pulse short.
        for (int k = 0, pulse = 0; k < c.near; ++pulse) {
            const float a = static_cast<float>(pulse) * 0.0137f;
            const float along = static_cast<float>(pulse) * 0.01f;
            for (int echo = 1; echo <= pulse % 3 + 1 && k < c.near; ++echo, ++k) {
                // The radius stays below 407 m and the unit moves at most about 1.5 km, so the
                // first flight by itself never leaves the range of 1e-9. The check of alone.scale
                // further down rests on that.
                const float r = 5.0f + static_cast<float>(pulse % 997) * 0.4f + static_cast<float>(echo);
                // The intensity wraps at 65536, but as 7 is odd a value comes back only after
                // 65536 records. That is longer than a buffer of 52428, so a record misplaced by
                // one whole buffer would show a wrong intensity.
                first.push_back(point(along + r * std::cos(a), r * std::sin(a), 30.0f + static_cast<float>(echo),
                                      static_cast<uint16_t>(k * 7), static_cast<uint8_t>(echo), pulse));
            }
        }
        // The second flight's centre in the first flight's frame, at the same 150 m height. The
        // earth curves away below the frame's level plane, so z, which points down, is large here
        // and has to be carried along.
        const Eigen::Vector3d far_centre =
            crs.rotation.transpose() *
            (mathlib::lla2ecef_wgs84(LatLonAlt{kOriginLat / kDegrees, (kOriginLon + c.far_lon) / kDegrees, 150.0f}) -
             crs.origin);
        std::vector<lidar::LidarPointCov> second;
        for (int k = 0; k < 20000; ++k) {
            // 200 points a row, half a metre apart. The times start far above any pulse number of
            // the first flight and differ from point to point, so no point joins a pulse and each
            // is return 1 of 1.
            second.push_back(point(static_cast<float>(far_centre.x() + (k % 200) * 0.5),
                                   static_cast<float>(far_centre.y() + (k / 200) * 0.5),
                                   static_cast<float>(far_centre.z() + 30.0), 9, 1, 10000000 + k));
        }
        // This lambda hides the fixture's write within the test. An ASSERT in it leaves only the
        // lambda; the test then goes on, and the size checks after reading the files back stop it.
        const auto write = [&](const std::string& path, bool merged) {
            auto writer = Writer::open(path, Mode::WGS84, crs, fixed_clock());
            ASSERT_NE(writer, nullptr);
            // In batches of the referencing's size, as the program hands them.
            for (const auto* flight : {&first, &second}) {
                if (flight == &second && !merged) {
                    break;
                }
                // Batches cut through pulses. The echoes repeat in groups of 1 + 2 + 3 = 6 points,
                // and 8192 is 1365 * 6 + 2, so the first batch ends on echo 1 of a pulse of two
                // and the writer must carry that pulse into the next call.
                for (size_t at = 0; at < flight->size(); at += 8192) {
                    const size_t n = std::min<size_t>(8192, flight->size() - at);
                    ASSERT_TRUE(writer->add_points(ConstSlice<lidar::LidarPointCov>{flight->data() + at, n}));
                }
            }
            ASSERT_TRUE(writer->finalize());
            EXPECT_EQ(writer->dropped(), 0u);
        };
        const std::string alone_path = dir + "/alone.las";
        const std::string merged_path = dir + "/merged.las";
        write(alone_path, false);
        write(merged_path, true);

        const auto checked = test::las12_check(merged_path);
        EXPECT_EQ(checked.status, 0) << checked.summary.dump();
        EXPECT_EQ(checked.summary["count"], first.size() + second.size());

        const test::LasRecords alone = test::read_las_records(alone_path);
        const test::LasRecords merged = test::read_las_records(merged_path);
        // read_las_records returns no records when a file has the wrong size, so the two counts
        // are asserted before anything below indexes by them.
        ASSERT_EQ(alone.xyz.size(), first.size());
        ASSERT_EQ(merged.xyz.size(), first.size() + second.size());
        EXPECT_EQ(alone.scale[0], 1e-9);
        EXPECT_EQ(merged.scale[0], c.scale);
        EXPECT_EQ(merged.scale[1], c.scale);
        // moved_records compares the stored integers through the ratio of the scales alone, which
        // holds only while both clouds have the same offsets. Widening must therefore leave the
        // offsets untouched.
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(merged.offset[k], alone.offset[k]);
        }
        size_t first_moved = 0;
        const size_t moved = test::moved_records(alone, merged, first_moved);
        EXPECT_EQ(moved, 0u) << "from record " << first_moved;
        // The second flight where the conversion through ECEF puts it.
        for (size_t i = 0; i < second.size(); ++i) {
            const Eigen::Vector3d lla = mathlib::ecef2lla_closed_form_double(
                crs.origin + crs.rotation * Eigen::Vector3d(second[i].x, second[i].y, second[i].z));
            const auto& r = merged.xyz[first.size() + i];
            // Decoded by hand as stored integer * scale + offset, since these records come from
            // the raw bytes and not from the checker's list.
            ASSERT_NEAR(r[0] * merged.scale[0] + merged.offset[0], lla.y() * kDegrees, c.scale) << i;
            ASSERT_NEAR(r[1] * merged.scale[1] + merged.offset[1], lla.x() * kDegrees, c.scale) << i;
            ASSERT_EQ(merged.return_bits[first.size() + i], 0x09) << i;
        }
    }
}

TEST_F(LasWriterTest, AWriterWithoutRecordsHasEmptyBounds) {
    const std::string path = dir + "/empty.las";
    {
        auto writer = Writer::open(path, Mode::ECEF, cloud_tools::crs_at({kLat, kLon, kAlt}), fixed_clock());
        ASSERT_NE(writer, nullptr);
        ASSERT_TRUE(writer->finalize());
    }
    const auto checked = test::las12_check(path);
    ASSERT_EQ(checked.status, 0) << checked.summary.dump();
    const json& s = checked.summary;
    EXPECT_EQ(s["count"], 0);
    // Just the header and the VLRs: without points nothing follows offset 337.
    EXPECT_EQ(s["file_size"], 337);
    const Eigen::Vector3d origin = cloud_tools::crs_at({kLat, kLon, kAlt}).origin;
    for (int k = 0; k < 3; ++k) {
        // The bounds of no records are the values a running minimum and maximum start from: the
        // largest int32 as the minimum and the smallest as the maximum, scaled and shifted like a
        // coordinate. The comparison is exact, so the order of multiplying and adding matters.
        EXPECT_EQ(s["bounds"]["min"][k].get<double>(), 2147483647 * 0.001 + origin[k]);
        EXPECT_EQ(s["bounds"]["max"][k].get<double>(), -2147483648.0 * 0.001 + origin[k]);
    }
    // The checker only notes such reversed bounds; the status asserted above is still 0.
    EXPECT_NE(s["notes"].dump().find("min above max"), std::string::npos);
}

// Keeps every write and every seek, and the bytes at their places.
class CountingBuffer : public std::streambuf {
public:
    struct Write {
        std::streamoff at;
        std::streamsize size;
    };
    std::vector<Write> writes;
    Bytes bytes;

protected:
    // The buffer never sets up a put area, so nothing is held back: a block written to the stream
    // arrives here as one call and becomes one entry in writes. That lets the test count the
    // writer's own pieces.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        writes.push_back({_at, n});
        if (bytes.size() < static_cast<size_t>(_at + n)) {
            // Growing fills with zeros, so a first write at 227 leaves an empty gap in front of it
            // until the header is written there.
            bytes.resize(static_cast<size_t>(_at + n));
        }
        memcpy(bytes.data() + _at, s, static_cast<size_t>(n));
        _at += n;
        return n;
    }
    // With no put area each single character ends up here and is recorded as a write of one byte,
    // so piecemeal output would show up in the list.
    int_type overflow(int_type c) override {
        const char ch = static_cast<char>(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        // Asking the stream for its position arrives as offset 0 from the current place and leaves
        // _at unchanged.
        _at = dir == std::ios_base::beg ? off : _at + off;
        return _at;
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode) override {
        _at = pos;
        return _at;
    }

private:
    std::streamoff _at = 0;
};

TEST_F(LasWriterTest, RecordsLeaveInMegabytePiecesAndTheHeaderLast) {
    // A 1 MiB buffer holds 52428 records (1048560 bytes).
    constexpr size_t kFull = 52428;
    // The last 16 bytes of the 1048576 cannot take another 20-byte record, so a piece always ends
    // on a record boundary.
    constexpr std::streamsize kPiece = kFull * 20;
    // The two sides of the boundary: exactly one full buffer, which goes out only at finalize, and
    // one record more, which forces the full buffer out earlier.
    for (size_t n : {kFull, kFull + 1}) {
        SCOPED_TRACE(n);
        // The ostream is given a bare pointer and does not own the buffer. Declared before the
        // writer, the buffer is destroyed after it and outlives the stream the writer holds.
        auto buffer = std::make_unique<CountingBuffer>();
        CountingBuffer& seen = *buffer;
        auto stream = std::make_unique<std::ostream>(buffer.get());
        Writer writer(std::move(stream), Mode::NED, cloud_tools::crs_at({kLat, kLon, kAlt}), fixed_clock());
        ASSERT_EQ(seen.writes.size(), 2u) << "the VLR header and its body";
        EXPECT_EQ(seen.writes[0].at, 227);
        // Forgets the VLR writes made by the constructor, so the lists below begin with the first
        // records; the bytes themselves are kept.
        seen.writes.clear();
        for (size_t i = 0; i < n; ++i) {
            ASSERT_TRUE(writer.add_point(Eigen::Vector3f(static_cast<float>(i), 0, 0), 0, 1, static_cast<int64_t>(i)));
            if (n == kFull + 1 && i + 1 == kFull) {
                EXPECT_TRUE(seen.writes.empty()) << "a full buffer's records wait in it";
            }
        }
        ASSERT_TRUE(writer.finalize());
        std::vector<std::pair<std::streamoff, std::streamsize>> got;
        for (const auto& w : seen.writes) {
            got.emplace_back(w.at, w.size);
        }
        if (n == kFull) {
            // The header comes last, at offset 0, because its counts and bounds are settled only
            // once the records are.
            EXPECT_EQ(got, (std::vector<std::pair<std::streamoff, std::streamsize>>{{337, kPiece}, {0, 227}}));
        } else {
            EXPECT_EQ(got, (std::vector<std::pair<std::streamoff, std::streamsize>>{
                               {337, kPiece}, {337 + kPiece, 20}, {0, 227}}));
        }
        uint32_t count;
        // Bytes 107 to 110 of the header hold the number of point records.
        memcpy(&count, seen.bytes.data() + 107, 4);
        EXPECT_EQ(count, n);
    }
}

TEST_F(LasWriterTest, PointsTheFileCannotHoldAreDroppedAndCounted) {
    // Set up before the writer so that its warning is caught. One line is expected for all three
    // dropped points, not one for each.
    orvanta::test::LogCapture log;
    const std::string path = dir + "/range.las";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    {
        auto writer = Writer::open(path, Mode::NED, cloud_tools::crs_at({kLat, kLon, kAlt}), fixed_clock());
        ASSERT_NE(writer, nullptr);
        // 2147484000 steps against a limit of 2147483647. A dropped point is not an output
        // failure, so add_point still returns true for it.
        ASSERT_TRUE(writer->add_point(Eigen::Vector3f(2147484.0f, 0, 0), 0, 1, 0));  // beyond int32 in mm
        ASSERT_TRUE(writer->add_point(Eigen::Vector3f(0, -2200000.0f, 0), 0, 1, 0));
        ASSERT_TRUE(writer->add_point(Eigen::Vector3f(0, 0, nan), 0, 1, 0));
        // 2147483000 steps still fit on either side, so this point is kept. Its number 7 is not
        // one of 1 to 5, so it is written as a single return.
        ASSERT_TRUE(writer->add_point(Eigen::Vector3f(2147483.0f, -2147483.0f, 0), 0, 7, 0));
        for (uint8_t r = 0; r < 8; ++r) {
            ASSERT_TRUE(writer->add_point(Eigen::Vector3f(1, 1, 1), 0, r, 1));
        }
        EXPECT_TRUE(writer->finalize());
        EXPECT_EQ(writer->dropped(), 3u);
        EXPECT_EQ(writer->records(), 9u);
    }
    EXPECT_EQ(log.count("warning: Dropped 3 points outside the coordinate range of the LAS file"), 1u);
    const auto checked = test::las12_check(path);
    ASSERT_EQ(checked.status, 0) << checked.summary.dump();
    // The nine are the point at the edge of the range and the eight of the loop. First returns are
    // five of them: the edge point and the numbers 0, 1, 6 and 7.
    EXPECT_EQ(checked.summary["count"], 9);
    EXPECT_EQ(checked.summary["by_return"], json::array({5, 1, 1, 1, 1}))
        << "1 to 5 as one pulse; 0, 6 and 7 as single returns";
}

using orvanta::test::FileSizeLimit;

TEST_F(LasWriterTest, OutputFailuresAreReportedAndLeaveThePathAsItWas) {
    EXPECT_EQ(Writer::open(dir + "/no/such/dir/out.las", Mode::NED, cloud_tools::crs_at({kLat, kLon, kAlt}), fixed_clock()),
              nullptr);
    // Read straight after the failed open, before another library call can change errno.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(write_error_text("no/such/dir/out.las", ENOENT),
              "ERROR writing LAS file no/such/dir/out.las: No such file or directory");
    const std::string path = dir + "/out.las";
    // Known contents at the target path, so that any change made by a failing writer shows.
    write("out.las", "the earlier cloud");
    {
        // Room for the VLRs, not for the first record.
        auto writer = Writer::open(path, Mode::NED, cloud_tools::crs_at({kLat, kLon, kAlt}), fixed_clock());
        ASSERT_NE(writer, nullptr);
        // The limit comes after open, which has already written its 337 bytes; the first record
        // would end at 357. It is also destroyed before the writer, so the writer cleans up
        // without a limit in force.
        FileSizeLimit limit(340);
        // Succeeds because the record only waits in the buffer; the failure can appear no sooner
        // than the flush in finalize.
        ASSERT_TRUE(writer->add_point(Eigen::Vector3f(1, 2, 3), 0, 1, 0));
        EXPECT_FALSE(writer->finalize()) << "a small run's failed last flush";
        EXPECT_EQ(writer->error(), EFBIG);
    }
    EXPECT_EQ(read("out.las"), "the earlier cloud");
    EXPECT_EQ(names(), std::vector<std::string>{"out.las"}) << "no temporary file left";
    {
        auto writer = Writer::open(path, Mode::NED, cloud_tools::crs_at({kLat, kLon, kAlt}), fixed_clock());
        ASSERT_NE(writer, nullptr);
        // Far below the 1048560 bytes of a full buffer, so the first flush fails in the middle of
        // adding points. The loop's 52430 points are just enough to go past the 52428 that fit.
        FileSizeLimit limit(100000);
        bool failed = false;
        for (int i = 0; i < 52430 && !failed; ++i) {
            failed = !writer->add_point(Eigen::Vector3f(1, 2, 3), 0, 1, i);
        }
        EXPECT_TRUE(failed) << "the first flush of a full buffer fails";
        EXPECT_EQ(writer->error(), EFBIG);
    }
    EXPECT_EQ(read("out.las"), "the earlier cloud");
    EXPECT_EQ(names(), std::vector<std::string>{"out.las"});
}

TEST_F(LasWriterTest, OnlyAFinalisedCloudTakesThePath) {
    const std::string path = dir + "/out.las";
    write("out.las", "the earlier cloud");
    {
        auto writer = Writer::open(path, Mode::NED, cloud_tools::crs_at({kLat, kLon, kAlt}), fixed_clock());
        ASSERT_NE(writer, nullptr);
        // More than the 52428 records of a buffer, so part of this cloud has already been written
        // out when the path is checked and still holds the earlier contents.
        for (int i = 0; i < 60000; ++i) {
            ASSERT_TRUE(writer->add_point(Eigen::Vector3f(1, 2, 3), 0, 1, i));
        }
        EXPECT_EQ(read("out.las"), "the earlier cloud") << "while the cloud is written";
    }
    EXPECT_EQ(read("out.las"), "the earlier cloud") << "a writer given up without finalize";
    EXPECT_EQ(names(), std::vector<std::string>{"out.las"});

    // A writer process killed in the middle of its cloud.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child makes no test assertions, since their results would be lost with it; the loop's
    // condition covers a null writer instead.
    if (child == 0) {
        auto writer = Writer::open(path, Mode::NED, cloud_tools::crs_at({kLat, kLon, kAlt}), fixed_clock());
        for (int i = 0; writer && i < 60000; ++i) {
            writer->add_point(Eigen::Vector3f(1, 2, 3), 0, 1, i);
        }
        // SIGKILL cannot be caught, so no destructor runs and nothing is tidied up, unlike the
        // writer given up above. The _exit behind it keeps the child from ever running on into the
        // parent's tests.
        raise(SIGKILL);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    // Only the contents are compared here, not the list of names: a killed process cannot remove
    // its own temporary file.
    EXPECT_EQ(read("out.las"), "the earlier cloud");

    // A new writer must be able to finish and take the path after the killed one, whatever that
    // one left in the directory.
    auto writer = Writer::open(path, Mode::NED, cloud_tools::crs_at({kLat, kLon, kAlt}), fixed_clock());
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(writer->add_point(Eigen::Vector3f(1, 2, 3), 0, 1, 0));
    ASSERT_TRUE(writer->finalize());
    const auto checked = test::las12_check(path);
    ASSERT_EQ(checked.status, 0) << checked.summary.dump();
    EXPECT_EQ(checked.summary["count"], 1);
}

// The returns of a pulse come one after the other with the pulse's time
// and rising return numbers.
TEST_F(LasWriterTest, EachRecordIsAValidReturnOfItsPulse) {
    struct In {
        int64_t t;
        uint8_t number;
    };
    struct Want {
        int number, returns;
    };
    struct Case {
        const char* name;
        std::vector<In> in;
        std::vector<Want> want;
    };
    // A point joins the pulse before it when its time is the same and its number is higher;
    // otherwise it starts a new one. A pulse's returns are its highest number, not its count of
    // points: echoes 1 and 5 become 1 of 5 and 5 of 5. Numbers outside 1 to 5 become return 1 of 1
    // and end the pulse around them.
    const Case cases[] = {
        {"a lidar's three echoes, twice", {{1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 2}, {2, 3}},
         {{1, 3}, {2, 3}, {3, 3}, {1, 3}, {2, 3}, {3, 3}}},
        {"two echoes of the first pulse, one of the next", {{1, 1}, {1, 2}, {2, 1}}, {{1, 2}, {2, 2}, {1, 1}}},
        {"the first echo missing", {{1, 2}, {1, 3}}, {{2, 3}, {3, 3}}},
        {"the middle echo missing", {{1, 1}, {1, 3}}, {{1, 3}, {3, 3}}},
        {"single returns at one time are separate pulses", {{1, 1}, {1, 1}, {1, 1}}, {{1, 1}, {1, 1}, {1, 1}}},
        {"a falling number starts a pulse", {{1, 2}, {1, 1}}, {{2, 2}, {1, 1}}},
        {"a new time starts a pulse", {{1, 1}, {2, 2}}, {{1, 1}, {2, 2}}},
        {"the fifth echo", {{1, 1}, {1, 5}}, {{1, 5}, {5, 5}}},
        {"unknown numbers are one return of one", {{1, 0}, {1, 1}, {1, 6}, {1, 7}, {1, 2}}, {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {2, 2}}},
        {"a grid cell (number 0) between echoes", {{1, 1}, {1, 0}, {1, 2}}, {{1, 1}, {1, 1}, {2, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/pulses.las";
        {
            auto writer = Writer::open(path, Mode::NED, cloud_tools::crs_at({kLat, kLon, kAlt}), fixed_clock());
            ASSERT_NE(writer, nullptr);
            for (const In& p : c.in) {
                ASSERT_TRUE(writer->add_point(Eigen::Vector3f(1, 2, 3), 0, p.number, p.t));
            }
            ASSERT_TRUE(writer->finalize());
        }
        const auto checked = test::las12_check(path, true);
        ASSERT_EQ(checked.status, 0) << checked.summary.dump();
        const json& s = checked.summary;
        ASSERT_EQ(s["points"].size(), c.want.size());
        json by_return = json::array({0, 0, 0, 0, 0});
        for (size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(s["points"][i][7], c.want[i].number) << i;
            EXPECT_EQ(s["points"][i][8], c.want[i].returns) << i;
            // Tallies the expected numbers by return, with return 1 at index 0; the wanted numbers
            // run from 1 to 5, so the index stays inside the array.
            by_return[c.want[i].number - 1] = by_return[c.want[i].number - 1].get<int>() + 1;
        }
        EXPECT_EQ(s["by_return"], by_return);
    }
}

TEST_F(LasWriterTest, APulseAcrossAFullBufferKeepsItsReturns) {
    // The pulse of three starts with the buffer's last free record.
    const std::string path = dir + "/across.las";
    // One less than a buffer holds: return 1 of the last pulse takes the final place and returns 2
    // and 3 fall into the next buffer. Record 1 must still say 3 returns, which is known only
    // after the later points have come.
    constexpr int kSingles = 52427;
    {
        auto writer = Writer::open(path, Mode::NED, cloud_tools::crs_at({kLat, kLon, kAlt}), fixed_clock());
        ASSERT_NE(writer, nullptr);
        for (int i = 0; i < kSingles; ++i) {
            ASSERT_TRUE(writer->add_point(Eigen::Vector3f(1, 2, 3), 0, 1, i));
        }
        for (uint8_t r = 1; r <= 3; ++r) {
            // The time kSingles follows the last single's kSingles - 1, so the pulse does not join
            // the point before it.
            ASSERT_TRUE(writer->add_point(Eigen::Vector3f(1, 2, 3), 0, r, kSingles));
        }
        ASSERT_TRUE(writer->finalize());
    }
    const auto checked = test::las12_check(path, true);
    ASSERT_EQ(checked.status, 0) << checked.summary.dump();
    const json& points = checked.summary["points"];
    ASSERT_EQ(points.size(), kSingles + 3u);
    for (int r = 1; r <= 3; ++r) {
        EXPECT_EQ(points[kSingles + r - 1][7], r);
        EXPECT_EQ(points[kSingles + r - 1][8], 3);
    }
    // The 52427 singles and the pulse's own first return make 52428 first returns.
    EXPECT_EQ(checked.summary["by_return"], json::array({kSingles + 1, 1, 1, 0, 0}));
}

// The wgs84 cubes' expansions against the conversion through ECEF that they
// stand for, over the latitudes, heights and distances a flight can have:
// within 1e-11 degree (a hundredth of the file's 1e-9 degree step) and 10
// micrometres, point by point and in columns.
TEST(Wgs84Cells, TheExpansionsAgreeWithTheConversionThroughEcef) {
    // Angles in degrees and heights in metres. The list takes in the equator, both hemispheres,
    // places close to the antimeridian and to the poles, and heights from -500 to 10000 m.
    struct Origin {
        double lat, lon;
        float alt;
    };
    const Origin origins[] = {{0, 0, 0},         {30, 37.6, 150},     {55.75, 37.61, 150}, {-45, 170, -500},
                              {60, -120, 10000}, {75, -179.99, 150},  {80, 179.5, 2000},   {85, 10, 150},
                              {89.99, 0, 100},   {-89.5, -60, 3000}};
    uint64_t state = 12345;
    const auto uniform = [&state](double lo, double hi) {
        // A generator with a fixed start, so a failure can be repeated. The product wraps modulo
        // 2^64, which is well defined for unsigned numbers.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The shift keeps the upper 53 bits, as many as a double holds exactly, and dividing by
        // 2^53 gives a fraction from 0 up to but not including 1.
        return lo + (hi - lo) * static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    for (const Origin& o : origins) {
        SCOPED_TRACE(std::to_string(o.lat) + " " + std::to_string(o.lon) + " " + std::to_string(o.alt));
        const cloud_tools::CRS crs = cloud_tools::crs_at({o.lat / kDegrees, o.lon / kDegrees, o.alt});
        // One object serves all 300 sweeps of an origin, so later sweeps also test whatever it
        // keeps from earlier ones.
        Wgs84Cells cells(crs);
        // Sweeps of 64 points as a lidar gives them, around a unit up to
        // 200 km from the frame's origin, out to 1.5 km from the unit.
        for (int sweep = 0; sweep < 300; ++sweep) {
            // The two choices run with periods 3 and 2, so every six sweeps cover each pairing of
            // a near or far unit with a small or wide sweep.
            const double reach = sweep % 3 == 0 ? 200000 : 3000;
            const Eigen::Vector3d unit(uniform(-reach, reach), uniform(-reach, reach), uniform(-1000, 200));
            const double r = sweep % 2 == 0 ? 20 : 1500;
            float x[64], y[64], z[64];
            for (int i = 0; i < 64; ++i) {
                x[i] = static_cast<float>(unit.x() + uniform(-r, r));
                y[i] = static_cast<float>(unit.y() + uniform(-r, r));
                z[i] = static_cast<float>(unit.z() + uniform(0, r / 10));
            }
            double lon[64], lat[64], alt[64];
            cells.lon_lat_alt(x, y, z, 64, lon, lat, alt);
            for (int i = 0; i < 64; ++i) {
                // The reference takes the same float values widened to double, so rounding the
                // positions to float does not count as an error of the expansions.
                const Eigen::Vector3d exact = cells.through_ecef(Eigen::Vector3d(x[i], y[i], z[i]));
                const Eigen::Vector3d one = cells.lon_lat_alt(Eigen::Vector3f(x[i], y[i], z[i]));
                ASSERT_NEAR(lon[i], exact.x(), 1e-11) << x[i] << " " << y[i] << " " << z[i];
                ASSERT_NEAR(lat[i], exact.y(), 1e-11) << x[i] << " " << y[i] << " " << z[i];
                ASSERT_NEAR(alt[i], exact.z(), 1e-5) << x[i] << " " << y[i] << " " << z[i];
                // Exact equality, not nearness: one point and a column of 64 must give the same
                // bits.
                ASSERT_EQ(one.x(), lon[i]);
                ASSERT_EQ(one.y(), lat[i]);
                ASSERT_EQ(one.z(), alt[i]);
            }
        }
    }
}

// A cloud read back record by record against the point-by-point conversion
// of each point (ECEF, the closed-form geodetic conversion, the rounding of
// the scaled value): ned and ecef give the same records, wgs84 records
// within one step of 1e-9 degree, and the same for all but a few in ten
// thousand (whose exact value lies within a hundredth of a step of a
// rounding boundary).
TEST_F(LasWriterTest, RecordsReadBackAreThoseOfThePointByPointConversion) {
    const cloud_tools::CRS crs = cloud_tools::crs_at({kLat, kLon, kAlt});
    std::vector<lidar::LidarPointCov> points;
    for (int i = 0; i < 20000; ++i) {
        // A sweep over 400 m around a unit flying north over 3 km.
        const float a = static_cast<float>(i) * 0.0137f;
        const float r = 5.0f + static_cast<float>(i % 997) * 0.4f;
        points.push_back(point(static_cast<float>(i) * 0.15f + r * std::cos(a), r * std::sin(a),
                               30.0f + static_cast<float>(i % 13), 0, 1, i));
    }
    for (Mode mode : {Mode::NED, Mode::ECEF, Mode::WGS84}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const std::string path = dir + "/cloud.las";
        {
            auto writer = Writer::open(path, mode, crs, fixed_clock());
            ASSERT_NE(writer, nullptr);
            // The 20000 points divide evenly into batches of 1000. Such a batch is not a multiple
            // of 64, so it ends in a partial block of 40.
            for (size_t at = 0; at < points.size(); at += 1000) {
                ASSERT_TRUE(writer->add_points(ConstSlice<lidar::LidarPointCov>{points.data() + at, 1000}));
            }
            ASSERT_TRUE(writer->finalize());
        }
        const auto checked = test::las12_check(path, true);
        ASSERT_EQ(checked.status, 0) << checked.summary.dump();
        const json& records = checked.summary["points"];
        ASSERT_EQ(records.size(), points.size());
        // Scale and offset are read from the file's own header, so the expected integers are built
        // with the values a reader would use.
        const std::vector<double> scale = checked.summary["scale"];
        const std::vector<double> offset = checked.summary["offset"];
        size_t differ = 0;
        for (size_t i = 0; i < points.size(); ++i) {
            const Eigen::Vector3d ned(points[i].x, points[i].y, points[i].z);
            Eigen::Vector3d v = ned;
            if (mode != Mode::NED) {
                const Eigen::Vector3d ecef = crs.origin + crs.rotation * ned;
                v = ecef;
                if (mode == Mode::WGS84) {
                    const LatLonAlt lla = mathlib::ecef2lla_closed_form(ecef);
                    // The height is taken through the float of LatLonAlt on purpose: a height kept
                    // in double could round to another millimetre than the reference conversion
                    // gives.
                    v = Eigen::Vector3d(lla.lon * kDegrees, lla.lat * kDegrees, static_cast<double>(lla.alt));
                }
            }
            bool same = true;
            for (int k = 0; k < 3; ++k) {
                const int64_t want = std::llround((v[k] - offset[k]) / scale[k]);
                const int64_t got = records[i][k];
                // No difference at all is allowed for ned and ecef; one step is allowed on each
                // axis of wgs84, whose expansions may fall on the other side of a rounding
                // boundary.
                ASSERT_LE(std::llabs(got - want), mode == Mode::WGS84 ? 1 : 0) << "record " << i << " axis " << k;
                same = same && got == want;
            }
            // Counts a record once, however many of its axes differ. The limit after the loop is
            // 20 of 20000.
            differ += same ? 0 : 1;
        }
        EXPECT_LE(differ, points.size() / 1000) << differ << " records a step apart";
    }
}

TEST(LasModes, OnlyTheExactNamesAreModes) {
    EXPECT_EQ(parse_mode("ned"), Mode::NED);
    EXPECT_EQ(parse_mode("ecef"), Mode::ECEF);
    EXPECT_EQ(parse_mode("wgs84"), Mode::WGS84);
    // Names in other cases, with a space inside, or of another system must give no mode rather
    // than a nearest match.
    for (const char* text : {"NED", "Wgs84", "wgs 84", "", "utm"}) {
        EXPECT_FALSE(parse_mode(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace orvanta::las
