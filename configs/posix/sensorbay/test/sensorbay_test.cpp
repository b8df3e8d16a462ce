#include <cctype>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sensorbay_fixture.h"
#include "support/child_process.h"
#include "support/free_port.h"

namespace orvanta::sensorbay_app {
namespace {

using ground_peer::Bytes;
using ground_peer::put_u32;
using ground_peer::put_u64;
using ground_peer::record;
using test::Json;

Json gst_camera(const std::string& product_id) {
    Json camera = test::gst_test_camera("Camera " + product_id, product_id, 640, 480);
    camera["defaults"]["stream-image-downscale"] = 2;
    camera["defaults"]["stream-max-bitrate"] = 2000000;
    camera["defaults"]["writer-bitrate"] = 1000000;
    return camera;
}

Json instance(const std::string& product_id, const std::string& type) {
    return {{"product-id", product_id}, {"type", type}, {"instance", "videotestsrc is-live=true"}};
}

class SensorbayProgram : public test::SensorbayTest {
protected:
    // The gimbal camera 0x201 at 10 frames/s, 320x240: its "cameras" entry.
    Json ten_frames_camera() {
        put("registry/cameras/gimbal.json", test::gst_test_camera("Camera 0201", "0201", 320, 240, 10));
        instances = Json::array({{{"product-id", "0201"},
                                  {"type", "gimbal"},
                                  {"instance", "videotestsrc is-live=true ! video/x-raw,framerate=10/1"}}});
        return Json::array({{{"type", "gimbal"}, {"product-id", "0201"}}});
    }
};

TEST_F(SensorbayProgram, Options) {
    EXPECT_EQ(run_to_exit({"--help"}), 0);
    EXPECT_NE(output().find("--configs-directory"), std::string::npos);
    EXPECT_NE(output().find("--payload-registry-directory"), std::string::npos);
    EXPECT_NE(output().find("/opt/orvanta/sensorbay"), std::string::npos);
    EXPECT_NE(output().find("/opt/orvanta/payload-registry"), std::string::npos);
    // Both options name directories, and say what they hold.
    EXPECT_EQ(output().find("file path"), std::string::npos) << output();
    for (const char* held : {"sensorbay-config.json", "sensorbay-instances.json", "cameras/", "camera-profiles/",
                             "lidars/"}) {
        EXPECT_NE(output().find(held), std::string::npos) << held << "\n" << output();
    }
    EXPECT_EQ(run_to_exit({"--version"}), 0);
    EXPECT_FALSE(output().empty());
    EXPECT_EQ(run_to_exit({"--no-such-option"}), 1);
    EXPECT_EQ(output_count("\n"), 1u) << output();
    EXPECT_EQ(output(), "Option \u2018no-such-option\u2019 does not exist (sensorbay --help lists the options)\n");
}

struct FailCase {
    const char* name;
    std::function<void(SensorbayProgram&)> change;
    std::vector<std::string> lines;  // in this order in the output
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

// Each start that must fail, with the lines it must print in this order:
// a test of its own, since two dozen starts of the program under the
// sanitizers outlast one test's bound on a loaded machine.
const FailCase kStartUpFailures[] = {
    {"no data-directory",
     [](auto& t) { t.config.erase("data-directory"); },
     {"[critical] missing \"data-directory\" field"}},
    {"debug-mode as text",
     [](auto& t) { t.config["debug-mode"] = "yes"; },
     // The key and the reason, not the JSON library's label for it.
     {"[critical] Failed to parse node with key \"debug-mode\". Error: type must be boolean, but is string\n"}},
    {"log-level beyond a byte",
     [](auto& t) { t.config["log-level"] = 300; },
     {"[critical] Failed to parse node with key \"log-level\". Error: "}},
    {"no interface", [](auto& t) { t.config.erase("interface"); }, {"[critical] missing \"interface\" field"}},
    {"an interface the factory cannot parse",
     [](auto& t) { t.config["interface"] = "bogus"; },
     {"[critical] Wrong interface format", "--configs-directory"}},
    // A well-formed description whose device is not there: the system's
    // reason, not a wrong format.
    {"a serial device that is not there",
     [](auto& t) { t.config["interface"] = "serial:///dev/orvanta-no-such-tty:115200"; },
     {"[critical] Failed to open the gate device \"serial:///dev/orvanta-no-such-tty:115200\" of \"interface\": No "
      "such file or directory"}},
    {"a CAN interface that is not there",
     [](auto& t) { t.config["interface"] = "can://orvnosuch0"; },
     {"[critical] Failed to open the gate device \"can://orvnosuch0\" of \"interface\": "}},
    {"encoder before any description",
     [](auto& t) {
         t.config.erase("encoder");
         std::filesystem::remove_all(t.at("registry/cameras"));
     },
     {"[critical] missing \"encoder\" field"}},
    {"photo-time-offset as text",
     [](auto& t) { t.config["photo-time-offset"] = "soon"; },
     {"[critical] Failed to parse node with key \"photo-time-offset\". Error: "}},
    {"photo-time-offset with a fraction",
     [](auto& t) { t.config["photo-time-offset"] = 1500.5; },
     {"[critical] Failed to parse node with key \"photo-time-offset\". Error: value 1500.5 is not a whole number "
      "in [-9223372036854775808, 9223372036854775807]"}},
    {"bitrate-controller without k-dec",
     [](auto& t) { t.config["bitrate-controller"].erase("k-dec"); },
     {"[critical] missing \"k-dec\" field"}},
    {"no cameras",
     [](auto& t) { t.config.erase("cameras"); },
     {"[critical] Missing cameras node in sensorbay-config.json"}},
    {"cameras as an object",
     [](auto& t) { t.config["cameras"] = Json::object(); },
     {"[critical] Failed to parse node with key \"cameras\". Error: type must be array, but is object"}},
    {"cameras as a text",
     [](auto& t) { t.config["cameras"] = "gimbal"; },
     {"[critical] Failed to parse node with key \"cameras\". Error: type must be array, but is string"}},
    {"an empty data-directory",
     [](auto& t) { t.config["data-directory"] = ""; },
     {"[critical] Failed to parse node with key \"data-directory\". Error: an empty directory name"}},
    {"a camera's product id beyond 32 bits",
     [](auto& t) {
         t.put("registry/cameras/land.json", gst_camera("0201"));
         t.instances = Json::array({instance("0201", "land")});
         t.config["cameras"] = Json::array({{{"type", "land"}, {"product-id", "100000201"}}});
     },
     {"[critical] Wrong product id \"100000201\" in \"product-id\" of \"cameras\" entry 0 of ",
      "not a hexadecimal number from 0 to FFFFFFFF"}},
    {"a camera's product id with trailing text",
     [](auto& t) {
         t.put("registry/cameras/land.json", gst_camera("0201"));
         t.instances = Json::array({instance("0201", "land")});
         t.config["cameras"] = Json::array({{{"type", "land"}, {"product-id", "0201x"}}});
     },
     {"[critical] Wrong product id \"0201x\" in \"product-id\" of \"cameras\" entry 0 of ",
      "not a hexadecimal number from 0 to FFFFFFFF"}},
    {"a stream downscale that leaves no picture",
     [](auto& t) {
         Json camera = gst_camera("0201");
         camera["defaults"]["stream-image-downscale"] = 100;
         t.put("registry/cameras/land.json", camera);
     },
     {"[critical] Wrong stream defaults for camera Camera 0201: stream-image-downscale 100 leaves a stream of 0x0 "
      "from 640x480"}},
    {"an inexact camera type",
     [](auto& t) {
         t.put("registry/cameras/land.json", gst_camera("0201"));
         t.instances = Json::array({instance("0201", "land")});
         t.config["cameras"] = Json::array({{{"type", "Land"}, {"product-id", "0201"}}});
     },
     {"[critical] Unexpected camera_type=\"Land\" in camera manager config for product_id=0x0201"}},
    {"two cameras of one type",
     [](auto& t) {
         t.put("registry/cameras/a.json", gst_camera("0201"));
         t.put("registry/cameras/b.json", gst_camera("0202"));
         t.instances = Json::array({instance("0201", "land"), instance("0202", "land")});
         t.config["cameras"] =
             Json::array({{{"type", "land"}, {"product-id", "0201"}}, {{"type", "land"}, {"product-id", "0202"}}});
     },
     {"[critical] Failed to enable camera, camera_type=2(land) product_id=0x0202: \"cameras\" entry 1 of ",
      "sensorbay-config.json is the second land camera after entry 0, and one camera of each type runs"}},
    {"a camera without instance",
     [](auto& t) {
         t.put("registry/cameras/land.json", gst_camera("0201"));
         t.config["cameras"] = Json::array({{{"type", "land"}, {"product-id", "0201"}}});
     },
     {"Instances not found for camera product_id=0x0201",
      "[critical] Failed to enable camera, camera_type=2(land) product_id=0x0201"}},
    {"a GPIO number as text",
     [](auto& t) { t.config["time-sync-sysfs-gpio"] = "17"; },
     {"[critical] Failed to parse node time-sync-sysfs-gpio. Error: "}},
    {"a GPIO number below -1",
     [](auto& t) { t.config["time-sync-sysfs-gpio"] = -2; },
     {"[critical] Failed to parse node time-sync-sysfs-gpio. Error: value -2 is out of range [-1, 2147483647]"}},
    {"an Ouster address whose port has trailing text",
     [](auto& t) { t.config["ouster-address"] = "127.0.0.1:7501x"; },
     {"[critical] Failed to parse node ouster-address. Error: port \"7501x\" is not a whole number from 1 to "
      "65535"}},
    {"an Ouster address without a host",
     [](auto& t) { t.config["ouster-address"] = ":70000"; },
     {"[critical] Failed to parse node ouster-address. Error: no host in \":70000\""}},
    {"an unreadable configuration",
     [](auto& t) { t.config = Json::array({1}); },
     {"[critical] missing \"data-directory\" field"}},
};

class SensorbayStartUp : public SensorbayProgram, public ::testing::WithParamInterface<FailCase> {};

TEST_P(SensorbayStartUp, EndsWithItsLines) {
    const FailCase& c = GetParam();
    c.change(*this);
    EXPECT_EQ(run_to_exit(), 1);
    const std::string out = output();
    size_t at = 0;
    for (const auto& line : c.lines) {
        at = out.find(line, at);
        EXPECT_NE(at, std::string::npos) << line << "\n" << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, SensorbayStartUp, ::testing::ValuesIn(kStartUpFailures),
                         [](const ::testing::TestParamInfo<FailCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

// One run: the vehicle's messages and the payload board's frames, answered
// or refused each with its line.
TEST_F(SensorbayProgram, TalksWithTheVehicle) {
    config["debug-mode"] = true;
    config["log-level"] = 2;
    start();
    EXPECT_NE(output().find("[warning] Enabled debug mode!"), std::string::npos);
    EXPECT_EQ(output().find("[debug]"), std::string::npos);

    // Heartbeats from the first turn, sequenced on stream 0x606, more than
    // their period of 500 ms apart by the program's own clock (how much more
    // is the machine's load).
    ASSERT_TRUE(wait_until_received("heartbeat", 3)) << output();
    const auto beats = received("heartbeat");
    for (size_t i = 0; i < beats.size(); ++i) {
        EXPECT_EQ(beats[i].udp_protocol, 6);
        EXPECT_EQ(beats[i].udp_dst, 1);
        EXPECT_EQ(beats[i].type, ground_peer::RECORD_DATA);
        EXPECT_EQ(beats[i].seq, i);
        if (i > 0) {
            const int64_t gap = beats[i].fields["time"].get<int64_t>() - beats[i - 1].fields["time"].get<int64_t>();
            EXPECT_GT(gap, 500000);
        }
    }

    // A camera request is acknowledged with an ack record (03 01 00 00 00
    // and the result): 0xFF, since no camera runs to take it.
    std::string error;
    const Json camera_message = {{"camera_product_id", 0x201}, {"camera_type", 3}, {"message", Json::array()}};
    auto reply = peer.node_request(1, layout("vorlan.camera_manager_message"), camera_message, error);
    ASSERT_TRUE(reply.answered) << error;
    EXPECT_EQ(reply.id, 3);
    EXPECT_EQ(reply.payload, Bytes{0xFF});

    // Its inner count beyond the bytes that follow: refused, and answered so;
    // the inner bytes are never printed.
    Bytes cut;
    put_u32(cut, 0x201);
    cut.push_back(2);
    put_u32(cut, 9);
    for (char ch : std::string("SECRETKEY")) {
        cut.push_back(static_cast<uint8_t>(ch));
    }
    cut.resize(cut.size() - 1);
    reply = peer.node_request_payload(1, 6, 11, cut);
    ASSERT_TRUE(reply.answered);
    EXPECT_EQ(reply.payload, Bytes{0xFF});
    ASSERT_TRUE(wait_for_output("[error] Failed to parse camera message"));

    // A time_sync of 7 bytes, data on another protocol, a request of
    // another kind (no response), plain frames from the payload board.
    peer.node_raw(1, 6, record(0, ground_peer::RECORD_DATA, 9, Bytes(7, 1)));
    ASSERT_TRUE(wait_for_output("[error] Failed to parse time sync message"));
    peer.node_raw(1, 8, record(0, ground_peer::RECORD_DATA, 9, Bytes(8, 1)));
    ASSERT_TRUE(wait_for_output("[warning] Unexpected protocol 8"));
    peer.node_raw(1, 6, record(77, ground_peer::RECORD_REQUEST, 9, Bytes(8, 1)));
    ASSERT_TRUE(wait_for_output("[warning] Unexpected message type in request 9"));
    peer.node_raw(4, 18, Bytes{1, 2, 3, 4});
    ASSERT_TRUE(wait_for_output("[error] Failed to receive message info from a PAYLOAD frame"));
    peer.node_raw(4, 9, ground_peer::message_record(9, Bytes(45, 0)));
    peer.node_raw(4, 18, ground_peer::message_record(1, Bytes(10, 0)));  // short lidar_status: the handler's line
    ASSERT_TRUE(wait_for_output("[error] LidarHandler: Failed to parse lidar_status"));
    pump_for(300);
    for (const auto& m : peer.received()) {
        EXPECT_FALSE(m.type == ground_peer::RECORD_RESPONSE && m.seq == 77) << "a response to another kind of request";
    }
    EXPECT_EQ(output_count("[error]"), 4u) << output();
    EXPECT_EQ(output().find("SECRETKEY"), std::string::npos);
    EXPECT_EQ(output().find("SECRETKE"), std::string::npos);

    // Status 0: ended within its own stop bound.
    EXPECT_EQ(peer.stop_program(test::kStopGraceMs), 0) << output();
}

// A second copy of the program on the port the first one holds (both
// started from one configuration) is refused at start with one line: the
// kernel would otherwise split the vehicle's datagrams between the two.
TEST_F(SensorbayProgram, ASecondCopyOnTheSamePortIsRefused) {
    const uint16_t port = orvanta::test::free_udp_port();
    ASSERT_NE(port, 0);
    const std::string interface =
        "udp://127.0.0.1:" + std::to_string(port) + ":127.0.0.1:" + std::to_string(peer.port());
    config["interface"] = interface;
    start();
    // Bounded: a second copy that starts would run until stopped.
    std::vector<std::string> second_copy = {"timeout", "60"};
    for (const std::string& arg : arguments()) {
        second_copy.push_back(arg);
    }
    const auto second = orvanta::test::run_capture(second_copy);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.out.find("[critical] Failed to open the gate device \"" + interface +
                              "\" of \"interface\": Address already in use"),
              std::string::npos)
        << second.out;
    // The first goes on, answers the vehicle, and ends as usual.
    EXPECT_TRUE(ask_camera(0x201, 3, test::camera_state()).answered);
    EXPECT_EQ(peer.stop_program(test::kStopGraceMs), 0) << output();
}

// The payload of a camera request for the gimbal camera 0x201 holding one
// take_photo record (flight 42 of node 42).
Bytes photo_request(uint32_t photo) {
    Bytes inner;
    put_u32(inner, photo);
    put_u32(inner, 42);
    put_u32(inner, 42);
    const Bytes photo_record = ground_peer::message_record(2, inner);
    Bytes payload;
    put_u32(payload, 0x201);
    payload.push_back(0);
    put_u32(payload, static_cast<uint32_t>(photo_record.size()));
    payload.insert(payload.end(), photo_record.begin(), photo_record.end());
    return payload;
}

// Whether a file of the photo numbered `photo` is under `directory`.
bool photo_file_under(const std::string& directory, uint32_t photo) {
    char prefix[16];
    snprintf(prefix, sizeof(prefix), "%05u.", photo);
    for (const std::string& file : test::files_under(directory)) {
        if (std::filesystem::path(file).filename().string().rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// Photos asked in bursts of a 10 frames/s camera, each awaited and then four
// in flight as the vehicle's guarantor keeps them: a photo that cannot be
// queued is answered not taken; every one answered 0 is taken or named in a
// line, by the end of the run (SIGTERM, status 0) at the latest.
TEST_F(SensorbayProgram, EveryPhotoAnswered0IsTakenOrNamed) {
    config["cameras"] = ten_frames_camera();
    config["log-level"] = 2;
    start();
    ASSERT_TRUE(wait_for_output("Image size: 320x240")) << output();
    std::map<uint32_t, uint8_t> answers;
    // Back to back, each awaited.
    for (uint32_t photo = 1001; photo <= 1020; ++photo) {
        const auto reply = peer.node_request_payload(1, 6, 11, photo_request(photo));
        ASSERT_TRUE(reply.answered) << photo;
        ASSERT_EQ(reply.payload.size(), 1u);
        answers[photo] = reply.payload[0];
    }
    // Four in flight.
    std::vector<Bytes> requests;
    for (uint32_t photo = 2001; photo <= 2020; ++photo) {
        requests.push_back(photo_request(photo));
    }
    const std::vector<uint8_t> in_flight = ask_in_flight(requests);
    for (size_t i = 0; i < in_flight.size(); ++i) {
        ASSERT_NE(in_flight[i], kNoAnswer) << "photo " << 2001 + i << " unanswered\n" << output();
        answers[static_cast<uint32_t>(2001 + i)] = in_flight[i];
    }
    ASSERT_EQ(answers.size(), 40u);
    const auto taken = [&](uint32_t photo) { return photo_file_under(at("data"), photo); };
    const auto named = [&](uint32_t photo) {
        return output().find("Photo " + std::to_string(photo) + " not taken") != std::string::npos;
    };
    size_t refused = 0;
    for (const auto& [photo, answer] : answers) {
        refused += answer != 0 ? 1 : 0;
    }
    EXPECT_GT(refused, 0u) << "a camera holds eight photos at most";
    EXPECT_EQ(peer.stop_program(test::kStopGraceMs), 0) << output();
    for (const auto& [photo, answer] : answers) {
        SCOPED_TRACE(photo);
        if (answer == 0) {
            EXPECT_TRUE(taken(photo) || named(photo)) << "answered 0, neither taken nor named";
        } else {
            EXPECT_FALSE(taken(photo)) << "answered " << int{answer} << " and taken";
        }
    }
}

// A photo under way as the SIGTERM comes, and a runtime whose exit after
// main never ends (a library finaliser, preloaded, that waits for ever, as
// one did while a GStreamer thread was still ending): the program ends all
// the same, within its stop's bound and its exit's, with the stop's own
// status 0, and the photo answered 0 is kept.
TEST_F(SensorbayProgram, AnExitThatNeverEndsKeepsTheStopsStatus) {
    config["cameras"] = ten_frames_camera();
    wrapper = {"env", std::string("LD_PRELOAD=") + HANG_AT_EXIT};
    start();
    ASSERT_TRUE(wait_for_output("Image size: 320x240")) << output();
    const auto reply = peer.node_request_payload(1, 6, 11, photo_request(3001));
    ASSERT_TRUE(reply.answered);
    ASSERT_EQ(reply.payload, Bytes{0});
    EXPECT_EQ(peer.stop_program(test::kStopGraceMs), 0) << output();
    EXPECT_TRUE(photo_file_under(at("data"), 3001)) << output();
    EXPECT_EQ(output().find("longer than its bound"), std::string::npos) << output();
}

// With its output's reader gone (head took the first line and ended, as a
// log collector that restarts does) the payload manager goes on: a request
// that makes it print is answered, its heartbeats keep coming while its
// lines are dropped, and SIGTERM ends it as before, with status 0.
// A fault that ends the program (here the trap by which GLib ends it when
// its own allocation fails) is said in one line before the program ends by
// it.
TEST_F(SensorbayProgram, AFaultThatEndsItSaysSo) {
    start();
    peer.signal_program(SIGTRAP);
    int status = -1;
    ASSERT_TRUE(orvanta::test::wait_until([&] { return !peer.program_running(&status); }, test::kProgramEventBound));
    EXPECT_EQ(status, 128 + SIGTRAP);
    EXPECT_NE(output().find("sensorbay: CRITICAL: ended by signal 5 (SIGTRAP) on thread "), std::string::npos)
        << output();
}

TEST_F(SensorbayProgram, AClosedOutputIsNoReasonToStop) {
    config["debug-mode"] = true;
    config["log-level"] = 0;
    write_files();
    orvanta::test::ClosingReader reader(1, at("head.txt"));
    ASSERT_TRUE(peer.start_program(arguments(), reader.path(), dir));
    reader.release();
    ASSERT_TRUE(peer.wait_for_program());
    ASSERT_TRUE(orvanta::test::wait_until(
        [&] {
            peer.pump(0);
            return reader.gone();
        },
        test::kProgramEventBound));
    EXPECT_NE(read("head.txt").find("[warning] Enabled debug mode!\n"), std::string::npos) << read("head.txt");

    // A camera message cut inside its count: an error line, and the answer.
    Bytes cut;
    put_u32(cut, 0x201);
    cut.push_back(2);
    put_u32(cut, 9);
    const auto reply = peer.node_request_payload(1, 6, 11, cut);
    EXPECT_TRUE(reply.answered);
    const size_t beats = received("heartbeat").size();
    EXPECT_TRUE(wait_until_received("heartbeat", beats + 2)) << output();
    int status = -1;
    ASSERT_TRUE(peer.program_running(&status)) << "ended with status " << status;
    EXPECT_EQ(peer.stop_program(test::kStopGraceMs), 0);
}

}  // namespace
}  // namespace orvanta::sensorbay_app
