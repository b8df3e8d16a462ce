#pragma once

#include <cstddef>
#include <cstdint>

#include <Eigen/Core>

#include "orvanta/containers/array_list.h"
#include "orvanta/mathlib/first_order_filter.h"
#include "orvanta/msgs/autopilot.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/topics/topic.h"
#include "orvanta/vorlan/simulation/vehicle.h"

namespace orvanta {

// One rotor in the body frame. Its thrust follows the command through a
// first-order lag (`lag.value` is the lagged command); its reaction torque
// follows the command at once.
struct Rotor {
    Eigen::Vector3f position = Eigen::Vector3f::Zero();
    Eigen::Vector3f axis = Eigen::Vector3f::Zero();
    float thrust = 0.0f;
    float torque = 0.0f;
    float rpm = 1000.0f;
    float command = 0.0f;
    mathlib::FirstOrderFilter lag;
};

// A vehicle lifted by rotors: the flight stack's "ACTUATOR_OUTPUTS" become
// rotor commands while armed, with air drag and a battery that drains by the
// rotors' current ("BATTERY_DATA", "RPM_REPORT").
class Multicopter : public Vehicle {
public:
    static constexpr size_t MAX_ROTORS = 8;
    static constexpr int64_t BATTERY_PERIOD_US = 249999;
    static constexpr int64_t RPM_PERIOD_US = 99999;

    struct Parameters {
        Vehicle::Parameters* vehicle;
        Parameter<float> thrust{"SIM_MC_THRUST", 40.0f};
        Parameter<float> torque{"SIM_MC_TORQUE", 1.1f};
        Parameter<float> rpm{"SIM_MC_RPM", 1000.0f};
        Parameter<float> time{"SIM_MC_TIME", 0.35f};
        Parameter<float> pitch_offs{"SIM_MC_PITCH_OFFS", 0.0f};
        Parameter<float> rot_incl{"SIM_MC_ROT_INCL", 0.0f};
        Parameter<float> drag_mov_x{"SIM_DRAG_MOV_X", 0.02f};
        Parameter<float> drag_mov_y{"SIM_DRAG_MOV_Y", 0.02f};
        Parameter<float> drag_mov_z{"SIM_DRAG_MOV_Z", 0.05f};
        Parameter<float> drag_rot_x{"SIM_DRAG_ROT_X", 0.05f};
        Parameter<float> drag_rot_y{"SIM_DRAG_ROT_Y", 0.05f};
        Parameter<float> drag_rot_z{"SIM_DRAG_ROT_Z", 0.1f};
        Parameter<float> bat_cap{"SIM_BAT_CAP", 22000.0f};
        Parameter<float> cur_k{"SIM_CUR_K", 15.0f};
        Parameter<int32_t> rot_dir{"SIM_MC_ROT_DIR", -1};
    };

    Multicopter(Simulator& simulator, size_t rotor_count, Declination declination = nullptr);

    void update(const int64_t& now_us) override;
    Eigen::Vector3f get_force() override;
    Eigen::Vector3f get_torque() override;
    void update_parameters() override;

    // Drag of the air flowing past at `v_air` (body frame): v·|v|·k per axis.
    Eigen::Vector3f get_air_flow_force(const Eigen::Vector3f& v_air) const;
    // Drag against turning at `w`: w·|w|·k per axis.
    Eigen::Vector3f get_air_flow_torque(const Eigen::Vector3f& w) const;
    // The thrust axis of a rotor at `position` spinning in `direction` (+1 or
    // -1), before normalisation: straight up, tilted by the inclination and
    // pitch offset parameters.
    Eigen::Vector3f get_rotor_axis(const Eigen::Vector3f& position, int direction) const;

    size_t rotor_count;
    ArrayListAlloc<Rotor, MAX_ROTORS> rotors;
    Parameters multicopter_parameters;
    int64_t last_battery_time = 0;
    msgs::autopilot::battery_data battery{};
    Topic<msgs::autopilot::battery_data, 1, 0>* battery_topic;
    int64_t last_rpm_time = 0;
    msgs::autopilot::rpm_report rpm_report{};
    Topic<msgs::autopilot::rpm_report, 1, 0>* rpm_topic;
    Eigen::Vector3f drag_mov = Eigen::Vector3f::Zero();
    Eigen::Vector3f drag_rot = Eigen::Vector3f::Zero();
    float current = 0.0f;
    float remaining = 0.0f;

private:
    void update_rotor_lag();
    void update_commands_and_battery();
    void publish_battery(const int64_t& now);
    void publish_rpm(const int64_t& now);
};

// Four rotors on a circle: 0 front right, 1 rear right, 2 rear left, 3 front
// left, the order of the mixer's outputs.
class Quadcopter : public Multicopter {
public:
    struct Parameters {
        Multicopter::Parameters* multicopter;
        Parameter<float> diam{"SIM_QUAD_DIAM", 1.4f};
    };

    explicit Quadcopter(Simulator& simulator, Declination declination = nullptr);

    void update_parameters() override;

    Parameters quad_parameters;
};

}  // namespace orvanta
