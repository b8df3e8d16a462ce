#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orvanta/lidar/olidar/olidar_reader.h"
#include "orvanta/lidar/olidar/test/olidar_reader.h"
#include "orvanta/lidar/ouster_kit/test/kit_packets.h"
#include "sensorbay_fixture.h"
#include "support/fake_server.h"
#include "video_gate.h"

namespace orvanta::sensorbay_app {
namespace {

using ground_peer::Bytes;
using test::Json;

const CURLcode kCurl = curl_global_init(CURL_GLOBAL_DEFAULT);

constexpr uint32_t kOuster = 0x00030100;
constexpr uint32_t kLivox = 0x00030200;

Json lidar_description(const std::string& product_id) {
    return {{"name", "lidar " + product_id}, {"product-id", product_id}, {"h-res", 1024}, {"v-res", 64},
            {"h-fov", 360}, {"scan-rate", 20}};
}

Json target(uint32_t hardware_id, int write) {
    return {{"hardware_id", hardware_id}, {"flight_id", 17}, {"ornet_addr", 0xABCD}, {"write_enabled", write}};
}

// Datagrams the system dropped for the UDP socket bound to `port` (its
// receive buffer full), from /proc/net/udp; 0 when there is none.
uint64_t udp_drops(int port) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // the heading
    const std::string wanted = fmt::format(":{:04X}", port);
    uint64_t drops = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        std::string last;
        for (std::string field; fields >> field;) {
            last = field;
        }
        if (local.size() > wanted.size() && local.compare(local.size() - wanted.size(), wanted.size(), wanted) == 0) {
            drops += std::stoull(last);
        }
    }
    return drops;
}

// The threads of `pid` whose names begin with `prefix` and that sleep (state
// S, in nanosleep where the system shows where a thread waits): each by its
// id, with its count of voluntary switches. A thread seen twice with the
// same count has not woken between the two looks.
std::map<std::string, std::string> sleeping_threads(pid_t pid, const std::string& prefix) {
    std::map<std::string, std::string> out;
    const std::string tasks = fmt::format("/proc/{}/task", pid);
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        const auto read_line = [&](const char* name) {
            std::ifstream file(task.path() / name);
            std::string line;
            std::getline(file, line);
            return line;
        };
        if (read_line("comm").rfind(prefix, 0) != 0) {
            continue;
        }
        const std::string stat = read_line("stat");
        const size_t end_of_name = stat.rfind(')');
        const std::string wchan = read_line("wchan");
        if (end_of_name == std::string::npos || stat.compare(end_of_name, 4, ") S ") != 0 ||
            (wchan != "0" && !wchan.empty() && wchan.find("nanosleep") == std::string::npos)) {
            continue;
        }
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                out[task.path().filename().string()] = line;
            }
        }
    }
    return out;
}

// The recording's points in frames: a frame's columns lie within 50 ms, 49 us
// apart; frames are at least 25 ms apart.
std::vector<std::vector<int64_t>> frames_of(const std::vector<int64_t>& points) {
    std::vector<std::vector<int64_t>> frames;
    for (size_t i = 0; i < points.size(); ++i) {
        if (i == 0 || points[i] < points[i - 1] || points[i] - points[i - 1] > 10000) {
            frames.emplace_back();
        }
        frames.back().push_back(points[i]);
    }
    return frames;
}

class SensorbayLidar : public test::SensorbayTest {
public:
    void SetUp() override {
        ASSERT_EQ(kCurl, CURLE_OK);
        SensorbayTest::SetUp();
        put("registry/lidars/os1.json", lidar_description("0301"));
        put("registry/lidars/avia.json", lidar_description("0302"));
    }

    // A lidar_status record of the payload board, stamped `timestamp`.
    Bytes lidar_status(int64_t timestamp) {
        const Json fields = {{"lat", 50.1},        {"lon", 14.4},       {"timestamp", timestamp},
                             {"hardware_id", kOuster}, {"alt_el", 300.0}, {"var_h_pos", 0.1},
                             {"var_v_pos", 0.2},   {"vel", {1, 2, 3}},  {"att_q", {1, 0, 0, 0}},
                             {"var_att_q", {0, 0, 0, 0}}, {"gnss_sol_type", 4}};
        Bytes payload;
        std::string error;
        EXPECT_TRUE(ground_peer::encode_fields(layout("lidar.lidar_status"), fields, payload, error)) << error;
        return ground_peer::message_record(1, payload);
    }

    void send_target(uint32_t hardware_id, int write) {
        std::string error;
        ASSERT_TRUE(peer.node_send(1, layout("vorlan.lidar_target_state"), target(hardware_id, write), error)) << error;
    }

    // Waits for a lidar_state meeting `want`, among those from the `from`th
    // on.
    bool wait_for_state(const std::function<bool(const Json&)>& want, size_t from = 0, int timeout_ms = 30000) {
        return state_index(want, from, timeout_ms) >= 0;
    }
    // The same, giving the index of the state found, or -1.
    long state_index(const std::function<bool(const Json&)>& want, size_t from = 0, int timeout_ms = 30000) {
        for (int waited = 0; waited < timeout_ms; waited += 50) {
            pump_for(50);
            const auto states = received("lidar_state");
            for (size_t i = from; i < states.size(); ++i) {
                if (want(states[i].fields)) {
                    return static_cast<long>(i);
                }
            }
        }
        return -1;
    }

