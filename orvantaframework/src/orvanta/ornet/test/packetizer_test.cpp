/*
 * Tests Packetizer against an independent OpenSSL peer: what serialize writes is opened by
 * peer_open, and what peer_seal builds is read by parse, so a mistake made alike in both halves of
 * Packetizer would still show. The fixture owns the buffer that parse decrypts into and the output
 * that serialize appends to, while packets only borrow their payload bytes. Encrypted output takes
 * two steps, set_key and set_encrypt, which enable does together. The other tests pin down size
 * limits, result codes, nonce use, key changes and error texts.
 */
#include "orvanta/ornet/packetizer.h"

#include <array>
#include <cstring>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/ornet/test/ground_peer/openssl_peer.h"

namespace orvanta::ornet {
namespace {

using ground_peer::Bytes;
using ground_peer::Key;

constexpr Key kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                      0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
constexpr Key kOtherKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Four different bytes in each address make a wrong byte order or a swap of source and destination
// visible.
constexpr uint32_t kSrc = 0x12345678;
constexpr uint32_t kDst = 0xA1B2C3D4;

// Bytes step by 7 modulo 256, so pattern(3) is 3, 10, 17 and index 37 wraps to 6. Since 7 is odd,
// no value repeats within 256 bytes, and shifted or truncated data does not compare equal by
// accident. The first zero byte is at index 219.
Bytes pattern(size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return out;
}

// Borrows the vector's storage, so the slice is valid only while the vector lives and is not
// resized.
ConstSlice<uint8_t> view(const Bytes& bytes) { return ConstSlice<uint8_t>{bytes.data(), bytes.size()}; }

// Copies the bytes out, so the result outlives the next serialize or parse that reuses the buffer.
Bytes to_bytes(const ConstSlice<uint8_t>& slice) { return Bytes(slice.begin(), slice.end()); }

// The packet borrows `payload`, which must therefore live until serialize returns. The fourth
// field, `encrypted`, is 0 because serialize refuses a packet already marked.
ORPacket packet_of(const Bytes& payload, uint8_t protocol = ORNET_INNER_PROTOCOL) {
    return ORPacket{kSrc, kDst, protocol, 0, view(payload)};
}

// A packetizer with the bridge's 546-byte plaintext buffer and an output
// buffer of the same size.
class PacketizerTest : public ::testing::Test {
protected:
    // The slice starts with length 0 and the whole array as capacity. Packetizer keeps using this
    // memory, so `plaintext` is declared before it and is destroyed after it.
    PacketizerTest() : packetizer(Slice<uint8_t>{plaintext.data(), 0, plaintext.size()}) {}

    // ASSERT_TRUE returns only from this helper, so a refused key leaves encryption as it was and
    // the calling test runs on with the failure recorded.
    void enable(const Key& key = kKey) {
        ASSERT_TRUE(packetizer.set_key(key.data()));
        packetizer.set_encrypt(true);
    }

    Bytes serialize(const Bytes& payload, uint8_t protocol = ORNET_INNER_PROTOCOL) {
        // serialize appends to what is already there, so without this the second packet of a test
        // would follow the first.
        out.clear();
        // EXPECT_EQ rather than ASSERT_EQ, because a fatal assertion needs a function that returns
        // void.
        EXPECT_EQ(packetizer.serialize(packet_of(payload, protocol), out), PACKETIZER_OK);
        return to_bytes(out.as_const());
    }

