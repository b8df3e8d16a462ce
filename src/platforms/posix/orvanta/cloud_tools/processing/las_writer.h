#pragma once

// LAS 1.2 output, point data format 0, with the coordinate reference in
// GeoTIFF keys: the public header (227 bytes) is written last, over the gap
// left before the variable-length records, once the count and bounds are
// known; records go out 52428 at a time from a 1 MiB buffer (fewer only
// where the returns of one pulse would be cut by the block's end: the
// pulse then moves whole to the next block).
//
// Return fields: the returns of one pulse reach the writer one after the
// other with the same time stamp and rising return numbers (a lidar's
// first, second and third echo). Each record keeps its lidar's return
// number and carries the number of returns of its pulse, the highest
// return number seen in it, so that first-return and last-return filters
// give the right sets. A return number outside 1 to 5 (0 for grid cells)
// is unknown: that record is a pulse of its own, one return of one.

#include <array>
#include <cmath>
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

// The line that names a failed open, write or close of the output: its path
// and the system's reason (`error`, an errno value).
std::string write_error_text(const std::string& path, int error);

// Longitude and latitude in degrees and the height in metres of points of
// the working frame, for the wgs84 output, without a geodetic conversion
// per point. The working frame is cut into cubes of CELL metres; in each
// cube the three are a second-order expansion about its centre, fitted to
// the conversion through ECEF (ecef2lla_closed_form) at the centre, the
// face centres and the edge midpoints, and checked against it at the eight
// corners and halfway to them. Points of a cube whose expansion is off by
// more than the tolerances there (the conversion's own curvature grows
// towards the poles), of cubes within a degree of the antimeridian or the
// poles, and points beyond float cube numbers, are converted through ECEF.
class Wgs84Cells {
public:
    static constexpr double CELL = 128.0;
    static constexpr double ANGLE_TOLERANCE = 1e-11;  // degrees
    static constexpr double HEIGHT_TOLERANCE = 1e-5;  // m

    explicit Wgs84Cells(const cloud_tools::CRS& crs) : _crs(crs) {}

    // (longitude, latitude, height) of a point given in the working
    // frame's north-east-down axes.
    Eigen::Vector3d lon_lat_alt(const Eigen::Vector3f& ned) {
        int32_t key[3];
        if (!cube_of(ned.x(), ned.y(), ned.z(), key)) {
            return through_ecef(ned.cast<double>());
        }
        const Cell& cell = cube(key);
        if (!cell.fits) {
            return through_ecef(ned.cast<double>());
        }
        double out[4];
        cell.evaluate(ned.x() - cell.centre[0], ned.y() - cell.centre[1], ned.z() - cell.centre[2], out);
        return {out[0], out[1], out[2]};
    }

    // The same for n points in columns: when they all lie in one cube, in
    // one pass over them.
    void lon_lat_alt(const float* x, const float* y, const float* z, size_t n, double* lon, double* lat,
                     double* alt);

    // The conversion through ECEF.
    Eigen::Vector3d through_ecef(const Eigen::Vector3d& ned) const;

private:
    struct Cell {
        bool built = false;
        bool fits = false;
        int32_t key[3] = {};
        double centre[3] = {};
        // Value, gradient (x, y, z), then the second-order coefficients of
        // xx, xy, xz, yy, yz, zz, each for the three outputs and a fourth
        // that is always 0, so that pairs of outputs share the arithmetic.
        alignas(16) double terms[10][4] = {};

        void evaluate(double dx, double dy, double dz, double out[4]) const {
            for (int k = 0; k < 4; ++k) {
                const double(&t)[10][4] = terms;
                out[k] = t[0][k] + dx * (t[1][k] + dx * t[4][k] + dy * t[5][k] + dz * t[6][k]) +
                         dy * (t[2][k] + dy * t[7][k] + dz * t[8][k]) + dz * (t[3][k] + dz * t[9][k]);
            }
        }
    };
    void build(Cell& cell, const int32_t key[3]) const;
    // The numbers of the cube holding the point, the frame's origin at the
    // centre of cube 0; false for coordinates too large for them.
    static bool cube_of(double x, double y, double z, int32_t key[3]) {
        const double n[3] = {x, y, z};
        for (int i = 0; i < 3; ++i) {
            const double c = n[i] * (1.0 / CELL) + 0.5;
            if (!(std::fabs(c) < 1e9)) {
                return false;
            }
            const auto k = static_cast<int32_t>(c);
            key[i] = k - (c < static_cast<double>(k) ? 1 : 0);
        }
        return true;
    }
    const Cell& cube(const int32_t key[3]) {
        Cell& cell = _cells[static_cast<size_t>((key[0] & 15) | (key[1] & 15) << 4 | (key[2] & 1) << 8)];
        if (!cell.built || cell.key[0] != key[0] || cell.key[1] != key[1] || cell.key[2] != key[2]) {
            build(cell, key);
        }
        return cell;
    }

    cloud_tools::CRS _crs;
    // Direct-mapped by the low bits of the cube numbers: 16 x 16 x 2 cubes,
    // more than a lidar's reach covers at once.
    std::array<Cell, 512> _cells{};
};

