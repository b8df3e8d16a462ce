#include "orvanta/log/logger/log_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "orvanta/application/version.h"
#include "orvanta/console/console.h"
#include "orvanta/file/file.h"
#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/parameters/parameters.h"

namespace orvanta::log {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

constexpr size_t RECORD_HEADER_SIZE = 4;
// Keys of 'I' and 'P' records and texts of 'A' records.
constexpr size_t MAX_KEY = 254;
// Texts of 'F' records.
constexpr size_t MAX_FORMAT_TEXT = 1023;
// The largest 'P' record: header, key length, key, an 8-byte value.
constexpr size_t MAX_PARAMETER_RECORD = RECORD_HEADER_SIZE + 1 + 255 + 8;
// The largest header record body: an 'A' index and text, or an 'F' text.
constexpr size_t MAX_HEADER_BODY = 2 + MAX_FORMAT_TEXT;

constexpr uint8_t KIND_INFO = 'I';
constexpr uint8_t KIND_PARAMETER = 'P';
constexpr uint8_t KIND_FORMAT = 'F';
constexpr uint8_t KIND_ADD = 'A';
constexpr uint8_t KIND_DATA = 'D';

struct PerfFormat {
    const char* name;
    const char* schema;
};
// By counter type: PerfCount, PerfRate, PerfTime.
constexpr PerfFormat PERF_FORMATS[] = {
    {"perf_count", "uint64_t count;"},
    {"perf_rate", "float rate;"},
    {"perf_time", "uint32_t min;uint32_t avg;uint32_t max;float rate;"},
};

bool is_recorded_counter(const Perf& perf) { return perf.type <= Perf::TYPE_TIME; }

// Counts one on a counter that only the appending side changes (under the
// owner's lock): a plain load and store, which readers on other threads see
// whole, without the locked add that would cost as much as the record's copy.
void count_one(PerfCount& counter) { counter.count.store(counter.count.load(relaxed) + 1, relaxed); }

// The data header at the start of a record `length` bytes long.
void fill_data_header(uint8_t* p, size_t length, const int64_t& timestamp, uint8_t index, uint8_t instance) {
    p[0] = LogWriter::SYNC_BYTE;
    p[1] = KIND_DATA;
    ::msgcodec::store<uint16_t>(p + 2, static_cast<uint16_t>(length - RECORD_HEADER_SIZE));
    ::msgcodec::store<uint16_t>(p + 4, index);
    p[6] = instance;
    ::msgcodec::store<int64_t>(p + 7, timestamp);
}

// snprintf's length, held to what fits in `size` bytes without the NUL.
size_t format_length(int result, size_t size) {
    if (result < 0) {
        return 0;
    }
    return static_cast<size_t>(result) < size ? static_cast<size_t>(result) : size - 1;
}

uint32_t to_u32(int64_t value) {
    if (value < 0) {
        return 0;
    }
    return value > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(value);
}

// The message types a file can hold, each once (by name: a reader keys the
// formats by name).
struct FormatList {
    const ::msgcodec::Metadata* items[LogWriter::MAX_FORMATS];
    size_t size = 0;

    bool contains(const ::msgcodec::Metadata& meta) const {
        for (size_t i = 0; i < size; ++i) {
            if (items[i] == &meta || strcmp(items[i]->name, meta.name) == 0) {
                return true;
            }
        }
        return false;
    }
    void add(const ::msgcodec::Metadata& meta) {
        if (size < LogWriter::MAX_FORMATS && !contains(meta)) {
            items[size++] = &meta;
        }
    }
    // The types nested in `meta`, each listed before the types nested in it.
    void add_nested(const ::msgcodec::Metadata& meta) {
        for (const ::msgcodec::Metadata* const* n = meta.nested; n != nullptr && *n != nullptr; ++n) {
            if (contains(**n)) {
                continue;
            }
            add(**n);
            add_nested(**n);
        }
    }
};

}  // namespace

LogWriter::CounterName::CounterName(const char* owner, const char* suffix) : text{} {
    snprintf(text, sizeof(text), "%s%s", owner, suffix);
}

LogWriter::LogWriter(const char* name)
    : _name(name),
      _messages_name(name, "_messages"),
      _messages(_messages_name.text),
      _skipped_name(name, "_skipped"),
      _skipped(_skipped_name.text) {}

LogWriter::~LogWriter() { close(); }

void LogWriter::set_buffer(const Slice<uint8_t>& buffer) {
    _ring = Slice<uint8_t>{buffer.data, 0, buffer.data != nullptr ? buffer.capacity : 0};
    _head = 0;
    _used = 0;
}

