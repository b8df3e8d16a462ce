#include "orvanta/timer/timer.h"

#include <cerrno>
#include <cstring>

#include <sys/timerfd.h>
#include <unistd.h>

#include "orvanta/console/console.h"
#include "orvanta/event_system/add_fd_checked.h"

namespace orvanta {

Timer::Timer() {
    _timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (_timer_fd < 0) {
        // The timer stays inert: it never registers and start_timer refuses.
        debug_named("Timer", "ERROR: timer descriptor not created: %s", strerror(errno));
    }
}

Timer::~Timer() {
    if (_timer_fd >= 0) {
        close(_timer_fd);
    }
}

bool Timer::is_fd_set(fd_set* set) { return event_system::fd_is_set_checked(_timer_fd, set); }

void Timer::register_fd(fd_set* read, fd_set* /*write*/, fd_set* /*except*/) {
    if (_timer_fd >= 0) {
        event_system::add_fd_checked(_timer_fd, read);
    }
}

void Timer::on_event(uint8_t flags) {
    if ((flags & 2) == 0) {
        return;
    }
    // Reads the expiry count so that select does not report the timer again;
    // an empty read means another reader took this expiry already.
    uint64_t expiries = 0;
    if (read(_timer_fd, &expiries, sizeof(expiries)) != static_cast<ssize_t>(sizeof(expiries))) {
        return;
    }
    if (_callback != nullptr) {
        _callback(_user_data);
    }
}

bool Timer::start_timer() {
    if (!_enabled || _period <= 0 || _timer_fd < 0) {
        return false;
    }
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(_period / 1000000);
    spec.it_value.tv_nsec = static_cast<long>(_period % 1000000) * 1000;
    return timerfd_settime(_timer_fd, 0, &spec, nullptr) == 0;
}

void Timer::stop_timer() {
    if (_timer_fd < 0) {
        return;
    }
    itimerspec spec{};
    timerfd_settime(_timer_fd, 0, &spec, nullptr);
}

}  // namespace orvanta
