#pragma once

namespace orvanta {

// Angle wrapping by whole turns, in single precision. A finite angle comes
// back in the named range (a negative angle within rounding of 0 may come
// back as the full turn itself); infinity and NaN come back unchanged.
float wrap_pi(float angle);   // radians, [-pi, pi]
float wrap_2pi(float angle);  // radians, [0, 2 pi)
float wrap_180(float angle);  // degrees, [-180, 180]
float wrap_360(float angle);  // degrees, [0, 360)

}  // namespace orvanta
