#include <csignal>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sensorbay_fixture.h"

namespace orvanta::sensorbay_app {
namespace {

using test::Json;

// A GStreamer land camera on a test source, launched at start-up.
Json land_camera() {
    return {{"name", "land test camera"},
            {"product-id", "0201"},
            {"image-width", 320},
            {"image-height", 240},
            {"driver-type", "gst"},
            {"gpu-memory", false},
            {"rate", 10},
            {"format", "I420"},
            {"defaults",
             {{"stream-image-downscale", 1},
              {"stream-fps-downscale", 1},
              {"stream-max-bitrate", 1000000},
              {"stream-min-bitrate", 200000},
              {"writer-bitrate", 500000},
              {"stream-format", "I420"}}},
            {"driver", {{"force-fps", false}}}};
}

class SensorbayVideo : public test::SensorbayTest {
public:
    void SetUp() override {
        SensorbayTest::SetUp();
        put("registry/cameras/land.json", land_camera());
        instances = Json::array({{{"product-id", "0201"}, {"type", "land"}, {"instance", "videotestsrc is-live=true"}}});
        config["cameras"] = Json::array({{{"type", "land"}, {"product-id", "0201"}}});
    }

    // Waits for the program to end by itself after `signal`: its status, or
    // -1 after 5 s.
    int end_with(int signal) {
        kill(peer.program_pid(), signal);
        int status = -1;
        for (int waited = 0; waited < 5000; waited += 10) {
            if (!peer.program_running(&status)) {
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    static bool sanitizer_report(const std::string& out) {
        return out.find("Sanitizer") != std::string::npos || out.find("runtime error") != std::string::npos;
    }
};

TEST_F(SensorbayVideo, SignalsEndItWithACameraRunning) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        SetUp();
        start();
        ASSERT_TRUE(wait_for_output("Launching camera manager for camera_type=2(land)", 20000)) << output();
        pump_for(500);
        EXPECT_EQ(end_with(signal), 0) << output();
        EXPECT_FALSE(sanitizer_report(output())) << output();
    }
}

}  // namespace
}  // namespace orvanta::sensorbay_app
