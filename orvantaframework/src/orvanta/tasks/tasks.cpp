#include "orvanta/tasks/tasks.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "orvanta/console/console.h"
#include "orvanta/console/fatal_signal.h"

namespace orvanta {

namespace {

// The global task list. Tasks may be started from several threads at once
// (camera manager threads), so the list has a lock; joins happen outside it
// so that a starting thread never waits on a join.
std::mutex& tasks_mutex() {
    static std::mutex m;
    return m;
}

std::vector<TaskBase*>& tasks_list() {
    static std::vector<TaskBase*> list;
    return list;
}

std::vector<TaskBase*> take_task_list() {
    std::lock_guard<std::mutex> lock(tasks_mutex());
    std::vector<TaskBase*> taken;
    taken.swap(tasks_list());
    return taken;
}

void join_tasks(const std::vector<TaskBase*>& tasks) {
    for (TaskBase* task : tasks) {
        if (task->thread != nullptr && task->thread->joinable()) {
            task->thread->join();
        }
        delete task->thread;
        task->thread = nullptr;
    }
}

// Constant-initialised, so it is valid during static initialisation; a
// relaxed load is all the normal path pays.
std::atomic<TimeSource> time_source{nullptr};
std::atomic<TaskClock*> task_clock{nullptr};

int64_t clock_us(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

TaskBase::TaskBase(const char* task_name) : name(task_name) {}

TaskBase::~TaskBase() {
    // A task destroyed while still listed (its owner let it go without a stop
    // or wait) leaves the list, so that a later stop_all_tasks does not reach
    // into freed memory.
    {
        std::lock_guard<std::mutex> lock(tasks_mutex());
        std::vector<TaskBase*>& list = tasks_list();
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    // An owner must join before destroying; a thread left joinable here would
    // terminate the process, so detach as the last resort.
    if (thread != nullptr) {
        if (thread->joinable()) {
            thread->detach();
        }
        delete thread;
    }
}

void TaskBase::request_stop() { running = false; }

bool TaskBase::start(int) {
    running = true;
    finished = false;
    start_failed = false;
    std::thread* made = nullptr;
    try {
        made = new std::thread([this] {
            // A fault on this thread is said from a stack of its own.
            guard_thread_stack();
            // Named as the task (cut to the kernel's 15 characters), so that
            // the thread holding a program up can be told and found.
            char thread_name[16] = {};
            snprintf(thread_name, sizeof(thread_name), "%s", name);
            (void)pthread_setname_np(pthread_self(), thread_name);
            // An exception out of a thread ends the process: a task that
            // ends on one (no memory for its work) ends alone, with a line,
            // and its owner sees it finished as after any other end. It
            // leaves the task clock too, which would otherwise wait for its
            // next sleep forever.
            try {
                run();
            } catch (const std::exception& e) {
                running = false;
                leave_task_clock(*this);
                debug_named("tasks", "ERROR: task \"%s\" ended on an exception: %s", name, e.what());
            } catch (...) {
                running = false;
                leave_task_clock(*this);
                debug_named("tasks", "ERROR: task \"%s\" ended on an exception of unknown type", name);
            }
            finished = true;
        });
    } catch (const std::system_error& e) {
        // The task's owner decides what its absence means; the program goes
        // on rather than ending on an exception nobody catches.
        running = false;
        finished = true;
        start_failed = true;
        debug_named("tasks", "ERROR: cannot start task \"%s\": %s", name, e.code().message().c_str());
        return false;
    } catch (const std::bad_alloc& e) {
        // No memory for the thread's state (an address-space limit): the same.
        running = false;
        finished = true;
        start_failed = true;
        debug_named("tasks", "ERROR: cannot start task \"%s\": %s", name, e.what());
        return false;
    }
    delete thread;
    thread = made;
    std::lock_guard<std::mutex> lock(tasks_mutex());
    tasks_list().push_back(this);
    return true;
}

void stop_all_tasks() {
    // Tasks started while stopping are stopped in the next round. Every task
    // is asked before the first join, so that tasks that wait on each other
    // all see it; the requests are made outside the list's lock, since a
    // task's own may take the task's locks.
    for (;;) {
        std::vector<TaskBase*> tasks = take_task_list();
        if (tasks.empty()) {
            return;
        }
        for (TaskBase* task : tasks) {
            task->request_stop();
        }
        join_tasks(tasks);
    }
}

void stop_task(TaskBase& task) {
    task.request_stop();
    std::thread* thread = nullptr;
    {
        std::lock_guard<std::mutex> lock(tasks_mutex());
        std::vector<TaskBase*>& list = tasks_list();
        auto it = std::find(list.begin(), list.end(), &task);
        if (it == list.end()) {
            // Not listed: never started, or already taken by another stop or
            // wait, which joins it.
            return;
        }
        list.erase(it);
        thread = task.thread;
        task.thread = nullptr;
    }
    if (thread != nullptr && thread->joinable()) {
        thread->join();
    }
    delete thread;
}

void wait_all_tasks() {
    for (;;) {
        std::vector<TaskBase*> tasks = take_task_list();
        if (tasks.empty()) {
            return;
        }
        join_tasks(tasks);
    }
}

int64_t machine_time_us() {
    const TimeSource source = time_source.load(std::memory_order_relaxed);
    return source != nullptr ? source() : clock_us(CLOCK_MONOTONIC);
}

int64_t time_us() {
    TaskClock* clock = task_clock.load(std::memory_order_acquire);
    return clock != nullptr ? clock->now() : machine_time_us();
}

int64_t task_clock_lag_us() {
    TaskClock* clock = task_clock.load(std::memory_order_acquire);
    return clock != nullptr ? machine_time_us() - clock->now() : 0;
}

void set_time_source(TimeSource source) { time_source.store(source, std::memory_order_relaxed); }

void set_task_clock(TaskClock* clock) { task_clock.store(clock, std::memory_order_release); }

void sleep_until_us(TaskBase& task, int64_t deadline) {
    TaskClock* clock = task_clock.load(std::memory_order_acquire);
    if (clock != nullptr) {
        clock->sleep_until(task, deadline);
        return;
    }
    // In slices, so that a stop is seen within one of them.
    constexpr int64_t SLICE_US = 100000;
    for (int64_t left = deadline - machine_time_us(); left > 0 && task.running;
         left = deadline - machine_time_us()) {
        sleep_us(static_cast<long>(std::min(left, SLICE_US)));
    }
}

void leave_task_clock(TaskBase& task) {
    TaskClock* clock = task_clock.load(std::memory_order_acquire);
    if (clock != nullptr) {
        clock->leave(task);
    }
}

void task_clock_handled(int64_t t) {
    TaskClock* clock = task_clock.load(std::memory_order_acquire);
    if (clock != nullptr) {
        clock->handled(t);
    }
}

int64_t time_us_irq() { return time_us(); }

int64_t time_utc_us() { return clock_us(CLOCK_REALTIME); }

int64_t time_utc_us(long monotonic_us) {
    const int64_t realtime = clock_us(CLOCK_REALTIME);
    const int64_t monotonic = time_us();
    return realtime - monotonic + monotonic_us;
}

bool time_utc_valid() { return true; }

void set_utc_offset(long) {}

void sleep_us(long us) {
    if (us <= 0) {
        return;
    }
    timespec ts{};
    ts.tv_sec = us / 1000000;
    ts.tv_nsec = (us % 1000000) * 1000;
    // nanosleep instead of usleep: usleep refuses a second or more on some libcs.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int64_t DateTime::to_us() const {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    return static_cast<int64_t>(timegm(&t)) * 1000000 + usec;
}

namespace drivers {

int64_t get_rtc_time_us() { return clock_us(CLOCK_REALTIME); }

void set_rtc_time_us(const long&) {}

}  // namespace drivers

}  // namespace orvanta
