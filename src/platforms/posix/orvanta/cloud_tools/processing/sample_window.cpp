#include "orvanta/cloud_tools/processing/sample_window.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "orvanta/mathlib/geodesy.h"

namespace orvanta::cloud_tools {
namespace {

constexpr size_t kReadChunk = 256;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

bool finite3(const Eigen::Vector3f& v) { return std::isfinite(v.x()) && std::isfinite(v.y()) && std::isfinite(v.z()); }

bool variance_ok(float v) { return std::isfinite(v) && v >= 0.0f; }

// Damaged times lie anywhere in the 64-bit range: sums and differences with
// them stop at its ends.
int64_t plus(int64_t t, int64_t d) {
    int64_t r = 0;
    return __builtin_add_overflow(t, d, &r) ? (d > 0 ? kMax : kMin) : r;
}
int64_t minus(int64_t t, int64_t d) {
    int64_t r = 0;
    return __builtin_sub_overflow(t, d, &r) ? (d > 0 ? kMin : kMax) : r;
}
// b - a for a not after b, exact without sign.
uint64_t apart(int64_t a, int64_t b) { return static_cast<uint64_t>(b) - static_cast<uint64_t>(a); }

}  // namespace

const char* sample_damage_text(SampleDamage why) {
    switch (why) {
        case SampleDamage::TIME:
            return "at a time far from the other samples";
        case SampleDamage::ATTITUDE:
            return "with a zero or non-unit attitude";
        case SampleDamage::POSITION:
            return "at a position, speed or attitude no vehicle reaches from its neighbours";
        case SampleDamage::ORDER:
            return "out of order";
        case SampleDamage::VALUE:
            break;
    }
    return "with a value that is not a number or a negative variance";
}

void DamagedSamples::add(const DamagedSamples& other) {
    for (size_t i = 0; i < SAMPLE_DAMAGES; ++i) {
        if (count[i] == 0) {
            first_time[i] = other.first_time[i];
            first_after[i] = other.first_after[i];
            first_order[i] = other.first_order[i];
        }
        count[i] += other.count[i];
    }
    latest_by_us = std::max(latest_by_us, other.latest_by_us);
    repeated += other.repeated;
    repeated_back_us = std::max(repeated_back_us, other.repeated_back_us);
}

void DamagedSamples::keep_larger(const DamagedSamples& other) {
    for (size_t i = 0; i < SAMPLE_DAMAGES; ++i) {
        if (count[i] == 0 || (other.count[i] != 0 && other.first_order[i] < first_order[i])) {
            first_time[i] = other.first_time[i];
            first_after[i] = other.first_after[i];
            first_order[i] = other.first_order[i];
        }
        count[i] = std::max(count[i], other.count[i]);
    }
    latest_by_us = std::max(latest_by_us, other.latest_by_us);
    repeated = std::max(repeated, other.repeated);
    repeated_back_us = std::max(repeated_back_us, other.repeated_back_us);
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
        text += fmt::format("{} {}", count[i], sample_damage_text(static_cast<SampleDamage>(i)));
        if (static_cast<SampleDamage>(i) == SampleDamage::ORDER) {
            text += fmt::format(" by up to {:.1f} s, beyond the {} s window", static_cast<double>(latest_by_us) * 1e-6,
                                SampleWindow::ORDER_WINDOW_US / 1000000);
        }
        text += fmt::format(" (the first at {} us", first_time[i]);
        text +=
            first_after[i] != 0 ? fmt::format(", after {} us)", first_after[i]) : std::string(", the first sample)");
    }
    return text;
}

