// The node configuration and serial-number files on real files in a fresh
// temporary directory; saved files are compared byte for byte with the text
// they must hold.

#include "orvanta/node_config/node_config_file.h"
#include "orvanta/node_config/test/node_config_wire.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace orvanta::firmware_configurator {
namespace {

namespace fs = std::filesystem;

using test::read_file;
using test::ConfigDir;
using test::write_file;

// The pointer and the length are passed separately, so text with a NUL inside, such as the seven
// bytes "abc\0def" of the host cases, reaches the parser at its full length.
ConstSlice<char> text_of(const std::string& s) { return ConstSlice<char>{s.data(), s.size()}; }

// Gives upper-case digits whatever case the file used, so expected keys in the tables must be
// written in upper case.
std::string hex_of(const uint8_t* bytes, size_t n) {
    std::string out;
    // Two digits and the terminator that snprintf writes.
    char pair[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(pair, sizeof(pair), "%02X", bytes[i]);
        out += pair;
    }
    return out;
}

// The length is bounded by HOST_SIZE because a host that fills the whole field leaves no room for
// a terminator.
std::string host_of(const ornet_config& c) {
    return std::string(reinterpret_cast<const char*>(c.utm_inet_host),
                       strnlen(reinterpret_cast<const char*>(c.utm_inet_host), HOST_SIZE));
}

ornet_config sample_config() {
    ornet_config c;
    c.node_ornet_addr = 0x0A0B0C0D;
    c.utm_ornet_addr = 0x00C0FFEE;
    c.utm_inet_port = 7001;
    const uint8_t key[KEY_SIZE] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                   0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    memcpy(c.node_ornet_key, key, sizeof(key));
    // The 14 characters are copied without a terminator. The text ends correctly because the rest
    // of the field in a fresh ornet_config is zero.
    memcpy(c.utm_inet_host, "ground.example", 14);
    return c;
}

// The exact bytes that saving sample_config() must give, and also the input of many loading cases,
// so the two must change together. Objects at namespace scope are initialised in the order they
// are defined, so this string must stay above the tables that copy it.
const std::string kSampleFile =
    "ADDR 0A0B0C0D\n"
    "KEY 00112233445566778899AABBCCDDEEFF\n"
    "UTM_ADDR 00C0FFEE\n"
    "UTM_INET_ADDR ground.example\n"
    "UTM_INET_PORT 7001\n";

// ---------------------------------------------------------------------------
// Loading.

struct LoadCase {
    const char* name;
    std::string content;
    // The expected return value. The expected fields below are compared on failing rows too,
    // because a failed load still hands over what it could read.
    bool valid;
    uint32_t addr;
    const char* key_hex;
    uint32_t utm_addr;
    const char* host;
    uint16_t port;
};

const std::string kKeyLine = "KEY 00112233445566778899AABBCCDDEEFF\n";
const char* const kKeyHex = "00112233445566778899AABBCCDDEEFF";
const char* const kZeroKey = "00000000000000000000000000000000";
// The three UTM lines in valid form, so that a row can vary ADDR and KEY alone.
const std::string kRest = "UTM_ADDR 00C0FFEE\nUTM_INET_ADDR ground.example\nUTM_INET_PORT 7001\n";

// The result depends on the last line seen for each key, while an invalid line may leave a value
// behind. "UTM_INET_PORT x" after a good port makes the load fail, yet the port stays 7001. A
// short key keeps the digits read before the fault: 31 digits ending in EEF give the last bytes EE
// F0, and "0011G2..." gives 00 11 and then zeros. A line may hold 127 characters without its line
// end: "#" and 126 letters pass, while "#" and 127 letters stop the reading, so the values after
// it are not seen.
const LoadCase kLoadCases[] = {
    {"as saved", kSampleFile, true, 0x0A0B0C0D, kKeyHex, 0x00C0FFEE, "ground.example", 7001},
    {"lower case, any order, comments, blank lines, other keys",
     "# node\n\nUTM_INET_PORT 7001\nNOBLANK\nOTHER 1\nkey? no\nUTM_ADDR 00c0ffee\n"
     "KEY 00112233445566778899aabbccddeeff\nUTM_INET_ADDR ground.example\nADDR 0a0b0c0d",
     true, 0x0A0B0C0D, kKeyHex, 0x00C0FFEE, "ground.example", 7001},
    {"key of 31 digits", "ADDR 0A0B0C0D\nKEY 00112233445566778899AABBCCDDEEF\n" + kRest, false, 0x0A0B0C0D,
     "00112233445566778899AABBCCDDEEF0", 0x00C0FFEE, "ground.example", 7001},
    {"key of 33 digits uses the first 32", "ADDR 0A0B0C0D\nKEY 00112233445566778899AABBCCDDEEFF1\n" + kRest, true,
     0x0A0B0C0D, kKeyHex, 0x00C0FFEE, "ground.example", 7001},
    {"key stops at a non-digit", "ADDR 0A0B0C0D\nKEY 0011G233445566778899AABBCCDDEEFF\n" + kRest, false, 0x0A0B0C0D,
     "00110000000000000000000000000000", 0x00C0FFEE, "ground.example", 7001},
    {"address of four digits", "ADDR 0A0B\n" + kKeyLine + kRest, false, 0, kKeyHex, 0x00C0FFEE, "ground.example",
     7001},
    {"address of ten digits uses the first eight", "ADDR 0A0B0C0D99\n" + kKeyLine + kRest, true, 0x0A0B0C0D, kKeyHex,
     0x00C0FFEE, "ground.example", 7001},
    {"port 65535", "ADDR 0A0B0C0D\n" + kKeyLine + "UTM_ADDR 00C0FFEE\nUTM_INET_ADDR h\nUTM_INET_PORT 65535\n", true,
     0x0A0B0C0D, kKeyHex, 0x00C0FFEE, "h", 65535},
    {"port 65536", "ADDR 0A0B0C0D\n" + kKeyLine + "UTM_ADDR 00C0FFEE\nUTM_INET_ADDR h\nUTM_INET_PORT 65536\n", false,
     0x0A0B0C0D, kKeyHex, 0x00C0FFEE, "h", 0},
    {"port with a trailing letter",
     "ADDR 0A0B0C0D\n" + kKeyLine + "UTM_ADDR 00C0FFEE\nUTM_INET_ADDR h\nUTM_INET_PORT 7001x\n", false, 0x0A0B0C0D,
     kKeyHex, 0x00C0FFEE, "h", 0},
    {"empty port is port 0", "ADDR 0A0B0C0D\n" + kKeyLine + "UTM_ADDR 00C0FFEE\nUTM_INET_ADDR h\nUTM_INET_PORT \n",
     true, 0x0A0B0C0D, kKeyHex, 0x00C0FFEE, "h", 0},
    {"host of 31 characters",
     "ADDR 0A0B0C0D\n" + kKeyLine + "UTM_ADDR 00C0FFEE\nUTM_INET_ADDR " + std::string(31, 'h') +
         "\nUTM_INET_PORT 1\n",
     true, 0x0A0B0C0D, kKeyHex, 0x00C0FFEE, "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh", 1},
    {"host of 32 characters",
     "ADDR 0A0B0C0D\n" + kKeyLine + "UTM_ADDR 00C0FFEE\nUTM_INET_ADDR " + std::string(32, 'h') +
         "\nUTM_INET_PORT 1\n",
     false, 0x0A0B0C0D, kKeyHex, 0x00C0FFEE, "", 1},
    {"the later line wins", kSampleFile + "ADDR 01020304\n", true, 0x01020304, kKeyHex, 0x00C0FFEE,
     "ground.example", 7001},
    {"the later line wins when invalid", kSampleFile + "UTM_INET_PORT x\n", false, 0x0A0B0C0D, kKeyHex, 0x00C0FFEE,
     "ground.example", 7001},
    {"missing ADDR", kKeyLine + kRest, false, 0, kKeyHex, 0x00C0FFEE, "ground.example", 7001},
    {"missing KEY", "ADDR 0A0B0C0D\n" + kRest, false, 0x0A0B0C0D, kZeroKey, 0x00C0FFEE, "ground.example", 7001},
    {"missing UTM_ADDR", "ADDR 0A0B0C0D\n" + kKeyLine + "UTM_INET_ADDR ground.example\nUTM_INET_PORT 7001\n", false,
     0x0A0B0C0D, kKeyHex, 0, "ground.example", 7001},
    {"missing UTM_INET_ADDR", "ADDR 0A0B0C0D\n" + kKeyLine + "UTM_ADDR 00C0FFEE\nUTM_INET_PORT 7001\n", false,
     0x0A0B0C0D, kKeyHex, 0x00C0FFEE, "", 7001},
    {"missing UTM_INET_PORT", "ADDR 0A0B0C0D\n" + kKeyLine + "UTM_ADDR 00C0FFEE\nUTM_INET_ADDR ground.example\n",
     false, 0x0A0B0C0D, kKeyHex, 0x00C0FFEE, "ground.example", 0},
    {"a leading part of a key counts as that key", "AD 0A0B0C0D\n" + kKeyLine + "UTM_A 00C0FFEE\n" +
         "UTM_INET_ADDR ground.example\nUTM_INET_PORT 7001\n",
     true, 0x0A0B0C0D, kKeyHex, 0x00C0FFEE, "ground.example", 7001},
    {"a longer key is another key", kSampleFile + "ADDRESS 01020304\n", true,
     0x0A0B0C0D, kKeyHex, 0x00C0FFEE, "ground.example", 7001},
    {"a line of 127 characters is read", kSampleFile + "#" + std::string(126, 'c') + "\n", true, 0x0A0B0C0D,
     kKeyHex, 0x00C0FFEE, "ground.example", 7001},
    {"a line of 128 characters ends the reading", "#" + std::string(127, 'c') + "\n" + kSampleFile, false, 0,
     kZeroKey, 0, "", 0},
    // Written on another system: each line ends in CR LF, which is no part
    // of the host name or the port, nor of a line's 127 characters.
    {"CR LF line ends",
     "ADDR 0A0B0C0D\r\nKEY 00112233445566778899AABBCCDDEEFF\r\nUTM_ADDR 00C0FFEE\r\n"
     "UTM_INET_ADDR ground.example\r\nUTM_INET_PORT 7001\r\n#" + std::string(126, 'c') + "\r\n",
     true, 0x0A0B0C0D, kKeyHex, 0x00C0FFEE, "ground.example", 7001},
    {"empty file", "", false, 0, kZeroKey, 0, "", 0},
};

TEST(LoadOrnetConfig, Cases) {
    ConfigDir dir;
    const std::string path = dir.file("ornet.txt");
    for (const LoadCase& c : kLoadCases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.content);
        ornet_config out;
        // Not a value the file can hold. It must be empty after each row, the failing ones
        // included, which shows that a load clears what the caller's object held before.
        out.generic_config_json = "stale";
        EXPECT_EQ(load_ornet_config(path.c_str(), out), c.valid);
        EXPECT_EQ(out.node_ornet_addr, c.addr);
        EXPECT_EQ(hex_of(out.node_ornet_key, KEY_SIZE), c.key_hex);
        EXPECT_EQ(out.utm_ornet_addr, c.utm_addr);
        EXPECT_EQ(host_of(out), c.host);
        EXPECT_EQ(out.utm_inet_port, c.port);
        EXPECT_TRUE(out.generic_config_json.empty());
    }
}

