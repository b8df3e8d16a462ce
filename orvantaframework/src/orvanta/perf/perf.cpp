/*
 * Implements counters that measure events and durations over time windows and a registry through
 * which another thread can find them. An owner updates the live values; once a window has run
 * longer than its interval, either the owner's next update or a call to format_result() turns them
 * into results and starts a new window. Printing shows those results and not the window in
 * progress. A mutex guards the registry, while the measured values are relaxed atomics.
 */
#include "orvanta/perf/perf.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <utility>

namespace orvanta {

namespace {
constexpr auto relaxed = std::memory_order_relaxed;

// The factor 1e6 turns events per microsecond into events per second: 7 events in 1050000 us give
// about 6.67. The elapsed time must not be 0; callers come here only after a window has outlasted
// its interval.
float events_per_second(uint64_t events, int64_t elapsed_us) {
    return static_cast<float>(events) * 1e6f / static_cast<float>(elapsed_us);
}
}  // namespace

ArrayListAlloc<Perf*, 128>& perf_list() {
    static ArrayListAlloc<Perf*, 128> list;
    return list;
}

Mutex& perf_list_mutex() {
    static Mutex mutex;
    return mutex;
}

Perf::Perf(uint8_t counter_type, const char* counter_name) : name{}, type(counter_type) {
    // Cuts a long name to 31 characters plus the terminator, and turns a null name into an empty
    // one.
    snprintf(name, sizeof(name), "%s", counter_name != nullptr ? counter_name : "");
    // Builds both statics before any counter is complete, so they outlive
    // every counter, static ones included.
    perf_list_mutex();
    perf_list();
}

// Each final counter has left the list in its own destructor already.
Perf::~Perf() = default;

void Perf::enlist() {
    std::lock_guard<Mutex> lock(perf_list_mutex());
    perf_list().push_back(this);
}

// A counter that lived outside the list (the list was full) is simply not
// found here.
void Perf::delist() {
    std::lock_guard<Mutex> lock(perf_list_mutex());
    auto& list = perf_list();
    for (size_t i = 0; i < list.size; ++i) {
        if (list[i] == this) {
            list.remove(i);
            return;
        }
    }
}

PerfCount::PerfCount(const char* counter_name) : Perf(TYPE_COUNT, counter_name) { enlist(); }

PerfCount::~PerfCount() { delist(); }

void PerfCount::print() const { debug("%s: %" PRId64, name, count.load(relaxed)); }

PerfRate::PerfRate(const char* counter_name, int64_t interval, PerfClock clock)
    : Perf(TYPE_RATE, counter_name), interval_us(interval), _clock(std::move(clock)) {
    enlist();
}

PerfRate::~PerfRate() { delist(); }

void PerfRate::count() {
    const int64_t now = _clock();
    int64_t start = window_start.load(relaxed);
    // 0 marks a counter that has seen no event, so the first window starts at the first event and
    // not at construction.
    if (start == 0) {
        start = now;
        window_start.store(now, relaxed);
    }
    // An event exactly at the window's end still belongs to it; only a later one closes it.
    if (now > start + interval_us) {
        rate.store(events_per_second(events.load(relaxed), now - start), relaxed);
        window_start.store(now, relaxed);
        events.store(1, relaxed);
    } else {
        events.store(events.load(relaxed) + 1, relaxed);
    }
}

void PerfRate::format_result(const int64_t& now) {
    const int64_t start = window_start.load(relaxed);
    if (now <= start + interval_us) {
        return;
    }
    rate.store(events_per_second(events.load(relaxed), now - start), relaxed);
    // Starts at 0 and not 1 as in count(), because no event caused this close.
    events.store(0, relaxed);
    window_start.store(now, relaxed);
}

void PerfRate::print() const { debug("%s: %.2f Hz", name, static_cast<double>(rate.load(relaxed))); }

PerfTime::PerfTime(const char* counter_name, int64_t interval, PerfClock clock)
    : Perf(TYPE_TIME, counter_name), interval_us(interval), _clock(std::move(clock)) {
    enlist();
}

PerfTime::~PerfTime() { delist(); }

void PerfTime::begin() {
    const int64_t now = _clock();
    if (window_start.load(relaxed) == 0) {
        window_start.store(now, relaxed);
    }
    section_start.store(now, relaxed);
}

// Only publishes the results. Resetting the live values is left to the callers, since end() puts
// its section into the new window and format_result() leaves it empty.
void PerfTime::close_window(int64_t now) {
    const uint32_t n = count.load(relaxed);
    // An emptied window has no sections, so this also keeps the average below from dividing by 0.
    if (n > 0) {
        result_min.store(min.load(relaxed), relaxed);
        result_max.store(max.load(relaxed), relaxed);
        result_avg.store(total.load(relaxed) / n, relaxed);
        result_rate.store(events_per_second(n, now - window_start.load(relaxed)), relaxed);
    } else {
        result_min.store(0, relaxed);
        result_max.store(0, relaxed);
        result_avg.store(0, relaxed);
        result_rate.store(0.0f, relaxed);
    }
}

void PerfTime::end() {
    const int64_t now = _clock();
    const int64_t d = now - section_start.load(relaxed);
    // A section that ends after the window's end is not counted in the old window; it becomes the
    // first one of the next.
    if (now > window_start.load(relaxed) + interval_us) {
        close_window(now);
        window_start.store(now, relaxed);
        min.store(d, relaxed);
        max.store(d, relaxed);
        total.store(d, relaxed);
        count.store(1, relaxed);
        return;
    }
    total.store(total.load(relaxed) + d, relaxed);
    const uint32_t n = count.load(relaxed);
    // After format_result() the old minimum and maximum are still stored. A count of 0 tells that
    // they are stale, so the first section replaces both.
    if (n == 0 || d < min.load(relaxed)) {
        min.store(d, relaxed);
    }
    if (n == 0 || d > max.load(relaxed)) {
        max.store(d, relaxed);
    }
    count.store(n + 1, relaxed);
}

void PerfTime::format_result(const int64_t& now) {
    if (now <= window_start.load(relaxed) + interval_us) {
        return;
    }
    close_window(now);
    total.store(0, relaxed);
    count.store(0, relaxed);
    window_start.store(now, relaxed);
}

void PerfTime::print() const {
    debug("%s: min %" PRId64 " us, avg %" PRId64 " us, max %" PRId64 " us, rate %.2f Hz", name,
          result_min.load(relaxed), result_avg.load(relaxed), result_max.load(relaxed),
          static_cast<double>(result_rate.load(relaxed)));
}

}  // namespace orvanta
