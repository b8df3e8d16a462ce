// Where log files go and which old ones are deleted, over prepared
// directories.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_file_fixture.h"
#include "support/capture_stdout.h"
#include "orvanta/log/logger/logger_storage.h"

namespace orvanta::log::test {
namespace {

using orvanta::test::capture_stdout;

TEST(LoggerStorageNames, NumberedLogsAndFlights) {
    const struct {
        const char* path;
        std::optional<unsigned> log;
        std::optional<unsigned> flight;
    } kNames[] = {
        {"log_7.ulg", 7, std::nullopt},
        {"root/12/log_3.ulg", 3, std::nullopt},
        {"log_12.ulg.bak", std::nullopt, std::nullopt},
        {"log_.ulg", std::nullopt, std::nullopt},
        {"log_x.ulg", std::nullopt, std::nullopt},
        {"20240101_120000.ulg", std::nullopt, std::nullopt},
        {"root/007", std::nullopt, 7},
        {"node:42", std::nullopt, 42},
        {"root/12a", std::nullopt, std::nullopt},
        {"root/", std::nullopt, std::nullopt},
        {"root/-3", std::nullopt, std::nullopt},
        {"root/99999999999999999999", std::nullopt, std::nullopt},
        {"root/4294967297", std::nullopt, 1},
    };
    for (const auto& n : kNames) {
        SCOPED_TRACE(n.path);
        EXPECT_EQ(LoggerStorage::extract_undated_log_number(n.path), n.log);
        EXPECT_EQ(LoggerStorage::extract_flight_number(n.path), n.flight);
    }
}

TEST(LoggerStorageNames, RootAndNoFlightPaths) {
    const struct {
        const char* root;
        const char* want_root;
        const char* want_noflight;
    } kCases[] = {
        {"/data", "/data", "/data/logs"},
        {"/data/", "/data/", "/data/logs"},
        {"node:", "node:", "node:logs"},
        {"/a-root-of-fifty-nine-characters-whose-logs-would-not-fit-x", "", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.root);
        LoggerStorage storage(c.root);
        EXPECT_STREQ(storage.root_path, c.want_root);
        EXPECT_STREQ(storage.noflight_path, c.want_noflight);
        LoggerStorage set("");
        EXPECT_EQ(set.set_root(c.root), c.want_root[0] != '\0');
        EXPECT_STREQ(set.root_path, c.want_root);
        EXPECT_STREQ(set.noflight_path, c.want_noflight);
    }
}

// The dated name of `utc_us` in `dir`.
std::string dated(const std::string& dir, int64_t utc_us) {
    const time_t seconds = static_cast<time_t>(utc_us / 1000000);
    tm t{};
    gmtime_r(&seconds, &t);
    char name[64];
    snprintf(name, sizeof(name), "%s/%04i%02i%02i_%02i%02i%02i.ulg", dir.c_str(), t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return name;
}

constexpr int64_t UTC = 1718451045000000;  // 2024-06-15 11:30:45

class LoggerStorageTest : public orvanta::test::TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        ASSERT_TRUE(storage.set_root(dir.c_str()));
    }
    void make_dir(const std::string& name) { ASSERT_EQ(mkdir(at(name).c_str(), 0755), 0) << name; }