    // sensorbay with the fake Ouster sensor, recording flight 17 as the
    // vehicle asks once a second, synchronised.
    void start_recording(const orvanta::test::FakeServer& sensor) {
        config["ouster-address"] = sensor.host();
        config["ouster-lidar-port"] = 0;
        config["ouster-imu-port"] = 0;
        start();
        std::string error;
        ASSERT_TRUE(peer.node_every(1, layout("vorlan.lidar_target_state"), target(kOuster, 1), 1000000, error))
            << error;
        ASSERT_TRUE(wait_for_state([](const Json& s) {
            return s["state"] == 3 && s["time_synced"] == 1 && s["hardware_id"] == kOuster;
        })) << output();
    }
    void stop_recording() {
        peer.node_stop(1);
        const size_t before = received("lidar_state").size();
        send_target(kOuster, 0);
        ASSERT_TRUE(wait_for_state([](const Json& s) { return s["state"] == 2; }, before)) << output();
    }
    // Waits until the sensor has sent `n` frames more than now.
    bool wait_for_frames(const orvanta::test::FakeServer& sensor, int n) {
        const int until = sensor.get("/_fake/sensor")["frames"].get<int>() + n;
        for (int waited = 0; waited < 30000; waited += 50) {
            pump_for(50);
            if (sensor.get("/_fake/sensor")["frames"].get<int>() >= until) {
                return true;
            }
        }
        return false;
    }

    // Waits until the recording's file holds a whole frame (one another
    // follows) whose first point is later than `after_us`. The sensor's count
    // of frames sent says nothing of how far the program has written: on a
    // loaded machine its scans wait in its own queue, and a recording stopped
    // or a program killed then has not written them.
    bool wait_for_recorded_after(int64_t after_us) {
        return orvanta::test::wait_until(
            [&] {
                peer.pump(0);
                const auto files = test::files_under(at("data/0000ABCD/17/lidar"));
                if (files.size() != 1) {
                    return false;
                }
                const auto frames = frames_of(read_recording(files[0]).points);
                return frames.size() >= 2 && frames[frames.size() - 2].front() > after_us;
            },
            test::kProgramEventBound, std::chrono::milliseconds(100));
    }

    // The one point file of flight 17.
    std::string recording() {
        std::vector<std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(at("data/0000ABCD/17/lidar"))) {
            files.push_back(e.path().string());
        }
        EXPECT_EQ(files.size(), 1u);
        return files.empty() ? std::string() : files[0];
    }

    // The point file holds points, and its header counts what it holds.
    void expect_whole_point_file() {
        const auto decoded = lidar::test::read_olidar(recording());
        ASSERT_TRUE(decoded.ok);
        EXPECT_GT(decoded.file["point_count"].get<uint64_t>(), 0u);
        EXPECT_EQ(decoded.file["header_points"], decoded.file["point_count"]);
        EXPECT_EQ(decoded.file["header_samples"], decoded.file["sample_count"]);
    }

    // What the point file reader gives of a file: the points' and the
    // samples' time stamps.
    struct Recorded {
        bool ok = false;
        std::vector<int64_t> points;
        std::vector<int64_t> samples;
    };
    static Recorded read_recording(const std::string& path) {
        Recorded out;
        auto reader = lidar::OLidarReader::create(path);
        if (!reader) {
            return out;
        }
        out.ok = true;
        std::vector<lidar::LidarPoint> storage(65536);
        Slice<lidar::LidarPoint> slice{storage.data(), 0, storage.size()};
        while (reader->read_lidar_points(slice) > 0) {
            for (const auto& p : slice) {
                out.points.push_back(p.timestamp);
            }
        }
        lidar::AttitudePosition sample;
        while (reader->next_point(sample)) {
            out.samples.push_back(sample.timestamp);
        }
        return out;
    }

    // Monotonic microseconds, the time base of the fake sensor's points.
    static int64_t steady_us() {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

// One run: an Ouster lidar found on the fake sensor, a recording, then the
// sensor going silent and answering again.
TEST_F(SensorbayLidar, OusterRecordingAndRelaunch) {
    // The sensor answers "INITIALIZING" until state 1 has been seen: the
    // driver comes up within half a second otherwise, often before the
    // first heartbeat.
    orvanta::test::FakeServer sensor(ORVANTA_FAKE_OUSTER_SENSOR, {"--pixels", "8", "--initializing", "1000"});
    config["ouster-address"] = sensor.host();
    config["ouster-lidar-port"] = 0;
    config["ouster-imu-port"] = 0;
    start();
    // After every heartbeat once connected: 1 (no driver yet), 2 (the
    // driver is up; writing stays off until then, so that state 2 lasts a
    // heartbeat or more), then 3 synchronised once writing is on.
    std::string error;
    ASSERT_TRUE(peer.node_every(1, layout("vorlan.lidar_target_state"), target(kOuster, 0), 1000000, error)) << error;
    ASSERT_TRUE(wait_for_state([](const Json& s) { return s["state"] == 1; })) << output();
    sensor.sensor({{"initializing_polls", 0}, {"initializing_after_config", 2}});
    ASSERT_TRUE(wait_for_state([](const Json& s) { return s["state"] == 2; })) << output();
    peer.node_stop(1);
    ASSERT_TRUE(peer.node_every(1, layout("vorlan.lidar_target_state"), target(kOuster, 1), 1000000, error)) << error;
    ASSERT_TRUE(wait_for_state([](const Json& s) { return s["state"] == 3 && s["time_synced"] == 1; })) << output();
    EXPECT_EQ(received("lidar_state").front().fields["hardware_id"], kOuster);
    EXPECT_NE(output().find("[info] Detected OUSTER Lidar!"), std::string::npos);

    // Samples, two records a frame: only the first counts.
    constexpr int kSamples = 12;
    for (int i = 0; i < kSamples; ++i) {
        peer.node_raw(4, 18, ground_peer::concat({lidar_status(1000 + i), lidar_status(999999)}));
        pump_for(40);
    }
    pump_for(300);
    peer.node_stop(1);
    const size_t before = received("lidar_state").size();
    send_target(kOuster, 0);
    ASSERT_TRUE(wait_for_state([](const Json& s) { return s["state"] == 2 && s["time_synced"] == 1; }, before));

    // Silent for the reader's 5 s: relaunched, and found again.
    sensor.sensor({{"silent", true}});
    ASSERT_TRUE(wait_for_output("[error] Ouster LiDAR terminated. Relaunching Ouster LiDAR detector"));
    sensor.sensor({{"silent", false}});
    ASSERT_TRUE(wait_for_output("OusterLidarDetector: OUSTER detector launched"));
    for (int waited = 0; waited < 30000 && output_count("[info] Detected OUSTER Lidar!") < 2; waited += 50) {
        pump_for(50);
    }
    EXPECT_EQ(output_count("[info] Detected OUSTER Lidar!"), 2u);

    EXPECT_EQ(peer.stop_program(test::kStopGraceMs), 0) << output();
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(at("data/0000ABCD/17/lidar"))) {
        files.push_back(e.path().string());
    }
    ASSERT_EQ(files.size(), 1u);
    const auto d = lidar::test::read_olidar(files[0], "--samples");
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.file["metadata"], R"({"dev_model":"OS1","dev_vendor":"Ouster"})");
    EXPECT_GT(d.file["point_count"].get<int>(), 0);
    ASSERT_EQ(d.file["sample_count"], kSamples);
    for (int i = 0; i < kSamples; ++i) {
        EXPECT_EQ(d.file["samples"][i][2], 1000 + i);
    }
}

