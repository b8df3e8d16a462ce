#pragma once

// LAS 1.2 output, point data format 0, with the coordinate reference in
// GeoTIFF keys: the public header (227 bytes) is written last, over the gap
// left before the variable-length records, once the count and bounds are
// known; records go out 204 at a time from a 4096-byte buffer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <Eigen/Core>

#include "orvanta/cloud_tools/processing/georef_reader.h"
#include "orvanta/containers/slice.h"

namespace orvanta::las {

inline constexpr char SYSTEM_ID[] = "ORVANTA";

// The output coordinates: local north-east-down, ECEF, or longitude,
// latitude and height on WGS 84.
enum class Mode { NED, ECEF, WGS84 };

// "ned", "ecef" or "wgs84", exactly.
std::optional<Mode> parse_mode(const std::string& text);

// The text of the only error line the output has: it names a failed open,
// write or close.
inline constexpr const char* WRITE_ERROR = "ERROR writing pint to LAS file";

class Writer {
public:
    static constexpr char SIGNATURE[] = "LASF";
    static constexpr char SOFTWARE[] = "RAS-CLI";
    static constexpr size_t HEADER_SIZE = 227;
    static constexpr size_t RECORD_SIZE = 20;
    static constexpr size_t BUFFER_SIZE = 4096;
    // UTC microseconds.
    using Clock = std::function<int64_t()>;

    // Writes the mode's variable-length records at offset 227 of `out`; the
    // creation date comes from `utc`, once.
    Writer(std::unique_ptr<std::ostream> out, Mode mode, const cloud_tools::CRS& crs, const Clock& utc);
    // Finalises when that has not been done yet.
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Opens `path` (created or truncated) for a writer; null when it cannot
    // be opened.
    static std::unique_ptr<Writer> open(const std::string& path, Mode mode, const cloud_tools::CRS& crs,
                                        const Clock& utc);

    // Converts the points into records. False when a flush failed: the
    // output is unusable.
    bool add_points(ConstSlice<lidar::LidarPointCov> points);
    bool add_points(ConstSlice<lidar::LidarPoint> points);
    // One point: its position in the working frame's north-east-down axes,
    // its intensity and return number.
    bool add_point(const Eigen::Vector3f& ned, uint16_t intensity, uint8_t return_number);

    // The last flush, the bounds, the header at offset 0 and the close.
    // False when any of them failed. Logs one warning with the number of
    // points whose coordinates the file cannot hold.
    bool finalize();

    uint64_t records() const { return _records; }
    uint64_t dropped() const { return _dropped; }

private:
    template <typename Point>
    bool add_each(ConstSlice<Point> points);
    bool flush();
    void write_header();

    std::unique_ptr<std::ostream> _out;
    Mode _mode;
    cloud_tools::CRS _crs;
    Eigen::Vector3d _scale;
    Eigen::Vector3d _offset;
    std::array<uint8_t, HEADER_SIZE> _header{};
    uint32_t _point_data_offset = HEADER_SIZE;
    uint32_t _vlr_count = 0;
    std::array<uint8_t, BUFFER_SIZE> _buffer{};
    size_t _used = 0;
    std::array<uint32_t, 5> _by_return{};
    uint64_t _records = 0;
    uint64_t _dropped = 0;
    Eigen::Vector3i _min{2147483647, 2147483647, 2147483647};
    Eigen::Vector3i _max{-2147483647 - 1, -2147483647 - 1, -2147483647 - 1};
    bool _finalized = false;
};

}  // namespace orvanta::las
