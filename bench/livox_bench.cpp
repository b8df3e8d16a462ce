/*
 * Measures what one Livox data packet costs from the SDK callback to the handler, for single and
 * triple returns, with a bare memcpy of the larger packet as the floor. The packets are built by
 * hand before the timing, and the same one is passed in at every iteration, so the loop holds
 * nothing but the callback.
 */
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "orvanta/lidar/livox/livox_lidar.h"

namespace {

using orvanta::lidar::LidarHandler;
using orvanta::lidar::LivoxLidar;

constexpr uint32_t kSlots = 100;

class Drop : public orvanta::guarantor::MessageSender {
public:
    void send_message(orvanta::guarantor::NodeAddressType, orvanta::guarantor::StreamID, uint8_t,
                      const orvanta::ConstSlice<uint8_t>&) override {}
};

// A packet of 100 slots with `returns` valid returns each.
std::vector<uint8_t> make_packet(uint8_t data_type, int returns) {
    std::vector<uint8_t> p(livox_sdk::kPacketHeaderSize + kSlots * returns * livox_sdk::kReturnSize, 0);
    p[8] = 4;
    p[9] = data_type;
    const uint64_t ns = 1000000000000ULL;
    // memcpy, since byte 10 need not be aligned for a 64-bit value.
    memcpy(p.data() + 10, &ns, 8);
    for (size_t i = 0; i < kSlots * static_cast<size_t>(returns); ++i) {
        uint8_t* r = p.data() + livox_sdk::kPacketHeaderSize + i * livox_sdk::kReturnSize;
        const int32_t xyz[3] = {static_cast<int32_t>(1000 + i), -2000, 300};
        memcpy(r, xyz, 12);
        r[12] = 40;
        // The upper four bits cycle through 1, 2 and 3: i = 4 gives 0x20.
        r[13] = static_cast<uint8_t>((1 + i % 3) << 4);
    }
    return p;
}

// The whole data callback: conversion into the source's batch and the hand
// over to a handler that is not recording (its lock, no file).
void convert(benchmark::State& state, uint8_t data_type, int returns) {
    // Declared first so that it is destroyed last: the guarantor holds a pointer to it.
    Drop drop;
    auto guarantor = std::make_shared<orvanta::guarantor::GuarantorAlloc<8, 64, 128, 512, 4, 4, 20>>(nullptr, &drop);
    auto handler = std::make_shared<LidarHandler>("/tmp", guarantor);
    LivoxLidar source(handler, [] { return int64_t{5000000000}; });
    source.sync_time(1000000000);
    auto packet = make_packet(data_type, returns);
    auto* p = reinterpret_cast<livox_sdk::LivoxEthPacket*>(packet.data());
    for (auto _ : state) {
        // The count passed is slots, not returns: 100 for a triple-return packet too, although it
        // holds 300 returns.
        LivoxLidar::on_lidar_data_static(0, p, kSlots, &source);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packet.size()));
}

// Data type and returns per slot must be changed together, as the callback is given no packet
// length.
void BM_LivoxSingleReturnPacket(benchmark::State& state) { convert(state, 2, 1); }
void BM_LivoxTripleReturnPacket(benchmark::State& state) { convert(state, 7, 3); }
BENCHMARK(BM_LivoxSingleReturnPacket);
BENCHMARK(BM_LivoxTripleReturnPacket);

// The reference: a memcpy of the same triple-return packet.
void BM_MemcpyPacket(benchmark::State& state) {
    auto packet = make_packet(7, 3);
    std::vector<uint8_t> copy(packet.size());
    for (auto _ : state) {
        memcpy(copy.data(), packet.data(), packet.size());
        benchmark::ClobberMemory();
    }
    // Items are whole packets, so the rate compares directly with the triple-return benchmark's.
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(BM_MemcpyPacket);

}  // namespace
