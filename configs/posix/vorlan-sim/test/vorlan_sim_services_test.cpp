// vorlan-sim's network services as the ground and the on-board nodes see
// them: the ground peer on loopback reads every record from its own layouts
// and plays nodes 49, 50 and 53 of the vehicle's local bus.
#include <algorithm>
#include <csignal>
#include <chrono>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/application/version.h"
#include "orvanta/ornet/test/ground_peer/mission_make.h"
#include "orvanta/ornet/test/ground_peer/node_file.h"
#include "orvanta/ornet/test/ground_peer/order_scenes.h"
#include "orvanta/ornet/test/ground_peer/start_window.h"
#include "support/free_port.h"
#include "support/sweep.h"
#include "orvanta/vorlan/gimbal/test/fake_gimbal.h"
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

    // As wait_for_output, with the peer (and whatever it drives) running.
    // Pumps until `text` shows in the output at or after `from`.
    bool pump_until_output(const std::string& text, int timeout_ms = 30000, size_t from = 0) {
        for (int waited = 0; waited < timeout_ms; waited += 20) {
            if (output().find(text, from) != std::string::npos) {
                return true;
            }
            run_for_ms(20);
        }
        return false;
    }

    // The serial number "SIM-0001" and an ornet.txt under `key` in the run
    // directory, and the ground peer as the ground server of that
    // configuration.
    void store_node_configuration(const ground_peer::Key& key, uint32_t node, uint32_t utm) {
        ground_peer::NodeFile node_file;
        node_file.node = node;
        node_file.key = key;
        node_file.utm = utm;
        node_file.port = peer.port();
        std::string error;
        ASSERT_TRUE(ground_peer::write_node_file(at("ornet.txt"), node_file, error)) << error;
        write("serial.txt", "SERIAL SIM-0001\n");
        peer.settings().key = key;
        peer.settings().self = utm;
        peer.settings().node = node;
    }

    // The records of one message sent to a node of the local bus.
    std::vector<Message> to_node(int node, const std::string& name) const {
        std::vector<Message> out;
        for (const Message& m : all_of(peer, name)) {
            if (field(m, "@node") == node) {
                out.push_back(m);
            }
        }
        return out;
    }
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

    // The estimate: "no value" until it is valid, then the start position
    // 10 m below the geoid, stamped with UTC.
    constexpr int64_t NO_VALUE = INT32_MAX;
    const auto positions = all_of(peer, "vehicle_position");
    const Message& position = positions.back();
    EXPECT_NEAR(field(position, "lat").get<double>(), 251325400, 20);
    EXPECT_NEAR(field(position, "lon").get<double>(), 553851390, 20);
    EXPECT_NEAR(field(position, "alt_el").get<double>(), -10000, 500);
    const double utc_now_us = static_cast<double>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    EXPECT_NEAR(field(position, "time").get<double>(), utc_now_us, 3e6);
    bool valid_seen = false;
    for (const Message& m : positions) {
        const bool valid = field(m, "lat").get<int64_t>() != NO_VALUE;
        EXPECT_FALSE(valid_seen && !valid) << "a valid position is not lost at rest";
        valid_seen = valid_seen || valid;
        if (field(m, "time").get<int64_t>() == NO_VALUE) {
            EXPECT_FALSE(valid) << "no position before the first estimate";
        }
    }

    const Message info = all_of(peer, "vehicle_info").back();
    EXPECT_EQ(field(info, "type"), 197) << "the simulator's vehicle type";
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

    // Without a payload the payload manager gets its clock only.
    EXPECT_EQ(field(status, "payload_ready"), 0);
    EXPECT_NEAR(median_interval_ms(to_node(50, "vorlan.time_sync")), 110, 15);
    for (const char* name : {"vorlan.camera_manager_message", "vorlan.payload_attitude_position",
                             "vorlan.lidar_target_state"}) {
        EXPECT_TRUE(to_node(50, name).empty()) << name;
    }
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
    ASSERT_NO_FATAL_FAILURE(store_node_configuration(key, NODE_ADDRESS, UTM_ADDRESS));
    std::string error;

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

    // Ground commands: 12 {1} becomes a shutdown request to node 53, done
    // once the monitor has answered it; 14 the device description.
    peer.node_answers(53, true);
    ground_peer::Reply reply = peer.request(layout("ornet.system_command"), {{"param0", 1}, {"cmd", 12}}, error);
    ASSERT_TRUE(reply.answered) << error;
    EXPECT_EQ(reply.payload, ground_peer::Bytes{0});
    const auto shutdown = wait("vorlan.shutdown", {{"@node", "==", 53}, {"@type", "==", "request"}});
    ASSERT_TRUE(shutdown);
    EXPECT_EQ(field(*shutdown, "reboot"), 1);
    EXPECT_NE(output().find("Guarantor: send req : seq=0 addr=0x35\n"), std::string::npos) << output();
    reply = peer.request(layout("ornet.system_command"), {{"cmd", 14}}, error);
    ASSERT_TRUE(reply.answered) << error;
    EXPECT_EQ(reply.payload, ground_peer::Bytes{0});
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
    // last one says so (the last one went out up to 0.5 s before the stop).
    peer.node_stop(53);
    const int64_t last_beat = peer.now();
    status = wait("vehicle_devices_status", {{"jetson", "==", 0}});
    ASSERT_TRUE(status);
    EXPECT_GT(status->time_us - last_beat, 1400000);
    EXPECT_LT(status->time_us - last_beat, 4500000);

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

