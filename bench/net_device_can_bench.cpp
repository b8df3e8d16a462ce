// The CAN transport cuts every long frame into 8-byte pieces and glues them
// back together with a CRC check. The floor for that work is a CRC pass on
// each side and one copy of the payload: zlib's CRC-32 (a reflected CRC, but
// the same work per byte) as the library yardstick, and our own CRC beside it,
// so that what the framing adds over its CRCs shows too.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "orvanta/containers/checksum.h"
#include "orvanta/net_device_can/net_device_can_base.h"

namespace {

using orvanta::ConstSlice;
using orvanta::Slice;
using namespace orvanta::net_device;

constexpr size_t kPayload = CAN_PAYLOAD_MAX;

std::vector<uint8_t> make_payload() {
    std::vector<uint8_t> data(kPayload);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    return data;
}

void BM_CanEncodeAndReassemble(benchmark::State& state) {
    const auto payload = make_payload();
    const Frame frame{6, 5, 0x10, ConstSlice<uint8_t>{payload.data(), payload.size()}};
    std::vector<uint8_t> storage(2048);
    CanDecoder decoder(Slice<uint8_t>{storage.data(), 0, storage.size()});
    Frame out;
    for (auto _ : state) {
        CanEncoder encoder(frame, 3, 1);
        CANDecoderStatus status = CAN_DECODER_IN_PROGRESS;
        while (!encoder.finished()) {
            status = decoder.decode(encoder.next(), out);
        }
        if (status != CAN_DECODER_FRAME_READY) {
            state.SkipWithError("transfer not reassembled");
            break;
        }
        benchmark::DoNotOptimize(out.data.data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
}

// Reference: the CRC on each side and one copy, the least any framing does.
void BM_ZlibCrc32AndMemcpy(benchmark::State& state) {
    const auto payload = make_payload();
    std::vector<uint8_t> copy(2048);
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32(0L, payload.data(), static_cast<uInt>(payload.size())));
        std::memcpy(copy.data(), payload.data(), payload.size());
        benchmark::DoNotOptimize(crc32(0L, copy.data(), static_cast<uInt>(payload.size())));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
}

// The same with our CRC.
void BM_Xcrc32AndMemcpy(benchmark::State& state) {
    const auto payload = make_payload();
    std::vector<uint8_t> copy(2048);
    for (auto _ : state) {
        benchmark::DoNotOptimize(orvanta::xcrc32(payload.data(), payload.size(), 0));
        std::memcpy(copy.data(), payload.data(), payload.size());
        benchmark::DoNotOptimize(orvanta::xcrc32(copy.data(), payload.size(), 0));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
}

}  // namespace

BENCHMARK(BM_CanEncodeAndReassemble);
BENCHMARK(BM_ZlibCrc32AndMemcpy);
BENCHMARK(BM_Xcrc32AndMemcpy);
