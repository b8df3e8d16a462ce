#pragma once

#include <cstdio>
#include <mutex>

#include <pthread.h>

namespace orvanta {

// Every framework console line is written whole under this lock, so lines of
// different threads never mix. It is a leaf lock: nothing else is taken while
// it is held.
extern std::mutex stdout_mutex;

namespace console_detail {

// Prints the text of one line, the caller holding stdout_mutex. Without
// arguments the text is printed as it is, never read as a format: outside
// text must not be interpreted.
template <typename... Args>
void print_text(const char* fmt, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        fputs(fmt, stdout);
    } else {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        printf(fmt, args...);
#pragma GCC diagnostic pop
    }
    fputc('\n', stdout);
}

}  // namespace console_detail

// Prints one line.
template <typename... Args>
void debug(const char* fmt, const Args&... args) {
    std::lock_guard<std::mutex> lock(stdout_mutex);
    console_detail::print_text(fmt, args...);
}

// Prints "<name>: <text>" as one line.
template <typename... Args>
void debug_named(const char* name, const char* fmt, const Args&... args) {
    std::lock_guard<std::mutex> lock(stdout_mutex);
    printf("%s: ", name);
    console_detail::print_text(fmt, args...);
}

// The framework's non-recursive mutex over a POSIX mutex. It is BasicLockable,
// so std::lock_guard and std::condition_variable_any take it.
class Mutex {
public:
    Mutex() { pthread_mutex_init(&_mutex, nullptr); }
    ~Mutex() { pthread_mutex_destroy(&_mutex); }
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() { pthread_mutex_lock(&_mutex); }
    void unlock() { pthread_mutex_unlock(&_mutex); }
    bool try_lock() { return pthread_mutex_trylock(&_mutex) == 0; }

private:
    pthread_mutex_t _mutex;
};

}  // namespace orvanta
