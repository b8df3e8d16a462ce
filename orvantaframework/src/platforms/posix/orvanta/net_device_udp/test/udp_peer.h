#pragma once

// The far end in UDP tests: a plain POSIX datagram socket on the loopback
// address, sharing no code with the devices it talks to.

#include <cstdint>
#include <optional>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvanta::test {

// The port a bound socket got (tests bind port 0 and read it back).
inline uint16_t bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return 0;
    }
    return ntohs(a.sin_port);
}

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

class UdpPeer {
public:
    UdpPeer() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        const sockaddr_in a = loopback(0);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0) {
            port = bound_port(fd);
        }
    }
    ~UdpPeer() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    bool send_to(uint16_t to, const std::vector<uint8_t>& bytes) const {
        const sockaddr_in a = loopback(to);
        return ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) ==
               static_cast<ssize_t>(bytes.size());
    }

    // The next datagram, waiting at most `wait_ms` for it; the sender's port
    // goes to `from_port` when given.
    std::optional<std::vector<uint8_t>> receive(int wait_ms = 5000, uint16_t* from_port = nullptr) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) {
            return std::nullopt;
        }
        std::vector<uint8_t> buf(65536);
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            return std::nullopt;
        }
        if (from_port != nullptr) {
            *from_port = ntohs(from.sin_port);
        }
        buf.resize(static_cast<size_t>(n));
        return buf;
    }

    int fd = -1;
    uint16_t port = 0;
};

}  // namespace orvanta::test
