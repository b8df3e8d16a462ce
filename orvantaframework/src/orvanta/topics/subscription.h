#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "orvanta/containers/slice.h"
#include "orvanta/topics/topic.h"

namespace orvanta {

namespace topics_detail {

using Deadline = std::chrono::steady_clock::time_point;

// Deadlines are measured on the monotonic clock so that a step of the wall
// clock neither stretches nor cuts a wait. A time-out so long that it would
// overflow the clock (over 100 years) is no limit at all.
inline constexpr int64_t UNLIMITED_TIMEOUT_US = int64_t{100} * 365 * 24 * 3600 * 1000000;

inline Deadline deadline_after(int64_t timeout_us) {
    return std::chrono::steady_clock::now() + std::chrono::microseconds(timeout_us);
}

inline bool deadline_reached(const Deadline& deadline) { return std::chrono::steady_clock::now() >= deadline; }

// Deserialises a stored payload into a message; strings and unbounded arrays
// land in `memory`, which is emptied first. A payload shorter than the fixed
// part, or contents that do not fit, give false (and leave `msg` partly
// written).
template <typename T>
bool read_message(const TopicBase::MessageEntry& entry, T& msg, Slice<uint8_t>& memory) {
    if (entry.size < MessageTraits<T>::FIXED_SIZE) {
        return false;
    }
    memory.len = 0;
    return MessageTraits<T>::read_payload(msg, ConstSlice<uint8_t>{entry.data, entry.size}, memory);
}

// Copies a stored payload into `out`, replacing its contents; false when it
// does not fit.
inline bool copy_payload(const TopicBase::MessageEntry& entry, Slice<uint8_t>& out) {
    out.len = 0;
    return out.append(entry.data, entry.size);
}

}  // namespace topics_detail

// What every reader of one topic offers, whatever it reads the topic into.
class SubscriptionInterface {
public:
    virtual uint64_t& get_last_revision() = 0;
    virtual int64_t& get_timestamp() = 0;
    // True when the last message taken is still fresh: it has a time stamp and
    // timestamp + timeout >= now.
    virtual bool is_valid(const int64_t& now, int64_t timeout) = 0;
    // True when the topic holds a message this reader has not taken.
    virtual bool check() = 0;
    // Forgets what was taken: the next read takes the newest message again
    // (the oldest retained one when queued).
    virtual void reset() = 0;

protected:
    ~SubscriptionInterface() = default;
};

// An untyped reader of any topic. It is used by one thread; many readers may
// read one topic at the same time.
//
// Reads that fail to deliver a stored message (it does not deserialise, or
// does not fit the caller's buffer) still count it as taken, so the next read
// moves on.
class RawSubscription : public SubscriptionInterface {
public:
    RawSubscription() = default;
    explicit RawSubscription(TopicBase* topic_, bool queued_ = false, Slice<uint8_t> memory_ = {})
        : topic(topic_), queued(queued_), memory(memory_) {}
    RawSubscription(const RawSubscription&) = default;
    RawSubscription& operator=(const RawSubscription&) = default;
    ~RawSubscription() = default;

    uint64_t& get_last_revision() override { return last_revision; }
    int64_t& get_timestamp() override { return timestamp; }
    // Compared as a difference so that a time-out of any size cannot overflow.
    bool is_valid(const int64_t& now, int64_t timeout) override {
        return timestamp > 0 && now - timestamp <= timeout;
    }
    bool check() override {
        std::lock_guard<Mutex> lock(topic->mutex);
        return last_revision < topic->revision;
    }
    void reset() override {
        last_revision = 0;
        timestamp = 0;
    }

    // The stored bytes of the next message, copied into `out`.
    bool update(Slice<uint8_t>& out) {
        return read([&](const TopicBase::MessageEntry& entry) { return topics_detail::copy_payload(entry, out); });
    }
    bool wait(Slice<uint8_t>& out) {
        return wait_until_read(
            [&](const TopicBase::MessageEntry& entry) { return topics_detail::copy_payload(entry, out); }, -1, false);
    }
    bool wait(Slice<uint8_t>& out, int64_t timeout_us) {
        return wait_until_read(
            [&](const TopicBase::MessageEntry& entry) { return topics_detail::copy_payload(entry, out); }, timeout_us,
            true);
    }

    // One read attempt: `deliver(entry)` runs under the topic's mutex on the
    // message taken and says whether it was delivered.
    template <typename Deliver>
    bool read(Deliver&& deliver) {
        std::lock_guard<Mutex> lock(topic->mutex);
        return read_locked(deliver);
    }

