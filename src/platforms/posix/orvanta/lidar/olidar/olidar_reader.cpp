#include "orvanta/lidar/olidar/olidar_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "orvanta/file/file.h"

namespace orvanta::lidar {
namespace {

constexpr double kDegrees = 57.29577951308232;

size_t item_size(uint8_t type) { return type == RECORD_POINTS ? sizeof(LidarPoint) : sizeof(LidarStatus); }

// Reads up to `n` bytes, going on after short reads; fewer only at the end of
// the file or on an error.
size_t read_full(int fd, void* data, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, static_cast<uint8_t*>(data) + got, n - got);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        got += static_cast<size_t>(r);
    }
    return got;
}

template <typename T>
T load(const uint8_t* p) {
    T v;
    memcpy(&v, p, sizeof(v));
    return v;
}

bool finite_within(float v, float limit) { return std::isfinite(v) && std::fabs(v) <= limit; }

// Time stamps of this system are microseconds of a monotonic or UTC clock:
// far below 2^53 (285 years).
bool plausible_time(int64_t t) { return t >= 0 && t < (int64_t{1} << 53); }

constexpr size_t kScanChunk = 65536;
// Between two records of one recording: the records of a recorder are written
// seconds apart.
constexpr int64_t MAX_RECORD_GAP_US = 600000000;
// Between two items of one record: points come microseconds apart, samples
// a fraction of a second (a minute covers an outage of the position fix).
constexpr int64_t MAX_ITEM_GAP_US = 60000000;

// Without waiting for a FIFO's writer: a FIFO is refused, not waited on.
int open_read(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }

}  // namespace

std::shared_ptr<OLidarReader> OLidarReader::create(const std::string& path, std::string* why) {
    const auto refuse = [why](const std::string& reason) {
        if (why != nullptr) {
            *why = reason;
        }
        return nullptr;
    };
    std::shared_ptr<OLidarReader> reader(new OLidarReader());
    reader->_points.fd = open_read(path);
    if (reader->_points.fd < 0) {
        return refuse(strerror(errno));
    }
    struct stat opened {};
    if (::fstat(reader->_points.fd, &opened) != 0) {
        return refuse(strerror(errno));
    }
    if (S_ISDIR(opened.st_mode)) {
        return refuse(strerror(EISDIR));
    }
    // The points and the samples are walked apart, each skipping the
    // other's records by seeking: a pipe or a device cannot be read so.
    if (!S_ISREG(opened.st_mode)) {
        return refuse("not a regular file: a point file is read by seeking, which a pipe or a device cannot do");
    }
    uint8_t header[OLIDAR_HEADER_SIZE];
    errno = 0;
    if (read_full(reader->_points.fd, header, sizeof(header)) != sizeof(header)) {
        return refuse(errno != 0 ? strerror(errno)
                                 : "shorter than the " + std::to_string(OLIDAR_HEADER_SIZE) + "-byte header");
    }
    uint32_t magic;
    uint16_t metadata_length;
    memcpy(&magic, header, sizeof(magic));
    memcpy(&metadata_length, header + OLIDAR_METADATA_LENGTH_OFFSET, sizeof(metadata_length));
    memcpy(&reader->_points_count, header + OLIDAR_POINT_COUNT_OFFSET, sizeof(reader->_points_count));
    if (magic != OLIDAR_MAGIC_U32) {
        return refuse("not a lidar point file (no \"OLD0\" at its start)");
    }
    if (metadata_length == 0) {
        return refuse("no metadata");
    }
    std::string text(metadata_length, '\0');
    errno = 0;
    const size_t got = read_full(reader->_points.fd, text.data(), text.size());
    if (got != text.size()) {
        return refuse(errno != 0 ? strerror(errno)
                                 : "metadata cut short: " + std::to_string(got) + " of its " +
                                       std::to_string(text.size()) + " bytes");
    }
    reader->_metadata = nlohmann::json::parse(text, nullptr, false);
    if (reader->_metadata.is_discarded()) {
        return refuse("metadata that is not one JSON document");
    }
    const uint64_t records = OLIDAR_HEADER_SIZE + metadata_length;
    reader->_status.fd = open_read(path);
    if (reader->_status.fd < 0) {
        return refuse(strerror(errno));
    }
    reader->_file_size = static_cast<uint64_t>(opened.st_size);
    reader->_points.offset = records;
    reader->_status.offset = records;
    return reader;
}

