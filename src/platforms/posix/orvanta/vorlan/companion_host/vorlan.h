#pragma once

// The vehicle's companion host: everything through which the vehicle serves
// the other computers and services on board and relays them to its ground
// peer. It owns the companion manager on the gate device, the companions,
// the companion-side ORNet handlers, the camera controller and camera
// control task, and the thread profiler. It builds only; the program object
// registers the companions and the manager and starts the tasks.

#include <cstdint>

#include "orvanta/commander/error_detector.h"
#include "orvanta/companions/companions_manager.h"
#include "orvanta/filesync/sync_companion.h"
#include "orvanta/filesync/sync_ornet_handler.h"
#include "orvanta/net_device/net_device.h"
#include "orvanta/node_config/firmware_configurator_companion.h"
#include "orvanta/ornet/ornet_bridge.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/tasks/tasks.h"
#include "orvanta/vorlan/camera/camera_controller.h"
#include "orvanta/vorlan/companions/onboard_companions.h"
#include "orvanta/vorlan/companions/sensorbay_companion.h"
#include "orvanta/vorlan/device_status/device_status_handlers.h"
#include "orvanta/vorlan/ground_commands/ground_command_handlers.h"
#include "orvanta/vorlan/telemetry/telemetry_handlers.h"

namespace orvanta {

// A task that only sleeps: what a profiler of this platform should measure
// is not settled, so it stands as a place for one.
class ThreadsProfiler : public Task<128> {
public:
    static constexpr long TURN_US = 1000000;

    ThreadsProfiler() : Task<128>("ThreadsProfiler") {}
    void run() override;
};

class Vorlan {
public:
    static constexpr const char* ORNET_CONFIG_PATH = "./ornet.txt";

    // The bridge, the gate device and the payload record outlive the host.
    Vorlan(ORNetBridge& bridge, net_device::NetDevice& gate, PayloadAP& payload);
    Vorlan(const Vorlan&) = delete;
    Vorlan& operator=(const Vorlan&) = delete;

    // Gives the companions the manager's guarantor and registers them, each
    // with a 2 s activity time-out, in the order of their activity bits:
    // Linux monitor, file sync, payload manager, marker tracker, node
    // configurator. A full list leaves the later ones out.
    void register_companions();
    // Where the gimbal and landing cameras sit on the vehicle.
    void mount_cameras();

    static constexpr size_t COMPANIONS = 5;

    CompanionsManagerAlloc<8, 24, 128> companions_manager;
    ornet::SyncOrnetHandler sync_handler;
    ornet::LinuxMonitorOrnetHandler linux_monitor_handler;
    ornet::CameraManagerOrnetHandler camera_manager_handler;
    ornet::DevicesStatusOrnetHandler devices_status_handler;
    ornet::VorlanStatusOrnetHandler vorlan_status_handler;
    CameraController camera_controller;
    LinuxMonitorCompanion linux_monitor;
    SyncCompanion sync_companion;
    MarkerTrackerCompanion marker_tracker;
    SensorbayCompanion sensorbay;
    firmware_configurator::FirmwareConfiguratorCompanion configurator;
    // The power boards' errors for the commander's arming check; the program
    // registers it with the commander.
    VorlanErrorDetector error_detector;
    CameraControl camera_control;
    ThreadsProfiler threads_profiler;
    Parameter<int32_t> threads_profiler_ms{"DBG_THREADS_PROFILER_MS", 0};
    Parameter<int32_t> threads_profiler_memory{"DBG_THREADS_PROFILER_MEMORY", 0};
    Parameter<int32_t> print_memory{"DBG_PRINT_MEMORY", 0};
};

}  // namespace orvanta
