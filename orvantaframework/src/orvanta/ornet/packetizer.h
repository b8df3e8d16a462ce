#pragma once

#include <cstddef>
#include <cstdint>

#include "orvanta/containers/slice.h"
#include "orvanta/ornet/aes_gcm.h"

namespace orvanta::ornet {

// Wire layout of an ORNet packet: a 10-byte header (src, dst, protocol,
// encrypted flag), then the payload in plain, or a nonce, the ciphertext and
// the authentication tag.
constexpr size_t PACKET_HEADER_SIZE = 10;
// src, dst and protocol are authenticated; the flag is not, so that a peer may
// mark an encrypted packet with any non-zero value.
constexpr size_t PACKET_AAD_SIZE = 9;
constexpr size_t PACKET_NONCE_SIZE = AES_GCM_NONCE_SIZE;
constexpr size_t PACKET_TAG_SIZE = AES_GCM_TAG_SIZE;
constexpr size_t PACKET_KEY_SIZE = AES_GCM_KEY_SIZE;
// Bytes an encrypted packet adds to its payload.
constexpr size_t PACKET_ENCRYPTED_OVERHEAD = PACKET_HEADER_SIZE + PACKET_NONCE_SIZE + PACKET_TAG_SIZE;

// The inner protocol that carries guarantor records of the ORNet group.
constexpr uint8_t ORNET_INNER_PROTOCOL = 5;

enum PacketizerResult : int {
    PACKETIZER_OK = 0,
    PACKETIZER_TOO_BIG = -2,
    PACKETIZER_TOO_SHORT_FOR_CIPHER = -3,
    PACKETIZER_CIPHER_ERROR = -4,
    PACKETIZER_TOO_SHORT_FOR_HEADER = -5,
    PACKETIZER_ALREADY_ENCRYPTED = -6,
};

// An ORNet packet in memory. The payload is not owned.
struct ORPacket {
    uint32_t src = 0;
    uint32_t dst = 0;
    uint8_t protocol = 0;
    uint8_t encrypted = 0;
    ConstSlice<uint8_t> payload;
};

// Writes and reads ORNet packets, encrypting with AES-128-GCM under the node's
// key while the encryption switch is on. One thread only.
class Packetizer {
public:
    // Decrypted payloads are written to `plaintext`, whose storage the caller
    // owns and keeps alive; its capacity bounds the payload of an encrypted
    // packet that parse accepts. The generator and cipher are set up here; a
    // failure shows later as PACKETIZER_CIPHER_ERROR.
    explicit Packetizer(Slice<uint8_t> plaintext);
    Packetizer(const Packetizer&) = delete;
    Packetizer& operator=(const Packetizer&) = delete;

    // Appends one packet to `out`: PACKETIZER_OK, or an error code with `out`
    // unchanged. With the switch on and no usable key or generator the result
    // is PACKETIZER_CIPHER_ERROR: nothing is ever sent as encrypted without a
    // key.
    int serialize(const ORPacket& packet, Slice<uint8_t>& out);

    // Reads one packet. A plain packet is accepted whatever the switch says
    // and its payload points into `bytes`; a decrypted payload points into
    // the plaintext buffer until the next parse. The result packet always has
    // encrypted = 0.
    int parse(const ConstSlice<uint8_t>& bytes, ORPacket& packet);

    static const char* format_error(int code);

    // Installs a 16-byte AES key: false (and no key) when the cipher refuses
    // it or the pointer is null. The key is not kept in the clear beyond the
    // cipher's own schedule.
    bool set_key(const uint8_t* key) { return _cipher.set_key(key); }
    bool has_key() const { return _cipher.has_key(); }

    void set_encrypt(bool on) { _encrypt = on; }
    bool encrypt() const { return _encrypt; }

private:
    Slice<uint8_t> _plaintext;
    bool _encrypt = false;
    AesGcm _cipher;
};

}  // namespace orvanta::ornet
