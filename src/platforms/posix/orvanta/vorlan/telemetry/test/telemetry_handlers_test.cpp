// The vehicle's telemetry handlers through the bridge, with the ground on the
// far end of an in-process link reading the wire bytes at their offsets.
#include "orvanta/vorlan/telemetry/telemetry_handlers.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/application/version.h"
#include "orvanta/tasks/tasks.h"
#include "orvanta/vorlan/test_support/vehicle_ornet_rig.h"

namespace orvanta::vorlan_test {
namespace {

// The no-value as the ground reads it, 2147483647, written out here instead of borrowed from the
// handlers' NO_VALUE, so a change of that constant fails these tests.
constexpr int32_t NONE = INT32_MAX;
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Copies the bits through memcpy, because reading a uint32_t through a float pointer would break
// the aliasing rules. Four bytes must be readable at the pointer.
float get_f32(const uint8_t* p) {
    const uint32_t bits = get_u32(p);
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
}

// The cast keeps the bit pattern and reads it as two's complement; in the 16-bit form 0xFB2E
// (64302) becomes -1234.
int32_t get_i32(const uint8_t* p) { return static_cast<int32_t>(get_u32(p)); }
int16_t get_i16(const uint8_t* p) { return static_cast<int16_t>(get_u16(p)); }

// The payload of the last data record of `id`; empty when none came.
Bytes last(const VehicleOrnetRig& rig, uint8_t id) {
    // The rig keeps the records of the whole test, so this may be an older record when the latest
    // step sent nothing. The result is empty when there is no record, so a caller has to know one
    // came before it indexes the bytes.
    const auto records = rig.ground.data(id);
    return records.empty() ? Bytes{} : records.back().payload;
}

// --- vehicle_position

struct Position {
    // Wire units: degrees × 1e7 for the coordinates, millimetres for the altitude, mm/s for the
    // speeds. Any of them may hold NONE.
    int32_t lat, lon, alt_el;
    int32_t vel[3];
};

// The layout behind these offsets: the 64-bit time in bytes 0 to 7, six signed 32-bit fields from
// 8 to 31, the attitude as four 16-bit numbers from 32 to 39, and the flags in byte 40, 41 bytes
// in all.
Position position_of(const Bytes& p) {
    return {get_i32(&p[8]), get_i32(&p[12]), get_i32(&p[16]), {get_i32(&p[20]), get_i32(&p[24]), get_i32(&p[28])}};
}

class VehiclePositionTest : public ::testing::Test {
protected:
    // An estimate with every number exactly representable.
    static msgs::autopilot::attitude_position estimate() {
        // Binary fractions keep the expected numbers free of rounding although the handler
        // truncates: 25.5 becomes 255000000, -10.5 becomes -10500, and 1.5 becomes 1500. The tests
        // repeat these results as literals, so a change here must be carried into them.
        msgs::autopilot::attitude_position a;
        a.lat = 25.5;
        a.lon = -55.25;
        a.alt_el = -10.5f;
        a.vel[0] = 1.5f;
        a.vel[1] = -2.25f;
        a.vel[2] = 0.75f;
        a.att_q[0] = 1.0f;
        a.att_q[1] = 0.0f;
        a.att_q[2] = -1.0f;
        a.att_q[3] = 0.5f;
        // All three flags start valid, so a test can withdraw one, or spoil one number, and see
        // its effect alone.
        a.valid_pos = a.valid_vel = a.valid_alt_baro = 1;
        a.landed_state = 1;
        return a;
    }

    // Publishes and lets one period pass: the next send carries it.
    Bytes sent_after(const msgs::autopilot::attitude_position& a, int64_t stamp = 0) {
        // A stamp of 0 stands for now, so an estimate cannot be published here with a true time
        // stamp of zero.
        attitude.publish(a, stamp != 0 ? stamp : time_us());
        rig.run_for(ornet::VehiclePositionHandler::PERIOD_US);
        return last(rig, msgs::ornet::vehicle_position::ID);
    }

