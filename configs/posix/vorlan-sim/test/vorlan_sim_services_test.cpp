// vorlan-sim's network services as the ground and the on-board nodes see
// them: the ground peer on loopback reads every record from its own layouts
// and plays nodes 49, 50 and 53 of the vehicle's local bus.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/application/version.h"
#include "orvanta/ornet/test/ground_peer/node_file.h"
#include "vorlan_sim_fixture.h"

namespace orvanta::test {
namespace {

using ground_peer::Condition;
using ground_peer::Json;
using ground_peer::Layout;
using ground_peer::Layouts;
using ground_peer::Match;
using ground_peer::Message;

const Layout& layout(const std::string& name) {
    std::string error;
    const Layout* l = Layouts::get().find_name(name, error);
    EXPECT_NE(l, nullptr) << error;
    return *l;
}

// The records of one message the program sent so far, in arrival order.
std::vector<Message> all_of(const ground_peer::GroundPeer& peer, const std::string& name) {
    const Layout& l = layout(name);
    std::vector<Message> out;
    for (const Message& m : peer.received()) {
        if (m.layout == &l) {
            out.push_back(m);
        }
    }
    return out;
}

// The median time between consecutive records, in milliseconds.
double median_interval_ms(const std::vector<Message>& records) {
    std::vector<double> gaps;
    for (size_t i = 1; i < records.size(); ++i) {
        gaps.push_back(static_cast<double>(records[i].time_us - records[i - 1].time_us) / 1000.0);
    }
    if (gaps.empty()) {
        return 0;
    }
    std::sort(gaps.begin(), gaps.end());
    return gaps[gaps.size() / 2];
}

Json field(const Message& m, const std::string& path) { return m.value(path).value_or(Json()); }

class VorlanSimServicesTest : public VorlanSimTest {
protected:
    // Waits for the first record of `name` that meets the conditions.
    std::optional<Message> wait(const std::string& name, std::vector<Condition> conditions = {},
                                int64_t timeout_us = 5000000) {
        std::string why;
        auto m = peer.wait_for(Match{&layout(name), std::move(conditions)}, timeout_us, &why);
        EXPECT_TRUE(m.has_value()) << name << ": " << why << "\n" << output();
        return m;
    }

