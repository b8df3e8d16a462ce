#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "orvanta/console/console.h"
#include "orvanta/guarantor/guarantor.h"
#include "orvanta/lidar/lidar_handler/lidar_handler.h"
#include "orvanta/lidar/livox/livox_lidar.h"
#include "orvanta/lidar/ouster/ouster_lidar_manager.h"
#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/sensorbay_app/descriptions/product_id.h"

namespace orvanta::sensorbay_app {

// Where the Ouster lidar is found, and how its driver waits for it.
struct LidarSettings {
    // The payload network's address of the Ouster lidar.
    static constexpr const char* DEFAULT_OUSTER_ADDRESS = "192.168.10.10";

    std::string ouster_address = DEFAULT_OUSTER_ADDRESS;
    ouster_lidar::OusterSettings ouster;  // its UDP ports: 7502 and 7503
    // The point file writer's buffers: a full record's items.
    lidar::OLidarWriter::Capacity writer_capacity;
    // Monotonic microseconds (time_us when empty): the limited lines and the
    // pauses of the lidar side.
    std::function<int64_t()> clock;
};

// Why a text is no address of an Ouster lidar (a host name or an IPv4
// address, then optionally ':' and a port from 1 to 65535), or "" when it is
// one: a malformed address would only show as a sensor that never answers.
std::string ouster_address_fault(std::string_view address);

// The payload manager's lidar side: the lidar handler, created at start-up,
// and the driver that the vehicle's lidar_target_state names (a Livox AVIA or
// an Ouster OS1, chosen through the lidar description files), with the Ouster
// detector run again whenever its manager ends. Everything here runs on the
// main loop's thread; the drivers' own threads reach only the shared handler.
class LidarSide {
public:
    static constexpr ProductID OUSTER_OS1 = 0x0301;
    static constexpr ProductID LIVOX_AVIA = 0x0302;
    static constexpr int64_t DRIVER_FAILURE_LOG_PERIOD_US = 60000000;
    // How long a detection that could not be launched waits for the next try.
    static constexpr int64_t RELAUNCH_PAUSE_US = 1000000;
    // An Ouster manager that ends before its lidar was ready (no thread or
    // memory for its reader) is followed by the next detection after a pause
    // that doubles each time, up to this.
    static constexpr int64_t LONGEST_RELAUNCH_PAUSE_US = 60000000;

    // `registry_directory` holds "lidars", `data_directory` the recordings.
    LidarSide(std::string registry_directory, std::string data_directory,
              std::shared_ptr<guarantor::Guarantor> guarantor, LidarSettings settings = {});
    // Cancels a running detection, then goes in this order: the Ouster
    // manager, the detection, the Livox driver, the handler.
    ~LidarSide();
    LidarSide(const LidarSide&) = delete;
    LidarSide& operator=(const LidarSide&) = delete;

    // Start-up: the lidar handler.
    void start();
    // The first record of a lidar frame from the lidar unit.
    void handle_lidar_message(const ::msgcodec::MessageInfo& info);
    // A vehicle lidar_target_state: to the handler, then the driver is made
    // when none exists.
    void handle_lidar_target_state(const ::msgcodec::MessageInfo& info);
    // Right after every heartbeat step: lidar_state, and the recording's
    // records that are due.
    void after_heartbeat();
    // Every turn of the main loop: relaunches the Ouster detection when its
    // manager ended and starts the manager a detection returned.
    void supervise();
    // A vehicle time_sync, for the Livox driver.
    void sync_time(int64_t vehicle_time_us);
    // The program stops: a running recording is completed at once.
    void finish_recording();

    const std::shared_ptr<lidar::LidarHandler>& handler() const { return _lidar_handler; }
    bool has_livox() const { return _livox_lidar != nullptr; }
    bool has_ouster_detector() const { return _ouster_detector != nullptr; }
    bool has_ouster_manager() const { return _ouster_manager != nullptr; }
    // When the next Ouster detection is due, while one waits for its time.
    std::optional<int64_t> next_detection_us() const {
        return _relaunch_detection ? std::optional<int64_t>(_relaunch_not_before_us) : std::nullopt;
    }

private:
    void create_driver();
    void launch_detection();
    // A driver that cannot be made (descriptions that cannot be read, an
    // unknown product, no thread or descriptor for it) is tried again at the
    // vehicle's next lidar_target_state; its lines come once, then at most
    // once a period with the count of those held back.
    template <typename... Args>
    void report_driver_failure(LogLimiter& limiter, spdlog::level::level_enum level,
                               spdlog::format_string_t<Args...> fmt, Args&&... args);

    std::string _registry_directory;
    std::string _data_directory;
    std::shared_ptr<guarantor::Guarantor> _guarantor;
    LidarSettings _settings;
    // Cancels a detection that is still retrying, at shutdown.
    std::atomic<bool> _stop_detection{false};
    bool _relaunch_detection = false;
    // When a detection that could not be launched is tried again.
    int64_t _relaunch_not_before_us = 0;
    // One limiter for each kind of failure.
    LogLimiter _load_failure_log{DRIVER_FAILURE_LOG_PERIOD_US};
    LogLimiter _product_failure_log{DRIVER_FAILURE_LOG_PERIOD_US};
    LogLimiter _start_failure_log{DRIVER_FAILURE_LOG_PERIOD_US};
    LogLimiter _manager_end_log{DRIVER_FAILURE_LOG_PERIOD_US};
    // Whether the running Ouster manager's lidar has been ready; the pause
    // before the detection after a manager that ended before it was.
    bool _ouster_ready = false;
    int64_t _manager_end_pause_us = RELAUNCH_PAUSE_US;
    std::shared_ptr<lidar::LidarHandler> _lidar_handler;
    std::unique_ptr<lidar::LivoxLidar> _livox_lidar;
    std::unique_ptr<ouster_lidar::OusterLidarDetector> _ouster_detector;
    std::unique_ptr<ouster_lidar::OusterLidarManager> _ouster_manager;
};

}  // namespace orvanta::sensorbay_app
