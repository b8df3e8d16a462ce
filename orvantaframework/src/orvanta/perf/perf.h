#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "orvanta/console/console.h"
#include "orvanta/containers/array_list.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta {

// Where a counter reads the current time; tests hand in a clock they drive.
using PerfClock = std::function<int64_t()>;

// A self-measuring counter. Each counter lists itself in perf_list() while it
// lives, so the flight logger can close its window and record it.
//
// The owner's thread updates a counter and the logger's thread reads it and
// closes its window without a lock; the values are relaxed atomics, so a
// reader may see a window in the middle of being closed but never a torn or
// undefined value.
class Perf {
public:
    enum : uint8_t { TYPE_COUNT = 0, TYPE_RATE = 1, TYPE_TIME = 2 };

    virtual void print() const = 0;
    virtual ~Perf();
    Perf(const Perf&) = delete;
    Perf& operator=(const Perf&) = delete;

    // Owners may also write their own name here later with snprintf into the
    // 32 bytes, e.g. "%s_rate" with the owner's name.
    char name[32];
    uint8_t type;

protected:
    Perf(uint8_t type, const char* name);
    // Each counter lists itself at the end of its own constructor and leaves
    // the list at the start of its destructor, so a reader walking the list
    // never meets a counter that is half built or half destroyed.
    void enlist();
    void delist();
};

// A plain event counter, incremented by its owner.
class PerfCount final : public Perf {
public:
    explicit PerfCount(const char* name = "");
    ~PerfCount() override;
    void print() const override;

    std::atomic<int64_t> count{0};
};

// Events per second over windows of `interval_us`.
class PerfRate final : public Perf {
public:
    explicit PerfRate(const char* name = "", int64_t interval_us = 1000000, PerfClock clock = time_us);
    ~PerfRate() override;

    // Counts one event; the first event after the window's end closes it with
    // the rate of the events before it and opens the next window with itself.
    void count();
    // Closes the window from outside once its interval has passed.
    void format_result(const int64_t& now);
    void print() const override;

    std::atomic<uint64_t> events{0};
    int64_t interval_us;
    std::atomic<int64_t> window_start{0};
    std::atomic<float> rate{0.0f};

private:
    PerfClock _clock;
};

// Minimum, average and maximum duration of a section in microseconds, and the
// sections per second, over windows of `interval_us`.
class PerfTime final : public Perf {
public:
    explicit PerfTime(const char* name = "", int64_t interval_us = 1000000, PerfClock clock = time_us);
    ~PerfTime() override;

    void begin();
    void end();
    // Closes the window from outside once its interval has passed; a window
    // without a section leaves zero results.
    void format_result(const int64_t& now);
    void print() const override;

    std::atomic<uint32_t> count{0};
    int64_t interval_us;
    std::atomic<int64_t> window_start{0};
    std::atomic<int64_t> section_start{0};
    std::atomic<int64_t> total{0};
    std::atomic<int64_t> min{0};
    std::atomic<int64_t> max{0};
    std::atomic<int64_t> result_min{0};
    std::atomic<int64_t> result_max{0};
    std::atomic<int64_t> result_avg{0};
    std::atomic<float> result_rate{0.0f};

private:
    void close_window(int64_t now);
    PerfClock _clock;
};

// The process-wide counter registry: 128 counters at most; a further counter
// stays unlisted and sets `overflow`. Counters may be created and destroyed on
// any thread, so whoever walks the list holds perf_list_mutex() meanwhile.
ArrayListAlloc<Perf*, 128>& perf_list();
Mutex& perf_list_mutex();

}  // namespace orvanta