    std::array<uint8_t, 546> plaintext{};
    SliceAlloc<uint8_t, 546> out;
    Packetizer packetizer;
};

TEST_F(PacketizerTest, PlainPacketHeaderIsLittleEndianAndPayloadFollows) {
    const Bytes wire = serialize({0xDE, 0xAD, 0xBE});
    // Ten header bytes come first: 0x12345678 as 78 56 34 12, the destination likewise, then the
    // protocol at offset 8 and the encrypted flag at offset 9.
    const Bytes want = {0x78, 0x56, 0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1, 5, 0, 0xDE, 0xAD, 0xBE};
    EXPECT_EQ(wire, want);

    ORPacket packet;
    ASSERT_EQ(packetizer.parse(view(wire), packet), PACKETIZER_OK);
    EXPECT_EQ(packet.src, kSrc);
    EXPECT_EQ(packet.dst, kDst);
    EXPECT_EQ(packet.protocol, 5);
    EXPECT_EQ(packet.encrypted, 0);
    EXPECT_EQ(to_bytes(packet.payload), Bytes({0xDE, 0xAD, 0xBE}));
    // A plain payload is read in place, not copied.
    EXPECT_EQ(packet.payload.data, wire.data() + 10);
}

// Our encrypted packets open with OpenSSL, across payload sizes that end
// inside, on and past cipher block boundaries, up to the bridge's 512 bytes.
TEST_F(PacketizerTest, EncryptedPacketsOpenWithOpenSsl) {
    enable();
    for (size_t n : {0u, 1u, 3u, 15u, 16u, 17u, 100u, 511u, 512u}) {
        SCOPED_TRACE(n);
        const Bytes payload = pattern(n);
        // Protocol 7 differs from the default 5, so a header with a fixed protocol would fail
        // here.
        const Bytes wire = serialize(payload, 7);
        // The overhead of 34 bytes is the 10-byte header, a 12-byte nonce at offset 10 and 12 more
        // bytes for the tag.
        ASSERT_EQ(wire.size(), n + 34);
        EXPECT_EQ(wire[9], 1);
        const auto opened = ground_peer::peer_open(kKey, wire);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(opened->src, kSrc);
        EXPECT_EQ(opened->dst, kDst);
        EXPECT_EQ(opened->protocol, 7);
        EXPECT_EQ(opened->payload, payload);
        // The ciphertext is not the payload.
        if (n >= 16) {
            // Checked from 16 bytes up only: an empty payload equals its ciphertext, and a single
            // byte would match by chance about once in 256 runs.
            EXPECT_NE(Bytes(wire.begin() + 22, wire.begin() + 22 + static_cast<long>(n)), payload);
        }
    }
}

TEST_F(PacketizerTest, ThreeBytePayloadIs13PlainAnd37Encrypted) {
    // 3 + 10 = 13 bytes plain, and 3 + 34 = 37 once encryption is on.
    EXPECT_EQ(serialize({1, 2, 3}).size(), 13u);
    enable();
    EXPECT_EQ(serialize({1, 2, 3}).size(), 37u);
}

TEST_F(PacketizerTest, OpenSslPacketsParse) {
    enable();
    for (size_t n : {0u, 1u, 12u, 16u, 33u, 512u}) {
        SCOPED_TRACE(n);
        const Bytes payload = pattern(n);
        const Bytes wire = ground_peer::peer_seal(kKey, 0xCAFEBABE, 0x01020304, 5, payload);
        ASSERT_EQ(wire.size(), n + 34);
        ORPacket packet;
        ASSERT_EQ(packetizer.parse(view(wire), packet), PACKETIZER_OK);
        EXPECT_EQ(packet.src, 0xCAFEBABEu);
        EXPECT_EQ(packet.dst, 0x01020304u);
        EXPECT_EQ(packet.protocol, 5);
        // parse reports a decrypted packet as not encrypted, so it can be handed to serialize
        // again, which refuses packets still marked.
        EXPECT_EQ(packet.encrypted, 0);
        EXPECT_EQ(to_bytes(packet.payload), payload);
        // Unlike a plain payload, a decrypted one lies in the packetizer's own buffer, even when
        // empty, so the next encrypted parse overwrites it.
        EXPECT_EQ(packet.payload.data, plaintext.data());
    }
}

// Every bit of an encrypted packet is covered by the tag except those of the
// flag byte: a flag cleared to 0 turns the packet into a plain one (garbage
// payload, which the bridge drops while encryption is on), and any other
// non-zero flag still opens.
TEST_F(PacketizerTest, FlippedBitsAreRefused) {
    enable();
    const Bytes payload = pattern(20);
    const Bytes wire = ground_peer::peer_seal(kKey, kSrc, kDst, 5, payload);
    // 20 payload bytes make a wire of 54, so 432 single-bit changes are tried, each on a fresh
    // copy.
    for (size_t byte = 0; byte < wire.size(); ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            SCOPED_TRACE(testing::Message() << "byte " << byte << " bit " << bit);
            Bytes bad = wire;
            bad[byte] ^= static_cast<uint8_t>(1u << bit);
            ORPacket packet;
            const int result = packetizer.parse(view(bad), packet);
            if (byte != 9) {
                EXPECT_EQ(result, PACKETIZER_CIPHER_ERROR);
            } else if (bit == 0) {
                ASSERT_EQ(result, PACKETIZER_OK);
                // Flag 1 with bit 0 flipped is 0, so all that follows the header counts as
                // payload: 54 - 10 = 44 bytes of nonce, ciphertext and tag.
                EXPECT_EQ(packet.payload.len, wire.size() - 10);
            } else {
                ASSERT_EQ(result, PACKETIZER_OK);
                // Flipping bit 1 gives flag 3, for example, which still means encrypted, and the
                // untouched rest authenticates as before.
                EXPECT_EQ(to_bytes(packet.payload), payload);
            }
        }
    }
}

TEST_F(PacketizerTest, WrongKeyIsRefusedAndLeavesNoPlaintext) {
    enable();
    const Bytes payload = pattern(40);
    const Bytes good = ground_peer::peer_seal(kKey, kSrc, kDst, 5, payload);
    const Bytes other = ground_peer::peer_seal(kOtherKey, kSrc, kDst, 5, payload);
    ORPacket packet;
    // This first parse must succeed, because it fills the buffer with a payload that the refused
    // packet then has to clear away.
    ASSERT_EQ(packetizer.parse(view(good), packet), PACKETIZER_OK);
    EXPECT_EQ(packetizer.parse(view(other), packet), PACKETIZER_CIPHER_ERROR);
    // Neither the earlier payload nor unauthenticated output is left behind.
    for (size_t i = 0; i < payload.size(); ++i) {
        // The first 40 pattern bytes contain no zero, so a zero here can only come from wiping and
        // not from the old payload.
        ASSERT_EQ(plaintext[i], 0) << i;
    }
}

TEST_F(PacketizerTest, FreshNonceForEveryPacket) {
    enable();
    const Bytes payload = pattern(32);
    const Bytes first = serialize(payload);
    const Bytes second = serialize(payload);
    // Offsets 10 to 21 hold the nonce. AES-GCM must not use one twice under the same key, since
    // that reveals relations between plaintexts and helps forge tags.
    EXPECT_NE(Bytes(first.begin() + 10, first.begin() + 22), Bytes(second.begin() + 10, second.begin() + 22));
    EXPECT_NE(first, second);
    for (const Bytes* wire : {&first, &second}) {
        ORPacket packet;
        ASSERT_EQ(packetizer.parse(view(*wire), packet), PACKETIZER_OK);
        EXPECT_EQ(to_bytes(packet.payload), payload);
    }
}

// Nonces come from the generator in blocks: across many blocks and key
// changes no nonce comes twice, and every packet opens under its own key.
TEST_F(PacketizerTest, NoNonceComesTwiceAcrossBlocksAndKeys) {
    const Bytes payload = pattern(16);
    std::set<Bytes> nonces;
    size_t packets = 0;
    // kKey returns in the third round on purpose: a generator that started over on set_key would
    // then repeat the nonces of the first round.
    for (const Key* key : {&kKey, &kOtherKey, &kKey}) {
        enable(*key);
        for (int i = 0; i < 700; ++i, ++packets) {
            const Bytes wire = serialize(payload);
            // The set drops duplicates, so its size equals the 3 * 700 = 2100 packets only if all
            // nonces differ.
            nonces.insert(Bytes(wire.begin() + 10, wire.begin() + 22));
            // Opens a sample of eight packets per key, at i = 0, 97 and so on up to 679; i = 0 is
            // the first packet after the key change.
            if (i % 97 == 0) {
                const auto opened = ground_peer::peer_open(*key, wire);
                ASSERT_TRUE(opened.has_value());
                EXPECT_EQ(opened->payload, payload);
            }
        }
    }
    EXPECT_EQ(nonces.size(), packets);
}

TEST_F(PacketizerTest, PlainPacketIsAcceptedWithEncryptionOn) {
    enable();
    const Bytes wire = ground_peer::peer_plain(kSrc, kDst, 5, {9, 8, 7});
    ORPacket packet;
    // parse goes by the flag byte of the packet and not by set_encrypt, so dropping plain packets
    // is left to the caller.
    ASSERT_EQ(packetizer.parse(view(wire), packet), PACKETIZER_OK);
    EXPECT_EQ(to_bytes(packet.payload), Bytes({9, 8, 7}));
}

TEST_F(PacketizerTest, SerializeAppendsAfterExistingBytes) {
    enable();
    out.clear();
    const uint8_t lead[] = {0xEE, 0xEE};
    ASSERT_TRUE(out.append(lead, 2));
    const Bytes payload = pattern(5);
    ASSERT_EQ(packetizer.serialize(packet_of(payload), out), PACKETIZER_OK);
    // The two lead bytes stay, and the packet adds 5 + 34 = 39 after them.
    ASSERT_EQ(out.len, 2 + 39u);
    EXPECT_EQ(out[0], 0xEE);
    const auto opened = ground_peer::peer_open(kKey, Bytes(out.begin() + 2, out.end()));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->payload, payload);
}