// Malformed datagrams, and well-formed ones from another host, beside the
// sensor's packets for 10 s, 10 a second: every frame the sensor sent while
// the recording ran is in the file, whole.
TEST_F(SensorbayLidar, ARecordingHoldsEveryFrameBesideStrayDatagrams) {
    orvanta::test::FakeServer sensor(ORVANTA_FAKE_OUSTER_SENSOR, {"--pixels", "8"});
    start_recording(sensor);
    ASSERT_TRUE(wait_for_frames(sensor, 10));
    const Json sensor_config = sensor.get("/_fake/sensor")["config"];
    const int lidar_port = sensor_config["udp_port_lidar"].get<int>();
    const int imu_port = sensor_config["udp_port_imu"].get<int>();
    // The sensor's packets: 1024 columns of 8 pixels, 16 columns a packet.
    const ouster_lidar::test::PacketShape shape{1024, 8, 16};
    auto other_type = ouster_lidar::test::lidar_packet(shape, 7, 0);
    other_type[0] = 9;
    const std::vector<uint8_t> ten(10, 0);
    // Taken, a packet of another frame would end the scan being filled.
    const auto foreign = ouster_lidar::test::lidar_packet(shape, 12345, 560);
    const std::vector<uint8_t> long_one(1400, 1);
    const int64_t strays_from = steady_us();
    for (int i = 0; i < 100; ++i) {
        switch (i % 5) {
            case 0: ouster_lidar::test::send_udp(lidar_port, ten); break;
            case 1: ouster_lidar::test::send_udp(lidar_port, other_type); break;
            case 2: ouster_lidar::test::send_udp(lidar_port, foreign, "127.0.0.2"); break;
            case 3: ouster_lidar::test::send_udp(lidar_port, long_one); break;
            default: ouster_lidar::test::send_udp(imu_port, ten); break;
        }
        pump_for(100);
    }
    const int64_t strays_until = steady_us();
    ASSERT_TRUE(wait_for_frames(sensor, 10));
    // A frame's points lie within 50 ms of its start: one whose first point
    // is 100 ms after the strays began after them.
    ASSERT_TRUE(wait_for_recorded_after(strays_until + 100000)) << output();
    stop_recording();
    const auto sent = sensor.get("/_fake/sensor")["frame_starts_us"].get<std::vector<int64_t>>();
    // Read while the program's socket is open.
    const uint64_t dropped = udp_drops(lidar_port);
    EXPECT_EQ(peer.stop_program(test::kStopGraceMs), 0) << output();
    EXPECT_EQ(output_count("Ouster LiDAR terminated"), 0u) << output();
    // The first drop is always said; which of the strays it is depends on
    // how far behind the LiDAR port's queue the program reads (the IMU
    // port's stray can come first), and later lines are limited to one a
    // second. Each reason's words are the reader's own tests'.
    EXPECT_NE(output().find("LidarScanReader: Dropped a datagram on the "), std::string::npos) << output();

    const auto recorded = read_recording(recording());
    ASSERT_TRUE(recorded.ok);
    const auto frames = frames_of(recorded.points);
    // The ten the sensor sent after the strays at least, while recording.
    ASSERT_GE(frames.size(), 10u);
    // Each frame of the file is the sensor's frame that began last before
    // its first point, and they follow one another without a gap. A program
    // starved for seconds reads slower than the sensor sends: its socket's
    // buffer fills and the system drops datagrams, each of which can cost
    // a frame. The strays must cost none.
    std::vector<size_t> index;
    for (const auto& f : frames) {
        const auto after = std::upper_bound(sent.begin(), sent.end(), f.front());
        ASSERT_NE(after, sent.begin());
        ASSERT_LT(f.front() - *(after - 1), 50000);
        index.push_back(static_cast<size_t>(after - sent.begin()) - 1);
    }
    uint64_t missing = 0;
    std::string gaps;
    for (size_t k = 1; k < index.size(); ++k) {
        ASSERT_GT(index[k], index[k - 1]) << "a frame twice at " << sent[index[k]];
        if (index[k] != index[k - 1] + 1) {
            missing += index[k] - index[k - 1] - 1;
            gaps += fmt::format(" after {}", sent[index[k - 1]]);
        }
    }
    EXPECT_LE(missing, dropped) << missing << " frames missing (" << gaps << "), " << dropped
                                << " datagrams dropped by the system on the LiDAR port";
    EXPECT_LT(sent[index.front()], strays_from);
    EXPECT_GT(sent[index.back()], strays_until);
    for (const auto& f : frames) {
        ASSERT_EQ(f.size(), frames.front().size()) << "a frame cut short at " << f.front();
    }
    EXPECT_EQ(frames.front().size(), (981u - 555u) * 8u);
}

