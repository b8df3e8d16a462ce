#include "orvanta/camera_manager/streamer_service/streamer_service.h"

#include "orvanta/camera_manager/camera_interfaces/camera_log.h"
#include "orvanta/camera_manager/streamer_service/camera_states.h"
#include "orvanta/logging/limited_log.h"
#include "orvanta/msgs/vorlan.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::camera_manager {

namespace {

// Vehicle-to-companion messages.
constexpr uint8_t PROTOCOL_COMPANION = 6;

}  // namespace

StreamerService::StreamerService(GMainLoop* loop, std::unique_ptr<Streamer>&& streamer,
                                 std::unique_ptr<VideoWriter>&& writer, std::unique_ptr<VideoStabilizer>&& stabilizer,
                                 std::unique_ptr<net_device::NetDevice>&& pipe, const std::string& service_name,
                                 std::shared_ptr<spdlog::logger> logger, Clock clock)
    : VideoConsumer(std::move(pipe), service_name),
      _loop(loop),
      _streamer(std::move(streamer)),
      _writer(std::move(writer)),
      _stabilizer(std::move(stabilizer)),
      _clock(clock ? std::move(clock) : Clock(time_us)),
      _logger(std::move(logger)) {
    if (!_logger) {
        _logger = spdlog::get(service_name);
    }
    if (!_logger) {
        _logger = spdlog::default_logger();
    }
    _event_processor.add_entry(_service_pipe.get());
}

StreamerService::~StreamerService() {
    // The pipelines stop before the parts are released: the stabiliser,
    // the writer, the streamer, then the pipe (the base).
    _stabilizer.reset();
    _writer.reset();
    _streamer.reset();
    if (_loop != nullptr) {
        g_main_loop_unref(_loop);
    }
    drop_camera_logger(_logger);
}

void StreamerService::run() {
    {
        auto idle = gst::ContextSource::idle([this] { on_idle(); }, "streaming service turn");
        g_main_loop_run(_loop);
        idle->detach();
    }
    // A stop that came before the loop ran, or whose turn another thread
    // did not reach, still ends the recording here.
    shut_down();
}

void StreamerService::shut_down() {
    if (_shut_down) {
        return;
    }
    _shut_down = true;
    // A running recording gets its end-of-stream, within a bound, so the file
    // is complete; the stream stops at once.
    _writer->finish(RECORDING_FINISH_US);
    _streamer->pipeline_null();
    // The vehicle hears that this camera streams and records no more (its
    // camera manager passes the report on when the camera stops by itself).
    _last_report = 0;
    report_state();
}

