/*
 * Keeps missions in files named by the FNV-1a hash of their content and hands them out item by
 * item. write_data puts chunks at their offsets in a temporary file, finish_write rereads it and
 * lets it take the mission's name only if the hash equals the id, and open_read hashes the file
 * again before get_next decodes its records. One mutex in MissionStorage guards the opening and
 * closing of both contexts, which is what keeps a mission from being read and replaced at once;
 * get_next takes it only to close the file.
 */
#include "orvanta/mission/mission_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "orvanta/containers/checksum.h"
#include "orvanta/mathlib/angles.h"
#include "orvanta/msgs/mission.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta {

namespace {

constexpr size_t RECORD_HEADER = msgcodec::HEADER_SIZE;
// Below this many unread bytes the buffer is refilled.
constexpr size_t REFILL_BELOW = MissionReadContext::BUFFER_SIZE / 2;
constexpr double DEG_PER_RAD = 57.29577951308232;

// These are the ids in the file, which start at 1, while Waypoint::Type starts at 0; parse_item
// maps one to the other case by case.
enum ItemType : uint8_t { ITEM_HOVER = 1, ITEM_PASS = 2, ITEM_LAND = 3 };
constexpr mode_t FILE_MODE = 0644;

// Whether the open file's content hashes to `id`; reads it whole through
// `buffer` and leaves the file offset at its start.
bool file_hashes_to(int fd, uint64_t id, uint8_t* buffer, size_t size, int64_t* file_size) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return false;
    }
    uint64_t hash = FNV1A_64_INIT;
    int64_t covered = 0;
    bool complete = true;
    while (covered < st.st_size) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A read of 0 bytes means the file is shorter than fstat said, and it then counts as not
        // matching. An empty file skips the loop and hashes to FNV1A_64_INIT.
        if (n <= 0) {
            complete = false;
            break;
        }
        hash = fnv1a_64_hash(buffer, static_cast<size_t>(n), hash);
        covered += n;
    }
    lseek(fd, 0, SEEK_SET);
    // The size is reported even when the hash differs, since finish() quotes it in its message.
    if (file_size != nullptr) {
        *file_size = st.st_size;
    }
    return complete && hash == id;
}

void copy_commands(const uint8_t (&from)[Waypoint::COMMANDS], uint8_t (&to)[Waypoint::COMMANDS]) {
    memcpy(to, from, Waypoint::COMMANDS);
}

template <typename Item>
void set_position(const Item& item, Waypoint& wp) {
    // The file counts in 1e-7 degrees: 450000000 is 45 degrees, or about 0.7854 rad. Altitude and
    // speed below are in thousandths, so 12500 becomes 12.5.
    wp.lat = item.lat * 1e-7 / DEG_PER_RAD;
    wp.lon = item.lon * 1e-7 / DEG_PER_RAD;
    wp.alt = static_cast<float>(item.alt) * 0.001f;
    wp.speed = static_cast<float>(item.speed) * 0.001f;
    wp.yaw = MissionReadContext::parse_yaw_int16(item.yaw);
    copy_commands(item.commands, wp.commands);
}

}  // namespace

void format_hash(uint64_t id, Slice<char>& out) {
    out.len = 0;
    char text[17];
    for (int i = 0; i < 8; ++i) {
        // Each call writes two digits and a NUL that the next call overwrites, and the last NUL
        // lands in text[16]. For 0x0123456789ABCDEF, i = 0 shifts by 56 and gives "01", i = 7
        // gives "EF".
        snprintf(text + 2 * i, 3, "%02X", static_cast<unsigned>((id >> (56 - 8 * i)) & 0xFF));
    }
    out.append(text, sizeof(text));
    if (out.len > 0) {
        --out.len;  // the NUL is there, not counted
    }
}

void format_filename(uint64_t id, Slice<char>& out) {
    char digits_storage[17];
    Slice<char> digits{digits_storage, 0, sizeof(digits_storage)};
    format_hash(id, digits);
    char path[MISSION_PATH_SIZE];
    // The text is 7 + 16 + 4 = 27 characters, so with its NUL it fits the 32 bytes and n + 1 stays
    // inside `path`.
    const int n = snprintf(path, sizeof(path), "%smisn_%s.dat", "./", digits_storage);
    out.len = 0;
    out.append(path, static_cast<size_t>(n) + 1);
    if (out.len > 0) {
        --out.len;
    }
}

