#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace orvanta {

// A long-running job on a thread of its own. Owners clear `running` (or call
// stop_all_tasks) to ask `run` to return.
class TaskBase {
public:
    explicit TaskBase(const char* name);
    virtual ~TaskBase();
    TaskBase(const TaskBase&) = delete;
    TaskBase& operator=(const TaskBase&) = delete;

    virtual void run() = 0;

    // Asks `run` to return: clears `running`. A task that sleeps on a
    // condition of its own until work comes overrides this to wake itself as
    // well, so that a stop never joins a thread that sleeps on.
    virtual void request_stop();

    // Starts `run` on a new thread and lists the task in the global task list.
    // The argument (a stack size on embedded ports) is not used here. False
    // when no thread can be made (a process, thread or address-space limit):
    // one line names the task, which is then neither running nor listed.
    bool start(int stack_size = 0);

    const char* name;
    std::thread* thread = nullptr;
    std::atomic<bool> running{true};
    std::atomic<bool> finished{false};
    // Whether the last start could not make the task's thread.
    std::atomic<bool> start_failed{false};
};

// N is a stack size on embedded ports; it has no meaning on POSIX.
template <unsigned N>
class Task : public TaskBase {
public:
    using TaskBase::TaskBase;
};

// Asks every task to stop (request_stop), then joins them all and empties
// the list.
void stop_all_tasks();
// Stops one task: asks it to stop (request_stop), joins its thread and takes it off
// the task list. A task that is not running (never started, already stopped
// or already joined) is left as it is, so a second call is harmless.
void stop_task(TaskBase& task);
// Joins every task without asking it to stop, then empties the list.
void wait_all_tasks();

// Monotonic time in microseconds.
int64_t time_us();
// Makes time_us read `source` instead of the monotonic clock; null restores
// the monotonic clock. Only tests call it, so that time stamps, freshness
// windows and counters follow a clock they step themselves. Blocking waits
// keep their own steady-clock deadlines.
using TimeSource = int64_t (*)();
void set_time_source(TimeSource source);
int64_t time_us_irq();
// UTC time in microseconds since 1970-01-01T00:00:00Z.
int64_t time_utc_us();
// A monotonic time stamp moved to UTC.
int64_t time_utc_us(long monotonic_us);
bool time_utc_valid();
void set_utc_offset(long offset_us);
// Sleeps for the given time; a negative time does not sleep.
void sleep_us(long us);

struct DateTime {
    int32_t usec = 0;
    uint16_t year = 1970;
    uint8_t month = 1;
    uint8_t day = 1;
    uint8_t hour = 0;
    uint8_t min = 0;
    uint8_t sec = 0;

    int64_t to_us() const;
};

namespace drivers {
int64_t get_rtc_time_us();
void set_rtc_time_us(const long& time_us);
}  // namespace drivers

}  // namespace orvanta
