#pragma once

// Code that a C library calls back (a transfer's write function, a pipeline's
// pad probe or appsink signal, a main loop's source, an SDK's data callback)
// has C frames between it and any handler of ours: an exception thrown there
// cannot unwind through them, and the process ends. Such code runs through
// `guarded`, which catches every exception where it arises and gives the
// library the failure value that library understands (a short write count, a
// flow error, a dropped buffer) instead.

#include <atomic>
#include <exception>
#include <string>
#include <utility>

namespace orvanta::c_callbacks {

namespace detail {

extern std::atomic<bool> faults_armed;
// Throws std::bad_alloc when a fault is due for `name`.
void raise_injected(const char* name);

// Tells `on_failure` what was caught; it may fail in turn (it formats a line,
// under the same shortage), and nothing of that may leave either.
template <typename OnFailure>
void tell(OnFailure& on_failure, const char* what) noexcept {
    try {
        on_failure(what);
    } catch (...) {  // NOLINT(bugprone-empty-catch): the line is lost, the callback still returns
    }
}

}  // namespace detail

// Runs `body` for the callback `name` (a literal: it names the callback in
// the tests' fault plans). Returns what `body` returns, or `failure` after
// `on_failure(const char* what)` when an exception came out of it.
template <typename R, typename Body, typename OnFailure>
R guarded(const char* name, R failure, Body&& body, OnFailure&& on_failure) noexcept {
    try {
        if (detail::faults_armed.load(std::memory_order_relaxed)) {
            detail::raise_injected(name);
        }
        return std::forward<Body>(body)();
    } catch (const std::exception& e) {
        detail::tell(on_failure, e.what());
    } catch (...) {
        detail::tell(on_failure, "an exception of unknown type");
    }
    return failure;
}

// The same for a callback that returns nothing.
template <typename Body, typename OnFailure>
void guarded(const char* name, Body&& body, OnFailure&& on_failure) noexcept {
    try {
        if (detail::faults_armed.load(std::memory_order_relaxed)) {
            detail::raise_injected(name);
        }
        std::forward<Body>(body)();
    } catch (const std::exception& e) {
        detail::tell(on_failure, e.what());
    } catch (...) {
        detail::tell(on_failure, "an exception of unknown type");
    }
}

// For tests: after `skip` more calls of the callbacks named `name`, the next
// `count` throw std::bad_alloc inside their guard, as an allocation failing
// there would. A later plan for the same name replaces the earlier one.
void inject_bad_alloc(const std::string& name, int count = 1, int skip = 0);
// How many failures were raised for `name` since its plan was made.
int injected(const std::string& name);
// Forgets every plan.
void clear_injections();

}  // namespace orvanta::c_callbacks
