// The remote parameters handler on the process's real parameter list: listing
// pages and set requests written from the wire layout, replies read back the
// same way.

#include "orvanta/remote_parameters/parameters_handler.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/file/test/counting_storage.h"
#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/remote_parameters/test/parameter_records.h"
#include "orvanta/topics/subscription.h"
#include "support/capture_stdout.h"

namespace orvanta::ornet {
namespace {

using namespace test;

// The ids are written out as numbers, as they stand on the wire, so a changed id in the message
// definitions makes these tests fail. 18 goes both ways: here it is a set from the ground, and
// read_listing expects it as the id of a listing's reply.
constexpr uint8_t kListId = 16;
constexpr uint8_t kSetId = 18;
// What the bridge's guarantor leaves for a response record.
constexpr size_t kReplyRoom = 507;

// The tests take this before and after a request: one more means a single announcement of changed
// parameters, and an equal value means none. The revision is read under the topic's mutex.
uint64_t update_revision() {
    auto* topic = topics::parameters_update();
    std::lock_guard<Mutex> lock(topic->mutex);
    return topic->get_last_revision();
}

using orvanta::test::capture_stdout;

// Each test gets fresh parameters, a fresh bridge and a fresh handler, but the parameter list is
// the process's own. The parameters enter that list by being constructed, so any test that adds
// more changes the totals and pages a listing shows.
class ParametersHandlerTest : public ::testing::Test {
protected:
    // The members are already constructed when this runs. Another parameter left in the list would
    // shift the offsets and the total count that the tests expect, and a failed assertion here
    // keeps the test body from running.
    void SetUp() override { ASSERT_EQ(parameter_list()->size(), 3u) << "only this test's parameters are listed"; }

    // The reply, or nothing when the handler left the request unanswered.
    std::optional<Bytes> request(uint8_t id, const Bytes& payload, size_t room = kReplyRoom) {
        // One byte more than the handler is told of, filled with a marker: if it changes, the
        // handler wrote beyond the room it was given. It is checked for answered and unanswered
        // requests alike.
        Bytes storage(room + 1, 0xEE);
        Slice<uint8_t> reply{storage.data(), 0, room};
        const ::msgcodec::MessageInfo info{static_cast<uint32_t>(payload.size()), id, payload.data()};
        if (!handler.handle_ornet_request(0x00C0FFEE, info, reply)) {
            EXPECT_EQ(storage[room], 0xEE);
            return std::nullopt;
        }
        EXPECT_EQ(storage[room], 0xEE) << "wrote past the reply buffer";
        // Only the bytes the handler counted in the slice are the reply; the markers behind them
        // are dropped.
        return Bytes(storage.begin(), storage.begin() + static_cast<long>(reply.len));
    }

    // The set request's ack, with what was printed meanwhile in `out`.
    std::optional<uint8_t> set(const std::vector<Bytes>& entries, std::string* out = nullptr) {
        std::optional<Bytes> reply;
        const std::string printed = capture_stdout([&] { reply = request(kSetId, set_payload(entries)); });
        if (out != nullptr) {
            *out = printed;
        }
        // An unanswered request and a reply that is not exactly one ack record both come back
        // empty, so comparing the result with 0 or 1 also checks that a well-formed ack came.
        return reply ? read_ack(*reply) : std::nullopt;
    }

