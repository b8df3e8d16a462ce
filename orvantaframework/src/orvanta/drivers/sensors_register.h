#pragma once

#include <cstddef>
#include <cstdint>

#include "orvanta/containers/array_list.h"
#include "orvanta/topics/topic.h"

namespace orvanta::drivers {

// The kind of a registered sensor, as the register's `type` and the ground's
// device description carry it; the commander's calibration uses gyro, accel
// and mag. 5 is not used.
enum SensorType : uint8_t {
    SENSOR_TYPE_GYRO = 1,
    SENSOR_TYPE_ACCEL = 2,
    SENSOR_TYPE_MAG = 3,
    SENSOR_TYPE_BARO = 4,
    SENSOR_TYPE_RANGE = 6,
    SENSOR_TYPE_GNSS = 7,
};

// The sensors a program carries, each with its report topic and the group the
// topic feeds; the device-status service builds the vehicle's sensor
// description and online mask from it. Sensors enrol while the program starts
// up and leave when destroyed (a test's or a tool's sensor), so that the
// register never keeps a topic that is gone; readers come between, so the
// register takes no lock.
class SensorsRegister {
public:
    struct Entry {
        // The sensor's instance number inside its group, as its topic's id.
        int8_t id;
        uint8_t type;
        TopicBase* topic;
        TopicsGroupBase* group;
        int32_t priority;
        const char* name;
    };

    static constexpr size_t CAPACITY = 12;

    // Appends an entry; a full register drops it and sets its overflow flag.
    static bool add(const Entry& entry);
    // Drops the entries of `topic`, keeping the others in their order.
    static void remove(const TopicBase* topic);
    // The process-wide register, created at first use so that a sensor built
    // during static initialisation finds it.
    static ArrayList<Entry>& sensors();
};

}  // namespace orvanta::drivers