    void run_for_ms(int ms) { peer.pump(static_cast<int64_t>(ms) * 1000); }
};

// One program run of a few seconds serves every check of the reports the
// vehicle sends by itself.
TEST_F(VorlanSimServicesTest, ReportsToTheGroundAtTheirPeriods) {
    start({});
    ASSERT_TRUE(wait("vehicle_status"));
    run_for_ms(4200);

    struct Period {
        const char* name;
        double ms;
    };
    const Period kPeriods[] = {
        {"vehicle_position", 100}, {"vehicle_info", 2000},         {"vehicle_status", 500},
        {"telemetry_stats", 1000}, {"gimbal_camera_status", 200},  {"vorlan_status", 1000},
        {"vehicle_devices_status", 1000},
    };
    for (const Period& p : kPeriods) {
        SCOPED_TRACE(p.name);
        const auto records = all_of(peer, p.name);
        ASSERT_GE(records.size(), 2u);
        EXPECT_NEAR(median_interval_ms(records), p.ms, p.ms * 0.15 + 5);
        for (const Message& m : records) {
            EXPECT_FALSE(m.encrypted);
            EXPECT_EQ(m.src, 0u) << "an unconfigured node talks at address 0";
        }
    }
    EXPECT_TRUE(all_of(peer, "imu_data").empty()) << "off by default";

    const Message info = all_of(peer, "vehicle_info").back();
    EXPECT_EQ(field(info, "fw_version"), std::string(version::SOFTWARE).substr(0, 31));
    EXPECT_EQ(field(info, "payload_product_id"), 0);
    EXPECT_EQ(field(info, "payload_hardware_version"), 0);

    const Message status = all_of(peer, "vehicle_status").back();
    const struct {
        const char* field;
        int value;
    } kStatus[] = {
        {"bat_v", 25200},     {"bat_v_min", 4200},     {"bat_rem", 22000},   {"bat_level", 100}, {"gnss_fix", 4},
        {"gnss_sats", 10},    {"gnss_pos_acc", 2000},  {"gnss_corr_age", 255}, {"throttle", 0},
    };
    for (const auto& s : kStatus) {
        EXPECT_EQ(field(status, s.field), s.value) << s.field;
    }

    const Message power = all_of(peer, "vorlan_status").back();
    EXPECT_EQ(field(power, "power_connected"), 24);
    EXPECT_EQ(field(power, "battery_locked"), 1);
    EXPECT_EQ(field(power, "door_switch_counter"), 0);

    const Message devices = all_of(peer, "vehicle_devices_status").back();
    EXPECT_EQ(field(devices, "sensors_online"), 0x3F);
    EXPECT_EQ(field(devices, "devices_online"), 0x03);
    EXPECT_EQ(field(devices, "jetson"), 0);
    EXPECT_EQ(field(devices, "sensors_info").size(), 6u);

    const Message gimbal = all_of(peer, "gimbal_camera_status").back();
    EXPECT_EQ(field(gimbal, "zoom"), 100) << "the simulated gimbal holds the camera control's set-point";
}

constexpr uint32_t NODE_ADDRESS = 0x00030007;
constexpr uint32_t UTM_ADDRESS = 0x00010001;

std::string hex_of(const ground_peer::Key& key, bool upper) {
    std::string out;
    char digits[3];
    for (uint8_t b : key) {
        snprintf(digits, sizeof(digits), upper ? "%02X" : "%02x", b);
        out += digits;
    }
    return out;
}

// Three interfaces of two 4-byte addresses each, no specific data.
Json network_report() {
    Json interfaces = Json::array();
    for (int i = 0; i < 3; ++i) {
        interfaces.push_back({{"type", i},
                              {"link", 1},
                              {"exists", 1},
                              {"addresses", Json::array({{{"addr", {10, 0, 0, i}}}, {{"addr", {192, 168, 1, i}}}})},
                              {"specific_data", Json::array()}});
    }
    return {{"interfaces", interfaces}};
}

// A node with its serial number and ORNet configuration: everything on ORNet
// is sealed under the node's key, and the on-board nodes 49, 50 and 53 are
// served on the local bus. One program run serves every check.
TEST_F(VorlanSimServicesTest, ConfiguredNodeAndItsOnBoardNodes) {
    const ground_peer::Key key = ground_peer::random_key();
    ground_peer::NodeFile node_file;
    node_file.node = NODE_ADDRESS;
    node_file.key = key;
    node_file.utm = UTM_ADDRESS;
    node_file.port = peer.port();
    std::string error;
    ASSERT_TRUE(ground_peer::write_node_file(at("ornet.txt"), node_file, error)) << error;
    write("serial.txt", "SERIAL SIM-0001\n");
    peer.settings().key = key;
    peer.settings().self = UTM_ADDRESS;
    peer.settings().node = NODE_ADDRESS;

    start({});
    ASSERT_TRUE(wait_for_output("Load serial: SIM-0001\n")) << output();
    ASSERT_TRUE(wait_for_output("FirmwareConfiguratorCompanion: Loaded config. Device configured\n")) << output();
    ASSERT_TRUE(wait_for_output("ornet_bridge: Update config. ADDR = 0x00030007, UTM_ADDR = 0x00010001\n")) << output();

    // Nodes 50 and 53 beat; only node 53's heartbeats make the on-board
    // computer alive.
    ASSERT_TRUE(peer.node_every(50, layout("vorlan.heartbeat"), {{"time", 1}}, 500000, error)) << error;
    run_for_ms(1500);
    auto status = wait("vehicle_devices_status", {{"services_online", "&", 0x04}});
    ASSERT_TRUE(status);
    EXPECT_EQ(field(*status, "jetson"), 0);
    ASSERT_TRUE(peer.node_every(53, layout("vorlan.heartbeat"), {{"time", 1}}, 500000, error)) << error;
    status = wait("vehicle_devices_status", {{"jetson", "==", 1}});
    ASSERT_TRUE(status);
    EXPECT_EQ(field(*status, "services_online").get<int>() & 0x05, 0x05);

    // The Linux monitor's network report reaches the ground once.
    ASSERT_TRUE(peer.node_send(53, layout("vorlan.network_status"), network_report(), error)) << error;
    const auto report = wait("ornet.network_status");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->payload.size(), 85u);

    // A marker of 45 bytes from the tracker; one of 44 does nothing.
    ASSERT_TRUE(peer.node_send(49, layout("autopilot.marker"),
                               {{"delay", 12}, {"pos", {1.5, -2.0, 3.25}}, {"q", {1, 0, 0, 0}}}, error))
        << error;
    EXPECT_TRUE(wait_for_output("marker: delay=12 pos={1.500000 -2.000000 3.250000}\n")) << output();

