#include "orvanta/console/console.h"

namespace orvanta {

std::mutex stdout_mutex;

bool LogLimiter::allow(int64_t now_us, uint64_t& held_back) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_printed && now_us - _last_us < _period_us) {
        ++_held_back;
        return false;
    }
    held_back = _held_back;
    _held_back = 0;
    _printed = true;
    _last_us = now_us;
    return true;
}

}  // namespace orvanta
