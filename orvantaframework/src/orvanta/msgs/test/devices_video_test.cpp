// The device groups (bootloader, motoctl, charger, batmon, powerconn) and the
// video, node configuration, lidar, mission and station groups: their ids,
// sizes and the layouts that peers and files rely on. Round trips of every
// type are in catalogue_test.cpp.

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/msgcodec/test/schema_interpreter.h"
#include "orvanta/msgcodec/test/wire_bytes.h"
#include "orvanta/msgs/batmon.h"
#include "orvanta/msgs/bootloader.h"
#include "orvanta/msgs/charger.h"
#include "orvanta/msgs/firmware_configurator.h"
#include "orvanta/msgs/lidar.h"
#include "orvanta/msgs/mission.h"
#include "orvanta/msgs/motoctl.h"
#include "orvanta/msgs/nestbay.h"
#include "orvanta/msgs/powerconn.h"
#include "orvanta/msgs/video.h"

namespace {

namespace batmon = orvanta::msgs::batmon;
namespace bootloader = orvanta::msgs::bootloader;
namespace charger = orvanta::msgs::charger;
namespace fc = orvanta::msgs::firmware_configurator;
namespace lidar = orvanta::msgs::lidar;
namespace mission = orvanta::msgs::mission;
namespace motoctl = orvanta::msgs::motoctl;
namespace nestbay = orvanta::msgs::nestbay;
namespace powerconn = orvanta::msgs::powerconn;
namespace video = orvanta::msgs::video;

using Bytes = std::vector<uint8_t>;

using msgcodec_testing::append_record;
using msgcodec_testing::payload_of;
using msgcodec_testing::read_at;

// ---------------------------------------------------------------------------
// Ids and sizes of every message with an id; the rest of each group are
// schemas without one.

struct GroupIdCase {
    // One expected message. The types pointer also identifies the group when the table is searched
    // the other way round, and size is the fixed part alone when variable is set.
    const char* group;
    const msgcodec::MessageType* types;
    size_t type_count;
    uint8_t id;
    const char* name;
    uint32_t size;
    bool variable;
};

// Taking the array by reference lets the compiler supply its length, so no case can be given a
// count that disagrees with its table.
template <size_t N>
GroupIdCase id_case(const char* group, const msgcodec::MessageType (&types)[N], uint8_t id, const char* name,
               uint32_t size, bool variable = false) {
    return {group, types, N, id, name, size, variable};
}

TEST(DeviceAndVideoGroups, IdsNamesAndSizes) {
    // Sizes are payload bytes without the record header. For the rows ending in true they hold
    // with empty variable data: set_config is 79 bytes plus its JSON text.
    const GroupIdCase kCases[] = {
        id_case("bootloader", bootloader::MESSAGE_TYPES, 1, "device_info", 73),
        id_case("bootloader", bootloader::MESSAGE_TYPES, 2, "reset", 4),
        id_case("bootloader", bootloader::MESSAGE_TYPES, 3, "init", 9, true),
        id_case("bootloader", bootloader::MESSAGE_TYPES, 4, "write", 12, true),
        id_case("bootloader", bootloader::MESSAGE_TYPES, 5, "verify", 4),
        id_case("bootloader", bootloader::MESSAGE_TYPES, 6, "start_app", 4),
        id_case("bootloader", bootloader::MESSAGE_TYPES, 7, "ack", 5),
        id_case("bootloader", bootloader::MESSAGE_TYPES, 8, "in_progress", 8),
        // Both request types are answered by request_result.
        id_case("motoctl", motoctl::MESSAGE_TYPES, 0, "command", 6),
        id_case("motoctl", motoctl::MESSAGE_TYPES, 1, "state", 13),
        id_case("motoctl", motoctl::MESSAGE_TYPES, 2, "parameter", 6),
        id_case("motoctl", motoctl::MESSAGE_TYPES, 5, "request_result", 1),
        id_case("charger", charger::MESSAGE_TYPES, 0, "battery_all_info", 132),
        id_case("charger", charger::MESSAGE_TYPES, 1, "charger_status", 32),
        id_case("charger", charger::MESSAGE_TYPES, 2, "charger_target", 5),
        id_case("batmon", batmon::MESSAGE_TYPES, 0, "battery_info", 50),
        id_case("batmon", batmon::MESSAGE_TYPES, 1, "battery_parameters", 26),
        id_case("batmon", batmon::MESSAGE_TYPES, 2, "battery_status", 55),
        id_case("batmon", batmon::MESSAGE_TYPES, 3, "set_battery_status", 6),
        id_case("batmon", batmon::MESSAGE_TYPES, 4, "request", 1),
        id_case("batmon", batmon::MESSAGE_TYPES, 5, "set_storage", 1),
        id_case("batmon", batmon::MESSAGE_TYPES, 7, "reset_wdg_cnt", 0),
        id_case("powerconn", powerconn::MESSAGE_TYPES, 6, "set_heater", 2),
        id_case("video", video::MESSAGE_TYPES, 4, "video_fragment_info", 9),
        id_case("video", video::MESSAGE_TYPES, 13, "video_stats", 12),
        id_case("video", video::MESSAGE_TYPES, 14, "video_retransmit_request", 8),
        id_case("video", video::MESSAGE_TYPES, 15, "control_data", 21),
        id_case("firmware_configurator", fc::MESSAGE_TYPES, 0, "set_config", 79, true),
        id_case("firmware_configurator", fc::MESSAGE_TYPES, 4, "device_config", 111, true),
        id_case("firmware_configurator", fc::MESSAGE_TYPES, 25, "utm_status", 5),
        id_case("lidar", lidar::MESSAGE_TYPES, 1, "lidar_status", 85),
        id_case("mission", mission::MESSAGE_TYPES, 1, "hover", 31),
        id_case("mission", mission::MESSAGE_TYPES, 2, "pass", 27),
        id_case("mission", mission::MESSAGE_TYPES, 3, "land", 23),
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.group) + "::" + c.name);
        const msgcodec::MessageType* found = nullptr;
        for (size_t i = 0; i < c.type_count; ++i) {
            // The table's id is signed and the expected one is 0 to 255, so types without an id,
            // which have a negative one, can never match.
            if (c.types[i].id == c.id) {
                // The search goes on after a match so that a second type with the same id is
                // caught. Stopping at the first would hide the repeat.
                ASSERT_EQ(found, nullptr) << "id " << int{c.id} << " repeats";
                found = &c.types[i];
            }
        }
        // Needed before the pointer is used below. A missing id ends the test here.
        ASSERT_NE(found, nullptr);
        EXPECT_STREQ(found->metadata->name, c.name);
        EXPECT_EQ(found->fixed_size, c.size);
        EXPECT_EQ(found->is_fixed, !c.variable);
    }
    // Every message with an id is in the table above.
    const struct {
        const char* group;
        const msgcodec::MessageType* types;
        size_t count;
    } kGroups[] = {
        {"bootloader", bootloader::MESSAGE_TYPES, bootloader::MESSAGE_COUNT},
        {"motoctl", motoctl::MESSAGE_TYPES, motoctl::MESSAGE_COUNT},
        {"charger", charger::MESSAGE_TYPES, charger::MESSAGE_COUNT},
        {"batmon", batmon::MESSAGE_TYPES, batmon::MESSAGE_COUNT},
        {"powerconn", powerconn::MESSAGE_TYPES, powerconn::MESSAGE_COUNT},
        {"video", video::MESSAGE_TYPES, video::MESSAGE_COUNT},
        {"firmware_configurator", fc::MESSAGE_TYPES, fc::MESSAGE_COUNT},
        {"lidar", lidar::MESSAGE_TYPES, lidar::MESSAGE_COUNT},
        {"mission", mission::MESSAGE_TYPES, mission::MESSAGE_COUNT},
        {"nestbay", nestbay::MESSAGE_TYPES, nestbay::MESSAGE_COUNT},
    };
    size_t listed = 0;
    for (const auto& g : kGroups) {
        for (size_t i = 0; i < g.count; ++i) {
            if (g.types[i].id >= 0) {
                ++listed;
                bool in_table = false;
                for (const auto& c : kCases) {
                    // Comparing the table pointers tells the groups apart without their names; ids
                    // alone would not do, because id 1 occurs in several groups.
                    in_table = in_table || (c.types == g.types && c.id == g.types[i].id);
                }
                EXPECT_TRUE(in_table) << g.group << "::" << g.types[i].metadata->name;
            }
        }
    }
    // With each numbered type found above, equal totals also rule out a row entered twice. There
    // are 34 rows.
    EXPECT_EQ(listed, std::size(kCases));
}