// ---------------------------------------------------------------------------

MissionReadContext::MissionReadContext() : _storage{}, _buffer{_storage, 0, BUFFER_SIZE} {}

MissionReadContext::~MissionReadContext() { close_locked(); }

// The unit is 0.01 degree: 9000 gives about 1.5708. An int16 reaches past 180 degrees, hence the
// wrap. NO_YAW has to be tested first, or it would decode as 327.67 degrees.
float MissionReadContext::parse_yaw_int16(int16_t yaw) {
    if (yaw == static_cast<int16_t>(NO_YAW)) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    return wrap_pi(static_cast<float>(yaw) * 0.00017453294f);
}

int MissionReadContext::parse_item(const msgcodec::MessageInfo& item, Waypoint& wp) const {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    wp = Waypoint{};
    // An item that fails to decode leaves a NaN position instead of the valid point 0, 0. Fields
    // that a type does not set stay 0, such as the radius of a landing.
    wp.lat = wp.lon = std::numeric_limits<double>::quiet_NaN();
    wp.alt = nan;
    switch (item.id) {
        case ITEM_HOVER: {
            msgs::mission::hover hover;
            if (!msgcodec::deserialize(item, hover)) {
                return -1;
            }
            set_position(hover, wp);
            // A hover with radius 0 gets 1 metre, whereas a pass keeps its 0.
            wp.radius = hover.radius != 0 ? static_cast<float>(hover.radius) * 0.001f : 1.0f;
            wp.wait = hover.wait;
            wp.type = Waypoint::HOVER;
            return 0;
        }
        case ITEM_PASS: {
            msgs::mission::pass pass;
            if (!msgcodec::deserialize(item, pass)) {
                return -1;
            }
            set_position(pass, wp);
            wp.radius = static_cast<float>(pass.radius) * 0.001f;
            wp.type = Waypoint::PASS;
            return 0;
        }
        case ITEM_LAND: {
            msgs::mission::land land;
            if (!msgcodec::deserialize(item, land)) {
                return -1;
            }
            set_position(land, wp);
            wp.type = Waypoint::LAND;
            return 0;
        }
        default:
            debug_named(_name, "ERROR: unsupported item type: %i", static_cast<int>(item.id));
            return -1;
    }
}

