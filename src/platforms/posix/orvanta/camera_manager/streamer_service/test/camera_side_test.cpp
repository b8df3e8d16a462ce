// The camera side on loopback: a video manager with the vehicle's guarantor
// on an in-process link, a GStreamer camera on a live test pattern and the
// streamer factory for vp8enc. One camera state from the vehicle starts the
// stream to the test gate and a recording; a photo request writes a raw image
// file; stopping the video manager leaves a complete WebM file.

#include <algorithm>
#include <chrono>
#include <thread>
#include <iostream>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>

#include "camera_test_support.h"
#include "orvanta/camera_manager/galaxy_sdk/gx_sim.h"
#include "orvanta/camera_manager/galaxy_video_source/galaxy_video_source.h"
#include "orvanta/camera_manager/gst_video_source/gst_video_source.h"
#include "orvanta/camera_manager/streamer_service/streamer_factory.h"
#include "orvanta/camera_manager/video_manager/test/camera_fakes.h"
#include "orvanta/camera_manager/video_manager/video_manager.h"
#include "orvanta/image/test/test_files.h"
#include "service_fixture.h"
#include "webm_reading.h"

namespace {

namespace cm = orvanta::camera_manager;
namespace ct = orvanta::camera_test;
using orvanta::image::test::TempDir;

constexpr uint32_t GIMBAL_ID = 0x0C01;

std::vector<std::string> webm_files(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file() && it->path().extension() == ".webm") {
            out.push_back(it->path().string());
        }
    }
    return out;
}

// The threads that carry the program's own name: the camera manager, photo,
// source and service threads among them. GStreamer names its streaming
// threads after their elements, and GLib keeps them idle in its pool for a
// while, so they are left out.
size_t own_threads() {
    const auto name_of = [](const std::filesystem::path& task) {
        std::ifstream comm(task / "comm");
        std::string n;
        std::getline(comm, n);
        return n;
    };
    const std::string own = name_of("/proc/self");
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        n += name_of(e.path()) == own ? 1 : 0;
    }
    return n;
}

// A video manager with the gimbal camera (a live test source) and its
// streamer and writer on `encoder`, as the configuration sets it up; null
// when a step is refused.
std::unique_ptr<cm::VideoManager> gimbal_manager(ct::VehicleLink& vehicle, const std::string& dir,
                                                 const char* encoder) {
    auto vm = std::make_unique<cm::VideoManager>(vehicle.payload, dir, 0);
    const cm::CameraInfo gimbal = ct::camera("gimbal", 320, 240, 30, "I420", GIMBAL_ID);
    const bool set_up =
        vm->add_video_source_factory(std::make_unique<cm::GstVideoSourceFactory>(gimbal, false, false)) &&
        vm->add_camera_instance(0, GIMBAL_ID, "videotestsrc is-live=true") &&
        vm->add_video_service_factory(std::make_unique<cm::StreamerFactory>(
            0, GIMBAL_ID, false, 0.0, ct::test_bitrates(), dir, false, false, cm::VideoParams{320, 240, 30, "I420"},
            500000, encoder, false));
    return set_up ? std::move(vm) : nullptr;
}

// The vehicle asks the gimbal camera to stream to `gate_port` and to record
// flight 42 of node 0x2A (or as `stream`, `write` and `flight` say).
cm::VideoManager::Delivery ask_to_stream_and_record(cm::VideoManager& vm, uint16_t gate_port, bool stream = true,
                                                    bool write = true, uint32_t flight = 42) {
    ct::StateOptions on;
    on.stream = stream;
    on.write = write;
    on.flight = flight;
    on.address = 0x2A;
    on.gate_port = gate_port;
    const std::vector<uint8_t> state = ct::camera_state(on);
    orvanta::msgs::vorlan::camera_manager_message message;
    message.camera_product_id = GIMBAL_ID;
    message.camera_type = 0;
    message.message = {state.data(), static_cast<uint32_t>(state.size())};
    return vm.handle_camera_message(message);
}

// The camera states the vehicle received from the gimbal camera.
std::vector<orvanta::msgs::vorlan::camera_state> states_at_vehicle(const ct::VehicleLink& vehicle) {
    std::vector<orvanta::msgs::vorlan::camera_state> out;
    for (const ct::VehicleRecord& r : vehicle.records()) {
        if (r.protocol != 6 || r.id != 11 || r.payload.size() != 47) {
            continue;
        }
        EXPECT_EQ(msgcodec::load<uint32_t>(r.payload.data()), GIMBAL_ID);
        EXPECT_EQ(r.payload[4], 0);
        EXPECT_EQ(msgcodec::load<uint32_t>(r.payload.data() + 5), 38u);
        EXPECT_EQ(r.payload[9], 7);
        orvanta::msgs::vorlan::camera_state s;
        EXPECT_TRUE(s.read_payload(r.payload.data() + 14, 33));
        out.push_back(s);
    }
    return out;
}

