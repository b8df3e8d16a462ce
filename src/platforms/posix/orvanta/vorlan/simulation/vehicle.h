#pragma once

#include <cstdint>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/mathlib/geodesy.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"
#include "orvanta/vorlan/simulation/simulator.h"
#include "orvanta/vorlan/simulation/simulator_sensors.h"

namespace orvanta {

// A rigid body over a spherical Earth (radius 6371 km) with ground contact
// and the six simulated sensors. Derived vehicles give the forces and
// torques. The vehicle enrols itself in its simulator.
//
// The state is public: the simulator's owner and tests set and read it.
class Vehicle : public Object {
public:
    // The magnetic declination in degrees (east positive) at a latitude and
    // longitude in degrees.
    using Declination = float (*)(float lat_deg, float lon_deg);

    static constexpr double EARTH_RADIUS = 6371000.0;
    // The largest deceleration the ground applies per axis, 16 g.
    static constexpr float MAX_GROUND_ACCEL = 156.9064f;

    // The first link of the chain of parameter sets that reaches every
    // simulation parameter from the most derived vehicle.
    struct Parameters {
        SimulatorGNSS::Params* gnss;
        Parameter<float> init_lat{"SIM_INIT_LAT", 0.0f};
        Parameter<float> init_lon{"SIM_INIT_LON", 0.0f};
        Parameter<float> mass{"SIM_MASS", 7.0f};
        Parameter<float> moment_x{"SIM_MOMENT_X", 0.4f};
        Parameter<float> moment_y{"SIM_MOMENT_Y", 0.5f};
        Parameter<float> moment_z{"SIM_MOMENT_Z", 0.6f};
    };

    // `declination` null: no declination (the field points to true north).
    explicit Vehicle(Simulator& simulator, Declination declination = nullptr);

    // The start position, and the magnetic field turned by the declination
    // there.
    void init() override;
    // One integration step (the first one only records its time), then the
    // sensors that are due.
    void update(const int64_t& now_us) override;
    // Total non-gravitational force in NED, N.
    virtual Eigen::Vector3f get_force() = 0;
    // Total torque in the body frame, N·m.
    virtual Eigen::Vector3f get_torque() = 0;
    virtual void update_parameters();

    const Eigen::Vector3f mag_field_base{0.2f, 0.0f, 0.4f};
    LatLonAlt position;
    Eigen::Vector3f velocity = Eigen::Vector3f::Zero();
    // Kinematic acceleration, gravity included.
    Eigen::Vector3f acceleration = Eigen::Vector3f::Zero();
    // Body to NED.
    Eigen::Quaternionf attitude = Eigen::Quaternionf::Identity();
    // Body frame, rad/s.
    Eigen::Vector3f rates = Eigen::Vector3f::Zero();
    Eigen::Vector3f mag_field = mag_field_base;
    Eigen::Matrix3f inertia = Eigen::Matrix3f::Identity();
    Eigen::Matrix3f inertia_inverse = Eigen::Matrix3f::Identity();
    float mass = 1.0f;
    int64_t start_time = 0;
    int64_t last_time = 0;
    bool parameters_pending = true;
    bool on_ground = false;

    msgs::autopilot::parameters_update parameters_update_msg{};
    msgs::autopilot::system_status system_status_msg{};
    msgs::autopilot::actuator_outputs actuator_outputs_msg{};

    SimulatorGyro gyro;
    SimulatorAccel accel;
    SimulatorMag mag;
    SimulatorBaro baro;
    SimulatorGNSS gnss;
    SimulatorRange range;

    Parameters vehicle_parameters;

protected:
    Declination _declination;
    Subscription<Topic<msgs::autopilot::parameters_update, 1, 0>> _parameters_update_sub;
    Subscription<Topic<msgs::autopilot::system_status, 1, 0>> _system_status_sub;
    Subscription<Topic<msgs::autopilot::actuator_outputs, 1, 0>> _actuator_outputs_sub;

private:
    void integrate(float dt);
    void step_sensors(const int64_t& now);
};

}  // namespace orvanta