// A node that has a key takes nothing plain and sends nothing in the clear
// from its first instant on. A ground without the key sends plain requests
// from ORNet address 0 every 0.3 ms, from before the program starts until
// well after its first reports: a parameter set and an arm command. None is
// taken or answered, and every packet of the vehicle, its first reports
// included, is sealed from its address to the ground's.
TEST_F(VorlanSimServicesTest, AKeyedNodeTakesNothingPlainAndSealsEveryPacketFromItsFirst) {
    const ground_peer::Key key = ground_peer::random_key();
    ASSERT_NO_FATAL_FAILURE(store_node_configuration(key, NODE_ADDRESS, UTM_ADDRESS));
    const uint16_t gate_port = test::free_udp_port();
    ASSERT_NE(gate_port, 0);
    std::string error;
    const auto set = ground_peer::GroundPeer::parameter_set_payload({"UTC_TIME_FROM_UTM", 0, Json(1)}, error);
    ASSERT_TRUE(set.has_value()) << error;
    const ground_peer::Bytes arm = {1, 0, 0, 0, 42, 0, 0, 0, 3};
    const auto set_id = static_cast<uint8_t>(layout("parameter_update").id);
    const auto command_id = static_cast<uint8_t>(layout("system_command").id);
    ground_peer::DatagramRepeater attacker(
        gate_port,
        [&](uint64_t n) {
            const auto seq = static_cast<uint32_t>(n);
            return n % 2 == 0 ? ground_peer::plain_request_datagram(0, 0, seq, set_id, *set)
                              : ground_peer::plain_request_datagram(0, 0, seq, command_id, arm);
        },
        300);
    ASSERT_TRUE(attacker.ok());
    ASSERT_TRUE(test::wait_until([&] { return attacker.sent() >= 10; }));

    start({}, true, gate_port);
    // The first report of every kind that goes out at start-up.
    for (const char* name : {"vehicle_position", "vehicle_info", "vehicle_status", "status_text", "telemetry_stats"}) {
        ASSERT_TRUE(wait(name)) << name;
    }
    run_for_ms(500);
    attacker.stop();
    run_for_ms(100);

    EXPECT_EQ(ground_peer::unsealed_or_answered(peer, NODE_ADDRESS, UTM_ADDRESS), "") << output();
    EXPECT_EQ(peer.fault_count(), 0) << peer.summary().dump();
    const std::string out = output();
    EXPECT_NE(out.find("ornet_bridge: ERROR dropping plain packet"), std::string::npos) << "never reached it\n" << out;
    EXPECT_EQ(out.find("set: UTC_TIME_FROM_UTM"), std::string::npos) << out;
    EXPECT_EQ(out.find("STATUS: ARMED"), std::string::npos) << out;
    const auto listed = peer.list_parameters(error);
    ASSERT_TRUE(listed.has_value()) << error;
    for (const ground_peer::Parameter& p : *listed) {
        if (p.name == "UTC_TIME_FROM_UTM") {
            EXPECT_EQ(p.value, Json(0));
        }
    }
}

// A mission upload cut short by SIGTERM leaves nothing under the mission's
// name, and after a restart a start of that mission is refused with a line
// naming it while the vehicle stays as it was; what the cut left behind
// goes at the start.
TEST_F(VorlanSimServicesTest, AMissionUploadCutShortIsNeverStarted) {
    std::vector<ground_peer::MissionItem> items(60);
    for (size_t i = 0; i < items.size(); ++i) {
        items[i].north = static_cast<double>(i);
        items[i].up = 10;
    }
    std::string error;
    const auto file = ground_peer::mission_file({25.13254, 55.385139, 0}, items, error);
    ASSERT_TRUE(file.has_value()) << error;
    ASSERT_GT(file->size(), 3 * ground_peer::MISSION_CHUNK_MAX);
    const std::string hash = ground_peer::hash_text(ground_peer::fnv1a_64(*file));
    const auto data_id = static_cast<uint8_t>(layout("mission_data").id);

    start({});
    ASSERT_TRUE(wait("vehicle_status"));
    for (size_t offs = 0; offs < 2 * ground_peer::MISSION_CHUNK_MAX; offs += ground_peer::MISSION_CHUNK_MAX) {
        const ground_peer::Reply reply =
            peer.request_payload(data_id, ground_peer::mission_data_payload(*file, offs, ground_peer::MISSION_CHUNK_MAX));
        ASSERT_TRUE(reply.answered) << output();
        ASSERT_EQ(reply.payload, ground_peer::Bytes{0});
    }
    ASSERT_EQ(end_with(SIGTERM), 128 + SIGTERM);
    std::vector<std::string> left = names();
    ASSERT_EQ(left.size(), 2u) << "program.log and the cut upload's temporary file";
    EXPECT_EQ(left[0].rfind(".misn_" + hash + ".dat.", 0), 0u) << left[0];

    start({});
    ASSERT_TRUE(wait("vehicle_status"));
    const ground_peer::Reply reply = peer.request(
        layout("mission_start"), {{"hash", ground_peer::fnv1a_64(*file)}, {"start_progress", 0}, {"start_item", 0}}, error);
    ASSERT_TRUE(reply.answered) << error << output();
    EXPECT_EQ(reply.payload, ground_peer::Bytes{0xFF});
    EXPECT_TRUE(wait_for_output("mission_storage: ERROR: mission " + hash + " not started: it is not stored whole\n"))
        << output();
    run_for_ms(300);
    EXPECT_EQ(output().find("Mission " + hash), std::string::npos) << output();
    EXPECT_EQ(names(), std::vector<std::string>{"program.log"}) << "the temporary file is gone";
}

