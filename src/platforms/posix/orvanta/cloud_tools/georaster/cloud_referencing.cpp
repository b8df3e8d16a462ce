/*
 * Turns lidar recordings into a georeferenced point cloud and explains which points did not make
 * it. JSON settings are first checked and turned into a mounting rotation, a time offset and
 * filter limits, which the caller applies to the reader before the run. The run then pairs the
 * i-th point file with the i-th position log, or with the recording's own samples where there is
 * no log, and passes referenced batches to a sink. Tallies per file are logged and summed, so an
 * empty result can be explained afterwards. Separately, an alignment origin can be taken from text
 * or from a LAS file's header.
 */
#include "orvanta/cloud_tools/georaster/cloud_referencing.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>

#include <Eigen/LU>
#include <spdlog/spdlog.h>

#include "orvanta/cloud_tools/flight_log/att_pos_readers.h"
#include "orvanta/console/console.h"
#include "orvanta/containers/text.h"
#include "orvanta/json/json.h"
#include "orvanta/lidar/olidar/olidar_reader.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::cloud_tools {
namespace {

// Degrees in one radian: dividing by it turns degrees into radians, 45 into about 0.7854.
constexpr double kDegrees = 57.29577951308232;
// Points per batch, both for the referenced output and for the scratch buffer that counts the rest
// of a file.
constexpr size_t kBatch = 8192;
// How far a mounting matrix's R R^T may stray from the identity: entries
// rounded to three or four places pass.
constexpr double kRotationTolerance = 1e-3;

using json::fatal;

// A JSON number within a float's range as a float; false, with the reason,
// for anything else (the library would take a boolean as 0 or 1).
bool float_of(const nlohmann::json& element, float& out, std::string& error) {
    if (!element.is_number()) {
        error = std::string("type must be number, but is ") + element.type_name();
        return false;
    }
    return json::detail::convert(element, out, error);
}

// The length n is in bytes whatever T is, as it is compared with the bytes the stream delivered. A
// short read gives false and may leave data partly filled; a length of 0 succeeds.
template <typename T>
bool read_exact(std::ifstream& in, T* data, size_t n) {
    in.read(reinterpret_cast<char*>(data), static_cast<std::streamsize>(n));
    return static_cast<size_t>(in.gcount()) == n;
}

}  // namespace

// Expects a proper rotation, which load_scf_frame checks beforehand. It computes the component
// that is surely not small from a square root and divides the others by it, so that no division
// comes near zero. The identity has trace 3: s is 2, w is 1, and x, y and z are 0.
Eigen::Quaternionf rotation_to_quaternion(const Eigen::Matrix3f& r) {
    float q[4];  // x, y, z, w
    const float t = r(0, 0) + r(1, 1) + r(2, 2);
    // The trace equals 4w² - 1, so a positive one means |w| is above 0.5 and fit to divide by. The
    // root is 2w, and 0.5 / s is then 1 / (4w), which takes x, y and z out of the differences of
    // mirrored entries.
    if (t > 0.0f) {
        float s = std::sqrt(t + 1.0f);
        q[3] = s / 2.0f;
        s = 0.5f / s;
        q[0] = (r(2, 1) - r(1, 2)) * s;
        q[1] = (r(0, 2) - r(2, 0)) * s;
        q[2] = (r(1, 0) - r(0, 1)) * s;
    } else {
        // With w small, the largest diagonal entry marks the largest of x, y and z, which takes
        // w's place as divisor. A half turn about z has the diagonal (-1, -1, 1): a becomes 2, s
        // is 2, z is 1 and the rest are 0.
        int a = 0;
        if (r(1, 1) > r(0, 0)) {
            a = 1;
        }
        if (r(2, 2) > r(a, a)) {
            a = 2;
        }
        // b and c follow a in cyclic order, which keeps the sign of w right for each choice of a:
        // a = 0 gives r(2, 1) - r(1, 2), a = 1 gives r(0, 2) - r(2, 0).
        const int b = (a + 1) % 3;
        const int c = (b + 1) % 3;
        float s = std::sqrt(r(a, a) - r(b, b) - r(c, c) + 1.0f);
        q[a] = s / 2.0f;
        s = 0.5f / s;
        q[3] = (r(c, b) - r(b, c)) * s;
        q[b] = (r(b, a) + r(a, b)) * s;
        q[c] = (r(c, a) + r(a, c)) * s;
    }
    // Eigen's constructor takes w first, while q holds it last.
    return Eigen::Quaternionf(q[3], q[0], q[1], q[2]);
}

// Takes the angle in radians and uses half of it, as a unit quaternion requires: pi/2 about (0, 0,
// 2) gives w and z of about 0.7071. The axis must not be zero, or the division below yields NaN;
// load_referencing_config refuses such an axis before calling.
Eigen::Quaternionf calibration_quaternion(float angle, const Eigen::Vector3f& axis) {
    // Only the axis's direction counts: a longer one would make the
    // quaternion stretch the cloud as well as turn it.
    const double length = axis.cast<double>().norm();
    // The length is worked out in double because squaring a float component such as 1e30 would
    // overflow a float, and squaring 1e-30 would give zero.
    const Eigen::Vector3f unit = (axis.cast<double>() / length).cast<float>();
    const float s = std::sin(angle / 2.0f);
    return Eigen::Quaternionf(std::cos(angle / 2.0f), unit.x() * s, unit.y() * s, unit.z() * s);
}

