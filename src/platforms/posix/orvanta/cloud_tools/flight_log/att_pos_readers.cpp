/*
 * Turns flight log records into attitude-position samples, one per call of next_point. Each pass
 * of its loop lets the log reader publish one record into a topic held by this object, takes the
 * raw bytes back through a subscription, checks their size and decodes them at fixed offsets. The
 * autopilot reader stamps a sample with its record time. The lidar reader subtracts an offset from
 * it, kept between calls and changed by sync records and the checker, so the order of records in
 * the log matters.
 */
#include "orvanta/cloud_tools/flight_log/att_pos_readers.h"

#include <spdlog/spdlog.h>

#include "orvanta/msgcodec/msgcodec.h"

namespace orvanta::lidar {
namespace {

using msgcodec::load;

// Degrees in a radian: dividing by it turns the logged 90 degrees into about 1.5708.
constexpr double kDegrees = 57.29577951308232;

// The newest message of the subscription's topic, if a new one came: its
// bytes in `out` (room for `capacity`) and its size.
bool take(RawSubscription& subscription, uint8_t* out, size_t capacity, size_t& size) {
    Slice<uint8_t> slice{out, 0, capacity};
    if (!subscription.update(slice)) {
        return false;
    }
    size = slice.len;
    return true;
}

}  // namespace

// Checks no length itself: callers must first make sure that the message is MESSAGE_SIZE bytes.
// The timestamp is left to them too, since it comes from the record and not the message.
void ULGAttPosReader::fill(AttitudePosition& sample, const uint8_t* m, const Offsets& at) {
    sample.vel = Eigen::Vector3f(load<float>(m + at.vel), load<float>(m + at.vel + 4), load<float>(m + at.vel + 8));
    // Eigen's constructor takes w first, so the first logged float is w.
    sample.att_q = Eigen::Quaternionf(load<float>(m + at.att_q), load<float>(m + at.att_q + 4),
                                      load<float>(m + at.att_q + 8), load<float>(m + at.att_q + 12));
    for (size_t i = 0; i < 4; ++i) {
        sample.var_att_q[i] = load<float>(m + at.var_att_q + 4 * i);
    }
    sample.lla = LatLonAlt{load<double>(m + at.lat) / kDegrees, load<double>(m + at.lon) / kDegrees,
                           load<float>(m + at.alt_el)};
    // The one horizontal variance is split evenly over two axes: 0.08 gives 0.04 for each.
    const float var_h = load<float>(m + at.var_h_pos);
    sample.var_pos = Eigen::Vector3f(var_h * 0.5f, var_h * 0.5f, load<float>(m + at.var_v_pos));
}

bool ULGAttPosReader::rewind() {
    if (_path.empty()) {
        return false;
    }
    _last_record_time = 0;
    restart();
    // Unlike open, reopen keeps how far the earlier read came, which is what silences repeated
    // warnings.
    return _log.reopen(_path.c_str()) == 0;
}

// Must happen before open, which matches the log's topic map records against the topics added so
// far.
ULGAttPosReaderAP::ULGAttPosReaderAP() { _log.add_topic(&_topic); }

bool ULGAttPosReaderAP::next_point(AttitudePosition& sample) {
    static constexpr Offsets kAt{0, 8, 16, 32, 60, 100, 116, 120};
    uint8_t message[MESSAGE_SIZE];
    for (;;) {
        if (_log.read(_last_record_time) != 0) {
            return false;
        }
        size_t size = 0;
        // The topic refuses a message longer than its size: then nothing new
        // is there to take.
        if (!take(_subscription, message, sizeof(message), size) || size != MESSAGE_SIZE) {
            if (!_log.read_before()) {
                spdlog::warn("Skipping an ATTITUDE_POSITION record at {}: not of {} bytes", _last_record_time,
                             MESSAGE_SIZE);
            }
            continue;
        }
        sample.timestamp = _last_record_time;
        fill(sample, message, kAt);
        return true;
    }
}

ULGAttPosReaderLidar::ULGAttPosReaderLidar() {
    _log.add_topic(&_topic);
    _log.add_topic(&_sync_topic);
}

// The unsynced sample count is kept, as a second read adds nothing to it. The checked offset needs
// no reset: it is not looked at until _have_checked is set again.
void ULGAttPosReaderLidar::restart() {
    _ap_time_offset = 0;
    _logged_offset = 0;
    _synced = false;
    _unsynced_looks = 0;
    _have_checked = false;
    _check_due = false;
}

bool ULGAttPosReaderLidar::next_point(AttitudePosition& sample) {
    static constexpr Offsets kAt{0, 8, 24, 28, 40, 80, 96, 100};
    uint8_t message[MESSAGE_SIZE];
    for (;;) {
        if (_log.read(_last_record_time) != 0) {
            return false;
        }
        uint8_t sync[SYNC_SIZE];
        size_t size = 0;
        if (take(_sync_subscription, sync, sizeof(sync), size)) {
            if (size < SYNC_SIZE) {
                if (!_log.read_before()) {
                    spdlog::warn("Skipping an AP_SYNC_STATUS record at {}: shorter than {} bytes", _last_record_time,
                                 SYNC_SIZE);
                }
                continue;
            }
            // Its valid flag is not examined: the offset applies as logged,
            // unless a check finds it off.
            _logged_offset = load<int64_t>(sync);
            _synced = true;
            // A repeat of the checked offset must not undo the checker's correction: with 5000
            // logged and 5200 found, another 5000 leaves 5200 in use, while 5100 replaces it and
            // is checked in turn. Without a checker each logged offset is taken.
            if (!_have_checked || _logged_offset != _checked_offset) {
                _check_due = static_cast<bool>(_checker);
                _ap_time_offset = _logged_offset;
            }
            continue;
        }
        const bool taken = take(_subscription, message, sizeof(message), size);
        if (taken && size == MESSAGE_SIZE && !_synced && _checker && _unsynced_looks < UNSYNCED_LOOKS) {
            // The sync status before it is lost: the other recording's twin
            // of the sample gives the offset, looked for through all of it.
            _unsynced_looks++;
            AttitudePosition shown;
            fill(shown, message, kAt);
            shown.timestamp = _last_record_time;
            const std::optional<int64_t> found = _checker(shown, _last_record_time, 0);
            if (found) {
                // The sample just shown is not lost: it goes on below and is returned under the
                // found offset.
                _synced = true;
                _ap_time_offset = *found;
            }
            if (_check_observer && !_log.read_before()) {
                _check_observer(OffsetCheck{_last_record_time, 0, found, true});
            }
        }
        if (!_synced) {
            if (taken && size == MESSAGE_SIZE && !_log.read_before()) {
                _unsynced_samples++;
            }
            continue;
        }
        if (!taken || size != MESSAGE_SIZE) {
            if (!_log.read_before()) {
                spdlog::warn("Skipping a record at {}: not a LIDAR_ATT_POS of {} bytes", _last_record_time,
                             MESSAGE_SIZE);
            }
            continue;
        }
        if (_check_due) {
            // The first sample under an offset not checked yet shows it.
            _check_due = false;
            // Marked as checked even if nothing is found, so the same logged offset does not cost
            // another search.
            _have_checked = true;
            _checked_offset = _logged_offset;
            AttitudePosition shown;
            fill(shown, message, kAt);
            int64_t at = 0;
            // On overflow the sample is shown with time 0 instead of a wrapped one, and the
            // checker can still replace the offset.
            shown.timestamp = __builtin_sub_overflow(_last_record_time, _logged_offset, &at) ? 0 : at;
            const std::optional<int64_t> found = _checker(shown, _last_record_time, _logged_offset);
            _ap_time_offset = found ? *found : _logged_offset;
            if (_check_observer && !_log.read_before()) {
                _check_observer(OffsetCheck{_last_record_time, _logged_offset, found});
            }
        }
        // A logged offset so large that the sample's time leaves the 64-bit
        // range cannot place the sample anywhere.
        int64_t timestamp = 0;
        // Record time 1000000 with offset 250000 gives 750000.
        if (__builtin_sub_overflow(_last_record_time, _ap_time_offset, &timestamp)) {
            if (!_log.read_before()) {
                spdlog::warn("Skipping a record at {}: its time less the offset {} is out of range",
                             _last_record_time, _ap_time_offset);
            }
            continue;
        }
        // The caller's sample is first written here, so skipped records leave it untouched.
        sample.timestamp = timestamp;
        fill(sample, message, kAt);
        return true;
    }
}

}  // namespace orvanta::lidar
