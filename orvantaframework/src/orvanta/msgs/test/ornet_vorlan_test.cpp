/*
 * Checks the ornet and vorlan message groups against hand-written tables, offsets and byte
 * strings, and checks how the two relate. The id tables fix which message owns which id and its
 * smallest payload size. The layout tests serialise one filled message and read it back at literal
 * offsets, where integers are little-endian and each list or string starts with a four-byte count.
 * Further tests join records into a buffer and walk them by id, compare messages that share a name
 * across the groups, and confirm that zeroing secrets leaves the other fields readable.
 */
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/msgcodec/test/schema_interpreter.h"
#include "orvanta/msgcodec/test/wire_bytes.h"
#include "orvanta/msgs/autopilot.h"
#include "orvanta/msgs/ornet.h"
#include "orvanta/msgs/vorlan.h"

namespace {

namespace ornet = orvanta::msgs::ornet;
namespace vorlan = orvanta::msgs::vorlan;
namespace ap = orvanta::msgs::autopilot;

using msgcodec_testing::append_record;
using msgcodec_testing::payload_of;
using msgcodec_testing::read_at;

// One message with an id: its name and its payload size with every
// variable-length field empty.
struct IdCase {
    // Ids are unique only within a group: 1 is heartbeat in ornet and filesync_status in vorlan.
    uint8_t id;
    const char* name;
    size_t size;
    // The opposite of is_fixed in the message type: true when the payload holds a list or string,
    // so that size is only its minimum.
    bool variable;
};

// Compares a group with its table in both directions. The number of types with an id must equal
// the number of rows, and each row must be found by id, so with distinct ids in the rows neither
// side can hold an extra entry. Both arrays are taken by reference to let the compiler deduce
// their lengths. A missing id ends this helper at that row, but the calling test goes on.
template <size_t N, size_t M>
void check_id_table(const msgcodec::MessageType (&types)[N], const IdCase (&cases)[M]) {
    std::set<std::string> names;
    size_t with_id = 0;
    for (const auto& t : types) {
        SCOPED_TRACE(t.metadata->name);
        EXPECT_TRUE(names.insert(t.metadata->name).second) << "names are unique in a group";
        // The size stored in the type list is compared with one worked out separately from the
        // schema text.
        EXPECT_EQ(t.fixed_size, msgcodec_testing::fixed_size(*t.metadata));
        // Types without an id carry a negative one, so id 0 still counts.
        with_id += t.id >= 0 ? 1 : 0;
    }
    EXPECT_EQ(with_id, M) << "every message with an id is in the table below";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const msgcodec::MessageType* t = msgcodec::find_by_id(types, c.id);
        ASSERT_NE(t, nullptr) << int{c.id};
        EXPECT_STREQ(t->metadata->name, c.name);
        EXPECT_EQ(t->fixed_size, c.size);
        EXPECT_EQ(t->is_fixed, !c.variable);
    }
}

// A row marked true counts four bytes for each empty list or string. The 12 bytes of
// vehicle_devices_description are just its three counts, and filesync_request is 11 bytes of plain
// fields plus three counts, 23. Adding a message with an id to the group needs a new row here.
const IdCase kOrnetIds[] = {
    {1, "heartbeat", 8, false},
    {2, "vehicle_position", 41, false},
    {3, "vehicle_info", 70, false},
    {5, "vehicle_status", 24, false},
    {7, "telemetry_stats", 10, false},
    {10, "gimbal_camera_status", 23, false},
    {11, "vehicle_manual_control", 8, false},
    {13, "station_set_charger_management", 2, false},
    {14, "station_gnss_report", 23, false},
    {16, "parameter_request", 4, false},
    {18, "parameter_update", 8, true},
    {19, "parameter_ack", 1, false},
    {22, "emergency_landing_spot_list", 4, true},
    {24, "station_charger_state", 16, false},
    {25, "station_clear_charger_error", 1, false},
    {31, "mission_data", 20, true},
    {32, "camera_manual_control", 13, false},
    {33, "status_text", 73, false},
    {34, "mission_status", 23, false},
    {35, "mission_data_ack", 1, false},
    {36, "gnss_corr_subscribe", 1, false},
    {37, "system_command", 9, false},
    {38, "system_command_result", 1, false},
    {39, "gnss_corr_data", 5, true},
    {40, "station_battery_info", 103, false},
    {41, "station_seq_exec", 20, false},
    {42, "station_seq_status", 21, false},
    {44, "station_motor_state", 23, false},
    {45, "station_motor_command", 6, false},
    {46, "ack", 1, false},
    {47, "station_keep_charged", 1, false},
    {49, "mission_start", 14, false},
    {50, "imu_data", 36, false},
    {58, "station_gnss_static", 1, false},
    {242, "vehicle_devices_description", 12, true},
    {244, "vehicle_devices_status", 11, true},
    {246, "filesync_storage_status", 28, true},
    {247, "filesync_request", 23, true},
    {248, "filesync_status", 46, true},
    {249, "meteo_data", 21, false},
    {252, "network_status", 4, true},
    {253, "vehicle_video_state", 4, true},
    {254, "camera_set_stream", 24, false},
    {255, "vorlan_status", 3, false},
};

