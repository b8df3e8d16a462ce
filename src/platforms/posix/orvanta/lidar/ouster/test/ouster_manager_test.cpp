#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orvanta/c_callbacks/c_callbacks.h"
#include "orvanta/lidar/lidar_handler/test/lidar_handler_rig.h"
#include "orvanta/lidar/olidar/test/olidar_reader.h"
#include "orvanta/lidar/ouster/ouster_lidar_manager.h"
#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/sweep.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace orvanta::ouster_lidar {
namespace {

using nlohmann::json;
using orvanta::test::FakeServer;
using LogCapture = orvanta::test::LogCapture;

const CURLcode kCurl = curl_global_init(CURL_GLOBAL_DEFAULT);

constexpr int64_t kSecond = 1000000;
constexpr uint32_t kHw = 0x00030100;

using orvanta::test::wait_until;

// Index of the first line containing `part`, or -1.
int line_of(const std::vector<std::string>& lines, const std::string& part) {
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(part) != std::string::npos) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The configuration bodies the sensor received, in order.
std::vector<json> configurations(const FakeServer& sensor) {
    std::vector<json> out;
    for (const auto& r : sensor.requests()) {
        if (r["method"] == "POST" && r["path"] == "/kit/v1/config") {
            out.push_back(json::parse(r["body"].get<std::string>()));
        }
    }
    return out;
}

const json kStandby = {{"timestamp_mode", "TIME_FROM_SYNC_PULSE_IN"}, {"sync_pulse_in_polarity", "ACTIVE_HIGH"},
                       {"multipurpose_io_mode", "INPUT_NMEA_UART"},   {"nmea_baud_rate", "BAUD_115200"},
                       {"nmea_in_polarity", "ACTIVE_HIGH"},           {"lidar_mode", "1024x20"},
                       {"operating_mode", "STANDBY"}};

json active() {
    json j = kStandby;
    j["operating_mode"] = "NORMAL";
    j["azimuth_window"] = {195000, 345000};
    return j;
}

// The fake sensor, a real lidar handler in a fresh data directory, and a
// stepped clock: the manager's waits (RUNNING, query period, detection
// retries) advance it instead of taking time.
class OusterManagerTest : public orvanta::test::TempDir {
protected:
    void SetUp() override {
        ASSERT_EQ(kCurl, CURLE_OK);
        TempDir::SetUp();
        rig = std::make_unique<lidar::test::HandlerRig>(dir);
    }
    void TearDown() override {
        hold_clock = false;
        manager.reset();
        rig.reset();
        TempDir::TearDown();
    }

