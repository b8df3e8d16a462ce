/*
 * Reads a whole source into memory, throws out the samples that cannot belong to the flight, and
 * answers lookups by time on the rest. load() tests each sample alone, sorts the survivors by
 * time, cuts them into runs wherever two neighbours do not fit, and drops runs that are brief
 * excursions or stray ends. The kept samples stay sorted by time and the left-out ones are
 * remembered by time and by place in the source, which the binary searches rely on. Lookups
 * therefore come after load(): at_or_before finds the sample before a moment, and lost_to_damage
 * takes its result to tell whether damage caused the gap there.
 */
#include "orvanta/cloud_tools/processing/sample_table.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "orvanta/mathlib/geodesy.h"

namespace orvanta::cloud_tools {
namespace {

bool finite3(const Eigen::Vector3f& v) { return std::isfinite(v.x()) && std::isfinite(v.y()) && std::isfinite(v.z()); }

// The finite test turns away infinity, which the comparison alone would let through.
bool variance_ok(float v) { return std::isfinite(v) && v >= 0.0f; }

}  // namespace

const char* sample_damage_text(SampleDamage why) {
    switch (why) {
        case SampleDamage::TIME:
            return "at a time far from the other samples";
        case SampleDamage::ATTITUDE:
            return "with a zero or non-unit attitude";
        case SampleDamage::POSITION:
            return "at a position, speed or attitude no vehicle reaches from its neighbours";
        case SampleDamage::VALUE:
            break;
    }
    return "with a value that is not a number or a negative variance";
}

void DamagedSamples::add(const DamagedSamples& other) {
    for (size_t i = 0; i < SAMPLE_DAMAGES; ++i) {
        // Must precede the summing below, which would hide that this side had none. With counts 0
        // and 3 the other's first is taken over; with 2 and 3 this side's own stays.
        if (count[i] == 0) {
            first_time[i] = other.first_time[i];
            first_after[i] = other.first_after[i];
        }
        count[i] += other.count[i];
    }
}

std::string DamagedSamples::describe() const {
    std::string text;
    for (size_t i = 0; i < SAMPLE_DAMAGES; ++i) {
        if (count[i] == 0) {
            continue;
        }
        if (!text.empty()) {
            text += ", ";
        }
        text += fmt::format("{} {} (the first at {} us", count[i], sample_damage_text(static_cast<SampleDamage>(i)),
                            first_time[i]);
        // A stored 0 means that no kept sample was read before it; since samples timed 0 are never
        // kept, it cannot be mistaken for a real time.
        text +=
            first_after[i] != 0 ? fmt::format(", after {} us)", first_after[i]) : std::string(", the first sample)");
    }
    return text;
}

// Tests that need no neighbour. What fails here never enters the sorting, so a senseless time or
// position cannot split a run of good samples.
bool SampleTable::damaged_alone(const lidar::AttitudePosition& s, SampleDamage& why) {
    const Eigen::Quaternionf& q = s.att_q;
    if (!std::isfinite(s.lla.lat) || !std::isfinite(s.lla.lon) || !std::isfinite(s.lla.alt) || !finite3(s.vel) ||
        !std::isfinite(q.w()) || !finite3(q.vec()) || !variance_ok(s.var_pos.x()) || !variance_ok(s.var_pos.y()) ||
        !variance_ok(s.var_pos.z()) || !variance_ok(s.var_att_q[0]) || !variance_ok(s.var_att_q[1]) ||
        !variance_ok(s.var_att_q[2]) || !variance_ok(s.var_att_q[3])) {
        why = SampleDamage::VALUE;
        return true;
    }
    // A time of 0 stands for "no sample" to the georeferencing.
    if (s.timestamp == 0) {
        why = SampleDamage::TIME;
        return true;
    }
    // The length may be off by up to 0.01, so users of a kept quaternion may still have to
    // normalise it.
    if (!(std::fabs(std::sqrt(q.squaredNorm()) - 1.0f) <= ATTITUDE_TOLERANCE)) {
        why = SampleDamage::ATTITUDE;
        return true;
    }
    if (!(std::fabs(s.lla.lat) <= std::numbers::pi / 2) || !(std::fabs(s.lla.lon) <= 2 * std::numbers::pi) ||
        !(s.vel.norm() <= MAX_VELOCITY)) {
        why = SampleDamage::POSITION;
        return true;
    }
    return false;
}

bool SampleTable::within_reach(const lidar::AttitudePosition& a, const Eigen::Vector3d& ea,
                               const lidar::AttitudePosition& b, const Eigen::Vector3d& eb, bool& time_only) {
    // Sorted, so b is not earlier; taken without sign, the difference of two
    // damaged times cannot overflow.
    const uint64_t apart = static_cast<uint64_t>(b.timestamp) - static_cast<uint64_t>(a.timestamp);
    // Written on every path: true when the pause alone is too long, false when the samples fit or
    // their motion does not. Callers turn this into the reason TIME or POSITION.
    time_only = apart > static_cast<uint64_t>(MAX_PAUSE_US);
    if (time_only) {
        return false;
    }
    const double seconds = static_cast<double>(apart) * 1e-6;
    if (!((eb - ea).norm() <= MAX_SPEED * seconds + POSITION_SLACK)) {
        return false;
    }
    // The change of velocity is compared as a vector, so a reversal at constant speed counts in
    // full.
    if (!((b.vel - a.vel).cast<double>().norm() <= MAX_ACCELERATION * seconds + VELOCITY_SLACK)) {
        return false;
    }
    // Normalised again because the accepted error in length would distort the angle.
    const Eigen::Vector4d qa = a.att_q.coeffs().cast<double>().normalized();
    const Eigen::Vector4d qb = b.att_q.coeffs().cast<double>().normalized();
    // The dot product is the cosine of half the turn: 0.7071 gives 45 degrees, so a turn of 90.
    // The absolute value is needed because q and -q are the same attitude, and the limit of 1
    // keeps acos from returning NaN after rounding.
    const double turned = 2.0 * std::acos(std::min(1.0, std::fabs(qa.dot(qb))));
    return turned <= MAX_TURN_RATE * seconds + ATTITUDE_SLACK;
}

// Replaces what an earlier load left. The judging works on indices into the time-sorted
// candidates, and samples are moved out of that list once all decisions are made.
void SampleTable::load(lidar::AttPosPointReader& source) {
    _kept.clear();
    _left_times.clear();
    _left_orders.clear();
    _damaged = DamagedSamples{};
    std::vector<Entry> candidates;
    std::vector<Left> left;
    // Damaged samples use up a number too, so the places of kept and left-out samples can be
    // compared later.
    for (uint64_t order = 0;; ++order) {
        lidar::AttitudePosition s;
        if (!source.next_point(s)) {
            break;
        }
        SampleDamage why{};
        if (damaged_alone(s, why)) {
            left.push_back({s.timestamp, order, why});
        } else {
            candidates.push_back({s, order});
        }
    }
    // Records that arrived late or were swapped take their place in time.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Entry& a, const Entry& b) { return a.sample.timestamp < b.sample.timestamp; });
    // Both run parallel to the sorted candidates, so the order of these may not change from here
    // on.
    std::vector<bool> keep(candidates.size(), true);
    std::vector<SampleDamage> reason(candidates.size(), SampleDamage::POSITION);
    {
        const size_t n = candidates.size();
        std::vector<Eigen::Vector3d> ecef(n);
        for (size_t i = 0; i < n; ++i) {
            // Converted once per sample, since one sample may be compared with several others.
            ecef[i] = mathlib::lla2ecef_wgs84(candidates[i].sample.lla);
        }
        // a must not come after b in the sorted list, as the time difference is taken without
        // sign.
        const auto reach = [&](size_t a, size_t b, bool& time_only) {
            return within_reach(candidates[a].sample, ecef[a], candidates[b].sample, ecef[b], time_only);
        };
        // Runs of samples each within reach of the one before; `apart`: the
        // run's first sample is only too late for the one before.
        struct Run {
            size_t begin, end;
            bool apart;
        };
        std::vector<Run> runs;
        for (size_t i = 0; i < n; ++i) {
            bool time_only = false;
            // The first sample opens a run with no gap before it. Breaks at 3 and 5 among 7
            // samples give the runs 0-2, 3-4 and 5-6.
            if (i == 0 || !reach(i - 1, i, time_only)) {
                runs.push_back({i, i + 1, time_only});
            } else {
                runs.back().end = i + 1;
            }
        }
        const auto drop = [&](const Run& r) {
            for (size_t i = r.begin; i < r.end; ++i) {
                keep[i] = false;
                reason[i] = r.apart ? SampleDamage::TIME : SampleDamage::POSITION;
            }
        };
        // Runs between two within reach of each other: the fix went away and
        // came back.
        std::vector<Run> kept;
        for (size_t r = 0; r < runs.size(); ++r) {
            if (kept.empty()) {
                kept.push_back(runs[r]);
                continue;
            }
            // The last sample of what is kept so far is the reference from which a return is
            // judged.
            const size_t last = kept.back().end - 1;
            bool time_only = false;
            if (reach(last, runs[r].begin, time_only)) {
                kept.back().end = runs[r].end;
                continue;
            }
            // The number of runs stands for "no return found".
            size_t back = runs.size();
            for (size_t j = r + 1; j < runs.size(); ++j) {
                const uint64_t after = static_cast<uint64_t>(candidates[runs[j].begin].sample.timestamp) -
                                       static_cast<uint64_t>(candidates[last].sample.timestamp);
                // Later runs start later still, so the search can end. The limit is needed because
                // the permitted distance grows with time: after long enough, a far position would
                // count as a return.
                if (after > static_cast<uint64_t>(MAX_EXCURSION_US)) {
                    break;
                }
                // The earliest run that fits is taken, so as little as possible is dropped
                // between.
                if (reach(last, runs[j].begin, time_only)) {
                    back = j;
                    break;
                }
            }
            if (back == runs.size()) {
                // It becomes the new reference, and the runs after it are measured from its end.
                kept.push_back(runs[r]);  // a jump that stays
                continue;
            }
            for (size_t j = r; j < back; ++j) {
                // Every run is given its own reason, so one excursion may count under both TIME
                // and POSITION.
                drop(runs[j]);
            }
            // With runs 0-2, 3-4 and 5-6, and 5 within reach of 2, samples 3 and 4 are dropped and
            // the kept run becomes 0-6. Its range then spans dropped samples as well; `keep` tells
            // them apart.
            kept.back().end = runs[back].end;
            // The loop's increment moves on to the run after the one just joined.
            r = back;
        }
        // A short run at either end, out of reach of a longer one beside it:
        // a few damaged samples, not the flight.
        const auto short_beside = [](const Run& end, const Run& beside) {
            const size_t size = end.end - end.begin;
            // Less than half as long as its neighbour: 2 samples beside 5 go if MAX_END_RUN allows
            // it, 2 beside 4 stay.
            return size <= MAX_END_RUN && 2 * size < beside.end - beside.begin;
        };
        size_t first = 0;
        size_t last = kept.size();
        // Two runs must remain, so the last one is never dropped, however short. Each removal
        // exposes the next run to the same test.
        while (last - first >= 2 && short_beside(kept[first], kept[first + 1])) {
            // `apart` describes the gap before a run, so the gap behind this one is recorded in
            // its successor. At the other end the run's own value serves.
            drop(Run{kept[first].begin, kept[first].end, kept[first + 1].apart});
            ++first;
        }
        while (last - first >= 2 && short_beside(kept[last - 1], kept[last - 2])) {
            drop(kept[last - 1]);
            --last;
        }
    }
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (keep[i]) {
            // Moved in sorted order, which keeps the table sorted by time.
            _kept.push_back(std::move(candidates[i]));
        } else {
            left.push_back({candidates[i].sample.timestamp, candidates[i].order, reason[i]});
        }
    }
    // Comes after the table is filled, because it looks up kept samples.
    count_left(left);
}