OLidarReader::~OLidarReader() {
    for (int fd : {_points.fd, _status.fd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

bool OLidarReader::plausible(uint8_t type, const uint8_t* item) {
    if (type == RECORD_POINTS) {
        const LidarPoint p = load<LidarPoint>(item);
        // No lidar reaches 100 km.
        return plausible_time(p.timestamp) && finite_within(p.x, 1e5f) && finite_within(p.y, 1e5f) &&
               finite_within(p.z, 1e5f);
    }
    const LidarStatus s = load<LidarStatus>(item);
    bool ok = plausible_time(s.timestamp) && std::fabs(s.lat) <= 90.0 && std::fabs(s.lon) <= 360.0 &&
              finite_within(s.alt_el, 1e6f) && std::isfinite(s.var_h_pos) && std::isfinite(s.var_v_pos);
    for (size_t i = 0; i < 3; ++i) {
        ok = ok && finite_within(s.vel[i], 1e4f);
    }
    for (size_t i = 0; i < 4; ++i) {
        ok = ok && finite_within(s.att_q[i], 2.0f) && std::isfinite(s.var_att_q[i]);
    }
    // The recorder writes its seven filler bytes as zeros.
    for (uint8_t b : s.reserved) {
        ok = ok && b == 0;
    }
    return ok;
}

bool OLidarReader::header_at(int fd, uint64_t at, bool first_item, RecordInfo* info) {
    uint8_t bytes[sizeof(RecordInfo) + sizeof(LidarStatus)];
    const size_t want = sizeof(RecordInfo) + (first_item ? sizeof(LidarStatus) : 0);
    const size_t got = pread_full(fd, bytes, want, at);
    if (got < sizeof(RecordInfo)) {
        return false;
    }
    const RecordInfo h = load<RecordInfo>(bytes);
    if ((h.type != RECORD_POINTS && h.type != RECORD_SAMPLES) || h.count == 0) {
        return false;
    }
    const uint64_t size = item_size(h.type);
    if (static_cast<uint64_t>(h.count) * size > _file_size - std::min(_file_size, at + sizeof(RecordInfo))) {
        return false;
    }
    if (first_item && (got < sizeof(RecordInfo) + size || !plausible(h.type, bytes + sizeof(RecordInfo)))) {
        return false;
    }
    if (info != nullptr) {
        *info = h;
    }
    return true;
}

bool OLidarReader::records_follow(int fd, uint64_t at, int links, bool cut_first) {
    for (int i = 0; i < links && at != _file_size; ++i) {
        const bool cut_ok = i > 0 || cut_first;
        if (_file_size - at < sizeof(RecordInfo)) {
            return cut_ok;  // the file is cut inside this header
        }
        RecordInfo h;
        if (!header_at(fd, at, true, &h)) {
            // After the first, a record the file is cut inside ends the
            // chain too: its items run to the end of the file.
            RecordInfo cut;
            if (!cut_ok || pread_full(fd, &cut, sizeof(cut), at) != sizeof(cut)) {
                return false;
            }
            return (cut.type == RECORD_POINTS || cut.type == RECORD_SAMPLES) && cut.count != 0 &&
                   at + sizeof(RecordInfo) + static_cast<uint64_t>(cut.count) * item_size(cut.type) > _file_size &&
                   items_run(fd, at + sizeof(RecordInfo), _file_size, cut.type, nullptr);
        }
        at += sizeof(RecordInfo) + static_cast<uint64_t>(h.count) * item_size(h.type);
    }
    return true;
}

uint64_t OLidarReader::find_record(int fd, uint64_t from, int64_t near) {
    // A recording's records follow each other within minutes; a header that
    // the damage or the other items make up mostly holds a time that does
    // not.
    const auto near_enough = [near](uint8_t type, const uint8_t* item) {
        const int64_t t = load<int64_t>(item + (type == RECORD_POINTS ? 0 : offsetof(LidarStatus, timestamp)));
        return near < 0 || (t >= near - MAX_RECORD_GAP_US && t <= near + MAX_RECORD_GAP_US);
    };
    if (_scan.empty()) {
        _scan.resize(kScanChunk);
    }
    for (uint64_t base = from; base + sizeof(RecordInfo) <= _file_size; base += kScanChunk - sizeof(RecordInfo)) {
        const size_t got = pread_full(fd, _scan.data(), _scan.size(), base);
        if (got < sizeof(RecordInfo)) {
            break;
        }
        for (size_t i = 0; i + sizeof(RecordInfo) <= got && (i < kScanChunk - sizeof(RecordInfo) || got < kScanChunk);
             ++i) {
            const uint8_t type = _scan[i + 4];
            if (type > RECORD_SAMPLES) {
                continue;
            }
            const uint32_t count = load<uint32_t>(_scan.data() + i);
            const uint64_t at = base + i;
            const uint64_t size = item_size(type);
            if (count == 0 || static_cast<uint64_t>(count) * size > _file_size - (at + sizeof(RecordInfo))) {
                continue;
            }
            // Most candidates fail on their first item, which is at hand.
            const uint8_t* first = _scan.data() + i + sizeof(RecordInfo);
            if (i + sizeof(RecordInfo) + size <= got && (!plausible(type, first) || !near_enough(type, first))) {
                continue;
            }
            // A record, and the two after it (or the end of the file).
            if (records_follow(fd, at, 3, false)) {
                return at;
            }
        }
        if (got < kScanChunk) {
            break;
        }
    }
    return _file_size;
}

bool OLidarReader::items_run(int fd, uint64_t from, uint64_t to, uint8_t type, bool* odd_ones) {
    if (_items.empty()) {
        _items.resize(kScanChunk);
    }
    const uint64_t size = item_size(type);
    const size_t chunk = static_cast<size_t>(kScanChunk / size * size);
    const size_t time_at = type == RECORD_POINTS ? 0 : offsetof(LidarStatus, timestamp);
    uint64_t items = 0;
    uint64_t odd = 0;
    int64_t last = -1;
    for (uint64_t offset = from; offset + size <= to; offset += chunk) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, (to - offset) / size * size));
        const size_t got = pread_full(fd, _items.data(), want, offset);
        for (size_t i = 0; i + size <= got; i += size) {
            items++;
            const uint8_t* item = _items.data() + i;
            const int64_t t = load<int64_t>(item + time_at);
            // The items of a record follow each other closely in time.
            if (!plausible(type, item) || (last >= 0 && (t < last - MAX_ITEM_GAP_US || t > last + MAX_ITEM_GAP_US))) {
                odd++;
                continue;
            }
            last = t;
        }
        // Records of another layout behind these show at once.
        if (odd * 100 > items && items >= 100) {
            return false;
        }
        if (got < want) {
            break;
        }
    }
    if (odd_ones != nullptr) {
        *odd_ones = odd > 0;
    }
    return odd * 100 <= items;
}

