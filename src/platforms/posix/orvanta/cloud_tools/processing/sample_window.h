#pragma once

// The attitude-position samples of a recording, read as the points need them
// and judged before they place a point: a sample that cannot be the
// vehicle's (a zero attitude, a value that is not a number, a time or a
// position no vehicle reaches from its neighbours) is left out, so that it
// costs only the points that it alone brackets instead of putting points
// thousands of kilometres away or ending the flight. The samples are put in
// time order within a window of time, so that records that arrived late,
// were swapped or written twice place their points as the undamaged
// recording does, and the memory held is that of the window, not of the
// flight.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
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
    ORDER,     // read later than the window allows after the samples of its time
};
inline constexpr size_t SAMPLE_DAMAGES = 5;

// The clause of a reason: "at a time far from the other samples", ...
const char* sample_damage_text(SampleDamage why);

// The samples left out of one source, by reason, with the first of each
// reason in the source's order: its time and that of the sample read last
// before it at the recording's time (0: none); and how late the samples out
// of order came at most.
struct DamagedSamples {
    std::array<uint64_t, SAMPLE_DAMAGES> count{};
    std::array<int64_t, SAMPLE_DAMAGES> first_time{};
    std::array<int64_t, SAMPLE_DAMAGES> first_after{};
    std::array<uint64_t, SAMPLE_DAMAGES> first_order{};
    int64_t latest_by_us = 0;
    // Samples read again: runs of samples whose times the recording had
    // already given in order (a recording appended to itself), left out as
    // no loss. Not damage: not in total().
    uint64_t repeated = 0;
    int64_t repeated_back_us = 0;  // how far back the times went at most

    uint64_t total() const {
        uint64_t n = 0;
        for (uint64_t c : count) {
            n += c;
        }
        return n;
    }
    void add(const DamagedSamples& other);
    // The larger count of each reason: of two reads of one source from its
    // start, the later one saw at least what the earlier saw up to where it
    // stopped.
    void keep_larger(const DamagedSamples& other);
    // "2 at a time far from the other samples (the first at
    // 9151314442817847360 us, after 1490000 us), 1 with a zero or non-unit
    // attitude (...)".
    std::string describe() const;
};

// A fix that jumped out of every vehicle's reach and stayed there: taken as
// the vehicle's, and said, since the points after it move with it.
struct PositionJump {
    int64_t before_us;  // the last sample before the jump
    int64_t after_us;   // the first after it
    double metres;
};

// Reads the samples of a source as far as asked, judges them, and keeps
// those of a window of time in time order.
//
// A sample is damaged by itself when a value is not a number, a variance is
// negative, its time is 0 (no sample), its attitude quaternion is not of unit
// length or its position is off the globe. The others are put in time order:
// a sample read up to ORDER_WINDOW_US after samples of a later time takes its
// place among them; one read later than that is left out as out of order (or,
// when no sample of the recording had its time, as at a time far from the
// others). A run of samples whose times lie more than the window ahead of the
// recording's is held, up to MAX_AHEAD samples, until the recording reaches
// their time; when it does not come back to its own times, the run is where
// the recording went (a pause, a clock set). The samples in time order form
// runs of samples each within reach of the one before: no further than
// MAX_SPEED flies (plus POSITION_SLACK), no more turned than MAX_TURN_RATE
// turns (plus ATTITUDE_SLACK), no faster changed than MAX_ACCELERATION (plus
// VELOCITY_SLACK), and no more than MAX_PAUSE_US later. Runs that lie between
// two runs within reach of each other (a fix that jumps away and comes back
// within MAX_EXCURSION_US) are left out, and so is a run of at most
// MAX_END_RUN samples at either end that is less than half as long as the run
// beside it and out of its reach. A fix that jumps and stays there (said to
// the jump observer), a pause in the recording and a repeated time are kept.
//
// A sample is final once no sample read later can change its place or its
// judgement: the recording has reached its time plus the order window and
// the excursion it may be part of. The caller asks for the samples up to a
// time (reach()) and lets the ones it has passed go (forget_before()); the
// memory held is that of about twice the order window and the excursion, at
// any length of flight. One thread; start() for each source.
class SampleWindow {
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
    // How late a sample may be read after samples of later times and still
    // take its place.
    static constexpr int64_t ORDER_WINDOW_US = 10000000;
    // The most samples held ahead of the recording's time.
    static constexpr size_t MAX_AHEAD = 16384;
    // The samples whose middle time starts the recording's.
    static constexpr size_t START_SAMPLES = 16;