// The sensor silent for more than 5 s during a recording, then back: the
// driver is relaunched, the points go on into the same file, and the vehicle
// reads "recording" again with the lidar's hardware id.
TEST_F(SensorbayLidar, ADriverBackDuringARecordingReportsTheRecording) {
    // The sensor takes a second or more to run after each configuration, so
    // that heartbeats see the driver down.
    orvanta::test::FakeServer sensor(ORVANTA_FAKE_OUSTER_SENSOR, {"--pixels", "8", "--initializing", "6"});
    start_recording(sensor);
    // Points in the file before the silence: "recording" is reported before
    // the first frame comes, and a busy machine can stretch that gap.
    ASSERT_TRUE(wait_for_frames(sensor, 5));
    ASSERT_TRUE(wait_for_recorded_after(0)) << output();
    const size_t before = received("lidar_state").size();
    sensor.sensor({{"silent", true}});
    ASSERT_TRUE(wait_for_output("[error] Ouster LiDAR terminated. Relaunching Ouster LiDAR detector"));
    const int64_t back_at = steady_us();
    sensor.sensor({{"silent", false}});
    const long down_at = state_index([](const Json& s) { return s["state"] != 3; }, before);
    ASSERT_GE(down_at, 0) << output();
    const long recording_at = state_index(
        [](const Json& s) { return s["state"] == 3 && s["hardware_id"] == kOuster && s["time_synced"] == 1; },
        static_cast<size_t>(down_at) + 1);
    ASSERT_GE(recording_at, 0) << output();
    EXPECT_EQ(output_count("[info] Detected OUSTER Lidar!"), 2u);
    const auto states = received("lidar_state");
    for (size_t i = static_cast<size_t>(down_at); i < states.size(); ++i) {
        EXPECT_NE(states[i].fields["state"], 2) << "state " << i << ": not recording";
        if (states[i].fields["state"] == 3) {
            EXPECT_EQ(states[i].fields["hardware_id"], kOuster) << "state " << i;
        }
    }
    ASSERT_TRUE(wait_for_frames(sensor, 5));
    ASSERT_TRUE(wait_for_recorded_after(back_at)) << output();
    stop_recording();
    EXPECT_EQ(peer.stop_program(test::kStopGraceMs), 0) << output();
    const auto recorded = read_recording(recording());
    ASSERT_TRUE(recorded.ok);
    ASSERT_FALSE(recorded.points.empty());
    EXPECT_LT(recorded.points.front(), back_at - 5000000);
    EXPECT_GT(recorded.points.back(), back_at);
}

