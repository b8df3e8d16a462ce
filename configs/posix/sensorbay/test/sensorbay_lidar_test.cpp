#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/lidar/olidar/test/olidar_reader.h"
#include "orvanta/lidar/ouster_kit/test/fake_sensor.h"
#include "sensorbay_fixture.h"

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
    bool wait_for_state(const std::function<bool(const Json&)>& want, size_t from = 0, int timeout_ms = 20000) {
        for (int waited = 0; waited < timeout_ms; waited += 50) {
            pump_for(50);
            const auto states = received("lidar_state");
            for (size_t i = from; i < states.size(); ++i) {
                if (want(states[i].fields)) {
                    return true;
                }
            }
        }
        return false;
    }
};

// One run: an Ouster lidar found on the fake sensor, a recording, then the
// sensor going silent and answering again.
TEST_F(SensorbayLidar, OusterRecordingAndRelaunch) {
    // The sensor answers "INITIALIZING" until state 1 has been seen: the
    // driver comes up within half a second otherwise, often before the
    // first heartbeat.
    ouster_lidar::test::FakeServer sensor(ORVANTA_FAKE_OUSTER_SENSOR, {"--pixels", "8", "--initializing", "1000"});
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
    ASSERT_TRUE(wait_for_output("[error] Ouster LiDAR terminated. Relaunching Ouster LiDAR detector", 20000));
    sensor.sensor({{"silent", false}});
    ASSERT_TRUE(wait_for_output("OusterLidarDetector: OUSTER detector launched"));
    for (int waited = 0; waited < 20000 && output_count("[info] Detected OUSTER Lidar!") < 2; waited += 50) {
        pump_for(50);
    }
    EXPECT_EQ(output_count("[info] Detected OUSTER Lidar!"), 2u);

    EXPECT_EQ(peer.stop_program(5000), 0) << output();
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

// One run: product ids without description, unusable descriptions, then a
// Livox lidar that stays; no indicator light configured.
TEST_F(SensorbayLidar, LivoxAndDescriptions) {
    start();
    send_target(0x00099900, 0);
    send_target(0x00099900, 0);
    ASSERT_TRUE(wait_for_output("[error] Invalid LiDAR product ID 0x0999 from hardware ID 0x00099900"));
    for (int waited = 0; waited < 5000 && output_count("Invalid LiDAR product ID") < 2; waited += 50) {
        pump_for(50);
    }
    EXPECT_EQ(output_count("Invalid LiDAR product ID"), 2u);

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
    EXPECT_NEAR(offset, 10000000, 200000);

    pump_for(1200);
    EXPECT_TRUE(received("blink_at").empty());
    EXPECT_EQ(peer.stop_program(5000), 0) << output();
}

// One run: the indicator light in a sysfs tree of our own, blink_at on the
// vehicle's clock, and a shutdown while an Ouster detection retries.
TEST_F(SensorbayLidar, IndicatorLightAndShutdownDuringDetection) {
    std::string closed;
    {
        ouster_lidar::test::FakeServer gone(ORVANTA_FAKE_HTTP_SERVER);
        closed = gone.host();
    }
    std::filesystem::create_directories(at("sysfs/gpio17"));
    config["time-sync-sysfs-gpio"] = 17;
    config["time-sync-sysfs-root"] = at("sysfs");
    config["ouster-address"] = closed;
    config["ouster-lidar-port"] = 0;
    config["ouster-imu-port"] = 0;
    // The 2 s bound below is the program's own shutdown: the leak checker's
    // scan at exit (half a second and more on a loaded machine) is left
    // out of this run; the other runs keep it.
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string saved = asan != nullptr ? asan : "";
    const std::string without_leak_check = saved.empty() ? "detect_leaks=0" : saved + ":detect_leaks=0";
    setenv("ASAN_OPTIONS", without_leak_check.c_str(), 1);
    start();
    if (asan != nullptr) {
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    } else {
        unsetenv("ASAN_OPTIONS");
    }
    pump_for(2500);
    auto blinks = received("blink_at");
    ASSERT_GE(blinks.size(), 2u);
    ASSERT_LE(blinks.size(), 4u);
    for (const auto& b : blinks) {
        EXPECT_EQ(b.udp_dst, 1);
        const int64_t ahead = b.fields["time"].get<int64_t>() - b.time_us;
        EXPECT_NEAR(static_cast<double>(ahead), 1000000.0 + 1500.0, 150000.0);
    }
    EXPECT_EQ(read("sysfs/export"), "17");
    EXPECT_EQ(read("sysfs/gpio17/direction"), "out");
    EXPECT_TRUE(std::filesystem::exists(at("sysfs/gpio17/value")));

    // The vehicle's clock 3 s behind: the announced instants follow it.
    std::string error;
    ASSERT_TRUE(peer.node_send(1, layout("vorlan.time_sync"), {{"time_us", peer.now() - 3000000}}, error));
    const size_t seen = blinks.size();
    pump_for(2200);
    blinks = received("blink_at");
    ASSERT_GT(blinks.size(), seen + 1);
    const auto& last = blinks.back();
    EXPECT_NEAR(static_cast<double>(last.fields["time"].get<int64_t>() - (last.time_us - 3000000)), 1001500.0, 150000.0);

    send_target(kOuster, 0);
    ASSERT_TRUE(wait_for_output("[error] OusterLidarDetector: Failed to initialize sensor client"));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(peer.stop_program(5000), 0) << output();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    EXPECT_EQ(read("sysfs/unexport"), "17");
}

}  // namespace
}  // namespace orvanta::sensorbay_app
