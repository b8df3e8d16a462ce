#pragma once

#include <cstddef>
#include <cstdint>

#include <netinet/in.h>

#include "orvanta/drivers/data_port.h"

namespace orvanta::drivers {

// A byte port over a UDP socket, for the serial-framed devices. It answers
// whoever sent the last datagram.
class UDPPort : public DataPort {
public:
    // The longest host part of an address text.
    static constexpr size_t MAX_HOST_LEN = 63;

    UDPPort() = default;
    ~UDPPort() override;
    UDPPort(const UDPPort&) = delete;
    UDPPort& operator=(const UDPPort&) = delete;

    // Binds to `local` and sends to `remote`. Each text is "host:port" or a
    // port alone, which means the loopback address. 0, or -1 after one line
    // (the port is then closed).
    int open(const char* local, const char* remote);

    // One datagram to the remote address; 0 when it would block.
    long write(const uint8_t* data, size_t len) override;
    // One datagram; its sender becomes the remote address. 0 when none waits.
    long read(uint8_t* buf, size_t len) override;
    void close() override;
    bool is_open() const override { return _fd >= 0; }
    int get_fd() const override { return _fd; }

    const sockaddr_in& local_address() const { return _local; }
    const sockaddr_in& remote_address() const { return _remote; }

private:
    bool resolve(const char* text, sockaddr_in& out);

    int _fd = -1;
    sockaddr_in _local{};
    sockaddr_in _remote{};
};

}  // namespace orvanta::drivers
