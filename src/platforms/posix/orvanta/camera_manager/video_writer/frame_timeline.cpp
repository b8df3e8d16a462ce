#include "orvanta/camera_manager/video_writer/frame_timeline.h"

#include <algorithm>

namespace orvanta::camera_manager {

namespace {
constexpr int64_t NS_PER_S = 1000000000;
}  // namespace

FrameTimeline::FrameTimeline(int rate_num, int rate_den) {
    // Ticks less than a millisecond apart would share the file's times.
    if (rate_num > 0 && rate_den > 0 && rate_num <= 1000LL * rate_den) {
        _num = rate_num;
        _den = rate_den;
    }
}

uint64_t FrameTimeline::period_ns() const { return _num > 0 ? static_cast<uint64_t>(NS_PER_S * _den / _num) : 0; }

int64_t FrameTimeline::tick_ms(int64_t k) const { return (2 * k * 1000 * _den + _num) / (2 * _num); }

int64_t FrameTimeline::tick_after(int64_t ms) const {
    int64_t k = ms * _num / (1000 * _den);
    while (tick_ms(k) <= ms) {
        ++k;
    }
    return k;
}

uint64_t FrameTimeline::place(int64_t arrival_ns) {
    arrival_ns = std::max<int64_t>(arrival_ns, 0);
    if (_num > 0) {
        // The tick the frame arrived in, and the earliest it may take.
        const int64_t arrived = arrival_ns * _num / (NS_PER_S * _den);
        const int64_t k = std::max(arrived - SHIFT_TICKS, _next_tick);
        const int64_t at = tick_ms(k);
        if (at * NS_PER_MS - arrival_ns <= SHIFT_TICKS * NS_PER_S * _den / _num) {
            _next_tick = k + 1;
            _last_ms = at;
            _last_off_ticks = false;
            return static_cast<uint64_t>(at) * NS_PER_MS;
        }
    }
    const int64_t at = std::max(arrival_ns / NS_PER_MS, _last_ms + 1);
    if (_num > 0) {
        _next_tick = tick_after(at);
    }
    _last_ms = at;
    _last_off_ticks = _num > 0;
    return static_cast<uint64_t>(at) * NS_PER_MS;
}

}  // namespace orvanta::camera_manager
