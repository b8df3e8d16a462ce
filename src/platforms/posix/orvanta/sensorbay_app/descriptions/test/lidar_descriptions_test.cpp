/*
 * Runs load_lidar_descriptions() on small directories of JSON files and checks both outcomes: a
 * map keyed by product ID, or no value with one critical line in the log. The helpers build one
 * complete description and variants of it, which the fixture writes to disk. Cases that are meant
 * to fail start from that complete description where they can, so a refusal comes from the one
 * thing changed.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "orvanta/sensorbay_app/descriptions/lidar_descriptions.h"
#include "orvanta/sensorbay_app/descriptions/test/descriptions_fixture.h"

namespace orvanta::sensorbay_app {
namespace {

using nlohmann::json;
using LogCapture = orvanta::test::LogCapture;

// The product ID is text because the loader reads it as hexadecimal, while the other numbers are
// plain JSON integers. The values here must stay acceptable to the loader, since nearly every case
// is built on them.
json lidar(const std::string& product_id, const std::string& name = "OS1") {
    return {{"name", name}, {"product-id", product_id}, {"h-res", 1024}, {"v-res", 64}, {"h-fov", 360},
            {"scan-rate", 20}};
}

// Replaces the member when the key exists and adds it otherwise, so a misspelt key would leave the
// description valid and the case would no longer test a refusal.
json with_member(const std::string& key, const json& value) {
    json j = lidar("0301");
    j[key] = value;
    return j;
}

json without_member(const std::string& key) {
    json j = lidar("0301");
    j.erase(key);
    return j;
}

// Members the application does not know are ignored.
json with_extra() {
    json j = lidar("0302", "AVIA");
    j["vendor"] = "Livox";
    return j;
}

// The base class keeps put() and put_text() public, which lets the lambdas in the table of bad
// cases call them on the fixture they are given.
class LidarDescriptionsTest : public test::DescriptionsTest {};

// The text is hexadecimal with or without a prefix: "302" gives 0x302, which is 770 and not three
// hundred and two. A leading space, an upper-case "0X" and the upper limit FFFF are accepted too.
TEST_F(LidarDescriptionsTest, ProductIds) {
    struct IdCase {
        const char* text;
        ProductID want;
    };
    const IdCase cases[] = {{"0302", 0x0302}, {"0x0302", 0x0302}, {"302", 0x0302}, {" 0X301", 0x0301},
                            {"FFFF", 0xFFFF}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The position in the table, &c - cases, names a directory for each case: "ids/0", "ids/1"
        // and so on. The loader reads a whole directory, so a shared one would break the expected
        // size of 1.
        const std::string d = at(std::string("ids/") + std::to_string(&c - cases));
        put(std::string("ids/") + std::to_string(&c - cases) + "/lidar.json", lidar(c.text));
        const auto descriptions = load_lidar_descriptions(d);
        ASSERT_TRUE(descriptions.has_value());
        ASSERT_EQ(descriptions->size(), 1u);
        EXPECT_EQ(descriptions->begin()->first, c.want);
        // The ID is held twice, as the map's key and inside the description, and the two must
        // agree.
        EXPECT_EQ(descriptions->begin()->second.product_id, c.want);
    }
}

TEST_F(LidarDescriptionsTest, ADirectoryOfDescriptions) {
    put("lidars/os1.json", lidar("0301", "OS1"));
    put("lidars/avia.json", with_extra());
    const auto descriptions = load_lidar_descriptions(at("lidars"));
    ASSERT_TRUE(descriptions.has_value());
    ASSERT_EQ(descriptions->size(), 2u);
    const LidarDescription& avia = descriptions->at(0x0302);
    EXPECT_EQ(avia.name, "AVIA");
    EXPECT_EQ(avia.h_res, 1024);
    EXPECT_EQ(avia.v_res, 64);
    EXPECT_EQ(avia.h_fov, 360);
    EXPECT_EQ(avia.scan_rate, 20);
    EXPECT_EQ(descriptions->at(0x0301).name, "OS1");

    // An empty directory is a success with no entries. Callers can therefore tell "nothing
    // described" from "could not be read", which gives no value.
    std::filesystem::create_directories(at("empty"));
    const auto none = load_lidar_descriptions(at("empty"));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

// One bad entry makes the whole load fail, even when other files are good. The ID "10302" is there
// because its low 16 bits are 0x0302, a real lidar's ID, and "12zz" because reading only its
// leading digits would give 0x12.
TEST_F(LidarDescriptionsTest, UnusableDirectoriesGiveNoValue) {
    struct BadCase {
        const char* name;
        std::function<void(LidarDescriptionsTest&)> files;
        std::string line;  // the critical line, after the directory's path where it holds one
    };
    const BadCase cases[] = {
        {"missing directory", [](auto&) {}, "\" does not exist"},
        {"two files with one product id",
         [](auto& t) {
             // Two spellings of one number: 3 * 256 + 2 = 770, the decimal value the expected
             // message shows. Comparing the texts would miss the duplicate.
             t.put("lidars/a.json", lidar("0302"));
             t.put("lidars/b.json", lidar("0x302"));
         },
         "Duplicate LiDAR product id 770!"},
        {"a subdirectory", [](auto& t) { t.put("lidars/more/a.json", lidar("0302")); }, "more: a directory"},
        {"not JSON", [](auto& t) { t.put_text("lidars/a.json", "{\"name\": "); }, "a.json: not JSON"},
        {"a missing member", [](auto& t) { t.put("lidars/a.json", without_member("scan-rate")); },
         "a.json: missing \"scan-rate\" field"},
        {"a mistyped member", [](auto& t) { t.put("lidars/a.json", with_member("h-res", "wide")); },
         "a.json: Failed to parse node with key \"h-res\". Error: "},
        {"a member beyond 16 bits", [](auto& t) { t.put("lidars/a.json", with_member("v-res", 65536)); },
         "a.json: Failed to parse node with key \"v-res\". Error: "},
        {"a product id without digits", [](auto& t) { t.put("lidars/a.json", lidar("zz")); },
         "a.json: product id \"zz\" is not a hexadecimal number from 0 to FFFF"},
        // Neither read as far as it goes nor cut to 16 bits: both would name
        // another lidar.
        {"a product id with trailing text", [](auto& t) { t.put("lidars/a.json", lidar("10302zz")); },
         "a.json: product id \"10302zz\" is not a hexadecimal number from 0 to FFFF"},
        {"a product id with a trailing letter", [](auto& t) { t.put("lidars/a.json", lidar("12zz")); },
         "a.json: product id \"12zz\" is not a hexadecimal number from 0 to FFFF"},
        {"a product id beyond 16 bits", [](auto& t) { t.put("lidars/a.json", lidar("10302")); },
         "a.json: product id \"10302\" is not a hexadecimal number from 0 to FFFF"},
        {"a product id beyond 64 bits", [](auto& t) { t.put("lidars/a.json", lidar("FFFFFFFFFFFFFFFFF")); },
         "is not a hexadecimal number from 0 to FFFF"},
        {"a path that is a file", [](auto& t) { t.put_text("lidars", "x"); }, "Failed to read LiDAR directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases use the same path, so files left by the one before would add a second fault.
        // The missing directory case also needs the path gone.
        std::filesystem::remove_all(at("lidars"));
        c.files(*this);
        LogCapture log;
        EXPECT_FALSE(load_lidar_descriptions(at("lidars")).has_value());
        size_t critical = 0;
        for (const auto& l : log.lines()) {
            // rfind with position 0 matches only at the start of the line, so the word "critical:
            // " further inside a message is not counted.
            critical += l.rfind("critical: ", 0) == 0 ? 1 : 0;
        }
        // The count is exact: a refusal must neither stay silent nor report the same fault twice.
        EXPECT_EQ(critical, 1u);
        EXPECT_EQ(log.count_containing(c.line), 1u);
    }
}

}  // namespace
}  // namespace orvanta::sensorbay_app
