// The logger and writer tasks on their own threads, driven by SYSTEM_STATUS
// as the commander publishes it. These run under ThreadSanitizer too.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_file_fixture.h"
#include "support/capture_stdout.h"
#include "support/file_size_limit.h"
#include "support/no_new_threads.h"
#include "orvanta/log/logger/logger.h"
#include "orvanta/msgs/autopilot.h"
#include "support/wait.h"

namespace orvanta::log::test {
namespace {

using orvanta::test::capture_stdout;

using orvanta::test::wait_until;

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The dated log name of a UTC time in seconds.
std::string dated_name(time_t seconds) {
    tm t{};
    gmtime_r(&seconds, &t);
    char name[64];
    snprintf(name, sizeof(name), "%04i%02i%02i_%02i%02i%02i.ulg", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    return name;
}

class LoggerThreads : public orvanta::test::TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        ASSERT_TRUE(logger.storage.set_root(dir.c_str()));
        logger.set_log_buffer(Slice<uint8_t>{ring.data(), 0, ring.size()});
        logger.writer.writer.add_topic(*topics::system_status());
        logger.retry_pause_us = 100000;
        status(false, -1);
    }
    void TearDown() override {
        stop_task(logger);
        logger.writer.stop();
        TempDir::TearDown();
    }

    void status(bool armed, int32_t flight) {
        msgs::autopilot::system_status s;
        s.armed = armed ? 1 : 0;
        s.flight_id = flight;
        topics::system_status()->publish(s);
    }

    std::vector<uint8_t> ring = std::vector<uint8_t>(64 * 1024);
    Logger logger{"./", 1000};
};

// Arming with flight 7 opens a log named by the UTC time of arming, which its
// writer thread writes; disarming closes the file, which the independent
// reader walks to its end.
TEST_F(LoggerThreads, ArmingOpensAFlightLogAndDisarmingClosesIt) {
    ASSERT_TRUE(logger.start_tasks());
    const time_t before = time(nullptr);
    status(true, 7);
    ASSERT_TRUE(wait_until([&] { return logger.is_logging(); }));
    const time_t after = time(nullptr);
    const std::vector<std::string> files = files_in(at("7"));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0] == dated_name(before) || files[0] == dated_name(after)) << files[0];
    EXPECT_TRUE(logger.writer.running);
    const std::string path = at("7/" + files[0]);

    std::string out = capture_stdout([&] {
        status(false, 7);
        EXPECT_TRUE(wait_until([&] { return !logger.is_logging(); }));
    });
    // The writer's thread stays, idle, for the next log.
    EXPECT_TRUE(logger.writer.running);
    EXPECT_FALSE(logger.writer.writer.is_open());
    const size_t size = read_file(path).size();
    EXPECT_NE(out.find("log_writer: stopped, bytes written: " + std::to_string(size) + " (" + path + ")\n"),
              std::string::npos)
        << out;
    const DumpResult dump = dump_log(path);
    ASSERT_EQ(dump.status, 0) << dump.out;
    EXPECT_FALSE(records_of(dump.log, "SYSTEM_STATUS").empty());

    // Arming again gives a new file; with the dated names of these seconds
    // taken, the first numbered one.
    const time_t now = time(nullptr);
    for (time_t t = now - 1; t <= now + 3; ++t) {
        write("7/" + dated_name(t), "");
    }
    status(true, 7);
    ASSERT_TRUE(wait_until([&] { return logger.is_logging(); }));
    EXPECT_TRUE(std::filesystem::exists(at("7/log_1.ulg")));
}

TEST_F(LoggerThreads, NoFlightGivesANoFlightLog) {
    ASSERT_TRUE(logger.start_tasks());
    status(true, -1);
    ASSERT_TRUE(wait_until([&] { return logger.is_logging(); }));
    EXPECT_EQ(files_in(at("logs")), (std::vector<std::string>{"log_1.ulg"}));
    EXPECT_EQ(files_in(dir), (std::vector<std::string>{"logs"}));
}

