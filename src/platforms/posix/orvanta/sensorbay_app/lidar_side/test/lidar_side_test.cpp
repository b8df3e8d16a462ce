#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "orvanta/guarantor/test/guarantor_test_util.h"
#include "orvanta/lidar/lidar_handler/test/lidar_handler_rig.h"
#include "orvanta/lidar/livox_sdk/livox_sdk_control.h"
#include "support/log_capture.h"
#include "support/no_new_threads.h"
#include "support/fake_server.h"
#include "orvanta/sensorbay_app/lidar_side/lidar_side.h"
#include "support/wait.h"

namespace orvanta::sensorbay_app {
namespace {

using guarantor::test::message;
using lidar::test::PayloadGuarantor;
using LogCapture = orvanta::test::LogCapture;
using nlohmann::json;
using orvanta::test::FakeServer;

const CURLcode kCurl = curl_global_init(CURL_GLOBAL_DEFAULT);

constexpr uint32_t kOuster = 0x00030100;
constexpr uint32_t kLivox = 0x00030200;

using orvanta::test::wait_until;

json lidar_description(const std::string& product_id) {
    return {{"name", "lidar " + product_id}, {"product-id", product_id}, {"h-res", 1024}, {"v-res", 64},
            {"h-fov", 360}, {"scan-rate", 20}};
}

// A lidar side in a fresh registry (0x0301 and 0x0302 described) on a real
// payload guarantor whose sender keeps the frames.
class LidarSideTest : public orvanta::test::TempDir {
protected:
    void SetUp() override {
        ASSERT_EQ(kCurl, CURLE_OK);
        TempDir::SetUp();
        livox_sdk::control::reset();
        std::filesystem::create_directories(at("registry/lidars"));
        std::ofstream(at("registry/lidars/os1.json")) << lidar_description("0301").dump();
        std::ofstream(at("registry/lidars/avia.json")) << lidar_description("0x0302").dump();
    }
    void TearDown() override {
        side.reset();
        livox_sdk::control::reset();
        TempDir::TearDown();
    }

    void make_side(LidarSettings settings = {}) {
        side = std::make_unique<LidarSide>(at("registry"), at("data"), guarantor, std::move(settings));
        side->start();
    }
    void target(uint32_t hardware_id, uint8_t write = 0) {
        const auto payload = lidar::test::target_state(hardware_id, 17, 0xABCD, write);
        side->handle_lidar_target_state(message(29, payload));
    }
    // Runs supervision steps, as the main loop would, until `done`.
    bool supervise_until(const std::function<bool()>& done) {
        return wait_until([&] {
            side->supervise();
            return done();
        });
    }

