#include "orvanta/mathlib/angles.h"

#include <cmath>

namespace orvanta {

namespace {
constexpr float kPi = 3.1415927f;

// The number of whole turns is kept as a float: it equals the integer count
// for every angle of a sane size and stays defined for a finite angle too
// large for an int, where converting it would be undefined.
float remove_turns(float angle, float turns, float turn) { return angle - turns * turn; }
}  // namespace

float wrap_pi(float angle) {
    if (!std::isfinite(angle)) {
        return angle;
    }
    return remove_turns(angle, std::round(angle * 0.5f / kPi), 2.0f * kPi);
}

float wrap_2pi(float angle) {
    if (!std::isfinite(angle)) {
        return angle;
    }
    return remove_turns(angle, std::floor(angle * 0.5f / kPi), 2.0f * kPi);
}

float wrap_180(float angle) {
    if (!std::isfinite(angle)) {
        return angle;
    }
    return remove_turns(angle, std::round(angle / 360.0f), 360.0f);
}

float wrap_360(float angle) {
    if (!std::isfinite(angle)) {
        return angle;
    }
    return remove_turns(angle, std::floor(angle / 360.0f), 360.0f);
}

}  // namespace orvanta