// With LOG_ALWAYS a no-flight log opens without arming and stays open across
// arming.
TEST_F(LoggerThreads, LogAlwaysLogsWithoutArming) {
    logger.log_always.set(1);
    ASSERT_TRUE(logger.start_tasks());
    ASSERT_TRUE(wait_until([&] { return logger.is_logging(); }));
    EXPECT_EQ(files_in(at("logs")), (std::vector<std::string>{"log_1.ulg"}));
    // The file grows while the log is open: the writer thread writes each
    // eighth of the 64 KiB buffer.
    const std::string log = at("logs/log_1.ulg");
    int32_t n = 0;
    ASSERT_TRUE(wait_until([&] {
        status(false, ++n);
        return read_file(log).size() > 8 * 1024;
    }));
    const size_t grown = read_file(log).size();
    EXPECT_TRUE(wait_until([&] {
        status(false, ++n);
        return read_file(log).size() > grown;
    }));
    status(true, 9);
    status(false, 9);
    status(true, 9);
    // Nothing is to happen: a moment for a wrong close to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(logger.is_logging());
    EXPECT_FALSE(std::filesystem::exists(at("9")));
    EXPECT_EQ(files_in(at("logs")), (std::vector<std::string>{"log_1.ulg"}));
    // Cleared, the log closes at the first disarmed status.
    logger.log_always.set(0);
    status(false, 9);
    EXPECT_TRUE(wait_until([&] { return !logger.is_logging(); }));
}

// A status shorter than the message is ignored: the log it would close stays
// one file.
TEST_F(LoggerThreads, ShortStatusIsIgnored) {
    ASSERT_TRUE(logger.start_tasks());
    status(true, 7);
    ASSERT_TRUE(wait_until([&] { return logger.is_logging(); }));
    const uint8_t short_status[10] = {};
    auto* topic = topics::system_status();
    {
        std::lock_guard<Mutex> lock(topic->mutex);
        topic->put_raw_update(ConstSlice<uint8_t>{short_status, sizeof(short_status)}, time_us());
    }
    topic->condition.notify_all();
    // Nothing is to happen: moments for a wrong close to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status(true, 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(logger.is_logging());
    status(false, 7);
    ASSERT_TRUE(wait_until([&] { return !logger.is_logging(); }));
    EXPECT_EQ(files_in(at("7")).size(), 1u);
}

