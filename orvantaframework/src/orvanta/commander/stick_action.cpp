/*
 * Times a stick gesture across repeated calls: a call that finds a condition broken restarts the
 * timing.
 */
#include "orvanta/commander/stick_action.h"

namespace orvanta {

bool StickAction::conditions_hold() const {
    if (sticks == nullptr) {
        return false;
    }
    for (const Condition& c : conditions) {
        if (c.axis < 0 || c.axis > 3) {
            return false;
        }
        const float value = sticks[c.axis];
        const bool ok = c.direction > 0 ? value >= c.threshold : value <= c.threshold;
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool StickAction::check(const int64_t& now, bool allowed) {
    if (!allowed || !conditions_hold()) {
        hold_start = 0;
        return false;
    }
    if (hold_start == 0) {
        hold_start = now;
        return false;
    }
    // Strictly longer: begun at 10000 with a hold of 2000000, it is still waiting at 2010000 and
    // fires at the next later call.
    if (hold_start + hold_time < now) {
        hold_start = 0;
        return true;
    }
    return false;
}

}  // namespace orvanta
