/*
 * Tests the charger driver from the station's side: connecting on a status report, dropping a
 * silent charger, sending and refreshing the target, and reading damaged or foreign frames. The
 * driver talks over an in-process link to a recorder that plays the charger. A test injects
 * reports with charger_sends, moves the fake clock and calls update; pump then delivers the frames
 * and decodes those the charger got into the targets list. Handler calls collect in a separate
 * log. Both keep their entries until emptied, so tests clear them between setup and check.
 */
#include "orvanta/nestbay/charger_batmon/charger_driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvanta/event_system/event_processor.h"
#include "orvanta/nestbay/charger_batmon/test/station_records.h"
#include "orvanta/net_device/net_device_local.h"
#include "orvanta/net_device/test/frame_recorder.h"

namespace orvanta::drivers {
namespace {

using msgs::charger::ChargeMode;
using net_device::LocalP2PLink;
using net_device::test::frame_of;
using net_device::test::Recorder;
using namespace station_test;

constexpr uint8_t CHARGER_ADDRESS = 0x12;

// Notes the callbacks as strings, so one comparison covers their order, the charger's id and a
// value from the record that came with them.
class ChargerCallLog : public ChargerHandler {
public:
    void on_charger_connected(uint8_t id) override { calls.push_back("connected " + std::to_string(id)); }
    void on_charger_disconnected(uint8_t id) override { calls.push_back("disconnected " + std::to_string(id)); }
    void on_battery_all_info(const msgs::charger::battery_all_info& info, uint8_t id) override {
        calls.push_back("all_info " + std::to_string(id) + " level " + std::to_string(info.status.level));
    }
    void on_charger_status(const msgs::charger::charger_status& status, uint8_t id) override {
        calls.push_back("status " + std::to_string(id) + " mode " + std::to_string(status.mode));
    }
    std::vector<std::string> take() {
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
    std::vector<std::string> calls;
};

struct SentTarget {
    float max_current;
    uint8_t mode;
    // The clock at the pump that collected the frame, which equals the send time as long as the
    // clock stands still between the two.
    int64_t at;
};

// The driver on the station's end of an in-process link, a scripted charger
// on the other, both served by one event processor on a fake clock.
class ChargerDriverTest : public testing::Test {
protected:
    // The charger's address is given to the link's far end and to the driver alike; the driver
    // takes frames from that source and ignores others. The clock lambda reads `now` at the time
    // of the call.
    ChargerDriverTest() : link(msgs::ADDRESS_STATION, CHARGER_ADDRESS), driver(link.end_a(), CHARGER_ADDRESS, [this] {
                              return now;
                          }) {
        link.end_a().set_handler(&driver);
        link.end_b().set_handler(&charger);
        events.add_entry(&link.end_a());
        events.add_entry(&link.end_b());
        driver.handler = &log;
    }

    void pump() {
        for (int i = 0; i < 3; ++i) {
            events.process(0);
        }
        // Runs after the delivery, so a test can look at the targets right after a pump.
        collect_targets();
    }

    // Goes through the link and the event processor, so the driver has handled the report when
    // this returns and the clock has not moved.
    void charger_sends(const Bytes& payload) {
        ASSERT_EQ(link.end_b().send_raw(frame_of(msgs::PROTOCOL_CHARGER, CHARGER_ADDRESS, msgs::ADDRESS_STATION,
                                                 payload)),
                  0);
        pump();
    }

    void report_status(uint8_t mode = 0) {
        ChargerStatusFields s;
        s.mode = mode;
        charger_sends(message_record(CHARGER_STATUS, charger_status_payload(s)));
    }

    // Advances the clock in steps, running the driver's periodic step at each.
    void run_for(int64_t duration, int64_t step) {
        for (int64_t t = 0; t < duration; t += step) {
            // The clock moves first, so the earliest update comes one step after the call and the
            // last one falls on the full duration when the step divides it.
            now += step;
            driver.update(now);
            pump();
        }
    }