// Names shared with the table above usually have another id here, such as heartbeat with 6 instead
// of 1. A row must not be copied across unchecked.
const IdCase kVorlanIds[] = {
    {0, "filesync_request", 23, true},
    {1, "filesync_status", 46, true},
    {2, "take_photo", 12, false},
    {3, "ack", 1, false},
    {4, "blink_at", 8, false},
    {5, "network_status", 4, true},
    {6, "heartbeat", 8, false},
    {7, "camera_state", 33, false},
    {8, "payload_attitude_position", 57, false},
    {9, "time_sync", 8, false},
    {11, "camera_manager_message", 9, true},
    {13, "time_offset", 8, false},
    {18, "shutdown", 1, false},
    {25, "lidar_state", 6, false},
    {29, "lidar_target_state", 13, false},
    {57, "filesync_storage_status", 28, true},
};

TEST(Ornet, EveryTypeRoundTrips) {
    msgcodec_testing::check_round_trips(ornet::all_messages{}, 23);
}

TEST(Vorlan, EveryTypeRoundTrips) {
    msgcodec_testing::check_round_trips(vorlan::all_messages{}, 29);
}

TEST(Ornet, GroupListsItsMessagesIdsAndSizes) {
    EXPECT_STREQ(ornet::GROUP_NAME, "ornet");
    EXPECT_EQ(ornet::MESSAGE_COUNT, 58u);
    check_id_table(ornet::MESSAGE_TYPES, kOrnetIds);

    // The ids are sparse: the gaps of the high range belong to no message.
    for (const uint8_t unused : std::initializer_list<uint8_t>{0, 4, 243, 245, 250, 251}) {
        // 0 and 4 probe the low range as well: 0 lies below the first id and 4 between 3 and 5.
        EXPECT_EQ(msgcodec::find_by_id(ornet::MESSAGE_TYPES, unused), nullptr) << int{unused};
    }
    static_assert(ornet::vorlan_status::ID == 255 && ornet::camera_set_stream::ID == 254);
    // The name camera_state has an id only in the vorlan group, where it is 7.
    static_assert(!ornet::camera_state::HAS_ID && !ornet::parameter_value::HAS_ID);
}

TEST(Vorlan, GroupListsItsMessagesIdsAndSizes) {
    EXPECT_STREQ(vorlan::GROUP_NAME, "vorlan");
    EXPECT_EQ(vorlan::MESSAGE_COUNT, 26u);
    check_id_table(vorlan::MESSAGE_TYPES, kVorlanIds);
    // ID alone cannot tell whether a message has an id, because 0 is a real one here. HAS_ID
    // decides.
    static_assert(vorlan::filesync_request::ID == 0 && vorlan::filesync_request::HAS_ID);
    static_assert(!vorlan::camera_set_stream::HAS_ID && !vorlan::service_activity::HAS_ID);
}