struct ParseCase {
    const char* name;
    Bytes bytes;
    int want;
};

TEST_F(PacketizerTest, MalformedInputIsRefused) {
    enable();
    // An empty payload seals to 34 bytes, the smallest encrypted packet, so removing one byte
    // falls just under the limit.
    Bytes encrypted_33 = ground_peer::peer_seal(kKey, kSrc, kDst, 5, {});
    encrypted_33.pop_back();
    // 547 payload bytes: one more than the plaintext buffer holds.
    const Bytes too_big = ground_peer::peer_seal(kKey, kSrc, kDst, 5, pattern(547));
    // Each row passes the checks before the one it names: ten header bytes are enough for a header
    // but not for nonce and tag, and the oversized packet is properly sealed, so its size alone
    // refuses it. A plain header without payload is valid.
    const ParseCase cases[] = {
        {"empty", {}, PACKETIZER_TOO_SHORT_FOR_HEADER},
        {"nine bytes", Bytes(9, 0), PACKETIZER_TOO_SHORT_FOR_HEADER},
        {"encrypted, 33 bytes", encrypted_33, PACKETIZER_TOO_SHORT_FOR_CIPHER},
        {"encrypted, header only", ground_peer::peer_header(kSrc, kDst, 5, 1), PACKETIZER_TOO_SHORT_FOR_CIPHER},
        {"ciphertext over the plaintext buffer", too_big, PACKETIZER_TOO_BIG},
        {"plain, header only", ground_peer::peer_header(kSrc, kDst, 5, 0), PACKETIZER_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ORPacket packet;
        EXPECT_EQ(packetizer.parse(view(c.bytes), packet), c.want);
    }
}

// 546 bytes of ciphertext fill the plaintext buffer exactly.
TEST_F(PacketizerTest, CiphertextAsLargeAsThePlaintextBufferParses) {
    enable();
    const Bytes payload = pattern(546);
    ORPacket packet;
    // The sealed packet is a temporary that is gone after this statement. The payload can still be
    // read below because it was decrypted into `plaintext`.
    ASSERT_EQ(packetizer.parse(view(ground_peer::peer_seal(kKey, kSrc, kDst, 5, payload)), packet), PACKETIZER_OK);
    EXPECT_EQ(to_bytes(packet.payload), payload);
}

// `room` counts the free bytes behind the three that the output slice already holds.
struct FitCase {
    bool encrypt;
    size_t payload;
    size_t room;
    int want;
};

TEST_F(PacketizerTest, OutputRoomIsCheckedBeforeWriting) {
    // The limits are payload + 10 plain and payload + 34 encrypted: 10 bytes need 20 or 44, and
    // one byte less is refused.
    const FitCase cases[] = {
        {false, 512, 20, PACKETIZER_TOO_BIG},  {true, 512, 20, PACKETIZER_TOO_BIG},
        {false, 10, 19, PACKETIZER_TOO_BIG},   {false, 10, 20, PACKETIZER_OK},
        {true, 10, 43, PACKETIZER_TOO_BIG},    {true, 10, 44, PACKETIZER_OK},
        {true, 0, 33, PACKETIZER_TOO_BIG},     {true, 0, 34, PACKETIZER_OK},
        {false, 0, 9, PACKETIZER_TOO_BIG},     {false, 0, 0, PACKETIZER_TOO_BIG},
    };
    ASSERT_TRUE(packetizer.set_key(kKey.data()));
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.encrypt << " " << c.payload << " " << c.room);
        packetizer.set_encrypt(c.encrypt);
        std::array<uint8_t, 600> storage;
        storage.fill(0xAB);
        // Length 3 and capacity 3 + room. The array behind it is larger, so a write past the
        // capacity lands in the 0xAB fill and is noticed.
        Slice<uint8_t> slice{storage.data(), 3, 3 + c.room};
        const Bytes payload = pattern(c.payload);
        EXPECT_EQ(packetizer.serialize(packet_of(payload), slice), c.want);
        if (c.want != PACKETIZER_OK) {
            // A refusal must be complete: the length stays and no byte changes, neither before,
            // inside nor behind the free room.
            EXPECT_EQ(slice.len, 3u);
            for (uint8_t b : storage) {
                ASSERT_EQ(b, 0xAB);
            }
        } else {
            // Each accepted row has exactly the room it needs, so the slice ends up full.
            EXPECT_EQ(slice.len, 3 + c.room);
        }
    }
}