// A captured parameter set sent again is refused, at once and after 25
// other requests (past the guarantor's history of 20); fresh sets are still
// taken. The 30 s case runs on an injected clock in the bridge's tests.
TEST_F(VorlanSimServicesTest, ACapturedParameterSetIsNotTakenAgain) {
    ASSERT_NO_FATAL_FAILURE(store_node_configuration(ground_peer::random_key(), NODE_ADDRESS, UTM_ADDRESS));
    start({});
    ASSERT_TRUE(wait_for_output("ornet_bridge: Update config. ADDR = 0x00030007, UTM_ADDR = 0x00010001\n")) << output();

    const ground_peer::ReplayProbe probe = ground_peer::probe_parameter_replay(peer, "SIM_MASS", 1, 8.0, 9.0, 25);
    EXPECT_EQ(probe.refusal_fault(9.0, 25), "");
    EXPECT_NE(output().find("ornet_bridge: ERROR refusing replayed packet from 0x00010001: its nonce was taken before\n"),
              std::string::npos)
        << output();
}

// A parameter set held back on its way and delivered 11 s after a newer set
// was taken, from the ground's address, is refused with a line; the newer
// value stays. Reordering within the window is left to the bridge's tests.
TEST_F(VorlanSimServicesTest, AHeldBackParameterSetIsRefused) {
    ASSERT_NO_FATAL_FAILURE(store_node_configuration(ground_peer::random_key(), NODE_ADDRESS, UTM_ADDRESS));
    start({});
    ASSERT_TRUE(wait_for_output("ornet_bridge: Update config. ADDR = 0x00030007, UTM_ADDR = 0x00010001\n")) << output();

    const ground_peer::HoldBackProbe probe =
        ground_peer::probe_held_back_set(peer, "SIM_MASS", 1, 7.0, 9.0, 11 * 1000000LL);
    EXPECT_EQ(probe.refusal_fault(9.0), "") << output();
    EXPECT_NE(output().find("Guarantor: ERROR refusing held-back request seq="), std::string::npos) << output();
}

// One on the link holds back a copy of the ground's first request, every
// send of a set (the ground saw it fail) and a copy of the newer set after
// it, and sends them 11 s after the newer set: none is carried out (the
// listing is read afresh, the set refused: its run went past its number a
// window before without taking it), the newer value stays, and the
// ground's next requests are answered at once, as they come: the held
// request 0 opens no run the ground is then judged against.
TEST_F(VorlanSimServicesTest, HeldCopiesAndAFailedSetOpenNothingAndShutNoOneOut) {
    ASSERT_NO_FATAL_FAILURE(store_node_configuration(ground_peer::random_key(), NODE_ADDRESS, UTM_ADDRESS));
    start({});
    ASSERT_TRUE(wait_for_output("ornet_bridge: Update config. ADDR = 0x00030007, UTM_ADDR = 0x00010001\n")) << output();

    const ground_peer::FailedSetProbe probe =
        ground_peer::probe_failed_set(peer, "SIM_MASS", 1, 6101.0, 6102.0, 11000000, 8);
    EXPECT_EQ(probe.refusal_fault(6102.0, 8), "") << output();
    EXPECT_LT(probe.slowest_later_us, 3000000) << "a later listing waited for its repeats";
    EXPECT_NE(output().find("Guarantor: ERROR refusing held-back request seq=1 addr=0x10001: request seq="),
              std::string::npos)
        << output();
}

// The ground starts afresh (its numbers from 0) after its run before left
// requests 2 and 40, two sets, to one on the link (the ground saw them
// fail): they are not carried out when they come, and the new run is served
// from its first request (its repeat of the old run's request 1, a listing,
// read afresh), but for its request under number 2, which the vehicle
// cannot tell from the old run's.
TEST_F(VorlanSimServicesTest, HeldRequestsOfTheGroundsRunBeforeAreNotTaken) {
    ASSERT_NO_FATAL_FAILURE(store_node_configuration(ground_peer::random_key(), NODE_ADDRESS, UTM_ADDRESS));
    start({});
    ASSERT_TRUE(wait_for_output("ornet_bridge: Update config. ADDR = 0x00030007, UTM_ADDR = 0x00010001\n")) << output();

    const ground_peer::RestartProbe probe =
        ground_peer::probe_restart(peer, "SIM_MASS", 1, 200.0, 7777.0, 6.0, 40, 11000000, 6);
    EXPECT_EQ(probe.refusal_fault(6.0, 6), "") << output();
    EXPECT_EQ(probe.repeat_answered, 1) << output();
    EXPECT_NE(output().find("Guarantor: ERROR refusing held-back request seq=2 addr=0x10001: request seq="),
              std::string::npos)
        << output();
}

// The vehicle restarts while the ground keeps its numbering, and one on the
// link still holds a set the ground sent before (its number below the
// ground's next): the restarted vehicle cannot judge it and carries it out
// when it comes first, but the ground's next requests are answered at once,
// one at a time and four at a time.
TEST_F(VorlanSimServicesTest, ARestartedVehicleServesTheGroundAfterAHeldRequest) {
    ASSERT_NO_FATAL_FAILURE(store_node_configuration(ground_peer::random_key(), NODE_ADDRESS, UTM_ADDRESS));
    start({});
    ASSERT_TRUE(wait_for_output("ornet_bridge: Update config. ADDR = 0x00030007, UTM_ADDR = 0x00010001\n")) << output();
    std::string error;
    const auto held_set = ground_peer::GroundPeer::parameter_set_payload({"SIM_MASS", 1, 3003.0}, error);
    ASSERT_TRUE(held_set) << error;
    const auto update = static_cast<uint8_t>(layout("ornet.parameter_update").id);
    const auto listing = static_cast<uint8_t>(layout("parameter_request").id);
    const ground_peer::HeldRequest held = peer.request_held(update, *held_set, 1);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(peer.request_payload(listing, peer.listing_payload(0)).answered) << output();
    }
    ASSERT_EQ(end_with(SIGTERM), 128 + SIGTERM);
    start({});
    ASSERT_TRUE(wait_for_output("ornet_bridge: Update config. ADDR = 0x00030007, UTM_ADDR = 0x00010001\n")) << output();

    ASSERT_TRUE(peer.send_packet(held.copies[0]));
    for (int i = 0; i < 5; ++i) {
        const int64_t asked = peer.now();
        EXPECT_TRUE(peer.request_payload(listing, peer.listing_payload(0)).answered) << output();
        EXPECT_LT(peer.now() - asked, 3000000) << "waited for its repeats";
    }
    const std::vector<std::pair<uint8_t, ground_peer::Bytes>> busy(12, {listing, peer.listing_payload(0)});
    const int64_t asked = peer.now();
    for (const ground_peer::Reply& reply : peer.request_in_flight(busy, 4)) {
        EXPECT_TRUE(reply.answered) << output();
        EXPECT_EQ(reply.sends, 1);
    }
    EXPECT_LT(peer.now() - asked, 6000000);
    const auto listed = peer.list_parameters(error);
    ASSERT_TRUE(listed) << error;
    for (const ground_peer::Parameter& p : *listed) {
        if (p.name == "SIM_MASS") {
            EXPECT_EQ(p.value, ground_peer::Json(3003.0)) << "the held set came first and could not be judged";
        }
    }
}

