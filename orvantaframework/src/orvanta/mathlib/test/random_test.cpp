#include <gtest/gtest.h>

#include <cstdint>

#include "orvanta/mathlib/random.h"

namespace orvanta::mathlib {
namespace {

// The generator's state is process-wide, so its whole sequence is checked in
// one test against a replica computed here in 64-bit arithmetic.
TEST(LcgRandom, FollowsItsRecurrenceFromTheFixedSeed) {
    uint64_t state = 12345;
    auto next = [&] {
        state = (state * 134775813u + 1u) % (uint64_t{1} << 32);
        return static_cast<float>(static_cast<double>(state) / 4294967296.0);
    };
    const float first = static_cast<float>(static_cast<double>((12345ull * 134775813ull + 1ull) % 4294967296ull) /
                                           4294967296.0);
    EXPECT_EQ(lcg_random(), first);
    EXPECT_EQ(next(), first);
    for (int i = 0; i < 1000; ++i) {
        const float want = next();
        const float got = lcg_random();
        ASSERT_EQ(got, want) << i;
        ASSERT_GE(got, 0.0f);
        ASSERT_LE(got, 1.0f);
    }
    float sum = 0.0f;
    for (int i = 0; i < 12; ++i) {
        sum += next();
    }
    EXPECT_EQ(lcg_normal(), sum - 6.0f);
}

}  // namespace
}  // namespace orvanta::mathlib
