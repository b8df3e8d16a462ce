// The logger and writer tasks on their own threads, driven by SYSTEM_STATUS
// as the commander publishes it. These run under ThreadSanitizer too.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_file_fixture.h"
#include "orvanta/log/logger/logger.h"
#include "orvanta/msgs/autopilot.h"
#include "support/capture_stdout.h"
#include "support/file_size_limit.h"
#include "support/no_new_threads.h"
#include "support/sweep.h"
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

// Samples as a sensor and the estimator publish them, every 2 ms from a
// thread of their own: a member of a group that keeps its last 512 samples
// (its sample number in `pres`), as the simulated sensors keep theirs, and a
// topic that keeps only its newest (its number in `rpm[0]`), as the
// estimate does. Each is stamped with the time it is published.
class Samples {
public:
    static constexpr int64_t PERIOD_US = 2000;

    explicit Samples(LogWriter& writer) {
        writer.add_topics_group(group);
        writer.add_topic(estimate);
        _thread = std::thread([this] {
            while (_running) {
                const uint32_t n = ++published;
                msgs::autopilot::baro_report sample{};
                sample.pres = static_cast<float>(n);
                member.publish(sample, time_us());
                msgs::autopilot::rpm_report e{};
                e.rpm[0] = static_cast<float>(n);
                estimate.publish(e, time_us());
                std::this_thread::sleep_for(std::chrono::microseconds(PERIOD_US));
            }
        });
    }
    ~Samples() { stop(); }
    void stop() {
        _running = false;
        if (_thread.joinable()) {
            _thread.join();
        }
    }

    TopicsGroup<msgs::autopilot::baro_report, 1, 0> group{"TEST_SAMPLES", 1000000};
    Topic<msgs::autopilot::baro_report, 512, 0> member{group, 0, 0};
    Topic<msgs::autopilot::rpm_report, 1, 0> estimate{"TEST_ESTIMATE", -1, 0, false};
    std::atomic<uint32_t> published{0};

private:
    std::atomic<bool> _running{true};
    std::thread _thread;
};

// What a log holds of the samples of a flight armed at `armed_at`, against
// the rule: every sample of the member from the one it held at the arming
// on, in order; the estimate from the arming on without a stretch longer
// than the logger's gap, unless a gap is told in the log. Failures name the
// case.
void expect_whole_from_arming(const nlohmann::json& log, int64_t armed_at, const std::string& what) {
    SCOPED_TRACE(what);
    const auto samples = records_of(log, "TEST_SAMPLES");
    ASSERT_FALSE(samples.empty());
    EXPECT_LE(samples[0]["timestamp"].get<int64_t>(), armed_at) << "the sample held at the arming";
    if (samples.size() > 1) {
        EXPECT_GT(samples[1]["timestamp"].get<int64_t>(), armed_at) << "the sample held at the arming";
    }
    for (size_t i = 1; i < samples.size(); ++i) {
        ASSERT_EQ(samples[i]["fields"]["pres"].get<double>(), samples[i - 1]["fields"]["pres"].get<double>() + 1)
            << "a sample missing after " << samples[i - 1]["fields"]["pres"];
    }
    bool gap_told = false;
    for (const auto& text : records_of(log, "STATUS_TEXT")) {
        gap_told = gap_told || text["fields"]["text"].get<std::string>().rfind("Flight log gap: ", 0) == 0;
    }
    const auto estimates = records_of(log, "TEST_ESTIMATE");
    ASSERT_FALSE(estimates.empty());
    int64_t longest = estimates[0]["timestamp"].get<int64_t>() - armed_at;
    for (size_t i = 1; i < estimates.size(); ++i) {
        longest =
            std::max(longest, estimates[i]["timestamp"].get<int64_t>() - estimates[i - 1]["timestamp"].get<int64_t>());
    }
    if (longest > Logger::GAP_US) {
        EXPECT_TRUE(gap_told) << "the estimate was not recorded for " << longest << " us, and no gap was told";
    }
}

// Stops the logger before a test's own topics go, whichever way the test
// ends: declared after them, it goes first.
struct StopsLogger {
    Logger& logger;
    ~StopsLogger() { stop_task(logger); }
};

