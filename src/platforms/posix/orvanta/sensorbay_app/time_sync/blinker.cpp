#include "orvanta/sensorbay_app/time_sync/blinker.h"

#include <cmath>
#include <limits>

#include <spdlog/spdlog.h>

#include "orvanta/logging/limited_log.h"

namespace orvanta::sensorbay_app {

Blinker::Blinker(const drivers::GPIO& gpio, std::function<int64_t()> clock, std::function<void(int64_t)> sleep)
    : Task<1024>("BlinkerTask"),
      _gpio(gpio),
      _clock(clock ? std::move(clock) : std::function<int64_t()>([] { return time_us(); })),
      _sleep(sleep ? std::move(sleep) : std::function<void(int64_t)>([this](int64_t us) { wait_towards(us); })) {}

Blinker::~Blinker() { stop(); }

void Blinker::stop() {
    running = false;
    {
        std::lock_guard<std::mutex> lock(_stop_mutex);
    }
    _stop_condition.notify_all();
    {
        std::lock_guard<Mutex> lock(_mutex);
    }
    _condition.notify_all();
    stop_task(*this);
}

bool Blinker::queue(int64_t instant_us) {
    uint64_t dropped = 0;
    {
        std::lock_guard<Mutex> lock(_mutex);
        if (_times.size() < CAPACITY) {
            _times.push(instant_us);
            _condition.notify_all();
            return true;
        }
        dropped = ++_dropped;
    }
    // The vehicle was told of this instant, and the light will not change
    // then: said, at most once a second.
    log_limited(*spdlog::default_logger_raw(), _dropped_lines, _clock(), spdlog::level::warn,
                "Blinker: {} instants are pending: one more is dropped ({} dropped in all)", CAPACITY, dropped);
    return false;
}

void Blinker::wait_towards(int64_t us) {
    std::unique_lock<std::mutex> lock(_stop_mutex);
    _stop_condition.wait_for(lock, std::chrono::microseconds(us), [this] { return !running; });
}

void Blinker::run() {
    if (_gpio.pin() != -1) {
        // Low from the start, so that the first instant makes no edge.
        (void)_gpio.sysfs_write_string(_gpio.entry("direction"), "out");
        (void)_gpio.sysfs_write_string(_gpio.entry("value"), "0");
    }
    bool level = false;
    std::unique_lock<Mutex> lock(_mutex);
    while (running) {
        // On the monotonic clock: a step of the system clock (UTC set from
        // GNSS after boot) must not stall the blinks or the stop.
        _condition.wait_until(lock, std::chrono::steady_clock::now() + IDLE_WAIT,
                              [this] { return !_times.empty() || !running; });
        int64_t instant = 0;
        if (!running || !_times.pop(instant)) {
            continue;
        }
        const int64_t ahead = instant - _clock();
        if (ahead <= 0 || ahead >= HORIZON_US) {
            continue;
        }
        lock.unlock();
        _sleep(ahead);
        if (running) {
            _gpio.set(level);
            level = !level;
        }
        lock.lock();
    }
}

namespace {

// A whole number of microseconds held at the ends of the 64-bit range: an
// offset from a vehicle clock far off must not wrap.
int64_t saturated(double us) {
    if (!(us > -9223372036854775808.0)) {
        return std::numeric_limits<int64_t>::min();
    }
    if (us >= 9223372036854775808.0) {
        return std::numeric_limits<int64_t>::max();
    }
    return static_cast<int64_t>(us);
}

}  // namespace

double filter_time_offset(double offset_us, int64_t local_us, int64_t vehicle_us) {
    // In floating point: the vehicle's time comes from the wire, and its
    // difference from ours need not fit 64 bits. Exact for clocks below
    // 2^53 us (285 years).
    const double error = (static_cast<double>(local_us) - static_cast<double>(vehicle_us)) - offset_us;
    if (std::fabs(error) > 1000000.0) {
        return offset_us + error;
    }
    if (error > 0) {
        return offset_us + error * static_cast<double>(0.02f);
    }
    return offset_us + error * static_cast<double>(0.05f);
}

int64_t camera_time_offset(double offset_us) { return saturated(std::round(offset_us)); }

int64_t blink_at_time(int64_t instant_us, double offset_us, int64_t photo_time_offset_us) {
    return saturated(static_cast<double>(instant_us) - std::trunc(offset_us) + static_cast<double>(photo_time_offset_us));
}

}  // namespace orvanta::sensorbay_app
