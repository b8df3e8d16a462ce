#pragma once

#include <cstdint>

#include <sys/select.h>

namespace orvanta::event_system {

// Something the select loop waits on: descriptors, and an optional deadline.
class EventLoopEntry {
public:
    virtual ~EventLoopEntry() = default;

    // Whether the entry's descriptor is in the given set.
    virtual bool is_fd_set(fd_set* set) = 0;
    // Adds the entry's descriptor to the sets it waits on (write only while it
    // has data queued).
    virtual void register_fd(fd_set* read, fd_set* write, fd_set* except) = 0;
    // Readiness: bit 1 writable, 2 readable, 4 exception.
    virtual void on_event(uint8_t flags) = 0;
    // The deadline that fell due.
    virtual void on_timer(long due) { (void)due; }

    // Monotonic microseconds; 0 means no deadline.
    int64_t deadline = 0;
};

}  // namespace orvanta::event_system
