#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include <Eigen/Core>

#include "orvanta/containers/array_list.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/tasks/tasks.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"

namespace orvanta {

class Simulator;

// Something the simulator steps: initialised once before the first step, then
// updated at every step with the step's time.
class Object {
public:
    explicit Object(Simulator& simulator_) : simulator(simulator_) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    virtual void init() = 0;
    virtual void update(const int64_t& now_us) = 0;

    Simulator& simulator;
};

// The physics task "simulator": steps its objects every 4 ms of its own
// schedule under one mutex and keeps the wind, a mean wind plus filtered
// random gusts.
//
// The simulated world advances only through time the flight stack saw: in
// lockstep, each step waits until the flight stack has answered the samples
// of the step before, so the vehicle flies the same however busy the machine
// is. The answer is "ACTUATOR_OUTPUTS" stamped with the time of the samples
// it answers (the actuator stamps its outputs with the time of the controls,
// the control with the time of the estimate, the estimator with the time of
// the gyro sample). The sample times stay on the schedule, so the flight log
// and the commander's clock keep the machine's time: a task held off (a
// stopped process, a starved thread) makes up the steps it missed, each at
// its own time and each answered, as fast as the flight stack answers them.
// Of a single hold-off longer than the catch-up limit, the rest is lost for
// both: neither flown nor seen (the estimator sees a gap in the samples).
// In lockstep, the world also falls behind the machine's clock while a
// flight stack slower than it answers, a little at each step; that lag is
// flown step by step however long it grows, never skipped.
//
// The lockstep starts with the first answer to a sample, so a simulator
// without a flight stack (the flight stack not started yet, a test of the
// simulation alone) steps on its schedule. Without an answer for
// ANSWER_TIMEOUT_US of time it was there to watch, the world steps on
// without one until the flight stack answers again; then the steps a late
// wake-up makes up fly on the last commands. Time watched is time in which
// the flight stack could have answered: not a wait the simulator itself was
// held off in, nor one in which another of the process's threads was
// waiting for a processor (a starved estimator is on its way to answer; a
// stopped flight stack sleeps).
class Simulator : public Task<4096> {
public:
    static constexpr size_t MAX_OBJECTS = 8;
    static constexpr int64_t STEP_US = 4000;
    // The most a late wake-up makes up in steps without the flight stack's
    // answers; the rest of a longer pause is skipped. The sensors' topics
    // keep the samples of that many steps.
    static constexpr int64_t MAX_CATCH_UP_US = 2000000;
    // The most a held-off simulator makes up in lockstep of one hold-off
    // (the longest gap between two of its looks at the clock): every
    // hold-off a loaded machine or a short stop gives, each step answered.
    static constexpr int64_t MAX_LOCKSTEP_CATCH_UP_US = 10000000;
    // How long the world waits for an answer before it steps on without
    // one, counted in time the simulator was there to watch. Shorter than
    // the flight stack's own waits for its inputs (half a second), so that
    // a flight stack that stops answering (one of its tasks stopped) never
    // leaves its other tasks without samples.
    static constexpr int64_t ANSWER_TIMEOUT_US = 200000;
    // One wait for an answer; a wait that ends more than this past its
    // deadline was held off with the rest of the process, and one that ends
    // with another thread of the process runnable found the flight stack
    // held off beside it: neither counts toward the time-out.
    static constexpr int64_t ANSWER_WAIT_US = 10000;

    Simulator();

    // Init, then every step due, each in lockstep with the flight stack,
    // until the running flag clears.
    void run() override;

    // Appends an object to step; a ninth one sets the list's overflow flag
    // and is never stepped.
    bool add_object(Object& object);

    // The task's work in pieces, for callers that drive the simulation on a
    // clock of their own (tests, the in-process flight harness): init every
    // object with `now` as the start time (the first step is due then), then
    // one step per call of `step`; or, on the schedule, the next step due by
    // `now` per call of `advance_one` (whether there was one) or every step
    // due per call of `advance`. A caller in lockstep runs the flight stack
    // after each `advance_one`. The caller holds `mutex` when the task might
    // run at the same time.
    void init(const int64_t& now_us);
    void step(const int64_t& now_us);
    bool advance_one(const int64_t& now_us);
    void advance(const int64_t& now_us);
    // Takes the flight stack's newest answer, without waiting; whether the
    // samples of the last step made are answered. An answer to a sample
    // starts the lockstep.
    bool take_answer();
    // Whether the world waits for the flight stack's answers: after the
    // first answer to a sample, until one failed to come.
    bool in_lockstep() const { return _lockstep; }
    // When the next step of the schedule is due.
    int64_t next_step_time() const { return _next_step; }
    // For the objects, during a step: the time it integrates (its time less
    // the previous step's; a schedule step after a skipped pause integrates
    // STEP_US), and the simulation's own clock, which advances by each
    // step's period and so does not jump across a skipped pause.
    int64_t step_period_us() const { return _period; }
    int64_t simulated_time_us() const { return _simulated; }
    // For the objects, during a step: whether it is one that a late wake-up
    // makes up without the flight stack's answers, with a later step due as
    // well. Such a step takes no new commands.
    bool making_up() const { return _making_up; }

    // Off: the world never waits for answers (tests of the simulation alone
    // that play the flight stack's side by hand).
    bool lockstep = true;

    Parameter<float> geo_und{"SIM_GEO_UND", 0.0f};
    Parameter<float> ground_alt{"SIM_GROUND_ALT", 0.0f};
    Parameter<float> wind_speed{"SIM_WIND_SPEED", 0.0f};
    Parameter<float> wind_gust{"SIM_WIND_GUST", 0.0f};
    Parameter<float> wind_t{"SIM_WIND_T", 1.0f};
    Parameter<float> wind_dir{"SIM_WIND_DIR", 0.0f};

    // NED, m/s².
    const Eigen::Vector3f gravity{0.0f, 0.0f, 9.80665f};
    // The velocity of the air in NED, m/s (wind toward north has x > 0).
    Eigen::Vector3f wind = Eigen::Vector3f::Zero();
    Eigen::Vector3f gust = Eigen::Vector3f::Zero();
    std::mutex mutex;
    ArrayListAlloc<Object*, MAX_OBJECTS> objects;

private:
    void update_wind(float dt);
    // Waits, with `lock` released, for the answer to the last step's
    // samples; without one for ANSWER_TIMEOUT_US of watched time the
    // lockstep ends.
    void wait_for_answer(std::unique_lock<std::mutex>& lock);
    void note_answer(int64_t stamp);
    // Notes a look at the clock: the longest gap between two looks since the
    // last step is how long the simulator was last held off.
    void note_clock(int64_t now_us);

    Subscription<Topic<msgs::autopilot::actuator_outputs, 1, 0>> _answers;
    int64_t _first_step = 0;
    // The newest sample time answered.
    int64_t _answered = 0;
    bool _lockstep = false;
    int64_t _t_prev = 0;
    int64_t _next_step = 0;
    int64_t _period = 0;
    int64_t _simulated = 0;
    int64_t _last_look = 0;
    int64_t _longest_gap = 0;
    bool _making_up = false;
};

}  // namespace orvanta
