/*
 * Chooses the lidar driver for the hardware the vehicle reports, and keeps the Ouster one going.
 * start() must come before the message handlers and after_heartbeat(), which use _lidar_handler
 * without a check. A target state updates the handler, whose hardware ID create_driver() turns
 * into a product ID and looks up in the description files. A Livox driver is built on the spot,
 * while an Ouster detection runs on its own thread until supervise() collects the manager it
 * found. Failed Ouster attempts are carried to a later supervise() by _relaunch_detection and
 * _relaunch_not_before_us.
 */
#include "orvanta/sensorbay_app/lidar_side/lidar_side.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>

#include "orvanta/containers/text.h"
#include "orvanta/sensorbay_app/descriptions/lidar_descriptions.h"

namespace orvanta::sensorbay_app {

// Splits at the first colon, so "os1.local:7502" becomes host "os1.local" and port "7502". IPv6
// forms are refused as a result: "::1" has an empty host, and "fe80::1" leaves the port text ":1",
// which is not all digits.
std::string ouster_address_fault(std::string_view address) {
    const size_t colon = address.find(':');
    const std::string_view host = address.substr(0, colon);
    if (host.empty()) {
        return "no host in \"" + std::string(address) + "\"";
    }
    for (const char c : host) {
        const bool name_character = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                    c == '.' || c == '-';
        if (!name_character) {
            return "\"" + std::string(host) + "\" is no host name or IPv4 address";
        }
    }
    if (colon != std::string_view::npos) {
        const std::string_view port = address.substr(colon + 1);
        // Digits alone: the address goes into the sensor's web addresses.
        if (port.find_first_not_of("0123456789") != std::string_view::npos || !read_number<uint16_t>(port, 1, 65535)) {
            return "port \"" + std::string(port) + "\" is not a whole number from 1 to 65535";
        }
    }
    return "";
}

LidarSide::LidarSide(std::string registry_directory, std::string data_directory,
                     std::shared_ptr<guarantor::Guarantor> guarantor, LidarSettings settings)
    : _registry_directory(std::move(registry_directory)),
      _data_directory(std::move(data_directory)),
      _guarantor(std::move(guarantor)),
      _settings(std::move(settings)) {
    // After this the clock is never empty, so the other methods call it without a check.
    if (!_settings.clock) {
        _settings.clock = [] { return time_us(); };
    }
}

LidarSide::~LidarSide() {
    // A detection still retrying sees the flag between two attempts; the
    // detection record's future then waits at most for that attempt.
    _stop_detection = true;
    _ouster_manager.reset();
    // The detection thread holds a pointer to _stop_detection, so the future has to be gone while
    // that member still exists.
    _ouster_detector.reset();
    _livox_lidar.reset();
    _lidar_handler.reset();
}

void LidarSide::start() {
    _lidar_handler =
        std::make_shared<lidar::LidarHandler>(_data_directory, _guarantor, nullptr, nullptr, _settings.writer_capacity);
}

void LidarSide::handle_lidar_message(const ::msgcodec::MessageInfo& info) {
    _lidar_handler->handle_lidar_message(info);
}

// The handler goes first because create_driver() reads the hardware ID from its state. Once either
// driver object exists, later messages no longer choose one.
void LidarSide::handle_lidar_target_state(const ::msgcodec::MessageInfo& info) {
    _lidar_handler->handle_lidar_target_state(info);
    if (!_livox_lidar && !_ouster_detector) {
        create_driver();
    }
}

void LidarSide::after_heartbeat() {
    if (_lidar_handler->is_connected()) {
        _lidar_handler->send_lidar_state();
    }
    _lidar_handler->write_due_records();
}

void LidarSide::sync_time(int64_t vehicle_time_us) {
    if (_livox_lidar) {
        _livox_lidar->sync_time(vehicle_time_us);
    }
}

void LidarSide::finish_recording() {
    // May be called before start(), when there is no handler and nothing to complete.
    if (_lidar_handler) {
        _lidar_handler->finish_recording();
    }
}

template <typename... Args>
void LidarSide::report_driver_failure(LogLimiter& limiter, spdlog::level::level_enum level,
                                      spdlog::format_string_t<Args...> fmt, Args&&... args) {
    uint64_t held_back = 0;
    if (!limiter.allow(_settings.clock(), held_back)) {
        return;
    }
    std::string line = fmt::format(fmt, std::forward<Args>(args)...);
    if (held_back != 0) {
        line += fmt::format(" ({} similar lines not printed)", held_back);
    }
    // The finished text is passed as an argument and not as the format, because braces in it, for
    // example from an exception's message, would be parsed again.
    spdlog::log(level, "{}", line);
}

void LidarSide::create_driver() {
    // The loader's lines are collected instead of logged at once, so that they and the closing
    // line pass one limiter together. Otherwise each target state would print them again while the
    // files stay bad.
    std::vector<std::string> refusals;
    const auto descriptions = load_lidar_descriptions(
        _registry_directory + "/lidars", [&refusals](const std::string& line) { refusals.push_back(line); });
    if (!descriptions) {
        uint64_t held_back = 0;
        if (_load_failure_log.allow(_settings.clock(), held_back)) {
            for (const std::string& line : refusals) {
                spdlog::critical("{}", line);
            }
            spdlog::critical("Failed to load LiDAR descriptions{}",
                             held_back == 0 ? "" : fmt::format(" ({} similar lines not printed)", held_back));
        }
        return;
    }
    const uint32_t hardware_id = _lidar_handler->get_state().hardware_id;
    const ProductID product_id = lidar_product_id(hardware_id);
    // An undescribed product leaves both driver pointers null, which is what makes the next target
    // state try again.
    if (descriptions->count(product_id) == 0) {
        report_driver_failure(_product_failure_log, spdlog::level::err,
                              "Invalid LiDAR product ID 0x{:04x} from hardware ID 0x{:08x}", product_id, hardware_id);
        return;
    }
    if (product_id == LIVOX_AVIA) {
        spdlog::info("Creating Livox AVIA LiDAR manager for product ID 0x{:04x} from hardware ID 0x{:08x}", product_id,
                     hardware_id);
        // If the constructor throws, _livox_lidar stays null and the next target state makes
        // another attempt.
        try {
            _livox_lidar = std::make_unique<lidar::LivoxLidar>(_lidar_handler);
        } catch (const std::exception& e) {
            report_driver_failure(_start_failure_log, spdlog::level::err,
                                  "Failed to create the Livox LiDAR manager: {}", e.what());
        }
    } else if (product_id == OUSTER_OS1) {
        spdlog::info("Creating Ouster-OS1 LiDAR manager for product ID 0x{:04x} from hardware ID 0x{:08x}", product_id,
                     hardware_id);
        // From here the detector exists even if its launch fails, so create_driver() is not
        // entered again and retries are left to supervise().
        _ouster_detector = std::make_unique<ouster_lidar::OusterLidarDetector>();
        _ouster_detector->_lidar_address = _settings.ouster_address;
        launch_detection();
    }
}

// Call this only when _result holds no running detection: assigning over a future from std::async
// would block the main loop until that task ended.
void LidarSide::launch_detection() {
    _relaunch_detection = false;
    try {
        // std::launch::async forces a real thread; a deferred task would never show as ready to
        // the poll in supervise(). The address and settings are copied for the task, and only the
        // stop flag is shared, by pointer.
        _ouster_detector->_result = std::async(std::launch::async, &ouster_lidar::OusterLidarDetector::detector,
                                               _ouster_detector->_lidar_address, &_stop_detection, _settings.ouster);
    } catch (const std::exception& e) {
        // No thread (or no memory for its state) for the detection now: tried
        // again a little later.
        report_driver_failure(_start_failure_log, spdlog::level::err, "Failed to launch the Ouster LiDAR detector: {}",
                              e.what());
        _relaunch_detection = true;
        _relaunch_not_before_us = _settings.clock() + RELAUNCH_PAUSE_US;
    }
}

// Handles one of three situations per call: a manager exists, a relaunch is waiting for its time,
// or a detection may have finished. None of them waits for the detection thread.
void LidarSide::supervise() {
    if (!_ouster_detector) {
        return;
    }
    auto& result = _ouster_detector->_result;
    if (_ouster_manager) {
        // Readiness is remembered because the handler's state can change again before the manager
        // ends. It is sampled before the finished check so that the last turn still counts.
        const uint8_t state = _lidar_handler->get_state().state;
        if (state == lidar::LidarHandler::STATE_READY || state == lidar::LidarHandler::STATE_RECORDING) {
            _ouster_ready = true;
        }
        if (!_ouster_manager->finished) {
            return;
        }
        report_driver_failure(_manager_end_log, spdlog::level::err,
                              "Ouster LiDAR terminated. Relaunching Ouster LiDAR detector");
        // Its destructor joins the task and tells the handler.
        _ouster_manager.reset();
        // get() emptied the future when it delivered this manager. With managers that were never
        // ready the pauses run 2, 4, 8, 16, 32 and then 60 seconds, since 64 is over the limit;
        // one that was ready sets the pause back to 1 second.
        if (!result.valid()) {
            // One that never got its lidar ready (no thread or memory for
            // its reader) would end at once again: the detection waits, the
            // longer the more often that happens.
            _manager_end_pause_us =
                _ouster_ready ? RELAUNCH_PAUSE_US : std::min(2 * _manager_end_pause_us, LONGEST_RELAUNCH_PAUSE_US);
            // The next manager has to show readiness for itself, or its failure would be treated
            // as a normal end.
            _ouster_ready = false;
            _relaunch_detection = true;
            _relaunch_not_before_us = _settings.clock() + _manager_end_pause_us;
        }
        return;
    }
    if (_relaunch_detection) {
        if (_settings.clock() >= _relaunch_not_before_us) {
            launch_detection();
        }
        return;
    }
    // A wait of zero seconds only polls, so the main loop keeps turning while the detection is
    // still searching.
    if (!result.valid() || result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        return;
    }
    try {
        // Rethrows whatever the detection threw, and leaves the future empty either way, so the
        // relaunch can assign a new one without blocking.
        _ouster_manager = result.get();
    } catch (const std::exception& e) {
        // Launched again at the next step: the program does not end because
        // of a detection.
        spdlog::error("Ouster LiDAR detection failed: {}", e.what());
        _relaunch_detection = true;
        _relaunch_not_before_us = _settings.clock() + RELAUNCH_PAUSE_US;
        return;
    }
    if (_ouster_manager) {
        spdlog::info("Detected OUSTER Lidar!");
        // Set before start(), because the manager's task may need the handler as soon as its
        // thread runs.
        _ouster_manager->_lidar_handler = _lidar_handler;
        if (!_ouster_manager->start()) {
            // No thread for its task: the next turns detect the lidar again.
            report_driver_failure(_start_failure_log, spdlog::level::err, "Failed to start the Ouster LiDAR manager");
            // Dropping the manager matters: while one exists, supervise() does not reach the
            // relaunch step. The pause here is a fixed second and does not double.
            _ouster_manager.reset();
            _relaunch_detection = true;
            _relaunch_not_before_us = _settings.clock() + RELAUNCH_PAUSE_US;
        }
    }
}

}  // namespace orvanta::sensorbay_app
