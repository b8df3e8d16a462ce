#pragma once

#include <algorithm>
#include <cstdint>

namespace orvanta::mathlib {

// The flight stack's one low-pass form: each sample moves the value by
// α = min(dt / τ, 1) of the difference, dt measured between the samples'
// times in microseconds. The first sample is taken unchanged, and so is every
// sample while the time constant is not positive (no filtering).
struct FirstOrderFilter {
    int64_t last_time = 0;
    float time_constant = -1.0f;
    float value = 0.0f;

    // The time constant of a filter whose setting is given as 2π τ (a
    // setting not above 0, or infinite, leaves the filter off).
    static float time_constant_of(float setting) {
        const float k = 1.0f / setting;
        return k > 0.0f ? 0.15915494f / k : -1.0f;
    }

    void update(float input, int64_t now_us) {
        if (time_constant <= 0.0f) {
            value = input;
        } else if (last_time <= 0) {
            value = input;
            last_time = now_us;
        } else {
            const float alpha = std::min(static_cast<float>(now_us - last_time) * 1e-6f / time_constant, 1.0f);
            value += (input - value) * alpha;
            last_time = now_us;
        }
    }
};

}  // namespace orvanta::mathlib
