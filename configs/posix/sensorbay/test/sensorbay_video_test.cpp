#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "marker_fixture.h"
#include "sensorbay_fixture.h"
#include "support/child_process.h"
#include "video_gate.h"

namespace orvanta::sensorbay_app {
namespace {

using test::Json;

// A GStreamer land camera on a test source, launched at start-up.
Json land_camera() { return test::gst_test_camera("land test camera", "0201"); }

class SensorbayVideo : public test::SensorbayTest {
public:
    void SetUp() override {
        SensorbayTest::SetUp();
        put("registry/cameras/land.json", land_camera());
        instances = Json::array({{{"product-id", "0201"}, {"type", "land"}, {"instance", "videotestsrc is-live=true"}}});
        config["cameras"] = Json::array({{{"type", "land"}, {"product-id", "0201"}}});
        // The land camera's analyzer needs its calibration and marker files.
        std::filesystem::create_directories(at("markers"));
        std::filesystem::create_directories(at("calibration"));
        marker_fixture::write_marker_files(at("markers"));
        marker_fixture::write_calibration(at("calibration"));
        config["marker-directory"] = at("markers");
        config["marker-calibration-directory"] = at("calibration");
    }

    // The exit status after the signal, or -1 when the program still runs
    // after the program tests' event bound. The program ends itself 20 s
    // after the signal at the latest, but a loaded machine adds seconds to
    // stop the camera's pipelines and threads and more to the sanitizers'
    // leak check after main, which no bound of the program's covers.
    int end_with(int signal) {
        peer.signal_program(signal);
        int status = -1;
        return orvanta::test::wait_until([&] { return !peer.program_running(&status); }, test::kProgramEventBound)
                   ? status
                   : -1;
    }

