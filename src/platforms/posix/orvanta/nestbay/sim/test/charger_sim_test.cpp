/*
 * Runs a simulated charger on a simulated bus under a clock the tests advance, and checks what it
 * reports to the station, what it sends to its battery and how it handles the charge current.
 * ChargerRig owns the bus, the charger and the station's device; run_for() moves the clock,
 * repeats the station's target and turns the simulator. The battery is either a BatmonSim, whose
 * charge and voltage respond to the charger, or a ScriptedBattery, whose answers the test sets by
 * hand to reach states such as an over-voltage cell. Console output is captured, in some tests to
 * check the charger's messages.
 */
#include "orvanta/nestbay/sim/charger_sim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/capture_stdout.h"
#include "orvanta/nestbay/charger_batmon/test/station_records.h"
#include "orvanta/nestbay/sim/can_bus_sim.h"
#include "orvanta/net_device/test/frame_recorder.h"
#include "orvanta/topics/topic.h"

namespace orvanta::nestbay {
namespace {

using net_device::test::frame_of;
using net_device::test::Recorder;
using namespace station_test;

constexpr uint8_t CHARGER = 0x10;
constexpr uint8_t SET_HEATER = 6;

// A payload with the fake time at which it was seen. The heater and storage lists keep whole
// records with their 5-byte header, battery_reports() just the part after it.
struct Timed {
    int64_t at;
    Bytes payload;
};

// A battery monitor played by the test on the charger's battery link: it
// answers requests with the records the test chose and keeps every command.
class ScriptedBattery : public net_device::NetDeviceMessageHandlerI {
public:
    // Keeps a reference to the rig's clock, so the rig must outlive the battery. The defaults
    // describe a half-full battery of six 4.0 V cells that accepts 30 A (3000 in 0.01 A). Tests
    // overwrite the fields, and the next request is answered with the new values.
    explicit ScriptedBattery(const int64_t& now) : _now(now) {
        info.cells_number = 6;
        info.serial = "SCRIPTED";
        parameters.cell_v_full = 4200;
        parameters.cell_v_storage = 3850;
        parameters.temp_min = 2000;
        parameters.temp_ready = 2500;
        for (int i = 0; i < 6; ++i) {
            status.voltage[i] = 4000;
        }
        status.charge_current_max = 3000;
        status.level = 50;
    }

    void on_frame(net_device::NetDevice& device, const net_device::Frame& frame) override {
        const Bytes bytes(frame.data.begin(), frame.data.end());
        if (frame.protocol == 16) {
            EXPECT_EQ(frame.dst, 255);
            heater.push_back({_now, bytes});
            return;
        }
        // Five header bytes and at least one payload byte, since bytes[5] is read below.
        if (frame.protocol != 0 || bytes.size() < 6) {
            return;
        }
        if (bytes[0] == BATMON_SET_STORAGE) {
            storage.push_back({_now, bytes});
            return;
        }
        if (bytes[0] != BATMON_REQUEST || !answering) {
            return;
        }
        Bytes answer;
        switch (bytes[5]) {
            case 0:
                answer = message_record(BATMON_INFO, battery_info_payload(info));
                break;
            case 1:
                answer = message_record(BATMON_PARAMETERS, battery_parameters_payload(parameters));
                break;
            case 3:
                answer = message_record(BATMON_STATUS, battery_status_payload(status));
                break;
            default:
                return;
        }
        EXPECT_EQ(device.send_raw(frame_of(0, 0, 255, answer)), 0);
    }

    BatteryInfoFields info;
    BatteryParametersFields parameters;
    BatteryStatusFields status;
    bool answering = true;
    std::vector<Timed> heater;
    std::vector<Timed> storage;

private:
    const int64_t& _now;
};

// One charger on a simulated bus on a fake clock, the station played by the
// test at address 5.
class ChargerRig {
public:
    // The bus is registered before the charger and so is dropped after it: the simulator removes
    // its newest entity first, and the charger uses a device that belongs to the bus.
    ChargerRig() : bus(std::make_shared<CanBusSim>(sim)) {
        EXPECT_TRUE(sim.register_entity(bus));
        charger = std::make_shared<ChargerSim>(sim, *bus->create_device(CHARGER));
        EXPECT_TRUE(sim.register_entity(charger));
        station_device = bus->create_device(5);
        station_device->set_handler(&station);
    }

