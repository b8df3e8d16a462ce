#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "orvanta/console/console.h"
#include "orvanta/containers/array_list.h"
#include "orvanta/containers/slice.h"
#include "orvanta/topics/topic.h"

namespace orvanta::log {

// Replays a "ULG2" flight log into topics of this process: the topics to feed
// are registered by name before open(); each data record of a registered
// topic is then published into it with the record's time, so ordinary
// subscriptions see the logged messages. Optionally the log's parameter
// values are loaded into the parameter list.
//
// The file is read with POSIX calls through one 8192-byte buffer whose
// unconsumed tail moves to the front before each refill; nothing is
// allocated after construction. Records that cannot be read safely (bodies
// shorter than their fixed part, keys running past the body, topic indices
// of 256 and above) are ignored; a record longer than the buffer is skipped
// by its length.
//
// A length is trusted only when the record it gives is whole: a data record
// of a registered topic has its message's size; any other record is followed
// by the next record (a sync byte and a kind letter, or the version bytes
// of a log appended to this one) or by the end of the file, and a topic map or format record holds text. A sync byte whose
// record is not whole starts damage, which is passed over to the next sync
// byte that starts a whole record: a damaged byte costs the records it
// touched and no more. A file that ends inside a record (its writer was
// killed, its disk filled) gives every whole record before it, and its end
// is one line that names the cut record. Each damaged stretch is one line
// (at most one a second, then a count of all of them at the end). After the
// end of the file is said, the file is closed and never read again. One
// thread.
class LogReader {
public:
    static constexpr size_t BUFFER_SIZE = 8192;
    static constexpr size_t PATH_SIZE = 64;
    static constexpr size_t MAX_TOPICS = 256;
    static constexpr size_t TOPICS_PER_INDEX = 4;

    explicit LogReader(bool read_params);
    ~LogReader();
    LogReader(const LogReader&) = delete;
    LogReader& operator=(const LogReader&) = delete;

    // A 257th topic is refused and sets the list's overflow flag.
    void add_topic(TopicBase* topic);
    // 0, positioned at the first data record (not consumed); negative on
    // failure.
    int open(const char* path);
    // Opens the file to see that it can be read as a log, and closes it:
    // only why it cannot is said. What its records hold (topics, damage)
    // is said by the read that follows, once.
    int check(const char* path);
    // Opens the file again from its start, for a second read: what the
    // reads before said (damaged stretches, the end of the file) is neither
    // said nor counted again.
    int reopen(const char* path);
    // Whether a topic map record of the file names the topic.
    bool announced(const TopicBase* topic) const;
    // Whether the records read now were read before (reopen()): what they
    // cause was said then.
    bool read_before() const { return window_offset() < _said_until; }
    // Publishes the next data record that feeds a registered topic and gives
    // its time: 0, or -1 at the end of the file or after a read error.
    int read(int64_t& timestamp);
    // The time of the next data record of a mapped topic, left unconsumed.
    int get_next_timestamp(int64_t& timestamp);
    // Goes to the next data record of a mapped topic at or after `timestamp`
    // (compared as unsigned), left unconsumed.
    int seek(const int64_t& timestamp);
    void close();

    // The damaged stretches passed over so far, and their bytes.
    uint64_t damaged_stretches() const { return _stretches; }
    uint64_t damaged_bytes() const { return _stretch_bytes; }
    // Logs found appended after the first (files joined), each read on.
    uint64_t appended_logs() const { return _appended; }

    int64_t get_first_data_time() const { return _first_data_time; }
    int64_t get_reference_utc_time() const { return _reference_utc; }
    const ArrayList<TopicBase*>& topics() const { return _topics; }

private:
    struct Record {
        uint8_t type;
        const uint8_t* body;
        uint16_t size;
    };
    // A data record's fields, when its body holds them and its index is in
    // the map.
    struct Data {
        uint16_t index;
        uint8_t instance;
        int64_t timestamp;
        ConstSlice<uint8_t> message;
    };

    // What a record header at the start of the window makes of it.
    enum class Whole {
        YES,   // a whole record, in the buffer
        LONG,  // a whole record longer than the buffer: to be skipped
        NO,    // damage
        MORE,  // the buffer must take more of the file to tell
    };

