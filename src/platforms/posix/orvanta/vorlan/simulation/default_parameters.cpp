/*
 * Overrides parameter defaults for the simulator, through typed parameter objects where the
 * quadcopter's sets reach them and as raw bytes for the one found by name.
 */
#include "orvanta/vorlan/simulation/default_parameters.h"

#include <cstring>

#include "orvanta/parameters/parameters.h"

namespace orvanta {

namespace {

constexpr int32_t VEHICLE_TYPE = 197;

// A new default for an int32 parameter known only by name.
void set_default_by_name(const char* name, int32_t value) {
    ParameterBase* parameter = parameter_list()->find(name);
    // The type and capacity checks make the raw copy below valid: four bytes are written into
    // storage that must hold an int32.
    if (parameter == nullptr || parameter->type != PARAM_TYPE_INT32 ||
        parameter->default_value.capacity < sizeof(value)) {
        return;
    }
    uint8_t bytes[sizeof(value)];
    memcpy(bytes, &value, sizeof(value));
    memcpy(parameter->default_value.data, bytes, sizeof(value));
    parameter->default_value.len = sizeof(value);
    if (!parameter->changed) {
        parameter->set_value(bytes, sizeof(value));
    }
}

}  // namespace

void set_default_parameters(Quadcopter& quadcopter) {
    // The links between the sets are followed without null checks, so the quadcopter must be fully
    // constructed.
    Multicopter::Parameters& multicopter = *quadcopter.quad_parameters.multicopter;
    Vehicle::Parameters& vehicle = *multicopter.vehicle;
    SimulatorGNSS::Params& gnss = *vehicle.gnss;

    set_default_by_name("SYS_VEHICLE_TYPE", VEHICLE_TYPE);
    multicopter.rot_dir.set_default(1);
    vehicle.init_lat.set_default(25.132540f);
    vehicle.init_lon.set_default(55.385139f);
    gnss.attmode.set_default(2);
    gnss.fix.set_default(6);
    gnss.corr.set_default(2);
    quadcopter.simulator.ground_alt.set_default(-10.0f);
}

}  // namespace orvanta