    // The order of these members matters. The handler is built last, from the bridge and the
    // topics, and is destroyed first, while they still exist.
    VehicleOrnetRig rig;
    ornet::AttitudePositionTopic attitude{"ATTITUDE_POSITION", -1, 0, false};
    ornet::SystemStatusTopic status{"SYSTEM_STATUS", -1, 0, false};
    ornet::VehiclePositionHandler handler{rig.bridge, &attitude, &status};
};

TEST_F(VehiclePositionTest, NoValueUntilTheFirstEstimate) {
    rig.run_for(300000);
    const auto records = rig.ground.data(msgs::ornet::vehicle_position::ID);
    ASSERT_EQ(records.size(), 3u);
    for (const GroundRecord& r : records) {
        ASSERT_EQ(r.payload.size(), 41u);
        // Before the first estimate the 64-bit time field also holds 2147483647, not zero.
        EXPECT_EQ(get_u64(&r.payload[0]), 2147483647u);
        const Position p = position_of(r.payload);
        EXPECT_EQ(p.lat, NONE);
        EXPECT_EQ(p.lon, NONE);
        EXPECT_EQ(p.alt_el, NONE);
        EXPECT_EQ(p.vel[0], NONE);
        EXPECT_EQ(p.vel[1], NONE);
        EXPECT_EQ(p.vel[2], NONE);
    }
    // Records 100 ms apart on stream 0x502, seqs counting up.
    EXPECT_EQ(records[1].at - records[0].at, 100000);
    // Consecutive sequence numbers show that no other record went out on this stream between the
    // two.
    EXPECT_EQ(records[1].seq, records[0].seq + 1);
}

TEST_F(VehiclePositionTest, ScalesTheEstimateAndItsTime) {
    // The estimate is made 250 ms old, far outside the 20 ms tolerance below, so a handler that
    // put the time of the send on the wire would fail.
    const int64_t stamp = time_us() - 250000;
    const Bytes p = sent_after(estimate(), stamp);
    ASSERT_EQ(p.size(), 41u);
    const Position got = position_of(p);
    EXPECT_EQ(got.lat, 255000000);
    EXPECT_EQ(got.lon, -552500000);
    EXPECT_EQ(got.alt_el, -10500);
    EXPECT_EQ(got.vel[0], 1500);
    EXPECT_EQ(got.vel[1], -2250);
    EXPECT_EQ(got.vel[2], 750);
    // The attitude is scaled by 32767 and truncated: 1.0 gives 32767, -1.0 gives -32767 and not
    // -32768, and 0.5 gives 16383.5, cut to 16383.
    EXPECT_EQ(get_i16(&p[32]), 32767);
    EXPECT_EQ(get_i16(&p[34]), 0);
    EXPECT_EQ(get_i16(&p[36]), -32767);
    EXPECT_EQ(get_i16(&p[38]), 16383);
    // The UTC time of the estimate's own time stamp, not of the send.
    const int64_t utc = static_cast<int64_t>(get_u64(&p[0]));
    EXPECT_NEAR(static_cast<double>(utc), static_cast<double>(time_utc_us(stamp)), 20000.0);
}

// The three flags as published, then which groups of fields must carry numbers: latitude,
// longitude and altitude; north and east speed; down speed.
struct ValidCase {
    uint8_t valid_pos, valid_vel, valid_alt_baro;
    bool position, horizontal, vertical;
};

TEST_F(VehiclePositionTest, EachValidFlagGuardsItsFields) {
    // One handler runs through all the cases, so their order tests the way back too: the position
    // known in the second case has to return to NONE in the third instead of staying cached.
    const ValidCase kCases[] = {
        {0, 0, 0, false, false, false}, {1, 0, 0, true, false, false}, {0, 1, 0, false, true, false},
        {0, 0, 1, false, false, true},  {1, 1, 1, true, true, true},   {0, 1, 1, false, true, true},
    };
    for (const ValidCase& c : kCases) {
        SCOPED_TRACE(testing::Message() << int(c.valid_pos) << int(c.valid_vel) << int(c.valid_alt_baro));
        auto a = estimate();
        a.valid_pos = c.valid_pos;
        a.valid_vel = c.valid_vel;
        a.valid_alt_baro = c.valid_alt_baro;
        const Position got = position_of(sent_after(a));
        EXPECT_EQ(got.lat, c.position ? 255000000 : NONE);
        EXPECT_EQ(got.lon, c.position ? -552500000 : NONE);
        // The altitude follows valid_pos like the coordinates. valid_alt_baro governs the vertical
        // speed alone, as the case 0, 0, 1 shows.
        EXPECT_EQ(got.alt_el, c.position ? -10500 : NONE);
        EXPECT_EQ(got.vel[0], c.horizontal ? 1500 : NONE);
        EXPECT_EQ(got.vel[1], c.horizontal ? -2250 : NONE);
        EXPECT_EQ(got.vel[2], c.vertical ? 750 : NONE);
    }
}

TEST_F(VehiclePositionTest, NumbersWithoutAnInt32FormHaveNoValue) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing;
        // their auto parameter takes its type from this signature.
        void (*spoil)(msgs::autopilot::attitude_position&);
        int field;  // 0 lat, 1 lon, 2 alt, 3.. vel
    };
    // Both overflow cases are finite numbers that grow too large when scaled: 400 degrees × 1e7 is
    // 4000000000, above 2147483647, and -3e6 m/s is -3000000000 mm/s, below -2147483648. The valid
    // flags stay set, so the conversion itself has to produce NONE.
    const Case kCases[] = {
        {"latitude not a number", [](auto& a) { a.lat = std::nan(""); }, 0},
        {"longitude beyond int32", [](auto& a) { a.lon = 400.0; }, 1},
        {"altitude infinite", [](auto& a) { a.alt_el = std::numeric_limits<float>::infinity(); }, 2},
        {"north speed not a number", [](auto& a) { a.vel[0] = NaN; }, 3},
        {"down speed beyond int32", [](auto& a) { a.vel[2] = -3e6f; }, 5},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        auto a = estimate();
        c.spoil(a);
        const Position got = position_of(sent_after(a));
        const int32_t fields[6] = {got.lat, got.lon, got.alt_el, got.vel[0], got.vel[1], got.vel[2]};
        const int32_t good[6] = {255000000, -552500000, -10500, 1500, -2250, 750};
        // The five other fields must keep their good values: one bad number costs its own field,
        // not the whole message.
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(fields[i], i == c.field ? NONE : good[i]) << i;
        }
    }
}

// The inputs and the flag byte they must give: armed is 0x01, landed 0x02, rpm_check 0x04,
// camera_manual_control 0x08 and landing 0x10. Landed states 1, 3 and 4 set the landed bit, 0 and
// 2 leave it clear. The last case sets all five, 0x1F.
struct FlagsCase {
    uint8_t armed, rpm_check, landed_state, camera_manual_control, landing;
    uint8_t flags;
};

