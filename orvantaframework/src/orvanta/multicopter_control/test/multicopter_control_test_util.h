#pragma once

// What the controller tests share: their units, a rotation builder and a
// clock the test sets by hand.

#include <cstdint>
#include <limits>

#include <Eigen/Geometry>

namespace orvanta::multicopter_control_test {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float DEG = 1.0f / 57.29578f;

inline Eigen::Quaternionf rot(float angle, const Eigen::Vector3f& axis) {
    return Eigen::Quaternionf(Eigen::AngleAxisf(angle, axis));
}

// The time a test hands the controllers through set_time_source(fake_clock);
// each test sets it before it installs the clock.
inline int64_t g_now = 0;
inline int64_t fake_clock() { return g_now; }

}  // namespace orvanta::multicopter_control_test
