#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "orvanta/console/console.h"
#include "orvanta/containers/ring_buffer.h"
#include "orvanta/sensorbay_app/time_sync/gpio.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::sensorbay_app {

// Drives the indicator light: at each queued instant it toggles the line
// (0, 1, 0, ...). The instants are announced to the vehicle beforehand, so
// the vehicle's cameras can see the light change at a known time.
class Blinker : public Task<1024> {
public:
    static constexpr size_t CAPACITY = 4;
    // Instants this far ahead or more are not waited for.
    static constexpr int64_t HORIZON_US = 5000000;
    // The longest idle wait between looks at the running flag.
    static constexpr std::chrono::milliseconds IDLE_WAIT{100};

    // `clock` gives monotonic microseconds (time_us); `sleep` waits towards
    // an instant (by default a wait that stop() cuts short).
    explicit Blinker(const drivers::GPIO& gpio, std::function<int64_t()> clock = {},
                     std::function<void(int64_t)> sleep = {});
    // Stops and joins the task.
    ~Blinker() override;

    void run() override;

    // Queues an instant in monotonic microseconds: false, and nothing
    // queued, when CAPACITY instants are pending; a line counts the instants
    // dropped, at most once a second.
    bool queue(int64_t instant_us);
    // Clears the running flag, wakes the task and joins it.
    void stop();

private:
    void wait_towards(int64_t us);

    const drivers::GPIO& _gpio;
    std::function<int64_t()> _clock;
    std::function<void(int64_t)> _sleep;
    Mutex _mutex;
    std::condition_variable_any _condition;
    RingBufferAlloc<int64_t, CAPACITY> _times;
    uint64_t _dropped = 0;  // under _mutex
    LogLimiter _dropped_lines;
    // Cuts the wait towards an instant short at stop.
    std::mutex _stop_mutex;
    std::condition_variable _stop_condition;
};

// The filtered offset between this computer's monotonic clock and the
// vehicle's after one time_sync (local and vehicle times in microseconds): an
// error beyond 1 s replaces the offset, a smaller one moves it by the
// single-precision gains 0.02 (positive) or 0.05 (zero or negative).
double filter_time_offset(double offset_us, int64_t local_us, int64_t vehicle_us);
// The offset the camera managers get: rounded, halves away from zero. This
// and the time below are held at the limits of 64 bits.
int64_t camera_time_offset(double offset_us);
// The vehicle time announced for a local instant: the offset truncated
// toward zero, plus the photo time offset.
int64_t blink_at_time(int64_t instant_us, double offset_us, int64_t photo_time_offset_us);

}  // namespace orvanta::sensorbay_app