// Ids 0 and 255 are ordinary ids: neither ends a walk nor is taken for a
// marker, and each record reads back as its own type.
TEST(OrnetVorlan, RecordsWithIdsZeroAndHighRangeWalkInOrder) {
    ornet::vehicle_devices_status devices;
    devices.sensors_online = 0x0F;
    ornet::vorlan_status status;
    status.power_connected = 1;
    status.battery_locked = 1;
    status.door_switch_counter = 200;
    ornet::camera_set_stream stream;
    stream.gate_port = 5600;
    ornet::meteo_data meteo;
    meteo.light = 70000;

    std::vector<uint8_t> buffer;
    append_record(buffer, devices);
    append_record(buffer, status);
    append_record(buffer, stream);
    append_record(buffer, meteo);

    std::vector<uint8_t> ids;
    // The walk calls back once for each record and returns the number of bytes it went through. An
    // ASSERT inside the callback leaves only that call, not the test, so the id is stored first.
    const size_t used = msgcodec::for_each_message(buffer.data(), buffer.size(), [&](const msgcodec::MessageInfo& info) {
        ids.push_back(info.id);
        if (info.id == ornet::vorlan_status::ID) {
            ornet::vorlan_status back;
            ASSERT_TRUE(msgcodec::deserialize(info, back));
            EXPECT_TRUE(back == status);
        }
    });
    EXPECT_EQ(used, buffer.size());
    // The ids arrive in the order the records were appended, not sorted, and 255 in second place
    // does not stop the walk.
    EXPECT_EQ(ids, (std::vector<uint8_t>{244, 255, 254, 249}));

    vorlan::filesync_request request;
    request.ornet_id = 0x1234;
    request.peer_url = "rsync://10.0.0.2/flights";
    vorlan::heartbeat beat;
    beat.time = -5;
    std::vector<uint8_t> local;
    append_record(local, request);
    append_record(local, beat);
    // A record starts with its id, so this buffer begins with a zero byte that must not be taken
    // for an empty buffer.
    ASSERT_EQ(local[0], 0);

    ids.clear();
    EXPECT_EQ(msgcodec::for_each_message(local.data(), local.size(), [&](const msgcodec::MessageInfo& info) {
                  ids.push_back(info.id);
                  if (info.id == 0) {
                      // Reading strings needs memory from the caller. It lives only as long as
                      // this callback, so the strings are compared before it returns.
                      orvanta::SliceAlloc<uint8_t, 128> memory;
                      vorlan::filesync_request back;
                      ASSERT_TRUE(msgcodec::deserialize(info, back, memory));
                      EXPECT_EQ(back.ornet_id, 0x1234u);
                      EXPECT_EQ(back.peer_url, "rsync://10.0.0.2/flights");
                  }
              }),
              local.size());
    EXPECT_EQ(ids, (std::vector<uint8_t>{0, 6}));
}

TEST(Ornet, StatusTextHoldsSixtyFourCharacters) {
    // Both groups have a status_text, but with different text lengths, so text that fits the
    // autopilot one may be too long for this one.
    static_assert(sizeof(ornet::status_text{}.text) == 64 && sizeof(ap::status_text{}.text) == 128);
    EXPECT_STREQ(ornet::status_text::METADATA.schema, "uint64_t time;uint8_t severity;char[64] text;");

    ornet::status_text s;
    s.time = 1700000000000000;
    s.severity = 4;
    // All 64 characters are filled, which leaves no room for a terminating zero. Readers of this
    // field must stop at its size and not rely on a terminator.
    memset(s.text, 'x', sizeof(s.text));
    const auto payload = payload_of(s);
    // 8 bytes of time, 1 of severity and 64 of text make 73, so the text covers offsets 9 to 72.
    ASSERT_EQ(payload.size(), 73u);
    EXPECT_EQ(read_at<uint64_t>(payload, 0), 1700000000000000u);
    EXPECT_EQ(payload[8], 4);
    EXPECT_EQ(payload[9], 'x');
    EXPECT_EQ(payload[72], 'x') << "the text fills the record to its last byte";
}

TEST(Ornet, MeteoDataKeepsItsFieldSpellings) {
    // The schema text includes the field names, so renaming a field fails here even when the bytes
    // stay the same.
    EXPECT_STREQ(ornet::meteo_data::METADATA.schema,
                 "uint32_t light;uint32_t baro_pressure;uint16_t wind_direction;int16_t temperature;"
                 "uint16_t wind_speed;uint16_t gust_speed;uint16_t acc_rainfall;uint16_t u_v;uint8_t humidity;");
    ornet::meteo_data m;
    m.light = 0x01020304;
    m.temperature = -125;
    m.u_v = 7;
    m.humidity = 55;
    const auto payload = payload_of(m);
    ASSERT_EQ(payload.size(), 21u);
    EXPECT_EQ(read_at<uint32_t>(payload, 0), 0x01020304u);
    // Two 32-bit fields and wind_direction come first: 4 + 4 + 2 = 10. The signed read checks that
    // a negative temperature survives.
    EXPECT_EQ(read_at<int16_t>(payload, 10), -125);
    EXPECT_EQ(read_at<uint16_t>(payload, 18), 7);
    EXPECT_EQ(payload[20], 55);
}

