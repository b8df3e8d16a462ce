#include "orvanta/lidar/olidar/olidar_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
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

// A point's coordinate: metres within 100 km (no lidar reaches further), and
// no subnormal number, far below any distance a lidar tells apart from 0:
// bytes read out of step with the items mostly give those.
// Judged on its bits, branch-free, since every point of a file is judged:
// the magnitude's bits order as the magnitudes do, infinities and NaNs above
// every finite number, subnormals (1 to 0x7FFFFF) below the smallest normal
// one.
constexpr uint32_t kMagnitudeBits = 0x7FFFFFFFu;
constexpr uint32_t kLargestSubnormalBits = 0x007FFFFFu;
constexpr uint32_t kCoordinateLimitBits = std::bit_cast<uint32_t>(1e5f);
inline unsigned coordinate_bits(uint32_t bits) {
    const uint32_t magnitude = bits & kMagnitudeBits;
    return static_cast<unsigned>(magnitude <= kCoordinateLimitBits) &
           static_cast<unsigned>(magnitude - 1u >= kLargestSubnormalBits);
}

// Time stamps of this system are microseconds of a monotonic or UTC clock:
// far below 2^53 (285 years), and never 0, which zeroed bytes give.
inline bool plausible_time(int64_t t) { return t > 0 && t < (int64_t{1} << 53); }

// A return number (the tag's low 3 bits) counts from 1: every recorder
// leaves out what its lidar gives as return 0. Bytes of two items read as
// one, where a copy or a cut shifted them, mostly end in a 0.
constexpr uint8_t kReturnNumberBits = 0x07;

// A point a recorder writes, read field by field from its bytes: a plausible
// time, each coordinate one, a return number.
inline bool plausible_point(const uint8_t* item) {
    const auto t = load<uint64_t>(item + offsetof(LidarPoint, timestamp));
    // 1 to 2^53 - 1.
    return (static_cast<unsigned>(t - 1u < (uint64_t{1} << 53) - 1u) &
            coordinate_bits(load<uint32_t>(item + offsetof(LidarPoint, x))) &
            coordinate_bits(load<uint32_t>(item + offsetof(LidarPoint, y))) &
            coordinate_bits(load<uint32_t>(item + offsetof(LidarPoint, z))) &
            static_cast<unsigned>((item[offsetof(LidarPoint, return_number)] & kReturnNumberBits) != 0)) != 0;
}

// Four 32-bit lanes, as the compiler's vector extension gives them (SSE2 on
// x86-64, NEON on ARM): each operation works on all four at once.
using U32x4 = uint32_t __attribute__((vector_size(16)));
using I32x4 = int32_t __attribute__((vector_size(16)));
using U64x2 = uint64_t __attribute__((vector_size(16)));

// A point's x, y, z and tag bytes: the four lanes of the 16 bytes behind its
// time.
inline U32x4 coordinates_and_tag(const uint8_t* item) {
    static_assert(offsetof(LidarPoint, x) == 8 && offsetof(LidarPoint, intensity) == 20 && sizeof(LidarPoint) == 24);
    U32x4 v;
    memcpy(&v, item + offsetof(LidarPoint, x), sizeof(v));
    return v;
}

// All bits of a lane set where a coordinate's magnitude (below 2^31, so
// compared as signed) is above the limit or subnormal. Its tag lane is judged too, and
// not looked at.
inline U32x4 coordinates_bad(U32x4 v) {
    const I32x4 m = reinterpret_cast<I32x4>(v & kMagnitudeBits);
    return reinterpret_cast<U32x4>((m > static_cast<int32_t>(kCoordinateLimitBits)) |
                                   ((m > 0) & (static_cast<int32_t>(kLargestSubnormalBits + 1) > m)));
}

