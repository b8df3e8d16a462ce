/*
 * Uniform draws step one shared state and normal draws sum twelve of them, so both kinds consume
 * the same sequence.
 */
#include "orvanta/mathlib/random.h"

namespace orvanta::mathlib {

namespace {
uint32_t lcg_state = 12345;
}  // namespace

float lcg_random() {
    lcg_state = lcg_state * 134775813u + 1u;
    return static_cast<float>(static_cast<double>(lcg_state) * (1.0 / 4294967296.0));
}

float lcg_normal() {
    float sum = 0.0f;
    for (int i = 0; i < 12; ++i) {
        sum += lcg_random();
    }
    return sum - 6.0f;
}

}  // namespace orvanta::mathlib