// sensorbay killed with SIGKILL during a recording: its file, read back,
// holds the samples of all but the last two seconds or so, and whole frames
// of the points up to the kill.
TEST_F(SensorbayLidar, ARecordingKilledLosesOnlyItsLastSeconds) {
    orvanta::test::FakeServer sensor(ORVANTA_FAKE_OUSTER_SENSOR, {"--pixels", "8"});
    start_recording(sensor);
    // Samples stamped with the time they are sent, ten a second for 5 s.
    std::vector<int64_t> sent;
    for (int i = 0; i < 50; ++i) {
        sent.push_back(steady_us());
        peer.node_raw(4, 18, lidar_status(sent.back()));
        pump_for(100);
    }
    // The points come through the program's scan queue, which an overloaded
    // machine leaves seconds behind the sensor: the kill waits until they
    // have reached the end of the samples, so that what the kill may lose is
    // the file's last seconds, not a backlog still in memory. The samples
    // come straight from the vehicle, and the kill's loss is measured on
    // them.
    ASSERT_TRUE(wait_for_recorded_after(sent.back())) << output();
    // The loss is counted from the program's last turn that the vehicle
    // heard of (its heartbeat's time): a busy machine may have held the
    // program still for a while before the kill.
    const auto beats = received("heartbeat");
    ASSERT_FALSE(beats.empty());
    const int64_t killed_at = std::min(steady_us(), beats.back().fields["time"].get<int64_t>());
    ASSERT_TRUE(peer.signal_program(SIGKILL));
    int status = 0;
    orvanta::test::wait_until([&] { return !peer.program_running(&status); });
    ASSERT_FALSE(peer.program_running());

    constexpr int64_t kLoss = 2500000;
    const auto recorded = read_recording(recording());
    ASSERT_TRUE(recorded.ok);
    ASSERT_FALSE(recorded.points.empty());
    EXPECT_GT(recorded.points.back(), sent.back());
    // The samples are those sent, in order, up to the last seconds at least.
    ASSERT_LE(recorded.samples.size(), sent.size());
    for (size_t i = 0; i < recorded.samples.size(); ++i) {
        EXPECT_EQ(recorded.samples[i], sent[i]);
    }
    size_t due = 0;
    while (due < sent.size() && sent[due] < killed_at - kLoss) {
        ++due;
    }
    EXPECT_GE(recorded.samples.size(), due);
    // Every frame of the file is whole: a kill may only cut the last one.
    const auto frames = frames_of(recorded.points);
    ASSERT_GT(frames.size(), 1u);
    for (size_t k = 0; k + 1 < frames.size(); ++k) {
        EXPECT_EQ(frames[k].size(), (981u - 555u) * 8u) << "frame " << k;
    }
}

// One run: product ids without description, unusable descriptions, then a
// Livox lidar that stays; no indicator light configured.
TEST_F(SensorbayLidar, LivoxAndDescriptions) {
    start();
    send_target(0x00099900, 0);
    send_target(0x00099900, 0);
    ASSERT_TRUE(wait_for_output("[error] Invalid LiDAR product ID 0x0999 from hardware ID 0x00099900"));
    // The second is tried too, but not told again within the minute.
    pump_for(1000);
    EXPECT_EQ(output_count("Invalid LiDAR product ID"), 1u);

    std::ofstream(at("registry/lidars/broken.json")) << "{";
    send_target(kLivox, 0);
    ASSERT_TRUE(wait_for_output("[critical] Failed to load LiDAR descriptions"));
    std::filesystem::remove(at("registry/lidars/broken.json"));

    send_target(kLivox, 0);
    ASSERT_TRUE(wait_for_output("Creating Livox AVIA LiDAR manager for product ID 0x0302 from hardware ID 0x00030200"));
    send_target(kOuster, 0);
    ASSERT_TRUE(wait_for_state([](const Json& s) { return s["state"] == 2 && s["hardware_id"] == kOuster; }));
    EXPECT_EQ(output_count("Creating"), 1u);

    // The vehicle's clock runs 10 s behind: every time_sync reaches the
    // Livox source with the vehicle's time.
    std::string error;
    ASSERT_TRUE(peer.node_send(1, layout("vorlan.time_sync"), {{"time_us", peer.now() - 10000000}}, error));
    ASSERT_TRUE(wait_for_state([](const Json& s) { return s["time_synced"] == 1; }));
    const std::string out = output();
    const size_t at_offset = out.find("Livox set time offset: ");
    ASSERT_NE(at_offset, std::string::npos);
    const long offset = std::stol(out.substr(at_offset + 23));
    EXPECT_NEAR(static_cast<double>(offset), 10000000, 200000);

    pump_for(1200);
    EXPECT_TRUE(received("blink_at").empty());
    EXPECT_EQ(peer.stop_program(test::kStopGraceMs), 0) << output();
}