int OLidarReader::plausible_type(int fd, uint64_t at, uint64_t limit, int step) {
    constexpr uint64_t kLooked = 8;
    int best = -1;
    uint64_t best_score = 0;
    for (uint8_t type : {RECORD_POINTS, RECORD_SAMPLES}) {
        const uint64_t size = item_size(type);
        uint64_t looked = 0;
        uint64_t score = 0;
        uint8_t item[sizeof(LidarStatus)];
        for (uint64_t k = 0; k < kLooked; ++k) {
            const uint64_t offset = step > 0 ? at + k * size : at - (k + 1) * size;
            if (step > 0 ? offset + size > limit : (at < (k + 1) * size || offset < limit)) {
                break;
            }
            if (pread_full(fd, item, size, offset) != size) {
                break;
            }
            looked++;
            score += plausible(type, item) ? 1 : 0;
        }
        if (looked > 0 && 2 * score > looked && score > best_score) {
            best = type;
            best_score = score;
        }
    }
    return best;
}

bool OLidarReader::record_at(int fd, uint64_t at, int64_t near, Record& r) {
    RecordInfo h;
    if (pread_full(fd, &h, sizeof(h), at) != sizeof(h)) {
        return false;
    }
    const bool typed = (h.type == RECORD_POINTS || h.type == RECORD_SAMPLES) && h.count != 0;
    const uint64_t items = at + sizeof(RecordInfo);
    if (typed) {
        const uint64_t size = item_size(h.type);
        const uint64_t end = items + static_cast<uint64_t>(h.count) * size;
        if (end <= _file_size && records_follow(fd, end, 3, true)) {
            r = Record{h.type, items, h.count, end, false};
            return true;
        }
        bool odd = false;
        if (end > _file_size && items_run(fd, items, _file_size, h.type, &odd)) {
            // A recording cut inside its last record.
            r = Record{h.type, items, (_file_size - std::min(_file_size, items)) / size, _file_size, odd};
            return true;
        }
    }
    // Damage, or a file cut inside this record: where the next record
    // starts tells what its count or header was.
    if (near < 0 && typed) {
        uint8_t item[sizeof(LidarStatus)];
        const uint64_t size = item_size(h.type);
        if (pread_full(fd, item, size, items) == size && plausible(h.type, item)) {
            near = load<int64_t>(item + (h.type == RECORD_POINTS ? 0 : offsetof(LidarStatus, timestamp)));
        }
    }
    if (near < 0) {
        near = _last_time;
    }
    uint64_t next = find_record(fd, typed ? items : at + 1, near);
    if (next == _file_size && near >= 0) {
        // The time near there may be wrong (the walk read damaged items
        // last): any time, rather than the rest of the file lost.
        next = find_record(fd, typed ? items : at + 1, -1);
    }
    if (typed) {
        const uint64_t size = item_size(h.type);
        const uint64_t end = items + static_cast<uint64_t>(h.count) * size;
        if (end <= next) {
            // The damage lies after its items (the next header), unless its
            // items go on to the next record: then its count was too small.
            bool odd = false;
            const bool go_on = end < next && (next - items) % size == 0 && items_run(fd, end, next, h.type, &odd);
            const uint64_t count = go_on ? (next - items) / size : h.count;
            r = Record{h.type, items, count, go_on ? next : end, go_on && odd};
            return true;
        }
    }
    // Its count, its type or its whole header is damaged: the items from
    // behind the header to the next record, of the type they read as (the
    // header's first); else those that end where the next record starts,
    // of the type they look like, each one checked.
    const uint8_t first_type = typed ? h.type : static_cast<uint8_t>(RECORD_POINTS);
    for (const uint8_t type : {first_type, static_cast<uint8_t>(first_type ^ 1)}) {
        const uint64_t size = item_size(type);
        bool odd = false;
        if (next >= items && ((next - items) % size == 0 || next == _file_size) &&
            items_run(fd, items, next, type, &odd)) {
            r = Record{type, items, (next - items) / size, next, odd};
            return true;
        }
    }
    const bool anchored_at_next = next < _file_size;
    const int type = anchored_at_next ? plausible_type(fd, next, at, -1) : plausible_type(fd, items, _file_size, 1);
    if (type < 0) {
        r = Record{RECORD_POINTS, next, 0, next, false};
        return true;
    }
    const uint64_t size = item_size(static_cast<uint8_t>(type));
    if (anchored_at_next) {
        const uint64_t count = (next - at) / size;
        r = Record{static_cast<uint8_t>(type), next - count * size, count, next, true};
    } else {
        r = Record{static_cast<uint8_t>(type), items, (_file_size - std::min(_file_size, items)) / size, _file_size,
                   true};
    }
    return true;
}