    guarantor::test::SenderLog sender;
    guarantor::GuarantorHandler callbacks;
    std::shared_ptr<PayloadGuarantor> guarantor = std::make_shared<PayloadGuarantor>(&callbacks, &sender);
    std::unique_ptr<LidarSide> side;
};

// The Ouster lidar's address is checked at start-up: a malformed one would
// only show as a sensor that never answers.
TEST(OusterAddress, HostAndOptionalPort) {
    struct AddressCase {
        const char* address;
        const char* fault;  // "" for a good address
    };
    const AddressCase cases[] = {
        {"192.168.10.10", ""},
        {"127.0.0.1:7501", ""},
        {"os1-992109000123.local", ""},
        {"sensor:65535", ""},
        {"127.0.0.1:7501x", "port \"7501x\" is not a whole number from 1 to 65535"},
        {"127.0.0.1:70000", "port \"70000\" is not a whole number from 1 to 65535"},
        {"127.0.0.1:0", "port \"0\" is not a whole number from 1 to 65535"},
        {"127.0.0.1:", "port \"\" is not a whole number from 1 to 65535"},
        {"127.0.0.1: 80", "port \" 80\" is not a whole number from 1 to 65535"},
        {":70000", "no host in \":70000\""},
        {"", "no host in \"\""},
        {"http://sensor", "port \"//sensor\" is not a whole number from 1 to 65535"},
        {"sen sor", "\"sen sor\" is no host name or IPv4 address"},
        {"sensor/api", "\"sensor/api\" is no host name or IPv4 address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(ouster_address_fault(c.address), c.fault);
    }
}

TEST_F(LidarSideTest, ALivoxDriverOnceAndForAll) {
    LogCapture log;
    make_side();
    target(kLivox);
    EXPECT_TRUE(side->has_livox());
    target(kOuster);
    target(kLivox);
    EXPECT_FALSE(side->has_ouster_detector());
    EXPECT_EQ(log.count("info: Creating Livox AVIA LiDAR manager for product ID 0x0302 from hardware ID 0x00030200"),
              1u);
    EXPECT_EQ(log.count_containing("Ouster"), 0u);
    EXPECT_EQ(side->handler()->get_state().state, lidar::LidarHandler::STATE_READY);
    EXPECT_EQ(side->handler()->get_state().time_synced, 0);
    side->sync_time(123456789);
    EXPECT_EQ(side->handler()->get_state().time_synced, 1);
    EXPECT_EQ(log.count_containing("info: LivoxLidarManager: Livox set time offset: "), 1u);
}

// A clock the test moves, for the lidar side's limited lines.
struct SideClock {
    std::atomic<int64_t> now{1000000000};
    LidarSettings settings() {
        LidarSettings s;
        s.clock = [this] { return now.load(); };
        return s;
    }
};

// The settings for the fake sensor: its address, and ports of the system's
// choosing.
LidarSettings at_sensor(const FakeServer& sensor, LidarSettings settings = {}) {
    settings.ouster_address = sensor.host();
    settings.ouster.lidar_port = 0;
    settings.ouster.imu_port = 0;
    return settings;
}

TEST_F(LidarSideTest, NoDriverWithoutADescription) {
    LogCapture log;
    SideClock clock;
    make_side(clock.settings());
    target(0x00099900);
    target(0x00099900);
    // Tried at every message; told once, then once a minute with the count.
    EXPECT_EQ(log.count("error: Invalid LiDAR product ID 0x0999 from hardware ID 0x00099900"), 1u);
    clock.now += LidarSide::DRIVER_FAILURE_LOG_PERIOD_US;
    target(0x00099900);
    EXPECT_EQ(log.count("error: Invalid LiDAR product ID 0x0999 from hardware ID 0x00099900 (1 similar lines not "
                        "printed)"),
              1u);
    // A described product that no driver serves creates nothing either.
    std::ofstream(at("registry/lidars/other.json")) << lidar_description("0400").dump();
    target(0x00040000);
    EXPECT_FALSE(side->has_livox());
    EXPECT_FALSE(side->has_ouster_detector());
    EXPECT_EQ(log.count_containing("Creating"), 0u);
    side->sync_time(1000);  // nothing to synchronise: no effect
    EXPECT_EQ(side->handler()->get_state().time_synced, 0);
}

TEST_F(LidarSideTest, UnusableDescriptionsAreRetriedAtEveryMessage) {
    LogCapture log;
    SideClock clock;
    make_side(clock.settings());
    std::ofstream(at("registry/lidars/broken.json")) << "{";
    target(kLivox);
    target(kLivox);  // within the minute: tried, not told
    clock.now += LidarSide::DRIVER_FAILURE_LOG_PERIOD_US;
    std::filesystem::remove_all(at("registry/lidars"));
    target(kLivox);
    EXPECT_EQ(log.count("critical: Failed to load LiDAR descriptions"), 1u);
    EXPECT_EQ(log.count("critical: Failed to load LiDAR descriptions (1 similar lines not printed)"), 1u);
    EXPECT_EQ(log.count_containing("broken.json: not JSON"), 1u);
    EXPECT_EQ(log.count_containing("\" does not exist"), 1u);
    EXPECT_FALSE(side->has_livox());
    // Once the descriptions can be read, the next message makes the driver.
    std::filesystem::create_directories(at("registry/lidars"));
    std::ofstream(at("registry/lidars/avia.json")) << lidar_description("0302").dump();
    target(kLivox);
    EXPECT_TRUE(side->has_livox());
    // The handler still took the message.
    EXPECT_EQ(side->handler()->get_state().hardware_id, kLivox);
}

TEST_F(LidarSideTest, StateReportsOnlyOnceConnected) {
    make_side();
    // The vehicle's frame makes it a guarantor peer.
    guarantor->handle_frame(1, 6, guarantor::test::view(guarantor::test::record(0, 0, 6, {0, 0, 0, 0, 0, 0, 0, 0})));
    side->after_heartbeat();
    EXPECT_TRUE(sender.sent.empty());
    target(0x00099900);
    side->after_heartbeat();
    side->after_heartbeat();
    ASSERT_EQ(sender.sent.size(), 2u);
    EXPECT_EQ(sender.sent[0].stream, 0x619);
}

TEST_F(LidarSideTest, TheOusterDetectionIsRelaunchedWhenItsManagerEnds) {
    FakeServer sensor(ORVANTA_FAKE_OUSTER_SENSOR, {"--pixels", "8", "--initializing", "0"});
    LidarSettings settings = at_sensor(sensor);
    settings.ouster.poll_timeout_s = 0.5;
    settings.ouster.kit_timeout_s = 5;
    LogCapture log;
    make_side(settings);
    target(kOuster);
    EXPECT_TRUE(log.has("info: Creating Ouster-OS1 LiDAR manager for product ID 0x0301 from hardware ID 0x00030100"));
    ASSERT_TRUE(supervise_until([&] { return side->handler()->get_state().state == lidar::LidarHandler::STATE_READY; }));
    EXPECT_EQ(log.count("info: Detected OUSTER Lidar!"), 1u);
    target(kLivox);  // a driver exists: nothing changes
    EXPECT_FALSE(side->has_livox());

    // The sensor goes silent: the manager ends and the detection runs again.
    sensor.sensor({{"silent", true}});
    ASSERT_TRUE(supervise_until([&] { return log.has("error: Ouster LiDAR terminated. Relaunching Ouster LiDAR detector"); }));
    sensor.sensor({{"silent", false}});
    ASSERT_TRUE(supervise_until([&] { return log.count("info: Detected OUSTER Lidar!") == 2; }));
    EXPECT_EQ(log.count("info: OusterLidarDetector: OUSTER detector launched"), 2u);
    ASSERT_TRUE(supervise_until([&] { return side->handler()->get_state().state == lidar::LidarHandler::STATE_READY; }));
}

// An Ouster manager that ends before its lidar is ready (here the sensor
// never reports that it runs; under a memory limit, no thread for its
// reader) would end again at once: the next detection waits a pause that
// doubles each time, and the line comes once a minute, where there were ten
// detections and seventy lines a second. A lidar that was ready is detected
// again after the shortest pause.
TEST_F(LidarSideTest, AManagerThatEndsBeforeItsLidarIsReadyIsDetectedAgainLessOften) {
    FakeServer sensor(ORVANTA_FAKE_OUSTER_SENSOR, {"--pixels", "8", "--initializing", "0"});
    sensor.sensor({{"initializing_after_config", 1000000}});
    SideClock clock;
    LidarSettings settings = at_sensor(sensor, clock.settings());
    settings.ouster.poll_timeout_s = 0.5;
    settings.ouster.running_timeout_us = 100000;
    LogCapture log;
    make_side(settings);
    target(kOuster);
    std::vector<int64_t> pauses;
    ASSERT_TRUE(supervise_until([&] {
        // Time passes only while the side waits for it.
        if (const std::optional<int64_t> due = side->next_detection_us()) {
            pauses.push_back(*due - clock.now);
            clock.now = *due;
            if (pauses.size() == 4) {
                sensor.sensor({{"initializing_after_config", 0}, {"initializing_polls", 0}});
            }
        }
        return side->handler()->get_state().state == lidar::LidarHandler::STATE_READY;
    }));
    EXPECT_EQ(pauses, (std::vector<int64_t>{2000000, 4000000, 8000000, 16000000}));
    EXPECT_EQ(log.count_containing("Ouster LiDAR terminated. Relaunching Ouster LiDAR detector"), 1u);

    sensor.sensor({{"silent", true}});
    ASSERT_TRUE(supervise_until([&] { return side->next_detection_us().has_value(); }));
    EXPECT_EQ(*side->next_detection_us() - clock.now, LidarSide::RELAUNCH_PAUSE_US);
}

// No thread can be made for the Ouster detection (an address-space or a
// thread limit): its failure is told once and the detection is tried again;
// the vehicle's requests to record, one a second, are told once that they
// wait for the lidar, with no "Start recording" for a recording that does
// not happen. Once threads can be made, the lidar is found and the recording
// asked for starts without another request.
TEST_F(LidarSideTest, ADetectionWithoutAThreadIsToldOnceAndTriedAgain) {
    FakeServer sensor(ORVANTA_FAKE_OUSTER_SENSOR, {"--pixels", "8", "--initializing", "0"});
    SideClock clock;
    LidarSettings settings = at_sensor(sensor, clock.settings());
    LogCapture log;
    make_side(settings);
    {
        orvanta::test::NoNewThreads no_threads;
        for (int second = 0; second < 10; ++second) {
            target(kOuster, 1);
            side->supervise();
            clock.now += 1000000;
        }
    }
    EXPECT_EQ(log.count_containing("Failed to launch the Ouster LiDAR detector"), 1u);
    EXPECT_EQ(log.count_containing("waits for the lidar: no driver is ready"), 1u);
    EXPECT_EQ(log.count_containing("Start recording"), 0u);
    EXPECT_NE(side->handler()->get_state().state, lidar::LidarHandler::STATE_RECORDING);

    ASSERT_TRUE(supervise_until([&] {
        clock.now += 1000000;
        return side->handler()->get_state().state == lidar::LidarHandler::STATE_RECORDING;
    }));
    EXPECT_EQ(log.count("info: OusterLidarDetector: OUSTER detector launched"), 1u);
    EXPECT_EQ(log.count("info: LidarHandler: Start recording, flight_id=17"), 1u);
    target(kOuster, 1);
    EXPECT_EQ(log.count("info: LidarHandler: Start recording, flight_id=17"), 1u);
    EXPECT_EQ(side->handler()->get_state().state, lidar::LidarHandler::STATE_RECORDING);
}

TEST_F(LidarSideTest, ADetectionThatThrowsIsLaunchedAgain) {
    std::string closed;
    {
        FakeServer gone(ORVANTA_FAKE_HTTP_SERVER);
        closed = gone.host();
    }
    LidarSettings settings;
    settings.ouster_address = closed;
    settings.ouster.lidar_port = 0;
    settings.ouster.imu_port = 0;
    settings.ouster.sleep = [](int64_t) { throw std::runtime_error("no sleep today"); };
    LogCapture log;
    make_side(settings);
    target(kOuster);
    ASSERT_TRUE(supervise_until([&] { return log.count("error: Ouster LiDAR detection failed: no sleep today") >= 2; }));
    EXPECT_GE(log.count("info: OusterLidarDetector: OUSTER detector launched"), 2u);
    EXPECT_FALSE(side->has_ouster_manager());
}

TEST_F(LidarSideTest, ShutdownCancelsARetryingDetection) {
    std::string closed;
    {
        FakeServer gone(ORVANTA_FAKE_HTTP_SERVER);
        closed = gone.host();
    }
    LidarSettings settings;
    settings.ouster_address = closed;
    settings.ouster.lidar_port = 0;
    settings.ouster.imu_port = 0;
    LogCapture log;
    make_side(settings);
    target(kOuster);
    ASSERT_TRUE(wait_until([&] { return log.count("error: OusterLidarDetector: Failed to initialize sensor client") >= 3; }));
    // The detection would retry for ever: the side's end does not wait for
    // it (a generous bound, for a busy machine).
    std::atomic<bool> gone{false};
    std::thread ending([&] {
        side.reset();
        gone = true;
    });
    EXPECT_TRUE(wait_until([&] { return gone.load(); }));
    ending.join();
}

}  // namespace
}  // namespace orvanta::sensorbay_app
