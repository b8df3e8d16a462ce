#pragma once

#include "orvanta/att_pos_estimator/att_pos_estimator.h"
#include "orvanta/commander/commander.h"
#include "orvanta/log/logger/logger.h"
#include "orvanta/mixer/actuator.h"
#include "orvanta/mixer/mixer.h"
#include "orvanta/multicopter_control/multicopter_control.h"
#include "orvanta/node_config/firmware_config_handler.h"
#include "orvanta/ornet/ornet_bridge.h"
#include "orvanta/remote_parameters/parameters_handler.h"
#include "orvanta/status_text/status_text.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"
#include "orvanta/vorlan/ground_commands/ground_command_handlers.h"
#include "orvanta/vorlan/runner/runner.h"
#include "orvanta/vorlan/telemetry/telemetry_handlers.h"

namespace orvanta::component_sets {

// The flight logger as a reason not to arm. A vehicle whose logger cannot run
// (its threads could not be made) would fly without a record of the flight
// and without the attitude and position that its lidar points need; on the
// ground it loses nothing by waiting, so it does not arm, and says why once.
// A log that gets no file (a full disk) is an error flag too, for as long as
// the log has none: the flight so far has no record (the logger said so at
// once in a status text).
class LoggerErrorDetector : public ErrorDetector {
public:
    static constexpr uint32_t LOGGER_NOT_RUNNING = 0x20000;
    static constexpr uint32_t LOG_NOT_WRITTEN = 0x40000;

    // `enabled`: whether the program logs at all (a vehicle without a log
    // directory arms as before).
    LoggerErrorDetector(const bool& enabled, const log::Logger& logger) : _enabled(enabled), _logger(logger) {}

    uint32_t check_errors() override {
        if (!_enabled) {
            return 0;
        }
        uint32_t flags = _logger.has_no_file() ? LOG_NOT_WRITTEN : 0;
        if (!_logger.cannot_run()) {
            return flags;
        }
        if (!_said) {
            _said = true;
            status_text(SEVERITY_ERROR, "Flight logger not running: arming refused");
        }
        return flags | LOGGER_NOT_RUNNING;
    }

private:
    const bool& _enabled;
    const log::Logger& _logger;
    bool _said = false;
};

// The vehicle's flight stack and the ORNet side of its autopilot as one
// object, built member by member in a fixed order: the ORNet handlers
// register with the bridge in that order, and every member registers its
// parameters as it is built. It only builds and connects; the program object
// adds devices and handlers to the runner task and starts the tasks.
template <typename Mixer>
class MulticopterApps {
public:
    static constexpr int64_t RUNNER_PERIOD_US = 10000;
    static constexpr long FIRMWARE_CONFIG_HANDLER_PERIOD_US = 2000000;
    static constexpr long LOGGER_PERIOD_US = 1000;

    MulticopterApps() {
        (void)actuator.add_mixer(mixer);
        (void)commander.add_error_detector(logger_error_detector);
    }
    MulticopterApps(const MulticopterApps&) = delete;
    MulticopterApps& operator=(const MulticopterApps&) = delete;

    // The estimator's construction creates ACCEL_REPORT before GYRO_REPORT,
    // the order in which flight logs announce them.
    AttPosEstimatorTask estimator{gyro_group_after_accel(), *topics::accel_report_group()};
    MulticopterControlTask control;
    Commander commander;
    // "ornet_bridge": 32 handlers, 4 devices, the ground as its one peer,
    // 500 ms response time-out.
    ORNetBridge ornet_bridge;
    // First of the handlers: a mission's state goes to the ground before
    // whatever the vehicle published after it (its texts, its status).
    ornet::MissionHandler mission_handler{ornet_bridge};
    ornet::GnssCorrHandler gnss_corr_handler{ornet_bridge};
    ornet::VehiclePositionHandler vehicle_position_handler{ornet_bridge};
    ornet::VehicleInfoHandler vehicle_info_handler{ornet_bridge};
    ornet::VehicleStatusHandler vehicle_status_handler{ornet_bridge};
    ornet::StatusTextHandler status_text_handler{ornet_bridge};
    ornet::ParametersHandler parameters_handler{ornet_bridge};
    ornet::TelemetryStatsHandler telemetry_stats_handler{ornet_bridge};
    ornet::CameraStatusHandler camera_status_handler{ornet_bridge};
    ornet::ControlHandler control_handler{ornet_bridge};
    ornet::IMUDataHandler imu_data_handler{ornet_bridge};
    ornet::EmergencyLandingSpotHandler emergency_landing_spot_handler{ornet_bridge};
    ornet::FirmwareConfigHandler firmware_config_handler{ornet_bridge, FIRMWARE_CONFIG_HANDLER_PERIOD_US};
    RunnerTask runner{"runner", RUNNER_PERIOD_US};
    // Mixes into the simulated rotors' outputs; no actuator driver, the
    // simulated vehicle reads the outputs from their topic.
    Actuator actuator;
    Mixer mixer;
    // Whether the flight logger runs; the program clears it when no usable
    // log directory was given.
    bool logger_enabled = true;
    // The program gives it its log directory and buffer.
    log::Logger logger{"./", LOGGER_PERIOD_US};
    LoggerErrorDetector logger_error_detector{logger_enabled, logger};

private:
    static TopicsGroup<msgs::autopilot::gyro_report, 1, 0>& gyro_group_after_accel() {
        (void)topics::accel_report_group();
        return *topics::gyro_report_group();
    }
};

}  // namespace orvanta::component_sets
