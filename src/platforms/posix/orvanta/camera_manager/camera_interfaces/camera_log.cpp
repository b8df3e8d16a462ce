/*
 * Builds camera loggers out of line, which keeps spdlog's stdout sink header out of camera_log.h.
 */
#include "orvanta/camera_manager/camera_interfaces/camera_log.h"

#include <spdlog/sinks/stdout_sinks.h>

namespace orvanta::camera_manager {

std::shared_ptr<spdlog::logger> make_camera_logger(const std::string& name) { return spdlog::stdout_logger_mt(name); }

}  // namespace orvanta::camera_manager