bool SampleWindow::damaged_alone(const lidar::AttitudePosition& s, SampleDamage& why) {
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

bool SampleWindow::within_reach(const lidar::AttitudePosition& a, const Eigen::Vector3d& ea,
                                const lidar::AttitudePosition& b, const Eigen::Vector3d& eb, bool& time_only) {
    const uint64_t between = apart(a.timestamp, b.timestamp);
    time_only = between > static_cast<uint64_t>(MAX_PAUSE_US);
    if (time_only) {
        return false;
    }
    const double seconds = static_cast<double>(between) * 1e-6;
    if (!((eb - ea).squaredNorm() <= std::pow(MAX_SPEED * seconds + POSITION_SLACK, 2))) {
        return false;
    }
    if (!((b.vel - a.vel).cast<double>().squaredNorm() <= std::pow(MAX_ACCELERATION * seconds + VELOCITY_SLACK, 2))) {
        return false;
    }
    // Turned by 2 acos|qa.qb| at most the limit: |qa.qb| at least the
    // cosine of half of it (any turn passes beyond half a turn).
    const double limit = (MAX_TURN_RATE * seconds + ATTITUDE_SLACK) / 2.0;
    if (limit >= std::numbers::pi / 2) {
        return true;
    }
    const Eigen::Vector4d qa = a.att_q.coeffs().cast<double>();
    const Eigen::Vector4d qb = b.att_q.coeffs().cast<double>();
    const double dot = std::fabs(qa.dot(qb)) / std::sqrt(qa.squaredNorm() * qb.squaredNorm());
    return dot >= std::cos(limit);
}

void SampleWindow::start(lidar::AttPosPointReader& source) {
    _source = &source;
    _damaged_before = DamagedSamples{};
    _kept_total_before = 0;
    _held_high = 0;
    reset_pass();
}

void SampleWindow::reset_pass() {
    _covered.clear();
    _cover_step = 0;
    _behind.clear();
    _behind_run = false;
    _source_ended = false;
    _read = 0;
    _have_frontier = false;
    _frontier = 0;
    _last_in_order = 0;
    _have_span = false;
    _span_begin = 0;
    _start.clear();
    _incoming.clear();
    _late.clear();
    _ahead.clear();
    _judge.clear();
    _judge_base = 0;
    _next = 0;
    _have_anchor = false;
    _have_settled = false;
    _runs.clear();
    _front_done = false;
    _kept.clear();
    _kept_base = 0;
    _left.clear();
    _left_orders.clear();
    _have_forget = false;
    _forget_before = 0;
    _forgot = false;
    _damaged = DamagedSamples{};
    _kept_total = 0;
}

bool SampleWindow::rewind() {
    if (_source == nullptr || !_source->rewind()) {
        return false;
    }
    _damaged_before.keep_larger(_damaged);
    _kept_total_before = std::max(_kept_total_before, _kept_total);
    reset_pass();
    return true;
}

DamagedSamples SampleWindow::damaged() const {
    DamagedSamples d = _damaged_before;
    d.keep_larger(_damaged);
    return d;
}

void SampleWindow::note_held() {
    _held_high = std::max(_held_high,
                          _start.size() + _incoming.size() + _late.size() + _ahead.size() + _judge.size() + _kept.size() + _left.size());
}

bool SampleWindow::read(size_t n) {
    for (size_t i = 0; i < n; ++i) {
        Entry e{};
        if (!_source->next_point(e.sample)) {
            flush_behind();
            _source_ended = true;
            return false;
        }
        e.order = _read++;
        e.read_after = _have_frontier ? _last_in_order : 0;
        SampleDamage why{};
        if (damaged_alone(e.sample, why)) {
            leave(e, why);
            continue;
        }
        take(std::move(e));
    }
    return true;
}

void SampleWindow::take_start() {
    if (_start.empty()) {
        return;
    }
    // The recording's time is where most of its first samples lie: a damaged
    // time among them is the odd one.
    std::vector<int64_t> times;
    times.reserve(_start.size());
    for (const Entry& e : _start) {
        times.push_back(e.sample.timestamp);
    }
    std::nth_element(times.begin(), times.begin() + static_cast<ptrdiff_t>(times.size() / 2), times.end());
    _frontier = times[times.size() / 2];
    _last_in_order = _frontier;
    _have_frontier = true;
    std::vector<Entry> start = std::move(_start);
    _start.clear();
    for (Entry& e : start) {
        e.read_after = 0;
        take(std::move(e));
    }
}

void SampleWindow::take(Entry&& e, bool in_order) {
    if (!_have_frontier) {
        _start.push_back(std::move(e));
        note_held();
        if (_start.size() >= START_SAMPLES) {
            take_start();
        }
        return;
    }
    const int64_t t = e.sample.timestamp;
    if (t > plus(_frontier, ORDER_WINDOW_US)) {
        // Ahead of the recording: samples that came early, damage, or where
        // the recording goes next. A run holds together within the window.
        if (!_ahead.empty()) {
            const int64_t back = _ahead.back().sample.timestamp;
            if (t < minus(back, ORDER_WINDOW_US) || t > plus(back, ORDER_WINDOW_US)) {
                drop_ahead();
            }
        }
        _ahead_min = _ahead.empty() ? t : std::min(_ahead_min, t);
        _ahead.push_back(std::move(e));
        note_held();
        if (_ahead.size() >= MAX_AHEAD) {
            confirm_ahead();
        }
        return;
    }
    if (t < minus(_frontier, ORDER_WINDOW_US)) {
        // Its place was passed: the samples around its time are judged.
        const bool in_span = _have_span && t >= _span_begin;
        if (in_span && covered(t)) {
            behind(Behind{t, e.order, e.read_after, minus(_frontier, t)});
            return;
        }
        flush_behind();
        leave(t, e.order, e.read_after, in_span ? SampleDamage::ORDER : SampleDamage::TIME,
              in_span ? minus(_frontier, t) : 0);
        return;
    }
    flush_behind();
    insert(std::move(e));
    if (!in_order) {
        return;
    }
    cover(t);
    // The recording's time moves with two samples in a row: one damaged
    // time within the window does not move it.
    const int64_t confirmed = std::min(t, _last_in_order);
    _frontier = std::max(_frontier, confirmed);
    _last_in_order = t;
    if (!_ahead.empty() && _ahead_min <= plus(_frontier, ORDER_WINDOW_US)) {
        // The recording reached the samples that came early: they take
        // their places, and the recording's time goes on with its own.
        std::deque<Entry> ahead = std::move(_ahead);
        _ahead.clear();
        for (Entry& a : ahead) {
            take(std::move(a), false);
        }
    }
}

void SampleWindow::cover(int64_t t) {
    if (!_covered.empty() && t <= _covered.back().second) {
        return;
    }
    if (!_covered.empty()) {
        const int64_t step = minus(t, _covered.back().second);
        const bool gap = _cover_step > 0 && step > _cover_step * COVER_GAP_FACTOR;
        _cover_step = step;
        if (!gap) {
            _covered.back().second = t;
            return;
        }
    }
    _covered.emplace_back(t, t);
}

bool SampleWindow::covered(int64_t t) const {
    const auto it = std::upper_bound(_covered.begin(), _covered.end(), std::make_pair(t, kMax));
    return it != _covered.begin() && t <= (it - 1)->second;
}

void SampleWindow::behind(const Behind& b) {
    // A run: in order, each within the recording's spacing of the one
    // before.
    if (!_behind.empty()) {
        const int64_t last = _behind.back().time;
        const bool continues = b.time > last && (_cover_step == 0 || minus(b.time, last) <= _cover_step * COVER_GAP_FACTOR);
        if (!continues) {
            flush_behind();
        }
    }
    _behind.push_back(b);
    if (_behind.size() >= REPEAT_RUN) {
        _behind_run = true;
    }
    if (_behind_run) {
        // Read again: left out as no loss, the run's last one kept to
        // continue it.
        for (const Behind& r : _behind) {
            if (r.late_by >= 0) {
                _damaged.repeated++;
                _damaged.repeated_back_us = std::max(_damaged.repeated_back_us, r.late_by);
            }
        }
        const Behind last = _behind.back();
        _behind.clear();
        _behind.push_back(Behind{last.time, last.order, last.read_after, -1});
    }
}

void SampleWindow::flush_behind() {
    // A run too short to be a repeat: each is out of order, as read alone.
    for (const Behind& b : _behind) {
        if (b.late_by >= 0) {
            leave(b.time, b.order, b.read_after, SampleDamage::ORDER, b.late_by);
        }
    }
    _behind.clear();
    _behind_run = false;
}

void SampleWindow::insert(Entry&& e) {
    const int64_t t = e.sample.timestamp;
    if (!_have_span || t < _span_begin) {
        _span_begin = t;
        _have_span = true;
    }
    // Most samples come in order; one of an earlier time than the last
    // waits among the late ones.
    e.inserted = _inserted++;
    if (_incoming.empty() || _incoming.back().sample.timestamp <= t) {
        _incoming.push_back(std::move(e));
    } else {
        _late.emplace(std::make_pair(t, e.inserted), std::move(e));
    }
    note_held();
}

void SampleWindow::drop_ahead() {
    // Held together, they are samples out of order; one alone is a damaged
    // time.
    const bool run = _ahead.size() >= 2;
    for (const Entry& a : _ahead) {
        leave(a.sample.timestamp, a.order, a.read_after, run ? SampleDamage::ORDER : SampleDamage::TIME,
              run ? minus(a.sample.timestamp, _frontier) : 0);
    }
    _ahead.clear();
}

void SampleWindow::confirm_ahead() {
    int64_t latest = _frontier;
    for (const Entry& a : _ahead) {
        latest = std::max(latest, a.sample.timestamp);
    }
    std::deque<Entry> ahead = std::move(_ahead);
    _ahead.clear();
    _frontier = latest;
    _last_in_order = latest;
    for (Entry& a : ahead) {
        // Settled in order: a run longer than the window has some behind it.
        insert(std::move(a));
    }
}

void SampleWindow::leave(const Entry& e, SampleDamage why) {
    leave(e.sample.timestamp, e.order, e.read_after, why);
}

void SampleWindow::leave(int64_t time, uint64_t order, int64_t read_after, SampleDamage why, int64_t late_by) {
    const auto i = static_cast<size_t>(why);
    if (_damaged.count[i] == 0 || order < _damaged.first_order[i]) {
        _damaged.first_time[i] = time;
        _damaged.first_after[i] = read_after;
        _damaged.first_order[i] = order;
    }
    _damaged.count[i]++;
    if (why == SampleDamage::ORDER) {
        _damaged.latest_by_us = std::max(_damaged.latest_by_us, late_by);
    }
    auto it = _left.end();
    while (it != _left.begin() && (it - 1)->time > time) {
        --it;
    }
    _left.insert(it, Left{time, order});
    _left_orders.insert(order);
    note_held();
}

void SampleWindow::settle(bool all) {
    const int64_t limit = all ? kMax : minus(_frontier, ORDER_WINDOW_US);
    for (;;) {
        // The earlier of the two; of one time, the one inserted first.
        const bool in_order =
            !_incoming.empty() &&
            (_late.empty() ||
             std::make_pair(_incoming.front().sample.timestamp, _incoming.front().inserted) < _late.begin()->first);
        if (in_order ? _incoming.front().sample.timestamp > limit
                     : _late.empty() || _late.begin()->first.first > limit) {
            break;
        }
        Entry e;
        if (in_order) {
            e = std::move(_incoming.front());
            _incoming.pop_front();
        } else {
            e = std::move(_late.begin()->second);
            _late.erase(_late.begin());
        }
        e.ecef = mathlib::lla2ecef_wgs84(e.sample.lla);
        if (!_have_settled) {
            e.run_begin = true;
            e.apart = false;
        } else {
            bool time_only = false;
            e.run_begin = !within_reach(_last_settled.sample, _last_settled.ecef, e.sample, e.ecef, time_only);
            e.apart = e.run_begin && time_only;
        }
        e.kept = false;
        _last_settled = e;
        _have_settled = true;
        _judge.push_back(std::move(e));
    }
}

void SampleWindow::keep(uint64_t index, bool new_run, const PositionJump* jump) {
    Entry& e = judged(index);
    e.kept = true;
    if (new_run || _runs.empty()) {
        _runs.push_back(Run{index, 1, e.apart, jump != nullptr, jump != nullptr ? *jump : PositionJump{}});
    } else {
        _runs.back().size++;
    }
    _anchor = e;
    _have_anchor = true;
}

void SampleWindow::judge(bool at_end) {
    // Every sample up to this time is among the judged ones.
    const int64_t settled_to = at_end ? kMax : minus(_frontier, ORDER_WINDOW_US);
    const uint64_t end = _judge_base + _judge.size();
    while (_next < end) {
        const Entry& s = judged(_next);
        if (!_have_anchor) {
            keep(_next, true);
            ++_next;
            continue;
        }
        // Within reach of the one before it, which was kept.
        if (!s.run_begin) {
            keep(_next, false);
            ++_next;
            continue;
        }
        bool time_only = false;
        if (within_reach(_anchor.sample, _anchor.ecef, s.sample, s.ecef, time_only)) {
            keep(_next, false);
            ++_next;
            continue;
        }
        // Out of reach: a fix that went away and comes back within the
        // excursion, or a jump that stays. Told once the recording is past
        // the excursion.
        const int64_t horizon = plus(_anchor.sample.timestamp, MAX_EXCURSION_US);
        if (settled_to < horizon) {
            break;
        }
        uint64_t back = end;
        for (uint64_t k = _next + 1; k < end; ++k) {
            const Entry& c = judged(k);
            if (apart(_anchor.sample.timestamp, c.sample.timestamp) > static_cast<uint64_t>(MAX_EXCURSION_US)) {
                break;
            }
            bool unused = false;
            if (c.run_begin && within_reach(_anchor.sample, _anchor.ecef, c.sample, c.ecef, unused)) {
                back = k;
                break;
            }
        }
        if (back == end) {
            const PositionJump jump{_anchor.sample.timestamp, s.sample.timestamp, (s.ecef - _anchor.ecef).norm()};
            keep(_next, true, time_only ? nullptr : &jump);
            ++_next;
            continue;
        }
        bool run_apart = s.apart;
        for (uint64_t k = _next; k < back; ++k) {
            Entry& c = judged(k);
            if (c.run_begin) {
                run_apart = c.apart;
            }
            c.kept = false;
            c.why = run_apart ? SampleDamage::TIME : SampleDamage::POSITION;
        }
        keep(back, false);
        _next = back + 1;
    }
}

void SampleWindow::drop_run(size_t r, SampleDamage why) {
    const uint64_t from = _runs[r].begin;
    const uint64_t to = r + 1 < _runs.size() ? _runs[r + 1].begin : _next;
    for (uint64_t k = from; k < to; ++k) {
        Entry& c = judged(k);
        if (c.kept) {
            c.kept = false;
            c.why = why;
        }
    }
}

void SampleWindow::finalize(bool at_end) {
    // A short run at either end, out of reach of a longer one beside it: a
    // few damaged samples, not the flight.
    const auto short_beside = [](const Run& end_run, const Run& beside) {
        return end_run.size <= MAX_END_RUN && 2 * end_run.size < beside.size;
    };
    while (!_front_done && !_runs.empty()) {
        if (_runs.size() >= 2 && short_beside(_runs[0], _runs[1])) {
            drop_run(0, _runs[1].apart ? SampleDamage::TIME : SampleDamage::POSITION);
            _runs.erase(_runs.begin());
            continue;
        }
        // The first run stays once it is long, or once the run after it is
        // whole and not much longer.
        if (_runs[0].size > MAX_END_RUN || _runs.size() >= 3 || at_end) {
            _front_done = true;
        }
        break;
    }
    if (at_end) {
        while (_runs.size() >= 2 && short_beside(_runs.back(), _runs[_runs.size() - 2])) {
            drop_run(_runs.size() - 1, _runs.back().apart ? SampleDamage::TIME : SampleDamage::POSITION);
            _runs.pop_back();
        }
    }
    // The first judged sample whose judgement may still change: of a run
    // that pruning may drop, or not judged yet.
    uint64_t limit = _next;
    if (!at_end) {
        if (!_front_done) {
            if (!_runs.empty()) {
                limit = std::min(limit, _runs[0].begin);
            }
        } else {
            // Short runs at the recording's end, until they are long or the
            // recording has gone on past the excursion.
            const int64_t settled_to = minus(_frontier, ORDER_WINDOW_US);
            for (size_t r = _runs.size(); r > 0; --r) {
                const Run& run = _runs[r - 1];
                if (run.size > MAX_END_RUN ||
                    apart(judged(run.begin).sample.timestamp, std::max(settled_to, judged(run.begin).sample.timestamp)) >
                        static_cast<uint64_t>(MAX_EXCURSION_US)) {
                    break;
                }
                limit = std::min(limit, run.begin);
            }
        }
    }
    size_t run = 0;
    while (_judge_base < limit && !_judge.empty()) {
        Entry& e = _judge.front();
        if (e.kept) {
            while (run < _runs.size() && _runs[run].begin < _judge_base) {
                ++run;
            }
            if (run < _runs.size() && _runs[run].begin == _judge_base && _runs[run].jumped && _jumps) {
                _jumps(_runs[run].jump);
            }
            _kept.push_back(Kept{e.sample, e.order});
            _kept_total++;
        } else {
            leave(e, e.why);
        }
        _judge.pop_front();
        _judge_base++;
    }
    // The runs wholly final go, but the last two, which pruning compares.
    while (_runs.size() > 2 && _runs[1].begin <= limit && _front_done) {
        _runs.erase(_runs.begin());
    }
    for (Run& r : _runs) {
        if (r.begin < limit) {
            r.jumped = false;  // said
        }
    }
    if (_have_forget) {
        forget_before(_forget_before);
    }
    note_held();
}

void SampleWindow::forget_before(int64_t t) {
    _have_forget = true;
    _forget_before = t;
    while (_kept.size() >= 2 && _kept[1].sample.timestamp <= t) {
        _kept.pop_front();
        _kept_base++;
        _forgot = true;
    }
    // Left out before the first kept sample held: no point asks for them.
    const int64_t held = _kept.empty() ? t : std::min(t, _kept.front().sample.timestamp);
    while (_left.size() >= 2 && _left.front().time < held && _left[1].time < held) {
        _left_orders.erase(_left.front().order);
        _left.pop_front();
    }
}

void SampleWindow::reach(int64_t t) {
    while (!(!_kept.empty() && _kept.back().sample.timestamp > t) && !ended()) {
        if (!_source_ended) {
            read(kReadChunk);
        }
        if (_source_ended) {
            if (!_have_frontier) {
                take_start();
            }
            // Held ahead to the end: judged in time order with the rest.
            for (Entry& a : _ahead) {
                insert(std::move(a));
            }
            _ahead.clear();
            settle(true);
            judge(true);
            finalize(true);
            // Nothing is left to judge: the last samples are final.
            _runs.clear();
            return;
        }
        settle(false);
        judge(false);
        finalize(false);
    }
}

size_t SampleWindow::at_or_before(int64_t t) const {
    const auto it = std::upper_bound(_kept.begin(), _kept.end(), t,
                                     [](int64_t v, const Kept& k) { return v < k.sample.timestamp; });
    return it == _kept.begin() ? NONE : _kept_base + static_cast<size_t>(it - _kept.begin()) - 1;
}

bool SampleWindow::lost_to_damage(int64_t t, size_t i, int64_t max_gap_us) const {
    if (_left.empty()) {
        return false;
    }
    const bool has_lo = i != NONE;
    const size_t hi_index = has_lo ? i + 1 : first();
    const bool has_hi = hi_index < end();
    // Left out from between the two in the source's order.
    if (has_lo && has_hi) {
        const uint64_t a = std::min(_kept[i - _kept_base].order, _kept[hi_index - _kept_base].order);
        const uint64_t b = std::max(_kept[i - _kept_base].order, _kept[hi_index - _kept_base].order);
        const auto it = _left_orders.upper_bound(a);
        if (it != _left_orders.end() && *it < b) {
            return true;
        }
    }
    // Left out from between them in time, around t.
    const int64_t lo = has_lo ? time(i) : kMin;
    const int64_t hi = has_hi ? time(hi_index) : kMax;
    const auto after =
        std::upper_bound(_left.begin(), _left.end(), t, [](int64_t v, const Left& l) { return v < l.time; });
    const bool left_before = after != _left.begin() && (after - 1)->time > lo;
    const bool left_after = after != _left.end() && after->time < hi;
    if (!left_before && !left_after) {
        return false;
    }
    if ((!has_lo && !left_before) || (!has_hi && !left_after)) {
        return false;
    }
    const int64_t from = left_before ? (after - 1)->time : lo;
    const int64_t to = left_after ? after->time : hi;
    return apart(from, to) <= static_cast<uint64_t>(max_gap_us);
}

}  // namespace orvanta::cloud_tools
