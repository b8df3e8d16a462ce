#pragma once

#include <cstddef>
#include <cstdint>

#include "orvanta/console/console.h"
#include "orvanta/containers/array_list.h"
#include "orvanta/containers/slice.h"
#include "orvanta/perf/perf.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/topics/topic.h"

namespace orvanta::log {

// The first four bytes of every flight log file.
inline constexpr char VERSION_STR[] = "ULG2";

// Writes one flight log file at a time: the header (information, parameters,
// message formats, topic announcements) when the file is opened, then on
// every pass a data record for each topic, group member and, when asked,
// performance counter with something new.
//
// Records are appended to a ring buffer that the owner gives; the owner drains
// it to the file from another thread (get_buffer, do_flush, mark_written) so
// that a pass never waits for the disk. The writer takes no lock of its own:
// the owner holds one lock around appending (write_update, write) and around
// get_buffer and mark_written. Only the appending side moves `head` and only
// the draining side lowers the used count, so the chunk being written to the
// file is never overwritten meanwhile.
//
// A record leaves the ring only once the file holds all of it. A write that
// fails (a full disk, a file-size limit) after part of a record reached the
// file cuts the file back to its last whole record; the record stays in the
// ring and is written whole by a later write that succeeds. A log that
// cannot grow therefore always reads to its end.
class LogWriter {
public:
    static constexpr size_t RECORD_SIZE = 1024;
    // sync, kind, size, topic index, instance byte, time stamp.
    static constexpr size_t DATA_HEADER_SIZE = 15;
    // A message longer than this is never recorded.
    static constexpr size_t MAX_MESSAGE_SIZE = RECORD_SIZE - DATA_HEADER_SIZE;
    static constexpr size_t PATH_SIZE = 64;
    static constexpr size_t MAX_TOPICS = 64;
    static constexpr size_t MAX_GROUPS = 32;
    static constexpr size_t MAX_FORMATS = 256;
    // The file is synced after every this many writes.
    static constexpr int FSYNC_INTERVAL = 10;
    // While the header is written, a write that keeps failing is given up
    // after this many attempts, this far apart.
    static constexpr int HEADER_WRITE_ATTEMPTS = 10;
    static constexpr long HEADER_RETRY_PAUSE_US = 100000;
    // A failure that repeats (a disk that stays full, a file that cannot be
    // opened) prints its line once and then at most once in this period,
    // with the count of those not printed.
    static constexpr int64_t ERROR_LINE_PERIOD_US = 10000000;

    // A log opened without a start time records a member that keeps its
    // samples from its newest on.
    static constexpr int64_t NO_START_TIME = INT64_MIN;

    static constexpr uint8_t SYNC_BYTE = 0x3E;
    static constexpr uint8_t MAIN_INSTANCE = 0x80;

    // `name` prefixes the printed lines and names the counters
    // ("<name>_messages", "<name>_skipped"); it is not copied.
    explicit LogWriter(const char* name);
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // The ring buffer: `buffer.capacity` bytes at `buffer.data`. Set before
    // the first open, never while a file is open.
    void set_buffer(const Slice<uint8_t>& buffer);

    // Opens (creates, truncates) the file and appends its header; `utc_time`
    // and `time` are the UTC and monotonic times of the start (UTC 0: none).
    // False when the file cannot be opened or its header cannot be written;
    // no file is open then.
    bool open(const char* path, const int64_t& utc_time, const int64_t& time);

    // A log in two steps, so that it records from its start however long its
    // file takes (a directory to clean up, a disk that syncs slowly or is
    // full). start() puts the header into the ring alone, and passes may run
    // at once; create_file() and adopt_file() give it its file later. `from`
    // is the time the log starts at: a group member that keeps its samples
    // is recorded from the one it held then on. False when the header does
    // not fit the ring (nothing is started then).
    bool start(const int64_t& utc_time, const int64_t& time, int64_t from);
    // True from start() until close().
    bool is_started() const { return _started; }
    // Writes the header of the log started to a new file that takes `path`'s
    // name only once the header is in it and synced (a path that exists is
    // written in place). Runs without the owner's lock, beside passes: it
    // reads only the header's bytes, which stay in the ring until
    // adopt_file(). The descriptor, or -1 with `error` set; the failure's
    // line is printed (repeats held back).
    int create_file(const char* path, int& error);
    // Under the owner's lock: the file of create_file() becomes the log's
    // and its header leaves the ring.
    void adopt_file(int fd, const char* path);
    // Writes what is left in the ring buffer, syncs and closes the file and
    // prints the byte count. False when something could not be written or
    // the file did not close cleanly; true when no log was open. Records
    // the file refused are lost with the close: a line names the file, how
    // many records and bytes, and the reason, and the file keeps its last
    // whole record. A log started that never had its file loses all it
    // held, which a line says.
    bool close();
    bool is_open() const { return _fd >= 0; }