// Reads the sensor's position and its nine matrix entries, refusing a matrix that is not a
// rotation. The code after each check counts on fatal not returning, since it goes on to use the
// value just tested.
SensorFrame load_scf_frame(const nlohmann::json& scf) {
    SensorFrame frame;
    frame.translation = Eigen::Vector3f(json::parse_json_value<float>(scf, "x"), json::parse_json_value<float>(scf, "y"),
                                        json::parse_json_value<float>(scf, "z"));
    const nlohmann::json& r = json::find_key(scf, "R");
    if (!r.is_array()) {
        fatal("Rotation matrix is not an array!");
    }
    if (r.size() != 9) {
        fatal("Rotation matrix contains {} elements. Must be 9", r.size());
    }
    Eigen::Matrix3f m;
    for (size_t k = 0; k < 9; ++k) {
        std::string error;
        float v = 0;
        if (!float_of(r[k], v, error)) {
            fatal("Failed to parse rotation matrix entry. Error: {}", error);
        }
        // The nine numbers are listed row by row: k = 5 lands in row 1, column 2.
        m(static_cast<int>(k / 3), static_cast<int>(k % 3)) = v;
    }
    // Any other matrix would stretch, flatten or mirror the cloud into
    // something plausible but wrong. Rounded entries (0.7071) pass.
    const Eigen::Matrix3d md = m.cast<double>();
    // For orthogonal unit rows R R^T is the identity, so the largest absolute difference measures
    // the error. A 45 degree turn written with 0.7071 is off by about 0.00002 and passes; written
    // with 0.71 it is off by 0.0082 and fails.
    const double deviation = (md * md.transpose() - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff();
    // A mirroring matrix also has orthogonal unit rows, so the product above cannot tell it from a
    // rotation; its determinant of -1 does.
    const double det = md.determinant();
    // Written as a negated "within bounds" so that a NaN, for which comparisons are false, is
    // refused as well.
    if (!(deviation <= kRotationTolerance && det > 0)) {
        fatal("Rotation matrix \"R\" of \"scf\" is not a rotation: its rows must be orthogonal unit vectors and its "
              "determinant 1 (R R^T differs from the identity by up to {}, the determinant is {})",
              deviation, det);
    }
    frame.rotation = rotation_to_quaternion(m);
    return frame;
}

// Gathers the settings of a run, checking the geometry here so that later code can use it
// unchecked. The max-dist fallback is the largest double, which in effect sets no upper bound.
ReferencingConfig load_referencing_config(const nlohmann::json& config) {
    ReferencingConfig out;
    out.scf = load_scf_frame(json::find_key(config, "scf"));
    const nlohmann::json& calib = json::find_key(config, "scf-calib");
    if (!calib.is_array()) {
        fatal("scf-calib node is not an array");
    }
    if (calib.size() != 4) {
        fatal("Number of scf-calib elements is not 4. Should be angle, and vector of axes");
    }
    float values[4] = {};
    std::string error;
    // The axis is parsed before the angle, so when both are bad the error names the axis entry.
    for (size_t k : {1, 2, 3, 0}) {
        if (!float_of(calib[k], values[k], error)) {
            fatal("Failed to parse scf-calib node. Error: {}", error);
        }
    }
    const Eigen::Vector3f axis(values[1], values[2], values[3]);
    // This check is what lets calibration_quaternion divide by the length.
    if (!(axis.cast<double>().norm() > 0)) {
        fatal("scf-calib axis is zero: [angle, x, y, z] needs the axis the calibration turns about");
    }
    out.calib = calibration_quaternion(values[0], axis);
    out.time_offset =
        json::parse_json_value_opt<int64_t>(config, "time-offset", 0, -MAX_TIME_OFFSET_US, MAX_TIME_OFFSET_US);
    out.min_dist = json::parse_json_value_opt<double>(config, "min-dist", 0.0);
    out.max_dist = json::parse_json_value_opt<double>(config, "max-dist", std::numeric_limits<double>::max());
    out.max_var_pos = json::parse_json_value_opt<double>(config, "max-var-pos", 1.0);
    return out;
}

// reference_clouds does not call this, so the caller has to apply the settings before the run. The
// printed values are the configured ones, not yet squared.
void apply_referencing_config(const ReferencingConfig& config, GeorefReader& reader) {
    spdlog::info("Lidar time offset: {}us", config.time_offset);
    spdlog::info("Minimal point distance: {}m", config.min_dist);
    spdlog::info("Maximum point distance: {}m", config.max_dist);
    spdlog::info("Maximum point position variance: {}m", config.max_var_pos);
    reader.set_sensor_translation(config.scf.translation);
    // The right-hand factor acts first: a point is turned by the calibration and then by the
    // mounting rotation. Swapping the two gives another rotation unless both turn about the same
    // axis.
    reader.set_sensor_rotation(config.scf.rotation * config.calib);
    reader.set_time_offset(config.time_offset);
    reader.set_min_distance(config.min_dist);
    reader.set_max_distance(config.max_dist);
    // The setting is a length in metres and the reader gets its square, a variance: 0.5 becomes
    // 0.25, and the default of 1 stays 1.
    reader.set_max_pos_variance(config.max_var_pos * config.max_var_pos);
}

namespace {

// Counts the points that the file hands over, for the check against its
// header's count.
class CountingPointReader : public lidar::LidarPointReader {
public:
    // Keeps a reference, not ownership: the wrapped reader must outlive this object.
    explicit CountingPointReader(lidar::LidarPointReader& points) : _points(points) {}
    nlohmann::json get_metadata() const override { return _points.get_metadata(); }
    uint64_t get_points_count() const override { return _points.get_points_count(); }
    // Passes the batch through unchanged and counts it before any filter sees it, so the total
    // covers points that are dropped later.
    size_t read_lidar_points(Slice<lidar::LidarPoint>& points) override {
        const size_t n = _points.read_lidar_points(points);
        _read += n;
        return n;
    }
    // Covers the whole file only once check_point_count has read it to its end; before that,
    // points behind the last sample may be missing from it.
    uint64_t read() const { return _read; }

private:
    lidar::LidarPointReader& _points;
    uint64_t _read = 0;
};

// After the referencing, which stops early when the samples end: reads what
// is left of the file to count it, names a file that holds fewer points than
// its header says, and why, and the damage the reader passed over.
void check_point_count(const std::string& path, CountingPointReader& points, const lidar::OLidarReader& file,
                       std::vector<lidar::LidarPoint>& scratch) {
    // The slice starts with length 0 and the vector's size as its room, so scratch must not be
    // empty. Its contents are overwritten batch after batch, as only the count matters.
    Slice<lidar::LidarPoint> slice{scratch.data(), 0, scratch.size()};
    while (points.read_lidar_points(slice) > 0) {
    }
    if (file.appended_recordings() > 0) {
        spdlog::info("{}: {} recordings appended after the first (files joined): each is read", path,
                     file.appended_recordings());
    }
    if (file.damaged_bytes() > 0) {
        spdlog::warn("{}: {} bytes that hold no whole record or item read past, in {} damaged stretches (the first at "
                     "offset {}): the points and samples they held are lost",
                     path, file.damaged_bytes(), file.damaged_stretches(), file.first_damage());
    }
    // Only a shortfall is explained: a count equal to the header's or above it is accepted and
    // goes on to the check for a cut file.
    if (points.read() < points.get_points_count()) {
        std::string why;
        // A cut and damage are told apart because both can cost points. When neither applies, the
        // records themselves hold fewer points than the header promises.
        if (file.cut()) {
            why = file.damaged_bytes() > 0 ? "the file is cut, and damaged" : "the file is cut";
        } else {
            why = file.damaged_bytes() > 0 ? "its damaged stretches held the others"
                                           : "its records hold no more (the file is whole)";
        }
        spdlog::warn("{}: header says {} points, {} read: {}", path, points.get_points_count(), points.read(), why);
    } else if (file.cut()) {
        spdlog::warn("{}: the file is cut inside its last record", path);
    }
}

// Adds one file's tally to the run's. A counter newly added to PointTally needs a line here too,
// or it stays at zero in the run's total.
void add_tally(PointTally& sum, const PointTally& t) {
    sum.points += t.points;
    sum.invalid += t.invalid;
    sum.distance += t.distance;
    sum.damaged_times += t.damaged_times;
    sum.before_samples += t.before_samples;
    sum.after_samples += t.after_samples;
    sum.in_gaps += t.in_gaps;
    sum.around_damage += t.around_damage;
    sum.variance += t.variance;
    sum.out_of_order += t.out_of_order;
    // This is a worst case, not a count: files that were late by 2 s and 5 s give 5 s, not 7 s.
    sum.order_latest_by_us = std::max(sum.order_latest_by_us, t.order_latest_by_us);
    sum.samples += t.samples;
    sum.damaged.add(t.damaged);
}

// Points that passed the filters met no sample at all: the source holds none.
bool without_samples(uint64_t points, const PointTally& t) { return points > t.invalid + t.distance && t.samples == 0; }

// What left the points of one file or of a run out, one clause per reason
// ("12 at the lidar or not a number, 40 in gaps of the attitude-position
// samples"), the time offset named where the samples' times are the reason.
std::string left_out_reasons(uint64_t points, const PointTally& t, double min_dist, double max_dist,
                             int64_t time_offset, const std::string& no_samples) {
    // Of 100 points with 30 invalid and 20 outside the distance bounds, 50 got as far as needing a
    // sample. If the source held none, that single cause is told in place of the clauses below.
    if (without_samples(points, t)) {
        return fmt::format("none of the {} points has an attitude-position sample: {}", points,
                           no_samples.empty() ? std::string("the position sources hold none") : no_samples);
    }
    std::vector<std::string> parts;
    if (t.invalid > 0) {
        parts.push_back(fmt::format("{} at the lidar or not a number", t.invalid));
    }
    if (t.distance > 0) {
        parts.push_back(fmt::format("{} outside the distance bounds (min-dist {} m, max-dist {} m)", t.distance,
                                    min_dist, max_dist));
    }
    if (t.before_samples > 0) {
        parts.push_back(fmt::format("{} before the first attitude-position sample", t.before_samples));
    }
    if (t.after_samples > 0) {
        parts.push_back(fmt::format("{} after the last attitude-position sample", t.after_samples));
    }
    if (t.in_gaps > 0) {
        parts.push_back(fmt::format("{} in gaps of the attitude-position samples", t.in_gaps));
    }
    if (t.around_damage > 0) {
        parts.push_back(fmt::format("{} around damaged attitude-position samples, which were left out",
                                    t.around_damage));
    }
    if (t.damaged_times > 0) {
        parts.push_back(
            fmt::format("{} with a damaged time, far from the points before and after them", t.damaged_times));
    }
    if (t.out_of_order > 0) {
        parts.push_back(fmt::format("{} out of order by up to {:.1f} s, read further from the points of their time "
                                    "than the {} s within which points are put back in order",
                                    t.out_of_order, static_cast<double>(t.order_latest_by_us) * 1e-6,
                                    GeorefReader::ORDER_WINDOW_US / 1000000));
    }
    if (t.variance > 0) {
        parts.push_back(fmt::format("{} with a position variance above max-var-pos", t.variance));
    }
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        text += (i == 0 ? "" : ", ") + parts[i];
    }
    if (t.before_samples > 0 || t.after_samples > 0) {
        text += fmt::format(" (\"time-offset\" {} us)", time_offset);
    }
    return text;
}

}  // namespace

