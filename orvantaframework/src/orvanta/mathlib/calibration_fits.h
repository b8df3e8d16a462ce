#pragma once

#include <cstddef>

#include <Eigen/Core>

namespace orvanta {

// Least-squares fits of three-dimensional samples, for sensor calibration,
// in single precision. Degenerate samples (none, too few, all in one plane)
// are not refused: they give a result that is not finite, so a caller checks
// allFinite() before using it.

// Centre of samples lying on a sphere. `scale` weighs the axes: each
// deviation from the samples' mean is multiplied by it before the fit and the
// centre divided by it afterwards.
void spherical_fit(const Eigen::Vector3f* points, size_t count, const Eigen::Vector3f& scale, Eigen::Vector3f& center);

// Centre and symmetric transform of samples lying on an ellipsoid, such that
// transform * (p - center) lies on the unit sphere.
void ellipsoid_fit(const Eigen::Vector3f* points, size_t count, Eigen::Vector3f& center, Eigen::Matrix3f& transform);

// Centre and transform of the ellipsoid given as the quadric
//   a x^2 + b y^2 + c z^2 + d xy + e xz + f yz + g x + h y + i z + j = 0
// with v = (a, b, c, d, e, f, g, h, i, j).
void poly_to_center_trans(const Eigen::Matrix<float, 10, 1>& v, Eigen::Vector3f& center, Eigen::Matrix3f& transform);

}  // namespace orvanta