// A missing file is a node's first configuration, told as news; one that
// cannot be opened is an error with the system's reason. Neither touches
// the output.
TEST(LoadOrnetConfig, AFileThatDoesNotOpenLeavesTheOutputUntouched) {
    ConfigDir dir;
    struct Case {
        std::string path;
        std::string line;
    };
    // The paths lie in this test's own directory, so the table is built inside the test. The
    // expected line is compared with the whole output, so an additional message would fail as
    // well.
    const Case kCases[] = {
        {dir.file("none.txt"), "firmware_configurator: " + dir.file("none.txt") + " not found: the node is not "
                                                                                   "configured yet\n"},
        {dir.file("none/ornet.txt"), "firmware_configurator: ERROR: failed to open config file for reading " +
                                         dir.file("none/ornet.txt") + ": Not a directory\n"},
    };
    // Makes the parent of the second path a regular file, so that opening fails with ENOTDIR.
    // Without it the parent would be missing and the error would be ENOENT, the same as for the
    // first path.
    write_file(dir.file("none"), "a file, not a directory");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.path);
        // Starts from non-zero values, so that clearing or partly filling the output would show in
        // the comparison at the end.
        ornet_config out = sample_config();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(load_ornet_config(c.path.c_str(), out));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_EQ(out, sample_config());
    }
}