TEST_F(VehiclePositionTest, FlagsFromStatusAndLandedState) {
    const FlagsCase kCases[] = {
        {0, 0, 2, 0, 0, 0x00}, {1, 0, 2, 0, 0, 0x01}, {0, 0, 1, 0, 0, 0x02}, {0, 0, 3, 0, 0, 0x02},
        {0, 0, 0, 0, 0, 0x00}, {0, 0, 4, 0, 0, 0x02}, {0, 1, 2, 0, 0, 0x04}, {0, 0, 2, 1, 0, 0x08},
        {0, 0, 2, 0, 1, 0x10}, {1, 1, 3, 1, 1, 0x1F},
    };
    for (const FlagsCase& c : kCases) {
        SCOPED_TRACE(testing::Message() << "armed " << int(c.armed) << " rpm " << int(c.rpm_check) << " landed "
                                        << int(c.landed_state));
        msgs::autopilot::system_status s;
        s.armed = c.armed;
        s.rpm_check = c.rpm_check;
        s.camera_manual_control = c.camera_manual_control;
        s.landing = c.landing;
        // The status goes out before sent_after lets the period pass, so one send takes both it
        // and the estimate, and the flag byte reflects this case alone.
        status.publish(s);
        auto a = estimate();
        a.landed_state = c.landed_state;
        EXPECT_EQ(sent_after(a)[40], c.flags);
    }
}

TEST_F(VehiclePositionTest, CachedValuesGoOutAgainWithoutNewMessages) {
    const Bytes first = sent_after(estimate());
    rig.run_for(300000);
    const auto records = rig.ground.data(msgs::ornet::vehicle_position::ID);
    ASSERT_GE(records.size(), 4u);
    // The whole payload has to match, its time included: the time belongs to the estimate, so
    // repeating a cached estimate must not refresh it.
    EXPECT_EQ(records.back().payload, first);
}

// --- vehicle_info

TEST(VehicleInfoTest, TypeVersionAndPayload) {
    VehicleOrnetRig rig;
    ornet::PayloadStatusTopic payload{"PAYLOAD_STATUS", -1, 0, false};
    // The type the handler reports comes from this parameter; its 197 is expected back in byte 36.
    Parameter<int32_t> vehicle_type{"SYS_VEHICLE_TYPE", 197};
    ornet::VehicleInfoHandler handler{rig.bridge, &payload};

    // A single turn is enough for the first message, which does not wait for the 2 s period to
    // pass.
    rig.turn();
    Bytes p = last(rig, msgs::ornet::vehicle_info::ID);
    ASSERT_EQ(p.size(), 70u);
    EXPECT_EQ(get_u16(&p[0]), 0);
    EXPECT_EQ(p[36], 197);
    EXPECT_EQ(p[37], 0);
    // The version field takes the 32 bytes from 38 to 69. At most 31 characters are kept so that
    // byte 69 stays zero and ends the string.
    const std::string version(reinterpret_cast<const char*>(&p[38]));
    EXPECT_EQ(version, std::string(version::SOFTWARE).substr(0, 31));
    EXPECT_EQ(p[69], 0);
    EXPECT_EQ(Bytes(p.begin() + 2, p.begin() + 36), Bytes(34, 0));

    payload.publish({0x0012A5B7u, 1});
    rig.run_for(ornet::VehicleInfoHandler::PERIOD_US);
    p = last(rig, msgs::ornet::vehicle_info::ID);
    // The hardware id is split: bits 8 to 23 are the product id and the low byte is the hardware
    // version, so 0x0012A5B7 gives 0x12A5 and 0xB7.
    EXPECT_EQ(get_u16(&p[0]), 0x12A5);
    EXPECT_EQ(p[37], 0xB7);
    EXPECT_EQ(rig.ground.data(msgs::ornet::vehicle_info::ID).size(), 2u);
}

// --- vehicle_status

class VehicleStatusTest : public ::testing::Test {
protected:
    // The handler's next send, at `at`, read back by the ground.
    Bytes send_at(long at) {
        // Calls send directly instead of waiting for the 0.5 s period, so a case costs no
        // simulated time. The message reaches the ground's records only once the rig has pumped
        // the link.
        handler.send(at);
        rig.pump();
        return last(rig, msgs::ornet::vehicle_status::ID);
    }
    Bytes send() { return send_at(rig.now); }

    VehicleOrnetRig rig;
    ornet::SystemStatusTopic status{"SYSTEM_STATUS", -1, 0, false};
    ornet::BatteryDataTopic battery{"BATTERY_DATA", -1, 0, false};
    ornet::GnssReportGroup gnss{"GNSS_REPORT", 500000};
    // Reports are published through this member while the handler reads the group. It is built on
    // the group, so it must be declared after it.
    Topic<msgs::autopilot::gnss_report, 1, 0> gnss_member{gnss, 1, 0};
    ornet::GnssCorrTopic corrections{"GNSS_CORR", -1, 0, false};
    ornet::ActuatorControlsTopic controls{"ACTUATOR_CONTROLS", -1, 0, false};
    ornet::PayloadStatusTopic payload{"PAYLOAD_STATUS", -1, 0, false};
    ornet::VehicleStatusHandler handler{rig.bridge, &status, &battery, &gnss, &corrections, &controls, &payload};
};

