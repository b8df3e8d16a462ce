#pragma once

#include <cstdint>

#include "orvanta/containers/array_list.h"

namespace orvanta {

// One stick gesture: every condition held on the watched sticks for longer
// than the hold time fires it once; holding on starts a new hold.
class StickAction {
public:
    struct Condition {
        int32_t axis;     // 0 roll, 1 pitch, 2 yaw, 3 throttle
        float threshold;
        int32_t direction;  // > 0: value >= threshold; otherwise value <= threshold
    };

    StickAction() = default;
    StickAction(const float* stick_values, int64_t hold_for) : hold_time(hold_for), sticks(stick_values) {}

    // Whether the gesture fires at `now`; `allowed` false breaks a hold.
    bool check(const int64_t& now, bool allowed);
    // Breaks a hold in progress.
    void reset() { hold_start = 0; }

    ArrayListAlloc<Condition, 4> conditions;
    int64_t hold_time = 0;
    int64_t hold_start = 0;
    const float* sticks = nullptr;

private:
    bool conditions_hold() const;
};

}  // namespace orvanta