    static constexpr size_t NONE = ~size_t{0};

    using JumpObserver = std::function<void(const PositionJump&)>;

    // Starts on a source: nothing read yet, nothing held.
    void start(lidar::AttPosPointReader& source);

    // Reads and judges samples until a final kept sample lies after `t`, or
    // every sample of the source is final.
    void reach(int64_t t);
    // Kept samples before `t` may go, but the last at or before it; said
    // before reach(), it bounds what a long read ahead holds.
    void forget_before(int64_t t);
    // Starts the source again from its beginning (a recording that jumped
    // back beyond the window): false when the source cannot.
    bool rewind();

    // The final kept samples held, by their number since start(): from
    // first() to end() - 1.
    size_t first() const { return _kept_base; }
    size_t end() const { return _kept_base + _kept.size(); }
    bool empty() const { return _kept.empty(); }
    const lidar::AttitudePosition& operator[](size_t i) const { return _kept[i - _kept_base].sample; }
    int64_t time(size_t i) const { return _kept[i - _kept_base].sample.timestamp; }
    // The number of the last held sample at or before `t` (the last of equal
    // times), or NONE when `t` lies before the first held.
    size_t at_or_before(int64_t t) const;
    // Whether samples left out would have placed a point at `t` between
    // samples i and i + 1 (i: NONE before the first, the last after the last)
    // that are further apart than `max_gap_us`: some lie between them in
    // time and leave no gap wider than `max_gap_us` around `t`, or some stood
    // between them in the source.
    bool lost_to_damage(int64_t t, size_t i, int64_t max_gap_us) const;

    // The source is read to its end and every sample is final.
    bool ended() const {
        return _source_ended && _judge.empty() && _incoming.empty() && _late.empty() && _ahead.empty();
    }
    // Samples kept were let go: a time before the first held is not before
    // the recording.
    bool forgot() const { return _forgot; }
    // Of every read since start(), each reason counted once.
    DamagedSamples damaged() const;
    // Samples kept, in the read that kept the most.
    uint64_t kept_count() const { return std::max(_kept_total, _kept_total_before); }
    // The most samples held at once, for the benchmark.
    size_t held_high_water() const { return _held_high; }

    void set_jump_observer(JumpObserver observer) { _jumps = std::move(observer); }

private:
    struct Entry {
        lidar::AttitudePosition sample;
        Eigen::Vector3d ecef;
        uint64_t order;       // in the source
        int64_t read_after;   // the time of the sample read before it, at the recording's time
        bool run_begin;       // out of reach of the sample before it in time
        bool apart;           // only too late for it
        bool kept;
        SampleDamage why;
        uint64_t inserted;    // among those not settled: of one time, the first inserted comes first
    };
    struct Kept {
        lidar::AttitudePosition sample;
        uint64_t order;
    };
    struct Left {
        int64_t time;
        uint64_t order;
    };
    // A run of kept samples in the judged ones: its first by number, its
    // size, whether it began only too late for the one before, and the jump
    // it began with.
    struct Run {
        uint64_t begin;
        uint64_t size;
        bool apart;
        bool jumped;
        PositionJump jump;
    };

    // What is wrong with the sample by itself, if anything.
    static bool damaged_alone(const lidar::AttitudePosition& s, SampleDamage& why);
    // Whether b lies within reach of a (a not later than b); `time_only`
    // is set when only the time between them is too long.
    static bool within_reach(const lidar::AttitudePosition& a, const Eigen::Vector3d& ea,
                             const lidar::AttitudePosition& b, const Eigen::Vector3d& eb, bool& time_only);