    // The battery is registered after the charger, so within a turn the charger's update runs
    // first and meets the state the battery's update left in the turn before.
    std::shared_ptr<BatmonSim> add_battery(uint8_t level) {
        auto batmon = std::make_shared<BatmonSim>(sim, "OR001-test", level);
        EXPECT_TRUE(sim.register_entity(batmon));
        charger->attach_batmon(batmon);
        return batmon;
    }

    void send_target(float current, uint8_t mode) {
        Bytes payload;
        put_f32(payload, current);
        payload.push_back(mode);
        ASSERT_EQ(station_device->send_raw(frame_of(1, 5, CHARGER, message_record(CHARGER_TARGET, payload))), 0);
        last_target = now;
    }

    // Turns of `turn_us` (10 ms unless a test sets another); with a target,
    // the station repeats it every 500 ms as its charger driver does.
    void run_for(int64_t duration, const std::function<void()>& each_turn = nullptr) {
        // Time moves before the turn, so the simulator and each_turn see the same now, and
        // each_turn finds the frames delivered in this turn already recorded. A repeat goes out
        // once more than 500 ms have passed: at 10 ms turns, after 510 ms.
        for (int64_t t = 0; t < duration; t += turn_us) {
            now += turn_us;
            if (target_mode >= 0 && now - last_target > 500'000) {
                send_target(target_current, static_cast<uint8_t>(target_mode));
            }
            sim.update(0);
            if (each_turn) {
                each_turn();
            }
        }
    }

    // Sends at once and leaves the repeats to run_for(). A negative mode silences the station
    // without telling the charger anything, unlike mode 0, which is a real message that ends the
    // charge.
    void keep_target(float current, int mode) {
        target_current = current;
        target_mode = mode;
        if (mode >= 0) {
            send_target(current, static_cast<uint8_t>(mode));
        }
    }

    // Decodes the status records received so far; 37 bytes are the 5-byte header and a 32-byte
    // payload.
    std::vector<ChargerStatusFields> statuses() const {
        std::vector<ChargerStatusFields> out;
        for (const auto& f : station.frames) {
            if (f.protocol == 1 && f.bytes.size() == 37 && f.bytes[0] == CHARGER_STATUS) {
                EXPECT_EQ(f.src, CHARGER);
                EXPECT_EQ(f.dst, 5);
                out.push_back(read_charger_status(f.bytes.data() + 5));
            }
        }
        return out;
    }

    // Needs times to run parallel to station.frames: the caller passes run_for() a callback that
    // resizes times after each turn, and clears both together. Without that, times[i] would lie
    // past the end.
    std::vector<Timed> battery_reports() const {
        std::vector<Timed> out;
        for (size_t i = 0; i < station.frames.size(); ++i) {
            const auto& f = station.frames[i];
            if (f.protocol == 1 && f.bytes[0] == CHARGER_BATTERY_ALL_INFO) {
                EXPECT_EQ(f.bytes.size(), 137u);
                EXPECT_EQ(f.dst, 5);
                out.push_back({times[i], Bytes(f.bytes.begin() + 5, f.bytes.end())});
            }
        }
        return out;
    }

