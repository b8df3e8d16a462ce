/*
 * Runs the charger handler against a simulated bus and clock and checks what leaves it on either
 * side: current and mode targets to the chargers, and acks and periodic records to the ground. The
 * test changes a scripted charger's fields, lets the clock run so that the next report carries
 * them to the handler, and then reads the targets that charger has collected or the records the
 * ground has received. Order matters throughout: a charger counts as connected only after a
 * report, and targets are cleared just before the stretch of time under test. The last test
 * replaces the scripted chargers with the simulated ones.
 */
#include "orvanta/nestbay/station/charger_handler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/capture_stdout.h"
#include "orvanta/nestbay/charger_batmon/test/station_records.h"
#include "orvanta/nestbay/sim/charger_sim.h"
#include "orvanta/nestbay/station/test/station_rig.h"
#include "orvanta/net_device/test/frame_recorder.h"
#include "orvanta/parameters/parameters.h"

namespace orvanta::nestbay {
namespace {

using net_device::test::frame_of;
using namespace station_test;

// Mode numbers as chargers use them on the bus. The ground's charger state has its own numbering:
// a charger in mode 1 is reported to the ground as state 2.
constexpr uint8_t IDLE = 0;
constexpr uint8_t FULL = 1;
constexpr uint8_t STORAGE = 2;

struct Target {
    float current;
    uint8_t mode;
};

// A charger played by the test on the bus: it reports the status and battery
// it is given and keeps every target it receives.
class ScriptedCharger : public net_device::NetDeviceMessageHandlerI {
public:
    // The device is given this object's address, so a charger must not move once built. The rig
    // therefore holds its chargers by unique_ptr, and growing the vector leaves them in place.
    ScriptedCharger(net_device::NetDevice& device, uint8_t level) : _device(device) {
        device.set_handler(this);
        battery.level = level;
        battery.charge_current_max = 3000;
    }

    void on_frame(net_device::NetDevice&, const net_device::Frame& frame) override {
        const Bytes bytes(frame.data.begin(), frame.data.end());
        // A target record is 10 bytes: the 5-byte record header, whose first byte is the record
        // id, a 4-byte float current at offset 5 and the mode at offset 9. Other frames are
        // ignored, so a target of another length would show up as a missing one.
        if (frame.protocol == 1 && bytes.size() == 10 && bytes[0] == CHARGER_TARGET) {
            EXPECT_EQ(frame.src, 5);
            targets.push_back({get_f32(bytes.data() + 5), bytes[9]});
            // The error goes away in the fields only; the handler learns of it from the next
            // report().
            if (clears_on_idle && bytes[9] == 0) {
                status.error_flags = 0;
            }
        }
    }

    // Sends the status first and the battery second, both built from the fields as they stand now.
    // A field changed by a test is therefore unknown to the handler until the next call.
    void report() {
        const Bytes status_record = message_record(CHARGER_STATUS, charger_status_payload(status));
        EXPECT_EQ(_device.send_raw(frame_of(1, 0, 5, status_record)), 0);
        // Set again on each report, so a test cannot choose another cell count through info; the
        // battery record sent to the ground is expected to show this 6.
        info.cells_number = 6;
        const Bytes all = message_record(CHARGER_BATTERY_ALL_INFO,
                                         battery_all_info_payload(present, info, parameters, battery));
        EXPECT_EQ(_device.send_raw(frame_of(1, 0, 5, all)), 0);
    }

    ChargerStatusFields status;
    // 0 plays a charger without a battery, which the charging plan passes over.
    uint8_t present = 1;
    BatteryInfoFields info;
    BatteryParametersFields parameters;
    BatteryStatusFields battery;
    // In order of arrival since the last clear: front() is the first reaction to a request, back()
    // the target that now holds.
    std::vector<Target> targets;
    // An idle target clears its errors, as a charger's latched ones.
    bool clears_on_idle = false;

private:
    net_device::NetDevice& _device;
};

// Routes the station device's charger frames to the handler, as the station
// object does.
struct ChargerRouter : net_device::NetDeviceMessageHandlerI {
    explicit ChargerRouter(ChargerHandler& charger_handler) : handler(charger_handler) {}
    void on_frame(net_device::NetDevice& device, const net_device::Frame& frame) override {
        if (frame.protocol == 1) {
            handler.on_can_frame(device, frame);
        }
    }
    ChargerHandler& handler;
};

// Sets up a handler that knows chargers 0 to 3 and one scripted charger per given level. Giving
// fewer than four levels leaves the remaining ids known to the handler but never heard from, which
// is how the tests get a disconnected charger.
class ChargerHandlerRig : public StationRig {
public:
    explicit ChargerHandlerRig(std::vector<uint8_t> levels = {80, 95, 40, 95})
        : handler(bridge, *station_device, clock()), router(handler) {
        station_device->set_handler(&router);
        // Four are added whatever the number of levels, because requests for a silent charger must
        // still find its entry.
        for (uint8_t id = 0; id < 4; ++id) {
            handler.add_charger(id);
        }
        // The position in levels is the charger id, and the bus address is 0x10 with the id in its
        // low bits: the third level belongs to charger 2 at address 0x12.
        for (size_t id = 0; id < levels.size(); ++id) {
            chargers.push_back(
                std::make_unique<ScriptedCharger>(*bus->create_device(static_cast<uint8_t>(0x10 | id)), levels[id]));
        }
        // The hook captures this, so the rig has to stay where it was built.
        each_turn = [this] {
            // Reports go out on the first turn at least 500 ms after the previous ones.
            // last_report takes the current time rather than advancing by 500 ms, so a late turn
            // causes one report and no burst to catch up.
            if (reporting && now - last_report >= 500'000) {
                last_report = now;
                for (auto& c : chargers) {
                    c->report();
                }
            }
        };
    }