// Whether every one of `n` points is one a recorder writes: the ordinary
// case, which every point of a file passes. Two points at a time, each
// failure set in an accumulator whose lanes are looked at once at the end:
// a point costs a dozen vector operations and no branch.
bool all_points_plausible(const uint8_t* items, size_t n) {
    constexpr uint32_t kReturnNumberLane = uint32_t{kReturnNumberBits} << 24;  // the tag's last byte
    static_assert(offsetof(LidarPoint, return_number) == 23);
    // Unsigned, so that the compiler ORs them as plain words, not as masks.
    U32x4 coordinates{};
    U32x4 return_numbers{};
    U64x2 times{};
    size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const uint8_t* a = items + i * sizeof(LidarPoint);
        const uint8_t* b = a + sizeof(LidarPoint);
        const U32x4 va = coordinates_and_tag(a);
        const U32x4 vb = coordinates_and_tag(b);
        coordinates |= coordinates_bad(va) | coordinates_bad(vb);
        return_numbers |= reinterpret_cast<U32x4>(((va & kReturnNumberLane) == 0) | ((vb & kReturnNumberLane) == 0));
        const U64x2 t = {load<uint64_t>(a + offsetof(LidarPoint, timestamp)),
                         load<uint64_t>(b + offsetof(LidarPoint, timestamp))};
        // 0 (less 1, all ones) or 2^53 and above.
        times |= (t - 1u) | t;
    }
    const bool all = (coordinates[0] | coordinates[1] | coordinates[2] | return_numbers[3]) == 0 &&
                     ((times[0] | times[1]) >> 53) == 0;
    return all && (i == n || plausible_point(items + i * sizeof(LidarPoint)));
}

constexpr size_t kScanChunk = 65536;
// Between two records of one kind in one recording: the records of a
// recorder are written seconds apart (the points and the samples may keep
// apart further: a writer may hold one kind longer, or write all of one kind
// first).
constexpr int64_t MAX_RECORD_GAP_US = 600000000;
// Between the first and the last item of one record: within minutes, or as
// many seconds as it holds items (a writer that fills a record before it
// writes it, from a lidar of few points a second).
int64_t max_record_span(uint32_t count) {
    return std::max<int64_t>(MAX_RECORD_GAP_US, static_cast<int64_t>(count) * 1000000);
}
bool spans(int64_t first, int64_t last, uint32_t count) {
    return last >= first - MAX_RECORD_GAP_US && last <= first + max_record_span(count);
}
// Between two items of one record: points come microseconds apart, samples
// a fraction of a second (a minute covers an outage of the position fix).
constexpr int64_t MAX_ITEM_GAP_US = 60000000;
// The same, where a damaged record's items are looked for in two alignments:
// a second between points, ten between samples.
constexpr int64_t MAX_POINT_STEP_US = 1000000;
constexpr int64_t MAX_SAMPLE_STEP_US = 10000000;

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
    reader->_file_size = static_cast<uint64_t>(opened.st_size);
    // The metadata is not needed to read the points: damaged, it costs only
    // itself. Its stated length then may be damaged too, so the records
    // start where one is found that others follow.
    std::string text(metadata_length, '\0');
    errno = 0;
    const size_t got = metadata_length == 0 ? 0 : read_full(reader->_points.fd, text.data(), text.size());
    if (got != text.size() && errno != 0) {
        return refuse(strerror(errno));
    }
    uint64_t records = OLIDAR_HEADER_SIZE + metadata_length;
    if (metadata_length == 0) {
        reader->_metadata_damage = "no metadata";
    } else if (got != text.size()) {
        reader->_metadata_damage =
            "metadata cut short: " + std::to_string(got) + " of its " + std::to_string(text.size()) + " bytes";
    } else {
        // The JSON parser ends its input at a NUL byte: a stated length that
        // reaches into the records (after a carriage return, as a count of
        // 13 reads) would pass for the metadata's.
        reader->_metadata = text.find('\0') == std::string::npos ? nlohmann::json::parse(text, nullptr, false)
                                                                  : nlohmann::json(nlohmann::json::value_t::discarded);
        if (reader->_metadata.is_discarded()) {
            reader->_metadata = nlohmann::json();
            reader->_metadata_damage = "metadata that is not one JSON document";
        }
    }
    if (!reader->_metadata_damage.empty() &&
        (records >= reader->_file_size || !reader->records_follow(reader->_points.fd, records, 3, true, Near{}))) {
        records = std::min(reader->find_record(reader->_points.fd, OLIDAR_HEADER_SIZE, Near{}), reader->_file_size);
    }
    reader->_status.fd = open_read(path);
    if (reader->_status.fd < 0) {
        return refuse(strerror(errno));
    }
    reader->_points.start = records;
    reader->_points.offset = records;
    reader->_status.start = records;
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
        return plausible_point(item);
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