TEST_F(VehicleStatusTest, BeforeAnySourceOnlyTheNoValuesAreSet) {
    rig.turn();
    const Bytes p = last(rig, msgs::ornet::vehicle_status::ID);
    ASSERT_EQ(p.size(), 24u);
    // The position accuracy in bytes 14 and 15 is still zero here; it turns to 0xFFFF only when a
    // report arrives without a usable accuracy.
    Bytes want(24, 0);
    want[10] = want[11] = 0xFF;  // bat_v_min
    want[19] = 255;              // gnss_corr_age
    EXPECT_EQ(p, want);
}

TEST_F(VehicleStatusTest, BatteryCells) {
    struct Case {
        const char* what;
        uint8_t cells;
        std::vector<uint16_t> voltage;
        uint16_t bat_v, bat_v_min;
    };
    // The lowest voltage starts at 0xFFFF and gives way only to a smaller reading, so it stays
    // there with no cells or with cells at 0xFFFF. The sum is kept in 16 bits: 12 × 6000 is 72000,
    // which leaves 6464, and 0xFFFF twice leaves 0xFFFE.
    const Case kCases[] = {
        {"no cells", 0, {4200, 4100}, 0, 0xFFFF},
        {"six cells", 6, {4200, 4200, 4150, 4200, 4200, 4200}, 25150, 4150},
        {"fourteen cells, the first twelve count",
         14,
         {4000, 4000, 4000, 4000, 4000, 4000, 3900, 4000, 4000, 4000, 4000, 4000, 100, 100},
         47900,
         3900},
        {"the sum wraps at 16 bits", 12, std::vector<uint16_t>(12, 6000), static_cast<uint16_t>(72000), 6000},
        {"a cell reading 0xFFFF is never the lowest", 2, {0xFFFF, 0xFFFF}, 0xFFFE, 0xFFFF},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        msgs::autopilot::battery_data b;
        b.cells_number = c.cells;
        // At most twelve readings are written, while cells_number may still say 14. The handler
        // therefore has to limit the count itself, to MAX_CELLS, rather than believe the message.
        for (size_t i = 0; i < c.voltage.size() && i < 12; ++i) {
            b.voltage[i] = c.voltage[i];
        }
        // Current and temperature are negative so that a loss of sign on the way to the 16-bit
        // fields would show.
        b.current = -1234;
        b.capacity_remaining = 22000;
        b.level = 87;
        b.temperature = -7;
        battery.publish(b);
        const Bytes p = send();
        EXPECT_EQ(get_u16(&p[4]), c.bat_v);
        EXPECT_EQ(get_u16(&p[10]), c.bat_v_min);
        EXPECT_EQ(get_i16(&p[6]), -1234);
        EXPECT_EQ(get_u16(&p[8]), 22000);
        EXPECT_EQ(get_i16(&p[12]), -7);
        EXPECT_EQ(p[16], 87);
    }
}

TEST_F(VehicleStatusTest, GnssFixSatellitesAndAccuracy) {
    struct Case {
        uint8_t fix;
        float hpos_acc;
        uint16_t gnss_pos_acc;
    };
    // The accuracy goes out in millimetres and needs a fix of 3 or more: 65.5 m is 65500 and fits
    // 16 bits, 70 m would be 70000 and becomes 0xFFFF, as do not a number and a negative value.
    // 0.02f lies just under 0.02, so the scaling must still arrive at 20, not 19.
    const Case kCases[] = {
        {2, 1.0f, 0xFFFF},    {3, 70.0f, 0xFFFF}, {3, 65.5f, 65500}, {6, 0.02f, 20},
        {4, 2.0f, 2000},      {4, NaN, 0xFFFF},   {4, -1.0f, 0xFFFF}, {0, 0.0f, 0xFFFF},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "fix " << int(c.fix) << " accuracy " << c.hpos_acc);
        msgs::autopilot::gnss_report r;
        r.fix = c.fix;
        r.hpos_acc = c.hpos_acc;
        r.sats = 10;
        r.att_mode = 2;
        gnss_member.publish(r);
        const Bytes p = send();
        EXPECT_EQ(get_u16(&p[14]), c.gnss_pos_acc);
        // Fix, satellites and attitude mode go out as reported even where the accuracy is refused.
        EXPECT_EQ(p[17], c.fix);
        EXPECT_EQ(p[18], 10);
        EXPECT_EQ(p[20], 2);
    }
}

// The age is counted on the vehicle's clock, the one that stamped the
// correction, whatever time the link's schedule hands the handler.
int64_t vehicle_clock_us = 0;
// A free function holds no state, so the time it returns lives at namespace scope, where the test
// can move it between sends.
int64_t read_vehicle_clock() { return vehicle_clock_us; }

