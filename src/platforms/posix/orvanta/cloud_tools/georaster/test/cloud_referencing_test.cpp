// The pieces of the referencing run that do not end the program: the mounting
// and calibration rotations, the --crs-wgs84 text and the --align reference.

#include "orvanta/cloud_tools/georaster/cloud_referencing.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "orvanta/cloud_tools/processing/las_writer.h"

namespace orvanta::cloud_tools {
namespace {

using Json = nlohmann::json;

// Degrees in a radian, 180/pi. LatLonAlt holds latitude and longitude in radians, so the tests
// divide by this to build an origin and multiply by it to compare with degrees.
constexpr double kDegrees = 57.29577951308232;

// Compares component by component, so the sign counts too: q and -q are the same rotation, but
// only the one written in the table passes.
void expect_quaternion(const Eigen::Quaternionf& q, float w, float x, float y, float z) {
    EXPECT_NEAR(q.w(), w, 1e-6f);
    EXPECT_NEAR(q.x(), x, 1e-6f);
    EXPECT_NEAR(q.y(), y, 1e-6f);
    EXPECT_NEAR(q.z(), z, 1e-6f);
}

TEST(CloudReferencing, MountingRotationsFromTheConfiguration) {
    const float h = 1.0f / std::sqrt(2.0f);
    struct Case {
        const char* name;
        std::vector<float> r;
        float w, x, y, z;
    };
    // Half turns have trace -1, so w = sqrt(1 + trace) / 2 is 0 and cannot serve as a divisor:
    // hence the other branches. The rounded case pins the missing normalisation: trace 2.4142
    // gives w = sqrt(3.4142) / 2 = 0.9238777 and z = 1.4142 / (4w) = 0.3826805, while scaling to
    // unit length would shift w by more than the 1e-6 allowed.
    const Case cases[] = {
        {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, 1, 0, 0, 0},
        {"+90 degrees about z", {0, -1, 0, 1, 0, 0, 0, 0, 1}, h, 0, 0, h},
        {"the second branch: z = 1, w = 0", {-1, 0, 0, 0, -1, 0, 0, 0, 1}, 0, 0, 0, 1},
        {"the second branch about x", {1, 0, 0, 0, -1, 0, 0, 0, -1}, 0, 1, 0, 0},
        {"+45 degrees about z, rounded to four places", {0.7071f, -0.7071f, 0, 0.7071f, 0.7071f, 0, 0, 0, 1},
         0.9238777f, 0, 0, 0.3826805f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "R" is read row by row: in the +90 degree case the -1 is row 0, column 1. Read by
        // columns it would be the opposite turn, with z = -h.
        const SensorFrame frame = load_scf_frame({{"x", 0.5}, {"y", -1}, {"z", 2}, {"R", c.r}});
        expect_quaternion(frame.rotation, c.w, c.x, c.y, c.z);
        EXPECT_EQ(frame.translation, Eigen::Vector3f(0.5f, -1, 2));
    }

    expect_quaternion(calibration_quaternion(0, Eigen::Vector3f(1, 0, 0)), 1, 0, 0, 0);
    // Only the axis's direction counts: the quaternion is a rotation, which
    // turns the cloud without stretching it.
    const Eigen::Quaternionf longer = calibration_quaternion(1.5707963f, Eigen::Vector3f(0, 0, 2));
    // The quaternion takes half the angle, 45 degrees for this quarter turn. With the axis left at
    // length 2, z would be 1.414 instead of 0.707.
    expect_quaternion(longer, std::cos(0.78539815f), 0, 0, std::sin(0.78539815f));
    EXPECT_NEAR(longer.norm(), 1.0f, 1e-6f);
    // 1e-20 squared is 1e-40, below the smallest normal float (about 1.2e-38), so a length taken
    // from squares in plain float loses digits or becomes zero. The direction must still come out
    // as x.
    expect_quaternion(calibration_quaternion(3.1415927f, Eigen::Vector3f(1e-20f, 0, 0)), 0, 1, 0, 0);
}

TEST(CloudReferencing, OptionalSettingsAndTheirDefaults) {
    const Json base = {{"scf", {{"x", 0}, {"y", 0}, {"z", 0}, {"R", {1, 0, 0, 0, 1, 0, 0, 0, 1}}}},
                       {"scf-calib", {0, 1, 0, 0}}};
    struct Case {
        const char* name;
        Json extra;
        int64_t time_offset;
        double min_dist, max_dist, max_var_pos;
    };
    // Without "max-dist" the bound is the largest double, so no finite distance exceeds it.
    const Case cases[] = {
        {"defaults", Json::object(), 0, 0, std::numeric_limits<double>::max(), 1},
        {"a whole number written with a point", {{"time-offset", 1500.0}}, 1500, 0,
         std::numeric_limits<double>::max(), 1},
        {"null is the default", {{"time-offset", nullptr}, {"max-dist", nullptr}}, 0, 0,
         std::numeric_limits<double>::max(), 1},
        {"given", {{"time-offset", -20}, {"min-dist", 1.5}, {"max-dist", 80}, {"max-var-pos", 0.3}}, -20, 1.5, 80,
         0.3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json config = base;
        // update() stores a null as the key's value, so the null case tests a key that is present;
        // merge_patch() would remove it and repeat the defaults case.
        config.update(c.extra);
        const ReferencingConfig got = load_referencing_config(config);
        EXPECT_EQ(got.time_offset, c.time_offset);
        EXPECT_EQ(got.min_dist, c.min_dist);
        EXPECT_EQ(got.max_dist, c.max_dist);
        // The configuration keeps 0.3 as written; it is squared only when apply_referencing_config
        // hands it to the reader.
        EXPECT_EQ(got.max_var_pos, c.max_var_pos);
    }
}

TEST(CloudReferencing, CrsWgs84Texts) {
    struct Case {
        const char* text;
        bool ok;
        double lat, lon;
        float alt;
    };
    // The limits themselves are accepted (90 and -180), as are blanks around a field and
    // exponents. 1e400 is beyond even a double, whose largest value is about 1.8e308.
    const Case cases[] = {
        {"55.75, 37.61 ,150", true, 55.75, 37.61, 150},
        {"-33.9,151.2,0", true, -33.9, 151.2, 0},
        {"55.75,37.61", false, 0, 0, 0},
        {"55.75,37.61,150,1", false, 0, 0, 0},
        {"north,37.61,150", false, 0, 0, 0},
        {"55.75,,150", false, 0, 0, 0},
        {"91,0,0", false, 0, 0, 0},
        {"0,181,0", false, 0, 0, 0},
        {"0,0,1e400", false, 0, 0, 0},
        {"90,-180,-1e3", true, 90, -180, -1000},
        // Each field is read whole: none becomes the number it starts with.
        {"25.1x,55.3y,10z", false, 0, 0, 0},
        {"25.1.5,55.3,10", false, 0, 0, 0},
        {"25.1,55.3,10 m", false, 0, 0, 0},
        {"nan,0,0", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto origin = parse_crs_wgs84(c.text);
        // ASSERT rather than EXPECT: a mismatch ends the test here, before an empty result could
        // be dereferenced below.
        ASSERT_EQ(origin.has_value(), c.ok);
        if (c.ok) {
            EXPECT_NEAR(origin->lat * kDegrees, c.lat, 1e-12);
            EXPECT_NEAR(origin->lon * kDegrees, c.lon, 1e-12);
            EXPECT_EQ(origin->alt, c.alt);
        }
    }
}

// Makes its input with the program's own LAS writer, so the reference reader is checked against
// the headers that writer produces.
class AlignTest : public orvanta::test::TempDir {
protected:

    std::string cloud(const char* name, las::Mode mode, const LatLonAlt& origin) {
        const std::string path = dir + "/" + name;
        auto writer = las::Writer::open(path, mode, crs_at(origin), [] { return int64_t{0}; });
        EXPECT_NE(writer, nullptr);
        EXPECT_TRUE(writer->add_point(Eigen::Vector3f(1, 2, 3), 0, 1, 0));
        EXPECT_TRUE(writer->finalize());
        return path;
    }

};

TEST_F(AlignTest, OnlyAWgs84CloudGivesItsOrigin) {
    const LatLonAlt origin{55.75 / kDegrees, 37.61 / kDegrees, 150.0f};
    // Starts as an error so that the NONE expected below shows that a successful read sets it.
    AlignError error = AlignError::HEADER;
    const auto got = read_align_reference(cloud("wgs84.las", las::Mode::WGS84, origin), error);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(error, AlignError::NONE);
    // 1e-12 rad is about 6 micrometres on the ground, which leaves room only for the rounding of
    // the ECEF round trip.
    EXPECT_NEAR(got->lat, origin.lat, 1e-12);
    EXPECT_NEAR(got->lon, origin.lon, 1e-12);
    EXPECT_NEAR(got->alt, origin.alt, 1e-3);

    // Carries the signature but ends after eight bytes, so its length alone is the reason to
    // refuse it; other.las is longer and lacks the signature.
    std::ofstream(dir + "/short.las") << "LASF1234";
    std::ofstream(dir + "/other.las") << std::string(227, 'x');
    // A wgs84 cloud whose Y offset (the latitude) is off the globe.
    std::string off = read("wgs84.las");
    const double latitude = 95.0;
    // Byte 163 is where a LAS header keeps the Y offset, a little-endian double; the copy relies
    // on the host having the same byte order. Eight bytes replace eight, so the GeoKey directory
    // stays where it was and only the latitude can be the reason for refusal.
    off.replace(163, 8, reinterpret_cast<const char*>(&latitude), 8);
    write("off.las", off);
    struct Case {
        std::string path;
        AlignError error;
    };
    // The ned and ecef clouds are written while this table is built, from the same origin as the
    // accepted one, so the mode is what sets them apart.
    const Case refused[] = {
        {cloud("ned.las", las::Mode::NED, origin), AlignError::NOT_WGS84},
        {cloud("ecef.las", las::Mode::ECEF, origin), AlignError::NOT_WGS84},
        {dir + "/off.las", AlignError::NOT_WGS84},
        {dir + "/short.las", AlignError::HEADER},
        {dir + "/other.las", AlignError::HEADER},
        {dir + "/missing.las", AlignError::OPEN},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.path);
        EXPECT_FALSE(read_align_reference(c.path, error).has_value());
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
}  // namespace orvanta::cloud_tools
