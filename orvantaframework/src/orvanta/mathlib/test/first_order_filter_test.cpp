/*
 * Feeds timed samples through a fresh filter for each case and compares the value after every one,
 * then checks how a setting becomes a time constant.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "orvanta/mathlib/first_order_filter.h"

namespace orvanta::mathlib {
namespace {

TEST(FirstOrderFilter, Steps) {
    const struct {
        const char* what;
        float time_constant;
        // Times are in microseconds: 10000 of them over a constant of 0.1 s give α = 0.1, so 0
        // moves to 1 and then to 1 + 0.1 * 9 = 1.9. A gap of 500000 gives 5, capped at 1.
        std::vector<std::pair<float, int64_t>> samples;  // input, time
        std::vector<float> want;
    } kCases[] = {
        {"first sample taken as it is", 0.1f, {{5, 1000}}, {5}},
        {"a tenth of the constant moves a tenth of the way", 0.1f, {{0, 1000}, {10, 11000}, {10, 21000}}, {0, 1, 1.9f}},
        {"a long gap moves all the way", 0.1f, {{0, 1000}, {10, 501000}}, {0, 10}},
        {"no filter without a positive constant", -1.0f, {{3, 1000}, {7, 1001}}, {3, 7}},
        {"a sample at time 0 counts as no sample yet", 0.1f, {{4, 0}, {8, 1000}}, {4, 8}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        FirstOrderFilter f;
        f.time_constant = c.time_constant;
        for (size_t i = 0; i < c.samples.size(); ++i) {
            f.update(c.samples[i].first, c.samples[i].second);
            EXPECT_NEAR(f.value, c.want[i], 1e-5f) << i;
        }
    }
}

TEST(FirstOrderFilter, TimeConstantFromSetting) {
    EXPECT_NEAR(FirstOrderFilter::time_constant_of(0.35f), 0.0557042f, 1e-6f);
    // 1 / 0 is infinite and passes the k > 0 test, so the result is 0 rather than -1; update()
    // treats both as no filtering.
    EXPECT_LE(FirstOrderFilter::time_constant_of(0.0f), 0.0f);
    EXPECT_EQ(FirstOrderFilter::time_constant_of(-1.0f), -1.0f);
}

}  // namespace
}  // namespace orvanta::mathlib
