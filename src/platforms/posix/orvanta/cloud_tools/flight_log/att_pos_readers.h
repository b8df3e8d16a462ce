#pragma once

#include <cstdint>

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
        return _log.open(path);
    }

protected:
    ULGAttPosReader() : _log(false) {}

    // The sample of a logged attitude and position, its fields at these
    // offsets of the message.
    struct Offsets {
        size_t lat, lon, alt_el, vel, att_q, var_att_q, var_h_pos, var_v_pos;
    };
    static void fill(AttitudePosition& sample, const uint8_t* message, const Offsets& at);

    log::LogReader _log;
    int64_t _last_record_time = 0;
};

// The vehicle's estimate, topic "ATTITUDE_POSITION" of an autopilot log.
class ULGAttPosReaderAP : public ULGAttPosReader {
public:
    static constexpr size_t MESSAGE_SIZE = 166;

    ULGAttPosReaderAP();
    bool next_point(AttitudePosition& sample) override;

private:
    Topic<msgs::autopilot::attitude_position, 1, 0> _topic{"ATTITUDE_POSITION"};
    RawSubscription _subscription{&_topic};
};

// The lidar unit's own samples, topic "LIDAR_ATT_POS" of its log, moved to
// the autopilot's time by the offset of the last "AP_SYNC_STATUS" before
// them. Samples before the first sync status are passed over.
class ULGAttPosReaderLidar : public ULGAttPosReader {
public:
    static constexpr size_t MESSAGE_SIZE = 139;
    static constexpr size_t SYNC_SIZE = 9;

    ULGAttPosReaderLidar();
    bool next_point(AttitudePosition& sample) override;

private:
    Topic<msgs::lidar::lidar_att_pos, 1, 0> _topic{"LIDAR_ATT_POS"};
    RawSubscription _subscription{&_topic};
    Topic<msgs::lidar::ap_sync_status, 1, 0> _sync_topic{"AP_SYNC_STATUS"};
    RawSubscription _sync_subscription{&_sync_topic};
    int64_t _ap_time_offset = 0;
    bool _synced = false;
};

}  // namespace orvanta::lidar