TEST(Vorlan, CameraStateLayout) {
    vorlan::camera_state c;
    c.flight_id = 77;
    c.ornet_addr = 0xA0B0C0D0;
    c.gate_port = 5004;
    c.stream_enabled = 1;
    c.write_enabled = 1;
    // The address is kept as four bytes in written order, unlike ornet_addr, which is a 32-bit
    // number stored low byte first.
    const uint8_t ip[4] = {192, 168, 10, 1};
    memcpy(c.video_gate_ip, ip, 4);
    // Sixteen different key bytes, 0xE0 to 0xEF, make a shifted or reversed key visible at its two
    // ends, offsets 16 and 31.
    for (int i = 0; i < 16; ++i) {
        c.key[i] = static_cast<uint8_t>(0xE0 + i);
    }
    c.stabilization_enabled = 1;

    const auto payload = payload_of(c);
    // The fields add up to 4 + 4 + 2 + 1 + 1 + 4 + 16 + 1 = 33, with no padding between them.
    ASSERT_EQ(payload.size(), 33u);
    EXPECT_EQ(read_at<uint32_t>(payload, 0), 77u);
    EXPECT_EQ(read_at<uint32_t>(payload, 4), 0xA0B0C0D0u);
    EXPECT_EQ(read_at<uint16_t>(payload, 8), 5004);
    EXPECT_EQ(payload[10], 1);
    EXPECT_EQ(payload[11], 1);
    EXPECT_EQ(0, memcmp(payload.data() + 12, ip, 4));
    EXPECT_EQ(payload[16], 0xE0);
    EXPECT_EQ(payload[31], 0xEF);
    EXPECT_EQ(payload[32], 1);
}

TEST(OrnetVorlan, CameraSetStreamIsTheSameInBothGroups) {
    EXPECT_STREQ(ornet::camera_set_stream::METADATA.schema, vorlan::camera_set_stream::METADATA.schema);
    EXPECT_STREQ(vorlan::camera_set_stream::METADATA.schema,
                 "uint16_t gate_port;uint8_t enabled;uint8_t camera_type;uint8_t[4] video_gate_ip;uint8_t[16] key;");
    ornet::camera_set_stream o;
    o.gate_port = 5600;
    o.enabled = 1;
    o.camera_type = 2;
    o.video_gate_ip[0] = 10;
    // Marking only the first and last key bytes is enough to fix where the key begins and ends:
    // offsets 8 and 23.
    o.key[0] = 0x5A;
    o.key[15] = 0xA5;
    const auto payload = payload_of(o);
    ASSERT_EQ(payload.size(), 24u);
    EXPECT_EQ(payload[8], 0x5A) << "the key follows port, flags and address";
    EXPECT_EQ(payload[23], 0xA5);

    vorlan::camera_set_stream v;
    // Bytes written by the ornet type are read by the vorlan type. Writing them again must give
    // the same payload, so no field is lost or moved between the two.
    ASSERT_TRUE(v.read_payload(payload.data(), payload.size()));
    EXPECT_EQ(payload_of(v), payload);
}