// One run: the indicator light in a sysfs tree of our own, blink_at on the
// vehicle's clock, and a shutdown while an Ouster detection retries.
TEST_F(SensorbayLidar, IndicatorLightAndShutdownDuringDetection) {
    std::string closed;
    {
        orvanta::test::FakeServer gone(ORVANTA_FAKE_HTTP_SERVER);
        closed = gone.host();
    }
    std::filesystem::create_directories(at("sysfs/gpio17"));
    config["time-sync-sysfs-gpio"] = 17;
    config["time-sync-sysfs-root"] = at("sysfs");
    config["ouster-address"] = closed;
    config["ouster-lidar-port"] = 0;
    config["ouster-imu-port"] = 0;
    start();
    // Blinks are picked more than a second apart by the program's loop, each
    // announced a second (and the photo time offset) ahead of its sending:
    // what reaches the vehicle is that much ahead, less the way there. An
    // instant is a fresh clock reading, not the loop's, and in vehicle time:
    // two of them may be a little less than a second apart when the first
    // was read late in its turn or the time offset moved between them (0.6
    // ms less, seen on a loaded machine).
    constexpr int64_t kTurnAndOffset = 50000;
    ASSERT_TRUE(wait_until_received("blink_at", 2)) << output();
    auto blinks = received("blink_at");
    for (size_t i = 0; i < blinks.size(); ++i) {
        const auto& b = blinks[i];
        EXPECT_EQ(b.udp_dst, 1);
        const int64_t ahead = b.fields["time"].get<int64_t>() - b.time_us;
        EXPECT_LE(ahead, 1001500);
        EXPECT_GT(ahead, 1001500 - 1000000);
        if (i > 0) {
            EXPECT_GT(b.fields["time"].get<int64_t>() - blinks[i - 1].fields["time"].get<int64_t>(),
                      1000000 - kTurnAndOffset);
        }
    }
    EXPECT_EQ(read("sysfs/export"), "17");
    EXPECT_EQ(read("sysfs/gpio17/direction"), "out");
    EXPECT_TRUE(std::filesystem::exists(at("sysfs/gpio17/value")));

    // The vehicle's clock 3 s behind: the announced instants follow it.
    std::string error;
    ASSERT_TRUE(peer.node_send(1, layout("vorlan.time_sync"), {{"time_us", peer.now() - 3000000}}, error));
    const size_t seen = received("blink_at").size();
    // The first blink after it may have been on its way already.
    ASSERT_TRUE(wait_until_received("blink_at", seen + 2)) << output();
    blinks = received("blink_at");
    const auto& last = blinks.back();
    const int64_t ahead = last.fields["time"].get<int64_t>() - (last.time_us - 3000000);
    EXPECT_LE(ahead, 1001500);
    EXPECT_GT(ahead, 1001500 - 1000000);

    // A stop while a detection retries: the program does not wait for the
    // detection (it would never end, and the stop bound would end the
    // program with status 1 and its line).
    send_target(kOuster, 0);
    ASSERT_TRUE(wait_for_output("[error] OusterLidarDetector: Failed to initialize sensor client"));
    EXPECT_EQ(peer.stop_program(test::kStopGraceMs), 0) << output();
    EXPECT_EQ(output().find("Stopping took longer than its bound"), std::string::npos) << output();
    EXPECT_EQ(read("sysfs/unexport"), "17");
}

// A description's product id is the whole of a 16-bit hexadecimal number:
// "0303zz" read as far as it goes would stand for another lidar. The
// directory is refused with the file's line, and no driver is made.
TEST_F(SensorbayLidar, AProductIdThatIsNotWhollyANumberIsRefused) {
    put("registry/lidars/odd.json", lidar_description("0303zz"));
    start();
    send_target(kLivox, 0);
    ASSERT_TRUE(wait_for_output("[critical] Failed to load LiDAR descriptions")) << output();
    EXPECT_EQ(output_count("odd.json: product id \"0303zz\" is not a hexadecimal number from 0 to FFFF"), 1u)
        << output();
    EXPECT_EQ(output_count("Creating"), 0u) << output();
    EXPECT_EQ(peer.stop_program(test::kStopGraceMs), 0) << output();
}

// A GStreamer test camera at 30 frames/s, streamed at 15.
Json test_camera(const std::string& name, const std::string& product_id) {
    Json camera = test::gst_test_camera(name, product_id, 320, 240, 30);
    camera["defaults"]["stream-fps-downscale"] = 2;
    return camera;
}

// A gimbal camera streaming and recording, an fpv camera whose source fails
// two seconds in, and the Ouster lidar recording: the fpv camera stops alone
// (one critical line), the gimbal camera and the lidar go on, the vehicle's
// next request starts the fpv camera again once its pause is over, and a
// SIGTERM ends the program with status 0, the recording decodable whole and
// the point file complete.
TEST_F(SensorbayLidar, OneCamerasFailingSourceEndsNothingElse) {
    put("registry/cameras/gimbal.json", test_camera("test gimbal", "0201"));
    put("registry/cameras/fpv.json", test_camera("test fpv", "0203"));
    instances = Json::array({{{"product-id", "0201"}, {"type", "gimbal"}, {"instance", "videotestsrc is-live=true"}},
                             {{"product-id", "0203"},
                              {"type", "fpv"},
                              {"instance", "videotestsrc is-live=true ! identity error-after=60"}}});
    config["cameras"] =
        Json::array({{{"type", "gimbal"}, {"product-id", "0201"}}, {{"type", "fpv"}, {"product-id", "0203"}}});
    config["log-level"] = 2;
    orvanta::test::FakeServer sensor(ORVANTA_FAKE_OUSTER_SENSOR, {"--pixels", "8", "--initializing", "0"});
    start_recording(sensor);

    const Json state = test::camera_state();
    ASSERT_TRUE(ask_camera(0x201, 0, state).answered);
    ASSERT_TRUE(wait_for_output("[1-test fpv-GstVideoSource] [critical] Error: Failed after iterations as requested."))
        << output();
    ASSERT_TRUE(wait_for_output("Camera manager for camera_type=1(fpv) product_id=0x0203 (\"test fpv\") stopped"))
        << output();
    EXPECT_EQ(output_count("[critical]"), 1u) << output();
    // The lidar goes on recording.
    ASSERT_TRUE(wait_for_frames(sensor, 20)) << output();
    // The vehicle asks for the fpv camera again, to record: within the pause
    // after its failure the answer says the camera did not take it; once the
    // pause is over the camera starts and records as the request that
    // started it asked.
    const size_t writes_before = output_count("Start writing!");
    std::vector<uint8_t> answers;
    for (int waited = 0; waited < 30000 && output_count("Launching camera manager for camera_type=1(fpv)") < 2;
         waited += 1000) {
        const auto reply = ask_camera(0x203, 1, state);
        if (reply.answered && reply.payload.size() == 1) {
            answers.push_back(reply.payload[0]);
        }
        pump_for(1000);
    }
    EXPECT_EQ(output_count("Launching camera manager for camera_type=1(fpv)"), 2u) << output();
    ASSERT_GE(answers.size(), 2u);
    EXPECT_EQ(answers.front(), 0xFF) << "asked within the pause";
    EXPECT_EQ(answers.back(), 0) << "taken by the camera it started";
    ASSERT_TRUE(wait_for_count("Start writing!", writes_before + 1)) << output();
    // The relaunched camera records from its recording's start: its file
    // holds frames beyond the muxer's header before the program stops.
    ASSERT_TRUE(wait_for_recorded_frame(at("data/0000002A/42/video/1"))) << output();
    ASSERT_TRUE(peer.program_running()) << output();

    EXPECT_EQ(peer.stop_program(test::kStopGraceMs), 0) << output();
    const std::string out = output();
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
    // The gimbal camera's recording: a duration, and every frame decodes
    // (how many frames its encoder kept up with is the machine's load).
    const std::vector<std::string> webm = test::files_under(at("data/0000002A/42/video/0"));
    ASSERT_EQ(webm.size(), 1u);
    const test::WebmReading gimbal = test::read_webm(webm[0]);
    EXPECT_TRUE(gimbal.whole) << gimbal.said;
    EXPECT_GT(gimbal.duration, 0) << gimbal.said;
    EXPECT_GT(gimbal.frames, 0) << gimbal.said;
    // The fpv camera's recording, ended by its camera's failure, too.
    const std::vector<std::string> fpv = test::files_under(at("data/0000002A/42/video/1"));
    ASSERT_EQ(fpv.size(), 1u);
    EXPECT_TRUE(test::read_webm(fpv[0]).whole) << test::read_webm(fpv[0]).said;
    expect_whole_point_file();
}