// A file that opens but cannot be read (a directory in its place) is named
// with the system's reason, by each reader of the node's files.
TEST(NodeFiles, AFileThatCannotBeReadIsNamedWithTheReason) {
    ConfigDir dir;
    const std::string path = dir.file("a_directory");
    // On Linux a directory can be opened for reading, and the error, EISDIR, comes with the first
    // read. This reaches the read error branch without special permissions.
    fs::create_directory(path);
    ornet_config out = sample_config();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(load_ornet_config(path.c_str(), out));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "firmware_configurator: ERROR: reading file: " + path + ": Is a directory\n");
    char serial[SERIAL_SIZE] = {};
    // Fetching the captured text ended the first capture, so the second reader needs a new one.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(load_serial(path, serial));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "firmware_configurator: ERROR: reading file: " + path + ": Is a directory\n");
}

TEST(LoadOrnetConfig, OverlongLineIsReported) {
    ConfigDir dir;
    const std::string path = dir.file("ornet.txt");
    // The long text must follow the five lines. In front of them it would end the reading before
    // any value was taken, as in the row of kLoadCases with 128 characters.
    write_file(path, kSampleFile + std::string(200, 'x'));
    ornet_config out;
    testing::internal::CaptureStdout();
    // Reading ends at the long line, after all five values were taken.
    EXPECT_TRUE(load_ornet_config(path.c_str(), out));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR: buffer overflow"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The start-up check.

struct CheckCase {
    const char* name;
    // Written to the file as it stands, with no line feed added.
    std::string content;
    const char* problem;  // null: usable
};

// One problem is named per file. The file with only comments lacks all five lines, but the message
// speaks of ADDR. A missing line and an invalid one are told apart, and a later invalid line
// spoils an earlier good one: "KEY 0" after the sample gives the KEY message. The check is
// stricter than the loader about long lines: five good lines followed by 200 characters load
// successfully, as OverlongLineIsReported shows, but are reported as not usable here.
const CheckCase kCheckCases[] = {
    {"as saved", kSampleFile, nullptr},
    {"empty", "", "it is empty"},
    {"only comments", "# nothing yet\n\n", "it has no ADDR line"},
    {"bad KEY line", "ADDR 0A0B0C0D\nKEY 00112233445566778899AABBCCDDEEF\n" + kRest,
     "KEY is not 32 hexadecimal digits"},
    {"KEY with a non-digit", "ADDR 0A0B0C0D\nKEY 0011G233445566778899AABBCCDDEEFF\n" + kRest,
     "KEY is not 32 hexadecimal digits"},
    {"no KEY line", "ADDR 0A0B0C0D\n" + kRest, "it has no KEY line"},
    {"bad ADDR", "ADDR 0A0B\n" + kKeyLine + kRest, "ADDR is not 8 hexadecimal digits"},
    {"bad UTM_ADDR", "ADDR 0A0B0C0D\n" + kKeyLine + "UTM_ADDR 00C0FFEX\nUTM_INET_ADDR h\nUTM_INET_PORT 1\n",
     "UTM_ADDR is not 8 hexadecimal digits"},
    {"port 65536", "ADDR 0A0B0C0D\n" + kKeyLine + "UTM_ADDR 00C0FFEE\nUTM_INET_ADDR h\nUTM_INET_PORT 65536\n",
     "UTM_INET_PORT is not a number from 0 to 65535"},
    {"port with a letter", "ADDR 0A0B0C0D\n" + kKeyLine + "UTM_ADDR 00C0FFEE\nUTM_INET_ADDR h\nUTM_INET_PORT 70a\n",
     "UTM_INET_PORT is not a number from 0 to 65535"},
    {"host of 32 characters",
     "ADDR 0A0B0C0D\n" + kKeyLine + "UTM_ADDR 00C0FFEE\nUTM_INET_ADDR " + std::string(32, 'h') +
         "\nUTM_INET_PORT 1\n",
     "UTM_INET_ADDR is longer than 31 characters"},
    {"no UTM_INET_PORT line", "ADDR 0A0B0C0D\n" + kKeyLine + "UTM_ADDR 00C0FFEE\nUTM_INET_ADDR h\n",
     "it has no UTM_INET_PORT line"},
    {"a later invalid line", kSampleFile + "KEY 0\n", "KEY is not 32 hexadecimal digits"},
    {"an over-long line after the values", kSampleFile + std::string(200, '#'), "a line is longer than 127 characters"},
};

// A damaged file gives one critical line naming the file and what is wrong,
// never the key; a good file gives nothing.
TEST(CheckOrnetConfigFile, DamagedFilesAreNamedWithWhatIsWrong) {
    ConfigDir dir;
    const std::string path = dir.file("ornet.txt");
    for (const CheckCase& c : kCheckCases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.content);
        testing::internal::CaptureStdout();
        // The expected result follows from the table: true exactly when the row names no problem.
        EXPECT_EQ(check_ornet_config_file(path.c_str()), c.problem == nullptr);
        const std::string printed = testing::internal::GetCapturedStdout();
        if (c.problem == nullptr) {
            EXPECT_EQ(printed, "");
            // The row must end here, because adding a null problem to the std::string below would
            // be undefined behaviour.
            continue;
        }
        EXPECT_EQ(printed, "firmware_configurator: CRITICAL: ORNet configuration file " + path +
                               " is not usable: " + c.problem +
                               "; repair it, or remove it to configure the node again\n");
        // The first 20 digits are enough to recognise the key, and they also occur in the row
        // whose key is one digit short.
        EXPECT_EQ(printed.find("00112233445566778899"), std::string::npos);
    }
}

