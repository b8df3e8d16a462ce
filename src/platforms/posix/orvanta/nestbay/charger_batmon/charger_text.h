#pragma once

// The charger's records as text, for the station's logs and chargectl. Both
// writers work like snprintf and return the length the whole text needs.

#include <cstddef>

#include "orvanta/msgs/charger.h"
#include "orvanta/msgs/station_bus.h"

namespace orvanta {

// The battery's info, a line feed, then its status.
int format(const msgs::charger::battery_all_info& info, char* buffer, size_t size);
int format(const msgs::charger::charger_status& status, char* buffer, size_t size);

// "IDLE", "FULL", "STORAGE" or "UNKNOWN".
const char* charge_mode_string(msgs::charger::ChargeMode mode);
// "NONE", "CC", "CV" or "UNKNOWN".
const char* charge_phase_string(msgs::charger::ChargePhase phase);

}  // namespace orvanta
