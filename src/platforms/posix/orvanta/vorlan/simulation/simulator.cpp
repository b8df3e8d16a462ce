#include "orvanta/vorlan/simulation/simulator.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orvanta/console/console.h"
#include "orvanta/mathlib/random.h"

namespace orvanta {

namespace {

// Whether a thread of this process other than the caller is running or
// waiting for a processor (state "R" in its stat line). The state follows
// the name in parentheses, which may itself hold parentheses and spaces.
bool another_thread_runnable() {
    const long self = syscall(SYS_gettid);
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return false;
    }
    bool runnable = false;
    while (!runnable) {
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        char* end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || tid == self) {
            continue;
        }
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", tid);
        FILE* file = std::fopen(path, "re");
        if (file == nullptr) {
            continue;  // the thread ended meanwhile
        }
        char line[512];
        const size_t length = std::fread(line, 1, sizeof line - 1, file);
        std::fclose(file);
        line[length] = '\0';
        const char* name_end = std::strrchr(line, ')');
        runnable = name_end != nullptr && name_end[1] == ' ' && name_end[2] == 'R';
    }
    closedir(dir);
    return runnable;
}

}  // namespace

Simulator::Simulator() : Task<4096>("simulator"), _answers(topics::actuator_outputs()) {}

bool Simulator::add_object(Object& object) { return objects.push_back(&object); }

void Simulator::init(const int64_t& now_us) {
    for (Object* object : objects) {
        object->init();
    }
    _t_prev = now_us;
    _next_step = now_us;
    _first_step = now_us;
    _period = 0;
    _simulated = now_us;
    _answered = 0;
    _lockstep = false;
    _last_look = now_us;
    _longest_gap = 0;
}

void Simulator::note_clock(int64_t now_us) {
    _longest_gap = std::max(_longest_gap, now_us - _last_look);
    _last_look = now_us;
}

void Simulator::update_wind(float dt) {
    const float direction = wind_dir.get() / 57.29578f;
    const float s = std::sin(direction);
    const float c = std::cos(direction);
    const float tau = wind_t.get();
    // Without a positive time constant the gust follows the noise at once
    // instead of dividing by it.
    const float alpha = tau > 0.0f ? std::fmin(dt / tau, 1.0f) : 1.0f;
    for (int axis = 0; axis < 3; ++axis) {
        const float n = mathlib::lcg_normal();
        gust[axis] += (n * wind_gust.get() - gust[axis]) * alpha;
    }
    wind = Eigen::Vector3f(gust.x() + c * wind_speed.get(), gust.y() + s * wind_speed.get(), gust.z());
}

void Simulator::step(const int64_t& now_us) {
    _period = now_us - _t_prev;
    _simulated += _period;
    const float dt = static_cast<float>(_period) * 1e-6f;
    update_wind(dt);
    for (Object* object : objects) {
        object->update(now_us);
    }
    _t_prev = now_us;
}

void Simulator::note_answer(int64_t stamp) {
    // Outputs stamped later than the last step made answer no sample: the
    // actuator stamps what it makes without new controls (its controls
    // time-out, which a loaded machine can reach) with the machine's clock,
    // ahead of a world in lockstep. Taken as an answer, such a stamp let the
    // world make every step up to it unanswered, faster than the estimator
    // could take the samples, which then lost some and restarted.
    if (stamp > _t_prev) {
        return;
    }
    if (lockstep && !_lockstep && stamp > _first_step) {
        // An answer to one of the samples (the first step takes none): the
        // flight stack is there.
        _lockstep = true;
        debug_named(name, "in lockstep with the flight stack");
    }
    _answered = std::max(_answered, stamp);
}

bool Simulator::take_answer() {
    msgs::autopilot::actuator_outputs outputs;
    while (_answers.update(outputs)) {
        note_answer(_answers.get_timestamp());
    }
    return _answered >= _t_prev;
}

bool Simulator::advance_one(const int64_t& now_us) {
    note_clock(now_us);
    if (_next_step > now_us) {
        return false;
    }
    take_answer();
    const int64_t limit = _lockstep ? MAX_LOCKSTEP_CATCH_UP_US : MAX_CATCH_UP_US;
    int64_t skipped = now_us - _next_step - limit;
    if (_lockstep) {
        // Behind by more than the limit only through slow answers, the world
        // skips nothing: that lag is the flight stack's pace, not a pause.
        skipped = std::min(skipped, _longest_gap - limit);
    }
    _longest_gap = 0;
    if (skipped > 0) {
        // The first step after the skipped time integrates one period, as
        // every other one does.
        _next_step += skipped;
        _t_prev = _next_step - STEP_US;
    }
    _making_up = !_lockstep && _next_step + STEP_US <= now_us;
    step(_next_step);
    _next_step += STEP_US;
    _making_up = false;
    return true;
}

void Simulator::advance(const int64_t& now_us) {
    while (advance_one(now_us)) {
    }
}

void Simulator::wait_for_answer(std::unique_lock<std::mutex>& lock) {
    // The clock is looked at between the waits, so that a hold-off during
    // one counts as a hold-off, and a long wait for slow answers does not.
    int64_t last_look = _last_look;
    int64_t longest_gap = 0;
    lock.unlock();
    int64_t watched = 0;
    bool answered = false;
    while (running && !answered && watched < ANSWER_TIMEOUT_US) {
        const int64_t before = time_us();
        longest_gap = std::max(longest_gap, before - last_look);
        msgs::autopilot::actuator_outputs outputs;
        if (_answers.wait(outputs, ANSWER_WAIT_US)) {
            note_answer(_answers.get_timestamp());
            answered = take_answer();
        }
        last_look = time_us();
        const int64_t waited = last_look - before;
        longest_gap = std::max(longest_gap, waited);
        if (!answered && waited <= 2 * ANSWER_WAIT_US && !another_thread_runnable()) {
            watched += waited;
        }
    }
    lock.lock();
    _longest_gap = std::max(_longest_gap, longest_gap);
    _last_look = last_look;
    if (!answered && running) {
        _lockstep = false;
        debug_named(name, "no answer from the flight stack for %.1f s: stepping on without it",
                    static_cast<double>(watched) * 1e-6);
    }
}

void Simulator::run() {
    std::unique_lock<std::mutex> lock(mutex);
    init(time_us());
    while (running) {
        const int64_t now = time_us();
        if (_next_step > now) {
            lock.unlock();
            sleep_us(_next_step - now);
            lock.lock();
            continue;
        }
        if (!take_answer() && _lockstep) {
            wait_for_answer(lock);
            continue;
        }
        advance_one(time_us());
    }
}

}  // namespace orvanta