    // now and sim come before bus and charger, since the constructor builds the bus from sim and
    // members are initialised in order of declaration. The clock lambda captures this, so a rig
    // must stay at its address.
    int64_t now = 10'000'000;
    int64_t turn_us = 10'000;
    Simulator sim{[this] { return now; }};
    std::shared_ptr<CanBusSim> bus;
    std::shared_ptr<ChargerSim> charger;
    net_device::NetDevice* station_device = nullptr;
    Recorder station;
    std::vector<int64_t> times;
    int64_t last_target = 0;
    float target_current = 0;
    int target_mode = -1;
};

// Has a suite name apart from ChargerSim, because googletest does not allow TEST and TEST_F in one
// suite. The TEST cases that loop build a rig per case instead, so no latched error or running
// charge carries over.
class ChargerSimTest : public testing::Test, public ChargerRig {};

TEST(ChargerSim, FullTargetChargesInConstantCurrent) {
    struct Case {
        float target;
        float want;
    };
    // The battery's charge_current_max of 2200 is 22 A, so a 40 A target is cut to 22 A while 10 A
    // passes unchanged.
    for (const Case& c : {Case{10.0f, 10.0f}, Case{40.0f, 22.0f}}) {
        SCOPED_TRACE(c.target);
        ChargerRig fresh;
        fresh.add_battery(90);
        fresh.keep_target(c.target, 1);
        (void)test::capture_stdout([&] { fresh.run_for(3'000'000); });
        const auto reported = fresh.statuses();
        ASSERT_FALSE(reported.empty());
        const ChargerStatusFields& s = reported.back();
        EXPECT_EQ(s.mode, 1);
        EXPECT_EQ(s.charge_phase, 1);
        EXPECT_EQ(s.flags, 7);
        EXPECT_FLOAT_EQ(s.max_current, c.want);
        EXPECT_EQ(s.error_flags, 0);
        EXPECT_NEAR(s.v_total, 6 * 4.129f, 0.01f);
        EXPECT_FLOAT_EQ(s.v_in, 24.0f);
    }
}

// The charge loop keeps its own pace: however fast the station's loop turns,
// the current settles at the same value, and neither the charger's measured
// output current nor the battery's own reading goes above the lower of the
// station's limit and the battery's charge_current_max (22 A), also while it
// rises.
TEST(ChargerSim, TheChargeCurrentSettlesWithinItsLimitsAtAnyLoopRate) {
    struct Case {
        int64_t turn_us;
        float station_limit;
        float want;
    };
    // The first two rows differ in turn length alone and are compared by index after the loop, so
    // they must stay first. At 20 µs a turn, 35 s take 1,750,000 turns, against 35,000 at 1 ms.
    const Case cases[] = {
        {20, 22.0f, 22.0f},
        {1000, 22.0f, 22.0f},
        {1000, 40.0f, 22.0f},
        {1000, 15.0f, 15.0f},
    };
    std::vector<float> settled;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "turns of " << c.turn_us << " us, station limit " << c.station_limit);
        ChargerRig rig;
        rig.turn_us = c.turn_us;
        auto batmon = rig.add_battery(50);
        rig.keep_target(c.station_limit, 1);
        float highest_output = 0.0f;
        float highest_reading = 0.0f;
        (void)test::capture_stdout([&] {
            rig.run_for(35'000'000, [&] {
                highest_output = std::max(highest_output, rig.charger->power_monitor().i_out);
                highest_reading = std::max(highest_reading, batmon->status.current * 0.01f);
            });
        });
        ASSERT_TRUE(rig.charger->charger().is_charging());
        EXPECT_EQ(rig.charger->charger().status().charge_phase, 1);
        EXPECT_LE(highest_output, c.want);
        EXPECT_LE(highest_reading, c.want);
        const float output = rig.charger->power_monitor().i_out;
        EXPECT_NEAR(output, c.want, 0.1f);
        settled.push_back(output);
    }
    EXPECT_NEAR(settled[0], settled[1], 0.02f) << "the same settled current at both loop rates";
}

TEST_F(ChargerSimTest, ChargerCurrentIsAtMost23A) {
    ScriptedBattery battery(now);
    charger->battery_end().set_handler(&battery);
    keep_target(40.0f, 1);
    (void)test::capture_stdout([&] { run_for(3'000'000); });
    ASSERT_FALSE(statuses().empty());
    EXPECT_TRUE(charger->charger().is_charging());
    // The station offers 40 A and the scripted battery accepts 30 A, so the 23 A seen here is the
    // charger's own limit.
    EXPECT_FLOAT_EQ(statuses().back().max_current, 23.0f);
}

