// The simulated station in process: NestbaySim with an in-process link as its
// ORNet device, fixture files in a fresh directory, and the test as the
// ground server on the far end of the link (packets sealed and opened with
// OpenSSL, records read from the wire layout).

#include "orvanta/nestbay/station_sim/nestbay_sim.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "support/capture_stdout.h"
#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/guarantor/test/guarantor_test_util.h"
#include "orvanta/nestbay/station/test/ground_link.h"
#include "orvanta/net_device/test/frame_recorder.h"
#include "orvanta/ornet/test/ground_peer/node_file.h"
#include "support/pty_pair.h"
#include "support/temp_dir.h"

namespace orvanta::nestbay {
namespace {

using net_device::test::frame_of;
using namespace station_test;

// The parent directories are created first because opening an ofstream does not make them. Text
// already in the file is replaced.
void write_file(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

// A station as the program builds it: four chargers, batteries in slots 0
// to 2, three motor controllers.
class Station {
public:
    // Member order matters here: the clock lambda and the ground link both use now, which is
    // declared before them. The station's end of the link has address 5 and the ground's end 200.
    explicit Station(bool with_serial = true, std::unique_ptr<MeteoStation> meteo = nullptr)
        : dir(orvanta::test::make_temp_dir("orvanta_station_")),
          sim([this] { return now; }),
          link(5, 200),
          ground(link.end_b(), now) {
        // Without this file the station is still built and registered; MissingSerial relies on
        // that.
        if (with_serial) {
            write_file(dir + "/serial.txt", "SERIAL OR-STATION-1\n");
        }
        // The node file carries the address and key the ground side uses, so both ends can seal
        // and open each other's packets from the start.
        ground_peer::NodeFile node;
        node.node = STATION_ORNET_ADDRESS;
        node.utm = GROUND_ADDRESS;
        node.key = GROUND_KEY;
        std::string error;
        EXPECT_TRUE(ground_peer::write_node_file(dir + "/ornet.txt", node, error)) << error;
        write_file(dir + "/sequences/init.txt", "");
        write_file(dir + "/sequences/epilogue.txt", "");
        write_file(dir + "/sequences/stop.txt", "disable 8\ndisable 9\n");
        // Starts both motors before waiting for either, so the sequence ends only once motor 8 is
        // at 200 and motor 9 at 150.
        write_file(dir + "/sequences/two.txt", "move 8 200\nmove 9 150\nwait pos_eq 8 200\nwait pos_eq 9 150\n");

        output += test::capture_stdout([&] {
            station = std::make_shared<NestbaySim>(sim, link.end_a(), dir + "/ornet.txt", dir + "/serial.txt",
                                                   dir + "/sequences", std::move(meteo));
            // init() runs within this call and registers the bus, which puts the bus ahead of the
            // station in entities(). The chargers and controllers are created after it and so
            // follow both.
            EXPECT_TRUE(sim.register_entity(station));
            // The ground's end is polled by the same event processor, so packets from the station
            // reach GroundLink during ordinary turns.
            sim.get_event_processor()->add_entry(&link.end_b());
            for (uint8_t id = 0; id < 4; ++id) {
                EXPECT_TRUE(station->create_charger(id));
            }
            for (uint8_t id = 0; id < 3; ++id) {
                EXPECT_TRUE(station->create_motoctl(id));
                // The last argument is 60, 75 and 90 for ids 0, 1 and 2. Slot 3 stays empty for
                // the tests that need a free one.
                auto batmon = std::make_shared<BatmonSim>(sim, "OR001-test", static_cast<uint8_t>(60 + 15 * id));
                EXPECT_TRUE(sim.register_entity(batmon));
                EXPECT_TRUE(station->attach_batmon(batmon, id));
                batmons.push_back(batmon);
            }
        });
    }
    ~Station() {
        sim.delete_entity(station.get());
        orvanta::test::remove_temp_dir(dir);
    }

    // One turn moves the simulated clock on by 10 ms and polls without waiting. When paced is set,
    // each turn also takes about 1 ms of real time, so the simulation runs at no more than roughly
    // ten times real speed.
    void turn() {
        now += 10'000;
        sim.update(0);
        if (paced) {
            sleep_us(1000);
        }
    }
    // The duration is in simulated microseconds and is rounded up to whole turns: 100'000 gives
    // ten turns, 15'000 would give two.
    void run_for(int64_t duration) {
        output += test::capture_stdout([&] {
            for (int64_t t = 0; t < duration; t += 10'000) {
                turn();
            }
        });
    }
    // The condition is asked before each turn, so one that already holds costs no turn. The result
    // is that of the last time it was asked, and the limit counts simulated time.
    bool run_until(const std::function<bool()>& done, int64_t limit) {
        bool ok = false;
        output += test::capture_stdout([&] {
            for (int64_t t = 0; t < limit && !(ok = done()); t += 10'000) {
                turn();
            }
        });
        return ok;
    }

    std::string dir;
    int64_t now = 200'000'000;
    Simulator sim;
    net_device::LocalP2PLink<50> link;
    GroundLink ground;
    // Declared after sim and link and therefore destroyed before them; the station's destructor
    // still touches its end of the link.
    std::shared_ptr<NestbaySim> station;
    // These references keep a battery readable after the simulator has dropped it, which EndToEnd
    // uses.
    std::vector<std::shared_ptr<BatmonSim>> batmons;
    std::string output;
    bool paced = false;
};

TEST(NestbaySim, HandlersAndCompanions) {
    Station s;
    const auto& handlers = s.station->bridge().handlers();
    ASSERT_EQ(handlers.size, 7u);
    EXPECT_NE(dynamic_cast<ornet::ParametersHandler*>(handlers[0]), nullptr);
    // The cast gives the address of the ORNetHandler part, the pointer the bridge holds. This
    // checks that the handler is the station's own object, where the dynamic_cast lines check only
    // the type.
    EXPECT_EQ(handlers[1], static_cast<ornet::ORNetHandler*>(&s.station->station().chargers()));
    EXPECT_EQ(handlers[2], static_cast<ornet::ORNetHandler*>(&s.station->station().motors()));
    EXPECT_NE(dynamic_cast<ornet::SyncOrnetHandler*>(handlers[3]), nullptr);
    EXPECT_NE(dynamic_cast<ornet::FirmwareConfigHandler*>(handlers[4]), nullptr);
    EXPECT_NE(dynamic_cast<ornet::MeteoHandler*>(handlers[5]), nullptr);
    EXPECT_NE(dynamic_cast<ornet::GnssHandler*>(handlers[6]), nullptr);

    const auto& companions = s.station->companions().companions();
    ASSERT_EQ(companions.size, 2u);
    EXPECT_NE(dynamic_cast<SyncCompanion*>(companions[0].companion), nullptr);
    EXPECT_EQ(companions[1].companion, &s.station->station().configurator());
    EXPECT_EQ(companions[0].timeout, 2'000'000);
    EXPECT_EQ(companions[1].timeout, 2'000'000);

    // The bus first, then the simulation, chargers, controllers and batteries
    // in creation order.
    const auto& entities = s.sim.entities();
    EXPECT_EQ(entities[0].get(), &s.station->bus());
    EXPECT_EQ(entities[1].get(), s.station.get());
    EXPECT_EQ(entities[2].get(), s.station->chargers().at(0).get());
    EXPECT_EQ(s.output.find("Nestbay: Load serial: OR-STATION-1\n") != std::string::npos, true) << s.output;
}

TEST(NestbaySim, MissingSerial) {
    Station s(false);
    s.run_for(100'000);
    EXPECT_NE(s.output.find("Nestbay: Failed to load serial from file: " + s.dir + "/serial.txt\n"),
              std::string::npos)
        << s.output;
    EXPECT_NE(s.output.find("FirmwareConfiguratorCompanion: ERROR: no serial number set\n"), std::string::npos);
    EXPECT_EQ(s.station->station().configurator().get_state(),
              firmware_configurator::FirmwareConfiguratorCompanion::STATE_NO_SERIAL);
}

TEST(NestbaySim, EndToEnd) {
    Station s;
    // Checked before any turn has run: the key was applied during registration.
    ASSERT_TRUE(s.station->bridge().is_configured());
    // The chargers answer the station's first requests.
    s.run_for(100'000);
    // Reports sent before the chargers had answered may still show slots as absent, so counting
    // starts afresh here.
    s.ground.records.clear();
    s.ground.unreadable = 0;
    s.run_for(3'000'000);
    // Every report opens under the file's key.
    EXPECT_EQ(s.ground.unreadable, 0);
    EXPECT_FALSE(s.ground.records.empty());

    // The four chargers and their batteries.
    std::map<uint8_t, uint8_t> present;
    for (const GroundRecord& r : s.ground.data(STATION_BATTERY_INFO)) {
        // Byte 66 is the slot and byte 67 tells whether it holds a battery. Later reports
        // overwrite earlier ones, so the map ends with the latest state of each slot; slot 3 must
        // read 0.
        present[r.payload[66]] = r.payload[67];
    }
    EXPECT_EQ(present, (std::map<uint8_t, uint8_t>{{0, 1}, {1, 1}, {2, 1}, {3, 0}}));
    std::set<uint8_t> states;
    for (const GroundRecord& r : s.ground.data(STATION_CHARGER_STATE)) {
        states.insert(r.payload[12]);
        EXPECT_EQ(r.payload[10], 1);  // present
    }
    EXPECT_EQ(states, (std::set<uint8_t>{0, 1, 2, 3}));

    // A sequence moving two motors.
    s.paced = true;
    // The request is 20 bytes: the id 77 in four bytes, then the name in a 16-byte field padded
    // with zeros, so "two" is followed by 13 of them.
    Bytes request;
    ground_peer::put_u32(request, 77);
    const std::string name = "two";
    for (size_t i = 0; i < 16; ++i) {
        request.push_back(i < name.size() ? static_cast<uint8_t>(name[i]) : 0);
    }
    const uint32_t seq = s.ground.request(SEQ_EXEC, request);
    ASSERT_TRUE(s.run_until([&] { return s.station->station().motors().status().status == 2; }, 30'000'000));
    EXPECT_EQ(s.ground.ack_of(seq), 0);
    bool finished_reported = false;
    for (const GroundRecord& r : s.ground.data(SEQ_STATUS)) {
        finished_reported = finished_reported || (ground_peer::get_u32(r.payload.data()) == 77 && r.payload[20] == 2);
    }
    // The wait above ends on the motors' own status, and the report of it may not have reached the
    // ground yet. Ten more turns let it arrive, and the records are then searched again for id 77
    // with status 2.
    s.run_for(100'000);
    for (const GroundRecord& r : s.ground.data(SEQ_STATUS)) {
        finished_reported = finished_reported || (ground_peer::get_u32(r.payload.data()) == 77 && r.payload[20] == 2);
    }
    EXPECT_TRUE(finished_reported);
    s.paced = false;

    // A battery taken out: reported lost, and no longer simulated.
    const int64_t charge = s.batmons[1]->stored_charge();
    ASSERT_TRUE(s.station->detach_batmon(1));
    // Only reports received after the removal may satisfy the search for slot 1 without a battery.
    s.ground.records.clear();
    const int64_t detached_at = s.now;
    ASSERT_TRUE(s.run_until(
        [&] {
            for (const GroundRecord& r : s.ground.data(STATION_BATTERY_INFO)) {
                if (r.payload[66] == 1 && r.payload[67] == 0) {
                    return true;
                }
            }
            return false;
        },
        3'000'000));
    EXPECT_LE(s.now - detached_at, 3'000'000);
    s.run_for(2'000'000);
    EXPECT_EQ(s.batmons[1]->stored_charge(), charge);
    EXPECT_EQ(s.ground.unreadable, 0);
}

// With the ground silent the station's loop sleeps between its turns: the
// select of a turn waits out its 1 ms limit unless a device has news, and
// nothing on the station's bus talks on every turn. Turns and the messages
// for the update service (node 6) are counted over 2 s of real time, the
// simulation's clock following it.
TEST(NestbaySim, ASilentGroundLetsTheLoopSleep) {
    Station s;
    net_device::test::Recorder service;
    net_device::NetDevice* service_device = s.station->bus().create_device(6);
    ASSERT_NE(service_device, nullptr);
    service_device->set_handler(&service);

    constexpr int64_t DURATION_US = 2'000'000;
    const int64_t start = time_us();
    const int64_t sim_start = s.now;
    int64_t turns = 0;
    s.output += test::capture_stdout([&] {
        while (time_us() - start < DURATION_US) {
            // turn() is not used here because it adds 10 ms however little real time has passed.
            // The simulated clock is set to its start plus the real time elapsed, so once-a-second
            // work happens once in a real second.
            s.now = sim_start + (time_us() - start);
            s.sim.update(1000);
            ++turns;
        }
    });
    size_t utm_statuses = 0;
    for (const auto& frame : service.frames) {
        // A guarantor data record (type 0 at offset 4) of the node
        // companion's protocol whose message is utm_status (id 25, offset 5).
        utm_statuses += frame.protocol == 8 && frame.bytes.size() >= 10 && frame.bytes[4] == 0 && frame.bytes[5] == 25;
    }
    // One utm_status a second, and nothing more frequent than the 1 ms limit.
    EXPECT_GE(utm_statuses, 1u);
    EXPECT_LE(utm_statuses, 4u) << service.frames.size() << " frames for node 6";
    // Waiting out the full 1 ms each time gives about 2000 turns in the 2 s. The limit is
    // 2'000'000 / 1000 * 3 / 2 = 3000, which leaves room for turns cut short by device news, while
    // a loop that never waits would go far past it.
    EXPECT_LE(turns, DURATION_US / 1000 * 3 / 2) << "turns in " << DURATION_US << " us";
}

// A station with a stored key has it in use before its first turn: a plain
// request already waiting on the link then is dropped, and every packet it
// sends, its first reports included, is sealed.
TEST(NestbaySim, AStoredKeyIsInUseBeforeTheFirstTurn) {
    Station s;
    EXPECT_TRUE(s.station->bridge().is_configured());
    // The last argument sends the request unsealed. No turn has run yet, so it is waiting on the
    // link when the station first polls.
    const uint32_t seq = s.ground.request(KEEP_CHARGED, Bytes{2}, false);
    s.run_for(300'000);
    EXPECT_FALSE(s.ground.response_of(seq).has_value());
    EXPECT_EQ(s.station->station().chargers().keep_charged(), 0);
    EXPECT_FALSE(s.ground.records.empty());
    EXPECT_EQ(s.ground.unreadable, 0) << s.output;
}

// A captured keep-charged request sent again is refused: at once, after 25
// other requests and 30 s later, while fresh requests are taken.
TEST(NestbaySim, ACapturedRequestIsNotTakenAgain) {
    Station s;
    ASSERT_TRUE(s.run_until([&] { return s.station->bridge().is_configured(); }, 1'000'000));
    const auto& chargers = s.station->station().chargers();
    // Each fresh request must be acknowledged with 0 before the next is sent, so the packets reach
    // the station one at a time and in order.
    auto keep_charged = [&](uint8_t slots) {
        const uint32_t seq = s.ground.request(KEEP_CHARGED, Bytes{slots});
        EXPECT_TRUE(s.run_until([&] { return s.ground.ack_of(seq).has_value(); }, 1'000'000));
        EXPECT_EQ(s.ground.ack_of(seq), 0);
    };
    keep_charged(2);
    // Copied now because every later request replaces last_packet.
    const Bytes captured = s.ground.last_packet;
    ASSERT_EQ(chargers.keep_charged(), 2);

    // The slots argument is the value left by the latest fresh request. A replay must neither
    // change it nor add a record of type 2, a response.
    auto replay_is_refused = [&](const char* when, uint8_t slots) {
        SCOPED_TRACE(when);
        const size_t responses = std::count_if(s.ground.records.begin(), s.ground.records.end(),
                                               [](const GroundRecord& r) { return r.type == 2; });
        s.ground.send_packet(captured);
        s.run_for(100'000);
        EXPECT_EQ(chargers.keep_charged(), slots);
        EXPECT_EQ(std::count_if(s.ground.records.begin(), s.ground.records.end(),
                                [](const GroundRecord& r) { return r.type == 2; }),
                  responses)
            << "no answer";
    };
    // The captured packet asks for 2, which is already set, so here only the unchanged count of
    // responses shows the refusal.
    replay_is_refused("at once", 2);
    keep_charged(0);
    for (int i = 0; i < 25; ++i) {
        keep_charged(1);
    }
    // Leaves the setting at 0, so that an accepted replay would show up as a change back to 2.
    keep_charged(0);
    replay_is_refused("after 26 other requests", 0);
    s.run_for(30'000'000);
    replay_is_refused("after 30 s", 0);
    keep_charged(3);
    EXPECT_EQ(chargers.keep_charged(), 3);
    EXPECT_NE(s.output.find("ornet_bridge: ERROR refusing replayed packet from 0x00010001"), std::string::npos);
}

// Frames of the bus protocols that arrive on the ORNet device reach neither
// the station object nor the bus: they would pass by ORNet's encryption.
TEST(NestbaySim, BusProtocolsOnTheOrnetDeviceChangeNothing) {
    Station s;
    // Gives charger 1 and the motors time to report, so the values saved below come from a running
    // station.
    s.run_for(1'500'000);
    const auto& driver = *s.station->station().chargers().chargers().at(1).driver;
    const uint8_t mode_before = driver.charger_status.mode;
    const int32_t position_before = s.station->station().motors().get_motor_state(8).position;

    Bytes status(32, 0);
    status[28] = 2;     // mode STORAGE
    status[31] = 0x10;  // an error
    // A motor state for motor 8: 12345 in two four-byte fields, the flags 0x1300, then three
    // single bytes starting with the motor id.
    Bytes state;
    ground_peer::put_u32(state, 12345);
    ground_peer::put_u32(state, 12345);
    ground_peer::put_u16(state, 0x1300);
    state.insert(state.end(), {8, 1, 0});
    // Sent from addresses that a charger and a controller have on the bus.
    s.link.end_b().set_address(0x11);
    // A result of 0 means the link accepted the frame, so a missing effect below is not due to a
    // failed send.
    ASSERT_EQ(s.link.end_b().send_raw(frame_of(1, 0x11, 5, ground_peer::message_record(1, status))), 0);
    s.link.end_b().set_address(0x22);
    ASSERT_EQ(s.link.end_b().send_raw(frame_of(2, 0x22, 5, ground_peer::record(500, 0, 1, state))), 0);
    // Restores the ground's usual address before the turns that deliver the frames.
    s.link.end_b().set_address(200);
    s.run_for(30'000);

    EXPECT_EQ(driver.charger_status.error_flags, 0);
    EXPECT_EQ(driver.charger_status.mode, mode_before);
    EXPECT_EQ(s.station->station().motors().get_motor_state(8).position, position_before);
    // Fails only if all the bits of 0x1300 are set together, as in the forged state; the motor may
    // have some of them set by itself.
    EXPECT_NE(s.station->station().motors().get_motor_state(8).flags & 0x1300, 0x1300);
}

TEST(NestbaySim, CreatingAndSwapping) {
    Station s;
    // Kept so the refused creation below can be shown to leave the same charger object in place,
    // not an equal replacement.
    const std::shared_ptr<ChargerSim> first = s.station->chargers().at(2);
    std::string out = test::capture_stdout([&] {
        EXPECT_FALSE(s.station->create_charger(2));
        EXPECT_FALSE(s.station->create_motoctl(1));
    });
    EXPECT_EQ(out, "Charger with id 2 already exists\nMotoctl with id 1 already exists\n");
    EXPECT_EQ(s.station->chargers().at(2), first);
    EXPECT_EQ(s.station->chargers().size(), 4u);
    EXPECT_EQ(s.station->motoctls().size(), 3u);

    // Slot 3 exists but is empty, and charger 7 does not exist; both are refused.
    EXPECT_FALSE(s.station->detach_batmon(3));
    EXPECT_FALSE(s.station->detach_batmon(7));
    // -1 and 256 are out of range, 0 and 2 are occupied, and 4 has no charger. Cast without the
    // range check, 256 would be taken for 0.
    for (int id : {-1, 0, 2, 4, 256}) {
        EXPECT_FALSE(s.station->can_attach_batmon(id)) << id;
    }
    EXPECT_TRUE(s.station->can_attach_batmon(3));
    auto spare = std::make_shared<BatmonSim>(s.sim, "OR002", 50);
    ASSERT_TRUE(s.sim.register_entity(spare));
    // The pointer is passed by copy, so spare stays usable after each refusal and can still be
    // attached to slot 3.
    EXPECT_FALSE(s.station->attach_batmon(spare, 0));
    EXPECT_EQ(s.station->chargers().at(0)->get_batmon(), s.batmons[0]);
    EXPECT_FALSE(s.station->attach_batmon(spare, 9));
    EXPECT_TRUE(s.station->attach_batmon(spare, 3));
    EXPECT_EQ(s.station->chargers().at(3)->get_batmon(), spare);
    EXPECT_FALSE(s.station->can_attach_batmon(3));

    const size_t before = s.sim.entities().size();
    EXPECT_TRUE(s.station->detach_batmon(0));
    // Exactly one entity goes, the battery monitor; charger 0 stays and is merely empty.
    EXPECT_EQ(s.sim.entities().size(), before - 1);
    EXPECT_FALSE(s.station->chargers().at(0)->is_batmon_attached());
}

// Builds 21 bytes: 16 of data and their sum, then three more and a sum over those three alone.
// Sums keep the low eight bits: the first adds up to 790 and is stored as 0x16, the second to
// 0x11D and is stored as 0x1D.
Bytes weather_frame() {
    Bytes out = {0x24, 0xE0, 0x5A, 0x01, 0xF4, 45, 10, 10, 0x01, 0x02, 0x03, 0x04, 0x00, 0x01, 0x00, 0x77};
    uint8_t sum = 0;
    for (uint8_t b : out) {
        sum = static_cast<uint8_t>(sum + b);
    }
    out.push_back(sum);
    out.insert(out.end(), {0x01, 0x8A, 0x92});
    out.push_back(static_cast<uint8_t>(0x01 + 0x8A + 0x92));
    return out;
}

TEST(NestbaySim, WeatherStationReadingsArePublished) {
    // The topic is shared by the whole process and outlives each Station, so the test compares
    // revisions and never expects a fixed number.
    auto* topic = topics::meteo_data();
    {
        const uint64_t before = topic->get_last_revision();
        Station s;
        s.run_for(500'000);
        EXPECT_EQ(topic->get_last_revision(), before);
    }
    test::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    auto meteo = std::make_unique<MeteoStation>(pty.slave_path);
    (void)test::capture_stdout([&] { ASSERT_TRUE(meteo->start()); });
    // Read before the move below, which leaves meteo null.
    const int fd = meteo->get_fd();
    Station s(true, std::move(meteo));
    const uint64_t before = topic->get_last_revision();
    ASSERT_TRUE(pty.write_all(weather_frame()));
    pollfd p{fd, POLLIN, 0};
    // Waits in real time for the bytes to cross the pseudo-terminal. The turns that follow do not
    // wait, so their 1 s limit, 100 turns, could run out before the data arrived.
    ASSERT_GT(poll(&p, 1, 5000), 0);
    ASSERT_TRUE(s.run_until([&] { return topic->get_last_revision() != before; }, 1'000'000));
    // Subscribes only after the reading was published; update() still delivers the latest one.
    Subscription<Topic<msgs::nestbay::meteo_data, 1, 0>> reader(topic);
    msgs::nestbay::meteo_data reading;
    ASSERT_TRUE(reader.update(reading));
    EXPECT_EQ(reading.humidity, 45);
    EXPECT_EQ(reading.temperature, 10);
}

}  // namespace
}  // namespace orvanta::nestbay
