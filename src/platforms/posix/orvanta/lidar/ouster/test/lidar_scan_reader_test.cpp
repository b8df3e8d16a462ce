#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/lidar/ouster/lidar_scan_reader.h"
#include "orvanta/lidar/ouster/ouster_lidar_manager.h"
#include "orvanta/lidar/ouster_kit/test/kit_packets.h"
#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/sweep.h"
#include "support/wait.h"

namespace orvanta::ouster_lidar {
namespace {

using nlohmann::json;
using orvanta::test::FakeServer;
using test::lidar_packet;
using test::PacketShape;
using test::send_udp;
using LogCapture = orvanta::test::LogCapture;

const CURLcode kCurl = curl_global_init(CURL_GLOBAL_DEFAULT);

constexpr size_t kColumnsPerFrame = 32;
const PacketShape kShape{kColumnsPerFrame, 2, 4};
// Short enough that a test's reader ends soon after the last packet.
constexpr double kPoll = 0.3;

// A client on loopback with the fake HTTP server as its host; the test sends
// the packets itself. The reader ends by its poll time-out once the packets
// are read, so its queue is complete when the test looks.
class ScanReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(kCurl, CURLE_OK);
        client = ouster::sensor::init_client(server.host(), 0, 0);
        ASSERT_NE(client, nullptr);
    }

    std::unique_ptr<LidarScanReader> make_reader(std::pair<int, int> window) {
        auto info = kShape.info(window);
        return std::make_unique<LidarScanReader>(client, info, kPoll);
    }

    // Frame `frame`, each column measured unless `missing` names it.
    void send_frame(uint16_t frame, const std::set<size_t>& missing = {}) {
        for (size_t c = 0; c < kColumnsPerFrame; c += kShape.columns_per_packet) {
            send_udp(client->lidar_port,
                     lidar_packet(kShape, frame, c, [&missing](size_t col) { return missing.count(col) == 0; }));
        }
    }

