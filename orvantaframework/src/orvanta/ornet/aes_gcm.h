#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace orvanta::ornet {

constexpr size_t AES_GCM_KEY_SIZE = 16;
constexpr size_t AES_GCM_NONCE_SIZE = 12;
// The GCM tag cut to 12 bytes, as every sealed block of the system carries it.
constexpr size_t AES_GCM_TAG_SIZE = 12;

// Result of a call refused before the cipher ran: no key installed, the
// generator or cipher did not initialise, or a length the cipher cannot take.
constexpr int AES_GCM_NOT_READY = -1;

// AES-128-GCM with a fresh random 12-byte nonce for every sealing and a
// 12-byte tag: the sealer of the ORNet packets and of the video fragments.
// Nonces are drawn from the generator a block at a time; each is used once
// and wiped as it is taken.
// Not thread-safe: callers that seal from several threads hold their own lock.
class AesGcm {
public:
    // Sets up the random generator and the cipher; a failure shows later as
    // AES_GCM_NOT_READY.
    AesGcm();
    // Frees the generator and wipes the key schedule and the unused nonces.
    ~AesGcm();
    AesGcm(const AesGcm&) = delete;
    AesGcm& operator=(const AesGcm&) = delete;

    // Installs the 16 bytes at `key`: false (and no key) when the pointer is
    // null or the cipher refuses it. The key is kept only in the cipher's own
    // schedule. The nonces drawn under the previous key are wiped unused.
    bool set_key(const uint8_t* key);
    bool has_key() const { return _has_key; }

    // Draws a nonce into `nonce`, encrypts `len` bytes of `plain` into
    // `cipher` (which may be `plain` itself) and writes the tag. `aad` may be
    // null when `aad_len` is 0. Returns 0, AES_GCM_NOT_READY, or the cipher's
    // own (negative) error code; on failure nothing derived from `plain` is
    // left in `cipher`.
    int seal(const uint8_t* plain, size_t len, const uint8_t* aad, size_t aad_len, uint8_t* nonce, uint8_t* cipher,
             uint8_t* tag);

    // Decrypts and checks: 0 when the tag matches, else AES_GCM_NOT_READY or
    // the cipher's error code, with `plain` wiped.
    int open(const uint8_t* cipher, size_t len, const uint8_t* aad, size_t aad_len, const uint8_t* nonce,
             const uint8_t* tag, uint8_t* plain);

private:
    // The crypto library's structures stay out of this header so that its
    // configuration macros never differ between translation units.
    struct Crypto;

    // Nonces drawn per call of the generator.
    static constexpr size_t NONCE_BLOCK = 128;

    // Moves the next unused nonce to `nonce`, drawing a new block first when
    // none is left: 0, or the generator's error.
    int take_nonce(uint8_t* nonce);
    void wipe_nonces();

    bool _has_key = false;
    std::unique_ptr<Crypto> _crypto;
};

}  // namespace orvanta::ornet
