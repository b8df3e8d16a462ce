// Writes the input into a pipe in pieces whose sizes come from the input and
// lets a pipe device read it, as one end of a pair reads what its partner
// wrote. Every record delivered must lie within the bytes written, in order,
// and a device that refused a length must stay closed.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "orvanta/fuzz/fuzz_input.h"
#include "orvanta/net_device_pipe/net_device_pipe.h"

namespace {

using namespace orvanta;
using namespace orvanta::net_device;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "pipe records: %s\n", what);
    abort();
}

// Checks each record against the stream written: its header and payload
// must be the bytes that follow the previous record.
class Checker : public NetDeviceMessageHandlerI {
public:
    explicit Checker(std::span<const uint8_t> stream) : _stream(stream) {}

    void on_frame(NetDevice&, const Frame& frame) override {
        if (_stream.size() - _next < PIPE_RECORD_HEADER_SIZE + frame.data.len) {
            fail("a record beyond the bytes written");
        }
        const uint8_t* record = _stream.data() + _next;
        uint32_t length = 0;
        memcpy(&length, record, sizeof(length));
        if (length != frame.data.len + 3 || frame.protocol != record[4] || frame.src != record[5] ||
            frame.dst != record[6] ||
            (frame.data.len != 0 && memcmp(frame.data.data, record + PIPE_RECORD_HEADER_SIZE, frame.data.len) != 0)) {
            fail("a record differs from the bytes written");
        }
        _next += PIPE_RECORD_HEADER_SIZE + frame.data.len;
    }

private:
    std::span<const uint8_t> _stream;
    size_t _next = 0;
};

// The buffer sizes of the programs' pipes (video manager, update service)
// and a small one.
constexpr int kBufferSizes[] = {1024, 8192, 16};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    const int buffer_size = kBufferSizes[in.take<uint8_t>() % 3];
    const std::span<const uint8_t> sizes = in.take_sized_bytes(16);
    const std::span<const uint8_t> stream = in.take_rest();

    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        fail("no pipe");
    }
    // The device takes over the read end; the write end stays the target's.
    NetDevicePipe device(fds[0], -1, buffer_size, 0xFF);
    Checker checker(stream);
    device.set_handler(&checker);
    size_t written = 0;
    for (size_t turn = 0; written < stream.size() && device.is_open(); ++turn) {
        const size_t piece = sizes.empty() ? stream.size() : size_t{sizes[turn % sizes.size()]} + 1;
        const ssize_t n = write(fds[1], stream.data() + written, std::min(piece, stream.size() - written));
        if (n < 0 && errno != EAGAIN) {
            fail("writing the pipe failed");
        }
        written += n > 0 ? static_cast<size_t>(n) : 0;
        device.on_event(EVENT_READABLE);
    }
    close(fds[1]);
    // The partner gone: the device reads what is left and closes. Each call
    // reads at least a byte or finds the end.
    for (size_t turn = 0; device.is_open() && turn <= stream.size() + 1; ++turn) {
        device.on_event(EVENT_READABLE);
    }
    if (device.is_open()) {
        fail("the device stayed open after its partner went");
    }
    return 0;
}