    // Reads up to `n` samples; false at the source's end.
    bool read(size_t n);
    // Puts a sample read in its place; `in_order`: read where the source
    // stands (not held ahead), so that it moves the recording's time.
    void take(Entry&& e, bool in_order = true);
    void take_start();
    void insert(Entry&& e);
    void leave(const Entry& e, SampleDamage why);
    void leave(int64_t time, uint64_t order, int64_t read_after, SampleDamage why, int64_t late_by = 0);
    // Gives up the run held ahead: it was damage, or out of order.
    void drop_ahead();
    // The run held ahead is where the recording went.
    void confirm_ahead();
    // Moves the samples the recording has passed by the window into the
    // judged ones; all of them at the end.
    void settle(bool all);
    void judge(bool at_end);
    // Keeps the judged sample; `jump`: it begins a run of its own, jumped to
    // from the last kept (null: only later than it, or the first).
    void keep(uint64_t index, bool new_run, const PositionJump* jump = nullptr);
    void drop_run(size_t r, SampleDamage why);
    void finalize(bool at_end);
    Entry& judged(uint64_t index) { return _judge[index - _judge_base]; }
    void note_held();
    void reset_pass();

    lidar::AttPosPointReader* _source = nullptr;
    JumpObserver _jumps;
    bool _source_ended = false;
    uint64_t _read = 0;
    // The recording's time: the latest time of samples read in order.
    bool _have_frontier = false;
    int64_t _frontier = 0;
    int64_t _last_in_order = 0;
    bool _have_span = false;
    int64_t _span_begin = 0;
    std::vector<Entry> _start;
    // Not settled, in the order of time and then of insertion: those of no
    // earlier time than the last before them, and the others (read after
    // samples of later times), in a sorted map rather than inserted into the
    // middle of the first.
    std::deque<Entry> _incoming;
    std::map<std::pair<int64_t, uint64_t>, Entry> _late;
    uint64_t _inserted = 0;
    std::deque<Entry> _ahead;     // in source order, beyond the window ahead
    int64_t _ahead_min = 0;       // the earliest time among them
    std::deque<Entry> _judge;     // settled, in time order, not final
    uint64_t _judge_base = 0;     // the number of _judge.front()
    uint64_t _next = 0;           // the first not judged
    bool _have_anchor = false;
    Entry _anchor{};              // the last kept
    bool _have_settled = false;
    Entry _last_settled{};
    std::vector<Run> _runs;       // of kept samples, from the last final one on
    bool _front_done = false;
    std::deque<Kept> _kept;
    size_t _kept_base = 0;
    std::deque<Left> _left;       // in time order
    std::set<uint64_t> _left_orders;
    int64_t _forget_before = 0;
    bool _have_forget = false;
    bool _forgot = false;
    DamagedSamples _damaged;
    DamagedSamples _damaged_before;  // of the reads before a rewind
    // The stretches of time the samples taken in order covered without a
    // gap wider than COVER_GAP_FACTOR of their spacing: a sample behind the
    // window inside one, in a run, is a repeat, not a loss. One entry per
    // gap.
    static constexpr int64_t COVER_GAP_FACTOR = 3;
    static constexpr size_t REPEAT_RUN = 8;
    std::vector<std::pair<int64_t, int64_t>> _covered;
    int64_t _cover_step = 0;
    // Samples behind the window waiting to be judged as a run or not.
    struct Behind {
        int64_t time;
        uint64_t order;
        int64_t read_after;
        int64_t late_by;
    };
    std::vector<Behind> _behind;
    bool _behind_run = false;  // the run is long enough: its samples are repeats
    void cover(int64_t t);
    bool covered(int64_t t) const;
    void behind(const Behind& b);
    void flush_behind();
    uint64_t _kept_total = 0;
    uint64_t _kept_total_before = 0;
    size_t _held_high = 0;
};

}  // namespace orvanta::cloud_tools