// In flight, the vehicle asks for a land camera that is not among the
// cameras started at once and whose marker calibration is missing, while a
// gimbal camera streams and records and the Ouster lidar records: the land
// camera runs without its analyzer after one critical line that names the
// file, everything else goes on, and a SIGTERM ends the program with status
// 0, the recording and the point file whole.
TEST_F(SensorbayLidar, ALandCameraAskedForInFlightWithoutItsCalibrationFailsAlone) {
    put("registry/cameras/gimbal.json", test_camera("test gimbal", "0201"));
    put("registry/cameras/land.json", test_camera("test land", "0202"));
    instances = Json::array({{{"product-id", "0201"}, {"type", "gimbal"}, {"instance", "videotestsrc is-live=true"}},
                             {{"product-id", "0202"}, {"type", "land"}, {"instance", "videotestsrc is-live=true"}}});
    config["cameras"] = Json::array({{{"type", "gimbal"}, {"product-id", "0201"}}});
    config["marker-calibration-directory"] = at("no-calibration");
    config["log-level"] = 2;
    const video_gate::Key key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    video_gate::Options options;
    options.key = key;
    video_gate::GateThread gate(options);
    orvanta::test::FakeServer sensor(ORVANTA_FAKE_OUSTER_SENSOR, {"--pixels", "8", "--initializing", "0"});
    start_recording(sensor);

    Json state = test::camera_state();
    state["gate_port"] = gate.gate.port();
    state["stream_enabled"] = 1;
    state["key"] = Json(std::vector<int>(key.begin(), key.end()));
    ASSERT_TRUE(ask_camera(0x201, 0, state).answered);
    ASSERT_TRUE(orvanta::test::wait_until([&] { return gate.gate.frames_complete() > 20; }, test::kProgramEventBound))
        << output();
    ASSERT_TRUE(wait_for_frames(sensor, 20)) << output();

    state["stream_enabled"] = 0;
    EXPECT_EQ(ask_camera(0x202, 2, state).payload, Bytes{0}) << "the land camera runs, without its analyzer";
    ASSERT_TRUE(wait_for_output("cam_matrix.ext")) << output();
    ASSERT_TRUE(wait_for_count("Start writing!", 2)) << "the land camera records too";
    ASSERT_TRUE(wait_for_recorded_frame(at("data/0000002A/42/video/2"))) << output();
    const uint64_t frames = gate.gate.frames_complete();
    ASSERT_TRUE(wait_for_frames(sensor, 20)) << output();
    ASSERT_TRUE(
        orvanta::test::wait_until([&] { return gate.gate.frames_complete() > frames + 20; }, test::kProgramEventBound))
        << output();
    ASSERT_TRUE(peer.program_running()) << output();
    EXPECT_EQ(output_count("[critical]"), 1u) << output();
    EXPECT_EQ(output_count("[critical] Failed to create service \"MarkerAnalyzer\" for camera_type=2(land): Failed to "
                           "create marker analyzer: Failed to open camera calibration file " +
                           at("no-calibration") + "/cam_matrix.ext"),
              1u)
        << output();

    EXPECT_EQ(peer.stop_program(test::kStopGraceMs), 0) << output();
    EXPECT_EQ(output().find("Sanitizer"), std::string::npos) << output();
    // The gimbal camera recorded all along, the land camera since it came:
    // one file each, read whole (how many frames their encoders kept up with
    // is the machine's load).
    for (const char* type : {"0", "2"}) {
        SCOPED_TRACE(type);
        const std::vector<std::string> webm = test::files_under(at("data/0000002A/42/video/") + type);
        ASSERT_EQ(webm.size(), 1u);
        const test::WebmReading recording = test::read_webm(webm[0]);
        EXPECT_TRUE(recording.whole) << recording.said;
        EXPECT_GT(recording.duration, 0) << recording.said;
        EXPECT_GT(recording.frames, 0) << recording.said;
    }
    expect_whole_point_file();
}

