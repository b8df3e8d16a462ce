#pragma once

// HTTP exchanges of the update service's clients: a client prepares a libcurl
// easy handle, then runs execute_request_sync on a thread of its own
// (run_request) and hands its caller the future of a typed result.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "orvanta/console/console.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::http {

struct RequestResponse {
    std::string body;  // bytes in the order they came
    long code = 0;     // HTTP status; 0 when no response came
};

template <typename T>
struct ResponseOpt {
    using type = std::optional<T>;
};

// Every request of the system gets this time-out.
constexpr long REQUEST_TIMEOUT_US = 2000000;
// A reply body longer than this ends the exchange as a transport failure.
constexpr size_t MAX_BODY_SIZE = 1 << 20;

// Performs the exchange on `handle` (freed here in every case): true with the
// response filled, or false after the line "ERROR: curl request failed (%s)".
bool perform_request(void* handle, long timeout_us, RequestResponse& response);

// Blocking: the exchange, then the handler on the response. No value, without
// the handler, when the exchange itself failed.
template <typename T, typename Handler>
typename ResponseOpt<T>::type execute_request_sync(void* handle, Handler handler, long timeout_us) {
    RequestResponse response;
    if (!perform_request(handle, timeout_us, response)) {
        return std::nullopt;
    }
    return handler(response);
}

// For a request whose thread, or the memory for its state, could not be
// made: the line "ERROR: curl request not started (%s)" with the reason,
// and the handle freed.
void request_not_started(void* handle, const std::system_error& error);
void request_not_started(void* handle, const std::bad_alloc& error);

// A future that yields no value, for a request that could not be made.
template <typename T>
std::future<std::optional<T>> no_result() {
    std::promise<std::optional<T>> promise;
    promise.set_value(std::nullopt);
    return promise.get_future();
}

// The request on a thread of its own. The future blocks in its destructor
// until the thread has ended; a handle that uses its client's header list
// must therefore see its future end before the client goes. A request whose
// thread or state cannot be made (a process or address-space limit) yields
// no value.
template <typename T, typename Handler>
std::future<std::optional<T>> run_request(void* handle, Handler handler, long timeout_us = REQUEST_TIMEOUT_US) {
    try {
        return std::async(std::launch::async, [handle, handler = std::move(handler), timeout_us]() mutable {
            return execute_request_sync<T>(handle, std::move(handler), timeout_us);
        });
    } catch (const std::system_error& error) {
        request_not_started(handle, error);
        return no_result<T>();
    } catch (const std::bad_alloc& error) {
        request_not_started(handle, error);
        return no_result<T>();
    }
}

// The lines about a client's refused replies. The update service asks its
// servers again every second or two, so each kind of refusal is printed when
// it first comes, then at most once a minute with the count of those held
// back. Shared with the requests' threads; time from the given clock.
class RefusalLog {
public:
    static constexpr int64_t PERIOD_US = 60000000;

    explicit RefusalLog(size_t kinds, std::function<int64_t()> clock = time_us) : _clock(std::move(clock)) {
        for (size_t i = 0; i < kinds; ++i) {
            _limiters.emplace_back(PERIOD_US);
        }
    }

    LogLimiter& limiter(size_t kind) { return _limiters[kind]; }
    int64_t now() const { return _clock(); }

    // "<name>: <text>", as the limiter of `kind` lets it through.
    template <typename... Args>
    void say(size_t kind, const char* name, const char* fmt, const Args&... args) {
        debug_named_limited(limiter(kind), now(), name, fmt, args...);
    }

private:
    std::function<int64_t()> _clock;
    std::deque<LogLimiter> _limiters;  // a deque, since a limiter does not move
};

// Whether a future has its value, looked at without waiting.
template <typename T>
bool is_ready(const std::future<T>& future) {
    return future.valid() && future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace orvanta::http
