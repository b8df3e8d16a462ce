#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "orvanta/cloud_tools/flight_log/log_reader.h"
#include "orvanta/lidar/olidar/point_readers.h"
#include "orvanta/msgs/autopilot.h"
#include "orvanta/msgs/lidar.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/topics/topic.h"

namespace orvanta::lidar {

// Attitude-position samples replayed from a flight log: the log reader
// publishes each record into a topic of the reader's own, and the reader
// takes it back raw and reads the fields it needs at their offsets. A record
// of the wrong size is skipped with a warning; only the log's end or a read
// error ends the source.
class ULGAttPosReader : public AttPosPointReader {
public:
    ~ULGAttPosReader() override { _log.close(); }

    // 0 when the log opened (positioned at its first data record).
    int open(const char* path) {
        _last_record_time = 0;
        _path = path;
        return _log.open(path);
    }
    // 0 when the log can be read; only why it cannot is said.
    int check(const char* path) { return _log.check(path); }
    // Reads the log again from its start; what the first read said is not
    // said again.
    bool rewind() override;
    // Whether the log announces the topic of the samples.
    virtual bool topic_announced() const = 0;
    // The topic's name, for lines.
    virtual const char* topic_name() const = 0;
    const std::string& path() const { return _path; }
    // Logs appended after the first in the file, each read on.
    uint64_t appended_logs() const { return _log.appended_logs(); }

protected:
    // Back to the state of a log just opened.
    virtual void restart() {}

    ULGAttPosReader() : _log(false) {}

    // The sample of a logged attitude and position, its fields at these
    // offsets of the message.
    struct Offsets {
        size_t lat, lon, alt_el, vel, att_q, var_att_q, var_h_pos, var_v_pos;
    };
    static void fill(AttitudePosition& sample, const uint8_t* message, const Offsets& at);

    log::LogReader _log;
    int64_t _last_record_time = 0;
    std::string _path;
};

// The vehicle's estimate, topic "ATTITUDE_POSITION" of an autopilot log.
class ULGAttPosReaderAP : public ULGAttPosReader {
public:
    static constexpr size_t MESSAGE_SIZE = 166;

    ULGAttPosReaderAP();
    bool next_point(AttitudePosition& sample) override;
    bool topic_announced() const override { return _log.announced(&_topic); }
    const char* topic_name() const override { return "ATTITUDE_POSITION"; }

private:
    Topic<msgs::autopilot::attitude_position, 1, 0> _topic{"ATTITUDE_POSITION"};
    RawSubscription _subscription{&_topic};
};

// The lidar unit's own samples, topic "LIDAR_ATT_POS" of its log, moved to
// the autopilot's time by the offset of the last "AP_SYNC_STATUS" before
// them.
//
// Every point rests on that offset: where a checker is given, the first
// sample under each logged offset not checked yet is shown to it, and the
// offset it finds (the time of the same sample in another recording of the
// lidar's clock) is used instead of a logged one that differs from it by any
// amount: a damaged bit moves the points by as much as it is worth, a
// microsecond or an hour. Samples before any sync status (the first one lost
// to damage) take their offset from the checker too; without one, or where
// it finds none, they are passed over and counted.
class ULGAttPosReaderLidar : public ULGAttPosReader {
public:
    static constexpr size_t MESSAGE_SIZE = 139;
    static constexpr size_t SYNC_SIZE = 9;
    // How many samples before any sync status are shown to the checker, at
    // most: each look may go through the whole other recording.
    static constexpr int UNSYNCED_LOOKS = 8;

    // What a check of a logged offset found.
    struct OffsetCheck {
        int64_t record_time;         // of the sample checked
        int64_t logged;              // the sync status's offset (0 without one)
        std::optional<int64_t> found;  // what the other recording says, if it holds the sample
        bool unsynced = false;         // no sync status came before the sample
    };
    // Given the sample with the logged offset applied, its record time and
    // that offset: the offset the other recording gives, if it holds the
    // sample.
    using Checker = std::function<std::optional<int64_t>(const AttitudePosition&, int64_t, int64_t)>;
    using CheckObserver = std::function<void(const OffsetCheck&)>;

    ULGAttPosReaderLidar();
    bool next_point(AttitudePosition& sample) override;
    bool topic_announced() const override { return _log.announced(&_topic); }
    const char* topic_name() const override { return "LIDAR_ATT_POS"; }
    void set_checker(Checker checker, CheckObserver observer) {
        _checker = std::move(checker);
        _check_observer = std::move(observer);
    }
    // The offset of the last sync status read, as logged; whether any was.
    bool synced() const { return _synced; }
    int64_t logged_offset() const { return _logged_offset; }
    // The "LIDAR_ATT_POS" samples passed over because no offset was known
    // for them (no sync status before them, none found by the checker).
    uint64_t unsynced_samples() const { return _unsynced_samples; }

protected:
    void restart() override;

private:
    Topic<msgs::lidar::lidar_att_pos, 1, 0> _topic{"LIDAR_ATT_POS"};
    RawSubscription _subscription{&_topic};
    Topic<msgs::lidar::ap_sync_status, 1, 0> _sync_topic{"AP_SYNC_STATUS"};
    RawSubscription _sync_subscription{&_sync_topic};
    int64_t _ap_time_offset = 0;  // in use
    int64_t _logged_offset = 0;
    // Whether a logged offset is known, or one the checker found for samples
    // before any.
    bool _synced = false;
    int _unsynced_looks = 0;
    uint64_t _unsynced_samples = 0;
    bool _have_checked = false;
    int64_t _checked_offset = 0;  // the logged offset checked last
    bool _check_due = false;
    Checker _checker;
    CheckObserver _check_observer;
};

}  // namespace orvanta::lidar
