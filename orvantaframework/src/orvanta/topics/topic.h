#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "orvanta/console/console.h"
#include "orvanta/containers/array_list.h"
#include "orvanta/containers/slice.h"
#include "orvanta/tasks/tasks.h"
#include "orvanta/topics/message_traits.h"

namespace orvanta {

// The waiting part of topics and topic groups. condition_variable_any keeps an
// internal mutex of its own in shared ownership and holds it around both the
// notification and a waiter's going to sleep, so a notification issued after a
// waiter checked the owner's state under `mutex` always reaches it.
class Notification {
public:
    Notification() = default;
    virtual ~Notification() = default;
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;

    Mutex mutex;
    std::condition_variable_any condition;
};

class TopicBase;
class TopicsGroupBase;

class TopicListener {
public:
    virtual ~TopicListener() = default;
    virtual void on_topic_update(TopicBase& topic) = 0;
};

// A named mailbox for one message type that keeps the last `queue_len`
// serialised payloads (without record header) in a ring, each with a time
// stamp, and counts every stored message in `revision`.
//
// The state accessors take no lock: the caller holds `mutex` around
// get_last_revision, get_last_timestamp, get_message_entry, get_raw_update and
// put_raw_update.
class TopicBase : public Notification {
public:
    struct MessageEntry {
        int64_t timestamp;
        uint8_t* data;
        size_t size;
    };

    static constexpr size_t MAX_LISTENERS = 4;

    TopicBase(const ::msgcodec::Metadata& metadata, size_t msg_size, MessageEntry* entries, size_t queue_len,
              uint8_t* buffer, size_t buffer_size, const char* name, int id, int priority, bool register_topic);
    // A registered topic leaves topics_list(), so that a topic made and
    // destroyed (by a test, a tool or a reader) leaves no dangling entry.
    ~TopicBase() override;

    const char* get_name() const { return name; }
    const ::msgcodec::Metadata* get_metadata() const { return metadata; }
    int32_t get_id() const { return id; }

    uint64_t get_last_revision() const { return revision; }
    // Before the first message this reads a zeroed slot and so yields 0.
    int64_t get_last_timestamp() const { return entries[(revision - 1) % queue_len].timestamp; }

    // The slot of `revision` with its data pointer set; no range check.
    MessageEntry* get_message_entry(const uint64_t& revision);

    // The read primitive of subscriptions: the newest message (not queued) or
    // the oldest retained one the reader has not taken (queued); null when the
    // reader is up to date, in which case its counters stay untouched. A
    // queued reader that fell more than the ring behind loses the messages
    // overwritten meanwhile: they are counted in `lost_messages` and in a
    // line at most once a second.
    MessageEntry* get_raw_update(uint64_t& last_revision, int64_t& timestamp, bool queued);

    // Stores already serialised bytes as the next message, for log replay. It
    // neither wakes waiters nor calls listeners: the caller does both after
    // releasing the lock, as publish does. Data longer than msg_size is ignored.
    void put_raw_update(const ConstSlice<uint8_t>& data, const int64_t& timestamp);

    // Calls every listener in attachment order; run with no topic lock held.
    void notify_listeners();

    // Attaches a listener; false when MAX_LISTENERS are attached already.
    bool add_listener(TopicListener& listener);
    void remove_listener(TopicListener& listener);

    const ::msgcodec::Metadata* metadata;
    size_t msg_size;
    MessageEntry* entries;
    size_t queue_len;
    Slice<uint8_t> buffer;
    const char* name;
    int32_t id;
    int32_t priority;
    uint64_t revision = 0;
    // Messages queued readers lost to the ring, under `mutex`.
    uint64_t lost_messages = 0;
    SliceAlloc<TopicListener*, MAX_LISTENERS> listeners;
    // The group this topic is a member of; null for a standalone topic and
    // for a member its group refused.
    TopicsGroupBase* group = nullptr;

private:
    bool _registered;
    LogLimiter _lost_lines;
};

// A group of up to MAX_MEMBERS topics of one message type from redundant
// sources; it keeps the best-ranked fresh member selected as `active`.
//
// All selection state (`active`, `priorities`, `last_update`, `topics`) is
// guarded by the group's `mutex`. Readers are woken with that mutex held, so a
// publication between a reader's check and its sleep is never lost. Lock
// order: group mutex first, then a member's mutex; publishers release their
// topic's mutex before the group runs its selection.
class TopicsGroupBase : public Notification {
public:
    static constexpr size_t MAX_MEMBERS = 8;
    // Members ranked at this value or above are never selected.
    static constexpr int32_t UNSELECTABLE_PRIORITY = 1000;

    using Clock = int64_t (*)();

    TopicsGroupBase(const ::msgcodec::Metadata& metadata, const char* name, int64_t timeout);
    // Leaves topics_groups_list(), like a destroyed topic leaves its list.
    ~TopicsGroupBase() override;

    const char* get_name() const { return name; }
    const ::msgcodec::Metadata* get_metadata() const { return metadata; }
    // The selected member's index, -1 when none; takes the group's mutex.
    int32_t get_active();

