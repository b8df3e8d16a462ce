#pragma once

// The attitude-position samples of a recording, all of them, judged before
// they place a point: a sample that cannot be the vehicle's (a zero
// attitude, a value that is not a number, a time or a position no vehicle
// reaches from its neighbours) is left out, so that it costs only the points
// that it alone brackets instead of putting points thousands of kilometres
// away or ending the flight. The samples are put in time order, so that
// records that arrived late, were swapped or written twice place their points
// as the undamaged recording does.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "orvanta/lidar/olidar/point_readers.h"

namespace orvanta::cloud_tools {

// Why a sample was left out.
enum class SampleDamage : uint8_t {
    TIME,      // a time far from every other sample's
    ATTITUDE,  // a quaternion that is zero or not of unit length
    POSITION,  // a position, speed or turn no vehicle reaches from its neighbours
    VALUE,     // a value that is not a number, or a negative variance
};
inline constexpr size_t SAMPLE_DAMAGES = 4;

// The clause of a reason: "at a time far from the other samples", ...
const char* sample_damage_text(SampleDamage why);

// The samples left out of one source, by reason, with the first of each
// reason in the source's order: its time and that of the last sample kept
// before it in that order (0: none).
struct DamagedSamples {
    std::array<uint64_t, SAMPLE_DAMAGES> count{};
    std::array<int64_t, SAMPLE_DAMAGES> first_time{};
    std::array<int64_t, SAMPLE_DAMAGES> first_after{};

    uint64_t total() const { return count[0] + count[1] + count[2] + count[3]; }
    void add(const DamagedSamples& other);
    // "2 at a time far from the other samples (the first at
    // 9151314442817847360 us, after 1490000 us), 1 with a zero or non-unit
    // attitude (...)".
    std::string describe() const;
};

// Reads every sample of a source, leaves out the damaged ones and keeps the
// others in time order.
//
// A sample is damaged by itself when a value is not a number, a variance is
// negative, its time is 0 (no sample), its attitude quaternion is not of unit
// length or its position is off the globe. The others, in time order, form
// runs of samples each within reach of the one before: no further than
// MAX_SPEED flies (plus POSITION_SLACK), no more turned than MAX_TURN_RATE
// turns (plus ATTITUDE_SLACK), no faster changed than MAX_ACCELERATION (plus
// VELOCITY_SLACK), and no more than MAX_PAUSE_US later. Runs that lie between
// two runs within reach of each other (a fix that jumps away and comes back
// within MAX_EXCURSION_US) are left out, and so is a run of at most
// MAX_END_RUN samples at either end that is less than half as long as the run
// beside it and out of its reach. A fix that jumps and stays there, a pause
// in the recording and a repeated time are kept. One thread; load() again for
// each source.
class SampleTable {
public:
    static constexpr double MAX_SPEED = 150.0;             // m/s, faster than any multicopter flies
    static constexpr double POSITION_SLACK = 5.0;          // m, what a position fix may wander
    static constexpr double MAX_TURN_RATE = 20.0;          // rad/s
    static constexpr double ATTITUDE_SLACK = 0.1;          // rad
    static constexpr double MAX_ACCELERATION = 100.0;      // m/s²
    static constexpr double VELOCITY_SLACK = 5.0;          // m/s
    static constexpr float MAX_VELOCITY = 1000.0f;         // m/s, beyond any vehicle
    static constexpr float ATTITUDE_TOLERANCE = 0.01f;     // of a quaternion's length from 1
    static constexpr int64_t MAX_PAUSE_US = 10000000;      // between two samples of one run
    static constexpr int64_t MAX_EXCURSION_US = 10000000;  // of a fix that jumps away and comes back
    static constexpr size_t MAX_END_RUN = 40;

    // Reads the source to its end and judges its samples.
    void load(lidar::AttPosPointReader& source);

    size_t size() const { return _kept.size(); }
    bool empty() const { return _kept.empty(); }
    const lidar::AttitudePosition& operator[](size_t i) const { return _kept[i].sample; }
    int64_t time(size_t i) const { return _kept[i].sample.timestamp; }
    // The number of the last sample at or before `t` (the last of equal
    // times), or size() when `t` lies before the first.
    size_t at_or_before(int64_t t) const;
    // Whether samples left out would have placed a point at `t` between
    // samples i and i + 1 (i: size() before the first, the last after the
    // last) that are further apart than `max_gap_us`: some lie between them
    // in time and leave no gap wider than `max_gap_us` around `t`, or some
    // stood between them in the source.
    bool lost_to_damage(int64_t t, size_t i, int64_t max_gap_us) const;

    const DamagedSamples& damaged() const { return _damaged; }

private:
    struct Entry {
        lidar::AttitudePosition sample;
        uint64_t order;  // in the source
    };
    struct Left {
        int64_t time;
        uint64_t order;
        SampleDamage why;
    };
    // What is wrong with the sample by itself, if anything.
    static bool damaged_alone(const lidar::AttitudePosition& s, SampleDamage& why);
    // Whether b lies within reach of a (a not later than b); `time_only`
    // is set when only the time between them is too long.
    static bool within_reach(const lidar::AttitudePosition& a, const Eigen::Vector3d& ea,
                             const lidar::AttitudePosition& b, const Eigen::Vector3d& eb, bool& time_only);
    void judge(std::vector<Entry>& candidates);
    void count_left(const std::vector<Left>& left);

    std::vector<Entry> _kept;
    std::vector<int64_t> _left_times;    // sorted
    std::vector<uint64_t> _left_orders;  // sorted
    DamagedSamples _damaged;
};

}  // namespace orvanta::cloud_tools