// ---------------------------------------------------------------------------
// Opening and the header.

void LogWriter::reset_log(const char* path) {
    _first_pass = true;
    _writes_since_fsync = 0;
    _bytes_written = 0;
    _sync_failed = false;
    _head = 0;
    _used = 0;
    _in_file = 0;
    _header_len = 0;
    _from = NO_START_TIME;
    _losses = Losses{};
    _skipped_told = static_cast<uint64_t>(_skipped.count.load(relaxed));
    start_walk();
    snprintf(_path, sizeof(_path), "%s", path);
}

bool LogWriter::open(const char* path, const int64_t& utc_time, const int64_t& time) {
    if (_started) {
        close();
    }
    reset_log(path);

    // A new log takes its name only once its header is written and synced,
    // so that a crash or a kill at any moment leaves either no log or one
    // that reads, never an empty file. A path that exists already (a device)
    // is written in place, as before.
    const bool in_place = access(path, F_OK) == 0;
    filesystem::ReplacementFile fresh;
    if (in_place) {
        _fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    } else {
        _fd = fresh.open(path, 0644) ? fresh.fd() : -1;
    }
    if (_fd < 0) {
        const int error = errno;
        // The logger tries again about once a second.
        debug_named_limited(_open_errors, time_us(), _name, "can't open log file %s: %s", path, strerror(error));
        return false;
    }
    bool written = write_header(utc_time, time);
    if (!in_place) {
        while (written && _used > 0) {
            written = flush() > 0;
        }
        written = written && fresh.commit_keeping_open();
        _fd = written ? fresh.release() : -1;
    }
    if (!written) {
        debug_named_limited(_header_errors, time_us(), _name, "ERROR: log header not written, log file closed: %s",
                            static_cast<const char*>(_path));
        if (in_place) {
            ::close(_fd);
        }
        _fd = -1;
        _head = 0;
        _used = 0;
        _in_file = 0;
        return false;
    }
    _started = true;
    debug_named(_name, "started, log file: %s", _path);
    return true;
}

bool LogWriter::start(const int64_t& utc_time, const int64_t& time, int64_t from) {
    if (_started) {
        close();
    }
    reset_log("");
    // Without a file the header goes into the ring as it is: it must fit.
    if (!write_header(utc_time, time)) {
        debug_named_limited(_header_errors, time_us(), _name,
                            "ERROR: log header larger than the log buffer (%zu bytes): no log", _ring.capacity);
        _head = 0;
        _used = 0;
        return false;
    }
    _header_len = _used;
    _from = from;
    _started = true;
    return true;
}

