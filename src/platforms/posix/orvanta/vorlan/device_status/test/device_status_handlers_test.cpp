// The device description, the device status and the forwarded network
// reports, read by the ground on the far end of the vehicle's in-process
// ORNet link at their wire offsets.
#include "orvanta/vorlan/device_status/device_status_handlers.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/vorlan/companions/onboard_companions.h"
#include "orvanta/vorlan/test_support/vehicle_ornet_rig.h"

namespace orvanta::vorlan_test {
namespace {

// Record numbers by which the tests pick the handlers' output from all that the ground received.
constexpr uint8_t DESCRIPTION = 242;
constexpr uint8_t STATUS = 244;
constexpr uint8_t NETWORK = 252;

// A companion that only has a name.
class NamedCompanion : public Companion {
public:
    // Keeps the pointer only, so the string must outlive the companion; the fixture passes
    // literals.
    explicit NamedCompanion(const char* name) : _name(name) {}
    uint32_t get_address() const override { return 99; }
    const char* get_name() const override { return _name; }
    uint8_t get_protocol() const override { return 6; }
    void set_guarantor(guarantor::Guarantor&) override {}

private:
    const char* _name;
};

template <typename T>
using Member = Topic<T, 1, 0>;

// The six simulated sensors in their groups, two power boards and three
// companions, registered as the program does.
class DeviceStatusTest : public ::testing::Test {
protected:
    // The order here fixes both the bit numbers and the order of names: the gyro is bit 0 and the
    // range sensor bit 5, although GNSS (type 7) is registered before range (type 6).
    DeviceStatusTest() {
        sensors.push_back({0, 1, &gyro, &gyro_group, 0, "GYRO_SIM"});
        sensors.push_back({0, 2, &accel, &accel_group, 0, "ACCEL_SIM"});
        sensors.push_back({0, 3, &mag, &mag_group, 0, "MAG_SIM"});
        sensors.push_back({0, 4, &baro, &baro_group, 0, "BARO_SIM"});
        sensors.push_back({0, 7, &gnss, &gnss_group, 0, "GNSS_SIM"});
        sensors.push_back({0, 6, &range, &range_group, 0, "RANGE_SIM"});
        devices.push_back({&powman_one, "PowMan1_sim", 2000000});
        devices.push_back({&powman_two, "PowMan2_sim", 2000000});
        // The manager keeps registration order, and the description test expects the service names
        // in that same order.
        for (Companion* c : {static_cast<Companion*>(&monitor), static_cast<Companion*>(&sync),
                             static_cast<Companion*>(&configurator)}) {
            manager.add_companion(*c);
        }
    }

    // Every source publishes at `t` on the rig's clock.
    void publish_all(int64_t t) {
        // The stamp is passed in, so a test can give the samples a chosen age without moving the
        // rig's clock.
        gyro.publish({}, t);
        accel.publish({}, t);
        mag.publish({}, t);
        baro.publish({}, t);
        gnss.publish({}, t);
        range.publish({}, t);
        powman_one.publish({}, t);
        powman_two.publish({}, t);
    }

    // Only queues the command; the handler answers it when the rig next turns.
    void command(uint8_t cmd) {
        msgs::autopilot::system_command c;
        c.command = cmd;
        commands.publish(c);
    }

    // Members are built in this order and destroyed in reverse, so groups must stay above their
    // topics, and the lists, topics, manager and verdicts above the handler that refers to them.
    VehicleOrnetRig rig;
    // The second argument is the group's time-out in microseconds, which the handler uses as the
    // freshness limit of that group's sensor.
    TopicsGroup<msgs::autopilot::gyro_report, 1, 0> gyro_group{"GYRO_REPORT", 50000};
    TopicsGroup<msgs::autopilot::accel_report, 1, 0> accel_group{"ACCEL_REPORT", 50000};
    TopicsGroup<msgs::autopilot::mag_report, 1, 0> mag_group{"MAG_REPORT", 100000};
    TopicsGroup<msgs::autopilot::baro_report, 1, 0> baro_group{"BARO_REPORT", 100000};
    TopicsGroup<msgs::autopilot::gnss_report, 1, 0> gnss_group{"GNSS_REPORT", 500000};
    TopicsGroup<msgs::autopilot::range_report, 1, 0> range_group{"RANGE_REPORT", 500000};
    Member<msgs::autopilot::gyro_report> gyro{gyro_group, 0, 0};
    Member<msgs::autopilot::accel_report> accel{accel_group, 0, 0};
    Member<msgs::autopilot::mag_report> mag{mag_group, 0, 0};
    Member<msgs::autopilot::baro_report> baro{baro_group, 0, 0};
    Member<msgs::autopilot::gnss_report> gnss{gnss_group, 0, 0};
    Member<msgs::autopilot::range_report> range{range_group, 0, 0};
    Topic<msgs::vorlan::powman_one_status, 1, 0> powman_one{"POWMAN_ONE_STATUS", -1, 0, false};
    Topic<msgs::vorlan::powman_two_status, 1, 0> powman_two{"POWMAN_TWO_STATUS", -1, 0, false};
    ArrayListAlloc<drivers::SensorsRegister::Entry, 12> sensors;
    ArrayListAlloc<drivers::DevicesRegister::Entry, 8> devices;

