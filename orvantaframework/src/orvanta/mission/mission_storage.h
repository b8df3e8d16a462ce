#pragma once

#include <cstddef>
#include <cstdint>

#include "orvanta/console/console.h"
#include "orvanta/containers/slice.h"
#include "orvanta/file/file.h"
#include "orvanta/msgcodec/msgcodec.h"

namespace orvanta {

// One mission item in flight form.
struct Waypoint {
    enum Type : uint8_t { HOVER = 0, PASS = 1, LAND = 2 };
    static constexpr size_t COMMANDS = 5;

    double lat;    // radians
    double lon;    // radians
    float alt;     // metres
    float speed;   // m/s
    float yaw;     // radians in [-pi, pi]; NaN: the vehicle chooses its heading
    float radius;  // metres
    uint8_t commands[COMMANDS];
    int64_t wait;  // microseconds, hovers only
    uint8_t type;
};

// "./misn_<16 upper-case hex digits of the id>.dat" names the mission whose
// content hashes (FNV-1a 64) to the id.
inline constexpr size_t MISSION_PATH_SIZE = 32;
// The 16 digits of `id`, most significant byte first; `out` needs room for 17.
void format_hash(uint64_t id, Slice<char>& out);
// The file's path; `out` needs room for MISSION_PATH_SIZE.
void format_filename(uint64_t id, Slice<char>& out);

// Reads the items of one mission file through a 512-byte buffer, after
// checking that the file's content hashes to its id. Only the mission
// executor uses an open context.
class MissionReadContext {
public:
    static constexpr size_t BUFFER_SIZE = 512;
    static constexpr uint16_t NO_YAW = 0x7fff;

    MissionReadContext();
    ~MissionReadContext();
    MissionReadContext(const MissionReadContext&) = delete;
    MissionReadContext& operator=(const MissionReadContext&) = delete;

    // 0 when the file of `id` exists and hashes to `id`; else negative.
    int open(uint64_t id);
    // 0 and the next item, or -1 at the end of the file or on an error;
    // either way the file is then closed.
    int get_next(Waypoint& wp);
    // Whether another record header lies in the file after the read position.
    bool has_next() const;
    // Back to the start of the file.
    void reset();
    void close();
    bool is_open() const { return _fd >= 0; }
    uint64_t get_id() const { return _id; }

    // One record already in memory, by the rules of get_next.
    int parse_item(const msgcodec::MessageInfo& item, Waypoint& wp) const;
    static float parse_yaw_int16(int16_t yaw);

    // The lock under which the storage closes this context; get_next takes
    // it when it closes the file itself.
    Mutex* owner_mutex = nullptr;

private:
    void close_locked();
    int fail_at(const char* error, int64_t pos);

    const char* _name = "mission";
    int _fd = -1;
    uint64_t _id = 0;
    int64_t _file_size = 0;
    // File offset of the first buffered byte, and the read position.
    int64_t _offset = 0;
    size_t _pos = 0;
    uint8_t _storage[BUFFER_SIZE];
    Slice<uint8_t> _buffer;
};

// The file of the mission being received. Its chunks go to a temporary file
// beside the mission's name, which the mission takes only once it is whole:
// a cut upload, a failed write or a full disk never leave a file under a
// mission's name that is not that mission.
class MissionWriteContext {
public:
    // Room for the text of why a mission was not stored.
    static constexpr size_t WHY_SIZE = 128;

    MissionWriteContext() = default;
    ~MissionWriteContext();
    MissionWriteContext(const MissionWriteContext&) = delete;
    MissionWriteContext& operator=(const MissionWriteContext&) = delete;

    // Starts receiving mission `id`: 0, or negative when its temporary file
    // cannot be made (-1 when a mission is being received already). A
    // mission already stored whole under its name is kept as it is and
    // later writes are accepted without writing.
    int open(uint64_t id);
    // 0, or -1 after a failed write; the mission stays open, so that a chunk
    // sent again can still make it whole.
    int write(uint64_t offset, const ConstSlice<uint8_t>& bytes);
    // Ends the receiving: 0 when the mission is stored whole under its name
    // (its content hashes to its id; it replaces what the name held), else -1
    // with `why` saying what was wrong, and nothing changes under the name.
    int finish(char (&why)[WHY_SIZE]);
    // Ends the receiving and drops what was received.
    void close();
    bool is_open() const { return _active; }
    uint64_t get_id() const { return _id; }
    bool is_complete() const { return _complete; }
    // The temporary file's path while one exists, else empty.
    const char* temporary_path() const { return _file.temporary_path(); }

private:
    int make_temporary();

    bool _active = false;
    uint64_t _id = 0;
    bool _complete = false;
    // The mission's own name; the temporary file is made beside it.
    char _path[MISSION_PATH_SIZE] = {};
    filesystem::ReplacementFile _file;
    // The error of the last failed write, 0 when none failed.
    int _error = 0;
};

// The one way to mission files: the ORNet mission handler writes them on the
// runner thread, the executor reads them on the commander's. Refuses to
// write the mission being read and to read a mission being received that is
// not stored whole yet.
class MissionStorage {
public:
    // The largest mission file: over 29 000 of the largest items.
    static constexpr uint64_t MAX_FILE_SIZE = 1024 * 1024;

    MissionStorage();

    // The read context opened on `id`, or null.
    MissionReadContext* open_read(uint64_t id);
    void close_read(MissionReadContext* ctx);
    // 0, or -1 when refused (the mission being read, beyond MAX_FILE_SIZE) or
    // failed.
    int write_data(uint64_t id, uint64_t offset, const ConstSlice<uint8_t>& bytes);
    // The last chunk of mission `id` has come: 0 when the mission is now
    // stored whole under its name; -1, with `why`, when it is not (nothing of
    // it was received, a write failed, or what came does not hash to `id`).
    // The writing of `id` ends either way.
    int finish_write(uint64_t id, char (&why)[MissionWriteContext::WHY_SIZE]);
    // Ends the writing of whatever is being received and drops it.
    void close_write();
    // Whether mission `id` is stored whole under its name.
    bool is_stored(uint64_t id);
    // The time_us of the last write_data call.
    int64_t get_last_write_time();

    Mutex mutex;
    MissionReadContext read;
    MissionWriteContext write;
    int64_t last_write_time = 0;
};

MissionStorage* mission_storage();

}  // namespace orvanta
