#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/select.h>

#include "orvanta/event_system/add_fd_checked.h"
#include "orvanta/event_system/event_loop_entry.h"

namespace orvanta::event_system {

// One select loop: a view over an array of entry pointers that its user owns.
// The thread that calls process() owns the entries; every callback runs there.
class EventProcessor {
public:
    using Clock = int64_t (*)();
    using SelectFn = int (*)(int, fd_set*, fd_set*, fd_set*, timeval*);

    EventProcessor(EventLoopEntry** entry_array, size_t entry_capacity);
    EventProcessor(const EventProcessor&) = delete;
    EventProcessor& operator=(const EventProcessor&) = delete;

    // Stores the entry after the others; false (nothing stored) when full.
    // Entries stay owned by the caller.
    bool add_entry(EventLoopEntry* entry);
    // Takes the entry out, the others keeping their order, so that its owner
    // may destroy it and its place serves another; false when it is not
    // there. Not from inside a pass (an entry's callback).
    bool remove_entry(EventLoopEntry* entry);

    // One pass: waits at most `limit_us` microseconds (-1: no limit, 0: poll),
    // less when an entry's deadline falls due sooner, then dispatches readiness
    // and at most one due deadline. A negative limit other than -1 polls.
    void process(long limit_us);

    // The select wait of a pass, in microseconds (-1: no limit), for the given
    // limit and earliest deadline (0: none) at time `now`.
    static long wait_time(long limit_us, int64_t earliest_deadline, int64_t now);

    EventLoopEntry** entries;
    size_t count;
    size_t capacity;

    // Time source for the deadlines (monotonic microseconds) and the wait
    // itself; tests replace them to run passes without waiting.
    Clock clock;
    SelectFn select_fn;
};

// An EventProcessor that holds its own array of N entry pointers.
template <size_t N>
class EventProcessorAlloc : public EventProcessor {
public:
    EventProcessorAlloc() : EventProcessor(_storage, N), _storage{} {}

private:
    EventLoopEntry* _storage[N];
};

}  // namespace orvanta::event_system
