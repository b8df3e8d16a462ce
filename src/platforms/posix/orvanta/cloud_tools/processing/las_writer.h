#pragma once

// LAS 1.2 output, point data format 0, with the coordinate reference in
// GeoTIFF keys: the public header (227 bytes) is written last, over the gap
// left before the variable-length records, once the count and bounds are
// known; records go out 52428 at a time from a 1 MiB buffer.
//
// Return fields: the returns of one pulse reach the writer one after the
// other with the same time stamp and rising return numbers (a lidar's
// first, second and third echo). Each record keeps its lidar's return
// number and carries the number of returns of its pulse, the highest
// return number seen in it, so that first-return and last-return filters
// give the right sets. A return number outside 1 to 5 (0 for grid cells)
// is unknown: that record is a pulse of its own, one return of one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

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
    static constexpr size_t BUFFER_SIZE = 1 << 20;
    // The most returns one pulse can have in LAS 1.2.
    static constexpr uint8_t MAX_RETURNS = 5;
    // UTC microseconds.
    using Clock = std::function<int64_t()>;

    // Writes the mode's variable-length records at offset 227 of `out`; the
    // creation date comes from `utc`, once.
    Writer(std::unique_ptr<std::ostream> out, Mode mode, const cloud_tools::CRS& crs, const Clock& utc);
    // A writer that was not finalised leaves no file: a file output's
    // temporary file is removed and the path keeps what it had.
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // A writer of `path`: the cloud is written to a temporary file beside
    // it, which finalize() renames to `path` once the cloud is complete, so
    // that a run cut short never leaves a broken cloud there. Null when the
    // temporary file cannot be created.
    static std::unique_ptr<Writer> open(const std::string& path, Mode mode, const cloud_tools::CRS& crs,
                                        const Clock& utc);

    // Converts the points into records. False when a flush failed: the
    // output is unusable.
    bool add_points(ConstSlice<lidar::LidarPointCov> points);
    bool add_points(ConstSlice<lidar::LidarPoint> points);
    // One point: its position in the working frame's north-east-down axes,
    // its intensity, its lidar's return number and its time stamp, which
    // tells the returns of one pulse.
    bool add_point(const Eigen::Vector3f& ned, uint16_t intensity, uint8_t return_number, int64_t timestamp);

    // The last flush, the bounds, the header at offset 0, the close and,
    // for a file output, the rename over the path. False when any of them
    // failed; the path then keeps what it had. Logs one warning with the
    // number of points whose coordinates the file cannot hold.
    bool finalize();

    uint64_t records() const { return _records; }
    uint64_t dropped() const { return _dropped; }

private:
    class ReplacementBuffer;

    template <typename Point>
    bool add_each(ConstSlice<Point> points);
    // Moves the records of the pulse in hand into the buffer, each with
    // the pulse's number of returns. False when a flush on the way failed.
    bool close_pulse();
    bool flush();
    void write_header();

    std::unique_ptr<ReplacementBuffer> _file;  // a file output, else null
    std::unique_ptr<std::ostream> _out;
    Mode _mode;
    cloud_tools::CRS _crs;
    Eigen::Vector3d _scale;
    Eigen::Vector3d _offset;
    std::array<uint8_t, HEADER_SIZE> _header{};
    uint32_t _point_data_offset = HEADER_SIZE;
    uint32_t _vlr_count = 0;
    std::vector<uint8_t> _buffer = std::vector<uint8_t>(BUFFER_SIZE);
    size_t _used = 0;
    // The pulse in hand: its records, not yet in the buffer, its time stamp
    // and its highest return number (0: no pulse in hand).
    std::array<std::array<uint8_t, RECORD_SIZE>, MAX_RETURNS> _pulse{};
    size_t _pulse_records = 0;
    int64_t _pulse_time = 0;
    uint8_t _pulse_returns = 0;
    std::array<uint32_t, 5> _by_return{};
    uint64_t _records = 0;
    uint64_t _dropped = 0;
    Eigen::Vector3i _min{2147483647, 2147483647, 2147483647};
    Eigen::Vector3i _max{-2147483647 - 1, -2147483647 - 1, -2147483647 - 1};
    bool _finalized = false;
};

}  // namespace orvanta::las
