#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <Eigen/Core>

#include "orvanta/containers/array_list.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/tasks/tasks.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"
#include "orvanta/vorlan/simulation/simulation_clock.h"
#include "orvanta/vorlan/simulation/stall_teller.h"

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
// The simulated world and the flight stack share one clock, the world's
// (`clock`): each step sets it to the step's time before the step is made,
// and the program makes it the time its flight-stack tasks read. The
// flight stack's timers and the samples' times therefore run together, and
// nothing of the vehicle depends on when the machine lets a thread run:
//
// - In lockstep, a step is made only once the flight stack has answered the
//   samples of the step before: the actuator's outputs stamped with their
//   time (the actuator stamps its outputs with the time of the controls, the
//   control with the time of the estimate, the estimator with the time of
//   the gyro sample), or a stage that passes nothing on of them saying so
//   through the clock. However slowly the flight stack answers, the world
//   waits for it; it never steps on without it.
// - Tasks that sleep on the clock (the commander's cycle, the logger's
//   passes) run before the step of their time is made, each step waiting
//   for them.
// - The world keeps the machine's time: the step of a time is due when the
//   machine's clock reads it. A world held off (a stopped process, a
//   starved thread, a flight stack that cannot keep up) falls behind, and
//   makes the time up afterwards in steps back to back, each answered and
//   each waited for, none skipped: every step integrates its 4 ms and the
//   vehicle's time runs from one step to the next. A hold-off of any length
//   only delays the flight for a while, and over a run the world's time is
//   the machine's, so that what other programs stamp on the machine's clock
//   (a payload's photos and lidar points) meets the world's (the flight
//   log's).
// - A wait of the world for the flight stack that lasts is told, with what
//   it waits for, and so is its end (StallTeller).
//
// The lockstep starts with the first answer to a sample, so a simulator
// without a flight stack (the flight stack not started yet, a test of the
// simulation alone) steps on its schedule.
class Simulator : public Task<4096>, private TopicListener {
public:
    static constexpr size_t MAX_OBJECTS = 8;
    static constexpr int64_t STEP_US = 4000;
    // The samples the sensors' topics keep, for their readers that fall
    // behind.
    static constexpr int64_t SAMPLES_KEPT_US = 2000000;
    // How often the task looks at how far its world is behind.
    static constexpr int64_t LAG_LOOK_US = 100000;

    Simulator();
    ~Simulator() override;

    // Init, then every step due, each in lockstep with the flight stack,
    // until the running flag clears.
    void run() override;

    // Appends an object to step; a ninth one sets the list's overflow flag
    // and is never stepped.
    bool add_object(Object& object);

    // The task's work in pieces, for callers that drive the simulation on a
    // clock of their own (tests, the in-process flight harness): init every
    // object with `now` as the start time (the first step is due then and
    // has that time), then one step per call of `step`; or, on the schedule
    // of `now` (the machine's clock), the next step due by it: `begin_step`
    // sets the clock to the step's time (whether one was due; the tasks that
    // sleep on the clock run then) and `finish_step` makes it, or
    // `advance_one` does both (whether there was one), or `advance` makes
    // every step due. A caller in lockstep runs the flight stack after each
    // step. The caller holds `mutex` when the task might run at the same
    // time.
    void init(const int64_t& now_us);
    void step(const int64_t& now_us);
    bool begin_step(const int64_t& now_us);
    void finish_step();
    bool advance_one(const int64_t& now_us);
    void advance(const int64_t& now_us);
    // Takes the flight stack's newest answer, without waiting; whether the
    // samples of the last step made are answered. An answer to a sample
    // starts the lockstep.
    bool take_answer();
    // Whether the world waits for the flight stack's answers: from the first
    // answer to a sample on.
    bool in_lockstep() const { return _lockstep; }
    // The time of the next step, on the world's clock.
    int64_t next_step_time() const { return _next_time; }
    // When the next step is due on the schedule (the machine's clock): at
    // its own time.
    int64_t next_step_due() const { return _next_time; }
    // How far the world's clock was behind the machine's at the step the
    // task made last, and at most since it started (the machine's time from
    // a step's time to its making).
    int64_t lag_us() const { return _lag.load(); }
    int64_t largest_lag_us() const { return _largest_lag.load(); }
    // The line that says both, for the program's end.
    void say_lag() const;
    // Tells the world's clock left behind the machine's (`machine_now`)
    // while it is (LagTeller). The task looks at every step it makes; a
    // thread of the program other than the world's looks now and then too,
    // so that a world held by any task, or by this task's own thread, is
    // told. Any thread.
    void tell_lag(int64_t machine_now) {
        std::lock_guard<std::mutex> lock(_lag_teller_mutex);
        (void)_lag_teller.look(machine_now, machine_now - clock.now());
    }
    // For the objects, during a step: the time it integrates (its time less
    // the previous step's), and the simulation's own clock, the step's time.
    int64_t step_period_us() const { return _period; }
    int64_t simulated_time_us() const { return _simulated; }
    // For the objects, during a step: whether it is one that a late wake-up
    // makes up without the flight stack's answers (before the lockstep),
    // with a later step due as well. Such a step takes no new commands.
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
    // The world's clock, which the program gives its flight-stack tasks.
    SimulationClock clock;

private:
    void update_wind(float dt);
    // Waits, with `lock` released, for the answer to the last step's
    // samples, or for the running flag to clear.
    void wait_for_answer(std::unique_lock<std::mutex>& lock);
    // The same for the tasks due by the step's time; whether they all ran.
    bool wait_for_sleepers(std::unique_lock<std::mutex>& lock);
    // The flight stack's stage that has not answered the samples of the step
    // at `step_time` yet, by its task's name.
    static const char* unanswered_stage(int64_t step_time);
    void note_answer(int64_t stamp);
    // The flight stack's outputs came: a wait for an answer looks.
    void on_topic_update(TopicBase& topic) override;

    Subscription<Topic<msgs::autopilot::actuator_outputs, 1, 0>> _answers;
    int64_t _first_step = 0;
    // The newest sample time answered.
    int64_t _answered = 0;
    bool _lockstep = false;
    int64_t _t_prev = 0;
    // The next step's time on the world's clock, which is also when it is
    // due on the machine's.
    int64_t _next_time = 0;
    int64_t _period = 0;
    int64_t _simulated = 0;
    bool _making_up = false;
    std::atomic<int64_t> _lag{0};
    std::atomic<int64_t> _largest_lag{0};
    StallTeller _stall;
    std::mutex _lag_teller_mutex;
    LagTeller _lag_teller;
    // When the task last looked at its lag, on the machine's clock.
    int64_t _lag_looked = 0;
};

}  // namespace orvanta
