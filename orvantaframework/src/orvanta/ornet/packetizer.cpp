/*
 * Turns ORPacket values into wire bytes and back, in plain or sealed with AES-GCM. Both directions
 * share one cipher and its key, but the encrypt switch steers only serialize; parse goes by the
 * flag byte of the incoming packet. Each direction checks lengths before it touches the payload,
 * and publishes its result (the length of `out`, the fields of `packet`) only once nothing can
 * fail any more.
 */
#include "orvanta/ornet/packetizer.h"

#include <cstring>
#include <limits>

namespace orvanta::ornet {

namespace {

// Least significant byte first whatever the host's byte order: 0x0A0B0C0D is stored as 0D 0C 0B
// 0A. load_u32 must mirror this.
void store_u32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t load_u32(const uint8_t* in) {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
           static_cast<uint32_t>(in[3]) << 24;
}

// The caller has already checked the room. The flag goes last, at offset 9, so that the
// authenticated fields are exactly the first PACKET_AAD_SIZE bytes.
void write_header(uint8_t* out, const ORPacket& packet, uint8_t encrypted) {
    store_u32(out, packet.src);
    store_u32(out + 4, packet.dst);
    out[8] = packet.protocol;
    out[9] = encrypted;
}

}  // namespace

Packetizer::Packetizer(Slice<uint8_t> plaintext) : _plaintext(plaintext) {}

int Packetizer::serialize(const ORPacket& packet, Slice<uint8_t>& out) {
    if (packet.encrypted != 0) {
        return PACKETIZER_ALREADY_ENCRYPTED;
    }
    const size_t n = packet.payload.len;
    const size_t room = out.room();
    uint8_t* dst = out.data + out.len;

    if (!_encrypt) {
        // The first test keeps the subtraction from wrapping: with a room of 4, 4 - 10 would be a
        // huge size_t and let any payload through.
        if (room < PACKET_HEADER_SIZE || n > room - PACKET_HEADER_SIZE) {
            return PACKETIZER_TOO_BIG;
        }
        write_header(dst, packet, 0);
        // An empty payload may carry a null pointer, which memcpy must not get even for zero
        // bytes.
        if (n != 0) {
            memcpy(dst + PACKET_HEADER_SIZE, packet.payload.data, n);
        }
        out.len += PACKET_HEADER_SIZE + n;
        return PACKETIZER_OK;
    }

    if (room < PACKET_ENCRYPTED_OVERHEAD || n > room - PACKET_ENCRYPTED_OVERHEAD) {
        return PACKETIZER_TOO_BIG;
    }
    if (n > std::numeric_limits<uint32_t>::max()) {
        return PACKETIZER_TOO_BIG;
    }
    if (!_cipher.has_key()) {
        return PACKETIZER_CIPHER_ERROR;
    }
    // Must come before seal, which reads the start of this header as its authenticated data.
    write_header(dst, packet, 1);
    uint8_t* nonce = dst + PACKET_HEADER_SIZE;
    uint8_t* cipher = nonce + PACKET_NONCE_SIZE;
    uint8_t* tag = cipher + n;
    if (_cipher.seal(packet.payload.data, n, dst, PACKET_AAD_SIZE, nonce, cipher, tag) != 0) {
        // The bytes past out.len are not part of the slice; clear the partial
        // packet anyway so no plaintext-derived bytes linger there.
        explicit_bzero(dst, PACKET_ENCRYPTED_OVERHEAD + n);
        return PACKETIZER_CIPHER_ERROR;
    }
    out.len += PACKET_ENCRYPTED_OVERHEAD + n;
    return PACKETIZER_OK;
}

int Packetizer::parse(const ConstSlice<uint8_t>& bytes, ORPacket& packet) {
    if (bytes.len < PACKET_HEADER_SIZE) {
        return PACKETIZER_TOO_SHORT_FOR_HEADER;
    }
    const uint8_t* in = bytes.data;
    const uint32_t src = load_u32(in);
    const uint32_t dst = load_u32(in + 4);
    const uint8_t protocol = in[8];

    if (in[9] == 0) {
        packet.src = src;
        packet.dst = dst;
        packet.protocol = protocol;
        packet.encrypted = 0;
        packet.payload = ConstSlice<uint8_t>{in + PACKET_HEADER_SIZE, bytes.len - PACKET_HEADER_SIZE};
        return PACKETIZER_OK;
    }

    if (bytes.len < PACKET_ENCRYPTED_OVERHEAD) {
        return PACKETIZER_TOO_SHORT_FOR_CIPHER;
    }
    const size_t n = bytes.len - PACKET_ENCRYPTED_OVERHEAD;
    // The plaintext is as long as the ciphertext, so this bounds what open writes into the buffer.
    if (n > _plaintext.capacity || n > std::numeric_limits<uint32_t>::max()) {
        return PACKETIZER_TOO_BIG;
    }
    if (!_cipher.has_key()) {
        return PACKETIZER_CIPHER_ERROR;
    }
    const uint8_t* nonce = in + PACKET_HEADER_SIZE;
    const uint8_t* cipher = nonce + PACKET_NONCE_SIZE;
    const uint8_t* tag = cipher + n;
    // Ends the life of the payload an earlier parse returned from this buffer; the length stays
    // unset until the tag has been verified.
    _plaintext.clear();
    if (_cipher.open(cipher, n, in, PACKET_AAD_SIZE, nonce, tag, _plaintext.data) != 0) {
        return PACKETIZER_CIPHER_ERROR;
    }
    _plaintext.len = n;
    packet.src = src;
    packet.dst = dst;
    packet.protocol = protocol;
    packet.encrypted = 0;
    packet.payload = _plaintext.as_const();
    return PACKETIZER_OK;
}

// Codes outside the enum, such as -1, fall to the default text.
const char* Packetizer::format_error(int code) {
    switch (code) {
        case PACKETIZER_OK:
            return "OK";
        case PACKETIZER_TOO_BIG:
            return "Packet is too big";
        case PACKETIZER_TOO_SHORT_FOR_CIPHER:
            return "Packet is smaller than nonce and auth tag";
        case PACKETIZER_CIPHER_ERROR:
            return "AES-GCM function error";
        case PACKETIZER_TOO_SHORT_FOR_HEADER:
            return "Input buffer is smaller than ORPacket header";
        case PACKETIZER_ALREADY_ENCRYPTED:
            return "Cannot serialize encrypted buffer";
        default:
            return "Unknown error";
    }
}

}  // namespace orvanta::ornet