TEST_F(VehicleStatusTest, CorrectionAgeInWholeSeconds) {
    const int64_t stamp = 500'000'000;
    corrections.publish(msgs::autopilot::gnss_corr{}, stamp);
    set_time_source(read_vehicle_clock);
    struct Case {
        int64_t age_us;
        uint8_t age;
    };
    // Ages are cut to whole seconds, so 59.9 s is 59. From CORRECTION_AGE_LIMIT_US, 60 s, the byte
    // is 255, the same as with no correction at all. A correction stamped 300 µs ahead of the
    // clock counts as age 0 and must not wrap to a large one.
    const Case kCases[] = {{0, 0}, {999999, 0}, {1000000, 1}, {59900000, 59}, {60000000, 255}, {90000000, 255},
                           {-300, 0}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.age_us);
        vehicle_clock_us = stamp + c.age_us;
        EXPECT_EQ(send_at(7)[19], c.age);
    }
    // The time source is shared by the whole process, so it must be put back before the test ends.
    // The loop uses EXPECT, which carries on after a failure; a failing ASSERT would return early
    // and leave later tests on the fake clock.
    set_time_source(nullptr);
}

TEST_F(VehicleStatusTest, ThrottleOnlyWhileArmed) {
    msgs::autopilot::actuator_controls c;
    // Channel 3 is the throttle, sent in percent: 0.57 has to arrive as 57 although 0.57f lies
    // slightly below it.
    c.controls[3] = 0.57f;
    controls.publish(c);
    EXPECT_EQ(send()[22], 0);

    msgs::autopilot::system_status s;
    s.armed = 1;
    s.mode = 8;
    s.error_flags = 0x00010004;
    status.publish(s);
    // The controls are published again because the previous send has already taken the first
    // message, and the throttle is worked out anew from a fresh one.
    controls.publish(c);
    Bytes p = send();
    EXPECT_EQ(p[22], 57);
    EXPECT_EQ(p[21], 8);
    EXPECT_EQ(get_u32(&p[0]), 0x00010004u);

    s.armed = 0;
    status.publish(s);
    controls.publish(c);
    EXPECT_EQ(send()[22], 0);

    payload.publish({0x10500, 1});
    EXPECT_EQ(send()[23], 1);
}

// --- telemetry_stats

TEST(TelemetryStatsTest, CountsOfTheGroundPeerOnTheWireAndOnTopics) {
    VehicleOrnetRig rig;
    ornet::TelemetryStatsTopic stats{"TELEMETRY_STATS", -1, 0, false};
    ornet::GuarantorPeerStatsTopic peer_stats{"GUARANTOR_PEER_STATS", -1, 0, false};
    ornet::TelemetryStatsHandler handler{rig.bridge, &stats, &peer_stats};
    // The test reads both topics through subscriptions of its own, next to the wire, to check that
    // one send feeds all three outputs.
    Subscription<ornet::TelemetryStatsTopic> stats_reader{&stats};
    Subscription<ornet::GuarantorPeerStatsTopic> peer_reader{&peer_stats};

    for (int i = 0; i < 3; ++i) {
        rig.ground.send_data(1, Bytes(8, 0));
    }
    rig.run_for(1000000);
    const auto records = rig.ground.data(msgs::ornet::telemetry_stats::ID);
    ASSERT_GE(records.size(), 1u);
    // The last record is the one to read: a send made before the three messages were counted would
    // show fewer.
    const Bytes& p = records.back().payload;
    ASSERT_EQ(p.size(), 10u);
    EXPECT_EQ(get_u32(&p[0]), 0u);
    EXPECT_EQ(get_u16(&p[4]), 3);
    EXPECT_EQ(get_u16(&p[6]), 0);
    EXPECT_EQ(get_u16(&p[8]), 0);

    msgs::ornet::telemetry_stats published;
    ASSERT_TRUE(stats_reader.update(published));
    EXPECT_EQ(published.packets_received, 3);
    msgs::autopilot::guarantor_peer_stats peer;
    ASSERT_TRUE(peer_reader.update(peer));
    EXPECT_EQ(peer.peer_address, GROUND_ADDRESS);
    EXPECT_EQ(peer.received_data_messages, 3u);
    // Only a lower bound, since this counts what the vehicle sent and not what the test sent.
    EXPECT_GE(peer.sent_data_messages, 1u);
}

// --- status_text

msgs::autopilot::status_text text_of(uint8_t severity, const std::string& text) {
    msgs::autopilot::status_text t;
    t.severity = severity;
    // snprintf cuts the text to the field and terminates it; the "%s" keeps a percent sign in the
    // text from being read as a format.
    snprintf(t.text, sizeof(t.text), "%s", text.c_str());
    return t;
}

TEST(StatusTextTest, LongTextGoesOutCutWithoutTerminator) {
    VehicleOrnetRig rig;
    ornet::StatusTextTopic texts{"STATUS_TEXT", -1, 0, false};
    ornet::StatusTextHandler handler{rig.bridge, &texts};
    // The change of letter at 60 makes the place of the cut visible: the 64 characters kept must
    // be sixty a's and four b's.
    const std::string hundred = std::string(60, 'a') + std::string(40, 'b');
    texts.publish(text_of(1, hundred));
    rig.turn();
    const auto records = rig.ground.data(msgs::ornet::status_text::ID);
    ASSERT_EQ(records.size(), 1u);
    const Bytes& p = records[0].payload;
    ASSERT_EQ(p.size(), 73u);
    EXPECT_EQ(p[8], 1);
    // The string is built from the byte range because a full field has no terminator; reading it
    // as a C string would run past the payload. The 73 bytes are 8 of time, 1 of severity and 64
    // of text.
    EXPECT_EQ(std::string(p.begin() + 9, p.end()), hundred.substr(0, 64));
    // The time of the send, not of the text.
    EXPECT_NEAR(static_cast<double>(get_u64(&p[0])), static_cast<double>(time_utc_us(rig.now)), 20000.0);
}

