#pragma once

#include <cstddef>
#include <cstdint>

namespace orvanta::drivers {

// A byte port: a serial line or a UDP socket seen as a stream of bytes. The
// serial-framed network devices run over any implementation of it.
class DataPort {
public:
    virtual ~DataPort() = default;

    // Hands bytes to the port; returns how many it took, or -1 (closed, or
    // refused for now: callers treat a negative result as nothing taken).
    virtual long write(const uint8_t* data, size_t len) = 0;
    // Reads what is waiting; 0 when nothing is, -1 on failure or when closed.
    virtual long read(uint8_t* buf, size_t len) = 0;
    virtual void close() = 0;
    virtual bool is_open() const = 0;
    // False once the far end is known to be gone (a hung-up line).
    virtual bool is_connected() const { return true; }
    // The descriptor to wait on, negative when closed.
    virtual int get_fd() const = 0;
};

}  // namespace orvanta::drivers
