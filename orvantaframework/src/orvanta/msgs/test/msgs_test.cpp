/*
 * Pins the byte layout, ids and schema text of the autopilot message group, so that a changed
 * field or id shows up as a failed test. Most tests fill a message, serialise it and read single
 * fields back at fixed offsets. Others compare the metadata records with literal schema strings. A
 * payload is the bare fields, while a record puts a five-byte header before them: the id, then a
 * 32-bit payload size.
 */
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/msgcodec/test/schema_interpreter.h"
#include "orvanta/msgcodec/test/wire_bytes.h"
#include "orvanta/msgs/autopilot.h"

namespace {

namespace ap = orvanta::msgs::autopilot;

using msgcodec_testing::read_at;

TEST(Autopilot, EveryTypeRoundTrips) {
    msgcodec_testing::check_round_trips(ap::all_messages{}, 17);
}

TEST(Autopilot, GroupListsItsMessagesAndIds) {
    EXPECT_STREQ(ap::GROUP_NAME, "autopilot");
    EXPECT_EQ(ap::MESSAGE_COUNT, 51u);

    // The ids and names are written out by hand instead of being taken from the group, so a
    // renumbered message fails here.
    const struct {
        uint8_t id;
        const char* name;
    } kIds[] = {{8, "gimbal_camera_status"}, {9, "marker"},    {29, "parameter_value"},
                {39, "camera_command"},      {40, "parameter_request"}, {43, "gimbal_camera_control"},
                {44, "data_vector"},         {46, "tracking_status"}};
    int with_id = 0;
    std::set<std::string> names;
    for (const auto& t : ap::MESSAGE_TYPES) {
        SCOPED_TRACE(t.metadata->name);
        EXPECT_TRUE(names.insert(t.metadata->name).second) << "names are unique in a group";
        EXPECT_EQ(t.fixed_size, msgcodec_testing::fixed_size(*t.metadata));
        // A negative id marks a type without one, since 0 is a valid id.
        with_id += t.id >= 0 ? 1 : 0;
    }
    // Eight types with an id and eight distinct ids found below mean the table leaves none out.
    EXPECT_EQ(with_id, 8);
    for (const auto& c : kIds) {
        const msgcodec::MessageType* t = msgcodec::find_by_id(ap::MESSAGE_TYPES, c.id);
        ASSERT_NE(t, nullptr) << int{c.id};
        EXPECT_STREQ(t->metadata->name, c.name);
    }
    static_assert(ap::marker::ID == 9 && ap::tracking_status::ID == 46 && !ap::status_text::HAS_ID);
}

// The size is the plain sum of the fields, without padding: 8 + 4 + 4 + 12 + 16 + 1 = 45.
TEST(Autopilot, MarkerIsFortyFiveBytes) {
    EXPECT_EQ(ap::marker::FIXED_SIZE, 45u);
    EXPECT_TRUE(ap::marker::IS_FIXED);
    EXPECT_STREQ(ap::marker::METADATA.schema,
                 "uint64_t timestamp;float marker_size;uint32_t delay;float[3] pos;float[4] q;uint8_t id;");

    ap::marker m;
    m.timestamp = 0x0102030405060708;
    m.delay = 250;
    m.pos[2] = -1.5f;
    m.id = 3;
    uint8_t record[50];
    ASSERT_EQ(msgcodec::serialize(m, record, sizeof(record)), 50);
    EXPECT_EQ(record[0], 9);
    EXPECT_EQ(read_at<uint32_t>(std::vector<uint8_t>(record, record + 50), 1), 45u);
    // The low byte of the timestamp comes first, so the wire order is little-endian.
    EXPECT_EQ(record[5], 0x08);
    // The delay follows the timestamp (8) and marker_size (4), so it starts at payload offset 12,
    // behind the five header bytes.
    EXPECT_EQ(record[5 + 12], 250);
    EXPECT_EQ(record[5 + 44], 3);
}

TEST(Autopilot, AttitudePositionOffsets) {
    ap::attitude_position m;
    m.lat = 50.25;
    m.lon = 14.5;
    m.alt_el = 312.75f;
    m.vel[0] = 1.f;
    m.vel[1] = 2.f;
    m.vel[2] = 3.f;
    // Each element gets its own value, so a swapped or shifted element is noticed. The last one,
    // att_q[3], is 3.5 and is expected at 60 + 3 * 4 = 72.
    for (int i = 0; i < 4; ++i) {
        m.att_q[i] = 0.5f + static_cast<float>(i);
        m.var_att_q[i] = 10.f + static_cast<float>(i);
    }
    m.var_h_pos = 0.125f;
    m.var_v_pos = 0.25f;
    m.landed_state = 1;

    std::vector<uint8_t> payload(ap::attitude_position::FIXED_SIZE);
    ASSERT_EQ(msgcodec::serialize_payload(m, payload.data(), payload.size()), 166);

    EXPECT_EQ(read_at<double>(payload, 0), 50.25);
    EXPECT_EQ(read_at<double>(payload, 8), 14.5);
    EXPECT_EQ(read_at<float>(payload, 16), 312.75f);
    const struct {
        size_t offset;
        float value;
    } kFloats[] = {{32, 1.f},    {36, 2.f},    {40, 3.f},    {60, 0.5f},   {64, 1.5f},   {72, 3.5f},
                   {100, 10.f},  {112, 13.f},  {116, 0.125f}, {120, 0.25f}};
    for (const auto& c : kFloats) {
        EXPECT_EQ(read_at<float>(payload, c.offset), c.value) << "offset " << c.offset;
    }
    EXPECT_EQ(payload[165], 1) << "landed_state is the last byte";
}

TEST(Autopilot, TopicSlotsHoldThePayloadOnly) {
    ap::status_text s;
    s.severity = 2;
    strncpy(s.text, "Home position set", sizeof(s.text) - 1);
    uint8_t slot[129];
    EXPECT_EQ(msgcodec::serialize_payload(s, slot, sizeof(slot)), 129);
    // One byte short of 1 + 128 gives -1. The checks that follow also show that the refused call
    // left the earlier payload in the slot.
    EXPECT_EQ(msgcodec::serialize_payload(s, slot, 128), -1);
    EXPECT_EQ(slot[0], 2);
    EXPECT_STREQ(reinterpret_cast<const char*>(slot + 1), "Home position set");

    ap::status_text back;
    ASSERT_TRUE(back.read_payload(slot, sizeof(slot)));
    EXPECT_STREQ(back.text, "Home position set");
}

TEST(Autopilot, MetadataOfNestedTypes) {
    EXPECT_STREQ(ap::status_text::METADATA.schema, "uint8_t severity;char[128] text;");
    EXPECT_STREQ(ap::accel_report::METADATA.schema, "float[3] value;float temp;calibration_report calibration_report;");
    EXPECT_EQ(ap::accel_report::METADATA.nested[0], &ap::calibration_report::METADATA);
    // The nested list ends with a null entry, so a type with no nested messages, such as marker,
    // has null at index 0.
    EXPECT_EQ(ap::accel_report::METADATA.nested[1], nullptr);
    EXPECT_STREQ(ap::marker_definitions::METADATA.schema, "uint8_t count;marker_def[4] markers;");
    EXPECT_EQ(ap::marker_definitions::METADATA.nested[0], &ap::marker_def::METADATA);
    EXPECT_EQ(ap::marker_definitions::METADATA.nested[1], nullptr);
    EXPECT_EQ(ap::marker::METADATA.nested[0], nullptr);
    EXPECT_STREQ(ap::gnss_corr::METADATA.schema, "uint8_t protocol;uint8_t[] data;");

    // A field named like its type keeps both usable.
    ap::gyro_report g;
    g.calibration_report.calibration_step = -3;
    uint8_t payload[14];
    ASSERT_EQ(msgcodec::serialize_payload(g, payload, sizeof(payload)), 14);
    // The nested message is written inline and its one byte ends the payload. The cast is needed
    // because -3 is stored as 253 in an unsigned byte.
    EXPECT_EQ(static_cast<int8_t>(payload[13]), -3);
}

TEST(Autopilot, GnssCorrectionDataIsCopiedIntoReaderMemory) {
    const uint8_t data[] = {0xD3, 0x00, 0x13};
    ap::gnss_corr m;
    m.protocol = 1;
    m.data = {data, 3};
    uint8_t payload[8];
    // One byte of protocol, a four-byte count and three data bytes make 8.
    ASSERT_EQ(msgcodec::serialize_payload(m, payload, sizeof(payload)), 8);

    orvanta::SliceAlloc<uint8_t, 512> memory;
    ap::gnss_corr back;
    ASSERT_TRUE(back.read_payload(payload, sizeof(payload), memory));
    EXPECT_EQ(back.data.size(), 3u);
    // The list points into the reader's memory, so that memory must outlive the message. Equality
    // below therefore compares the bytes, as the two pointers differ.
    EXPECT_EQ(back.data.data, memory.data);
    EXPECT_TRUE(back == m);
}

}  // namespace