    // One pass over the subscriptions; true when a record was appended.
    bool write_update(const int64_t& time, bool perf);
    // The last pass ended at a full ring, before every topic was visited.
    bool pass_cut_short() const { return _cut_short; }
    // A message the ring has no room for is left in its topic (taken by a
    // later pass, as far as the topic still holds it) instead of being
    // counted as skipped and lost: for an owner that waits for room.
    void set_hold_when_full(bool hold) { _hold_when_full = hold; }
    size_t get_capacity() const { return _ring.capacity; }

    // The oldest bytes not yet in the file that lie contiguously in the
    // ring; `wrapped` when they run to the end of the storage (more follow at
    // its start, or the chunk ends exactly there).
    void get_buffer(ConstSlice<uint8_t>& chunk, bool& wrapped) const;
    // One write call of `chunk` to the file: the bytes written, or a negative
    // error. The used count is the caller's to lower (mark_written). A failed
    // write cuts the file back to its last whole record.
    long do_flush(const ConstSlice<uint8_t>& chunk);
    // get_buffer, do_flush and mark_written in one; 0 when nothing is left.
    long flush();
    // Notes bytes of the chunk from get_buffer that reached the file; the
    // records they complete leave the ring (the used count falls by them).
    void mark_written(size_t bytes);

    // Appends whole or not at all.
    bool write(const ConstSlice<uint8_t>& bytes);
    // Appends, first writing the oldest chunks to the file until the bytes
    // fit. False when they were dropped: larger than the ring, or the file
    // kept refusing writes.
    bool write_blocking(const ConstSlice<uint8_t>& bytes);
    // Fills the data header at the start of `record` (whose len covers the
    // header and the message) and appends it as write does.
    bool write_data_message(Slice<uint8_t>& record, const int64_t& timestamp, uint8_t index, uint8_t instance);

    // A full list sets its overflow flag and the topic is not recorded. A
    // topic that keeps more than its last message (status texts, commands)
    // is recorded whole: every message once, in order, each with its own
    // time stamp; what it published while no log was open goes into the
    // next log, as far as the topic still holds it.
    void add_topic(TopicBase& topic);
    // A group member that keeps more than one message has every one
    // recorded after a log's first pass.
    void add_topics_group(TopicsGroupBase& group);
    // Every registered topic and group, in registration order.
    void add_all_topics();

    // The pause between failed header writes; tests shorten it.
    void set_retry_pause(long pause_us) { _retry_pause_us = pause_us; }

    // What the log lost since the last call, and clears it: messages that
    // topics published but no pass took (a logger held off longer than a
    // topic keeps its messages), with the longest stretch of a topic that
    // lost messages, and records dropped for a full ring. The owner tells
    // the gaps; the pass only counts them.
    // The first pass of a log started with a start time also says how long
    // after it it came: a topic that keeps only its newest message lost what
    // it published meanwhile.
    struct Losses {
        uint64_t messages = 0;
        int64_t longest_us = 0;
        const char* topic = nullptr;
        uint64_t skipped = 0;
        int64_t late_start_us = 0;
    };
    Losses take_losses();

    const char* get_name() const { return _name; }
    const char* get_path() const { return _path; }
    int64_t get_bytes_written() const { return _bytes_written; }
    // Bytes in the ring that are not yet whole records in the file.
    size_t get_used() const { return _used; }
    const ArrayList<RawSubscription>& get_topics() const { return _topics; }
    const ArrayList<RawGroupSubscription>& get_groups() const { return _groups; }
    const PerfCount& get_skipped() const { return _skipped; }

private:
    struct CounterName {
        CounterName(const char* owner, const char* suffix);
        char text[32];
    };

    // Empties the ring and sets up a new log's first pass.
    void reset_log(const char* path);
    bool write_header(const int64_t& utc_time, const int64_t& time);
    bool write_info();
    template <typename T>
    bool write_info_record(const char* name, const char* type, const T* value, int count);
    bool write_parameters();
    bool write_structs();
    bool write_topics();
    bool write_header_record(uint8_t kind, const uint8_t* body, size_t len);

