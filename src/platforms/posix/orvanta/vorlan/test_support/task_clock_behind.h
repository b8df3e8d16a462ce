#pragma once

#include <cstdint>

#include "orvanta/tasks/tasks.h"

namespace orvanta::vorlan_test {

// A task clock held `lag_us` behind the machine's: a simulated world that
// fell behind. A test moves the lag to make the world stand still (a growing
// lag) or make time up (a shrinking one). Nothing sleeps on it.
struct TaskClockBehind : TaskClock {
    explicit TaskClockBehind(int64_t lag) : lag_us(lag) {}
    int64_t now() override { return machine_time_us() - lag_us; }
    void sleep_until(TaskBase&, int64_t) override {}
    void leave(TaskBase&) override {}
    void handled(int64_t) override {}
    int64_t lag_us;
};

}  // namespace orvanta::vorlan_test
