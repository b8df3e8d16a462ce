#pragma once

#include <cstdint>

#include <spdlog/spdlog.h>

#include "orvanta/logging/limited_log.h"
#include "orvanta/msgcodec/msgcodec_wrapper.h"
#include "orvanta/msgs/vorlan.h"
#include "orvanta/net_device/frame.h"

namespace orvanta::camera_manager {

// Calls `take` with each camera state a frame from the vehicle holds, in
// order; a state that does not parse is told through `limiter` and passed
// over, so one bad record costs only itself.
template <typename Take>
void for_each_camera_state(const net_device::Frame& frame, spdlog::logger& logger, LogLimiter& limiter,
                           int64_t now_us, Take&& take) {
    msgcodec_wrapper::for_each_message(frame.data, [&](const ::msgcodec::MessageInfo& info) {
        if (info.id != msgs::vorlan::camera_state::ID) {
            return;
        }
        msgs::vorlan::camera_state state;
        if (!state.read_payload(info.data, info.size)) {
            log_limited(logger, limiter, now_us, spdlog::level::err, "Failed to parse streamer control message!");
            return;
        }
        take(state);
    });
}

}  // namespace orvanta::camera_manager
