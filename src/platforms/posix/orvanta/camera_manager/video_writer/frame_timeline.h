#pragma once

#include <cstdint>
#include <deque>

namespace orvanta::camera_manager {

// Where a recording's frames go on its timeline. A frame goes at its
// arrival since the recording's start, moved onto a tick of the rate the
// file declares (the camera's own), each frame on a tick of its own, so that
// every reader (one that times the frames by the declared rate, too) takes
// the frames as the camera made them, in order and none on another's time.
//
// A frame takes the first free tick: the camera made its frames a frame
// period apart, so each goes a tick after the one before, however long a
// busy machine held them back and however close together it then handed
// them over (a stall of several seconds included). Only where the timeline
// has fallen behind the arrivals for good does it move on: when, over the
// catch-up window (CATCH_UP_WINDOW_NS, or 4 * AHEAD_TICKS frame periods
// where longer) with no gap in the arrivals longer than a bursty camera's
// (BURST_FRAMES frames at once), frames came at the rate (not a
// held-back batch handed over, nor a backlog drained) and every one of them
// came a tick or more later into its tick than frames usually do (the
// camera's phase), the camera left ticks out (it paused or lost frames) and
// the next frame goes that many ticks later.
//
// A frame whose free tick lies more than AHEAD_TICKS after its arrival came
// faster than the declared rate (a camera faster than its description): it
// goes off the ticks, at its arrival and at least a millisecond after the
// frame before.
//
// Times are whole milliseconds, the file's resolution; a rate of 0 (none
// declared) places every frame at its arrival, a millisecond after the one
// before at least.
class FrameTimeline {
public:
    static constexpr int64_t AHEAD_TICKS = 8;
    // The most frames a bursty camera hands over at once.
    static constexpr int64_t BURST_FRAMES = 4;
    static constexpr int64_t CATCH_UP_WINDOW_NS = 500000000;
    static constexpr int64_t NS_PER_MS = 1000000;

    // The declared rate num/den frames a second; 0 (or a rate the file's
    // millisecond cannot tell apart, above 1000/s) declares none.
    explicit FrameTimeline(int rate_num = 0, int rate_den = 1);

    // The time of the next frame, arrived `arrival_ns` after the start.
    uint64_t place(int64_t arrival_ns);
    // Whether the last frame placed sits off the ticks.
    bool last_off_ticks() const { return _last_off_ticks; }
    // One frame period of the declared rate in ns; 0 when none is declared.
    uint64_t period_ns() const;
    bool has_rate() const { return _num > 0; }
    // The arrivals looked at to tell that the camera left ticks out.
    int64_t catch_up_window_ns() const;

private:
    // A frame of the last CATCH_UP_WINDOW_NS: its arrival, and how long
    // after its tick it came.
    struct Seen {
        int64_t arrival_ns;
        int64_t lag_ns;
    };

    // The time of tick k in ns, and rounded to the millisecond.
    int64_t tick_ns(int64_t k) const;
    int64_t tick_ms(int64_t k) const;
    // The tick `ns` falls in.
    int64_t tick_of(int64_t ns) const;
    // The first tick later than `ms`.
    int64_t tick_after(int64_t ms) const;
    // The ticks the timeline has fallen behind the arrivals for good, with
    // the frame arriving now on the next free tick.
    int64_t ticks_left_out(int64_t arrival_ns);

    int64_t _num = 0;
    int64_t _den = 1;
    int64_t _next_tick = 0;
    int64_t _last_ms = -1;
    bool _last_off_ticks = false;
    std::deque<Seen> _recent;
    // How far into its tick a frame comes at the least: the camera's phase.
    int64_t _usual_lag_ns = 0;
};

}  // namespace orvanta::camera_manager
