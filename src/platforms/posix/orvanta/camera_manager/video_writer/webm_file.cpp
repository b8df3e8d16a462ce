/*
 * Completes, in place, a WebM recording whose muxer never got to finish it, so that it ends at its
 * last whole frame. finish_webm walks the segment's top-level elements once through read_element,
 * without writing, and works out where the file must be cut, which cluster sizes are open and
 * where the duration and seek head lie. scan_cluster supplies the block counts and time codes that
 * decide the cut and the duration. Only after that walk does it change the file: truncation first,
 * then cluster sizes, segment size, duration and seek head. Each write fills bytes that already
 * exist at their old width, so no element ever moves.
 */
#include "orvanta/camera_manager/video_writer/webm_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

namespace orvanta::camera_manager {

namespace {

// Element ids, with their length marker bits, as the Matroska format
// writes them.
constexpr uint32_t ID_EBML = 0x1A45DFA3;
constexpr uint32_t ID_SEGMENT = 0x18538067;
constexpr uint32_t ID_SEEK_HEAD = 0x114D9B74;
constexpr uint32_t ID_SEEK = 0x4DBB;
constexpr uint32_t ID_SEEK_ID = 0x53AB;
constexpr uint32_t ID_SEEK_POSITION = 0x53AC;
constexpr uint32_t ID_INFO = 0x1549A966;
constexpr uint32_t ID_DURATION = 0x4489;
constexpr uint32_t ID_TRACKS = 0x1654AE6B;
constexpr uint32_t ID_CLUSTER = 0x1F43B675;
constexpr uint32_t ID_TIMECODE = 0xE7;
constexpr uint32_t ID_SIMPLE_BLOCK = 0xA3;
constexpr uint32_t ID_BLOCK_GROUP = 0xA0;
constexpr uint32_t ID_BLOCK = 0xA1;
constexpr uint32_t ID_CUES = 0x1C53BB6B;
constexpr uint32_t ID_TAGS = 0x1254C367;
constexpr uint32_t ID_CHAPTERS = 0x1043A770;
constexpr uint32_t ID_ATTACHMENTS = 0x1941A469;
constexpr uint32_t ID_VOID = 0xEC;

// The elements that follow a cluster on the segment's level: one of them
// ends a cluster whose size was never written.
bool segment_level(uint32_t id) {
    // A void element is not listed because it may stand on any level, also inside a cluster, and
    // so must not end one.
    return id == ID_CLUSTER || id == ID_CUES || id == ID_TAGS || id == ID_CHAPTERS || id == ID_ATTACHMENTS ||
           id == ID_SEEK_HEAD || id == ID_INFO || id == ID_TRACKS;
}

// Owns the descriptor and closes it. A negative one, from a failed open, is accepted, and the
// caller has to test fd() before reading. Reads and writes name their own offset, so no file
// position is shared between them.
class File {
public:
    explicit File(int fd) : _fd(fd) {}
    ~File() {
        if (_fd >= 0) {
            close(_fd);
        }
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    int fd() const { return _fd; }
    bool read(uint64_t at, uint8_t* out, size_t n) const {
        return whole(n, [&](size_t done) { return pread(_fd, out + done, n - done, static_cast<off_t>(at + done)); });
    }
    bool write(uint64_t at, const uint8_t* data, size_t n) const {
        return whole(n, [&](size_t done) { return pwrite(_fd, data + done, n - done, static_cast<off_t>(at + done)); });
    }

private:
    // Repeats a partial read or write until all `n` bytes are done.
    template <typename Step>
    static bool whole(size_t n, Step step) {
        size_t done = 0;
        while (done < n) {
            const ssize_t moved = step(done);
            if (moved < 0 && errno == EINTR) {
                continue;
            }
            // Zero means the end of the file: treated as failure, since repeating the step would
            // loop forever.
            if (moved <= 0) {
                return false;
            }
            done += static_cast<size_t>(moved);
        }
        return true;
    }

    int _fd;
};

// An element's header: where it starts, its id, where its data starts and
// how long it is (or that its size was left unknown).
struct Element {
    uint32_t id = 0;
    uint64_t offset = 0;
    uint64_t data = 0;
    uint64_t size = 0;
    // When set, size is 0 and end() equals data, so callers test this before they rely on end().
    bool unknown = false;
    // Kept so that write_size can overwrite the size field at exactly its old width.
    uint8_t size_width = 0;
    uint64_t end() const { return data + size; }
};

// The length of a variable-size number from its first byte: 1 to 8, 0 for
// none.
size_t vint_length(uint8_t first) {
    // The position of the first set bit gives the length: 0x80 gives 1, 0x1A (0001 1010) gives 4,
    // 0x00 gives 0.
    for (size_t n = 1; n <= 8; ++n) {
        if ((first & (0x80u >> (n - 1))) != 0) {
            return n;
        }
    }
    return 0;
}

// The header of the element at `at`, whole before `limit`.
bool read_element(const File& file, uint64_t at, uint64_t limit, Element& e) {
    if (at >= limit) {
        return false;
    }
    // Twelve bytes hold the longest header accepted, 4 of id and 8 of size. Near the limit fewer
    // are read, and the width checks below compare with n, so a header cut short is refused
    // instead of being decoded from the zero padding.
    uint8_t b[12] = {};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof(b), limit - at));
    if (!file.read(at, b, n)) {
        return false;
    }
    const size_t id_width = vint_length(b[0]);
    if (id_width == 0 || id_width > 4 || id_width >= n) {
        return false;
    }
    const size_t size_width = vint_length(b[id_width]);
    if (size_width == 0 || id_width + size_width > n) {
        return false;
    }
    // The id keeps its marker bit, as the constants do, while the size loses its own: the bytes A3
    // 85 give id 0xA3 and size 5.
    e.id = 0;
    for (size_t i = 0; i < id_width; ++i) {
        e.id = e.id << 8 | b[i];
    }
    uint64_t size = b[id_width] & (0xFFu >> size_width);
    // A size whose value bits are all ones means unknown: FF in one byte, or 01 followed by seven
    // FF in eight. For eight bytes the first holds no value bits, so the mask is 0 and the other
    // seven decide.
    bool all_ones = size == (0xFFu >> size_width);
    for (size_t i = 1; i < size_width; ++i) {
        size = size << 8 | b[id_width + i];
        all_ones = all_ones && b[id_width + i] == 0xFF;
    }
    e.offset = at;
    e.data = at + id_width + size_width;
    e.unknown = all_ones;
    e.size = all_ones ? 0 : size;
    e.size_width = static_cast<uint8_t>(size_width);
    return true;
}

// Big-endian, 1 to 8 bytes: 0B B8 gives 3000. On failure `out` keeps its old value, which callers
// that ignore the result rely on.
bool read_uint(const File& file, const Element& e, uint64_t& out) {
    uint8_t b[8] = {};
    if (e.size == 0 || e.size > 8 || !file.read(e.data, b, e.size)) {
        return false;
    }
    out = 0;
    for (uint64_t i = 0; i < e.size; ++i) {
        out = out << 8 | b[i];
    }
    return true;
}

// Takes the bits through read_uint, which puts them in host order, and copies them into a float or
// double by width. Other widths, including an empty element, are refused.
bool read_float(const File& file, const Element& e, double& out) {
    uint64_t bits = 0;
    if ((e.size != 4 && e.size != 8) || !read_uint(file, e, bits)) {
        return false;
    }
    if (e.size == 8) {
        memcpy(&out, &bits, sizeof(out));
    } else {
        const auto narrow = static_cast<uint32_t>(bits);
        float f = 0;
        memcpy(&f, &narrow, sizeof(f));
        out = f;
    }
    return true;
}

// A block's time code relative to its cluster: after the track number.
bool block_timecode(const File& file, uint64_t data, uint64_t end, int16_t& out) {
    uint8_t b[10] = {};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof(b), end - data));
    if (n < 3 || !file.read(data, b, n)) {
        return false;
    }
    const size_t track_width = vint_length(b[0]);
    if (track_width == 0 || track_width + 2 > n) {
        return false;
    }
    // Signed 16 bits after the track number: 81 00 21 is a track number of one byte and then 33,
    // while FF FE would be -2.
    out = static_cast<int16_t>(b[track_width] << 8 | b[track_width + 1]);
    return true;
}