    OusterSettings settings() {
        OusterSettings s;
        s.lidar_port = 0;
        s.imu_port = 0;
        s.clock = [this] {
            // The manager reads the clock on every pass: held here, it takes
            // nothing from the reader until released.
            while (hold_clock) {
                clock_held = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return now.load();
        };
        s.sleep = [this](int64_t us) {
            now += us * sleep_scale;
            std::this_thread::yield();
        };
        s.poll_timeout_s = 1.0;
        s.kit_timeout_s = kit_timeout_s;
        s.query_period_us = query_period_us;
        return s;
    }

    void detect() {
        manager = OusterLidarDetector::detector(sensor.host(), nullptr, settings());
        ASSERT_NE(manager, nullptr);
    }
    void start(bool with_handler = true) {
        if (with_handler) {
            manager->_lidar_handler = rig->handler;
        }
        manager->start();
    }
    // Started, configured and synchronised.
    void start_streaming() {
        detect();
        start();
        ASSERT_TRUE(wait_until([this] {
            const auto s = rig->handler->get_state();
            return s.state == lidar::LidarHandler::STATE_READY && s.time_synced == 1;
        }));
    }
    void next_query_period() { now += kSecond + 1; }
    // The time status queries the sensor has had. A query is asked only when
    // the one before it was taken.
    size_t time_queries() const {
        const json requests = sensor.requests();
        return static_cast<size_t>(std::count_if(requests.begin(), requests.end(),
                                                 [](const json& r) { return r["path"] == "/api/v1/time"; }));
    }

    FakeServer sensor{ORVANTA_FAKE_OUSTER_SENSOR, {"--pixels", "8"}};
    std::atomic<int64_t> now{1000 * kSecond};
    std::atomic<int64_t> sleep_scale{1};
    std::atomic<bool> hold_clock{false};
    std::atomic<bool> clock_held{false};
    // Below zero: queries asked on every pass of the manager.
    int64_t query_period_us = kSecond;
    int kit_timeout_s = 5;
    std::unique_ptr<lidar::test::HandlerRig> rig;
    std::unique_ptr<OusterLidarManager> manager;
};

TEST_F(OusterManagerTest, DetectionRetriesUntilTheSensorAnswersOrItIsStopped) {
    LogCapture log;
    // Nothing listens on a port the fake sensor gave up.
    std::string closed;
    {
        FakeServer gone(ORVANTA_FAKE_HTTP_SERVER);
        closed = gone.host();
    }
    std::atomic<bool> stop{false};
    OusterSettings s = settings();
    int attempts = 0;
    s.sleep = [&](int64_t us) {
        now += us;
        stop = ++attempts == 3;
    };
    EXPECT_EQ(OusterLidarDetector::detector(closed, &stop, s), nullptr);
    // Three attempts, one line: a sensor that is not there does not flood
    // the log.
    EXPECT_EQ(log.count("error: OusterLidarDetector: Failed to initialize sensor client"), 1u);
    EXPECT_EQ(log.count("debug: OusterLidarDetector: Trying to initialize ouster client"), 3u);
    EXPECT_TRUE(log.has("info: OusterLidarDetector: OUSTER detector launched"));
    EXPECT_EQ(now.load(), 1000 * kSecond + 300000);

    // A sensor that refuses twice: paused attempts, one failure line, then
    // the sensor runs NORMAL with its output directed here.
    log.clear();
    sensor.sensor({{"refuse_config", 2}});
    detect();
    EXPECT_EQ(log.count_containing("error: OusterLidarDetector: Failed to set the sensor's operating mode"), 1u);
    EXPECT_EQ(now.load(), 1000 * kSecond + 500000);
    const auto posts = configurations(sensor);
    ASSERT_EQ(posts.size(), 3u);
    for (const auto& p : posts) {
        EXPECT_EQ(p["operating_mode"], "NORMAL");
        EXPECT_EQ(p["udp_dest"], "127.0.0.1");
        EXPECT_GT(p["udp_port_lidar"].get<int>(), 0);
        EXPECT_GT(p["udp_port_imu"].get<int>(), 0);
        EXPECT_EQ(p.size(), 4u);
    }
    EXPECT_EQ(sensor.get("/_fake/sensor")["config"]["operating_mode"], "NORMAL");
}

TEST_F(OusterManagerTest, StartUpRecordingAndDestruction) {
    LogCapture log;
    start_streaming();
    // The active configuration, then the status polls through INITIALIZING.
    const auto posts = configurations(sensor);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[1], active());
    EXPECT_EQ(sensor.get("/_fake/sensor")["status_polls"], 3);
    EXPECT_TRUE(log.has("info: OusterLidarManager: Configuring LiDAR. Power mode: ACTIVE"));
    EXPECT_TRUE(log.has("info: OusterLidarManager: Column window: [555, 981]"));
    EXPECT_TRUE(log.has("info: OusterLidarManager: init successful"));
    EXPECT_TRUE(log.has("debug: LidarHandler: on_init(): dev_vendor: Ouster, dev_model: OS1"));
    // The manager tells the handler first and logs after it.
    EXPECT_TRUE(wait_until([&] { return log.has("info: OusterLidarManager: \n\tNMEA locked: 1\n\tPPS locked: 1\n"); }));

    // A recording while the sensor streams.
    rig->target(kHw, 17, 0xABCD, 1);
    ASSERT_TRUE(wait_until([&] { return rig->handler->get_state().state == lidar::LidarHandler::STATE_RECORDING; }));
    const int frames = sensor.get("/_fake/sensor")["frames"].get<int>();
    ASSERT_TRUE(wait_until([&] { return sensor.get("/_fake/sensor")["frames"].get<int>() >= frames + 4; }));
    rig->target(kHw, 17, 0xABCD, 0);
    const auto files = lidar::test::point_files(dir);
    ASSERT_EQ(files.size(), 1u);
    const auto d = lidar::test::read_olidar(files[0]);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.file["metadata"], R"({"dev_model":"OS1","dev_vendor":"Ouster"})");
    EXPECT_GT(d.file["point_count"].get<int>(), 0);
    EXPECT_EQ(d.file["point_count"].get<int>() % ((981 - 555) * 8), 0);

