// One encoded frame of 30 000 bytes becomes 22 datagrams: 44 sealings and 44
// nonce draws. The builder (record writing, slots, two blocks per datagram)
// against wc_AesGcmEncrypt over the same plaintext sizes with the same draws;
// the builder should add at most 15%.
#include <benchmark/benchmark.h>

#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/aes.h>
#include <wolfssl/wolfcrypt/random.h>

#include <array>
#include <cstdint>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "orvanta/camera_manager/video_fragment/video_fragment.h"

namespace {

using namespace orvanta;
using namespace orvanta::camera_manager;

// At 1400 bytes a fragment this gives 21 full ones (29400 bytes) and a last one of 600, hence the
// 22 that the builder must return.
constexpr size_t kFrame = 30000;
constexpr std::array<uint8_t, 16> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Hands out preallocated datagram slots in order, so the timed loop allocates none of them. There
// is no bounds check: the 32 slots cover one frame's 22 datagrams but not two frames' 44, so next
// must return to 0 before each frame.
struct Slots : FragmentSlotsI {
    std::vector<SliceAlloc<uint8_t, fragment::DATAGRAM_MAX>> datagrams = std::vector<SliceAlloc<uint8_t, 1500>>(32);
    size_t next = 0;
    Slice<uint8_t>& next_fragment() override { return datagrams[next++]; }
};

void BM_BuildFrame30000(benchmark::State& state) {
    FragmentSealer sealer;
    sealer.set_key(kKey.data());
    // The null sink discards whatever the builder logs, which keeps output cost out of the timing.
    auto log = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_st>());
    std::vector<uint8_t> frame(kFrame, 0x5A);
    Slots slots;
    const FrameHeader header{0x11223344, 0, 0, false};
    const ControlValues values{40000, 60000, 1, 2000000, 1};
    for (auto _ : state) {
        slots.next = 0;
        if (sealer.build_frame(header, values, ConstSlice<uint8_t>{frame.data(), frame.size()}, {}, slots, *log) !=
            22) {
            state.SkipWithError("build failed");
            break;
        }
        benchmark::DoNotOptimize(slots.datagrams[21].data);
    }
    // Counts only the frame's own bytes, not control blocks, nonces or tags, so the rate compares
    // directly with the bare loop's.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrame));
}
BENCHMARK(BM_BuildFrame30000);

// Seals the same sizes without assembling datagrams: both blocks of a fragment overwrite the same
// output buffer, and nothing is copied.
void BM_BareGcmFrame30000(benchmark::State& state) {
    WC_RNG rng;
    Aes aes;
    if (wc_InitRng(&rng) != 0 || wc_AesInit(&aes, nullptr, INVALID_DEVID) != 0 ||
        wc_AesGcmSetKey(&aes, kKey.data(), kKey.size()) != 0) {
        state.SkipWithError("wolfSSL set-up failed");
        return;
    }
    // Each video block seals 14 bytes beyond its share of the frame. The last starts at 29400 and
    // reads 614 bytes, ending at 30014, so the buffer needs the extra 14.
    std::vector<uint8_t> frame(kFrame + 14, 0x5A);
    std::array<uint8_t, 1500> out{};
    std::array<uint8_t, 26> control{};
    std::array<uint8_t, 12> nonce{};
    std::array<uint8_t, 12> tag{};
    for (auto _ : state) {
        for (size_t offset = 0; offset < kFrame; offset += 1400) {
            const word32 n = static_cast<word32>(std::min<size_t>(1400, kFrame - offset) + 14);
            // The || chain runs strictly left to right and stops at the first failure. A fresh
            // nonce is drawn before each sealing because GCM must not reuse one under the same
            // key.
            if (wc_RNG_GenerateBlock(&rng, nonce.data(), nonce.size()) != 0 ||
                wc_AesGcmEncrypt(&aes, out.data(), control.data(), control.size(), nonce.data(), nonce.size(),
                                 tag.data(), tag.size(), nullptr, 0) != 0 ||
                wc_RNG_GenerateBlock(&rng, nonce.data(), nonce.size()) != 0 ||
                wc_AesGcmEncrypt(&aes, out.data(), frame.data() + offset, n, nonce.data(), nonce.size(), tag.data(),
                                 tag.size(), nullptr, 0) != 0) {
                state.SkipWithError("GCM failed");
                break;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrame));
    wc_AesFree(&aes);
    wc_FreeRng(&rng);
}
BENCHMARK(BM_BareGcmFrame30000);

}  // namespace
