/*
 * Keeps recent estimator steps in a ring and finds the one for a late measurement by average
 * spacing instead of a search, so pushes must come in time order.
 */
#include "orvanta/att_pos_estimator/state_history.h"

#include <cmath>
#include <limits>

#include <Eigen/Geometry>

namespace orvanta {

StateHistory::StateHistory() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (HistoryEntry& e : _entries) {
        e.pos = LatLonAlt{nan, nan, std::numeric_limits<float>::quiet_NaN()};
    }
}

void StateHistory::push(const HistoryEntry& entry) {
    _entries[_index] = entry;
    _index = (_index + 1) % SIZE;
    if (_count < SIZE) {
        ++_count;
    }
}

void StateHistory::turn_attitudes(const Eigen::Quaternionf& q) {
    for (HistoryEntry& e : _entries) {
        // Eigen's constructor takes w first, while e.q and coeffs() hold x, y, z, w.
        const Eigen::Quaternionf turned = Eigen::Quaternionf(e.q[3], e.q[0], e.q[1], e.q[2]) * q;
        e.q = turned.coeffs();
    }
}

const HistoryEntry* StateHistory::lookup(int64_t t) const {
    if (_count == 0) {
        return nullptr;
    }
    const HistoryEntry& last = newest();
    if (_count == 1 || last.time < t) {
        return &last;
    }
    const uint64_t span = static_cast<uint64_t>(last.time - oldest().time);
    const uint64_t spacing = span / static_cast<uint64_t>(_count - 1);
    if (spacing == 0) {
        return &last;
    }
    // Truncation favours the newer entry: with times 0, 4000 and 8000, t = 5000 gives 3000 / 4000
    // = 0, the newest. The early return for later t keeps n from going negative.
    const int64_t n = (last.time - t) / static_cast<int64_t>(spacing);
    if (n < static_cast<int64_t>(_count)) {
        return &_entries[(_index + SIZE - 1 - static_cast<size_t>(n)) % SIZE];
    }
    return &oldest();
}

}  // namespace orvanta
