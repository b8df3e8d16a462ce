#include <mutex>

#include "orvanta/topics/topic.h"

namespace orvanta {

TopicsGroupBase::TopicsGroupBase(const ::msgcodec::Metadata& metadata_, const char* name_, int64_t timeout_)
    : metadata(&metadata_), timeout(timeout_), name(name_), _clock(time_us) {
    auto* list = topics_groups_list();
    std::lock_guard<Mutex> lock(topics_registry_mutex());
    list->push_back(this);
}

int32_t TopicsGroupBase::get_active() {
    std::lock_guard<Mutex> lock(mutex);
    return active;
}

void TopicsGroupBase::set_clock(Clock clock) {
    std::lock_guard<Mutex> lock(mutex);
    _clock = clock;
}

int TopicsGroupBase::index_of(const TopicBase& topic) const {
    for (size_t i = 0; i < topics.size; ++i) {
        if (topics[i] == &topic) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool TopicsGroupBase::add_member(TopicBase& topic) {
    std::lock_guard<Mutex> lock(mutex);
    if (!topics.push_back(&topic)) {
        return false;
    }
    priorities[topics.size - 1] = topic.priority;
    last_update[topics.size - 1] = 0;
    return true;
}

void TopicsGroupBase::remove_member(TopicBase& topic) {
    std::lock_guard<Mutex> lock(mutex);
    const int index = index_of(topic);
    if (index < 0) {
        return;
    }
    const size_t count = topics.size;
    topics.remove(static_cast<size_t>(index));
    for (size_t i = static_cast<size_t>(index) + 1; i < count; ++i) {
        priorities[i - 1] = priorities[i];
        last_update[i - 1] = last_update[i];
    }
    priorities[count - 1] = 0;
    last_update[count - 1] = 0;
    if (active == index) {
        active = -1;
    } else if (active > index) {
        active -= 1;
    }
}

void TopicsGroupBase::signal_readers() {
    ++signal_count;
    condition.notify_all();
}

// Runs under the group's mutex, which is also held by readers from their
// check of `active` until they sleep: the wake-up cannot fall between the two.
void TopicsGroupBase::on_member_update(TopicBase& topic) {
    std::lock_guard<Mutex> lock(mutex);
    const int64_t now = _clock();
    const int i = index_of(topic);
    if (i < 0) {
        return;
    }
    last_update[i] = now;
    if (i == active) {
        signal_readers();
        return;
    }
    // An equal or worse member does not displace a fresh active one.
    if (active >= 0 && priorities[i] >= priorities[active] && now - last_update[active] <= timeout) {
        return;
    }
    if (timeout <= 0) {
        // Without a freshness window member 0 is always the one read.
        active = 0;
        if (i == 0) {
            signal_readers();
        }
        return;
    }
    // Differences of clock readings are compared with the window, so that no
    // window, however long, overflows. A member that never published (time 0)
    // is never fresh.
    int32_t best = UNSELECTABLE_PRIORITY;
    int choice = -1;
    for (size_t j = 0; j < topics.size; ++j) {
        const bool fresh = last_update[j] != 0 && now - last_update[j] < timeout;
        if (priorities[j] < best && fresh) {
            best = priorities[j];
            choice = static_cast<int>(j);
        }
    }
    active = choice;
    if (choice >= 0 && choice == i) {
        signal_readers();
    }
}

}  // namespace orvanta
