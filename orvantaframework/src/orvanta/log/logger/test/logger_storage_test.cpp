// Where log files go and which old ones are deleted, over prepared
// directories.
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_file_fixture.h"
#include "orvanta/log/logger/logger_storage.h"
#include "support/capture_stdout.h"
#include "support/sweep.h"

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

// A flight as the logger makes room for its log and writes it, flown at
// `when` (seconds of a clock of the test's own): its directory and its log
// were last written then. `noflight` makes a no-flight log instead.
void fly(LoggerStorage& storage, std::optional<unsigned> flight, time_t when) {
    storage.clean_space(flight);
    FileInfo log{};
    const bool named = flight ? storage.get_flight_log(*flight, 0, log) : storage.get_noflight_log(log);
    ASSERT_TRUE(named);
    FILE* f = fopen(log.path, "w");
    ASSERT_NE(f, nullptr) << log.path;
    fputs("ULG2", f);
    fclose(f);
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, log.path, times, 0), 0);
    if (flight) {
        const std::string directory = std::string(storage.root_path) + "/" + std::to_string(*flight);
        ASSERT_EQ(utimensat(AT_FDCWD, directory.c_str(), times, 0), 0);
    }
}

// The flight numbers kept in the root, in no particular order.
std::set<unsigned> kept_flights(const LoggerStorage& storage) {
    std::set<unsigned> kept;
    for (const auto& entry : std::filesystem::directory_iterator(storage.root_path)) {
        if (const auto n = LoggerStorage::extract_flight_number(entry.path().c_str())) {
            kept.insert(*n);
        }
    }
    return kept;
}

// Flight numbers need not follow the order the flights were flown in (a
// ground that restarts its numbering, a second ground): the flights flown
// longest ago go first, never the flight being flown nor the one flown just
// before it. With flights 10 to 40 kept, flights 5 and 6 are flown: 10 goes,
// 5 stays. A flight flown again (its number given again) is flown last.
TEST_F(LoggerStorageTest, TheFlightsFlownLongestAgoGoFirst) {
    time_t clock = 1700000000;
    for (unsigned n = 10; n <= 40; ++n) {
        fly(storage, n, clock += 60);
    }
    capture_stdout([&] { fly(storage, 5, clock += 60); });
    EXPECT_EQ(kept_flights(storage).size(), 32u);
    const std::string out = capture_stdout([&] { fly(storage, 6, clock += 60); });
    EXPECT_EQ(out, "LoggerStorage: WARNING: Deleting dir " + at("10") + " (reason: oldest log)\n");
    std::set<unsigned> want{5, 6};
    for (unsigned n = 11; n <= 40; ++n) {
        want.insert(n);
    }
    EXPECT_EQ(kept_flights(storage), want);

    // Flight 11, the oldest, flown again: 12 goes in its place.
    capture_stdout([&] { fly(storage, 11, clock += 60); });
    EXPECT_TRUE(std::filesystem::exists(at("11")));
    EXPECT_FALSE(std::filesystem::exists(at("12")));
    EXPECT_EQ(kept_flights(storage).size(), 31u);
}

