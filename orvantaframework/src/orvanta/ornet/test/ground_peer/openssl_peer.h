#pragma once

// The ground peer's ORNet packets: built and opened with OpenSSL's EVP
// AES-128-GCM straight from the wire layout (10-byte header, 12-byte nonce at
// offset 10, ciphertext, 12-byte tag last; the first 9 header bytes are the
// additional data).

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "orvanta/ornet/test/ground_peer/wire_bytes.h"

namespace orvanta::ground_peer {

using Key = std::array<uint8_t, 16>;

struct PeerPacket {
    uint32_t src = 0;
    uint32_t dst = 0;
    uint8_t protocol = 0;
    uint8_t flag = 0;
    Bytes payload;
};

inline Bytes peer_header(uint32_t src, uint32_t dst, uint8_t protocol, uint8_t flag) {
    Bytes out;
    put_u32(out, src);
    put_u32(out, dst);
    out.push_back(protocol);
    out.push_back(flag);
    return out;
}

inline Bytes peer_plain(uint32_t src, uint32_t dst, uint8_t protocol, const Bytes& payload) {
    Bytes out = peer_header(src, dst, protocol, 0);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Seals `payload` under `key`; a random nonce unless one is given.
inline Bytes peer_seal(const Key& key, uint32_t src, uint32_t dst, uint8_t protocol, const Bytes& payload,
                       std::optional<std::array<uint8_t, 12>> nonce = std::nullopt) {
    Bytes out = peer_header(src, dst, protocol, 1);
    std::array<uint8_t, 12> iv{};
    if (nonce) {
        iv = *nonce;
    } else if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
        return {};
    }
    out.insert(out.end(), iv.begin(), iv.end());
    const size_t cipher_at = out.size();
    out.resize(cipher_at + payload.size() + 12);

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data()) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &len, out.data(), 9) == 1;
    if (ok && !payload.empty()) {
        ok = EVP_EncryptUpdate(ctx, out.data() + cipher_at, &len, payload.data(), static_cast<int>(payload.size())) ==
             1;
    }
    ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + cipher_at + payload.size(), &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 12, out.data() + cipher_at + payload.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? out : Bytes{};
}

// Reads a packet as a peer would: plain when the flag byte is 0, otherwise
// opened under `key`; nothing when it is short or does not authenticate.
inline std::optional<PeerPacket> peer_open(const Key& key, const Bytes& bytes) {
    if (bytes.size() < 10) {
        return std::nullopt;
    }
    PeerPacket packet{get_u32(bytes.data()), get_u32(bytes.data() + 4), bytes[8], bytes[9], {}};
    if (packet.flag == 0) {
        packet.payload.assign(bytes.begin() + 10, bytes.end());
        return packet;
    }
    if (bytes.size() < 34) {
        return std::nullopt;
    }
    const size_t n = bytes.size() - 34;
    const uint8_t* iv = bytes.data() + 10;
    const uint8_t* cipher = iv + 12;
    Bytes tag(cipher + n, cipher + n + 12);
    packet.payload.resize(n);

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), iv) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &len, bytes.data(), 9) == 1;
    if (ok && n != 0) {
        ok = EVP_DecryptUpdate(ctx, packet.payload.data(), &len, cipher, static_cast<int>(n)) == 1;
    }
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 12, tag.data()) == 1;
    uint8_t final_block[16];
    ok = ok && EVP_DecryptFinal_ex(ctx, final_block, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        return std::nullopt;
    }
    return packet;
}

}  // namespace orvanta::ground_peer
