// Secret fields: the generated tables say where they lie, and zero_secrets
// clears them in place so that a payload keeps its size and still decodes.

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/msgcodec/test/schema_interpreter.h"
#include "orvanta/msgcodec/test/wire_bytes.h"
#include "orvanta/msgs/codec_secrets.h"
#include "orvanta/msgs/codec_test.h"

namespace {

namespace cs = orvanta::msgs::codec_secrets;
namespace ct = orvanta::msgs::codec_test;
using Bytes = std::vector<uint8_t>;
using Spans = std::vector<std::pair<uint32_t, uint32_t>>;

using msgcodec_testing::payload_of;

Spans spans_of(const msgcodec::Secrets* s) {
    Spans out;
    for (uint32_t i = 0; s != nullptr && i < s->span_count; ++i) {
        out.emplace_back(s->spans[i].offset, s->spans[i].length);
    }
    return out;
}

cs::credentials credentials(uint32_t user, uint8_t key_byte, uint8_t pin) {
    cs::credentials c;
    c.user = user;
    memset(c.key, key_byte, sizeof(c.key));
    c.pin = pin;
    return c;
}

cs::credentials without_secrets(cs::credentials c) {
    memset(c.key, 0, sizeof(c.key));
    c.pin = 0;
    return c;
}

// Zeroes the payload's secrets and reads it back.
template <typename T>
T zeroed(Bytes& payload, orvanta::Slice<uint8_t>& memory) {
    const size_t size = payload.size();
    EXPECT_TRUE(msgcodec::zero_secrets(T::METADATA, payload.data(), payload.size()));
    EXPECT_EQ(payload.size(), size);
    T back;
    EXPECT_TRUE(back.read_payload(payload.data(), payload.size(), memory));
    return back;
}

// ---------------------------------------------------------------------------
// The tables.

struct TableCase {
    const msgcodec::Metadata* metadata;
    const msgcodec::Secrets* secrets;  // as the type names it
    Spans spans;
    bool walks;
};

TEST(Secrets, TablesOfEveryPlacement) {
    const TableCase kCases[] = {
        {&cs::credentials::METADATA, cs::credentials::SECRETS, {{4, 16}, {20, 1}}, false},
        // Inside a nested message: shifted by what comes before it.
        {&cs::wrapped::METADATA, cs::wrapped::SECRETS, {{5, 16}, {21, 1}}, false},
        // Inside each element of a fixed array; the last one lies behind a
        // string of another group's message, so only the walk finds it.
        {&cs::holder::METADATA, cs::holder::SECRETS, {{5, 16}, {21, 1}, {26, 16}, {42, 1}}, true},
        // A string secret, and secrets in T[] elements: no fixed place.
        {&cs::login::METADATA, cs::login::SECRETS, {}, true},
        {&cs::keyring::METADATA, cs::keyring::SECRETS, {}, true},
        // A nested message with a string keeps the fixed place of the secret
        // in front of it; the second element of an array of them has none.
        {&cs::profile::METADATA, cs::profile::SECRETS, {{0, 4}}, false},
        {&cs::account::METADATA, cs::account::SECRETS, {{1, 4}}, false},
        {&cs::profiles::METADATA, cs::profiles::SECRETS, {{2, 4}}, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.metadata->name);
        ASSERT_NE(c.secrets, nullptr);
        EXPECT_EQ(c.metadata->secrets, c.secrets) << "reachable from the metadata record";
        EXPECT_EQ(spans_of(c.secrets), c.spans);
        EXPECT_EQ(c.secrets->zero_variable != nullptr, c.walks);
    }
    static_assert(cs::holder::HAS_SECRETS && cs::wrapped::HAS_SECRETS && !cs::plain::HAS_SECRETS);
    EXPECT_EQ(cs::plain::SECRETS, nullptr);
    EXPECT_EQ(cs::plain::METADATA.secrets, nullptr);
    EXPECT_EQ(ct::route::METADATA.secrets, nullptr);
    // The mark stays out of the schema text.
    EXPECT_STREQ(cs::credentials::METADATA.schema, "uint32_t user;uint8_t[16] key;uint8_t pin;");
    EXPECT_STREQ(cs::login::METADATA.schema, "string url;string password;string comment;");
}

TEST(Secrets, MarkedTypesRoundTrip) {
    msgcodec_testing::check_round_trips(cs::all_messages{}, 3);
}

// ---------------------------------------------------------------------------
// Zeroing.

TEST(ZeroSecrets, FixedOffsetsClearOnlyTheSecrets) {
    cs::wrapped w;
    w.flags = 0x5A;
    w.inner = credentials(0x01020304, 0xEE, 7);
    Bytes payload = payload_of(w);
    Bytes want = payload;
    memset(want.data() + 5, 0, 17);

    orvanta::SliceAlloc<uint8_t, 64> memory;
    const cs::wrapped back = zeroed<cs::wrapped>(payload, memory);
    EXPECT_EQ(payload, want);
    EXPECT_EQ(back.flags, 0x5A);
    EXPECT_TRUE(back.inner == without_secrets(w.inner));
}

TEST(ZeroSecrets, StringSecretKeepsItsCount) {
    cs::login m;
    m.url = "https://files.example/up";
    m.password = "hunter2";
    m.comment = "nightly";
    Bytes payload = payload_of(m);

    orvanta::SliceAlloc<uint8_t, 128> memory;
    const cs::login back = zeroed<cs::login>(payload, memory);
    EXPECT_EQ(back.url, m.url);
    EXPECT_EQ(back.password, std::string_view("\0\0\0\0\0\0\0", 7));
    EXPECT_EQ(back.comment, m.comment);
}

TEST(ZeroSecrets, SecretsBehindVariableFieldsAndInArrayElements) {
    cs::holder h;
    h.count = 2;
    h.pair[0] = credentials(1, 0x11, 1);
    h.pair[1] = credentials(2, 0x22, 2);
    h.tag.kind = 9;
    h.tag.text = "lab";
    h.last = credentials(3, 0x33, 3);
    Bytes payload = payload_of(h);
    orvanta::SliceAlloc<uint8_t, 256> memory;
    const cs::holder back = zeroed<cs::holder>(payload, memory);
    EXPECT_EQ(back.count, 2);
    EXPECT_TRUE(back.pair[0] == without_secrets(h.pair[0]));
    EXPECT_TRUE(back.pair[1] == without_secrets(h.pair[1]));
    EXPECT_TRUE(back.tag == h.tag);
    EXPECT_TRUE(back.last == without_secrets(h.last));

    const int32_t pins[] = {1234, -1, 77};
    cs::login logins[2];
    logins[0].url = "a";
    logins[0].password = "pw";
    logins[1].password = "other secret";
    logins[1].comment = "c";
    cs::keyring k;
    k.pins = {pins, 3};
    k.logins = {logins, 2};
    payload = payload_of(k);
    const cs::keyring kb = zeroed<cs::keyring>(payload, memory);
    ASSERT_EQ(kb.pins.size(), 3u);
    ASSERT_EQ(kb.logins.size(), 2u);
    for (int32_t pin : kb.pins) {
        EXPECT_EQ(pin, 0);
    }
    EXPECT_EQ(kb.logins[0].url, "a");
    EXPECT_EQ(kb.logins[0].password, std::string_view("\0\0", 2));
    EXPECT_EQ(kb.logins[1].password, std::string(12, '\0'));
    EXPECT_EQ(kb.logins[1].comment, "c");
}

TEST(ZeroSecrets, SecretsOfNestedVariableMessages) {
    cs::profiles m;
    m.count = 0xBEEF;
    m.pair[0].token = 0x11111111;
    m.pair[0].name = "first";
    m.pair[1].token = 0x22222222;
    m.pair[1].name = "second";
    m.single.token = 0x33333333;
    m.single.name = "third";
    Bytes payload = payload_of(m);
    orvanta::SliceAlloc<uint8_t, 128> memory;
    const cs::profiles back = zeroed<cs::profiles>(payload, memory);
    EXPECT_EQ(back.count, 0xBEEF);
    for (const cs::profile* p : {&back.pair[0], &back.pair[1], &back.single}) {
        EXPECT_EQ(p->token, 0u);
    }
    EXPECT_EQ(back.pair[0].name, "first");
    EXPECT_EQ(back.pair[1].name, "second");
    EXPECT_EQ(back.single.name, "third");

    cs::account a;
    a.kind = 3;
    a.owner.token = 0xFFFFFFFF;
    a.owner.name = "name";
    payload = payload_of(a);
    const cs::account ab = zeroed<cs::account>(payload, memory);
    EXPECT_EQ(ab.kind, 3);
    EXPECT_EQ(ab.owner.token, 0u);
    EXPECT_EQ(ab.owner.name, "name");
}

TEST(ZeroSecrets, TypesWithoutSecretsAreLeftAlone) {
    ct::text t;
    t.text = "not a secret";
    Bytes payload = payload_of(t);
    const Bytes before = payload;
    EXPECT_TRUE(msgcodec::zero_secrets(ct::text::METADATA, payload.data(), payload.size()));
    EXPECT_EQ(payload, before);
    // Even a payload that does not read: there is nothing to find in it.
    EXPECT_TRUE(msgcodec::zero_secrets(ct::text::METADATA, payload.data(), 2));
    EXPECT_EQ(payload, before);
}

// A payload that ends before its secrets, or whose counts run past its end,
// is cleared whole: what cannot be read is never written out with a secret.
TEST(ZeroSecrets, UnreadablePayloadsAreClearedWhole) {
    struct Case {
        const char* what;
        const msgcodec::Metadata* metadata;
        Bytes payload;
    };
    Bytes login_overrun = payload_of(cs::login{});
    login_overrun[4] = 200;  // the password's count runs past the end
    Bytes holder_cut = payload_of(cs::holder{});
    holder_cut.resize(holder_cut.size() - 1);
    const Case kCases[] = {
        {"fixed secrets cut", &cs::credentials::METADATA, Bytes(20, 0x44)},
        {"count past the end", &cs::login::METADATA, login_overrun},
        {"last element cut", &cs::holder::METADATA, holder_cut},
        {"count of a T[] the rest cannot hold", &cs::keyring::METADATA, {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Bytes payload = c.payload;
        for (auto& b : payload) {
            b |= 0x80;
        }
        EXPECT_FALSE(msgcodec::zero_secrets(*c.metadata, payload.data(), payload.size()));
        EXPECT_EQ(payload, Bytes(payload.size(), 0));
    }
}

// Random payloads of every secret-holding type, whole and damaged, in exact
// heap blocks: under AddressSanitizer the walk never touches a byte outside
// them, a zeroed payload only loses bytes to zeros and decodes as before, and
// one whose secrets cannot be found ends up all zero.
TEST(ZeroSecrets, RandomAndDamagedPayloads) {
    const msgcodec::Metadata* kTypes[] = {&cs::credentials::METADATA, &cs::login::METADATA, &cs::holder::METADATA,
                                          &cs::keyring::METADATA, &cs::wrapped::METADATA, &cs::account::METADATA,
                                          &cs::profiles::METADATA};
    std::mt19937 rng(5);
    for (const msgcodec::Metadata* meta : kTypes) {
        SCOPED_TRACE(meta->name);
        for (int round = 0; round < 300; ++round) {
            Bytes payload;
            msgcodec_testing::random_payload(*meta, rng, payload, 3);
            if (round % 2 == 1 && !payload.empty()) {
                if (rng() % 2 == 0) {
                    payload.resize(rng() % payload.size());
                } else {
                    payload[rng() % payload.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
                }
            }
            std::unique_ptr<uint8_t[]> exact(new uint8_t[payload.size() + 1]);
            memcpy(exact.get(), payload.data(), payload.size());
            const bool reads = msgcodec_testing::decode(*meta, payload.data(), payload.size()).has_value();
            const bool zeroed = msgcodec::zero_secrets(*meta, exact.get(), payload.size());
            const Bytes after(exact.get(), exact.get() + payload.size());
            if (!zeroed) {
                EXPECT_FALSE(reads);
                EXPECT_EQ(after, Bytes(payload.size(), 0));
                continue;
            }
            for (size_t i = 0; i < after.size(); ++i) {
                ASSERT_TRUE(after[i] == payload[i] || after[i] == 0) << "byte " << i;
            }
            EXPECT_EQ(msgcodec_testing::decode(*meta, after.data(), after.size()),
                      msgcodec_testing::decode(*meta, payload.data(), payload.size()));
        }
    }
}

}  // namespace
