// Message codec throughput. Every topic publication and every frame goes
// through the field-by-field writer and reader, so a round trip of the
// 166-byte attitude_position should stay within a small factor (3x) of
// copying the same bytes with memcpy; walking records should cost about as
// much as touching every byte once.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/msgs/autopilot.h"

namespace {

namespace ap = orvanta::msgs::autopilot;

ap::attitude_position sample() {
    ap::attitude_position m;
    m.lat = 50.1;
    m.lon = 14.4;
    m.alt_el = 300.f;
    for (int i = 0; i < 4; ++i) {
        m.att_q[i] = 0.5f;
        m.var_att_q[i] = 0.01f;
    }
    m.var_h_pos = 1.f;
    m.valid_pos = 1;
    return m;
}

void BM_AttitudePositionSerializeRead(benchmark::State& state) {
    ap::attitude_position in = sample();
    ap::attitude_position out;
    uint8_t slot[ap::attitude_position::FIXED_SIZE];
    for (auto _ : state) {
        benchmark::DoNotOptimize(&in);
        benchmark::ClobberMemory();
        benchmark::DoNotOptimize(msgcodec::serialize_payload(in, slot, sizeof(slot)));
        // The wire bytes are what a peer reads: they must really be written.
        benchmark::DoNotOptimize(slot);
        benchmark::ClobberMemory();
        benchmark::DoNotOptimize(out.read_payload(slot, sizeof(slot)));
        benchmark::DoNotOptimize(&out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * static_cast<int64_t>(sizeof(slot)));
}

// The floor: the same bytes copied in and out with memcpy.
void BM_AttitudePositionMemcpy(benchmark::State& state) {
    uint8_t in[ap::attitude_position::FIXED_SIZE] = {1, 2, 3};
    uint8_t out[sizeof(in)];
    uint8_t slot[sizeof(in)];
    for (auto _ : state) {
        benchmark::DoNotOptimize(&in);
        benchmark::ClobberMemory();
        memcpy(slot, in, sizeof(slot));
        benchmark::DoNotOptimize(slot);
        benchmark::ClobberMemory();
        memcpy(out, slot, sizeof(slot));
        benchmark::DoNotOptimize(&out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * static_cast<int64_t>(sizeof(slot)));
}

// 64 KiB of marker records (50 bytes each, as in a camera manager message).
std::vector<uint8_t> records() {
    std::vector<uint8_t> buffer;
    ap::marker m;
    uint8_t record[50];
    while (buffer.size() + sizeof(record) <= 64 * 1024) {
        ++m.timestamp;
        msgcodec::serialize(m, record, sizeof(record));
        buffer.insert(buffer.end(), record, record + sizeof(record));
    }
    return buffer;
}

void BM_ForEachMessage64K(benchmark::State& state) {
    const auto buffer = records();
    for (auto _ : state) {
        uint32_t ids = 0;
        const size_t used = msgcodec::for_each_message(buffer.data(), buffer.size(),
                                                       [&ids](const msgcodec::MessageInfo& info) { ids += info.id; });
        benchmark::DoNotOptimize(ids);
        benchmark::DoNotOptimize(used);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.size()));
}

// The reference: a loop that reads every byte of the same buffer once.
void BM_ByteLoop64K(benchmark::State& state) {
    const auto buffer = records();
    for (auto _ : state) {
        uint32_t sum = 0;
        for (uint8_t b : buffer) {
            sum += b;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.size()));
}

}  // namespace

BENCHMARK(BM_AttitudePositionSerializeRead);
BENCHMARK(BM_AttitudePositionMemcpy);
BENCHMARK(BM_ForEachMessage64K);
BENCHMARK(BM_ByteLoop64K);