    // A time query still pending when the manager goes.
    const auto time_queries = [this] {
        const json requests = sensor.requests();
        return std::count_if(requests.begin(), requests.end(),
                             [](const json& r) { return r["path"] == "/api/v1/time"; });
    };
    const auto queries_before = time_queries();
    sensor.routes({{"/api/v1/time", {{"delay", 1.5}, {"json", json::object()}}}});
    next_query_period();
    ASSERT_TRUE(wait_until([&] { return time_queries() > queries_before; }));
    log.clear();
    manager.reset();
    const auto lines = log.lines();
    const int stopped = line_of(lines, "info: OusterLidarManager: Stopped");
    const int waiting = line_of(lines, "info: OusterLidarManager: Waiting time info reader to finish");
    const int deinit = line_of(lines, "debug: LidarHandler: on_deinit()");
    EXPECT_GE(stopped, 0);
    EXPECT_GT(waiting, stopped);
    EXPECT_GT(deinit, waiting);
    EXPECT_TRUE(log.has("info: OusterLidarManager: Going to standby mode"));
    EXPECT_EQ(configurations(sensor).back(), kStandby);
    EXPECT_EQ(rig->handler->get_state().state, lidar::LidarHandler::STATE_DEINIT);
    EXPECT_EQ(rig->handler->get_state().time_synced, 0);
}

// The kit's requests may wait long for a sensor that is starting; the
// standby asked as the manager goes may not: the program's stop waits for it.
TEST_F(OusterManagerTest, AStandbyTheSensorDoesNotAnswerHoldsTheEndOnlyItsOwnTimeOut) {
    kit_timeout_s = 600;
    LogCapture log;
    start_streaming();
    sensor.routes({{"/kit/v1/config", {{"delay", 300}, {"json", json::object()}}}});
    const auto before = std::chrono::steady_clock::now();
    manager.reset();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_TRUE(log.has("error: OusterLidarManager: Failed to set LiDAR config"));
    EXPECT_TRUE(log.has("info: OusterLidarManager: Stopped"));
    // Its time-out is 5 s; the sensor would answer after 300 s.
    EXPECT_LT(took, std::chrono::seconds(150));
}