    // Runs the reader until it ends and returns its queue.
    std::vector<ReadResult> read_all(LidarScanReader& reader) {
        reader.start();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!reader.finished && std::chrono::steady_clock::now() < deadline) {
            reader.wait_for_results(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(reader.finished);
        return reader.take_results();
    }

    static std::vector<const ouster::LidarScan*> scans_of(const std::vector<ReadResult>& results) {
        std::vector<const ouster::LidarScan*> out;
        for (const auto& r : results) {
            if (r.scan) {
                out.push_back(r.scan.get());
            }
        }
        return out;
    }

    FakeServer server{ORVANTA_FAKE_HTTP_SERVER};
    std::shared_ptr<ouster::sensor::client> client;
};

struct MissingCase {
    const char* name;
    std::pair<int, int> window;
    std::set<size_t> missing;
    bool accepted;
};

std::set<size_t> range_of(size_t first, size_t last) {
    std::set<size_t> out;
    for (size_t c = first; c <= last; ++c) {
        out.insert(c);
    }
    return out;
}

TEST_F(ScanReaderTest, ScansMustCoverTheWindow) {
    // Window [8, 23]: 16 columns inside, so 16 of the first 31 may be missing.
    std::set<size_t> sixteen = range_of(0, 8);
    sixteen.merge(range_of(24, 30));
    std::set<size_t> seventeen = sixteen;
    seventeen.insert(9);
    std::set<size_t> sixteen_and_last = sixteen;
    sixteen_and_last.insert(31);  // the last column is not counted
    const MissingCase cases[] = {
        {"nothing missing", {8, 23}, {}, true},
        {"sixteen of the first 31", {8, 23}, sixteen, true},
        {"seventeen", {8, 23}, seventeen, false},
        {"sixteen and the last", {8, 23}, sixteen_and_last, true},
        // Across the end: [28, 3] holds 28..31 and 0..3, 8 columns.
        {"window across the end, 24 missing", {28, 3}, range_of(4, 27), true},
        {"window across the end, 25 missing", {28, 3}, [] { auto s = range_of(4, 27); s.insert(0); return s; }(),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = make_reader(c.window);
        send_frame(1, c.missing);
        send_frame(2);
        send_udp(client->lidar_port, lidar_packet(kShape, 3, 0));
        const auto results = read_all(*reader);
        // One result per packet read.
        EXPECT_EQ(results.size(), 2 * kColumnsPerFrame / kShape.columns_per_packet + 1);
        const auto scans = scans_of(results);
        ASSERT_EQ(scans.size(), c.accepted ? 2u : 1u);
        // A dropped frame's scan is batched into again: the next frame's
        // scan holds that frame only.
        const ouster::LidarScan& last = *scans.back();
        EXPECT_EQ(last.timestamp()[5], 2000000005u);
        EXPECT_EQ(last.status().sum(), static_cast<uint32_t>(kColumnsPerFrame));  // every status word is 1
        if (c.accepted) {
            const ouster::LidarScan& first = *scans.front();
            EXPECT_EQ(first.timestamp()[31], 1000000031u);
            for (size_t col = 0; col < kColumnsPerFrame; ++col) {
                EXPECT_EQ(first.status()[static_cast<Eigen::Index>(col)], c.missing.count(col) ? 0u : 1u);
            }
        }
    }
}

TEST_F(ScanReaderTest, WindowColumns) {
    EXPECT_EQ(make_reader({8, 23})->window_columns(), 16);
    EXPECT_EQ(make_reader({28, 3})->window_columns(), 8);
    EXPECT_EQ(make_reader({5, 5})->window_columns(), 1);
    EXPECT_EQ(make_reader({0, 31})->window_columns(), 32);
}

// An owner that takes nothing (a converter held up by a slow disk) finds the
// newest scans when it takes again; the older ones were dropped, each
// counted in the lines, and the queue never held more than its bound.
TEST_F(ScanReaderTest, AFullQueueDropsItsOldestScansAndCountsThem) {
    auto info = kShape.info({0, 31});
    LidarScanReader reader(client, info, kPoll, 4);
    for (uint16_t frame = 1; frame <= 10; ++frame) {
        send_frame(frame);
    }
    send_udp(client->lidar_port, lidar_packet(kShape, 11, 0));
    LogCapture log;
    const auto results = read_all(reader);
    // Ten scans completed: the newest four are kept, with every empty result.
    const auto scans = scans_of(results);
    ASSERT_EQ(scans.size(), 4u);
    for (size_t i = 0; i < scans.size(); ++i) {
        EXPECT_EQ(scans[i]->timestamp()[31], 1000000000u * (7 + i) + 31);
        EXPECT_EQ(scans[i]->status().sum(), static_cast<uint32_t>(kColumnsPerFrame));
    }
    EXPECT_EQ(results.size(), 10 * kColumnsPerFrame / kShape.columns_per_packet + 1 - 6);
    EXPECT_EQ(reader.dropped_scans(), 6u);
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(),
              "warning: LidarScanReader: The scan queue is full (4 scans not taken): dropped the oldest, 1 dropped so "
              "far");
    EXPECT_EQ(lines[lines.size() - 2], "error: LidarScanReader: LiDAR timeout");
    EXPECT_EQ(lines.back(), "warning: LidarScanReader: 6 scans dropped in all from the full scan queue");
}

// Schedules of frames and takes drawn at random against the queue's rule:
// each take gives the newest scans completed since the last one, at most
// the bound, in order; every other scan is counted as dropped; the queue
// never holds more than its bound; and the lines end with the whole count.
TEST_F(ScanReaderTest, SweepFramesAndTakesKeepTheNewestWithinTheBound) {
    const orvanta::test::Sweep sweep("scan queue schedules", 12, 400);
    for (int i = 0; i < sweep.cases(); ++i) {
        SCOPED_TRACE(sweep.describe(i));
        auto rng = sweep.rng(i);
        const size_t bound = static_cast<size_t>(orvanta::test::draw(rng, 1, 6));
        auto info = kShape.info({0, 31});
        LogCapture log;
        auto reader = std::make_unique<LidarScanReader>(client, info, 60.0, bound);
        reader->start();
        uint16_t next_frame = 1;
        uint64_t sent = 0;
        uint64_t completed = 0;
        uint64_t taken_total = 0;
        // Frame of the newest scan taken: every take continues after it.
        uint64_t last_taken = 0;
        const int steps = static_cast<int>(orvanta::test::draw(rng, 2, 10));
        for (int step = 0; step < steps; ++step) {
            const int frames = static_cast<int>(orvanta::test::draw(rng, 0, 3 * static_cast<int64_t>(bound)));
            for (int f = 0; f < frames; ++f) {
                send_frame(next_frame);
                sent += kColumnsPerFrame / kShape.columns_per_packet;
                // The first packet of a frame completes the one before it.
                completed += next_frame > 1 ? 1 : 0;
                ++next_frame;
            }
            ASSERT_TRUE(orvanta::test::wait_until([&] { return reader->lidar_packets() == sent; }));
            ASSERT_LE(reader->queued_scans(), bound);
            const uint64_t expected = std::min<uint64_t>(completed - taken_total - reader->dropped_scans(), bound);
            const auto results = reader->take_results();
            const auto scans = scans_of(results);
            ASSERT_EQ(scans.size(), expected);
            for (size_t k = 0; k < scans.size(); ++k) {
                // Scans of frame n are stamped 1e9 * n + c.
                const uint64_t frame = scans[k]->timestamp()[0] / 1000000000u;
                const uint64_t newest_completed = next_frame > 1 ? next_frame - 2u : 0u;
                EXPECT_EQ(frame, newest_completed - (scans.size() - 1 - k)) << "the newest, in order";
                EXPECT_GT(frame, last_taken);
            }
            if (!scans.empty()) {
                last_taken = scans.back()->timestamp()[0] / 1000000000u;
            }
            taken_total += scans.size();
            ASSERT_EQ(taken_total + reader->dropped_scans(), completed);
        }
        const uint64_t dropped = reader->dropped_scans();
        reader.reset();
        // The last line about drops counts them all.
        std::string last;
        for (const std::string& line : log.lines()) {
            if (line.find("dropped so far") != std::string::npos || line.find("dropped in all") != std::string::npos) {
                last = line;
            }
        }
        if (dropped == 0) {
            EXPECT_EQ(last, "");
        } else {
            EXPECT_TRUE(last.find(", " + std::to_string(dropped) + " dropped so far") != std::string::npos ||
                        last.find(": " + std::to_string(dropped) + " scans dropped in all") != std::string::npos)
                << last;
        }
    }
}

TEST_F(ScanReaderTest, LidarAndImuDataOfOnePollGiveOneResult) {
    auto reader = make_reader({0, 31});
    send_udp(client->lidar_port, lidar_packet(kShape, 1, 0));
    send_udp(client->imu_port, test::imu_packet());
    // Both datagrams waiting before the reader's first poll.
    ASSERT_TRUE(orvanta::test::wait_until([&] {
        return ouster::sensor::poll_client(*client, 0) == (ouster::sensor::LIDAR_DATA | ouster::sensor::IMU_DATA);
    }));
    LogCapture log;
    const auto results = read_all(*reader);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].scan, nullptr);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"error: LidarScanReader: LiDAR timeout"});
}