// The ground flies a mission (up and down again) while one on the link holds
// back the first sends of its first request, the mission's chunk, its arm
// command and its mission start; landed, the mission ends and disarms. 11 s
// later the held copies come, in the run's order from its first request,
// then the second copies. None is carried out again: the landed vehicle is
// not armed and flies nothing again. What the arm and the start did no
// longer stands, so their copies are declined; the listing is read afresh
// and the stored chunk answered as stored.
TEST_F(VorlanSimServicesTest, TheLandedVehicleDoesNotFlyItsMissionAgain) {
    ASSERT_NO_FATAL_FAILURE(store_node_configuration(ground_peer::random_key(), NODE_ADDRESS, UTM_ADDRESS));
    std::string error;
    ground_peer::MissionItem land;
    land.type = 3;
    land.speed = 2;
    const auto file = ground_peer::mission_file({25.13254, 55.385139, 0}, {land}, error);
    ASSERT_TRUE(file.has_value()) << error;
    const uint64_t hash = ground_peer::fnv1a_64(*file);
    ground_peer::Bytes command_arm;
    ground_peer::put_u32(command_arm, 1);
    ground_peer::put_u32(command_arm, 42);
    command_arm.push_back(3);
    ground_peer::Bytes start_payload;
    ground_peer::put_u64(start_payload, hash);
    ground_peer::put_u32(start_payload, 0);
    ground_peer::put_u16(start_payload, 0);
    ground_peer::Bytes listing;
    ground_peer::put_u16(listing, 0);
    ground_peer::put_u16(listing, 0xFFFF);

    start({});
    ASSERT_TRUE(wait_for_output("ornet_bridge: Update config. ADDR = 0x00030007, UTM_ADDR = 0x00010001\n")) << output();
    const ground_peer::HeldRequest first =
        peer.request_holding(static_cast<uint8_t>(layout("parameter_request").id), listing, 1);
    ASSERT_TRUE(first.reply.answered);
    ASSERT_EQ(first.seq, 0u);
    ASSERT_LE(file->size(), ground_peer::MISSION_CHUNK_MAX);
    const ground_peer::HeldRequest chunk = peer.request_holding(
        static_cast<uint8_t>(layout("mission_data").id), ground_peer::mission_data_payload(*file, 0, file->size()), 1);
    ASSERT_TRUE(chunk.reply.answered) << output();
    ASSERT_EQ(chunk.reply.payload, ground_peer::Bytes{0}) << output();
    ASSERT_TRUE(wait("vehicle_position", {{"lat", "!=", INT32_MAX}}, 30000000));
    ASSERT_TRUE(wait("vehicle_status", {{"error_flags", "==", 0}}, 10000000));

    const ground_peer::HeldRequest arm =
        peer.request_holding(static_cast<uint8_t>(layout("ornet.system_command").id), command_arm, 2);
    ASSERT_TRUE(arm.reply.answered) << output();
    ASSERT_EQ(arm.reply.payload, ground_peer::Bytes{0}) << output();
    const ground_peer::HeldRequest mission =
        peer.request_holding(static_cast<uint8_t>(layout("mission_start").id), start_payload, 2);
    ASSERT_TRUE(mission.reply.answered) << output();
    ASSERT_EQ(mission.reply.payload, ground_peer::Bytes{0}) << output();
    ASSERT_TRUE(pump_until_output("STATUS: Mission " + ground_peer::hash_text(hash) + ": started\n")) << output();
    ASSERT_TRUE(pump_until_output("STATUS: Landed state: IN AIR\n")) << output();
    // Landed, the mission ends and the vehicle disarms.
    ASSERT_TRUE(pump_until_output("STATUS: Mission " + ground_peer::hash_text(hash) + " finished (landed)\n", 120000))
        << output();
    ASSERT_TRUE(pump_until_output("STATUS: DISARMED\n")) << output();
    const size_t landed = output().size();

    run_for_ms(11000);
    const size_t from = peer.received().size();
    for (const ground_peer::Bytes* packet : {&first.copies[0], &chunk.copies[0], &arm.copies[0], &mission.copies[0],
                                             &arm.copies[1], &mission.copies[1]}) {
        peer.send_packet(*packet);
        run_for_ms(200);
    }
    // Whatever they set going has shown by the answer to a later request.
    ASSERT_TRUE(peer.list_parameters(error)) << error;
    run_for_ms(1000);
    for (const uint32_t seq : {arm.seq, mission.seq}) {
        SCOPED_TRACE(seq);
        const std::vector<ground_peer::Bytes> answers = peer.answers_to(seq, from);
        EXPECT_EQ(answers.size(), 2u);
        for (const ground_peer::Bytes& answer : answers) {
            EXPECT_EQ(answer, ground_peer::Bytes{1}) << "a copy answered as done for what no longer stands";
        }
    }
    for (const ground_peer::Bytes& answer : peer.answers_to(chunk.seq, from)) {
        EXPECT_EQ(answer, ground_peer::Bytes{0});
    }
    const std::string after = output().substr(landed);
    EXPECT_EQ(after.find("STATUS: ARMED"), std::string::npos) << after;
    EXPECT_EQ(after.find("STATUS: Mission " + ground_peer::hash_text(hash) + ": started"), std::string::npos) << after;
    EXPECT_NE(after.find("Guarantor: ERROR refusing copy of request seq=" + std::to_string(arm.seq) +
                         " addr=0x10001: what it did "),
              std::string::npos)
        << after;
}

