#include "orvanta/cloud_tools/flight_log/log_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "orvanta/console/console.h"
#include "orvanta/file/file.h"
#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::log {
namespace {

using msgcodec::load;

constexpr uint8_t kSync = 0x3E;
constexpr size_t kHeader = 4;
constexpr size_t kDataFixed = 11;  // index, instance, timestamp
constexpr char kTimeRefKey[] = "int64_t time_ref_utc";
constexpr size_t kNameSize = 64;
constexpr char kVersion[] = "ULG2";
constexpr size_t kVersionSize = sizeof(kVersion) - 1;
// A window of a whole header holds an appended log's version bytes.
static_assert(kVersionSize == kHeader);

}  // namespace

LogReader::LogReader(bool read_params) : _read_params(read_params) {}

LogReader::~LogReader() { close(); }

void LogReader::add_topic(TopicBase* topic) { _topics.push_back(topic); }

void LogReader::close() {
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
}

bool LogReader::refill() {
    if (_window.len != 0 && _window.data != _buffer.data) {
        memmove(_buffer.data, _window.data, _window.len);
    }
    _buffer.len = _window.len;
    _window.data = _buffer.data;
    if (_fd < 0 || _at_end) {
        return false;
    }
    ssize_t n = -1;
    do {
        n = ::read(_fd, _buffer.data + _buffer.len, _buffer.capacity - _buffer.len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        const int error = errno;
        report_skipped();
        debug_named(_name, "ERROR: reading file: %s: %s", static_cast<const char*>(_path), strerror(error));
        close();
        _window.len = 0;
        return false;
    }
    if (n == 0) {
        _at_end = true;
        return false;
    }
    _file_offset += n;
    _buffer.len += static_cast<size_t>(n);
    _window.len = _buffer.len;
    return true;
}

void LogReader::finish() {
    // Bytes at the end that no record starts with are damage too, unless
    // they are what is left of a cut record.
    skip_to_sync();
    if (_window.len != 0 && _cut_offset < 0) {
        const bool header = _window.len >= kHeader;
        _cut_offset = window_offset();
        _cut_present = _window.len;
        _cut_length = header ? kHeader + load<uint16_t>(_window.data + 2) : 0;
    }
    if (_cut_offset >= 0 && _skipped != 0 && _skip_offset >= _cut_offset) {
        // The rest of the cut record, not damage.
        _skipped = 0;
    }
    report_skipped();
    if (_end_said) {
        // Said by the read before.
        _window.len = 0;
        _eof = true;
        close();
        return;
    }
    _end_said = true;
    if (_stretches > _stretches_said) {
        say("%llu damaged stretches in all, %llu bytes skipped: %s",
                    static_cast<unsigned long long>(_stretches), static_cast<unsigned long long>(_stretch_bytes),
                    static_cast<const char*>(_path));
    }
    if (_cut_offset >= 0) {
        // A log whose writer was killed, or whose disk filled, may end inside
        // its last record: the records before it were all read.
        report_cut(static_cast<size_t>(_cut_offset), _cut_present, _cut_length);
    } else {
        say("end of file: %s", static_cast<const char*>(_path));
    }
    _window.len = 0;
    _eof = true;
    close();
}

void LogReader::report_cut(size_t offset, size_t present, size_t length) {
    if (length == 0) {
        say("end of file inside the record at offset %zu (%zu of its %zu header bytes): %s", offset,
                    present, kHeader, static_cast<const char*>(_path));
    } else {
        say("end of file inside the record at offset %zu (%zu of its %zu bytes): %s", offset, present,
                    length, static_cast<const char*>(_path));
    }
}

// A record no buffer holds is read past in pieces, so the rest of the log
// stays readable.
bool LogReader::skip_long_record(size_t length) {
    say("skipping a record of %u bytes: longer than the read buffer", static_cast<unsigned>(length));
    size_t left = length - _window.len;
    _window.len = 0;
    _buffer.len = 0;
    _window.data = _buffer.data;
    while (left > 0) {
        const ssize_t n = _fd < 0 ? -1 : ::read(_fd, _buffer.data, std::min(left, _buffer.capacity));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Whole when it was judged: the file changed meanwhile.
            return refill();
        }
        _file_offset += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

void LogReader::skip_to_sync(bool one) {
    if (_window.len == 0 || (_window.data[0] == kSync && !one)) {
        return;
    }
    if (_skipped == 0) {
        _skip_offset = window_offset();
        _skip_first = _window.data[0];
        _skip_at_record = one;
    }
    const size_t from = one ? 1 : 0;
    const void* sync = memchr(_window.data + from, kSync, _window.len - from);
    const size_t n =
        sync == nullptr ? _window.len : static_cast<size_t>(static_cast<const uint8_t*>(sync) - _window.data);
    _skipped += n;
    _window.data += n;
    _window.len -= n;
}

void LogReader::report_skipped() {
    if (_skipped == 0) {
        return;
    }
    if (_skip_offset < _said_until) {
        // Said, and counted, by the read before.
        _skipped = 0;
        return;
    }
    _stretches++;
    _stretch_bytes += _skipped;
    uint64_t held_back = 0;
    if (_damage_lines.allow(time_us(), held_back)) {
        _stretches_said++;
        if (_skip_at_record) {
            say("damaged record at offset %lld (no whole record of its length), %llu bytes skipped: %s",
                        static_cast<long long>(_skip_offset), static_cast<unsigned long long>(_skipped),
                        static_cast<const char*>(_path));
        } else {
            say("wrong sync byte: 0x%02X at offset %lld, %llu bytes skipped: %s",
                        static_cast<unsigned>(_skip_first), static_cast<long long>(_skip_offset),
                        static_cast<unsigned long long>(_skipped), static_cast<const char*>(_path));
        }
    }
    _skipped = 0;
}

bool LogReader::holds_text(uint8_t type, size_t length) const {
    // "TOPIC:message" of names, or "message:schema" whose schema ends its
    // last field with a semicolon.
    const auto name_char = [](uint8_t c) { return std::isalnum(c) != 0 || c == '_'; };
    const size_t from = type == 'A' ? kHeader + 2 : kHeader;
    if (length < from + 3) {
        return false;
    }
    size_t colons = 0;
    for (size_t i = from; i < length; ++i) {
        const uint8_t c = _window.data[i];
        if (c == ':') {
            colons++;
        } else if (type == 'A' ? !name_char(c) : (c < 0x20 || c > 0x7E)) {
            return false;
        }
    }
    const uint8_t first = _window.data[from];
    const uint8_t last = _window.data[length - 1];
    return colons >= 1 && (type == 'F' || colons == 1) && name_char(first) && (name_char(last) || last == ';');
}

size_t LogReader::peek(int64_t at, uint8_t* out, size_t n) const {
    // The buffer holds the file's bytes from the window's start to the end of
    // what was read.
    const int64_t from = window_offset();
    if (at >= from && at + static_cast<int64_t>(n) <= _file_offset) {
        memcpy(out, _window.data + (at - from), n);
        return n;
    }
    if (_fd < 0) {
        return 0;
    }
    return pread_full(_fd, out, n, static_cast<uint64_t>(at));
}

bool LogReader::records_follow(int64_t at, int links) const {
    for (int i = 0; i < links; ++i) {
        if (at == _file_size) {
            return true;
        }
        uint8_t h[kHeader + 2];
        size_t got = peek(at, h, sizeof(h));
        if (got > kVersionSize && memcmp(h, kVersion, kVersionSize) == 0 && h[kVersionSize] == kSync) {
            // A log appended to this one (files joined): its first record.
            at += static_cast<int64_t>(kVersionSize);
            got = peek(at, h, sizeof(h));
        }
        if (got == 0 || h[0] != kSync) {
            return false;
        }
        if (got < kHeader) {
            return true;  // the file is cut inside this header
        }
        if (h[1] < 'A' || h[1] > 'Z') {
            return false;
        }
        const size_t length = kHeader + load<uint16_t>(h + 2);
        if (h[1] == 'D' && got >= kHeader + 2) {
            const uint16_t index = load<uint16_t>(h + kHeader);
            if (index < MAX_TOPICS && _data_size[index] != 0 && length == kHeader + kDataFixed + _data_size[index]) {
                return true;  // a record of a registered topic, of its size
            }
        }
        at += static_cast<int64_t>(length);
        if (at > _file_size) {
            return true;  // the file is cut inside it
        }
    }
    return true;
}

bool LogReader::record_inside(size_t length) const {
    for (size_t i = 1; i < length; ++i) {
        if (_window.data[i] != kSync) {
            continue;
        }
        // Its header may reach past this record.
        uint8_t h[kHeader + 2];
        if (peek(window_offset() + static_cast<int64_t>(i), h, sizeof(h)) != sizeof(h) || h[1] != 'D') {
            continue;
        }
        const uint16_t index = load<uint16_t>(h + kHeader);
        const size_t inner = kHeader + load<uint16_t>(h + 2);
        if (index < MAX_TOPICS && _data_size[index] != 0 && inner == kHeader + kDataFixed + _data_size[index] &&
            records_follow(window_offset() + static_cast<int64_t>(i + inner), 2)) {
            return true;
        }
    }
    return false;
}

LogReader::Whole LogReader::followed_by_record(size_t length) const {
    if (_file_size >= 0) {
        // A regular file: what follows is looked up in it, two records deep
        // (three inside damage), so that no stray sync byte passes for a
        // record's end.
        const int64_t end = window_offset() + static_cast<int64_t>(length);
        if (end > _file_size || !records_follow(end, _skipped > 0 ? 3 : 2)) {
            return Whole::NO;
        }
        if (_window.len >= length) {
            return Whole::YES;
        }
        return length > _buffer.capacity ? Whole::LONG : Whole::MORE;
    }
    const auto starts_record = [](const uint8_t* b, size_t n) {
        // A sync byte and a kind letter; one byte left: its sync byte.
        return n == 0 || (b[0] == kSync && (n == 1 || (b[1] >= 'A' && b[1] <= 'Z')));
    };
    if (_window.len >= length + 2 || (_at_end && _window.len >= length)) {
        const uint8_t* next = _window.data + length;
        const size_t left = _window.len - length;
        // A log appended to this one (files joined) starts with its version
        // bytes and a record; the buffer may end inside them.
        const size_t seen = std::min(left, kVersionSize + 1);
        if (seen > 0 && memcmp(next, kVersion, std::min(seen, kVersionSize)) == 0) {
            if (seen == kVersionSize + 1 && next[kVersionSize] == kSync) {
                return Whole::YES;
            }
            if (seen <= kVersionSize && !_at_end && length + kVersionSize + 1 <= _buffer.capacity) {
                return Whole::MORE;
            }
        }
        return starts_record(next, std::min<size_t>(2, left)) ? Whole::YES : Whole::NO;
    }
    if (_at_end) {
        return Whole::NO;  // runs past the end of the file
    }
    if (length + 2 <= _buffer.capacity) {
        return Whole::MORE;
    }
    return Whole::LONG;  // cannot be told in a stream: taken as it says
}

LogReader::Whole LogReader::whole_record() const {
    const uint8_t type = _window.data[1];
    const size_t length = kHeader + load<uint16_t>(_window.data + 2);
    // Inside damage only the kinds a log holds start a record.
    if (_skipped > 0 && std::strchr("IPFAD", type) == nullptr) {
        return Whole::NO;
    }
    if (type == 'D') {
        // A data record of a registered topic has its message's size.
        if (_window.len < kHeader + 2) {
            return _at_end ? Whole::NO : Whole::MORE;
        }
        const uint16_t index = load<uint16_t>(_window.data + kHeader);
        if (index < MAX_TOPICS && _data_size[index] != 0 && length == kHeader + kDataFixed + _data_size[index]) {
            if (_window.len < length) {
                return _at_end ? Whole::NO : Whole::MORE;
            }
            // Whole, unless it is the start of a record cut short (a chunk
            // of the file moved, a block overwritten) whose length runs into
            // a record that starts inside it; what follows it may be damage.
            if (_file_size < 0 || records_follow(window_offset() + static_cast<int64_t>(length), 2)) {
                return Whole::YES;
            }
            return record_inside(length) ? Whole::NO : Whole::YES;
        }
    }
    const Whole followed = followed_by_record(length);
    if (_skipped > 0 && (followed == Whole::LONG || (followed == Whole::YES && record_inside(length)))) {
        // Inside damage, a stray sync byte's length may end, by chance, where
        // a record starts: what it spans must hold no sample record, and a
        // length no buffer holds, which cannot be looked through, is damage.
        return Whole::NO;
    }
    if (followed != Whole::NO) {
        return followed;
    }
    // A topic map or format record is whole when its text is, whatever
    // follows it (damage, or a record of any kind).
    if ((type == 'A' || type == 'F') && _window.len >= length && holds_text(type, length)) {
        return Whole::YES;
    }
    return Whole::NO;
}

bool LogReader::read_message(Record& record) {
    for (;;) {
        while (_window.len >= kHeader) {
            if (_window.data[0] != kSync) {
                // A log appended to this one (files joined) starts with its
                // own version bytes: no damage, its records are read on.
                // Its first sync byte may lie past the buffer's end.
                if (_skipped == 0 && memcmp(_window.data, kVersion, kVersionSize) == 0) {
                    if (_window.len == kVersionSize && !_at_end) {
                        break;
                    }
                    if (_window.len > kVersionSize && _window.data[kVersionSize] == kSync) {
                        if (window_offset() >= _said_until) {
                            _appended++;
                        }
                        _window.data += kVersionSize;
                        _window.len -= kVersionSize;
                        continue;
                    }
                }
                // A damaged stretch is one line, however long: where it
                // starts and how much of it was passed over.
                skip_to_sync();
                continue;
            }
            const Whole whole = whole_record();
            if (whole == Whole::MORE) {
                break;
            }
            const size_t length = kHeader + load<uint16_t>(_window.data + 2);
            if (whole == Whole::NO) {
                const int64_t at = window_offset();
                const bool past_end = (_at_end && _window.len < length) ||
                                      (_file_size >= 0 && at + static_cast<int64_t>(length) > _file_size);
                if (past_end && _cut_offset < 0) {
                    // Cut there, unless a whole record follows.
                    report_skipped();
                    _cut_offset = at;
                    _cut_present = _at_end ? _window.len : static_cast<size_t>(_file_size - at);
                    _cut_length = length;
                }
                skip_to_sync(true);
                continue;
            }
            if (_cut_offset >= 0) {
                // A whole record after it: that record was damage, not cut.
                _cut_offset = -1;
            }
            report_skipped();
            if (whole == Whole::LONG) {
                if (!skip_long_record(length)) {
                    return false;
                }
                continue;
            }
            record = Record{_window.data[1], _window.data + kHeader, static_cast<uint16_t>(length - kHeader)};
            return true;
        }
        if (!refill()) {
            if (_at_end && _fd >= 0) {
                if (_window.len >= kHeader) {
                    continue;  // what is left, judged at the end of the file
                }
                finish();
            }
            return false;
        }
    }
}

void LogReader::consume(const Record& record) {
    const size_t length = kHeader + record.size;
    _window.data += length;
    _window.len -= length;
}

bool LogReader::data_of(const Record& record, Data& data) {
    if (record.type != 'D' || record.size < kDataFixed) {
        return false;
    }
    data.index = load<uint16_t>(record.body);
    data.instance = record.body[2];
    data.timestamp = load<int64_t>(record.body + 3);
    data.message = ConstSlice<uint8_t>{record.body + kDataFixed, record.size - kDataFixed};
    return data.index < MAX_TOPICS;
}

void LogReader::handle_topic_map(const Record& record) {
    if (record.size < 2) {
        return;
    }
    const uint16_t index = load<uint16_t>(record.body);
    const char* text = reinterpret_cast<const char*>(record.body + 2);
    const size_t text_len = record.size - 2u;
    const void* colon = memchr(text, ':', text_len);
    if (colon == nullptr || index >= MAX_TOPICS) {
        return;
    }
    const size_t name_len = static_cast<size_t>(static_cast<const char*>(colon) - text);
    if (name_len >= kNameSize) {
        return;
    }
    char name[kNameSize];
    memcpy(name, text, name_len);
    name[name_len] = '\0';
    for (TopicBase* topic : _topics) {
        if (strcmp(topic->get_name(), name) != 0) {
            continue;
        }
        _topic_map[index].push_back(topic);
        _data_size[index] = std::max(_data_size[index], static_cast<uint32_t>(topic->msg_size));
        if (_said_until > 0) {
            continue;  // said by the read before
        }
        if (topic->get_id() < 0) {
            say("topic map %i -> %s", static_cast<int>(index), static_cast<const char*>(name));
        } else {
            say("topic map %i -> %s[%i]", static_cast<int>(index), static_cast<const char*>(name),
                        static_cast<int>(topic->get_id()));
        }
    }
}

void LogReader::handle_information(const Record& record) {
    if (record.size < 1) {
        return;
    }
    const size_t k = record.body[0];
    if (1 + k > record.size) {
        return;
    }
    // The key matches when it equals the first k characters of the known
    // key (with its terminating zero, 21 at most).
    const size_t compared = std::min(k, sizeof(kTimeRefKey));
    if (memcmp(record.body + 1, kTimeRefKey, std::min(compared, sizeof(kTimeRefKey) - 1)) != 0 ||
        (compared == sizeof(kTimeRefKey) && record.body[1 + sizeof(kTimeRefKey) - 1] != '\0')) {
        return;
    }
    if (record.size - 1 - k < sizeof(int64_t)) {
        return;
    }
    _reference_utc = load<int64_t>(record.body + 1 + k);
}

void LogReader::handle_parameter(const Record& record) {
    if (!_read_params || record.size < 1) {
        return;
    }
    const size_t k = record.body[0];
    if (1 + k > record.size) {
        return;
    }
    const char* key = reinterpret_cast<const char*>(record.body + 1);
    const void* blank = memchr(key, ' ', k);
    if (blank == nullptr) {
        return;
    }
    const char* name_start = static_cast<const char*>(blank) + 1;
    const size_t name_len = k - static_cast<size_t>(name_start - key);
    if (name_len >= kNameSize) {
        return;
    }
    char name[kNameSize];
    memcpy(name, name_start, name_len);
    name[name_len] = '\0';
    ParameterList* list = parameter_list();
    ParameterBase* parameter = list->find(name);
    if (parameter == nullptr) {
        return;
    }
    const size_t value_len = record.size - 1 - k;
    if (value_len != parameter_value_width(parameter->type)) {
        say("Failed to set parameter: %s", static_cast<const char*>(name));
        return;
    }
    if (!parameter->set_value(record.body + 1 + k, value_len)) {
        return;
    }
    parameter->changed = true;
    char text[16] = {};
    parameter->format_value(text, sizeof(text));
    debug_named(list->name, "set: %s = %s", parameter->name, static_cast<const char*>(text));
}

int LogReader::reopen(const char* path) {
    _said_until = std::max(_said_until, _file_offset);
    return open_file(path);
}

bool LogReader::announced(const TopicBase* topic) const {
    for (const auto& entry : _topic_map) {
        for (const TopicBase* t : entry) {
            if (t == topic) {
                return true;
            }
        }
    }
    return false;
}

int LogReader::check(const char* path) {
    _quiet = true;
    const int opened = open(path);
    close();
    _quiet = false;
    return opened;
}

int LogReader::open(const char* path) {
    _said_until = 0;
    _end_said = false;
    _stretches = 0;
    _appended = 0;
    _stretch_bytes = 0;
    _stretches_said = 0;
    return open_file(path);
}

int LogReader::open_file(const char* path) {
    close();
    _eof = false;
    _at_end = false;
    _skipped = 0;
    _cut_offset = -1;
    _data_size.fill(0);
    _buffer.len = 0;
    _window = Slice<uint8_t>{_buffer.data, 0, _buffer.capacity};
    _first_data_time = 0;
    _reference_utc = 0;
    // A reader may be opened again: no topic of an earlier file stays mapped.
    for (auto& entry : _topic_map) {
        entry.len = 0;
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        debug_named(_name, "ERROR: opening file: %s: %s", path, strerror(errno));
        return -1;
    }
    _fd = fd;
    struct stat st {};
    _file_size = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
    strncpy(_path, path, PATH_SIZE);
    _path[PATH_SIZE] = '\0';

    char version[4];
    size_t got = 0;
    int error = 0;
    while (got < sizeof(version)) {
        const ssize_t n = ::read(_fd, version + got, sizeof(version) - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            break;
        }
        got += static_cast<size_t>(n);
    }
    if (got < sizeof(version)) {
        debug_named(_name, "ERROR: can't read version: %s: %s", path,
                    error != 0 ? strerror(error) : "shorter than its 4 bytes");
        close();
        return -1;
    }
    _file_offset = static_cast<int64_t>(got);
    if (memcmp(version, kVersion, kVersionSize) != 0) {
        debug_named(_name, "ERROR: invalid version: %s: no flight log (\"ULG2\" at its start)", path);
        close();
        return -1;
    }

    Record record;
    while (read_message(record)) {
        Data data;
        if (data_of(record, data)) {
            _first_data_time = data.timestamp;
            return 0;
        }
        if (record.type == 'A') {
            handle_topic_map(record);
        } else if (record.type == 'I') {
            handle_information(record);
        } else if (record.type == 'P') {
            handle_parameter(record);
        }
        consume(record);
    }
    return _eof ? 0 : -1;
}

int LogReader::read(int64_t& timestamp) {
    Record record;
    while (read_message(record)) {
        consume(record);
        Data data;
        if (!data_of(record, data)) {
            continue;
        }
        for (TopicBase* topic : _topic_map[data.index]) {
            const int32_t id = topic->get_id();
            const bool main = (data.instance & 0x80) != 0;
            if (!((id == -1 && main) || id == (data.instance & 0x7F))) {
                continue;
            }
            {
                std::lock_guard<Mutex> lock(topic->mutex);
                topic->put_raw_update(data.message, data.timestamp);
            }
            topic->condition.notify_all();
            topic->notify_listeners();
            timestamp = data.timestamp;
            return 0;
        }
    }
    return -1;
}

int LogReader::next_mapped(Data& data, const int64_t* from) {
    Record record;
    while (read_message(record)) {
        if (data_of(record, data) && _topic_map[data.index].len != 0 &&
            (from == nullptr || static_cast<uint64_t>(data.timestamp) >= static_cast<uint64_t>(*from))) {
            return 0;
        }
        consume(record);
    }
    return -1;
}

int LogReader::get_next_timestamp(int64_t& timestamp) {
    Data data;
    if (next_mapped(data, nullptr) != 0) {
        return -1;
    }
    timestamp = data.timestamp;
    return 0;
}

int LogReader::seek(const int64_t& timestamp) {
    Data data;
    return next_mapped(data, &timestamp);
}

}  // namespace orvanta::log