TEST_F(OusterManagerTest, TimeStatusAndAlertsOncePerQueryPeriod) {
    LogCapture log;
    start_streaming();
    const std::string synced_line = "info: OusterLidarManager: \n\tNMEA locked: 1\n\tPPS locked: 1\n";
    const std::string unsynced_line = "info: OusterLidarManager: \n\tNMEA locked: 1\n\tPPS locked: 0\n";
    // The manager tells the handler first and logs after it.
    ASSERT_TRUE(wait_until([&] { return log.count(synced_line) == 1; }));

    // NMEA locked without the sync pulse is not synchronised: one line.
    sensor.sensor({{"sync_pulse_in_locked", 0}});
    next_query_period();
    ASSERT_TRUE(wait_until([this] { return rig->handler->get_state().time_synced == 0; }));
    ASSERT_TRUE(wait_until([&] { return log.count(unsynced_line) == 1; }));
    // The same state again: the handler hears it, nothing is logged.
    rig->handler->on_time_sync_change(true);
    next_query_period();
    ASSERT_TRUE(wait_until([this] { return rig->handler->get_state().time_synced == 0; }));
    // A failed query keeps the last state.
    sensor.routes({{"/api/v1/time", {{"text", "not json"}}}});
    rig->handler->on_time_sync_change(true);
    next_query_period();
    ASSERT_TRUE(wait_until([&] { return log.has("error: OusterLidarManager: Failed to get time info"); }));
    EXPECT_EQ(rig->handler->get_state().time_synced, 1);
    EXPECT_EQ(log.count(unsynced_line), 1u);
    EXPECT_EQ(log.count(synced_line), 1u);

    // Alerts: one warning each, reported once.
    const json alerts = {{{"active", true},
                          {"category", "OVERTEMP"},
                          {"cursor", 0},
                          {"id", "0x01000018"},
                          {"level", "WARNING"},
                          {"msg", "Too hot"},
                          {"msg_verbose", "The unit is too hot"},
                          {"realtime", "1700000000123456789"}},
                         {{"active", false},
                          {"category", "OVERTEMP"},
                          {"cursor", 1},
                          {"id", "0x01000018"},
                          {"level", "WARNING"},
                          {"msg", "Cooled"},
                          {"msg_verbose", "The unit cooled down"},
                          {"realtime", "1700000000223456789"}}};
    sensor.sensor({{"alerts", alerts}});
    next_query_period();
    const std::string first =
        "warning: OusterLidarManager: \n\tActive: 1\n\tCursor: 0\n\tID: 0x01000018\n\tLevel: WARNING\n\tMsg: Too "
        "hot\n\tMsg Verbose: The unit is too hot\n\tTimestamp: 1700000000123456789\n";
    const std::string second =
        "warning: OusterLidarManager: \n\tActive: 0\n\tCursor: 1\n\tID: 0x01000018\n\tLevel: WARNING\n\tMsg: "
        "Cooled\n\tMsg Verbose: The unit cooled down\n\tTimestamp: 1700000000223456789\n";
    // The previous period's alerts query may have come back empty and not be
    // taken yet, which holds this period's query back: periods pass until the
    // alerts come.
    ASSERT_TRUE(wait_until([&] {
        if (!log.has(second)) {
            next_query_period();
        }
        return log.has(second);
    }));
    EXPECT_EQ(log.count(first), 1u);
    // Two more rounds of queries, so that the one before is taken.
    const size_t asked = time_queries();
    ASSERT_TRUE(wait_until([&] {
        if (time_queries() < asked + 2) {
            next_query_period();
        }
        return time_queries() >= asked + 2;
    }));
    // No more warnings are to come: a moment for a wrong one to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(log.count(first), 1u);
    EXPECT_EQ(log.count(second), 1u);
    EXPECT_EQ(log.count_containing("warning: "), 2u);
}

// A sensor whose web side answers nonsense fails both queries every period,
// while its scans go on: each failure is logged once, then at most once a
// limit period with the count held back. The queries are asked on every
// pass here and the clock stands still, so that many fail within a period.
TEST_F(OusterManagerTest, QueriesThatFailEveryPeriodAreLoggedOnceThenLimited) {
    query_period_us = -1;
    start_streaming();
    LogCapture log;
    sensor.routes({{"/api/v1/time", {{"text", "not json"}}}, {"/api/v1/sensor/alerts", {{"text", "not json"}}}});
    const std::string time_line = "error: OusterLidarManager: Failed to get time info";
    const std::string alerts_line = "error: OusterLidarManager: Failed to read alerts";
    ASSERT_TRUE(wait_until([&] { return log.has(time_line) && log.has(alerts_line); }));
    // Ten more rounds of two failing requests each: under the sanitizers on a
    // loaded machine they took longer than the usual bound.
    const size_t asked = time_queries();
    ASSERT_TRUE(wait_until([&] { return time_queries() >= asked + 10; }, std::chrono::seconds(120)));
    EXPECT_EQ(log.count_containing("Failed to get time info"), 1u);
    EXPECT_EQ(log.count_containing("Failed to read alerts"), 1u);

    // Past the limit period the next failure of each comes with its count.
    now += OusterLidarManager::QUERY_FAILURE_LOG_PERIOD_US + 1;
    ASSERT_TRUE(wait_until([&] { return log.count_containing("similar lines not printed)") >= 2; }));
    for (const std::string& line : log.lines()) {
        if (line.find("similar lines not printed)") != std::string::npos) {
            EXPECT_TRUE(line.rfind(time_line + " (", 0) == 0 || line.rfind(alerts_line + " (", 0) == 0) << line;
        }
    }
    EXPECT_EQ(log.count_containing("Failed to get time info"), 2u);
    EXPECT_EQ(log.count_containing("Failed to read alerts"), 2u);
    EXPECT_EQ(rig->handler->get_state().state, lidar::LidarHandler::STATE_READY);
}