    // Ground commands: 12 {1} becomes a shutdown request to node 53, 14 the
    // device description.
    ground_peer::Reply reply = peer.request(layout("ornet.system_command"), {{"param0", 1}, {"cmd", 12}}, error);
    EXPECT_TRUE(reply.answered) << error;
    const auto shutdown = wait("vorlan.shutdown", {{"@node", "==", 53}, {"@type", "==", "request"}});
    ASSERT_TRUE(shutdown);
    EXPECT_EQ(field(*shutdown, "reboot"), 1);
    EXPECT_NE(output().find("Guarantor: send req : seq=0 addr=0x35\n"), std::string::npos) << output();
    reply = peer.request(layout("ornet.system_command"), {{"cmd", 14}}, error);
    EXPECT_TRUE(reply.answered) << error;
    const auto description = wait("vehicle_devices_description");
    ASSERT_TRUE(description);
    std::vector<std::string> sensors, devices, services;
    for (const Json& s : field(*description, "sensors")) {
        sensors.push_back(s["name"].get<std::string>() + "/" + std::to_string(s["type"].get<int>()));
    }
    for (const Json& d : field(*description, "devices")) {
        devices.push_back(d["name"]);
    }
    for (const Json& d : field(*description, "services")) {
        services.push_back(d["name"]);
    }
    EXPECT_EQ(sensors, (std::vector<std::string>{"GYRO_SIM/1", "ACCEL_SIM/2", "MAG_SIM/3", "BARO_SIM/4", "GNSS_SIM/7",
                                                  "RANGE_SIM/6"}));
    EXPECT_EQ(devices, (std::vector<std::string>{"PowMan1_sim", "PowMan2_sim"}));
    EXPECT_EQ(services, (std::vector<std::string>{"LinuxMonitor", "FileSync", "Sensorbay", "MarkerTracker",
                                                   "FirmwareConfiguratorCompanion"}));

    // Node 53's heartbeats stop: the first status more than 2 s after the
    // last one says so.
    peer.node_stop(53);
    const int64_t last_beat = peer.now();
    status = wait("vehicle_devices_status", {{"jetson", "==", 0}});
    ASSERT_TRUE(status);
    EXPECT_GT(status->time_us - last_beat, 1900000);
    EXPECT_LT(status->time_us - last_beat, 3700000);

    // A plain packet from the ground is dropped once the node is configured.
    ASSERT_TRUE(peer.send_packet(ground_peer::peer_plain(UTM_ADDRESS, NODE_ADDRESS, 5,
                                                         ground_peer::record(0, 0, 1, ground_peer::Bytes(8, 0)))));
    EXPECT_TRUE(wait_for_output("ornet_bridge: ERROR dropping plain packet from 0x00010001: encryption is on\n"))
        << output();

    // Node 53's clock in UTC every second.
    const auto syncs = all_of(peer, "vorlan.time_sync");
    std::vector<Message> to_monitor;
    for (const Message& m : syncs) {
        if (field(m, "@node") == 53) {
            to_monitor.push_back(m);
        }
    }
    ASSERT_GE(to_monitor.size(), 3u);
    EXPECT_NEAR(median_interval_ms(to_monitor), 1000, 60);
    const Message& last_sync = to_monitor.back();
    const double utc_now = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count());
    EXPECT_NEAR(field(last_sync, "time_us").get<double>(), utc_now, 10e6);
    EXPECT_EQ(field(to_monitor[1], "@seq").get<uint32_t>(), field(to_monitor[0], "@seq").get<uint32_t>() + 1);

    // After the configuration every ORNet packet is sealed, from the node's
    // address; the key is printed nowhere.
    bool configured = false;
    for (const Message& m : peer.received()) {
        if (m.udp_protocol != ground_peer::FRAME_ORNET) {
            continue;
        }
        configured = configured || m.encrypted;
        if (configured) {
            EXPECT_TRUE(m.encrypted) << m.name();
            EXPECT_EQ(m.src, NODE_ADDRESS) << m.name();
        }
    }
    EXPECT_TRUE(configured);
    EXPECT_EQ(peer.fault_count(), 0) << peer.summary().dump();
    const std::string out = output();
    EXPECT_EQ(out.find(hex_of(key, true)), std::string::npos);
    EXPECT_EQ(out.find(hex_of(key, false)), std::string::npos);
}

}  // namespace
}  // namespace orvanta::test
