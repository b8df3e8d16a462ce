#include "orvanta/vorlan/simulation/vehicle.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvanta {

namespace {
constexpr double DEG_PER_RAD = 57.29577951308232;
}  // namespace

Vehicle::Vehicle(Simulator& simulator_, Declination declination)
    : Object(simulator_),
      position{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
               std::numeric_limits<float>::quiet_NaN()},
      gyro(*this),
      accel(*this),
      mag(*this),
      baro(*this),
      gnss(*this),
      range(*this),
      vehicle_parameters{&gnss.params},
      _declination(declination),
      _parameters_update_sub(topics::parameters_update()),
      _system_status_sub(topics::system_status()),
      _actuator_outputs_sub(topics::actuator_outputs()) {
    simulator_.add_object(*this);
}

void Vehicle::init() {
    const float lat_deg = vehicle_parameters.init_lat.get();
    const float lon_deg = vehicle_parameters.init_lon.get();
    position.lat = lat_deg / DEG_PER_RAD;
    position.lon = lon_deg / DEG_PER_RAD;
    position.alt = simulator.ground_alt.get();
    const float decl = (_declination != nullptr ? _declination(lat_deg, lon_deg) : 0.0f) / 57.29578f;
    const float c = std::cos(decl);
    const float s = std::sin(decl);
    mag_field = Eigen::Vector3f(mag_field_base.x() * c - mag_field_base.y() * s,
                                mag_field_base.x() * s + mag_field_base.y() * c, mag_field_base.z());
}

void Vehicle::update_parameters() {
    mass = vehicle_parameters.mass.get();
    inertia = Eigen::Vector3f(vehicle_parameters.moment_x.get(), vehicle_parameters.moment_y.get(),
                              vehicle_parameters.moment_z.get())
                  .asDiagonal();
    inertia_inverse = inertia.inverse();
}

void Vehicle::update(const int64_t& now_us) {
    msgs::autopilot::parameters_update update_msg;
    if (_parameters_update_sub.update(update_msg)) {
        parameters_update_msg = update_msg;
        parameters_pending = false;
        update_parameters();
    } else if (parameters_pending) {
        parameters_pending = false;
        update_parameters();
    }
    if (start_time == 0) {
        start_time = now_us;
    }
    // The steps a late wake-up makes up without the flight stack's answers
    // fly on the commands the vehicle had: what the flight stack published
    // meanwhile (outputs stopped by the actuator's time-out, say) is no
    // command of that time. The newest step takes it. In lockstep every
    // step takes the answer to the step before.
    if (!simulator.making_up()) {
        // Short messages are refused by the reads and the previous copies
        // stay.
        msgs::autopilot::system_status status;
        if (_system_status_sub.update(status)) {
            system_status_msg = status;
        }
        msgs::autopilot::actuator_outputs outputs;
        if (_actuator_outputs_sub.update(outputs)) {
            actuator_outputs_msg = outputs;
        }
    }
    if (last_time <= 0) {
        last_time = now_us;
        return;
    }
    const float dt = std::max(0.001f, static_cast<float>(simulator.step_period_us()) * 1e-6f);
    integrate(dt);
    step_sensors(now_us);
    last_time = now_us;
}

void Vehicle::integrate(float dt) {
    // Position moves with the previous step's velocity.
    const double dlat = dt * static_cast<double>(velocity.x()) / EARTH_RADIUS;
    const double dlon = static_cast<double>(velocity.y()) * dt / (std::cos(position.lat + dlat) * EARTH_RADIUS);
    position.alt -= velocity.z() * dt;
    position.lat += dlat;
    position.lon += dlon;

    acceleration = get_force() / mass + simulator.gravity;

    const float ground = simulator.ground_alt.get();
    on_ground = ground >= position.alt && velocity.z() + acceleration.z() * dt >= 0.0f;
    if (on_ground) {
        acceleration = (-velocity / dt).cwiseMax(-MAX_GROUND_ACCEL).cwiseMin(MAX_GROUND_ACCEL);
        position.alt = ground;
    }
    velocity += acceleration * dt;

    const Eigen::Quaternionf delta(1.0f, rates.x() * dt / 2, rates.y() * dt / 2, rates.z() * dt / 2);
    attitude = attitude * delta;
    if (attitude.squaredNorm() > 0.0f) {
        attitude.normalize();
    }

    const Eigen::Vector3f momentum = inertia * rates;
    const Eigen::Vector3f torque = get_torque();
    rates += inertia_inverse * (torque - rates.cross(momentum)) * dt;

    if (on_ground) {
        // The ground levels the vehicle and damps its rotation. Only the
        // tilt is levelled, about a body axis: the axis of the whole attitude
        // carries the heading too, and turned that far (facing south, say) it
        // pushed the rates sideways to the tilt, so a vehicle at rest rocked
        // ever harder.
        const Eigen::Vector3f down = attitude.conjugate() * Eigen::Vector3f::UnitZ();
        const Eigen::AngleAxisf tilt(Eigen::Quaternionf::FromTwoVectors(down, Eigen::Vector3f::UnitZ()));
        rates.x() -= tilt.axis().x() * tilt.angle() + 0.1f * rates.x();
        rates.y() -= tilt.axis().y() * tilt.angle() + 0.1f * rates.y();
        rates.z() -= 0.1f * rates.z();
    }
}

void Vehicle::step_sensors(const int64_t& now) {
    accel.step(now);
    mag.step(now);
    baro.step(now);
    gyro.step(now);
    if (start_time + SimulatorGNSS::START_DELAY_US < now) {
        gnss.step(now);
    }
    range.step(now);
}

}  // namespace orvanta
