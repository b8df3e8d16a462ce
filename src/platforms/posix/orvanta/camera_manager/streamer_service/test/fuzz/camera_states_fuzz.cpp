// Hands the vehicle's camera states to a camera's streaming service, built
// as its factory builds it, between idle turns on a clock of the target's
// and a few raw frames: frames of any records on the service's pipe, and
// camera_state records whose fields come from the input (streaming,
// recording and stabilisation switched in any order, any gate port and key).
// The gate's address is kept on loopback (127.x.y.z), so that what the
// streamer sends never leaves this machine.
//
// The service must go on reading, and stop whatever it started once the
// vehicle switches everything off: a stream left terminating, or still
// streaming, after everything is off is a finding. Recordings go to the
// target's own directory, emptied after every input.

#include <sys/select.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>
#include <string>
#include <vector>

#include <gst/gst.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include "orvanta/camera_manager/bitrate_controller/bitrate_controller.h"
#include "orvanta/camera_manager/camera_interfaces/camera_info.h"
#include "orvanta/camera_manager/gst_helpers/gst_helpers.h"
#include "orvanta/camera_manager/streamer_service/streamer_factory.h"
#include "orvanta/camera_manager/streamer_service/streamer_service.h"
#include "orvanta/fuzz/fuzz_input.h"
#include "orvanta/fuzz/scratch_files.h"
#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/msgs/vorlan.h"
#include "orvanta/net_device/net_device.h"

namespace {

using namespace orvanta;
using namespace orvanta::camera_manager;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "camera states: %s\n", what);
    abort();
}

constexpr uint16_t kWidth = 64;
constexpr uint16_t kHeight = 48;
constexpr uint8_t kRate = 30;
// The clock moves on by a frame time with every raw frame, as for a camera
// of that rate: the streamer keeps what it sent for 15 s of this clock, and
// its pools hold that for streams of up to 68 frames a second, far fewer
// than the target pushes in 15 s of real time.
constexpr int64_t kFrameTimeUs = 1000000 / kRate;

// The camera manager's end of the service's pipe: the state reports only
// have to be whole camera_state records.
class ManagerPipe : public net_device::NetDevice {
public:
    ManagerPipe() : NetDevice(255) {}
    bool is_fd_set(fd_set*) override { return false; }
    void register_fd(fd_set*, fd_set*, fd_set*) override {}
    void on_event(uint8_t) override {}
    int send_raw(const net_device::Frame& frame) override {
        if (frame.data.len < ::msgcodec::HEADER_SIZE || frame.data.data[0] != msgs::vorlan::camera_state::ID) {
            fail("the service sent something other than its state");
        }
        return 0;
    }
};

GstBuffer* raw_frame(uint8_t shade) {
    const size_t size = size_t{kWidth} * kHeight * 3 / 2;
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    gst_buffer_memset(buffer, 0, shade, size);
    return buffer;
}

std::vector<uint8_t> state_record(fuzz::FuzzInput& in) {
    msgs::vorlan::camera_state s;
    s.flight_id = in.take<uint8_t>();
    s.ornet_addr = in.take<uint32_t>();
    s.gate_port = in.take<uint16_t>();
    s.stream_enabled = in.take<uint8_t>() % 3;
    s.write_enabled = in.take<uint8_t>() % 3;
    s.video_gate_ip[0] = 127;
    s.video_gate_ip[1] = in.take<uint8_t>();
    s.video_gate_ip[2] = in.take<uint8_t>();
    s.video_gate_ip[3] = in.take<uint8_t>();
    in.fill(s.key, sizeof(s.key));
    s.stabilization_enabled = in.take<uint8_t>() % 3;
    const size_t pad = in.take<uint8_t>() % 8;
    std::vector<uint8_t> record(::msgcodec::HEADER_SIZE + msgs::vorlan::camera_state::FIXED_SIZE + pad, 0);
    (void)::msgcodec::serialize(s, record.data(), ::msgcodec::HEADER_SIZE + msgs::vorlan::camera_state::FIXED_SIZE);
    ::msgcodec::store<uint32_t>(record.data() + 1,
                                static_cast<uint32_t>(msgs::vorlan::camera_state::FIXED_SIZE + pad));
    return record;
}