bool OLidarReader::header_at(int fd, uint64_t at, bool first_item, RecordInfo* info, int64_t* first_time,
                             bool last_item) {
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
    if (first_item && last_item && h.count > 1) {
        // Its last item too is one a recorder writes, no further from its
        // first than a record spans: bytes inside items that pass for a
        // header mostly give a count whose end holds no item.
        uint8_t last[sizeof(LidarStatus)];
        const uint64_t last_at = at + sizeof(RecordInfo) + (static_cast<uint64_t>(h.count) - 1) * size;
        const size_t time_at = h.type == RECORD_POINTS ? 0 : offsetof(LidarStatus, timestamp);
        const int64_t t_first = load<int64_t>(bytes + sizeof(RecordInfo) + time_at);
        if (pread_full(fd, last, size, last_at) != size || !plausible(h.type, last)) {
            return false;
        }
        const int64_t t_last = load<int64_t>(last + time_at);
        if (!spans(t_first, t_last, h.count)) {
            return false;
        }
    }
    if (info != nullptr) {
        *info = h;
    }
    if (first_time != nullptr && first_item) {
        *first_time = load<int64_t>(bytes + sizeof(RecordInfo) + (h.type == RECORD_POINTS ? 0 : offsetof(LidarStatus, timestamp)));
    }
    return true;
}

bool OLidarReader::near_enough(int fd, uint64_t at, const RecordInfo& h, int64_t first, Near near, bool checked) {
    if (near.time < 0) {
        return true;
    }
    if (first >= near.time - MAX_RECORD_GAP_US && first <= near.time + MAX_RECORD_GAP_US) {
        return true;
    }
    // A record of the other kind may hold a time of its own: its last item
    // then vouches for its count instead.
    return h.type != near.type && (checked || header_at(fd, at, true, nullptr, nullptr, true));
}

bool OLidarReader::starts_near(int fd, uint64_t at, Near near) {
    RecordInfo h;
    int64_t first = 0;
    return header_at(fd, at, true, &h, &first) && near_enough(fd, at, h, first, near, false);
}

