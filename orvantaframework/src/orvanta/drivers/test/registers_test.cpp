/*
 * Checks the sensor and device registers through their public functions: what an entry keeps, what
 * happens when a list is full, and how removal closes the gap. The fixture empties both lists
 * before each of its tests, because they outlive a single test. A separate test at the end pins
 * the sensor type numbers and needs no register.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/drivers/devices_register.h"
#include "orvanta/drivers/sensors_register.h"
#include "orvanta/msgs/autopilot.h"

namespace {

using orvanta::drivers::DevicesRegister;
using orvanta::drivers::SensorsRegister;
namespace ap = orvanta::msgs::autopilot;

// The registers are process-wide; each test starts them empty.
struct Registers : ::testing::Test {
    // Entries hold bare pointers to topics and names that are locals of a test, so entries left
    // from an earlier test would dangle. The tests also expect the overflow flag to start false.
    void SetUp() override {
        SensorsRegister::sensors().reset();
        DevicesRegister::devices().reset();
    }
};

TEST_F(Registers, SensorsKeepTheirOrderAndFields) {
    orvanta::TopicsGroup<ap::gyro_report> gyros("GYRO_REPORT", 50000);
    orvanta::Topic<ap::gyro_report, 1, 0> gyro(gyros, 0, 0);
    orvanta::TopicsGroup<ap::gnss_report> receivers("GNSS_REPORT", 500000);
    orvanta::Topic<ap::gnss_report, 1, 0> receiver(receivers, 1, 5);

    EXPECT_TRUE(SensorsRegister::add({0, orvanta::drivers::SENSOR_TYPE_GYRO, &gyro, &gyros, 0, "GYRO_SIM"}));
    EXPECT_TRUE(SensorsRegister::add({1, orvanta::drivers::SENSOR_TYPE_GNSS, &receiver, &receivers, 5, "sbf"}));

    const auto& sensors = SensorsRegister::sensors();
    ASSERT_EQ(sensors.size, 2u);
    EXPECT_EQ(sensors[0].topic, &gyro);
    EXPECT_EQ(sensors[0].group, &gyros);
    EXPECT_STREQ(sensors[0].name, "GYRO_SIM");
    EXPECT_EQ(sensors[1].id, 1);
    // The types are compared with plain numbers, so renumbering an enumerator fails here even
    // though the entries were added by name.
    EXPECT_EQ(sensors[0].type, 1);
    EXPECT_EQ(sensors[1].type, 7);
    EXPECT_EQ(sensors[1].priority, 5);
    EXPECT_EQ(sensors[1].topic->get_id(), sensors[1].id);
    EXPECT_FALSE(sensors.overflow);
}

// A sensor that is destroyed (a test's, a tool's) leaves the register: the
// others keep their order, and a full register has room again.
TEST_F(Registers, ASensorThatIsGoneLeavesTheRegister) {
    orvanta::TopicsGroup<ap::gyro_report> gyros("GYRO_REPORT", 50000);
    orvanta::Topic<ap::gyro_report, 1, 0> first(gyros, 0, 0);
    orvanta::Topic<ap::gyro_report, 1, 0> gone(gyros, 1, 0);
    orvanta::Topic<ap::gyro_report, 1, 0> last(gyros, 2, 0);
    EXPECT_TRUE(SensorsRegister::add({0, orvanta::drivers::SENSOR_TYPE_GYRO, &first, &gyros, 0, "first"}));
    EXPECT_TRUE(SensorsRegister::add({1, orvanta::drivers::SENSOR_TYPE_GYRO, &gone, &gyros, 0, "gone"}));
    // Ten entries share one topic, which add accepts without a duplicate check. With the two
    // before them they make 12, the capacity, so the next add is refused.
    for (int i = 2; i < 12; ++i) {
        EXPECT_TRUE(SensorsRegister::add({2, orvanta::drivers::SENSOR_TYPE_GYRO, &last, &gyros, 0, "last"}));
    }
    EXPECT_FALSE(SensorsRegister::add({1, orvanta::drivers::SENSOR_TYPE_GYRO, &gone, &gyros, 0, "again"}));

    SensorsRegister::remove(&gone);
    const auto& sensors = SensorsRegister::sensors();
    // 12 less the one entry of the removed topic; the refused "again" was never stored. Index 1,
    // where that entry stood, must now hold the first of the "last" entries.
    ASSERT_EQ(sensors.size, 11u);
    EXPECT_EQ(sensors[0].topic, &first);
    for (size_t i = 1; i < sensors.size; ++i) {
        EXPECT_EQ(sensors[i].topic, &last) << i;
    }
    EXPECT_TRUE(SensorsRegister::add({1, orvanta::drivers::SENSOR_TYPE_GYRO, &gone, &gyros, 0, "again"}));
    // One call must drop all ten neighbouring entries of the topic: 11 and the new "again" make
    // 12, and 2 remain.
    SensorsRegister::remove(&last);
    ASSERT_EQ(sensors.size, 2u);
    EXPECT_EQ(sensors[0].topic, &first);
    EXPECT_STREQ(sensors[1].name, "again");
}

TEST_F(Registers, SensorsBeyondTwelveAreDroppedAndFlagged) {
    // An entry stores only the character pointer, so the strings must live as long as the checks.
    // All 13 are built before the first c_str() is taken, since a growing vector may move its
    // strings and invalidate earlier pointers.
    std::vector<std::string> names;
    for (int i = 0; i < 13; ++i) {
        names.push_back("S" + std::to_string(i));
    }
    for (int i = 0; i < 12; ++i) {
        EXPECT_TRUE(SensorsRegister::add({static_cast<int8_t>(i), 1, nullptr, nullptr, 0, names[i].c_str()}));
    }
    EXPECT_FALSE(SensorsRegister::sensors().overflow);
    // The thirteenth entry is the one dropped, so "S11" stays last and "S12" is never seen.
    EXPECT_FALSE(SensorsRegister::add({12, 1, nullptr, nullptr, 0, names[12].c_str()}));

    const auto& sensors = SensorsRegister::sensors();
    EXPECT_EQ(sensors.size, SensorsRegister::CAPACITY);
    EXPECT_TRUE(sensors.overflow);
    EXPECT_STREQ(sensors[11].name, "S11");
}

TEST_F(Registers, DevicesBeyondEightAreDroppedAndFlagged) {
    orvanta::Topic<ap::system_status, 1, 0> status("POWMAN_ONE_STATUS", -1, 0, false);
    EXPECT_TRUE(DevicesRegister::add({&status, "PowMan1_sim", 2000000}));
    // Seven fillers and the real device make 8, the capacity. Their null topic does no harm
    // because neither add nor the checks below follow it.
    for (int i = 1; i < 8; ++i) {
        EXPECT_TRUE(DevicesRegister::add({nullptr, "filler", 1000}));
    }
    EXPECT_FALSE(DevicesRegister::devices().overflow);
    EXPECT_FALSE(DevicesRegister::add({&status, "Camera", 2000000}));

    const auto& devices = DevicesRegister::devices();
    EXPECT_EQ(devices.size, DevicesRegister::CAPACITY);
    EXPECT_TRUE(devices.overflow);
    EXPECT_EQ(devices[0].topic, &status);
    EXPECT_STREQ(devices[0].name, "PowMan1_sim");
    EXPECT_EQ(devices[0].timeout_us, 2000000);
    EXPECT_STREQ(devices[7].name, "filler");
}

}  // namespace

namespace {

// The numbers travel to the ground and into system commands, so they are fixed.
TEST(SensorType, NumbersAreThoseOnTheWire) {
    namespace d = orvanta::drivers;
    // The numbers are written out instead of derived from the enum, so a shifted value cannot
    // pass. 5 is left out because no enumerator has it.
    const std::pair<d::SensorType, int> kTypes[] = {
        {d::SENSOR_TYPE_GYRO, 1}, {d::SENSOR_TYPE_ACCEL, 2}, {d::SENSOR_TYPE_MAG, 3},
        {d::SENSOR_TYPE_BARO, 4}, {d::SENSOR_TYPE_RANGE, 6}, {d::SENSOR_TYPE_GNSS, 7},
    };
    for (const auto& [type, number] : kTypes) {
        EXPECT_EQ(static_cast<int>(type), number);
    }
    // One byte matches the uint8_t that carries the type in a sensor entry.
    static_assert(sizeof(d::SensorType) == 1);
}

}  // namespace
