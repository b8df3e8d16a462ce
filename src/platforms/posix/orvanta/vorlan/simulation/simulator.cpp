#include "orvanta/vorlan/simulation/simulator.h"

#include <algorithm>
#include <cmath>

#include "orvanta/console/console.h"
#include "orvanta/mathlib/random.h"

namespace orvanta {

Simulator::Simulator() : Task<4096>("simulator"), _answers(topics::actuator_outputs()) {
    Topic<msgs::autopilot::actuator_outputs, 1, 0>& outputs = *topics::actuator_outputs();
    std::lock_guard<Mutex> lock(outputs.mutex);
    outputs.add_listener(*this);
}

Simulator::~Simulator() {
    Topic<msgs::autopilot::actuator_outputs, 1, 0>& outputs = *topics::actuator_outputs();
    std::lock_guard<Mutex> lock(outputs.mutex);
    outputs.remove_listener(*this);
}

bool Simulator::add_object(Object& object) { return objects.push_back(&object); }

void Simulator::init(const int64_t& now_us) {
    for (Object* object : objects) {
        object->init();
    }
    _t_prev = now_us;
    _next_time = now_us;
    _first_step = now_us;
    _period = 0;
    _simulated = now_us;
    _answered = 0;
    _lockstep = false;
    clock.set(now_us);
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
    clock.set(now_us);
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
    // time-out) with the clock's time, which may already be the time of the
    // step being begun.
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
    // A stage that passes nothing on of a step's samples (the control without
    // a mode to fly) says so through the clock; that answers them only once
    // the whole flight stack has answered before.
    const int64_t handled = clock.handled_time();
    if (_lockstep && handled <= _t_prev) {
        _answered = std::max(_answered, handled);
    }
    return _answered >= _t_prev;
}

bool Simulator::begin_step(const int64_t& now_us) {
    if (_next_time > now_us) {
        return false;
    }
    take_answer();
    // However late, every step due is made, each on its own time: the world
    // makes the time up rather than letting it go by unseen.
    const int64_t lag = now_us - _next_time;
    _lag.store(lag);
    if (lag > _largest_lag.load()) {
        _largest_lag.store(lag);
    }
    _making_up = !_lockstep && _next_time + STEP_US <= now_us;
    clock.set(_next_time);
    return true;
}

void Simulator::finish_step() {
    step(_next_time);
    _next_time += STEP_US;
    _making_up = false;
}

bool Simulator::advance_one(const int64_t& now_us) {
    if (!begin_step(now_us)) {
        return false;
    }
    finish_step();
    return true;
}

void Simulator::advance(const int64_t& now_us) {
    while (advance_one(now_us)) {
    }
}

void Simulator::on_topic_update(TopicBase&) { clock.note_answer(); }

const char* Simulator::unanswered_stage(int64_t step_time) {
    // The answer to a step's samples goes estimate, controls, outputs, each
    // stamped with the samples' time: the first stage whose newest message
    // is older than the step has not answered yet.
    const struct {
        TopicBase* topic;
        const char* task;
    } stages[] = {
        {topics::attitude_position(), "att_pos_estimator"},
        {topics::actuator_controls(), "multicopter_control"},
    };
    for (const auto& stage : stages) {
        int64_t stamp = 0;
        {
            std::lock_guard<Mutex> lock(stage.topic->mutex);
            stamp = stage.topic->get_last_revision() != 0 ? stage.topic->get_last_timestamp() : 0;
        }
        if (stamp < step_time) {
            return stage.task;
        }
    }
    return "actuator";
}

void Simulator::wait_for_answer(std::unique_lock<std::mutex>& lock) {
    for (;;) {
        // Read before looking, so that an answer coming meanwhile ends the
        // wait at once.
        const uint64_t seen = clock.answers();
        if (!running || take_answer()) {
            return;
        }
        const int64_t step_time = _t_prev;
        lock.unlock();
        // Without the world's lock: the stages' topics are looked at under
        // their own.
        if (_stall.waiting(machine_time_us())) {
            _stall.tell(unanswered_stage(step_time));
        }
        clock.wait_for_answer(seen);
        lock.lock();
    }
}

bool Simulator::wait_for_sleepers(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    const char* waited = nullptr;
    bool ready = clock.look_at_sleepers(running, waited);
    while (running && !ready) {
        if (_stall.waiting(machine_time_us())) {
            _stall.tell(waited);
        }
        ready = clock.look_at_sleepers(running, waited);
    }
    lock.lock();
    return ready;
}

void Simulator::say_lag() const {
    debug_named(name, "the world's clock %.3f s behind the machine's at its last step, %.3f s at most",
                static_cast<double>(lag_us()) * 1e-6, static_cast<double>(largest_lag_us()) * 1e-6);
}

void Simulator::run() {
    std::unique_lock<std::mutex> lock(mutex);
    init(machine_time_us());
    while (running) {
        const int64_t now = machine_time_us();
        if (_next_time > now) {
            lock.unlock();
            sleep_us(static_cast<long>(_next_time - now));
            lock.lock();
            continue;
        }
        if (_lockstep && !take_answer()) {
            wait_for_answer(lock);
            continue;
        }
        begin_step(now);
        if (now - _lag_looked >= LAG_LOOK_US) {
            // A starved program's world falls behind while its other
            // threads hardly run: the world says so itself.
            _lag_looked = now;
            lock.unlock();
            tell_lag(now);
            lock.lock();
        }
        // The tasks due by the step's time run before it is made.
        if (wait_for_sleepers(lock)) {
            finish_step();
            _stall.stepped(machine_time_us());
        }
    }
}

}  // namespace orvanta
