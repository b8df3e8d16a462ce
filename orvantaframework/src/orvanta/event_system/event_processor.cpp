#include "orvanta/event_system/event_processor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "orvanta/console/console.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::event_system {

namespace {

constexpr const char* kName = "EventProcessor";

int system_select(int nfds, fd_set* read, fd_set* write, fd_set* except, timeval* wait) {
    return ::select(nfds, read, write, except, wait);
}

void print_select_error(int err) {
    switch (err) {
        case EBADF:
            debug_named(kName, "ERROR: bad file descriptor!");
            break;
        case EINTR:
            // A signal cut the wait short: that is how a program is asked to
            // stop, not a fault, and the pass simply ends.
            break;
        case EINVAL:
            debug_named(kName, "ERROR: wrong argument!");
            break;
        case ENOMEM:
            debug_named(kName, "ERROR: no memory!");
            break;
        default:
            debug_named(kName, "ERROR: unexpected select error %d", err);
            break;
    }
}

// The last descriptor refused by add_fd_checked: an entry registers on every
// pass, and one line per descriptor is enough to find it.
std::atomic<int> last_refused_fd{-1};

}  // namespace

bool add_fd_checked(int fd, fd_set* set) {
    if (set == nullptr) {
        return false;
    }
    if (fd < 0 || fd >= FD_SETSIZE) {
        if (last_refused_fd.exchange(fd) != fd) {
            debug_named(kName, "ERROR: descriptor %d can not be waited on (limit %d)", fd, FD_SETSIZE);
        }
        return false;
    }
    FD_SET(fd, set);
    return true;
}

bool fd_is_set_checked(int fd, const fd_set* set) {
    if (set == nullptr || fd < 0 || fd >= FD_SETSIZE) {
        return false;
    }
    return FD_ISSET(fd, set);
}

EventProcessor::EventProcessor(EventLoopEntry** entry_array, size_t entry_capacity)
    : entries(entry_array), count(0), capacity(entry_capacity), clock(&time_us), select_fn(&system_select) {}

bool EventProcessor::add_entry(EventLoopEntry* entry) {
    if (entry == nullptr || count >= capacity) {
        return false;
    }
    entries[count++] = entry;
    return true;
}

bool EventProcessor::remove_entry(EventLoopEntry* entry) {
    for (size_t i = 0; i < count; ++i) {
        if (entries[i] == entry) {
            std::copy(entries + i + 1, entries + count, entries + i);
            entries[--count] = nullptr;
            return true;
        }
    }
    return false;
}

long EventProcessor::wait_time(long limit_us, int64_t earliest_deadline, int64_t now) {
    if (limit_us < -1) {
        limit_us = 0;
    }
    if (earliest_deadline == 0) {
        return limit_us;
    }
    const long remaining = static_cast<long>(std::max<int64_t>(0, earliest_deadline - now));
    return limit_us == -1 ? remaining : std::min(limit_us, remaining);
}

void EventProcessor::process(long limit_us) {
    fd_set read_set;
    fd_set write_set;
    fd_set except_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    FD_ZERO(&except_set);

    // Ties on the earliest deadline go to the entry that comes first.
    EventLoopEntry* timed = nullptr;
    for (size_t i = 0; i < count; ++i) {
        EventLoopEntry* entry = entries[i];
        entry->register_fd(&read_set, &write_set, &except_set);
        if (entry->deadline != 0 && (timed == nullptr || entry->deadline < timed->deadline)) {
            timed = entry;
        }
    }

    const long wait = wait_time(limit_us, timed != nullptr ? timed->deadline : 0, timed != nullptr ? clock() : 0);
    timeval tv{};
    timeval* tv_ptr = nullptr;
    if (wait >= 0) {
        tv.tv_sec = wait / 1000000;
        tv.tv_usec = wait % 1000000;
        tv_ptr = &tv;
    }

    const int result = select_fn(FD_SETSIZE, &read_set, &write_set, nullptr, tv_ptr);
    if (result > 0) {
        for (size_t i = 0; i < count; ++i) {
            EventLoopEntry* entry = entries[i];
            uint8_t flags = 0;
            if (entry->is_fd_set(&write_set)) {
                flags |= 1;
            }
            if (entry->is_fd_set(&read_set)) {
                flags |= 2;
            }
            if (entry->is_fd_set(&except_set)) {
                flags |= 4;
            }
            if (flags != 0) {
                entry->on_event(flags);
            }
        }
    } else if (result < 0) {
        print_select_error(errno);
    }

    // The deadline is read again: an on_event of this pass may have moved or
    // cleared it, and a cleared deadline must not fire.
    if (timed != nullptr && timed->deadline != 0 && clock() >= timed->deadline) {
        timed->on_timer(static_cast<long>(timed->deadline));
    }
}

}  // namespace orvanta::event_system
