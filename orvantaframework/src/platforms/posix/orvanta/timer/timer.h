#pragma once

#include <cstdint>

#include <sys/select.h>

#include "orvanta/event_system/event_loop_entry.h"

namespace orvanta {

// An event-loop entry that can be armed and disarmed.
class TimerBase : public event_system::EventLoopEntry {
public:
    virtual bool start_timer() = 0;
    virtual void stop_timer() = 0;
};

// A one-shot timer over a Linux timer descriptor: once armed, it becomes
// readable after `_period` microseconds and its processor then calls the
// callback with the user data.
class Timer : public TimerBase {
public:
    using Callback = void (*)(void*);

    Timer();
    ~Timer() override;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    bool is_fd_set(fd_set* set) override;
    void register_fd(fd_set* read, fd_set* write, fd_set* except) override;
    void on_event(uint8_t flags) override;

    // Arms a single expiry `_period` microseconds from now. False without
    // arming when the timer is not enabled, its period is not positive, it
    // has no descriptor, or the kernel refuses.
    bool start_timer() override;
    // Disarms; a disarmed timer is no longer readable.
    void stop_timer() override;

    void set_callback(Callback callback, void* user_data) {
        _callback = callback;
        _user_data = user_data;
    }
    void set_period_us(int64_t period_us) { _period = period_us; }
    void set_enabled(bool enabled) { _enabled = enabled; }
    int fd() const { return _timer_fd; }

protected:
    Callback _callback = nullptr;
    void* _user_data = nullptr;
    int64_t _period = 0;
    bool _enabled = false;
    int _timer_fd = -1;
};

}  // namespace orvanta
