// The companion host as the program builds and wires it: on the vehicle's
// ORNet bridge and an in-process gate link with the on-board nodes played by
// the test.
#include "orvanta/vorlan/companion_host/vorlan.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/companions/test/companion_bus_peer.h"
#include "support/capture_stdout.h"
#include "orvanta/net_device/net_device_local.h"

namespace orvanta {
namespace {

// The position of each name in the parameter list, -1 when absent.
int position_of(const char* name) {
    // The list is shared by the whole process and may hold parameters from elsewhere, so callers
    // should compare positions with one another rather than expect fixed ones.
    ParameterList& list = *parameter_list();
    for (size_t i = 0; i < list.size(); ++i) {
        // Names are C strings, so the text is compared and not the pointers. The first match wins.
        if (strcmp(list[i]->name, name) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The host sits on end A of the link and the played nodes on end B, both on one hand-driven clock.
// Members are built in the order they are declared, so bridge, link and payload must stay above
// the host that takes them.
class VorlanTest : public ::testing::Test {
protected:
    VorlanTest() : nodes(link.end_b(), now) {
        link.end_a().set_handler(&host.companions_manager);
        host.companions_manager.set_clock([this] { return now; });
    }

    // Moves 10 ms on and carries frames both ways. End A is read before update, so the host sees
    // what the nodes have sent. End B is read again afterwards, so what update sends reaches the
    // nodes in the same turn.
    void turn() {
        now += 10000;
        link.end_a().on_event(net_device::EVENT_READABLE);
        link.end_b().on_event(net_device::EVENT_READABLE);
        host.companions_manager.update(now);
        link.end_b().on_event(net_device::EVENT_READABLE);
    }

    // Starts well above zero, because companions begin with last_seen 0. That lies 100,000,000
    // back here, far beyond their timeout of 2,000,000.
    int64_t now = 100'000'000;
    ORNetBridge bridge{nullptr};
    net_device::LocalP2PLink<32> link{1, 255};
    PayloadAP payload;
    Vorlan host{bridge, link.end_a(), payload};
    test::PeerBus nodes;
};

TEST_F(VorlanTest, ParametersAndHandlersInTheirOrder) {
    const char* const kNames[] = {"CFG_RESET", "CAM_DEF_PITCH", "DBG_THREADS_PROFILER_MS", "DBG_THREADS_PROFILER_MEMORY",
                                  "DBG_PRINT_MEMORY"};
    // Only the run of five is checked, from wherever the first one stands, since other parameters
    // may come before it.
    const int first = position_of(kNames[0]);
    ASSERT_GE(first, 0);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(position_of(kNames[i]), first + i) << kNames[i];
    }
    const auto& handlers = bridge.handlers();
    ASSERT_EQ(handlers.size, 5u);
    // Compares addresses, so the bridge must hold the host's own handler objects and in this
    // order.
    EXPECT_EQ(handlers[0], &host.sync_handler);
    EXPECT_EQ(handlers[1], &host.linux_monitor_handler);
    EXPECT_EQ(handlers[2], &host.camera_manager_handler);
    EXPECT_EQ(handlers[3], &host.devices_status_handler);
    EXPECT_EQ(handlers[4], &host.vorlan_status_handler);
    EXPECT_STREQ(host.camera_control.name, "camera_control");
    EXPECT_STREQ(host.threads_profiler.name, "ThreadsProfiler");
}

TEST_F(VorlanTest, ActivityBitsFollowTheRegistrationOrder) {
    // Building the host does not register the companions; this call does, and its order decides
    // the activity bits.
    host.register_companions();
    std::vector<std::string> names;
    for (const CompanionEntry& e : host.companions_manager.companions()) {
        names.emplace_back(e.companion->get_name());
        EXPECT_EQ(e.timeout, 2000000);
        EXPECT_EQ(e.last_seen, 0);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"LinuxMonitor", "FileSync", "Sensorbay", "MarkerTracker",
                                               "FirmwareConfiguratorCompanion"}));
    Subscription<ServiceActivityTopic> activity{topics::service_activity()};
    msgs::vorlan::service_activity a;
    test::capture_stdout([&] {
        // 50 turns are half a second of silence. Not even a message with all bits clear may be
        // published in that time.
        for (int i = 0; i < 50; ++i) {
            turn();
        }
    });
    EXPECT_FALSE(activity.update(a)) << "no node, no bit";

    (void)nodes.node(50).guarantor.send_data(1, 0x606, 6, msgs::vorlan::heartbeat{1});
    test::capture_stdout([&] { turn(); });
    ASSERT_TRUE(activity.update(a));
    // The bit is the companion's place in the list, counted from zero: Sensorbay is third, so 1 <<
    // 2 = 0x04.
    EXPECT_EQ(a.services, 0x04) << "node 50 is the third companion";
    (void)nodes.node(53).guarantor.send_data(1, 0x606, 6, msgs::vorlan::heartbeat{1});
    test::capture_stdout([&] { turn(); });
    ASSERT_TRUE(activity.update(a));
    // Node 53 belongs to the first companion and adds 0x01. Node 50 was heard one turn ago, well
    // within the timeout, so its 0x04 stays.
    EXPECT_EQ(a.services, 0x05);
}

TEST_F(VorlanTest, CamerasMountedWhereTheyAre) {
    host.mount_cameras();
    // get_camera_frame gives null for an inactive slot, so the gimbal camera is activated before
    // its mounting is read.
    host.camera_controller.set_camera_active(0, 0x0105);
    const kdl::Frame* gimbal = host.camera_controller.get_camera_frame(0);
    ASSERT_NE(gimbal, nullptr);
    EXPECT_EQ(gimbal->position[0], 0.23125f);
    EXPECT_EQ(gimbal->position[2], 0.058f);
    // The rotation has w last, so a 1 here means the gimbal camera is mounted without a turn.
    EXPECT_EQ(gimbal->rotation[3], 1.0f);
    // Camera 2 is not active here, so its mounting is read from the slot itself.
    EXPECT_EQ(host.camera_controller.slot(2).frame.position[0], -0.248f);
    EXPECT_EQ(host.camera_controller.slot(2).frame.position[2], 0.0392f);
}

}  // namespace
}  // namespace orvanta