// ---------------------------------------------------------------------------
// Layouts.

TEST(Batmon, ResetWatchdogCounterIsAFiveByteRecord) {
    // Checked at compile time, so a field added to this message breaks the build and not just the
    // test.
    static_assert(batmon::reset_wdg_cnt::IS_FIXED && batmon::reset_wdg_cnt::FIXED_SIZE == 0);
    EXPECT_STREQ(batmon::reset_wdg_cnt::METADATA.schema, "");
    // The nested list ends with a null pointer, so for a message that nests nothing the first
    // element is already null.
    EXPECT_EQ(batmon::reset_wdg_cnt::METADATA.nested[0], nullptr);
    uint8_t record[8];
    // The pattern makes an untouched byte recognisable: the sixth must still be 0xAA after a
    // record of five.
    memset(record, 0xAA, sizeof(record));
    // The capacity is exactly the 5-byte header, which has to suffice for an empty payload. The
    // header is the id, 7, followed by the payload size in four bytes, here 0.
    ASSERT_EQ(msgcodec::serialize(batmon::reset_wdg_cnt{}, record, 5), 5);
    EXPECT_EQ(Bytes(record, record + 6), (Bytes{7, 0, 0, 0, 0, 0xAA}));

    batmon::reset_wdg_cnt back;
    // Even with nothing to read, deserialize has to look at the id, or an empty message would
    // accept records of another kind. The pointer stands just behind the header.
    EXPECT_TRUE(msgcodec::deserialize(msgcodec::MessageInfo{0, 7, record + 5}, back));
    EXPECT_FALSE(msgcodec::deserialize(msgcodec::MessageInfo{0, 4, record + 5}, back)) << "another id";
}

