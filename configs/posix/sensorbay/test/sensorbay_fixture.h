#pragma once

// sensorbay as a child process in a fresh directory (configuration,
// registry and data directories of its own), with the ground peer on
// loopback playing the vehicle (node 1) and the payload board (node 4) on
// its gate device. A target that includes this defines SENSORBAY and links
// orvanta_ground_peer.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/ornet/test/ground_peer/ground_peer.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "webm_reading.h"

namespace orvanta::sensorbay_app::test {

using camera_test::read_webm;
using camera_test::WebmReading;
using ground_peer::Json;

// A GStreamer camera of the payload registry, streamed at its full size and
// rate; tests change the members they need.
inline Json gst_test_camera(const std::string& name, const std::string& product_id, int width = 320, int height = 240,
                            int rate = 10) {
    return {{"name", name},
            {"product-id", product_id},
            {"image-width", width},
            {"image-height", height},
            {"driver-type", "gst"},
            {"gpu-memory", false},
            {"rate", rate},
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

// A camera_state of the vehicle: flight 42 of node 42, recording when asked,
// not streaming, to the gate 127.0.0.1:9 with a key of ones; tests change
// what they need.
inline Json camera_state(int write_enabled = 1) {
    return {{"flight_id", 42},
            {"ornet_addr", 42},
            {"gate_port", 9},
            {"stream_enabled", 0},
            {"write_enabled", write_enabled},
            {"video_gate_ip", {127, 0, 0, 1}},
            {"key", std::vector<int>(16, 1)},
            {"stabilization_enabled", 0}};
}

// A camera request of the vehicle carrying one camera_state.
inline Json camera_request(uint32_t product_id, int type, const Json& state) {
    return {{"camera_product_id", product_id},
            {"camera_type", type},
            {"message", Json::array({{{"name", "camera_state"}, {"fields", state}}})}};
}

// The files under a directory of the data directory, found recursively.
inline std::vector<std::string> files_under(const std::string& directory) {
    std::vector<std::string> out;
    std::error_code error;
    for (const auto& e : std::filesystem::recursive_directory_iterator(directory, error)) {
        if (e.is_regular_file()) {
            out.push_back(e.path().string());
        }
    }
    return out;
}

// How long a test waits for the program to end after SIGTERM: its own stop
// bound (20 s, after which it ends itself with status 1) and a busy machine's
// slack. A stop that ends with status 0 ended within the program's bound.
constexpr int kStopGraceMs = 40000;

// How long a test waits for a line or message of the program: under the
// sanitizers, eight tests on two processors, building a camera's pipelines
// has taken over 30 s. Only a test that fails waits it out.
constexpr std::chrono::milliseconds kProgramEventBound = std::chrono::seconds(90);

class SensorbayTest : public orvanta::test::TempDir {
public:
    void SetUp() override {
        TempDir::SetUp();
        for (const char* d : {"configs", "registry/cameras", "registry/camera-profiles", "registry/lidars", "data"}) {
            std::filesystem::create_directories(at(d));
        }
        config = {{"data-directory", at("data")},
                  {"debug-mode", false},
                  {"log-level", 1},
                  {"interface", "udp://127.0.0.1:0:127.0.0.1:" + std::to_string(peer.port())},
                  {"encoder", "vp8enc"},
                  {"photo-time-offset", 1500},
                  {"bitrate-controller",
                   {{"roundtrip-min-i", 0.1}, {"roundtrip-max-i", 0.5}, {"k-inc", 1.05}, {"k-dec", 0.7},
                    {"k-missing", 0.9}}},
                  {"cameras", Json::array()}};
        instances = Json::array();
    }
    void TearDown() override {
        if (peer.program_pid() > 0 && peer.program_running()) {
            peer.stop_program();
        }
        TempDir::TearDown();
    }

    static ground_peer::Settings vehicle() {
        ground_peer::Settings s;
        s.self = 0;
        s.node = 0;
        return s;
    }

    void write_files() {
        std::ofstream(at("configs/sensorbay-config.json")) << config.dump(2);
        std::ofstream(at("configs/sensorbay-instances.json")) << instances.dump(2);
    }
    void put(const std::string& name, const Json& content) { std::ofstream(at(name)) << content.dump(2); }
    std::string at(const std::string& name) const { return TempDir::at(name); }

    std::vector<std::string> arguments() const {
        std::vector<std::string> args = wrapper;
        for (const std::string& arg :
             {program, std::string("-c"), at("configs"), std::string("--payload-registry-directory"), at("registry")}) {
            args.push_back(arg);
        }
        return args;
    }

    // Starts sensorbay and waits for its first datagram (the first turn's
    // heartbeat), from which the vehicle learns its port.
    void start() {
        write_files();
        ASSERT_TRUE(peer.ok());
        ASSERT_TRUE(peer.start_program(arguments(), at("program.log"), dir));
        ASSERT_TRUE(peer.wait_for_program()) << output();
    }

    // Runs sensorbay until it exits by itself (at most 30 s): its status.
    int run_to_exit(std::vector<std::string> extra = {}) {
        write_files();
        std::vector<std::string> args = arguments();
        args.insert(args.end(), extra.begin(), extra.end());
        if (!peer.start_program(args, at("program.log"), dir)) {
            return -2;
        }
        int status = -1;
        if (orvanta::test::wait_until([&] { return !peer.program_running(&status); })) {
            return status;
        }
        peer.stop_program();
        return -3;
    }

    std::string output() const { return read("program.log"); }
    size_t output_count(const std::string& text) const {
        const std::string out = output();
        size_t n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) {
            ++n;
        }
        return n;
    }
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = kProgramEventBound) {
        return orvanta::test::wait_until(
            [&] {
                peer.pump(0);
                return output().find(text) != std::string::npos;
            },
            limit, std::chrono::milliseconds(20));
    }
    // Waits until the text has been printed `n` times.
    bool wait_for_count(const std::string& text, size_t n, std::chrono::milliseconds limit = kProgramEventBound) {
        return orvanta::test::wait_until(
            [&] {
                peer.pump(0);
                return output_count(text) >= n;
            },
            limit, std::chrono::milliseconds(20));
    }
    // The vehicle's camera request with one camera_state: the program's
    // answer.
    ground_peer::Reply ask_camera(uint32_t product_id, int type, const Json& state) {
        std::string error;
        const ground_peer::Reply reply = peer.node_request(1, layout("vorlan.camera_manager_message"),
                                                           camera_request(product_id, type, state), error);
        EXPECT_TRUE(reply.answered) << error;
        return reply;
    }
    // Waits until the program has sent `n` records of a message.
    bool wait_until_received(const std::string& name, size_t n, std::chrono::milliseconds limit = kProgramEventBound) {
        return orvanta::test::wait_until(
            [&] {
                peer.pump(0);
                return received(name).size() >= n;
            },
            limit, std::chrono::milliseconds(20));
    }
    // Requests on the camera stream with up to four in flight, as the
    // vehicle's guarantor keeps them: the one-byte answer of each
    // (kNoAnswer when none came within a minute).
    static constexpr uint8_t kNoAnswer = 0xFE;
    std::vector<uint8_t> ask_in_flight(const std::vector<ground_peer::Bytes>& payloads) {
        std::vector<uint8_t> answers(payloads.size(), kNoAnswer);
        std::map<uint32_t, size_t> in_flight;
        size_t next = 0;
        size_t seen = peer.received().size();
        (void)orvanta::test::wait_until(
            [&] {
                while (in_flight.size() < 4 && next < payloads.size()) {
                    const uint32_t seq = peer.take_node_request_number(1);
                    in_flight[seq] = next;
                    peer.node_raw(1, 6, ground_peer::record(seq, ground_peer::RECORD_REQUEST, 11, payloads[next++]));
                }
                peer.pump(5000);
                const auto& messages = peer.received();
                for (; seen < messages.size(); ++seen) {
                    const auto& m = messages[seen];
                    const auto it = in_flight.find(m.seq);
                    if (m.type == ground_peer::RECORD_RESPONSE && it != in_flight.end() && m.payload.size() == 1) {
                        answers[it->second] = m.payload[0];
                        in_flight.erase(it);
                    }
                }
                return next == payloads.size() && in_flight.empty();
            },
            std::chrono::seconds(60), std::chrono::milliseconds(0));
        return answers;
    }
    // The vehicle's camera request with one camera_state under request
    // number `seq`, sent once (a vehicle that restarted numbers from 0 again;
    // one whose first sends were lost comes behind newer requests): the
    // one-byte answer, kNoAnswer when none came within a minute.
    uint8_t ask_camera_as(uint32_t seq, uint32_t product_id, int type, const Json& state) {
        ground_peer::Bytes payload;
        std::string error;
        EXPECT_TRUE(ground_peer::encode_fields(layout("vorlan.camera_manager_message"),
                                               camera_request(product_id, type, state), payload, error))
            << error;
        size_t seen = peer.received().size();
        peer.node_raw(1, 6, ground_peer::record(seq, ground_peer::RECORD_REQUEST, 11, payload));
        uint8_t answer = kNoAnswer;
        (void)orvanta::test::wait_until(
            [&] {
                peer.pump(5000);
                const auto& messages = peer.received();
                for (; seen < messages.size(); ++seen) {
                    const auto& m = messages[seen];
                    if (m.type == ground_peer::RECORD_RESPONSE && m.udp_dst == 1 && m.seq == seq &&
                        m.payload.size() == 1) {
                        answer = m.payload[0];
                    }
                }
                return answer != kNoAnswer;
            },
            std::chrono::seconds(60), std::chrono::milliseconds(0));
        return answer;
    }
    // Waits until a recording under `directory` holds a frame: its file has
    // grown beyond the muxer's header. A loaded machine can take seconds to
    // encode a camera's first frame, and a recording stopped before it got
    // one is removed, not kept.
    bool wait_for_recorded_frame(const std::string& directory) {
        return orvanta::test::wait_until(
            [&] {
                pump_for(50);
                for (const std::string& file : files_under(directory)) {
                    std::error_code ec;
                    if (std::filesystem::file_size(file, ec) > 1000 && !ec) {
                        return true;
                    }
                }
                return false;
            },
            kProgramEventBound);
    }
    // Reads what the program sends for `ms` milliseconds.
    void pump_for(int ms) { peer.pump(int64_t{ms} * 1000); }

    // The records of one message the program sent so far.
    std::vector<ground_peer::Message> received(const std::string& name) const {
        std::vector<ground_peer::Message> out;
        for (const auto& m : peer.received()) {
            if (m.layout != nullptr && m.layout->name == name) {
                out.push_back(m);
            }
        }
        return out;
    }

    // A message layout by name ("vorlan.time_sync").
    static const ground_peer::Layout& layout(const std::string& name) {
        std::string error;
        return *ground_peer::Layouts::get().find_name(name, error);
    }

    ground_peer::GroundPeer peer{vehicle()};
    Json config;
    Json instances;
    // The program, and what runs it (a command that execs it, such as
    // prlimit), as a test may choose.
    std::string program = SENSORBAY;
    std::vector<std::string> wrapper;
};

}  // namespace orvanta::sensorbay_app::test