// A directory that cannot be deleted (it holds a subdirectory) ends the
// cleaning instead of being chosen again for ever.
TEST_F(LoggerStorageTest, CleaningStopsAtAFailedDeletion) {
    // Flight 1 first: the one flown longest ago.
    make_dir("1");
    make_dir("1/nested");
    write("1/nested/keep", "");
    for (int i = 2; i <= 32; ++i) {
        make_dir(std::to_string(i));
    }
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

// Flights numbered as grounds number them, drawn at random: a ground that
// counts up from anywhere, restarts its numbering now and then, a second
// ground that counts on its own, numbers given again, no-flight logs between
// flights. The files' times say nothing of the order: the machine's clock is
// set back and forth (each flight's files dated anywhere from a year before
// to a year after), logs of other flights lie in the root from the start
// (restored or copied from elsewhere, dated ahead and behind), and the
// program restarts now and then (a new storage over the same root). After
// each flight: its log and the one flown just before it are kept, at most 32
// logs are, no-flight logs go before any flight, the logs not flown here go
// before any flown here, and every flight deleted was flown before every
// flight kept.
TEST_F(LoggerStorageTest, SweepKeepsTheFlightsFlownLast) {
    const orvanta::test::Sweep sweep("logger_storage.flown_order", 8, 400);
    constexpr time_t kNow = 1700000000;
    constexpr time_t kYear = 365 * 24 * 3600;
    for (int i = 0; i < sweep.cases(); ++i) {
        SCOPED_TRACE(sweep.describe(i));
        std::mt19937_64 rng = sweep.rng(i);
        std::filesystem::remove_all(dir);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        auto program = std::make_unique<LoggerStorage>("");
        ASSERT_TRUE(program->set_root(dir.c_str()));
        std::set<unsigned> planted;
        const int plants = static_cast<int>(orvanta::test::draw(rng, 0, 40));
        for (int k = 0; k < plants; ++k) {
            const unsigned n = static_cast<unsigned>(orvanta::test::draw(rng, 1000, 1100));
            if (planted.insert(n).second) {
                const std::string name = std::to_string(n);
                make_dir(name);
                write(name + "/log_1.ulg", "ULG2");
                const time_t when = kNow + orvanta::test::draw(rng, -kYear, kYear);
                const struct timespec times[2] = {{when, 0}, {when, 0}};
                ASSERT_EQ(utimensat(AT_FDCWD, at(name + "/log_1.ulg").c_str(), times, 0), 0);
                ASSERT_EQ(utimensat(AT_FDCWD, at(name).c_str(), times, 0), 0);
            }
        }
        unsigned grounds[2] = {static_cast<unsigned>(orvanta::test::draw(rng, 0, 500)),
                               static_cast<unsigned>(orvanta::test::draw(rng, 0, 500))};
        std::map<unsigned, int> flown;  // every flight flown here: when last, in flights
        std::optional<unsigned> previous;
        const int flights = static_cast<int>(orvanta::test::draw(rng, 20, 120));
        for (int k = 0; k < flights; ++k) {
            const time_t clock = kNow + orvanta::test::draw(rng, -kYear, kYear);
            if (orvanta::test::draw_chance(rng, 0.05)) {
                program = std::make_unique<LoggerStorage>("");
                ASSERT_TRUE(program->set_root(dir.c_str()));
            }
            if (orvanta::test::draw_chance(rng, 0.1)) {
                capture_stdout([&] { fly(*program, std::nullopt, clock); });
                ASSERT_FALSE(HasFatalFailure());
                continue;
            }
            const int ground = orvanta::test::draw_chance(rng, 0.3) ? 1 : 0;
            if (orvanta::test::draw_chance(rng, 0.05)) {
                grounds[ground] = static_cast<unsigned>(orvanta::test::draw(rng, 0, 50));  // restarts its numbering
            }
            unsigned n = grounds[ground]++;
            if (!flown.empty() && orvanta::test::draw_chance(rng, 0.05)) {
                n = std::next(flown.begin(), orvanta::test::draw(rng, 0, static_cast<int64_t>(flown.size()) - 1))
                        ->first;
            }
            const std::set<unsigned> before = kept_flights(*program);
            capture_stdout([&] { fly(*program, n, clock); });
            ASSERT_FALSE(HasFatalFailure());
            flown[n] = k;
            planted.erase(n);

            const std::set<unsigned> kept = kept_flights(*program);
            const size_t noflight = program->get_noflight_logs_count();
            SCOPED_TRACE("flight " + std::to_string(k) + ", number " + std::to_string(n));
            ASSERT_EQ(kept.count(n), 1u) << "the flight being flown";
            if (previous) {
                ASSERT_EQ(kept.count(*previous), 1u) << "the flight flown before it, " << *previous;
            }
            ASSERT_LE(kept.size() + noflight, LoggerStorage::MAX_LOGS);
            int newest_gone = -1;
            int oldest_kept = k;
            for (const auto& [number, when] : flown) {
                if (kept.count(number) != 0) {
                    oldest_kept = std::min(oldest_kept, when);
                } else {
                    newest_gone = std::max(newest_gone, when);
                }
            }
            ASSERT_LT(newest_gone, oldest_kept) << "a flight flown later went first";
            const bool planted_left =
                std::any_of(planted.begin(), planted.end(), [&](unsigned p) { return kept.count(p) != 0; });
            if (newest_gone >= 0) {
                ASSERT_FALSE(planted_left) << "a flight flown here went before a log not flown here";
            }
            const bool flight_gone =
                std::any_of(before.begin(), before.end(), [&](unsigned b) { return kept.count(b) == 0; });
            if (flight_gone) {
                ASSERT_EQ(noflight, 0u) << "a flight went before a no-flight log";
            }
            previous = n;
        }
    }
}

// The record of the flights flown is the program's own file in the root: a
// line that is not a flight number is said and left out, and the rest of
// the record still orders the flights; the record is written back whole.
// With flights 1 to 32 kept, the record names 20 as flown before 10, and
// flight 50 is flown: the flights not in the record go first, oldest
// written first (1 here), then those flown longest ago.
TEST_F(LoggerStorageTest, TheRecordOfTheFlightsFlownOrdersTheDeletions) {
    for (int n = 1; n <= 32; ++n) {
        make_dir(std::to_string(n));
        write(std::to_string(n) + "/log_1.ulg", "ULG2");
    }
    write(LoggerStorage::FLOWN_FILE, "20\nnot a flight\n10\n");
    std::string out = capture_stdout([&] { fly(storage, 50, 1700000000); });
    EXPECT_NE(out.find("LoggerStorage: ERROR: " + at(LoggerStorage::FLOWN_FILE) +
                       ": line 2 is not a flight number, left out\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("LoggerStorage: WARNING: Deleting dir " + at("1") + " (reason: oldest log)\n"), std::string::npos)
        << out;
    EXPECT_EQ(read(LoggerStorage::FLOWN_FILE), "20\n10\n50\n");
    // Every flight not in the record goes before 20, which goes before 10.
    for (unsigned n = 51; n <= 80; ++n) {
        capture_stdout([&] { fly(storage, n, 1700000000); });
    }
    const std::set<unsigned> kept = kept_flights(storage);
    EXPECT_EQ(kept.count(20), 0u);
    EXPECT_EQ(kept.count(10), 1u);
    for (unsigned n = 2; n <= 32; ++n) {
        if (n != 10) {
            EXPECT_EQ(kept.count(n), 0u) << n;
        }
    }
    EXPECT_EQ(kept.size(), 32u);
}

}  // namespace
}  // namespace orvanta::log::test