// Only a missing file means first-time configuration; a path that is there
// but is no readable file is damage.
TEST(CheckOrnetConfigFile, OnlyAMissingFileIsFirstTimeConfiguration) {
    ConfigDir dir;
    testing::internal::CaptureStdout();
    // The same missing file makes load_ornet_config return false and print a line; the check
    // accepts it and prints nothing.
    EXPECT_TRUE(check_ornet_config_file(dir.file("none.txt").c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    fs::create_directory(dir.file("a_directory"));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(check_ornet_config_file(dir.file("a_directory").c_str()));
    // Only the path and the reason are compared here; the full wording of the line is covered by
    // the table test above.
    EXPECT_NE(testing::internal::GetCapturedStdout().find(dir.file("a_directory") +
                                                          " is not usable: it cannot be read (Is a directory)"),
              std::string::npos);

    write_file(dir.file("file"), kSampleFile);
    // The parent of this path is a regular file, so the system answers ENOTDIR and not ENOENT. The
    // check must not take this for a missing file.
    const std::string through_a_file = dir.file("file") + "/ornet.txt";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(check_ornet_config_file(through_a_file.c_str()));
    EXPECT_NE(testing::internal::GetCapturedStdout().find(" is not usable: it cannot be opened (Not a directory)"),
              std::string::npos);
}

// ---------------------------------------------------------------------------
// Saving.

struct SaveCase {
    const char* name;
    // What is saved, and also what loading must give back when loads is true.
    ornet_config config;
    std::string file;
    // Whether the saved file can be read back; saving itself must succeed on each row.
    bool loads;
};

// Copies len bytes and adds no terminator, so a host may fill the whole field; len must not exceed
// the size of the field.
ornet_config with_host(const char* host, size_t len) {
    ornet_config c = sample_config();
    // Clears the sample host first. Otherwise a shorter one would keep its tail: "h" would become
    // "hround.example".
    memset(c.utm_inet_host, 0, sizeof(c.utm_inet_host));
    memcpy(c.utm_inet_host, host, len);
    return c;
}

ornet_config zero_config() { return ornet_config{}; }

// Largest values for the node address and the port, and a UTM address of 1, which must be written
// with its leading zeros as 00000001. The host is left empty.
ornet_config extreme_config() {
    ornet_config c;
    c.node_ornet_addr = 0xFFFFFFFF;
    c.utm_ornet_addr = 0x00000001;
    c.utm_inet_port = 65535;
    memset(c.node_ornet_key, 0xAB, sizeof(c.node_ornet_key));
    return c;
}

// Used both for the field and for the expected line, so the two cannot drift apart. It must be
// defined before kSaveCases, which copies from it during initialisation.
const std::string kHost32(32, 'h');

// An empty host is written as its key, a blank and nothing more, and loads again as an empty host.
// The last row shows where writing and reading differ: the writer puts out all 32 characters of a
// full field, while the reader takes at most 31, since it needs room for the terminator.
const SaveCase kSaveCases[] = {
    {"sample", sample_config(), kSampleFile, true},
    {"all zero",
     zero_config(),
     "ADDR 00000000\nKEY 00000000000000000000000000000000\nUTM_ADDR 00000000\nUTM_INET_ADDR \nUTM_INET_PORT 0\n",
     true},
    {"extremes",
     extreme_config(),
     "ADDR FFFFFFFF\nKEY ABABABABABABABABABABABABABABABAB\nUTM_ADDR 00000001\nUTM_INET_ADDR \nUTM_INET_PORT 65535\n",
     true},
    {"host of 32 characters is written whole but no longer loads",
     with_host(kHost32.data(), 32),
     "ADDR 0A0B0C0D\nKEY 00112233445566778899AABBCCDDEEFF\nUTM_ADDR 00C0FFEE\nUTM_INET_ADDR " + kHost32 +
         "\nUTM_INET_PORT 7001\n",
     false},
};

TEST(SaveOrnetConfig, WritesExactlyTheFiveLines) {
    ConfigDir dir;
    const std::string path = dir.file("ornet.txt");
    for (const SaveCase& c : kSaveCases) {
        SCOPED_TRACE(c.name);
        // A copy, because the rows are constant and the JSON text is to be set only on what is
        // saved.
        ornet_config config = c.config;
        config.generic_config_json = "{\"not\":\"stored\"}";
        // Stops the whole test on failure, since without a saved file the comparisons below would
        // mean nothing.
        ASSERT_TRUE(save_ornet_config(path.c_str(), config));
        EXPECT_EQ(read_file(path), c.file);

        ornet_config back;
        EXPECT_EQ(load_ornet_config(path.c_str(), back), c.loads);
        // The host that is too long is dropped on loading, so that row cannot compare equal.
        if (c.loads) {
            // Compared with the row and not with the saved copy: the JSON text is not stored, so
            // it comes back empty, as in the row.
            EXPECT_EQ(back, c.config);
        }
    }
}

TEST(SaveOrnetConfig, FileIsPrivateAndNoTemporaryStays) {
    ConfigDir dir;
    const std::string path = dir.file("ornet.txt");
    // An old file readable by everyone is replaced by a private one.
    write_file(path, "old\n");
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(save_ornet_config(path.c_str(), sample_config()));
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask removes the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"ornet.txt"});
}