    // The last target each charger got, or none.
    std::vector<std::optional<Target>> last_targets() const {
        // An empty entry means that nothing arrived since clear_targets(), which differs from
        // having received an idle target of 0 A.
        std::vector<std::optional<Target>> out;
        for (const auto& c : chargers) {
            out.push_back(c->targets.empty() ? std::nullopt : std::optional<Target>(c->targets.back()));
        }
        return out;
    }

    void clear_targets() {
        for (auto& c : chargers) {
            c->targets.clear();
        }
    }

    // Changes the parameter list that the handler reads, not a member of the rig. The ASSERT
    // leaves only this function when the name is unknown; the calling test goes on, marked as
    // failed.
    static void set_parameter(const char* name, float value) {
        ParameterBase* parameter = parameter_list()->find(name);
        ASSERT_NE(parameter, nullptr) << name;
        // The float's bytes are passed unconverted, so the name must belong to a float parameter.
        parameter->set_value(reinterpret_cast<const uint8_t*>(&value), sizeof(value));
    }

    // Declared before the router, which keeps a reference to it; members are initialised in the
    // order of declaration.
    ChargerHandler handler;
    ChargerRouter router;
    std::vector<std::unique_ptr<ScriptedCharger>> chargers;
    // Set to false, it silences the scripted chargers together while they still receive targets:
    // to the handler they look lost.
    bool reporting = true;
    int64_t last_report = 0;
};

// One row of the charging plan's table. setup may be null and otherwise changes the chargers or
// parameters before the clock runs; want is indexed by charger id.
struct ManageCase {
    const char* name;
    std::vector<uint8_t> levels;
    uint8_t keep_charged;
    std::function<void(ChargerHandlerRig&)> setup;
    // Per charger: the target it holds after the last run.
    std::vector<std::optional<Target>> want;
};

// Checks how the plan shares a total current among the chargers. Those picked to be kept charged
// come first, highest level first, and get FULL; the others follow by level with STORAGE. Each
// gets at most the limit until the total is used up.
TEST(ChargerHandlerManage, Table) {
    const auto charging = [](ChargerHandlerRig& rig, uint8_t mode, uint8_t phase) {
        for (auto& c : rig.chargers) {
            c->status.mode = mode;
            c->status.charge_phase = phase;
        }
    };
    // In the first row, with 60 A in total and 25 A per charger, keeping 2 picks chargers 1 and 3
    // at level 95 and gives them 25 A each. The 10 A left go to charger 0 at level 80, and charger
    // 2 at level 40 gets 0 A. The second row shows that equal levels are served in id order: 25,
    // 25, 10, 0.
    const ManageCase cases[] = {
        {"levels 80 95 40 95, keep 2", {80, 95, 40, 95}, 2, nullptr,
         {Target{10, STORAGE}, Target{25, FULL}, Target{0, STORAGE}, Target{25, FULL}}},
        {"budget 60, limit 25, all charging", {50, 50, 50, 50}, 0,
         [&](ChargerHandlerRig& rig) { charging(rig, STORAGE, 1); },
         {Target{25, STORAGE}, Target{25, STORAGE}, Target{10, STORAGE}, Target{0, STORAGE}}},
        {"full with phase NONE takes nothing", {90, 80, 70, 60}, 1,
         [&](ChargerHandlerRig& rig) { rig.chargers[0]->status.mode = FULL; },
         {Target{25, FULL}, Target{25, STORAGE}, Target{25, STORAGE}, Target{10, STORAGE}}},
        {"full in CV takes its share", {90, 80, 70, 60}, 1,
         [&](ChargerHandlerRig& rig) {
             // With phase 2 the full charger still counts against the total: 60 - 25 leaves 35 A,
             // so the others get 25, 10 and 0. In the row before, the same charger at phase NONE
             // also has a 25 A target, but the others share the whole 60 A as 25, 25 and 10.
             rig.chargers[0]->status.mode = FULL;
             rig.chargers[0]->status.charge_phase = 2;
         },
         {Target{25, FULL}, Target{25, STORAGE}, Target{10, STORAGE}, Target{0, STORAGE}}},
        {"keep 3 with two candidates", {90, 80, 70, 60}, 3,
         [](ChargerHandlerRig& rig) {
             // A missing battery and a reported error each rule a charger out, so keeping 3 finds
             // only chargers 1 and 2, and both get the full 25 A.
             rig.chargers[0]->present = 0;
             rig.chargers[3]->status.error_flags = 0x40;
         },
         // The others keep their last target, the initial IDLE that the
         // drivers repeat.
         {Target{0, IDLE}, Target{25, FULL}, Target{25, FULL}, Target{0, IDLE}}},
        {"no candidate", {90, 80, 70, 60}, 2,
         [](ChargerHandlerRig& rig) {
             for (auto& c : rig.chargers) {
                 c->present = 0;
             }
         },
         {Target{0, IDLE}, Target{0, IDLE}, Target{0, IDLE}, Target{0, IDLE}}},
        {"unmanaged charger is set idle", {90, 80, 70, 60}, 1,
         [](ChargerHandlerRig& rig) { (void)rig.handler.set_charger_management(0, false); },
         {Target{0, IDLE}, Target{25, FULL}, Target{25, STORAGE}, Target{10, STORAGE}}},
        {"negative budget gives 0 A", {90, 80, 70, 60}, 0,
         [](ChargerHandlerRig&) { ChargerHandlerRig::set_parameter("CHG_C_TOTAL", -5.0f); },
         {Target{0, STORAGE}, Target{0, STORAGE}, Target{0, STORAGE}, Target{0, STORAGE}}},
        {"NaN limit gives 0 A", {90, 80, 70, 60}, 0,
         [](ChargerHandlerRig&) { ChargerHandlerRig::set_parameter("CHG_C_LIMIT", NAN); },
         {Target{0, STORAGE}, Target{0, STORAGE}, Target{0, STORAGE}, Target{0, STORAGE}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each row, so that targets, management flags and the keep-charged number do
        // not carry over.
        ChargerHandlerRig rig(c.levels);
        (void)test::capture_stdout([&] {
            if (c.setup) {
                c.setup(rig);
            }
            EXPECT_EQ(rig.request(KEEP_CHARGED, {c.keep_charged}), 0);
            // The first run comes 2 s after the start; run past the next.
            rig.run_for(2'600'000);
            // Drops the targets from the settling time, so an entry found afterwards was sent
            // within the last 2.1 s, which take in another run of the plan.
            rig.clear_targets();
            rig.run_for(2'100'000);
        });
        const auto got = rig.last_targets();
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t id = 0; id < got.size(); ++id) {
            SCOPED_TRACE(id);
            // Must hold before the values are compared, since an empty optional may not be
            // dereferenced.
            ASSERT_EQ(got[id].has_value(), c.want[id].has_value());
            if (got[id]) {
                EXPECT_EQ(got[id]->mode, c.want[id]->mode);
                EXPECT_FLOAT_EQ(got[id]->current, c.want[id]->current);
            }
        }
    }
}

// Nothing is restarted between the two runs, so the second limit can only come from reading the
// parameter again. Charger 0 has the highest level and is served first, which makes its current
// equal to the limit.
TEST(ChargerHandlerManage, ParameterChangedBetweenRunsIsUsedAtTheNext) {
    ChargerHandlerRig rig({90, 80, 70, 60});
    std::string out = test::capture_stdout([&] { rig.run_for(2'600'000); });
    EXPECT_NE(out.find("charger_handler: Set charger 0 target STORAGE. Charge current: 25.000000\n"),
              std::string::npos)
        << out;
    // Four chargers at 12.5 A need 50 A, which stays under the total of 60 A, so the limit alone
    // decides the current. The value is exact in binary and prints as 12.500000.
    ChargerHandlerRig::set_parameter("CHG_C_LIMIT", 12.5f);
    rig.clear_targets();
    out = test::capture_stdout([&] { rig.run_for(2'100'000); });
    EXPECT_NE(out.find("charger_handler: Set charger 0 target STORAGE. Charge current: 12.500000\n"),
              std::string::npos)
        << out;
    ASSERT_FALSE(rig.chargers[0]->targets.empty());
    EXPECT_FLOAT_EQ(rig.chargers[0]->targets.back().current, 12.5f);
    // Puts the limit back, since the parameters belong to the process and outlive this rig.
    ChargerHandlerRig::set_parameter("CHG_C_LIMIT", 25.0f);
}

// What the ground gets every 500 ms, decoded from the wire layout.
struct ChargerState {
    // Declared in the order of payload bytes 10 to 14, which the positional initialiser in
    // read_charger_state relies on.
    uint8_t present, state, id, failure, managed;
    bool zeros;  // the fields sent as 0 are 0
};

// Reads fixed offsets up to 15 without checking the length, so the payload must have at least 16
// bytes.
ChargerState read_charger_state(const Bytes& p) {
    bool zeros = true;
    for (size_t i : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 15u}) {
        zeros = zeros && p[i] == 0;
    }
    return {p[10], p[11], p[12], p[13], p[14], zeros};
}

// Charger 1 gets a distinct value in each field that matters, so a swapped or shifted field in the
// ground's records shows up. Charger 2 has a mode that suppresses its state record, and charger 3
// is unmanaged.
TEST(ChargerHandlerReports, EveryHalfSecondPerChargerInIdOrder) {
    ChargerHandlerRig rig({80, 95, 40, 95});
    auto& c1 = *rig.chargers[1];
    c1.status.mode = FULL;
    c1.status.error_flags = 0x21;
    // Wider than 16 bits on purpose: the ground's field keeps only the low half, 0x2345.
    c1.info.capacity_nominal = 0x12345;
    c1.info.serial = "OR001-test";
    c1.parameters.temp_min = 500;
    c1.parameters.temp_max = 4500;
    c1.parameters.temp_ready = 2500;
    c1.battery.capacity_full = 22000;
    c1.battery.capacity_remaining = 20000;
    c1.battery.capacity_discharged = 2000;
    c1.battery.current = -150;
    c1.battery.temp1 = 2512;
    c1.battery.temp2 = -305;
    c1.battery.status_flags = 0x0222;
    // These three counters are nonzero so that the zeros expected at offsets 60 to 64 prove that
    // they are not passed on.
    c1.battery.wdg_rst_cnt = 7;
    c1.battery.dis_charge_cycles = 8;
    c1.battery.flash_write_cycles = 9;
    for (int i = 0; i < 12; ++i) {
        c1.battery.voltage[i] = static_cast<uint16_t>(4100 + i);
    }
    // A mode without a ground state: no charger state for charger 2.
    rig.chargers[2]->status.mode = 7;
    (void)test::capture_stdout([&] {
        rig.handler.set_charger_management(3, false);
        rig.run_for(3'000'000);
    });
    // Starting from an empty list, the next second holds exactly two rounds, 500 ms apart.
    rig.ground.records.clear();
    (void)test::capture_stdout([&] { rig.run_for(1'000'000); });

    // Each round: the chargers in id order, state then battery, then keep-charged.
    std::vector<uint8_t> ids;
    std::vector<std::pair<uint8_t, uint8_t>> order;
    for (const GroundRecord& r : rig.ground.records) {
        if (r.type == 0) {
            // Reduces a record to its id and the charger it names: byte 12 in a charger state
            // (24), byte 66 in a battery record (40). Keep-charged (47) names no charger and gets
            // 255 as a marker.
            order.push_back({r.id, r.id == 47 ? 255 : (r.id == 24 ? r.payload[12] : r.payload[66])});
        }
    }
    // Eight records per round: three states, four batteries and one keep-charged. {24, 2} is
    // absent because charger 2's mode has no ground state, yet its battery is still sent.
    const std::vector<std::pair<uint8_t, uint8_t>> round = {{24, 0}, {40, 0}, {24, 1}, {40, 1}, {40, 2},
                                                            {24, 3}, {40, 3}, {47, 255}};
    ASSERT_EQ(order.size(), 2 * round.size());
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(order[i], round[i % round.size()]) << i;
    }
    const auto keep = rig.ground.data(KEEP_CHARGED);
    ASSERT_EQ(keep.size(), 2u);
    EXPECT_EQ(keep[1].at - keep[0].at, 500'000);

    const auto states = rig.ground.data(STATION_CHARGER_STATE);
    // With charger 2 left out, the states of a round are those of chargers 0, 1 and 3, so index 1
    // is charger 1 and index 2 is charger 3. The battery list further down has no such gap.
    const ChargerState s1 = read_charger_state(states[1].payload);
    EXPECT_EQ(states[1].payload.size(), 16u);
    EXPECT_EQ(s1.present, 1);
    EXPECT_EQ(s1.state, 2);  // FULL
    EXPECT_EQ(s1.id, 1);
    EXPECT_EQ(s1.failure, 0x21);
    EXPECT_EQ(s1.managed, 1);
    EXPECT_TRUE(s1.zeros);
    EXPECT_EQ(read_charger_state(states[0].payload).state, 0);
    EXPECT_EQ(read_charger_state(states[2].payload).id, 3);
    EXPECT_EQ(read_charger_state(states[2].payload).managed, 0);

    const auto batteries = rig.ground.data(STATION_BATTERY_INFO);
    const Bytes& b = batteries[1].payload;
    // Stops here on a wrong size, because the checks below read raw offsets up to 102.
    ASSERT_EQ(b.size(), 103u);
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(b[i], 0) << "shunt, balancing, rate " << i;
    }
    EXPECT_EQ(get_u16(b.data() + 12), 0x2345);  // low 16 bits
    EXPECT_EQ(get_u16(b.data() + 14), 0);        // cell_v_nominal
    EXPECT_EQ(get_i16(b.data() + 16), 500);
    EXPECT_EQ(get_i16(b.data() + 18), 4500);
    EXPECT_EQ(get_i16(b.data() + 20), 2500);
    EXPECT_EQ(get_u16(b.data() + 22), 22000);
    EXPECT_EQ(get_u16(b.data() + 24), 20000);
    EXPECT_EQ(get_u16(b.data() + 26), 2000);
    EXPECT_EQ(get_i16(b.data() + 28), -150);
    EXPECT_EQ(get_i16(b.data() + 30), 2512);
    EXPECT_EQ(get_i16(b.data() + 32), -305);
    // Twelve cell voltages of two bytes each fill offsets 34 to 57: cell 0 is 4100 at 34, cell 11
    // is 4111 at 56.
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(get_u16(b.data() + 34 + 2 * i), 4100 + i);
    }
    EXPECT_EQ(get_u16(b.data() + 58), 0x0222);
    EXPECT_EQ(get_u16(b.data() + 60), 0);  // watchdog, cycles, flash writes
    EXPECT_EQ(get_u16(b.data() + 62), 0);
    EXPECT_EQ(get_u16(b.data() + 64), 0);
    EXPECT_EQ(b[66], 1);
    EXPECT_EQ(b[67], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 68)), "OR001-test");
    EXPECT_EQ(b[100], 0);  // chemistry
    EXPECT_EQ(b[101], 6);
    EXPECT_EQ(b[102], 95);
}