TEST_F(ScanReaderTest, DatagramsNotOfTheSensorAreDroppedAndCounted) {
    const auto packet = lidar_packet(kShape, 1, 0);
    auto shorter = packet;
    shorter.pop_back();
    auto longer = packet;
    longer.push_back(0);
    auto other_type = packet;
    other_type[0] = 9;
    auto short_imu = test::imu_packet();
    short_imu.pop_back();
    struct Stray {
        bool lidar;
        std::vector<uint8_t> bytes;
        const char* source;
    };
    // Taken, a packet of frame 2 would end frame 1's scan early, with three
    // quarters of its columns missing.
    const Stray strays[] = {
        {true, shorter, "127.0.0.1"},
        {true, longer, "127.0.0.1"},
        {true, std::vector<uint8_t>(10, 0), "127.0.0.1"},
        {true, other_type, "127.0.0.1"},
        {true, lidar_packet(kShape, 2, 8), "127.0.0.2"},
        // The sensor's address, size and header, but columns the scan does
        // not have: all of them, or only the last.
        {true, lidar_packet(kShape, 2, kColumnsPerFrame), "127.0.0.1"},
        {true, lidar_packet(kShape, 2, kColumnsPerFrame - 3), "127.0.0.1"},
        {false, short_imu, "127.0.0.1"},
        {false, test::imu_packet(), "127.0.0.2"},
    };
    auto reader = make_reader({0, 31});
    for (size_t c = 0, k = 0; c < kColumnsPerFrame; c += kShape.columns_per_packet) {
        send_udp(client->lidar_port, lidar_packet(kShape, 1, c));
        for (size_t n = 0; n < 2 && k < std::size(strays); ++n, ++k) {
            send_udp(strays[k].lidar ? client->lidar_port : client->imu_port, strays[k].bytes, strays[k].source);
        }
    }
    send_frame(2);
    send_udp(client->lidar_port, lidar_packet(kShape, 3, 0));
    LogCapture log;
    const auto read_from = std::chrono::steady_clock::now();
    const auto results = read_all(*reader);
    const auto seconds_read =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - read_from).count();
    // One result per packet of the sensor's read; none for a stray.
    EXPECT_EQ(results.size(), 2 * kColumnsPerFrame / kShape.columns_per_packet + 1);
    const auto scans = scans_of(results);
    ASSERT_EQ(scans.size(), 2u);
    for (uint64_t frame = 1; frame <= 2; ++frame) {
        const ouster::LidarScan& scan = *scans[frame - 1];
        EXPECT_EQ(scan.status().sum(), static_cast<uint32_t>(kColumnsPerFrame)) << "frame " << frame << " whole";
        EXPECT_EQ(scan.timestamp()[31], 1000000000u * frame + 31);
    }
    EXPECT_EQ(reader->dropped(), std::size(strays));
    // A line at most once a second (the strays came within much less).
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "error: LidarScanReader: LiDAR timeout");
    EXPECT_EQ(lines.front().rfind("warning: LidarScanReader: Dropped a datagram on the ", 0), 0u) << lines.front();
    EXPECT_NE(lines.front().find("; 1 dropped so far"), std::string::npos) << lines.front();
    EXPECT_LE(log.count_containing("Dropped a datagram"), static_cast<size_t>(seconds_read) + 1);
    EXPECT_EQ(log.count_containing("error: "), 1u);
}