TEST_F(PacketizerTest, PacketMarkedEncryptedIsNotSerializedAgain) {
    // The mark is refused in both modes, so encrypted bytes are not sent out as a plain payload
    // either.
    for (bool encrypt : {false, true}) {
        packetizer.set_encrypt(encrypt);
        const Bytes payload = pattern(4);
        ORPacket packet = packet_of(payload);
        packet.encrypted = 1;
        out.clear();
        EXPECT_EQ(packetizer.serialize(packet, out), PACKETIZER_ALREADY_ENCRYPTED);
        EXPECT_EQ(out.len, 0u);
    }
}

// Without a key nothing goes out under the encrypted flag, and encrypted
// packets cannot be read.
TEST_F(PacketizerTest, NoKeyMeansCipherError) {
    packetizer.set_encrypt(true);
    EXPECT_FALSE(packetizer.has_key());
    out.clear();
    const Bytes payload = pattern(8);
    // Encryption switched on without a key fails instead of falling back to a plain packet, and
    // the output stays empty.
    EXPECT_EQ(packetizer.serialize(packet_of(payload), out), PACKETIZER_CIPHER_ERROR);
    EXPECT_EQ(out.len, 0u);

    ORPacket packet;
    EXPECT_EQ(packetizer.parse(view(ground_peer::peer_seal(kKey, kSrc, kDst, 5, payload)), packet), PACKETIZER_CIPHER_ERROR);

    EXPECT_FALSE(packetizer.set_key(nullptr));
    EXPECT_FALSE(packetizer.has_key());
}

