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

// A clock of a program's own that its tasks read instead of the machine's:
// vorlan-sim's is the simulated world's time, which stands still while the
// world waits for the flight stack. A task that sleeps on it is waited for:
// the clock does not pass the time the task sleeps until before the task has
// run and slept again, so that the task's cycles fall at the same times of
// the clock however the machine schedules its thread.
class TaskClock {
public:
    virtual ~TaskClock() = default;

    virtual int64_t now() = 0;
    // Sleeps `task` until the clock reads `deadline` or the task's running
    // flag clears (which also ends the wait for it).
    virtual void sleep_until(TaskBase& task, int64_t deadline) = 0;
    // `task` sleeps on the clock no more: nothing waits for it.
    virtual void leave(TaskBase& task) = 0;
    // The caller has done all it does with what the clock's step at `t`
    // brought and passes nothing of it on (a stage whose outputs would say
    // so otherwise).
    virtual void handled(int64_t t) = 0;
};

// The time in microseconds: the task clock's where a program set one, else
// the machine's monotonic clock.
int64_t time_us();
// The machine's monotonic clock, whatever task clock is set: for what paces
// itself on the machine (links to other programs, file writing, the
// simulated world's own schedule).
int64_t machine_time_us();
// How far time_us is behind the machine's clock: exactly 0 where no task
// clock is set, so that a freshness judged across the two clocks does not
// move by the time between two reads of one clock.
int64_t task_clock_lag_us();
// Makes the machine's clock read `source` instead of the monotonic clock;
// null restores the monotonic clock. Only tests call it, so that time
// stamps, freshness windows and counters follow a clock they step
// themselves. Blocking waits keep their own steady-clock deadlines.
using TimeSource = int64_t (*)();
void set_time_source(TimeSource source);
// Makes time_us read `clock` (null: the machine's clock again). Set before
// the tasks that read it start, cleared after they end.
void set_task_clock(TaskClock* clock);
// Sleeps `task` until time_us reads `deadline`, or its running flag clears:
// on the task clock when one is set, else on the machine's.
void sleep_until_us(TaskBase& task, int64_t deadline);
// Ends `task`'s sleeps on the task clock (see TaskClock::leave); nothing
// without one.
void leave_task_clock(TaskBase& task);
// Tells the task clock, when one is set, that the caller is done with the
// step at `t` (see TaskClock::handled).
void task_clock_handled(int64_t t);
int64_t time_us_irq();
// UTC time in microseconds since 1970-01-01T00:00:00Z.
int64_t time_utc_us();
// A time stamp of time_us's clock moved to UTC (by the two clocks' present
// difference).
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
