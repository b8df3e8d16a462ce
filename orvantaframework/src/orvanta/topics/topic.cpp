#include "orvanta/topics/topic.h"

#include <algorithm>
#include <cstring>

namespace orvanta {

namespace {

// Takes an entry out of a registry under the registry's lock. An entry that
// never made it in (a full list) is simply not found.
template <typename T>
void unlist_entry(ArrayList<T*>& list, const T* entry) {
    std::lock_guard<Mutex> lock(topics_registry_mutex());
    for (size_t i = 0; i < list.size; ++i) {
        if (list[i] == entry) {
            list.remove(i);
            return;
        }
    }
}

}  // namespace

Mutex& topics_registry_mutex() {
    static Mutex mutex;
    return mutex;
}

ArrayListAlloc<TopicBase*, TOPICS_LIST_CAPACITY>* topics_list() {
    static ArrayListAlloc<TopicBase*, TOPICS_LIST_CAPACITY> list;
    return &list;
}

ArrayListAlloc<TopicsGroupBase*, TOPICS_GROUPS_LIST_CAPACITY>* topics_groups_list() {
    static ArrayListAlloc<TopicsGroupBase*, TOPICS_GROUPS_LIST_CAPACITY> list;
    return &list;
}

// Here rather than beside the rest of the group, so that both registries are
// maintained in one place.
TopicsGroupBase::~TopicsGroupBase() { unlist_entry(*topics_groups_list(), this); }

TopicBase::TopicBase(const ::msgcodec::Metadata& metadata_, size_t msg_size_, MessageEntry* entries_, size_t queue_len_,
                     uint8_t* buffer_, size_t buffer_size, const char* name_, int id_, int priority_,
                     bool register_topic)
    : metadata(&metadata_),
      msg_size(msg_size_),
      entries(entries_),
      queue_len(queue_len_),
      buffer{buffer_, buffer_size, buffer_size},
      name(name_),
      id(id_),
      priority(priority_),
      _registered(register_topic) {
    if (register_topic) {
        auto* list = topics_list();
        std::lock_guard<Mutex> lock(topics_registry_mutex());
        list->push_back(this);
    }
}

TopicBase::~TopicBase() {
    if (_registered) {
        unlist_entry(*topics_list(), this);
    }
}

TopicBase::MessageEntry* TopicBase::get_message_entry(const uint64_t& rev) {
    // Most topics keep one message: their slot needs no division.
    const size_t slot = queue_len == 1 ? 0 : static_cast<size_t>((rev - 1) % queue_len);
    MessageEntry* entry = &entries[slot];
    entry->data = buffer.data + slot * msg_size;
    return entry;
}

TopicBase::MessageEntry* TopicBase::get_raw_update(uint64_t& last_revision, int64_t& timestamp, bool queued) {
    if (last_revision >= revision) {
        return nullptr;
    }
    uint64_t chosen = revision;
    if (queued) {
        const uint64_t oldest = revision > queue_len ? revision - queue_len + 1 : 1;
        chosen = std::max(last_revision + 1, oldest);
        // A reader that took messages before and now finds the ring has
        // moved past the next one lost those in between: said, once a
        // second at most. A new or reset reader (revision 0) lost nothing.
        if (last_revision != 0 && chosen > last_revision + 1) {
            const uint64_t lost = chosen - last_revision - 1;
            lost_messages += lost;
            debug_named_limited(_lost_lines, time_us(), name,
                                "WARNING: a queued reader fell behind, %llu messages lost (%llu in all)",
                                static_cast<unsigned long long>(lost), static_cast<unsigned long long>(lost_messages));
        }
    }
    MessageEntry* entry = get_message_entry(chosen);
    last_revision = chosen;
    timestamp = entry->timestamp;
    return entry;
}

void TopicBase::put_raw_update(const ConstSlice<uint8_t>& data, const int64_t& timestamp) {
    if (data.len > msg_size) {
        return;
    }
    const size_t slot = static_cast<size_t>(revision % queue_len);
    revision += 1;
    MessageEntry& entry = entries[slot];
    entry.timestamp = timestamp;
    entry.data = buffer.data + slot * msg_size;
    entry.size = data.len;
    if (data.len != 0) {
        memcpy(entry.data, data.data, data.len);
    }
}

void TopicBase::notify_listeners() {
    for (TopicListener* listener : listeners) {
        listener->on_topic_update(*this);
    }
}

bool TopicBase::add_listener(TopicListener& listener) {
    return listeners.push_back(&listener);
}

void TopicBase::remove_listener(TopicListener& listener) {
    size_t kept = 0;
    for (size_t i = 0; i < listeners.len; ++i) {
        if (listeners[i] != &listener) {
            listeners[kept++] = listeners[i];
        }
    }
    listeners.len = kept;
}

}  // namespace orvanta