// An honest ground on a clean link: a set whose answer was lost, copied
// after 40 other answers; a set whose first send was lost, come after 40
// newer requests; a ground that restarts twice with the same start-up.
// Every request is answered with what stands, and carried out unless it is
// a copy of one carried out before.
TEST_F(VorlanSimServicesTest, AnHonestGroundIsServedThroughLostAnswersLateSendsAndRestarts) {
    ASSERT_NO_FATAL_FAILURE(store_node_configuration(ground_peer::random_key(), NODE_ADDRESS, UTM_ADDRESS));
    start({});
    ASSERT_TRUE(wait_for_output("ornet_bridge: Update config. ADDR = 0x00030007, UTM_ADDR = 0x00010001\n")) << output();
    const ground_peer::SceneParameter mass{"SIM_MASS", 1};
    EXPECT_EQ(ground_peer::scene_copy_after_answers(peer, mass), "") << output();
    EXPECT_EQ(ground_peer::scene_late_first_send(peer, mass), "") << output();
    EXPECT_EQ(ground_peer::scene_restarts_with_the_same_start(peer, mass, 12000000), "") << output();
}

// One on the link holds back sends of the ground's runs and lets them
// through later: a set of each of two runs under one number, a set of the
// run before while the restarted ground sets and reads, and a set of a run
// two before. None is carried out where a newer request of the ground's
// decided otherwise, and the ground is served from its first request when
// it starts afresh after the window.
TEST_F(VorlanSimServicesTest, ADelayingAttackersLeftoversAreNotCarriedOut) {
    ASSERT_NO_FATAL_FAILURE(store_node_configuration(ground_peer::random_key(), NODE_ADDRESS, UTM_ADDRESS));
    start({});
    ASSERT_TRUE(wait_for_output("ornet_bridge: Update config. ADDR = 0x00030007, UTM_ADDR = 0x00010001\n")) << output();
    const ground_peer::SceneParameter mass{"SIM_MASS", 1};
    EXPECT_EQ(ground_peer::scene_held_set_of_each_run(peer, mass), "") << output();
    EXPECT_EQ(ground_peer::scene_held_set_of_the_run_before(peer, mass), "") << output();
    EXPECT_EQ(ground_peer::scene_served_after_held_requests(peer, mass), "") << output();
}

// The run before's next set, held as the ground restarts and let through
// while the restart reads, leaves the restart's setting. A copy of the
// ground's first run is known after 8 restarts. Held sends let through
// while the ground asks begin nothing: copies of the restarted ground's #0,
// of the run before's last sets and of the restart's own set of another
// parameter, come after its #40 was answered and change nothing.
TEST_F(VorlanSimServicesTest, HeldSendsAmongRestartsChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(store_node_configuration(ground_peer::random_key(), NODE_ADDRESS, UTM_ADDRESS));
    start({});
    ASSERT_TRUE(wait_for_output("ornet_bridge: Update config. ADDR = 0x00030007, UTM_ADDR = 0x00010001\n")) << output();
    const ground_peer::SceneParameter mass{"SIM_MASS", 1};
    const ground_peer::SceneParameter wind{"SIM_WIND_T", 1};
    // The straggler's first: the held sends leave numbers the runs they
    // held went past, which the vehicle refuses for the runs it keeps.
    EXPECT_EQ(ground_peer::scene_straggler_of_the_run_before(peer, mass), "") << output();
    EXPECT_EQ(ground_peer::scene_copy_across_eight_restarts(peer, mass), "") << output();
    EXPECT_EQ(ground_peer::scene_held_sends_while_the_ground_asks(peer, mass, wind), "") << output();
}

// A ground with 4 requests in flight, each sent up to 6 times 0.5 s apart,
// on a link that loses 15 % each way, repeats 5 % and delays each packet
// by up to 250 ms: a request goes unanswered only where all its sends or
// all their answers were lost (a few in a thousand more for answers the
// loaded machine delays past the ground's last wait).
TEST_F(VorlanSimServicesTest, AnHonestGroundOnALossyLinkIsServed) {
    ASSERT_NO_FATAL_FAILURE(store_node_configuration(ground_peer::random_key(), NODE_ADDRESS, UTM_ADDRESS));
    start({});
    ASSERT_TRUE(wait_for_output("ornet_bridge: Update config. ADDR = 0x00030007, UTM_ADDR = 0x00010001\n")) << output();
    Sweep requests("vorlan-sim ground on a lossy link (requests)", 80, 4000);
    peer.set_link_faults(ground_peer::LinkFaults{0.15, 0.15, 0.05, 250000, requests.seed()});
    const ground_peer::LossyGround run =
        ground_peer::run_lossy_ground(peer, {"SIM_MASS", 1}, requests.cases(), 4);
    peer.set_link_faults(std::nullopt);
    ASSERT_EQ(run.error, "");
    std::printf("%d of %d requests unanswered, %d of them with every send or every answer lost; %d sets declined\n",
                run.unanswered, run.requests, run.all_lost, run.declined);
    EXPECT_LE(run.unanswered - run.all_lost, std::max(1, run.requests / 200)) << "seed " << requests.seed();
}

