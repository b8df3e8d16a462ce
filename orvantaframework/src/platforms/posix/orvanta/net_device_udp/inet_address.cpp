/*
 * Reads endpoint texts into host and port, turns numeric hosts into IPv4 socket addresses and
 * back, and judges which addresses cannot belong to a peer. The factories build on each other: a
 * text or a host with a port becomes a HostPort first, and that becomes an InetAddress if
 * inet_aton accepts the host. Bad input gives an empty optional. The peer checks return a phrase
 * with the reason, or null, and both the host text and the IPv6 check end in the IPv4 one where
 * that applies.
 */
#include "orvanta/net_device_udp/inet_address.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include "orvanta/containers/text.h"

namespace orvanta {

// "cam:7001" gives host "cam" and port 7001. "cam" and ":7001" are refused for want of a port or a
// host, and "a:1:2" because "1:2" is not a number.
std::optional<HostPort> HostPort::from(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return std::nullopt;
    }
    HostPort hp;
    hp.host = std::string(text.substr(0, colon));
    hp.port_str = std::string(text.substr(colon + 1));
    const Number<uint16_t> number = read_number<uint16_t>(hp.port_str);
    if (!number) {
        return std::nullopt;
    }
    hp.port = number.value;
    return hp;
}

std::optional<HostPort> HostPort::from(std::string_view host, uint16_t port) {
    if (host.empty()) {
        return std::nullopt;
    }
    HostPort hp;
    hp.host.reserve(host.size());
    for (char c : host) {
        if (!is_white_space(c)) {
            hp.host.push_back(c);
        }
    }
    hp.port = port;
    hp.port_str = std::to_string(port);
    return hp;
}

std::string HostPort::to_s() const {
    return host + ":" + port_str;
}

// Does not check that the texts and the socket address agree; that is up to the caller.
InetAddress::InetAddress(std::string host_, std::string port_str_, uint16_t port_, const sockaddr_in& address_)
    : HostPort{std::move(host_), std::move(port_str_), port_}, address(address_) {}

InetAddress::InetAddress(HostPort host_port, const sockaddr_in& address_)
    : HostPort(std::move(host_port)), address(address_) {}

std::optional<InetAddress> InetAddress::from(const HostPort& host_port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(host_port.port);
    if (inet_aton(host_port.host.c_str(), &sa.sin_addr) == 0) {
        return std::nullopt;
    }
    return InetAddress(host_port, sa);
}

std::optional<InetAddress> InetAddress::from(std::string_view text) {
    const auto hp = HostPort::from(text);
    if (!hp) {
        return std::nullopt;
    }
    return from(*hp);
}

std::optional<InetAddress> InetAddress::from(std::string_view host, uint16_t port) {
    const auto hp = HostPort::from(host, port);
    if (!hp) {
        return std::nullopt;
    }
    return from(*hp);
}

std::optional<InetAddress> InetAddress::from(const ::sockaddr& addr) {
    // Sized for the longest IPv6 text, which leaves room for IPv4 as well.
    char text[INET6_ADDRSTRLEN] = {};
    uint16_t port = 0;
    if (addr.sa_family == AF_INET) {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(addr);
        if (inet_ntop(AF_INET, &in4.sin_addr, text, sizeof(text)) == nullptr) {
            return std::nullopt;
        }
        port = ntohs(in4.sin_port);
    } else if (addr.sa_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
        if (inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof(text)) == nullptr) {
            return std::nullopt;
        }
        port = ntohs(in6.sin6_port);
    } else {
        return std::nullopt;
    }
    sockaddr_in sa;
    static_assert(sizeof(sa) == 16);
    // These 16 bytes are a whole sockaddr_in, but only the first part of the 28-byte sockaddr_in6.
    memcpy(&sa, &addr, sizeof(sa));
    return InetAddress(text, std::to_string(port), port, sa);
}

namespace {

// Whether `ip` is the broadcast address of a network this computer is on:
// a datagram sent there goes to every host of that network.
bool broadcast_of_a_network_here(const uint8_t* ip) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return false;
    }
    bool found = false;
    for (const ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
        // The flag has to be tested first: on Linux the same field holds the far end's address on
        // a point-to-point interface.
        if ((a->ifa_flags & IFF_BROADCAST) != 0 && a->ifa_broadaddr != nullptr &&
            a->ifa_broadaddr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_broadaddr);
            found = memcmp(&in->sin_addr.s_addr, ip, 4) == 0;
        }
    }
    freeifaddrs(list);
    return found;
}

}  // namespace

const char* not_a_peer_address(const uint8_t* ip) {
    if (ip[0] == 0) {
        return ip[1] == 0 && ip[2] == 0 && ip[3] == 0 ? "the unset address"
                                                      : "an address of 0.0.0.0/8, which names no host";
    }
    if (ip[0] == 255 && ip[1] == 255 && ip[2] == 255 && ip[3] == 255) {
        return "the broadcast address";
    }
    if (ip[0] == 127 && ip[1] == 255 && ip[2] == 255 && ip[3] == 255) {
        return "the loopback network's broadcast address";
    }
    if (ip[0] >= 224 && ip[0] <= 239) {
        return "a multicast group";
    }
    if (broadcast_of_a_network_here(ip)) {
        return "the broadcast address of a network of this computer";
    }
    return nullptr;
}

const char* not_a_peer_address6(const uint8_t* ip) {
    static constexpr uint8_t MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (ip[0] == 0xFF) {
        return "a multicast group";
    }
    if (std::all_of(ip, ip + 16, [](uint8_t b) { return b == 0; })) {
        return "the unset address";
    }
    // A socket sends to a mapped address as to the IPv4 address itself.
    if (memcmp(ip, MAPPED_PREFIX, sizeof(MAPPED_PREFIX)) == 0) {
        return not_a_peer_address(ip + sizeof(MAPPED_PREFIX));
    }
    return nullptr;
}

const char* not_a_peer_host(std::string_view host) {
    // "[::1]" becomes "::1". The size test keeps front() and back() off an empty text and a lone
    // bracket from matching as both ends.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // The inet functions need a terminating zero, which a string_view does not promise.
    const std::string text(host);
    if (text.find(':') != std::string::npos) {
        in6_addr address6{};
        if (inet_pton(AF_INET6, text.c_str(), &address6) == 1) {
            return not_a_peer_address6(address6.s6_addr);
        }
        return nullptr;
    }
    in_addr address{};
    if (inet_aton(text.c_str(), &address) != 0) {
        return not_a_peer_address(reinterpret_cast<const uint8_t*>(&address.s_addr));
    }
    return nullptr;
}

}  // namespace orvanta
