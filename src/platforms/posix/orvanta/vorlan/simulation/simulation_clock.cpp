/*
 * Keeps the simulated world's time and makes the world and the tasks that sleep on it wait for
 * each other. set() moves the time and wakes the tasks; a task that sleeps again, stops or leaves
 * signals the world, which then looks through the sleeper table. A task keeps its entry between
 * sleeps, marked awake, so the world also waits while it runs its cycle. The table and the answer
 * count are guarded by _mutex, while _now and _handled are atomics that can be read without it.
 */
#include "orvanta/vorlan/simulation/simulation_clock.h"

#include <chrono>

#include "orvanta/console/console.h"

namespace orvanta {

namespace {
constexpr std::chrono::microseconds LOOK{SimulationClock::LOOK_US};
}  // namespace

int64_t SimulationClock::now() {
    const int64_t t = _now.load();
    return t != 0 ? t : machine_time_us();
}

void SimulationClock::set(int64_t t) {
    if (t <= _now.load()) {
        // Set already (a step begun, then made): nobody to wake.
        return;
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Looked at again under the lock, as another caller may have moved the time on since the
        // first look.
        if (t <= _now.load()) {
            return;
        }
        // Stored under the mutex so that a task between checking its deadline and starting to wait
        // cannot miss the wake-up.
        _now.store(t);
    }
    _tasks_cv.notify_all();
}

SimulationClock::Sleeper* SimulationClock::find(const TaskBase& task) {
    for (size_t i = 0; i < _sleeper_count; ++i) {
        if (_sleepers[i].task == &task) {
            return &_sleepers[i];
        }
    }
    return nullptr;
}

// Closes the gap in place, which moves later entries down: a Sleeper pointer taken before this
// call may then name another task.
void SimulationClock::remove(const TaskBase& task) {
    size_t kept = 0;
    for (size_t i = 0; i < _sleeper_count; ++i) {
        if (_sleepers[i].task != &task) {
            _sleepers[kept++] = _sleepers[i];
        }
    }
    _sleeper_count = kept;
}

const SimulationClock::Sleeper* SimulationClock::sleeper_due(int64_t t) const {
    for (size_t i = 0; i < _sleeper_count; ++i) {
        // An awake task counts as due whatever its deadline. At t = 8000 a sleeper with deadline
        // 8000 holds the world, one with 12000 does not.
        if (!_sleepers[i].asleep || _sleepers[i].deadline <= t) {
            return &_sleepers[i];
        }
    }
    return nullptr;
}

void SimulationClock::sleep_until(TaskBase& task, int64_t deadline) {
    std::unique_lock<std::mutex> lock(_mutex);
    Sleeper* sleeper = find(task);
    if (sleeper == nullptr && _sleeper_count < MAX_SLEEPERS) {
        sleeper = &_sleepers[_sleeper_count++];
        sleeper->task = &task;
    }
    if (sleeper != nullptr) {
        sleeper->deadline = deadline;
        sleeper->asleep = true;
        _world_cv.notify_all();
    } else if (!_full_said) {
        // It still sleeps on the clock, but the world does not wait for it.
        _full_said = true;
        debug_named("clock", "ERROR: no room for task \"%s\" among the tasks the world waits for", task.name);
    }
    while (task.running && _now.load() < deadline) {
        _tasks_cv.wait_for(lock, LOOK);
    }
    if (!task.running) {
        // A stopping task is waited for no more: the world steps on.
        remove(task);
        _world_cv.notify_all();
        return;
    }
    // Looked up afresh because the wait released the lock, and another task's removal may have
    // moved the entry. Null for a task that found no room.
    sleeper = find(task);
    if (sleeper != nullptr) {
        sleeper->asleep = false;
    }
}

void SimulationClock::leave(TaskBase& task) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        remove(task);
    }
    _world_cv.notify_all();
}

size_t SimulationClock::sleepers() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _sleeper_count;
}

bool SimulationClock::wait_for_sleepers(const std::atomic<bool>& running) {
    std::unique_lock<std::mutex> lock(_mutex);
    const int64_t t = _now.load();
    while (running && !sleepers_done(t)) {
        _world_cv.wait_for(lock, LOOK);
    }
    return sleepers_done(t);
}

bool SimulationClock::look_at_sleepers(const std::atomic<bool>& running, const char*& waited) {
    std::unique_lock<std::mutex> lock(_mutex);
    const int64_t t = _now.load();
    if (running && !sleepers_done(t)) {
        _world_cv.wait_for(lock, LOOK, [&] { return !running || sleepers_done(t); });
    }
    const Sleeper* due = sleeper_due(t);
    waited = due != nullptr ? due->task->name : nullptr;
    return due == nullptr;
}

void SimulationClock::handled(int64_t t) {
    int64_t newest = _handled.load();
    // A failed exchange reloads `newest`, so the loop ends once a time at least as new is stored,
    // and an older `t` never replaces it.
    while (t > newest && !_handled.compare_exchange_weak(newest, t)) {
    }
    note_answer();
}

uint64_t SimulationClock::answers() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _answers;
}

void SimulationClock::note_answer() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_answers;
    }
    _world_cv.notify_all();
}

void SimulationClock::wait_for_answer(uint64_t seen) {
    std::unique_lock<std::mutex> lock(_mutex);
    _world_cv.wait_for(lock, LOOK, [&] { return _answers != seen; });
}

}  // namespace orvanta
