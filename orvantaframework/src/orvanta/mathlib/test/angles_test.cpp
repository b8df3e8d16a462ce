/*
 * Checks the four angle-wrapping functions in degrees and radians: exact cases from a table, the
 * bounds of the result over a long sweep, and inputs that are infinite, NaN or too large to count
 * turns in an int.
 */
#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include "orvanta/mathlib/angles.h"

namespace {

using orvanta::wrap_180;
using orvanta::wrap_2pi;
using orvanta::wrap_360;
using orvanta::wrap_pi;

constexpr float kPi = std::numbers::pi_v<float>;

struct WrapCase { const char* what; float (*wrap)(float); float in; float want; };
// 900 degrees is 2.5 turns, which rounds to 3 and leaves 900 - 1080 = -180; -540 is -1.5 turns,
// which rounds to -2 and leaves 180.
const WrapCase kCases[] = {
    {"wrap_360(-30)", wrap_360, -30.0f, 330.0f},
    {"wrap_360(720)", wrap_360, 720.0f, 0.0f},
    {"wrap_360(359.5)", wrap_360, 359.5f, 359.5f},
    {"wrap_360(-1080.25)", wrap_360, -1080.25f, 359.75f},
    {"wrap_180(190)", wrap_180, 190.0f, -170.0f},
    {"wrap_180(-190)", wrap_180, -190.0f, 170.0f},
    {"wrap_180(45)", wrap_180, 45.0f, 45.0f},
    // Half turns round away from zero.
    {"wrap_180(900)", wrap_180, 900.0f, -180.0f},
    {"wrap_180(-540)", wrap_180, -540.0f, 180.0f},
    {"wrap_2pi(-0.1)", wrap_2pi, -0.1f, 2 * kPi - 0.1f},
    {"wrap_2pi(2pi + 0.5)", wrap_2pi, 2 * kPi + 0.5f, 0.5f},
    {"wrap_2pi(1)", wrap_2pi, 1.0f, 1.0f},
    {"wrap_pi(1.5pi)", wrap_pi, 1.5f * kPi, -0.5f * kPi},
    {"wrap_pi(-1.5pi)", wrap_pi, -1.5f * kPi, 0.5f * kPi},
    {"wrap_pi(-0.25)", wrap_pi, -0.25f, -0.25f},
    {"wrap_pi(7pi + 0.5)", wrap_pi, 7 * kPi + 0.5f, 0.5f - kPi},
};

TEST(Wrap, Cases) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // Near 330 neighbouring floats are about 3e-5 apart, so there the tolerance accepts only
        // the exact float.
        EXPECT_NEAR(c.wrap(c.in), c.want, 2e-5f);
    }
}

TEST(Wrap, ResultsStayInRange) {
    // The same numbers serve as degrees and as radians: about 5.5 turns each way in one, about 318
    // in the other.
    for (float a = -2000.0f; a <= 2000.0f; a += 0.37f) {
        SCOPED_TRACE(a);
        EXPECT_GE(wrap_pi(a), -kPi);
        EXPECT_LE(wrap_pi(a), kPi);
        EXPECT_GE(wrap_2pi(a), 0.0f);
        // The ranges that start at 0 exclude their upper end, which is the same angle as 0; the
        // signed ranges may return either end.
        EXPECT_LT(wrap_2pi(a), 2 * kPi);
        EXPECT_GE(wrap_180(a), -180.0f);
        EXPECT_LE(wrap_180(a), 180.0f);
        EXPECT_GE(wrap_360(a), 0.0f);
        EXPECT_LT(wrap_360(a), 360.0f);
    }
}

TEST(Wrap, NonFiniteComesBackUnchanged) {
    for (auto wrap : {wrap_pi, wrap_2pi, wrap_180, wrap_360}) {
        EXPECT_EQ(wrap(INFINITY), INFINITY);
        EXPECT_EQ(wrap(-INFINITY), -INFINITY);
        EXPECT_TRUE(std::isnan(wrap(NAN)));
    }
}

// Whole turns beyond the range of an int must not be converted to one.
TEST(Wrap, HugeFiniteAnglesStayFinite) {
    for (auto wrap : {wrap_pi, wrap_2pi, wrap_180, wrap_360}) {
        // At 1e30 neighbouring floats lie far more than a turn apart, so no particular angle is
        // expected, only a finite one.
        EXPECT_TRUE(std::isfinite(wrap(1e30f)));
        EXPECT_TRUE(std::isfinite(wrap(-std::numeric_limits<float>::max())));
    }
}

}  // namespace