// The file-synchronisation messages are copied field by field between the
// two groups, so their layouts must match exactly while their ids differ.
TEST(OrnetVorlan, FilesyncMessagesMatchAcrossGroups) {
    // An expected id of -1 stands for a type without one. filesync_resource_status has none in
    // either group, as it occurs only as an element inside filesync_storage_status here.
    const struct {
        const msgcodec::Metadata* ornet;
        const msgcodec::Metadata* vorlan;
        int ornet_id;
        int vorlan_id;
    } kPairs[] = {
        {&ornet::filesync_request::METADATA, &vorlan::filesync_request::METADATA, 247, 0},
        {&ornet::filesync_status::METADATA, &vorlan::filesync_status::METADATA, 248, 1},
        {&ornet::filesync_storage_status::METADATA, &vorlan::filesync_storage_status::METADATA, 246, 57},
        {&ornet::filesync_resource_status::METADATA, &vorlan::filesync_resource_status::METADATA, -1, -1},
    };
    for (const auto& p : kPairs) {
        SCOPED_TRACE(p.ornet->name);
        EXPECT_STREQ(p.ornet->name, p.vorlan->name);
        EXPECT_STREQ(p.ornet->schema, p.vorlan->schema);
        EXPECT_NE(p.ornet, p.vorlan) << "each group has its own metadata record";
        for (const auto& t : ornet::MESSAGE_TYPES) {
            // The type is found by the address of its metadata record. The name would not tell the
            // groups apart, since both use the same one.
            if (t.metadata == p.ornet) {
                EXPECT_EQ(t.id, p.ornet_id);
            }
        }
        for (const auto& t : vorlan::MESSAGE_TYPES) {
            if (t.metadata == p.vorlan) {
                EXPECT_EQ(t.id, p.vorlan_id);
            }
        }
    }
    // The nested element type resolves inside each message's own group.
    EXPECT_EQ(ornet::filesync_storage_status::METADATA.nested[0], &ornet::filesync_resource_status::METADATA);
    EXPECT_EQ(vorlan::filesync_storage_status::METADATA.nested[0], &vorlan::filesync_resource_status::METADATA);
}

TEST(OrnetVorlan, FilesyncRequestStringsAreCountedWithoutTerminator) {
    vorlan::filesync_request r;
    r.ornet_id = 0x0A000001;
    r.flight_id = 42;
    r.timeout = 30;
    r.request_type = 2;
    r.peer_url = "ftp://a";
    r.peer_pass = "pw";
    // An empty string is still written, as a count of zero, so the payload keeps all three counts.
    r.resource_type = "";
    const auto payload = payload_of(r);
    // 23 bytes are the plain fields (11) and three counts (12). The characters add 7 and 2, giving
    // 32.
    ASSERT_EQ(payload.size(), 23u + 7 + 2);
    EXPECT_EQ(read_at<uint32_t>(payload, 0), 0x0A000001u);
    EXPECT_EQ(read_at<uint32_t>(payload, 4), 42u);
    EXPECT_EQ(read_at<uint16_t>(payload, 8), 30);
    EXPECT_EQ(payload[10], 2);
    // The first count is at 11 and its characters at 15 to 21. The next count follows at once at
    // 22, with no terminator or padding between, and the last one is at 28.
    EXPECT_EQ(read_at<uint32_t>(payload, 11), 7u);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(payload.data() + 15), 7), "ftp://a");
    EXPECT_EQ(read_at<uint32_t>(payload, 22), 2u);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(payload.data() + 26), 2), "pw");
    EXPECT_EQ(read_at<uint32_t>(payload, 28), 0u);

    // The same fields make the same bytes in the ORNet group.
    ornet::filesync_request o;
    o.ornet_id = r.ornet_id;
    o.flight_id = r.flight_id;
    o.timeout = r.timeout;
    o.request_type = r.request_type;
    o.peer_url = r.peer_url;
    o.peer_pass = r.peer_pass;
    o.resource_type = r.resource_type;
    EXPECT_EQ(payload_of(o), payload);
}