TEST_F(ScanReaderTest, EachDropSaysWhy) {
    const auto packet = lidar_packet(kShape, 1, 0);
    auto other_type = packet;
    other_type[0] = 9;
    struct Case {
        bool lidar;
        std::vector<uint8_t> bytes;
        const char* source;
        std::string line;
    };
    const std::string dropped = "warning: LidarScanReader: Dropped a datagram on the ";
    const Case cases[] = {
        {true, std::vector<uint8_t>(10, 0), "127.0.0.1",
         dropped + "LiDAR port: 10 bytes from 127.0.0.1:PORT, not 136; 1 dropped so far"},
        {false, std::vector<uint8_t>(41, 2), "127.0.0.1",
         dropped + "IMU port: 41 bytes from 127.0.0.1:PORT, not 40; 1 dropped so far"},
        {true, packet, "127.0.0.2",
         dropped + "LiDAR port: 136 bytes from 127.0.0.2:PORT, not the sensor at 127.0.0.1; 1 dropped so far"},
        {true, other_type, "127.0.0.1",
         dropped + "LiDAR port: 136 bytes from 127.0.0.1:PORT with a header not of the sensor's packets; 1 dropped "
                   "so far"},
        {true, lidar_packet(kShape, 1, kColumnsPerFrame - 1), "127.0.0.1",
         dropped + "LiDAR port: 136 bytes from the sensor's address naming column 32 of a 32-column scan; 1 "
                   "dropped so far"},
    };
    ASSERT_EQ(packet.size(), 136u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto reader = make_reader({0, 31});
        send_udp(c.lidar ? client->lidar_port : client->imu_port, c.bytes, c.source);
        LogCapture log;
        read_all(*reader);
        auto lines = log.lines();
        for (auto& l : lines) {
            // The sender's port is any.
            const size_t from = l.find(" from 127.0.0.");
            const size_t port = from == std::string::npos ? from : l.find(':', from) + 1;
            if (port != std::string::npos) {
                const size_t end = l.find_first_not_of("0123456789", port);
                l.replace(port, end - port, "PORT");
            }
        }
        EXPECT_EQ(lines, (std::vector<std::string>{c.line, "error: LidarScanReader: LiDAR timeout"}));
    }
}

