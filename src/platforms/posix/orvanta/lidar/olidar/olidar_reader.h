#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvanta/containers/slice.h"
#include "orvanta/lidar/olidar/olidar_types.h"
#include "orvanta/lidar/olidar/point_readers.h"

namespace orvanta::lidar {

// Reads one lidar point file as a point source and, from the attitude-
// position records stored in the same file, as a sample source. The two
// walks run over two descriptors of the file and never affect each other;
// each skips the other's records by seeking. The header's counts are never
// relied on.
//
// A record's count is trusted when the record it gives ends at the end of
// the file or where another record starts (a header of type 0 or 1 whose
// items fit the file, its first item one that a recorder writes). Otherwise
// the record is damaged (its count, its type or its whole header) or the
// file is cut inside it: the next such record is looked for byte by byte,
// and the stretch before it is read as the items of the damaged record where
// they line up with it (items that end where the next record starts, of the
// type they look like; those that cannot be an item are left out). A
// damaged header thus costs its own bytes, not its record nor the file after
// it; a file cut inside a record gives its whole items up to the cut. A walk
// ends at the end of the file or at a read that fails. One thread.
class OLidarReader : public LidarPointReader, public AttPosPointReader {
public:
    // The most samples read from the file in one go.
    static constexpr size_t STATUS_BUFFER = 16384;

    // The reader of the file, or an empty pointer when the file is missing,
    // unreadable, no regular file (its two walks seek), shorter than its
    // header or not a point file; `why` then tells which (with the system's
    // reason where the system gave one). Metadata that is cut short, empty
    // or not one JSON document is damage that costs only itself: the
    // metadata is null, metadata_damage() says why, and the records are read
    // from where the first one is found. Logs nothing.
    static std::shared_ptr<OLidarReader> create(const std::string& path, std::string* why = nullptr);

    // Why the metadata could not be read; empty when it could.
    const std::string& metadata_damage() const { return _metadata_damage; }

    ~OLidarReader() override;
    OLidarReader(const OLidarReader&) = delete;
    OLidarReader& operator=(const OLidarReader&) = delete;

    nlohmann::json get_metadata() const override { return _metadata; }
    size_t read_lidar_points(Slice<LidarPoint>& points) override;
    uint64_t get_points_count() const override { return _points_count; }
    bool next_point(AttitudePosition& sample) override;
    // The samples from the first again.
    bool rewind() override;
    // Goes past whole sample records that end before `t` (looking only at
    // their last sample): the next sample read is at most a record before.
    void skip_samples_before(int64_t t);

    // What the points walk passed over: the bytes of damaged records and of
    // stretches that hold no record, in how many stretches, the first's
    // offset; and whether the file ends inside a record (its recording was
    // cut short).
    uint64_t damaged_bytes() const { return _points.damaged_bytes; }
    uint64_t damaged_stretches() const { return _points.stretches; }
    uint64_t first_damage() const { return _points.first_damage; }
    bool cut() const { return _points.cut; }
    // How many recordings the points walk found appended after the first
    // (files joined), each read as the first.
    uint64_t appended_recordings() const { return _points.appended; }

    // A status record as a sample: degrees to radians, the horizontal
    // position variance split evenly between north and east.
    static AttitudePosition to_sample(const LidarStatus& status);

private:
    // The items of the record whose header stands at some offset, as read.
    struct Record {
        uint8_t type = 0;
        uint64_t items = 0;  // offset of the first item
        uint64_t count = 0;
        uint64_t next = 0;        // offset of the next record
        bool header = true;       // its header was taken (else damage)
        bool damaged = false;     // its items may hold damage
    };
    struct Walk {
        int fd = -1;
        uint64_t start = 0;   // of the first record
        uint64_t offset = 0;  // of the next header, or of the next item of the current record
        uint64_t unread = 0;  // items of the current record not read yet
        uint64_t next = 0;    // where the record after the current one starts
        bool ended = false;
        bool damaged = false;    // the current record's items may hold damage
        int64_t last_time = -1;  // of the last item read
        // A second part of a damaged record, aligned with the record after it.
        bool queued = false;
        Record second;
        // Damage passed over.
        uint64_t damaged_bytes = 0;
        uint64_t stretches = 0;
        uint64_t first_damage = 0;
        uint64_t damage_end = 0;  // where the last stretch ended
        bool cut = false;
        uint64_t appended = 0;  // recordings appended after the first
    };

