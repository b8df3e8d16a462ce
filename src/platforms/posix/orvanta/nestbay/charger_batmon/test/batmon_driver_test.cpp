/*
 * Tests the battery monitor driver from the charger's side: which requests it sends and when, what
 * makes a battery count as connected, and how it treats damaged records. The driver and a frame
 * recorder sit on the two ends of an in-process link. A test moves the fake clock, calls the
 * driver's update and pumps the event processor; requests then land with their time in one list,
 * handler calls as strings in another. Both lists grow until a test takes them, so leftovers of a
 * setup step have to be taken before the part that is checked.
 */
#include "orvanta/nestbay/charger_batmon/batmon_driver.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/capture_stdout.h"
#include "orvanta/event_system/event_processor.h"
#include "orvanta/nestbay/charger_batmon/test/station_records.h"
#include "orvanta/net_device/net_device_local.h"
#include "orvanta/net_device/test/frame_recorder.h"

namespace orvanta::drivers {
namespace {

using net_device::LocalP2PLink;
using net_device::test::frame_of;
using net_device::test::Recorder;
using namespace station_test;

// The charger's end of its battery link, and the battery's.
constexpr uint8_t CHARGER_END = 0x11;
constexpr uint8_t BATTERY_END = 0;

// Turns the callbacks into strings in the order they come, so one comparison checks their order,
// their number and the values passed.
class BatmonCallLog : public BatmonHandler {
public:
    void on_connected(const msgs::batmon::battery_info& info,
                      const msgs::batmon::battery_parameters& parameters) override {
        calls.push_back("connected cells " + std::to_string(info.cells_number) + " full " +
                        std::to_string(parameters.cell_v_full));
    }
    void on_updated(const msgs::batmon::battery_status& status) override {
        calls.push_back("updated level " + std::to_string(status.level));
    }
    void on_disconnect() override { calls.push_back("disconnect"); }
    // The swap empties the log, so the next take sees just what came after this one.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
    std::vector<std::string> calls;
};

struct Request {
    int64_t at;  // from the start of the test
    uint8_t type;
};

BatteryInfoFields some_info() {
    BatteryInfoFields info;
    info.cells_number = 6;
    info.serial = "OR001";
    return info;
}

BatteryParametersFields some_parameters() {
    BatteryParametersFields p;
    p.cell_v_full = 4200;
    return p;
}

BatteryStatusFields status_at(uint8_t level) {
    BatteryStatusFields s;
    s.level = level;
    return s;
}

// The expected calls below show these two records as 6 cells and a full voltage of 4200; the
// status records differ by their level.
const Bytes INFO = message_record(BATMON_INFO, battery_info_payload(some_info()));
const Bytes PARAMETERS = message_record(BATMON_PARAMETERS, battery_parameters_payload(some_parameters()));
Bytes status_record(uint8_t level) { return message_record(BATMON_STATUS, battery_status_payload(status_at(level))); }

// The driver on the charger's end of an in-process link, a scripted battery
// monitor on the other, on a fake clock.
class BatmonDriverTest : public testing::Test {
protected:
    // The lambda reads `now` when the driver calls it, so a test moves the driver's clock by
    // changing the member.
    BatmonDriverTest() : link(CHARGER_END, BATTERY_END), driver(link.end_a(), true, [this] { return now; }) {
        link.end_a().set_handler(&driver);
        link.end_b().set_handler(&monitor);
        events.add_entry(&link.end_a());
        events.add_entry(&link.end_b());
        driver.set_handler(&log);
    }

    // Delivers queued frames, checks what reached the monitor and moves it to requests. The time
    // noted is that of the pump, not of the send, so the clock must not move between an update and
    // its pump.
    void pump() {
        for (int i = 0; i < 3; ++i) {
            events.process(0);
        }
        for (const auto& f : monitor.frames) {
            EXPECT_EQ(f.protocol, msgs::PROTOCOL_BATMON);
            EXPECT_EQ(f.src, CHARGER_END);
            EXPECT_EQ(f.dst, msgs::ADDRESS_BROADCAST);
            // The expected record is rebuilt around the frame's own last byte: the id, the size
            // and the length must match, while the request type is left for the test to judge.
            ASSERT_EQ(f.bytes, message_record(BATMON_REQUEST, Bytes{f.bytes.back()}));
            requests.push_back({now - start, f.bytes.back()});
        }
        monitor.frames.clear();
    }

    // An ASSERT needs a void function and leaves that function alone, so a refused frame skips the
    // pump but not the rest of the test.
    void monitor_sends(const Bytes& payload) {
        ASSERT_EQ(link.end_b().send_raw(frame_of(msgs::PROTOCOL_BATMON, BATTERY_END, 255, payload)), 0);
        pump();
    }

