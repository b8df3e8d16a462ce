#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <netinet/in.h>
#include <sys/socket.h>

namespace orvanta {

// A host text and a port, as endpoints are written in device descriptions.
struct HostPort {
    std::string host;      // unchanged from its source
    std::string port_str;  // the port as written; the service of a name lookup
    uint16_t port = 0;

    // Parses "host:port", split at the first ':'. The port text is kept as
    // written and must be a decimal number from 0 to 65535 (read_number):
    // "7001x" or 70000 give nothing rather than another port.
    static std::optional<HostPort> from(std::string_view text);
    // Takes a host text (blanks removed) and a port number.
    static std::optional<HostPort> from(std::string_view host, uint16_t port);

    std::string to_s() const;
};

// A HostPort together with the IPv4 socket address it stands for. Two
// addresses are equal when their texts are, whatever their socket addresses.
struct InetAddress : HostPort {
    sockaddr_in address{};

    InetAddress() = default;
    InetAddress(std::string host, std::string port_str, uint16_t port, const sockaddr_in& address);
    InetAddress(HostPort host_port, const sockaddr_in& address);

    // Numeric IPv4 hosts only (every form inet_aton reads); names are not
    // looked up, so a name gives an empty result.
    static std::optional<InetAddress> from(const HostPort& host_port);
    static std::optional<InetAddress> from(std::string_view text);
    static std::optional<InetAddress> from(std::string_view host, uint16_t port);
    // The sender of a datagram: AF_INET and AF_INET6 socket addresses (the
    // latter only for its text; it cannot be sent to). The storage behind
    // `addr` must hold the whole address of its family.
    static std::optional<InetAddress> from(const ::sockaddr& addr);

    const sockaddr_in& sockaddr() const { return address; }
    sockaddr_in& sockaddr() { return address; }

    bool operator==(const InetAddress& other) const {
        return host == other.host && port_str == other.port_str;
    }
    bool operator!=(const InetAddress& other) const { return !(*this == other); }
};

// Why no peer can be reached at this IPv4 address (four bytes, network
// order), or null: the unset address 0.0.0.0 (a datagram sent there reaches
// this computer itself) and the rest of its block, the broadcast address, the
// loopback network's broadcast address 127.255.255.255, the broadcast address
// of a network this computer is on, a multicast group. Every other address
// may be a peer, on this computer (the loopback network) or off it.
const char* not_a_peer_address(const uint8_t* ip);

// The same for an IPv6 address (sixteen bytes, network order): the
// unspecified address ::, a multicast group (ff00::/8), and an IPv4 address
// mapped into IPv6 (::ffff:a.b.c.d) that no peer can have as IPv4.
const char* not_a_peer_address6(const uint8_t* ip);

// Why no peer can be reached at a host text, read as the resolver and the
// connectors read it, or null for a name or an address a peer may have. A
// text in brackets, or one with a ':', is an IPv6 address; any other text
// that inet_aton reads is an IPv4 address in one of its spellings ("0",
// "4294967295", "0x7f.1", "127.1", "0177.0.0.1"), as getaddrinfo and libcurl
// take it, not only the dotted quad; anything else is a name, which only its
// lookup can judge.
const char* not_a_peer_host(std::string_view host);

}  // namespace orvanta
