/*
 * Stands in for a camera's streamer when nothing can be streamed. Each turn first lets the event
 * processor take what arrived on the pipe, which reaches on_frame, and then calls report_state.
 * The two share the flight id and address: on_frame stores them from the vehicle's last state and
 * report_state sends them back with every enable flag at zero. All times come from one injected
 * clock, in microseconds.
 */
#include "orvanta/camera_manager/streamer_service/unavailable_service.h"

#include "orvanta/camera_manager/camera_interfaces/camera_log.h"
#include "orvanta/camera_manager/streamer_service/camera_states.h"
#include "orvanta/logging/limited_log.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::camera_manager {

namespace {

// Vehicle-to-companion messages.
constexpr uint8_t PROTOCOL_COMPANION = 6;

}  // namespace

UnavailableStreamerService::UnavailableStreamerService(std::unique_ptr<net_device::NetDevice>&& pipe,
                                                       const std::string& name, std::string camera_name,
                                                       std::string reason, std::shared_ptr<spdlog::logger> logger,
                                                       Clock clock)
    : VideoConsumer(std::move(pipe), name),
      _camera_name(std::move(camera_name)),
      _reason(std::move(reason)),
      _logger(logger ? std::move(logger) : spdlog::default_logger()),
      _clock(clock ? std::move(clock) : Clock(time_us)) {
    // The processor gets a plain pointer. The pipe belongs to a base class, so it is destroyed
    // after this member and outlives it.
    _event_processor.add_entry(_service_pipe.get());
}

UnavailableStreamerService::~UnavailableStreamerService() { drop_camera_logger(_logger); }

void UnavailableStreamerService::run() {
    while (running.load()) {
        turn(PIPE_WAIT_US);
    }
    // The vehicle hears the camera's state once more as it stops.
    report_state(true);
}

void UnavailableStreamerService::turn(long wait_us) {
    _event_processor.process(wait_us);
    report_state(false);
}

void UnavailableStreamerService::on_frame(net_device::NetDevice&, const net_device::Frame& frame) {
    for_each_camera_state(frame, *_logger, _bad_state_log, _clock(), [this](const msgs::vorlan::camera_state& state) {
        // Both values are zero until the first state arrives, and reports sent before then carry
        // those zeros.
        _flight_id = state.flight_id;
        _ornet_addr = state.ornet_addr;
        if (state.stream_enabled != 0 || state.write_enabled != 0) {
            log_limited(*_logger, _refusal_log, _clock(), spdlog::level::err, "Camera {} cannot stream or record: {}",
                        _camera_name, _reason);
        }
    });
}

void UnavailableStreamerService::report_state(bool now) {
    const int64_t at = _clock();
    // The comparison includes the period itself: after a report at 5000000 the next is skipped at
    // 6000000 and sent at 6000001. _reported lets the first report out whatever the clock reads,
    // since _last_report starts at 0.
    if (!now && _reported && at - _last_report <= STATE_REPORT_PERIOD_US) {
        return;
    }
    msgs::vorlan::camera_state state;
    state.flight_id = _flight_id;
    state.ornet_addr = _ornet_addr;
    state.gate_port = 0;
    state.stream_enabled = 0;
    state.write_enabled = 0;
    state.stabilization_enabled = 0;
    (void)send_message(PROTOCOL_COMPANION, state);
    // The time is taken whether or not the send worked, so a failed report is not tried again
    // until the next one is due.
    _last_report = at;
    _reported = true;
}

}  // namespace orvanta::camera_manager
