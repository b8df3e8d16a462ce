#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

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
// by its length. A file that ends inside a record (its writer was killed,
// its disk filled) gives every whole record before it, and its end is one
// line that names the cut record. Damaged bytes between records are passed
// over to the next sync byte, with one line per damaged stretch. One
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
    // Publishes the next data record that feeds a registered topic and gives
    // its time: 0, or -1 at the end of the file or after a read error.
    int read(int64_t& timestamp);
    // The time of the next data record of a mapped topic, left unconsumed.
    int get_next_timestamp(int64_t& timestamp);
    // Goes to the next data record of a mapped topic at or after `timestamp`
    // (compared as unsigned), left unconsumed.
    int seek(const int64_t& timestamp);
    void close();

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

    // The next complete record in the buffer, not consumed; false at the end
    // or on a read error.
    bool read_message(Record& record);
    void consume(const Record& record);
    bool refill();
    bool skip_long_record(size_t length);
    // The line for a file that ends inside the record at `offset`, of which
    // it holds `present` bytes; `length` 0: its header is not whole.
    void report_cut(size_t offset, size_t present, size_t length);
    // Passes over the window's bytes up to the next sync byte, counting them
    // in the run of damaged bytes.
    void skip_to_sync();
    // One line for the run of damaged bytes that ended: its first byte,
    // where it starts in the file and its length.
    void report_skipped();
    static bool data_of(const Record& record, Data& data);
    void handle_topic_map(const Record& record);
    void handle_information(const Record& record);
    void handle_parameter(const Record& record);
    // The next data record whose index has a mapped topic (and, with
    // `from`, a time not earlier), left unconsumed.
    int next_mapped(Data& data, const int64_t* from);

    const char* _name = "log_reader";
    int _fd = -1;
    // The first 64 characters of the path, for messages.
    char _path[PATH_SIZE + 1] = {};
    bool _eof = false;
    // Bytes read from the file so far: where the end of the buffer lies in it.
    int64_t _file_offset = 0;
    // The run of bytes passed over that start no record.
    uint64_t _skipped = 0;
    int64_t _skip_offset = 0;
    uint8_t _skip_first = 0;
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
