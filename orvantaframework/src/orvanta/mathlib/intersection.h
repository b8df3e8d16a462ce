#pragma once

#include <Eigen/Core>

namespace orvanta {

// Where the line through `point` along `direction` meets the sphere: `near`
// and `far` in the order of the direction. Returns false, and writes
// nothing, when the line misses the sphere. A zero direction is taken as it
// is, so it meets the sphere only when the point lies inside.
bool sphere_line_intersection(const Eigen::Vector3f& center, float radius, const Eigen::Vector3f& point,
                              const Eigen::Vector3f& direction, Eigen::Vector3f& near, Eigen::Vector3f& far);

// Where the line through `point` along `direction` meets the double cone with
// its apex at the origin, its axis along z and the given half-opening angle
// in radians. Returns false, and writes nothing, when the line misses the
// cone, runs parallel to its surface (where it meets it at most once) or has
// no direction.
bool cone_line_intersection(float half_angle, const Eigen::Vector3f& point, const Eigen::Vector3f& direction,
                            Eigen::Vector3f& first, Eigen::Vector3f& second);

}  // namespace orvanta