    LoggerStorage storage{""};
};

TEST_F(LoggerStorageTest, NextFlightLog) {
    const struct {
        const char* what;
        std::vector<std::string> files;  // in root/7
        int64_t utc;
        std::string want;               // relative to root
    } kCases[] = {
        {"the first numbered log", {}, 0, "7/log_1.ulg"},
        {"after the largest number", {"log_3.ulg", "log_7.ulg", "log_x.ulg", "20240101_120000.ulg"}, 0,
         "7/log_8.ulg"},
        {"the dated name while it is free", {"log_3.ulg"}, UTC, dated("7", UTC)},
        {"the next number when the dated name exists", {"log_3.ulg", dated("", UTC).substr(1)}, UTC, "7/log_4.ulg"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(at("7"));
        if (!c.files.empty()) {
            make_dir("7");
        }
        for (const std::string& f : c.files) {
            write("7/" + f, "");
        }
        FileInfo out{};
        ASSERT_TRUE(storage.get_flight_log(7, c.utc, out));
        EXPECT_EQ(std::string(out.path), at(c.want));
        EXPECT_TRUE(std::filesystem::is_directory(at("7")));
    }
}

TEST_F(LoggerStorageTest, NextNoFlightLog) {
    FileInfo out{};
    ASSERT_TRUE(storage.get_noflight_log(out));
    EXPECT_EQ(std::string(out.path), at("logs/log_1.ulg"));
    EXPECT_TRUE(std::filesystem::is_directory(at("logs")));
    write("logs/log_41.ulg", "");
    ASSERT_TRUE(storage.get_noflight_log(out));
    EXPECT_EQ(std::string(out.path), at("logs/log_42.ulg"));
}

// A dated name that its buffer would cut is not used; the numbered name is,
// and where that does not fit either there is no log.
TEST_F(LoggerStorageTest, NamesThatDoNotFit) {
    std::string root = dir + "/";
    root += std::string(45 - root.size(), 'r');
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    LoggerStorage storage45("");
    ASSERT_TRUE(storage45.set_root(root.c_str()));
    FileInfo out{};
    ASSERT_TRUE(storage45.get_flight_log(7, UTC, out));
    EXPECT_EQ(std::string(out.path), root + "/7/log_1.ulg");
    // 2 + 1 + 9 more than 52 does not fit.
    EXPECT_FALSE(storage45.get_flight_log(1234567890u, UTC, out));
    // Without a root nothing is named, and nothing made in the working
    // directory.
    LoggerStorage none("");
    EXPECT_FALSE(none.get_flight_log(7, UTC, out));
    EXPECT_FALSE(none.get_noflight_log(out));
}

// Fewer than 32 logs after cleaning: no-flight logs go first, then the
// flight directories with the smallest numbers, with their files.
TEST_F(LoggerStorageTest, CleanSpace) {
    const struct {
        const char* what;
        int flights;
        int noflight;
        std::vector<std::string> gone;
    } kCases[] = {
        {"31 flights and 1 no-flight log", 31, 1, {"logs/log_1.ulg"}},
        {"32 flights", 32, 0, {"003"}},
        {"30 flights and 3 no-flight logs", 30, 3, {"logs/log_1.ulg", "logs/log_2.ulg"}},
        {"fewer than 32", 20, 5, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        make_dir("logs");
        for (int i = 0; i < c.flights; ++i) {
            const std::string name = i == 0 ? "003" : std::to_string(10 + i);
            make_dir(name);
            write(name + "/log_1.ulg", "x");
        }
        for (int i = 1; i <= c.noflight; ++i) {
            write("logs/log_" + std::to_string(i) + ".ulg", "x");
        }
        write("not_a_log.txt", "");
        const std::string out = capture_stdout([&] { storage.clean_space(); });
        for (const std::string& g : c.gone) {
            EXPECT_FALSE(std::filesystem::exists(at(g))) << g;
        }
        EXPECT_EQ(storage.get_flight_logs_count() + storage.get_noflight_logs_count(),
                  std::min<size_t>(31, c.flights + c.noflight));
        EXPECT_TRUE(std::filesystem::exists(at("not_a_log.txt")));
        if (c.what == std::string("32 flights")) {
            EXPECT_EQ(out, "LoggerStorage: WARNING: Deleting dir " + at("003") + " (reason: oldest log)\n");
        }
    }
}

// A directory that cannot be deleted (it holds a subdirectory) ends the
// cleaning instead of being chosen again for ever.
TEST_F(LoggerStorageTest, CleaningStopsAtAFailedDeletion) {
    for (int i = 1; i <= 32; ++i) {
        make_dir(std::to_string(i));
    }
    make_dir("1/nested");
    write("1/nested/keep", "");
    const std::string out = capture_stdout([&] { storage.clean_space(); });
    EXPECT_NE(out.find("LoggerStorage: ERROR: Could not delete file " + at("1/nested")), std::string::npos) << out;
    EXPECT_NE(out.find("LoggerStorage: ERROR: Could not delete dir " + at("1")), std::string::npos) << out;
    EXPECT_EQ(storage.get_flight_logs_count(), 32u);
}

TEST_F(LoggerStorageTest, DeleteLogReportsFailures) {
    std::string out = capture_stdout([&] { EXPECT_FALSE(LoggerStorage::delete_log(at("missing").c_str(), "test")); });
    EXPECT_EQ(out, "LoggerStorage: WARNING: Deleting file " + at("missing") +
                       " (reason: test)\nLoggerStorage: ERROR: Could not delete file " + at("missing") + "\n");
    write("f", "");
    out = capture_stdout([&] { EXPECT_TRUE(LoggerStorage::delete_log(at("f").c_str(), "test")); });
    EXPECT_FALSE(std::filesystem::exists(at("f")));
}

}  // namespace
}  // namespace orvanta::log::test
