/*
 * Checks rotate_3f and rotation_q in three ways: against matrices built from a table of angles,
 * against results known exactly or in closed form, and against each other. Rotations are mostly
 * given as plain integers cast to Rotation, and those tested beyond 31 must leave a vector as it
 * is.
 */
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "orvanta/mathlib/rotation.h"

namespace {

using orvanta::Rotation;
using orvanta::rotate_3f;
using orvanta::rotation_q;

// TableRows compares exactly, so its rows spell out kC * a + kC * b; a folded kC * (a + b) may
// round differently.
constexpr float kC = 0.70710677f;

// Takes `v` by value because rotate_3f writes its result through the three references.
Eigen::Vector3f rotated(Rotation r, Eigen::Vector3f v) {
    rotate_3f(r, v.x(), v.y(), v.z());
    return v;
}

const Eigen::Vector3f kVectors[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1.5f, -2.0f, 3.25f}, {-7, 0.5f, -0.125f}};

// Each value as Rz(yaw) Ry(pitch) Rx(roll) in degrees, worked out by hand
// from the table of coordinate moves.
struct EulerCase { int value; float roll, pitch, yaw; };
// Value 12 equals roll 180 with yaw 180, the step between 11 and 13: both take (x, y, z) to (-x,
// y, -z).
const EulerCase kEuler[] = {
    {0, 0, 0, 0},       {1, 0, 0, 45},      {2, 0, 0, 90},      {3, 0, 0, 135},     {4, 0, 0, 180},
    {5, 0, 0, 225},     {6, 0, 0, 270},     {7, 0, 0, 315},     {8, 180, 0, 0},     {9, 180, 0, 45},
    {10, 180, 0, 90},   {11, 180, 0, 135},  {12, 0, 180, 0},    {13, 180, 0, 225},  {14, 180, 0, 270},
    {15, 180, 0, 315},  {16, 90, 0, 0},     {17, 90, 0, 45},    {18, 90, 0, 90},    {19, 90, 0, 135},
    {20, 270, 0, 0},    {21, 270, 0, 45},   {22, 270, 0, 90},   {23, 270, 0, 135},  {24, 90, 270, 0},
    {25, 0, 90, 0},     {26, 0, 270, 0},    {27, 90, 90, 0},    {28, 270, 90, 0},   {29, 270, 180, 270},
    {30, 180, 270, 0},  {31, 180, 90, 0},
};

// The rightmost factor acts first. For value 24, roll 90 takes (1, 2, 3) to (1, -3, 2), and pitch
// 270 takes that to (-2, -3, 1), as in TableRows.
Eigen::Matrix3f euler(float roll_deg, float pitch_deg, float yaw_deg) {
    constexpr float kDegToRad = std::numbers::pi_v<float> / 180.0f;
    return (Eigen::AngleAxisf(yaw_deg * kDegToRad, Eigen::Vector3f::UnitZ()) *
            Eigen::AngleAxisf(pitch_deg * kDegToRad, Eigen::Vector3f::UnitY()) *
            Eigen::AngleAxisf(roll_deg * kDegToRad, Eigen::Vector3f::UnitX()))
        .toRotationMatrix();
}

TEST(Rotate3f, EveryValueIsItsNamedRotation) {
    ASSERT_EQ(std::size(kEuler), 32u);
    for (const auto& c : kEuler) {
        SCOPED_TRACE(c.value);
        const Eigen::Matrix3f want = euler(c.roll, c.pitch, c.yaw);
        for (const auto& v : kVectors) {
            EXPECT_NEAR((rotated(static_cast<Rotation>(c.value), v) - want * v).norm(), 0.0f, 1e-5f);
        }
    }
    // The loop only casts integers, so this ties one name to its number.
    EXPECT_EQ(orvanta::ROTATION_ROLL_270_PITCH_180_YAW_270, 29);
}

// A few rows of the coordinate table, exactly.
TEST(Rotate3f, TableRows) {
    struct Row { int value; Eigen::Vector3f want; };
    const Eigen::Vector3f v(1.0f, 2.0f, 3.0f);
    const Row rows[] = {
        {0, {1, 2, 3}},
        {2, {-2, 1, 3}},
        {7, {kC * 1 + kC * 2, -kC * 1 + kC * 2, 3}},
        {12, {-1, 2, -3}},
        {17, {kC * 1 + kC * 3, kC * 1 - kC * 3, 2}},
        {24, {-2, -3, 1}},
        {29, {3, 1, 2}},
        {30, {3, -2, 1}},
        {31, {-3, -2, -1}},
        {32, {1, 2, 3}},
        {255, {1, 2, 3}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.value);
        EXPECT_EQ(rotated(static_cast<Rotation>(r.value), v), r.want);
    }
}

// A product with a rotation matrix would compute 0 * inf and spread NaN, so these turns have to
// swap and negate coordinates only.
TEST(Rotate3f, RightAnglesOnlyMoveCoordinates) {
    const float inf = INFINITY;
    EXPECT_EQ(rotated(orvanta::ROTATION_YAW_90, {inf, 2.0f, 3.0f}), Eigen::Vector3f(-2.0f, inf, 3.0f));
    EXPECT_EQ(rotated(orvanta::ROTATION_ROLL_90, {1.0f, inf, -3.0f}), Eigen::Vector3f(1.0f, 3.0f, inf));
}

TEST(RotationQ, AgreesWithRotate3fForEveryValue) {
    for (int value = 0; value < 40; ++value) {
        SCOPED_TRACE(value);
        const Rotation r = static_cast<Rotation>(value);
        const Eigen::Quaternionf q = rotation_q(r);
        EXPECT_NEAR(q.norm(), 1.0f, 1e-6f);
        // q and -q are the same rotation; the one with w not negative is expected.
        EXPECT_GE(q.w(), 0.0f);
        for (const auto& v : kVectors) {
            EXPECT_NEAR((q * v - rotated(r, v)).norm(), 0.0f, 1e-5f);
        }
    }
    EXPECT_TRUE(rotation_q(orvanta::ROTATION_MAX).isApprox(Eigen::Quaternionf::Identity()));
}

// Values whose quaternion is known in closed form, up to its sign.
TEST(RotationQ, KnownQuaternions) {
    // Eigen's constructor takes w first. Yaw 270 has the half angle 135 degrees, hence w = -kC and
    // z = kC in the row of value 6.
    struct Case { int value; Eigen::Quaternionf want; };
    const Case cases[] = {
        {0, {1, 0, 0, 0}},      {2, {kC, 0, 0, kC}},   {4, {0, 0, 0, 1}},         {6, {-kC, 0, 0, kC}},
        {8, {0, 1, 0, 0}},      {10, {0, kC, kC, 0}},  {12, {0, 0, 1, 0}},        {16, {kC, kC, 0, 0}},
        {20, {-kC, kC, 0, 0}},  {25, {kC, 0, kC, 0}},  {26, {-kC, 0, kC, 0}},     {27, {0.5f, 0.5f, 0.5f, -0.5f}},
        {14, {0, kC, -kC, 0}},  {18, {0.5f, 0.5f, 0.5f, 0.5f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The dot product of two unit quaternions is 1 or -1 just when they are the same rotation.
        EXPECT_NEAR(std::fabs(rotation_q(static_cast<Rotation>(c.value)).dot(c.want)), 1.0f, 1e-6f);
    }
}

}  // namespace
