/*
 * Models a rotor-driven vehicle: actuator outputs become rotor commands, and these become force,
 * torque, battery drain and rpm reports. update_parameters copies the parameters into the rotors
 * and drag vectors and has to run first, because a new rotor has no thrust and a zero axis. Each
 * update then advances the rotor lag, runs the base vehicle's step and only afterwards reads new
 * commands. get_force and get_torque work from the lagged commands, the attitude and the motion at
 * the time of the call.
 */
#include "orvanta/vorlan/simulation/multicopter.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

namespace orvanta {

namespace {

constexpr float RAD_PER_DEG = 1.0f / 57.29578f;
constexpr float PI = 3.14159265358979f;

// Written as a negated comparison so that NaN gives 0 as well, like zero and negative values.
// Large values saturate at 65535 instead of wrapping.
uint16_t to_u16(float value) {
    if (!(value > 0.0f)) {
        return 0;
    }
    return value >= 65535.0f ? uint16_t{65535} : static_cast<uint16_t>(static_cast<int32_t>(value));
}

Eigen::Vector3f signed_square(const Eigen::Vector3f& v, const Eigen::Vector3f& k) {
    return v.cwiseProduct(v.cwiseAbs()).cwiseProduct(k);
}

}  // namespace

// The battery charge starts at 0 and is filled by the first update that finds the vehicle
// disarmed.
Multicopter::Multicopter(Simulator& simulator_, size_t count, Declination declination)
    : Vehicle(simulator_, declination),
      rotor_count(count),
      multicopter_parameters{&vehicle_parameters},
      battery_topic(topics::battery_data()),
      rpm_topic(topics::rpm_report()) {
    for (size_t i = 0; i < count; ++i) {
        rotors.push_back(Rotor{});
    }
}

// Turning about the line from the centre to the rotor tilts the thrust sideways, along the circle,
// and the direction flips that tilt. At position (1, 0, 0) with 10 degrees and direction +1 the
// axis is about (0, -0.17, -0.98). The pitch offset is applied afterwards and tilts all rotors the
// same way.
Eigen::Vector3f Multicopter::get_rotor_axis(const Eigen::Vector3f& position_, int direction) const {
    const Eigen::Vector3f radial = Eigen::Vector3f(position_.x(), position_.y(), 0.0f).normalized();
    const Eigen::Quaternionf q_incl(
        Eigen::AngleAxisf(-multicopter_parameters.rot_incl.get() * RAD_PER_DEG * static_cast<float>(direction), radial));
    const Eigen::Quaternionf q_pitch(
        Eigen::AngleAxisf(multicopter_parameters.pitch_offs.get() * RAD_PER_DEG, Eigen::Vector3f::UnitY()));
    return (q_pitch * q_incl) * Eigen::Vector3f(0.0f, 0.0f, -1.0f);
}

void Multicopter::update_parameters() {
    Vehicle::update_parameters();
    const Parameters& p = multicopter_parameters;
    // The sign alternates from rotor to rotor so that reaction torques cancel at equal commands:
    // with rot_dir -1 and torque 1.1 they are -1.1, 1.1, -1.1, 1.1.
    float sign = p.rot_dir.get() > 0 ? 1.0f : -1.0f;
    const float tau = mathlib::FirstOrderFilter::time_constant_of(p.time.get());
    for (Rotor& rotor : rotors) {
        rotor.thrust = p.thrust.get();
        rotor.rpm = p.rpm.get();
        rotor.lag.time_constant = tau;
        rotor.torque = p.torque.get() * sign;
        sign = -sign;
    }
    drag_mov = Eigen::Vector3f(p.drag_mov_x.get(), p.drag_mov_y.get(), p.drag_mov_z.get());
    drag_rot = Eigen::Vector3f(p.drag_rot_x.get(), p.drag_rot_y.get(), p.drag_rot_z.get());
    battery.chemistry = 2;
    // Also sets how many cell voltages publish_battery fills in.
    battery.cells_number = 6;
    battery_topic->publish(battery);
}

void Multicopter::update(const int64_t& now_us) {
    update_rotor_lag();
    Vehicle::update(now_us);
    update_commands_and_battery();
    // The comparison is strict and the constants are one microsecond short, so a report is due
    // once a full 250 ms has passed, or 100 ms for the rpm.
    if (now_us - last_battery_time > BATTERY_PERIOD_US) {
        publish_battery(now_us);
    }
    if (now_us - last_rpm_time > RPM_PERIOD_US) {
        publish_rpm(now_us);
    }
}

// On the simulation's own clock: a skipped pause is no time for the rotors.
void Multicopter::update_rotor_lag() {
    const int64_t now = simulator.simulated_time_us();
    for (Rotor& rotor : rotors) {
        rotor.lag.update(rotor.command, now);
    }
}

// The commands read here take effect from the next step on.
void Multicopter::update_commands_and_battery() {
    const float capacity = multicopter_parameters.bat_cap.get();
    const bool armed = system_status_msg.armed != 0;
    // While disarmed the battery is refilled on every step, so each flight starts with a full one.
    if (!armed) {
        remaining = capacity;
    }
    current = 0.0f;
    for (size_t i = 0; i < rotors.size; ++i) {
        Rotor& rotor = rotors[i];
        // An output counts only if the message declares it and its array has room for it. Other
        // rotors are commanded to 0, and their thrust fades through the lag.
        if (armed && i < actuator_outputs_msg.outputs_num && i < std::size(actuator_outputs_msg.outputs)) {
            rotor.command = actuator_outputs_msg.outputs[i];
            // Current grows with the command to the power 1.5: with cur_k 15 and command 0.25 a
            // rotor draws 15 * 0.25 * 0.5 = 1.875 A.
            current += multicopter_parameters.cur_k.get() * rotor.command * std::sqrt(rotor.command);
        } else {
            rotor.command = 0.0f;
        }
    }
    // The step's own period: a skipped pause drains nothing.
    const int64_t dt = simulator.step_period_us();
    // Amperes over seconds become mAh: 7.5 A for one second takes about 2.08 mAh.
    remaining -= 1000.0f * current * (static_cast<float>(dt) * 1e-6f) / 3600.0f;
    // An empty battery stays empty rather than wrapping to a full-looking
    // capacity.
    remaining = std::clamp(remaining, 0.0f, std::max(capacity, 0.0f));
}

void Multicopter::publish_battery(const int64_t& now) {
    last_battery_time = now;
    const float capacity = multicopter_parameters.bat_cap.get();
    if (capacity > 0.0f) {
        battery.capacity_full = to_u16(capacity);
        battery.capacity_remaining = to_u16(remaining);
        battery.capacity_discharged = to_u16(capacity - remaining);
        // Truncated to whole percent, so 21999 of 22000 mAh already reads 99.
        battery.level = static_cast<uint8_t>(std::max(0, static_cast<int>(remaining / capacity * 100.0f)));
    } else {
        battery.capacity_full = 0;
        battery.capacity_remaining = 0;
        battery.capacity_discharged = 0;
        battery.level = 0;
    }
    // 4.2 V a cell when full, 3.5 V when empty.
    const float used = capacity > 0.0f ? (capacity - remaining) / capacity : 1.0f;
    const size_t cells = std::min<size_t>(battery.cells_number, std::size(battery.voltage));
    for (size_t i = 0; i < cells; ++i) {
        // In millivolts and equal for each cell; half used gives 4200 - 350 = 3850.
        battery.voltage[i] = static_cast<uint16_t>(static_cast<int>(4200.0f - used * 700.0f));
    }
    // In hundredths of an ampere: 7.5 A is sent as 750.
    battery.current = static_cast<int16_t>(static_cast<int>(current * 100.0f));
    battery.temperature = 2874;
    battery_topic->publish(battery, now);
}

void Multicopter::publish_rpm(const int64_t& now) {
    last_rpm_time = now;
    const size_t n = std::min<size_t>(rotors.size, std::size(rpm_report.rpm));
    for (size_t i = 0; i < n; ++i) {
        // Thrust is linear in the lagged command and goes with the square of rotor speed, hence
        // the root: a lagged 0.25 at 1000 rpm full speed reports 500.
        rpm_report.rpm[i] = std::sqrt(rotors[i].lag.value) * rotors[i].rpm;
    }
    rpm_topic->publish(rpm_report, now);
}

Eigen::Vector3f Multicopter::get_air_flow_force(const Eigen::Vector3f& v_air) const {
    return signed_square(v_air, drag_mov);
}

Eigen::Vector3f Multicopter::get_air_flow_torque(const Eigen::Vector3f& w) const { return signed_square(w, drag_rot); }

Eigen::Vector3f Multicopter::get_force() {
    Eigen::Vector3f body = Eigen::Vector3f::Zero();
    for (const Rotor& rotor : rotors) {
        body += rotor.axis * (rotor.thrust * rotor.lag.value);
    }
    // Wind minus velocity is the air's motion past the vehicle. It is turned into the body frame
    // because the drag factors belong to body axes, and the result is turned back with the thrust.
    // In still air, level and at 10 along x, a factor of 0.02 gives -2. The conjugate is the
    // inverse only for a unit quaternion.
    const Eigen::Vector3f v_air = attitude.conjugate() * (simulator.wind - velocity);
    return attitude * body + attitude * get_air_flow_force(v_air);
}

// The reaction torque follows the command at once; only the thrust lags.
Eigen::Vector3f Multicopter::get_torque() {
    Eigen::Vector3f torque = Eigen::Vector3f::Zero();
    for (const Rotor& rotor : rotors) {
        torque += rotor.position.cross(rotor.axis * (rotor.thrust * rotor.lag.value)) +
                  rotor.axis * (rotor.torque * rotor.command);
    }
    // The air turns against the body, so the negated rates make the drag oppose the rotation.
    // Unlike the force, the torque stays in the body frame.
    return torque + get_air_flow_torque(-rates);
}

Quadcopter::Quadcopter(Simulator& simulator_, Declination declination)
    : Multicopter(simulator_, 4, declination), quad_parameters{&multicopter_parameters} {}

void Quadcopter::update_parameters() {
    // Must come first: it sets the torque signs that choose each rotor's tilt direction below.
    Multicopter::update_parameters();
    const float r = 0.5f * quad_parameters.diam.get();
    for (size_t i = 0; i < rotors.size; ++i) {
        Rotor& rotor = rotors[i];
        // Steps back a quarter turn per rotor from 45 degrees, with x forward and y right. For a
        // diameter of 1.4, rotor 0 is at about (0.49, 0.49) and rotor 1 at (-0.49, 0.49).
        const float a = PI / 4 - static_cast<float>(i) * PI / 2;
        rotor.position = Eigen::Vector3f(r * std::sin(a), r * std::cos(a), 0.0f);
        rotor.axis = get_rotor_axis(rotor.position, rotor.torque > 0.0f ? 1 : -1);
        if (rotor.axis.squaredNorm() > 0.0f) {
            rotor.axis.normalize();
        }
    }
}

}  // namespace orvanta