    // Blocking read: without a limit it returns only with a message; with one
    // (a negative or zero time-out is an immediate deadline) it makes a last
    // attempt once the deadline has passed and returns its result. Wake-ups
    // that bring nothing new (a dropped oversize message, a spurious wake-up)
    // just wait again.
    template <typename Deliver>
    bool wait_until_read(Deliver&& deliver, int64_t timeout_us, bool limited) {
        if (limited && timeout_us > topics_detail::UNLIMITED_TIMEOUT_US) {
            limited = false;
        }
        std::lock_guard<Mutex> lock(topic->mutex);
        if (!limited) {
            while (!read_locked(deliver)) {
                topic->condition.wait(topic->mutex);
            }
            return true;
        }
        const topics_detail::Deadline deadline = topics_detail::deadline_after(timeout_us);
        while (!read_locked(deliver)) {
            topic->condition.wait_until(topic->mutex, deadline);
            if (topics_detail::deadline_reached(deadline)) {
                return read_locked(deliver);
            }
        }
        return true;
    }

    TopicBase* topic = nullptr;
    uint64_t last_revision = 0;
    int64_t timestamp = 0;
    bool queued = false;
    // Room for the strings and unbounded arrays of a deserialised message;
    // empty for a raw reader.
    Slice<uint8_t> memory;

private:
    template <typename Deliver>
    bool read_locked(Deliver& deliver) {
        const TopicBase::MessageEntry* entry = topic->get_raw_update(last_revision, timestamp, queued);
        return entry != nullptr && deliver(*entry);
    }
};

template <typename Source>
class Subscription;

// A typed reader of one topic: messages are deserialised into the reader's own
// T, their strings and unbounded arrays into storage held here, which stay
// valid until the next read. The storage holds whatever M bytes of contents
// become in memory, where an element may be larger than on the wire.
template <typename T, size_t N, size_t M>
class Subscription<Topic<T, N, M>> : public SubscriptionInterface {
public:
    explicit Subscription(Topic<T, N, M>* topic, bool queued = false)
        : _raw(topic, queued, Slice<uint8_t>{_storage, 0, MEMORY}) {}
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() = default;

    uint64_t& get_last_revision() override { return _raw.last_revision; }
    int64_t& get_timestamp() override { return _raw.timestamp; }
    bool is_valid(const int64_t& now, int64_t timeout) override { return _raw.is_valid(now, timeout); }
    bool check() override { return _raw.check(); }
    void reset() override { _raw.reset(); }

    // One non-blocking read; true when a message was taken and deserialised.
    bool update(T& msg) { return _raw.read(deliver_into(msg)); }
    // Blocks until a message is taken.
    bool wait(T& msg) { return _raw.wait_until_read(deliver_into(msg), -1, false); }
    // Blocks at most timeout_us microseconds; false when nothing came.
    bool wait(T& msg, int64_t timeout_us) { return _raw.wait_until_read(deliver_into(msg), timeout_us, true); }

    Topic<T, N, M>* get_topic() const { return static_cast<Topic<T, N, M>*>(_raw.topic); }

private:
    auto deliver_into(T& msg) {
        return [this, &msg](const TopicBase::MessageEntry& entry) {
            return topics_detail::read_message(entry, msg, _raw.memory);
        };
    }

    static constexpr size_t MEMORY = MessageTraits<T>::memory_room(M);
    alignas(std::max_align_t) uint8_t _storage[MEMORY == 0 ? 1 : MEMORY] = {};
    RawSubscription _raw;
};

// An untyped reader of a topic group (the flight logger keeps one per group).
// It keeps the revision and time stamp of the last message taken from each
// member, by member index. Used by one thread.
struct RawGroupSubscription {
    static constexpr size_t MAX_MEMBERS = TopicsGroupBase::MAX_MEMBERS;

    RawGroupSubscription() = default;
    explicit RawGroupSubscription(TopicsGroupBase* group_, bool queued_ = false) : group(group_), queued(queued_) {}

    // The active member's next message, copied into `out`.
    bool update(Slice<uint8_t>& out) {
        return read_active(
            [&](const TopicBase::MessageEntry& entry) { return topics_detail::copy_payload(entry, out); });
    }
    // Waits for the active member's next message: without limit for a
    // negative time-out, one attempt for 0. Returns the message's time stamp,
    // 0 when nothing came.
    int64_t wait(Slice<uint8_t>& out, int64_t timeout_us = -1) {
        return wait_active(
            [&](const TopicBase::MessageEntry& entry) { return topics_detail::copy_payload(entry, out); }, timeout_us);
    }
    // The next message of member `index`, whether or not it is active, with
    // that member's own counters.
    bool update_member(size_t index, Slice<uint8_t>& out) {
        return read_member(
            index, [&](const TopicBase::MessageEntry& entry) { return topics_detail::copy_payload(entry, out); });
    }

    // The time stamp of the last message taken, 0 before the first.
    int64_t get_timestamp() const { return last_active >= 0 ? timestamps[last_active] : 0; }
    bool is_valid(const int64_t& now, int64_t timeout) const {
        const int64_t t = get_timestamp();
        return t > 0 && now - t <= timeout;
    }
    void reset() {
        for (size_t i = 0; i < MAX_MEMBERS; ++i) {
            last_revisions[i] = 0;
            timestamps[i] = 0;
        }
        last_active = -1;
    }

    template <typename Deliver>
    bool read_active(Deliver&& deliver) {
        std::lock_guard<Mutex> lock(group->mutex);
        return read_active_locked(deliver);
    }

