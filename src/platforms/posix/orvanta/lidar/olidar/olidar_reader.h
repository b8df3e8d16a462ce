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
// A walk ends for good at the end of the file, at a read that fails, at a
// record whose items run past the end of the file (the whole items before
// that point are still delivered) and at a record of a type other than 0 and
// 1. One thread.
class OLidarReader : public LidarPointReader, public AttPosPointReader {
public:
    // The most samples read from the file in one go.
    static constexpr size_t STATUS_BUFFER = 16384;

    // The reader of the file, or an empty pointer when the file is missing,
    // unreadable, no regular file (its two walks seek), shorter than its
    // header, not a point file, or its metadata is cut short, empty or not
    // one JSON document; `why` then tells which (with the system's reason
    // where the system gave one). Logs nothing.
    static std::shared_ptr<OLidarReader> create(const std::string& path, std::string* why = nullptr);

    ~OLidarReader() override;
    OLidarReader(const OLidarReader&) = delete;
    OLidarReader& operator=(const OLidarReader&) = delete;

    nlohmann::json get_metadata() const override { return _metadata; }
    size_t read_lidar_points(Slice<LidarPoint>& points) override;
    uint64_t get_points_count() const override { return _points_count; }
    bool next_point(AttitudePosition& sample) override;

    // A status record as a sample: degrees to radians, the horizontal
    // position variance split evenly between north and east.
    static AttitudePosition to_sample(const LidarStatus& status);

private:
    struct Walk {
        int fd = -1;
        uint64_t offset = 0;  // of the next byte the descriptor reads
        uint32_t unread = 0;  // items of the current record not read yet
        bool ended = false;
    };

    OLidarReader() = default;
    // Fills `dest` with up to `room` items of type `own` from the walk.
    size_t walk(Walk& w, uint8_t own, uint8_t* dest, size_t room);

    uint64_t _file_size = 0;
    uint64_t _points_count = 0;
    nlohmann::json _metadata;
    Walk _points;
    Walk _status;
    // Made at the first sample, no larger than the file's samples need: a
    // small file does not cost the whole buffer.
    std::vector<LidarStatus> _status_buffer;
    size_t _status_len = 0;
    size_t _status_index = 0;
};

}  // namespace orvanta::lidar