// A camera whose pipeline gives no frame: a recording the vehicle asks of it
// leaves no file (not the muxer's header alone, which no reader opens).
TEST_F(SensorbayLidar, ARecordingThatGotNoFrameLeavesNoFile) {
    put("registry/cameras/gimbal.json", test_camera("test gimbal", "0201"));
    instances = Json::array(
        {{{"product-id", "0201"}, {"type", "gimbal"}, {"instance", "videotestsrc is-live=true ! valve drop=true"}}});
    config["cameras"] = Json::array({{{"type", "gimbal"}, {"product-id", "0201"}}});
    start();
    ASSERT_TRUE(wait_for_output("Launching camera manager for camera_type=0(gimbal)")) << output();
    ASSERT_TRUE(ask_camera(0x201, 0, test::camera_state(1)).answered);
    ASSERT_TRUE(wait_for_output("Start writing!")) << output();
    pump_for(1000);
    ASSERT_TRUE(ask_camera(0x201, 0, test::camera_state(0)).answered);
    ASSERT_TRUE(wait_for_output("Stop writing!")) << output();
    pump_for(1000);
    EXPECT_EQ(peer.stop_program(test::kStopGraceMs), 0) << output();
    EXPECT_EQ(test::files_under(at("data")), std::vector<std::string>{}) << output();
}

// A camera whose pipeline blocks its own stop for two minutes (as one whose
// GStreamer thread could not start blocks for ever): a SIGTERM still ends
// the program within its bound, with status 1 and a line naming the camera,
// the camera's recording, which got no frame, is removed instead of left
// unreadable, and the lidar's point file is complete.
TEST_F(SensorbayLidar, AStopEndsWithinItsBoundWhateverAPipelineDoes) {
    put("registry/cameras/gimbal.json", test_camera("test gimbal", "0201"));
    instances = Json::array({{{"product-id", "0201"},
                              {"type", "gimbal"},
                              {"instance", "videotestsrc is-live=true ! identity sleep-time=120000000"}}});
    config["cameras"] = Json::array({{{"type", "gimbal"}, {"product-id", "0201"}}});
    orvanta::test::FakeServer sensor(ORVANTA_FAKE_OUSTER_SENSOR, {"--pixels", "8", "--initializing", "0"});
    start_recording(sensor);
    ASSERT_TRUE(wait_for_output("[0-test gimbal-GstVideoSource] [info] Pipeline:")) << output();
    ASSERT_TRUE(ask_camera(0x201, 0, test::camera_state()).answered);
    ASSERT_TRUE(wait_for_output("Start writing!")) << output();
    // The line comes as the recording starts; its file follows.
    ASSERT_TRUE(orvanta::test::wait_until([&] { return test::files_under(at("data/0000002A/42/video/0")).size() == 1; },
                                          test::kProgramEventBound))
        << "the recording's file is open";
    ASSERT_TRUE(wait_for_frames(sensor, 10)) << output();
    // The stop blocks only once a buffer is in the identity's sleep: the
    // source's thread asleep for a whole second without waking (between two
    // frames it sleeps 33 ms at most). On a loaded machine the first buffer
    // can come long after "Start writing!".
    ASSERT_TRUE(orvanta::test::wait_until(
        [&] {
            const auto before = sleeping_threads(peer.program_pid(), "videotestsrc");
            pump_for(1000);
            const auto after = sleeping_threads(peer.program_pid(), "videotestsrc");
            return std::any_of(before.begin(), before.end(), [&](const auto& thread) {
                const auto again = after.find(thread.first);
                return again != after.end() && again->second == thread.second;
            });
        },
        test::kProgramEventBound))
        << "the camera's source never held a buffer";

    peer.signal_program(SIGTERM);
    const auto t0 = std::chrono::steady_clock::now();
    int status = -1;
    ASSERT_TRUE(orvanta::test::wait_until([&] { return !peer.program_running(&status); }, std::chrono::seconds(60)))
        << output();
    // The bound is 20 s; a loaded machine adds some.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(40));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output_count("[critical] Stopping took longer than its bound: camera camera_type=0(gimbal) "
                           "product_id=0x0201 (\"test gimbal\") did not stop and is left as it stands"),
              1u)
        << output();
    EXPECT_EQ(test::files_under(at("data/0000002A/42/video")), std::vector<std::string>{}) << output();
    const auto decoded = lidar::test::read_olidar(recording());
    ASSERT_TRUE(decoded.ok);
    EXPECT_GT(decoded.file["point_count"].get<uint64_t>(), 0u);
    EXPECT_EQ(decoded.file["header_points"], decoded.file["point_count"]);
}

}  // namespace
}  // namespace orvanta::sensorbay_app
