/*
 * Checks the sphere-line and cone-line intersection functions against tables of worked cases, then
 * checks the cone on slanted lines by geometry alone. The table tests fill the outputs with a
 * marker and expect either two points in a fixed order or, on a miss, the marker still in place.
 * The cone has its apex at the origin and its axis along z, and both halves count.
 */
#include <cmath>
#include <numbers>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "orvanta/mathlib/intersection.h"

namespace {

using Eigen::Vector3f;
using orvanta::cone_line_intersection;
using orvanta::sphere_line_intersection;

const Vector3f kUntouched(-99.0f, -99.0f, -99.0f);

void expect_near(const Vector3f& got, const Vector3f& want) {
    EXPECT_NEAR((got - want).norm(), 0.0f, 1e-5f) << "got " << got.transpose() << ", want " << want.transpose();
}

// `near` has the smaller multiple of `direction`, not the smaller distance from `point`. From z =
// -10 along (0, 0, -1), z = 5 is at multiple -15 and z = 1 at -11, so z = 5 comes first.
struct SphereCase {
    const char* what;
    Vector3f center; float radius; Vector3f point, direction;
    bool hit; Vector3f near, far;
};
const SphereCase kSphereCases[] = {
    {"through the centre", {1, 2, 3}, 2.0f, {1, 2, -10}, {0, 0, 5}, true, {1, 2, 1}, {1, 2, 5}},
    {"through the centre, backwards", {1, 2, 3}, 2.0f, {1, 2, -10}, {0, 0, -1}, true, {1, 2, 5}, {1, 2, 1}},
    {"from inside", {0, 0, 0}, 5.0f, {3, 0, 0}, {0, 1, 0}, true, {3, -4, 0}, {3, 4, 0}},
    {"tangent", {0, 0, 0}, 1.0f, {1, -3, 0}, {0, 2, 0}, true, {1, 0, 0}, {1, 0, 0}},
    {"outside", {0, 0, 0}, 1.0f, {1.5f, 0, 0}, {0, 0, 1}, false, {}, {}},
    {"no direction, point inside", {0, 0, 0}, 1.0f, {0.5f, 0, 0}, {0, 0, 0}, true, {0.5f, 0, 0}, {0.5f, 0, 0}},
    {"no direction, point outside", {0, 0, 0}, 1.0f, {2, 0, 0}, {0, 0, 0}, false, {}, {}},
    {"not a number", {0, 0, 0}, NAN, {0, 0, 0}, {1, 0, 0}, false, {}, {}},
};

TEST(SphereLineIntersection, Cases) {
    for (const auto& c : kSphereCases) {
        SCOPED_TRACE(c.what);
        Vector3f near = kUntouched;
        Vector3f far = kUntouched;
        ASSERT_EQ(sphere_line_intersection(c.center, c.radius, c.point, c.direction, near, far), c.hit);
        if (c.hit) {
            expect_near(near, c.near);
            expect_near(far, c.far);
        } else {
            EXPECT_EQ(near, kUntouched);
            EXPECT_EQ(far, kUntouched);
        }
    }
}

constexpr float kQuarterPi = std::numbers::pi_v<float> / 4;

// The order of the points does not follow the multiple of `direction`: the level row has 1 and
// then -1, the vertical row 2 and then 3.
struct ConeCase {
    const char* what;
    float half_angle; Vector3f point, direction;
    bool hit; Vector3f first, second;
};
const ConeCase kConeCases[] = {
    {"level line across the upper half", kQuarterPi, {0, 0, 1}, {1, 0, 0}, true, {1, 0, 1}, {-1, 0, 1}},
    {"vertical line through both halves", kQuarterPi, {1, 0, 5}, {0, 0, -2}, true, {1, 0, 1}, {1, 0, -1}},
    {"level line beside a narrow cone", 0.1f, {0, 1, 0}, {1, 0, 0}, false, {}, {}},
    // Parallel to the surface: one meeting point at most, and the quadratic
    // term is zero.
    {"along the axis of a cone of no opening", 0.0f, {0, 0, 3}, {0, 0, 1}, false, {}, {}},
    {"no direction", kQuarterPi, {1, 0, 0}, {0, 0, 0}, false, {}, {}},
};

TEST(ConeLineIntersection, Cases) {
    for (const auto& c : kConeCases) {
        SCOPED_TRACE(c.what);
        Vector3f first = kUntouched;
        Vector3f second = kUntouched;
        ASSERT_EQ(cone_line_intersection(c.half_angle, c.point, c.direction, first, second), c.hit);
        if (c.hit) {
            expect_near(first, c.first);
            expect_near(second, c.second);
        } else {
            EXPECT_EQ(first, kUntouched);
            EXPECT_EQ(second, kUntouched);
        }
    }
}

// Both points lie on the cone, off the line's point by a multiple of its
// direction, for slanted lines and several openings.
TEST(ConeLineIntersection, PointsLieOnTheConeAndTheLine) {
    // This point is 0.36 off the axis at height 2, about 0.178 rad, so it lies inside even the 0.2
    // cone. A line from inside crosses the surface twice unless it is parallel to it or meets the
    // apex.
    const Vector3f point(0.3f, -0.2f, 2.0f);
    for (float half_angle : {0.2f, 0.6f, 1.1f}) {
        for (const Vector3f& direction : {Vector3f(1, 0.5f, 0.2f), Vector3f(-0.3f, 0.1f, -1), Vector3f(0, 1, -0.4f)}) {
            SCOPED_TRACE(testing::Message() << half_angle << " " << direction.transpose());
            Vector3f first, second;
            ASSERT_TRUE(cone_line_intersection(half_angle, point, direction, first, second));
            for (const Vector3f& q : {first, second}) {
                EXPECT_NEAR(std::atan2(q.head<2>().norm(), std::fabs(q.z())), half_angle, 1e-4f);
                // The cross product of unit vectors is also zero when they are opposite, so points
                // behind `point` pass.
                EXPECT_NEAR((q - point).normalized().cross(direction.normalized()).norm(), 0.0f, 1e-4f);
            }
            // Rules out one root returned twice, which the checks above would accept.
            EXPECT_GT((first - second).norm(), 1e-3f);
        }
    }
}

}  // namespace