TEST_F(OusterManagerTest, ASilentSensorEndsTheManager) {
    LogCapture log;
    start_streaming();
    sensor.sensor({{"silent", true}});
    ASSERT_TRUE(wait_until([this] { return manager->finished.load(); }));
    EXPECT_TRUE(log.has("error: LidarScanReader: LiDAR timeout"));
    EXPECT_TRUE(log.has("error: OusterLidarManager: Error reading LiDAR. Terminating reader task"));
    EXPECT_TRUE(log.has("info: OusterLidarManager: Stopped"));
    EXPECT_EQ(rig->handler->get_state().state, lidar::LidarHandler::STATE_ERROR);
    EXPECT_EQ(configurations(sensor).back(), kStandby);
}

TEST_F(OusterManagerTest, ScansQueuedBeforeTheReaderEndsAreRecorded) {
    LogCapture log;
    start_streaming();
    rig->target(kHw, 17, 0xABCD, 1);
    ASSERT_TRUE(wait_until([&] { return rig->handler->get_state().state == lidar::LidarHandler::STATE_RECORDING; }));
    const auto frames = [this] { return sensor.get("/_fake/sensor")["frames"].get<int>(); };

    // The manager held between two takes while the sensor sends frames and
    // then falls silent: the reader queues the frames and ends before the
    // manager looks at the queue again.
    hold_clock = true;
    ASSERT_TRUE(wait_until([this] { return clock_held.load(); }));
    const int held_at = frames();
    ASSERT_TRUE(wait_until([&] { return frames() >= held_at + 4; }));
    sensor.sensor({{"silent", true}});
    ASSERT_TRUE(wait_until([&] { return log.has("error: LidarScanReader: LiDAR timeout"); }));
    const json sent = sensor.get("/_fake/sensor");
    const json& starts = sent["frame_starts_us"];
    // The frame after the one in flight when the hold began was sent whole
    // during it, and more followed it.
    const size_t index = starts.size() - static_cast<size_t>(sent["frames"].get<int>() - (held_at + 1));
    const int64_t sent_during_hold = starts.at(index).get<int64_t>();
    hold_clock = false;

    ASSERT_TRUE(wait_until([this] { return manager->finished.load(); }));
    EXPECT_TRUE(log.has("error: OusterLidarManager: Error reading LiDAR. Terminating reader task"));
    rig->target(kHw, 17, 0xABCD, 0);
    manager.reset();
    const auto files = lidar::test::point_files(dir);
    ASSERT_EQ(files.size(), 1u);
    const auto d = lidar::test::read_olidar(files[0], "--timestamps");
    ASSERT_TRUE(d.ok);
    const json& stamps = d.file["timestamps"];
    EXPECT_GT(std::count_if(stamps.begin(), stamps.end(),
                            [&](const json& t) { return t.get<int64_t>() >= sent_during_hold; }),
              0);
}

// The resident memory of this process, in bytes; read without allocating,
// so that sampling it often adds nothing to it.
int64_t resident_bytes() {
    char text[128] = {};
    const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    const ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    long long pages = 0;
    long long resident = 0;
    if (n <= 0 || sscanf(text, "%lld %lld", &pages, &resident) != 2) {
        return 0;
    }
    return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

// The count a line "... N scans dropped in all ..." gives, or -1.
int64_t dropped_in_all(const std::vector<std::string>& lines) {
    const std::string tail = " scans dropped in all from the full scan queue";
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const size_t end = it->find(tail);
        if (end != std::string::npos) {
            const size_t start = it->rfind(' ', end - 1) + 1;
            return std::stoll(it->substr(start, end - start));
        }
    }
    return -1;
}

