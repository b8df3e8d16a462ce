/*
 * Exercises the simulated battery on a clock the tests advance by hand, first through direct calls
 * and then through frames on a two-ended link. Battery calls the battery's update() itself, so the
 * simulator's clock and loop play no part in the model steps. The expected numbers follow from
 * 22,000 mAh held as mA x s, a standing 550 mA drain and steps that usually cover 1.1 s.
 * BatmonSimLink puts a frame recorder at the far end and pumps an event processor to carry
 * requests over and answers back.
 */
#include "orvanta/nestbay/sim/batmon_sim.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvanta/event_system/event_processor.h"
#include "orvanta/nestbay/charger_batmon/test/station_records.h"
#include "orvanta/net_device/net_device_local.h"
#include "orvanta/net_device/test/frame_recorder.h"

namespace orvanta::nestbay {
namespace {

using net_device::test::frame_of;
using net_device::test::Recorder;
using namespace station_test;

// The full charge of the simulated battery.
constexpr int64_t FULL_CHARGE = 22000LL * 3600;

struct Battery {
    explicit Battery(uint8_t level, const char* serial = "OR001-test")
        : batmon(std::make_shared<BatmonSim>(sim, serial, level)) {
        EXPECT_TRUE(sim.register_entity(batmon));
    }
    // Model steps of 1.1 s on a synthetic clock.
    void steps(int n) {
        // The first update of a new battery sets its time base and moves no charge, so n rounds
        // give n - 1 steps and the update after the loop adds the nth. On a later call the first
        // round repeats the last time and finds nothing elapsed, so the total is again n.
        for (int i = 0; i < n; ++i) {
            batmon->update(now);
            now += 1'100'000;
        }
        batmon->update(now);
    }
    int cell(int i) const { return batmon->status.voltage[i]; }

    Simulator sim;
    std::shared_ptr<BatmonSim> batmon;
    int64_t now = 1'000'000;
};

TEST(BatmonSim, FreshBatteryLooksFullUntilItsFirstStep) {
    Battery b(150);
    // The given level of 150 is capped at 100, and the stored charge with it: 22000 mAh x 3600 s =
    // 79,200,000 mA x s.
    EXPECT_EQ(b.batmon->status.level, 100);
    EXPECT_EQ(b.batmon->stored_charge(), FULL_CHARGE);
    EXPECT_EQ(b.batmon->info.capacity_nominal, 22000u);
    EXPECT_EQ(b.batmon->info.cells_number, 6);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.batmon->info.serial)), "OR001-test");
    EXPECT_EQ(b.batmon->status.charge_current_max, 2200);

    // By the model, 90 % gives cells of 4130 mV, yet 4200 mV and FULL are shown until a step
    // recomputes them from the charge.
    Battery level90(90);
    EXPECT_EQ(level90.batmon->status.status_flags, FULL);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(level90.cell(i), 4200);
    }
    EXPECT_EQ(level90.cell(6), 0);
    EXPECT_DOUBLE_EQ(level90.batmon->get_voltage(), 25.2);
}

struct ModelCase {
    const char* name;
    uint8_t level;
    std::function<void(BatmonSim&)> drive;
    int steps;
    uint8_t want_level;
    int want_cell;
    uint16_t want_flags;
    int32_t want_net;
};

TEST(BatmonSim, ModelSteps) {
    // Cells run in a straight line from 3500 mV at 0 % to 4200 mV at 100 %, and fractions are
    // dropped. At 90 % the drain takes 605 of 71,280,000 mA x s, which leaves just under 90 %:
    // level 89 and 4129 mV. In the emptied row, 0 V against the 25.2 V pack through 0.02 ohm draws
    // 1260 A, so 1.1 s would remove 1,386,605 mA x s, more than the 792,000 held at 1 %, and the
    // charge stops at zero.
    const ModelCase cases[] = {
        {"drain only at 90", 90, nullptr, 1, 89, 4129, 0, -550},
        {"1000 mA in", 90, [](BatmonSim& b) { b.set_charge_current(1000); }, 1, 90, 4130, 0, 449},
        {"full with current in", 100, [](BatmonSim& b) { b.set_charge_current(2000); }, 3, 100, 4200, FULL, 1449},
        {"full with the drain", 100, nullptr, 1, 99, 4199, FULL, -550},
        {"emptied", 1, [](BatmonSim& b) { b.set_charge_voltage(0.0); }, 1, 0, 3500, EMPTY, -1260550},
        // At 0 % and discharging the model stands still: the cells keep what
        // they showed.
        {"empty with the drain", 0, nullptr, 3, 0, 4200, FULL, -550},
        {"storage level", 56, nullptr, 1, 55, 3891, STORAGE_READY, -550},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Battery b(c.level);
        if (c.drive) {
            c.drive(*b.batmon);
        }
        b.steps(c.steps);
        EXPECT_EQ(b.batmon->status.level, c.want_level);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(b.cell(i), c.want_cell);
        }
        EXPECT_EQ(b.batmon->status.status_flags, c.want_flags);
        EXPECT_EQ(b.batmon->net_current(), c.want_net);
        EXPECT_EQ(b.batmon->status.capacity_remaining + b.batmon->status.capacity_discharged, 22000);
    }
}

