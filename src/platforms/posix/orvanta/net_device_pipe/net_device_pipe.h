#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <sys/select.h>

#include "orvanta/console/console.h"
#include "orvanta/containers/slice.h"
#include "orvanta/net_device/net_device.h"

namespace orvanta::net_device {

// Bytes of a pipe record in front of the payload: the length (u32, host
// order, counting what follows it), protocol, source and destination.
constexpr size_t PIPE_RECORD_HEADER_SIZE = 7;

// One end of a pair of crosswise pipes; see create_pipe_devices. Each end is
// served by one thread (the one whose event loop it is registered in); the two
// ends of a pair may live on different threads, since the kernel pipes are all
// they share.
class NetDevicePipe : public NetDevice {
public:
    // Takes over both descriptors (-1: none). Receive and transmit buffers of
    // `buffer_size` bytes each bound the records: the largest payload is
    // buffer_size - PIPE_RECORD_HEADER_SIZE.
    NetDevicePipe(int read_fd, int write_fd, int buffer_size, device_address address);
    // Takes the descriptors, buffers and own address, and the start of a
    // record the source had received in part, so that the stream stays in
    // step. The new device has no handler; the source is left closed.
    NetDevicePipe(NetDevicePipe&& other) noexcept;
    NetDevicePipe& operator=(NetDevicePipe&&) = delete;
    ~NetDevicePipe() override;

    bool is_fd_set(fd_set* set) override;
    // Waits for reading only, and not at all once the read side is closed.
    void register_fd(fd_set* read, fd_set* write, fd_set* except) override;
    // Reads until the pipe is empty and delivers every complete record.
    void on_event(uint8_t flags) override;
    // Writes one whole record or nothing: 0 sent, -1 when the device is
    // closed, the payload does not fit the buffer, the pipe has no room for
    // the whole record or the partner is gone. A record refused for want of
    // room is counted in a line, at most once a second.
    int send_raw(const Frame& frame) override;

    // Delivers every complete record at the front of `received` and returns
    // the bytes consumed. A length field that no record can have closes the
    // device and consumes everything.
    size_t parse_frames(Slice<uint8_t> received);

    // Whether the device still reads from its partner.
    bool is_open() const { return _read_fd >= 0; }

private:
    void close_read_side();
    void close_write_side();
    void close_device();
    void refused_full(size_t record_size);

    int _read_fd;
    int _write_fd;
    std::vector<uint8_t> _receive_buffer;
    Slice<uint8_t> _received;
    std::vector<uint8_t> _transmit_buffer;
    uint64_t _refused = 0;
    LogLimiter _refused_lines;
};

using NetDevicePipePair = std::pair<std::unique_ptr<NetDevicePipe>, std::unique_ptr<NetDevicePipe>>;

// Two non-blocking pipes wired crosswise, so that what one end sends the other
// receives, each with room for `size` bytes (the kernel rounds up to whole
// pages) and both ends with buffers of `size` bytes and own address 0. Both
// pointers are null when the pipes cannot be made; nothing is left open then.
NetDevicePipePair create_pipe_devices(int size);

}  // namespace orvanta::net_device