// Sets fields at or near the two ends of each nested message, with values that differ, so a
// shifted or resized part shows up at its neighbours' offsets. Shared by the charger and nestbay
// tests.
charger::battery_all_info sample_battery() {
    charger::battery_all_info b;
    b.connected = 1;
    b.info.capacity_nominal = 5000;
    b.info.cells_number = 12;
    b.parameters.charge_rate = 0.5f;
    b.parameters.temp_ready = 0x1234;
    b.status.capacity_full = 4800;
    b.status.voltage[11] = 4150;
    b.status.level = 87;
    return b;
}

// The three battery-monitor messages sit inline, without their own ids and
// sizes: 1 + 50 + 26 + 55.
TEST(Charger, BatteryAllInfoHoldsTheBatteryMonitorMessagesInline) {
    static_assert(charger::battery_all_info::FIXED_SIZE == 132 && charger::battery_all_info::IS_FIXED);
    const Bytes p = payload_of(sample_battery());
    ASSERT_EQ(p.size(), 132u);
    EXPECT_EQ(p[0], 1);
    // The parts follow each other without padding: info starts at 1, parameters at 1 + 50 = 51 and
    // status at 51 + 26 = 77, which with its 55 bytes ends at 132. A 4-byte field may therefore
    // lie at an odd offset.
    EXPECT_EQ(read_at<uint32_t>(p, 1), 5000u);
    EXPECT_EQ(p[1 + 49], 12) << "info.cells_number ends the 50-byte info";
    EXPECT_EQ(read_at<float>(p, 51), 0.5f);
    EXPECT_EQ(read_at<uint16_t>(p, 51 + 24), 0x1234) << "parameters.temp_ready ends the 26-byte parameters";
    EXPECT_EQ(read_at<uint16_t>(p, 77), 4800);
    // The voltages begin 18 bytes into status and take 2 bytes each, so element 11 is 22 bytes
    // further on, at 117.
    EXPECT_EQ(read_at<uint16_t>(p, 77 + 18 + 22), 4150) << "status.voltage[11]";
    EXPECT_EQ(p[131], 87) << "status.level is the last byte";

    // The schema names the nested types without their group; the metadata
    // points at the battery monitor's own records.
    EXPECT_STREQ(charger::battery_all_info::METADATA.schema,
                 "uint8_t connected;battery_info info;battery_parameters parameters;battery_status status;");
    // The list follows the order in which the schema names the nested types, and a null pointer
    // closes it. Comparing addresses proves which group's record is meant, which the bare names in
    // the schema cannot do.
    const msgcodec::Metadata* const* nested = charger::battery_all_info::METADATA.nested;
    EXPECT_EQ(nested[0], &batmon::battery_info::METADATA);
    EXPECT_EQ(nested[1], &batmon::battery_parameters::METADATA);
    EXPECT_EQ(nested[2], &batmon::battery_status::METADATA);
    EXPECT_EQ(nested[3], nullptr);
}

