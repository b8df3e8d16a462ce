#pragma once

#include <cstdint>

namespace orvanta::mathlib {

// The simulator's only source of randomness: a 32-bit linear congruential
// generator with a process-wide state that starts at 12345, so every run
// draws the same sequence. Each call advances the state (state * 134775813 +
// 1, modulo 2^32) and returns it scaled into [0, 1). Not thread-safe: one
// thread draws.
float lcg_random();

// A normal deviate of mean 0 and variance 1 from twelve draws: their sum
// minus 6.
float lcg_normal();

}  // namespace orvanta::mathlib
