#include "orvanta/camera_manager/video_writer/frame_timeline.h"

#include <algorithm>
#include <cstdint>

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

// In 128 bits: a tick count of a long recording times a nanosecond scale
// leaves 64.
int64_t FrameTimeline::tick_ns(int64_t k) const {
    return static_cast<int64_t>(static_cast<__int128>(k) * NS_PER_S * _den / _num);
}

int64_t FrameTimeline::tick_ms(int64_t k) const {
    return static_cast<int64_t>((2 * static_cast<__int128>(k) * 1000 * _den + _num) / (2 * _num));
}

int64_t FrameTimeline::tick_of(int64_t ns) const {
    return static_cast<int64_t>(static_cast<__int128>(ns) * _num / (static_cast<__int128>(NS_PER_S) * _den));
}

int64_t FrameTimeline::tick_after(int64_t ms) const {
    int64_t k = tick_of(ms * NS_PER_MS);
    while (tick_ms(k) <= ms) {
        ++k;
    }
    return k;
}

int64_t FrameTimeline::catch_up_window_ns() const {
    return std::max(CATCH_UP_WINDOW_NS, 4 * AHEAD_TICKS * static_cast<int64_t>(period_ns()));
}

int64_t FrameTimeline::ticks_left_out(int64_t arrival_ns) {
    const int64_t period = static_cast<int64_t>(period_ns());
    const int64_t window = catch_up_window_ns();
    // After a gap longer than a bursty camera's, what comes tells the
    // cause: a batch of frames held back meanwhile, a backlog drained, or
    // frames at the rate from a camera that made none.
    if (!_recent.empty() && arrival_ns - _recent.back().arrival_ns > (BURST_FRAMES + 1) * period) {
        _recent.clear();
    }
    const int64_t lag = arrival_ns - tick_ns(_next_tick);
    _recent.push_back({arrival_ns, lag});
    while (arrival_ns - _recent.front().arrival_ns > window) {
        _recent.pop_front();
    }
    // The least of the window is no later into its tick than this frame: a
    // frame as early as usual says no tick was left out (the common case,
    // decided without a look at the window).
    if (lag - _usual_lag_ns + period / 2 < period) {
        return 0;
    }
    // A batch handed over after a stall spans a few milliseconds, not the
    // window, and a backlog comes faster than the rate over the window (a
    // bursty camera's batches of a few frames aside): the last frames of
    // either came right after their ticks, or are still to come.
    const int64_t span = arrival_ns - _recent.front().arrival_ns;
    const auto frames = static_cast<int64_t>(_recent.size());
    if (frames < 3 || 4 * span < 3 * window || frames - 1 > span / period + BURST_FRAMES) {
        return 0;
    }
    // A backlog drained after a stall comes a little faster than the rate:
    // each frame less late than the one before, and another stall between
    // raises them again. Ticks were left out only where the frames stay as
    // late: no quarter of what the window holds comes earlier into its
    // ticks than the quarter before, and the last no earlier than the first
    // by more than a quarter period (a backlog drained a few hundredths
    // faster than the rate shows over the window).
    int64_t least[4] = {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX};
    for (const Seen& seen : _recent) {
        const int64_t quarter = std::min<int64_t>(4 * (seen.arrival_ns - _recent.front().arrival_ns) / span, 3);
        least[quarter] = std::min(least[quarter], seen.lag_ns);
    }
    for (int q = 1; q < 4; ++q) {
        if (least[q] == INT64_MAX || least[q] < least[q - 1] - period / 2) {
            return 0;
        }
    }
    if (least[3] < least[0] - period / 4) {
        return 0;
    }
    const int64_t earliest = std::min({least[0], least[1], least[2], least[3]});
    // Frames come some way into their ticks (the camera's phase, and the
    // least the machine delays them): what lies more than half a period
    // beyond that was left out.
    return std::max<int64_t>((earliest - _usual_lag_ns + period / 2) / period, 0);
}

uint64_t FrameTimeline::place(int64_t arrival_ns) {
    arrival_ns = std::max<int64_t>(arrival_ns, 0);
    if (_num > 0) {
        if (_last_ms < 0) {
            // Nothing before the first frame to fill: it goes on the tick it
            // arrived in.
            _next_tick = tick_of(arrival_ns);
        }
        const int64_t left_out = ticks_left_out(arrival_ns);
        if (left_out > 0) {
            _next_tick += left_out;
            _recent.clear();
        }
        const int64_t k = _next_tick;
        const int64_t lag = arrival_ns - tick_ns(k);
        if (_last_ms < 0 || lag < _usual_lag_ns) {
            _usual_lag_ns = std::clamp<int64_t>(lag, 0, static_cast<int64_t>(period_ns()) - 1);
        }
        if (-lag <= AHEAD_TICKS * static_cast<int64_t>(period_ns())) {
            _next_tick = k + 1;
            _last_ms = tick_ms(k);
            _last_off_ticks = false;
            return static_cast<uint64_t>(_last_ms) * NS_PER_MS;
        }
        // The frames come faster than the rate: what was seen of their pace
        // no longer tells where the next go.
        _recent.clear();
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