// A task clock held 5 s behind the machine's (a simulated world that fell
// behind) moves nothing of a text's time: the send's UTC time on the
// machine's clock, which paces the handler.
TEST(StatusTextTest, ATextsTimeIsTheSendsWhateverTheTaskClock) {
    TaskClockBehind behind{5000000};
    VehicleOrnetRig rig;
    ornet::StatusTextTopic texts{"STATUS_TEXT", -1, 0, false};
    ornet::StatusTextHandler handler{rig.bridge, &texts};
    // The offset from the machine's clock to UTC, taken before the task clock is replaced. Adding
    // the rig's time of the send gives the expected UTC time, and a handler using the task clock
    // would miss it by 5 s against a tolerance of 20 ms.
    const int64_t machine_utc = time_utc_us() - machine_time_us();
    set_task_clock(&behind);
    texts.publish(text_of(2, "World 5.0 s behind the machine"));
    rig.turn();
    // The real clock returns before the first ASSERT. One that failed earlier would leave the
    // process holding a pointer to a local object that is gone.
    set_task_clock(nullptr);
    const auto records = rig.ground.data(msgs::ornet::status_text::ID);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NEAR(static_cast<double>(get_u64(&records[0].payload[0])), static_cast<double>(machine_utc + rig.now),
                20000.0);
}

// A burst of texts within one period goes out whole at the next send, each
// text a message of its own, in order; only a burst deeper than the topic
// loses its oldest texts.
TEST(StatusTextTest, EveryTextOfABurstGoesOutAtTheNextSendInOrder) {
    // A burst of 16 just fits the topic. With 17 the oldest text is overwritten, so the ground
    // gets 16 records starting at text 2.
    const struct {
        int burst;
        int first_received;
    } kCases[] = {{1, 1}, {5, 1}, {16, 1}, {17, 2}};
    // The cases are chosen around a depth of 16. Another depth needs other cases, and this stops
    // the build until they are changed.
    static_assert(topics::STATUS_TEXT_DEPTH == 16);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.burst);
        VehicleOrnetRig rig;
        ornet::StatusTextTopic texts{"STATUS_TEXT", -1, 0, false};
        ornet::StatusTextHandler handler{rig.bridge, &texts};
        rig.turn();  // the first send, with nothing to say
        for (int i = 1; i <= c.burst; ++i) {
            texts.publish(text_of(static_cast<uint8_t>(i % 3), "text " + std::to_string(i)));
        }
        rig.run_for(600000);
        const auto records = rig.ground.data(msgs::ornet::status_text::ID);
        ASSERT_EQ(records.size(), static_cast<size_t>(c.burst - c.first_received + 1));
        for (size_t k = 0; k < records.size(); ++k) {
            const int i = c.first_received + static_cast<int>(k);
            // These texts are short enough to be followed by zeros in the field, so they can be
            // read as C strings; the check of byte 72, the last one, shows the padding reaches the
            // end.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(&records[k].payload[9])), "text " + std::to_string(i));
            EXPECT_EQ(records[k].payload[8], i % 3);
            EXPECT_EQ(records[k].payload[73 - 1], 0);
            // Equal times rule out one text per send, which would spread a burst of 16 over 1.5 s.
            EXPECT_EQ(records[k].at, records[0].at) << "all at one send";
            EXPECT_EQ(records[k].seq, records[0].seq + k) << "each on its own";
        }
    }
}

// Texts issued in later periods go out at the sends of those periods.
TEST(StatusTextTest, TextsOfLaterPeriodsGoOutAtTheirOwnSends) {
    VehicleOrnetRig rig;
    ornet::StatusTextTopic texts{"STATUS_TEXT", -1, 0, false};
    ornet::StatusTextHandler handler{rig.bridge, &texts};
    rig.turn();
    texts.publish(text_of(2, "first"));
    rig.run_for(300000);
    texts.publish(text_of(2, "second"));
    texts.publish(text_of(1, "third"));
    rig.run_for(300000);
    const auto records = rig.ground.data(msgs::ornet::status_text::ID);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&records[0].payload[9])), "first");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&records[1].payload[9])), "second");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&records[2].payload[9])), "third");
    EXPECT_GE(records[1].at - records[0].at, 300000);
    EXPECT_EQ(records[2].at, records[1].at);
}

// --- gimbal_camera_status

