#pragma once

#include <cstddef>
#include <cstdint>

#include "orvanta/msgs/autopilot.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"

namespace orvanta {

// The commander's supervision of a sensor calibration: the sensors calibrate
// themselves and report their progress in the calibration report at the end
// of each report message; the commander starts the calibration, follows the
// reports of the sensors taking part and ends it when none is still busy.
// The progress lives in the commander's system status record.
class SensorCalibration {
public:
    // What an update found; the commander publishes its status at once on
    // STEP_RAISED (then plays the calibration event) and on FINISHED (then
    // saves the parameters).
    enum Progress {
        PROGRESS_NONE,
        PROGRESS_STEP_RAISED,
        PROGRESS_FINISHED,
    };

    // "gyro", "accel", "mag", or "<unknown sensor>".
    static const char* get_sensor_type_str(uint8_t type);

    // Starts a calibration of `type` (1 gyro, 2 accel, 3 mag) on the sensor
    // instance whose topic id is `id`, or on every instance for a negative
    // id; a running one is replaced. The caller flags the status change and
    // plays the calibration event.
    static void start(msgs::autopilot::system_status& status, uint8_t type, int8_t id);

    // One supervision pass over the report group of `type`; it acts only when
    // `type` is the type being calibrated. Every member is read afresh: the
    // reader's read positions are reset first, so this reader must serve
    // nothing else.
    template <typename T, size_t N, size_t M>
    static Progress update(msgs::autopilot::system_status& status, uint8_t type,
                           Subscription<TopicsGroup<T, N, M>>& reports);

    SensorCalibration();

    // The commander's cycle step while a calibration runs: gyro, accel and
    // mag, in that order.
    Progress update(msgs::autopilot::system_status& status);

private:
    // The topic id of member `index`, or false when there is no such member.
    static bool member_id(TopicsGroupBase& group, size_t index, int32_t& id);
    // Ends or advances the calibration from what the members reported.
    static Progress conclude(msgs::autopilot::system_status& status, bool calibrating, int min_step);

    Subscription<TopicsGroup<msgs::autopilot::gyro_report, 1, 0>> _gyro;
    Subscription<TopicsGroup<msgs::autopilot::accel_report, 1, 0>> _accel;
    Subscription<TopicsGroup<msgs::autopilot::mag_report, 1, 0>> _mag;
};

template <typename T, size_t N, size_t M>
SensorCalibration::Progress SensorCalibration::update(msgs::autopilot::system_status& status, uint8_t type,
                                                      Subscription<TopicsGroup<T, N, M>>& reports) {
    if (status.calibration_step == 0 || status.calibration_sensor_type != type) {
        return PROGRESS_NONE;
    }
    reports.reset();
    bool calibrating = false;
    int min_step = 0;
    int32_t id = 0;
    for (size_t i = 0; member_id(*reports.get_group(), i, id); ++i) {
        if (status.calibration_sensor_id >= 0 && id != status.calibration_sensor_id) {
            continue;
        }
        // A short report does not deserialise and so is skipped.
        T report;
        if (!reports.update_member(i, report)) {
            continue;
        }
        const int step = report.calibration_report.calibration_step;
        if (step >= 0) {
            calibrating = true;
        }
        if (step >= 1 && (min_step == 0 || step < min_step)) {
            min_step = step;
        }
    }
    return conclude(status, calibrating, min_step);
}

}  // namespace orvanta