    // The order of declaration is the order of the listing: RP_INT is at offs 0, RP_FLOAT at 1 and
    // RP_DOUBLE at 2. Their entries take 9+6+4 = 19, 9+8+4 = 21 and 9+9+8 = 26 bytes, 66 together,
    // which the size checks below rely on.
    Parameter<int32_t> rp_int{"RP_INT", 5};
    Parameter<float> rp_float{"RP_FLOAT", 1.5f};
    Parameter<double> rp_double{"RP_DOUBLE", 2.25};
    ORNetBridge bridge{nullptr};
    // Declared after the bridge because it keeps a reference to it: members are destroyed in
    // reverse order, so the handler goes first.
    ParametersHandler handler{bridge};
};

TEST_F(ParametersHandlerTest, ListingPages) {
    struct Case {
        uint16_t offs;
        uint16_t count;
        std::vector<std::string> names;
    };
    // A count of 0 at a valid offs is still answered, with an empty page. 2 + 65535 is 65537,
    // which would wrap to 1 in 16 bits and list nothing; the handler adds in size_t, so RP_DOUBLE
    // is listed.
    const Case cases[] = {
        {0, 3, {"RP_INT", "RP_FLOAT", "RP_DOUBLE"}},
        {0, 100, {"RP_INT", "RP_FLOAT", "RP_DOUBLE"}},
        {1, 1, {"RP_FLOAT"}},
        {2, 65535, {"RP_DOUBLE"}},
        {0, 0, {}},
        {2, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offs << "+" << c.count);
        const auto reply = request(kListId, list_payload(c.offs, c.count));
        ASSERT_TRUE(reply.has_value());
        const auto listing = read_listing(*reply);
        ASSERT_TRUE(listing.has_value());
        EXPECT_EQ(listing->offs, c.offs);
        EXPECT_EQ(listing->total_count, 3);
        std::vector<std::string> names;
        for (const ListedEntry& e : listing->entries) {
            names.push_back(e.name);
        }
        EXPECT_EQ(names, c.names);
    }
}

TEST_F(ParametersHandlerTest, ListedEntriesCarryTypeAndValueBytes) {
    // Set after the parameter was constructed, so the listing must show the present value and not
    // the initial 5.
    rp_int.set(-7);
    const auto listing = read_listing(*request(kListId, list_payload(0, 3)));
    ASSERT_TRUE(listing.has_value());
    ASSERT_EQ(listing->entries.size(), 3u);
    EXPECT_EQ(listing->entries[0].type, 0);
    EXPECT_EQ(listing->entries[0].value, value_bytes<int32_t>(-7));
    EXPECT_EQ(listing->entries[1].type, 1);
    EXPECT_EQ(listing->entries[1].value, value_bytes<float>(1.5f));
    EXPECT_EQ(listing->entries[2].type, 2);
    EXPECT_EQ(listing->entries[2].value, value_bytes<double>(2.25));
    // 9 bytes per entry plus name and value.
    EXPECT_EQ(listing->params_size, (9u + 6 + 4) + (9 + 8 + 4) + (9 + 9 + 8));
}

TEST_F(ParametersHandlerTest, RequestsLeftUnanswered) {
    struct Case {
        const char* what;
        uint8_t id;
        Bytes payload;
        size_t room;
    };
    // The full listing needs 13 bytes before its entries (id, size, offs, total_count, params
    // count) and 66 for them, 79 in all, so a room of 78 is one too few. An ack takes 6 bytes, so
    // a room of 5 cannot hold it; that set is otherwise valid and would make RP_INT 1 if the room
    // were checked only after applying.
    const Case cases[] = {
        {"offs equal to the number of parameters", kListId, list_payload(3, 1), kReplyRoom},
        {"offs beyond the list", kListId, list_payload(300, 1), kReplyRoom},
        {"listing shorter than 4 bytes", kListId, Bytes{0, 0, 1}, kReplyRoom},
        {"listing reply that does not fit", kListId, list_payload(0, 3), 13 + 19 + 21 + 25},
        {"set shorter than 8 bytes", kSetId, Bytes{0, 0, 0, 0, 0, 0, 0}, kReplyRoom},
        {"set with more params than the buffer", kSetId, [] {
             // The payload really carries the 485 bytes it claims. It is refused because it
             // exceeds the 484-byte buffer; a claim within the buffer but beyond the payload is
             // instead answered with error 1.
             Bytes b = set_payload({});
             b[4] = 0xE5;  // 485 bytes claimed
             b[5] = 0x01;
             b.resize(8 + 485, 0);
             return b;
         }(), kReplyRoom},
        {"set whose ack does not fit", kSetId, set_payload({int_entry("RP_INT", 1)}), 5},
        {"another id", 19, Bytes{0}, kReplyRoom},
    };
    // Leaving a request unanswered must also leave the node as it was: no announcement and no
    // changed value, since the ground may send it again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t before = update_revision();
        EXPECT_FALSE(request(c.id, c.payload, c.room).has_value());
        EXPECT_EQ(update_revision(), before);
        EXPECT_EQ(rp_int.get(), 5);
    }
    // One byte more room and the listing fits.
    EXPECT_TRUE(request(kListId, list_payload(0, 3), 13 + 19 + 21 + 26).has_value());
}

TEST_F(ParametersHandlerTest, ALongListComesInPagesThatFillTheBuffer) {
    // 31-character names: 44 bytes per int32 entry, so 11 of them make
    // exactly the 484 bytes of a page.
    std::vector<std::unique_ptr<ParameterFormatted<int32_t>>> many;
    // Held by pointer so that the parameters stay at one address while the vector grows: the list
    // refers to them by address. The 27 characters before the four digits make names of 31, the
    // longest that can be set by name.
    for (int i = 0; i < 20; ++i) {
        many.push_back(std::make_unique<ParameterFormatted<int32_t>>("RP_A_RATHER_LONG_NAME_FOR_P%04d", i, i));
    }
    struct Case {
        uint16_t offs;
        size_t entries;
        size_t bytes;
        const char* first;
        const char* last;
    };
    // From offs 0 the three short entries and nine long ones take 66 + 396 = 462 bytes; a tenth
    // long one would make 506, over 484, so the page ends at P0008. From offs 3, eleven entries
    // fill the page to the last byte. The next page starts at 3 + 11 = 14 and holds the remaining
    // 9 of the 23.
    const Case cases[] = {
        {0, 12, 66 + 9 * 44, "RP_INT", "RP_A_RATHER_LONG_NAME_FOR_P0008"},
        {3, 11, 484, "RP_A_RATHER_LONG_NAME_FOR_P0000", "RP_A_RATHER_LONG_NAME_FOR_P0010"},
        {14, 9, 9 * 44, "RP_A_RATHER_LONG_NAME_FOR_P0011", "RP_A_RATHER_LONG_NAME_FOR_P0019"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offs);
        const auto listing = read_listing(*request(kListId, list_payload(c.offs, 100)));
        ASSERT_TRUE(listing.has_value());
        EXPECT_EQ(listing->total_count, 23);
        EXPECT_EQ(listing->params_size, c.bytes);
        ASSERT_EQ(listing->entries.size(), c.entries);
        EXPECT_EQ(listing->entries.front().name, c.first);
        EXPECT_EQ(listing->entries.back().name, c.last);
        // Skips the 27 fixed characters to reach the digits, which are also the parameter's value:
        // "0008" is read in base 10 and gives 8.
        EXPECT_EQ(listing->entries.back().value, value_bytes<int32_t>(std::stoi(c.last + 27)));
    }
}

TEST_F(ParametersHandlerTest, SetsEveryTypeAndAnnouncesOnce) {
    Subscription<Topic<msgs::autopilot::parameters_update, 1, 0>> announcements(topics::parameters_update());
    msgs::autopilot::parameters_update got;
    announcements.update(got);  // whatever came before

    std::string out;
    const uint64_t before = update_revision();
    EXPECT_EQ(set({int_entry("RP_INT", -42), float_entry("RP_FLOAT", 0.25f), double_entry("RP_DOUBLE", -3.5)}, &out),
              0);
    EXPECT_EQ(rp_int.get(), -42);
    EXPECT_EQ(rp_float.get(), 0.25f);
    EXPECT_EQ(rp_double.get(), -3.5);
    EXPECT_TRUE(rp_int.changed && rp_float.changed && rp_double.changed);
    // The lines follow the order of the entries. Their prefix is the name of the parameter list,
    // while the handler's complaints start with parameters_handler.
    EXPECT_EQ(out,
              "parameters: set: RP_INT = -42\n"
              "parameters: set: RP_FLOAT = 0.250000\n"
              "parameters: set: RP_DOUBLE = -3.500000\n");
    // Three values changed but one announcement: the handler notifies after the whole set is
    // applied, not for each entry.
    EXPECT_EQ(update_revision(), before + 1);
    ASSERT_TRUE(announcements.update(got));
    EXPECT_EQ(got.saved, 0);
}

// A handler that saves before it answers: a set saved is acknowledged and
// announced; a set that cannot be saved is undone, value and changed flag,
// refused with error 1 and not announced, so that the ground never believes
// in a value that a restart would lose. Without a storage nothing is saved.
TEST_F(ParametersHandlerTest, SavedBeforeItIsAnsweredOrUndone) {
    handler.save_before_answering(true);
    // Marked as changed before the set, unlike RP_INT, so undoing must put the old flag back and
    // not just clear it.
    rp_float.changed = true;
    struct Case {
        const char* what;
        bool with_storage;
        int save_result;
        uint8_t ack;
        std::string out;
    };
    // Undoing goes from the last change to the first, so RP_FLOAT is printed before RP_INT the
    // second time. The last case keeps the failing result to show that it plays no part when the
    // list has no storage.
    const Case kCases[] = {
        {"saved", true, 0, 0, "parameters: set: RP_INT = 9\nparameters: set: RP_FLOAT = 0.500000\n"},
        {"not saved", true, -1, 1,
         "parameters: set: RP_INT = 9\nparameters: set: RP_FLOAT = 0.500000\n"
         "parameters: set: RP_FLOAT = 1.500000\nparameters: set: RP_INT = 5\n"
         "parameters_handler: error saving parameters: the set is undone\n"},
        {"no storage", false, -1, 0, "parameters: set: RP_INT = 9\nparameters: set: RP_FLOAT = 0.500000\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // The handler and parameters live through all the cases, so the values an earlier case set
        // are put back first.
        rp_int.set(5);
        rp_int.changed = false;
        rp_float.set(1.5f);
        orvanta::test::CountingStorage storage(nullptr, c.save_result);
        parameter_list()->set_storage(c.with_storage ? &storage : nullptr);
        const uint64_t before = update_revision();
        std::string out;
        EXPECT_EQ(set({int_entry("RP_INT", 9), float_entry("RP_FLOAT", 0.5f)}, &out), c.ack);
        // The storage is local to this pass of the loop and the list outlives it, so it is
        // detached before it is destroyed.
        parameter_list()->set_storage(nullptr);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(storage.saves(), c.with_storage ? 1 : 0);
        EXPECT_EQ(rp_int.get(), c.ack == 0 ? 9 : 5);
        EXPECT_EQ(rp_float.get(), c.ack == 0 ? 0.5f : 1.5f);
        EXPECT_EQ(rp_int.changed, c.ack == 0);
        EXPECT_TRUE(rp_float.changed);
        EXPECT_EQ(update_revision(), before + (c.ack == 0 ? 1 : 0));
    }
}

// With no entries the checks have nothing to reject, so the set counts as applied: it is
// acknowledged and announced although no value changed.
TEST_F(ParametersHandlerTest, AnEmptySetSucceedsAndAnnounces) {
    const uint64_t before = update_revision();
    std::string out;
    EXPECT_EQ(set({}, &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(update_revision(), before + 1);
}

TEST_F(ParametersHandlerTest, AFaultySetChangesNothing) {
    // The two sides of the name limit: a 32-byte buffer holds 31 characters and the NUL. 32
    // characters are refused for their length, while 31 get as far as the lookup and are not
    // found.
    const std::string name32(32, 'N');
    const std::string name31(31, 'N');
    struct Case {
        const char* what;
        std::vector<Bytes> entries;
        std::string line;
    };
    // Many cases put a valid RP_INT = 9 before the fault, so a handler that applied entries while
    // checking them would leave 9 behind. The string with the NUL needs its explicit length of 8;
    // its name is treated as empty, so it neither matches RP_INT nor shows in the message. The
    // entry cut short claims a 6-byte name with 2 bytes left, and the next one a value of 8 bytes
    // with 4 left.
    const Case cases[] = {
        {"int32 parameter given a float", {float_entry("RP_INT", 1.0f)}, "parameter type mismatch: RP_INT"},
        {"double parameter given 4 bytes", {entry(2, "RP_DOUBLE", value_bytes<float>(1.0f))},
         "parameter type mismatch: RP_DOUBLE"},
        {"float parameter given 8 bytes", {entry(1, "RP_FLOAT", value_bytes<double>(1.0))},
         "parameter type mismatch: RP_FLOAT"},
        {"unknown type", {entry(3, "RP_INT", value_bytes<int32_t>(1))}, "parameter type mismatch: RP_INT"},
        {"second entry names no parameter", {int_entry("RP_INT", 9), int_entry("NOPE", 1)},
         "parameter not found: NOPE"},
        {"third entry mistyped", {int_entry("RP_INT", 9), double_entry("RP_DOUBLE", 8), int_entry("RP_FLOAT", 1)},
         "parameter type mismatch: RP_FLOAT"},
        {"32-character name", {int_entry("RP_INT", 9), int_entry(name32, 1)}, "parameter name is too long"},
        {"31-character name of no parameter", {int_entry(name31, 1)},
         "parameter not found: " + name31},
        {"case differs", {int_entry("rp_int", 1)}, "parameter not found: rp_int"},
        {"name with a NUL inside", {int_entry(std::string("RP_INT\0X", 8), 1)}, "parameter not found: "},
        {"last entry cut short", {int_entry("RP_INT", 9), Bytes{0, 6, 0, 0, 0, 'R', 'P'}}, "parameter parse error"},
        {"value length past the end", {int_entry("RP_INT", 9), Bytes{0, 0, 0, 0, 0, 8, 0, 0, 0, 1, 2, 3, 4}},
         "parameter parse error"},
        {"a stray byte after the entries", {int_entry("RP_INT", 9), Bytes{0}}, "parameter parse error"},
        // Hundreds of digits in the parameters file, where a line holds 64
        // bytes: saving would fail from then on.
        {"double too long for the file", {int_entry("RP_INT", 9), double_entry("RP_DOUBLE", 1e300)},
         "parameter value too long for the parameters file: RP_DOUBLE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        const uint64_t before = update_revision();
        EXPECT_EQ(set(c.entries, &out), 1);
        EXPECT_EQ(out, "parameters_handler: " + c.line + "\n");
        EXPECT_EQ(rp_int.get(), 5);
        EXPECT_EQ(rp_float.get(), 1.5f);
        EXPECT_EQ(rp_double.get(), 2.25);
        EXPECT_FALSE(rp_int.changed || rp_float.changed || rp_double.changed);
        EXPECT_EQ(update_revision(), before) << "nothing is announced";
    }
}

// "RP_DOUBLE\t2\t", 43 digits and ".000000", the line feed and the NUL make
// the file's 64 bytes.
TEST_F(ParametersHandlerTest, ADoubleIsTakenWhileItsFileLineFits) {
    std::string out;
    EXPECT_EQ(set({double_entry("RP_DOUBLE", 1e42)}, &out), 0) << out;
    EXPECT_EQ(rp_double.get(), 1e42);
    EXPECT_EQ(set({double_entry("RP_DOUBLE", -1e42)}, &out), 1);
    EXPECT_EQ(rp_double.get(), 1e42);
}

TEST_F(ParametersHandlerTest, ACountBeyondThePayloadIsAParseErrorAndReadsNothingPastIt) {
    Bytes payload = set_payload({int_entry("RP_INT", 9)});
    // The low byte of the params count goes from 19 to 29. That is still below the buffer's 484,
    // so the request is answered with error 1 and not left unanswered.
    payload[4] = static_cast<uint8_t>(payload[4] + 10);  // claims 10 bytes more than it holds
    // The request sits at the end of its own allocation, so a read past it
    // is caught by the address sanitizer.
    auto exact = std::make_unique<uint8_t[]>(payload.size());
    memcpy(exact.get(), payload.data(), payload.size());

    SliceAlloc<uint8_t, kReplyRoom> reply;
    const ::msgcodec::MessageInfo info{static_cast<uint32_t>(payload.size()), kSetId, exact.get()};
    std::string out;
    bool answered = false;
    out = capture_stdout([&] { answered = handler.handle_ornet_request(0, info, reply); });
    ASSERT_TRUE(answered);
    EXPECT_EQ(read_ack(Bytes(reply.begin(), reply.end())), 1);
    EXPECT_EQ(out, "parameters_handler: parameter parse error\n");
    EXPECT_EQ(rp_int.get(), 5);
}

// Entries are applied in order, so the later one wins. Each application remembers the value before
// it, here 5 and then 1, which is why undoing must run backwards to end at 5.
TEST_F(ParametersHandlerTest, TheSameParameterTwiceTakesTheLastValue) {
    EXPECT_EQ(set({int_entry("RP_INT", 1), int_entry("RP_INT", 2)}), 0);
    EXPECT_EQ(rp_int.get(), 2);
}

// A set request that comes behind a newer one of the ground's (its sends came
// late: the bridge's request order lets it through within its window) and
// sets a parameter the newer one set is not applied, whole: the newer value
// stands, and the ground hears error 1 with a line. One that sets only other
// parameters is applied.
TEST_F(ParametersHandlerTest, ASetBehindANewerSetOfItsParameterIsNotApplied) {
    guarantor::test::SenderLog replies;
    bridge.get_guarantor().sender = &replies;
    // Sends a set through the bridge's guarantor with a chosen sequence number, since calling the
    // handler directly would bypass the request order. The printed lines are gathered in `out`
    // over all calls.
    auto set_as = [&](uint32_t seq, const std::vector<Bytes>& entries, std::string& out) -> std::optional<uint8_t> {
        const Bytes request = guarantor::test::record(seq, guarantor::RECORD_REQUEST, kSetId, set_payload(entries));
        replies.sent.clear();
        out += capture_stdout([&] {
            (void)bridge.get_guarantor().handle_frame(0x00C0FFEE, 5, guarantor::test::view(request));
        });
        if (replies.sent.size() != 1) {
            return std::nullopt;
        }
        // The answer travels in a guarantor record; without that header the 6 bytes of the ack
        // remain.
        const Bytes& answer = replies.sent[0].bytes;
        return read_ack(Bytes(answer.begin() + guarantor::HEADER_SIZE, answer.end()));
    };
    std::string out;
    EXPECT_EQ(set_as(11, {int_entry("RP_INT", 11)}, out), 0);
    // Request 10 is older than 11, which set RP_INT. Its RP_FLOAT entry comes first and would be
    // acceptable alone, but one superseded entry stops the whole set before anything is applied.
    EXPECT_EQ(set_as(10, {float_entry("RP_FLOAT", 10.0f), int_entry("RP_INT", 10)}, out), 1);
    EXPECT_EQ(rp_int.get(), 11);
    EXPECT_EQ(rp_float.get(), 1.5f) << "applied whole or not at all";
    // Request 9 is the oldest, yet it is applied: request 10 named RP_FLOAT but was refused, and
    // only applied sets are noted as a parameter's last.
    EXPECT_EQ(set_as(9, {float_entry("RP_FLOAT", 9.0f)}, out), 0);
    EXPECT_EQ(rp_float.get(), 9.0f);
    EXPECT_NE(out.find("parameters_handler: parameter set not applied: a newer set of the ground set RP_INT\n"),
              std::string::npos)
        << out;
}

// The bytes are compared, not the printed text, so the double must come back exactly as it was
// sent.
TEST_F(ParametersHandlerTest, ASetValueIsListedBack) {
    ASSERT_EQ(set({double_entry("RP_DOUBLE", 1e-3)}), 0);
    const auto listing = read_listing(*request(kListId, list_payload(2, 1)));
    ASSERT_TRUE(listing.has_value());
    ASSERT_EQ(listing->entries.size(), 1u);
    EXPECT_EQ(listing->entries[0].value, value_bytes<double>(1e-3));
}

}  // namespace
}  // namespace orvanta::ornet