// The converter held (as by a slow disk) while a 64-beam sensor streams at
// its own pace, for holds and queue bounds drawn at random: the reader goes
// on reading, resident memory stays within 24 MB of where it was when the
// hold began (an unbounded queue grows by about 10 MB a second here), each
// dropped scan is counted in the lines, and once released the recording
// goes on. The long form holds for about a minute.
TEST_F(OusterManagerTest, SweepTheConverterHeldWhileTheSensorStreams) {
    constexpr int64_t kGrowthBound = 24 << 20;
    constexpr int kPixels = 64;
    const orvanta::test::Sweep sweep("ouster converter holds", 1, 3);
    FakeServer wide(ORVANTA_FAKE_OUSTER_SENSOR, {"--pixels", std::to_string(kPixels)});
    const auto frames = [&wide] { return wide.get("/_fake/sensor")["frames"].get<int64_t>(); };
    for (int i = 0; i < sweep.cases(); ++i) {
        SCOPED_TRACE(sweep.describe(i));
        auto rng = sweep.rng(i);
        const double hold_s =
            sweep.long_form() ? orvanta::test::draw_real(rng, 45, 75) : orvanta::test::draw_real(rng, 3, 4);
        OusterSettings s = settings();
        s.max_queued_scans = static_cast<size_t>(orvanta::test::draw(rng, 4, 12));
        manager = OusterLidarDetector::detector(wide.host(), nullptr, s);
        ASSERT_NE(manager, nullptr);
        LogCapture log;
        start();
        ASSERT_TRUE(wait_until([this] {
            const auto st = rig->handler->get_state();
            return st.state == lidar::LidarHandler::STATE_READY && st.time_synced == 1;
        }));

        const int64_t before_hold = frames();
        hold_clock = true;
        ASSERT_TRUE(wait_until([this] { return clock_held.load(); }));
        const int64_t held_at = frames();
        const int64_t before = resident_bytes();
        int64_t most = before;
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(hold_s);
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // sampling memory over the hold
            most = std::max(most, resident_bytes());
        }
        const int64_t sent_during_hold = frames() - held_at;
        const size_t lines_during_hold = log.count_containing("The scan queue is full");
        hold_clock = false;
        clock_held = false;

        EXPECT_LE(most - before, kGrowthBound) << "grew from " << before << " to " << most;
        // The first drop is said at once, the next at most once a second.
        EXPECT_GE(lines_during_hold, 1u);
        EXPECT_LE(lines_during_hold, static_cast<size_t>(hold_s) + 2);
        // Taken again, the manager hears how many were lost in all.
        ASSERT_TRUE(wait_until([&] { return dropped_in_all(log.lines()) >= 0; }));
        const int64_t dropped = dropped_in_all(log.lines());
        const int64_t sent_around_hold = frames() - before_hold;
        std::printf("held %.1f s, bound %zu scans: %lld frames sent, %lld scans dropped, resident memory +%lld kB\n",
                    hold_s, s.max_queued_scans, static_cast<long long>(sent_during_hold),
                    static_cast<long long>(dropped), static_cast<long long>((most - before) / 1024));
        // Only scans queued when the hold began or sent until it was over
        // can have been dropped.
        EXPECT_GE(dropped, 1);
        EXPECT_LE(dropped, sent_around_hold + static_cast<int64_t>(s.max_queued_scans) + 1);

        // Released, it goes on: a recording of the frames that follow.
        rig->target(kHw, 17 + static_cast<uint32_t>(i), 0xABCD, 1);
        ASSERT_TRUE(
            wait_until([&] { return rig->handler->get_state().state == lidar::LidarHandler::STATE_RECORDING; }));
        const int64_t recording_from = frames();
        ASSERT_TRUE(wait_until([&] { return frames() >= recording_from + 4; }));
        rig->target(kHw, 17 + static_cast<uint32_t>(i), 0xABCD, 0);
        manager.reset();
        const auto files = lidar::test::point_files(dir);
        ASSERT_EQ(files.size(), static_cast<size_t>(i) + 1);
        const auto d = lidar::test::read_olidar(files.back());
        ASSERT_TRUE(d.ok);
        EXPECT_GT(d.file["point_count"].get<int64_t>(), 0);
        EXPECT_EQ(d.file["point_count"].get<int64_t>() % ((981 - 555) * kPixels), 0);
    }
}

