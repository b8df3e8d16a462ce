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

}  // namespace
}  // namespace orvanta::test