    static bool sanitizer_report(const std::string& out) {
        return out.find("Sanitizer") != std::string::npos || out.find("runtime error") != std::string::npos;
    }
};

// SIGTERM, SIGINT and SIGHUP (a closed terminal, a dropped remote login)
// are orderly stops: status 0, the camera's recording finished.
class SensorbaySignals : public SensorbayVideo, public ::testing::WithParamInterface<int> {};

TEST_P(SensorbaySignals, EndItWithACameraRecording) {
    start();
    ASSERT_TRUE(wait_for_output("Launching camera manager for camera_type=2(land)")) << output();
    ASSERT_TRUE(ask_camera(0x201, 2, test::camera_state()).answered);
    ASSERT_TRUE(wait_for_output("Start writing!")) << output();
    ASSERT_TRUE(wait_for_recorded_frame(at("data/0000002A/42/video/2"))) << output();
    EXPECT_EQ(end_with(GetParam()), 0) << output();
    EXPECT_FALSE(sanitizer_report(output())) << output();
    EXPECT_EQ(output().find("EventProcessor: ERROR"), std::string::npos) << "being asked to stop is no error";
    const std::vector<std::string> webm = test::files_under(at("data/0000002A/42/video/2"));
    ASSERT_EQ(webm.size(), 1u);
    const test::WebmReading recording = test::read_webm(webm[0]);
    EXPECT_TRUE(recording.whole) << recording.said;
    EXPECT_GT(recording.duration, 0) << recording.said;
}

INSTANTIATE_TEST_SUITE_P(OrderlyStops, SensorbaySignals, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) { return std::string(strsignal(info.param)); });

// A vehicle asks the land camera to record, then to stop and to record again;
// the stop's first sends are lost and a resend arrives after the newer
// request (1 s late, and once more 50 ms late). The recording goes on as the
// vehicle's newest request asks: the late stop is answered as not taken
// (0xFF), with a line, and no recording stops.
TEST_F(SensorbayVideo, ALateStopLeavesTheNewestRequestsRecordingGoing) {
    start();
    ASSERT_TRUE(wait_for_output("Launching camera manager for camera_type=2(land)")) << output();
    ASSERT_EQ(ask_camera_as(1, 0x201, 2, test::camera_state(1)), 0);
    ASSERT_TRUE(wait_for_recorded_frame(at("data/0000002A/42/video/2"))) << output();
    for (const int late_ms : {1000, 50}) {
        SCOPED_TRACE(late_ms);
        const uint32_t stop = late_ms == 1000 ? 2 : 4;
        EXPECT_EQ(ask_camera_as(stop + 1, 0x201, 2, test::camera_state(1)), 0);
        pump_for(late_ms);
        EXPECT_EQ(ask_camera_as(stop, 0x201, 2, test::camera_state(0)), 0xFF);
    }
    ASSERT_TRUE(wait_for_count("Camera state for camera_type=2 left out: a newer request of the vehicle set it", 1))
        << output();
    // A stop the vehicle asks last stops it.
    pump_for(500);
    EXPECT_EQ(output().find("Stop writing!"), std::string::npos) << output();
    EXPECT_EQ(ask_camera_as(6, 0x201, 2, test::camera_state(0)), 0);
    EXPECT_TRUE(wait_for_output("Stop writing!")) << output();
    EXPECT_EQ(output_count("Start writing!"), 1u) << output();
    EXPECT_EQ(end_with(SIGTERM), 0) << output();
}

// The vehicle restarts and numbers its requests from 0 again, within the 10 s
// that answers of its run before are kept for: its requests are told apart
// from the old run's by their records, and carried out once its run before
// has been quiet for the window (5 s; a restart and one who lets held
// requests through look alike until then). Before the restart it recorded
// flight 42 and stopped; after it, it records flight 43.
TEST_F(SensorbayVideo, ARestartedVehiclesFirstRequestsAreCarriedOut) {
    start();
    ASSERT_TRUE(wait_for_output("Launching camera manager for camera_type=2(land)")) << output();
    ASSERT_EQ(ask_camera_as(0, 0x201, 2, test::camera_state(1)), 0);
    ASSERT_TRUE(wait_for_output("Start writing!")) << output();
    ASSERT_EQ(ask_camera_as(1, 0x201, 2, test::camera_state(0)), 0);
    ASSERT_TRUE(wait_for_output("Stop writing!")) << output();

    Json flight_43 = test::camera_state(1);
    flight_43["flight_id"] = 43;
    peer.pump(5500000);
    EXPECT_EQ(ask_camera_as(0, 0x201, 2, flight_43), 0);
    EXPECT_TRUE(wait_for_recorded_frame(at("data/0000002A/43/video/2"))) << output();
    flight_43["write_enabled"] = 0;
    EXPECT_EQ(ask_camera_as(1, 0x201, 2, flight_43), 0);
    EXPECT_TRUE(wait_for_count("Stop writing!", 2)) << output();
    EXPECT_EQ(output().find("retransmit"), std::string::npos) << output();
    EXPECT_EQ(end_with(SIGTERM), 0) << output();
}

// The vehicle recorded and stopped, restarts and asks first what its run
// before asked first, under the same number: the same record, a copy of a
// request whose recording a newer request stopped. It is not answered as
// done (the recording does not run); the vehicle's next request, the same
// state under its next number, is carried out once its run before has been
// quiet for the window (5 s): until then a restarted vehicle that begins
// with copies and one who holds them look alike.
TEST_F(SensorbayVideo, ARestartedVehicleRepeatingItsFirstRequestIsToldTheTruth) {
    start();
    ASSERT_TRUE(wait_for_output("Launching camera manager for camera_type=2(land)")) << output();
    ASSERT_EQ(ask_camera_as(0, 0x201, 2, test::camera_state(1)), 0);
    ASSERT_TRUE(wait_for_output("Start writing!")) << output();
    ASSERT_EQ(ask_camera_as(1, 0x201, 2, test::camera_state(0)), 0);
    ASSERT_TRUE(wait_for_output("Stop writing!")) << output();

    EXPECT_EQ(ask_camera_as(0, 0x201, 2, test::camera_state(1)), 0xFF);
    EXPECT_EQ(output_count("Start writing!"), 1u) << output();
    peer.pump(5500000);
    EXPECT_EQ(ask_camera_as(1, 0x201, 2, test::camera_state(1)), 0);
    EXPECT_TRUE(wait_for_count("Start writing!", 2)) << output();
    EXPECT_EQ(end_with(SIGTERM), 0) << output();
}

// Started with its standard output and error closed, it keeps its printout
// out of what it writes: the closed descriptors are held, not taken by its
// socket or a recording, and the camera's recording is finished whole.
TEST_F(SensorbayVideo, WithItsOutputClosedARecordingHoldsNoneOfThePrintout) {
    write_files();
    ASSERT_TRUE(peer.start_program(orvanta::test::with_redirections(arguments(), "</dev/null >&- 2>&-"),
                                   at("program.log"), dir));
    ASSERT_TRUE(peer.wait_for_program());
    EXPECT_EQ(orvanta::test::descriptor_target(peer.program_pid(), STDOUT_FILENO), "/");
    EXPECT_EQ(orvanta::test::descriptor_target(peer.program_pid(), STDERR_FILENO), "/");
    ASSERT_TRUE(ask_camera(0x201, 2, test::camera_state()).answered);
    // The recording has frames once its file has grown past its header.
    std::vector<std::string> webm;
    ASSERT_TRUE(orvanta::test::wait_until(
        [&] {
            peer.pump(0);
            webm = test::files_under(at("data/0000002A/42/video/2"));
            std::error_code ec;
            return webm.size() == 1 && std::filesystem::file_size(webm[0], ec) > 4096;
        },
        test::kProgramEventBound));
    EXPECT_EQ(end_with(SIGTERM), 0);
    const test::WebmReading recording = test::read_webm(webm[0]);
    EXPECT_TRUE(recording.whole) << recording.said;
    EXPECT_GT(recording.duration, 0) << recording.said;
}

// A camera whose encoder is not installed (the target's "omxvp8enc" is not
// here): each camera state that asks it to stream or record, of it or of
// every camera, is answered 0xFF (not done), one that asks for neither 0; its
// state reports say that it does neither, no recording is made, and the
// program ends as usual.
TEST_F(SensorbayVideo, ACameraWithoutItsEncoderAnswersEveryStreamAndRecordingNotDone) {
    config["encoder"] = "omxvp8enc";
    start();
    ASSERT_TRUE(wait_for_output(
        "Camera land test camera streams and records nothing: the encoder \"omxvp8enc\" is not installed"))
        << output();
    const struct {
        int stream, write;
        uint8_t answer;
    } cases[] = {{0, 0, 0x00}, {0, 1, 0xFF}, {1, 0, 0xFF}, {1, 1, 0xFF}};
    for (const auto& c : cases) {
        Json state = test::camera_state(c.write);
        state["stream_enabled"] = c.stream;
        for (int type : {2, 3}) {
            SCOPED_TRACE(testing::Message() << "stream " << c.stream << ", write " << c.write << ", type " << type);
            const ground_peer::Reply reply = ask_camera(0x201, type, state);
            ASSERT_EQ(reply.payload.size(), 1u);
            EXPECT_EQ(reply.payload[0], c.answer);
        }
    }
    // Its reports name the flight asked for, and say it does neither.
    std::vector<Json> reports;
    ASSERT_TRUE(orvanta::test::wait_until(
        [&] {
            pump_for(100);
            reports.clear();
            for (const auto& m : received("camera_manager_message")) {
                for (const auto& record : m.fields["message"]) {
                    if (m.type == ground_peer::RECORD_DATA && record.value("name", "") == "camera_state") {
                        reports.push_back(record["fields"]);
                    }
                }
            }
            return !reports.empty() && reports.back()["flight_id"] == 42;
        },
        test::kProgramEventBound))
        << output();
    for (const Json& report : reports) {
        EXPECT_EQ(report["stream_enabled"], 0) << report.dump();
        EXPECT_EQ(report["write_enabled"], 0) << report.dump();
    }
    EXPECT_EQ(peer.stop_program(test::kStopGraceMs), 0) << output();
    EXPECT_TRUE(test::files_under(at("data/0000002A/42/video")).empty());
}

// The landing surface rendered 1.5 m in front of the land camera, played by a
// GStreamer pipeline from a PNG: the camera request activates the camera, its
// analyzer finds the surface and the vehicle gets the marker records.
TEST_F(SensorbayVideo, TheLandCameraReportsTheRenderedSurface) {
    const auto rendering = marker_fixture::render_surface(marker_fixture::facing_camera(), cv::Vec3d(0, 0, 1.5));
    ASSERT_TRUE(cv::imwrite(at("surface.png"), rendering.frame));

    Json camera = land_camera();
    camera["image-width"] = 1920;
    camera["image-height"] = 1080;
    camera["rate"] = 5;
    camera["defaults"]["stream-image-downscale"] = 4;
    put("registry/cameras/land.json", camera);
    instances = Json::array({{{"product-id", "0201"},
                              {"type", "land"},
                              {"instance", "filesrc location=" + at("surface.png") +
                                               " ! pngdec ! imagefreeze is-live=true ! videoconvert ! videorate ! "
                                               "video/x-raw,framerate=5/1 ! videoconvert"}}});
    config["cameras"] = Json::array();
    start();

    std::string error;
    const Json request = {{"camera_product_id", 0x201}, {"camera_type", 2}, {"message", Json::array()}};
    const auto reply = peer.node_request(1, layout("vorlan.camera_manager_message"), request, error);
    ASSERT_TRUE(reply.answered) << error;
    ASSERT_TRUE(wait_for_output("Auto-detected: camera_type=2(land) product_id=0x0201"));
    ASSERT_TRUE(wait_for_output("Create marker analyzer for camera 2")) << output();

    // Marker records on stream 0x60B, camera type 2.
    Json marker;
    for (int waited = 0; waited < 90000 && marker.is_null(); waited += 100) {
        pump_for(100);
        for (const auto& m : received("camera_manager_message")) {
            if (m.type != ground_peer::RECORD_DATA || m.fields["camera_type"] != 2) {
                continue;
            }
            for (const auto& record : m.fields["message"]) {
                if (record.value("name", "") == "marker") {
                    marker = record;
                    EXPECT_EQ(m.fields["camera_product_id"], 0x201);
                }
            }
        }
    }
    ASSERT_FALSE(marker.is_null()) << output();
    const Json& pos = marker["fields"]["pos"];
    EXPECT_NEAR(pos[0].get<double>(), 0.0, 0.05);
    EXPECT_NEAR(pos[1].get<double>(), 0.0, 0.05);
    EXPECT_NEAR(pos[2].get<double>(), 1.5, 0.05);
    EXPECT_NEAR(marker["fields"]["marker_size"].get<double>(), 0.7, 1e-6);
    // The analyser ends with the frame it is on: a fraction of a second in
    // an optimised build, several seconds in this one on a loaded machine.
    EXPECT_EQ(peer.stop_program(test::kStopGraceMs), 0) << output();
    EXPECT_FALSE(sanitizer_report(output())) << output();
}

// Sixty seconds of a gimbal camera whose source runs at 1.7 times its
// described rate, streamed to the test gate, which puts malformed records
// beside every real acknowledgement, while the vehicle switches
// stabilisation on and off every 5 s: the stream goes on through every
// switch, and SIGTERM ends sensorbay with status 0.
TEST_F(SensorbayVideo, SixtySecondsOfSwitchesAFastSourceAndBadReplies) {
    Json camera = land_camera();
    camera["name"] = "gimbal test camera";
    camera["product-id"] = "0105";
    camera["rate"] = 15;
    put("registry/cameras/gimbal.json", camera);
    instances = Json::array({{{"product-id", "0105"},
                              {"type", "gimbal"},
                              {"instance", "videotestsrc is-live=true pattern=ball ! video/x-raw,framerate=51/2"}}});
    config["cameras"] = Json::array({{{"type", "gimbal"}, {"product-id", "0105"}}});
    config["log-level"] = 2;
    const video_gate::Key key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    video_gate::Options options;
    options.key = key;
    options.malformed = true;
    video_gate::GateThread gate(options);
    start();
    ASSERT_TRUE(wait_for_output("Launching camera manager for camera_type=0(gimbal)")) << output();

    const auto camera_state = [&](bool stabilization) {
        std::string error;
        const Json state = {{"flight_id", 42},
                            {"ornet_addr", 42},
                            {"gate_port", gate.gate.port()},
                            {"stream_enabled", 1},
                            {"write_enabled", 0},
                            {"video_gate_ip", {127, 0, 0, 1}},
                            {"key", Json(std::vector<int>(key.begin(), key.end()))},
                            {"stabilization_enabled", stabilization ? 1 : 0}};
        const Json request = {{"camera_product_id", 0x105},
                              {"camera_type", 0},
                              {"message", Json::array({{{"name", "camera_state"}, {"fields", state}}})}};
        EXPECT_TRUE(peer.node_request(1, layout("vorlan.camera_manager_message"), request, error).answered) << error;
    };
    // Every 5 s the stabilisation switches; a camera state goes every second.
    // Frames must come through between two switches: a machine too busy to
    // deliver them in 5 s gets up to 30 s more, so that only a stream that
    // stopped fails.
    std::vector<uint64_t> complete_at_switch;
    const auto frames_since_last_switch = [&] {
        if (complete_at_switch.size() >= 2) {
            for (int waited = 0; waited < 30 && gate.gate.frames_complete() <= complete_at_switch.back() + 10;
                 ++waited) {
                pump_for(1000);
            }
        }
        complete_at_switch.push_back(gate.gate.frames_complete());
    };
    for (int second = 0; second < 60; ++second) {
        if (second % 5 == 0) {
            frames_since_last_switch();
        }
        camera_state((second / 5) % 2 == 1);
        pump_for(1000);
        ASSERT_TRUE(peer.program_running()) << output();
    }
    frames_since_last_switch();
    // Frames came through in every 5 s, stabilised or not (the first while
    // the stream starts).
    for (size_t i = 2; i < complete_at_switch.size(); ++i) {
        EXPECT_GT(complete_at_switch[i], complete_at_switch[i - 1] + 10) << "5 s to " << i * 5 << " s";
    }
    EXPECT_GE(output_count("UTM stabilization ON"), 6u);
    EXPECT_GE(output_count("Setup new STAB resolution"), 10u);
    EXPECT_EQ(end_with(SIGTERM), 0) << output();
    const std::string out = output();
    EXPECT_EQ(out.find("[critical]"), std::string::npos) << out;
    EXPECT_FALSE(sanitizer_report(out)) << out;
    // The malformed records beside the real ones: a line a second of each.
    EXPECT_LE(output_count("Failed to parse stats message!"), 70u);
    EXPECT_GE(output_count("Failed to parse stats message!"), 1u);
    const video_gate::Summary summary = gate.finish();
    EXPECT_EQ(summary.refused, 0u);
    EXPECT_EQ(summary.inconsistent, 0u) << summary.first_inconsistency;
    // Every frame that reached the gate whole decodes (how many the
    // encoder kept up with is the machine's load).
    EXPECT_GT(summary.frames_complete, 0u);
    EXPECT_EQ(summary.frames_decoded, summary.frames_complete) << summary.to_json();
}

}  // namespace
}  // namespace orvanta::sensorbay_app
