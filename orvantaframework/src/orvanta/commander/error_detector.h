#pragma once

#include <cstdint>

#include "orvanta/topics/subscription.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"

namespace orvanta {

// A source of reasons not to arm: the commander ORs the bits of every
// registered detector into the status's error_flags once per cycle.
class ErrorDetector {
public:
    virtual ~ErrorDetector() = default;
    virtual uint32_t check_errors() = 0;
};

// The vehicle's power board: arming waits until it reports the battery
// locked in place.
class VorlanErrorDetector : public ErrorDetector {
public:
    static constexpr uint32_t BATTERY_NOT_LOCKED = 0x10000;

    explicit VorlanErrorDetector(Topic<msgs::vorlan::powman_two_status, 1, 0>* topic = topics::powman_two_status());

    // BATTERY_NOT_LOCKED until a POWMAN_TWO_STATUS with battery_locked set
    // has come, and again after one without.
    uint32_t check_errors() override;

private:
    Subscription<Topic<msgs::vorlan::powman_two_status, 1, 0>> _powman_two_status_sub;
    msgs::vorlan::powman_two_status _powman_two_status{};
};

}  // namespace orvanta