size_t OLidarReader::walk(Walk& w, uint8_t own, uint8_t* dest, size_t room) {
    const size_t size = item_size(own);
    size_t placed = 0;
    while (placed < room && !w.ended) {
        if (w.unread == 0) {
            Record r;
            if (w.offset >= _file_size || !record_at(w.fd, w.offset, w.last_time, r)) {
                w.ended = true;
                break;
            }
            if (r.type == own) {
                w.offset = r.items;
                w.unread = r.count;
                w.filter = r.filter;
            }
            w.next = r.next;
            if (r.type != own || r.count == 0) {
                w.offset = r.next;
                w.unread = 0;
            }
            continue;
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(room - placed, w.unread));
        const size_t got = pread_full(w.fd, dest + placed * size, n * size, w.offset);
        const size_t whole = got / size;
        w.offset += whole * size;
        w.unread -= whole;
        size_t kept = whole;
        if (w.filter) {
            // Items of a damaged record that cannot be items are left out.
            kept = 0;
            for (size_t i = 0; i < whole; ++i) {
                uint8_t* item = dest + (placed + i) * size;
                if (plausible(own, item)) {
                    if (kept != i) {
                        memmove(dest + (placed + kept) * size, item, size);
                    }
                    kept++;
                }
            }
        }
        // The time the walk has reached, from an item that can be one and
        // lies near the times before it (damaged items hold any).
        const size_t time_at = own == RECORD_POINTS ? 0 : offsetof(LidarStatus, timestamp);
        for (size_t i = kept; i > 0 && i + 16 > kept; --i) {
            const uint8_t* item = dest + (placed + i - 1) * size;
            const int64_t t = load<int64_t>(item + time_at);
            if (plausible(own, item) &&
                (w.last_time < 0 || (t >= w.last_time - MAX_RECORD_GAP_US && t <= w.last_time + MAX_RECORD_GAP_US))) {
                w.last_time = t;
                _last_time = t;
                break;
            }
        }
        placed += kept;
        if (got != n * size) {
            // A recording cut by a crash ends inside a record: the whole
            // items before the cut are good.
            w.ended = true;
        } else if (w.unread == 0) {
            w.offset = w.next;
        }
    }
    return placed;
}

