#pragma once

#include <cstddef>
#include <cstdint>

#include "orvanta/containers/array_list.h"
#include "orvanta/topics/topic.h"

namespace orvanta::drivers {

// The devices a program monitors by their status topics: a device counts as
// online while its topic's last message is younger than the entry's
// time-out. Filled at start-up and read later, without a lock.
class DevicesRegister {
public:
    struct Entry {
        TopicBase* topic;
        const char* name;
        int64_t timeout_us;
    };

    static constexpr size_t CAPACITY = 8;

    // Appends an entry; a full register drops it and sets its overflow flag.
    static bool add(const Entry& entry);
    // The process-wide register, created at first use.
    static ArrayList<Entry>& devices();
};

}  // namespace orvanta::drivers
