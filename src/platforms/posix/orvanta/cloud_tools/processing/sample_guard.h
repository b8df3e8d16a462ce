#pragma once

// The attitude-position samples of a recording, judged before they place a
// point: a sample that cannot be the vehicle's (a time out of order, a zero
// attitude, a position no vehicle reaches from its neighbours) is left out,
// so that it costs only the points that it alone brackets instead of
// putting points thousands of kilometres away or ending the flight.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <Eigen/Core>

#include "orvanta/lidar/olidar/point_readers.h"

namespace orvanta::cloud_tools {

// Why a sample was left out.
enum class SampleDamage : uint8_t {
    TIME,      // before the sample before it, or after those that follow
    ATTITUDE,  // a quaternion that is zero or not of unit length
    POSITION,  // a position or speed no vehicle reaches from its neighbours
    VALUE,     // a value that is not a number, or a negative variance
};
inline constexpr size_t SAMPLE_DAMAGES = 4;

// The clause of a reason: "out of time order", ...
const char* sample_damage_text(SampleDamage why);

// The samples left out of one source, by reason, with the first of each
// reason: its time and that of the last sample kept before it (0: none).
struct DamagedSamples {
    std::array<uint64_t, SAMPLE_DAMAGES> count{};
    std::array<int64_t, SAMPLE_DAMAGES> first_time{};
    std::array<int64_t, SAMPLE_DAMAGES> first_after{};

    uint64_t total() const { return count[0] + count[1] + count[2] + count[3]; }
    void add(const DamagedSamples& other);
    // "2 out of time order (the first at 9151314442817847360 us, after
    // 1490000 us), 1 with a zero or non-unit attitude (...)".
    std::string describe() const;
};

// Hands on the samples of a source that fit their neighbours: the last one
// handed on and the LOOKAHEAD that follow. A sample is left out when its
// time is before the last one's or after those of most of the ones that
// follow, or when it lies further from the last one than MAX_SPEED reaches
// in the time between (plus POSITION_SLACK) while most of the ones that
// follow lie within that reach. When most of the ones that follow disagree
// with the last one too, the last one was the odd one (or the fix jumped):
// the sample is kept and the flight goes on from it. One thread; reset()
// for each source.
class SampleGuard {
public:
    static constexpr size_t LOOKAHEAD = 8;
    // Faster than any multicopter flies, m/s; with the slack, what a sample
    // may lie from its neighbour.
    static constexpr double MAX_SPEED = 150.0;
    // What a position fix may wander from one sample to the next, m.
    static constexpr double POSITION_SLACK = 5.0;
    // A velocity beyond this (m/s) is no vehicle's.
    static constexpr float MAX_VELOCITY = 1000.0f;
    // How far an attitude quaternion's length may be from 1.
    static constexpr float ATTITUDE_TOLERANCE = 0.01f;

    void reset();

    // The next sample that fits; false when the source has no further one.
    // `after_damage` tells whether samples were left out just before it.
    bool next(lidar::AttPosPointReader& source, lidar::AttitudePosition& out, bool& after_damage);

    const DamagedSamples& damaged() const { return _damaged; }

private:
    struct Entry {
        lidar::AttitudePosition sample;
        Eigen::Vector3d ecef;
        bool after_damage;  // samples were left out between the one before and this one
    };
    // What is wrong with the sample by itself, if anything.
    static bool damaged_alone(const lidar::AttitudePosition& s, SampleDamage& why);
    // Whether a and b lie within reach of each other in the time between.
    static bool within_reach(const Entry& a, const Entry& b);
    // Why the candidate (the first entry) is to be left out, if it is.
    bool damaged_among_neighbours(SampleDamage& why) const;
    // Counts a sample left out; `before` is the sound sample read before it.
    void left_out(SampleDamage why, int64_t time, const Entry* before);
    void drop_first();

    Entry _ahead[LOOKAHEAD + 1];
    size_t _ahead_count = 0;
    Entry _last;
    bool _have_last = false;
    bool _ended = false;
    // Samples were left out after the last entry (or the last one handed
    // on, with no entry).
    bool _skipped = false;
    DamagedSamples _damaged;
};

}  // namespace orvanta::cloud_tools