// Strays sent until the test's reader has ended (or 30 s passed).
class StraySender {
public:
    StraySender(int port, const LidarScanReader& reader, std::vector<uint8_t> bytes)
        : _thread([this, port, &reader, bytes] {
              const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
              while (!reader.finished && !_stop && std::chrono::steady_clock::now() < deadline) {
                  send_udp(port, bytes);
                  ++sent;
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // pacing: 50 strays a second
              }
          }) {}
    ~StraySender() {
        _stop = true;
        _thread.join();
    }
    std::atomic<int> sent{0};

private:
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

TEST_F(ScanReaderTest, StraysDoNotKeepASilentSensorsReaderAlive) {
    auto reader = make_reader({0, 31});
    send_frame(1);
    LogCapture log;
    reader->start();
    StraySender strays(client->lidar_port, *reader, std::vector<uint8_t>(10, 0));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!reader->finished && std::chrono::steady_clock::now() < deadline) {
        reader->wait_for_results(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(reader->finished);
    EXPECT_TRUE(log.has("error: LidarScanReader: LiDAR timeout"));
    EXPECT_EQ(log.count_containing("error: "), 1u);
    EXPECT_GT(reader->dropped(), 0u);
}

TEST_F(ScanReaderTest, DropLinesComeOnceASecondWithTheCountHeldBack) {
    auto info = kShape.info({0, 31});
    // The sensor may be silent for as long as the test runs.
    auto reader = std::make_unique<LidarScanReader>(client, info, 60.0);
    LogCapture log;
    reader->start();
    {
        StraySender strays(client->lidar_port, *reader, std::vector<uint8_t>(10, 0));
        orvanta::test::wait_until([&] { return log.count_containing("Dropped a datagram") >= 2; });
    }
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[0].find("; 1 dropped so far"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("similar lines"), std::string::npos) << lines[0];
    // "...; N dropped so far (M similar lines not printed)" with N = M + 2.
    const std::string& second = lines[1];
    const size_t so_far = second.find(" dropped so far (");
    ASSERT_NE(so_far, std::string::npos) << second;
    const size_t n_at = second.rfind("; ", so_far) + 2;
    const int n = std::stoi(second.substr(n_at, so_far - n_at));
    const int held = std::stoi(second.substr(so_far + 17));
    EXPECT_NE(second.find(" similar lines not printed)"), std::string::npos) << second;
    EXPECT_GT(held, 0);
    EXPECT_EQ(n, held + 2);
    reader.reset();
}

TEST_F(ScanReaderTest, DestructionEndsAWaitingReader) {
    auto info = kShape.info({0, 31});
    // A poll time-out far beyond the bound below: only the packet can end
    // the wait within it, however busy the machine.
    auto reader = std::make_unique<LidarScanReader>(client, info, 600.0);
    reader->start();
    const auto start = std::chrono::steady_clock::now();
    // The reader leaves at its next poll's end: a packet ends the wait.
    std::thread stopper([this] {
        // Pacing: the reader is most likely waiting by then; if not, the
        // packet only ends its first poll sooner.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        send_udp(client->imu_port, test::imu_packet());
    });
    reader.reset();
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// The fake sensor's scan of a flat wall 4 m away, through the whole kit: the
// points lie on the wall and carry the sensor's column times.
TEST(OusterKitRoundTrip, AFlatWall) {
    ASSERT_EQ(kCurl, CURLE_OK);
    FakeServer sensor(ORVANTA_FAKE_OUSTER_SENSOR, {"--wall-mm", "4000", "--pixels", "8"});
    auto client = ouster::sensor::init_client(sensor.host(), 0, 0);
    ASSERT_NE(client, nullptr);
    ouster::sensor::sensor_config config;
    config.operating_mode = "NORMAL";
    ASSERT_TRUE(ouster::sensor::set_config(sensor.host(), config, ouster::sensor::CONFIG_UDP_DEST_AUTO, 5));
    ouster::sensor::sensor_config window;
    window.azimuth_window = std::make_pair(195000, 345000);
    ASSERT_TRUE(ouster::sensor::set_config(sensor.host(), window, 0, 5));
    auto info = ouster::sensor::parse_metadata(ouster::sensor::get_metadata(*client, 5));
    ASSERT_EQ(info.format.column_window, std::make_pair(555, 981));
    const ouster::XYZLut lut =
        ouster::make_xyz_lut(info.format.columns_per_frame, info.format.pixels_per_column, 0.001,
                             info.beam_to_lidar_transform, info.lidar_to_sensor_transform, info.beam_azimuth_angles,
                             info.beam_altitude_angles);
    LidarScanReader reader(client, info, 5.0);
    reader.start();
    std::unique_ptr<ouster::LidarScan> scan;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!scan && !reader.finished && std::chrono::steady_clock::now() < deadline) {
        reader.wait_for_results(std::chrono::milliseconds(10));
        for (auto& r : reader.take_results()) {
            if (r.scan && !scan) {
                scan = std::move(r.scan);
            }
        }
    }
    ASSERT_NE(scan, nullptr);
    const int64_t now = time_us();
    const auto points = OusterLidarManager::convert_to_points(ouster::cartesian(*scan, lut), *scan, info);
    ASSERT_EQ(points.size(), (981u - 555u) * 8u);
    for (const auto& p : points) {
        EXPECT_NEAR(p.y, -4.0, 0.002);
        EXPECT_GT(p.timestamp, now - 2000000);
        EXPECT_LE(p.timestamp, now);
        EXPECT_EQ(p.return_number, 1);
    }
    // Columns in order, later columns later.
    EXPECT_LT(points.front().timestamp, points.back().timestamp);
    // Column 555 looks at about 195 degrees, column 980 at about 345.
    EXPECT_LT(points.front().x, 0.0f);
    EXPECT_GT(points.back().x, 0.0f);
}

}  // namespace
}  // namespace orvanta::ouster_lidar
