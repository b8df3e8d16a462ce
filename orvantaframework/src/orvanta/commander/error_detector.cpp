#include "orvanta/commander/error_detector.h"

namespace orvanta {

VorlanErrorDetector::VorlanErrorDetector(Topic<msgs::vorlan::powman_two_status, 1, 0>* topic)
    : _powman_two_status_sub(topic) {}

uint32_t VorlanErrorDetector::check_errors() {
    // A short message fails to read and leaves the kept copy as it was.
    msgs::vorlan::powman_two_status msg;
    if (_powman_two_status_sub.update(msg)) {
        _powman_two_status = msg;
    }
    return _powman_two_status.battery_locked == 0 ? BATTERY_NOT_LOCKED : 0;
}

}  // namespace orvanta
