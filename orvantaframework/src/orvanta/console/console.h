#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include <pthread.h>

namespace orvanta {

// Every framework console line is written whole under this lock, so lines of
// different threads never mix. It is a leaf lock: nothing else is taken while
// it is held.
extern std::mutex stdout_mutex;

// Sends every console line of the program (the framework's and those of the
// libraries it runs) to standard error rather than standard output, for a
// program whose product goes to standard output: one line there would spoil
// it. Lines printed from signal handlers follow too. Called once, early, from
// the program's main thread.
void console_to_stderr();

// The stream console lines go to: standard output, or standard error after
// console_to_stderr().
FILE* console_stream();

// The descriptor of console_stream(), for a signal handler, which may not use
// the stream.
int console_fd();

namespace console_detail {

// Prints a line's text without its end on `stream`, the caller holding
// stdout_mutex. Without arguments the text is printed as it is, never read as
// a format: outside text must not be interpreted.
template <typename... Args>
void print_body_to(FILE* stream, const char* fmt, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        fputs(fmt, stream);
    } else {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        fprintf(stream, fmt, args...);
#pragma GCC diagnostic pop
    }
}

template <typename... Args>
void print_body(const char* fmt, const Args&... args) {
    print_body_to(console_stream(), fmt, args...);
}

// Prints the text of one line, the caller holding stdout_mutex.
template <typename... Args>
void print_text(const char* fmt, const Args&... args) {
    print_body(fmt, args...);
    fputc('\n', console_stream());
}

}  // namespace console_detail

// Writes the decimal digits of a number (at most 10) into `out` without the
// C library, for a signal handler, which may run while the interrupted
// thread holds stdio's or the console's lock; returns how many.
size_t format_unsigned(char* out, unsigned value);

// Prints one line.
template <typename... Args>
void debug(const char* fmt, const Args&... args) {
    std::lock_guard<std::mutex> lock(stdout_mutex);
    console_detail::print_text(fmt, args...);
}

// Prints one line on `stream`: standard error, for a tool whose standard
// output carries its result (a picture, a cloud) or its errors.
template <typename... Args>
void debug_to(FILE* stream, const char* fmt, const Args&... args) {
    std::lock_guard<std::mutex> lock(stdout_mutex);
    console_detail::print_body_to(stream, fmt, args...);
    fputc('\n', stream);
}

// Prints "<name>: <text>" as one line.
template <typename... Args>
void debug_named(const char* name, const char* fmt, const Args&... args) {
    std::lock_guard<std::mutex> lock(stdout_mutex);
    fprintf(console_stream(), "%s: ", name);
    console_detail::print_text(fmt, args...);
}

// Holds back lines of one kind that outside input can cause at any rate: the
// first line goes through, then at most one per period, and the line that goes
// through learns how many were held back since the last one, so that a flood
// of bad packets neither fills the disk nor goes unnoticed. Time comes from
// the caller, so tests need no clock. Safe to share between threads.
class LogLimiter {
public:
    static constexpr int64_t DEFAULT_PERIOD_US = 1'000'000;

    explicit LogLimiter(int64_t period_us = DEFAULT_PERIOD_US) : _period_us(period_us) {}

    // True when a line may be printed at now_us; held_back is then the number
    // of lines refused since the last one let through (0 for the first).
    bool allow(int64_t now_us, uint64_t& held_back);

private:
    std::mutex _mutex;
    const int64_t _period_us;
    int64_t _last_us = 0;
    bool _printed = false;
    uint64_t _held_back = 0;
};

// Prints "<name>: <text>" (without a name: the text alone) when the limiter
// lets the line through, followed by " (N similar lines not printed)" when
// lines were held back before it. Returns whether the line was printed.
template <typename... Args>
bool debug_named_limited(LogLimiter& limiter, int64_t now_us, const char* name, const char* fmt,
                         const Args&... args) {
    uint64_t held_back = 0;
    if (!limiter.allow(now_us, held_back)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(stdout_mutex);
    FILE* const stream = console_stream();
    if (name != nullptr) {
        fprintf(stream, "%s: ", name);
    }
    console_detail::print_body(fmt, args...);
    if (held_back > 0) {
        fprintf(stream, " (%llu similar lines not printed)", static_cast<unsigned long long>(held_back));
    }
    fputc('\n', stream);
    return true;
}

// The text with every byte outside printable ASCII (0x20 to 0x7E) written as
// "\xNN" (two upper-case hex digits), for log lines that carry bytes read
// from outside: an escape sequence or a carriage return could otherwise
// rewrite the operator's terminal or hide the start of a line. Line feeds
// stay when `keep_line_feeds` is set, for texts whose lines are the
// program's own.
std::string printable_text(std::string_view text, bool keep_line_feeds = false);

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