class LoggerThreads : public orvanta::test::TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        (void)texts();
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
    // Arms for `flight` now; the time the status is stamped with.
    int64_t arm(int32_t flight) {
        msgs::autopilot::system_status s;
        s.armed = 1;
        s.flight_id = flight;
        const int64_t now = time_us();
        topics::system_status()->publish(s, now);
        return now;
    }
    // The status texts said since the last call.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        msgs::autopilot::status_text text;
        while (_texts.update(text)) {
            out.emplace_back(text.text, strnlen(text.text, sizeof(text.text)));
        }
        return out;
    }
    // Waits until `text` is said; the texts said meanwhile in `said`.
    bool wait_for_text(const std::string& text, std::vector<std::string>& said) {
        return wait_until([&] {
            for (const std::string& t : texts()) {
                said.push_back(t);
            }
            return std::find(said.begin(), said.end(), text) != said.end();
        });
    }
    // The one log of `flight`, decoded.
    nlohmann::json flight_log(const std::string& flight) {
        const std::vector<std::string> files = files_in(at(flight));
        EXPECT_EQ(files.size(), 1u) << flight;
        if (files.size() != 1) {
            return {};
        }
        const DumpResult dump = dump_log(at(flight + "/" + files[0]));
        EXPECT_EQ(dump.status, 0) << dump.out;
        return dump.log;
    }

    std::vector<uint8_t> ring = std::vector<uint8_t>(64 * 1024);
    Logger logger{"./", 1000};

