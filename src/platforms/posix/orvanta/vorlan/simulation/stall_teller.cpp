#include "orvanta/vorlan/simulation/stall_teller.h"

#include <algorithm>

#include "orvanta/console/console.h"
#include "orvanta/status_text/status_text.h"

namespace orvanta {

bool StallTeller::waiting(int64_t now) {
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
    _what = what;
    const long long seconds = static_cast<long long>(_waited / 1000000);
    debug_named("simulator", "WARNING: waiting for the flight stack: %s for %lld s", what, seconds);
    status_textf(SEVERITY_WARNING, "Waiting for the flight stack: %s for %lld s", what, seconds);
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

}  // namespace orvanta
