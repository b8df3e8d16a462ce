#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gst/gst.h>
#include <spdlog/spdlog.h>

#include "orvanta/camera_manager/camera_interfaces/video_consumer.h"
#include "orvanta/camera_manager/gst_helpers/context_source.h"
#include "orvanta/camera_manager/streamer/streamer.h"
#include "orvanta/camera_manager/video_stabilizer/video_stabilizer.h"
#include "orvanta/camera_manager/video_writer/video_writer.h"
#include "orvanta/console/console.h"
#include "orvanta/event_system/event_processor.h"
#include "orvanta/msgs/video.h"
#include "orvanta/msgs/vorlan.h"

namespace orvanta::camera_manager {

// The video service "VideoStreamer" of one camera: raw frames to the
// streamer (through the stabiliser while stabilisation is on) and to the
// WebM writer; the vehicle's camera states turned into streaming, recording
// and stabilisation commands; its own state reported once a second; and the
// GLib loop in which the streamer's socket, bus watch and the service's idle
// turn are dispatched.
//
// Threads: push_frame on the camera's frame thread; the idle turn (and with
// it on_frame) on whichever thread runs the default main context; run on the
// service's task thread.
class StreamerService : public VideoConsumer {
public:
    using Clock = std::function<int64_t()>;

    static constexpr int64_t STATE_REPORT_PERIOD_US = 1000000;
    // How long a stop waits for a running recording's end-of-stream.
    static constexpr int64_t RECORDING_FINISH_US = 5000000;
    // Pipe input waits at most this long in one idle turn.
    static constexpr long PIPE_WAIT_US = 1000;
    // Frames since the last restart that the stabilisation switch waits for.
    static constexpr int SWITCH_REQUEST_FRAMES = 16;
    static constexpr int SWITCH_STOP_FRAMES = 6;
    static constexpr int SWITCH_FORCE_FRAMES = 12;
    static constexpr int FRAMES_COUNT_LIMIT = 1000;

    // Takes everything over, the loop's reference included. The stabiliser
    // may be null (every camera but the gimbal camera). The service logs
    // through `logger`, else the logger registered under its name, else the
    // default one; the clock (default time_us) paces the state reports.
    StreamerService(GMainLoop* loop, std::unique_ptr<Streamer>&& streamer, std::unique_ptr<VideoWriter>&& writer,
                    std::unique_ptr<VideoStabilizer>&& stabilizer, std::unique_ptr<net_device::NetDevice>&& pipe,
                    const std::string& name, std::shared_ptr<spdlog::logger> logger = nullptr,
                    Clock clock = nullptr);
    // The task's thread must have ended.
    ~StreamerService() override;

    // Runs the loop, with the idle turn attached, until the task's running
    // flag is seen clear; the last turn finishes a running recording and
    // stops the streaming pipeline.
    void run() override;
    void push_frame(int64_t timestamp_us, GstBuffer* raw) override;
    bool is_active() const override;
    bool refuses(const msgs::vorlan::camera_state& state) const override;
    void on_frame(net_device::NetDevice& device, const net_device::Frame& frame) override;

    // What a camera that streams and records still does not do of a state: a
    // stream to a gate no datagram may go to (Streamer::refusal_reason), a
    // recording without a flight unless such recordings are allowed.
    static bool refuses_state(const msgs::vorlan::camera_state& state, bool record_without_flight);

    // One turn of the service's work.
    void on_idle();

    Streamer& streamer() { return *_streamer; }
    VideoWriter& writer() { return *_writer; }
    VideoStabilizer* stabilizer() { return _stabilizer.get(); }
    bool stabilization_applied() const { return _stab_applied.load(); }

private:
    void handle_camera_state(const msgs::vorlan::camera_state& state);
    void switch_stabilization();
    void report_state();
    void shut_down();

    GMainLoop* _loop;
    std::unique_ptr<Streamer> _streamer;
    std::unique_ptr<VideoWriter> _writer;
    std::unique_ptr<VideoStabilizer> _stabilizer;
    std::atomic<bool> _stab_applied{false};
    std::atomic<bool> _stab_pending{false};
    std::atomic<bool> _stab_requested{false};
    std::atomic<bool> _stop_requested{false};
    std::atomic<int32_t> _frames_since_restart{0};
    uint32_t _flight_id = 0;
    uint32_t _ornet_addr = 0;
    event_system::EventProcessorAlloc<1> _event_processor;
    int64_t _last_report = 0;
    Clock _clock;
    std::shared_ptr<spdlog::logger> _logger;
    // Always empty: the service passes no detections.
    std::vector<msgs::video::detection_item> _no_detections;
    bool _shut_down = false;
    // Camera states from the vehicle that cannot be read, and a switch whose
    // stop is repeated until its end-of-stream is through: a line a second.
    LogLimiter _bad_state_log;
    LogLimiter _forced_stop_log;
};

}  // namespace orvanta::camera_manager
