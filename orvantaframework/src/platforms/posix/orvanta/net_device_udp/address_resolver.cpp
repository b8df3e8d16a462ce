/*
 * Looks up a host with the system resolver, either in the caller's thread or in a task of its own,
 * and keeps the first address found. The background task submits an asynchronous lookup, waits for
 * it in steps of a second, and tries again after a pause when it fails. Two shared atomic flags
 * link the task to its owner: one asks it to stop, the other reports that it has ended. The
 * address itself travels through a future, which the owner empties when it asks for the result.
 */
#include "orvanta/net_device_udp/address_resolver.h"

#include <chrono>
#include <cerrno>
#include <cstring>
#include <thread>

#include "orvanta/console/console.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta {

namespace {

constexpr const char* kName = "Resolver";
constexpr long kRetryPauseUs = 1000000;
// The background thread sleeps in short steps so that a destroyed resolver
// does not wait for a whole retry pause.
constexpr long kPauseStepUs = 10000;

// The address is copied out, so the caller may free the list straight afterwards.
std::optional<InetAddress> first_address(const addrinfo* list) {
    if (list == nullptr || list->ai_addr == nullptr) {
        return std::nullopt;
    }
    return InetAddress::from(*list->ai_addr);
}

// A full pause is 100 steps of 10 ms, and a cancel is noticed after at most about one step.
void pause_unless_cancelled(const std::atomic<bool>& cancel) {
    for (long slept = 0; slept < kRetryPauseUs && !cancel.load(); slept += kPauseStepUs) {
        sleep_us(kPauseStepUs);
    }
}

// Takes a submitted lookup out of the resolver's queue. One that is already
// being worked on cannot be cancelled, so this waits until it has ended: the
// request lives on our stack and must not be written to after we return.
void cancel_lookup(gaicb& request) {
    while (gai_cancel(&request) == EAI_NOTCANCELED) {
        sleep_us(1000);
    }
    // A lookup that completed before it could be cancelled has left a result list, which would
    // leak if it were not freed here.
    if (request.ar_result != nullptr) {
        freeaddrinfo(request.ar_result);
        request.ar_result = nullptr;
    }
}

// The strings are taken by value because each request points into them, and they have to live as
// long as the task does.
std::optional<InetAddress> resolve_in_background(std::string host, std::string port,
                                                 std::shared_ptr<std::atomic<bool>> done,
                                                 std::shared_ptr<std::atomic<bool>> cancel) {
    debug_named(kName, "Trying to resolve %s:%s", host.c_str(), port.c_str());
    const addrinfo hints = AddressResolver::get_hints();
    for (;;) {
        if (cancel->load()) {
            done->store(true);
            return std::nullopt;
        }
        gaicb request{};
        request.ar_name = host.c_str();
        request.ar_service = port.c_str();
        request.ar_request = &hints;
        gaicb* list[1] = {&request};
        const int submitted = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
        if (submitted != 0) {
            debug_named(kName, "ERROR: getaddrinfo_a() failed. %s", gai_strerror(submitted));
            return std::nullopt;
        }
        const timespec step{1, 0};
        int waited = 0;
        // EAI_AGAIN means that the second ran out with the lookup still in progress. Waiting in
        // such steps lets the task see a cancel while a slow lookup goes on.
        do {
            waited = gai_suspend(list, 1, &step);
        } while (waited == EAI_AGAIN && !cancel->load());
        const int status = gai_error(&request);

        // Checked before the status, so an answer that arrives together with a cancel is thrown
        // away.
        if (cancel->load()) {
            cancel_lookup(request);
            done->store(true);
            return std::nullopt;
        }
        if (status == 0 && request.ar_result != nullptr) {
            auto address = first_address(request.ar_result);
            freeaddrinfo(request.ar_result);
            done->store(true);
            return address;
        }
        if (status == 0) {
            debug_named(kName, "ERROR: unexpected null result!");
            pause_unless_cancelled(*cancel);
            continue;
        }
        // The lookup can still be in progress if the wait ended early, for example through a
        // signal. That is no failure to report, but the request is dropped and submitted anew all
        // the same.
        if (status != EAI_INPROGRESS) {
            std::string reason = "Reason: ";
            if (waited != 0) {
                reason += gai_strerror(waited);
                reason += " / ";
            }
            reason += gai_strerror(status);
            debug_named(kName, "WARN: failed to resolve address. %s:%s. %s", host.c_str(), port.c_str(),
                        reason.c_str());
        }
        // Must come before the next round, where this request object ceases to exist.
        cancel_lookup(request);
        pause_unless_cancelled(*cancel);
    }
}

}  // namespace

AddressResolver::AddressResolver(HostPort target_, bool blocking_)
    : target(std::move(target_)),
      blocking(blocking_),
      done(std::make_shared<std::atomic<bool>>(false)),
      cancel(std::make_shared<std::atomic<bool>>(false)) {}

AddressResolver::~AddressResolver() {
    // Set before the wait; a task that keeps failing would otherwise retry for ever and block the
    // destructor.
    cancel->store(true);
    if (pending.valid()) {
        pending.wait();
    }
}

addrinfo AddressResolver::get_hints() {
    addrinfo hints{};
    hints.ai_flags = 0;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    return hints;
}

void AddressResolver::start() {
    if (blocking) {
        resolve_blocking();
        return;
    }
    // A future stays valid after its task has ended, until get_resolved_address collects it. Only
    // then does another call start a new lookup.
    if (!pending.valid()) {
        pending = start_resolve();
    }
}

// Retries until the resolver answers, pausing between attempts so that an
// unreachable resolver is not hammered.
void AddressResolver::resolve_blocking() {
    const addrinfo hints = get_hints();
    for (;;) {
        addrinfo* list = nullptr;
        if (getaddrinfo(target.host.c_str(), target.port_str.c_str(), &hints, &list) == 0) {
            result = first_address(list);
            freeaddrinfo(list);
            return;
        }
        sleep_us(kRetryPauseUs);
    }
}

std::future<std::optional<InetAddress>> AddressResolver::start_resolve() {
    // Without launch::async the library might defer the task until someone waits for it, and the
    // poll with a zero timeout would never find it ready.
    return std::async(std::launch::async, resolve_in_background, target.host, target.port_str, done, cancel);
}

bool AddressResolver::finished() const {
    return done->load();
}

std::optional<InetAddress> AddressResolver::get_resolved_address() {
    if (pending.valid() && pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        // Moving the future out first leaves pending empty even when get() throws, so a later
        // start() can try again.
        auto outcome = std::move(pending);
        result = outcome.get();
    }
    return result;
}

std::string AddressResolver::to_s() const { return target.to_s(); }

}  // namespace orvanta