int LogWriter::create_file(const char* path, int& error) {
    error = 0;
    const bool in_place = access(path, F_OK) == 0;
    filesystem::ReplacementFile fresh;
    int fd = -1;
    if (in_place) {
        fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    } else {
        fd = fresh.open(path, 0644) ? fresh.fd() : -1;
    }
    if (fd < 0) {
        error = errno;
        debug_named_limited(_open_errors, time_us(), _name, "can't open log file %s: %s", path, strerror(error));
        return -1;
    }
    // The header is the ring's first bytes, which no pass overwrites while
    // they wait for the file.
    const uint8_t* data = _ring.data;
    size_t left = _header_len;
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    bool written = left == 0;
    if (written && !in_place) {
        written = fresh.commit_keeping_open();
        if (written) {
            fd = fresh.release();
        } else {
            error = errno;
        }
    }
    if (!written) {
        debug_named_limited(_header_errors, time_us(), _name, "ERROR: log header not written, log file closed: %s (%s)",
                            path, strerror(error));
        if (in_place) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

void LogWriter::adopt_file(int fd, const char* path) {
    _fd = fd;
    snprintf(_path, sizeof(_path), "%s", path);
    _bytes_written = static_cast<int64_t>(_header_len);
    _writes_since_fsync = 0;
    mark_written(_header_len);
    _header_len = 0;
    debug_named(_name, "started, log file: %s", _path);
}

bool LogWriter::write_header(const int64_t& utc_time, const int64_t& time) {
    if (!write_blocking(ConstSlice<uint8_t>{reinterpret_cast<const uint8_t*>(VERSION_STR), 4}) || !write_info()) {
        return false;
    }
    if (utc_time != 0) {
        const int64_t time_ref = utc_time - time;
        if (!write_info_record<int64_t>("time_ref_utc", "int64_t", &time_ref, -1)) {
            return false;
        }
    }
    return write_parameters() && write_structs() && write_topics();
}

bool LogWriter::write_info() {
    const struct {
        const char* name;
        const char* value;
    } kInfo[] = {
        {"sys_name", version::SYSTEM_NAME},
        {"sys_config", version::SYSTEM_CONFIG},
        {"ver_hw", version::HARDWARE},
        {"ver_sw", version::SOFTWARE},
    };
    for (const auto& info : kInfo) {
        if (!write_info_record<char>(info.name, "char", info.value, static_cast<int>(strlen(info.value)))) {
            return false;
        }
    }
    return true;
}

template <typename T>
bool LogWriter::write_info_record(const char* name, const char* type, const T* value, int count) {
    uint8_t body[1 + MAX_KEY + 256];
    char* key = reinterpret_cast<char*>(body + 1);
    const int n = count < 0 ? snprintf(key, MAX_KEY + 1, "%s %s", type, name)
                            : snprintf(key, MAX_KEY + 1, "%s[%i] %s", type, count, name);
    const size_t key_len = format_length(n, MAX_KEY + 1);
    const size_t value_len = sizeof(T) * static_cast<size_t>(count < 0 ? 1 : count);
    if (value_len > sizeof(body) - 1 - key_len) {
        return false;
    }
    body[0] = static_cast<uint8_t>(key_len);
    uint8_t* p = body + 1 + key_len;
    if constexpr (sizeof(T) == 1) {
        memcpy(p, value, value_len);
    } else {
        for (size_t i = 0; i < value_len / sizeof(T); ++i) {
            ::msgcodec::store(p + i * sizeof(T), value[i]);
        }
    }
    return write_header_record(KIND_INFO, body, 1 + key_len + value_len);
}

bool LogWriter::write_parameters() {
    static const char* const kTypeNames[] = {"int32_t", "float", "double"};
    ParameterList* list = parameter_list();
    std::lock_guard<Mutex> lock(list->mutex);
    for (ParameterBase* parameter : list->parameters) {
        if (parameter->type > PARAM_TYPE_DOUBLE) {
            continue;
        }
        uint8_t body[MAX_PARAMETER_RECORD];
        char key[MAX_PARAMETER_RECORD];
        const int n = snprintf(key, sizeof(key), "%s %s", kTypeNames[parameter->type], parameter->name);
        const size_t value_len = parameter->type == PARAM_TYPE_DOUBLE ? 8 : 4;
        if (n < 0 || n > 255 || RECORD_HEADER_SIZE + 1 + static_cast<size_t>(n) + value_len > MAX_PARAMETER_RECORD) {
            continue;
        }
        body[0] = static_cast<uint8_t>(n);
        memcpy(body + 1, key, static_cast<size_t>(n));
        if (parameter->get_value(body + 1 + n, value_len) != value_len) {
            continue;
        }
        if (!write_header_record(KIND_PARAMETER, body, 1 + static_cast<size_t>(n) + value_len)) {
            return false;
        }
    }
    return true;
}

bool LogWriter::write_structs() {
    FormatList formats;
    for (const RawSubscription& sub : _topics) {
        formats.add_nested(*sub.topic->get_metadata());
    }
    for (const RawGroupSubscription& sub : _groups) {
        formats.add_nested(*sub.group->get_metadata());
    }
    for (const RawSubscription& sub : _topics) {
        formats.add(*sub.topic->get_metadata());
    }
    for (const RawGroupSubscription& sub : _groups) {
        formats.add(*sub.group->get_metadata());
    }

    char text[MAX_FORMAT_TEXT + 1];
    for (size_t i = 0; i < formats.size; ++i) {
        const int n = snprintf(text, sizeof(text), "%s:%s", formats.items[i]->name, formats.items[i]->schema);
        if (!write_header_record(KIND_FORMAT, reinterpret_cast<const uint8_t*>(text),
                                 format_length(n, sizeof(text)))) {
            return false;
        }
    }
    // The counter types are not message types of the catalogue, so they
    // take no place in the list of 256.
    for (const PerfFormat& perf : PERF_FORMATS) {
        const int n = snprintf(text, sizeof(text), "%s:%s", perf.name, perf.schema);
        if (!write_header_record(KIND_FORMAT, reinterpret_cast<const uint8_t*>(text),
                                 format_length(n, sizeof(text)))) {
            return false;
        }
    }
    return true;
}

bool LogWriter::write_topics() {
    uint8_t body[2 + MAX_KEY + 1];
    char* text = reinterpret_cast<char*>(body + 2);
    uint8_t index = 0;
    auto announce = [&](int n) {
        ::msgcodec::store<uint16_t>(body, index);
        ++index;
        return write_header_record(KIND_ADD, body, 2 + format_length(n, MAX_KEY + 1));
    };
    for (const RawSubscription& sub : _topics) {
        if (!announce(snprintf(text, MAX_KEY + 1, "%s:%s", sub.topic->get_name(), sub.topic->get_metadata()->name))) {
            return false;
        }
    }
    for (const RawGroupSubscription& sub : _groups) {
        if (!announce(snprintf(text, MAX_KEY + 1, "%s:%s", sub.group->get_name(), sub.group->get_metadata()->name))) {
            return false;
        }
    }
    std::lock_guard<Mutex> lock(perf_list_mutex());
    _perf_announced = 0;
    for (const Perf* perf : perf_list()) {
        if (!is_recorded_counter(*perf)) {
            continue;
        }
        if (!announce(snprintf(text, MAX_KEY + 1, "PERF_%s:%s", perf->name, PERF_FORMATS[perf->type].name))) {
            return false;
        }
        ++_perf_announced;
    }
    return true;
}

bool LogWriter::write_header_record(uint8_t kind, const uint8_t* body, size_t len) {
    uint8_t record[RECORD_HEADER_SIZE + MAX_HEADER_BODY];
    if (len > MAX_HEADER_BODY) {
        return false;
    }
    record[0] = SYNC_BYTE;
    record[1] = kind;
    ::msgcodec::store<uint16_t>(record + 2, static_cast<uint16_t>(len));
    memcpy(record + RECORD_HEADER_SIZE, body, len);
    return write_blocking(ConstSlice<uint8_t>{record, RECORD_HEADER_SIZE + len});
}

// ---------------------------------------------------------------------------
// Passes.

namespace {

// The revision before the message `topic` held at `from`: the newest one
// published then or before (the oldest kept when all are later).
uint64_t revision_before(const TopicBase& topic, int64_t from) {
    const uint64_t newest = topic.revision;
    const uint64_t oldest = newest > topic.queue_len ? newest - topic.queue_len + 1 : 1;
    uint64_t r = newest;
    while (r > oldest && topic.entries[(r - 1) % topic.queue_len].timestamp > from) {
        --r;
    }
    return r > 0 ? r - 1 : 0;
}

}  // namespace

bool LogWriter::write_update(const int64_t& time, bool perf) {
    const bool first = _first_pass;
    uint8_t index = 0;
    // Counted once at the end of the pass rather than per record.
    uint64_t messages = 0;
    bool full = false;

    for (size_t i = 0; i < _topics.size && !full; ++i, ++index) {
        RawSubscription& sub = _topics[i];
        // A queued topic is never reset: what it published between two logs
        // goes into the next one, as far as the topic still holds it.
        const bool queued = sub.queued;
        if (first && !queued) {
            sub.reset();
        }
        // Messages of a queued topic are events: each keeps its own time.
        full = !record_topic(*sub.topic, sub.last_revision, sub.timestamp, queued, _topic_secrets[i],
                             first && !queued ? &time : nullptr, index, MAIN_INSTANCE, messages);
    }

    for (size_t g = 0; g < _groups.size && !full; ++g, ++index) {
        RawGroupSubscription& sub = _groups[g];
        // A first pass takes the newest message of each member; later passes
        // every message a member still holds, in order.
        if (first) {
            sub.reset();
        }
        TopicsGroupBase& group = *sub.group;
        // One hold of the group's mutex for all its members, each member's
        // own mutex held only for its copies: `active` is the selection at
        // the moment of each copy.
        std::lock_guard<Mutex> group_lock(group.mutex);
        for (size_t j = 0; j < group.topics.size && j < RawGroupSubscription::MAX_MEMBERS && !full; ++j) {
            TopicBase& member = *group.topics[j];
            const uint8_t id = static_cast<uint8_t>(member.get_id() & 0x7F);
            const uint8_t instance = group.active == static_cast<int32_t>(j) ? id | MAIN_INSTANCE : id;
            // A member that keeps its samples is recorded from the one it
            // held when the log started, each with its own time, however
            // late this first pass comes.
            const bool keeps = member.queue_len > 1;
            const bool from_start = first && keeps && _from != NO_START_TIME;
            if (from_start) {
                std::lock_guard<Mutex> lock(member.mutex);
                sub.last_revisions[j] = revision_before(member, _from);
            }
            full = !record_topic(member, sub.last_revisions[j], sub.timestamps[j], keeps && (!first || from_start),
                                 _group_secrets[g], first && !from_start ? &time : nullptr, index, instance, messages);
        }
    }

    _messages.count.store(_messages.count.load(relaxed) + messages, relaxed);
    _cut_short = full;
    if (full) {
        // The rest of the topics, groups and counters are visited by the next
        // pass, which stays a first pass when this one was.
        return messages > 0;
    }
    if (first) {
        _first_pass = false;
        // What topics published between two logs is no gap in this one.
        _losses.messages = 0;
        _losses.longest_us = 0;
        _losses.topic = nullptr;
        if (_from != NO_START_TIME) {
            _losses.late_start_us = time - _from;
        }
    }
    bool appended = messages > 0;
    if (perf) {
        appended = write_perf_records(time, index) || appended;
    }
    return appended;
}

bool LogWriter::record_topic(TopicBase& topic, uint64_t& last_revision, int64_t& last_stamp, bool queued,
                             const ::msgcodec::Metadata* secrets, const int64_t* pass_time, uint8_t index,
                             uint8_t instance, uint64_t& messages) {
    // One hold of the topic's mutex for what the pass takes of it.
    std::lock_guard<Mutex> lock(topic.mutex);
    // Further behind than the topic keeps: messages this reader never saw.
    if (last_revision != 0 && topic.revision - last_revision > (queued ? topic.queue_len : 1)) [[unlikely]] {
        note_loss(topic, last_revision, last_stamp, queued);
    }
    for (;;) {
        const int64_t stamp_before = last_stamp;
        const TopicBase::MessageEntry* entry = topic.get_raw_update(last_revision, last_stamp, queued);
        if (entry == nullptr) {
            break;
        }
        const Offer offer =
            append_message(*entry, secrets, pass_time != nullptr ? *pass_time : entry->timestamp, index, instance);
        if (offer == Offer::NO_ROOM) {
            if (_hold_when_full) {
                // Left in the topic for the pass that finds room: the reader
                // stands just before it, past what it missed before.
                last_revision -= 1;
                last_stamp = stamp_before;
            } else {
                skip_record(DATA_HEADER_SIZE + entry->size);
            }
            return false;
        }
        messages += offer == Offer::RECORDED ? 1 : 0;
        if (!queued) {
            break;
        }
    }
    return true;
}

void LogWriter::note_loss(const TopicBase& topic, uint64_t last_revision, int64_t last_stamp, bool queued) {
    // The first message the reader takes now: the newest, or the oldest kept.
    const uint64_t taken = queued ? topic.revision - topic.queue_len + 1 : topic.revision;
    _losses.messages += taken - last_revision - 1;
    const int64_t stretch = topic.entries[(taken - 1) % topic.queue_len].timestamp - last_stamp;
    if (stretch > _losses.longest_us) {
        _losses.longest_us = stretch;
        _losses.topic = topic.get_name();
    }
}

LogWriter::Offer LogWriter::append_message(const TopicBase::MessageEntry& entry, const ::msgcodec::Metadata* secrets,
                                           const int64_t& timestamp, uint8_t index, uint8_t instance) {
    if (entry.size > MAX_MESSAGE_SIZE) {
        return Offer::TOO_LONG;
    }
    const size_t length = DATA_HEADER_SIZE + entry.size;
    if (length > _ring.capacity - _used) {
        return Offer::NO_ROOM;
    }
    // Assembled in its place in the ring, unless it would cross the ring's
    // end: the record buffer takes it then. The free bytes are the appending
    // side's alone, and the draining side sees them only once the used count
    // covers them.
    uint8_t* record = length <= _ring.capacity - _head ? _ring.data + _head : _record;
    // The header first: after it the compiler no longer holds the length's
    // bound of 1009 bytes, from which it would make the copy an inline loop
    // slower than the library's for the lengths of messages.
    fill_data_header(record, length, timestamp, index, instance);
    memcpy(record + DATA_HEADER_SIZE, entry.data, entry.size);
    if (secrets != nullptr) {
        ::msgcodec::zero_secrets(*secrets, record + DATA_HEADER_SIZE, entry.size);
    }
    if (record == _record) {
        (void)write(ConstSlice<uint8_t>{_record, length});
    } else {
        _head += length;
        if (_head == _ring.capacity) {
            _head = 0;
        }
        _used += length;
    }
    return Offer::RECORDED;
}

bool LogWriter::write_perf_records(const int64_t& time, uint8_t& index) {
    bool appended = false;
    uint8_t* msg = _record + DATA_HEADER_SIZE;
    std::lock_guard<Mutex> lock(perf_list_mutex());
    size_t counters = 0;
    for (Perf* perf : perf_list()) {
        if (!is_recorded_counter(*perf)) {
            continue;
        }
        if (counters++ == _perf_announced) {
            break;
        }
        size_t len = 0;
        if (perf->type == Perf::TYPE_COUNT) {
            const auto* count = static_cast<PerfCount*>(perf);
            ::msgcodec::store<uint64_t>(msg, static_cast<uint64_t>(count->count.load(relaxed)));
            len = 8;
        } else if (perf->type == Perf::TYPE_RATE) {
            auto* rate = static_cast<PerfRate*>(perf);
            rate->format_result(time_us());
            ::msgcodec::store<float>(msg, rate->rate.load(relaxed));
            len = 4;
        } else {
            auto* timing = static_cast<PerfTime*>(perf);
            timing->format_result(time_us());
            ::msgcodec::store<uint32_t>(msg, to_u32(timing->result_min.load(relaxed)));
            ::msgcodec::store<uint32_t>(msg + 4, to_u32(timing->result_avg.load(relaxed)));
            ::msgcodec::store<uint32_t>(msg + 8, to_u32(timing->result_max.load(relaxed)));
            ::msgcodec::store<float>(msg + 12, timing->result_rate.load(relaxed));
            len = 16;
        }
        if (!append_data(len, time, index, MAIN_INSTANCE)) {
            return appended;
        }
        appended = true;
        ++index;
    }
    return appended;
}

void LogWriter::skip_record(size_t length) {
    // The file is slower than the passes: the record is lost, counted and
    // said, at most once a second.
    count_one(_skipped);
    debug_named_limited(_skip_lines, time_us(), _name,
                        "WARNING: ring full, a record of %zu bytes skipped (%lld in all)", length,
                        static_cast<long long>(_skipped.count.load(std::memory_order_relaxed)));
}

bool LogWriter::append_data(size_t len, const int64_t& timestamp, uint8_t index, uint8_t instance) {
    Slice<uint8_t> record{_record, DATA_HEADER_SIZE + len, RECORD_SIZE};
    if (!write_data_message(record, timestamp, index, instance)) {
        skip_record(record.len);
        return false;
    }
    count_one(_messages);
    return true;
}

bool LogWriter::write_data_message(Slice<uint8_t>& record, const int64_t& timestamp, uint8_t index,
                                   uint8_t instance) {
    if (record.len < DATA_HEADER_SIZE || record.len - RECORD_HEADER_SIZE > UINT16_MAX) {
        return false;
    }
    fill_data_header(record.data, record.len, timestamp, index, instance);
    return write(record.as_const());
}

// ---------------------------------------------------------------------------
// The ring buffer.

bool LogWriter::write(const ConstSlice<uint8_t>& bytes) {
    const size_t size = _ring.capacity;
    if (bytes.len > size - _used) {
        return false;
    }
    const size_t first = bytes.len < size - _head ? bytes.len : size - _head;
    if (first != 0) {
        memcpy(_ring.data + _head, bytes.data, first);
    }
    if (bytes.len > first) {
        memcpy(_ring.data, bytes.data + first, bytes.len - first);
    }
    // head + len stays below twice the size, so one subtraction wraps it.
    _head += bytes.len;
    if (_head >= size) {
        _head -= size;
    }
    _used += bytes.len;
    return true;
}

bool LogWriter::write_blocking(const ConstSlice<uint8_t>& bytes) {
    if (_fd < 0) {
        // No file to make room in: the bytes fit or are dropped.
        return write(bytes);
    }
    int failures = 0;
    while (_ring.capacity - _used < bytes.len) {
        if (_used == 0) {
            return false;
        }
        ConstSlice<uint8_t> chunk;
        bool wrapped = false;
        get_buffer(chunk, wrapped);
        const long written = do_flush(chunk);
        if (written > 0) {
            mark_written(static_cast<size_t>(written));
            failures = 0;
            continue;
        }
        // The failed writes have said why; the caller says what is lost.
        if (++failures >= HEADER_WRITE_ATTEMPTS) {
            return false;
        }
        sleep_us(_retry_pause_us);
    }
    return write(bytes);
}

void LogWriter::get_buffer(ConstSlice<uint8_t>& chunk, bool& wrapped) const {
    const size_t unwritten = _used - _in_file;
    if (unwritten <= _head) {
        chunk = ConstSlice<uint8_t>{_ring.data + (_head - unwritten), unwritten};
        wrapped = false;
    } else {
        const size_t start = _head + _ring.capacity - unwritten;
        chunk = ConstSlice<uint8_t>{_ring.data + start, _ring.capacity - start};
        wrapped = true;
    }
}

void LogWriter::start_walk() {
    _walk_header_len = RECORD_HEADER_SIZE;
    _walk_body_left = sizeof(VERSION_STR) - 1;
}

void LogWriter::mark_written(size_t bytes) {
    const size_t unwritten = _used - _in_file;
    size_t left = std::min(bytes, unwritten);
    if (left == 0) {
        return;
    }
    if (left == unwritten) {
        // Everything appended is in the file, and appends are whole records:
        // the file ends at a record's end.
        _used = 0;
        _in_file = 0;
        _walk_header_len = 0;
        _walk_body_left = 0;
        return;
    }
    // Part of it: the records it completes leave the ring, found by their
    // headers (a record, even its header, may be cut by the ring's end).
    const size_t size = _ring.capacity;
    size_t at = _head + size - unwritten;
    if (at >= size) {
        at -= size;
    }
    while (left > 0) {
        size_t take = 0;
        if (_walk_header_len == 0 && left >= RECORD_HEADER_SIZE && at + RECORD_HEADER_SIZE <= size) {
            take = RECORD_HEADER_SIZE;
            _walk_header_len = RECORD_HEADER_SIZE;
            _walk_body_left = ::msgcodec::load<uint16_t>(_ring.data + at + 2);
        } else if (_walk_header_len < RECORD_HEADER_SIZE) {
            take = 1;
            _walk_header[_walk_header_len++] = _ring.data[at];
            if (_walk_header_len == RECORD_HEADER_SIZE) {
                _walk_body_left = ::msgcodec::load<uint16_t>(_walk_header + 2);
            }
        } else {
            take = std::min(left, _walk_body_left);
            _walk_body_left -= take;
        }
        at += take;
        if (at >= size) {
            at -= size;
        }
        left -= take;
        _in_file += take;
        if (_walk_header_len == RECORD_HEADER_SIZE && _walk_body_left == 0) {
            // The file holds the whole record: it leaves the ring.
            _used -= _in_file;
            _in_file = 0;
            _walk_header_len = 0;
        }
    }
}

void LogWriter::cut_to_whole_records() {
    if (_in_file == 0) {
        return;
    }
    const int64_t whole = _bytes_written - static_cast<int64_t>(_in_file);
    // Shortening a file needs no space. Should it fail all the same, the
    // next write goes on with the rest of the record, as if nothing had
    // been cut.
    if (ftruncate(_fd, static_cast<off_t>(whole)) != 0 || lseek(_fd, static_cast<off_t>(whole), SEEK_SET) < 0) {
        return;
    }
    _bytes_written = whole;
    _in_file = 0;
    if (whole == 0) {
        start_walk();
    } else {
        _walk_header_len = 0;
        _walk_body_left = 0;
    }
}

size_t LogWriter::count_held_records() const {
    if (_used == 0) {
        return 0;
    }
    const size_t size = _ring.capacity;
    size_t at = _head + size - _used;
    if (at >= size) {
        at -= size;
    }
    size_t left = _used;
    // Unwritten bytes at the file's start begin with the magic, no record.
    if (_bytes_written == static_cast<int64_t>(_in_file)) {
        const size_t magic = std::min(left, sizeof(VERSION_STR) - 1);
        at = (at + magic) % size;
        left -= magic;
    }
    size_t records = 0;
    while (left >= RECORD_HEADER_SIZE) {
        // A header, like its record, may be cut by the ring's end.
        uint8_t header[RECORD_HEADER_SIZE];
        for (size_t i = 0; i < RECORD_HEADER_SIZE; ++i) {
            header[i] = _ring.data[(at + i) % size];
        }
        const size_t length = std::min(left, RECORD_HEADER_SIZE + ::msgcodec::load<uint16_t>(header + 2));
        at = (at + length) % size;
        left -= length;
        ++records;
    }
    return records;
}

// ---------------------------------------------------------------------------
// The file.

long LogWriter::do_flush(const ConstSlice<uint8_t>& chunk) {
    if (chunk.len == 0 || chunk.len > static_cast<size_t>(SSIZE_MAX)) {
        debug_named(_name, "ERROR: writing log file, invalid buffer size: %li", static_cast<long>(chunk.len));
        return -1;
    }
    ssize_t written;
    _write_time.begin();
    do {
        written = ::write(_fd, chunk.data, chunk.len);
    } while (written < 0 && errno == EINTR);
    const int error = errno;
    _write_time.end();
    if (written < 0) {
        cut_to_whole_records();
        // The owner retries the write: the line is not repeated each time.
        debug_named_limited(_write_errors, time_us(), _name,
                            "ERROR writing log file %s: %s (it ends at its last whole record, %" PRId64 " bytes)",
                            static_cast<const char*>(_path), strerror(error), _bytes_written);
        return -error;
    }
    _bytes_written += written;
    if (++_writes_since_fsync >= FSYNC_INTERVAL) {
        _writes_since_fsync = 0;
        // The bytes are in the file already; a failed sync must not make the
        // caller write them a second time, so it only marks the log.
        if (fsync(_fd) != 0) {
            report_file_error(_sync_errors, "syncing", errno);
            _sync_failed = true;
        }
    }
    return written;
}

void LogWriter::report_file_error(LogLimiter& limiter, const char* step, int error) {
    debug_named_limited(limiter, time_us(), _name, "ERROR %s log file %s: %s", step, static_cast<const char*>(_path),
                        strerror(error));
}

long LogWriter::flush() {
    ConstSlice<uint8_t> chunk;
    bool wrapped = false;
    get_buffer(chunk, wrapped);
    if (chunk.len == 0) {
        return 0;
    }
    const long written = do_flush(chunk);
    if (written > 0) {
        mark_written(static_cast<size_t>(written));
    }
    return written;
}

bool LogWriter::close() {
    if (_fd < 0) {
        if (!_started) {
            return true;
        }
        // A log that never had its file: everything it recorded is lost.
        debug_named(_name, "ERROR: log not written, no file could be had for it (records lost: %zu, %zu bytes)",
                    count_held_records(), _used);
        _started = false;
        _head = 0;
        _used = 0;
        _in_file = 0;
        _header_len = 0;
        return false;
    }
    bool ok = true;
    long written = 0;
    while (_used > 0 && (written = flush()) > 0) {
    }
    if (_used > 0) {
        // The file takes no more: what the ring still holds is lost with
        // the close. Said here in full, once, since the failed writes'
        // lines are held back while they repeat.
        const int error = written < 0 ? static_cast<int>(-written) : 0;
        debug_named(_name,
                    "ERROR closing log file %s: %s (records lost: %zu, %zu bytes; it ends at its last whole "
                    "record, %" PRId64 " bytes)",
                    static_cast<const char*>(_path), error != 0 ? strerror(error) : "nothing written",
                    count_held_records(), _used, _bytes_written);
        ok = false;
    }
    if (fsync(_fd) != 0) {
        report_file_error(_sync_errors, "syncing", errno);
        ok = false;
    }
    ok = ok && !_sync_failed;
    if (::close(_fd) != 0) {
        report_file_error(_close_errors, "closing", errno);
        ok = false;
    }
    _fd = -1;
    _started = false;
    _head = 0;
    _used = 0;
    _in_file = 0;
    debug_named(_name, "stopped, bytes written: %" PRId64 " (%s)", _bytes_written, _path);
    return ok;
}

LogWriter::Losses LogWriter::take_losses() {
    Losses out = _losses;
    _losses = Losses{};
    const uint64_t skipped = static_cast<uint64_t>(_skipped.count.load(relaxed));
    out.skipped = skipped - _skipped_told;
    _skipped_told = skipped;
    return out;
}

// ---------------------------------------------------------------------------
// Subscriptions.

namespace {

// The type of a recorded topic or group when it has secret fields to zero.
const ::msgcodec::Metadata* with_secrets(const ::msgcodec::Metadata* meta) {
    return meta->secrets != nullptr ? meta : nullptr;
}

}  // namespace

void LogWriter::add_topic(TopicBase& topic) {
    if (_topics.push_back(RawSubscription(&topic, topic.queue_len > 1))) {
        _topic_secrets[_topics.size - 1] = with_secrets(topic.get_metadata());
    }
}

void LogWriter::add_topics_group(TopicsGroupBase& group) {
    if (_groups.push_back(RawGroupSubscription(&group, false))) {
        _group_secrets[_groups.size - 1] = with_secrets(group.get_metadata());
    }
}

void LogWriter::add_all_topics() {
    std::lock_guard<Mutex> lock(topics_registry_mutex());
    for (TopicBase* topic : *topics_list()) {
        add_topic(*topic);
    }
    for (TopicsGroupBase* group : *topics_groups_list()) {
        add_topics_group(*group);
    }
}

}  // namespace orvanta::log
