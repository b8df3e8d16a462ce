#include "orvanta/ornet/aes_gcm.h"

// The library's build configuration must come before any of its headers:
// without it the GCM functions are not declared and its structures change size.
#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/aes.h>
#include <wolfssl/wolfcrypt/random.h>

#include <cstdint>
#include <cstring>
#include <limits>

namespace orvanta::ornet {

struct AesGcm::Crypto {
    WC_RNG rng;
    Aes aes;
    bool rng_ready = false;
    bool aes_ready = false;
    // Nonces [next, NONCE_BLOCK) of the last block are unused; the used ones
    // are already zero.
    uint8_t nonces[NONCE_BLOCK * AES_GCM_NONCE_SIZE];
    size_t next = NONCE_BLOCK;
    // Ciphertext on its way to or from a wire position that is not word
    // aligned (an ORNet packet's starts at byte 22): the cipher's portable
    // code runs markedly slower on unaligned buffers than the copy costs.
    alignas(16) uint8_t staging[2048];
};

namespace {

bool fits_word32(size_t n) { return n <= std::numeric_limits<word32>::max(); }

bool word_aligned(const uint8_t* p) { return reinterpret_cast<uintptr_t>(p) % alignof(uint64_t) == 0; }

}  // namespace

AesGcm::AesGcm() : _crypto(std::make_unique<Crypto>()) {
    _crypto->rng_ready = wc_InitRng(&_crypto->rng) == 0;
    _crypto->aes_ready = wc_AesInit(&_crypto->aes, nullptr, INVALID_DEVID) == 0;
}

AesGcm::~AesGcm() {
    if (_crypto->aes_ready) {
        wc_AesFree(&_crypto->aes);
    }
    if (_crypto->rng_ready) {
        wc_FreeRng(&_crypto->rng);
    }
    explicit_bzero(&_crypto->aes, sizeof(_crypto->aes));
    wipe_nonces();
}

void AesGcm::wipe_nonces() {
    explicit_bzero(_crypto->nonces, sizeof(_crypto->nonces));
    _crypto->next = NONCE_BLOCK;
}

int AesGcm::take_nonce(uint8_t* nonce) {
    Crypto& c = *_crypto;
    if (c.next == NONCE_BLOCK) {
        const int res = wc_RNG_GenerateBlock(&c.rng, c.nonces, sizeof(c.nonces));
        if (res != 0) {
            wipe_nonces();
            return res;
        }
        c.next = 0;
    }
    uint8_t* taken = c.nonces + c.next * AES_GCM_NONCE_SIZE;
    memcpy(nonce, taken, AES_GCM_NONCE_SIZE);
    explicit_bzero(taken, AES_GCM_NONCE_SIZE);
    ++c.next;
    return 0;
}

bool AesGcm::set_key(const uint8_t* key) {
    _has_key = false;
    wipe_nonces();
    if (key == nullptr || !_crypto->aes_ready) {
        return false;
    }
    _has_key = wc_AesGcmSetKey(&_crypto->aes, key, AES_GCM_KEY_SIZE) == 0;
    return _has_key;
}

int AesGcm::seal(const uint8_t* plain, size_t len, const uint8_t* aad, size_t aad_len, uint8_t* nonce,
                 uint8_t* cipher, uint8_t* tag) {
    if (!_has_key || !_crypto->rng_ready || !fits_word32(len) || !fits_word32(aad_len)) {
        return AES_GCM_NOT_READY;
    }
    // A repeated nonce under one key would give away the XOR of two
    // plaintexts and the authentication key: every sealing takes its own.
    int res = take_nonce(nonce);
    const bool staged = !word_aligned(cipher) && len <= sizeof(_crypto->staging);
    uint8_t* out = staged ? _crypto->staging : cipher;
    if (res == 0) {
        res = wc_AesGcmEncrypt(&_crypto->aes, out, plain, static_cast<word32>(len), nonce, AES_GCM_NONCE_SIZE, tag,
                               AES_GCM_TAG_SIZE, aad, static_cast<word32>(aad_len));
    }
    if (res == 0 && staged && len != 0) {
        memcpy(cipher, out, len);
    }
    if (res != 0 && len != 0) {
        explicit_bzero(out, len);
        explicit_bzero(cipher, len);
    }
    return res;
}

int AesGcm::open(const uint8_t* cipher, size_t len, const uint8_t* aad, size_t aad_len, const uint8_t* nonce,
                 const uint8_t* tag, uint8_t* plain) {
    if (!_has_key || !fits_word32(len) || !fits_word32(aad_len)) {
        return AES_GCM_NOT_READY;
    }
    if (!word_aligned(cipher) && len != 0 && len <= sizeof(_crypto->staging)) {
        memcpy(_crypto->staging, cipher, len);
        cipher = _crypto->staging;
    }
    const int res = wc_AesGcmDecrypt(&_crypto->aes, plain, cipher, static_cast<word32>(len), nonce,
                                     AES_GCM_NONCE_SIZE, tag, AES_GCM_TAG_SIZE, aad, static_cast<word32>(aad_len));
    // Unauthenticated plaintext must not be readable by anyone.
    if (res != 0 && len != 0) {
        explicit_bzero(plain, len);
    }
    return res;
}

}  // namespace orvanta::ornet