namespace {

// The point file's own samples, found by their values: a lidar unit's log
// holds the same samples as its recording, so the time the recording gives
// one of them tells the offset between the log's clock and the points'.
class OwnSamples {
public:
    // How far from where the logged offset puts a sample its twin is looked
    // for: near first, where an undamaged or slightly damaged offset puts it,
    // then further.
    static constexpr int64_t NEAR_US = 1000000;
    static constexpr int64_t RANGE_US = 60000000;

    explicit OwnSamples(std::shared_ptr<lidar::OLidarReader> file) : _file(std::move(file)) {}

    // Whether the recording holds any sample.
    bool any() {
        // Reading one sample is enough to know. The rewind puts the file back at its start for the
        // next use.
        lidar::AttitudePosition s;
        const bool held = _file->next_point(s);
        _file->rewind();
        return held;
    }

    // The offset the recording gives the logged sample `shown` (its time
    // with the logged offset applied), from the recording's sample of the
    // same values nearest that time: looked for within NEAR_US of it, then
    // RANGE_US, then, for an offset damaged further, through all of the
    // recording.
    std::optional<int64_t> offset_of(const lidar::AttitudePosition& shown, int64_t record_time) {
        const int64_t around = shown.timestamp;
        std::optional<int64_t> found;
        for (const int64_t range : {NEAR_US, RANGE_US}) {
            int64_t lo = 0;
            int64_t hi = 0;
            // A damaged offset can put the time close to the ends of the 64-bit range, where
            // adding or subtracting the window would overflow. Such a window is skipped, and the
            // search through the whole recording below takes over.
            if (!found && !__builtin_sub_overflow(around, range, &lo) && !__builtin_add_overflow(around, range, &hi)) {
                found = twin(shown, lo, hi);
            }
        }
        if (!found) {
            found = twin(shown, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
        }
        int64_t offset = 0;
        // The offset is the log's time minus the recording's: a record at 5000000 us whose twin is
        // at 3000000 us gives 2000000 us. A difference that does not fit 64 bits counts as no
        // offset found.
        if (!found || __builtin_sub_overflow(record_time, *found, &offset)) {
            return std::nullopt;
        }
        return offset;
    }

private:
    // The time of the recording's sample between lo and hi with the values
    // of `shown`, nearest its time.
    std::optional<int64_t> twin(const lidar::AttitudePosition& shown, int64_t lo, int64_t hi) {
        const int64_t around = shown.timestamp;
        // Subtracts as unsigned, since two times at opposite ends of the signed range lie further
        // apart than a signed 64-bit number can hold.
        const auto distance = [around](int64_t t) {
            return t > around ? static_cast<uint64_t>(t) - static_cast<uint64_t>(around)
                              : static_cast<uint64_t>(around) - static_cast<uint64_t>(t);
        };
        // Starts over on each call, because the search before this one may have read past lo.
        _file->rewind();
        _file->skip_samples_before(lo);
        std::optional<int64_t> best;
        lidar::AttitudePosition s;
        // Stopping at the first time above hi counts on the samples being in time order. In the
        // search through the whole recording no time exceeds hi, so the file is read to its end.
        while (_file->next_point(s)) {
            if (s.timestamp > hi) {
                break;
            }
            // Different moments can share the same values, a vehicle at rest for example, so the
            // nearest time wins. Of two equally near, at 9 and 11 around 10, the one read first
            // stays.
            if (s.timestamp >= lo && same_values(s, shown) && (!best || distance(s.timestamp) < distance(*best))) {
                best = s.timestamp;
            }
        }
        return best;
    }

    // Compares exactly, without a tolerance, because the twin is expected to be a copy of the
    // logged sample. Time is left out, being what is searched for, and a NaN in any value prevents
    // a match.
    static bool same_values(const lidar::AttitudePosition& a, const lidar::AttitudePosition& b) {
        return a.lla.lat == b.lla.lat && a.lla.lon == b.lla.lon && a.lla.alt == b.lla.alt &&
               a.att_q.coeffs() == b.att_q.coeffs() && a.vel == b.vel;
    }

    std::shared_ptr<lidar::OLidarReader> _file;
};

// Checks the lidar log's clock offset against the point file's own samples,
// and says what it found; without own samples, says that the offset is
// taken as logged.
void check_clock(lidar::ULGAttPosReaderLidar& log, const std::string& log_path, const std::string& lidar_file,
                 std::unique_ptr<OwnSamples>& own) {
    // Opens the recording a second time: the search rewinds and skips through it, which would
    // upset the reader that reference_clouds takes its points from.
    std::shared_ptr<lidar::OLidarReader> file = lidar::OLidarReader::create(lidar_file);
    own = file ? std::make_unique<OwnSamples>(std::move(file)) : nullptr;
    if (!own || !own->any()) {
        // Whether this pointer is set later tells reference_clouds which reason to give for
        // samples without a clock offset, so a recording without samples must leave it null. No
        // checker is installed in that case.
        own.reset();
        spdlog::info("{}: the lidar's clock offset is taken as AP_SYNC_STATUS logs it: {} holds no "
                     "attitude-position samples of its own to check it against",
                     log_path, lidar_file);
        return;
    }
    // The checker keeps this plain pointer, so the object behind own has to live as long as the
    // log may call it.
    OwnSamples* samples = own.get();
    // A log whose offset drifts is checked at each sync status: said once a
    // second at most.
    auto lines = std::make_shared<LogLimiter>();
    // The first callback looks up the offset and the second only reports on the outcome. The
    // limiter is held by a shared pointer because the callbacks outlive this function, and copies
    // of them then share one count.
    log.set_checker(
        [samples](const lidar::AttitudePosition& shown, int64_t record_time, int64_t) {
            return samples->offset_of(shown, record_time);
        },
        [log_path, lidar_file, lines](const lidar::ULGAttPosReaderLidar::OffsetCheck& c) {
            // The usual case, the logged offset confirmed, leaves before the limiter is asked, so
            // that it does not use up the allowance for lines that matter.
            if (c.found && !c.unsynced && *c.found == c.logged) {
                return;
            }
            uint64_t held_back = 0;
            if (!lines->allow(time_us(), held_back)) {
                return;
            }
            const std::string more =
                held_back > 0 ? fmt::format(" ({} similar lines not printed)", held_back) : std::string();
            // Without a sync status there is no logged offset to compare with, so these two
            // messages leave c.logged out.
            if (c.unsynced) {
                if (c.found) {
                    spdlog::warn("{}: no AP_SYNC_STATUS before the samples from {} us on (lost to damage): {}'s own "
                                 "samples put them at a clock offset of {} us, which is used{}",
                                 log_path, c.record_time, lidar_file, *c.found, more);
                } else {
                    spdlog::warn("{}: no AP_SYNC_STATUS before the samples from {} us on, and no sample of {}'s own "
                                 "holds the values of the one there: no clock offset for them yet{}",
                                 log_path, c.record_time, lidar_file, more);
                }
                return;
            }
            if (!c.found) {
                spdlog::warn("{}: the lidar's clock offset {} us (AP_SYNC_STATUS, for the samples from {} us on) "
                             "could not be checked: no sample of {}'s own holds the values of the log's first one "
                             "under it{}",
                             log_path, c.logged, c.record_time, lidar_file, more);
                return;
            }
            // What remains here is an offset that was found and differs from the logged one.
            spdlog::warn("{}: AP_SYNC_STATUS gives the lidar's clock offset {} us for the samples from {} us on, "
                         "but {}'s own samples put them at an offset of {} us: that is used (the logged one is "
                         "damaged){}",
                         log_path, c.logged, c.record_time, lidar_file, *c.found, more);
        });
}

// Callers cast the result to ULGAttPosReaderLidar whenever lidar_log is true, so that branch must
// go on returning this type.
std::unique_ptr<lidar::ULGAttPosReader> make_log_reader(bool lidar_log) {
    if (lidar_log) {
        return std::make_unique<lidar::ULGAttPosReaderLidar>();
    }
    return std::make_unique<lidar::ULGAttPosReaderAP>();
}

// Opens every input once, before anything is referenced: a run that would
// leave one out stops here, each one named.
bool inputs_usable(const std::vector<std::string>& lidar_files, const std::vector<std::string>& pos_files,
                   bool lidar_log) {
    // A bad input does not end the loops, so one run names the other bad ones as well.
    bool usable = true;
    for (const std::string& path : lidar_files) {
        std::string why;
        // The reader made here is dropped at once; the run opens the file again when its turn
        // comes.
        if (!lidar::OLidarReader::create(path, &why)) {
            spdlog::error("Failed to create OLidarRead for: {}: {}", path, why);
            usable = false;
        }
    }
    for (size_t i = 0; i < pos_files.size(); ++i) {
        // Too many position files are an error, too few are not: with three point files and one
        // log, the second and third use their own samples.
        if (i >= lidar_files.size()) {
            spdlog::error("Position file {} has no lidar data file: the i-th -p file belongs to the i-th -l file, "
                          "and {} -l files are given",
                          pos_files[i], lidar_files.size());
            usable = false;
            continue;
        }
        // Only why it cannot be read is said here: what it holds is said by
        // the run, once.
        if (make_log_reader(lidar_log)->check(pos_files[i].c_str()) != 0) {
            spdlog::error("Failed to open position file: {}", pos_files[i]);
            usable = false;
        }
    }
    return usable;
}

}  // namespace

// Returns early in three ways, told apart by the result: unusable for an input that does not open,
// stopped when a callback returns false, and empty_input for a file that gave nothing. Batches
// already handed to the sink are not taken back in any of them.
ReferencingResult reference_clouds(GeorefReader& reader, const std::vector<std::string>& lidar_files,
                                   const std::vector<std::string>& pos_files, bool lidar_log, const PointSink& sink,
                                   const FileDone& file_done) {
    ReferencingResult result;
    if (!inputs_usable(lidar_files, pos_files, lidar_log)) {
        result.unusable = true;
        return result;
    }
    std::vector<lidar::LidarPointCov> batch(kBatch);
    std::vector<lidar::LidarPoint> scratch;
    for (size_t i = 0; i < lidar_files.size(); ++i) {
        const std::string& lidar_file = lidar_files[i];
        const bool has_log = i < pos_files.size();
        if (has_log) {
            spdlog::info("Reading point cloud: {} / {}", lidar_file, pos_files[i]);
        } else {
            spdlog::info("Reading point cloud: {}", lidar_file);
        }
        // The tally taken further down stands for one file and is then added to the run's, so
        // counts carried over from the file before would be added twice.
        reader.reset();
        std::string why;
        std::shared_ptr<lidar::OLidarReader> points = lidar::OLidarReader::create(lidar_file, &why);
        // Opened before; one that has gone since stops the run all the same.
        if (!points) {
            spdlog::error("Failed to create OLidarRead for: {}: {}", lidar_file, why);
            result.unusable = true;
            return result;
        }
        if (!points->metadata_damage().empty()) {
            spdlog::warn("{}: its metadata is damaged ({}): not used, the points are read all the same", lidar_file,
                         points->metadata_damage());
        }
        // Declared before the log, which calls on it, so that it goes last.
        std::unique_ptr<OwnSamples> own_samples;
        std::unique_ptr<lidar::ULGAttPosReader> log;
        // Without a log the same reader supplies both the points and the attitude-position
        // samples.
        lidar::AttPosPointReader* samples = points.get();
        if (has_log) {
            if (lidar_log) {
                spdlog::info("Using {} as attitude position source (LiDAR ULG file)", pos_files[i]);
            } else {
                spdlog::info("Using {} as attitude position source (Autopilot ULG file)", pos_files[i]);
            }
            log = make_log_reader(lidar_log);
            if (log->open(pos_files[i].c_str()) != 0) {
                spdlog::error("Failed to open position file: {}", pos_files[i]);
                result.unusable = true;
                return result;
            }
            if (lidar_log) {
                // Installed before the first batch is read, so that the first offset used is
                // checked too.
                check_clock(static_cast<lidar::ULGAttPosReaderLidar&>(*log), pos_files[i], lidar_file, own_samples);
            }
            samples = log.get();
        } else {
            spdlog::info("Using {} as attitude position source", lidar_file);
        }
        // Counts opened files, including one that the sink then stops or that yields no points.
        result.files_read++;
        // A fix that jumped and stayed moves every point after it: said.
        LogLimiter jump_lines;
        // The observer refers to this iteration's limiter and file names, so it is set anew for
        // each file before any of its points are read.
        reader.set_jump_observer([&](const PositionJump& jump) {
            uint64_t held_back = 0;
            if (jump_lines.allow(time_us(), held_back)) {
                spdlog::warn("{}: the position jumps {:.1f} m between the attitude-position samples at {} and {} us "
                             "and stays there: taken as the vehicle's, the points after it move with it",
                             has_log ? pos_files[i] : lidar_file, jump.metres, jump.before_us, jump.after_us);
            }
        });
        CountingPointReader counted(*points);
        Slice<lidar::LidarPointCov> slice{batch.data(), 0, batch.size()};
        uint64_t total = 0;
        while (reader.read_points(slice, counted, *samples) > 0) {
            // Ends the run at once, before the totals below are updated: files_read includes this
            // file, while points and referenced leave it out.
            if (!sink(slice.as_const())) {
                result.stopped = true;
                return result;
            }
            total += slice.len;
        }
        // Sized once, by the first file that gets this far, and then reused.
        if (scratch.empty()) {
            scratch.resize(kBatch);
        }
        // Has to come before counted.read() is compared with total: it reads the points that the
        // referencing did not fetch, which would otherwise be missing from the number left out.
        check_point_count(lidar_file, counted, *points, scratch);
        if (log && log->appended_logs() > 0) {
            spdlog::info("{}: {} logs appended after the first (files joined): each is read", pos_files[i],
                         log->appended_logs());
        }
        const PointTally tally = reader.tally();
        // Samples of a lidar log that no clock offset could place.
        const uint64_t unsynced =
            log && lidar_log ? static_cast<lidar::ULGAttPosReaderLidar&>(*log).unsynced_samples() : 0;
        const std::string unsynced_why =
            own_samples ? fmt::format("none of {}'s own samples holds the values of the first of them", lidar_file)
                        : fmt::format("{} holds no samples of its own to find it by", lidar_file);
        // When the log gave no sample at all, the same facts go into no_samples below, so they are
        // not reported here as well.
        if (unsynced > 0 && tally.samples > 0) {
            spdlog::warn("{}: {} LIDAR_ATT_POS samples before the first AP_SYNC_STATUS left out: no clock offset for "
                         "them ({})",
                         pos_files[i], unsynced, unsynced_why);
        }
        // A source without a sample: what it lacks, told by the source.
        std::string no_samples;
        // Goes from the most specific cause to the least: samples without a clock offset, then a
        // source with no records, split by whether the topic was announced, and last a source
        // whose samples were damaged without exception.
        if (tally.samples == 0 && unsynced > 0) {
            no_samples = fmt::format("{} holds {} LIDAR_ATT_POS samples but no AP_SYNC_STATUS before them that gives "
                                     "the lidar's clock offset, and {}",
                                     pos_files[i], unsynced, unsynced_why);
        } else if (tally.samples == 0 && tally.damaged.total() == 0) {
            if (log && !log->topic_announced()) {
                no_samples = fmt::format("{} announces no {} topic (no topic map record names it, or the one that did "
                                         "is damaged)",
                                         pos_files[i], log->topic_name());
            } else if (log) {
                no_samples = fmt::format("{} holds no {} record", pos_files[i], log->topic_name());
            } else {
                no_samples = fmt::format("{} holds no attitude-position record", lidar_file);
            }
        } else if (tally.samples == 0) {
            no_samples = fmt::format("{} holds no undamaged one", has_log ? pos_files[i] : lidar_file);
        }
        // Collects the reasons of several files, joined by semicolons, for no_point_reason to
        // quote after the run.
        if (!no_samples.empty()) {
            result.no_samples = result.no_samples.empty() ? no_samples : result.no_samples + "; " + no_samples;
        }
        if (tally.damaged.total() > 0) {
            spdlog::warn("{}: {} damaged attitude-position samples left out: {}", has_log ? pos_files[i] : lidar_file,
                         tally.damaged.total(), tally.damaged.describe());
        }
        if (tally.damaged.repeated > 0) {
            spdlog::info("{}: {} attitude-position samples read again, their times back by up to {:.1f} s at times "
                         "the recording had already given (a recording appended to itself, or written twice): left "
                         "out, nothing is lost",
                         has_log ? pos_files[i] : lidar_file, tally.damaged.repeated,
                         static_cast<double>(tally.damaged.repeated_back_us) * 1e-6);
        }
        // One point is taken as already reported: 5 old points are logged as 4 similar lines, and
        // a single one brings no line here.
        if (tally.before_samples > 1) {
            spdlog::warn("Lidar point timestamp is too old: {} similar lines not printed", tally.before_samples - 1);
        }
        spdlog::info("Referenced points: {}", total);
        // A partial cloud is said to be partial: how many points of the file
        // were left out, and why.
        const std::string reasons = total < counted.read()
                                        ? left_out_reasons(counted.read(), tally, reader.min_distance(),
                                                           reader.max_distance(), reader.time_offset(), no_samples)
                                        : std::string();
        // With 1000 points read and 940 referenced, this says that 60 of 1000 were left out.
        if (total < counted.read()) {
            spdlog::warn("{}: {} of {} points left out: {}", lidar_file, counted.read() - total, counted.read(),
                         reasons);
        }
        add_tally(result.left_out, tally);
        result.points += counted.read();
        result.referenced += total;
        // With a single input this is no error here: the run ends normally with referenced at 0,
        // which no_point_reason can explain. With several, the run stops before the next file.
        if (total == 0 && lidar_files.size() > 1) {
            // Left out, it would leave a cloud that looks whole.
            if (counted.read() == 0) {
                spdlog::error("{}: none of its points is in the cloud: it holds none", lidar_file);
            } else {
                spdlog::error("{}: none of its {} points is in the cloud: {}", lidar_file, counted.read(), reasons);
            }
            result.empty_input = lidar_file;
            return result;
        }
        // The callback is optional. Unlike a stop by the sink, one here comes after the file's
        // totals were added.
        if (file_done && !file_done(lidar_file, total)) {
            result.stopped = true;
            return result;
        }
    }
    return result;
}

// Meant for a run that referenced nothing. The bounds and the offset in the text come from config,
// so it has to be the one that was applied to the reader.
std::string no_point_reason(const ReferencingResult& r, const ReferencingConfig& config) {
    // Checked first because a run without points has no reasons to list, and the text below would
    // end in nothing.
    if (r.points == 0) {
        return "the point files hold no points";
    }
    const std::string reasons =
        left_out_reasons(r.points, r.left_out, config.min_dist, config.max_dist, config.time_offset, r.no_samples);
    // The text for missing samples already states the number of points, so the prefix would say it
    // twice.
    return without_samples(r.points, r.left_out) ? reasons : fmt::format("of {} points read, {}", r.points, reasons);
}

// Expects latitude, longitude and altitude in that order, the angles in degrees, and returns the
// angles in radians: "45,9,400" gives about 0.7854, 0.1571 and 400. Another number of fields, or
// one that is unreadable or out of range, gives nullopt.
std::optional<LatLonAlt> parse_crs_wgs84(const std::string& text) {
    const std::vector<std::string> fields = util::split(text, ',');
    if (fields.size() != 3) {
        return std::nullopt;
    }
    const Number<double> lat = read_number<double>(fields[0], -90.0, 90.0);
    const Number<double> lon = read_number<double>(fields[1], -180.0, 180.0);
    const Number<float> alt = read_number<float>(fields[2]);
    if (!lat || !lon || !alt) {
        return std::nullopt;
    }
    return LatLonAlt{lat.value / kDegrees, lon.value / kDegrees, alt.value};
}

// Takes the origin from a LAS file by checking the signature, looking through the variable-length
// records for a WGS 84 key, and then converting the header's offsets. The error is set on every
// path, to NONE on success.
std::optional<LatLonAlt> read_align_reference(const std::string& path, AlignError& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        error = AlignError::OPEN;
        return std::nullopt;
    }
    // Set ahead of the reads, so that a file ending too early, in the header or in a record,
    // returns with this reason.
    error = AlignError::HEADER;
    // The layout expected is the 227-byte header of LAS 1.2, with the variable-length records
    // right behind it.
    uint8_t header[227];
    if (!read_exact(in, header, sizeof(header)) || memcmp(header, "LASF", 4) != 0) {
        return std::nullopt;
    }
    uint32_t vlrs;
    double x_offset, y_offset, z_offset;
    // Copied byte by byte because the fields lie at odd addresses in the buffer. LAS stores them
    // in little-endian order, and they are used as they are, so the host has to be little-endian
    // too.
    memcpy(&vlrs, header + 100, 4);
    memcpy(&x_offset, header + 155, 8);
    memcpy(&y_offset, header + 163, 8);
    memcpy(&z_offset, header + 171, 8);
    // Only a geographic WGS 84 cloud carries its origin in its offsets.
    bool wgs84 = false;
    for (uint32_t i = 0; i < vlrs && !wgs84; ++i) {
        uint8_t vlr[54];
        if (!read_exact(in, vlr, sizeof(vlr))) {
            return std::nullopt;
        }
        uint16_t id, length;
        memcpy(&id, vlr + 18, 2);
        memcpy(&length, vlr + 20, 2);
        // Held as 16-bit words, because the key directory consists of them, and rounded up so that
        // an odd length fits: 5 bytes take 3 words.
        std::vector<uint16_t> body((length + 1u) / 2u);
        // The body is read even when the record is of no interest, since that moves the stream on
        // to the next record.
        if (!read_exact(in, reinterpret_cast<uint8_t*>(body.data()), length)) {
            return std::nullopt;
        }
        // 34735 is the GeoTIFF key directory. Its first four words are a header whose last word is
        // the number of keys, so a shorter body cannot be used.
        if (id != 34735 || body.size() < 4) {
            continue;
        }
        // Limits the stated number of keys to what the body holds: 12 words have room for (12 - 4)
        // / 4 = 2 keys, even if the header claims 5.
        const size_t keys = std::min<size_t>(body[3], (body.size() - 4) / 4);
        for (size_t k = 0; k < keys; ++k) {
            const uint16_t* key = body.data() + 4 + 4 * k;
            // A key is four words: its id, where its value is stored, a count and the value. 2048
            // is the geographic coordinate system, 0 means the value stands in the key itself, and
            // 4326 is the EPSG code of WGS 84.
            wgs84 = wgs84 || (key[0] == 2048 && key[1] == 0 && key[3] == 4326);
        }
    }
    // The negated comparisons refuse NaN as well as values out of range. The bound on z keeps the
    // conversion to float below within range.
    if (!wgs84 || !(std::fabs(y_offset) <= 90.0) || !(std::fabs(x_offset) <= 180.0) ||
        !(std::fabs(z_offset) <= std::numeric_limits<float>::max())) {
        error = AlignError::NOT_WGS84;
        return std::nullopt;
    }
    // In a geographic cloud x is the longitude and y the latitude, so the two change places here,
    // and degrees become radians.
    const LatLonAlt stated{y_offset / kDegrees, x_offset / kDegrees, static_cast<float>(z_offset)};
    // The origin returned has been through earth-centred coordinates and back, so it may differ
    // from the header's offsets in the last digits.
    const LatLonAlt origin = mathlib::ecef2lla(mathlib::lla2ecef_wgs84(stated), 10);
    // Heights that the round trip cannot carry (far beyond any orbit).
    if (!std::isfinite(origin.lat) || !std::isfinite(origin.lon) || !std::isfinite(origin.alt)) {
        error = AlignError::NOT_WGS84;
        return std::nullopt;
    }
    error = AlignError::NONE;
    return origin;
}

}  // namespace orvanta::cloud_tools
