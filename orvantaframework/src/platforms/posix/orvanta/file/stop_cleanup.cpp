#include "orvanta/file/stop_cleanup.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace orvanta {
namespace filesystem {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// A program holds a few temporaries at once (an output, a scratch file); a
// file beyond these is not held, and the next run's stale clean-up finds it.
constexpr int kSlots = 16;
// How long a stop waits for another thread to finish making or giving up a
// temporary (a file's creation, at worst on a slow disk).
constexpr int kChangeWaitMs = 2000;

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

// A path is written only while its slot is taken and not yet held, and a
// held path stays as it is until the slot is given up; the handler reads
// held slots only.
struct Slot {
    std::atomic<bool> taken{false};
    std::atomic<bool> held{false};
    char path[PATH_MAX];
};

Slot slots[kSlots];
std::atomic<bool> enabled{false};
// Set by the handler first thing: from then on no slot changes, so that what
// it reads stays whole.
std::atomic<bool> stopping{false};
// Makings and give-ups under way, in any thread.
std::atomic<int> changing{0};
// The process that installed the handler: a child made by fork has the
// handler and the slots too, but the files are not its own.
std::atomic<pid_t> owner{0};

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int number : kStopSignals) {
        sigaddset(&set, number);
    }
    return set;
}

// A change to the slots. The stop signals are blocked in this thread
// meanwhile, so that the handler never runs in the middle of it here; a
// handler in another thread waits for it. Open only while no stop has begun.
class Change {
public:
    Change() {
        const int saved = errno;
        const sigset_t set = stop_set();
        pthread_sigmask(SIG_BLOCK, &set, &_mask);
        changing.fetch_add(1);
        _open = !stopping.load();
        errno = saved;
    }
    ~Change() {
        const int saved = errno;
        changing.fetch_sub(1);
        pthread_sigmask(SIG_SETMASK, &_mask, nullptr);
        errno = saved;
    }
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;
    bool open() const { return _open; }

private:
    sigset_t _mask;
    bool _open;
};

void on_stop(int number) {
    const int saved = errno;
    stopping.store(true);
    if (getpid() == owner.load()) {
        timespec pause{0, 1000000};
        for (int waited = 0; changing.load() != 0 && waited < kChangeWaitMs; ++waited) {
            nanosleep(&pause, nullptr);
        }
        for (Slot& slot : slots) {
            if (slot.held.load()) {
                unlink(slot.path);
            }
        }
    }
    errno = saved;
    // SA_RESETHAND has put the default action back; the signal is blocked
    // until the handler returns, and then ends the process.
    raise(number);
}

}  // namespace

void remove_temporaries_on_stop() {
    owner.store(getpid());
    enabled.store(true);
    struct sigaction action {};
    action.sa_handler = on_stop;
    action.sa_mask = stop_set();
    action.sa_flags = SA_RESETHAND;
    for (int number : kStopSignals) {
        struct sigaction current {};
        if (sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            sigaction(number, &action, nullptr);
        }
    }
}

bool StopTemporary::make(const std::function<const char*()>& make_file) {
    release();
    if (!enabled.load()) {
        make_file();
        return true;
    }
    const Change change;
    if (!change.open()) {
        errno = EINTR;
        return false;
    }
    const char* path = make_file();
    if (path == nullptr || path[0] == '\0') {
        return true;
    }
    const size_t len = strlen(path);
    if (len >= PATH_MAX) {
        return true;
    }
    for (int i = 0; i < kSlots; ++i) {
        bool expected = false;
        if (slots[i].taken.compare_exchange_strong(expected, true)) {
            memcpy(slots[i].path, path, len + 1);
            slots[i].held.store(true);
            _slot = i;
            break;
        }
    }
    return true;
}

void StopTemporary::release() {
    if (_slot < 0) {
        return;
    }
    const Change change;
    // Once a stop has begun the slot stays as the handler reads it: its
    // file is gone, or goes with the process's end.
    if (change.open()) {
        slots[_slot].held.store(false);
        slots[_slot].taken.store(false);
    }
    _slot = -1;
}

}  // namespace filesystem
}  // namespace orvanta