// What one cluster holds of whole blocks.
struct ClusterScan {
    uint64_t blocks = 0;
    int64_t first = 0;  // time codes, in the segment's scale
    int64_t last = 0;
    // Offset in the file just past the last block counted; cutting here keeps each counted frame
    // and drops a partial one behind it.
    uint64_t last_block_end = 0;
    uint64_t end = 0;    // where the walk stopped
    bool whole = false;  // every child whole, up to its end
};

// Walks the cluster's children up to its end or `limit`, whichever comes first, counting blocks
// whose time code can be read. With an unknown size the walk goes on until a segment-level element
// or `limit`.
ClusterScan scan_cluster(const File& file, const Element& cluster, uint64_t limit) {
    ClusterScan scan;
    const uint64_t end = cluster.unknown ? limit : std::min(cluster.end(), limit);
    uint64_t timecode = 0;
    uint64_t at = cluster.data;
    Element e;
    while (at < end) {
        if (!read_element(file, at, end, e)) {
            break;
        }
        if (cluster.unknown && segment_level(e.id)) {
            // Never given its size, the cluster ends where the next one does.
            scan.end = at;
            scan.whole = true;
            return scan;
        }
        // A child that runs past the end is a frame cut in the middle: it is not counted, and the
        // walk stops before it.
        if (e.unknown || e.end() > end) {
            break;
        }
        if (e.id == ID_TIMECODE) {
            (void)read_uint(file, e, timecode);
        } else if (e.id == ID_SIMPLE_BLOCK || e.id == ID_BLOCK_GROUP) {
            int16_t relative = 0;
            bool read = false;
            if (e.id == ID_SIMPLE_BLOCK) {
                read = block_timecode(file, e.data, e.end(), relative);
            } else {
                // In a block group the time code sits in the Block child, so the children are
                // searched until one yields it.
                Element child;
                for (uint64_t c = e.data;
                     !read && read_element(file, c, e.end(), child) && !child.unknown && child.end() <= e.end();
                     c = child.end()) {
                    read = child.id == ID_BLOCK && block_timecode(file, child.data, child.end(), relative);
                }
            }
            if (read) {
                // Block times are relative to the cluster: a cluster at 3000 with a block at 33
                // gives 3033.
                const int64_t t = static_cast<int64_t>(timecode) + relative;
                if (scan.blocks == 0) {
                    scan.first = t;
                }
                scan.last = t;
                scan.last_block_end = e.end();
                ++scan.blocks;
            }
        }
        at = e.end();
    }
    scan.end = at;
    // An open cluster that reaches `limit` is not whole even when its last child fits, as nothing
    // after it marks its end; finish_webm then cuts behind its last block.
    scan.whole = !cluster.unknown && at == cluster.end();
    return scan;
}

