/*
 * Implements a non-blocking IPv4 datagram port whose remote address follows the traffic. open()
 * resolves both address texts, then binds the socket; write() sends to the stored remote address,
 * and read() replaces that address with the sender of the datagram it took. The descriptor doubles
 * as the open state: a negative value makes reads and writes fail with -1.
 */
#include "orvanta/net_device_udp/udp_port.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "orvanta/console/console.h"
#include "orvanta/net_device_udp/address_resolver.h"

namespace orvanta::drivers {

namespace {

constexpr const char* kName = "UDPPort";

}  // namespace

UDPPort::~UDPPort() {
    close();
}

// "host:port" is split at the first ':'; a text without one is a service
// alone, which the resolver maps to the loopback address because the lookup
// is not passive.
bool UDPPort::resolve(const char* text, sockaddr_in& out) {
    const char* colon = strchr(text, ':');
    std::string host;
    const char* service = text;
    if (colon != nullptr) {
        if (static_cast<size_t>(colon - text) > MAX_HOST_LEN) {
            debug_named(kName, "ERROR: host part of \"%s\" is longer than %u characters", text,
                        static_cast<unsigned>(MAX_HOST_LEN));
            return false;
        }
        host.assign(text, colon);
        service = colon + 1;
    }
    const addrinfo hints = AddressResolver::get_hints();
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(colon != nullptr ? host.c_str() : nullptr, service, &hints, &list);
    if (rc != 0) {
        debug_named(kName, "ERROR: getaddrinfo for %s: %s", text, gai_strerror(rc));
        return false;
    }
    bool found = false;
    // The first IPv4 result wins and is copied out, because the list is freed below; without one,
    // `out` keeps its old value.
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            memcpy(&out, ai->ai_addr, sizeof(sockaddr_in));
            found = true;
            break;
        }
    }
    freeaddrinfo(list);
    if (!found) {
        debug_named(kName, "ERROR: getaddrinfo for %s: %s", text, "no IPv4 address");
    }
    return found;
}

int UDPPort::open(const char* local, const char* remote) {
    // Reopening drops the former socket first, so its descriptor is not leaked.
    close();
    _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (_fd < 0) {
        debug_named(kName, "ERROR: creating socket \"%s\" / \"%s\": %s", local, remote, strerror(errno));
        return -1;
    }
    // The local text goes first and a failure skips the remote one, so only one error line is
    // printed.
    if (!resolve(local, _local) || !resolve(remote, _remote)) {
        close();
        return -1;
    }
    // Without this flag, read() and write() could stall the event loop instead of returning 0.
    const int flags = fcntl(_fd, F_GETFL);
    if (flags < 0 || fcntl(_fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        debug_named(kName, "ERROR: setting non-blocking mode: %s", strerror(errno));
        close();
        return -1;
    }
    // With port 0 the kernel picks the number; _local is not updated and keeps the 0.
    if (::bind(_fd, reinterpret_cast<const sockaddr*>(&_local), sizeof(_local)) < 0) {
        debug_named(kName, "ERROR: binding to UDP port: %s", strerror(errno));
        close();
        return -1;
    }
    return 0;
}

long UDPPort::write(const uint8_t* data, size_t len) {
    if (_fd < 0) {
        return -1;
    }
    // The socket is never connected: each send names its destination, so the remote can change
    // between calls and datagrams from other senders still arrive.
    const ssize_t n = ::sendto(_fd, data, len, 0, reinterpret_cast<const sockaddr*>(&_remote), sizeof(_remote));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return 0;
    }
    return n;
}

long UDPPort::read(uint8_t* buf, size_t len) {
    if (_fd < 0) {
        return -1;
    }
    sockaddr_storage from;
    socklen_t from_len = sizeof(from);
    // Takes one datagram per call; if it is longer than `len`, the excess is discarded, not kept
    // for the next read.
    const ssize_t n = ::recvfrom(_fd, buf, len, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    if (from.ss_family == AF_INET && from_len >= sizeof(sockaddr_in)) {
        memcpy(&_remote, &from, sizeof(_remote));
    }
    return n;
}

void UDPPort::close() {
    if (_fd >= 0) {
        ::close(_fd);
        // Resetting the descriptor makes a second close() do nothing, so the destructor may follow
        // an explicit close.
        _fd = -1;
    }
}

}  // namespace orvanta::drivers
