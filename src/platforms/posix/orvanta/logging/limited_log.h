#pragma once

// Log lines that outside input (the vehicle's records, the gate's replies, a
// sensor's answers) can cause at any rate go through the console's
// LogLimiter: the first of a kind, then at most one a period, each with the
// count held back before it. Header only, so that the camera side and the
// lidar side use it without depending on each other.

#include <cstdint>
#include <utility>

#include <spdlog/spdlog.h>

#include "orvanta/console/console.h"

namespace orvanta {

// Logs the line when the logger takes its level and the limiter lets it
// through at now_us, followed by " (N similar lines not printed)" when lines
// were held back since the last one. Lines of a level the logger does not
// take are not counted. Returns whether the line was logged.
template <typename... Args>
bool log_limited(spdlog::logger& logger, LogLimiter& limiter, int64_t now_us, spdlog::level::level_enum level,
                 spdlog::format_string_t<Args...> fmt, Args&&... args) {
    if (!logger.should_log(level)) {
        return false;
    }
    uint64_t held_back = 0;
    if (!limiter.allow(now_us, held_back)) {
        return false;
    }
    if (held_back == 0) {
        logger.log(level, fmt, std::forward<Args>(args)...);
    } else {
        logger.log(level, "{} ({} similar lines not printed)", fmt::format(fmt, std::forward<Args>(args)...),
                   held_back);
    }
    return true;
}

}  // namespace orvanta