// A new key replaces the old one: packets under the old key stop opening.
TEST_F(PacketizerTest, SetKeyReplacesTheKey) {
    enable(kKey);
    const Bytes payload = pattern(8);
    const Bytes old_wire = ground_peer::peer_seal(kKey, kSrc, kDst, 5, payload);
    // Only the key is replaced; encryption stays on from enable, and the packet serialized below
    // is already under the new key.
    ASSERT_TRUE(packetizer.set_key(kOtherKey.data()));
    ORPacket packet;
    EXPECT_EQ(packetizer.parse(view(old_wire), packet), PACKETIZER_CIPHER_ERROR);
    const auto opened = ground_peer::peer_open(kOtherKey, serialize(payload));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->payload, payload);
}

TEST(PacketizerFormatError, Texts) {
    // The codes are written as numbers to fix their values. Those just outside the known range, -7
    // and 1, share the text of -1.
    const std::pair<int, const char*> cases[] = {
        {0, "OK"},
        {-1, "Unknown error"},
        {-2, "Packet is too big"},
        {-3, "Packet is smaller than nonce and auth tag"},
        {-4, "AES-GCM function error"},
        {-5, "Input buffer is smaller than ORPacket header"},
        {-6, "Cannot serialize encrypted buffer"},
        {-7, "Unknown error"},
        {1, "Unknown error"},
    };
    for (const auto& [code, text] : cases) {
        EXPECT_STREQ(Packetizer::format_error(code), text) << code;
    }
}

}  // namespace
}  // namespace orvanta::ornet