// A variable-size number of `width` bytes holding `value`.
bool encode_size(uint64_t value, uint8_t width, uint8_t* out) {
    // The all-ones value is refused because it would read back as unknown: one byte holds at most
    // 126, two at most 16382. With width 2, 300 becomes 41 2C.
    if (width == 0 || width > 8 || value >= (uint64_t{1} << (7 * width)) - 1) {
        return false;
    }
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
    out[0] |= static_cast<uint8_t>(0x80u >> (width - 1));
    return true;
}

// The size field ends where the data starts, so its offset is found by stepping back its width.
// Fails when the new size does not fit that width.
bool write_size(const File& file, const Element& e, uint64_t size) {
    uint8_t b[8];
    const uint64_t at = e.data - e.size_width;
    return encode_size(size, e.size_width, b) && file.write(at, b, e.size_width);
}

// `width` must be 4 or 8, which holds for a width that read_float accepted. The bytes go out
// big-endian.
bool write_float(const File& file, uint64_t at, size_t width, double value) {
    uint8_t b[8];
    uint64_t bits = 0;
    if (width == 8) {
        memcpy(&bits, &value, sizeof(value));
    } else {
        const auto f = static_cast<float>(value);
        uint32_t narrow = 0;
        memcpy(&narrow, &f, sizeof(f));
        bits = narrow;
    }
    for (size_t i = 0; i < width; ++i) {
        b[i] = static_cast<uint8_t>(bits >> (8 * (width - 1 - i)));
    }
    return file.write(at, b, width);
}

