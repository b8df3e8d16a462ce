#include <cmath>
#include <numbers>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "orvanta/mathlib/calibration_fits.h"

namespace {

using Eigen::Matrix3f;
using Eigen::Vector3f;
using orvanta::ellipsoid_fit;
using orvanta::poly_to_center_trans;
using orvanta::spherical_fit;

// Evenly spread directions on the unit sphere (a Fibonacci lattice).
std::vector<Vector3f> unit_sphere(int count) {
    std::vector<Vector3f> out;
    const double golden = std::numbers::pi * (3.0 - std::sqrt(5.0));
    for (int i = 0; i < count; ++i) {
        const double z = 1.0 - 2.0 * (i + 0.5) / count;
        const double r = std::sqrt(1.0 - z * z);
        out.emplace_back(static_cast<float>(r * std::cos(golden * i)), static_cast<float>(r * std::sin(golden * i)),
                         static_cast<float>(z));
    }
    return out;
}

// Samples on the ellipsoid {center + shape * u : |u| = 1}.
std::vector<Vector3f> ellipsoid(const Matrix3f& shape, const Vector3f& center, int count = 300) {
    std::vector<Vector3f> out;
    for (const Vector3f& u : unit_sphere(count)) {
        out.push_back(center + shape * u);
    }
    return out;
}

TEST(SphericalFit, CentreOfASphere) {
    const auto points = ellipsoid(5.0f * Matrix3f::Identity(), {1, 2, 3});
    Vector3f center;
    spherical_fit(points.data(), points.size(), Vector3f::Ones(), center);
    EXPECT_NEAR((center - Vector3f(1, 2, 3)).norm(), 0.0f, 1e-4f);
}

// Samples from only a cap of the sphere: the mean is far from the centre, so
// the fit cannot get there by averaging.
TEST(SphericalFit, CentreFromACap) {
    std::vector<Vector3f> points;
    for (const Vector3f& u : unit_sphere(400)) {
        if (u.z() > 0.3f) {
            points.push_back(Vector3f(-20, 40, 7) + 3.0f * u);
        }
    }
    Vector3f center;
    spherical_fit(points.data(), points.size(), Vector3f::Ones(), center);
    EXPECT_NEAR((center - Vector3f(-20, 40, 7)).norm(), 0.0f, 1e-3f);
}

// An axis-aligned ellipsoid that the scale turns into a sphere.
TEST(SphericalFit, ScaleWeighsTheAxes) {
    const auto points = ellipsoid(Vector3f(5, 10, 2.5f).asDiagonal(), {-4, 0.5f, 9});
    Vector3f center;
    spherical_fit(points.data(), points.size(), Vector3f(1, 0.5f, 2), center);
    EXPECT_NEAR((center - Vector3f(-4, 0.5f, 9)).norm(), 0.0f, 1e-4f);
}

TEST(EllipsoidFit, AxisAlignedAtTheOrigin) {
    const auto points = ellipsoid(Vector3f(1, 2, 4).asDiagonal(), Vector3f::Zero());
    Vector3f center;
    Matrix3f transform;
    ellipsoid_fit(points.data(), points.size(), center, transform);
    EXPECT_NEAR(center.norm(), 0.0f, 1e-4f);
    EXPECT_NEAR((transform - Vector3f(1, 0.5f, 0.25f).asDiagonal().toDenseMatrix()).norm(), 0.0f, 1e-4f)
        << transform;
}

// A turned and shifted ellipsoid, as a magnetometer with soft-iron errors
// gives: the transform maps every sample back onto the unit sphere.
TEST(EllipsoidFit, TurnedAndShifted) {
    const Matrix3f turn = Eigen::AngleAxisf(0.7f, Vector3f(1, -2, 0.5f).normalized()).toRotationMatrix();
    const Matrix3f shape = turn * Vector3f(0.6f, 0.9f, 1.3f).asDiagonal() * turn.transpose();
    const Vector3f true_center(0.2f, -0.35f, 0.1f);
    const auto points = ellipsoid(shape, true_center);
    Vector3f center;
    Matrix3f transform;
    ellipsoid_fit(points.data(), points.size(), center, transform);
    EXPECT_NEAR((center - true_center).norm(), 0.0f, 1e-3f);
    EXPECT_NEAR((transform - shape.inverse()).norm(), 0.0f, 1e-3f);
    for (const Vector3f& p : points) {
        EXPECT_NEAR((transform * (p - center)).norm(), 1.0f, 1e-3f);
    }
}

TEST(PolyToCenterTrans, SphereGivenAsAQuadric) {
    // (x - 1)^2 + (y + 1)^2 + (z - 3)^2 = 4, also multiplied through by -3:
    // a quadric's scale does not matter.
    Eigen::Matrix<float, 10, 1> v;
    v << 1, 1, 1, 0, 0, 0, -2, 2, -6, 7;
    for (float factor : {1.0f, -3.0f}) {
        SCOPED_TRACE(factor);
        Vector3f center;
        Matrix3f transform;
        poly_to_center_trans(factor * v, center, transform);
        EXPECT_NEAR((center - Vector3f(1, -1, 3)).norm(), 0.0f, 1e-5f);
        EXPECT_NEAR((transform - 0.5f * Matrix3f::Identity()).norm(), 0.0f, 1e-5f);
    }
}

TEST(Fits, NoSamplesGiveNotANumber) {
    Vector3f center = Vector3f::Zero();
    spherical_fit(nullptr, 0, Vector3f::Ones(), center);
    EXPECT_TRUE(center.array().isNaN().all()) << center.transpose();

    Matrix3f transform = Matrix3f::Zero();
    center = Vector3f::Zero();
    ellipsoid_fit(nullptr, 0, center, transform);
    EXPECT_TRUE(center.array().isNaN().all()) << center.transpose();
    EXPECT_FALSE(transform.allFinite());
}

}  // namespace
