#include "orvanta/sensorbay_app/lidar_side/lidar_side.h"

#include <chrono>
#include <future>

#include <spdlog/spdlog.h>

#include "orvanta/sensorbay_app/descriptions/lidar_descriptions.h"

namespace orvanta::sensorbay_app {

LidarSide::LidarSide(std::string registry_directory, std::string data_directory,
                     std::shared_ptr<guarantor::Guarantor> guarantor, LidarSettings settings)
    : _registry_directory(std::move(registry_directory)),
      _data_directory(std::move(data_directory)),
      _guarantor(std::move(guarantor)),
      _settings(std::move(settings)) {}

LidarSide::~LidarSide() {
    // A detection still retrying sees the flag between two attempts; the
    // detection record's future then waits at most for that attempt.
    _stop_detection = true;
    _ouster_manager.reset();
    _ouster_detector.reset();
    _livox_lidar.reset();
    _lidar_handler.reset();
}

void LidarSide::start() {
    _lidar_handler = std::make_shared<lidar::LidarHandler>(_data_directory, _guarantor, nullptr, nullptr,
                                                           _settings.writer_capacity);
}

void LidarSide::handle_lidar_message(const ::msgcodec::MessageInfo& info) {
    _lidar_handler->handle_lidar_message(info);
}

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

void LidarSide::create_driver() {
    const auto descriptions = load_lidar_descriptions(_registry_directory + "/lidars");
    if (!descriptions) {
        spdlog::critical("Failed to load LiDAR descriptions");
        return;
    }
    const uint32_t hardware_id = _lidar_handler->get_state().hardware_id;
    const ProductID product_id = lidar_product_id(hardware_id);
    if (descriptions->count(product_id) == 0) {
        spdlog::error("Invalid LiDAR product ID 0x{:04x} from hardware ID 0x{:08x}", product_id, hardware_id);
        return;
    }
    if (product_id == LIVOX_AVIA) {
        spdlog::info("Creating Livox AVIA LiDAR manager for product ID 0x{:04x} from hardware ID 0x{:08x}", product_id,
                     hardware_id);
        _livox_lidar = std::make_unique<lidar::LivoxLidar>(_lidar_handler);
    } else if (product_id == OUSTER_OS1) {
        spdlog::info("Creating Ouster-OS1 LiDAR manager for product ID 0x{:04x} from hardware ID 0x{:08x}", product_id,
                     hardware_id);
        _ouster_detector = std::make_unique<ouster_lidar::OusterLidarDetector>();
        _ouster_detector->_lidar_address = _settings.ouster_address;
        launch_detection();
    }
}

void LidarSide::launch_detection() {
    _relaunch_detection = false;
    _ouster_detector->_result = std::async(std::launch::async, &ouster_lidar::OusterLidarDetector::detector,
                                           _ouster_detector->_lidar_address, &_stop_detection, _settings.ouster);
}

void LidarSide::supervise() {
    if (!_ouster_detector) {
        return;
    }
    auto& result = _ouster_detector->_result;
    if (_ouster_manager) {
        if (!_ouster_manager->finished) {
            return;
        }
        spdlog::error("Ouster LiDAR terminated. Relaunching Ouster LiDAR detector");
        // Its destructor joins the task and tells the handler.
        _ouster_manager.reset();
        if (!result.valid()) {
            launch_detection();
        }
        return;
    }
    if (_relaunch_detection) {
        launch_detection();
        return;
    }
    if (!result.valid() || result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        return;
    }
    try {
        _ouster_manager = result.get();
    } catch (const std::exception& e) {
        // Launched again at the next step: the program does not end because
        // of a detection.
        spdlog::error("Ouster LiDAR detection failed: {}", e.what());
        _relaunch_detection = true;
        return;
    }
    if (_ouster_manager) {
        spdlog::info("Detected OUSTER Lidar!");
        _ouster_manager->_lidar_handler = _lidar_handler;
        _ouster_manager->start();
    }
}

}  // namespace orvanta::sensorbay_app