    // The group's mutex is held from the check of `active` until the reader
    // sleeps, and the group wakes its readers under that mutex, so no
    // publication slips in between.
    template <typename Deliver>
    int64_t wait_active(Deliver&& deliver, int64_t timeout_us) {
        std::lock_guard<Mutex> lock(group->mutex);
        if (read_active_locked(deliver)) {
            return timestamps[last_active];
        }
        if (timeout_us == 0) {
            return 0;
        }
        if (timeout_us < 0 || timeout_us > topics_detail::UNLIMITED_TIMEOUT_US) {
            do {
                group->condition.wait(group->mutex);
            } while (!read_active_locked(deliver));
            return timestamps[last_active];
        }
        const topics_detail::Deadline deadline = topics_detail::deadline_after(timeout_us);
        for (;;) {
            group->condition.wait_until(group->mutex, deadline);
            if (read_active_locked(deliver)) {
                return timestamps[last_active];
            }
            if (topics_detail::deadline_reached(deadline)) {
                return 0;
            }
        }
    }

    template <typename Deliver>
    bool read_member(size_t index, Deliver&& deliver) {
        std::lock_guard<Mutex> lock(group->mutex);
        return read_member_locked(index, deliver);
    }

    // read_member for a caller that holds the group's mutex already (to read
    // several members under one hold); the member's mutex is taken second.
    template <typename Deliver>
    bool read_member_locked(size_t index, Deliver& deliver) {
        if (index >= group->topics.size) {
            return false;
        }
        TopicBase* member = group->topics[index];
        bool delivered = false;
        {
            std::lock_guard<Mutex> member_lock(member->mutex);
            const TopicBase::MessageEntry* entry =
                member->get_raw_update(last_revisions[index], timestamps[index], queued);
            delivered = entry != nullptr && deliver(*entry);
        }
        if (delivered) {
            last_active = static_cast<int32_t>(index);
        }
        return delivered;
    }

    TopicsGroupBase* group = nullptr;
    uint64_t last_revisions[MAX_MEMBERS] = {};
    int64_t timestamps[MAX_MEMBERS] = {};
    int32_t last_active = -1;
    bool queued = false;

private:
    template <typename Deliver>
    bool read_active_locked(Deliver& deliver) {
        return group->active >= 0 && read_member_locked(static_cast<size_t>(group->active), deliver);
    }
};

// A typed reader of a topic group: reads whatever the active member publishes,
// or any member by index, into the reader's own T.
template <typename T, size_t N, size_t M>
class Subscription<TopicsGroup<T, N, M>> {
public:
    explicit Subscription(TopicsGroup<T, N, M>* group, bool queued = false) : _raw(group, queued) {}
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // One non-blocking read of the active member.
    bool update(T& msg) { return _raw.read_active(deliver_into(msg)); }
    // Waits for the active member's next message: without limit for a
    // negative time-out, a single attempt for 0. Returns the taken message's
    // time stamp, 0 when nothing came (so a message stamped 0, which only a
    // replay or a caller-given stamp can produce, reads like nothing).
    int64_t wait(T& msg, int64_t timeout_us = -1) { return _raw.wait_active(deliver_into(msg), timeout_us); }
    // The next message of member `index`, with that member's own counters.
    bool update_member(size_t index, T& msg) { return _raw.read_member(index, deliver_into(msg)); }

    // Member index of the last message taken, -1 before the first.
    int32_t get_last_active() const { return _raw.last_active; }
    int64_t get_timestamp() const { return _raw.get_timestamp(); }
    uint64_t get_last_revision(size_t index) const { return _raw.last_revisions[index]; }
    bool is_valid(const int64_t& now, int64_t timeout) const { return _raw.is_valid(now, timeout); }
    void reset() { _raw.reset(); }
    TopicsGroup<T, N, M>* get_group() const { return static_cast<TopicsGroup<T, N, M>*>(_raw.group); }

private:
    auto deliver_into(T& msg) {
        return [this, &msg](const TopicBase::MessageEntry& entry) {
            return topics_detail::read_message(entry, msg, _memory);
        };
    }

    static constexpr size_t MEMORY = MessageTraits<T>::memory_room(M);
    RawGroupSubscription _raw;
    alignas(std::max_align_t) uint8_t _storage[MEMORY == 0 ? 1 : MEMORY] = {};
    Slice<uint8_t> _memory{_storage, 0, MEMORY};
};

template <typename Group>
using GroupSubscription = Subscription<Group>;

template <typename T, size_t N, size_t M>
Subscription(Topic<T, N, M>*, bool) -> Subscription<Topic<T, N, M>>;
template <typename T, size_t N, size_t M>
Subscription(Topic<T, N, M>*) -> Subscription<Topic<T, N, M>>;
template <typename T, size_t N, size_t M>
Subscription(TopicsGroup<T, N, M>*, bool) -> Subscription<TopicsGroup<T, N, M>>;
template <typename T, size_t N, size_t M>
Subscription(TopicsGroup<T, N, M>*) -> Subscription<TopicsGroup<T, N, M>>;

}  // namespace orvanta
