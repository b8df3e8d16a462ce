#include <chrono>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/lidar/olidar/test/log_capture.h"
#include "orvanta/lidar/ouster/lidar_scan_reader.h"
#include "orvanta/lidar/ouster/ouster_lidar_manager.h"
#include "orvanta/lidar/ouster_kit/test/fake_sensor.h"
#include "orvanta/lidar/ouster_kit/test/kit_packets.h"

namespace orvanta::ouster_lidar {
namespace {

using nlohmann::json;
using test::FakeServer;
using test::lidar_packet;
using test::PacketShape;
using test::send_udp;
using LogCapture = orvanta::lidar::test::LogCapture;

const CURLcode kCurl = curl_global_init(CURL_GLOBAL_DEFAULT);

constexpr size_t kW = 32;
const PacketShape kShape{kW, 2, 4};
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
        for (size_t c = 0; c < kW; c += kShape.columns_per_packet) {
            send_udp(client->lidar_port,
                     lidar_packet(kShape, frame, c, [&missing](size_t col) { return missing.count(col) == 0; }));
        }
    }

    // Runs the reader until it ends and returns its queue.
    std::vector<ReadResult> read_all(LidarScanReader& reader) {
        reader.start();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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
        EXPECT_EQ(results.size(), 2 * kW / kShape.columns_per_packet + 1);
        const auto scans = scans_of(results);
        ASSERT_EQ(scans.size(), c.accepted ? 2u : 1u);
        // A dropped frame's scan is batched into again: the next frame's
        // scan holds that frame only.
        const ouster::LidarScan& last = *scans.back();
        EXPECT_EQ(last.timestamp()[5], 2000000005u);
        EXPECT_EQ(last.status().sum(), static_cast<uint32_t>(kW));  // every status word is 1
        if (c.accepted) {
            const ouster::LidarScan& first = *scans.front();
            EXPECT_EQ(first.timestamp()[31], 1000000031u);
            for (size_t col = 0; col < kW; ++col) {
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

TEST_F(ScanReaderTest, LidarAndImuDataOfOnePollGiveOneResult) {
    auto reader = make_reader({0, 31});
    send_udp(client->lidar_port, lidar_packet(kShape, 1, 0));
    send_udp(client->imu_port, test::imu_packet());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    LogCapture log;
    const auto results = read_all(*reader);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].scan, nullptr);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"error: LidarScanReader: LiDAR timeout"});
}

TEST_F(ScanReaderTest, BadPacketsEndTheTask) {
    struct BadCase {
        bool lidar;
        size_t size;
        const char* line;
    };
    const size_t lidar_size = lidar_packet(kShape, 1, 0).size();
    const BadCase cases[] = {
        {true, lidar_size - 1, "error: LidarScanReader: Failed to read a LiDAR packet of the expected size!"},
        {true, lidar_size + 1, "error: LidarScanReader: Failed to read a LiDAR packet of the expected size!"},
        {false, 39, "error: LidarScanReader: Failed to read an IMU packet of the expected size!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto reader = make_reader({0, 31});
        send_udp(client->lidar_port, lidar_packet(kShape, 1, 0));
        std::vector<uint8_t> bad = c.lidar ? lidar_packet(kShape, 1, 4) : test::imu_packet();
        bad.resize(c.size, 0);
        send_udp(c.lidar ? client->lidar_port : client->imu_port, bad);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        LogCapture log;
        const auto results = read_all(*reader);
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
        // The good packet's poll queued its result; the bad one queued none.
        EXPECT_LE(results.size(), 1u);
    }
}

TEST_F(ScanReaderTest, DestructionEndsAWaitingReader) {
    auto info = kShape.info({0, 31});
    auto reader = std::make_unique<LidarScanReader>(client, info, 30.0);
    reader->start();
    const auto start = std::chrono::steady_clock::now();
    // The reader leaves at its next poll's end: a packet ends the wait.
    std::thread stopper([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        send_udp(client->imu_port, test::imu_packet());
    });
    reader.reset();
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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