    // Appends what `topic` holds for this pass, under its mutex: its newest
    // message not yet taken or, `queued`, every one not yet taken, in
    // order; each stamped with `pass_time` when given, else with its own
    // time, and counted in `messages`. False when the ring had no room.
    // Messages the reader missed count as the log's losses.
    bool record_topic(TopicBase& topic, uint64_t& last_revision, int64_t& last_stamp, bool queued,
                      const ::msgcodec::Metadata* secrets, const int64_t* pass_time, uint8_t index, uint8_t instance,
                      uint64_t& messages);
    // Notes the messages of `topic` that the reader at `last_revision` (its
    // last taken at `last_stamp`) missed; under the topic's mutex, before
    // the reader takes the next.
    [[gnu::cold]] void note_loss(const TopicBase& topic, uint64_t last_revision, int64_t last_stamp, bool queued);
    // What became of a message offered to the log.
    enum class Offer { RECORDED, TOO_LONG, NO_ROOM };
    // Appends a data record of a topic's message (the caller holds the
    // topic's mutex) with its secrets zeroed (`secrets`: its type when it
    // has any); without room nothing is appended (the caller counts it as
    // skipped or leaves it in its topic).
    Offer append_message(const TopicBase::MessageEntry& entry, const ::msgcodec::Metadata* secrets,
                         const int64_t& timestamp, uint8_t index, uint8_t instance);
    // Appends the data record assembled in _record with `len` message bytes;
    // counts it as a message or, when the ring is full, as skipped.
    bool append_data(size_t len, const int64_t& timestamp, uint8_t index, uint8_t instance);
    bool write_perf_records(const int64_t& time, uint8_t& index);
    // After a failed write: the file loses the start of a record whose end
    // never reached it, and that record is written again from its start.
    void cut_to_whole_records();
    // The records in the ring that the file does not hold whole.
    size_t count_held_records() const;
    // The walk of the written bytes starts at the magic, as if it were the
    // body of a record.
    void start_walk();
    // "ERROR <step> log file <path>: <reason>", held back by `limiter` when
    // it repeats (a device that cannot sync fails every time).
    void report_file_error(LogLimiter& limiter, const char* step, int error);
    // Counts a record the ring had no room for, in `_skipped` and a line.
    void skip_record(size_t length);

    const char* _name;
    int _fd = -1;
    char _path[PATH_SIZE + 1] = {};
    uint8_t _record[RECORD_SIZE] = {};
    Slice<uint8_t> _ring;
    size_t _head = 0;
    size_t _used = 0;
    PerfTime _write_time{"log_write"};
    int64_t _bytes_written = 0;
    // The first bytes of the ring's used ones that are in the file already:
    // the start of a record whose end is not. The walk over the written
    // bytes: the header of that record as far as it was written, and how
    // much of its body is still to come.
    size_t _in_file = 0;
    uint8_t _walk_header[4] = {};
    size_t _walk_header_len = 0;
    size_t _walk_body_left = 0;
    LogLimiter _open_errors{ERROR_LINE_PERIOD_US};
    LogLimiter _write_errors{ERROR_LINE_PERIOD_US};
    LogLimiter _header_errors{ERROR_LINE_PERIOD_US};
    LogLimiter _sync_errors{ERROR_LINE_PERIOD_US};
    LogLimiter _close_errors{ERROR_LINE_PERIOD_US};
    LogLimiter _skip_lines;
    int _writes_since_fsync = 0;
    bool _sync_failed = false;
    ArrayListAlloc<RawSubscription, MAX_TOPICS> _topics;
    ArrayListAlloc<RawGroupSubscription, MAX_GROUPS> _groups;
    // By subscription: the type when it has secret fields, else null, so
    // that a pass looks at the types only of the records that have them.
    const ::msgcodec::Metadata* _topic_secrets[MAX_TOPICS] = {};
    const ::msgcodec::Metadata* _group_secrets[MAX_GROUPS] = {};
    CounterName _messages_name;
    PerfCount _messages;
    CounterName _skipped_name;
    PerfCount _skipped;
    bool _first_pass = false;
    bool _cut_short = false;
    bool _hold_when_full = false;
    // A log started, with or without its file; the header's length at the
    // ring's start until the file takes it; the time the log starts at.
    bool _started = false;
    size_t _header_len = 0;
    int64_t _from = 0;
    Losses _losses;
    uint64_t _skipped_told = 0;
    // Counters announced in the header; a counter created later has no
    // index and is not recorded.
    size_t _perf_announced = 0;
    long _retry_pause_us = HEADER_RETRY_PAUSE_US;
};

}  // namespace orvanta::log
