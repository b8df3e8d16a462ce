#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "orvanta/camera_manager/camera_interfaces/video_consumer.h"
#include "orvanta/console/console.h"
#include "orvanta/event_system/event_processor.h"
#include "orvanta/msgs/vorlan.h"

namespace orvanta::camera_manager {

// The streaming service of a camera whose stream and recording cannot be
// built (an encoder that is not installed, an element or a configuration
// the streamer cannot serve). It takes the vehicle's camera states like the
// real service and reports its state once a second like it, truly: neither
// streaming nor recording. A state that asks for either is refused with a
// line that names the camera and the reason, once a second at most. It wants
// no frames.
class UnavailableStreamerService : public VideoConsumer {
public:
    using Clock = std::function<int64_t()>;

    static constexpr int64_t STATE_REPORT_PERIOD_US = 1000000;
    // Longest wait of one turn for the pipe; a stop is seen within it.
    static constexpr long PIPE_WAIT_US = 100000;

    // `reason` says why the camera streams and records nothing.
    UnavailableStreamerService(std::unique_ptr<net_device::NetDevice>&& pipe, const std::string& name,
                               std::string camera_name, std::string reason, std::shared_ptr<spdlog::logger> logger,
                               Clock clock = nullptr);
    ~UnavailableStreamerService() override;

    // Reads the pipe and reports, until the task's running flag is clear;
    // then a last report.
    void run() override;
    bool is_active() const override { return false; }
    bool refuses(const msgs::vorlan::camera_state& state) const override {
        return state.stream_enabled != 0 || state.write_enabled != 0;
    }
    void on_frame(net_device::NetDevice& device, const net_device::Frame& frame) override;

    // One turn: the pipe's records (waiting at most `wait_us` for them) and
    // the report when it is due.
    void turn(long wait_us);
    const std::string& reason() const { return _reason; }

private:
    void report_state(bool now);

    std::string _camera_name;
    std::string _reason;
    std::shared_ptr<spdlog::logger> _logger;
    Clock _clock;
    event_system::EventProcessorAlloc<1> _event_processor;
    uint32_t _flight_id = 0;
    uint32_t _ornet_addr = 0;
    int64_t _last_report = 0;
    bool _reported = false;
    LogLimiter _refusal_log;
    LogLimiter _bad_state_log;
};

}  // namespace orvanta::camera_manager
