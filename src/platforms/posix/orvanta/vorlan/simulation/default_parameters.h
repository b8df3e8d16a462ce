#pragma once

#include "orvanta/vorlan/simulation/multicopter.h"

namespace orvanta {

// The vehicle simulator's own defaults, set before the parameters file is
// loaded (so the file still wins): each becomes its parameter's default and,
// unless the value was set from outside, its value. SYS_VEHICLE_TYPE is the
// commander's and is found by name (skipped when no commander registered it);
// the simulation's are reached through the quadcopter's chain of parameter
// sets.
void set_default_parameters(Quadcopter& quadcopter);

}  // namespace orvanta