// A command the vehicle refuses is answered so: a mode that is none, by
// number 4096 or -1, gets 255 (with the commander's "Unhandled mode"); a
// mode it flies gets 0; a command nothing takes gets 255. So with the other
// readers: without a camera payload a photo, video writing or
// stabilisation is declined (1), a camera type the vehicle has not is
// refused; without a gimbal link nothing takes a camera command; the
// heading is noted and the description sent (0). A stream setting for a
// camera that is not there is declined too.
TEST_F(VorlanSimServicesTest, ACommandTheVehicleRefusesIsAnsweredSo) {
    start({});
    ASSERT_TRUE(wait("vehicle_status"));
    struct Case {
        int32_t param0;
        int cmd;
        uint8_t result;
    };
    const Case cases[] = {{4096, 4, 0xFF}, {-1, 4, 0xFF}, {1, 4, 0},    {0, 99, 0xFF}, {0, 5, 1}, {9, 5, 0xFF},
                          {2, 10, 1},      {0, 16, 1},    {3, 8, 0xFF}, {9000, 7, 0},  {0, 14, 0}};
    std::string error;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cmd) + " " + std::to_string(c.param0));
        const ground_peer::Reply reply =
            peer.request(layout("ornet.system_command"), {{"param0", c.param0}, {"cmd", c.cmd}}, error);
        ASSERT_TRUE(reply.answered) << error << output();
        EXPECT_EQ(reply.payload, ground_peer::Bytes{c.result}) << output();
    }
    const ground_peer::Reply setting = peer.request(layout("ornet.camera_set_stream"),
                                                    {{"gate_port", 5600}, {"enabled", 1}, {"camera_type", 2}}, error);
    ASSERT_TRUE(setting.answered) << error << output();
    EXPECT_EQ(setting.payload, ground_peer::Bytes{1}) << output();
    EXPECT_NE(output().find("STATUS: Rejected <UNKNOWN>: Unhandled mode\n"), std::string::npos) << output();
}

// A camera payload: the payload manager learns the vehicle's clock and the
// gimbal camera's wanted state, the ground the payload and the cameras; the
// ground's stream settings and photo commands reach node 50.
TEST_F(VorlanSimServicesTest, CameraPayload) {
    start({"--payload-hw-id", "0x10500"});
    ASSERT_TRUE(wait("vehicle_info", {{"payload_product_id", "==", 0x0105}}));
    ASSERT_TRUE(wait("vehicle_status", {{"payload_ready", "==", 1}}));

    // The gimbal camera's wanted state every half second; the period itself
    // is checked on a fake clock in the controller's tests, since a loaded
    // machine bunches arrivals.
    const size_t before = to_node(50, "vorlan.camera_manager_message").size();
    run_for_ms(2200);
    const auto states = to_node(50, "vorlan.camera_manager_message");
    ASSERT_GE(states.size() - before, 3u);
    const Message& state = states.back();
    EXPECT_EQ(field(state, "@type"), "data");
    EXPECT_EQ(state.payload.size(), 47u);
    EXPECT_EQ(field(state, "camera_product_id"), 0x0105);
    EXPECT_EQ(field(state, "camera_type"), 0);
    EXPECT_EQ(field(state, "message")[0]["name"], "camera_state");

    // The payload manager's clock: monotonic time every 100 ms.
    const auto syncs = to_node(50, "vorlan.time_sync");
    ASSERT_GE(syncs.size(), 5u);
    const double now = static_cast<double>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    EXPECT_NEAR(field(syncs.back(), "time_us").get<double>(), now, 2e6);

    // A stream setting from the ground: acked, and node 50's next wanted
    // state carries the gate; the key is printed nowhere.
    std::string error;
    const Json setting = {{"gate_port", 5600},
                          {"enabled", 1},
                          {"camera_type", 0},
                          {"video_gate_ip", {10, 9, 8, 7}},
                          {"key", {171, 205, 239, 18, 52, 86, 120, 154, 188, 222, 240, 17, 34, 51, 68, 85}}};
    ground_peer::Reply reply = peer.request(layout("ornet.camera_set_stream"), setting, error);
    ASSERT_TRUE(reply.answered) << error;
    EXPECT_EQ(reply.payload, ground_peer::Bytes{0});
    const auto with_gate = wait("vorlan.camera_manager_message", {{"@node", "==", 50},
                                                                  {"message[0].fields.gate_port", "==", 5600}});
    ASSERT_TRUE(with_gate);
    EXPECT_EQ(field(*with_gate, "message[0].fields.stream_enabled"), 1);
    EXPECT_TRUE(wait_for_output("CameraController: Set video gate to 10.9.8.7:5600\n")) << output();
    EXPECT_EQ(output().find("ABCDEF"), std::string::npos);
    EXPECT_EQ(output().find("abcdef"), std::string::npos);

    // A photo of the gimbal camera: a take-photo request to node 50, done
    // once node 50 has acknowledged it.
    peer.node_answers(50, true);
    reply = peer.request(layout("ornet.system_command"), {{"param0", 0}, {"cmd", 5}}, error);
    ASSERT_TRUE(reply.answered) << error;
    EXPECT_EQ(reply.payload, ground_peer::Bytes{0});
    const auto photo = wait("vorlan.camera_manager_message", {{"@node", "==", 50}, {"@type", "==", "request"}});
    ASSERT_TRUE(photo);
    EXPECT_EQ(field(*photo, "message[0].name"), "take_photo");
    EXPECT_EQ(field(*photo, "message[0].fields.photo_id"), 0);

    // Node 50 reports its landing camera: the ground learns of it.
    ASSERT_TRUE(peer.node_send(50, layout("vorlan.camera_manager_message"),
                               {{"camera_product_id", 0x0207},
                                {"camera_type", 2},
                                {"message", {{{"name", "camera_state"}, {"fields", {{"write_enabled", 1}}}}}}},
                               error))
        << error;
    const auto video = wait("vehicle_video_state", {{"camera_states[1].camera_type", "==", 2}});
    ASSERT_TRUE(video);
    EXPECT_EQ(field(*video, "camera_states[0].camera_type"), 0);
    EXPECT_EQ(field(*video, "camera_states[1].write_enabled"), 1);
}

