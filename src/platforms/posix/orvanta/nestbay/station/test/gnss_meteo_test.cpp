/*
 * Checks how two station handlers, one for positions and one for weather, carry topic data to the
 * ground and turn ground requests into topic updates. The outgoing tests publish on a topic, let
 * run_for() turn the station and compare the bytes that the ground link recorded. The request
 * tests go the other way: a payload is sent in, and the ack, the log line and the topic's revision
 * show whether it was taken. Two clocks are in play: the rig's, moved by run_for(), and group_now,
 * moved by hand, which decides when a position source is stale.
 */
#include "orvanta/nestbay/station/gnss_meteo_handlers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/capture_stdout.h"
#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/nestbay/station/test/station_rig.h"

namespace orvanta::ornet {
namespace {

using namespace station_test;

constexpr uint8_t METEO_DATA = 249;

using ReportTopic = Topic<msgs::nestbay::telebase_gnss_report, 1, 0>;

// The group's freshness window runs on this clock in these tests.
int64_t group_now = 1'000'000;
// set_clock() takes a plain function, so the time sits in a global. It is not reset between tests
// and only moves forward.
int64_t group_clock() { return group_now; }

// StationRig is a base, so its bridge exists before the two handlers that are built on it.
class GnssMeteoTest : public testing::Test, public StationRig {
protected:
    GnssMeteoTest() : gnss(bridge), meteo(bridge) {}
    void SetUp() override { topics::telebase_gnss_report_group()->set_clock(&group_clock); }
    // The group outlives the fixture; left on group_clock(), later tests in the same program would
    // see a clock that stands still.
    void TearDown() override { topics::telebase_gnss_report_group()->set_clock(&time_us); }

