/*
 * Backs both registers with fixed-capacity lists held in function-local statics, which adding,
 * removing and reading all reach through the same accessor.
 */
#include "orvanta/drivers/devices_register.h"
#include "orvanta/drivers/sensors_register.h"

namespace orvanta::drivers {

ArrayList<SensorsRegister::Entry>& SensorsRegister::sensors() {
    static ArrayListAlloc<Entry, CAPACITY> list;
    return list;
}

bool SensorsRegister::add(const Entry& entry) { return sensors().push_back(entry); }

void SensorsRegister::remove(const TopicBase* topic) {
    ArrayList<Entry>& list = sensors();
    // Going backwards, a removal shifts only entries already checked, so neighbours with the same
    // topic are both found.
    for (size_t i = list.size; i-- > 0;) {
        if (list[i].topic == topic) {
            list.remove(i);
        }
    }
}

ArrayList<DevicesRegister::Entry>& DevicesRegister::devices() {
    static ArrayListAlloc<Entry, CAPACITY> list;
    return list;
}

bool DevicesRegister::add(const Entry& entry) { return devices().push_back(entry); }

}  // namespace orvanta::drivers
