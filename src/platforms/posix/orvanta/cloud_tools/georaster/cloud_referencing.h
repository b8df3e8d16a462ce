#pragma once

// The georeferencing tool's run of its point files: the configuration (the
// lidar's mounting and the point filters), the working frame given on the
// command line or by a reference cloud, and the referencing of every point
// file with the attitude-position source that belongs to it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "orvanta/cloud_tools/processing/georef_reader.h"
#include "orvanta/containers/slice.h"
#include "orvanta/mathlib/geodesy.h"

namespace orvanta::cloud_tools {

// The lidar's mounting: translation and rotation from the lidar frame to the
// body frame.
struct SensorFrame {
    Eigen::Vector3f translation = Eigen::Vector3f::Zero();
    Eigen::Quaternionf rotation = Eigen::Quaternionf::Identity();
};

// The largest time offset, either way: 2^62 us, about 146 000 years. Time
// stamps of the point files (monotonic or UTC microseconds) lie well within
// 2^62 of zero, so moving them by such an offset cannot overflow.
inline constexpr int64_t MAX_TIME_OFFSET_US = int64_t{1} << 62;

struct ReferencingConfig {
    SensorFrame scf;
    Eigen::Quaternionf calib = Eigen::Quaternionf::Identity();
    int64_t time_offset = 0;
    double min_dist = 0;
    double max_dist = 0;
    double max_var_pos = 0;
};

// The quaternion of a rotation matrix by the trace-based conversion, in
// float, not normalised.
Eigen::Quaternionf rotation_to_quaternion(const Eigen::Matrix3f& r);
// (cos(a/2), axis sin(a/2)), the axis made a unit vector; it must not be
// zero.
Eigen::Quaternionf calibration_quaternion(float angle, const Eigen::Vector3f& axis);

// The "scf" object: x, y, z and the row-major 3x3 "R", which must be a
// rotation (up to rounding of its entries). Errors are fatal.
SensorFrame load_scf_frame(const nlohmann::json& scf);
// Every key of the configuration, checked; errors are fatal (critical line,
// exit 1), so they all show before a point file is opened. The time offset
// is a whole number of microseconds within MAX_TIME_OFFSET_US either way; the
// calibration's axis is not zero.
ReferencingConfig load_referencing_config(const nlohmann::json& config);
// Logs the four settings and sets the reader's parameters: rotation
// q_scf ⊗ q_calib, the maximal variance as the square of "max-var-pos".
void apply_referencing_config(const ReferencingConfig& config, GeorefReader& reader);

// Receives every batch of georeferenced points; false stops the run.
using PointSink = std::function<bool(ConstSlice<lidar::LidarPointCov>)>;
// Told of each point file once it is referenced: its path and the points
// referenced from it; false stops the run.
using FileDone = std::function<bool(const std::string& path, uint64_t referenced)>;

struct ReferencingResult {
    size_t files_read = 0;  // point files whose point and sample sources opened
    bool stopped = false;   // the sink or the file hook refused
    // An input file that cannot be used (named in an error line): nothing
    // was referenced.
    bool unusable = false;
    uint64_t points = 0;    // in the files read
    uint64_t referenced = 0;
    // The reader's tallies of all files.
    PointTally left_out;
    // An input of several none of whose points is in the cloud (named in an
    // error line): the run stopped there.
    std::string empty_input;
    // What the sources without a sample lack, as told by them.
    std::string no_samples;
};

// Why a run referenced no point, as one clause for "No point referenced:
// ...": no points, no samples, or what left the points out (the distance
// bounds, the samples' times, with the time offset when that is the
// reason).
std::string no_point_reason(const ReferencingResult& result, const ReferencingConfig& config);

// References every point file in order. File i takes its samples from the
// i-th position file (a lidar-unit log with `lidar_log`, else an autopilot
// log) or, without one, from its own records. Every input is opened first:
// one that cannot be opened, or a position file without a point file, is
// named with the reason in an error line and nothing is referenced
// (`unusable`). A file that holds fewer points than its header counts is
// named in a warning, and what it holds is referenced. Of the points before
// the first sample only the first is named; one line counts the others.
// Damaged samples left out are named with the file they come from. A file
// whose points are partly left out says how many and why; one of several
// files none of whose points is referenced stops the run, named
// (`empty_input`).
ReferencingResult reference_clouds(GeorefReader& reader, const std::vector<std::string>& lidar_files,
                                   const std::vector<std::string>& pos_files, bool lidar_log, const PointSink& sink,
                                   const FileDone& file_done = nullptr);

// "lat,lon,alt": degrees and metres, each field the whole of a number
// (read_number; blanks around it are fine). Nothing when there are not three
// such numbers or the position is not on the globe (latitude -90 to 90,
// longitude -180 to 180, an altitude a float holds).
std::optional<LatLonAlt> parse_crs_wgs84(const std::string& text);

// OPEN: the file does not open; HEADER: it is no LAS file (shorter than a
// header or its records, or without the signature); NOT_WGS84: a LAS file
// without GeographicTypeGeoKey 4326 (a ned or ecef cloud) or whose offsets
// are no position.
enum class AlignError { NONE, OPEN, HEADER, NOT_WGS84 };
// The origin of a LAS file written in wgs84 mode: its offsets (X longitude,
// Y latitude, Z height) through an ECEF round trip. The file must carry the
// signature "LASF" and a GeoKey directory with GeographicTypeGeoKey 4326.
std::optional<LatLonAlt> read_align_reference(const std::string& path, AlignError& error);

}  // namespace orvanta::cloud_tools
