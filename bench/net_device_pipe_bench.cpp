/*
 * Measures what framing and handler dispatch add to a pipe transfer. One benchmark sends a frame
 * through a pair of pipe devices and hands the readable event to the receiver itself, with no
 * event loop; the other writes and reads a bare pipe. Both empty the pipe before the next send, on
 * a single thread.
 */
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "orvanta/net_device_pipe/net_device_pipe.h"

namespace {

using orvanta::ConstSlice;
using orvanta::net_device::EVENT_READABLE;
using orvanta::net_device::Frame;
using orvanta::net_device::NetDevice;
using orvanta::net_device::NetDeviceMessageHandlerI;

// The largest payload of a 1024-byte pipe device.
constexpr size_t kPayload = 1017;

class Counter : public NetDeviceMessageHandlerI {
public:
    void on_frame(NetDevice&, const Frame& frame) override {
        bytes += frame.data.len;
        benchmark::DoNotOptimize(frame.data.data);
    }
    size_t bytes = 0;
};

// One frame per iteration: send on one end, deliver on the other.
void BM_PipeDeviceFrame(benchmark::State& state) {
    // Both ends are needed, so a missing one skips the run before the timed loop.
    auto [a, b] = orvanta::net_device::create_pipe_devices(1024);
    if (!a || !b) {
        state.SkipWithError("no pipe pair");
        return;
    }
    Counter counter;
    b->set_handler(&counter);
    std::vector<uint8_t> payload(kPayload, 0x5A);
    const Frame frame{6, 1, 255, ConstSlice<uint8_t>{payload.data(), payload.size()}};
    for (auto _ : state) {
        if (a->send_raw(frame) != 0) {
            state.SkipWithError("send failed");
            break;
        }
        b->on_event(EVENT_READABLE);
    }
    state.SetItemsProcessed(state.iterations());
    // Counts payload bytes that reached the handler, 1017 per frame, while the bare pipe counts
    // 1024 per turn; items per second compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(counter.bytes));
}
BENCHMARK(BM_PipeDeviceFrame);

// The reference: the same 1024 bytes through a bare non-blocking pipe with one
// write and one read, no framing, no handler.
void BM_BarePipeWriteRead(benchmark::State& state) {
    int fds[2];
    // Linux rounds the requested size up to at least a page, so a 1024-byte write fits whole into
    // the drained pipe.
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0 || fcntl(fds[1], F_SETPIPE_SZ, 1024) < 0) {
        state.SkipWithError("no pipe");
        return;
    }
    std::vector<uint8_t> out(kPayload + 7, 0x5A);
    std::vector<uint8_t> in(1024);
    size_t bytes = 0;
    for (auto _ : state) {
        if (write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
            state.SkipWithError("write failed");
            break;
        }
        const ssize_t got = read(fds[0], in.data(), in.size());
        benchmark::DoNotOptimize(in.data());
        // A failed read returns -1, which would wrap to a huge size_t, so it adds 0.
        bytes += got > 0 ? static_cast<size_t>(got) : 0;
    }
    close(fds[0]);
    close(fds[1]);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_BarePipeWriteRead);

}  // namespace