// A file that cannot be opened is no log: the logger says so once and tries
// again after its pause.
TEST_F(LoggerThreads, AFileThatCannotBeOpenedIsNoLog) {
    write("7", "a file where the flight directory would be");
    // A pause far longer than the look below, so that a busy machine's late
    // wake-up cannot reach the next attempt; stopping cuts the pause short.
    logger.retry_pause_us = 30000000;
    std::string out = capture_stdout([&] {
        ASSERT_TRUE(logger.start_tasks());
        status(true, 7);
        // Attempts within the pause: they must stay silent.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_FALSE(logger.is_logging());
        stop_task(logger);
    });
    size_t lines = 0;
    for (size_t at_line = out.find("can't open log file"); at_line != std::string::npos;
         at_line = out.find("can't open log file", at_line + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << out;
}

// A logger whose threads cannot be made says so in one line, leaves none of
// them running and tells its owner that it cannot run; started again when
// threads can be made, it logs.
TEST_F(LoggerThreads, ALoggerWhoseThreadsCannotBeMadeCannotRun) {
    bool started = true;
    const std::string out = capture_stdout([&] {
        orvanta::test::NoNewThreads no_threads;
        started = logger.start_tasks();
    });
    EXPECT_FALSE(started);
    EXPECT_EQ(out, "tasks: ERROR: cannot start task \"log_writer\": Resource temporarily unavailable\n");
    EXPECT_TRUE(logger.cannot_run());
    EXPECT_EQ(logger.thread, nullptr);
    EXPECT_EQ(logger.writer.thread, nullptr);

    ASSERT_TRUE(logger.start_tasks());
    EXPECT_FALSE(logger.cannot_run());
    status(true, 4);
    EXPECT_TRUE(wait_until([&] { return logger.is_logging(); }));
}

// On a disk that fills (here a file-size limit) the writer thread's log
// stops at its last whole record; its failed writes, retried every 100 ms,
// make one line; the logger goes on.
TEST_F(LoggerThreads, OnAFullDiskTheLogStopsAtItsLastWholeRecord) {
    logger.log_always.set(1);
    constexpr rlim_t kRoom = 20 * 1024 + 123;
    const std::string log = at("logs/log_1.ulg");
    orvanta::test::ConsoleCapture capture;
    capture.around([&] {
        orvanta::test::FileSizeLimit limit(kRoom);
        ASSERT_TRUE(logger.start_tasks());
        int32_t n = 0;
        const bool failed = wait_until([&] {
            status(false, ++n);
            fflush(stdout);
            return capture.count("ERROR writing log file") > 0;
        });
        // Retries for a moment: they must stay silent.
        for (int i = 0; i < 20; ++i) {
            status(false, ++n);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(logger.is_logging());
        stop_task(logger);
        EXPECT_TRUE(failed);
    });
    const std::string out = capture.text();
    EXPECT_EQ(capture.count("ERROR"), 1u) << out;
    EXPECT_NE(out.find("log_writer: ERROR writing log file " + log + ": File too large (it ends at its last whole "
                       "record, "),
              std::string::npos)
        << out;
    const std::vector<uint8_t> kept = read_file(log);
    EXPECT_LE(kept.size(), kRoom);
    const DumpResult dump = dump_log(log);
    ASSERT_EQ(dump.status, 0) << dump.out;
    EXPECT_TRUE(dump.log["cut"].is_null()) << dump.log["cut"];
    EXPECT_FALSE(records_of(dump.log, "SYSTEM_STATUS").empty());
}

// Every status text of a flight is in its log, in order: those said with
// the arming, before the log opened; a burst while flying; those said with
// the disarming, just before the log closes. A text said between two
// flights opens the next log, which holds nothing of the first.
TEST_F(LoggerThreads, EveryStatusTextOfAFlightIsInItsLog) {
    Topic<msgs::autopilot::status_text, topics::STATUS_TEXT_DEPTH, 0> texts("STATUS_TEXT", -1, 0, false);
    logger.writer.writer.add_topic(texts);
    std::vector<std::string> said;
    auto say = [&](const std::string& text) {
        msgs::autopilot::status_text msg{};
        snprintf(msg.text, sizeof(msg.text), "%s", text.c_str());
        texts.publish(msg);
        said.push_back(text);
    };
    auto logged = [&](const std::string& flight) {
        std::vector<std::string> out;
        const std::vector<std::string> files = files_in(at(flight));
        EXPECT_EQ(files.size(), 1u);
        if (files.size() == 1) {
            const DumpResult dump = dump_log(at(flight + "/" + files[0]));
            EXPECT_EQ(dump.status, 0) << dump.out;
            for (const auto& record : records_of(dump.log, "STATUS_TEXT")) {
                out.push_back(record["fields"]["text"]);
            }
        }
        return out;
    };
    ASSERT_TRUE(logger.start_tasks());

    // As many as the topic keeps, so that none is lost however late the
    // logger's passes come.
    say("Home position set");
    say("ARMED");
    status(true, 7);
    ASSERT_TRUE(wait_until([&] { return logger.is_logging(); }));
    for (int i = 1; i <= 12; ++i) {
        say("Waypoint reached: " + std::to_string(i));
    }
    say("RTH: landed");
    say("DISARMED");
    status(false, 7);
    ASSERT_TRUE(wait_until([&] { return !logger.is_logging(); }));
    EXPECT_EQ(logged("7"), said);

    said.clear();
    say("Mission uploaded");
    status(true, 8);
    ASSERT_TRUE(wait_until([&] { return logger.is_logging(); }));
    status(false, 8);
    ASSERT_TRUE(wait_until([&] { return !logger.is_logging(); }));
    EXPECT_EQ(logged("8"), said);
    // The topic is this test's: the logger lets go of it first.
    stop_task(logger);
}

// Stopping the logger closes an open log, whole.
TEST_F(LoggerThreads, StoppingTheTaskClosesTheLog) {
    ASSERT_TRUE(logger.start_tasks());
    status(true, 3);
    ASSERT_TRUE(wait_until([&] { return logger.is_logging(); }));
    stop_task(logger);
    EXPECT_FALSE(logger.is_logging());
    const std::vector<std::string> files = files_in(at("3"));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(dump_log(at("3/" + files[0])).status, 0);
}

}  // namespace
}  // namespace orvanta::log::test