private:
    Subscription<Topic<msgs::autopilot::status_text, topics::STATUS_TEXT_DEPTH, 0>> _texts{topics::status_text(), true};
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
// make one line; the logger goes on. The task's stop then loses what the
// writer still held: the close says so in a line of its own, and the
// logger tells its owner.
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
    EXPECT_EQ(capture.count("ERROR writing"), 1u) << out;
    EXPECT_NE(out.find("log_writer: ERROR writing log file " + log + ": File too large (it ends at its last whole "
                       "record, "),
              std::string::npos)
        << out;
    const std::vector<uint8_t> kept = read_file(log);
    EXPECT_EQ(capture.count("ERROR closing"), 1u) << out;
    EXPECT_NE(out.find("log_writer: ERROR closing log file " + log + ": File too large (records lost: "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("bytes; it ends at its last whole record, " + std::to_string(kept.size()) + " bytes)\n"),
              std::string::npos)
        << out;
    EXPECT_FALSE(logger.stop_kept_log());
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

// A log records from the arming whatever its file does meanwhile: here the
// flight's directory cannot be made for a while (a file stands where it
// goes), as a slow or full disk would hold the file back. The flight is told
// at once that it has no log, and once the file can be made, the log holds
// the flight from the arming: every sample a sensor kept, and the estimate
// from the arming on.
TEST_F(LoggerThreads, ALogRecordsFromTheArmingWhateverItsFileTakes) {
    logger.writer.writer.add_topic(*topics::status_text());
    Samples samples(logger.writer.writer);
    const StopsLogger stops{logger};
    write("7", "a file where the flight directory goes");
    ASSERT_TRUE(logger.start_tasks());
    ASSERT_TRUE(wait_until([&] { return samples.published > 50; }));
    std::vector<std::string> said;
    const int64_t armed_at = arm(7);
    ASSERT_TRUE(wait_for_text("Flight log not written: Not a directory", said));
    EXPECT_TRUE(logger.has_no_file());
    EXPECT_FALSE(logger.is_logging());
    EXPECT_TRUE(logger.is_recording());
    // Held back for longer than the logger's first pass and its gap.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::filesystem::remove(at("7"));
    ASSERT_TRUE(wait_until([&] { return logger.is_logging(); }));
    EXPECT_FALSE(logger.has_no_file());
    ASSERT_TRUE(wait_for_text("Flight log open", said));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status(false, 7);
    ASSERT_TRUE(wait_until([&] { return !logger.is_recording(); }));
    stop_task(logger);
    samples.stop();
    expect_whole_from_arming(flight_log("7"), armed_at, "a file held back 0.4 s");
}

// A flight whose log can have no file (the disk is full before the log
// opens; here a file-size limit smaller than the log's header) is told at
// once: a status text of severity error with the reason, and has_no_file()
// for the vehicle's error flags, before any retry. The task's stop then
// says that the flight's records are lost.
TEST_F(LoggerThreads, AFlightWhoseLogHasNoRoomIsToldAtOnce) {
    logger.retry_pause_us = 30000000;
    orvanta::test::ConsoleCapture capture;
    std::vector<std::string> said;
    capture.around([&] {
        orvanta::test::FileSizeLimit limit(64);
        ASSERT_TRUE(logger.start_tasks());
        status(true, 7);
        ASSERT_TRUE(wait_for_text("Flight log not written: File too large", said));
        EXPECT_TRUE(logger.has_no_file());
        EXPECT_FALSE(logger.is_logging());
        stop_task(logger);
    });
    EXPECT_FALSE(logger.stop_kept_log());
    EXPECT_FALSE(logger.has_no_file());
    const std::string out = capture.text();
    EXPECT_EQ(capture.count("log_writer: ERROR: log header not written, log file closed: "), 1u) << out;
    EXPECT_EQ(capture.count("log_writer: ERROR: log not written, no file could be had for it (records lost: "), 1u)
        << out;
    // No log file: the temporary the header went to is gone too.
    for (const std::string& name : files_in(at("7"))) {
        EXPECT_EQ(name.rfind(".", 0), std::string::npos) << name;
    }
    EXPECT_TRUE(files_in(at("7")).empty());
}

// The logs kept are those of the flights flown last, whatever their
// numbers and whatever the files' times say: flights 10 to 40 lie in the
// log directory, restored from elsewhere, their files dated from 35 days
// behind to 35 days ahead (a clock set back dates them so too). Flights 5
// and 6 are flown (another ground's numbering): the log dated furthest
// behind goes, never flight 5 or 6. The program restarts (a second logger
// over the same directory) and flies flight 7: 5 and 6 stay, and the next
// log dated furthest behind goes.
TEST_F(LoggerThreads, TheFlightFlownLastIsNeverTheOneDeleted) {
    const time_t now = time(nullptr);
    const auto days = [](int n) { return static_cast<time_t>(n) * 24 * 3600; };
    std::vector<std::pair<time_t, int>> dated;
    for (int n = 10; n <= 40; ++n) {
        const std::string flight = std::to_string(n);
        ASSERT_EQ(mkdir(at(flight).c_str(), 0755), 0);
        write(flight + "/log_1.ulg", "ULG2");
        // Even numbers ahead, odd ones behind.
        const time_t when = now + (n % 2 == 0 ? days(n - 5) : -days(n - 5));
        dated.emplace_back(when, n);
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, at(flight + "/log_1.ulg").c_str(), times, 0), 0);
        ASSERT_EQ(utimensat(AT_FDCWD, at(flight).c_str(), times, 0), 0);
    }
    std::sort(dated.begin(), dated.end());
    const auto fly = [&](Logger& flier, int32_t flight) {
        capture_stdout([&] {
            status(true, flight);
            ASSERT_TRUE(wait_until([&] { return flier.is_logging(); }));
            status(false, flight);
            ASSERT_TRUE(wait_until([&] { return !flier.is_recording(); }));
        });
    };
    ASSERT_TRUE(logger.start_tasks());
    fly(logger, 5);
    fly(logger, 6);
    EXPECT_FALSE(std::filesystem::exists(at(std::to_string(dated[0].second)))) << "the log dated furthest behind";
    EXPECT_TRUE(std::filesystem::exists(at(std::to_string(dated[1].second))));
    stop_task(logger);
    logger.writer.stop();

    Logger restarted{"./", 1000};
    const StopsLogger stops{restarted};
    ASSERT_TRUE(restarted.storage.set_root(dir.c_str()));
    restarted.set_log_buffer(Slice<uint8_t>{ring.data(), 0, ring.size()});
    restarted.writer.writer.add_topic(*topics::system_status());
    ASSERT_TRUE(restarted.start_tasks());
    fly(restarted, 7);
    EXPECT_FALSE(std::filesystem::exists(at(std::to_string(dated[1].second))));
    for (const char* kept : {"5", "6", "7"}) {
        EXPECT_EQ(files_in(at(kept)).size(), 1u) << kept;
    }
    for (size_t i = 2; i < dated.size(); ++i) {
        EXPECT_TRUE(std::filesystem::exists(at(std::to_string(dated[i].second)))) << dated[i].second;
    }
    stop_task(restarted);
    restarted.writer.stop();
}