bool OLidarReader::records_follow(int fd, uint64_t at, int links, bool cut_first, Near near, bool found) {
    for (int i = 0; i < links && at != _file_size; ++i) {
        const bool cut_ok = i > 0 || cut_first;
        if (_file_size - at < sizeof(RecordInfo)) {
            return cut_ok;  // the file is cut inside this header
        }
        RecordInfo h;
        int64_t first = 0;
        if (!header_at(fd, at, true, &h, &first, found) || !near_enough(fd, at, h, first, near, found)) {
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

uint64_t OLidarReader::appended_header(int fd, uint64_t at) {
    uint8_t header[OLIDAR_METADATA_LENGTH_OFFSET + sizeof(uint16_t)];
    if (pread_full(fd, header, sizeof(header), at) != sizeof(header) || load<uint32_t>(header) != OLIDAR_MAGIC_U32) {
        return 0;
    }
    const uint64_t records = at + OLIDAR_HEADER_SIZE + load<uint16_t>(header + OLIDAR_METADATA_LENGTH_OFFSET);
    if (records > _file_size || (records < _file_size && !records_follow(fd, records, 3, true, Near{}))) {
        return 0;
    }
    return records - at;
}

bool OLidarReader::counts_reach_end(int fd, uint64_t at, int links) {
    for (int i = 0; i < links; ++i) {
        if (at == _file_size) {
            return true;
        }
        RecordInfo h;
        if (pread_full(fd, &h, sizeof(h), at) != sizeof(h) || (h.type != RECORD_POINTS && h.type != RECORD_SAMPLES) ||
            h.count == 0) {
            return false;
        }
        at += sizeof(RecordInfo) + static_cast<uint64_t>(h.count) * item_size(h.type);
        if (at > _file_size) {
            return false;
        }
    }
    return at == _file_size;
}

uint64_t OLidarReader::find_record(int fd, uint64_t from, Near near) {
    // A recording's records of one kind follow each other within minutes; a
    // header that the damage or the other items make up mostly holds a time
    // that does not.
    const auto near_in_time = [near](uint8_t type, const uint8_t* item) {
        const int64_t t = load<int64_t>(item + (type == RECORD_POINTS ? 0 : offsetof(LidarStatus, timestamp)));
        return near.time < 0 || type != near.type ||
               (t >= near.time - MAX_RECORD_GAP_US && t <= near.time + MAX_RECORD_GAP_US);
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
            if (i + sizeof(RecordInfo) + size <= got && (!plausible(type, first) || !near_in_time(type, first))) {
                continue;
            }
            // A record, and the two after it (or the end of the file).
            if (records_follow(fd, at, 3, false, near, true)) {
                return at;
            }
        }
        if (got < kScanChunk) {
            break;
        }
    }
    return _file_size;
}

bool OLidarReader::items_run(int fd, uint64_t from, uint64_t to, uint8_t type, bool* odd_ones, bool close) {
    if (_items.empty()) {
        _items.resize(kScanChunk);
    }
    const uint64_t size = item_size(type);
    const size_t chunk = static_cast<size_t>(kScanChunk / size * size);
    const size_t time_at = type == RECORD_POINTS ? 0 : offsetof(LidarStatus, timestamp);
    const int64_t gap = !close ? MAX_ITEM_GAP_US : type == RECORD_POINTS ? MAX_POINT_STEP_US : MAX_SAMPLE_STEP_US;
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
            if (!plausible(type, item) || (last >= 0 && (t < last - gap || t > last + gap))) {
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

int OLidarReader::realigned(int fd, uint8_t type, uint64_t from, uint64_t to, Record out[2]) {
    if (_items.empty()) {
        _items.resize(kScanChunk);
    }
    const uint64_t size = item_size(type);
    const size_t time_at = type == RECORD_POINTS ? 0 : offsetof(LidarStatus, timestamp);
    // Items read out of their alignment may still look like items, their
    // times made of other fields' bytes: those of one record follow each
    // other closely (points within a second, samples within a pause).
    const int64_t step = type == RECORD_POINTS ? MAX_POINT_STEP_US : MAX_SAMPLE_STEP_US;
    const auto fits = [&](const uint8_t* item, int64_t& last) {
        const int64_t t = load<int64_t>(item + time_at);
        if (!plausible(type, item) || (last >= 0 && (t < last - step || t > last + step))) {
            return false;
        }
        last = t;
        return true;
    };
    const uint64_t per_read = kScanChunk / size;
    // Up to `n` items from `first` on, in file order, into the scan buffer.
    const auto read_items = [&](uint64_t first, uint64_t n) {
        const size_t len = static_cast<size_t>(n * size);
        return pread_full(fd, _items.data(), len, first) == len;
    };
    // Aligned with the record's start, forward.
    const uint64_t most = to > from ? (to - from) / size : 0;
    uint64_t forward = 0;
    int64_t last = -1;
    for (bool stop = false; !stop && forward < most;) {
        const uint64_t n = std::min(per_read, most - forward);
        if (!read_items(from + forward * size, n)) {
            break;
        }
        for (uint64_t i = 0; i < n; ++i, ++forward) {
            if (!fits(_items.data() + i * size, last)) {
                stop = true;
                break;
            }
        }
    }
    // Aligned with the next record's start, back from it. Where the two
    // overlap, the item the junction cut may read as one in the forward
    // alignment: the backward one, which the junction leaves whole, wins.
    const uint64_t most_back = to > from ? (to - from) / size : 0;
    uint64_t backward = 0;
    last = -1;
    for (bool stop = false; !stop && backward < most_back;) {
        const uint64_t n = std::min(per_read, most_back - backward);
        if (!read_items(to - (backward + n) * size, n)) {
            break;
        }
        for (uint64_t i = n; i > 0; --i, ++backward) {
            if (!fits(_items.data() + (i - 1) * size, last)) {
                stop = true;
                break;
            }
        }
    }
    const uint64_t forward_end = from + forward * size;
    const uint64_t backward_start = to - backward * size;
    if (backward_start < forward_end && (to - from) % size == 0) {
        // One alignment, whole: the record's items run on to the next.
        out[0] = Record{type, from, (to - from) / size, to, true};
        return 1;
    }
    if (type == RECORD_POINTS && forward > 0 && backward > 0 && (to - from) % size != 0) {
        // Two runs of items out of step with each other meet at a junction
        // (bytes inserted or lost). Each alignment failed at the item the
        // junction cuts, or at one
        // past it that bytes out of step still passed: the junction lies
        // after the item before the backward ones and before the end of the
        // item after the forward ones. A point beside it may be two points'
        // bytes (a time's low byte or a return byte from the other side
        // still reads as a point's): only the items that lie wholly on
        // their own side of every place the junction may be are kept, which
        // costs at most a whole point or two beside it, never a point made
        // up of two.
        const uint64_t forward_most = backward_start + 1 >= from + size ? (backward_start + 1 - size - from) / size : 0;
        const uint64_t backward_most = to + 1 >= forward_end + size ? (to + 1 - size - forward_end) / size : 0;
        forward = std::min(forward, forward_most);
        backward = std::min(backward, backward_most);
    } else if (backward_start < forward_end) {
        // Where the two overlap, the item the junction cut may read as one
        // in either alignment. The backward items win when they go on in
        // time from the forward item before them (bytes inserted: the
        // junction leaves the backward ones whole); else the forward ones
        // do.
        const uint64_t before = (backward_start - from) / size;
        int64_t t_forward = 0;
        int64_t t_backward = 0;
        const bool continuous =
            before > 0 &&
            pread_full(fd, &t_forward, sizeof(t_forward), from + (before - 1) * size + time_at) == sizeof(t_forward) &&
            pread_full(fd, &t_backward, sizeof(t_backward), backward_start + time_at) == sizeof(t_backward) &&
            t_backward >= t_forward - MAX_ITEM_GAP_US && t_backward <= t_forward + MAX_ITEM_GAP_US;
        if (continuous) {
            forward = before;
        } else {
            backward = (to - forward_end) / size;
        }
    }
    int n = 0;
    if (forward > 0) {
        out[n++] = Record{type, from, forward, from + forward * size, true};
    }
    if (backward > 0) {
        out[n++] = Record{type, to - backward * size, backward, to, false};
    }
    if (n == 2) {
        out[0].next = out[1].items;
    }
    return n;
}

int OLidarReader::record_at(int fd, uint64_t at, Near near, Record out[2], bool& cut) {
    const int n = record_parts(fd, at, near, out, cut);
    // What the damage path found may hold damage: a whole record does not.
    for (int i = 0; i < n; ++i) {
        out[i].damaged = out[i].damaged || !out[i].header || n == 2 || out[i].next != out[i].items +
                         out[i].count * item_size(out[i].type);
    }
    return n;
}

int OLidarReader::record_parts(int fd, uint64_t at, Near near, Record out[2], bool& cut) {
    cut = false;
    RecordInfo h;
    const size_t got = pread_full(fd, &h, sizeof(h), at);
    if (got != sizeof(h)) {
        cut = at < _file_size;  // the file ends inside this header
        return 0;
    }
    const bool typed = (h.type == RECORD_POINTS || h.type == RECORD_SAMPLES) && h.count != 0;
    const uint64_t items = at + sizeof(RecordInfo);
    bool whole_items = false;
    if (typed) {
        const uint64_t size = item_size(h.type);
        const uint64_t end = items + static_cast<uint64_t>(h.count) * size;
        // Its count is trusted when its last item by that count is one a
        // recorder writes, no further from its first than a record spans
        // (bytes inserted or lost inside it shift what lies there), and a
        // record starts where it ends (of its kind, within minutes of its
        // last item): after it a chain of records, or one record, since
        // damage further on may break the chain.
        int64_t first_time = -1;
        int64_t last_time = -1;
        {
            uint8_t item[sizeof(LidarStatus)];
            const size_t time_at = h.type == RECORD_POINTS ? 0 : offsetof(LidarStatus, timestamp);
            if (pread_full(fd, item, size, items) == size && plausible(h.type, item)) {
                first_time = load<int64_t>(item + time_at);
            }
            if (end <= _file_size && pread_full(fd, item, size, end - size) == size && plausible(h.type, item)) {
                last_time = load<int64_t>(item + time_at);
            }
        }
        whole_items = first_time >= 0 && last_time >= 0 && spans(first_time, last_time, h.count);
        const Near after{last_time, h.type};
        if (end <= _file_size && whole_items &&
            (records_follow(fd, end, 3, true, after) || starts_near(fd, end, after))) {
            out[0] = Record{h.type, items, h.count, end, true};
            return 1;
        }
        // Headers whose counts lead exactly to the end of the file confirm
        // the count, whatever the items hold: a damaged item (a first or
        // last one, or the first of the next record) costs itself, which
        // the walk's item test leaves out, not a search of the file.
        if (end <= _file_size && (first_time >= 0 || last_time >= 0) && counts_reach_end(fd, end, 3)) {
            out[0] = Record{h.type, items, h.count, end, true, !whole_items};
            return 1;
        }
        bool odd = false;
        if (end > _file_size && items_run(fd, items, _file_size, h.type, &odd)) {
            // A recording cut inside its last record.
            cut = true;
            out[0] = Record{h.type, items, (_file_size - std::min(_file_size, items)) / size, _file_size, true, odd};
            return 1;
        }
    }
    // Damage, or a file cut inside this record: where the next record
    // starts tells what its count or header was.
    if (near.time < 0 && typed) {
        uint8_t item[sizeof(LidarStatus)];
        const uint64_t size = item_size(h.type);
        if (pread_full(fd, item, size, items) == size && plausible(h.type, item)) {
            near = Near{load<int64_t>(item + (h.type == RECORD_POINTS ? 0 : offsetof(LidarStatus, timestamp))), h.type};
        }
    }
    if (near.time < 0) {
        near = _last;
    }
    uint64_t next = find_record(fd, typed ? items : at + 1, near);
    if (next == _file_size && near.time >= 0) {
        // The time near there may be wrong (the walk read damaged items
        // last): any time, rather than the rest of the file lost.
        next = find_record(fd, typed ? items : at + 1, Near{});
    }
    if (typed) {
        const uint64_t size = item_size(h.type);
        const uint64_t end = items + static_cast<uint64_t>(h.count) * size;
        if (end <= next) {
            // The damage lies after its items (the next header), unless its
            // items go on to the next record: then its count was too small.
            bool odd = false;
            const bool go_on = end < next && (next - items) % size == 0 && items_run(fd, end, next, h.type, &odd);
            // A record that starts where its count ends says the count is
            // right: the damage lies further on.
            if (go_on || end == next || (next - items) % size == 0 || (whole_items && starts_near(fd, end, near))) {
                out[0] = Record{h.type, items, go_on ? (next - items) / size : h.count, go_on ? next : end, true,
                                go_on && odd};
                return 1;
            }
        }
        // Bytes inserted into the record or lost from it: its items up to
        // there, then those aligned with the record after it.
        if (const int n = realigned(fd, h.type, items, next, out); n > 0) {
            if (next == _file_size && out[n - 1].next != _file_size) {
                cut = true;
            }
            return n;
        }
    }
    // Its count, its type or its whole header is damaged: the items from
    // behind the header to the next record, of the type they read as (the
    // header's first); else those that end where the next record starts,
    // of the type they look like.
    const uint8_t first_type = typed ? h.type : static_cast<uint8_t>(RECORD_POINTS);
    for (const uint8_t type : {first_type, static_cast<uint8_t>(first_type ^ 1)}) {
        const uint64_t size = item_size(type);
        if (next >= items && ((next - items) % size == 0 || next == _file_size) &&
            items_run(fd, items, next, type, nullptr)) {
            out[0] = Record{type, items, (next - items) / size, next, false};
            return 1;
        }
    }
    const bool anchored_at_next = next < _file_size;
    const int type = anchored_at_next ? plausible_type(fd, next, at, -1) : plausible_type(fd, items, _file_size, 1);
    if (type < 0) {
        out[0] = Record{RECORD_POINTS, next, 0, next, false};
        return 1;
    }
    const int n = anchored_at_next ? realigned(fd, static_cast<uint8_t>(type), at, next, out)
                                   : realigned(fd, static_cast<uint8_t>(type), items, _file_size, out);
    if (n == 0) {
        out[0] = Record{RECORD_POINTS, next, 0, next, false};
        return 1;
    }
    for (int i = 0; i < n; ++i) {
        out[i].header = false;
    }
    return n;
}

void OLidarReader::passed_over(Walk& w, uint64_t from, uint64_t to) {
    if (to <= from) {
        return;
    }
    if (w.stretches == 0 || from != w.damage_end) {
        if (w.stretches == 0) {
            w.first_damage = from;
        }
        w.stretches++;
    }
    w.damaged_bytes += to - from;
    w.damage_end = to;
}

bool OLidarReader::next_record(Walk& w, uint8_t own) {
    Record r;
    if (w.queued) {
        w.queued = false;
        r = w.second;
    } else {
        // A recording appended to the file (two files joined) starts with a
        // file header of its own: the records after it are read on, and the
        // header is no damage.
        if (const uint64_t header = appended_header(w.fd, w.offset); header > 0) {
            w.offset += header;
            w.appended++;
        }
        Record parts[2];
        bool cut = false;
        const int n = w.offset >= _file_size ? 0 : record_at(w.fd, w.offset, Near{w.last_time, own}, parts, cut);
        w.cut = w.cut || cut;
        if (n == 0) {
            return false;
        }
        r = parts[0];
        // What lies before its items and is not its header was damage.
        passed_over(w, w.offset, r.items - (r.header ? sizeof(RecordInfo) : 0));
        if (n == 2) {
            w.queued = true;
            w.second = parts[1];
        }
    }
    // The other walk's records are skipped whole.
    w.unread = r.type == own ? r.count : 0;
    w.offset = r.type == own ? r.items : r.next;
    w.next = r.next;
    w.damaged = r.damaged;
    // Between its items and the next record, but for a cut at the end.
    const uint64_t items_end = r.items + r.count * item_size(r.type);
    if (r.next != _file_size) {
        w.queued ? passed_over(w, items_end, w.second.items) : passed_over(w, items_end, r.next);
    }
    return true;
}

size_t OLidarReader::walk(Walk& w, uint8_t own, uint8_t* dest, size_t room) {
    const size_t size = item_size(own);
    size_t placed = 0;
    while (placed < room && !w.ended) {
        if (w.unread == 0) {
            if (!next_record(w, own)) {
                w.ended = true;
            }
            continue;
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(room - placed, w.unread));
        const size_t got = pread_full(w.fd, dest + placed * size, n * size, w.offset);
        const size_t whole = got / size;
        // Points that no recorder writes are left out, wherever they stand;
        // samples inside whole records are judged as samples.
        bool filter = own == RECORD_POINTS || w.damaged;
        if (filter && own == RECORD_POINTS) {
            filter = !all_points_plausible(dest + placed * size, whole);
        }
        size_t kept = filter ? 0 : whole;
        if (filter) {
            _plausible.resize(whole);
            for (size_t i = 0; i < whole; ++i) {
                _plausible[i] = plausible(own, dest + (placed + i) * size) ? 1 : 0;
            }
        }
        for (size_t i = 0; filter && i < whole; ++i) {
            uint8_t* item = dest + (placed + i) * size;
            // A point that passes alone between two that cannot be points
            // is bytes of another kind read as items (a sample record's
            // time, as one item in eleven of it gives), not a point.
            const bool alone = own == RECORD_POINTS && i > 0 && i + 1 < whole && _plausible[i - 1] == 0 &&
                               _plausible[i + 1] == 0;
            if (_plausible[i] != 0 && !alone) {
                if (kept != i) {
                    memmove(dest + (placed + kept) * size, item, size);
                }
                kept++;
            } else {
                passed_over(w, w.offset + i * size, w.offset + (i + 1) * size);
            }
        }
        w.offset += whole * size;
        w.unread -= whole;
        // The time the walk has reached, from an item that can be one and
        // lies near the times before it (damaged items hold any).
        const size_t time_at = own == RECORD_POINTS ? 0 : offsetof(LidarStatus, timestamp);
        for (size_t i = kept; i > 0 && i + 16 > kept; --i) {
            const uint8_t* item = dest + (placed + i - 1) * size;
            const int64_t t = load<int64_t>(item + time_at);
            if (w.last_time < 0 || (t >= w.last_time - MAX_RECORD_GAP_US && t <= w.last_time + MAX_RECORD_GAP_US)) {
                w.last_time = t;
                _last = Near{t, own};
                break;
            }
        }
        placed += kept;
        if (got != n * size) {
            // A recording cut by a crash ends inside a record: the whole
            // items before the cut are good.
            w.ended = true;
            w.cut = true;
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

bool OLidarReader::rewind() {
    const uint64_t start = _status.start;
    const int fd = _status.fd;
    _status = Walk{};
    _status.fd = fd;
    _status.start = start;
    _status.offset = start;
    _status_len = 0;
    _status_index = 0;
    return true;
}

void OLidarReader::skip_samples_before(int64_t t) {
    while (_status_index < _status_len && _status_buffer[_status_index].timestamp < t) {
        ++_status_index;
    }
    if (_status_index < _status_len) {
        return;
    }
    Walk& w = _status;
    while (!w.ended) {
        if (w.unread == 0) {
            if (!next_record(w, RECORD_SAMPLES)) {
                w.ended = true;
            }
            continue;
        }
        int64_t last = 0;
        const uint64_t at = w.offset + (w.unread - 1) * sizeof(LidarStatus) + offsetof(LidarStatus, timestamp);
        if (pread_full(w.fd, &last, sizeof(last), at) != sizeof(last) || !plausible_time(last) || last >= t) {
            break;
        }
        w.last_time = last;
        w.unread = 0;
        w.offset = w.next;
    }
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
