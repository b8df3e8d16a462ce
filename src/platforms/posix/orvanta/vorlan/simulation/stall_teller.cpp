/*
 * Turns a lasting wait or lag of the simulated world into console and status lines at a limited
 * pace. StallTeller sums the gaps between looks; waiting stays true once a line is due until tell
 * moves the threshold, and stepped clears the sum for the next wait. LagTeller keeps no sum: each
 * look judges the lag it is given and says the line itself.
 */
#include "orvanta/vorlan/simulation/stall_teller.h"

#include <algorithm>

#include "orvanta/console/console.h"
#include "orvanta/status_text/status_text.h"

namespace orvanta {

bool StallTeller::waiting(int64_t now) {
    // 0 means no wait is open, so the first look only sets the starting point.
    if (_last_look != 0) {
        const int64_t gap = now - _last_look;
        if (gap > 0 && gap <= HELD_OFF_US) {
            _waited += gap;
        }
    }
    _last_look = now;
    return _waited >= _next_tell;
}

void StallTeller::tell(const char* what) {
    _told = true;
    // Only the pointer is kept and stepped prints it later, so the text must outlive the wait.
    _what = what;
    const long long seconds = static_cast<long long>(_waited / 1000000);
    debug_named("simulator", "WARNING: waiting for the flight stack: %s for %lld s", what, seconds);
    status_textf(SEVERITY_WARNING, "Waiting for the flight stack: %s for %lld s", what, seconds);
    // Told at 3 s, the next lines fall due at 6, 12 and so on to 384 s, then at 684 s under the
    // cap.
    _next_tell = _waited + std::min(_waited, LONGEST_PAUSE_US);
}

void StallTeller::stepped(int64_t now) {
    if (_last_look == 0) {
        return;
    }
    const int64_t gap = now - _last_look;
    if (gap > 0 && gap <= HELD_OFF_US) {
        _waited += gap;
    }
    if (_told) {
        const double seconds = static_cast<double>(_waited) * 1e-6;
        debug_named("simulator", "the flight stack is back: %s after %.1f s", _what, seconds);
        status_textf(SEVERITY_INFO, "The flight stack is back: %s after %.1f s", _what, seconds);
    }
    _last_look = 0;
    _waited = 0;
    _next_tell = FIRST_US;
    _told = false;
}

bool LagTeller::look(int64_t now, int64_t lag) {
    if (!_behind) {
        if (lag < FIRST_US) {
            return false;
        }
        _behind = true;
        _largest = lag;
        say(true, lag);
    } else if (lag < BACK_US) {
        _behind = false;
        const double largest = static_cast<double>(_largest) * 1e-6;
        debug_named("simulator", "the world is back in step with the machine: it was %.1f s behind at most", largest);
        status_textf(SEVERITY_INFO, "World back in step, was %.1f s behind at most", largest);
        return true;
    } else {
        _largest = std::max(_largest, lag);
        if (lag < _next_lag && now < _next_time) {
            return false;
        }
        say(false, lag);
    }
    // Both limits restart from this lag, not the largest: after 1.5 s, the next line comes at 3 s
    // of lag or 10 s later.
    _next_lag = 2 * lag;
    _next_time = now + REPEAT_US;
    return true;
}

void LagTeller::say(bool first, int64_t lag) {
    const double seconds = static_cast<double>(lag) * 1e-6;
    const double largest = static_cast<double>(_largest) * 1e-6;
    // The first line says what a lag costs; the next ones how it goes.
    if (first) {
        debug_named("simulator",
                    "WARNING: the world is %.1f s behind the machine: payload records of that time have no samples "
                    "until it catches up",
                    seconds);
    } else {
        debug_named("simulator", "WARNING: the world is %.1f s behind the machine (%.1f s at most)", seconds, largest);
    }
    status_textf(SEVERITY_WARNING, "World %.1f s behind the machine, %.1f s at most", seconds, largest);
}

}  // namespace orvanta
