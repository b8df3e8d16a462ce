#include "orvanta/vorlan/simulation/simulator.h"

#include <cmath>

#include "orvanta/mathlib/random.h"

namespace orvanta {

Simulator::Simulator() : Task<4096>("simulator") {}

bool Simulator::add_object(Object& object) { return objects.push_back(&object); }

void Simulator::init(const int64_t& now_us) {
    for (Object* object : objects) {
        object->init();
    }
    _t_prev = now_us;
    _next_step = now_us;
    _period = 0;
    _simulated = now_us;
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

void Simulator::advance(const int64_t& now_us) {
    if (now_us - _next_step > MAX_CATCH_UP_US) {
        // The first step after the skipped time integrates one period, as
        // every other one does.
        _next_step = now_us - MAX_CATCH_UP_US;
        _t_prev = _next_step - STEP_US;
    }
    while (_next_step <= now_us) {
        _making_up = _next_step + STEP_US <= now_us;
        step(_next_step);
        _next_step += STEP_US;
    }
    _making_up = false;
}

void Simulator::run() {
    std::unique_lock<std::mutex> lock(mutex);
    init(time_us());
    while (running) {
        advance(time_us());
        const int64_t wait = _next_step - time_us();
        lock.unlock();
        sleep_us(wait > 0 ? wait : 0);
        lock.lock();
    }
}

}  // namespace orvanta