TEST(SaveOrnetConfig, UnwritableDirectoryFails) {
    ConfigDir dir;
    // The parent directory is missing rather than write-protected, so opening fails even when the
    // tests run as root, whom permission bits would not stop.
    const std::string path = (dir.path() / "missing" / "ornet.txt").string();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(save_ornet_config(path.c_str(), sample_config()));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR: failed to open config file for writing " + path),
              std::string::npos);
}

// A write that fails halfway (the file size limit stands in for a full disk)
// reports failure, keeps the old file whole, leaves no temporary behind and
// never prints the key.
TEST(SaveOrnetConfig, FailedWriteKeepsTheOldFile) {
    ConfigDir dir;
    const std::string path = dir.file("ornet.txt");
    // Address and key differ from those of sample_config(), so any new text in the file would
    // show. It is 51 bytes long and has to be written before the limit of 20 bytes is set.
    const std::string old = "ADDR 01020304\nKEY FFEEDDCCBBAA99887766554433221100\n";
    write_file(path, old);

    struct sigaction ignore{};
    struct sigaction previous{};
    ignore.sa_handler = SIG_IGN;
    // Writing past the size limit raises SIGXFSZ, which ends the process by default. While it is
    // ignored, the write fails with EFBIG and the code under test sees an ordinary error.
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    struct rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limited = saved;
    // The ADDR line takes 14 bytes with its line feed, so the limit is reached 6 bytes into the
    // KEY line. Only the soft limit is lowered; a process without privileges may raise it again up
    // to the hard limit, but could not restore a lowered hard limit.
    limited.rlim_cur = 20;  // the second line does not fit

    testing::internal::CaptureStdout();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The result is kept and checked later, so that the limit and the signal handler are restored
    // whatever the outcome.
    const bool saved_ok = save_ornet_config(path.c_str(), sample_config());
    // The limit holds for every file this process writes, including the one that receives the
    // captured output, so it is lifted before that output is fetched.
    setrlimit(RLIMIT_FSIZE, &saved);
    const std::string printed = testing::internal::GetCapturedStdout();
    sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_FALSE(saved_ok);
    EXPECT_EQ(read_file(path), old);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"ornet.txt"});
    // The message names the key of the failed line without its value; the next check looks for the
    // first digits of the key being saved.
    EXPECT_NE(printed.find("ERROR: failed to write into configuration file, Line: KEY"), std::string::npos);
    EXPECT_EQ(printed.find("00112233"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Serial number.

struct SerialCase {
    const char* name;
    std::string content;
    // The expected return value. On failing rows the serial below is not compared.
    bool ok;
    const char* serial;
};

// The first line with the key SERIAL and a blank decides, even if its value is too long; in the
// configuration file the last line counts instead. The value is the rest of the line, blanks
// included, with at most 31 characters. A carriage return at the end of the line is removed before
// the length is judged: 31 characters and CR LF pass, though they would be 32 with the CR counted.
// An empty value is accepted, but a line of 130 characters ends the reading before the serial is
// reached.
const SerialCase kSerialCases[] = {
    {"plain", "SERIAL ABC-123\n", true, "ABC-123"},
    {"last line without a line feed", "SERIAL ABC-123", true, "ABC-123"},
    {"31 characters", "SERIAL " + std::string(31, 's') + "\n", true, "sssssssssssssssssssssssssssssss"},
    {"32 characters", "SERIAL " + std::string(32, 's') + "\n", false, ""},
    {"key without a blank is skipped", "SERIAL\nSERIAL later\n", true, "later"},
    {"other lines are skipped", "NAME x\n# SERIAL no\nSERIAL 42 with blanks\n", true, "42 with blanks"},
    {"the first matching line decides", "SERIAL " + std::string(40, 's') + "\nSERIAL ok\n", false, ""},
    {"a longer key is another key", "SERIALS no\nSERIAL yes\n", true, "yes"},
    {"no SERIAL line", "ADDR 1\n", false, ""},
    {"empty value", "SERIAL \n", true, ""},
    {"overlong line before the serial", std::string(130, 'x') + "\nSERIAL late\n", false, ""},
    // A file written on another system: the carriage return of CR LF is no
    // part of the serial number; one inside the line is.
    {"CR LF", "SERIAL OR-NESTBAY-0001\r\n", true, "OR-NESTBAY-0001"},
    {"CR LF after other lines", "# station\r\nNAME x\r\nSERIAL OR-NESTBAY-0001\r\n", true, "OR-NESTBAY-0001"},
    {"CR at the end of the file", "SERIAL OR-NESTBAY-0001\r", true, "OR-NESTBAY-0001"},
    {"31 characters and CR LF", "SERIAL " + std::string(31, 's') + "\r\n", true, "sssssssssssssssssssssssssssssss"},
    {"a CR inside the line stays", "SERIAL A\rB\n", true, "A\rB"},
};

TEST(LoadSerial, Cases) {
    ConfigDir dir;
    const std::string path = dir.file("serial.txt");
    for (const SerialCase& c : kSerialCases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.content);
        char serial[SERIAL_SIZE];
        // A filling without any NUL shows both whether a successful load wrote its own terminator
        // and whether a failed one wrote at the start of the buffer.
        memset(serial, '?', sizeof(serial));
        const bool ok = load_serial(path, serial);
        EXPECT_EQ(ok, c.ok);
        // The text comparison needs a terminated string. After a failed load the buffer may still
        // be all question marks, and reading it as text would run past its end.
        if (ok && c.ok) {
            EXPECT_STREQ(serial, c.serial);
        } else if (!c.ok) {
            EXPECT_EQ(serial[0], '?');
        }
    }
}

// Unlike a missing configuration file, which is announced with a line, a missing serial file is
// shown by the return value alone.
TEST(LoadSerial, MissingFileFailsSilently) {
    ConfigDir dir;
    char serial[SERIAL_SIZE] = {};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(load_serial(dir.file("serial.txt"), serial));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// ---------------------------------------------------------------------------
// Value rules.

TEST(ParseValues, Address) {
    struct Case {
        std::string text;
        bool ok;
        uint32_t value;
    };
    // The first eight characters must all be hexadecimal digits and what follows them is ignored,
    // so "FFFFFFFFzz" passes. A leading blank is not skipped.
    const Case cases[] = {
        {"0A0B0C0D", true, 0x0A0B0C0D}, {"0a0b0c0d", true, 0x0A0B0C0D}, {"FFFFFFFFzz", true, 0xFFFFFFFF},
        {"0A0B0C0", false, 0},          {"0A0B0C0G", false, 0},         {"", false, 0},
        {" 0A0B0C0D", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A value that no row expects, so a failed parse that wrote to the output would be
        // noticed.
        uint32_t out = 0x5A5A5A5A;
        EXPECT_EQ(parse_address(text_of(c.text), out), c.ok);
        EXPECT_EQ(out, c.ok ? c.value : 0x5A5A5A5Au);
    }
}

TEST(ParseValues, KeyAndHash) {
    struct Case {
        std::string text;
        bool ok;
        const char* bytes;
    };
    // Both parsers are held to the same rows. On failure they leave the digits read so far, with
    // the rest zero: "123" gives the bytes 12 30 and then zeros.
    const Case cases[] = {
        {"00112233445566778899aabbccddeeff", true, "00112233445566778899AABBCCDDEEFF"},
        {"00112233445566778899AABBCCDDEEFF00", true, "00112233445566778899AABBCCDDEEFF"},
        {"123", false, "12300000000000000000000000000000"},
        {"", false, "00000000000000000000000000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t key[KEY_SIZE];
        uint8_t hash[KEY_SIZE];
        // Old contents must not survive, even for empty text. This differs from the address, host
        // and port parsers, which are expected to leave the output alone on failure.
        memset(key, 0x77, sizeof(key));
        memset(hash, 0x77, sizeof(hash));
        EXPECT_EQ(parse_key(text_of(c.text), key), c.ok);
        EXPECT_EQ(parse_hash(text_of(c.text), hash), c.ok);
        EXPECT_EQ(hex_of(key, KEY_SIZE), c.bytes);
        EXPECT_EQ(hex_of(hash, KEY_SIZE), c.bytes);
    }
}

TEST(ParseValues, Host) {
    struct Case {
        std::string text;
        bool ok;
        std::string host;
    };
    // What counts is the length up to the first NUL, so 31 characters followed by a NUL pass,
    // while 32 characters do not. The length given for "abc\0def" keeps the bytes after the NUL,
    // which the std::string constructor would otherwise cut off.
    const Case cases[] = {
        {"ground", true, "ground"},
        {"", true, ""},
        {std::string(31, 'h'), true, std::string(31, 'h')},
        {std::string(32, 'h'), false, ""},
        {std::string("abc\0def", 7), true, "abc"},
        {std::string(31, 'h') + std::string(1, '\0'), true, std::string(31, 'h')},
        {std::string(33, 'h'), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t host[HOST_SIZE];
        memset(host, 'z', sizeof(host));
        EXPECT_EQ(parse_utm_inet_host(text_of(c.text), host), c.ok);
        if (c.ok) {
            // Reading the buffer as text relies on the parser having written a terminator, as the
            // filling contains none.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(host)), c.host);
        } else {
            EXPECT_EQ(host[0], 'z');
        }
    }
}

TEST(ParseValues, Port) {
    struct Case {
        std::string text;
        bool ok;
        uint16_t port;
    };
    // The whole text must be decimal digits, so a sign, a 0x prefix or a trailing blank is
    // refused. Empty text counts as 0. The number of 23 digits must be refused too, and not wrap
    // round to a small port.
    const Case cases[] = {
        {"7001", true, 7001}, {"65535", true, 65535}, {"0", true, 0},      {"", true, 0},
        {"65536", false, 0},  {"7001x", false, 0},    {"-1", false, 0},    {"99999999999999999999999", false, 0},
        {"0x10", false, 0},   {"12 ", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // No row expects 4242, so it shows that a refused text left the output as it was.
        uint16_t out = 4242;
        EXPECT_EQ(parse_utm_inet_port(text_of(c.text), out), c.ok);
        EXPECT_EQ(out, c.ok ? c.port : 4242);
    }
}

// ---------------------------------------------------------------------------
// Record checks and version numbers.

TEST(DeviceConfigChecks, HashAndSerial) {
    device_config a;
    EXPECT_FALSE(validate_device_config(a));
    // A fresh record is refused, and one non-zero byte is enough to accept it. The last byte is
    // used, so a check that stopped early would be caught.
    a.hash[15] = 1;
    EXPECT_TRUE(validate_device_config(a));

    device_config b;
    // The two hashes differ only in their last byte here, so the comparison must cover all 16.
    EXPECT_FALSE(check_device_config_same(a, b));
    b.hash[15] = 1;
    // Only the hash is compared.
    b.cfg_id = 9;
    b.ornet_config.node_ornet_addr = 5;
    EXPECT_TRUE(check_device_config_same(a, b));

    EXPECT_TRUE(validate_serial(a));
    // Fills the field without leaving a terminator, which is what makes the serial invalid. A NUL
    // in the last byte is enough to make it valid again, and the empty serial of a fresh record
    // passes too.
    memset(a.device_serial, 'S', sizeof(a.device_serial));
    EXPECT_FALSE(validate_serial(a));
    a.device_serial[31] = 0;
    EXPECT_TRUE(validate_serial(a));
}

TEST(FirmwareCompatibilityNumber, Cases) {
    struct Case {
        const char* version;
        int32_t number;
    };
    const Case cases[] = {
        {"1.2.3.4", 3},
        {"10.20.2147483647.1", 2147483647},
        {"1.2.2147483648.1", -1},
        {"1.2..4", -1},
        {"1.2.3", -1},
        {"1.2.-3.4", -1},
        {"1.2.3x.4", -1},
        {"", -1},
        {"...", -1},
        {"a.b.0.c", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        char version[32] = {};
        // The buffer is zeroed and its last byte is not written, so the text is terminated
        // whatever its length.
        strncpy(version, c.version, sizeof(version) - 1);
        EXPECT_EQ(get_firmware_compatibility_number(version), c.number);
    }
}

TEST(FirmwareCompatibilityNumber, ThirdDotWithinTheFirst31Characters) {
    // "1.2." and 26 digits put the third dot at index 30, the last one read.
    char version[32];
    // The third part becomes 25 zeros and a 7. Its value is 7, so the 26 digits do not make it too
    // large.
    memset(version, '0', sizeof(version));
    memcpy(version, "1.2.", 4);
    version[29] = '7';
    version[30] = '.';
    version[31] = '\0';
    EXPECT_EQ(get_firmware_compatibility_number(version), 7);
    // One digit more moves it to index 31, where no dot is looked for.
    version[30] = '7';
    // This overwrites the terminator, so the 32 bytes hold no NUL and the search must stop by its
    // index. If the dot were accepted, the result would be 77.
    version[31] = '.';
    EXPECT_EQ(get_firmware_compatibility_number(version), -1);
}

TEST(FirmwareCompatibilityNumber, TextEndsAtItsNul) {
    // Bytes after the terminator are left from an older, longer text.
    char version[32] = {};
    // Copied by length, since a string copy would stop at the NUL. A search running past the NUL
    // would find the dots at indexes 4 and 6 and return 3.
    memcpy(version, "1.2\0.3.4", 8);
    EXPECT_EQ(get_firmware_compatibility_number(version), -1);
}

}  // namespace
}  // namespace orvanta::firmware_configurator