// Messages that repeat a name across the two groups are distinct types with
// distinct metadata records; code that tells types apart must use the record.
TEST(OrnetVorlan, RepeatedNamesAreDistinctTypes) {
    // The pairs differ in different ways. The two ack types have equal sizes but other field
    // names, heartbeat changes only its sign, camera_state has 3 bytes against 33, and
    // network_status has the same schema text in both groups yet separate records.
    const struct {
        const msgcodec::Metadata* ornet;
        const msgcodec::Metadata* vorlan;
        const char* ornet_schema;
        const char* vorlan_schema;
    } kPairs[] = {
        {&ornet::ack::METADATA, &vorlan::ack::METADATA, "uint8_t error;", "uint8_t result;"},
        {&ornet::heartbeat::METADATA, &vorlan::heartbeat::METADATA, "uint64_t time;", "int64_t time;"},
        {&ornet::camera_state::METADATA, &vorlan::camera_state::METADATA,
         "uint8_t camera_type;uint8_t write_enabled;uint8_t stabilization_enabled;",
         "uint32_t flight_id;uint32_t ornet_addr;uint16_t gate_port;uint8_t stream_enabled;uint8_t write_enabled;"
         "uint8_t[4] video_gate_ip;uint8_t[16] key;uint8_t stabilization_enabled;"},
        {&ornet::network_status::METADATA, &vorlan::network_status::METADATA, "network_interface[] interfaces;",
         "network_interface[] interfaces;"},
    };
    for (const auto& p : kPairs) {
        SCOPED_TRACE(p.ornet->name);
        EXPECT_STREQ(p.ornet->name, p.vorlan->name);
        EXPECT_NE(p.ornet, p.vorlan);
        EXPECT_STREQ(p.ornet->schema, p.ornet_schema);
        EXPECT_STREQ(p.vorlan->schema, p.vorlan_schema);
    }
    EXPECT_EQ(ornet::vehicle_video_state::METADATA.nested[0], &ornet::camera_state::METADATA)
        << "the video state lists the ORNet group's 3-byte camera state";
    // The schemas of both network_status types name the same element, so only the nested pointer
    // shows whose network_interface is meant.
    EXPECT_EQ(ornet::network_status::METADATA.nested[0], &ornet::network_interface::METADATA);
    EXPECT_EQ(vorlan::network_status::METADATA.nested[0], &vorlan::network_interface::METADATA);
}

// Lists of elements that themselves hold lists, written by hand.
TEST(Ornet, NetworkStatusNestsListsInLists) {
    const uint8_t addr[4] = {192, 168, 0, 1};
    const uint8_t specific[1] = {0xAB};
    ornet::network_interface_ip ip;
    // A list is given as a pointer and a count. The arrays and elements it points to stay in scope
    // here until the message has been written.
    ip.addr = {addr, 4};
    ornet::network_interface iface;
    iface.type = 3;
    iface.link = 1;
    iface.exists = 1;
    iface.addresses = {&ip, 1};
    iface.specific_data = {specific, 1};
    ornet::network_status status;
    status.interfaces = {&iface, 1};

    // The bytes are spelled out so that reader and writer are each checked against a fixed layout.
    // A round trip alone would miss an error that both of them share.
    const std::vector<uint8_t> want = {
        1, 0, 0, 0,             // interfaces: 1
        3, 1, 1,                // type, link, exists
        1, 0, 0, 0,             // addresses: 1
        4, 0, 0, 0,             // addr: 4 bytes
        192, 168, 0, 1,         //
        1, 0, 0, 0, 0xAB,       // specific_data: 1 byte
    };
    EXPECT_EQ(payload_of(status), want);

    orvanta::SliceAlloc<uint8_t, 256> memory;
    ornet::network_status back;
    ASSERT_TRUE(back.read_payload(want.data(), want.size(), memory));
    ASSERT_EQ(back.interfaces.size(), 1u);
    ASSERT_EQ(back.interfaces[0].addresses.size(), 1u);
    EXPECT_EQ(back.interfaces[0].addresses[0].addr[3], 1);
    // Equality goes through both list levels, since the elements read back lie at other addresses
    // than the originals.
    EXPECT_TRUE(back == status);

    // An inner count that runs past the payload refuses the whole message.
    std::vector<uint8_t> cut = want;
    // Offset 11 is the low byte of the addr count: 4 for the interface count, 3 for its plain
    // fields and 4 for the address count. It now claims 50 bytes where only 9 follow.
    cut[11] = 50;
    ornet::network_status bad;
    EXPECT_FALSE(bad.read_payload(cut.data(), cut.size(), memory));
}