TEST(Nestbay, BatteryInfoIsAChargerIdAndTheChargersRecord) {
    nestbay::battery_info n;
    n.charger_id = 3;
    n.battery_info = sample_battery();
    const Bytes p = payload_of(n);
    ASSERT_EQ(p.size(), 133u);
    EXPECT_EQ(p[0], 3);
    // Nesting adds no header or padding: what follows the one-byte charger_id is byte for byte the
    // payload the inner message has by itself.
    EXPECT_EQ(Bytes(p.begin() + 1, p.end()), payload_of(n.battery_info));

    EXPECT_STREQ(nestbay::battery_info::METADATA.schema, "uint8_t charger_id;battery_all_info battery_info;");
    // The inner field is also called battery_info, but its type is the charger's battery_all_info,
    // and the metadata has to lead there.
    EXPECT_EQ(nestbay::battery_info::METADATA.nested[0], &charger::battery_all_info::METADATA);
    // Same name in another group, another type.
    EXPECT_NE(&nestbay::battery_info::METADATA, &batmon::battery_info::METADATA);
    EXPECT_STREQ(batmon::battery_info::METADATA.name, "battery_info");
}

TEST(Nestbay, MeteoDataKeepsItsFieldSpelling) {
    // The field names are part of the schema text, so correcting "ligth" would change the schema
    // even though no byte of the payload moves.
    EXPECT_STREQ(nestbay::meteo_data::METADATA.schema,
                 "uint32_t ligth;uint32_t baro_pressure;uint16_t wind_direction;int16_t temperature;"
                 "uint16_t wind_speed;uint16_t gust_speed;uint16_t acc_rainfall;uint16_t u_v;uint8_t humidity;");
    nestbay::meteo_data m;
    // A value above 65535 needs more than two bytes, and the negative temperature checks that its
    // field is signed. It lies at 4 + 4 + 2 = 10, and the 21 bytes end with humidity.
    m.ligth = 70000;
    m.temperature = -12;
    m.humidity = 55;
    const Bytes p = payload_of(m);
    ASSERT_EQ(p.size(), 21u);
    EXPECT_EQ(read_at<uint32_t>(p, 0), 70000u);
    EXPECT_EQ(read_at<int16_t>(p, 10), -12);
    EXPECT_EQ(p[20], 55);
}

