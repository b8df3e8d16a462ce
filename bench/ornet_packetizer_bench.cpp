// One ORNet packet of 512 payload bytes serialised and parsed again with
// encryption on, against wc_AesGcmEncrypt and wc_AesGcmDecrypt of the same
// 512 bytes with the same nonce, tag and additional-data sizes. The reference
// draws its nonce from the same generator, as every real packet must; a
// second reference without the draw shows what the generator itself costs.
// The packetizer should stay within 15% of the reference.
#include <benchmark/benchmark.h>

#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/aes.h>
#include <wolfssl/wolfcrypt/random.h>

#include <array>
#include <cstdint>

#include "orvanta/ornet/packetizer.h"

namespace {

using namespace orvanta;

constexpr size_t kPayload = 512;
constexpr std::array<uint8_t, 16> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void BM_PacketizerSerializeParse512(benchmark::State& state) {
    std::array<uint8_t, kPayload + 34> plaintext{};
    ornet::Packetizer packetizer(Slice<uint8_t>{plaintext.data(), 0, plaintext.size()});
    packetizer.set_key(kKey.data());
    packetizer.set_encrypt(true);
    std::array<uint8_t, kPayload> payload{};
    payload.fill(0x5A);
    SliceAlloc<uint8_t, kPayload + 34> out;
    const ornet::ORPacket packet{0x11223344, 0x55667788, 5, 0, ConstSlice<uint8_t>{payload.data(), payload.size()}};
    for (auto _ : state) {
        out.clear();
        if (packetizer.serialize(packet, out) != 0) {
            state.SkipWithError("serialize failed");
            break;
        }
        ornet::ORPacket parsed;
        if (packetizer.parse(out.as_const(), parsed) != 0) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(parsed.payload.data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_PacketizerSerializeParse512);

void bare_gcm(benchmark::State& state, bool draw_nonce) {
    WC_RNG rng;
    Aes aes;
    if (wc_InitRng(&rng) != 0 || wc_AesInit(&aes, nullptr, INVALID_DEVID) != 0 ||
        wc_AesGcmSetKey(&aes, kKey.data(), kKey.size()) != 0) {
        state.SkipWithError("wolfSSL set-up failed");
        return;
    }
    std::array<uint8_t, kPayload> payload{};
    payload.fill(0x5A);
    std::array<uint8_t, kPayload> cipher{};
    std::array<uint8_t, kPayload> back{};
    std::array<uint8_t, 12> nonce{};
    std::array<uint8_t, 12> tag{};
    const std::array<uint8_t, 9> aad{0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 5};
    for (auto _ : state) {
        if (draw_nonce && wc_RNG_GenerateBlock(&rng, nonce.data(), nonce.size()) != 0) {
            state.SkipWithError("generator failed");
            break;
        }
        if (wc_AesGcmEncrypt(&aes, cipher.data(), payload.data(), kPayload, nonce.data(), nonce.size(), tag.data(),
                             tag.size(), aad.data(), aad.size()) != 0 ||
            wc_AesGcmDecrypt(&aes, back.data(), cipher.data(), kPayload, nonce.data(), nonce.size(), tag.data(),
                             tag.size(), aad.data(), aad.size()) != 0) {
            state.SkipWithError("GCM failed");
            break;
        }
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
    wc_AesFree(&aes);
    wc_FreeRng(&rng);
}

void BM_BareGcmEncryptDecrypt512(benchmark::State& state) { bare_gcm(state, true); }
BENCHMARK(BM_BareGcmEncryptDecrypt512);

void BM_BareGcmEncryptDecrypt512FixedNonce(benchmark::State& state) { bare_gcm(state, false); }
BENCHMARK(BM_BareGcmEncryptDecrypt512FixedNonce);

}  // namespace