TEST(Ornet, DevicesDescriptionListsNamedEntries) {
    ornet::vehicle_sensor_description sensor;
    sensor.type = 2;
    sensor.id = 1;
    sensor.priority = 0;
    sensor.name = "gps";
    ornet::vehicle_device_description service;
    service.name = "sensorbay";
    ornet::vehicle_devices_description d;
    d.sensors = {&sensor, 1};
    d.services = {&service, 1};

    const auto payload = payload_of(d);
    // The 12 bytes are the counts of sensors, devices and services. The sensor adds 3 plain bytes,
    // a name count and 3 characters, and the service adds a name count and 9 characters, which
    // gives 35.
    ASSERT_EQ(payload.size(), 12u + 3 + 4 + 3 + 4 + 9);
    EXPECT_EQ(read_at<uint32_t>(payload, 0), 1u);
    EXPECT_EQ(payload[4], 2);
    EXPECT_EQ(read_at<uint32_t>(payload, 7), 3u);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(payload.data() + 11), 3), "gps");
    // The unset device list still takes its four-byte count, which puts the service count at 18.
    EXPECT_EQ(read_at<uint32_t>(payload, 14), 0u) << "no devices";
    EXPECT_EQ(read_at<uint32_t>(payload, 18), 1u);
    EXPECT_EQ(read_at<uint32_t>(payload, 22), 9u);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(payload.data() + 26), 9), "sensorbay");
}

// A camera manager message carries whole records of other messages, which the
// receiver walks in order after reading the outer record.
TEST(Vorlan, CameraManagerMessageCarriesWholeRecords) {
    vorlan::camera_state state;
    state.flight_id = 9;
    state.stream_enabled = 1;
    ap::marker marker;
    marker.id = 4;
    marker.delay = 120;
    vorlan::take_photo photo;
    photo.photo_id = 31;
    std::vector<uint8_t> inner;
    append_record(inner, state);
    append_record(inner, marker);
    append_record(inner, photo);
    // Each inner record brings its own five-byte header, so the total is 15 + 90 = 105 bytes.
    ASSERT_EQ(inner.size(), 3 * msgcodec::HEADER_SIZE + 33 + 45 + 12);

    vorlan::camera_manager_message outer;
    outer.camera_product_id = 0x0102;
    outer.camera_type = 0;
    outer.message = {inner.data(), static_cast<uint32_t>(inner.size())};
    std::vector<uint8_t> record;
    append_record(record, outer);
    ASSERT_EQ(record[0], 11);

    // The memory and the outer message are declared outside the callback because the inner records
    // are walked after it has returned.
    orvanta::SliceAlloc<uint8_t, 256> memory;
    vorlan::camera_manager_message got;
    ASSERT_EQ(msgcodec::for_each_message(record.data(), record.size(), [&](const msgcodec::MessageInfo& info) {
                  ASSERT_TRUE(msgcodec::deserialize(info, got, memory));
              }),
              record.size());
    ASSERT_EQ(got.message.size(), inner.size());

    std::vector<uint8_t> ids;
    // The carried bytes have the same form as a top-level buffer, so the same walk reads them.
    msgcodec::for_each_message(got.message.data, got.message.size(), [&](const msgcodec::MessageInfo& info) {
        ids.push_back(info.id);
        if (info.id == vorlan::camera_state::ID) {
            vorlan::camera_state s;
            ASSERT_TRUE(msgcodec::deserialize(info, s));
            EXPECT_TRUE(s == state);
        } else if (info.id == ap::marker::ID) {
            // The id alone does not name the group: 9 is marker in autopilot but time_sync in
            // vorlan. The receiver has to know that an inner record with id 9 is the autopilot
            // message.
            ap::marker m;
            ASSERT_TRUE(msgcodec::deserialize(info, m));
            EXPECT_TRUE(m == marker);
        }
    });
    EXPECT_EQ(ids, (std::vector<uint8_t>{7, 9, 2}));
}

