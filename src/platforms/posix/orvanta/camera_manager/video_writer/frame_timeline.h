#pragma once

#include <cstdint>

namespace orvanta::camera_manager {

// Where a recording's frames go on its timeline. A frame goes at its
// arrival since the recording's start, moved onto a tick of the rate the
// file declares (the camera's own), each frame on a tick of its own, so that
// every reader (one that times the frames by the declared rate, too) takes
// the frames as the camera made them, in order and none on another's time.
//
// A busy machine hands frames over in bursts: held back behind a late one,
// then together, a few milliseconds apart. Those frames were made a frame
// period apart, on the ticks that went by empty while they were held, and
// that is where they go: a frame takes the first free tick at most
// SHIFT_TICKS before its arrival. Only a frame that finds no free tick within
// SHIFT_TICKS after its arrival either (frames come faster than the declared
// rate: a camera faster than its description) goes off the ticks, at its
// arrival and at least a millisecond after the frame before.
//
// Times are whole milliseconds, the file's resolution; a rate of 0 (none
// declared) places every frame at its arrival, a millisecond after the one
// before at least.
class FrameTimeline {
public:
    static constexpr int64_t SHIFT_TICKS = 8;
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

private:
    // The time of tick k, rounded to the millisecond.
    int64_t tick_ms(int64_t k) const;
    // The first tick later than `ms`.
    int64_t tick_after(int64_t ms) const;

    int64_t _num = 0;
    int64_t _den = 1;
    int64_t _next_tick = 0;
    int64_t _last_ms = -1;
    bool _last_off_ticks = false;
};

}  // namespace orvanta::camera_manager
