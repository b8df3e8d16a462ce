#include "orvanta/fwpush_core/http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>

#include "orvanta/c_callbacks/c_callbacks.h"
#include "orvanta/console/console.h"

namespace orvanta::http {

namespace {

constexpr const char* kName = "HTTP";

// The body as it arrives, whether it grew past the limit, and why it could
// not be kept.
struct Collected {
    std::string* body;
    bool too_large = false;
    // Copied without allocating: there may be no memory for a string.
    bool failed = false;
    char why[96] = "";
};

// Appends what libcurl delivers. A body past the limit, or one that finds no
// memory (an address-space limit: nothing may be thrown through libcurl), is
// refused by taking nothing, which libcurl reports as a write error.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
    auto* collected = static_cast<Collected*>(user);
    return c_callbacks::guarded(
        "HTTP reply body", size_t{0},
        [&] {
            const size_t n = size * count;
            if (n > MAX_BODY_SIZE - std::min(collected->body->size(), MAX_BODY_SIZE)) {
                collected->too_large = true;
                return size_t{0};
            }
            collected->body->append(data, n);
            return n;
        },
        [collected](const char* what) {
            collected->failed = true;
            snprintf(collected->why, sizeof(collected->why), "%s", what);
        });
}

}  // namespace

bool perform_request(void* handle, long timeout_us, RequestResponse& response) {
    CURL* curl = static_cast<CURL*>(handle);
    if (curl == nullptr) {
        debug_named(kName, "ERROR: curl request failed (%s)", curl_easy_strerror(CURLE_FAILED_INIT));
        return false;
    }
    // Whole seconds, as the servers' time-outs are given; a limit under a
    // second is kept in milliseconds, since 0 would mean no limit at all.
    if (timeout_us >= 1000000) {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_us / 1000000);
    } else {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, std::max(1L, timeout_us / 1000));
    }
    // Time-outs without SIGALRM: the request runs on a thread of a process
    // whose other threads must not see the signal.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    Collected collected{&response.body};
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &collected);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect_body);
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.code);
    curl_easy_cleanup(curl);
    if (collected.too_large) {
        debug_named(kName, "ERROR: curl request failed (reply too large, over %zu bytes)", MAX_BODY_SIZE);
        return false;
    }
    if (collected.failed) {
        debug_named(kName, "ERROR: curl request failed (the reply could not be kept: %s)", collected.why);
        return false;
    }
    if (result != CURLE_OK) {
        debug_named(kName, "ERROR: curl request failed (%s)", curl_easy_strerror(result));
        return false;
    }
    return true;
}

void request_not_started(void* handle, const std::system_error& error) {
    debug_named(kName, "ERROR: curl request not started (%s)", error.code().message().c_str());
    curl_easy_cleanup(static_cast<CURL*>(handle));
}

void request_not_started(void* handle, const std::bad_alloc& error) {
    debug_named(kName, "ERROR: curl request not started (no memory: %s)", error.what());
    curl_easy_cleanup(static_cast<CURL*>(handle));
}

}  // namespace orvanta::http