    net_device::LocalP2PLink<8> bus_link{1, 255};
    ServiceActivityTopic activity{"SERVICE_ACTIVITY", -1, 0, false};
    CompanionsManagerAlloc<8, 24, 128> manager{bus_link.end_a(), &activity};
    NamedCompanion monitor{"LinuxMonitor"};
    NamedCompanion sync{"FileSync"};
    NamedCompanion configurator{"FirmwareConfiguratorCompanion"};

    ornet::SystemCommandTopic commands{"SYSTEM_COMMAND", -1, 0, false};
    ornet::JetsonAliveTopic jetson{"JETSON_ALIVE", -1, 0, false};
    CommandVerdicts verdicts;
    // Built while the lists are still empty, since the constructor's body runs after all members
    // exist. The handler sees the later entries because it holds the lists by reference.
    ornet::DevicesStatusOrnetHandler handler{rig.bridge, manager,   sensors, devices,
                                             &activity,  &commands, &jetson, &verdicts};

    // The results of the verdicts given so far, in their order.
    std::vector<uint8_t> results() {
        // Popping empties the queue, so a second call returns only the verdicts given since the
        // first.
        std::vector<uint8_t> out;
        CommandVerdict verdict;
        while (verdicts.pop(verdict)) {
            EXPECT_EQ(verdict.command, 14);
            out.push_back(verdict.result);
        }
        return out;
    }
};

// The status record in decoded form. `n` is the count as sent and `errors` what was really read,
// so a count that disagrees with the payload shows up as a difference between them.
struct Status {
    uint32_t sensors_online;
    uint8_t jetson, services, devices;
    uint32_t n;
    std::vector<uint32_t> errors;
};

Status status_of(const Bytes& p) {
    // The fixed part takes 11 bytes: the sensor mask at 0, three single bytes at 4, 5 and 6, and
    // the entry count at 7.
    Status s{get_u32(&p[0]), p[4], p[5], p[6], get_u32(&p[7]), {}};
    // An entry is read only when all four of its bytes are there. With six sensors the last one
    // covers bytes 31 to 34 of a 35-byte payload.
    for (uint32_t i = 0; i < s.n && 11 + 4 * i + 4 <= p.size(); ++i) {
        s.errors.push_back(get_u32(&p[11 + 4 * i]));
    }
    return s;
}

TEST_F(DeviceStatusTest, EverySensorAndDeviceHeardIsOnline) {
    publish_all(rig.now);
    rig.turn();
    const auto records = rig.ground.data(STATUS);
    ASSERT_EQ(records.size(), 1u);
    // Each registered sensor has a four-byte entry whether it is online or not, which gives 35
    // bytes here.
    ASSERT_EQ(records[0].payload.size(), 11u + 4 * 6);
    const Status s = status_of(records[0].payload);
    // Six sensors fill bits 0 to 5, which is 0x3F; two power boards fill bits 0 and 1, which is
    // 0x03.
    EXPECT_EQ(s.sensors_online, 0x3Fu);
    EXPECT_EQ(s.devices, 0x03);
    EXPECT_EQ(s.n, 6u);
    EXPECT_EQ(s.errors, std::vector<uint32_t>(6, 0));
    EXPECT_EQ(s.jetson, 0);
    EXPECT_EQ(s.services, 0);
}

// A task clock 5 s behind the machine's (a simulated world that fell
// behind, whose sensors stamp their samples on it) takes no sensor or
// device offline: freshness is judged on the samples' own clock.
TEST_F(DeviceStatusTest, AWorldBehindTheMachineKeepsItsSensorsOnline) {
    TaskClockBehind behind{5000000};
    set_task_clock(&behind);
    // Against the machine's clock these stamps are 5 s old, beyond even the 2 s limit of the power
    // boards. Only subtracting the lag brings them back within every limit.
    publish_all(rig.now - 5000000);
    rig.turn();
    // Taken back before the assertions, because a failing ASSERT leaves the test at once and would
    // leave the process pointing at a local object that is gone.
    set_task_clock(nullptr);
    const auto records = rig.ground.data(STATUS);
    ASSERT_EQ(records.size(), 1u);
    const Status s = status_of(records[0].payload);
    EXPECT_EQ(s.sensors_online, 0x3Fu);
    EXPECT_EQ(s.devices, 0x03);
}

TEST_F(DeviceStatusTest, EachOnlineBitFollowsItsOwnFreshness) {
    struct Case {
        const char* what;
        int64_t age_us;
        uint32_t sensors;
        uint8_t devices;
    };
    // Gyro and accel 50 ms, mag and baro 100 ms, GNSS and range 500 ms, the
    // power boards 2 s.
    const Case kCases[] = {
        {"all fresh", 50000, 0x3F, 0x03},
        {"gyro and accel stale", 50001, 0x3C, 0x03},
        {"mag and baro too", 100001, 0x30, 0x03},
        {"GNSS older than half a second", 500001, 0x00, 0x03},
        {"power boards older than 2 s", 2000001, 0x00, 0x00},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // Ages are counted back from the rig's next step, the one on which a status falls due, so
        // the samples are exactly `age_us` old when judged. The pairs 50000 and 50001 thus pin the
        // limit to the microsecond: the first is online, the second stale.
        publish_all(rig.now + VehicleOrnetRig::STEP_US - c.age_us);
        rig.run_for(1010000);  // the next status goes out
        // The handler and the ground's records carry over from case to case, so only the last
        // record belongs to this one.
        const Status s = status_of(rig.ground.data(STATUS).back().payload);
        EXPECT_EQ(s.sensors_online, c.sensors);
        EXPECT_EQ(s.devices, c.devices);
    }
}

TEST_F(DeviceStatusTest, EverySecondWithTheCompanionsAndTheMonitorAsTheyAre) {
    // Statuses go out on the first step and then 1.01 s and 2.02 s after it; a fourth would need
    // more than 3 s.
    rig.run_for(2500000);
    auto records = rig.ground.data(STATUS);
    ASSERT_EQ(records.size(), 3u);
    // Exactly one period after the last status the handler still waits, so the spacing is one rig
    // step more than a second.
    EXPECT_EQ(records[1].at - records[0].at, 1010000);
    const Status never = status_of(records[0].payload);
    EXPECT_EQ(never.sensors_online, 0u) << "never published";
    EXPECT_EQ(never.devices, 0);

    // 0x05 sets bits 0 and 2, a pattern that a mere count or a single flag could not imitate.
    activity.publish({0x05});
    jetson.publish({1});
    rig.run_for(1010000);
    Status s = status_of(rig.ground.data(STATUS).back().payload);
    EXPECT_EQ(s.services, 0x05);
    EXPECT_EQ(s.jetson, 1);
    // Only the jetson flag is published anew. The services must keep their last value, as the
    // handler remembers each message separately.
    jetson.publish({0});
    rig.run_for(1010000);
    s = status_of(rig.ground.data(STATUS).back().payload);
    EXPECT_EQ(s.jetson, 0);
    EXPECT_EQ(s.services, 0x05);
}

// The description's names as "type/id/priority name" for sensors and plain
// names for devices and services.
struct Description {
    std::vector<std::string> sensors, devices, services;
};

Description description_of(const Bytes& p) {
    // Walks the payload with one cursor, `at`, in wire order: the sensors, then the devices, then
    // the services, each list led by its four-byte count.
    Description d;
    size_t at = 0;
    // Reads a four-byte length and that many characters, then moves the cursor past both. The
    // shared cursor is captured by reference, so calls must follow the order of the wire.
    auto name = [&] {
        const uint32_t n = get_u32(&p[at]);
        std::string s(p.begin() + static_cast<long>(at) + 4, p.begin() + static_cast<long>(at + 4 + n));
        at += 4 + n;
        return s;
    };
    const uint32_t sensors = get_u32(&p[at]);
    at += 4;
    for (uint32_t i = 0; i < sensors; ++i) {
        // Type, id and priority are one byte each. They are read before name() moves the cursor
        // on.
        const std::string head = std::to_string(p[at]) + "/" + std::to_string(p[at + 1]) + "/" + std::to_string(p[at + 2]);
        at += 3;
        d.sensors.push_back(head + " " + name());
    }
    // Devices and services share one layout, a count and then bare names, so one loop reads both
    // in the order they are sent.
    for (auto* list : {&d.devices, &d.services}) {
        const uint32_t n = get_u32(&p[at]);
        at += 4;
        for (uint32_t i = 0; i < n; ++i) {
            list->push_back(name());
        }
    }
    // The cursor must end exactly at the payload's end, which catches trailing bytes as well as a
    // wrong count or length.
    EXPECT_EQ(at, p.size());
    return d;
}

// Each command 14 is done once its description went out.
TEST_F(DeviceStatusTest, DescriptionOnCommandFourteen) {
    // A command other than 14 must yield neither a description nor a verdict, since the handler
    // answers only its own.
    command(11);
    rig.turn();
    EXPECT_TRUE(rig.ground.data(DESCRIPTION).empty());
    EXPECT_TRUE(results().empty());

    // Two in one period give one description, which serves both; one beside
    // other commands is not lost.
    command(14);
    command(14);
    rig.turn();
    EXPECT_EQ(results(), (std::vector<uint8_t>{CommandVerdict::DONE, CommandVerdict::DONE}));
    command(12);
    command(14);
    // Three commands fit in the topic's queue of four, so the 14 in the middle is still there when
    // the handler reads.
    command(5);
    rig.turn();
    EXPECT_EQ(results(), (std::vector<uint8_t>{CommandVerdict::DONE}));
    const auto records = rig.ground.data(DESCRIPTION);
    // Three commands 14 were given in two periods, hence two descriptions.
    ASSERT_EQ(records.size(), 2u);
    const Description d = description_of(records[0].payload);
    EXPECT_EQ(d.sensors, (std::vector<std::string>{"1/0/0 GYRO_SIM", "2/0/0 ACCEL_SIM", "3/0/0 MAG_SIM",
                                                    "4/0/0 BARO_SIM", "7/0/0 GNSS_SIM", "6/0/0 RANGE_SIM"}));
    EXPECT_EQ(d.devices, (std::vector<std::string>{"PowMan1_sim", "PowMan2_sim"}));
    EXPECT_EQ(d.services, (std::vector<std::string>{"LinuxMonitor", "FileSync", "FirmwareConfiguratorCompanion"}));
    // 12 + sensors (7 + name) + devices and services (4 + name).
    size_t size = 12;
    // The 12 is three list counts of four bytes. A sensor's 7 is three single bytes and a name
    // length of four. The sensors come to 42 + 49 = 91 bytes, the devices and services to 20 + 71
    // = 91, so the payload is 194 bytes.
    for (const char* n : {"GYRO_SIM", "ACCEL_SIM", "MAG_SIM", "BARO_SIM", "GNSS_SIM", "RANGE_SIM"}) {
        size += 7 + std::string(n).size();
    }
    for (const char* n : {"PowMan1_sim", "PowMan2_sim", "LinuxMonitor", "FileSync", "FirmwareConfiguratorCompanion"}) {
        size += 4 + std::string(n).size();
    }
    EXPECT_EQ(records[0].payload.size(), size);

    // A device registered later appears in the next description.
    devices.push_back({&powman_one, "Camera", 2000000});
    // The handler refers to the same list and gathers the names anew for each request, so the late
    // entry needs no announcement.
    command(14);
    rig.turn();
    EXPECT_EQ(description_of(rig.ground.data(DESCRIPTION).back().payload).devices.back(), "Camera");
}

// A description larger than the bridge can send does not go out: declined.
TEST_F(DeviceStatusTest, ADescriptionThatCannotGoOutIsDeclined) {
    // Static because the register entries keep only the pointer, and the fixture's list outlives
    // the test's body.
    static const std::string long_name(60, 'S');
    // Six entries join the six already there. Each adds 7 + 60 bytes, so the payload grows from
    // 194 to 596 bytes.
    while (!sensors.full()) {
        sensors.push_back({0, 1, &gyro, &gyro_group, 0, long_name.c_str()});
    }
    command(14);
    rig.turn();
    EXPECT_TRUE(rig.ground.data(DESCRIPTION).empty());
    // The command is still answered: a failed send gives one DECLINED verdict rather than silence.
    EXPECT_EQ(results(), (std::vector<uint8_t>{CommandVerdict::DECLINED}));
}

// --- network status: the decode shared by the Linux monitor's companion and
// its ORNet handler, and the record writers.

Bytes interface_bytes(uint8_t type, const std::vector<Bytes>& addresses, const Bytes& specific) {
    // Builds one interface as it is on the wire: three single bytes, the address count, each
    // address behind its length, then the specific data behind its length. Without addresses or
    // specific data that is 11 bytes.
    Bytes p{type, 1, 1};
    put_u32(p, static_cast<uint32_t>(addresses.size()));
    for (const Bytes& a : addresses) {
        put_u32(p, static_cast<uint32_t>(a.size()));
        p.insert(p.end(), a.begin(), a.end());
    }
    put_u32(p, static_cast<uint32_t>(specific.size()));
    p.insert(p.end(), specific.begin(), specific.end());
    return p;
}

// The count is passed apart from the interfaces, so a case can claim more of them than the report
// holds.
Bytes network_bytes(uint32_t count, const std::vector<Bytes>& interfaces) {
    Bytes p;
    put_u32(p, count);
    for (const Bytes& i : interfaces) {
        p.insert(p.end(), i.begin(), i.end());
    }
    return p;
}

// One report with the verdict expected of it. Both the ORNet handler and the companion run through
// the same cases, so they must agree on what decodes.
struct NetworkCase {
    const char* what;
    Bytes report;
    bool forwarded;
};

std::vector<NetworkCase> network_cases() {
    const Bytes four{10, 0, 0, 1};
    const Bytes three_by_two = network_bytes(3, {interface_bytes(1, {four, four}, {}), interface_bytes(2, {four, four}, {}),
                                                 interface_bytes(3, {four, four}, {})});
    Bytes count_overflow = network_bytes(1, {});
    Bytes address_overflow{1, 1, 1};
    put_u32(address_overflow, 0x10000000);  // × 16 bytes in memory wraps 32 bits
    // The report stops right after the count, so a decoder that trusted a size wrapped to 0 would
    // go on to read addresses that are not there.
    count_overflow.insert(count_overflow.end(), address_overflow.begin(), address_overflow.end());
    Bytes length_past_end = network_bytes(1, {});
    Bytes cut{1, 1, 1};
    put_u32(cut, 1);
    // One address claims 200 bytes while three follow.
    put_u32(cut, 200);
    cut.insert(cut.end(), {1, 2, 3});
    length_past_end.insert(length_past_end.end(), cut.begin(), cut.end());
    std::vector<Bytes> many;
    // On the wire this is only 4 + 12 * 19 = 232 bytes, which fits the topic. It is the decoded
    // form, with its structures in memory, that outgrows the arena.
    for (int i = 0; i < 12; ++i) {
        many.push_back(interface_bytes(1, {four}, {}));
    }
    // An empty list is a valid report and is forwarded; two bytes cannot even hold the count and
    // are refused.
    return {
        {"three interfaces of two addresses", three_by_two, true},
        {"no interface", network_bytes(0, {}), true},
        {"a huge interface count", network_bytes(0xFFFFFFFFu, {interface_bytes(1, {}, {})}), false},
        {"an address count whose memory wraps", count_overflow, false},
        {"an address length past the end", length_past_end, false},
        {"a specific-data length past the end", network_bytes(1, {Bytes{1, 1, 1, 0, 0, 0, 0, 9, 0, 0, 0, 1}}), false},
        {"a decoded form beyond 512 bytes", network_bytes(12, many), false},
        {"shorter than its count", Bytes{1, 0}, false},
    };
}

TEST(NetworkStatusTest, LinuxMonitorReportsForwardedOnceWhenTheyDecode) {
    for (const NetworkCase& c : network_cases()) {
        SCOPED_TRACE(c.what);
        VehicleOrnetRig rig;
        ornet::NetworkStatusTopic network{"NETWORK_STATUS", -1, 0, false};
        ornet::LinuxMonitorOrnetHandler handler{rig.bridge, &network};
        // The raw bytes go into the topic unchecked below, so a case must fit its message size
        // first.
        ASSERT_LE(c.report.size(), network.msg_size);
        {
            // The bytes are put in raw, since a typed publish could not produce the malformed
            // cases. The topic's mutex is held around the update.
            std::lock_guard<Mutex> lock(network.mutex);
            network.put_raw_update({c.report.data(), c.report.size()}, 1);
        }
        // Long enough for many turns, so a handler that sent the same report on every turn would
        // leave more than one record.
        rig.run_for(100000);
        const auto records = rig.ground.data(NETWORK);
        if (!c.forwarded) {
            EXPECT_TRUE(records.empty());
            continue;
        }
        ASSERT_EQ(records.size(), 1u);
        // The handler decodes and then encodes again, so equal bytes show that the round trip
        // loses nothing.
        EXPECT_EQ(records[0].payload, c.report);
    }
}

TEST(NetworkStatusTest, TheLinuxMonitorCompanionPublishesWhatDecodes) {
    for (const NetworkCase& c : network_cases()) {
        SCOPED_TRACE(c.what);
        ornet::NetworkStatusTopic network{"NETWORK_STATUS", -1, 0, false};
        ornet::SystemCommandTopic commands{"SYSTEM_COMMAND", -1, 0, false};
        ornet::JetsonAliveTopic jetson{"JETSON_ALIVE", -1, 0, false};
        LinuxMonitorCompanion monitor{network, commands, jetson};
        monitor.handle_data_message(53, 6, {static_cast<uint32_t>(c.report.size()), 5, c.report.data()});
        // The revision counts publishes: 1 after a report that decodes, and still 0 after one that
        // is refused.
        EXPECT_EQ(network.revision, c.forwarded ? 1u : 0u);
        if (c.forwarded) {
            // The entry points into the topic's own storage, so the lock is held until its bytes
            // are copied out.
            std::lock_guard<Mutex> lock(network.mutex);
            const TopicBase::MessageEntry* entry = network.get_message_entry(1);
            EXPECT_EQ(Bytes(entry->data, entry->data + entry->size), c.report);
        }
    }
}

TEST(NetworkStatusTest, ThreeInterfacesOfTwoAddressesMakeEightyFiveBytes) {
    // The count takes 4 bytes, and each interface 11 plus two addresses of 4 + 4, which is 27; 4 +
    // 3 * 27 = 85.
    EXPECT_EQ(network_cases()[0].report.size(), 85u);
}

TEST(RecordWritersTest, RecordsThatDoNotFitAreRefusedWhole) {
    // Written by hand with the services left empty, whose count still takes its four bytes.
    msgs::ornet::vehicle_sensor_description sensors[2] = {{1, 0, 0, "GYRO_SIM"}, {7, 0, 3, "GNSS_SIM"}};
    msgs::ornet::vehicle_device_description devices[1] = {{"PowMan1_sim"}};
    msgs::ornet::vehicle_devices_description description;
    description.sensors = {sensors, 2};
    description.devices = {devices, 1};
    // Five bytes stand before the payload, then three counts, two sensors and one device: 5 + 12 +
    // 30 + 15 = 62.
    const size_t description_size = 5 + 12 + 2 * (7 + 8) + (4 + 11);

    uint8_t addr_bytes[4] = {192, 168, 0, 1};
    msgs::ornet::network_interface_ip ips[2] = {{{addr_bytes, 4}}, {{addr_bytes, 4}}};
    msgs::ornet::network_interface interfaces[1];
    interfaces[0].addresses = {ips, 2};
    msgs::ornet::network_status network;
    network.interfaces = {interfaces, 1};
    // Five bytes before the payload, the interface count, and one interface with two addresses: 5
    // + 4 + 27 = 36.
    const size_t network_size = 5 + 4 + (11 + 2 * (4 + 4));

    struct Case {
        const char* what;
        std::function<int(uint8_t*, size_t)> write;
        size_t size;
    };
    const Case kCases[] = {
        {"device description", [&](uint8_t* b, size_t n) { return msgcodec::serialize(description, b, n); },
         description_size},
        {"network status", [&](uint8_t* b, size_t n) { return msgcodec::serialize(network, b, n); }, network_size},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // The spare eight bytes and the 0xEE fill make a write past the given size visible.
        std::vector<uint8_t> buffer(c.size + 8, 0xEE);
        // One byte short must be refused before anything is written, since a half-written record
        // could be taken for a whole one.
        EXPECT_EQ(c.write(buffer.data(), c.size - 1), -1);
        EXPECT_EQ(buffer, std::vector<uint8_t>(c.size + 8, 0xEE)) << "nothing written";
        EXPECT_EQ(c.write(buffer.data(), c.size), static_cast<int>(c.size));
        // The length field at offset 1 leaves out the five leading bytes: 57 for the description
        // and 31 for the network status.
        EXPECT_EQ(get_u32(&buffer[1]), c.size - 5);
        EXPECT_EQ(buffer[c.size], 0xEE);
    }
}

}  // namespace
}  // namespace orvanta::vorlan_test