void SampleTable::count_left(const std::vector<Left>& left) {
    // The kept samples by their order in the source, for "after".
    std::vector<std::pair<uint64_t, int64_t>> kept_order;
    kept_order.reserve(_kept.size());
    for (const Entry& e : _kept) {
        kept_order.emplace_back(e.order, e.sample.timestamp);
    }
    // The table is ordered by time, which may differ from the order of reading.
    std::sort(kept_order.begin(), kept_order.end());
    std::array<uint64_t, SAMPLE_DAMAGES> first_order;
    // Starts at the maximum so that the first one seen of each reason is taken. The list is not in
    // source order, so the smallest place has to be searched for.
    first_order.fill(std::numeric_limits<uint64_t>::max());
    for (const Left& l : left) {
        const auto i = static_cast<size_t>(l.why);
        _damaged.count[i]++;
        if (l.order < first_order[i]) {
            first_order[i] = l.order;
            _damaged.first_time[i] = l.time;
            // Finds the first kept sample read later; the one before it is the answer. For kept
            // places 0, 1 and 4 and a left-out 3, the search stops at 4 and place 1 is reported.
            const auto after = std::lower_bound(kept_order.begin(), kept_order.end(),
                                                std::make_pair(l.order, std::numeric_limits<int64_t>::min()));
            _damaged.first_after[i] = after == kept_order.begin() ? 0 : (after - 1)->second;
        }
        _left_times.push_back(l.time);
        _left_orders.push_back(l.order);
    }
    // Sorted separately, so entries of equal index in the two lists no longer belong together.
    std::sort(_left_times.begin(), _left_times.end());
    std::sort(_left_orders.begin(), _left_orders.end());
}