    // Appends a member and copies its priority; false, with the member list's
    // overflow flag set, when the group is full.
    bool add_member(TopicBase& topic);
    // Takes a member out: later members, their priorities and their last
    // update times move down one place and `active` follows its member (-1
    // when the active member itself leaves).
    void remove_member(TopicBase& topic);

    // The selection run after each publication of `topic`, on the publisher's
    // thread.
    void on_member_update(TopicBase& topic);

    // The clock of the freshness window; time_us unless a test sets another.
    void set_clock(Clock clock);

    const ::msgcodec::Metadata* metadata;
    int32_t active = -1;
    int32_t priorities[MAX_MEMBERS] = {};
    int64_t last_update[MAX_MEMBERS] = {};
    int64_t timeout;
    const char* name;
    ArrayListAlloc<TopicBase*, MAX_MEMBERS> topics;
    // How often readers were woken; shows the selection's decisions to tests
    // and diagnostics without timing anything.
    uint64_t signal_count = 0;

private:
    int index_of(const TopicBase& topic) const;
    void signal_readers();

    Clock _clock;
};

template <typename T, size_t N = 1, size_t M = 0>
class TopicsGroup;

// A topic of message type T keeping the last N messages, with room for M bytes
// of string and unbounded-array contents per message.
template <typename T, size_t N, size_t M>
class Topic : public TopicBase {
    static_assert(N >= 1, "a topic keeps at least one message");

public:
    static constexpr size_t MSG_SIZE = MessageTraits<T>::FIXED_SIZE + M;

    // A standalone named topic, listed in topics_list() unless told otherwise.
    explicit Topic(const char* topic_name, int topic_id = -1, int topic_priority = 0, bool register_topic = true)
        : TopicBase(MessageTraits<T>::metadata(), MSG_SIZE, _entries, N, _buffer, N * MSG_SIZE, topic_name,
                    topic_id, topic_priority, register_topic) {}

    // A member of `members`, named like the group and not registered. A full
    // group refuses it: it still publishes but is never selected, and the
    // group does not listen to it. A member may keep more messages than the
    // group's type names: a source that delivers its samples in bursts keeps
    // them for a reader that takes every one.
    template <size_t GROUP_N>
    Topic(TopicsGroup<T, GROUP_N, M>& members, int topic_id, int topic_priority)
        : TopicBase(MessageTraits<T>::metadata(), MSG_SIZE, _entries, N, _buffer, N * MSG_SIZE, members.name,
                    topic_id, topic_priority, false) {
        if (members.add_member(*this)) {
            group = &members;
            add_listener(members);
        }
    }

    ~Topic() override {
        if (group != nullptr) {
            group->remove_member(*this);
        }
    }

    void publish(const T& msg) { publish(msg, time_us()); }

    // Publishes with a time stamp of the caller's (the estimator stamps its
    // output with the time of the sensor sample it used). A message that does
    // not fit msg_size is dropped, but waiters still wake and listeners still
    // run.
    void publish(const T& msg, int64_t timestamp) {
        {
            std::lock_guard<Mutex> lock(mutex);
            const uint64_t next = revision + 1;
            MessageEntry* entry = get_message_entry(next);
            const int written = MessageTraits<T>::write_payload(msg, entry->data, MSG_SIZE);
            if (written >= 0) {
                revision = next;
                entry->timestamp = timestamp;
                entry->size = static_cast<size_t>(written);
            }
        }
        condition.notify_all();
        notify_listeners();
    }

private:
    MessageEntry _entries[N] = {};
    // A message without fields still gets an addressable (unused) byte.
    uint8_t _buffer[N * MSG_SIZE == 0 ? 1 : N * MSG_SIZE] = {};
};

template <typename T, size_t N, size_t M>
class TopicsGroup : public TopicsGroupBase, public TopicListener {
public:
    TopicsGroup(const char* group_name, int64_t timeout_us)
        : TopicsGroupBase(MessageTraits<T>::metadata(), group_name, timeout_us) {}

    // Members that outlive their group (static objects at exit) must not
    // reach back into it, so the group lets go of them first.
    ~TopicsGroup() override {
        std::lock_guard<Mutex> lock(mutex);
        for (TopicBase* member : topics) {
            member->group = nullptr;
            std::lock_guard<Mutex> member_lock(member->mutex);
            member->remove_listener(*this);
        }
        topics.reset();
        active = -1;
    }

    void on_topic_update(TopicBase& topic) override { on_member_update(topic); }
};

// The process-wide registries. Appends happen under topics_registry_mutex(),
// since first uses come from several threads; a reader that walks a registry
// while topics may still be created holds the same mutex.
inline constexpr size_t TOPICS_LIST_CAPACITY = 64;
inline constexpr size_t TOPICS_GROUPS_LIST_CAPACITY = 64;
ArrayListAlloc<TopicBase*, TOPICS_LIST_CAPACITY>* topics_list();
ArrayListAlloc<TopicsGroupBase*, TOPICS_GROUPS_LIST_CAPACITY>* topics_groups_list();
Mutex& topics_registry_mutex();

}  // namespace orvanta
