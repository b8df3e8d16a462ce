#pragma once

// Wire numbers the companion tests share, written from the wire layout rather
// than taken from the code under test.

#include <cstdint>

namespace orvanta::vorlan_test {

// The vorlan message that carries the vehicle's time to a companion.
constexpr uint8_t TIME_SYNC = 9;

}  // namespace orvanta::vorlan_test
