/*
 * Filters a stream of samples through a short window: next() fills the window with samples that
 * are sound by themselves, then judges the first against the last one handed on and against a vote
 * of those behind it. A rejected candidate is counted and the next one judged, until one fits or
 * the source is used up. The window, the last sample and the damage marks live on between calls,
 * so reset() must come before a new source. The counts by reason gather along the way and can be
 * merged over several sources.
 */
#include "orvanta/cloud_tools/processing/sample_guard.h"

#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "orvanta/mathlib/geodesy.h"

namespace orvanta::cloud_tools {
namespace {

bool finite3(const Eigen::Vector3f& v) { return std::isfinite(v.x()) && std::isfinite(v.y()) && std::isfinite(v.z()); }

// Zero is accepted; infinity is not.
bool variance_ok(float v) { return std::isfinite(v) && v >= 0.0f; }

}  // namespace

// VALUE leaves the switch and shares the final return, so a value outside the enum still yields a
// text.
const char* sample_damage_text(SampleDamage why) {
    switch (why) {
        case SampleDamage::TIME:
            return "out of time order";
        case SampleDamage::ATTITUDE:
            return "with a zero or non-unit attitude";
        case SampleDamage::POSITION:
            return "at a position or speed no vehicle reaches from its neighbours";
        case SampleDamage::VALUE:
            break;
    }
    return "with a value that is not a number or a negative variance";
}

void DamagedSamples::add(const DamagedSamples& other) {
    for (size_t i = 0; i < SAMPLE_DAMAGES; ++i) {
        // Tested before the counts are summed: the first times are taken over just when this side
        // has none of that reason. Sources must therefore be added in their order for "first" to
        // hold.
        if (count[i] == 0) {
            first_time[i] = other.first_time[i];
            first_after[i] = other.first_after[i];
        }
        count[i] += other.count[i];
    }
}

// Gives an empty string when nothing was left out.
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
        text += first_after[i] != 0 ? fmt::format(", after {} us)", first_after[i]) : std::string(", the first sample)");
    }
    return text;
}

// Old entries stay in memory but are not read again, as the count and the flag declare them
// absent.
void SampleGuard::reset() {
    _ahead_count = 0;
    _have_last = false;
    _ended = false;
    _skipped = false;
    _damaged = DamagedSamples{};
}

// Writes `why` only when it returns true. The finite checks come first, so a NaN is reported as
// VALUE and not as a bad attitude or position.
bool SampleGuard::damaged_alone(const lidar::AttitudePosition& s, SampleDamage& why) {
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
    // A length of 0.995 passes and 0.98 does not. The negated comparison also rejects a square
    // that overflowed.
    if (!(std::fabs(std::sqrt(q.squaredNorm()) - 1.0f) <= ATTITUDE_TOLERANCE)) {
        why = SampleDamage::ATTITUDE;
        return true;
    }
    // Angles are in radians. Longitude may reach a full turn, so both the -180 to 180 and the 0 to
    // 360 degree conventions pass.
    if (!(std::fabs(s.lla.lat) <= std::numbers::pi / 2) || !(std::fabs(s.lla.lon) <= 2 * std::numbers::pi) ||
        !(s.vel.norm() <= MAX_VELOCITY)) {
        why = SampleDamage::POSITION;
        return true;
    }
    return false;
}

bool SampleGuard::within_reach(const Entry& a, const Entry& b) {
    // In double: the difference of two damaged times may pass 64 bits.
    const double seconds =
        std::fabs(static_cast<double>(b.sample.timestamp) - static_cast<double>(a.sample.timestamp)) * 1e-6;
    // Straight-line distance, height included. Samples 0.2 s apart may differ by 150 * 0.2 + 5 =
    // 35 m, samples of equal time by 5 m.
    return (b.ecef - a.ecef).norm() <= MAX_SPEED * seconds + POSITION_SLACK;
}

