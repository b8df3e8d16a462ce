// A whole flight of the payload manager on a busy machine: every camera kind
// (gimbal streaming and recording with its stabilisation switched every
// 0.3-2 s, fpv and land recording switched on and off quickly, the land
// camera with its marker analyzer), the Ouster lidar recording, photos asked
// in bursts of 20 with four in flight, the vehicle's time and lidar state,
// while busy loops hold every processor and sensorbay itself is stopped
// (SIGSTOP) for short bursts. Then SIGTERM. It checks that sensorbay ends
// with status 0, that every photo answered 0 is on the disk or named in a
// line (and none answered otherwise is), and that every recording reads
// whole, without timestamp warnings, in an independent reader.
//
// Long (ORVANTA_FLIGHT_SECONDS, 90 s by default): not among the tests CI
// runs. Build and run it by hand:
//   cmake --build build/test --target sensorbay_flight_scene
//   build/test/configs/posix/sensorbay/sensorbay_flight_scene
// ORVANTA_FLIGHT_BUSY_LOOPS sets how many busy loops run (one a processor by
// default); ORVANTA_FLIGHT_SEED repeats a run's random choices (its seed is
// printed);
// ORVANTA_SENSORBAY runs another build of the program (a release build, say)
// and ORVANTA_FLIGHT_ADDRESS_SPACE_MB runs it under that address-space limit
// (the release build: the sanitizers' shadow memory needs terabytes of it).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "marker_fixture.h"
#include "orvanta/lidar/olidar/test/olidar_reader.h"
#include "sensorbay_fixture.h"
#include "support/child_process.h"
#include "support/fake_server.h"
#include "video_gate.h"

namespace orvanta::sensorbay_app {
namespace {

using ground_peer::Bytes;
using ground_peer::put_u32;
using test::Json;

const CURLcode kCurl = curl_global_init(CURL_GLOBAL_DEFAULT);

constexpr uint32_t kOuster = 0x00030100;
constexpr uint32_t kProduct[3] = {0x201, 0x203, 0x202};  // gimbal, fpv, land
constexpr const char* kProductText[3] = {"0201", "0203", "0202"};
constexpr const char* kTypeName[3] = {"gimbal", "fpv", "land"};

int64_t env_number(const char* name, int64_t fallback) {
    const char* text = getenv(name);
    return text != nullptr ? std::atoll(text) : fallback;
}

// Busy loops (one on every processor unless told), for the scene's length.
class BusyMachine {
public:
    explicit BusyMachine(long n) {
        for (long i = 0; i < n; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                for (volatile uint64_t x = 0;; x = x + 1) {
                }
            }
            if (pid > 0) {
                _pids.push_back(pid);
            }
        }
    }
    ~BusyMachine() {
        for (const pid_t pid : _pids) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    BusyMachine(const BusyMachine&) = delete;
    BusyMachine& operator=(const BusyMachine&) = delete;

private:
    std::vector<pid_t> _pids;
};

class SensorbayFlight : public test::SensorbayTest {
public:
    void SetUp() override {
        ASSERT_EQ(kCurl, CURLE_OK);
        SensorbayTest::SetUp();
        for (int type = 0; type < 3; ++type) {
            Json camera = test::gst_test_camera(std::string("flight ") + kTypeName[type], kProductText[type]);
            put(std::string("registry/cameras/") + kTypeName[type] + ".json", camera);
            instances.push_back({{"product-id", kProductText[type]},
                                 {"type", kTypeName[type]},
                                 {"instance", "videotestsrc is-live=true pattern=ball ! video/x-raw,framerate=10/1"}});
            config["cameras"].push_back({{"type", kTypeName[type]}, {"product-id", kProductText[type]}});
        }
        put("registry/lidars/os1.json", {{"name", "lidar"},
                                         {"product-id", "0301"},
                                         {"h-res", 1024},
                                         {"v-res", 64},
                                         {"h-fov", 360},
                                         {"scan-rate", 20}});
        std::filesystem::create_directories(at("markers"));
        std::filesystem::create_directories(at("calibration"));
        marker_fixture::write_marker_files(at("markers"));
        marker_fixture::write_calibration(at("calibration"));
        config["marker-directory"] = at("markers");
        config["marker-calibration-directory"] = at("calibration");
        config["log-level"] = 2;
    }