TEST(BatmonSim, ChargeFollowsTheNetCurrent) {
    Battery full(100);
    full.batmon->set_charge_current(2000);
    full.steps(3);
    EXPECT_EQ(full.batmon->stored_charge(), FULL_CHARGE);

    Battery drained(100);
    drained.steps(2);
    // Each 1.1 s step takes 550 mA x 1.1 s.
    EXPECT_EQ(drained.batmon->stored_charge(), FULL_CHARGE - 2 * 605);

    // No step before more than a second has gathered.
    Battery quick(90);
    for (int i = 0; i <= 10; ++i) {
        quick.batmon->update(quick.now);
        quick.now += 100'000;
    }
    EXPECT_EQ(quick.batmon->stored_charge(), 71'280'000);
    // quick.now has run 100 ms past the last update, hence the subtraction. This call comes
    // 1,000,001 µs after the first, and 550 mA over that time takes 550 mA x s once the fraction
    // is dropped.
    quick.batmon->update(quick.now - 100'000 + 1);
    EXPECT_EQ(quick.batmon->stored_charge(), 71'280'000 - 550);
}

// The charger's output voltage against the pack voltage through 0.02 ohm.
TEST(BatmonSim, ChargeVoltage) {
    Battery b(90);
    b.batmon->set_charge_voltage(25.0);
    // (25.0 - 25.2) V / 0.02 ohm = -10 A; the two bounds leave 1 mA for floating-point rounding.
    EXPECT_LE(b.batmon->charge_current(), -9999);
    EXPECT_GE(b.batmon->charge_current(), -10000);
    EXPECT_EQ(b.batmon->net_current(), b.batmon->idle_current());
    b.batmon->set_charge_voltage(25.3);
    EXPECT_GE(b.batmon->charge_current(), 4999);
    EXPECT_LE(b.batmon->charge_current(), 5000);
    // A battery at 100 % takes no voltage.
    Battery full(100);
    full.batmon->set_charge_voltage(30.0);
    EXPECT_EQ(full.batmon->charge_current(), 0);
    EXPECT_EQ(full.batmon->net_current(), -550);
    // Any voltage gives a current within range.
    b.batmon->set_charge_voltage(1e300);
    // The quotient is far outside int32_t, where a plain conversion from double is undefined in
    // C++, so the result has to be held at the type's maximum.
    EXPECT_EQ(b.batmon->charge_current(), 2147483647);
}

// A storage request discharges at 1 C until the cells reach the storage
// level, where only the drain remains.
TEST(BatmonSim, StorageDischargeEndsAtTheStorageLevel) {
    Battery b(90);
    b.steps(1);
    const Bytes set_storage = message_record(BATMON_SET_STORAGE, {1});
    net_device::LocalP2PLink<4> link(0x10, 0);
    b.batmon->on_frame(link.end_b(), frame_of(0, 0x10, 255, set_storage));
    EXPECT_EQ(b.batmon->status.status_flags & STORAGE, STORAGE);
    // The 1 C discharge replaces the 550 mA drain instead of adding to it.
    EXPECT_EQ(b.batmon->net_current(), -22000);
    int steps = 0;
    // A step removes 22000 mA x 1.1 s = 24,200 mA x s, so falling from 4129 mV to the storage
    // range takes a little over 1000 steps. The bound of 3000 keeps a discharge that does not end
    // from hanging the test.
    while ((b.batmon->status.status_flags & STORAGE) != 0 && steps < 3000) {
        b.steps(1);
        ++steps;
        if ((b.batmon->status.status_flags & STORAGE) != 0) {
            EXPECT_EQ(b.batmon->net_current(), -22000);
        }
    }
    EXPECT_GE(b.cell(0), 3850);
    EXPECT_LE(b.cell(0), 3900);
    EXPECT_EQ(b.batmon->status.status_flags, STORAGE_READY);
    EXPECT_EQ(b.batmon->net_current(), -550);

    b.batmon->on_frame(link.end_b(), frame_of(0, 0x10, 255, message_record(BATMON_SET_STORAGE, {1})));
    b.batmon->on_frame(link.end_b(), frame_of(0, 0x10, 255, message_record(BATMON_SET_STORAGE, {0})));
    EXPECT_EQ(b.batmon->status.status_flags & STORAGE, 0);
    EXPECT_EQ(b.batmon->net_current(), -550);
}

// The monitor on the battery end of a link, its charger's driver played by
// the test on the other end.
class BatmonSimLink : public testing::Test {
protected:
    BatmonSimLink() : battery(90) {
        link.end_b().set_handler(battery.batmon.get());
        link.end_a().set_handler(&charger);
        events.add_entry(&link.end_a());
        events.add_entry(&link.end_b());
    }
    // Sends one payload from the charger's end and returns the answers as a copy, so the next call
    // may clear the recorder. Three passes without waiting let the request arrive and the answer
    // return; silence shows as an empty vector.
    std::vector<net_device::test::Received> exchange(uint8_t protocol, const Bytes& payload) {
        charger.frames.clear();
        EXPECT_EQ(link.end_a().send_raw(frame_of(protocol, 0x10, 255, payload)), 0);
        for (int i = 0; i < 3; ++i) {
            events.process(0);
        }
        return charger.frames;
    }

    Battery battery;
    net_device::LocalP2PLink<30> link{0x10, 0};
    event_system::EventProcessorAlloc<4> events;
    Recorder charger;
};

TEST_F(BatmonSimLink, AnswersRequests0_1And3) {
    battery.batmon->set_charge_current(1000);
    struct Case {
        uint8_t type;
        uint8_t id;  // of the answer, 255 for none
        size_t size;
    };
    const Case cases[] = {{0, 0, 50}, {1, 1, 26}, {3, 2, 55}, {2, 255, 0}, {4, 255, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.type));
        const auto frames = exchange(0, message_record(BATMON_REQUEST, {c.type}));
        if (c.id == 255) {
            EXPECT_TRUE(frames.empty());
            continue;
        }
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].protocol, 0);
        EXPECT_EQ(frames[0].src, 0);
        EXPECT_EQ(frames[0].dst, 255);
        ASSERT_EQ(frames[0].bytes.size(), 5 + c.size);
        EXPECT_EQ(frames[0].bytes[0], c.id);
        EXPECT_EQ(get_u32(frames[0].bytes.data() + 1), c.size);
        if (c.type == 3) {
            const BatteryStatusFields s = read_battery_status(frames[0].bytes.data() + 5);
            // 449 mA net, in 0.01 A.
            EXPECT_EQ(s.current, 44);
            EXPECT_EQ(s.level, 90);
            EXPECT_EQ(s.charge_current_max, 2200);
        }
        if (c.type == 0) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(frames[0].bytes.data() + 5 + 16)), "OR001-test");
        }
    }
}