TEST(CameraStatusTest, NothingWithoutGimbalStatus) {
    VehicleOrnetRig rig;
    ornet::GimbalCameraStatusTopic gimbal{"GIMBAL_CAMERA_STATUS", -1, 0, false};
    ornet::CameraControlTopic control{"CAMERA_CONTROL", -1, 0, false};
    ornet::CameraStatusHandler handler{rig.bridge, &gimbal, &control};
    // A set-point alone must not start the stream: five periods pass without a record.
    control.publish(msgs::autopilot::camera_control{});
    rig.run_for(1000000);
    EXPECT_TRUE(rig.ground.data(msgs::ornet::gimbal_camera_status::ID).empty());

    msgs::autopilot::gimbal_camera_status s;
    // One component for each way through the conversion: 0.5 is truncated to 16383, -1.0 gives
    // -32767, 2.0 is clamped to 32767, and not a number becomes 0.
    s.att_q[0] = 0.5f;
    s.att_q[1] = -1.0f;
    s.att_q[2] = 2.0f;
    s.att_q[3] = NaN;
    s.zoom = 300;
    s.focus = 12;
    s.flags = 0x21;
    gimbal.publish(s);
    rig.run_for(ornet::CameraStatusHandler::PERIOD_US);
    const auto records = rig.ground.data(msgs::ornet::gimbal_camera_status::ID);
    ASSERT_EQ(records.size(), 1u);
    const Bytes& p = records[0].payload;
    ASSERT_EQ(p.size(), 23u);
    EXPECT_EQ(get_i16(&p[10]), 16383);
    EXPECT_EQ(get_i16(&p[12]), -32767);
    EXPECT_EQ(get_i16(&p[14]), 32767);
    EXPECT_EQ(get_i16(&p[16]), 0);
    EXPECT_EQ(get_u16(&p[18]), 300);
    EXPECT_EQ(get_u16(&p[20]), 12);
    EXPECT_EQ(p[22], 0x21);
    // One status, one send.
    rig.run_for(400000);
    // Two further periods bring nothing. Unlike vehicle_position, this message is not repeated
    // from the cache without a new gimbal status.
    EXPECT_EQ(rig.ground.data(msgs::ornet::gimbal_camera_status::ID).size(), 1u);
}

TEST(CameraStatusTest, SetPointAsPitchAndYaw) {
    const float d = 3.14159265f / 180.0f;
    struct Case {
        const char* what;
        float q[4];
        float pitch, yaw;
        // Zero asks for an exact pitch; the yaw is then still allowed 1e-6.
        float tolerance;
    };
    // Quaternions carry half angles, hence 15 degrees for a pitch of 30 and 45 for a yaw of 90.
    // The pole cases are not unit quaternions: for 1, 0, 1, 0 the sine of the pitch, 2(wy - xz),
    // comes to 2, and without the clamp the arcsine would be not a number instead of a quarter
    // turn.
    const Case kCases[] = {
        {"zero set point", {0, 0, 0, 0}, 0.0f, 0.0f, 0.0f},
        {"identity", {1, 0, 0, 0}, 0.0f, 0.0f, 0.0f},
        {"pure pitch 30", {std::cos(15 * d), 0, std::sin(15 * d), 0}, 0.5236f, 0.0f, 1e-4f},
        {"yaw 90 after pitch 30",
         {std::cos(45 * d) * std::cos(15 * d), -std::sin(45 * d) * std::sin(15 * d),
          std::cos(45 * d) * std::sin(15 * d), std::sin(45 * d) * std::cos(15 * d)},
         0.5236f,
         1.5708f,
         1e-4f},
        {"beyond the pole", {1, 0, 1, 0}, 1.5707964f, 0.0f, 0.0f},
        {"beyond the other pole", {1, 0, -1, 0}, -1.5707964f, 0.0f, 0.0f},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        VehicleOrnetRig rig;
        ornet::GimbalCameraStatusTopic gimbal{"GIMBAL_CAMERA_STATUS", -1, 0, false};
        ornet::CameraControlTopic control{"CAMERA_CONTROL", -1, 0, false};
        ornet::CameraStatusHandler handler{rig.bridge, &gimbal, &control};
        msgs::autopilot::camera_control setpoint;
        std::copy(std::begin(c.q), std::end(c.q), setpoint.cam_q_sp);
        setpoint.zoom = 250;
        control.publish(setpoint);
        // An empty status is enough to trigger the send. The set-point was published before it, so
        // the same message carries both.
        gimbal.publish(msgs::autopilot::gimbal_camera_status{});
        rig.turn();
        const Bytes p = last(rig, msgs::ornet::gimbal_camera_status::ID);
        ASSERT_EQ(p.size(), 23u);
        if (c.tolerance == 0.0f) {
            EXPECT_EQ(get_f32(&p[0]), c.pitch);
        } else {
            EXPECT_NEAR(get_f32(&p[0]), c.pitch, c.tolerance);
        }
        EXPECT_NEAR(get_f32(&p[4]), c.yaw, c.tolerance == 0.0f ? 1e-6f : c.tolerance);
        // This is the set-point's zoom; the gimbal's own zoom is a separate field at byte 18.
        EXPECT_EQ(get_u16(&p[8]), 250);
    }
}

// --- imu_data

class IMUDataTest : public ::testing::Test {
protected:
    void set_period_ms(int32_t ms) {
        handler.stream_period_ms.set(ms);
        // Setting the parameter changes nothing by itself. The handler takes the new period when
        // it learns of a parameters update, which this message announces.
        rig.parameters.publish({});
    }

    // One turn with a fresh gyro and accelerometer sample.
    void turn_with_samples(float gyro_x, float accel_z) {
        msgs::autopilot::gyro_report g;
        g.value[0] = gyro_x;
        // The second axis is twice the first, so swapped or repeated axes would show in the means.
        g.value[1] = 2.0f * gyro_x;
        gyro_member.publish(g);
        msgs::autopilot::accel_report a;
        a.value[2] = accel_z;
        accel_member.publish(a);
        rig.turn();
    }