    // The payload of a camera request of one camera_state.
    Bytes state_request(int type, const Json& state) {
        Bytes fields;
        std::string error;
        EXPECT_TRUE(ground_peer::encode_fields(layout("vorlan.camera_state"), state, fields, error)) << error;
        return camera_request(type, ground_peer::message_record(7, fields));
    }
    static Bytes photo_request(int type, uint32_t photo) {
        Bytes inner;
        put_u32(inner, photo);
        put_u32(inner, 42);
        put_u32(inner, 42);
        return camera_request(type, ground_peer::message_record(2, inner));
    }
    static Bytes camera_request(int type, const Bytes& records) {
        Bytes payload;
        put_u32(payload, type < 3 ? kProduct[type] : 0);  // 3: every camera
        payload.push_back(static_cast<uint8_t>(type));
        put_u32(payload, static_cast<uint32_t>(records.size()));
        payload.insert(payload.end(), records.begin(), records.end());
        return payload;
    }
};

TEST_F(SensorbayFlight, AWholeFlightOnABusyMachine) {
    const int64_t seconds = env_number("ORVANTA_FLIGHT_SECONDS", 90);
    const auto seed = static_cast<uint32_t>(env_number("ORVANTA_FLIGHT_SEED", std::random_device{}()));
    printf("flight of %lld s, seed %u\n", static_cast<long long>(seconds), seed);
    std::mt19937 random(seed);
    const auto between = [&](int64_t low, int64_t high) {
        return std::uniform_int_distribution<int64_t>(low, high)(random);
    };

    const video_gate::Key key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    video_gate::Options gate_options;
    gate_options.key = key;
    video_gate::GateThread gate(gate_options);
    orvanta::test::FakeServer sensor(ORVANTA_FAKE_OUSTER_SENSOR, {"--pixels", "8", "--initializing", "0"});
    config["ouster-address"] = sensor.host();
    config["ouster-lidar-port"] = 0;
    config["ouster-imu-port"] = 0;
    if (const char* other = getenv("ORVANTA_SENSORBAY")) {
        program = other;
    }
    if (const int64_t limit_mb = env_number("ORVANTA_FLIGHT_ADDRESS_SPACE_MB", 0); limit_mb > 0) {
        wrapper = {"prlimit", "--as=" + std::to_string(limit_mb * 1024 * 1024)};
        printf("address space limited to %lld MB\n", static_cast<long long>(limit_mb));
    }
    start();
    std::string error;
    ASSERT_TRUE(peer.node_every(
        1, layout("vorlan.lidar_target_state"),
        {{"hardware_id", kOuster}, {"flight_id", 17}, {"ornet_addr", 0xABCD}, {"write_enabled", 1}}, 1000000, error))
        << error;

    Json states[3] = {test::camera_state(), test::camera_state(), test::camera_state()};
    states[0]["stream_enabled"] = 1;
    states[0]["gate_port"] = gate.gate.port();
    states[0]["key"] = Json(std::vector<int>(key.begin(), key.end()));
    std::map<uint32_t, uint8_t> photo_answers;  // photo id -> answer
    std::map<uint32_t, int> photo_types;        // photo id -> camera type asked (3: every camera)
    std::set<int> recorded;                     // camera types whose recording was acknowledged
    uint32_t next_photo = 1;
    int64_t stabilisation_at = 0;
    int64_t toggle_at[3] = {0, 0, 0};
    int64_t burst_at = 5000000;
    int64_t pause_at = 3000000;
    int64_t sync_at = 0;
    const int64_t start_us = peer.now();
    {
        BusyMachine busy(env_number("ORVANTA_FLIGHT_BUSY_LOOPS", sysconf(_SC_NPROCESSORS_ONLN)));
        while (peer.now() - start_us < seconds * 1000000) {
            const int64_t t = peer.now() - start_us;
            if (t >= sync_at) {
                (void)peer.node_send(1, layout("vorlan.time_sync"), {{"time_us", peer.now()}}, error);
                sync_at = t + 1000000;
            }
            std::vector<Bytes> requests;
            std::vector<int> request_types;
            if (t >= stabilisation_at) {
                states[0]["stabilization_enabled"] = 1 - states[0]["stabilization_enabled"].get<int>();
                requests.push_back(state_request(0, states[0]));
                request_types.push_back(0);
                stabilisation_at = t + between(300000, 2000000);
            }
            for (int type = 1; type < 3; ++type) {
                if (t >= toggle_at[type]) {
                    states[type]["write_enabled"] = 1 - states[type]["write_enabled"].get<int>();
                    requests.push_back(state_request(type, states[type]));
                    request_types.push_back(type);
                    toggle_at[type] = t + between(100000, 2000000);
                }
            }
            if (!requests.empty()) {
                const std::vector<uint8_t> answers = ask_in_flight(requests);
                for (size_t i = 0; i < answers.size(); ++i) {
                    if (answers[i] == 0 && states[request_types[i]]["write_enabled"] == 1) {
                        recorded.insert(request_types[i]);
                    }
                }
            }
            if (t >= burst_at) {
                const int type = static_cast<int>(between(0, 3));  // 3: every camera
                std::vector<Bytes> burst;
                std::vector<uint32_t> ids;
                for (int i = 0; i < 20; ++i) {
                    ids.push_back(next_photo);
                    burst.push_back(photo_request(type, next_photo++));
                }
                const std::vector<uint8_t> answers = ask_in_flight(burst);
                for (size_t i = 0; i < ids.size(); ++i) {
                    photo_answers[ids[i]] = answers[i];
                    photo_types[ids[i]] = type;
                }
                burst_at = t + between(3000000, 10000000);
            }
            if (t >= pause_at) {
                // The machine holds the program still for a moment.
                peer.signal_program(SIGSTOP);
                std::this_thread::sleep_for(std::chrono::milliseconds(between(100, 400)));
                peer.signal_program(SIGCONT);
                pause_at = t + between(2000000, 6000000);
            }
            peer.pump(20000);
        }
    }
    int status = -1;
    ASSERT_TRUE(peer.program_running(&status)) << "ended with status " << status << "\n" << output();
    if (wrapper.empty()) {
        EXPECT_GT(gate.gate.frames_complete(), 0u);
    }

    const int stopped = peer.stop_program(test::kStopGraceMs);
    const std::string out = output();
    // Under an address-space limit a GStreamer thread that could not start
    // may hold its camera's stop for ever: the program then ends within its
    // bound with status 1, naming the camera.
    const bool camera_left = out.find("did not stop and is left as it stands") != std::string::npos;
    EXPECT_EQ(stopped, camera_left ? 1 : 0) << out;
    EXPECT_TRUE(!camera_left || !wrapper.empty()) << out;
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
    EXPECT_EQ(out.find("Stopping took longer than its bound: ending now"), std::string::npos) << out;

    // Photos: every one answered 0 is on the disk or named in a line, none
    // answered otherwise is on the disk. Photos asked of every camera (type
    // 3) count once per camera that runs.
    const std::vector<std::string> files = test::files_under(at("data/0000002A/42"));
    const auto taken = [&](uint32_t photo) {
        char prefix[16];
        snprintf(prefix, sizeof(prefix), "%05u.", photo);
        for (const std::string& file : files) {
            if (std::filesystem::path(file).filename().string().rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    };
    size_t answered_0 = 0;
    size_t on_disk = 0;
    for (const auto& [photo, answer] : photo_answers) {
        SCOPED_TRACE("photo " + std::to_string(photo) + " answered " + std::to_string(answer));
        EXPECT_NE(answer, kNoAnswer) << "no answer";
        if (answer == 0) {
            ++answered_0;
            const bool named = out.find("Photo " + std::to_string(photo) + " not taken") != std::string::npos;
            EXPECT_TRUE(taken(photo) || named);
            on_disk += taken(photo) ? 1 : 0;
        } else if (photo_types[photo] != 3) {
            // Answered not taken, it is on no disk (one asked of every
            // camera may be, by the cameras that had room for it).
            EXPECT_FALSE(taken(photo));
        }
    }
    printf("%zu photos asked, %zu answered 0, %zu of them on the disk\n", photo_answers.size(), answered_0, on_disk);
    if (wrapper.empty()) {
        EXPECT_GT(on_disk, 0u);
    }

    // Recordings: each camera whose recording was acknowledged has WebMs,
    // and every WebM reads whole, with a duration, without a complaint about
    // its time stamps.
    size_t webms = 0;
    for (int type = 0; type < 3; ++type) {
        SCOPED_TRACE(kTypeName[type]);
        const std::vector<std::string> videos = test::files_under(at("data/0000002A/42/video/") + std::to_string(type));
        // Under an address-space limit a camera may take the state and have
        // no memory to record it (its state reports say so).
        if (recorded.count(type) != 0 && wrapper.empty()) {
            EXPECT_FALSE(videos.empty());
        }
        for (const std::string& video : videos) {
            SCOPED_TRACE(video);
            ++webms;
            const test::WebmReading reading = test::read_webm(video);
            EXPECT_TRUE(reading.at_its_rate) << reading.said;
            EXPECT_GT(reading.duration, 0) << reading.said;
            // Its packets as they are, in its own time base.
            EXPECT_EQ(camera_test::remux_complaints(video), "");
            EXPECT_TRUE(camera_test::strictly_rising(camera_test::packet_times(video).pts));
        }
    }
    printf("%zu recordings\n", webms);

    // The lidar's point file, whole. Under an address-space limit the lidar
    // may get no thread or memory to record with, and says so.
    const std::vector<std::string> points = test::files_under(at("data/0000ABCD/17/lidar"));
    if (points.empty() && !wrapper.empty()) {
        EXPECT_TRUE(out.find("Failed to start the scan reader") != std::string::npos ||
                    out.find("Failed to launch the Ouster LiDAR detector") != std::string::npos ||
                    out.find("Failed to start the Ouster LiDAR manager") != std::string::npos)
            << out;
        printf("no lidar recording under the limit\n");
        return;
    }
    ASSERT_EQ(points.size(), 1u);
    const auto decoded = lidar::test::read_olidar(points[0]);
    ASSERT_TRUE(decoded.ok);
    EXPECT_GT(decoded.file["point_count"].get<uint64_t>(), 0u);
    EXPECT_EQ(decoded.file["header_points"], decoded.file["point_count"]);
}

}  // namespace
}  // namespace orvanta::sensorbay_app
