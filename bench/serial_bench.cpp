// Serial framing throughput on the largest message a 2048-byte device takes
// (2040 payload bytes). Both directions compute the CRC over every byte, so
// xcrc32 over the same bytes is the floor: the escaping and the decoder's
// state machine are what the framing adds on top. The all-0x42 payload is the
// worst case, every byte escaped.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "orvanta/containers/checksum.h"
#include "orvanta/serial/serial_encoder.h"

namespace {

using orvanta::ConstSlice;
using orvanta::SliceAlloc;
using orvanta::net_device::Frame;
using orvanta::net_device::SerialEncoder;
using orvanta::net_device::SerialEncoderErrorStats;
using orvanta::net_device::SerialEncoderHandlerI;

constexpr size_t kPayload = 2040;

std::vector<uint8_t> make_payload(bool all_delimiters) {
    std::vector<uint8_t> data(kPayload, 0x42);
    if (!all_delimiters) {
        std::mt19937 gen(7);
        for (auto& b : data) {
            b = static_cast<uint8_t>(gen());
        }
    }
    return data;
}

class Sink : public SerialEncoderHandlerI {
public:
    void on_frame(const Frame& frame) override { bytes += frame.data.len; }
    size_t bytes = 0;
};

struct Codec {
    SliceAlloc<uint8_t, 2 * 2048> out;
    SliceAlloc<uint8_t, 2048> decoder_buffer;
    Sink sink;
    SerialEncoder encoder{out, decoder_buffer, sink};
    SerialEncoderErrorStats stats{};
};

void BM_SerialEncode(benchmark::State& state) {
    const auto payload = make_payload(state.range(0) != 0);
    const Frame frame{6, 1, 2, ConstSlice<uint8_t>{payload.data(), payload.size()}};
    Codec c;
    for (auto _ : state) {
        c.out.clear();
        benchmark::DoNotOptimize(c.encoder.encode(frame, c.stats));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}

void BM_SerialDecode(benchmark::State& state) {
    const auto payload = make_payload(state.range(0) != 0);
    Codec c;
    c.encoder.encode(Frame{6, 1, 2, ConstSlice<uint8_t>{payload.data(), payload.size()}}, c.stats);
    const ConstSlice<uint8_t> wire = c.out.as_const();
    for (auto _ : state) {
        benchmark::DoNotOptimize(c.encoder.decode(wire, c.stats));
    }
    if (c.sink.bytes != state.iterations() * kPayload) {
        state.SkipWithError("decoder lost messages");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}

void BM_Xcrc32SameBytes(benchmark::State& state) {
    const auto payload = make_payload(state.range(0) != 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(orvanta::xcrc32(payload.data(), payload.size(), 0xFFFFFFFFu));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}

}  // namespace

// Argument: 0 random payload, 1 every byte 0x42.
BENCHMARK(BM_SerialEncode)->Arg(0)->Arg(1);
BENCHMARK(BM_SerialDecode)->Arg(0)->Arg(1);
BENCHMARK(BM_Xcrc32SameBytes)->Arg(0)->Arg(1);