// Records the ring had no room for (a full disk here, the writer unable to
// drain it) are told to the ground with their count since the last such
// text, the first at once and the rest, which the texts' pace held back,
// when the log closes: the texts' counts add up to every record dropped.
TEST_F(LoggerThreads, TheDropTextsCountEveryRecordDropped) {
    // A ring that the samples fill within a fraction of a second.
    logger.set_log_buffer(Slice<uint8_t>{ring.data(), 0, 16 * 1024});
    logger.log_always.set(1);
    Samples samples(logger.writer.writer);
    std::vector<std::string> said;
    orvanta::test::ConsoleCapture capture;
    uint64_t skipped = 0;
    capture.around([&] {
        orvanta::test::FileSizeLimit limit(20 * 1024);
        ASSERT_TRUE(logger.start_tasks());
        ASSERT_TRUE(wait_until([&] {
            for (const std::string& t : texts()) {
                said.push_back(t);
            }
            return logger.writer.writer.get_skipped().count.load() > 200;
        }));
        logger.log_always.set(0);
        ASSERT_TRUE(wait_until([&] { return !logger.is_recording(); }));
        skipped = static_cast<uint64_t>(logger.writer.writer.get_skipped().count.load());
        stop_task(logger);
    });
    samples.stop();
    for (const std::string& t : texts()) {
        said.push_back(t);
    }
    uint64_t told = 0;
    size_t lines = 0;
    for (const std::string& t : said) {
        unsigned long long n = 0;
        if (sscanf(t.c_str(), "Flight log gap: %llu records dropped, buffer full", &n) == 1) {
            told += n;
            ++lines;
        }
    }
    // The first text of a log may tell another gap (a late start): the
    // drops are then all told at the close.
    EXPECT_GE(lines, 1u) << capture.text();
    EXPECT_LE(lines, 2u) << capture.text();
    EXPECT_EQ(told, skipped) << capture.text();
}

// Waiting for the disk (as under a simulated world): a disk that takes no
// data (a file at its size limit) fills the ring, and the pass waits for
// room instead of dropping; once the disk takes data again the log goes on,
// and no record was dropped. One that stays dead is waited for once, for
// the bound: records are then dropped and told at the pace of the passes,
// not one a bound.
TEST_F(LoggerThreads, AStalledDiskDelaysThePassesAndADeadOneIsGivenUp) {
    logger.set_log_buffer(Slice<uint8_t>{ring.data(), 0, 16 * 1024});
    logger.wait_for_disk = true;
    logger.log_always.set(1);
    Samples samples(logger.writer.writer);
    const auto ring_full = [&] {
        std::lock_guard<Mutex> lock(logger.writer.mutex);
        return logger.writer.writer.get_used() > logger.writer.writer.get_capacity() - 64;
    };
    const auto skipped = [&] { return logger.writer.writer.get_skipped().count.load(); };
    orvanta::test::ConsoleCapture capture;
    capture.around([&] {
        {
            orvanta::test::FileSizeLimit limit(20 * 1024);
            ASSERT_TRUE(logger.start_tasks());
            ASSERT_TRUE(wait_until(ring_full));
            // The pass waits: the samples go on without it.
            const uint32_t at_full = samples.published.load();
            ASSERT_TRUE(wait_until([&] { return samples.published.load() > at_full + 50; }));
            EXPECT_EQ(skipped(), 0);
        }
        // The disk takes data again: the ring empties, the passes go on.
        ASSERT_TRUE(wait_until([&] { return !ring_full(); }));
        const uint32_t resumed = samples.published.load();
        ASSERT_TRUE(wait_until([&] { return samples.published.load() > resumed + 50; }));
        EXPECT_EQ(skipped(), 0);

        // A dead disk: a wait that runs out, then no more waits.
        logger.room_wait_us = 300000;
        orvanta::test::FileSizeLimit limit(0);
        ASSERT_TRUE(wait_until([&] { return skipped() > 1000; }));
        logger.log_always.set(0);
        ASSERT_TRUE(wait_until([&] { return !logger.is_recording(); }));
        stop_task(logger);
    });
    samples.stop();
    EXPECT_NE(capture.text().find("ring full"), std::string::npos) << capture.text();
}

