/*
 * Checks the two ways AddressResolver turns a host and port into an IPv4 socket address: at once
 * inside start, or in the background with the caller polling. The tests resolve localhost, so
 * expect_loopback can compare against a known address. They also cover destruction while a lookup
 * keeps failing and before any start.
 */
#include <chrono>
#include <memory>
#include <thread>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "orvanta/net_device_udp/address_resolver.h"
#include "support/wait.h"

namespace {

using orvanta::AddressResolver;
using orvanta::HostPort;
using orvanta::InetAddress;
using Clock = std::chrono::steady_clock;

HostPort host_port(const char* host, const char* port) {
    HostPort hp;
    hp.host = host;
    hp.port_str = port;
    return hp;
}

// Polls the way callers do, giving up after `limit`.
std::optional<InetAddress> poll_address(AddressResolver& resolver, std::chrono::milliseconds limit) {
    // A steady clock keeps the limit true when the system time is changed.
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (auto a = resolver.get_resolved_address()) {
            return a;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

void expect_loopback(const std::optional<InetAddress>& a, uint16_t port) {
    // The assertion returns from this helper when the value is absent, which guards the
    // dereferences below; the calling test itself goes on.
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->host, "127.0.0.1");
    EXPECT_EQ(a->port, port);
    EXPECT_EQ(a->sockaddr().sin_family, AF_INET);
    // The socket address holds the port in network byte order, while the port field is in host
    // order.
    EXPECT_EQ(ntohs(a->sockaddr().sin_port), port);
    EXPECT_EQ(a->sockaddr().sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST(AddressResolver, HintsAskForIpv4DatagramsOnly) {
    const addrinfo hints = AddressResolver::get_hints();
    EXPECT_EQ(hints.ai_flags, 0);
    EXPECT_EQ(hints.ai_family, AF_INET);
    EXPECT_EQ(hints.ai_socktype, SOCK_DGRAM);
    EXPECT_EQ(hints.ai_protocol, 17);
    EXPECT_EQ(hints.ai_addr, nullptr);
    EXPECT_EQ(hints.ai_canonname, nullptr);
}

TEST(AddressResolver, BlockingResolvesLocalhostAtOnce) {
    AddressResolver resolver(host_port("localhost", "7001"), true);
    EXPECT_EQ(resolver.to_s(), "localhost:7001");
    EXPECT_FALSE(resolver.get_resolved_address().has_value());
    resolver.start();
    // No polling here: on the blocking path the result must be there as soon as start returns.
    expect_loopback(resolver.get_resolved_address(), 7001);
    // The blocking path does not touch the background flag.
    EXPECT_FALSE(resolver.finished());
}

TEST(AddressResolver, BackgroundResolvesLocalhostAndCanRunAgain) {
    AddressResolver resolver(host_port("localhost", "7002"), false);
    resolver.start();
    resolver.start();  // already pending: no second resolution
    expect_loopback(poll_address(resolver, orvanta::test::kEventBound), 7002);
    EXPECT_TRUE(resolver.finished());

    // Idle again: a later start launches a new resolution and keeps the result.
    resolver.start();
    // This holds whether the poll sees the kept result or the new one, as both name the same
    // address.
    expect_loopback(poll_address(resolver, orvanta::test::kEventBound), 7002);
}

TEST(AddressResolver, FailingBackgroundLookupIsAbandonedOnDestruction) {
    // The host is fine but the service name is unknown, so the lookup keeps failing and the
    // resolver stays busy until it is destroyed.
    auto resolver = std::make_unique<AddressResolver>(host_port("localhost", "no-such-service-orvanta"), false);
    resolver->start();
    // Time for a failed attempt or two; the resolver tries again however long
    // this takes, so no bound applies.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(resolver->get_resolved_address().has_value());
    EXPECT_FALSE(resolver->finished());
    const auto before = Clock::now();
    resolver.reset();
    // Destruction has to interrupt the retries; a destructor that waited for success would hang
    // here.
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(2));
}

TEST(AddressResolver, DestroyedBeforeStartIsImmediate) {
    const auto before = Clock::now();
    { AddressResolver resolver(host_port("localhost", "1"), false); }
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(100));
}

}  // namespace