void StreamerService::push_frame(int64_t, GstBuffer* raw) {
    int32_t frames = _frames_since_restart.load(std::memory_order_relaxed);
    if (frames < FRAMES_COUNT_LIMIT) {
        frames = _frames_since_restart.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    // The frame is made for the state read here; should a restart change
    // the stream's caps before it goes in, the streamer drops it.
    const bool applied = _stab_applied.load(std::memory_order_relaxed);
    if (_streamer->terminating_stream()) {
        _logger->debug("Ignore push_frame during terminating stream");
    } else if (frames <= 2) {
        _logger->debug("Skip 1st and 2nd frames after restart pipeline");
    } else if (applied && _stabilizer) {
        // A frame the stabiliser refuses is not streamed.
        GstBuffer* cropped = _stabilizer->process_gst_frame(raw);
        if (cropped != nullptr) {
            _streamer->push_frame(cropped, _no_detections, true);
            gst_buffer_unref(cropped);
        }
    } else {
        _streamer->push_frame(raw, _no_detections, applied);
    }
    _writer->push_frame(raw);

    if (_stop_requested.load(std::memory_order_relaxed) &&
        _stab_pending.load(std::memory_order_relaxed) != _stab_applied.load(std::memory_order_relaxed) &&
        frames > SWITCH_STOP_FRAMES && !_streamer->terminating_stream()) {
        _logger->debug("Pipeline stop for STAB resolution change");
        _streamer->pipeline_stop();
        _frames_since_restart.store(0, std::memory_order_relaxed);
        _stop_requested.store(false, std::memory_order_relaxed);
    }
}

bool StreamerService::is_active() const {
    // A recording that is to start once the last one is complete wants the
    // camera's frames from its first moment.
    return _streamer->streaming() || _writer->wants_frames();
}

bool StreamerService::refuses(const msgs::vorlan::camera_state& state) const {
    return refuses_state(state, _writer->records_without_flight());
}

bool StreamerService::refuses_state(const msgs::vorlan::camera_state& state, bool record_without_flight) {
    return (state.stream_enabled != 0 && Streamer::refusal_reason(state.video_gate_ip, state.gate_port) != nullptr) ||
           (state.write_enabled != 0 && state.flight_id == 0 && !record_without_flight);
}

void StreamerService::on_frame(net_device::NetDevice&, const net_device::Frame& frame) {
    for_each_camera_state(frame, *_logger, _bad_state_log, _clock(),
                          [this](const msgs::vorlan::camera_state& state) { handle_camera_state(state); });
}

void StreamerService::handle_camera_state(const msgs::vorlan::camera_state& state) {
    _flight_id = state.flight_id;
    _ornet_addr = state.ornet_addr;
    _writer->set_writing(state.write_enabled != 0, state.ornet_addr, state.flight_id);
    const bool stabilization = state.stabilization_enabled != 0;
    if (stabilization != _stab_requested.load(std::memory_order_relaxed)) {
        _stab_requested.store(stabilization, std::memory_order_relaxed);
        _logger->info(stabilization ? "UTM stabilization ON" : "UTM stabilization OFF");
    }
    if (!_streamer->terminating_stream()) {
        _streamer->set_video_gate_address(state.video_gate_ip, state.gate_port);
        _streamer->set_key(state.key);
        _streamer->set_streaming(state.stream_enabled != 0, state.ornet_addr, state.flight_id);
    }
    // A stream or recording that starts wants the camera's frames now, not
    // at the camera manager's next pass a second later.
    activity_changed();
}

void StreamerService::on_idle() {
    if (_shut_down) {
        return;
    }
    if (!running.load()) {
        // The loop ends even when the shut-down fails part-way (no memory
        // for it): what it left is completed at the program's stop.
        g_main_loop_quit(_loop);
        shut_down();
        return;
    }
    _event_processor.process(PIPE_WAIT_US);
    _streamer->update();
    switch_stabilization();
    report_state();
}

void StreamerService::switch_stabilization() {
    const bool requested = _stab_requested.load(std::memory_order_relaxed);
    const bool pending = _stab_pending.load(std::memory_order_relaxed);
    const bool applied = _stab_applied.load(std::memory_order_relaxed);
    const int32_t frames = _frames_since_restart.load(std::memory_order_relaxed);
    const bool terminating = _streamer->terminating_stream();
    if (!_streamer->streaming() && !terminating) {
        // No stream to restart: the next one starts with the new caps. A
        // switch that was under way when the stream stopped is over, so no
        // stop or restart of it is left for the next stream.
        if (requested != applied) {
            _logger->info("Setup new STAB resolution");
            _streamer->crop_source_resolution(requested);
            _stab_applied.store(requested, std::memory_order_relaxed);
        }
        _stab_pending.store(requested, std::memory_order_relaxed);
        _stop_requested.store(false, std::memory_order_relaxed);
        return;
    }
    if (requested != pending && frames > SWITCH_REQUEST_FRAMES && !terminating) {
        _logger->debug("Requested terminating stream pipeline for STAB switch");
        _stop_requested.store(true, std::memory_order_relaxed);
        _stab_pending.store(requested, std::memory_order_relaxed);
        return;
    }
    if (!_stop_requested.load(std::memory_order_relaxed) && pending != applied) {
        if (terminating) {
            _logger->debug("Stabilizer switching process: 1ms");
            if (frames > SWITCH_FORCE_FRAMES) {
                // Again at every turn until the end-of-stream is through: a
                // line a second says so.
                log_limited(*_logger, _forced_stop_log, _clock(), spdlog::level::warn,
                            "Forced pipeline termination for STAB switch");
                _streamer->pipeline_stop();
            }
        } else {
            _logger->info("Setup new STAB resolution");
            _streamer->crop_source_resolution(pending);
            _streamer->pipeline_start();
            _stab_applied.store(pending, std::memory_order_relaxed);
        }
    }
}

void StreamerService::report_state() {
    const int64_t now = _clock();
    if (now - _last_report <= STATE_REPORT_PERIOD_US && _last_report != 0) {
        return;
    }
    msgs::vorlan::camera_state state;
    state.flight_id = _flight_id;
    state.ornet_addr = _ornet_addr;
    state.gate_port = 0;
    state.stream_enabled = _streamer->streaming() ? 1 : 0;
    state.write_enabled = _writer->is_writing() ? 1 : 0;
    state.stabilization_enabled = _stab_applied.load(std::memory_order_relaxed) ? 1 : 0;
    (void)send_message(PROTOCOL_COMPANION, state);
    _last_report = now;
}

}  // namespace orvanta::camera_manager
