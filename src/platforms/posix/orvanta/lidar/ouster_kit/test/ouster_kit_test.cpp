/*
 * Tests the lidar kit against a fake sensor in a child process, against UDP datagrams the tests
 * send themselves, and against points worked out by formula. The configuration tests hand the
 * fake's host to set_config, then read back over the fake's own control paths what reached it. The
 * batcher and read tests share one small scan shape, 32 columns by 2 pixels, whose packets carry
 * values computed from frame, column and pixel, so a value in the wrong place shows. Datagrams
 * arrive with a delay even on loopback, so the read tests poll before they read.
 */
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orvanta/lidar/ouster_kit/ouster_kit.h"
#include "support/fake_server.h"
#include "orvanta/lidar/ouster_kit/test/kit_packets.h"
#include "support/wait.h"

namespace ouster {
namespace {

using nlohmann::json;
using orvanta::test::FakeServer;
using orvanta::ouster_lidar::test::PacketShape;
using orvanta::ouster_lidar::test::send_udp;

// libcurl is initialised before any thread starts, as the program does.
const CURLcode kCurl = curl_global_init(CURL_GLOBAL_DEFAULT);

// Both of the client's ports hold a datagram: loopback hands a datagram over
// through the kernel's queue, which a busy machine may run late.
bool both_ready(const sensor::client& cli) {
    // Polls with no wait of its own and leaves the repeating to wait_until. The comparison is with
    // both bits together, so a datagram on one port alone keeps it waiting, and so does an error.
    return orvanta::test::wait_until(
        [&] { return sensor::poll_client(cli, 0) == (sensor::LIDAR_DATA | sensor::IMU_DATA); });
}

// A loopback TCP port on which nothing listens: connections are refused.
class ClosedPort {
public:
    // Binds to port 0, so the kernel picks a free port, and getsockname reads back which one.
    // listen is never called, which is why a connection is refused at once; keeping the socket
    // open holds the port, so that no other server can take it during the test.
    ClosedPort() {
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        _port = ntohs(addr.sin_port);
    }
    ~ClosedPort() { close(_fd); }
    std::string host() const { return "127.0.0.1:" + std::to_string(_port); }

private:
    int _fd;
    int _port;
};

TEST(OusterKitClient, NeedsAnAnsweringHost) {
    ASSERT_EQ(kCurl, CURLE_OK);
    ClosedPort closed;
    // A refused connection must give null, not an exception: init_client reports failure through
    // its result, unlike set_config and get_metadata.
    EXPECT_EQ(sensor::init_client(closed.host(), 0, 0), nullptr);

    FakeServer fake(ORVANTA_FAKE_OUSTER_SENSOR);
    auto cli = sensor::init_client(fake.host(), 0, 0);
    ASSERT_NE(cli, nullptr);
    EXPECT_EQ(cli->sensor_ip, "127.0.0.1");
    EXPECT_EQ(cli->sensor_addr, htonl(INADDR_LOOPBACK));
    EXPECT_NE(cli->lidar_port, 0);
    EXPECT_NE(cli->imu_port, 0);
    // Both ports were asked for as 0, so the client must report the numbers the kernel chose, and
    // the two sockets must have received different ones.
    EXPECT_NE(cli->lidar_port, cli->imu_port);
    // The same ports cannot be bound twice.
    EXPECT_EQ(sensor::init_client(fake.host(), cli->lidar_port, 0), nullptr);
}

TEST(OusterKitConfig, DirectsTheSensorAtThisHost) {
    FakeServer fake(ORVANTA_FAKE_OUSTER_SENSOR);
    auto cli = sensor::init_client(fake.host(), 0, 0);
    ASSERT_NE(cli, nullptr);
    sensor::sensor_config config;
    config.operating_mode = "NORMAL";
    // With the flag, set_config has to find the client made above for this same host string and
    // send its ports, so init_client must come first. The 5 second limit replaces the default of
    // 40, so a fault ends the test sooner.
    EXPECT_TRUE(sensor::set_config(fake.host(), config, sensor::CONFIG_UDP_DEST_AUTO, 5));
    const json state = fake.get("/_fake/sensor");
    EXPECT_EQ(state["config"]["udp_dest"], "127.0.0.1");
    EXPECT_EQ(state["config"]["udp_port_lidar"], cli->lidar_port);
    EXPECT_EQ(state["config"]["udp_port_imu"], cli->imu_port);

    // Without the flag only the fields that are set travel.
    fake.post("/_fake/clear", json::object());
    sensor::sensor_config active;
    active.lidar_mode = "1024x20";
    active.azimuth_window = std::make_pair(195000, 345000);
    EXPECT_TRUE(sensor::set_config(fake.host(), active, 0, 5));
    // The list was cleared after the first set_config, so exactly one request may be in it; the
    // entries below are read by index and need this to hold.
    const json requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["path"], "/kit/v1/config");
    // The body is parsed before it is compared, so key order does not matter, while an extra
    // field, such as an unset one sent as null, would still fail.
    EXPECT_EQ(json::parse(requests[0]["body"].get<std::string>()),
              (json{{"lidar_mode", "1024x20"}, {"azimuth_window", {195000, 345000}}}));
}

TEST(OusterKitConfig, RefusalsAndSilence) {
    FakeServer fake(ORVANTA_FAKE_OUSTER_SENSOR);
    sensor::sensor_config config;
    config.operating_mode = "STANDBY";
    // The fake refuses one configuration and then accepts again: the same call gives false first
    // and true second. A refusal is thus an ordinary result, while a host that cannot be reached
    // throws, as the closed port below shows.
    fake.sensor({{"refuse_config", 1}});
    EXPECT_FALSE(sensor::set_config(fake.host(), config, 0, 5));
    EXPECT_TRUE(sensor::set_config(fake.host(), config, 0, 5));
    // No client was made for this host.
    EXPECT_THROW(sensor::set_config(fake.host(), config, sensor::CONFIG_UDP_DEST_AUTO, 5), std::runtime_error);
    ClosedPort closed;
    EXPECT_THROW(sensor::set_config(closed.host(), config, 0, 5), std::runtime_error);
}

TEST(OusterKitMetadata, RoundTrip) {
    // Eight pixels make the description differ from the scan shape used further down; the product
    // line and the number of angles must follow this option.
    FakeServer fake(ORVANTA_FAKE_OUSTER_SENSOR, {"--pixels", "8"});
    auto cli = sensor::init_client(fake.host(), 0, 0);
    ASSERT_NE(cli, nullptr);
    sensor::sensor_info info = sensor::parse_metadata(sensor::get_metadata(*cli, 5));
    EXPECT_EQ(info.prod_line, "OS-1-8");
    EXPECT_EQ(info.mode, "1024x20");
    EXPECT_EQ(info.format.columns_per_frame, 1024u);
    EXPECT_EQ(info.format.pixels_per_column, 8u);
    EXPECT_EQ(info.format.columns_per_packet, 16u);
    EXPECT_EQ(info.format.column_window, std::make_pair(0, 1023));
    EXPECT_EQ(info.beam_altitude_angles.size(), 8u);
    EXPECT_DOUBLE_EQ(info.beam_altitude_angles[0], 15.0);
    // Column 3 of a transform holds its translation, so (2, 3) is the shift along z and (0, 3) the
    // shift along x.
    EXPECT_DOUBLE_EQ(info.lidar_to_sensor_transform(2, 3), 38.195);
    EXPECT_DOUBLE_EQ(info.beam_to_lidar_transform(0, 3), 15.806);

    sensor::sensor_config config;
    config.azimuth_window = std::make_pair(195000, 345000);
    ASSERT_TRUE(sensor::set_config(fake.host(), config, 0, 5));
    // The description has to be fetched again, since the parsed info is a plain value that does
    // not follow the sensor's configuration.
    info = sensor::parse_metadata(sensor::get_metadata(*cli, 5));
    // Millidegrees turn into columns as angle / 360000 x 1024: 195000 gives 554.67 and 345000
    // gives 981.33, so the first and last columns inside the window are 555 and 981.
    EXPECT_EQ(info.format.column_window, std::make_pair(555, 981));
    const sensor::packet_format pf = sensor::get_format(info);
    // An 8 byte packet header, then 16 columns, each with a 16 byte column header and 8 pixels of
    // 8 bytes: 8 + 16 x 80 = 1288.
    EXPECT_EQ(pf.lidar_packet_size, 8u + 16u * (16u + 8u * 8u));
    EXPECT_EQ(pf.imu_packet_size, 40u);
}

TEST(OusterKitMetadata, BadDescriptionsAreRefused) {
    const json good = {{"prod_line", "OS-1-2"},
                       {"lidar_mode", "1024x20"},
                       {"columns_per_frame", 1024},
                       {"pixels_per_column", 2},
                       {"columns_per_packet", 16},
                       {"column_window", {0, 1023}},
                       {"udp_profile_lidar", "ORVANTA_V1"},
                       {"beam_azimuth_angles", {0.0, 0.0}},
                       {"beam_altitude_angles", {1.0, -1.0}},
                       {"beam_to_lidar_transform", std::vector<double>(16, 0.0)},
                       {"lidar_to_sensor_transform", std::vector<double>(16, 0.0)}};
    // The unchanged description must parse; otherwise the cases below could throw for a reason
    // other than the one they name.
    EXPECT_NO_THROW(sensor::parse_metadata(good.dump()));
    struct BadCase {
        const char* name;
        std::string text;
    };
    // Works on a copy of the good description, so that each case built with it differs in one key
    // only.
    const auto with = [&good](const char* key, const json& value) {
        json j = good;
        j[key] = value;
        return j.dump();
    };
    const auto without = [&good](const char* key) {
        json j = good;
        j.erase(key);
        return j.dump();
    };
    // With 1024 columns the valid indexes are 0 to 1023, so a window ending at 1024 is one too
    // far. The angle list is one short of the 2 pixels, and the transform one short of its 16
    // numbers.
    const BadCase cases[] = {
        {"not JSON", "{\"prod_line\": "},
        {"not an object", "[1, 2]"},
        {"no window", without("column_window")},
        {"window past the last column", with("column_window", {0, 1024})},
        {"window before the first column", with("column_window", {-1, 500})},
        {"fractional window", with("column_window", {1.5, 500})},
        {"zero columns", with("columns_per_frame", 0)},
        {"columns as text", with("columns_per_frame", "1024")},
        {"one angle short", with("beam_altitude_angles", {1.0})},
        {"a transform of 15", with("lidar_to_sensor_transform", std::vector<double>(15, 0.0))},
        {"profile as a number", with("udp_profile_lidar", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The JSON library's own exceptions do not derive from std::runtime_error, so this also
        // requires the kit to translate them instead of letting them through.
        EXPECT_THROW(sensor::parse_metadata(c.text), std::runtime_error);
    }
}

// At 4 columns per packet a frame of 32 columns takes 8 packets, starting at columns 0, 4, 8 and
// so on to 28.
constexpr size_t kW = 32;
constexpr size_t kH = 2;
constexpr size_t kPerPacket = 4;
const PacketShape kShape{kW, kH, kPerPacket};

// The window covers all 32 columns. The lidar packet size comes to 8 + 4 x (16 + 2 x 8) = 136
// bytes, which the first batcher test checks against a written packet.
sensor::packet_format format() { return sensor::get_format(kShape.info({0, kW - 1})); }

std::vector<uint8_t> lidar_packet(uint16_t frame, size_t first_column) {
    return orvanta::ouster_lidar::test::lidar_packet(kShape, frame, first_column);
}

TEST(OusterKitBatcher, ANewFrameCompletesTheScan) {
    const auto pf = format();
    ASSERT_EQ(lidar_packet(0, 0).size(), pf.lidar_packet_size);
    ScanBatcher batcher(kW, pf);
    LidarScan scan(kW, kH);
    // Frame 7, every column but 12..15.
    for (size_t c = 0; c < kW; c += kPerPacket) {
        // Leaving out one packet of the eight shows that a frame is ended by the next frame's
        // number, not by a count of columns; column 13 must then read as unmeasured.
        if (c != 12) {
            EXPECT_FALSE(batcher(lidar_packet(7, c).data(), scan));
        }
    }
    // The frame 8 packet only signals the end here. The batcher keeps it back, so the scan still
    // holds frame 7 untouched.
    EXPECT_TRUE(batcher(lidar_packet(8, 0).data(), scan));
    EXPECT_EQ(scan.status()[0], 1u);
    EXPECT_EQ(scan.status()[13], 0u);
    EXPECT_EQ(scan.status()[31], 1u);
    EXPECT_EQ(scan.timestamp()[31], 7000000031u);
    // Frame 7, column 5, pixel 1: 1000 x 7 + 10 x 5 + 1 = 7051. Fields are indexed by pixel first,
    // then column.
    EXPECT_EQ(scan.field<uint32_t>("RANGE")(1, 5), 7051u);
    EXPECT_EQ(scan.field<uint16_t>("SIGNAL")(0, 5), 505);
    EXPECT_EQ(scan.field<uint16_t>("REFLECTIVITY")(1, 5), 301);

    // The packet that began frame 8 starts the next scan, which is cleared
    // first even when it is the same object.
    EXPECT_FALSE(batcher(lidar_packet(8, 4).data(), scan));
    // Columns 0 to 3 come from the packet kept back by the previous call, columns 4 to 7 from this
    // one. Column 8 was filled in frame 7, so its zero proves the clearing.
    EXPECT_EQ(scan.status()[0], 1u);
    EXPECT_EQ(scan.timestamp()[0], 8000000000u);
    EXPECT_EQ(scan.status()[4], 1u);
    EXPECT_EQ(scan.status()[8], 0u);
    EXPECT_EQ(scan.field<uint32_t>("RANGE")(0, 8), 0u);

    // Frame 8 ends in the scan that held it; frame 9 of one packet ends in
    // the next scan given.
    EXPECT_TRUE(batcher(lidar_packet(9, 0).data(), scan));
    EXPECT_EQ(scan.timestamp()[4], 8000000004u);
    LidarScan other(kW, kH);
    // This call first puts the kept frame 9 packet into the new scan, then meets frame 10 and
    // reports the scan complete, with only columns 0 to 3 measured.
    EXPECT_TRUE(batcher(lidar_packet(10, 0).data(), other));
    EXPECT_EQ(other.timestamp()[0], 9000000000u);
    EXPECT_EQ(other.status()[4], 0u);
    // The channel exists but holds uint32_t, so asking for it with another type throws just as an
    // unknown name does.
    EXPECT_THROW(other.field<uint16_t>("RANGE"), std::invalid_argument);
}

TEST(OusterKitBatcher, AColumnBeyondTheScanIsIgnored) {
    ScanBatcher batcher(kW, format());
    LidarScan scan(kW, kH);
    auto p = lidar_packet(1, 28);
    // The offset skips the 8 byte packet header, three columns of 32 bytes and the 8 byte time
    // stamp, reaching byte 112, the low byte of the column index. It held 31; 40 lies past the
    // last column of the scan.
    p[8 + 3 * (16 + 8 * kH) + 8] = 40;  // the fourth column claims index 40
    EXPECT_FALSE(batcher(p.data(), scan));
    EXPECT_EQ(scan.status()[30], 1u);
    // The bad column is dropped alone: column 30 of the same packet is stored, and 31 stays
    // unmeasured because nothing claimed it.
    EXPECT_EQ(scan.status()[31], 0u);
}

TEST(OusterKitClient, PollAndRead) {
    FakeServer fake(ORVANTA_FAKE_OUSTER_SENSOR);
    auto cli = sensor::init_client(fake.host(), 0, 0);
    ASSERT_NE(cli, nullptr);
    const auto pf = format();
    // Sized for the largest datagram, as the read calls require, not for the packet format: a
    // datagram that is too long is still written before it is refused.
    std::vector<uint8_t> buffer(65536);
    EXPECT_EQ(sensor::poll_client(*cli, 0.05), sensor::TIMEOUT);
    send_udp(cli->lidar_port, lidar_packet(1, 0));
    send_udp(cli->imu_port, orvanta::ouster_lidar::test::imu_packet());
    ASSERT_TRUE(both_ready(*cli));
    EXPECT_EQ(sensor::poll_client(*cli, 1), sensor::LIDAR_DATA | sensor::IMU_DATA);
    EXPECT_TRUE(sensor::read_lidar_packet(*cli, buffer.data(), pf));
    EXPECT_EQ(memcmp(buffer.data(), lidar_packet(1, 0).data(), pf.lidar_packet_size), 0);
    EXPECT_TRUE(sensor::read_imu_packet(*cli, buffer.data(), pf));
    // Datagrams of another size, one byte short and one byte long.
    auto shorter = lidar_packet(1, 0);
    shorter.pop_back();
    auto longer = lidar_packet(1, 0);
    longer.push_back(0);
    send_udp(cli->lidar_port, shorter);
    send_udp(cli->lidar_port, longer);
    send_udp(cli->imu_port, std::vector<uint8_t>(48, 2));
    ASSERT_TRUE(both_ready(*cli));
    EXPECT_EQ(sensor::poll_client(*cli, 1), sensor::LIDAR_DATA | sensor::IMU_DATA);
    // One read takes one datagram, so two reads are needed for the short and the long one. The
    // closing poll then times out, which shows that refused datagrams do not stay queued.
    EXPECT_FALSE(sensor::read_lidar_packet(*cli, buffer.data(), pf));
    EXPECT_FALSE(sensor::read_lidar_packet(*cli, buffer.data(), pf));
    EXPECT_FALSE(sensor::read_imu_packet(*cli, buffer.data(), pf));
    EXPECT_EQ(sensor::poll_client(*cli, 0.01), sensor::TIMEOUT);
}

TEST(OusterKitClient, OnlyTheSensorsPacketsAreTaken) {
    FakeServer fake(ORVANTA_FAKE_OUSTER_SENSOR);
    auto cli = sensor::init_client(fake.host(), 0, 0);
    ASSERT_NE(cli, nullptr);
    const auto pf = format();
    const auto packet = lidar_packet(1, 0);
    const auto imu = orvanta::ouster_lidar::test::imu_packet();
    // Takes the packet by value, so the shared good packet stays intact for the other cases.
    const auto with = [](std::vector<uint8_t> p, size_t offset, uint8_t value) {
        p[offset] = value;
        return p;
    };
    struct Case {
        const char* name;
        bool lidar;
        std::vector<uint8_t> bytes;
        const char* source;
        sensor::read_fault fault;
    };
    // Header fields are little-endian, two bytes each: offset 0 is the packet type, 4 the columns
    // per packet and 6 the pixels per column. Changing the low byte alone keeps the size right, so
    // only the header check can refuse it. An empty datagram counts as one of the wrong size, not
    // as nothing waiting.
    const Case cases[] = {
        {"the sensor's lidar packet", true, packet, "127.0.0.1", sensor::read_fault::none},
        {"the sensor's IMU packet", false, imu, "127.0.0.1", sensor::read_fault::none},
        {"a lidar packet from another host", true, packet, "127.0.0.2", sensor::read_fault::foreign_sender},
        {"an IMU packet from another host", false, imu, "127.0.0.3", sensor::read_fault::foreign_sender},
        {"ten bytes", true, std::vector<uint8_t>(10, 1), "127.0.0.1", sensor::read_fault::wrong_size},
        {"no byte at all", true, {}, "127.0.0.1", sensor::read_fault::wrong_size},
        {"a lidar packet of type 9", true, with(packet, 0, 9), "127.0.0.1", sensor::read_fault::bad_header},
        {"a lidar packet of 5 columns", true, with(packet, 4, 5), "127.0.0.1", sensor::read_fault::bad_header},
        {"a lidar packet of 3 pixels", true, with(packet, 6, 3), "127.0.0.1", sensor::read_fault::bad_header},
        {"an IMU packet of type 1", false, with(imu, 0, 1), "127.0.0.1", sensor::read_fault::bad_header},
    };
    std::vector<uint8_t> buffer(65536);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        send_udp(c.lidar ? cli->lidar_port : cli->imu_port, c.bytes, c.source);
        const auto state = sensor::poll_client(*cli, 10);
        // An assertion, because reading a socket that has nothing to give would only produce
        // misleading failures after it.
        ASSERT_EQ(state, c.lidar ? sensor::LIDAR_DATA : sensor::IMU_DATA);
        sensor::datagram_info seen;
        const bool taken = c.lidar ? sensor::read_lidar_packet(*cli, buffer.data(), pf, &seen)
                                   : sensor::read_imu_packet(*cli, buffer.data(), pf, &seen);
        EXPECT_EQ(taken, c.fault == sensor::read_fault::none);
        EXPECT_EQ(seen.fault, c.fault);
        EXPECT_EQ(seen.size, c.bytes.size());
        in_addr source{};
        inet_pton(AF_INET, c.source, &source);
        // Both sides are in network byte order, so they compare without conversion.
        EXPECT_EQ(seen.from_addr, source.s_addr);
        EXPECT_NE(seen.from_port, 0);
        // Refused or not, the datagram is gone.
        EXPECT_EQ(sensor::poll_client(*cli, 0.01), sensor::TIMEOUT);
    }
    // Nothing waiting after all (a datagram the kernel dropped on reading).
    sensor::datagram_info seen;
    // Nothing was sent before this read, so the call must return at once with a reason instead of
    // blocking on the empty socket.
    EXPECT_FALSE(sensor::read_lidar_packet(*cli, buffer.data(), pf, &seen));
    EXPECT_EQ(seen.fault, sensor::read_fault::nothing_waiting);
}

TEST(OusterKitGeometry, PointsFollowTheLayoutPage) {
    constexpr size_t w = 8;
    constexpr size_t h = 2;
    const std::vector<double> azimuth{2.0, -2.0};
    const std::vector<double> altitude{10.0, -20.0};
    Eigen::Matrix4d beam = Eigen::Matrix4d::Identity();
    beam(0, 3) = 12.0;
    beam(2, 3) = 3.0;
    Eigen::Matrix4d sensor_frame = Eigen::Matrix4d::Identity();
    // 90 degrees about z, then 40 mm up.
    sensor_frame.topLeftCorner<3, 3>() << 0, -1, 0, 1, 0, 0, 0, 0, 1;
    sensor_frame(2, 3) = 40.0;
    // The transforms and ranges are in millimetres, and the unit of 0.001 turns the resulting
    // points into metres.
    const XYZLut lut = make_xyz_lut(w, h, 0.001, beam, sensor_frame, azimuth, altitude);
    LidarScan scan(w, h);
    auto& range = scan.field<uint32_t>("RANGE");
    range(0, 3) = 2000;
    range(1, 6) = 750;
    const LidarScan::Points xyz = cartesian(scan, lut);
    ASSERT_EQ(xyz.rows(), static_cast<Eigen::Index>(w * h));

    // Works out the point independently of the lookup table. The 12 mm offset turns with the same
    // angle as the beam, azimuth included, while the 3 mm height does not turn. For column 3 of 8
    // and pixel 0 the angle is 135 + 2 = 137 degrees. The quarter turn then maps (x, y) to (-y,
    // x), and z gains 40 mm.
    const auto expect = [&](size_t c, size_t p, double r) {
        const double theta = 2 * M_PI * static_cast<double>(c) / w + azimuth[p] * M_PI / 180;
        const double phi = altitude[p] * M_PI / 180;
        const double lx = 12.0 * std::cos(theta) + r * std::cos(theta) * std::cos(phi);
        const double ly = 12.0 * std::sin(theta) + r * std::sin(theta) * std::cos(phi);
        const double lz = 3.0 + r * std::sin(phi);
        const Eigen::Index i = static_cast<Eigen::Index>(c + p * w);
        EXPECT_NEAR(xyz(i, 0), -ly * 0.001, 1e-12);
        EXPECT_NEAR(xyz(i, 1), lx * 0.001, 1e-12);
        EXPECT_NEAR(xyz(i, 2), (lz + 40.0) * 0.001, 1e-12);
    };
    expect(3, 0, 2000);
    expect(6, 1, 750);
    // No return: exactly zero, whatever the offsets.
    EXPECT_EQ(xyz.row(0).abs().sum(), 0.0);
    // Row 13 is column 5 of pixel 1, so the zero rule is checked in the second pixel's block as
    // well as in the first.
    EXPECT_EQ(xyz.row(static_cast<Eigen::Index>(5 + w)).abs().sum(), 0.0);
}

}  // namespace
}  // namespace ouster
