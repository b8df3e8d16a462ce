/*
 * Follows a sensor calibration through three fields of the system status record: sensor type,
 * sensor id and step. Starting sets them, each update gathers the members' reports and passes the
 * result to conclude(), which raises the step or clears all three. A step of 0 means that nothing
 * runs, and updates then do nothing.
 */
#include "orvanta/sensor_calibration/sensor_calibration.h"

#include <mutex>

#include "orvanta/status_text/status_text.h"

namespace orvanta {

const char* SensorCalibration::get_sensor_type_str(uint8_t type) {
    switch (type) {
        case 1:
            return "gyro";
        case 2:
            return "accel";
        case 3:
            return "mag";
        default:
            return "<unknown sensor>";
    }
}

void SensorCalibration::start(msgs::autopilot::system_status& status, uint8_t type, int8_t id) {
    status_textf(SEVERITY_INFO, "%s calibration started", get_sensor_type_str(type));
    status.calibration_sensor_id = id;
    status.calibration_sensor_type = type;
    status.calibration_step = 1;
}

SensorCalibration::SensorCalibration()
    : _gyro(topics::gyro_report_group()), _accel(topics::accel_report_group()), _mag(topics::mag_report_group()) {}

SensorCalibration::Progress SensorCalibration::update(msgs::autopilot::system_status& status) {
    const Progress gyro = update(status, 1, _gyro);
    const Progress accel = update(status, 2, _accel);
    const Progress mag = update(status, 3, _mag);
    // Only the group of the type being calibrated acts, and a finished
    // calibration has no type left, so at most one of them found something.
    return gyro != PROGRESS_NONE ? gyro : accel != PROGRESS_NONE ? accel : mag;
}

// The bounds check and the read of the id share one lock, so the group cannot change between them.
// A false return is what ends the member loop in update().
bool SensorCalibration::member_id(TopicsGroupBase& group, size_t index, int32_t& id) {
    std::lock_guard<Mutex> lock(group.mutex);
    if (index >= group.topics.size) {
        return false;
    }
    id = group.topics[index]->get_id();
    return true;
}

SensorCalibration::Progress SensorCalibration::conclude(msgs::autopilot::system_status& status, bool calibrating,
                                                        int min_step) {
    // Taken before the type is cleared below; afterwards it would read "<unknown sensor>".
    const char* name = get_sensor_type_str(status.calibration_sensor_type);
    if (!calibrating) {
        status_textf(SEVERITY_INFO, "%s calibration finished", name);
        status.calibration_sensor_id = 0;
        status.calibration_sensor_type = 0;
        status.calibration_step = 0;
        return PROGRESS_FINISHED;
    }
    // The step only rises: from 1, a slowest member at 3 raises it to 3, and a later 2 leaves it
    // there. A min_step of 0, when no busy member has reached step 1, never passes this test.
    if (min_step > status.calibration_step) {
        status.calibration_step = static_cast<uint8_t>(min_step);
        status_textf(SEVERITY_INFO, "%s calibration step: %d", name, min_step);
        return PROGRESS_STEP_RAISED;
    }
    return PROGRESS_NONE;
}

}  // namespace orvanta
