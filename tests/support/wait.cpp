/*
 * Polls a condition on the calling thread, timed by a monotonic clock.
 */
#include "support/wait.h"

#include <thread>

namespace orvanta::test {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            // It may have come true since the loop's check.
            return done();
        }
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace orvanta::test