// Takes no lock itself, as open_read calls it with the mutex held. The members are set only after
// the hash matched, so a failed open leaves the context closed.
int MissionReadContext::open(uint64_t id) {
    if (_fd >= 0) {
        return -1;
    }
    char path_storage[MISSION_PATH_SIZE];
    Slice<char> path{path_storage, 0, sizeof(path_storage)};
    format_filename(id, path);
    const int fd = ::open(path_storage, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    int64_t size = 0;
    // _storage can serve as scratch space here because no file is open; _buffer.len = 0 below then
    // discards what the hashing left in it.
    if (!file_hashes_to(fd, id, _storage, BUFFER_SIZE, &size)) {
        ::close(fd);
        return -1;
    }
    _fd = fd;
    _id = id;
    _file_size = size;
    _offset = 0;
    _pos = 0;
    _buffer.len = 0;
    return 0;
}

void MissionReadContext::reset() {
    if (_fd < 0) {
        return;
    }
    lseek(_fd, 0, SEEK_SET);
    _offset = 0;
    _pos = 0;
    _buffer.len = 0;
}

// The read position in the file is _offset + _pos. True promises only room for a header; get_next
// can still fail on the record behind it.
bool MissionReadContext::has_next() const {
    return _fd >= 0 && _file_size - (_offset + static_cast<int64_t>(_pos)) >= static_cast<int64_t>(RECORD_HEADER);
}

void MissionReadContext::close_locked() {
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
}

// The writer checks the read id under the storage's lock, so the file is
// closed under it too.
void MissionReadContext::close() {
    if (owner_mutex != nullptr) {
        std::lock_guard<Mutex> lock(*owner_mutex);
        close_locked();
    } else {
        close_locked();
    }
}

// `error` is a printf-style format that takes exactly one %i, the position.
int MissionReadContext::fail_at(const char* error, int64_t pos) {
    debug_named(_name, error, static_cast<int>(pos));
    close();
    return -1;
}

// Between calls the descriptor stands at _offset + _buffer.len, so a refill reads on from there. A
// record with its header has to fit in REFILL_BELOW bytes: with that many unread there is no
// refill, and a longer record could fail the length check.
int MissionReadContext::get_next(Waypoint& wp) {
    if (_fd < 0) {
        return -1;
    }
    size_t unread = _buffer.len - _pos;
    if (unread < REFILL_BELOW && _offset + static_cast<int64_t>(_buffer.len) < _file_size) {
        // With 512 bytes buffered and _pos at 300, the 212 unread bytes move to the front, _offset
        // grows by 300 and up to 300 bytes are read behind them.
        memmove(_storage, _storage + _pos, unread);
        _offset += static_cast<int64_t>(_pos);
        _pos = 0;
        _buffer.len = unread;
        ssize_t n;
        do {
            n = ::read(_fd, _storage + unread, BUFFER_SIZE - unread);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            return fail_at("ERROR: reading from file mission item at pos %i", _offset);
        }
        _buffer.len += static_cast<size_t>(n);
        unread = _buffer.len;
    }
    // The normal end of a mission, closed without a message. Leftover bytes too few for a header
    // end it the same way.
    if (unread < RECORD_HEADER) {
        close();
        return -1;
    }
    // A record is a type byte, a 32-bit payload length and the payload. `item` points into
    // _storage, so it holds only until the next refill.
    const uint8_t* record = _storage + _pos;
    const int64_t item_pos = _offset + static_cast<int64_t>(_pos);
    const uint32_t len = msgcodec::load<uint32_t>(record + 1);
    // In 64 bits: a length from the file near 2^32 must not wrap the sum.
    if (uint64_t{len} + RECORD_HEADER > unread) {
        return fail_at("ERROR: reading mission item at pos %i", item_pos);
    }
    const msgcodec::MessageInfo item{len, record[0], record + RECORD_HEADER};
    if (parse_item(item, wp) != 0) {
        return fail_at("ERROR: parsing mission item at pos %i", item_pos);
    }
    _pos += RECORD_HEADER + len;
    return 0;
}

// ---------------------------------------------------------------------------

MissionWriteContext::~MissionWriteContext() { close(); }

int MissionWriteContext::open(uint64_t id) {
    if (_active) {
        return -1;
    }
    // Set before the temporary file is made, so the mission stays open if that fails: write_data
    // returns -1 for this chunk, and the next one reaches write(), which tries again.
    _active = true;
    _id = id;
    _complete = false;
    _error = 0;
    Slice<char> path{_path, 0, sizeof(_path)};
    format_filename(id, path);
    // A file named by its id whose content already hashes to it is the whole
    // mission: a late or repeated chunk must not replace it.
    const int existing = ::open(_path, O_RDONLY | O_CLOEXEC);
    if (existing >= 0) {
        // A buffer of its own, since the read context's may be in use on another thread.
        uint8_t buffer[MissionReadContext::BUFFER_SIZE];
        _complete = file_hashes_to(existing, id, buffer, sizeof(buffer), nullptr);
        ::close(existing);
        if (_complete) {
            return 0;
        }
    }
    return make_temporary();
}

int MissionWriteContext::make_temporary() {
    if (!_file.open(_path, FILE_MODE)) {
        _error = errno;
        return -_error;
    }
    return 0;
}

// Chunks go to absolute offsets, so they may come in any order or more than once. A gap between
// them reads as zeros and is left for the hash in finish() to catch.
int MissionWriteContext::write(uint64_t offset, const ConstSlice<uint8_t>& bytes) {
    if (!_active) {
        return -1;
    }
    if (_complete) {
        return 0;
    }
    // A temporary file that could not be made at the first chunk is tried
    // again: the disk may have room by now.
    if (_file.fd() < 0 && make_temporary() != 0) {
        return -1;
    }
    // A larger offset would not survive the cast to off_t.
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        _error = EFBIG;
        return -1;
    }
    size_t done = 0;
    while (done < bytes.len) {
        const ssize_t n =
            ::pwrite(_file.fd(), bytes.data + done, bytes.len - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 sets no errno and would make the loop spin, so it is reported as EIO.
        if (n <= 0) {
            _error = n < 0 ? errno : EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

int MissionWriteContext::finish(char (&why)[WHY_SIZE]) {
    why[0] = '\0';
    if (!_active) {
        snprintf(why, sizeof(why), "nothing of it was received");
        return -1;
    }
    if (_complete) {
        close();
        return 0;
    }
    // What came is checked whole, whatever failed on the way: a chunk sent
    // again after a failed write may have mended it.
    int result = -1;
    const int fd = _file.fd() >= 0 ? ::open(_file.temporary_path(), O_RDONLY | O_CLOEXEC) : -1;
    uint8_t buffer[MissionReadContext::BUFFER_SIZE];
    int64_t size = 0;
    const bool whole = fd >= 0 && file_hashes_to(fd, _id, buffer, sizeof(buffer), &size);
    if (fd >= 0) {
        ::close(fd);
    }
    // _error only picks the message; the hash alone decides. An earlier write error is named
    // first, as the likelier cause of a mismatch.
    if (!whole && _error != 0) {
        snprintf(why, sizeof(why), "writing %s: %s", _path, strerror(_error));
    } else if (!whole) {
        snprintf(why, sizeof(why), "the %lld bytes received do not hash to its id", static_cast<long long>(size));
    } else if (!_file.commit()) {
        // errno is read here, before close() below can change it.
        snprintf(why, sizeof(why), "%s %s: %s", _file.failed_step(), _path, strerror(errno));
    } else {
        result = 0;
    }
    close();
    return result;
}

void MissionWriteContext::close() {
    _file.discard();
    _active = false;
    _complete = false;
    _error = 0;
}

// ---------------------------------------------------------------------------

MissionStorage::MissionStorage() { read.owner_mutex = &mutex; }

// There is one read context, so this returns null while any mission is being read. The pointer
// belongs to the storage and goes back through close_read.
MissionReadContext* MissionStorage::open_read(uint64_t id) {
    std::lock_guard<Mutex> lock(mutex);
    if (write.is_open() && write.get_id() == id && !write.is_complete()) {
        return nullptr;
    }
    return read.open(id) == 0 ? &read : nullptr;
}

// Takes no lock here because ctx->close() locks the same mutex through owner_mutex.
void MissionStorage::close_read(MissionReadContext* ctx) {
    if (ctx != nullptr) {
        ctx->close();
    }
}

int MissionStorage::write_data(uint64_t id, uint64_t offset, const ConstSlice<uint8_t>& bytes) {
    std::lock_guard<Mutex> lock(mutex);
    // Stamped before the checks, so refused chunks count as well.
    last_write_time = time_us();
    // Subtracting from MAX_FILE_SIZE after testing `offset` avoids a sum that could wrap. At
    // offset 1048000 there is room for 576 bytes, and 577 are refused.
    if (offset > MAX_FILE_SIZE || bytes.len > MAX_FILE_SIZE - offset) {
        return -1;
    }
    if (read.is_open() && read.get_id() == id) {
        return -1;
    }
    // Only one mission is received at a time: a chunk with another id drops what had come of the
    // previous one.
    if (!write.is_open() || write.get_id() != id) {
        write.close();
        if (write.open(id) != 0) {
            return -1;
        }
    }
    return write.write(offset, bytes);
}

int MissionStorage::finish_write(uint64_t id, char (&why)[MissionWriteContext::WHY_SIZE]) {
    std::lock_guard<Mutex> lock(mutex);
    // An id other than the one being received leaves that reception untouched.
    if (!write.is_open() || write.get_id() != id) {
        snprintf(why, sizeof(why), "nothing of it was received");
        return -1;
    }
    return write.finish(why);
}

void MissionStorage::close_write() {
    std::lock_guard<Mutex> lock(mutex);
    write.close();
}

// Hashes the whole file on each call with the mutex held, so writes and opens wait meanwhile.
bool MissionStorage::is_stored(uint64_t id) {
    std::lock_guard<Mutex> lock(mutex);
    char path_storage[MISSION_PATH_SIZE];
    Slice<char> path{path_storage, 0, sizeof(path_storage)};
    format_filename(id, path);
    const int fd = ::open(path_storage, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    uint8_t buffer[MissionReadContext::BUFFER_SIZE];
    const bool whole = file_hashes_to(fd, id, buffer, sizeof(buffer), nullptr);
    ::close(fd);
    return whole;
}

int64_t MissionStorage::get_last_write_time() {
    std::lock_guard<Mutex> lock(mutex);
    return last_write_time;
}

MissionStorage* mission_storage() {
    // Built on the first call, which C++ makes thread-safe for a local static.
    static MissionStorage storage;
    return &storage;
}

}  // namespace orvanta