// A logger held off (here its writer's lock held, as a starved thread
// would be) at random moments and for random lengths, the arming among
// them, and a log file that comes late or at once: whatever the schedule,
// the log holds the flight from the arming, each sample a sensor kept, and
// the estimate without a stretch longer than the gap unless the log tells
// the gap. Real time: a short form of two flights.
TEST_F(LoggerThreads, SweepHeldOffLoggerLogsFromTheArmingOrTellsTheGap) {
    logger.writer.writer.add_topic(*topics::status_text());
    Samples samples(logger.writer.writer);
    const StopsLogger stops{logger};
    logger.retry_pause_us = 100000;
    ASSERT_TRUE(logger.start_tasks());
    const orvanta::test::Sweep sweep("logger.held_off", 2, 40);
    for (int i = 0; i < sweep.cases(); ++i) {
        const std::string what = sweep.describe(i);
        SCOPED_TRACE(what);
        std::mt19937_64 rng = sweep.rng(i);
        const int32_t flight = 100 + i;
        const std::string directory = std::to_string(flight);
        const bool late_file = orvanta::test::draw_chance(rng, 0.5);
        if (late_file) {
            write(directory, "a file where the flight directory goes");
        }
        struct HoldOff {
            int64_t after_us;  // from the case's start
            int64_t for_us;
        };
        std::vector<HoldOff> holds;
        int64_t at_us = 0;
        const int count = static_cast<int>(orvanta::test::draw(rng, 1, 5));
        for (int k = 0; k < count; ++k) {
            at_us += orvanta::test::draw(rng, 10000, 300000);
            holds.push_back({at_us, orvanta::test::draw(rng, 50000, 600000)});
            at_us += holds.back().for_us;
        }
        const int64_t arm_after = orvanta::test::draw(rng, 0, at_us);
        const int64_t free_file_after = orvanta::test::draw(rng, arm_after, at_us + 200000);

        const auto start = std::chrono::steady_clock::now();
        const auto moment = [&](int64_t us) { return start + std::chrono::microseconds(us); };
        int64_t armed_at = 0;
        bool armed = false;
        bool freed = !late_file;
        // The holder takes the lock at each hold-off's time; the arming and
        // the file's freeing come at theirs, inside a hold-off or not.
        std::thread holder([&] {
            for (const HoldOff& h : holds) {
                std::this_thread::sleep_until(moment(h.after_us));
                std::lock_guard<Mutex> lock(logger.writer.mutex);
                std::this_thread::sleep_until(moment(h.after_us + h.for_us));
            }
        });
        while (std::chrono::steady_clock::now() < moment(at_us + 300000) || !armed || !freed) {
            const auto now = std::chrono::steady_clock::now();
            if (!armed && now >= moment(arm_after)) {
                armed_at = arm(flight);
                armed = true;
            }
            if (!freed && now >= moment(free_file_after)) {
                std::filesystem::remove(at(directory));
                freed = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        holder.join();
        ASSERT_TRUE(wait_until([&] { return logger.is_logging(); }));
        status(false, flight);
        ASSERT_TRUE(wait_until([&] { return !logger.is_recording(); }));
        expect_whole_from_arming(flight_log(directory), armed_at, what);
        if (HasFailure()) {
            break;
        }
    }
    stop_task(logger);
}

// The process's threads by id.
std::set<std::string> thread_ids() {
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ids.insert(entry.path().filename().string());
    }
    return ids;
}

// Busy loops, one more than the processors this process may run on, that
// spin while on and wait while off; joined however the test ends.
class BusyLoops {
public:
    BusyLoops() {
        cpu_set_t mine;
        CPU_ZERO(&mine);
        const int processors = sched_getaffinity(0, sizeof(mine), &mine) == 0 ? CPU_COUNT(&mine) : 1;
        for (int k = 0; k <= processors; ++k) {
            _threads.emplace_back([this] { loop(); });
        }
    }
    ~BusyLoops() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _ending = true;
            _on = false;
        }
        _changed.notify_all();
        for (std::thread& t : _threads) {
            t.join();
        }
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

    void set(bool on) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _on = on;
        }
        _changed.notify_all();
    }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(_mutex);
        while (!_ending) {
            _changed.wait(lock, [this] { return _on.load() || _ending; });
            lock.unlock();
            while (_on.load(std::memory_order_relaxed)) {
            }
            lock.lock();
        }
    }

    std::mutex _mutex;
    std::condition_variable _changed;
    std::atomic<bool> _on{false};
    bool _ending = false;
    std::vector<std::thread> _threads;
};