// A lidar payload: its target state every second from the start, and the
// payload ready only once the payload manager says the lidar is.
TEST_F(VorlanSimServicesTest, LidarPayload) {
    start({"--payload-hw-id", "30200"});
    // One at once, then one a second; the period itself is checked on a fake
    // clock in the companion's tests, since a loaded machine bunches arrivals.
    run_for_ms(2300);
    const auto targets = to_node(50, "vorlan.lidar_target_state");
    ASSERT_GE(targets.size(), 2u);
    EXPECT_EQ(field(targets[0], "hardware_id"), 0x30200);
    EXPECT_EQ(field(targets[0], "write_enabled"), 0);
    EXPECT_EQ(field(all_of(peer, "vehicle_status").back(), "payload_ready"), 0);
    EXPECT_EQ(output().find("LiDAR payload is ready"), std::string::npos);

    std::string error;
    ASSERT_TRUE(peer.node_send(50, layout("vorlan.lidar_state"), {{"hardware_id", 0x30200}, {"state", 2}}, error))
        << error;
    EXPECT_TRUE(wait_for_output("Sensorbay: LiDAR payload is ready!\n")) << output();
    ASSERT_TRUE(wait("vehicle_status", {{"payload_ready", "==", 1}}));
    ASSERT_TRUE(wait("vehicle_info", {{"payload_product_id", "==", 0x0302}}));
}

// The lines of the output from `from` on that start with `prefix`.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix, size_t from = 0) {
    std::vector<std::string> out;
    size_t start = from;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        if (line.rfind(prefix, 0) == 0) {
            out.push_back(line);
        }
        start = end + 1;
    }
    return out;
}

// Each line once, where it first stands.
std::vector<std::string> first_of_each(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        if (std::find(out.begin(), out.end(), line) == out.end()) {
            out.push_back(line);
        }
    }
    return out;
}