// In wgs84 the longitudes are stored relative to the origin's and kept
// continuous: a cloud across the antimeridian holds longitudes beyond 180
// (or below -180), as the format allows, rather than jumping by 360. The X
// and Y scale starts at 1e-9 degree (about ±2.147 degrees from the origin);
// a cloud that reaches further gets 1e-8 and then 1e-7 degree (which holds
// any position), the records already written rescaled to it, so that no
// point is lost to the file's range.
class Writer {
public:
    static constexpr char SIGNATURE[] = "LASF";
    static constexpr char SOFTWARE[] = "RAS-CLI";
    static constexpr size_t HEADER_SIZE = 227;
    static constexpr size_t RECORD_SIZE = 20;
    static constexpr size_t BUFFER_SIZE = 1 << 20;
    // The X and Y scales of wgs84, finest first.
    static constexpr double WGS84_SCALES[] = {1e-9, 1e-8, 1e-7};
    // The most returns one pulse can have in LAS 1.2.
    static constexpr uint8_t MAX_RETURNS = 5;
    // UTC microseconds.
    using Clock = std::function<int64_t()>;

    // Writes the mode's variable-length records at offset 227 of `out`; the
    // creation date comes from `utc`, once. Records are read back through
    // the stream's buffer when a wider scale needs them rescaled.
    Writer(std::unique_ptr<std::ostream> out, Mode mode, const cloud_tools::CRS& crs, const Clock& utc);
    // A writer that was not finalised leaves no file: a file output's
    // temporary file is removed and the path keeps what it had.
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // A writer of `path`: the cloud is written to a temporary file beside
    // the file the path's links lead to, which finalize() renames over it
    // once the cloud is complete, so that a run cut short never leaves a
    // broken cloud there. A path that is no regular file (a FIFO, a device,
    // standard output) is written in place, in order: the cloud, whose
    // header comes last, is assembled in an unnamed file in the temporary
    // directory and copied there at the end. Null, errno set, when the file
    // cannot be created or opened; error() set when its first bytes (the
    // variable-length records) could not be written.
    static std::unique_ptr<Writer> open(const std::string& path, Mode mode, const cloud_tools::CRS& crs,
                                        const Clock& utc);

    // The working frame, when it was not known at the start (the VLRs do
    // not depend on it, the offsets do): before the first point only, else
    // false.
    bool set_crs(const cloud_tools::CRS& crs);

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

    // Whether a point of the working frame has a record in this file's
    // coordinate range (in wgs84, which widens its scale, any finite one).
    bool holds(const Eigen::Vector3f& ned) const;

    // The line that names the first failure: the output's path and the
    // system's reason, and for an output written in place (a pipe) whose
    // cloud could not be assembled, the temporary directory that failed.
    std::string error_text(const std::string& path) const;

    // The records taken so far, written or still in the buffer.
    uint64_t records() const { return _records + _used / RECORD_SIZE; }
    uint64_t dropped() const { return _dropped; }
    // The X and Y scale in use.
    double xy_scale() const { return _scale[0]; }
    // The system's reason (an errno value) of the first failed write, read,
    // close or rename; 0 while none failed.
    int error() const { return _error; }

private:
    class ReplacementBuffer;

    // The buffer's use, the pulse in hand and the counts, as add_each
    // carries them in locals.
    struct Records {
        uint64_t count;  // records taken so far, written or not
        size_t used;     // bytes of the buffer
        size_t pulse_begin;
        uint8_t pulse_returns;  // the highest return number of the pulse in hand; 0: none
        int64_t pulse_time;
        std::array<uint32_t, 5> by_return;
        int32_t min[3];
        int32_t max[3];
    };
    Records records_state() const;
    void set_records_state(const Records& s);

    template <typename Point>
    bool add_in_mode(ConstSlice<Point> points);
    template <Mode M, typename Point>
    bool add_each(ConstSlice<Point> points);
    // Points are converted BLOCK at a time, in columns.
    static constexpr size_t BLOCK = 64;
    struct Block {
        float x[BLOCK], y[BLOCK], z[BLOCK];
        double values[3][BLOCK];
    };
    // The records' coordinates in the ecef and wgs84 axes, in steps of the
    // scales (ned's are taken point by point).
    template <Mode M, typename Point>
    void to_records(const Point* points, size_t n, Block& b);
    // Writes the record into the buffer, with its pulse's number of
    // returns. False when a flush on the way failed.
    bool add_record(Records& s, const int32_t stored[3], uint16_t intensity, uint8_t return_number,
                    int64_t timestamp);
    // Writes the first `bytes` of the buffer and moves the rest to its
    // start. False when the write failed.
    bool flush(size_t bytes);
    void write_header();
    // Moves the X and Y scale up one step (wgs84): the records in the file
    // and in the buffer and the extremes in `s` are rescaled. False when the
    // records could not be read back or written, or no wider scale is left.
    bool widen_scale(Records& s);
    // Keeps the reason of the first failure: errno, or EIO where the stream
    // left none.
    void failed();

    std::unique_ptr<ReplacementBuffer> _file;  // a file output, else null
    std::unique_ptr<Wgs84Cells> _cells;        // wgs84 only
    std::unique_ptr<std::ostream> _out;
    Mode _mode;
    cloud_tools::CRS _crs;
    Eigen::Vector3d _scale;
    Eigen::Vector3d _offset;
    size_t _xy_step = 0;  // of WGS84_SCALES
    int _error = 0;
    std::array<uint8_t, HEADER_SIZE> _header{};
    uint32_t _point_data_offset = HEADER_SIZE;
    uint32_t _vlr_count = 0;
    std::vector<uint8_t> _buffer = std::vector<uint8_t>(BUFFER_SIZE);
    size_t _used = 0;
    // The pulse in hand: its records are the buffer's last from this byte
    // on; its time stamp and highest return number (0: no pulse in hand).
    size_t _pulse_begin = 0;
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