bool SampleGuard::damaged_among_neighbours(SampleDamage& why) const {
    const Entry& k = _ahead[0];
    // Needs at least one entry, or the subtraction wraps.
    const size_t following = _ahead_count - 1;
    size_t earlier_than_k = 0;     // of those that follow
    size_t earlier_than_last = 0;  // of those that follow
    size_t reach_last = 0;         // of those that follow
    size_t reach_k = 0;            // of those that follow
    for (size_t j = 1; j < _ahead_count; ++j) {
        earlier_than_k += _ahead[j].sample.timestamp < k.sample.timestamp ? 1 : 0;
        reach_k += within_reach(k, _ahead[j]) ? 1 : 0;
        if (_have_last) {
            earlier_than_last += _ahead[j].sample.timestamp < _last.sample.timestamp ? 1 : 0;
            reach_last += within_reach(_last, _ahead[j]) ? 1 : 0;
        }
    }
    // A strict majority: 5 of 8, 2 of 2 or 3. With nothing following it is false, so a final
    // sample out of reach is kept.
    const auto most = [following](size_t n) { return 2 * n > following; };
    if (most(earlier_than_k)) {
        why = SampleDamage::TIME;
        return true;
    }
    if (!_have_last) {
        // The first sample: those that follow outvote it.
        if (following >= 2 && 2 * reach_k < following) {
            why = SampleDamage::POSITION;
            return true;
        }
        return false;
    }
    // When most followers are earlier than the last sample too, that one was ahead of its time and
    // the candidate stays. Times handed on can therefore step back.
    if (k.sample.timestamp < _last.sample.timestamp && !most(earlier_than_last)) {
        why = SampleDamage::TIME;
        return true;
    }
    if (!within_reach(_last, k) && most(reach_last)) {
        why = SampleDamage::POSITION;
        return true;
    }
    return false;
}

void SampleGuard::left_out(SampleDamage why, int64_t time, const Entry* before) {
    const auto i = static_cast<size_t>(why);
    if (_damaged.count[i]++ == 0) {
        _damaged.first_time[i] = time;
        _damaged.first_after[i] = before != nullptr ? before->sample.timestamp : 0;
    }
}

// Shifts the window by one and keeps its order; it must not be empty.
void SampleGuard::drop_first() {
    for (size_t j = 1; j < _ahead_count; ++j) {
        _ahead[j - 1] = _ahead[j];
    }
    --_ahead_count;
}

bool SampleGuard::next(lidar::AttPosPointReader& source, lidar::AttitudePosition& out, bool& after_damage) {
    while (true) {
        // Tops the window up to the candidate and 8 followers. Once the source has ended it is not
        // asked again.
        while (!_ended && _ahead_count < LOOKAHEAD + 1) {
            Entry& e = _ahead[_ahead_count];
            // The slot may still hold a sample from an earlier shift.
            e.sample = lidar::AttitudePosition{};
            if (!source.next_point(e.sample)) {
                _ended = true;
                break;
            }
            SampleDamage why{};
            if (damaged_alone(e.sample, why)) {
                // After the sound one read before it.
                left_out(why, e.sample.timestamp,
                         _ahead_count > 0 ? &_ahead[_ahead_count - 1] : _have_last ? &_last : nullptr);
                _skipped = true;
                continue;
            }
            e.ecef = mathlib::lla2ecef_wgs84(e.sample.lla);
            // The mark set by a skipped sample passes to the next sound one, then is cleared.
            e.after_damage = _skipped;
            _skipped = false;
            ++_ahead_count;
        }
        if (_ahead_count == 0) {
            return false;
        }
        SampleDamage why{};
        if (damaged_among_neighbours(why)) {
            left_out(why, _ahead[0].sample.timestamp, _have_last ? &_last : nullptr);
            drop_first();
            if (_ahead_count > 0) {
                // The gap now lies before the new candidate, so the mark moves to it.
                _ahead[0].after_damage = true;
            } else {
                _skipped = true;
            }
            continue;
        }
        // Copied before drop_first overwrites the slot.
        _last = _ahead[0];
        _have_last = true;
        drop_first();
        out = _last.sample;
        after_damage = _last.after_damage;
        return true;
    }
}

}  // namespace orvanta::cloud_tools
