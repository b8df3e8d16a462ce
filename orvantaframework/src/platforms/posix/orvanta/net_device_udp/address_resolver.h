#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <netdb.h>

#include "orvanta/net_device_udp/inet_address.h"

namespace orvanta {

// Turns a host name into an IPv4 address with the system's resolver, either
// at once (blocking) or on a thread of its own that retries once a second
// until it succeeds or the resolver is destroyed. Used from one thread.
class AddressResolver {
public:
    AddressResolver(HostPort target, bool blocking);
    // Stops a background resolution and waits for its thread; a lookup that
    // keeps failing is abandoned within about a second.
    ~AddressResolver();
    AddressResolver(const AddressResolver&) = delete;
    AddressResolver& operator=(const AddressResolver&) = delete;

    // Blocking: resolves now and returns when it has an address. Background:
    // starts a resolution unless one is already pending.
    void start();
    // Whether a background resolution has ended with an address or was
    // cancelled.
    bool finished() const;
    // Collects an ended background resolution without waiting (an exception
    // raised inside it is raised here), then returns the address, if any.
    std::optional<InetAddress> get_resolved_address();
    std::string to_s() const;

    // IPv4 datagram (UDP) results only.
    static addrinfo get_hints();

private:
    std::future<std::optional<InetAddress>> start_resolve();
    void resolve_blocking();

    HostPort target;
    bool blocking;
    std::shared_ptr<std::atomic<bool>> done;
    std::optional<InetAddress> result;
    std::future<std::optional<InetAddress>> pending;
    std::shared_ptr<std::atomic<bool>> cancel;
};

}  // namespace orvanta
