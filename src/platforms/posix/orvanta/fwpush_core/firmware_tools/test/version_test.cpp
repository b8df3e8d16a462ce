// Version texts and the update decision.

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/capture_stdout.h"
#include "orvanta/containers/text.h"
#include "orvanta/fwpush_core/firmware_tools/flasher.h"
#include "orvanta/fwpush_core/firmware_tools/version.h"

namespace orvanta::firmware_tools {
namespace {

// The slice points into s and owns nothing. Calls with a literal still work, because the temporary
// string lives until the end of the full expression that holds the parser call.
ConstSlice<char> text_of(const std::string& s) { return ConstSlice<char>{s.data(), s.size()}; }

// The numbers, the dirty flag and the hash are compared only where valid is true; in a refused row
// they have no effect.
struct ParseCase {
    std::string text;
    bool valid;
    uint32_t major, minor, patch, commits;
    bool dirty;
    std::string hash;
};

// The 31 and 32 count the leading g. With 30 characters behind it the hash just fits Version::hash
// together with its NUL; one more must be refused. Both strings stand above the table because
// objects in one file are initialised in the order of their definitions, and the table copies
// them.
const std::string k31g = "g" + std::string(30, 'a');
const std::string k32g = "g" + std::string(31, 'a');

// Several rows sit on an edge. 4294967295 is the largest number that fits, and 4294967296 is
// refused. "v1.2.3-" leaves an empty last field, which counts as a beginning of "dirty"; in
// "v1.2.3--" the last empty field is taken that way too, but the empty one before it is no "rc"
// field, so the text is refused.
const ParseCase kParseCases[] = {
    {"v1.2.3", true, 1, 2, 3, 0, false, ""},
    {"v1.2.3-14-g0a1b2c3-dirty", true, 1, 2, 3, 14, true, "0a1b2c3"},
    {"v1.2.3-dirty", true, 1, 2, 3, 0, true, ""},
    {"v1.2.3-d", true, 1, 2, 3, 0, true, ""},
    {"v1.2.3-dir", true, 1, 2, 3, 0, true, ""},
    {"v1.2.3-", true, 1, 2, 3, 0, true, ""},
    {"v1.2.3-dirtyx", false, 1, 2, 3, 0, false, ""},
    {"v1.2.3-rc", true, 1, 2, 3, 0, false, ""},
    {"v1.2.3-rc12", true, 1, 2, 3, 0, false, ""},
    {"v1.2.3-rc1", false, 0, 0, 0, 0, false, ""},
    {"v1.2.3-rc-2-gabc", true, 1, 2, 3, 2, false, "abc"},
    {"v1.2.3-rc-2-gabc-dirty", true, 1, 2, 3, 2, true, "abc"},
    {"v10.20.4294967295", true, 10, 20, 4294967295u, 0, false, ""},
    {"v1.2.4294967296", false, 0, 0, 0, 0, false, ""},
    {"v1.2.3-4294967295-gab", true, 1, 2, 3, 4294967295u, false, "ab"},
    {"", false, 0, 0, 0, 0, false, ""},
    {"1.2.3", false, 0, 0, 0, 0, false, ""},
    {"v1.2", false, 0, 0, 0, 0, false, ""},
    {"v1.2.3.4", false, 0, 0, 0, 0, false, ""},
    {"v1.2.3.4.5", false, 0, 0, 0, 0, false, ""},
    {"v1..3", false, 0, 0, 0, 0, false, ""},
    {"v.2.3", false, 0, 0, 0, 0, false, ""},
    {"v1.2.3x", false, 0, 0, 0, 0, false, ""},
    {"v1.+2.3", false, 0, 0, 0, 0, false, ""},
    {"v1.2.3-7", false, 0, 0, 0, 0, false, ""},
    {"v1.2.3-gabc", false, 0, 0, 0, 0, false, ""},
    {"v1.2.3-x-gabc", false, 0, 0, 0, 0, false, ""},
    {"v1.2.3--", false, 0, 0, 0, 0, false, ""},
    {"v1.2.3-rc-x-4-gab", false, 0, 0, 0, 0, false, ""},
    {"v1.2.3-a-b-c-d-e", false, 0, 0, 0, 0, false, ""},
    {"v1.2.3-5-" + k31g, true, 1, 2, 3, 5, false, std::string(30, 'a')},
    {"v1.2.3-5-" + k32g, false, 0, 0, 0, 0, false, ""},
};

TEST(Version, ParsesGitDescribeTexts) {
    for (const ParseCase& c : kParseCases) {
        // Puts the row's text into each failure message, as the line number is the same for all
        // rows.
        SCOPED_TRACE(c.text);
        version::Version v;
        v.major = 99;  // the parser clears what it is given
        // A wrong verdict ends the whole test here, so the rows after it are not tried.
        ASSERT_EQ(version::get_version_from_git_describe(v, text_of(c.text)), c.valid);
        if (!c.valid) {
            continue;
        }
        EXPECT_EQ(v.major, c.major);
        EXPECT_EQ(v.minor, c.minor);
        EXPECT_EQ(v.patch, c.patch);
        EXPECT_EQ(v.commits, c.commits);
        EXPECT_EQ(v.dirty, c.dirty);
        // Building the string reads up to the first NUL, so this also checks that the parser ended
        // the hash.
        EXPECT_EQ(std::string(v.hash), c.hash);
    }
}

TEST(Version, RcAndPlainTagsParseAlike) {
    version::Version plain;
    version::Version rc;
    ASSERT_TRUE(version::get_version_from_git_describe(plain, text_of("v1.2.3")));
    ASSERT_TRUE(version::get_version_from_git_describe(rc, text_of("v1.2.3-rc")));
    // Comparing bytes works because Version has no padding: 16 bytes of numbers, 1 of flag and 31
    // of hash make 48, a multiple of 4. A new member that leaves a gap could make equal versions
    // differ here.
    EXPECT_EQ(memcmp(&plain, &rc, sizeof(plain)), 0);
}

TEST(Version, ParsingPrintsNothing) {
    const std::string out = test::capture_stdout([] {
        version::Version v;
        version::get_version_from_git_describe(v, text_of("nonsense"));
    });
    EXPECT_EQ(out, "");
}

// The two numbers are the results of check_need_update with its last argument false and true. In
// the table 0 goes with a package to be flashed, 7 with one that is not, and 1 with a package text
// that does not parse.
struct DecisionCase {
    std::string package;
    std::string device;
    uint8_t without_downgrade;
    uint8_t with_downgrade;
    std::string line;  // printed by both calls, or ""
};

// Rows with 7 and then 0 are those that only an allowed downgrade lets through. An equal commit
// count with another hash is among them: "v1.2.3-4-gbbb" against "v1.2.3-4-gaaa" is not newer, yet
// not the same build. The two bad texts weigh differently: a bad package text stops the update
// even with downgrades allowed, while a bad device text costs a warning and the package is
// flashed.
const DecisionCase kDecisionCases[] = {
    {"v1.2.3-4-gaaa", "v1.2.3-4-gaaa", 7, 7, ""},
    {"v1.2.3-5-gbbb", "v1.2.3-4-gaaa", 0, 0, ""},
    {"v1.2.3-4-gbbb", "v1.2.3-9-gaaa", 7, 0, ""},
    {"v1.2.3-4-gbbb", "v1.2.3-4-gaaa", 7, 0, ""},
    {"v1.2.3", "v1.2.3", 7, 7, ""},
    {"v1.2.3", "v1.2.3-rc", 7, 7, ""},
    {"v2.0.0", "v1.9.9", 0, 0, ""},
    {"v1.0.0", "v2.0.0", 7, 0, ""},
    // Ordered by major, minor, patch: a lower minor is older whatever the
    // patch says.
    {"v1.2.5", "v1.3.0", 7, 0, ""},
    {"v1.3.0", "v1.2.5", 0, 0, ""},
    {"v1.2.4", "v1.2.3-40-gabc", 0, 0, ""},
    // A dirty build is flashed unless it is older than the device's version,
    // by major, minor, patch and then commits.
    {"v1.2.3-dirty", "v1.2.3", 0, 0, ""},
    {"v1.2.3", "v1.2.3-dirty", 0, 0, ""},
    {"v1.2.3-dirty", "v1.2.3-dirty", 0, 0, ""},
    {"v1.2.3-2-gaaa-dirty", "v1.2.3", 0, 0, ""},
    {"v1.2.3-2-gaaa-dirty", "v1.2.3-2-gbbb", 0, 0, ""},
    {"v1.2.4-dirty", "v1.2.3-40-gabc", 0, 0, ""},
    {"v1.2.3", "v9.9.9-dirty", 7, 0, ""},
    {"v0.9.0-dirty", "v1.0.0", 7, 0, ""},
    {"v1.2.3-1-gaaa-dirty", "v1.2.3-3-gbbb", 7, 0, ""},
    {"v1.2.3-dirty", "v1.2.3-1-gbbb-dirty", 7, 0, ""},
    {"v1.2.5-dirty", "v1.3.0", 7, 0, ""},
    {"v1.2", "v1.2.3", 1, 1, "flasher: ERROR: invalid firmware version string: \"v1.2\"\n"},
    {"", "v1.2.3", 1, 1, "flasher: ERROR: invalid firmware version string: \"\"\n"},
    {"v1.2.3", "garbage", 0, 0, "flasher: WARNING: invalid remote version string: \"garbage\"\n"},
};

TEST(Version, UpdateDecision) {
    for (const DecisionCase& c : kDecisionCases) {
        SCOPED_TRACE(c.package + " against " + c.device);
        // No row expects 0xEE, so a result that was never assigned fails the comparison.
        uint8_t without = 0xEE;
        uint8_t with = 0xEE;
        const std::string out_without = test::capture_stdout(
            [&] { without = Flasher::check_need_update(text_of(c.package), text_of(c.device), false); });
        // Captured apart from the first call, so that the expected line must come from each call
        // once.
        const std::string out_with = test::capture_stdout(
            [&] { with = Flasher::check_need_update(text_of(c.package), text_of(c.device), true); });
        EXPECT_EQ(without, c.without_downgrade);
        EXPECT_EQ(with, c.with_downgrade);
        EXPECT_EQ(out_without, c.line);
        EXPECT_EQ(out_with, c.line);
    }
}

// The header and device_info form reads the fixed 32-byte fields; a field
// without a NUL is an empty, invalid text.
TEST(Version, FieldsWithoutTerminator) {
    ofw::Info header{};
    msgs::bootloader::device_info info{};
    // Seven bytes are the six characters and their NUL.
    memcpy(header.version, "v1.1.0", 7);
    memcpy(info.version, "v1.0.0", 7);
    EXPECT_EQ(Flasher::check_need_update(info, &header, false), 0);

    memset(info.version, 'v', sizeof(info.version));
    std::string out = test::capture_stdout([&] { EXPECT_EQ(Flasher::check_need_update(info, &header, false), 0); });
    EXPECT_EQ(out, "flasher: WARNING: invalid remote version string: \"\"\n");

    // Only the first seven bytes are put back; behind the NUL the field still holds the 'v'
    // characters from above.
    memcpy(info.version, "v1.0.0", 7);
    memset(header.version, 'v', sizeof(header.version));
    // Allowing a downgrade does not help a package whose own version cannot be read: the result
    // stays 1.
    out = test::capture_stdout([&] { EXPECT_EQ(Flasher::check_need_update(info, &header, true), 1); });
    EXPECT_EQ(out, "flasher: ERROR: invalid firmware version string: \"\"\n");
}

TEST(Version, MatchIgnoresDirtOnly) {
    struct Case {
        const char* package;
        const char* device;
        bool parses;
        bool match;
    };
    const Case cases[] = {
        {"v1.2.3-4-gabc", "v1.2.3-4-gabc-dirty", true, true},
        {"v1.2.3-4-gabc", "v1.2.3-4-gabd", true, false},
        {"v1.2.3-4-gabc", "v1.2.3-5-gabc", true, false},
        {"v1.2.3", "v1.2.4", true, false},
        {"v1.2.3", "bad", false, false},
        {"bad", "v1.2.3", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.package) + " / " + c.device);
        ofw::Info header{};
        msgs::bootloader::device_info info{};
        // Copying at most one byte less than the field leaves its last byte at the zero from the
        // initialiser, so the text stays terminated.
        strncpy(header.version, c.package, sizeof(header.version) - 1);
        strncpy(reinterpret_cast<char*>(info.version), c.device, sizeof(info.version) - 1);
        bool match = false;
        // The captured text is dropped, which keeps messages about the bad rows out of the test's
        // output; the return value is checked inside the lambda.
        test::capture_stdout([&] { EXPECT_EQ(Flasher::check_version_match(info, &header, match), c.parses); });
        // match says something only when both texts could be parsed.
        if (c.parses) {
            EXPECT_EQ(match, c.match);
        }
    }
}

TEST(Version, SerialChecks) {
    struct Case {
        size_t length;  // serial characters, then NULs
        bool unusable;
    };
    // Both edges of the field: 1 and 31 characters are the shortest and longest usable serials,
    // while 32 fill the field and leave no room for a NUL.
    const Case cases[] = {{0, true}, {1, false}, {31, false}, {32, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        msgs::bootloader::device_info info{};
        // The initialiser zeroed the field, so the bytes after the first c.length are the
        // terminator.
        memset(info.serial, 'S', c.length);
        EXPECT_EQ(Flasher::check_serial(info), c.unusable);
    }
}

TEST(Version, DumpLines) {
    ofw::Info header{};
    memcpy(header.chip, "0123456789ABCDEF", 16);  // fills its field: no NUL
    memcpy(header.version, "v1.1.0", 7);
    // Four hexadecimal digits on purpose: the expected 0x0000AB01 shows that the id is padded to
    // eight.
    header.hw_id = 0xAB01;
    header.device_address = 0x30;
    msgs::bootloader::device_info info{};
    info.hw_id = 0xAB01;
    memcpy(info.serial, "SN-7", 5);
    // No NUL here either, so the expected 32 'x' characters show that printing stops at the end of
    // the field.
    memset(info.version, 'x', sizeof(info.version));
    const std::string out = test::capture_stdout([&] {
        dump_ofw_info("flashtool", header);
        dump_device_info("flasher", info);
    });
    EXPECT_EQ(out,
              "flashtool: Firmware info:\n"
              "flashtool:   Hardware ID: 0x0000AB01\n"
              "flashtool:   Device address: 0x30\n"
              "flashtool:   Chip: 0123456789ABCDEF\n"
              "flashtool:   Version: v1.1.0\n"
              "flasher: Device info:\n"
              "flasher:   Hardware ID: 0x0000AB01\n"
              "flasher:   Serial number: SN-7\n"
              "flasher:   Version: " +
                  std::string(32, 'x') + "\n");
}

}  // namespace
}  // namespace orvanta::firmware_tools