// A gimbal on its own link: connection, parameters read from it and pushed
// to it, commands, and its place among the vehicle's devices.
//
// The fake gimbal sends its status from this test's thread, so a loaded
// machine that holds this thread off for half a second makes it silent, and
// the vehicle rightly counts the link lost: a step that needs the link
// waits for it, and one that a loss undid is done again.
TEST_F(VorlanSimServicesTest, GimbalLink) {
    gimbal_test::FakeGimbal gimbal;
    peer.set_idle([&] { gimbal.tick(); });
    start({"--gimbal-port", "udp://127.0.0.1:0:127.0.0.1:" + std::to_string(gimbal.port())});
    const auto lost_since = [&](size_t from) {
        return output().find("gimbal: disconnected\n", from) != std::string::npos;
    };
    // Pumps until the link's last change in the output is a connection.
    const auto wait_connected = [&] {
        for (int waited = 0; waited < 30000; waited += 20) {
            const std::string text = output();
            const size_t connected = text.rfind("gimbal: connected\n");
            if (connected != std::string::npos && text.find("gimbal: disconnected\n", connected) == std::string::npos) {
                return true;
            }
            run_for_ms(20);
        }
        return false;
    };

    // Connected at the first status, then the 21 values one at a time.
    std::string error;
    ASSERT_TRUE(pump_until_output("parameters: set: GBL_CTL_LPF = 60.000000\n")) << output();
    run_for_ms(500);
    std::string out = output();
    const size_t connected = out.find("gimbal: connected\n");
    ASSERT_NE(connected, std::string::npos) << out;
    // A request the gimbal has not answered within 100 ms is repeated, which
    // a loaded machine can cause: the names count, in their order.
    const std::vector<std::string> requests = first_of_each(lines_with(out, "gimbal: request param ", connected));
    ASSERT_EQ(requests.size(), 21u) << out;
    EXPECT_EQ(requests.front(), "gimbal: request param GBL_PWR_MAX");
    EXPECT_EQ(requests.back(), "gimbal: request param GBL_CTL_LPF");
    EXPECT_GE(gimbal.of(gimbal_test::PARAMETER_REQUEST).size(), 21u) << "each answer brings the next request";
    const auto listed = peer.list_parameters(error);
    ASSERT_TRUE(listed) << error;
    for (const ground_peer::Parameter& p : *listed) {
        if (p.name == "GBL_PWR_MAX") {
            EXPECT_NEAR(p.value.get<double>(), 0.65, 1e-6) << "the gimbal's value";
        }
        if (p.name == "GBL_PWM_FREQ") {
            EXPECT_EQ(p.value.get<int>(), 20000);
        }
    }

    // A camera command goes to the connected gimbal and is done; a photo
    // command is not the gimbal's (and without a camera payload, declined).
    // A camera command the link's loss declined is not sent, and is asked
    // again.
    for (const auto& [cmd, result] : {std::pair<int, uint8_t>{5, 1}, {8, 0}}) {
        for (int attempt = 0;; ++attempt) {
            ASSERT_TRUE(wait_connected()) << output();
            const size_t asked = output().size();
            const ground_peer::Reply reply =
                peer.request(layout("ornet.system_command"), {{"param0", 3}, {"param1", 1000}, {"cmd", cmd}}, error);
            ASSERT_TRUE(reply.answered) << error;
            if (reply.payload != ground_peer::Bytes{result} && lost_since(asked) && attempt < 20) {
                continue;
            }
            EXPECT_EQ(reply.payload, ground_peer::Bytes{result}) << cmd;
            break;
        }
    }
    for (int waited = 0; waited < 30000 && gimbal.of(gimbal_test::CAMERA_COMMAND).empty(); waited += 10) {
        run_for_ms(10);
    }
    ASSERT_EQ(gimbal.of(gimbal_test::CAMERA_COMMAND).size(), 1u) << output();
    EXPECT_EQ(gimbal.of(gimbal_test::CAMERA_COMMAND)[0].payload, (gimbal_test::Bytes{0xE8, 0x03, 0, 0, 3}));

    // The gimbal is the third device, online while its status comes.
    ASSERT_TRUE(wait("vehicle_devices_status", {{"devices_online", "==", 0x07}}));
    const ground_peer::Reply describe = peer.request(layout("ornet.system_command"), {{"cmd", 14}}, error);
    ASSERT_TRUE(describe.answered) << error;
    const auto description = wait("vehicle_devices_description");
    ASSERT_TRUE(description);
    EXPECT_EQ(field(*description, "devices[2].name"), "Camera");

    // A value set from the ground goes to the gimbal, again every 100 ms
    // until it echoes. A new connection makes the gimbal's own value the
    // vehicle's again: a loss before the second push is followed by the set
    // once more.
    gimbal.echo_values = false;
    for (int attempt = 0;; ++attempt) {
        ASSERT_TRUE(wait_connected()) << output();
        const size_t set_from = output().size();
        gimbal.received.clear();
        ASSERT_EQ(peer.set_parameter({"GBL_GAIN_P", 1, 15.5}, error), std::optional<uint8_t>(0)) << error;
        // Within 200 ms on an idle machine; the bound is one for a value
        // that never goes, and leaves the pace to a loaded machine.
        for (int waited = 0; waited < 30000 && gimbal.of(gimbal_test::PARAMETER_VALUE).size() < 2 &&
                             !(lost_since(set_from) && attempt < 20);
             waited += 5) {
            run_for_ms(5);
        }
        if (gimbal.of(gimbal_test::PARAMETER_VALUE).size() < 2 && lost_since(set_from) && attempt < 20) {
            continue;
        }
        break;
    }
    const auto pushed = gimbal.of(gimbal_test::PARAMETER_VALUE);
    ASSERT_GE(pushed.size(), 2u) << "the value reaches the gimbal, and again until it echoes" << output();
    gimbal_test::Bytes value;
    gimbal_test::put_f32(value, 15.5f);
    for (const auto& push : pushed) {
        EXPECT_EQ(push.payload, gimbal_test::parameter_value(1, "GBL_GAIN_P", value));
    }
    // Once the echo is in, the vehicle sends the value no more.
    const size_t echo_from = output().size();
    gimbal.echo_values = true;
    ASSERT_TRUE(pump_until_output("gimbal: parameter_value: GBL_GAIN_P\n", 30000, echo_from)) << output();
    const size_t echoed = output().find("gimbal: parameter_value: GBL_GAIN_P\n", echo_from);
    run_for_ms(500);
    EXPECT_EQ(output().find("gimbal: send param GBL_GAIN_P\n", echoed), std::string::npos) << "echoed: no more";

    // Silent until the link counts it lost (0.5 s without a status), then
    // back: disconnected, connected and re-read. A loss this thread's
    // hold-off made is followed by one connection too, and the link ends
    // connected.
    const auto link_changes = [&](size_t from) {
        std::vector<std::string> changes;
        for (const std::string& line : lines_with(out, "gimbal: ", from)) {
            if (line == "gimbal: connected" || line == "gimbal: disconnected") {
                changes.push_back(line);
            }
        }
        return changes;
    };
    const auto connected_now = [&](size_t from) {
        const std::vector<std::string> changes = link_changes(from);
        return !changes.empty() && changes.back() == "gimbal: connected";
    };
    for (int waited = 0; waited < 30000; waited += 20) {
        out = output();
        if (connected_now(0)) {
            break;
        }
        run_for_ms(20);
    }
    ASSERT_TRUE(connected_now(0)) << out;
    // From the connection seen: a loss that came since (this thread held
    // off) is the silence's too.
    const size_t before = out.rfind("gimbal: connected\n") + std::string("gimbal: connected\n").size();
    gimbal.silent = true;
    ASSERT_TRUE(pump_until_output("gimbal: disconnected\n", 30000, before)) << output().substr(before);
    gimbal.silent = false;
    // The names requested since the last connection.
    const auto re_read = [&] {
        const size_t last = out.rfind("gimbal: connected\n");
        return first_of_each(lines_with(out, "gimbal: request param ", last == std::string::npos ? out.size() : last));
    };
    for (int waited = 0; waited < 30000; waited += 20) {
        out = output();
        if (connected_now(before) && re_read().size() == requests.size()) {
            break;
        }
        run_for_ms(20);
    }
    const std::vector<std::string> changes = link_changes(before);
    ASSERT_GE(changes.size(), 2u) << out.substr(before);
    for (size_t i = 0; i < changes.size(); ++i) {
        EXPECT_EQ(changes[i], i % 2 == 0 ? "gimbal: disconnected" : "gimbal: connected") << i << out.substr(before);
    }
    EXPECT_EQ(changes.back(), "gimbal: connected") << out.substr(before);
    EXPECT_EQ(re_read(), requests) << out.substr(before);

    // The internal camera shows, then goes.
    gimbal.flags = 0x20;
    ASSERT_TRUE(pump_until_output("gimbal: Internal Camera connected\n")) << output();
    gimbal.flags = 0x00;
    ASSERT_TRUE(pump_until_output("gimbal: Internal Camera disconnected\n")) << output();
}

}  // namespace
}  // namespace orvanta::test