size_t OLidarReader::read_lidar_points(Slice<LidarPoint>& points) {
    points.len = walk(_points, RECORD_POINTS, reinterpret_cast<uint8_t*>(points.data), points.capacity);
    return points.len;
}

bool OLidarReader::next_point(AttitudePosition& sample) {
    if (_status_index >= _status_len) {
        if (_status_buffer.empty()) {
            const uint64_t left = (_file_size - std::min(_file_size, _status.offset)) / sizeof(LidarStatus);
            _status_buffer.resize(static_cast<size_t>(std::clamp<uint64_t>(left, 1, STATUS_BUFFER)));
        }
        _status_index = 0;
        _status_len = walk(_status, RECORD_SAMPLES, reinterpret_cast<uint8_t*>(_status_buffer.data()),
                           _status_buffer.size());
        if (_status_len == 0) {
            return false;
        }
    }
    sample = to_sample(_status_buffer[_status_index++]);
    return true;
}

AttitudePosition OLidarReader::to_sample(const LidarStatus& status) {
    AttitudePosition sample;
    sample.timestamp = status.timestamp;
    sample.vel = Eigen::Vector3f(status.vel[0], status.vel[1], status.vel[2]);
    sample.att_q = Eigen::Quaternionf(status.att_q[0], status.att_q[1], status.att_q[2], status.att_q[3]);
    for (size_t i = 0; i < 4; ++i) {
        sample.var_att_q[i] = status.var_att_q[i];
    }
    sample.lla = LatLonAlt{status.lat / kDegrees, status.lon / kDegrees, status.alt_el};
    sample.var_pos = Eigen::Vector3f(status.var_h_pos * 0.5f, status.var_h_pos * 0.5f, status.var_v_pos);
    return sample;
}

}  // namespace orvanta::lidar