// The node configuration: 62 bytes with an empty JSON text, nested at 17 in
// set_config (79) and at 49 in device_config (111).
TEST(FirmwareConfigurator, ConfigurationSizesAndPlaces) {
    // Distinct values mark the places checked below: the address at 0, the port at 8, the key at
    // 10 and the host at 26. The JSON text is left empty, so only its 4-byte count is written and
    // the size is 62.
    fc::ornet_config cfg;
    cfg.node_ornet_addr = 0x0A0B0C0D;
    cfg.utm_ornet_addr = 6;
    cfg.utm_inet_port = 5683;
    memset(cfg.node_ornet_key, 0x5C, sizeof(cfg.node_ornet_key));
    memcpy(cfg.utm_inet_host, "utm.example", 11);
    EXPECT_EQ(payload_of(cfg).size(), 62u);

    fc::set_config set;
    set.finalize = 1;
    // The last byte of the hash lies at 1 + 15 = 16, directly in front of the nested
    // configuration, so it would show a shift by a single byte. In device_config cfg_id at 48 does
    // the same.
    set.hash[15] = 0xEE;
    set.ornet_config = cfg;
    fc::device_config dev;
    memcpy(dev.device_serial, "SN-0001", 7);
    dev.cfg_id = 9;
    dev.ornet_config = cfg;
    // Both messages carry the same configuration, so one set of checks serves them, relative to
    // where it starts in each.
    struct Case {
        const char* what;
        Bytes payload;
        size_t size;
        size_t config_at;
    };
    const Case kCases[] = {
        {"set_config", payload_of(set), 79, 17},
        {"device_config", payload_of(dev), 111, 49},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.payload.size(), c.size);
        EXPECT_EQ(read_at<uint32_t>(c.payload, c.config_at), 0x0A0B0C0Du);
        EXPECT_EQ(read_at<uint16_t>(c.payload, c.config_at + 8), 5683);
        EXPECT_EQ(c.payload[c.config_at + 10], 0x5C) << "the key";
        EXPECT_EQ(memcmp(c.payload.data() + c.config_at + 26, "utm.example", 11), 0);
        // The count is the last field of the configuration, and the configuration the last of both
        // messages: it lies at 75 in set_config and at 107 in device_config.
        EXPECT_EQ(read_at<uint32_t>(c.payload, c.size - 4), 0u) << "the empty JSON text's count ends the payload";
    }
    EXPECT_EQ(payload_of(set)[16], 0xEE);
    EXPECT_EQ(payload_of(dev)[48], 9);

    // A JSON text follows its count, with no terminator.
    set.ornet_config.generic_config_json = "{\"a\":1}";
    // The count at 75 goes from 0 to 7 and the 7 characters follow from 79 on, making 86 bytes.
    // The fixed part keeps its layout whatever the length of the text.
    const Bytes with_json = payload_of(set);
    ASSERT_EQ(with_json.size(), 79u + 7);
    EXPECT_EQ(read_at<uint32_t>(with_json, 75), 7u);
    EXPECT_EQ(std::string(with_json.begin() + 79, with_json.end()), "{\"a\":1}");

    // Messages with variable data are read with an allocator, which the fixed ones in these tests
    // do without.
    orvanta::SliceAlloc<uint8_t, 64> memory;
    fc::set_config back;
    ASSERT_TRUE(back.read_payload(with_json.data(), with_json.size(), memory));
    EXPECT_TRUE(back == set);
    // One byte less than the 79 of the fixed part already has to be refused. The call comes last
    // because back is not looked at after the failed read.
    EXPECT_FALSE(back.read_payload(with_json.data(), 78, memory)) << "shorter than the fixed part";
}