    OLidarReader() = default;
    // Fills `dest` with up to `room` items of type `own` from the walk.
    size_t walk(Walk& w, uint8_t own, uint8_t* dest, size_t room);
    // Takes the next record of the walk into hand (the items of type `own`
    // to read, none of another type); false at its end.
    bool next_record(Walk& w, uint8_t own);
    // Counts [from, to) as damage the walk passed over.
    static void passed_over(Walk& w, uint64_t from, uint64_t to);
    // A time of the recording near a place of the file, of an item of the
    // type: the records of that type near there lie within minutes of it.
    struct Near {
        int64_t time = -1;  // -1: none known
        uint8_t type = RECORD_POINTS;
    };
    // The record whose header stands at `at`, in one or two parts (`out`);
    // 0 when no whole header is left. `near`: a time of the recording near
    // there; `cut` set when the file ends inside it.
    int record_at(int fd, uint64_t at, Near near, Record out[2], bool& cut);
    int record_parts(int fd, uint64_t at, Near near, Record out[2], bool& cut);
    // The items of the type in [from, to): aligned with `from` as far as they
    // read as items, then aligned with `to` back from there. 0, 1 or 2 parts.
    int realigned(int fd, uint8_t type, uint64_t from, uint64_t to, Record out[2]);
    // A header there of type 0 or 1 whose items fit the file (`first_item`:
    // and whose first item is one a recorder writes).
    // With `last_item`, its last item too is one a recorder writes, no
    // further from its first than a record spans: for a header found by
    // looking, not where a count ends.
    bool header_at(int fd, uint64_t at, bool first_item, RecordInfo* info = nullptr, int64_t* first_time = nullptr,
                   bool last_item = false);
    // Whether the record with header `h` at `at`, whose first item's time is
    // `first`, fits `near`: within minutes of it, or, of the other type,
    // further with a plausible last item too (`checked`: already tested).
    bool near_enough(int fd, uint64_t at, const RecordInfo& h, int64_t first, Near near, bool checked);
    // A header there (as header_at) that fits `near`.
    bool starts_near(int fd, uint64_t at, Near near);
    // Whether `links` records follow each other from `at` (each a header
    // with a plausible first item, the next at its end, each fitting `near`),
    // or fewer up to the end of the file, the last one cut by it (with
    // `cut_first`, also the first); `found`: `at` was found by looking
    // (header_at's last item test).
    bool records_follow(int fd, uint64_t at, int links, bool cut_first, Near near, bool found = false);
    // Whether the file from `from` to `to` reads as items of the type: all
    // but one in a hundred plausible, each close in time to the one before
    // (within a minute; with `close`, as close as the items of one record
    // follow each other); `odd_ones`: whether any is not.
    bool items_run(int fd, uint64_t from, uint64_t to, uint8_t type, bool* odd_ones, bool close = false);
    // The length of a file header (with its metadata) at `at` that records
    // follow: a recording appended to the file; 0 for none.
    uint64_t appended_header(int fd, uint64_t at);
    // Whether the counts of up to `links` headers from `at` lead exactly to
    // the end of the file (`at` itself at the end included).
    bool counts_reach_end(int fd, uint64_t at, int links);
    // The first offset from `from` where a record starts that fits `near`
    // and two more follow (or the end of the file), or the file's size.
    uint64_t find_record(int fd, uint64_t from, Near near);
    // The type (0 or 1) whose items at `at`, `at` + size, ... (`step` -1:
    // ending at `at`) are mostly plausible, or -1.
    int plausible_type(int fd, uint64_t at, uint64_t limit, int step);
    // Whether an item of the type is one that a recorder writes.
    static bool plausible(uint8_t type, const uint8_t* item);

    uint64_t _file_size = 0;
    uint64_t _points_count = 0;
    nlohmann::json _metadata;
    std::string _metadata_damage;
    Walk _points;
    Walk _status;
    // Made at the first sample, no larger than the file's samples need: a
    // small file does not cost the whole buffer.
    std::vector<LidarStatus> _status_buffer;
    // For looking for the next record after damage, and for reading a
    // stretch as items; made at the first need.
    std::vector<uint8_t> _scan;
    std::vector<uint8_t> _items;
    // Which items of a batch being filtered can be items.
    std::vector<uint8_t> _plausible;
    // The time of the last item either walk read, and its type.
    Near _last;
    size_t _status_len = 0;
    size_t _status_index = 0;
};

}  // namespace orvanta::lidar
