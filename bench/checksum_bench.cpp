// Checksum throughput. The serial framing checks every byte that crosses a
// line, so xcrc32 should stay within a small factor of zlib's crc32 (a
// different, reflected CRC, but the same amount of work per byte); memcpy is
// the floor for touching the buffer at all.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "orvanta/containers/checksum.h"

namespace {

std::vector<uint8_t> make_buffer(size_t n) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i) {
        data[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    return data;
}

void BM_Xcrc32(benchmark::State& state) {
    const auto data = make_buffer(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(orvanta::xcrc32(data.data(), data.size(), 0xFFFFFFFFu));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetLabel(orvanta::detail::crc_form_name(orvanta::detail::fastest_crc_form()));
}

// Each form this processor has, 2 KiB: what xcrc32's choice is worth here.
void BM_Xcrc32Form(benchmark::State& state) {
    const auto form = static_cast<orvanta::detail::CrcForm>(state.range(0));
    if (!orvanta::detail::has_crc_form(form)) {
        state.SkipWithError("this processor lacks the form");
        return;
    }
    const auto data = make_buffer(2048);
    for (auto _ : state) {
        benchmark::DoNotOptimize(orvanta::detail::xcrc32_form(form, data.data(), data.size(), 0xFFFFFFFFu));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2048);
    state.SetLabel(orvanta::detail::crc_form_name(form));
}

void BM_ZlibCrc32(benchmark::State& state) {
    const auto data = make_buffer(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32(0L, data.data(), static_cast<uInt>(data.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Fnv1a64(benchmark::State& state) {
    const auto data = make_buffer(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(orvanta::fnv1a_64_hash(data.data(), data.size(), orvanta::FNV1A_64_INIT));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Memcpy(benchmark::State& state) {
    const auto data = make_buffer(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> copy(data.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), data.data(), data.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_Xcrc32)->Arg(64)->Arg(2048)->Arg(1 << 20);
BENCHMARK(BM_Xcrc32Form)
    ->Arg(static_cast<int>(orvanta::detail::CrcForm::tables))
    ->Arg(static_cast<int>(orvanta::detail::CrcForm::clmul128))
    ->Arg(static_cast<int>(orvanta::detail::CrcForm::clmul512));
BENCHMARK(BM_ZlibCrc32)->Arg(64)->Arg(2048)->Arg(1 << 20);
BENCHMARK(BM_Fnv1a64)->Arg(64)->Arg(2048)->Arg(1 << 20);
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(2048)->Arg(1 << 20);