// Quick flights on a busy machine: armed, disarmed 0 to 200 ms later while
// a thread spins on every processor and the writer's thread runs only when
// a processor is idle (SCHED_IDLE), so that it has often not woken to make
// the log's file by the disarm. Every flight keeps its log from the arming,
// the disk being fine: none is lost, none told lost. Once the logger has had
// the disarm's moment the machine goes quiet and the writer gets its fair
// share back, so that how long the close then takes does not hang on the
// machine's other load.
TEST_F(LoggerThreads, SweepQuickDisarmsOnABusyMachineKeepEveryLog) {
    logger.writer.writer.add_topic(*topics::status_text());
    const StopsLogger stops{logger};
    const std::set<std::string> before = thread_ids();
    ASSERT_TRUE(logger.writer.start());
    std::vector<pid_t> writer_threads;
    for (const std::string& id : thread_ids()) {
        if (before.count(id) == 0) {
            writer_threads.push_back(std::stoi(id));
        }
    }
    ASSERT_FALSE(writer_threads.empty());
    const auto set_writer = [&](int policy) {
        const sched_param none{};
        for (pid_t id : writer_threads) {
            if (sched_setscheduler(id, policy, &none) != 0) {
                // Out of SCHED_IDLE needs the right to raise a priority;
                // without it the quiet machine alone gives the writer its
                // time.
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(logger.start());
    BusyLoops busy;
    const orvanta::test::Sweep sweep("logger.quick_disarm", 10, 300);
    std::vector<std::string> said;
    int before_the_file = 0;
    for (int i = 0; i < sweep.cases(); ++i) {
        const std::string what = sweep.describe(i);
        SCOPED_TRACE(what);
        std::mt19937_64 rng = sweep.rng(i);
        const int32_t flight = 200 + i;
        // A third of the cases disarm as soon as the log has started.
        const int64_t gap_us = orvanta::test::draw_chance(rng, 0.33) ? 0 : orvanta::test::draw(rng, 0, 200000);
        ASSERT_TRUE(set_writer(SCHED_IDLE)) << strerror(errno);
        busy.set(true);
        const int64_t armed_at = arm(flight);
        ASSERT_TRUE(wait_until([&] { return logger.is_recording(); }));
        std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
        before_the_file += logger.writer.has_file() ? 0 : 1;
        status(false, flight);
        // The logger's thread competes with the loops on equal terms: it
        // takes the disarm in a moment, on any machine, the writer still held
        // off. Past that moment the case goes on however far it got.
        (void)wait_until([&] { return !logger.is_recording(); }, std::chrono::milliseconds(2000));
        busy.set(false);
        (void)set_writer(SCHED_OTHER);
        ASSERT_TRUE(wait_until([&] { return !logger.is_recording(); }));
        for (const std::string& t : texts()) {
            said.push_back(t);
        }
        const nlohmann::json log = flight_log(std::to_string(flight));
        ASSERT_FALSE(log.is_null()) << "flight " << flight << " disarmed " << gap_us << " us after its log started";
        // From the arming: its first status is the armed one.
        const auto statuses = records_of(log, "SYSTEM_STATUS");
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.front()["fields"]["armed"], 1) << gap_us;
        EXPECT_GE(statuses.front()["timestamp"].get<int64_t>(), armed_at) << gap_us;
        if (HasFailure()) {
            break;
        }
    }
    // How many cases tried the disarm before the file: what the sweep was for.
    printf("%d of %d flights disarmed before their log's file was made\n", before_the_file, sweep.cases());
    for (const std::string& t : said) {
        EXPECT_EQ(t.find("Flight log not written"), std::string::npos) << t;
    }
}

// After the disarm a flight log runs on until the payload says it stopped
// recording (its points are stamped up to then) and a margin past that;
// then it closes and the ground hears "Flight log closed". A payload that
// never says so costs the log its bound, told; a new arming during the
// wait closes the log at once, told as well.
TEST_F(LoggerThreads, AFlightLogCoversThePayloadsStop) {
    logger.writer.writer.add_topic(*topics::status_text());
    Samples samples(logger.writer.writer);
    const StopsLogger stops{logger};
    std::atomic<bool> recording{true};  // as the payload last said
    logger.payload_stopped_since = [&](int64_t) { return !recording.load(); };
    logger.payload_stop_wait_us = 10000000;
    ASSERT_TRUE(logger.start_tasks());
    std::vector<std::string> said;

    // The payload stops 0.3 s after the disarm: the log holds samples past
    // its stop.
    arm(7);
    ASSERT_TRUE(wait_until([&] { return logger.is_logging(); }));
    status(false, 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(logger.is_recording()) << "the log ended before the payload stopped";
    const int64_t payload_stop = time_us();
    recording = false;
    ASSERT_TRUE(wait_until([&] { return !logger.is_recording(); }));
    ASSERT_TRUE(wait_for_text(Logger::CLOSED_TEXT, said));
    const auto last = records_of(flight_log("7"), "TEST_ESTIMATE");
    ASSERT_FALSE(last.empty());
    EXPECT_GE(last.back()["timestamp"].get<int64_t>(), payload_stop + Logger::STOP_MARGIN_US / 2);

    // A payload that never says it stopped: the log ends at the bound, told.
    recording = true;
    logger.payload_stop_wait_us = 300000;
    arm(8);
    ASSERT_TRUE(wait_until([&] { return logger.is_logging(); }));
    status(false, 8);
    ASSERT_TRUE(wait_for_text("Flight log: payload stop not heard within 0.3 s", said));
    ASSERT_TRUE(wait_until([&] { return !logger.is_recording(); }));

    // Armed again while the log waits: the old log ends at once, told, and
    // the new flight has its own from its arming.
    logger.payload_stop_wait_us = 10000000;
    said.clear();
    arm(9);
    ASSERT_TRUE(wait_until([&] { return logger.is_logging(); }));
    status(false, 9);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    arm(10);
    ASSERT_TRUE(wait_for_text("Flight log ends 0.00 s before payload stop: armed again", said));
    ASSERT_TRUE(wait_until([&] { return logger.is_logging(); }));
    recording = false;
    status(false, 10);
    ASSERT_TRUE(wait_until([&] { return !logger.is_recording(); }));
    EXPECT_FALSE(flight_log("9").is_null());
    const auto statuses = records_of(flight_log("10"), "SYSTEM_STATUS");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front()["fields"]["flight_id"], 10);
}

// Stopping the logger closes an open log, whole, and says it kept it.
TEST_F(LoggerThreads, StoppingTheTaskClosesTheLog) {
    ASSERT_TRUE(logger.start_tasks());
    status(true, 3);
    ASSERT_TRUE(wait_until([&] { return logger.is_logging(); }));
    stop_task(logger);
    EXPECT_FALSE(logger.is_logging());
    EXPECT_TRUE(logger.stop_kept_log());
    const std::vector<std::string> files = files_in(at("3"));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(dump_log(at("3/" + files[0])).status, 0);
}

}  // namespace
}  // namespace orvanta::log::test