TEST_F(OusterManagerTest, WithoutAHandlerNothingStreams) {
    LogCapture log;
    detect();
    start(false);
    ASSERT_TRUE(wait_until([this] { return manager->finished.load(); }));
    EXPECT_TRUE(log.has("critical: OusterLidarManager: LiDAR handler not set!"));
    EXPECT_TRUE(log.has("info: OusterLidarManager: Stopped"));
    const auto posts = configurations(sensor);
    ASSERT_EQ(posts.size(), 2u);  // the detection's, then standby
    EXPECT_EQ(posts[1], kStandby);
    EXPECT_EQ(sensor.get("/_fake/sensor")["status_polls"], 0);
}

TEST_F(OusterManagerTest, RunningNeverReported) {
    LogCapture log;
    detect();
    sensor.sensor({{"initializing_after_config", 1000000}});
    // Each 200 ms pause steps the clock by 2 s: the 60 s limit comes after
    // about 30 polls.
    sleep_scale = 10;
    start();
    ASSERT_TRUE(wait_until([this] { return manager->finished.load(); }));
    EXPECT_TRUE(log.has("error: OusterLidarManager: Error while waiting for RUNNING status of a sensor"));
    EXPECT_TRUE(log.has("error: OusterLidarManager: Failed to set default LiDAR mode"));
    EXPECT_EQ(rig->handler->get_state().state, lidar::LidarHandler::STATE_ERROR);
    const int polls = sensor.get("/_fake/sensor")["status_polls"].get<int>();
    EXPECT_GE(polls, 30);
    EXPECT_LE(polls, 32);
    EXPECT_EQ(configurations(sensor).back(), kStandby);
}

// The sensor's answer to the configuration finds no memory in libcurl's
// callback (an address-space limit): the configuration fails with its
// lines, the connection ends orderly, and the next detection streams.
TEST_F(OusterManagerTest, AConfigurationAnswerWithoutMemoryFailsTheStartNotTheProgram) {
    detect();
    LogCapture log;
    c_callbacks::inject_bad_alloc("HTTP reply body");
    start();
    ASSERT_TRUE(wait_until([this] { return manager->finished.load(); }));
    EXPECT_EQ(c_callbacks::injected("HTTP reply body"), 1);
    c_callbacks::clear_injections();
    EXPECT_TRUE(log.has("error: HTTP: a reply dropped, its HTTP reply body could not be kept: std::bad_alloc"));
    EXPECT_TRUE(log.has("critical: OusterLidarManager: configure_lidar() caught an exception: no answer from " +
                        sensor.host()));
    EXPECT_TRUE(log.has("error: OusterLidarManager: Failed to set default LiDAR mode"));
    EXPECT_EQ(rig->handler->get_state().state, lidar::LidarHandler::STATE_ERROR);
    EXPECT_EQ(configurations(sensor).back(), kStandby);
    manager.reset();
    start_streaming();
}

TEST_F(OusterManagerTest, ConfigurationFailures) {
    detect();
    struct FailCase {
        const char* name;
        json routes;
        std::vector<std::string> lines;
    };
    const FailCase cases[] = {
        {"refused", {{"/kit/v1/config", {{"status", 400}, {"json", json::object()}}}},
         {"error: OusterLidarManager: Failed to set LiDAR config"}},
        {"description not JSON", {{"/kit/v1/metadata", {{"text", "garbage"}}}},
         {"error: OusterLidarManager: Failed to parse sensor metadata",
          "error: OusterLidarManager: Failed to get new sensor info"}},
        {"description empty", {{"/kit/v1/metadata", {{"text", ""}}}},
         {"error: OusterLidarManager: Failed to get sensor metadata. It is empty",
          "error: OusterLidarManager: Failed to get new sensor info"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replies of the table only for this case.
        FakeServer fresh(ORVANTA_FAKE_OUSTER_SENSOR, {"--initializing", "0"});
        auto m = std::make_unique<OusterLidarManager>(fresh.host(),
                                                      ouster::sensor::init_client(fresh.host(), 0, 0), settings());
        fresh.routes(c.routes);
        LogCapture log;
        EXPECT_FALSE(m->configure_lidar(false));
        std::vector<std::string> errors;
        for (const auto& l : log.lines()) {
            if (l.rfind("error: ", 0) == 0) {
                errors.push_back(l);
            }
        }
        EXPECT_EQ(errors, c.lines);
    }
}

}  // namespace
}  // namespace orvanta::ouster_lidar
