/*
 * Builds the companion host and sets up its fixed parts. The constructor hands the bridge, gate
 * and payload record to the members that use them. Because sensorbay calls into camera_controller
 * while it is being constructed, the controller must be built first, which the order of the
 * class's fields ensures.
 */
#include "orvanta/vorlan/companion_host/vorlan.h"

namespace orvanta {

void ThreadsProfiler::run() {
    while (running) {
        // The flag is looked at once a turn, so a stop can take up to a second to be seen.
        sleep_us(TURN_US);
    }
}

// The camera manager handler's topics are given in braces, which are
// evaluated in their order: CAMERA_SET_STREAM is created, and announced in
// flight logs, before VEHICLE_VIDEO_STATE.
Vorlan::Vorlan(ORNetBridge& bridge, net_device::NetDevice& gate, PayloadAP& payload)
    : companions_manager(gate),
      sync_handler(bridge),
      linux_monitor_handler(bridge),
      camera_manager_handler{bridge, topics::camera_set_stream(), topics::vehicle_video_state()},
      devices_status_handler(bridge, companions_manager),
      vorlan_status_handler(bridge),
      camera_controller(bridge, *topics::camera_set_stream(), *topics::system_command(), *topics::vehicle_video_state()),
      linux_monitor(*topics::network_status(), *topics::system_command()),
      sensorbay(camera_controller, bridge, payload),
      configurator(ORNET_CONFIG_PATH) {}

void Vorlan::register_companions() {
    // The casts give the braced list one element type, without which it would not compile.
    for (Companion* companion : {static_cast<Companion*>(&linux_monitor), static_cast<Companion*>(&sync_companion),
                                 static_cast<Companion*>(&sensorbay), static_cast<Companion*>(&marker_tracker),
                                 static_cast<Companion*>(&configurator)}) {
        (void)companions_manager.add_companion(*companion, COMPANION_TIMEOUT_US);
    }
}

void Vorlan::mount_cameras() {
    // Offsets are in metres in vehicle axes, with z pointing down.
    camera_controller.set_camera_frame(msgs::vorlan::CAMERA_GIMBAL, kdl::Frame{{0.23125f, 0.0f, 0.058f}, {0, 0, 0, 1}});
    camera_controller.set_camera_frame(msgs::vorlan::CAMERA_LANDING,
                                       kdl::Frame{{-0.248f, 0.0f, 0.0392f}, {0, 0, 0, 1}});
}

}  // namespace orvanta
