// The peer's message table against the payload sizes its rows were written
// from, and its decoder and encoder on messages with nested and variable
// parts.

#include "orvanta/ornet/test/ground_peer/layouts.h"

#include <gtest/gtest.h>

namespace orvanta::ground_peer {
namespace {

// Checks the message table row by row, then its name lookup, and then the encoder and decoder that
// work from its rows. Expected sizes and wire bytes are written out by hand, so an error made
// alike in encoding and decoding still shows. This helper returns a reference to the table's own
// entry, which lets tests compare addresses to prove that two lookups reach the same row.
const Layout& named(const std::string& name) {
    std::string error;
    const Layout* layout = Layouts::get().find_name(name, error);
    EXPECT_NE(layout, nullptr) << error;
    return *layout;
}

TEST(Layouts, FixedSizesAreThoseOfTheMessages) {
    struct Case {
        const char* name;
        int id;
        size_t size;
    };
    // Sizes count only the fixed part. A variable list adds just its four-byte count:
    // gnss_corr_data is 1 + 4 = 5 bytes without its data, and vehicle_devices_description is three
    // counts, 12 bytes.
    const Case cases[] = {
        {"ornet.vehicle_position", 2, 41},
        {"ornet.vehicle_info", 3, 70},
        {"ornet.vehicle_status", 5, 24},
        {"ornet.telemetry_stats", 7, 10},
        {"ornet.gimbal_camera_status", 10, 23},
        {"ornet.parameter_update", 18, 8},
        {"ornet.mission_data", 31, 20},
        {"ornet.camera_manual_control", 32, 13},
        {"ornet.status_text", 33, 73},
        {"ornet.mission_status", 34, 23},
        {"ornet.system_command", 37, 9},
        {"ornet.mission_start", 49, 14},
        {"ornet.imu_data", 50, 36},
        {"ornet.station_set_charger_management", 13, 2},
        {"ornet.station_gnss_report", 14, 23},
        {"ornet.station_charger_state", 24, 16},
        {"ornet.station_clear_charger_error", 25, 1},
        {"ornet.gnss_corr_data", 39, 5},
        {"ornet.station_battery_info", 40, 103},
        {"ornet.station_seq_exec", 41, 20},
        {"ornet.station_seq_status", 42, 21},
        {"ornet.station_motor_state", 44, 23},
        {"ornet.station_motor_command", 45, 6},
        {"ornet.ack", 46, 1},
        {"ornet.station_keep_charged", 47, 1},
        {"ornet.station_gnss_static", 58, 1},
        {"ornet.meteo_data", 249, 21},
        {"ornet.vehicle_devices_description", 242, 12},
        {"ornet.vehicle_devices_status", 244, 11},
        {"ornet.filesync_request", 247, 23},
        {"ornet.filesync_status", 248, 46},
        {"ornet.camera_set_stream", 254, 24},
        {"ornet.vorlan_status", 255, 3},
        {"vorlan.filesync_request", 0, 23},
        {"vorlan.camera_state", 7, 33},
        {"vorlan.payload_attitude_position", 8, 57},
        {"vorlan.camera_manager_message", 11, 9},
        {"vorlan.lidar_state", 25, 6},
        {"vorlan.lidar_target_state", 29, 13},
        {"vorlan.filesync_storage_status", 57, 28},
        {"firmware_configurator.set_config", 0, 79},
        {"firmware_configurator.device_config", 4, 111},
        {"autopilot.marker", 9, 45},
        {"mission.hover", 1, 31},
        {"mission.pass", 2, 27},
        {"mission.land", 3, 23},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        // Splits at the first dot: "ornet.ack" becomes schema "ornet" and name "ack".
        const size_t dot = name.find('.');
        const Layout* layout = Layouts::get().find_schema(name.substr(0, dot), name.substr(dot + 1));
        ASSERT_NE(layout, nullptr);
        EXPECT_EQ(layout->id, c.id);
        EXPECT_EQ(layout->fixed_size, c.size);
        // Looking the row up again by group and id must lead back to the same entry. Ids repeat
        // between groups, such as 7 for both ornet.telemetry_stats and vorlan.camera_state, so the
        // id alone would not do.
        EXPECT_EQ(Layouts::get().find(layout->group, static_cast<uint8_t>(c.id)), layout);
    }
}

TEST(Layouts, NamesResolveByGroupOrWhenOnlyOneGroupHasThem) {
    std::string error;
    EXPECT_EQ(Layouts::get().find_name("vehicle_position", error), &named("ornet.vehicle_position"));
    EXPECT_EQ(Layouts::get().find_name("shutdown", error), &named("vorlan.shutdown"));
    EXPECT_EQ(Layouts::get().find_name("heartbeat", error), nullptr) << "ornet and vorlan both have one";
    // The error for an ambiguous name lists the full names to choose from.
    EXPECT_NE(error.find("ornet.heartbeat"), std::string::npos) << error;
    EXPECT_EQ(Layouts::get().find_name("ornet.camera_state", error), nullptr) << "an element type has no id";
    EXPECT_EQ(Layouts::get().find_name("no_such_message", error), nullptr);
}

TEST(Layouts, EncodeAndDecodeAgreeOnNestedAndVariableParts) {
    struct Case {
        const char* name;
        Json fields;
        Bytes wire;
    };
    // Numbers are little-endian, and each list or variable text follows directly after its own
    // four-byte count. In the second case one sensor gives 1, 2, 3, then length 1 and 'G'; the
    // empty device list is just four zero bytes; one service gives length 2 and "ab".
    const Case cases[] = {
        {"ornet.vehicle_video_state",
         {{"camera_states", Json::array({{{"camera_type", 2}, {"write_enabled", 1}, {"stabilization_enabled", 0}}})}},
         {1, 0, 0, 0, 2, 1, 0}},
        {"ornet.vehicle_devices_description",
         {{"sensors", Json::array({{{"type", 1}, {"id", 2}, {"priority", 3}, {"name", "G"}}})},
          {"devices", Json::array()},
          {"services", Json::array({{{"name", "ab"}}})}},
         {1, 0, 0, 0, 1, 2, 3, 1, 0, 0, 0, 'G', 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 'a', 'b'}},
        {"ornet.status_text",
         {{"time", 1}, {"severity", 2}, {"text", "hi"}},
         [] {
             Bytes b{1, 0, 0, 0, 0, 0, 0, 0, 2, 'h', 'i'};
             // Eight bytes of time and one of severity leave 64 for the text, which is filled up
             // with zeros; decoding must give back "hi" without them.
             b.resize(73, 0);
             return b;
         }()},
        {"ornet.system_command", {{"param0", -1}, {"param1", 0x01020304}, {"cmd", 3}},
         {0xFF, 0xFF, 0xFF, 0xFF, 4, 3, 2, 1, 3}},
        {"ornet.gnss_corr_data", {{"protocol", 2}, {"data", "0a0b"}}, {2, 2, 0, 0, 0, 0x0A, 0x0B}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Layout& layout = named(c.name);
        Bytes out;
        std::string error;
        ASSERT_TRUE(encode_fields(layout, c.fields, out, error)) << error;
        EXPECT_EQ(out, c.wire);
        std::string fault;
        const Json back = decode_fields(layout, c.wire.data(), c.wire.size(), fault);
        EXPECT_TRUE(fault.empty()) << fault;
        // Compares only the fields that the case set, by name, so their order does not matter.
        for (auto it = c.fields.begin(); it != c.fields.end(); ++it) {
            EXPECT_EQ(back[it.key()], it.value()) << it.key();
        }
    }
}

TEST(Layouts, EncodingRefusesWhatDoesNotFit) {
    struct Case {
        const char* name;
        Json fields;
    };
    // Each value is just outside what its field holds: 256 for one byte, 2147483648 for an int32
    // that ends at 2147483647, a field name that does not exist, five values for four places, 65
    // characters for 64, and an odd number of hex digits.
    const Case cases[] = {
        {"ornet.system_command", {{"cmd", 256}}},
        {"ornet.system_command", {{"param0", 2147483648.0}}},
        {"ornet.system_command", {{"command", 3}}},
        {"ornet.vehicle_manual_control", {{"controls", {1, 2, 3, 4, 5}}}},
        {"ornet.status_text", {{"text", std::string(65, 'x')}}},
        {"ornet.gnss_corr_data", {{"data", "abc"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields.dump());
        // Fresh for each case, so an error text left by an earlier one cannot satisfy the check
        // below.
        Bytes out;
        std::string error;
        EXPECT_FALSE(encode_fields(named(c.name), c.fields, out, error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(Layouts, ACountRunningPastThePayloadIsAFault) {
    const Bytes wire{2, 5, 0, 0, 0, 1, 2};  // five data bytes announced, two present
    std::string fault;
    const Json fields = decode_fields(named("ornet.gnss_corr_data"), wire.data(), wire.size(), fault);
    EXPECT_EQ(fault, "message shorter than its layout");
    // What was read before the fault is kept, while the field that ran out is left out altogether
    // and not filled with the two bytes present.
    EXPECT_EQ(fields["protocol"], 2);
    EXPECT_FALSE(fields.contains("data"));
}

}  // namespace
}  // namespace orvanta::ground_peer
