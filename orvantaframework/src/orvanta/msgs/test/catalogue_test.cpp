// Checks over the whole catalogue: every group and its count, round trips and
// the schema interpreter over every type, names that repeat across groups,
// the secret fields, and the listing program's table.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/msgcodec/test/schema_interpreter.h"
#include "orvanta/msgs/all_groups.h"
#include "orvanta/msgs/tools/catalogue_listing.h"

namespace {

namespace msgs = orvanta::msgs;
using msgcodec_testing::SchemaField;
using Bytes = std::vector<uint8_t>;

// A message's metadata carries its name but not its group, and names repeat across groups, so the
// two travel together here. Both pointers refer to the catalogue's own tables and own nothing.
struct Entry {
    const char* group;
    const msgcodec::MessageType* type;
};

// Flattens ALL_GROUPS in group order and then table order. The entries hold addresses of the table
// elements themselves, so comparing type or metadata pointers later compares identities and not
// copies.
std::vector<Entry> every_message() {
    std::vector<Entry> out;
    for (const msgs::GroupTable& g : msgs::ALL_GROUPS) {
        for (size_t i = 0; i < g.count; ++i) {
            out.push_back({g.name, &g.types[i]});
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Groups and types.

TEST(Catalogue, EveryGroupWithItsCount) {
    // The map is compared as a whole, so a group that is added, dropped, renamed or resized fails
    // the test. Adding a message means changing its group's count here, the total below and the
    // row count in the listing test.
    const std::map<std::string, size_t> kCounts = {
        {"autopilot", 51}, {"batmon", 7}, {"bootloader", 8}, {"charger", 5}, {"firmware_configurator", 5},
        {"lidar", 5},      {"mission", 3}, {"motoctl", 8},   {"nestbay", 5}, {"ornet", 58},
        {"powerconn", 2},  {"video", 15},  {"vorlan", 26},
    };
    std::map<std::string, size_t> counts;
    for (const msgs::GroupTable& g : msgs::ALL_GROUPS) {
        counts[g.name] = g.count;
    }
    EXPECT_EQ(counts, kCounts);
    // The thirteen counts add up to 198. Two tables sharing a group name would overwrite each
    // other in the map, but both would still be counted here.
    EXPECT_EQ(every_message().size(), 198u);
}

// The argument serves only to deduce the pack; its value is never used.
template <typename... Types>
size_t list_size(msgcodec::TypeList<Types...>) {
    return sizeof...(Types);
}

// Walks the compile-time list of type lists and the run-time table side by side. The comma fold
// runs its lambdas from left to right, so g names the same position in both; all_groups and
// ALL_GROUPS must therefore keep the same group order, with no more lists than table entries.
template <typename... Lists>
void round_trip_groups(msgcodec::TypeList<Lists...>) {
    size_t g = 0;
    (
        [&] {
            // The trace lives until the lambda returns, so a failure is reported under its own
            // group and not under all the earlier ones as well.
            SCOPED_TRACE(msgs::ALL_GROUPS[g].name);
            EXPECT_EQ(list_size(Lists{}), msgs::ALL_GROUPS[g].count) << "type list and table agree";
            // Passing 100 + g gives each group its own number, the same on every run: 100 for the
            // first group, 112 for the thirteenth.
            msgcodec_testing::check_round_trips(Lists{}, static_cast<uint32_t>(100 + g));
            ++g;
        }(),
        ...);
}

TEST(Catalogue, EveryTypeRoundTrips) {
    round_trip_groups(msgs::all_groups{});
}

// Whether the interpreter finds a string or T[] at any depth.
bool interpreter_fixed(const msgcodec::Metadata& meta) {
    // Recursion follows the nested metadata, so one string deep inside makes all the enclosing
    // messages variable. Fixed arrays such as uint8_t[16] do not, and a message without fields
    // counts as fixed because the loop finds nothing against it.
    for (const auto& f : msgcodec_testing::fields_of(meta)) {
        if (f.count == SchemaField::Count::DYNAMIC || f.type == "string" ||
            (f.nested != nullptr && !interpreter_fixed(*f.nested))) {
            return false;
        }
    }
    return true;
}

// The metadata alone tells the interpreter every payload size and which types
// are nested: the generated tables must agree with it, and every nested type
// must be a message of the catalogue.
TEST(Catalogue, SchemasReadByTheInterpreter) {
    std::set<const msgcodec::Metadata*> listed;
    // The records of all groups are gathered before any schema is checked, since a message may
    // nest a type from another group: the charger's battery_all_info holds three batmon messages.
    for (const Entry& e : every_message()) {
        listed.insert(e.type->metadata);
    }
    for (const msgs::GroupTable& g : msgs::ALL_GROUPS) {
        // Both sets start afresh for each group: a name or id has to be unique within its group,
        // while other groups are free to use it again.
        std::set<std::string> names;
        std::set<int> ids;
        for (size_t i = 0; i < g.count; ++i) {
            const msgcodec::MessageType& t = g.types[i];
            SCOPED_TRACE(std::string(g.name) + "::" + t.metadata->name);
            std::vector<SchemaField> fields;
            std::string error;
            // Parsing has to succeed before the checks below mean anything, so a failure here ends
            // the whole test and leaves the remaining messages unchecked.
            ASSERT_TRUE(msgcodec_testing::parse_schema(*t.metadata, fields, error)) << error;
            EXPECT_EQ(msgcodec_testing::fixed_size(*t.metadata), t.fixed_size);
            EXPECT_EQ(interpreter_fixed(*t.metadata), t.is_fixed);
            for (const SchemaField& f : fields) {
                if (f.nested != nullptr) {
                    // The lookup is by address, so a nested record that merely has the same name
                    // as a listed message does not pass.
                    EXPECT_TRUE(listed.count(f.nested) == 1) << f.nested->name << " is not in any group's table";
                }
            }
            EXPECT_TRUE(names.insert(t.metadata->name).second) << "names are unique in a group";
            // A negative id marks a schema that is not sent under an id of its own. Several types
            // in a group may have one, so they stay out of the uniqueness check. The upper bound
            // is what the single id byte at the start of a record can hold.
            if (t.id >= 0) {
                EXPECT_LE(t.id, 255);
                EXPECT_TRUE(ids.insert(t.id).second) << "ids are unique in a group";
            }
        }
    }
}

// Names repeat across groups, mostly with other fields: anything keyed by a
// message's name alone would mix them up, so the metadata records differ.
TEST(Catalogue, RepeatedNamesAreDistinctTypes) {
    // Groups the metadata records by bare name. A name with two or more records is a repeated one,
    // and the schema texts then show whether its fields differ between groups.
    std::map<std::string, std::vector<const msgcodec::Metadata*>> by_name;
    for (const Entry& e : every_message()) {
        by_name[e.type->metadata->name].push_back(e.type->metadata);
    }
    std::set<std::string> repeated;
    std::set<std::string> other_fields;
    for (const auto& [name, records] : by_name) {
        if (records.size() < 2) {
            continue;
        }
        repeated.insert(name);
        std::set<std::string> schemas;
        std::set<const msgcodec::Metadata*> distinct(records.begin(), records.end());
        // If two groups shared one metadata record, the set of addresses would be smaller than the
        // list of records.
        EXPECT_EQ(distinct.size(), records.size()) << name;
        for (const msgcodec::Metadata* m : records) {
            schemas.insert(m->schema);
        }
        // Schemas are compared as text. Of the 21 repeated names the 12 listed below have
        // differing texts; the other 9 read the same in each group and still need separate
        // records.
        if (schemas.size() > 1) {
            other_fields.insert(name);
        }
    }
    EXPECT_EQ(repeated.size(), 21u);
    EXPECT_EQ(other_fields, (std::set<std::string>{"ack", "battery_info", "camera_state", "gimbal_camera_status",
                                                   "heartbeat", "marker", "meteo_data", "mission_status",
                                                   "parameter_request", "status_text", "system_command",
                                                   "utm_status"}));
}

// ---------------------------------------------------------------------------
// Secret fields.

// Where a field (a dotted path through nested messages) lies, found from the
// metadata alone: its offset and length when every field before it has a
// fixed size and it has one itself.
struct Place {
    // The defaults mean "no such field", which is what place_of returns as an empty value. When
    // found is true but fixed is false, the offset counts each variable field as its 4-byte count
    // alone and must not be used as a position.
    bool found = false;
    bool fixed = false;
    uint32_t offset = 0;
    uint32_t length = 0;
};

// The bytes a field takes in the fixed part of the payload. A string or T[] contributes its 4-byte
// count and nothing for its contents; otherwise it is the element size times n, so uint8_t[16]
// gives 1 * 16.
size_t field_fixed_size(const SchemaField& f) {
    if (f.count == SchemaField::Count::DYNAMIC || f.type == "string") {
        return 4;
    }
    const size_t element = f.nested != nullptr ? msgcodec_testing::fixed_size(*f.nested)
                                               : (f.type == "char" ? 1 : msgcodec_testing::number_size(f.type));
    return element * f.n;
}

// The second half matters for nested messages: their own size function gives only the fixed part,
// so a string inside has to be asked about separately.
bool field_is_fixed(const SchemaField& f) {
    return f.count != SchemaField::Count::DYNAMIC && f.type != "string" &&
           (f.nested == nullptr || interpreter_fixed(*f.nested));
}

// Takes the path up to its first dot, adds up the fields before that name and recurses with the
// rest. For "ornet_config.node_ornet_key" in device_config the nested message starts at 49 and the
// key lies 10 bytes into it, giving offset 59 and length 16.
Place place_of(const msgcodec::Metadata& meta, std::string_view path, size_t base = 0, bool fixed = true) {
    const size_t dot = path.find('.');
    const std::string_view head = path.substr(0, dot);
    size_t offset = base;
    for (const SchemaField& f : msgcodec_testing::fields_of(meta)) {
        if (f.name == head) {
            if (dot != std::string_view::npos) {
                // A path can pass only through a single nested message. Through an array it would
                // name several places at once, so it is reported as not found.
                if (f.nested == nullptr || f.count != SchemaField::Count::ONE) {
                    return {};
                }
                // The running offset and the fixed flag go along, so a variable field ahead of the
                // nested message also unsettles the fields within it.
                return place_of(*f.nested, path.substr(dot + 1), offset, fixed);
            }
            return {true, fixed && field_is_fixed(f), static_cast<uint32_t>(offset),
                    static_cast<uint32_t>(field_fixed_size(f))};
        }
        offset += field_fixed_size(f);
        // Cleared after the match test, so a variable field affects only the fields behind it. The
        // JSON text at the end of ornet_config leaves the key in front of it at a fixed place.
        fixed = fixed && field_is_fixed(f);
    }
    return {};
}

// Every key, password or token of the catalogue, by the words of the field
// names; a name merely containing such a word ("keyframe", "passive_error")
// is not one.
bool named_like_a_secret(const std::string& field) {
    // Whole words between underscores are compared: "peer_pass" splits into "peer" and "pass" and
    // matches on the second, while "keyframe" stays one word and does not.
    static const std::set<std::string> kWords = {"key", "pass", "password", "passwd", "pwd", "token", "secret"};
    size_t start = 0;
    while (start <= field.size()) {
        // With no further underscore, find returns npos and the minimum turns that into the end of
        // the name. The start then moves one past the size, which ends the loop; an empty word, as
        // after a trailing underscore, matches nothing.
        const size_t end = std::min(field.find('_', start), field.size());
        if (kWords.count(field.substr(start, end - start)) != 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// One message that must carry a secrets table, with the dotted path of each secret field. A
// message that nests another with a key needs its own entry, because its offsets differ: 10 in
// ornet_config, 27 in set_config.
struct SecretCase {
    const char* group;
    const char* message;
    std::vector<const char*> paths;
};

const std::vector<SecretCase>& secret_cases() {
    // Built once and kept for the whole run, so the pointers handed out by secret_case stay valid.
    static const std::vector<SecretCase> kCases = {
        {"firmware_configurator", "ornet_config", {"node_ornet_key"}},
        {"firmware_configurator", "set_config", {"ornet_config.node_ornet_key"}},
        {"firmware_configurator", "device_config", {"ornet_config.node_ornet_key"}},
        {"video", "set_stream", {"key"}},
        {"ornet", "camera_set_stream", {"key"}},
        {"ornet", "filesync_request", {"peer_pass"}},
        {"vorlan", "camera_set_stream", {"key"}},
        {"vorlan", "camera_state", {"key"}},
        {"vorlan", "filesync_request", {"peer_pass"}},
    };
    return kCases;
}

// Matches on group and message together, as camera_set_stream and filesync_request each occur in
// two groups. The string_view conversions make both comparisons go by text and not by pointer.
const SecretCase* secret_case(const Entry& e) {
    for (const SecretCase& c : secret_cases()) {
        if (e.group == std::string_view(c.group) && e.type->metadata->name == std::string_view(c.message)) {
            return &c;
        }
    }
    return nullptr;
}

// The keys and passwords are marked, and nothing else; the tables agree with
// the offsets the interpreter finds, and a secret without a fixed place is
// left to the walk.
TEST(CatalogueSecrets, TablesHoldExactlyTheKeysAndPasswords) {
    size_t with_secrets = 0;
    for (const Entry& e : every_message()) {
        const msgcodec::Metadata& meta = *e.type->metadata;
        SCOPED_TRACE(std::string(e.group) + "::" + meta.name);
        // This scan sees a message's direct fields only. A secret inside a nested message is
        // covered when the nested type is itself visited, and the enclosing message by the
        // comparison of its table with secret_cases below.
        for (const SchemaField& f : msgcodec_testing::fields_of(meta)) {
            if (named_like_a_secret(f.name)) {
                const SecretCase* c = secret_case(e);
                ASSERT_NE(c, nullptr) << "field '" << f.name << "' looks like a secret but is not marked";
            }
        }
        const SecretCase* c = secret_case(e);
        if (c == nullptr) {
            EXPECT_EQ(meta.secrets, nullptr);
            continue;
        }
        ++with_secrets;
        ASSERT_NE(meta.secrets, nullptr);
        std::vector<std::pair<uint32_t, uint32_t>> want;
        bool walks = false;
        for (const char* path : c->paths) {
            const Place p = place_of(meta, path);
            ASSERT_TRUE(p.found) << path;
            // A secret at a fixed place has to appear as a span. One that is a string, or that
            // follows a variable field, has no constant offset and must be reached by the
            // message's zero_variable instead.
            if (p.fixed) {
                want.emplace_back(p.offset, p.length);
            } else {
                walks = true;
            }
        }
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (uint32_t i = 0; i < meta.secrets->span_count; ++i) {
            got.emplace_back(meta.secrets->spans[i].offset, meta.secrets->spans[i].length);
        }
        // The spans have to come in the order of the listed paths, since the two vectors are
        // compared element by element.
        EXPECT_EQ(got, want);
        EXPECT_EQ(meta.secrets->zero_variable != nullptr, walks);
    }
    // The loop starts from the catalogue, so a listed case whose group or name matched no message
    // would otherwise go unnoticed.
    EXPECT_EQ(with_secrets, secret_cases().size()) << "every listed message is in the catalogue";
}

// Zeroing every type's random payloads keeps their sizes and what the
// interpreter reads; a type without secrets keeps every byte, and the bytes
// of a table's spans, and only those, become zero in the others.
TEST(CatalogueSecrets, ZeroingKeepsRecordSizesAndEverythingElse) {
    // A constant seed makes a failing payload come back on the next run. The one generator serves
    // all messages in turn, so adding a message changes the payloads of those after it.
    std::mt19937 rng(11);
    for (const Entry& e : every_message()) {
        const msgcodec::Metadata& meta = *e.type->metadata;
        SCOPED_TRACE(std::string(e.group) + "::" + meta.name);
        for (int round = 0; round < 10; ++round) {
            Bytes payload;
            msgcodec_testing::random_payload(meta, rng, payload, round == 0 ? 0 : 3);
            // The zeroing works on a copy, which leaves payload as the reference for the
            // comparison. The extra byte keeps the allocation non-empty for a message without
            // fields, and the copy is skipped then because data() of an empty vector may be null.
            std::unique_ptr<uint8_t[]> exact(new uint8_t[payload.size() + 1]);
            if (!payload.empty()) {
                memcpy(exact.get(), payload.data(), payload.size());
            }
            ASSERT_TRUE(msgcodec::zero_secrets(meta, exact.get(), payload.size()));
            const Bytes after(exact.get(), exact.get() + payload.size());
            // Reading the zeroed bytes back to the same length shows that the counts of strings
            // and arrays came through; a count turned to zero would end the message early.
            ASSERT_EQ(msgcodec_testing::decode(meta, after.data(), after.size()), payload.size());

            // Marks each byte that a fixed span covers. The loop condition tests the secrets
            // pointer first, as most messages have no table.
            std::vector<bool> in_span(payload.size(), false);
            for (uint32_t i = 0; meta.secrets != nullptr && i < meta.secrets->span_count; ++i) {
                for (uint32_t b = 0; b < meta.secrets->spans[i].length; ++b) {
                    in_span[meta.secrets->spans[i].offset + b] = true;
                }
            }
            const bool walks = meta.secrets != nullptr && meta.secrets->zero_variable != nullptr;
            for (size_t i = 0; i < payload.size(); ++i) {
                if (in_span[i]) {
                    ASSERT_EQ(after[i], 0) << "byte " << i;
                } else if (walks) {
                    // The table does not say where a walked secret lies, so each byte outside the
                    // spans may be either untouched or zero. For messages without a walk the check
                    // below is exact.
                    ASSERT_TRUE(after[i] == payload[i] || after[i] == 0) << "byte " << i;
                } else {
                    ASSERT_EQ(after[i], payload[i]) << "byte " << i;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The listing program's table.

TEST(CatalogueListing, OneRowPerMessage) {
    const std::vector<msgs::ListingRow> rows = msgs::catalogue_listing();
    ASSERT_EQ(rows.size(), 1u + 198u);
    EXPECT_EQ(rows[0], (msgs::ListingRow{"group", "id", "name", "size", "secrets", "schema"}));

    // Samples of the notations: "-" for no id or no secrets, "79+" for a fixed part of 79 bytes
    // that variable data may follow, and "27+16" for a secret's offset and length. The last is 17
    // bytes up to ornet_config plus 10 to its key.
    const msgs::ListingRow kRows[] = {
        {"batmon", "7", "reset_wdg_cnt", "0", "-", ""},
        {"charger", "0", "battery_all_info", "132", "-",
         "uint8_t connected;battery_info info;battery_parameters parameters;battery_status status;"},
        {"firmware_configurator", "0", "set_config", "79+", "27+16",
         "uint8_t finalize;uint8_t[16] hash;ornet_config ornet_config;"},
        {"nestbay", "-", "battery_info", "133", "-", "uint8_t charger_id;battery_all_info battery_info;"},
        {"ornet", "255", "vorlan_status", "3", "-",
         "uint8_t power_connected;uint8_t battery_locked;uint8_t door_switch_counter;"},
    };
    for (const auto& want : kRows) {
        SCOPED_TRACE(want[2]);
        bool found = false;
        for (const auto& row : rows) {
            // The group is part of the match because battery_info is also a batmon message. The
            // found flag turns a missing row into a failure, where the loop alone would pass
            // without comparing anything.
            if (row[0] == want[0] && row[2] == want[2]) {
                found = true;
                EXPECT_EQ(row, want);
            }
        }
        EXPECT_TRUE(found);
    }
    // Further secrets cells: 49 + 10 gives 59 for device_config, and "walk" stands for a secret
    // without a fixed offset.
    const struct {
        const char* group;
        const char* name;
        const char* secrets;
    } kSecrets[] = {{"firmware_configurator", "device_config", "59+16"},
                    {"firmware_configurator", "ornet_config", "10+16"},
                    {"video", "set_stream", "6+16"},
                    {"vorlan", "filesync_request", "walk"}};
    for (const auto& s : kSecrets) {
        bool found = false;
        for (const auto& row : rows) {
            if (row[0] == s.group && row[2] == s.name) {
                found = true;
                EXPECT_EQ(row[4], s.secrets) << s.name;
            }
        }
        EXPECT_TRUE(found) << s.name;
    }
}

TEST(CatalogueListing, PrintsAlignedLinesAndReportsAFailedWrite) {
    // Hand-made rows keep this test apart from the catalogue's contents. The longest group name, a
    // three-digit id and an empty schema each bear on the padding.
    const std::vector<msgs::ListingRow> rows = {{"group", "id", "name", "size", "secrets", "schema"},
                                                {"batmon", "7", "reset_wdg_cnt", "0", "-", ""},
                                                {"firmware_configurator", "255", "x", "79+", "27+16", "uint8_t a;"}};
    FILE* out = tmpfile();
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(msgs::print_listing(rows, out));
    // C requires a repositioning call between writing and reading the same stream, and the text
    // has to be read from its start.
    rewind(out);
    char text[512] = {};
    const size_t n = fread(text, 1, sizeof(text) - 1, out);
    fclose(out);
    // Columns are as wide as their longest cell and two spaces apart, with id and size aligned to
    // the right. The secrets cell is padded even before an empty schema, so the batmon line ends
    // in 8 spaces: 6 to fill the 7 of "secrets" and 2 between columns.
    EXPECT_EQ(std::string(text, n),
              "group                   id  name           size  secrets  schema\n"
              "batmon                   7  reset_wdg_cnt     0  -        \n"
              "firmware_configurator  255  x               79+  27+16    uint8_t a;\n");

    // A stream that takes no writes.
    char storage[8] = {};
    // A memory stream opened for reading refuses writes, which gives a failed write without
    // needing a full disk. The storage has to outlive the stream.
    FILE* read_only = fmemopen(storage, sizeof(storage), "r");
    ASSERT_NE(read_only, nullptr);
    EXPECT_FALSE(msgs::print_listing(rows, read_only));
    fclose(read_only);
}

}  // namespace