// Returns the table's size when no kept sample is as early as t, also when the table is empty. For
// times 100, 200, 200, a t of 150 gives 0, 200 gives 2 and 50 gives 3.
size_t SampleTable::at_or_before(int64_t t) const {
    const auto it = std::upper_bound(_kept.begin(), _kept.end(), t,
                                     [](int64_t v, const Entry& e) { return v < e.sample.timestamp; });
    return it == _kept.begin() ? _kept.size() : static_cast<size_t>(it - _kept.begin()) - 1;
}

// Expects i from at_or_before(t) and a max_gap_us that is not negative. The size of the table as i
// means that nothing is kept before t, and the first sample then bounds it from above.
bool SampleTable::lost_to_damage(int64_t t, size_t i, int64_t max_gap_us) const {
    if (_left_times.empty()) {
        return false;
    }
    const bool has_lo = i < _kept.size();
    const size_t hi_index = has_lo ? i + 1 : 0;
    const bool has_hi = hi_index < _kept.size();
    // Left out from between the two in the source's order.
    if (has_lo && has_hi) {
        // Neighbours in time may have been read in reverse, hence the minimum and maximum. With
        // places 4 and 7, a left-out 5 or 6 settles it, whatever the length of the gap.
        const uint64_t a = std::min(_kept[i].order, _kept[hi_index].order);
        const uint64_t b = std::max(_kept[i].order, _kept[hi_index].order);
        const auto it = std::upper_bound(_left_orders.begin(), _left_orders.end(), a);
        if (it != _left_orders.end() && *it < b) {
            return true;
        }
    }
    // Left out from between them in time, around t.
    const int64_t lo = has_lo ? time(i) : std::numeric_limits<int64_t>::min();
    const int64_t hi = has_hi ? time(hi_index) : std::numeric_limits<int64_t>::max();
    const auto after = std::upper_bound(_left_times.begin(), _left_times.end(), t);
    // A left-out sample at exactly t counts as before it.
    const bool left_before = after != _left_times.begin() && *(after - 1) > lo;
    const bool left_after = after != _left_times.end() && *after < hi;
    if (!left_before && !left_after) {
        return false;
    }
    const int64_t from = left_before ? *(after - 1) : lo;
    const int64_t to = left_after ? *after : hi;
    // A side with neither a kept nor a left-out sample leaves t unbracketed, and the extreme value
    // standing in for it must not be measured.
    if ((!has_lo && !left_before) || (!has_hi && !left_after)) {
        return false;
    }
    // Asks whether the left-out samples would have made the gap small enough. With 100 and 500
    // kept, 250 and 450 left out and t at 300, the span is 200, so a max_gap_us of 200 gives true.
    // Unsigned, because times far apart could overflow.
    return static_cast<uint64_t>(to) - static_cast<uint64_t>(from) <= static_cast<uint64_t>(max_gap_us);
}

}  // namespace orvanta::cloud_tools
