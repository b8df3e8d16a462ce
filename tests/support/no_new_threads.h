#pragma once

// A process that cannot make threads, as under a process, thread or
// address-space limit, for the span of one object: the default stack of new
// threads is set larger than any address space, so pthread_create fails with
// EAGAIN (std::thread throws std::system_error) while the threads that run
// already go on. Threads that ask for a stack size of their own are not held
// back.

#include <pthread.h>

namespace orvanta::test {

class NoNewThreads {
public:
    // 64 TiB: more than the address space of any process here.
    static constexpr size_t UNMAPPABLE_STACK = size_t{1} << 46;

    NoNewThreads() {
        _saved_ok = pthread_getattr_default_np(&_saved) == 0;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, UNMAPPABLE_STACK);
        pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
    }
    ~NoNewThreads() {
        if (_saved_ok) {
            pthread_setattr_default_np(&_saved);
            pthread_attr_destroy(&_saved);
        }
    }
    NoNewThreads(const NoNewThreads&) = delete;
    NoNewThreads& operator=(const NoNewThreads&) = delete;

private:
    pthread_attr_t _saved{};
    bool _saved_ok = false;
};

}  // namespace orvanta::test
