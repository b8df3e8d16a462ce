#pragma once

#include <cstddef>
#include <cstdint>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "orvanta/mathlib/geodesy.h"

namespace orvanta {

// What the estimator knew at one step, for measurements that arrive late.
struct HistoryEntry {
    int64_t time = 0;                                          // the step's gyro time, us
    Eigen::Vector4f q = Eigen::Vector4f(0, 0, 0, 1);           // x, y, z, w
    Eigen::Vector3f rates = Eigen::Vector3f::Zero();           // ω
    LatLonAlt pos{0.0, 0.0, 0.0f};                             // lat, lon rad; alt = -x[2]
    Eigen::Vector3f vel = Eigen::Vector3f::Zero();             // NED
    uint8_t valid_pos = 0;
};

// The last 128 steps, oldest overwritten first.
class StateHistory {
public:
    static constexpr size_t SIZE = 128;

    StateHistory();

    void push(const HistoryEntry& entry);

    // The entry for measurement time t: none when empty; the newest when only
    // one is filled or t is later than the newest; otherwise the entry as
    // many average spacings before the newest as t lies before it, or the
    // oldest when that reaches past the ring. When every entry lies within
    // count - 1 microseconds the average spacing is 0, and the newest entry
    // is used rather than dividing by it.
    const HistoryEntry* lookup(int64_t t) const;

    // Turns every stored attitude by `q` about the body (q_e ⊗ q), as a
    // change of magnetic declination turns the current one.
    void turn_attitudes(const Eigen::Quaternionf& q);

    size_t count() const { return _count; }
    bool empty() const { return _count == 0; }
    const HistoryEntry& newest() const { return _entries[(_index + SIZE - 1) % SIZE]; }
    const HistoryEntry& oldest() const { return _count < SIZE ? _entries[0] : _entries[_index]; }

private:
    HistoryEntry _entries[SIZE];
    size_t _index = 0;
    size_t _count = 0;
};

}  // namespace orvanta