TEST_F(BatmonSimLink, IgnoresOtherFrames) {
    struct Case {
        const char* name;
        uint8_t protocol;
        Bytes payload;
    };
    // The cut record claims one payload byte and carries none. With a size of 0xFFFFFFFF, adding
    // the 5 header bytes in 32 bits would wrap to 4 and look short enough, so the length check
    // must not wrap. A status command needs six bytes, one more than sent here.
    const Case cases[] = {
        {"another protocol", 1, message_record(BATMON_REQUEST, {0})},
        {"cut record", 0, record_with_size(BATMON_REQUEST, 1, 0)},
        {"empty request", 0, message_record(BATMON_REQUEST, {})},
        {"unknown id", 0, message_record(9, {0})},
        {"five-byte status", 0, message_record(BATMON_SET_STATUS, {1, 2, 3, 4, 5})},
        {"size near 4 GiB", 0, record_with_size(BATMON_REQUEST, 0xFFFFFFFF, 4)},
    };
    const auto before = battery.batmon->status;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(exchange(c.protocol, c.payload).empty());
        EXPECT_EQ(battery.batmon->status, before);
    }
}

TEST_F(BatmonSimLink, SetBatteryStatusStoresTheCapacities) {
    // Three little-endian 16-bit values: 0x2710 = 10000, 0x0BB8 = 3000 and 0x4E20 = 20000 mAh.
    exchange(0, message_record(BATMON_SET_STATUS, {0x10, 0x27, 0xB8, 0x0B, 0x20, 0x4E}));
    EXPECT_EQ(battery.batmon->status.capacity_remaining, 10000);
    EXPECT_EQ(battery.batmon->status.capacity_discharged, 3000);
    EXPECT_EQ(battery.batmon->status.capacity_full, 20000);
    // The next model step recomputes them from the charge and capacity_full.
    battery.steps(1);
    // The command leaves the stored charge alone: 71,279,395 / 79,200,000 x 20000 = 17,999.8, cut
    // to 17999, and 20000 - 17999 = 2001.
    EXPECT_EQ(battery.batmon->status.capacity_remaining, 17999);
    EXPECT_EQ(battery.batmon->status.capacity_discharged, 2001);
}

TEST(BatmonSim, WritesThePowerMonitor) {
    Battery b(90);
    PowerMonitor monitor;
    b.batmon->set_power_monitor(&monitor);
    b.batmon->set_charge_current(1000);
    b.steps(1);
    EXPECT_FLOAT_EQ(monitor.v_in, 24.0f);
    EXPECT_FLOAT_EQ(monitor.v_out, 6 * 4.130f);
    // The monitor gets the net current after the drain, not the 1000 mA that was set.
    EXPECT_FLOAT_EQ(monitor.i_out, 0.449f);
    EXPECT_FLOAT_EQ(monitor.temp, 25.0f);
    EXPECT_DOUBLE_EQ(b.batmon->get_current(), 0.449);
    EXPECT_EQ(b.batmon->idle_current(), 449);
    // The charge input less the 1 C discharge: 1000 - 22000 = -21000 mA.
    EXPECT_EQ(b.batmon->storage_current(), -21000);
}

}  // namespace
}  // namespace orvanta::nestbay