TEST_F(ChargerSimTest, BatteryDataEverySecondAndHeaterEveryHalfSecond) {
    station.frames.clear();
    // resize() gives the frames new in this turn the current time and leaves older entries as they
    // are.
    run_for(3'500'000, [&] { times.resize(station.frames.size(), now); });
    auto reports = battery_reports();
    // The gap must exceed one second, so at 10 ms turns it is 1.01 s. Three gaps take 3.03 s, and
    // a first report within the remaining 0.47 s makes four.
    ASSERT_EQ(reports.size(), 4u);
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].payload, Bytes(132, 0));
        if (i > 0) {
            EXPECT_GT(reports[i].at - reports[i - 1].at, 1'000'000);
            EXPECT_LE(reports[i].at - reports[i - 1].at, 1'010'000);
        }
    }

    ScriptedBattery battery(now);
    charger->battery_end().set_handler(&battery);
    station.frames.clear();
    times.clear();
    (void)test::capture_stdout([&] { run_for(3'000'000, [&] { times.resize(station.frames.size(), now); }); });
    reports = battery_reports();
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.back().payload[0], 1);
    EXPECT_EQ(reports.back().payload[131], 50);  // the status' level, its last byte

    ASSERT_GE(battery.heater.size(), 4u);
    // 0x07D0 is 2000, the scripted temp_min, sent low byte first.
    for (size_t i = 0; i < battery.heater.size(); ++i) {
        // set_heater {target_temp}: temp_min while idle, once the charger
        // has seen the battery (the first goes out before that).
        EXPECT_EQ(battery.heater[i].payload, message_record(SET_HEATER, i == 0 ? Bytes{0, 0} : Bytes{0xD0, 0x07}));
        if (i > 0) {
            EXPECT_GT(battery.heater[i].at - battery.heater[i - 1].at, 500'000);
            EXPECT_LE(battery.heater[i].at - battery.heater[i - 1].at, 510'000);
        }
    }
}

TEST_F(ChargerSimTest, SilentStationStopsTheCharge) {
    add_battery(90);
    keep_target(10.0f, 1);
    (void)test::capture_stdout([&] { run_for(3'000'000); });
    ASSERT_TRUE(charger->charger().is_charging());

    // The station just stops talking: no mode-0 target is sent, so the charger has to notice the
    // silence by itself within the 6 s.
    target_mode = -1;
    const std::string out = test::capture_stdout([&] { run_for(6'000'000); });
    EXPECT_TRUE(std::regex_search(
        out, std::regex("charger: finished charge, bat_status_flags=0x0000 v_cell_max=4\\.1[0-9]{2} v_comp=0\\.000\n")))
        << out;
    EXPECT_NE(out.find("charger: stop charge\n"), std::string::npos);
    EXPECT_FALSE(charger->charger().is_charging());
    EXPECT_EQ(statuses().back().mode, 0);
    EXPECT_EQ(statuses().back().flags, 3);
}

TEST_F(ChargerSimTest, StorageLevelReachedAsksTheBatteryToStore) {
    auto batmon = add_battery(90);
    // Mode 2 at 90 %: the cells are already above the storage level, so the charger is not
    // charging and the battery is told to discharge itself.
    keep_target(10.0f, 2);
    (void)test::capture_stdout([&] { run_for(3'000'000); });
    EXPECT_FALSE(charger->charger().is_charging());
    EXPECT_EQ(charger->charger().command().autostorage_enable, 1);
    EXPECT_EQ(batmon->status.status_flags & STORAGE, STORAGE);
    EXPECT_EQ(batmon->net_current(), batmon->storage_current());
}

struct ErrorCase {
    const char* name;
    uint16_t flags;
    uint16_t cell_mv;
    uint8_t want;
    bool latched;
};

TEST(ChargerSim, BatteryErrorsStopTheChargeAndLatch) {
    // Cells at 4260 mV are 60 mV over the scripted cell_v_full of 4200. HOT is the one error here
    // that does not latch.
    const ErrorCase cases[] = {
        {"hot", HOT, 4000, 0x40, false},
        {"error", ERROR, 4000, 0x10, true},
        {"afe timeout", AFE_TIMEOUT, 4000, 0x10, true},
        {"cell over-voltage", 0, 4260, 0x20, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChargerRig t;
        ScriptedBattery battery(t.now);
        t.charger->battery_end().set_handler(&battery);
        t.keep_target(10.0f, 1);
        (void)test::capture_stdout([&] { t.run_for(2'000'000); });
        ASSERT_TRUE(t.charger->charger().is_charging());

        battery.status.status_flags = c.flags;
        for (int i = 0; i < 6; ++i) {
            battery.status.voltage[i] = c.cell_mv;
        }
        const std::string out = test::capture_stdout([&] { t.run_for(2'000'000); });
        EXPECT_NE(out.find("charger: ERROR, stop charging"), std::string::npos) << out;
        EXPECT_FALSE(t.charger->charger().is_charging());
        EXPECT_EQ(t.charger->charger().status().error_flags, c.want);
        EXPECT_EQ(t.charger->charger().status().mode, 0);
        EXPECT_EQ(t.charger->charger().command().heater_temp_sp, 2000);
        EXPECT_EQ(battery.heater.back().payload, message_record(SET_HEATER, {0xD0, 0x07}));

        // The battery is fine again: HOT clears with it, the others stay
        // until the station sends a mode-0 target.
        battery.status.status_flags = 0;
        for (int i = 0; i < 6; ++i) {
            battery.status.voltage[i] = 4000;
        }
        (void)test::capture_stdout([&] { t.run_for(2'000'000); });
        // The station kept repeating its mode-1 target throughout, so a cleared HOT lets the
        // charge resume by itself, while a latched error holds it off.
        EXPECT_EQ(t.charger->charger().status().error_flags, c.latched ? c.want : 0);
        EXPECT_EQ(t.charger->charger().is_charging(), !c.latched);

        t.keep_target(0.0f, 0);
        (void)test::capture_stdout([&] { t.run_for(1'000'000); });
        EXPECT_EQ(t.charger->charger().status().error_flags, 0);
        t.keep_target(10.0f, 1);
        (void)test::capture_stdout([&] { t.run_for(1'000'000); });
        EXPECT_TRUE(t.charger->charger().is_charging());
    }
}

TEST(ChargerSim, CurrentOffsetFollowsOnlyABatteryOnTheOutput) {
    struct Case {
        uint16_t cell_mv;
        uint8_t flags;
        bool offset_moves;
    };
    // The power monitor shows 25.2 V without a simulated battery.
    for (const Case& c : {Case{3700, 1, false}, Case{4200, 3, true}}) {
        SCOPED_TRACE(c.cell_mv);
        ChargerRig t;
        ScriptedBattery battery(t.now);
        for (int i = 0; i < 6; ++i) {
            battery.status.voltage[i] = c.cell_mv;
        }
        battery.status.current = 500;  // 5 A by the battery's own reading
        t.charger->battery_end().set_handler(&battery);
        (void)test::capture_stdout([&] { t.run_for(2'000'000); });
        // Six cells at 3700 mV make 22.2 V, which does not match the 25.2 V on the output, so flag
        // bit 1 stays clear. Six at 4200 mV make 25.2 V, and the bit is set.
        EXPECT_EQ(t.charger->charger().status().flags, c.flags);
        if (c.offset_moves) {
            // After 2 s the offset is still short of the battery's 5 A: it moves gradually instead
            // of jumping to the reading.
            EXPECT_GT(t.charger->charger().current_offset(), 0.1f);
            EXPECT_LT(t.charger->charger().current_offset(), 3.0f);
        } else {
            EXPECT_EQ(t.charger->charger().current_offset(), 0.0f);
        }
    }
}

TEST_F(ChargerSimTest, MonitorLevelRampsDownAfterACharge) {
    add_battery(90);
    keep_target(10.0f, 1);
    (void)test::capture_stdout([&] { run_for(3'000'000); });
    ASSERT_TRUE(charger->charger().is_charging());
    EXPECT_EQ(charger->power_monitor().level, 25);

    keep_target(0.0f, 0);
    std::vector<int> levels;
    (void)test::capture_stdout([&] { run_for(2'500'000, [&] { levels.push_back(charger->power_monitor().level); }); });
    ASSERT_FALSE(charger->charger().is_charging());
    // One turn per 0.1: from 24 down to 5 in 200 turns, never below.
    size_t first = 0;
    while (first < levels.size() && levels[first] == 25) {
        ++first;
    }
    ASSERT_LT(first, levels.size());
    EXPECT_EQ(levels[first], 24);
    for (size_t i = first + 1; i < levels.size(); ++i) {
        EXPECT_LE(levels[i], levels[i - 1]);
        EXPECT_GE(levels[i - 1] - levels[i], 0);
        EXPECT_LE(levels[i - 1] - levels[i], 1);
        EXPECT_GE(levels[i], 5);
    }
    // 5.9 shows as 5; the value itself reaches 5.0 after 200 turns.
    const size_t at_five = static_cast<size_t>(std::find(levels.begin(), levels.end(), 5) - levels.begin());
    // The first value below 25 is 24.9, and from there to 5.9 are 190 turns of 0.1. The margin of
    // 5 either way allows for float rounding that adds up.
    EXPECT_GE(at_five - first, 185u);
    EXPECT_LE(at_five - first, 195u);
    EXPECT_EQ(levels.back(), 5);
}

TEST_F(ChargerSimTest, DetachedBatteryIsLostAfterASecond) {
    auto batmon = add_battery(90);
    keep_target(10.0f, 1);
    (void)test::capture_stdout([&] { run_for(3'000'000); });
    ASSERT_TRUE(charger->charger().is_charging());

    const auto detached = charger->detach_batmon();
    EXPECT_EQ(detached, batmon);
    EXPECT_FALSE(charger->is_batmon_attached());
    EXPECT_EQ(charger->buck_boost().battery, nullptr);
    sim.delete_entity(batmon.get());
    const int32_t current_at_detach = batmon->charge_current();

    // The monitor was last heard at most 250 ms before it left.
    std::string out = test::capture_stdout([&] { run_for(700'000); });
    EXPECT_EQ(out.find("battery disconnected"), std::string::npos);
    // At 700 ms the silence is at most 950 ms, still under a second; 400 ms more bring it to at
    // least 1100 ms.
    out = test::capture_stdout([&] { run_for(400'000); });
    EXPECT_NE(out.find("battery disconnected\n"), std::string::npos) << out;
    EXPECT_NE(out.find("charger: stop charge\n"), std::string::npos) << out;
    EXPECT_FALSE(charger->charger().is_charging());
    // The power stage no longer drives the battery that left.
    EXPECT_EQ(batmon->charge_current(), current_at_detach);
}

TEST_F(ChargerSimTest, SerialOfAllThirtyTwoBytesIsPrintedWhole) {
    ScriptedBattery battery(now);
    // 26 letters and 6 digits fill the 32-byte field and leave no terminating zero, so printing
    // has to stop at the field's length.
    battery.info.serial = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
    charger->battery_end().set_handler(&battery);
    const std::string out = test::capture_stdout([&] { run_for(1'000'000); });
    EXPECT_NE(out.find("battery connected, serial = ABCDEFGHIJKLMNOPQRSTUVWXYZ012345\n"), std::string::npos) << out;
}

TEST_F(ChargerSimTest, OnlyWholeTargetsReachTheCharger) {
    // Subscribes before anything is sent, so that reader.update() is true just when a case has
    // published a new target.
    Subscription<ChargerTargetTopic> reader(&charger->target_topic());
    struct Case {
        const char* name;
        uint8_t protocol;
        Bytes payload;
        bool taken;
    };
    Bytes target;
    put_f32(target, 5.0f);
    target.push_back(1);
    // The row with another id carries the same five bytes, so the id alone rejects it. Four bytes
    // hold the float without the mode. A size of 0xFFFFFFFF plus the 5 header bytes wraps to 4 in
    // 32 bits, and must still be seen as longer than the frame.
    const Case cases[] = {
        {"target", 1, message_record(CHARGER_TARGET, target), true},
        {"another protocol", 0, message_record(CHARGER_TARGET, target), false},
        {"another id", 1, message_record(CHARGER_STATUS, target), false},
        {"four bytes", 1, message_record(CHARGER_TARGET, Bytes(target.begin(), target.begin() + 4)), false},
        {"cut record", 1, record_with_size(CHARGER_TARGET, 5, 4), false},
        {"size near 4 GiB", 1, record_with_size(CHARGER_TARGET, 0xFFFFFFFF, 5), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(station_device->send_raw(frame_of(c.protocol, 5, CHARGER, c.payload)), 0);
        // Two turns carry the frame over the bus and let the charger take it. The clock stands
        // still here, so the topic's timestamp can be compared with now exactly.
        sim.update(0);
        sim.update(0);
        msgs::charger::charger_target got;
        EXPECT_EQ(reader.update(got), c.taken);
        if (c.taken) {
            EXPECT_FLOAT_EQ(got.max_current, 5.0f);
            EXPECT_EQ(got.mode, 1);
            EXPECT_EQ(reader.get_timestamp(), now);
        }
    }
}

// Every charger registers its four topics by name; they leave the list with it.
TEST(ChargerSimTopics, FourNamedTopicsPerCharger) {
    // Counts topics by name over the whole process, under the registry's lock as the list is
    // shared. The exact counts below therefore need that no other charger is alive.
    const auto count = [](const char* name) {
        std::lock_guard<Mutex> lock(topics_registry_mutex());
        int n = 0;
        for (TopicBase* topic : *topics_list()) {
            n += std::string(topic->get_name()) == name;
        }
        return n;
    };
    {
        // Leaving this inner scope ends the simulator and with it the chargers, which it alone
        // owns.
        Simulator sim;
        auto bus = std::make_shared<CanBusSim>(sim);
        sim.register_entity(bus);
        for (uint8_t id = 0; id < 4; ++id) {
            EXPECT_TRUE(sim.register_entity(std::make_shared<ChargerSim>(sim, *bus->create_device(0x10 | id))));
        }
        for (const char* name : {"ChargerStatus", "ChargerTarget", "ChargerBatteryInfo", "BatteryCommand"}) {
            EXPECT_EQ(count(name), 4) << name;
        }
    }
    EXPECT_EQ(count("ChargerStatus"), 0);
}

}  // namespace
}  // namespace orvanta::nestbay
