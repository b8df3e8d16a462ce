/*
 * Meets a line with a sphere or a double cone by putting point + t * u, with u the unit direction,
 * into the surface's equation and solving the quadratic for t. Both functions test the
 * discriminant before they write, so the outputs keep their old values on a miss. Neither bounds
 * t, so a result may lie behind the point.
 */
#include "orvanta/mathlib/intersection.h"

#include <cmath>

namespace orvanta {

namespace {
Eigen::Vector3f unit_or_zero(const Eigen::Vector3f& v) {
    const float length = v.norm();
    return length > 0.0f ? Eigen::Vector3f(v / length) : v;
}
}  // namespace

bool sphere_line_intersection(const Eigen::Vector3f& center, float radius, const Eigen::Vector3f& point,
                              const Eigen::Vector3f& direction, Eigen::Vector3f& near, Eigen::Vector3f& far) {
    const Eigen::Vector3f u = unit_or_zero(direction);
    const Eigen::Vector3f v = point - center;
    const float h = v.dot(u);
    // A line along x from (-5, 0, 0) and a sphere of radius 2 at the origin give h = -5 and disc =
    // 4 + 25 - 25 = 4, hence t = 3 and 7.
    const float disc = radius * radius + h * h - v.squaredNorm();
    // Written so that a NaN discriminant also counts as a miss.
    if (!(disc >= 0.0f)) {
        return false;
    }
    const float s = std::sqrt(disc);
    near = point + (-h - s) * u;
    far = point + (s - h) * u;
    return true;
}

bool cone_line_intersection(float half_angle, const Eigen::Vector3f& point, const Eigen::Vector3f& direction,
                            Eigen::Vector3f& first, Eigen::Vector3f& second) {
    const Eigen::Vector3f u = unit_or_zero(direction);
    const float cos_angle = std::cos(half_angle);
    const float k = cos_angle * cos_angle;
    const float s = 1.0f - k;
    const float a = s * u.z() * u.z() - k * (u.x() * u.x() + u.y() * u.y());
    const float b = s * u.z() * point.z() - k * (u.x() * point.x() + u.y() * point.y());
    const float c = s * point.z() * point.z() - k * (point.x() * point.x() + point.y() * point.y());
    const float disc = b * b - a * c;
    // A zero quadratic term leaves no second solution to tell apart and
    // would divide by zero.
    if (!(disc >= 0.0f) || a == 0.0f) {
        return false;
    }
    const float root = std::sqrt(disc);
    // A negative a swaps the order: first then has the larger t.
    first = point + ((-b - root) / a) * u;
    second = point + ((root - b) / a) * u;
    return true;
}

}  // namespace orvanta