// The seek head's entries, which the muxer completes only at its end: each
// gets the position of its element where that is in the file, else (a place
// holder for cues never written, or cues cut off) it becomes a void element
// of the same length.
bool complete_seek_head(const File& file, const Element& head, uint64_t segment_data,
                        const std::map<uint32_t, uint64_t>& positions) {
    Element seek;
    // The step uses the end already read into `seek`, so overwriting an entry's header below does
    // not disturb the walk.
    for (uint64_t at = head.data; read_element(file, at, head.end(), seek) && !seek.unknown && seek.end() <= head.end();
         at = seek.end()) {
        if (seek.id != ID_SEEK) {
            continue;
        }
        uint64_t target = 0;
        std::optional<Element> position;
        Element child;
        for (uint64_t c = seek.data;
             read_element(file, c, seek.end(), child) && !child.unknown && child.end() <= seek.end(); c = child.end()) {
            // The target id is stored with its marker bits, so as a plain number it equals the ids
            // that read_element returns and can be looked up in `positions`.
            if (child.id == ID_SEEK_ID) {
                (void)read_uint(file, child, target);
            } else if (child.id == ID_SEEK_POSITION) {
                position = child;
            }
        }
        if (!position || position->size == 0 || position->size > 8) {
            continue;
        }
        const auto found = positions.find(static_cast<uint32_t>(target));
        // Seek positions count from the start of the segment's data, not of the file: an element
        // at 5047 with segment data at 47 is stored as 5000.
        const uint64_t relative = found != positions.end() ? found->second - segment_data : 0;
        // Width 8 is tested first because shifting a 64-bit number by 64 is undefined. A position
        // too large for its field falls through and the entry is voided.
        if (found != positions.end() && (position->size == 8 || relative >> (8 * position->size) == 0)) {
            uint8_t b[8];
            for (uint64_t i = 0; i < position->size; ++i) {
                b[i] = static_cast<uint8_t>(relative >> (8 * (position->size - 1 - i)));
            }
            if (!file.write(position->data, b, position->size)) {
                return false;
            }
            continue;
        }
        const uint64_t length = seek.end() - seek.offset;
        // The void header takes two bytes, its one-byte size covering the rest, at most 126
        // because 127 would mean unknown. An entry of 21 bytes becomes EC 93 with 19 bytes of
        // content; a longer one than fits is left as it is.
        if (length < 2 || length - 2 >= 127) {
            continue;
        }
        const uint8_t void_header[2] = {static_cast<uint8_t>(ID_VOID), static_cast<uint8_t>(0x80 | (length - 2))};
        if (!file.write(seek.offset, void_header, sizeof(void_header))) {
            return false;
        }
    }
    return true;
}

WebmEnd unreadable(std::string* error, const std::string& why) {
    if (error != nullptr) {
        *error = why;
    }
    return WebmEnd::UNREADABLE;
}

}  // namespace