    VehicleOrnetRig rig;
    ornet::GyroReportGroup gyro{"GYRO_REPORT", 50000};
    Topic<msgs::autopilot::gyro_report, 1, 0> gyro_member{gyro, 1, 0};
    ornet::AccelReportGroup accel{"ACCEL_REPORT", 50000};
    Topic<msgs::autopilot::accel_report, 1, 0> accel_member{accel, 1, 0};
    // No member publishes into this group, so the magnetometer means are those of no samples at
    // all.
    ornet::MagReportGroup mag{"MAG_REPORT", 100000};
    ornet::IMUDataHandler handler{rig.bridge, &gyro, &accel, &mag};
};

TEST_F(IMUDataTest, OffByDefault) {
    for (int i = 0; i < 100; ++i) {
        turn_with_samples(1.0f, -9.8f);
    }
    EXPECT_TRUE(rig.ground.data(msgs::ornet::imu_data::ID).empty());
}

TEST_F(IMUDataTest, MeansOfThePeriodAfterTheNextParametersUpdate) {
    rig.turn();
    handler.stream_period_ms.set(200);
    // This sample arrives while the stream is off and must not be counted: the first mean below is
    // 1.0, where including it would give 3.0.
    turn_with_samples(5.0f, 5.0f);
    EXPECT_TRUE(rig.ground.data(msgs::ornet::imu_data::ID).empty()) << "not before the parameters update";

    rig.parameters.publish({});
    // The first send comes at once with the sample of its own update.
    turn_with_samples(1.0f, -10.0f);
    // Twenty turns of 10 ms make one 200 ms period, and the send on the last of them includes that
    // turn's own sample.
    for (int i = 0; i < 20; ++i) {
        turn_with_samples(static_cast<float>(i), -9.0f);
    }
    const auto records = rig.ground.data(msgs::ornet::imu_data::ID);
    ASSERT_EQ(records.size(), 2u);
    const Bytes& first = records[0].payload;
    ASSERT_EQ(first.size(), 36u);
    EXPECT_FLOAT_EQ(get_f32(&first[0]), 1.0f);
    EXPECT_FLOAT_EQ(get_f32(&first[4]), 2.0f);
    EXPECT_FLOAT_EQ(get_f32(&first[20]), -10.0f);
    // 200 ms later: the 20 samples 0..19 taken since.
    EXPECT_EQ(records[1].at - records[0].at, 200000);
    const Bytes& second = records[1].payload;
    // The samples 0 to 19 add up to 190, and 190 / 20 is 9.5. The value 1.0 from the first send is
    // absent because taking a mean starts the sums again.
    EXPECT_FLOAT_EQ(get_f32(&second[0]), 9.5f);
    EXPECT_FLOAT_EQ(get_f32(&second[4]), 19.0f);
    EXPECT_FLOAT_EQ(get_f32(&second[20]), -9.0f);
    // No magnetometer sample: zeros.
    EXPECT_EQ(Bytes(second.begin() + 24, second.end()), Bytes(12, 0));

    set_period_ms(0);
    for (int i = 0; i < 50; ++i) {
        turn_with_samples(1.0f, 1.0f);
    }
    EXPECT_EQ(rig.ground.data(msgs::ornet::imu_data::ID).size(), 2u);
}

TEST_F(IMUDataTest, PeriodsBeyond32BitsAndNegativeOnes) {
    // 2147484 ms overflow a 32-bit product in microseconds.
    set_period_ms(2147484);
    // 2147484 ms is 2147484000 µs, 352 above what a signed 32-bit number can reach, and would wrap
    // to a negative period. Kept in 64 bits it is nearly 36 minutes, so in this one second just
    // the immediate first send appears.
    for (int i = 0; i < 100; ++i) {
        turn_with_samples(1.0f, 1.0f);
    }
    EXPECT_EQ(rig.ground.data(msgs::ornet::imu_data::ID).size(), 1u);

    // A negative period has to switch the stream off; treated as a time already passed, it would
    // send at each turn.
    set_period_ms(-5);
    for (int i = 0; i < 100; ++i) {
        turn_with_samples(1.0f, 1.0f);
    }
    EXPECT_EQ(rig.ground.data(msgs::ornet::imu_data::ID).size(), 1u);
}

// --- vorlan_status

TEST(VorlanStatusTest, PowerBoardsEverySecondInWholeVolts) {
    VehicleOrnetRig rig;
    ornet::PowmanOneStatusTopic one{"POWMAN_ONE_STATUS", -1, 0, false};
    ornet::PowmanTwoStatusTopic two{"POWMAN_TWO_STATUS", -1, 0, false};
    ornet::VorlanStatusOrnetHandler handler{rig.bridge, &one, &two};
    one.publish({24.7f});
    two.publish({1, 3});
    rig.run_for(2500000);
    const auto records = rig.ground.data(msgs::ornet::vorlan_status::ID);
    // Three sends 1.01 s apart cover 2.02 s, so the first has to come within the first half second
    // of the run.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].payload, (Bytes{24, 1, 3}));
    EXPECT_EQ(records[2].payload, (Bytes{24, 1, 3}));
    // Sent once more than a second has passed: every 1.01 s at 10 ms turns.
    EXPECT_EQ(records[1].at - records[0].at, 1010000);

    // The voltage goes out as an unsigned count of whole volts: the sign is dropped and the
    // fraction cut, so -12.9 arrives as 12, just as 24.7 arrived as 24.
    one.publish({-12.9f});
    rig.run_for(1100000);
    EXPECT_EQ(last(rig, msgs::ornet::vorlan_status::ID)[0], 12);
}

}  // namespace
}  // namespace orvanta::vorlan_test