// The node key and the video stream key are secrets: a log keeps the rest of
// the record and zeroes them in place.
TEST(FirmwareConfiguratorAndVideo, KeysAreZeroedAndNothingElse) {
    fc::device_config dev;
    dev.cfg_id = 2;
    dev.ornet_config.node_ornet_addr = 77;
    memset(dev.ornet_config.node_ornet_key, 0xA5, 16);
    // A text that itself speaks of a key: only the marked field counts, so the JSON has to come
    // through unchanged, although it lies behind the zeroed bytes.
    dev.ornet_config.generic_config_json = "{\"k\":\"not the key\"}";
    Bytes p = payload_of(dev);
    const Bytes before = p;
    ASSERT_TRUE(msgcodec::zero_secrets(fc::device_config::METADATA, p.data(), p.size()));
    ASSERT_EQ(p.size(), before.size());
    for (size_t i = 0; i < p.size(); ++i) {
        // The nested configuration starts at 49 and its key 10 bytes later, so the 16 key bytes
        // are 59 to 74. The fill value 0xA5 makes a byte that was not zeroed visible.
        const bool key = i >= 59 && i < 75;
        EXPECT_EQ(p[i], key ? 0 : before[i]) << "byte " << i;
    }

    video::set_stream s;
    s.ornet_addr = 0x01020304;
    s.enabled = 1;
    s.camera_type = 2;
    memset(s.key, 0xFF, sizeof(s.key));
    p = payload_of(s);
    ASSERT_TRUE(msgcodec::zero_secrets(video::set_stream::METADATA, p.data(), p.size()));
    video::set_stream back;
    ASSERT_TRUE(back.read_payload(p.data(), p.size()));
    // The expected message is the original with just its key cleared. Comparing whole messages
    // after reading the payload back shows that the other fields survived.
    video::set_stream want = s;
    memset(want.key, 0, sizeof(want.key));
    EXPECT_TRUE(back == want);
}

// The offsets the lidar georeferencing reads from lidar log files.
TEST(Lidar, AttitudePositionOffsets) {
    // The numbers are sums of powers of two, which float and double hold exactly, so plain
    // equality is enough. Setting the first and last elements of vel and att_q pins down the
    // length of each array as well as its start.
    lidar::lidar_att_pos m;
    m.lat = 49.75;
    m.lon = 13.375;
    m.timestamp = -5;
    m.alt_el = 402.5f;
    m.vel[0] = 1.f;
    m.vel[2] = 3.f;
    m.att_q[0] = 0.5f;
    m.att_q[3] = 0.25f;
    m.var_att_q[0] = 7.f;
    m.var_h_pos = 0.125f;
    m.var_v_pos = 0.0625f;
    m.gnss_sol_type = 4;
    const Bytes p = payload_of(m);
    ASSERT_EQ(p.size(), 139u);
    EXPECT_EQ(read_at<double>(p, 0), 49.75);
    EXPECT_EQ(read_at<double>(p, 8), 13.375);
    EXPECT_EQ(read_at<int64_t>(p, 16), -5);
    // Elements are 4 bytes apart: vel starts at 28, so vel[2] lies at 36, and att_q starts at 40,
    // so att_q[3] lies at 52.
    const struct {
        size_t offset;
        float value;
    } kFloats[] = {{24, 402.5f}, {28, 1.f}, {36, 3.f}, {40, 0.5f}, {52, 0.25f}, {80, 7.f}, {96, 0.125f}, {100, 0.0625f}};
    for (const auto& c : kFloats) {
        EXPECT_EQ(read_at<float>(p, c.offset), c.value) << "offset " << c.offset;
    }
    EXPECT_EQ(p[138], 4) << "gnss_sol_type is the last byte";
}