// A recording as the ordinary video of its camera: ffprobe reads it whole,
// at the camera's rate, and ffmpeg times its frames by that rate without a
// complaint; converted with ffmpeg's defaults (a constant rate), it holds
// about as many frames as were recorded.
void expect_ordinary_video(const std::string& file, const std::string& rate) {
    const ct::WebmReading read = ct::read_webm(file);
    EXPECT_TRUE(read.at_its_rate) << read.said;
    EXPECT_EQ(read.rate, rate) << read.said;
    EXPECT_GT(read.frames, 5) << read.said;
    const ct::Conversion converted = ct::convert_with_defaults(file);
    EXPECT_EQ(converted.said, "");
    EXPECT_NEAR(converted.frames, read.frames, 0.05 * read.frames) << read.said;
}

TEST(CameraSide, StreamRecordPhotoAndStopOnLoopback) {
    orvanta::test::LogCapture quiet;
    const size_t threads_before = own_threads();
    TempDir dir;
    ct::VehicleLink vehicle;
    orvanta::event_system::EventProcessorAlloc<8> main_loop;
    vehicle.add_to(main_loop);
    auto vm = gimbal_manager(vehicle, dir.path(), "vp8enc");
    ASSERT_NE(vm, nullptr);
    // As the configuration does: the gimbal camera is active from the start.
    ASSERT_TRUE(vm->set_camera_active(0, GIMBAL_ID));
    vm->update(0, main_loop);

    video_gate::Options gate_options;
    gate_options.key = ct::kGateKey;
    video_gate::GateThread gate(gate_options);
    ask_to_stream_and_record(*vm, gate.gate.port());

    const auto pump_until = [&](const std::function<bool()>& done) {
        return ct::wait_until(
            [&] {
                main_loop.process(0);
                return done();
            },
            std::chrono::milliseconds(30000));
    };
    ASSERT_TRUE(pump_until([&] {
        const auto states = states_at_vehicle(vehicle);
        return gate.gate.frames_complete() >= 10 && !states.empty() && states.back().stream_enabled == 1 &&
               states.back().write_enabled == 1;
    }));
    for (const auto& s : states_at_vehicle(vehicle)) {
        for (uint8_t b : s.key) {
            EXPECT_EQ(b, 0) << "the key never goes back";
        }
    }

    // A photo for every camera.
    const auto photo = ct::take_photo_record(3, 0x2A, 42);
    orvanta::msgs::vorlan::camera_manager_message message;
    message.camera_product_id = GIMBAL_ID;
    message.camera_type = 3;
    message.message = {photo.data(), static_cast<uint32_t>(photo.size())};
    vm->handle_camera_message(message);
    ASSERT_TRUE(pump_until([&] { return ct::files_starting(dir.path(), "00003.").size() == 1; }));
    const std::string photo_file = ct::files_starting(dir.path(), "00003.")[0];
    EXPECT_EQ(std::filesystem::path(photo_file).parent_path().string(), dir.path() + "/0000002A/42/photo/0");
    const std::string jpeg = dir.path("photo.jpg");
    ASSERT_EQ(orvanta::image::test::run_program({ORAW_CONVERT, "-i", photo_file, "-o", jpeg}), 0);
    const auto decoded = orvanta::image::test::decode_jpeg(jpeg, dir.path("photo.pnm"));
    EXPECT_EQ(decoded.width, 320u);
    EXPECT_EQ(decoded.height, 240u);

    // Stopping finishes the recording and joins every camera thread.
    vm->stop();
    const video_gate::Summary summary = gate.finish();
    EXPECT_EQ(summary.codec, "vp8");
    EXPECT_EQ(summary.width, 320);
    EXPECT_EQ(summary.height, 240);
    EXPECT_EQ(summary.refused, 0u);
    EXPECT_GE(summary.frames_decoded, 10u);
    const auto files = webm_files(dir.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(std::filesystem::path(files[0]).parent_path().string(), dir.path() + "/0000002A/42/video/0");
    const ct::WebmReading read = ct::read_webm(files[0]);
    EXPECT_TRUE(read.at_its_rate) << read.said;
    EXPECT_EQ(read.rate, "30/1") << read.said;
    EXPECT_GT(read.duration, 0) << read.said;
    vm.reset();
    // Every camera thread is joined (a joined thread can stay listed for a
    // moment after the join returns).
    EXPECT_TRUE(ct::wait_until([&] { return own_threads() == threads_before; })) << own_threads() << " threads";
    EXPECT_EQ(spdlog::get("0-gimbal-streamer-task"), nullptr);
    EXPECT_EQ(spdlog::get("0-gimbal-GstVideoSource"), nullptr);
}

// A camera of each kind as the configuration sets it up, recorded through
// the video manager for `seconds` once its recording has its first frame.
struct KindRun {
    bool machine_vision = false;
    cm::VideoParams video;        // the camera's description
    uint32_t sensor_width = 64;   // the machine-vision sensor
    uint32_t sensor_height = 48;
    int seconds = 3;
    bool busy = false;            // a busy loop on every core meanwhile
};

// The recording's file and how long it was recorded.
struct KindRecording {
    std::string file;
    double seconds = 0;
};

KindRecording record_camera_kind(const KindRun& run) {
    KindRecording out;
    orvanta::gx_sim::reset();
    orvanta::gx_sim::DeviceConfig device;
    device.pixel_formats = {0x01080009};
    device.width = run.sensor_width;
    device.height = run.sensor_height;
    orvanta::gx_sim::add_device(3, device);
    static TempDir dir;  // kept until the program ends: the file is read after
    std::filesystem::remove_all(dir.path() + "/0000002A");
    ct::VehicleLink vehicle;
    orvanta::event_system::EventProcessorAlloc<8> main_loop;
    vehicle.add_to(main_loop);
    auto vm = std::make_unique<cm::VideoManager>(vehicle.payload, dir.path(), 0);
    const cm::CameraInfo camera = ct::camera(run.machine_vision ? "mvcam" : "gstcam", run.video.width,
                                             run.video.height, run.video.rate, run.video.format, GIMBAL_ID);
    if (run.machine_vision) {
        EXPECT_TRUE(vm->add_video_source_factory(
            std::make_unique<cm::GalaxyVideoSourceFactory>(camera, 8, 20000, "", 1.0, 0)));
        EXPECT_TRUE(vm->add_camera_instance(0, GIMBAL_ID, "3"));
    } else {
        EXPECT_TRUE(vm->add_video_source_factory(std::make_unique<cm::GstVideoSourceFactory>(camera, false, false)));
        // A camera at its description's rate.
        EXPECT_TRUE(vm->add_camera_instance(
            0, GIMBAL_ID, "videotestsrc is-live=true ! video/x-raw,framerate=" + std::to_string(run.video.rate) + "/1"));
    }
    EXPECT_TRUE(vm->add_video_service_factory(
        std::make_unique<cm::StreamerFactory>(0, GIMBAL_ID, false, 0.0, ct::test_bitrates(), dir.path(),
                                              run.machine_vision, false, camera.video, 500000, "vp8enc", false)));
    EXPECT_TRUE(vm->set_camera_active(0, GIMBAL_ID));
    vm->update(0, main_loop);
    ask_to_stream_and_record(*vm, 0, false, true);
    std::atomic<bool> spin{run.busy};
    std::vector<std::thread> loops;
    // One busy loop for each core the program may run on.
    cpu_set_t cores;
    CPU_ZERO(&cores);
    const int n_cores = sched_getaffinity(0, sizeof(cores), &cores) == 0 ? CPU_COUNT(&cores) : 1;
    for (int i = 0; run.busy && i < std::max(1, n_cores); ++i) {
        loops.emplace_back([&spin] {
            volatile uint64_t n = 0;
            while (spin.load(std::memory_order_relaxed)) {
                n = n + 1;
            }
        });
    }
    const auto recording = [&] {
        const auto files = webm_files(dir.path());
        std::error_code ec;
        return files.size() == 1 && std::filesystem::file_size(files[0], ec) > 1024;
    };
    const bool started = ct::wait_until(
        [&] {
            main_loop.process(0);
            return recording();
        },
        std::chrono::milliseconds(30000));
    EXPECT_TRUE(started);
    const auto from = std::chrono::steady_clock::now();
    while (started && std::chrono::steady_clock::now() < from + std::chrono::seconds(run.seconds)) {
        main_loop.process(10000);
    }
    vm->stop();
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    spin.store(false);
    for (std::thread& loop : loops) {
        loop.join();
    }
    const auto files = webm_files(dir.path());
    EXPECT_EQ(files.size(), 1u);
    if (files.size() == 1) {
        out.file = files[0];
    }
    vm.reset();
    orvanta::gx_sim::reset();
    return out;
}

// Each kind of camera, a GStreamer camera and a machine-vision camera (the
// simulated SDK's), recorded through the video manager as the configuration
// sets them up: its recording is the ordinary video of a camera of its rate
// (expect_ordinary_video). The cameras are small and slow enough for a busy
// machine to record every frame: a frame the machine loses leaves a gap
// that a conversion at a constant rate fills with the frame before.
TEST(CameraSide, EachCameraKindRecordsOrdinaryVideo) {
    orvanta::test::LogCapture quiet;
    for (const bool machine_vision : {false, true}) {
        SCOPED_TRACE(machine_vision ? "machine-vision camera" : "GStreamer camera");
        KindRun run;
        run.machine_vision = machine_vision;
        run.video = machine_vision ? cm::VideoParams{64, 48, 15, "RGB"} : cm::VideoParams{160, 120, 10, "I420"};
        const KindRecording recorded = record_camera_kind(run);
        ASSERT_FALSE(recorded.file.empty());
        expect_ordinary_video(recorded.file, std::to_string(run.video.rate) + "/1");
    }
}

// Each kind of camera at its real frame size (640x480), recorded as
// ordinary video of its rate: every frame sits on its tick, so a conversion
// at that constant rate holds as many frames as the recording's time at the
// rate, within 5 %, whatever the machine kept up with. The short form runs
// where a frame the source itself cannot deliver in time (a sanitizer build
// on a busy machine) is left out: its tick stays empty, which a conversion
// fills with the frame before. ORVANTA_RECORDING_SECONDS=N records longer
// and the machine-vision camera as on the vehicle (a 1280x960 sensor, 15
// frames a second), ORVANTA_RECORDING_BUSY=1 with busy loops on every core
// meanwhile: the long form, for a build and a machine that keep up, checks
// too that the recording holds the frames the camera made, within 5 %.
TEST(CameraSide, EachCameraKindAtItsRealSizeRecordsItsRate) {
    orvanta::test::LogCapture quiet;
    const char* seconds = std::getenv("ORVANTA_RECORDING_SECONDS");
    const char* busy = std::getenv("ORVANTA_RECORDING_BUSY");
    for (const bool machine_vision : {false, true}) {
        SCOPED_TRACE(machine_vision ? "machine-vision camera" : "GStreamer camera");
        KindRun run;
        run.machine_vision = machine_vision;
        const bool long_form = seconds != nullptr;
        run.video = machine_vision ? cm::VideoParams{640, 480, static_cast<uint8_t>(long_form ? 15 : 10), "RGB"}
                                   : cm::VideoParams{640, 480, 30, "I420"};
        run.sensor_width = long_form ? 1280 : 640;
        run.sensor_height = long_form ? 960 : 480;
        run.seconds = seconds != nullptr ? std::max(1, std::atoi(seconds)) : 4;
        run.busy = busy != nullptr && std::string(busy) == "1";
        const KindRecording recorded = record_camera_kind(run);
        ASSERT_FALSE(recorded.file.empty());
        const ct::WebmReading read = ct::read_webm(recorded.file);
        // Frames from the first to the last, at the rate.
        const double made = read.duration * run.video.rate;
        const ct::Conversion converted = ct::convert_with_defaults(recorded.file);
        if (long_form) {
            expect_ordinary_video(recorded.file, std::to_string(run.video.rate) + "/1");
            EXPECT_NEAR(read.frames, made, 0.05 * made) << read.said;
        } else {
            EXPECT_TRUE(read.at_its_rate) << read.said;
            EXPECT_EQ(read.rate, std::to_string(run.video.rate) + "/1") << read.said;
            EXPECT_GT(read.frames, 5) << read.said;
            EXPECT_EQ(converted.said, "");
        }
        EXPECT_NEAR(converted.frames, made, 0.05 * made) << read.said;
        std::cout << (machine_vision ? "machine-vision" : "GStreamer") << " camera " << run.video.width << "x"
                  << run.video.height << " at " << static_cast<int>(run.video.rate) << "/s for " << recorded.seconds << " s"
                  << (run.busy ? " on a busy machine" : "") << ": " << read.frames << " frames over "
                  << read.duration << " s (" << read.frames / read.duration << " a second), converted "
                  << converted.frames << "\n";
    }
}

// A camera whose encoder is not there (here: one the table does not know):
// the vehicle asks it to stream and record, is answered that it was not done
// (before the camera is set up and after), and hears from it once a second
// that it does neither, for the flight it named; nothing reaches the gate
// and no recording is left. A state that asks for neither is taken.
TEST(CameraSide, ACameraWithoutItsEncoderTellsTheVehicle) {
    orvanta::test::LogCapture quiet;
    TempDir dir;
    ct::VehicleLink vehicle;
    orvanta::event_system::EventProcessorAlloc<8> main_loop;
    vehicle.add_to(main_loop);
    auto vm = gimbal_manager(vehicle, dir.path(), "x264enc");
    ASSERT_NE(vm, nullptr);
    ASSERT_TRUE(vm->set_camera_active(0, GIMBAL_ID));
    vm->update(0, main_loop);

    video_gate::Options gate_options;
    gate_options.key = ct::kGateKey;
    video_gate::GateThread gate(gate_options);
    EXPECT_EQ(ask_to_stream_and_record(*vm, gate.gate.port()), cm::VideoManager::Delivery::PARTLY);

    // Two reports for the flight the vehicle named: neither streaming nor
    // recording.
    const auto reports_for_flight = [&] {
        size_t n = 0;
        for (const auto& s : states_at_vehicle(vehicle)) {
            n += s.flight_id == 42 && s.ornet_addr == 0x2A ? 1 : 0;
        }
        return n;
    };
    ASSERT_TRUE(ct::wait_until(
        [&] {
            main_loop.process(0);
            return reports_for_flight() >= 2;
        },
        std::chrono::milliseconds(30000)));
    for (const auto& s : states_at_vehicle(vehicle)) {
        EXPECT_EQ(s.stream_enabled, 0);
        EXPECT_EQ(s.write_enabled, 0);
    }
    // The camera runs: each state as its services answer it.
    const struct {
        bool stream, write;
        cm::VideoManager::Delivery want;
    } asks[] = {
        {false, false, cm::VideoManager::Delivery::DELIVERED},
        {false, true, cm::VideoManager::Delivery::PARTLY},
        {true, false, cm::VideoManager::Delivery::PARTLY},
        {true, true, cm::VideoManager::Delivery::PARTLY},
    };
    for (const auto& ask : asks) {
        SCOPED_TRACE(testing::Message() << "stream " << ask.stream << ", write " << ask.write);
        EXPECT_EQ(ask_to_stream_and_record(*vm, gate.gate.port(), ask.stream, ask.write), ask.want);
    }
    vm->stop();
    EXPECT_EQ(gate.finish().datagrams, 0u);
    EXPECT_TRUE(webm_files(dir.path()).empty());
}

// A camera that streams and records still does not carry out every state:
// a stream to port 0, or a recording without a flight, is answered not done,
// while the camera is set up and once it runs; the states it carries out are
// answered done.
TEST(CameraSide, StatesTheCameraWillNotCarryOutAreAnsweredNotDone) {
    orvanta::test::LogCapture quiet;
    TempDir dir;
    ct::VehicleLink vehicle;
    orvanta::event_system::EventProcessorAlloc<8> main_loop;
    vehicle.add_to(main_loop);
    auto vm = gimbal_manager(vehicle, dir.path(), "vp8enc");
    ASSERT_NE(vm, nullptr);
    video_gate::Options gate_options;
    gate_options.key = ct::kGateKey;
    video_gate::GateThread gate(gate_options);
    using Delivery = cm::VideoManager::Delivery;
    // The state starts the camera.
    EXPECT_EQ(ask_to_stream_and_record(*vm, 0, true, false), Delivery::PARTLY);
    vm->update(0, main_loop);
    ASSERT_TRUE(ct::wait_until(
        [&] {
            main_loop.process(0);
            return !states_at_vehicle(vehicle).empty();
        },
        std::chrono::milliseconds(30000)));
    const struct {
        const char* label;
        uint16_t port;
        bool stream, write;
        uint32_t flight;
        Delivery want;
    } asks[] = {
        {"a stream to port 0", 0, true, false, 42, Delivery::PARTLY},
        {"a stream to the gate", gate.gate.port(), true, false, 42, Delivery::DELIVERED},
        {"a recording without a flight", gate.gate.port(), false, true, 0, Delivery::PARTLY},
        {"a recording of flight 42", gate.gate.port(), false, true, 42, Delivery::DELIVERED},
        {"neither", 0, false, false, 0, Delivery::DELIVERED},
    };
    for (const auto& ask : asks) {
        SCOPED_TRACE(ask.label);
        EXPECT_EQ(ask_to_stream_and_record(*vm, ask.port, ask.stream, ask.write, ask.flight), ask.want);
    }
    vm->stop();
}

}  // namespace
