#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "orvanta/tasks/tasks.h"

namespace orvanta {

// The vehicle's clock in vorlan-sim: the time of the simulated world's
// newest step, which the flight stack's tasks read through time_us once the
// program makes it their task clock. It moves only when the world steps, so
// a world held off, or waiting for the flight stack, holds the vehicle's
// time with it: to the vehicle a hold-off of any length is no time at all.
// Before the world's first step it reads the machine's clock.
//
// Tasks that sleep on it (the commander's cycle) are waited for: the world
// makes the step of a time only once every task due by then has run and
// slept again (wait_for_sleepers), so that a cycle sees the world as it was
// at its time, whatever the machine does with the threads.
//
// The world's waits for the flight stack's answers wait here too: on
// handled() and on note_answer(), which the world calls when the flight
// stack's outputs come.
class SimulationClock : public TaskClock {
public:
    static constexpr size_t MAX_SLEEPERS = 8;
    // The longest a wait goes without looking at the running flags, on the
    // machine's clock.
    static constexpr int64_t LOOK_US = 10000;

    int64_t now() override;
    void sleep_until(TaskBase& task, int64_t deadline) override;
    void leave(TaskBase& task) override;
    void handled(int64_t t) override;

    // The clock reads `t` from now on (it never goes back), and the tasks due
    // by then wake.
    void set(int64_t t);
    // Waits until every task sleeping on the clock that is due by the
    // clock's time has run and slept again, or until `running` clears;
    // whether they all had.
    bool wait_for_sleepers(const std::atomic<bool>& running);
    // The same, waiting LOOK_US at most: whether they all had; when not,
    // `waited` names one that has not (its task's name).
    bool look_at_sleepers(const std::atomic<bool>& running, const char*& waited);
    // How many tasks sleep on the clock.
    size_t sleepers();

    // The newest time handled() was told of (0: none).
    int64_t handled_time() const { return _handled.load(); }
    // A count that every handled() and note_answer() moves on; a wait for an
    // answer reads it before it looks for one, and waits for it to move.
    uint64_t answers();
    void note_answer();
    // Waits up to LOOK_US for the count to leave `seen`.
    void wait_for_answer(uint64_t seen);

private:
    struct Sleeper {
        TaskBase* task;
        int64_t deadline;
        bool asleep;
    };

    Sleeper* find(const TaskBase& task);
    void remove(const TaskBase& task);
    // Null when every task due by `t` has run and slept again, else the
    // first that has not.
    const Sleeper* sleeper_due(int64_t t) const;
    bool sleepers_done(int64_t t) const { return sleeper_due(t) == nullptr; }

    std::mutex _mutex;
    // The sleeping tasks wait on the first, the world on the second.
    std::condition_variable _tasks_cv;
    std::condition_variable _world_cv;
    std::atomic<int64_t> _now{0};
    std::atomic<int64_t> _handled{0};
    uint64_t _answers = 0;
    Sleeper _sleepers[MAX_SLEEPERS] = {};
    size_t _sleeper_count = 0;
    bool _full_said = false;
};

}  // namespace orvanta
