#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

namespace orvanta::camera_manager {

// A logger of the camera code: one standard-output sink under spdlog's own
// console mutex, initialised through spdlog's registry, which gives it the
// program's pattern, level and flush level and registers it by name. Throws
// spdlog::spdlog_ex when a logger of that name is registered already.
std::shared_ptr<spdlog::logger> make_camera_logger(const std::string& name);

// Ends the process with status 1 after flushing the logger and the standard
// streams. Other threads (GStreamer's among them) may still be running, so
// the process ends without running static destructors under their feet.
[[noreturn]] inline void exit_failure(spdlog::logger& logger) {
    logger.flush();
    fflush(stdout);
    fflush(stderr);
    std::_Exit(1);
}

// Logs at critical level and ends the process with status 1.
template <typename... Args>
[[noreturn]] void fatal(spdlog::logger& logger, spdlog::format_string_t<Args...> fmt, Args&&... args) {
    logger.critical(fmt, std::forward<Args>(args)...);
    exit_failure(logger);
}

}  // namespace orvanta::camera_manager