// Returns COMPLETE with the file untouched, FINISHED after completing it, EMPTY after removing it,
// or UNREADABLE with the reason in `error`, which may be null. UNREADABLE can also come from a
// failed write, when earlier steps have already changed the file.
WebmEnd finish_webm(const std::string& path, std::string* error) {
    const File file(open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (file.fd() < 0) {
        return unreadable(error, strerror(errno));
    }
    struct stat st {};
    if (fstat(file.fd(), &st) != 0) {
        return unreadable(error, strerror(errno));
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    // A file that cannot be removed is reported as UNREADABLE, not as EMPTY.
    const auto empty = [&] { return unlink(path.c_str()) == 0 ? WebmEnd::EMPTY : unreadable(error, strerror(errno)); };
    uint8_t magic[4] = {};
    // A file shorter than the magic is compared over the bytes it has, so one of zero bytes passes
    // and is removed below as empty. One that does not match is left in place.
    const size_t magic_bytes = static_cast<size_t>(std::min<uint64_t>(size, sizeof(magic)));
    if (!file.read(0, magic, magic_bytes)) {
        return unreadable(error, strerror(errno));
    }
    const uint8_t ebml_magic[4] = {0x1A, 0x45, 0xDF, 0xA3};
    if (memcmp(magic, ebml_magic, magic_bytes) != 0) {
        return unreadable(error, "not a WebM file");
    }
    // A file cut before its first frame got nothing a reader could show.
    Element ebml;
    Element segment;
    if (!read_element(file, 0, size, ebml) || ebml.id != ID_EBML || ebml.unknown || ebml.end() > size ||
        !read_element(file, ebml.end(), size, segment) || segment.id != ID_SEGMENT) {
        return empty();
    }
    const uint64_t limit = segment.unknown ? size : std::min(segment.end(), size);

    // A cluster and where it ends: an open one (its size never written)
    // ends where the next element begins.
    struct Cluster {
        Element element;
        uint64_t end = 0;
    };
    std::map<uint32_t, uint64_t> positions;
    std::optional<Element> seek_head;
    uint64_t duration_at = 0;
    size_t duration_width = 0;
    double duration = 0;
    std::optional<Cluster> first_cluster;
    std::optional<Cluster> last_cluster;
    // Clusters whose sizes are to be written: the open ones.
    std::vector<Cluster> to_size;
    // The cluster cut short, when it holds whole frames.
    std::optional<ClusterScan> cut_scan;
    // Where the file is to end; stays at the full size unless the walk meets something cut short.
    uint64_t cut = size;
    bool complete = !segment.unknown && segment.end() == size;

    Element e;
    uint64_t at = segment.data;
    while (at < limit) {
        if (!read_element(file, at, limit, e)) {
            cut = at;
            complete = false;
            break;
        }
        // Covers a cluster whose size was never written and one whose written size reaches past
        // the data. A cluster of either kind without a whole block is cut off from its start.
        if (e.id == ID_CLUSTER && (e.unknown || e.end() > limit)) {
            complete = false;
            const ClusterScan scan = scan_cluster(file, e, limit);
            if (scan.blocks == 0) {
                cut = e.offset;
                break;
            }
            // An open cluster at 5000 followed by another element at 9000 ends at 9000 and the
            // walk goes on there. If instead its last whole block ends at 8700 and the file breaks
            // off at 9000, 8700 becomes the cut and the walk stops.
            const uint64_t end = scan.whole ? scan.end : scan.last_block_end;
            to_size.push_back({e, end});
            if (!first_cluster) {
                first_cluster = Cluster{e, end};
            }
            last_cluster = Cluster{e, end};
            if (!scan.whole) {
                cut_scan = scan;
                cut = end;
                break;
            }
            at = end;
            continue;
        }
        // Any other element that is open or cut short, such as half-written cues, goes together
        // with everything behind it.
        if (e.unknown || e.end() > limit) {
            cut = at;
            complete = false;
            break;
        }
        // Keeps the first offset of each id; a repeated element does not replace it.
        positions.emplace(e.id, e.offset);
        if (e.id == ID_CLUSTER) {
            if (!first_cluster) {
                first_cluster = Cluster{e, e.end()};
            }
            last_cluster = Cluster{e, e.end()};
        } else if (e.id == ID_SEEK_HEAD && !seek_head) {
            seek_head = e;
        } else if (e.id == ID_INFO) {
            Element child;
            for (uint64_t c = e.data; read_element(file, c, e.end(), child) && !child.unknown && child.end() <= e.end();
                 c = child.end()) {
                if (child.id == ID_DURATION && read_float(file, child, duration)) {
                    duration_at = child.data;
                    duration_width = static_cast<size_t>(child.size);
                }
            }
        }
        at = e.end();
    }

    if (!last_cluster) {
        return empty();
    }
    // A duration of zero or none at all counts as unfinished even when all sizes fit.
    if (complete && cut == size && duration > 0) {
        return WebmEnd::COMPLETE;
    }
    const auto scan_of = [&](const Cluster& c) {
        // With the end now known, the cluster is scanned as one of known size, so an open one is
        // not walked past its end.
        Element whole = c.element;
        whole.unknown = false;
        whole.size = c.end - whole.data;
        return scan_cluster(file, whole, c.end);
    };
    // The last whole frame, and the first.
    const ClusterScan last = cut_scan ? *cut_scan : scan_of(*last_cluster);
    const ClusterScan first =
        first_cluster->element.offset == last_cluster->element.offset ? last : scan_of(*first_cluster);
    if (last.blocks == 0 || first.blocks == 0) {
        return empty();
    }

    // Everything is written in place; the file only gets shorter.
    if (cut < size && ftruncate(file.fd(), static_cast<off_t>(cut)) != 0) {
        return unreadable(error, strerror(errno));
    }
    for (const Cluster& c : to_size) {
        if (!write_size(file, c.element, c.end - c.element.data)) {
            return unreadable(error, "a cluster's size cannot be written");
        }
    }
    if (!write_size(file, segment, cut - segment.data)) {
        return unreadable(error, "the segment's size cannot be written");
    }
    // The frames' span and one frame period more, as the muxer counts it.
    const int64_t period = last.blocks > 1 ? (last.last - last.first) / static_cast<int64_t>(last.blocks - 1) : 0;
    // Blocks at 2000, 2033, 2066 and 2100 in the last cluster give a period of 100 / 3 = 33; with
    // the first frame at 0 the span is 2133. A single block in the last cluster gives a period of
    // 0. The result is in the segment's time scale, which the duration element uses too, so
    // nothing is converted.
    const int64_t span = last.last + period - first.first;
    // Without a duration element none is added, since that would move the data behind it.
    if (duration_width != 0 && !write_float(file, duration_at, duration_width, static_cast<double>(span))) {
        return unreadable(error, strerror(errno));
    }
    if (seek_head) {
        std::map<uint32_t, uint64_t> present;
        for (const auto& [id, position] : positions) {
            // Clusters are left out, as the map knows only the first one of known size; a seek
            // entry that names a cluster is therefore voided.
            if (position < cut && id != ID_CLUSTER) {
                present.emplace(id, position);
            }
        }
        if (!complete_seek_head(file, *seek_head, segment.data, present)) {
            return unreadable(error, strerror(errno));
        }
    }
    (void)fdatasync(file.fd());
    return WebmEnd::FINISHED;
}

}  // namespace orvanta::camera_manager
