#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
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

// Takes the logger out of spdlog's registry when it is the one registered
// under its name (and not the default logger), so that a camera launched
// again can register it anew.
inline void drop_camera_logger(const std::shared_ptr<spdlog::logger>& logger) {
    if (logger && logger != spdlog::default_logger() && spdlog::get(logger->name()) == logger) {
        spdlog::drop(logger->name());
    }
}

// Makes an object that logs through a new logger of that name. Whatever
// `make` (given the logger) or the registry throws is logged on the default
// logger as "Allocation error: {}" and gives null; the logger leaves the
// registry again whenever nothing was made.
template <typename T, typename F>
std::unique_ptr<T> make_with_camera_logger(const std::string& name, F&& make) {
    bool registered = false;
    try {
        std::shared_ptr<spdlog::logger> logger = make_camera_logger(name);
        registered = true;
        std::unique_ptr<T> made = make(std::move(logger));
        if (!made) {
            spdlog::drop(name);
        }
        return made;
    } catch (const std::exception& e) {
        if (registered) {
            spdlog::drop(name);
        }
        spdlog::default_logger_raw()->error("Allocation error: {}", e.what());
        return nullptr;
    }
}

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