    // Every frame the charger received so far is a target record from the station.
    void collect_targets() {
        for (const auto& f : charger.frames) {
            EXPECT_EQ(f.protocol, msgs::PROTOCOL_CHARGER);
            EXPECT_EQ(f.src, msgs::ADDRESS_STATION);
            EXPECT_EQ(f.dst, CHARGER_ADDRESS);
            // One id byte, four size bytes, then a payload of 5: the current as a four byte float
            // and the mode in the last byte.
            ASSERT_EQ(f.bytes.size(), 10u);
            EXPECT_EQ(f.bytes[0], CHARGER_TARGET);
            EXPECT_EQ(get_u32(f.bytes.data() + 1), 5u);
            targets.push_back({get_f32(f.bytes.data() + 5), f.bytes[9], now});
        }
        charger.frames.clear();
    }

    // Far from zero on purpose of the timing tests: a driver that has sent no target holds a last
    // target time of 0, which then lies well over 500 ms back.
    int64_t now = 100'000'000;
    LocalP2PLink<50> link;
    event_system::EventProcessorAlloc<4> events;
    Recorder charger;
    ChargerCallLog log;
    ChargerDriver driver;
    std::vector<SentTarget> targets;
};

TEST_F(ChargerDriverTest, ConnectsOnFirstStatusThenReportsEachStatus) {
    EXPECT_FALSE(driver.connected);
    ChargerStatusFields s;
    s.v_in = 24.5f;
    s.max_current = 10.0f;
    s.mode = 1;
    s.charge_phase = 2;
    s.flags = 7;
    s.error_flags = 0x40;
    charger_sends(message_record(CHARGER_STATUS, charger_status_payload(s)));

    EXPECT_TRUE(driver.connected);
    // The low four bits of the address 0x12.
    EXPECT_EQ(driver.id, 2);
    EXPECT_EQ(driver.last_status_time, now);
    // The connect call comes ahead of the status that caused it, and a later status brings no
    // second connect.
    EXPECT_EQ(log.take(), (std::vector<std::string>{"connected 2", "status 2 mode 1"}));
    EXPECT_FLOAT_EQ(driver.charger_status.v_in, 24.5f);
    EXPECT_FLOAT_EQ(driver.charger_status.max_current, 10.0f);
    EXPECT_EQ(driver.charger_status.charge_phase, 2);
    EXPECT_EQ(driver.charger_status.flags, 7);
    EXPECT_EQ(driver.charger_status.error_flags, 0x40);

    report_status(2);
    EXPECT_EQ(log.take(), (std::vector<std::string>{"status 2 mode 2"}));
}

TEST_F(ChargerDriverTest, WithoutHandlerItStillConnects) {
    // The handler is optional, so the state must change without one.
    driver.handler = nullptr;
    report_status();
    EXPECT_TRUE(driver.connected);
}

TEST_F(ChargerDriverTest, BatteryAllInfoIsNoSignOfLife) {
    BatteryStatusFields status;
    status.level = 77;
    const Bytes all_info = message_record(CHARGER_BATTERY_ALL_INFO, battery_all_info_payload(1, {}, {}, status));
    // The reports are stored while the charger is unconnected, but the handler hears nothing. They
    // span 6 s, so repeating them does not connect either.
    for (int i = 0; i < 3; ++i) {
        charger_sends(all_info);
        EXPECT_EQ(driver.battery_all_info.connected, 1);
        EXPECT_EQ(driver.battery_all_info.status.level, 77);
        run_for(2'000'000, 500'000);
    }
    EXPECT_FALSE(driver.connected);
    EXPECT_TRUE(log.calls.empty());

    // Once a status has connected the charger, the same report does reach the handler.
    report_status();
    log.take();
    charger_sends(all_info);
    EXPECT_EQ(log.take(), (std::vector<std::string>{"all_info 2 level 77"}));
}

TEST_F(ChargerDriverTest, DroppedAfterFourSecondsOfSilenceKeepingTheTarget) {
    report_status(1);
    BatteryStatusFields status;
    status.level = 50;
    charger_sends(message_record(CHARGER_BATTERY_ALL_INFO, battery_all_info_payload(1, {}, {}, status)));
    EXPECT_TRUE(driver.set_target(ChargeMode::FULL, 12.5f));
    pump();
    log.take();

    // Exactly 4 s of silence is still within the limit; the microsecond added below goes past it.
    now += ChargerDriver::STATUS_TIMEOUT_US;
    driver.update(now);
    EXPECT_TRUE(driver.connected);
    now += 1;
    driver.update(now);
    EXPECT_FALSE(driver.connected);
    EXPECT_EQ(log.take(), (std::vector<std::string>{"disconnected 2"}));
    // The reports are cleared with the connection, so old readings can't pass for current ones,
    // while the target stays for a charger that comes back.
    EXPECT_EQ(driver.charger_status, msgs::charger::charger_status{});
    EXPECT_EQ(driver.battery_all_info, msgs::charger::battery_all_info{});
    EXPECT_EQ(driver.target_mode, ChargeMode::FULL);
    EXPECT_FLOAT_EQ(driver.target_max_current, 12.5f);

    // Silent on: no second call, and nothing is sent to a dropped charger.
    pump();
    // The update at exactly 4 s still refreshed the target, as the charger was connected then;
    // that frame must not count below.
    targets.clear();
    run_for(3'000'000, 100'000);
    EXPECT_TRUE(log.calls.empty());
    EXPECT_TRUE(targets.empty());
}

TEST_F(ChargerDriverTest, ConnectedChargerGetsItsTargetEveryHalfSecond) {
    report_status();
    ASSERT_TRUE(driver.set_target(ChargeMode::STORAGE, 7.0f));
    pump();
    // The clock has not moved since the target was sent, so its offset is 0.
    const int64_t start = now;
    run_for(2'000'000, 100'000);

    std::vector<int64_t> offsets;
    for (const auto& t : targets) {
        EXPECT_FLOAT_EQ(t.max_current, 7.0f);
        // The mode travels as its number, 2 for STORAGE.
        EXPECT_EQ(t.mode, 2);
        offsets.push_back(t.at - start);
    }
    // Sent at once, then each time more than 500 ms have passed.
    EXPECT_EQ(offsets, (std::vector<int64_t>{0, 600'000, 1'200'000, 1'800'000}));
}

TEST_F(ChargerDriverTest, SameTargetTwiceSendsOneFrame) {
    report_status();
    EXPECT_TRUE(driver.set_target(ChargeMode::FULL, 10.0f));
    // An unchanged target returns true without a frame; the periodic refresh repeats it anyway.
    EXPECT_TRUE(driver.set_target(ChargeMode::FULL, 10.0f));
    pump();
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_FLOAT_EQ(targets[0].max_current, 10.0f);
    EXPECT_EQ(targets[0].mode, 1);

    // A change of the current alone is enough to send again.
    EXPECT_TRUE(driver.set_target(ChargeMode::FULL, 10.5f));
    pump();
    EXPECT_EQ(targets.size(), 2u);
}

TEST_F(ChargerDriverTest, TargetSetWhileDisconnectedGoesOutOnceTheChargerReports) {
    // False means stored but not sent, as the target_mode check below shows.
    EXPECT_FALSE(driver.set_target(ChargeMode::FULL, 9.0f));
    pump();
    EXPECT_TRUE(targets.empty());
    EXPECT_EQ(driver.target_mode, ChargeMode::FULL);

    // None was sent in the last 500 ms: out at the first update after the report.
    report_status();
    // The report itself sends no target; that is left to update.
    EXPECT_TRUE(targets.empty());
    driver.update(now);
    pump();
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_FLOAT_EQ(targets[0].max_current, 9.0f);
}

TEST_F(ChargerDriverTest, TargetAfterAReconnectWaitsForTheRefreshPeriod) {
    report_status();
    ASSERT_TRUE(driver.set_target(ChargeMode::FULL, 9.0f));
    // Refreshed every 600 ms while the charger falls silent; the last refresh
    // before the drop is at +3.6 s and the drop at +4.2 s.
    run_for(4'200'000, 600'000);
    ASSERT_FALSE(driver.connected);
    const int64_t last_sent = targets.back().at;
    // The drop comes at 4.2 s because the update at 3.6 s is still within the 4 s limit. That
    // update sent a target, while the dropping one did not.
    EXPECT_EQ(now - last_sent, 600'000);

    // Replaces the stored target while disconnected, so the frame after the reconnect must carry
    // this one and not the FULL target from before.
    EXPECT_FALSE(driver.set_target(ChargeMode::STORAGE, 4.0f));
    targets.clear();
    // More than 500 ms since the last target: out at the first update.
    report_status();
    driver.update(now);
    pump();
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].mode, 2);
    EXPECT_FLOAT_EQ(targets[0].max_current, 4.0f);
}

TEST_F(ChargerDriverTest, ReconnectingWithinHalfASecondOfTheLastTargetWaits) {
    report_status();
    ASSERT_TRUE(driver.set_target(ChargeMode::FULL, 9.0f));
    // The charger stays silent; the last refresh is 200 ms before the drop.
    run_for(4'050'000, 50'000);
    ASSERT_FALSE(driver.connected);
    const int64_t last_sent = targets.back().at;
    ASSERT_LT(now - last_sent, 500'000);
    targets.clear();

    report_status();
    driver.update(now);
    pump();
    // Just 200 ms have passed since the last target: a drop and a reconnect do not restart or
    // shorten the refresh period.
    EXPECT_TRUE(targets.empty());
    run_for(600'000, 100'000);
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_GT(targets[0].at - last_sent, ChargerDriver::TARGET_PERIOD_US);
    // From 200 ms on, steps of 100 ms reach 500 ms, which is not yet more than the period, and
    // then 600 ms, where the target goes out.
    EXPECT_LE(targets[0].at - last_sent, ChargerDriver::TARGET_PERIOD_US + 100'000);
}

TEST_F(ChargerDriverTest, RefusedSendReportsFailureAndKeepsTheTarget) {
    report_status();
    // A full link refuses the frame.
    while (link.free_slots() > 0) {
        // These frames come from the charger's end, yet the driver's send from the other end is
        // expected to fail: the two directions share the link's slots.
        ASSERT_EQ(link.end_b().send_raw(frame_of(9, CHARGER_ADDRESS, 0, {})), 0);
    }
    EXPECT_FALSE(driver.set_target(ChargeMode::FULL, 3.0f));
    // The target is kept although the send failed, so a later refresh can deliver it.
    EXPECT_EQ(driver.target_mode, ChargeMode::FULL);
    EXPECT_FLOAT_EQ(driver.target_max_current, 3.0f);
}

struct FrameCase {
    const char* name;
    uint8_t protocol;
    uint8_t src;
    uint8_t dst;
    Bytes payload;
    bool connects;
    // Expected battery_all_info.connected: 1 shows that an all-info record was taken, even one of
    // a single byte.
    uint8_t battery_connected;
};

TEST_F(ChargerDriverTest, FramesThatAreIgnored) {
    const Bytes status = message_record(CHARGER_STATUS, charger_status_payload({}));
    // The source and the protocol decide, not the destination. A status needs 32 payload bytes,
    // all within the frame. The size 0xFFFFFFFB plus the 5 header bytes wraps to 0 in 32 bits and
    // must still be refused. The last two cases swap the same two records to show that reading
    // stops after the first.
    const FrameCase cases[] = {
        {"whole status", 1, CHARGER_ADDRESS, 5, status, true, 0},
        {"any destination", 1, CHARGER_ADDRESS, 0x77, status, true, 0},
        {"another charger", 1, 0x13, 5, status, false, 0},
        {"another protocol", 0, CHARGER_ADDRESS, 5, status, false, 0},
        {"short status record", 1, CHARGER_ADDRESS, 5, record_with_size(CHARGER_STATUS, 31, 31), false, 0},
        {"record longer than the frame", 1, CHARGER_ADDRESS, 5, record_with_size(CHARGER_STATUS, 32, 31), false, 0},
        {"header only", 1, CHARGER_ADDRESS, 5, Bytes{CHARGER_STATUS, 0, 0, 0}, false, 0},
        {"size near 4 GiB", 1, CHARGER_ADDRESS, 5, record_with_size(CHARGER_STATUS, 0xFFFFFFFF, 32), false, 0},
        {"size wrapping 5 + size", 1, CHARGER_ADDRESS, 5, record_with_size(CHARGER_STATUS, 0xFFFFFFFB, 32), false, 0},
        {"unknown id", 1, CHARGER_ADDRESS, 5, message_record(9, charger_status_payload({})), false, 0},
        {"target echoed back", 1, CHARGER_ADDRESS, 5, message_record(CHARGER_TARGET, Bytes(32, 0)), false, 0},
        {"only the first record counts", 1, CHARGER_ADDRESS, 5,
         concat({message_record(CHARGER_BATTERY_ALL_INFO, Bytes{1}), status}), false, 1},
        {"a second record is not read", 1, CHARGER_ADDRESS, 5,
         concat({status, message_record(CHARGER_BATTERY_ALL_INFO, Bytes{1})}), true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new driver for each case, so a connection made by one can't hide a failure in the
        // next. It is called directly, which lets a case use a source and destination other than
        // the link's own.
        ChargerDriver fresh(link.end_a(), CHARGER_ADDRESS, [this] { return now; });
        fresh.on_frame(link.end_a(), frame_of(c.protocol, c.src, c.dst, c.payload));
        EXPECT_EQ(fresh.connected, c.connects);
        EXPECT_EQ(fresh.battery_all_info.connected, c.battery_connected);
    }
}

// A payload length and the parts of the report that must be filled from it.
struct AllInfoCase {
    size_t bytes;
    bool info;
    bool parameters;
    bool status;
};

TEST_F(ChargerDriverTest, ShortBatteryAllInfoFillsTheWholePartsItHolds) {
    BatteryInfoFields info;
    info.capacity_nominal = 22000;
    BatteryParametersFields parameters;
    parameters.cell_v_full = 4200;
    BatteryStatusFields status;
    status.level = 64;
    const Bytes full = battery_all_info_payload(1, info, parameters, status);
    // The lengths sit on both sides of each part's end: 1 byte for connected, 50 for the info up
    // to 51, 26 for the parameters up to 77 and 55 for the status up to 132. At 76 bytes the
    // parameters lack one byte and stay zero. Bytes beyond 132 are tolerated.
    const AllInfoCase cases[] = {
        {1, false, false, false},  {50, false, false, false}, {51, true, false, false}, {76, true, false, false},
        {77, true, true, false},   {131, true, true, false},  {132, true, true, true},   {140, true, true, true},
    };
    // The handler is told of battery reports from a connected charger, so the call count below
    // needs this first.
    report_status();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // Cleared for each case, since a part that is not filled would otherwise keep the values
        // of the case before.
        driver.battery_all_info = {};
        log.take();
        // A case longer than the full report copies what there is; the resize below adds zeros up
        // to the wanted length.
        Bytes payload(full.begin(), full.begin() + static_cast<long>(std::min(c.bytes, full.size())));
        payload.resize(c.bytes, 0);
        charger_sends(message_record(CHARGER_BATTERY_ALL_INFO, payload));
        EXPECT_EQ(driver.battery_all_info.connected, 1);
        EXPECT_EQ(driver.battery_all_info.info.capacity_nominal, c.info ? 22000u : 0u);
        EXPECT_EQ(driver.battery_all_info.parameters.cell_v_full, c.parameters ? 4200 : 0);
        EXPECT_EQ(driver.battery_all_info.status.level, c.status ? 64 : 0);
        // A report without a whole status still fills the fields but is not passed to the handler.
        EXPECT_EQ(log.calls.size(), c.status ? 1u : 0u);
    }
}

}  // namespace
}  // namespace orvanta::drivers
