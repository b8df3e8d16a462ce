#include "orvanta/mathlib/calibration_fits.h"

#include <cmath>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>

namespace orvanta {

void spherical_fit(const Eigen::Vector3f* points, size_t count, const Eigen::Vector3f& scale, Eigen::Vector3f& center) {
    // Working about the mean keeps the sums small, which single precision
    // needs when the centre lies far from the origin.
    Eigen::Vector3f mean = Eigen::Vector3f::Zero();
    for (size_t i = 0; i < count; ++i) {
        mean += points[i];
    }
    mean /= static_cast<float>(count);

    float sxx = 0.0f, syy = 0.0f, szz = 0.0f, sxy = 0.0f, sxz = 0.0f, syz = 0.0f;
    Eigen::Vector3f b = Eigen::Vector3f::Zero();
    for (size_t i = 0; i < count; ++i) {
        const Eigen::Vector3f d = (points[i] - mean).cwiseProduct(scale);
        const float r2 = d.squaredNorm();
        sxx += d.x() * d.x();
        syy += d.y() * d.y();
        szz += d.z() * d.z();
        sxy += d.x() * d.y();
        sxz += d.x() * d.z();
        syz += d.y() * d.z();
        b += r2 * d;
    }
    b *= 0.5f;

    // The centre a solves S a = b, with S the samples' scatter matrix; S is
    // symmetric, so its adjugate needs only six cofactors.
    const float c00 = syy * szz - syz * syz;
    const float c01 = sxz * syz - sxy * szz;
    const float c02 = sxy * syz - syy * sxz;
    const float c11 = sxx * szz - sxz * sxz;
    const float c12 = sxz * sxy - syz * sxx;
    const float c22 = sxx * syy - sxy * sxy;
    const float det = sxx * c00 + sxy * c01 + sxz * c02;
    const Eigen::Vector3f a(c00 * b.x() + c01 * b.y() + c02 * b.z(),  //
                            c01 * b.x() + c11 * b.y() + c12 * b.z(),  //
                            c02 * b.x() + c12 * b.y() + c22 * b.z());
    center = (a / det).cwiseQuotient(scale) + mean;
}

void ellipsoid_fit(const Eigen::Vector3f* points, size_t count, Eigen::Vector3f& center, Eigen::Matrix3f& transform) {
    using Vector9f = Eigen::Matrix<float, 9, 1>;
    Eigen::Matrix<float, 9, 9> m = Eigen::Matrix<float, 9, 9>::Zero();
    Vector9f r = Vector9f::Zero();
    for (size_t i = 0; i < count; ++i) {
        const float x = points[i].x();
        const float y = points[i].y();
        const float z = points[i].z();
        Vector9f d;
        d << x * x, y * y, z * z, x * y, x * z, y * z, x, y, z;
        m.noalias() += d * d.transpose();
        r += d;
    }

    // The quadric's coefficients fitted to 1 at every sample.
    const Vector9f p = m.partialPivLu().solve(r);
    Eigen::Matrix<float, 10, 1> v;
    v << p, -1.0f;
    poly_to_center_trans(v, center, transform);
}

void poly_to_center_trans(const Eigen::Matrix<float, 10, 1>& v, Eigen::Vector3f& center, Eigen::Matrix3f& transform) {
    const float a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7], i = v[8], j = v[9];
    Eigen::Matrix4f q;
    q << a, d / 2, e / 2, g / 2,  //
        d / 2, b, f / 2, h / 2,   //
        e / 2, f / 2, c, i / 2,   //
        g / 2, h / 2, i / 2, j;

    center = -q.topLeftCorner<3, 3>().inverse() * Eigen::Vector3f(g / 2, h / 2, i / 2);

    // The quadric moved so that its centre is the origin.
    Eigen::Matrix4f t = Eigen::Matrix4f::Identity();
    t.block<1, 3>(3, 0) = center.transpose();
    const Eigen::Matrix4f moved = t * q * t.transpose();
    const Eigen::Matrix3f s = moved.topLeftCorner<3, 3>() * (-1.0f / moved(3, 3));

    // The symmetric square root of S maps the ellipsoid onto the unit sphere.
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> eigen(s);
    const Eigen::Vector3f roots = eigen.eigenvalues().cwiseAbs().cwiseSqrt();
    transform = eigen.eigenvectors() * roots.asDiagonal() * eigen.eigenvectors().transpose();
}

}  // namespace orvanta