    void run_for(int64_t duration, int64_t step) {
        // The clock moves before the update, so the first update falls one step after the start:
        // 200 ms in steps of 10 ms give 20 updates, from 10 ms to 200 ms.
        for (int64_t t = 0; t < duration; t += step) {
            now += step;
            driver.update();
            pump();
        }
    }

    std::vector<Request> take_requests() {
        std::vector<Request> out;
        out.swap(requests);
        return out;
    }

    int64_t now = 50'000'000;
    const int64_t start = now;
    // Members are built in the order of declaration; the link has to precede the driver, whose
    // constructor is handed one of its ends.
    LocalP2PLink<50> link;
    event_system::EventProcessorAlloc<4> events;
    Recorder monitor;
    BatmonCallLog log;
    BatmonDriver driver;
    std::vector<Request> requests;
};

std::vector<uint8_t> types_of(const std::vector<Request>& requests) {
    std::vector<uint8_t> out;
    for (const auto& r : requests) {
        out.push_back(r.type);
    }
    return out;
}

std::vector<int64_t> times_of(const std::vector<Request>& requests) {
    std::vector<int64_t> out;
    for (const auto& r : requests) {
        out.push_back(r.at);
    }
    return out;
}

TEST_F(BatmonDriverTest, AsksASilentMonitorForItsInfoEvery50ms) {
    run_for(200'000, 10'000);
    const auto sent = take_requests();
    EXPECT_EQ(types_of(sent), (std::vector<uint8_t>{0, 0, 0, 0}));
    // The 50 ms must be exceeded, not just reached: the update at 60 ms comes exactly 50 ms after
    // the request at 10 ms and stays quiet, the one at 70 ms asks.
    EXPECT_EQ(times_of(sent), (std::vector<int64_t>{10'000, 70'000, 130'000, 190'000}));
}

TEST_F(BatmonDriverTest, AsksForParametersAndStatusUntilTheParametersCome) {
    // Makes the driver ask for the info at 10 ms, the request from which the waits below are
    // counted.
    run_for(10'000, 10'000);
    monitor_sends(INFO);
    take_requests();

    run_for(600'000, 10'000);
    auto sent = take_requests();
    // Every 250 ms from the last request: parameters, then status.
    EXPECT_EQ(types_of(sent), (std::vector<uint8_t>{1, 3, 1, 3}));
    // At 260 ms exactly 250 ms have passed since the request at 10 ms, which is not enough, so
    // both requests go out one step later. The same sum gives 530 ms.
    EXPECT_EQ(times_of(sent), (std::vector<int64_t>{270'000, 270'000, 530'000, 530'000}));

    monitor_sends(PARAMETERS);
    run_for(600'000, 10'000);
    sent = take_requests();
    // With the parameters in hand the driver goes on asking for the status. None has come, so info
    // and parameters alone do not connect.
    EXPECT_EQ(types_of(sent), (std::vector<uint8_t>{3, 3}));
    EXPECT_FALSE(driver.is_connected());
}

TEST_F(BatmonDriverTest, ConnectsAtTheFirstStatusAfterInfoAndParameters) {
    struct Case {
        const char* name;
        std::vector<Bytes> frames;
        std::vector<std::string> calls;
    };
    // A status connects when info and parameters are already there, in either order; one that came
    // ahead of them is not remembered.
    const Case cases[] = {
        {"status alone", {status_record(10)}, {}},
        {"info and status", {INFO, status_record(10)}, {}},
        {"info and parameters", {INFO, PARAMETERS}, {}},
        {"status before the others", {status_record(10), INFO, PARAMETERS}, {}},
        {"in order", {INFO, PARAMETERS, status_record(10)}, {"connected cells 6 full 4200", "updated level 10"}},
        {"parameters first", {PARAMETERS, INFO, status_record(11)}, {"connected cells 6 full 4200", "updated level 11"}},
        {"then every status",
         {INFO, PARAMETERS, status_record(10), status_record(12)},
         {"connected cells 6 full 4200", "updated level 10", "updated level 12"}},
        {"all in one frame",
         {concat({INFO, PARAMETERS, status_record(13)})},
         {"connected cells 6 full 4200", "updated level 13"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one driver. The reset makes it forget the previous case, and the take
        // throws away the disconnect which that reset reports if the case had connected.
        driver.reset_packet_flags();
        log.take();
        for (const Bytes& frame : c.frames) {
            monitor_sends(frame);
        }
        EXPECT_EQ(log.take(), c.calls);
        EXPECT_EQ(driver.is_connected(), !c.calls.empty());
    }
}

TEST_F(BatmonDriverTest, MonitorThatNeverSendsParametersNeverConnects) {
    monitor_sends(INFO);
    // A status every 250 ms keeps the monitor from counting as silent. With 50 ms steps a wait of
    // more than 250 ms takes 300 ms, so the 2 s of this loop hold at least six parameter requests.
    for (int i = 0; i < 8; ++i) {
        monitor_sends(status_record(50));
        run_for(250'000, 50'000);
    }
    EXPECT_FALSE(driver.is_connected());
    EXPECT_TRUE(log.calls.empty());
    int parameter_requests = 0;
    for (const auto& r : take_requests()) {
        parameter_requests += r.type == 1;
    }
    EXPECT_GE(parameter_requests, 6);
}

TEST_F(BatmonDriverTest, OneSecondOfSilenceDisconnectsOnce) {
    monitor_sends(concat({INFO, PARAMETERS, status_record(30)}));
    ASSERT_TRUE(driver.is_connected());
    log.take();

    // Silence of exactly the limit still counts as connected; the microsecond added below ends it.
    now += BatmonDriver::SILENCE_TIMEOUT_US;
    driver.update();
    EXPECT_TRUE(driver.is_connected());
    now += 1;
    driver.update();
    EXPECT_FALSE(driver.is_connected());
    EXPECT_EQ(log.take(), (std::vector<std::string>{"disconnect"}));
    // The records stay; the driver asks for the info again.
    EXPECT_EQ(driver.status.level, 30);
    pump();
    // Drops the requests of the two updates above, so the loop below judges what was sent after
    // the disconnect.
    take_requests();
    run_for(2'000'000, 100'000);
    EXPECT_TRUE(log.calls.empty());
    for (const auto& r : take_requests()) {
        EXPECT_EQ(r.type, 0);
    }
}

TEST_F(BatmonDriverTest, WithoutPollingNothingIsAsked) {
    // The fixture's driver keeps the link's handler but is not updated here, so a request reaching
    // the monitor would have to come from this one. The 2 s of the loop are far beyond the 50 ms
    // info wait.
    BatmonDriver quiet(link.end_a(), false, [this] { return now; });
    for (int i = 0; i < 20; ++i) {
        now += 100'000;
        quiet.update();
        pump();
    }
    EXPECT_TRUE(requests.empty());
}

struct RecordCase {
    const char* name;
    uint8_t protocol;
    Bytes payload;
    bool info;        // the battery_info was taken
    bool parameters;  // the battery_parameters were taken
    bool unknown_line;
};

TEST_F(BatmonDriverTest, RecordsThatAreSkipped) {
    // A short but complete record is passed over and the next one is still read; a record longer
    // than what is left ends the reading. The size 0xFFFFFFFB plus the 5 header bytes is 0 in 32
    // bits, so a check on that sum would let it through.
    const RecordCase cases[] = {
        {"info", 0, INFO, true, false, false},
        {"several records", 0, concat({INFO, PARAMETERS}), true, true, false},
        {"another protocol", 1, INFO, false, false, false},
        {"unknown id is logged", 0, message_record(9, {}), false, false, true},
        {"unknown id between known ones", 0, concat({INFO, message_record(6, {1, 2}), PARAMETERS}), true, true, true},
        {"short info, then parameters", 0, concat({record_with_size(BATMON_INFO, 49, 49), PARAMETERS}), false, true,
         false},
        {"cut record", 0, record_with_size(BATMON_INFO, 50, 49), false, false, false},
        {"a whole record before a cut one", 0, concat({PARAMETERS, record_with_size(BATMON_INFO, 50, 20)}), false,
         true, false},
        {"size near 4 GiB", 0, record_with_size(BATMON_INFO, 0xFFFFFFFF, 60), false, false, false},
        {"size wrapping 5 + size", 0, record_with_size(BATMON_INFO, 0xFFFFFFFB, 60), false, false, false},
        {"four bytes", 0, Bytes{BATMON_INFO, 0, 0, 0}, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each probe follows the frame with the other record and a status: the
        // battery connects only if the frame's record was taken.
        const bool probe_info[] = {true, false};
        for (bool info_probe : probe_info) {
            // A new driver for each probe, since the records of the first probe would otherwise
            // help the second one to connect.
            BatmonDriver fresh(link.end_a(), false, [this] { return now; });
            // The source 0x42 is not the battery's end, yet its records are expected to be taken.
            // The capture covers this frame alone, so the output can be compared as a whole.
            const std::string out = test::capture_stdout(
                [&] { fresh.on_frame(link.end_a(), frame_of(c.protocol, 0x42, 255, c.payload)); });
            EXPECT_EQ(out, c.unknown_line ? "batmon: ERROR unknown message\n" : "");
            fresh.on_frame(link.end_a(), frame_of(0, 0, 255, info_probe ? PARAMETERS : INFO));
            fresh.on_frame(link.end_a(), frame_of(0, 0, 255, status_record(1)));
            EXPECT_EQ(fresh.is_connected(), info_probe ? c.info : c.parameters) << "probe info " << info_probe;
        }
    }
}

TEST_F(BatmonDriverTest, EveryRecordRefreshesTheTimeOfTheLastFrame) {
    monitor_sends(concat({INFO, PARAMETERS, status_record(30)}));
    // Only unknown or short records for 3 s: the monitor still counts as there.
    for (int i = 0; i < 6; ++i) {
        // Had these records not counted, the driver would have seen 3 s of silence against a limit
        // of 1 s.
        now += 500'000;
        (void)test::capture_stdout([&] {
            monitor_sends(i % 2 == 0 ? message_record(9, {}) : record_with_size(BATMON_STATUS, 3, 3));
        });
        driver.update();
    }
    EXPECT_TRUE(driver.is_connected());
    now += 1'000'001;
    driver.update();
    EXPECT_FALSE(driver.is_connected());
}

TEST_F(BatmonDriverTest, CommandsGoToEveryoneAsOneRecordEach) {
    struct Case {
        const char* name;
        std::function<void()> send;
        Bytes record;
    };
    // The values are given twice: `p` goes through the test's encoder to make the expected bytes,
    // `parameters` goes through the driver. A field changed in one must be changed in the other.
    BatteryParametersFields p;
    p.charge_rate = 0.5f;
    p.cell_v_full = 4200;
    p.temp_ready = 1500;
    msgs::batmon::battery_parameters parameters{};
    parameters.charge_rate = 0.5f;
    parameters.cell_v_full = 4200;
    parameters.temp_ready = 1500;
    // The status values go out as 16 bits each, low byte first: 22000 is 0x55F0 and becomes F0 55.
    const Case cases[] = {
        {"storage on", [&] { driver.set_storage(true); }, message_record(BATMON_SET_STORAGE, {1})},
        {"storage off", [&] { driver.set_storage(false); }, message_record(BATMON_SET_STORAGE, {0})},
        {"parameters", [&] { driver.set_battery_parameters(parameters); },
         message_record(BATMON_PARAMETERS, battery_parameters_payload(p))},
        {"status", [&] { driver.set_battery_status({1000, 200, 22000}); },
         message_record(BATMON_SET_STATUS, {0xE8, 0x03, 0xC8, 0x00, 0xF0, 0x55})},
        {"watchdog counter", [&] { driver.reset_wdg_cnt(); }, message_record(BATMON_RESET_WDG_CNT, {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.send();
        // Not pump(), which accepts nothing but request records and clears the monitor's frames
        // before they can be compared.
        events.process(0);
        ASSERT_EQ(monitor.frames.size(), 1u);
        EXPECT_EQ(monitor.frames[0].protocol, msgs::PROTOCOL_BATMON);
        EXPECT_EQ(monitor.frames[0].dst, msgs::ADDRESS_BROADCAST);
        EXPECT_EQ(monitor.frames[0].bytes, c.record);
        monitor.frames.clear();
    }
}

// The parameters are asked for once: after a write the copy holds what the
// monitor now holds, unless the write never went out.
TEST_F(BatmonDriverTest, WrittenParametersBecomeTheCopy) {
    monitor_sends(concat({INFO, PARAMETERS, status_record(30)}));
    msgs::batmon::battery_parameters written = driver.parameters;
    written.cell_v_full = 4150;
    driver.set_battery_parameters(written);
    EXPECT_EQ(driver.parameters, written);

    // A full link refuses the frame.
    while (link.free_slots() > 0) {
        // Nothing is pumped in this loop, so the frames stay queued and the free slots run out.
        ASSERT_EQ(link.end_a().send_raw(frame_of(9, CHARGER_END, 0, {})), 0);
    }
    msgs::batmon::battery_parameters refused = written;
    refused.temp_min = 0xFE0C;
    driver.set_battery_parameters(refused);
    // The copy follows a write that was sent, not one that was tried; otherwise it would show a
    // temp_min the monitor was not given.
    EXPECT_EQ(driver.parameters, written);
}

// Without a connected battery the reset is silent, so the handler gets no disconnect that lacks a
// connect before it.
TEST_F(BatmonDriverTest, ResetPacketFlagsTellsAConnectedBatteryOnly) {
    driver.reset_packet_flags();
    EXPECT_TRUE(log.calls.empty());
    monitor_sends(concat({INFO, PARAMETERS, status_record(30)}));
    log.take();
    driver.reset_packet_flags();
    EXPECT_EQ(log.take(), (std::vector<std::string>{"disconnect"}));
    EXPECT_FALSE(driver.is_connected());
    // Parameters and info must come again before the battery counts as connected.
    monitor_sends(status_record(31));
    EXPECT_FALSE(driver.is_connected());
}

}  // namespace
}  // namespace orvanta::drivers
