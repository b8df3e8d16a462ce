#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include <Eigen/Core>

#include "orvanta/containers/array_list.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/tasks/tasks.h"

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
// The schedule is the simulated vehicle's, not the scheduler's: a task that
// wakes late makes up the steps it missed, each at its own time, so that the
// sensors sample at their nominal times however busy the machine is, as a
// real vehicle's sensors do while its computer is busy. Meanwhile the
// vehicle's computer was held off too and gave no new commands: the made-up
// steps fly on the last ones, and only the newest step due takes what the
// flight stack published while the simulator was late. Every step of the
// schedule integrates its own period: a pause longer than the catch-up (a
// process that was stopped) is skipped, not integrated in one step.
class Simulator : public Task<4096> {
public:
    static constexpr size_t MAX_OBJECTS = 8;
    static constexpr int64_t STEP_US = 4000;
    // The most a late wake-up makes up in steps. A loaded machine can hold
    // the task off for a second or more, and a real vehicle flies on with
    // its last commands meanwhile; the rest of a longer pause (a process
    // that was stopped) is skipped.
    static constexpr int64_t MAX_CATCH_UP_US = 2000000;

    Simulator();

    // Init, then every step due after each wait for the next one, until the
    // running flag clears.
    void run() override;

    // Appends an object to step; a ninth one sets the list's overflow flag
    // and is never stepped.
    bool add_object(Object& object);

    // The task's work in pieces, for callers that drive the simulation on a
    // clock of their own (tests, the in-process flight harness): init every
    // object with `now` as the start time (the first step is due then), then
    // one step per call of `step`, or every step due by `now` on the
    // schedule per call of `advance`. The caller holds `mutex` when the task
    // might run at the same time.
    void init(const int64_t& now_us);
    void step(const int64_t& now_us);
    void advance(const int64_t& now_us);
    // When the next step of the schedule is due.
    int64_t next_step_time() const { return _next_step; }
    // For the objects, during a step: the time it integrates (its time less
    // the previous step's; a schedule step after a skipped pause integrates
    // STEP_US), and the simulation's own clock, which advances by each
    // step's period and so does not jump across a skipped pause.
    int64_t step_period_us() const { return _period; }
    int64_t simulated_time_us() const { return _simulated; }
    // For the objects, during a step: whether it is one that a late wake-up
    // makes up, with a later step due as well. Such a step takes no new
    // commands.
    bool making_up() const { return _making_up; }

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

    int64_t _t_prev = 0;
    int64_t _next_step = 0;
    int64_t _period = 0;
    int64_t _simulated = 0;
    bool _making_up = false;
};

}  // namespace orvanta