// The keys and passwords these groups carry are listed as secrets, and only
// they: a flight log zeroes exactly these bytes.
TEST(OrnetVorlan, SecretFieldsAreExactlyTheKeysAndPasswords) {
    // Collects the names of the types that have a secrets record. It is generic because the two
    // groups have type arrays of different lengths.
    const auto with_secrets = [](const auto& types) {
        std::set<std::string> names;
        for (const msgcodec::MessageType& t : types) {
            if (t.metadata->secrets != nullptr) {
                names.insert(t.metadata->name);
            }
        }
        return names;
    };
    // The ornet camera_state is absent because its three bytes hold no key, while the vorlan type
    // of the same name is listed below.
    EXPECT_EQ(with_secrets(ornet::MESSAGE_TYPES), (std::set<std::string>{"camera_set_stream", "filesync_request"}));
    EXPECT_EQ(with_secrets(vorlan::MESSAGE_TYPES),
              (std::set<std::string>{"camera_set_stream", "camera_state", "filesync_request"}));

    // The offsets are the sizes of the fields before the key: 2 + 1 + 1 + 4 = 8 for
    // camera_set_stream and 4 + 4 + 2 + 1 + 1 + 4 = 16 for camera_state.
    const struct {
        const msgcodec::Secrets* secrets;
        uint32_t offset;
    } kKeys[] = {
        {ornet::camera_set_stream::SECRETS, 8},
        {vorlan::camera_set_stream::SECRETS, 8},
        {vorlan::camera_state::SECRETS, 16},
    };
    for (const auto& k : kKeys) {
        SCOPED_TRACE(k.offset);
        ASSERT_NE(k.secrets, nullptr);
        ASSERT_EQ(k.secrets->span_count, 1u);
        EXPECT_EQ(k.secrets->spans[0].offset, k.offset);
        EXPECT_EQ(k.secrets->spans[0].length, 16u);
        // A key at a fixed offset is fully described by its span, so no function for variable
        // parts is set.
        EXPECT_EQ(k.secrets->zero_variable, nullptr);
    }
    // The password sits behind a string, so its place is found by a walk.
    EXPECT_NE(ornet::filesync_request::SECRETS->zero_variable, nullptr);
    // With a URL of 7 characters the password starts at offset 26, with one of 24 characters at
    // 43, so no fixed span could cover it.
    EXPECT_NE(vorlan::filesync_request::SECRETS->zero_variable, nullptr);
}

TEST(OrnetVorlan, ZeroingSecretsKeepsEverythingElse) {
    vorlan::camera_state state;
    state.flight_id = 12;
    state.gate_port = 5004;
    memset(state.key, 0x77, sizeof(state.key));
    state.stabilization_enabled = 1;
    auto payload = payload_of(state);
    ASSERT_TRUE(msgcodec::zero_secrets(vorlan::camera_state::METADATA, payload.data(), payload.size()));
    vorlan::camera_state back;
    ASSERT_TRUE(back.read_payload(payload.data(), payload.size()));
    // The expected message is the original with only its key cleared. The flag behind the key must
    // still be 1, which would catch zeroing that runs past the sixteenth byte.
    vorlan::camera_state want = state;
    memset(want.key, 0, sizeof(want.key));
    EXPECT_TRUE(back == want);

    // Both messages are filled with the same values in each pass, but only the chosen group's
    // bytes and metadata are used. They must come from the same group, as each has its own record.
    for (const bool ground : {true, false}) {
        SCOPED_TRACE(ground ? "ornet" : "vorlan");
        ornet::filesync_request o;
        o.flight_id = 42;
        o.peer_url = "rsync://10.0.0.2/flights";
        o.peer_pass = "peer-pw1";
        o.resource_type = "video";
        vorlan::filesync_request v;
        v.flight_id = o.flight_id;
        v.peer_url = o.peer_url;
        v.peer_pass = o.peer_pass;
        v.resource_type = o.resource_type;
        auto bytes = ground ? payload_of(o) : payload_of(v);
        const size_t size = bytes.size();
        const msgcodec::Metadata& meta = ground ? ornet::filesync_request::METADATA : vorlan::filesync_request::METADATA;
        ASSERT_TRUE(msgcodec::zero_secrets(meta, bytes.data(), bytes.size()));
        ASSERT_EQ(bytes.size(), size);

        orvanta::SliceAlloc<uint8_t, 128> memory;
        // The vorlan type reads the bytes in both passes, which works because the two
        // filesync_request layouts are identical.
        vorlan::filesync_request got;
        ASSERT_TRUE(got.read_payload(bytes.data(), bytes.size(), memory));
        EXPECT_EQ(got.flight_id, 42u);
        EXPECT_EQ(got.peer_url, "rsync://10.0.0.2/flights");
        // The explicit length of 8 is needed because a view built from the bare literal would stop
        // at its first zero and be empty.
        EXPECT_EQ(got.peer_pass, std::string_view("\0\0\0\0\0\0\0\0", 8)) << "the length stays, the characters go";
        // The string behind the password is read through the password's count, so it would be lost
        // if zeroing had touched that count.
        EXPECT_EQ(got.resource_type, "video");
    }
}

}  // namespace