// One service for the whole run: building its pipelines takes most of a
// second. Every input ends with everything switched off again.
struct Camera {
    Camera() : directory(fuzz::scratch_directory() + "/recordings") {
        camera.name = "fuzz";
        camera.image_width = kWidth;
        camera.image_height = kHeight;
        camera.video = {kWidth, kHeight, kRate, "I420"};
        factory = std::make_unique<StreamerFactory>(kCameraType, camera.product_id, false, 0.0,
                                                    BitrateController::Config{0.1, 0.1, 0.2, 0.0, 0.5, 200000, 2000000},
                                                    directory, false, false, camera.video, 500000, "vp8enc", false);
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        const std::string prefix = get_camera_prefix(camera.name, kCameraType);
        auto logger =
            std::make_shared<spdlog::logger>("camera_states", std::make_shared<spdlog::sinks::null_sink_mt>());
        auto streamer =
            factory->create_streamer(loop, prefix, logger, camera.video, 0, 0, [this] { return now.load(); });
        auto writer = factory->create_writer(loop, prefix, logger, camera.video);
        if (!streamer || !writer) {
            fail("the factory made no streamer or writer");
        }
        auto manager_end = std::make_unique<ManagerPipe>();
        pipe = manager_end.get();
        service = std::make_unique<StreamerService>(loop, std::move(streamer), std::move(writer), nullptr,
                                                    std::move(manager_end), "camera_states", logger,
                                                    [this] { return now.load(); });
    }
    void turn() {
        service->on_idle();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
    void records(const std::vector<uint8_t>& bytes) {
        service->on_frame(*pipe, net_device::Frame{6, 255, 255, {bytes.data(), bytes.size()}});
        turn();
    }
    // Everything off, repeated as the vehicle repeats its states (one that
    // comes while a stream is being ended is not acted on), until the stream
    // has stopped; its end-of-stream takes milliseconds, so thirty seconds
    // without it (a replay on a busy machine included) is a stream that can
    // no longer be stopped or started.
    void switch_off() {
        msgs::vorlan::camera_state off{};
        off.video_gate_ip[0] = 127;
        off.video_gate_ip[3] = 1;
        std::vector<uint8_t> record(::msgcodec::HEADER_SIZE + msgs::vorlan::camera_state::FIXED_SIZE);
        (void)::msgcodec::serialize(off, record.data(), record.size());
        records(record);
        for (int i = 0; i < 30000 && (service->is_active() || service->streamer().terminating_stream()); ++i) {
            g_usleep(1000);
            records(record);
        }
        if (service->streamer().terminating_stream()) {
            fail("the stream stayed terminating after everything was switched off");
        }
        if (service->is_active()) {
            fail("the service stayed active after everything was switched off");
        }
    }

    static constexpr uint8_t kCameraType = 2;
    std::string directory;
    CameraInfo camera;
    std::unique_ptr<StreamerFactory> factory;
    net_device::NetDevice* pipe = nullptr;
    std::unique_ptr<StreamerService> service;
    // Read by GStreamer's streaming thread too.
    std::atomic<int64_t> now{7'200'000'000};
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gst_init(nullptr, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Camera* const camera = new Camera();
    fuzz::FuzzInput in(data, size);
    int frames = 0;
    while (!in.empty()) {
        switch (in.take<uint8_t>() % 4) {
            case 0: {  // any records
                const std::span<const uint8_t> bytes = in.take_sized_bytes(300);
                camera->records(std::vector<uint8_t>(bytes.begin(), bytes.end()));
                break;
            }
            case 1:
                camera->records(state_record(in));
                break;
            case 2: {  // raw frames, a few per input
                for (int n = in.take<uint8_t>() % 4; n > 0 && frames < 24; --n, ++frames) {
                    GstBuffer* frame = raw_frame(static_cast<uint8_t>(frames * 9));
                    camera->now += kFrameTimeUs;
                    camera->service->push_frame(camera->now.load(), frame);
                    gst_buffer_unref(frame);
                    camera->turn();
                }
                break;
            }
            default:
                camera->now += in.take<uint32_t>() % 3'000'000;
                camera->turn();
                break;
        }
    }
    camera->switch_off();
    std::error_code error;
    std::filesystem::remove_all(camera->directory, error);
    return 0;
}