// A lost charger keeps its place in the round, but its last known values must not be repeated:
// what is left is a record of zeros carrying the charger's id.
TEST(ChargerHandlerReports, DisconnectedChargerIsStillReported) {
    ChargerHandlerRig rig({80, 95, 40, 95});
    (void)test::capture_stdout([&] { rig.run_for(1'000'000); });
    rig.reporting = false;
    const std::string out = test::capture_stdout([&] { rig.run_for(4'500'000); });
    EXPECT_NE(out.find("charger_handler: ERROR: charger 2 disconnected "), std::string::npos) << out;
    rig.ground.records.clear();
    // 600 ms hold at least one round and may hold two, hence the lower bound of four records and
    // the cut to the last four.
    rig.run_for(600'000);
    auto states = rig.ground.data(STATION_CHARGER_STATE);
    auto batteries = rig.ground.data(STATION_BATTERY_INFO);
    ASSERT_GE(states.size(), 4u);
    ASSERT_GE(batteries.size(), 4u);
    // The last round.
    states.erase(states.begin(), states.end() - 4);
    batteries.erase(batteries.begin(), batteries.end() - 4);
    for (uint8_t id = 0; id < 4; ++id) {
        const ChargerState s = read_charger_state(states[id].payload);
        EXPECT_EQ(s.present, 0);
        EXPECT_EQ(s.state, 0);
        EXPECT_EQ(s.id, id);
        // Comparing the whole payload also catches a stale level, serial or voltage that
        // single-field checks would miss.
        Bytes zero(103, 0);
        zero[66] = id;
        EXPECT_EQ(batteries[id].payload, zero);
    }
}

// One request and its expected outcome. A null line skips the check of the output, and a null
// check the look at the handler afterwards.
struct RequestCase {
    const char* name;
    uint8_t id;
    Bytes payload;
    uint8_t ack;
    const char* line;  // printed, or null
    std::function<void(ChargerHandlerRig&)> check;
};

// Requests that are malformed or name no charger are refused with 0xFF, not
// answered 0 as if they had been carried out.
TEST(ChargerHandlerRequests, Table) {
    // A management request carries the flag first and the charger id second: {0, 2} switches
    // charger 2 off. For keep-charged, 4 is the highest number taken, one slot for each charger; 5
    // is refused and leaves the old value of 0.
    const RequestCase cases[] = {
        {"disable management", SET_CHARGER_MANAGEMENT, {0, 2}, 0, "ChargerHandler: Disable charger 2 management",
         [](ChargerHandlerRig& rig) { EXPECT_FALSE(rig.handler.chargers().at(2).managed); }},
        {"enable management", SET_CHARGER_MANAGEMENT, {1, 2}, 0, "ChargerHandler: Enable charger 2 management",
         [](ChargerHandlerRig& rig) { EXPECT_TRUE(rig.handler.chargers().at(2).managed); }},
        {"management of an unknown charger", SET_CHARGER_MANAGEMENT, {1, 9}, 0xFF,
         "ChargerHandler: Failed to find charger with id 9", nullptr},
        {"management request of one byte", SET_CHARGER_MANAGEMENT, {1}, 0xFF, nullptr, nullptr},
        {"clear error of an unknown charger", CLEAR_CHARGER_ERROR, {7}, 0xFF,
         "ChargerHandler: ERROR handling station_clear_charger_error, charger not found: id=7", nullptr},
        {"clear error of a charger without", CLEAR_CHARGER_ERROR, {0}, 0, nullptr,
         [](ChargerHandlerRig& rig) {
             // Charger 0 has no error, so the request must not interrupt its charging with an idle
             // target. The loop also passes when no target arrived at all.
             for (const Target& t : rig.chargers[0]->targets) {
                 EXPECT_EQ(t.mode, FULL);
             }
         }},
        {"empty clear error", CLEAR_CHARGER_ERROR, {}, 0xFF, nullptr, nullptr},
        {"keep 4", KEEP_CHARGED, {4}, 0, nullptr,
         [](ChargerHandlerRig& rig) { EXPECT_EQ(rig.handler.keep_charged(), 4); }},
        {"keep 5", KEEP_CHARGED, {5}, 0xFF, "ChargerHandler: ERROR handling station_set_auto_charge, invalid slots num: 5",
         [](ChargerHandlerRig& rig) { EXPECT_EQ(rig.handler.keep_charged(), 0); }},
        {"empty keep", KEEP_CHARGED, {}, 0xFF, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChargerHandlerRig rig({80, 95, 40, 95});
        rig.chargers[1]->status.error_flags = 0x10;
        // Connected and charging to full, before the next automatic-charging run.
        (void)test::capture_stdout([&] {
            // 600 ms take in the first report, sent at 500 ms. Without it the chargers would not
            // be connected and set_full would fail.
            rig.run_for(600'000);
            rig.handler.set_full(*rig.handler.chargers().at(0).driver, 10.0f);
            rig.handler.set_full(*rig.handler.chargers().at(1).driver, 10.0f);
            rig.run_for(20'000);
        });
        rig.clear_targets();
        std::optional<uint8_t> ack;
        const std::string out = test::capture_stdout([&] { ack = rig.request(c.id, c.payload); });
        ASSERT_TRUE(ack.has_value());
        EXPECT_EQ(*ack, c.ack);
        if (c.line != nullptr) {
            // The added newline pins the end of the line, so an id or number with further digits
            // would not match.
            EXPECT_NE(out.find(std::string(c.line) + "\n"), std::string::npos) << out;
        }
        if (c.check) {
            c.check(rig);
        }
    }
}

// Requests that come behind newer ones of the ground's (their sends came
// late; the request order lets them through within its window) leave what
// the newer ones set: a charger's management, the slots kept charged. Each
// is refused with a line; one for another charger still goes through.
TEST(ChargerHandlerRequests, ASettingBehindANewerOneIsRefused) {
    ChargerHandlerRig rig({80, 95, 40, 95});
    (void)test::capture_stdout([&] { rig.run_for(600'000); });
    std::string out;
    // Sends under a chosen sequence number, so that an older request can arrive after a newer one.
    // The output is gathered over the calls and searched at the end.
    auto request_as = [&](uint32_t seq, uint8_t id, const Bytes& payload) {
        std::optional<uint8_t> ack;
        out += test::capture_stdout([&] { ack = rig.request_as(seq, id, payload); });
        return ack;
    };
    EXPECT_EQ(request_as(31, SET_CHARGER_MANAGEMENT, {0, 2}), 0);
    EXPECT_EQ(request_as(30, SET_CHARGER_MANAGEMENT, {1, 2}), 0xFF);
    // 29 is older than both requests before it, yet it is accepted: the newest number is
    // remembered for each charger, and charger 1 had none.
    EXPECT_EQ(request_as(29, SET_CHARGER_MANAGEMENT, {0, 1}), 0);
    EXPECT_FALSE(rig.handler.chargers().at(2).managed) << "the newer request's wish";
    EXPECT_FALSE(rig.handler.chargers().at(1).managed);
    EXPECT_EQ(request_as(41, KEEP_CHARGED, {3}), 0);
    EXPECT_EQ(request_as(40, KEEP_CHARGED, {1}), 0xFF);
    EXPECT_EQ(rig.handler.keep_charged(), 3);
    EXPECT_NE(out.find("ChargerHandler: Charger 2 management not set: a newer request of the ground set it\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("ChargerHandler: Slots kept charged not set: a newer request of the ground set them\n"),
              std::string::npos)
        << out;
}

// Mended: clearing a charger's errors is answered with what the charger
// then reports. The idle target goes out at once; the answer waits for the
// charger's reports: 0 once one shows no error, 0xFF (with a line) when two
// still show it or the charger is lost, and at once for a charger not heard
// from.
TEST(ChargerHandlerRequests, ClearingErrorsIsAnsweredWithWhatTheChargerReports) {
    struct Case {
        const char* what;
        uint8_t charger;
        bool clears;
        bool lost;
        uint8_t ack;
        const char* line;
    };
    const Case cases[] = {
        {"cleared by the idle target", 1, true, false, 0, nullptr},
        {"an error the charger keeps", 1, false, false, 0xFF,
         "ChargerHandler: ERROR: charger 1 errors not cleared: the charger still reports them\n"},
        {"a charger lost meanwhile", 1, true, true, 0xFF,
         "ChargerHandler: ERROR: charger 1 errors not cleared: the charger was lost\n"},
        {"a charger not heard from", 3, true, false, 0xFF,
         "ChargerHandler: ERROR: charger 3 errors not cleared: the charger is not connected\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only three levels, so charger 3 stays silent and serves the row about a charger not
        // heard from.
        ChargerHandlerRig rig({80, 95, 40});
        rig.chargers[1]->status.error_flags = 0x10;
        // Connected and charging to full when its error came.
        (void)test::capture_stdout([&] {
            rig.run_for(600'000);
            rig.handler.set_full(*rig.handler.chargers().at(1).driver, 10.0f);
            rig.run_for(20'000);
        });
        rig.clear_targets();
        // Set only now: the drivers repeat an idle target from the start, which would otherwise
        // clear the error before the request is made.
        rig.chargers[1]->clears_on_idle = c.clears;
        const bool heard = c.charger < rig.chargers.size();
        std::optional<uint8_t> ack;
        const std::string out = test::capture_stdout([&] {
            // Goes through the ground directly and keeps the sequence number, because the ack is
            // expected only some turns later and has to be looked up by it.
            const uint32_t seq = rig.ground.request(CLEAR_CHARGER_ERROR, {c.charger});
            rig.turn();
            rig.turn();
            if (heard) {
                EXPECT_FALSE(rig.ground.ack_of(seq)) << "answered before the charger reported";
                // Inside the lambda a failed ASSERT leaves only the lambda. ack then stays empty
                // and the comparison after it fails as well.
                ASSERT_FALSE(rig.chargers[1]->targets.empty());
                EXPECT_EQ(rig.chargers[1]->targets.front().mode, IDLE);
            }
            // Silenced only after the idle target has gone out, so the charger is lost while the
            // answer is pending.
            rig.reporting = !c.lost;
            // The loop ends at the first ack; the bound of 600 turns keeps a missing one from
            // hanging the test.
            for (int i = 0; i < 600 && !ack; ++i) {
                rig.turn();
                ack = rig.ground.ack_of(seq);
            }
        });
        // An empty optional never equals a value, so a request left unanswered fails here too.
        EXPECT_EQ(ack, c.ack);
        if (c.line != nullptr) {
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("not cleared"), std::string::npos) << out;
        }
    }
}

TEST(ChargerHandlerRequests, DisablingADisconnectedChargerStoresTheFlag) {
    ChargerHandlerRig rig({80});
    // Charger 3 never reported; its stored target is FULL.
    EXPECT_FALSE(rig.handler.set_full(*rig.handler.chargers().at(3).driver, 5.0f));
    std::optional<uint8_t> ack;
    const std::string out = test::capture_stdout([&] { ack = rig.request(SET_CHARGER_MANAGEMENT, {0, 3}); });
    // The ack is 0 although the idle target could not be sent and two failure lines are printed:
    // it stands for the stored flag, which takes the charger out of the plan.
    EXPECT_EQ(ack, 0);
    EXPECT_FALSE(rig.handler.chargers().at(3).managed);
    EXPECT_NE(out.find("ChargerHandler: Failed to set charger state to IDLE\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ChargerHandler: Failed to update charger management\n"), std::string::npos) << out;
}

TEST(ChargerHandlerRequests, OtherIdsAreLeftToOtherHandlers) {
    ChargerHandlerRig rig({80});
    uint8_t storage[16];
    // Empty with room for 16 bytes. The smaller slice below shares the same storage, which works
    // because nothing may be written through it.
    Slice<uint8_t> response{storage, 0, sizeof(storage)};
    const Bytes payload = {1};
    const msgcodec::MessageInfo other{1, 41, payload.data()};
    EXPECT_FALSE(rig.handler.handle_ornet_request(GROUND_ADDRESS, other, response));
    // Without room for the ack nothing is written and nothing is done.
    const msgcodec::MessageInfo keep{1, KEEP_CHARGED, payload.data()};
    // One byte short: an ack takes 6 bytes, the 5-byte record header and the error byte.
    Slice<uint8_t> small{storage, 0, 5};
    EXPECT_FALSE(rig.handler.handle_ornet_request(GROUND_ADDRESS, keep, small));
    EXPECT_EQ(small.len, 0u);
    EXPECT_EQ(rig.handler.keep_charged(), 0);
    // The same message is carried out once there is room, which shows that the refusal above came
    // from the space alone.
    EXPECT_TRUE(rig.handler.handle_ornet_request(GROUND_ADDRESS, keep, response));
    EXPECT_EQ(Bytes(storage, storage + response.len), message_record(ACK, {0}));
    EXPECT_EQ(rig.handler.keep_charged(), 1);
}

// The real simulated chargers and batteries: keep-charged 2 puts the two
// highest batteries on FULL and the third on STORAGE.
TEST(ChargerHandlerInProcess, KeepChargedDrivesTheSimulatedChargers) {
    StationRig rig;
    ChargerHandler handler(rig.bridge, *rig.station_device, rig.clock());
    ChargerRouter router(handler);
    rig.station_device->set_handler(&router);
    std::vector<std::shared_ptr<ChargerSim>> chargers;
    const uint8_t levels[] = {60, 90, 75};
    for (uint8_t id = 0; id < 4; ++id) {
        handler.add_charger(id);
        chargers.push_back(std::make_shared<ChargerSim>(rig.sim, *rig.bus->create_device(0x10 | id)));
        ASSERT_TRUE(rig.sim.register_entity(chargers.back()));
        // Charger 3 gets no battery, so it must end up idle and report none connected.
        if (id < 3) {
            auto batmon = std::make_shared<BatmonSim>(rig.sim, "OR001-test", levels[id]);
            ASSERT_TRUE(rig.sim.register_entity(batmon));
            chargers.back()->attach_batmon(batmon);
        }
    }
    std::optional<uint8_t> ack;
    (void)test::capture_stdout([&] {
        ack = rig.request(KEEP_CHARGED, {2});
        rig.run_for(5'000'000);
    });
    EXPECT_EQ(ack, 0);
    const auto& drivers = handler.chargers();
    // Levels 60, 90 and 75 with 2 kept charged: chargers 1 and 2 go to FULL and charger 0 to
    // STORAGE.
    EXPECT_EQ(drivers.at(1).driver->target_mode, msgs::charger::ChargeMode::FULL);
    EXPECT_EQ(drivers.at(2).driver->target_mode, msgs::charger::ChargeMode::FULL);
    EXPECT_EQ(drivers.at(0).driver->target_mode, msgs::charger::ChargeMode::STORAGE);
    EXPECT_EQ(drivers.at(3).driver->battery_all_info.connected, 0);
    // target_mode above is what the handler asked for; charger_status is what the charger reported
    // back, so these lines show that the targets crossed the bus and took effect.
    EXPECT_EQ(drivers.at(1).driver->charger_status.mode, FULL);
    EXPECT_EQ(drivers.at(2).driver->charger_status.mode, FULL);
    EXPECT_EQ(drivers.at(0).driver->charger_status.mode, STORAGE);
    EXPECT_EQ(drivers.at(3).driver->charger_status.mode, IDLE);
    EXPECT_TRUE(chargers[1]->charger().is_charging());
    EXPECT_EQ(rig.ground.unreadable, 0);
}

}  // namespace
}  // namespace orvanta::nestbay