    // Opens the path, counts and lines of reads before kept.
    int open_file(const char* path);
    // The next complete record in the buffer, not consumed; false at the end
    // or on a read error.
    bool read_message(Record& record);
    void consume(const Record& record);
    // Reads more of the file behind the unconsumed bytes; false at its end
    // (`_at_end` set) or on a read error (said, and the file closed).
    bool refill();
    Whole whole_record() const;
    // Whether the record of `length` bytes at the window's start is followed
    // by another record or by the end of the file; MORE when the buffer does
    // not reach far enough.
    Whole followed_by_record(size_t length) const;
    // Up to `n` bytes of the file from `at`, from the buffer or the file.
    size_t peek(int64_t at, uint8_t* out, size_t n) const;
    // Whether `links` records follow each other from `at` (each a sync byte
    // and a kind letter; a registered topic's data record of its size ends
    // the look), or fewer up to the end of the file.
    bool records_follow(int64_t at, int links) const;
    // Whether a registered topic's data record, followed by records, starts
    // inside the `length` bytes at the window's start.
    bool record_inside(size_t length) const;
    // The text of a topic map or format record: printable, with a colon.
    bool holds_text(uint8_t type, size_t length) const;
    bool skip_long_record(size_t length);
    // The end of the file: the line for the cut record or the end, the file
    // closed.
    void finish();
    // The line for a file that ends inside the record at `offset`, of which
    // it holds `present` bytes; `length` 0: its header is not whole.
    void report_cut(size_t offset, size_t present, size_t length);
    // Passes over the window's bytes up to the next sync byte (with `one`,
    // also over a sync byte whose record is damaged), counting them in the
    // run of damaged bytes.
    void skip_to_sync(bool one = false);
    // One line for the run of damaged bytes that ended: its first byte,
    // where it starts in the file and its length.
    void report_skipped();
    int64_t window_offset() const { return _file_offset - static_cast<int64_t>(_window.len); }
    static bool data_of(const Record& record, Data& data);
    void handle_topic_map(const Record& record);
    void handle_information(const Record& record);
    void handle_parameter(const Record& record);
    // The next data record whose index has a mapped topic (and, with
    // `from`, a time not earlier), left unconsumed.
    int next_mapped(Data& data, const int64_t* from);

    const char* _name = "log_reader";
    bool _quiet = false;  // check(): no line but why the file cannot be read
    // A line of what the records hold, but for a check().
    template <typename... Args>
    void say(const char* fmt, const Args&... args) {
        if (!_quiet) {
            debug_named(_name, fmt, args...);
        }
    }
    int _fd = -1;
    // The first 64 characters of the path, for messages.
    char _path[PATH_SIZE + 1] = {};
    bool _eof = false;
    // Bytes read from the file so far: where the end of the buffer lies in it.
    int64_t _file_offset = 0;
    // The file's size when it was opened; -1 when it has none (not a
    // regular file).
    int64_t _file_size = -1;
    // The file has been read to its end; the window holds what is left.
    bool _at_end = false;
    // The run of bytes passed over that start no record.
    uint64_t _skipped = 0;
    int64_t _skip_offset = 0;
    uint8_t _skip_first = 0;
    bool _skip_at_record = false;  // the run starts at a sync byte whose record is damaged
    // The first record that runs past the end of the file, if any: the file
    // is cut inside it unless a whole record follows.
    int64_t _cut_offset = -1;
    size_t _cut_present = 0;
    size_t _cut_length = 0;
    uint64_t _stretches = 0;
    uint64_t _appended = 0;
    uint64_t _stretch_bytes = 0;
    uint64_t _stretches_said = 0;
    // Bytes an earlier read of the file went through: its damage was said.
    int64_t _said_until = 0;
    bool _end_said = false;
    LogLimiter _damage_lines;
    // The size of the data records of each topic index that feeds a
    // registered topic: its message's size, the largest of them (0: none).
    std::array<uint32_t, MAX_TOPICS> _data_size{};
    uint8_t _buffer_store[BUFFER_SIZE] = {};
    Slice<uint8_t> _buffer{_buffer_store, 0, BUFFER_SIZE};
    Slice<uint8_t> _window{_buffer_store, 0, BUFFER_SIZE};
    int64_t _first_data_time = 0;
    int64_t _reference_utc = 0;
    ArrayListAlloc<TopicBase*, MAX_TOPICS> _topics;
    std::array<SliceAlloc<TopicBase*, TOPICS_PER_INDEX>, MAX_TOPICS> _topic_map;
    bool _read_params;
};

}  // namespace orvanta::log
