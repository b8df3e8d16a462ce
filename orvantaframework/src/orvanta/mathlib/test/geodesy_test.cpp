/*
 * Checks the conversions between geodetic, ECEF and north-east-down coordinates. lla2ecef_wgs84 is
 * compared with the known ends of the ellipsoid's axes and then serves as the reference for the
 * rest: the inverse conversions must undo it, and the rotation's axes must match small steps of
 * it. When several tests fail together, look at that function first. The closed form is also held
 * against the iterative one, and the polar axis and NaN have tests of their own.
 */
#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <Eigen/LU>
#include <gtest/gtest.h>

#include "orvanta/mathlib/geodesy.h"

namespace {

using orvanta::LatLonAlt;
using orvanta::mathlib::ecef2lla;
using orvanta::mathlib::ecef2lla_closed_form;
using orvanta::mathlib::ecef2ned_rot;
using orvanta::mathlib::lla2ecef_wgs84;
using orvanta::mathlib::ned2ecef;
using orvanta::mathlib::ned2ecef_rot;

constexpr double kDeg = std::numbers::pi / 180.0;
// WGS-84 semi-major and semi-minor axes, m.
constexpr double kA = 6378137.0;
constexpr double kB = 6356752.314245;

const double kLatitudesDeg[] = {-90, -89.999, -75, -45, -10, -1e-7, 0, 1e-7, 30, 52.5, 80, 89.999, 90};
// Both -180 and 180 must come back with their own sign. They do because the sine of π in double is
// a tiny residue rather than 0, which gives y the sign that atan2 needs.
const double kLongitudesDeg[] = {-180, -179.999, -120, -90, -0.5, 0, 0.5, 45, 90, 135, 179.999, 180};
const float kHeights[] = {-1000.0f, -0.25f, 0.0f, 412.75f, 10000.0f};

TEST(Lla2Ecef, AxesOfTheEllipsoid) {
    struct Case { double lat_deg, lon_deg; float alt; Eigen::Vector3d want; };
    const Case cases[] = {
        {0, 0, 0.0f, {kA, 0, 0}},
        {0, 90, 0.0f, {0, kA, 0}},
        {0, 180, 100.0f, {-(kA + 100), 0, 0}},
        {90, 0, 0.0f, {0, 0, kB}},
        {-90, 0, -50.0f, {0, 0, -(kB - 50)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lat_deg << ", " << c.lon_deg << ", " << c.alt);
        const Eigen::Vector3d got = lla2ecef_wgs84({c.lat_deg * kDeg, c.lon_deg * kDeg, c.alt});
        EXPECT_NEAR((got - c.want).norm(), 0.0, 1e-6);
    }
}

TEST(Ecef2Lla, RoundTripOverTheGlobeAndHeights) {
    for (double lat_deg : kLatitudesDeg) {
        for (double lon_deg : kLongitudesDeg) {
            for (float alt : kHeights) {
                const LatLonAlt p{lat_deg * kDeg, lon_deg * kDeg, alt};
                SCOPED_TRACE(testing::Message() << lat_deg << ", " << lon_deg << ", " << alt);
                const LatLonAlt got = ecef2lla(lla2ecef_wgs84(p), 10);
                EXPECT_NEAR(got.lat, p.lat, 1e-9);
                // This holds at the poles too: the cosine of π/2 in double is not exactly 0, so x
                // and y keep a direction.
                EXPECT_NEAR(got.lon, p.lon, 1e-9);
                // The height is a float, with steps of about 0.001 m at 10000 m.
                EXPECT_NEAR(got.alt, p.alt, 0.01);
            }
        }
    }
}

// The per-point conversion against the iterative one over every latitude
// (every 0.01 degree, and closer steps near the poles) and the heights the
// tools take, from 500 m below the ellipsoid to 10 km above it; and both
// against the position they came from.
TEST(Ecef2LlaClosedForm, AgreesWithTheIterativeFormFromBelowGroundTo10Km) {
    std::vector<double> latitudes_deg;
    for (int i = -9000; i <= 9000; ++i) {
        latitudes_deg.push_back(i * 0.01);
    }
    for (double d : {1e-9, 1e-7, 1e-5, 1e-3}) {
        for (double pole : {-90.0, 90.0}) {
            // copysign gives d the sign of the pole, so both move towards the equator: 90 becomes
            // 89.999 and -90 becomes -89.999 for d = 1e-3.
            latitudes_deg.push_back(pole - std::copysign(d, pole));
        }
    }
    const float heights[] = {-500.0f, -499.999f, -3.25f, 0.0f, 0.001f, 150.0f, 999.5f, 4321.0f, 9999.999f, 10000.0f};
    const double longitudes_deg[] = {-179.99, -45.0, 0.0, 37.61, 123.4};
    // About 900,000 positions are compared, so the loop keeps the worst errors and the limits are
    // checked once after it.
    double worst_lat = 0, worst_alt_ulps = 0, worst_truth_lat = 0;
    std::string where;
    for (double lat_deg : latitudes_deg) {
        for (float alt : heights) {
            for (double lon_deg : longitudes_deg) {
                const LatLonAlt p{lat_deg * kDeg, lon_deg * kDeg, alt};
                const Eigen::Vector3d ecef = lla2ecef_wgs84(p);
                const LatLonAlt iterative = ecef2lla(ecef, 10);
                const LatLonAlt closed = ecef2lla_closed_form(ecef);
                // Both forms take the longitude from the same atan2(y, x), so it must match to the
                // bit.
                ASSERT_EQ(closed.lon, iterative.lon);
                const double lat_error = std::fabs(closed.lat - iterative.lat);
                // The heights are floats: count the steps between them (a
                // micrometre near zero, where the steps vanish).
                const float ulp = std::nextafter(std::fabs(iterative.alt), INFINITY) - std::fabs(iterative.alt);
                // Below 16 m a float step is smaller than 1e-6, so the floor decides there; at
                // 10000 m one step is about a millimetre.
                const double alt_ulps = std::fabs(closed.alt - iterative.alt) / std::max(1e-6, double{ulp});
                // The place is that of the latest rise in either error, so it need not be where
                // the other one was worst.
                if (lat_error > worst_lat || alt_ulps > worst_alt_ulps) {
                    where = testing::PrintToString(lat_deg) + ", " + testing::PrintToString(lon_deg) + ", " +
                            testing::PrintToString(alt);
                }
                worst_lat = std::max(worst_lat, lat_error);
                worst_alt_ulps = std::max(worst_alt_ulps, alt_ulps);
                worst_truth_lat = std::max(worst_truth_lat, std::fabs(closed.lat - p.lat));
            }
        }
    }
    SCOPED_TRACE(where);
    EXPECT_LE(worst_lat, 1e-13) << "rad";
    EXPECT_LE(worst_alt_ulps, 1.0) << "float steps of the height";
    // This limit is wider than the one between the two forms because it also takes in the rounding
    // of lla2ecef_wgs84.
    EXPECT_LE(worst_truth_lat, 1e-12) << "rad from the position converted";
}

TEST(Ecef2LlaClosedForm, PolesCentreAndNotANumber) {
    for (double z : {kB + 100.0, -(kB + 100.0), kB - 500.0, -(kB - 0.5)}) {
        SCOPED_TRACE(z);
        const LatLonAlt got = ecef2lla_closed_form({0.0, 0.0, z});
        // With p = 0 the cosine part stays exactly 0 through both steps, so atan2 returns the pole
        // on the side of z.
        EXPECT_DOUBLE_EQ(got.lat, std::copysign(std::numbers::pi / 2, z));
        // On the axis the height is the distance from the centre less the semi-minor axis: z =
        // -(kB - 0.5) gives -0.5.
        EXPECT_NEAR(got.alt, std::fabs(z) - kB, 0.01);
    }
    const LatLonAlt nan = ecef2lla_closed_form({std::nan(""), 1.0, 2.0});
    EXPECT_TRUE(std::isnan(nan.lat));
    EXPECT_TRUE(std::isnan(nan.lon));
    EXPECT_TRUE(std::isnan(nan.alt));
}

TEST(Ecef2Lla, PointsOnThePolarAxisAreAtThePoleOfTheirSide) {
    // Here p is exactly 0, which the round trip's latitudes of ±90 do not reach because of the
    // cosine's residue.
    for (double z : {kB + 100.0, -(kB + 100.0), kB - 2000.0, -(kB - 0.5)}) {
        SCOPED_TRACE(z);
        // No iterations exercises the first estimate alone, ten also the loop, which must not move
        // the latitude off the pole.
        for (uint64_t iterations : {0u, 10u}) {
            const LatLonAlt got = ecef2lla({0.0, 0.0, z}, iterations);
            EXPECT_DOUBLE_EQ(got.lat, std::copysign(std::numbers::pi / 2, z));
            EXPECT_NEAR(got.alt, std::fabs(z) - kB, 0.01);
        }
    }
}

TEST(Ecef2Lla, ZeroIterationsGivesBowringsFirstEstimate) {
    constexpr double kBOverA = kB / kA;
    const double e2 = 1.0 - kBOverA * kBOverA;
    // The second eccentricity squared times the semi-minor axis, worked out from kA and kB so that
    // the expected value does not lean on the constants under test.
    const double ep2b = e2 / (1.0 - e2) * kB;
    // High above the ellipsoid, where the first estimate is visibly short of
    // the converged latitude.
    const LatLonAlt p{50.0 * kDeg, 10.0 * kDeg, 9.0e6f};
    const Eigen::Vector3d ecef = lla2ecef_wgs84(p);
    const double rho = std::hypot(ecef.x(), ecef.y());
    const double beta = std::atan(ecef.z() / (kBOverA * rho));
    const double first = std::atan((ecef.z() + ep2b * std::pow(std::sin(beta), 3)) /
                                   (rho - e2 * kA * std::pow(std::cos(beta), 3)));

    const LatLonAlt got = ecef2lla(ecef, 0);
    EXPECT_NEAR(got.lat, first, 1e-12);
    EXPECT_NEAR(got.lon, p.lon, 1e-12);
    // The first estimate must miss the true latitude by over a hundred times the tolerance used
    // above; otherwise a refined result could pass for it.
    EXPECT_GT(std::fabs(got.lat - p.lat), 1e-10);
    EXPECT_NEAR(ecef2lla(ecef, 10).lat, p.lat, 1e-12);
}

TEST(Ecef2Lla, NotANumberComesThrough) {
    // A NaN difference never counts as converged, so the loop runs to its bound of 10 and ends
    // there.
    const LatLonAlt got = ecef2lla({std::nan(""), 1.0, 2.0}, 10);
    EXPECT_TRUE(std::isnan(got.lat));
    EXPECT_TRUE(std::isnan(got.lon));
    EXPECT_TRUE(std::isnan(got.alt));
}

// The north, east and down axes must be the directions in which latitude,
// longitude and height grow (down: shrinks) on the ellipsoid, found here by
// stepping lla2ecef_wgs84.
TEST(NedRotation, AxesFollowTheEllipsoid) {
    // In radians, about 0.6 m along a meridian: short enough that the chord points along the
    // tangent to within 1e-6, long enough to stand clear of the rounding of coordinates in the
    // millions of metres.
    const double kStep = 1e-7;
    for (double lat_deg : {-89.0, -45.0, 0.0, 33.0, 89.0}) {
        for (double lon_deg : {-179.0, -60.0, 0.0, 100.0}) {
            SCOPED_TRACE(testing::Message() << lat_deg << ", " << lon_deg);
            const LatLonAlt p{lat_deg * kDeg, lon_deg * kDeg, 250.0f};
            const Eigen::Vector3d here = lla2ecef_wgs84(p);
            const Eigen::Vector3d north = (lla2ecef_wgs84({p.lat + kStep, p.lon, p.alt}) - here).normalized();
            const Eigen::Vector3d east = (lla2ecef_wgs84({p.lat, p.lon + kStep, p.alt}) - here).normalized();
            const Eigen::Vector3d up = (lla2ecef_wgs84({p.lat, p.lon, p.alt + 1.0f}) - here).normalized();

            const Eigen::Matrix3d m = ned2ecef_rot(p);
            EXPECT_NEAR((m.col(0) - north).norm(), 0.0, 1e-6);
            EXPECT_NEAR((m.col(1) - east).norm(), 0.0, 1e-6);
            // The third column points down, so it cancels against up when the two are added.
            EXPECT_NEAR((m.col(2) + up).norm(), 0.0, 1e-6);
            // A determinant of 1 means a proper rotation; a mirrored set of axes would give -1.
            EXPECT_NEAR(m.determinant(), 1.0, 1e-12);
            EXPECT_TRUE(ecef2ned_rot(p).isApprox(m.transpose(), 1e-15));
        }
    }
}

TEST(Ned2Ecef, OffsetsFromTheOrigin) {
    const LatLonAlt origin{47.25 * kDeg, 8.5 * kDeg, 420.0f};
    const Eigen::Vector3d base = lla2ecef_wgs84(origin);
    // Exact equality is meant: both sides run the same position formula, and rotating a zero
    // offset adds nothing.
    EXPECT_EQ(ned2ecef(origin, Eigen::Vector3d::Zero()), base);

    // Straight up stays above the origin.
    const LatLonAlt up = ecef2lla(ned2ecef(origin, {0.0, 0.0, -150.0}), 10);
    EXPECT_NEAR(up.lat, origin.lat, 1e-12);
    EXPECT_NEAR(up.lon, origin.lon, 1e-12);
    // Down is positive, so an offset of -150 raises the origin's 420 m to 570 m.
    EXPECT_NEAR(up.alt, 570.0, 1e-3);

    const Eigen::Vector3d ned(12.5, -7.0, 3.25);
    EXPECT_NEAR((ned2ecef(origin, ned) - (base + ned2ecef_rot(origin) * ned)).norm(), 0.0, 1e-8);
    // A rotation keeps lengths, so the ECEF distance equals that of the offset, about 14.69 m; the
    // tolerance leaves room for coordinate steps near 1e-9 m.
    EXPECT_NEAR((ned2ecef(origin, ned) - base).norm(), ned.norm(), 1e-8);
}

}  // namespace