    GnssHandler gnss;
    MeteoHandler meteo;
};

// 0.25 and 123.5 are exact in binary, so the tests can compare them with plain equality after the
// trip over the link.
msgs::nestbay::telebase_gnss_report position(double lat) {
    msgs::nestbay::telebase_gnss_report p{};
    p.lat = lat;
    p.lon = 0.25;
    p.alt_el = 123.5f;
    p.fix = 4;
    p.error = 2;
    p.sats = 17;
    return p;
}

// The 23 bytes are latitude at 0, longitude at 8, altitude as a float at 16, then three single
// bytes at 20 to 22.
std::vector<double> reported_latitudes(const GroundLink& ground) {
    std::vector<double> out;
    for (const GroundRecord& r : ground.data(STATION_GNSS_REPORT)) {
        EXPECT_EQ(r.payload.size(), 23u);
        double lat;
        memcpy(&lat, r.payload.data(), sizeof(lat));
        out.push_back(lat);
        EXPECT_EQ(r.payload[20], 4);   // fix
        EXPECT_EQ(r.payload[21], 2);   // error
        EXPECT_EQ(r.payload[22], 17);  // sats
    }
    return out;
}

TEST_F(GnssMeteoTest, NewPositionsOfTheActiveSourceGoOutOnce) {
    run_for(500'000);
    EXPECT_TRUE(ground.data(STATION_GNSS_REPORT).empty());

    ReportTopic a(*topics::telebase_gnss_report_group(), 0, 10);
    ReportTopic b(*topics::telebase_gnss_report_group(), 1, 20);
    a.publish(position(1.0));
    run_for(100'000);
    b.publish(position(2.0));  // A is better ranked and fresh
    run_for(100'000);
    // run_for() leaves group_now alone, so A has not aged until this step. That is why 2.0 is held
    // back above and 3.0 goes out below.
    group_now += 1'500'000;    // A is stale now
    b.publish(position(3.0));
    run_for(100'000);
    // A takes over again with its first new position, although B is still fresh.
    a.publish(position(4.0));
    run_for(500'000);
    EXPECT_EQ(reported_latitudes(ground), (std::vector<double>{1.0, 3.0, 4.0}));
    const Bytes p = ground.data(STATION_GNSS_REPORT)[0].payload;
    double lon;
    float alt;
    memcpy(&lon, p.data() + 8, sizeof(lon));
    memcpy(&alt, p.data() + 16, sizeof(alt));
    EXPECT_EQ(lon, 0.25);
    EXPECT_EQ(alt, 123.5f);
}

TEST_F(GnssMeteoTest, WeatherReadingsGoOutOnce) {
    msgs::nestbay::meteo_data reading{};
    reading.ligth = 70000;
    reading.baro_pressure = 101325;
    reading.wind_direction = 270;
    reading.temperature = -7;
    reading.wind_speed = 140;
    reading.gust_speed = 1120;
    reading.acc_rainfall = 3;
    reading.u_v = 4;
    reading.humidity = 55;
    topics::meteo_data()->publish(reading);
    run_for(300'000);
    auto sent = ground.data(METEO_DATA);
    ASSERT_EQ(sent.size(), 1u);
    // The same 21 bytes: light, pressure, direction, temperature, speeds,
    // rainfall, UV, humidity.
    const Bytes want = {0x70, 0x11, 0x01, 0x00, 0xCD, 0x8B, 0x01, 0x00, 0x0E, 0x01, 0xF9,
                        0xFF, 0x8C, 0x00, 0x60, 0x04, 0x03, 0x00, 0x04, 0x00, 55};
    // Values are little endian: 70000 is 0x00011170 and leaves as 70 11 01 00, and -7 leaves in
    // two bytes as F9 FF.
    EXPECT_EQ(sent[0].payload, want);

    // A reading too short for the message is not sent.
    auto* topic = topics::meteo_data();
    const uint8_t short_reading[10] = {};
    {
        // The raw update takes bytes of any length, which a typed publish() cannot produce; the
        // topic's mutex is held around it.
        std::lock_guard<Mutex> lock(topic->mutex);
        topic->put_raw_update(ConstSlice<uint8_t>{short_reading, sizeof(short_reading)}, time_us());
    }
    run_for(300'000);
    EXPECT_EQ(ground.data(METEO_DATA).size(), 1u);
}

struct RequestCase {
    const char* name;
    uint8_t id;
    Bytes payload;
    uint8_t ack;
    bool logged;
};

TEST_F(GnssMeteoTest, Requests) {
    // The largest correction a packet carries: 512 bytes of guarantor record.
    Bytes largest = {0x02};
    ground_peer::put_u32(largest, 497);
    for (int i = 0; i < 497; ++i) {
        // The cast keeps the low byte, so the pattern wraps: i = 37 gives 259, stored as 3.
        largest.push_back(static_cast<uint8_t>(i * 7));
    }
    Bytes beyond = {0x02};
    ground_peer::put_u32(beyond, 10);
    // The count says 10 but only 3 bytes follow, 8 in all with the protocol byte and the count.
    beyond.insert(beyond.end(), {1, 2, 3});
    const RequestCase cases[] = {
        {"static off", STATION_GNSS_STATIC, {0}, 0, false},
        {"static on", STATION_GNSS_STATIC, {1}, 0, false},
        {"empty static", STATION_GNSS_STATIC, {}, 0xFF, true},
        {"no correction bytes", GNSS_CORR_DATA, {0x05, 0, 0, 0, 0}, 0, false},
        {"largest correction", GNSS_CORR_DATA, largest, 0, false},
        {"four bytes", GNSS_CORR_DATA, {0x05, 0, 0, 0}, 0xFF, true},
        {"count beyond the bytes", GNSS_CORR_DATA, beyond, 0xFF, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The topics are shared between cases, so acceptance is measured as a difference of
        // revisions: one more if taken, none if refused.
        const uint64_t mode_revision = topics::telebase_gnss_mode()->get_last_revision();
        const uint64_t corr_revision = topics::telebase_gnss_corr()->get_last_revision();
        std::optional<uint8_t> ack;
        const std::string out = test::capture_stdout([&] { ack = request(c.id, c.payload); });
        EXPECT_EQ(ack, c.ack);
        // The leading newline requires the message to start a line of its own after earlier
        // output. A refused static request prints this same text.
        EXPECT_EQ(out.find("\nFailed to parse GNSS corrections data\n") != std::string::npos, c.logged) << out;
        const bool accepted = c.ack == 0;
        if (c.id == STATION_GNSS_STATIC) {
            EXPECT_EQ(topics::telebase_gnss_mode()->get_last_revision() - mode_revision, accepted ? 1u : 0u);
            if (accepted) {
                // A reader made after the publish still gets the stored value, so its first
                // update() must succeed.
                Subscription<Topic<msgs::nestbay::telebase_gnss_mode, 1, 0>> reader(topics::telebase_gnss_mode());
                msgs::nestbay::telebase_gnss_mode mode;
                ASSERT_TRUE(reader.update(mode));
                EXPECT_EQ(mode.static_enabled, c.payload[0]);
            }
        } else {
            EXPECT_EQ(topics::telebase_gnss_corr()->get_last_revision() - corr_revision, accepted ? 1u : 0u);
            if (accepted) {
                Subscription<Topic<msgs::nestbay::telebase_gnss_corr, 1, 512>> reader(topics::telebase_gnss_corr());
                msgs::nestbay::telebase_gnss_corr corr;
                ASSERT_TRUE(reader.update(corr));
                EXPECT_EQ(corr.protocol, c.payload[0]);
                // The correction starts after the protocol byte and the four-byte count; with a
                // count of 0 both sides are empty.
                EXPECT_EQ(Bytes(corr.data.begin(), corr.data.end()), Bytes(c.payload.begin() + 5, c.payload.end()));
            }
        }
    }
    EXPECT_EQ(ground.unreadable, 0);
}

TEST_F(GnssMeteoTest, CorrectionLargerThanTheScratchBufferIsRefused) {
    Bytes huge = {0x02};
    // One byte over the capacity, with a count that matches the bytes present, so size is the only
    // ground for refusal. The handler is called directly because a packet carries at most 497
    // correction bytes.
    const size_t n = bridge.dynamic_buffer().capacity + 1;
    ground_peer::put_u32(huge, static_cast<uint32_t>(n));
    huge.resize(5 + n, 0xAB);
    uint8_t storage[16];
    Slice<uint8_t> response{storage, 0, sizeof(storage)};
    const msgcodec::MessageInfo message{static_cast<uint32_t>(huge.size()), GNSS_CORR_DATA, huge.data()};
    const std::string out =
        test::capture_stdout([&] { EXPECT_TRUE(gnss.handle_ornet_request(GROUND_ADDRESS, message, response)); });
    EXPECT_EQ(out, "Failed to parse GNSS corrections data\n");
    // The return value of true means that an answer was written, not that the request was
    // accepted: the ack is 0xFF.
    EXPECT_EQ(Bytes(storage, storage + response.len), ground_peer::message_record(ACK, {0xFF}));

    // Without room for the ack nothing is written or done; other ids are not ours.
    const Bytes on = {1};
    const msgcodec::MessageInfo static_on{1, STATION_GNSS_STATIC, on.data()};
    Slice<uint8_t> small{storage, 0, 5};
    const uint64_t revision = topics::telebase_gnss_mode()->get_last_revision();
    EXPECT_FALSE(gnss.handle_ornet_request(GROUND_ADDRESS, static_on, small));
    EXPECT_EQ(small.len, 0u);
    EXPECT_EQ(topics::telebase_gnss_mode()->get_last_revision(), revision);
    const msgcodec::MessageInfo other{1, 41, on.data()};
    EXPECT_FALSE(gnss.handle_ornet_request(GROUND_ADDRESS, other, response));
}

// The handler's own update replaces the periodic step: no static report.
TEST_F(GnssMeteoTest, NoStaticReport) {
    run_for(3'000'000);
    EXPECT_TRUE(ground.data(STATION_GNSS_STATIC).empty());
}

}  // namespace
}  // namespace orvanta::ornet
