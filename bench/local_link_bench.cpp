// Frames through an in-process link, one send and one delivery per frame,
// against the least the same hand-over needs: one eventfd write and read and
// one copy of the payload.
#include <benchmark/benchmark.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "orvanta/net_device/net_device_local.h"

namespace {

using namespace orvanta::net_device;

// Reads the length and the first byte of each frame, so a frame must not be empty. A 64-byte
// payload of 0x5A adds 64 + 90 = 154.
class Sink : public NetDeviceMessageHandlerI {
public:
    void on_frame(NetDevice&, const Frame& frame) override { sum += frame.data.len + frame.data[0]; }
    size_t sum = 0;
};

void BM_LocalLinkFrame(benchmark::State& state) {
    const size_t len = static_cast<size_t>(state.range(0));
    LocalP2PLink<50> link(1, 2);
    Sink sink;
    link.end_b().set_handler(&sink);
    std::vector<uint8_t> payload(len, 0x5A);
    const Frame frame{6, 1, 2, orvanta::ConstSlice<uint8_t>{payload.data(), payload.size()}};
    for (auto _ : state) {
        if (link.end_a().send_raw(frame) != 0) {
            state.SkipWithError("send refused");
            break;
        }
        // Called by hand in place of an event loop, right after each send, so both ends run on
        // this thread and no wake-up of another is timed.
        link.end_b().on_event(EVENT_READABLE);
    }
    benchmark::DoNotOptimize(sink.sum);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(len));
}
BENCHMARK(BM_LocalLinkFrame)->Arg(64)->Arg(1024);

void BM_EventfdAndMemcpy(benchmark::State& state) {
    const size_t len = static_cast<size_t>(state.range(0));
    const int fd = eventfd(0, EFD_NONBLOCK);
    std::vector<uint8_t> payload(len, 0x5A);
    // Holds the largest payload registered below, 1024 bytes; a larger Arg needs a larger slot.
    std::vector<uint8_t> slot(1024);
    for (auto _ : state) {
        memcpy(slot.data(), payload.data(), len);
        uint64_t value = 1;
        benchmark::DoNotOptimize(write(fd, &value, sizeof(value)));
        // The read takes the counter back to 0, so each round starts alike and the non-blocking
        // read always finds the 1 just written.
        benchmark::DoNotOptimize(read(fd, &value, sizeof(value)));
        benchmark::DoNotOptimize(slot.data());
        benchmark::ClobberMemory();
    }
    close(fd);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(len));
}
BENCHMARK(BM_EventfdAndMemcpy)->Arg(64)->Arg(1024);

}  // namespace
