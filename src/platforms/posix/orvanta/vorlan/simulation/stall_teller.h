#pragma once

#include <cstdint>

namespace orvanta {

// Tells a wait of the simulated world for the flight stack that lasts: the
// world stands still through it, the vehicle's clock with it, and to the
// ground it looks like a lost link. The first line once the world has
// waited FIRST_US for the same step, then at a slowing pace (each after
// twice the wait of the one before, at most LONGEST_PAUSE_US apart), each
// naming what the world waits for; and one line when it steps again.
//
// Only the time the world was seen waiting counts: a gap between two looks
// longer than HELD_OFF_US is the program itself held off (SIGSTOP, a
// starved processor), which holds the flight stack as much as the world,
// not a wait for the flight stack.
class StallTeller {
public:
    static constexpr int64_t FIRST_US = 3000000;
    static constexpr int64_t LONGEST_PAUSE_US = 300000000;
    static constexpr int64_t HELD_OFF_US = 250000;

    // The world waits at `now` of the machine's clock; called at every look
    // of the wait. Whether a line is due: then `tell` says it, with what the
    // world waits for (a task's name).
    bool waiting(int64_t now);
    void tell(const char* what);
    // The world made its step at `now`: the wait is over.
    void stepped(int64_t now);

    // How long the world has been seen waiting for its step (0 while it
    // steps).
    int64_t waited_us() const { return _waited; }

private:
    int64_t _last_look = 0;
    int64_t _waited = 0;
    int64_t _next_tell = FIRST_US;
    bool _told = false;
    const char* _what = "";
};

// Tells the simulated world left behind the machine's clock while it
// happens, looked at from a thread other than the world's (the program's
// main loop), so that whatever holds the world back is told: a task that
// holds (on the ground too), the simulator's own thread stopped or starved,
// a machine that cannot keep up. Its points and photos are stamped on the
// machine's clock, so a world behind costs the payload's records their
// samples until it catches up.
//
// The first line once the world is FIRST_US behind, then one each time the
// lag has doubled or REPEAT_US has passed while behind, each with how far
// behind and at most; one when it is back within BACK_US.
class LagTeller {
public:
    static constexpr int64_t FIRST_US = 1000000;
    static constexpr int64_t REPEAT_US = 10000000;
    static constexpr int64_t BACK_US = 250000;

    // At `now` on the machine's clock, the world's clock reads `now - lag`.
    // Whether a line was said.
    bool look(int64_t now, int64_t lag);

    bool behind() const { return _behind; }

private:
    void say(bool first, int64_t lag);

    bool _behind = false;
    int64_t _largest = 0;
    int64_t _next_lag = 0;
    int64_t _next_time = 0;
};

}  // namespace orvanta