// A mission file is item records one after another.
TEST(Mission, ItemsWalkAsRecords) {
    // Each item gets a few values that differ from a default one, so that the comparison after the
    // walk could not succeed on items that were never filled in.
    mission::hover h;
    h.lat = 501234567;
    h.wait = 30;
    h.commands[4] = 9;
    mission::pass ps;
    ps.yaw = -900;
    mission::land l;
    l.alt = -1;
    Bytes file;
    append_record(file, h);
    append_record(file, ps);
    append_record(file, l);
    // Three 5-byte headers and 81 bytes of payload, 96 in all, with nothing between the records.
    ASSERT_EQ(file.size(), 3 * msgcodec::HEADER_SIZE + 31 + 27 + 23);

    std::vector<uint8_t> ids;
    mission::hover h2;
    mission::pass p2;
    mission::land l2;
    msgcodec::for_each_message(file.data(), file.size(), [&](const msgcodec::MessageInfo& info) {
        ids.push_back(info.id);
        // Each attempt succeeds only for a record with its own id, and || stops at the first
        // success, so a record fills exactly one of the three items. A record that none accepts
        // fails the test.
        EXPECT_TRUE(msgcodec::deserialize(info, h2) || msgcodec::deserialize(info, p2) ||
                    msgcodec::deserialize(info, l2));
    });
    EXPECT_EQ(ids, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(h2 == h);
    EXPECT_TRUE(p2 == ps);
    EXPECT_TRUE(l2 == l);
    // Behind the 5-byte header the payload byte 26 + 4 = 30 is the last of hover's 31.
    EXPECT_EQ(file[5 + 26 + 4], 9) << "hover.commands[4] ends the hover record";
}

// The detection list's body is the payload of a detection-list fragment: a
// count and 11-byte items.
TEST(Video, DetectionListIsACountAndItems) {
    // The two items have different fields set, so reading one in place of the other would show.
    // Within an item x lies at 0, h at 6, id at 8 and type at 10.
    video::detection_item items[2];
    items[0].x = 10;
    items[0].h = 40;
    items[0].type = 1;
    items[1].id = 0xBEEF;
    video::detection_item_list list;
    list.detections = {items, 2};
    const Bytes p = payload_of(list);
    ASSERT_EQ(p.size(), 4u + 2 * 11);
    EXPECT_EQ(read_at<uint32_t>(p, 0), 2u);
    EXPECT_EQ(read_at<uint16_t>(p, 4), 10);
    EXPECT_EQ(read_at<uint16_t>(p, 4 + 6), 40);
    EXPECT_EQ(p[4 + 10], 1);
    // The second item starts at 4 + 11 = 15, with no padding to an even size, and its id 8 bytes
    // later at 23. The value needs all 16 bits.
    EXPECT_EQ(read_at<uint16_t>(p, 4 + 11 + 8), 0xBEEF);

    orvanta::SliceAlloc<uint8_t, 64> memory;
    video::detection_item_list back;
    ASSERT_TRUE(back.read_payload(p.data(), p.size(), memory));
    EXPECT_TRUE(back == list);
    // A count the payload cannot hold is refused.
    Bytes claims_three = p;
    // Changes the low byte of the count, which is stored little-endian. Three items would need 4 +
    // 33 = 37 bytes and the payload has 26, so the reader has to check the count against the size
    // it was given.
    claims_three[0] = 3;
    EXPECT_FALSE(back.read_payload(claims_three.data(), claims_three.size(), memory));
}

TEST(Motoctl, StateLayout) {
    // Negative, large and high-bit values check the sign and width of the fields, and all differ,
    // so two swapped fields would be noticed.
    motoctl::state s;
    s.setpoint = -1000;
    s.position = 123456;
    s.flags = 0x8001;
    s.motor_id = 2;
    s.switches = 0x03;
    uint8_t record[18];
    // The buffer holds exactly the header and the payload, 5 + 13. Offsets below count from the
    // start of the record, so setpoint, the first field, is at 5.
    ASSERT_EQ(msgcodec::serialize(s, record, sizeof(record)), 18);
    const Bytes r(record, record + 18);
    EXPECT_EQ(r[0], 1);
    EXPECT_EQ(read_at<uint32_t>(r, 1), 13u);
    EXPECT_EQ(read_at<int32_t>(r, 5), -1000);
    EXPECT_EQ(read_at<int32_t>(r, 9), 123456);
    EXPECT_EQ(read_at<uint16_t>(r, 13), 0x8001);
    EXPECT_EQ(r[15], 2);
    EXPECT_EQ(r[17], 0x03);
}

}  // namespace
