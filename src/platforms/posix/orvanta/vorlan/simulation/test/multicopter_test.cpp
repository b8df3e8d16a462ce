// The quadcopter's physics: ground contact, rotors, torques, integration,
// battery and parameters.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/vorlan/simulation/default_parameters.h"
#include "simulation_fixture.h"

namespace orvanta::test {
namespace {

constexpr float G = 9.80665f;

TEST_F(SimulationTest, AtRestOnTheGroundItStaysThere) {
    simulator.ground_alt.set(-10.0f);
    start();
    steps(500);
    EXPECT_EQ(quad.position.alt, -10.0f);
    EXPECT_EQ(quad.velocity, Eigen::Vector3f::Zero());
    EXPECT_TRUE(quad.on_ground);
}

// The ground stops a falling vehicle within one step when that needs at most
// 16 g on each axis; a faster one is held at the ground and loses 16 g's
// worth of speed per step.
TEST_F(SimulationTest, GroundStopsAFallWithinSixteenG) {
    const struct {
        float speed;
        std::vector<float> after;  // vertical speed after each step
    } kCases[] = {
        {0.5f, {0, 0}},
        {0.627f, {0, 0}},
        {2.0f, {2.0f - 0.6276256f, 2.0f - 2 * 0.6276256f, 2.0f - 3 * 0.6276256f, 0}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.speed);
        start();
        quad.position.alt = simulator.ground_alt.get();
        quad.velocity = Eigen::Vector3f(0, 0, c.speed);
        for (float want : c.after) {
            step();
            EXPECT_NEAR(quad.velocity.z(), want, 1e-5f);
            EXPECT_EQ(quad.position.alt, simulator.ground_alt.get());
        }
    }
}

// Rotor 0 front right, then rear right, rear left, front left; thrust
// straight up; reaction torques alternate, starting by the spin direction.
TEST_F(SimulationTest, RotorLayoutAndSpinDirections) {
    const float r = 0.7f * std::sqrt(0.5f);
    const Eigen::Vector3f kPositions[] = {{r, r, 0}, {-r, r, 0}, {-r, -r, 0}, {r, -r, 0}};
    const struct {
        int32_t dir;
        float torques[4];
    } kCases[] = {
        {1, {1.1f, -1.1f, 1.1f, -1.1f}},
        {-1, {-1.1f, 1.1f, -1.1f, 1.1f}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.dir);
        quad.multicopter_parameters.rot_dir.set(c.dir);
        quad.update_parameters();
        ASSERT_EQ(quad.rotors.size, 4u);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_TRUE(quad.rotors[i].position.isApprox(kPositions[i], 1e-6f)) << i;
            EXPECT_TRUE(quad.rotors[i].axis.isApprox(Eigen::Vector3f(0, 0, -1), 1e-6f)) << i;
            EXPECT_FLOAT_EQ(quad.rotors[i].torque, c.torques[i]) << i;
            EXPECT_FLOAT_EQ(quad.rotors[i].thrust, 40.0f);
            EXPECT_NEAR(quad.rotors[i].lag.time_constant, 0.35f / (2 * 3.14159265f), 1e-6f);
        }
    }
}

TEST_F(SimulationTest, RotorAxesTiltWithTheirParameters) {
    quad.multicopter_parameters.pitch_offs.set(90.0f);
    EXPECT_TRUE(quad.get_rotor_axis({1, 0, 0}, 1).isApprox(Eigen::Vector3f(-1, 0, 0), 1e-5f));
    quad.multicopter_parameters.pitch_offs.set(0.0f);
    quad.multicopter_parameters.rot_incl.set(90.0f);
    // Tilted about the radial direction, one way or the other by spin.
    EXPECT_TRUE(quad.get_rotor_axis({0, 1, 0}, 1).isApprox(Eigen::Vector3f(1, 0, 0), 1e-5f));
    EXPECT_TRUE(quad.get_rotor_axis({0, 1, 0}, -1).isApprox(Eigen::Vector3f(-1, 0, 0), 1e-5f));
}

// Half command on every rotor lifts 80 N against 68.6 N once the lag has
// settled: 1.622 m/s² upward, less a little drag.
TEST_F(SimulationTest, HalfCommandClimbs) {
    start();
    fly({0.5f, 0.5f, 0.5f, 0.5f});
    steps(150);
    EXPECT_FALSE(quad.on_ground);
    EXPECT_NEAR(quad.acceleration.z(), -(80.0f / 7.0f - G), 0.02f);
    // Drag takes a little of it.
    EXPECT_GT(quad.acceleration.z(), -(80.0f / 7.0f - G));
    EXPECT_NEAR(quad.rotors[0].lag.value, 0.5f, 1e-4f);
}

// Hovering with the rotors' lag settled holds the height to millimetres; the
// same command started from stopped rotors sinks about a metre while they
// spin up.
TEST_F(SimulationTest, HoverHoldsHeightOnceTheLagHasSettled) {
    const struct {
        const char* what;
        bool settled;
        float min_sink, max_sink;
    } kCases[] = {
        {"settled", true, -0.005f, 0.005f},
        {"from stopped rotors", false, 0.8f, 1.3f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        start();
        fly({0.429f, 0.429f, 0.429f, 0.429f});
        place_in_air(50);
        for (Rotor& rotor : quad.rotors) {
            rotor.lag.value = c.settled ? 0.429f : 0.0f;
        }
        const float before = quad.position.alt;
        steps(500);
        const float sink = before - quad.position.alt;
        EXPECT_GT(sink, c.min_sink);
        EXPECT_LT(sink, c.max_sink);
    }
}

TEST_F(SimulationTest, DisarmedIgnoresCommands) {
    start();
    arm(false);
    command({1, 1, 1, 1});
    steps(100);
    EXPECT_TRUE(quad.on_ground);
    for (const Rotor& rotor : quad.rotors) {
        EXPECT_EQ(rotor.command, 0.0f);
        EXPECT_EQ(rotor.lag.value, 0.0f);
    }
}

// The reaction torque follows the command at once: the step after the
// commands were read already turns the vehicle about z, before the thrust
// has followed the lag.
TEST_F(SimulationTest, YawTorqueFollowsTheCommandAtOnce) {
    quad.multicopter_parameters.rot_dir.set(1);
    start();
    fly({0.6f, 0.4f, 0.6f, 0.4f});
    place_in_air(50);
    step();
    EXPECT_NEAR(quad.rotors[0].lag.value, 0.6f * 0.004f / 0.0557042f, 1e-4f);
    EXPECT_NEAR(quad.rates.z() / 0.004f, -0.44f / 0.6f, 1e-3f);
    EXPECT_NEAR(quad.get_torque().z(), -0.44f, 1e-4f);
    EXPECT_NEAR(quad.rates.x(), 0.0f, 1e-6f);
    EXPECT_NEAR(quad.rates.y(), 0.0f, 1e-6f);
}

// The position moves by the velocity of the step before.
TEST_F(SimulationTest, PositionUsesThePreviousVelocity) {
    const struct {
        const char* what;
        Eigen::Vector3f velocity;
        int64_t dt;
        double dlat, dlon;
        float dalt;
    } kCases[] = {
        {"north for 1 s", {10, 0, 0}, 1000000, 10.0 / 6371000, 0, 0},
        {"east for 0.5 s", {0, 4, 0}, 500000, 0, 2.0 / 6371000, 0},
        {"up for 0.1 s", {0, 0, -3}, 100000, 0, 0, 0.3f},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        start();
        place_in_air(100);
        quad.position.lat = 0;
        quad.position.lon = 0;
        quad.velocity = c.velocity;
        const float alt = quad.position.alt;
        step(c.dt);
        EXPECT_NEAR(quad.position.lat, c.dlat, 1e-12);
        EXPECT_NEAR(quad.position.lon, c.dlon, 1e-12);
        EXPECT_NEAR(quad.position.alt - alt, c.dalt, 1e-4f);
    }
}

// A step shorter than 1 ms integrates over 1 ms.
TEST_F(SimulationTest, ShortStepsIntegrateOverOneMillisecond) {
    start();
    place_in_air(100);
    quad.velocity = Eigen::Vector3f(0, 0, -10);
    const float alt = quad.position.alt;
    step(100);
    EXPECT_NEAR(quad.position.alt - alt, 0.01f, 1e-5f);
}

TEST_F(SimulationTest, DisarmedBatteryIsFullAndRotorsStill) {
    Subscription<Topic<msgs::autopilot::battery_data, 1, 0>> battery(topics::battery_data());
    Subscription<Topic<msgs::autopilot::rpm_report, 1, 0>> rpm(topics::rpm_report());
    start();
    steps(100);
    msgs::autopilot::battery_data b;
    ASSERT_TRUE(battery.update(b));
    EXPECT_EQ(b.capacity_full, 22000);
    EXPECT_EQ(b.capacity_remaining, 22000);
    EXPECT_EQ(b.capacity_discharged, 0);
    EXPECT_EQ(b.level, 100);
    EXPECT_EQ(b.cells_number, 6);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(b.voltage[i], i < 6 ? 4200 : 0) << i;
    }
    EXPECT_EQ(b.current, 0);
    EXPECT_EQ(b.temperature, 2874);
    EXPECT_EQ(b.chemistry, 2);
    EXPECT_EQ(battery.get_timestamp(), quad.last_battery_time);
    msgs::autopilot::rpm_report r;
    ASSERT_TRUE(rpm.update(r));
    for (float v : r.rpm) {
        EXPECT_EQ(v, 0.0f);
    }
}

// Full command draws 15 A a rotor: 60 A take 1000·60·dt/3600 mAh a step.
TEST_F(SimulationTest, BatteryDrainsByTheRotorsCurrent) {
    start();
    fly({1, 1, 1, 1});
    const float before = quad.remaining;
    step();
    EXPECT_NEAR(before - quad.remaining, 1000.0f * 4 * 15 * 0.004f / 3600, 1e-3f);
    EXPECT_FLOAT_EQ(quad.current, 60.0f);
    steps(100);
    msgs::autopilot::battery_data b;
    Subscription<Topic<msgs::autopilot::battery_data, 1, 0>> battery(topics::battery_data());
    ASSERT_TRUE(battery.update(b));
    EXPECT_EQ(b.current, 6000);
    EXPECT_LT(b.capacity_remaining, 22000);
    EXPECT_NEAR(b.capacity_discharged, 22000 - b.capacity_remaining, 1);
}

// Cells read 4.2 V full and 3.5 V empty, in proportion between; an emptied
// battery stays at 0 and never wraps; a capacity of 0 reads empty.
TEST_F(SimulationTest, BatteryReadingsFromFullToEmpty) {
    const struct {
        float capacity;
        float remaining;  // set before the publication
        uint16_t want_remaining;
        uint8_t want_level;
        uint16_t want_cell;
    } kCases[] = {
        {22000, 22000, 22000, 100, 4200},
        {22000, 11000, 11000, 50, 3850},
        {22000, -5, 0, 0, 3500},
        {0, 100, 0, 0, 3500},
    };
    start();
    fly({1, 1, 1, 1});
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.capacity);
        SCOPED_TRACE(c.remaining);
        quad.multicopter_parameters.bat_cap.set(c.capacity);
        quad.remaining = c.remaining;
        step(300000);
        Subscription<Topic<msgs::autopilot::battery_data, 1, 0>> battery(topics::battery_data());
        msgs::autopilot::battery_data b;
        ASSERT_TRUE(battery.update(b));
        // One step of drain lies between setting and publishing.
        EXPECT_NEAR(b.capacity_remaining, c.want_remaining, 6);
        EXPECT_NEAR(b.level, c.want_level, 1);
        EXPECT_NEAR(b.voltage[0], c.want_cell, 2);
        EXPECT_GE(quad.remaining, 0.0f);
    }
}

// Every SIM_ parameter of the vehicle is registered with its default and
// reached through the chain of parameter sets from the quadcopter.
TEST_F(SimulationTest, ParametersAreReachedThroughTheChain) {
    Quadcopter::Parameters& q = quad.quad_parameters;
    Multicopter::Parameters& m = *q.multicopter;
    Vehicle::Parameters& v = *m.vehicle;
    SimulatorGNSS::Params& g = *v.gnss;
    const struct {
        ParameterBase* chained;
        const char* name;
        double value;
    } kParameters[] = {
        {&simulator.geo_und, "SIM_GEO_UND", 0},     {&simulator.ground_alt, "SIM_GROUND_ALT", 0},
        {&simulator.wind_speed, "SIM_WIND_SPEED", 0}, {&simulator.wind_gust, "SIM_WIND_GUST", 0},
        {&simulator.wind_t, "SIM_WIND_T", 1},       {&simulator.wind_dir, "SIM_WIND_DIR", 0},
        {&g.fix, "SIM_GNSS_FIX", 3},                {&g.corr, "SIM_GNSS_CORR", 0},
        {&g.attmode, "SIM_GNSS_ATTMODE", 0},        {&v.init_lat, "SIM_INIT_LAT", 0},
        {&v.init_lon, "SIM_INIT_LON", 0},           {&v.mass, "SIM_MASS", 7},
        {&v.moment_x, "SIM_MOMENT_X", 0.4},         {&v.moment_y, "SIM_MOMENT_Y", 0.5},
        {&v.moment_z, "SIM_MOMENT_Z", 0.6},         {&m.thrust, "SIM_MC_THRUST", 40},
        {&m.torque, "SIM_MC_TORQUE", 1.1},          {&m.rpm, "SIM_MC_RPM", 1000},
        {&m.time, "SIM_MC_TIME", 0.35},             {&m.pitch_offs, "SIM_MC_PITCH_OFFS", 0},
        {&m.rot_incl, "SIM_MC_ROT_INCL", 0},        {&m.drag_mov_x, "SIM_DRAG_MOV_X", 0.02},
        {&m.drag_mov_y, "SIM_DRAG_MOV_Y", 0.02},    {&m.drag_mov_z, "SIM_DRAG_MOV_Z", 0.05},
        {&m.drag_rot_x, "SIM_DRAG_ROT_X", 0.05},    {&m.drag_rot_y, "SIM_DRAG_ROT_Y", 0.05},
        {&m.drag_rot_z, "SIM_DRAG_ROT_Z", 0.1},     {&m.bat_cap, "SIM_BAT_CAP", 22000},
        {&m.cur_k, "SIM_CUR_K", 15},                {&m.rot_dir, "SIM_MC_ROT_DIR", -1},
        {&q.diam, "SIM_QUAD_DIAM", 1.4},
    };
    ParameterList& list = *parameter_list();
    ASSERT_EQ(list.size(), std::size(kParameters));
    for (size_t i = 0; i < std::size(kParameters); ++i) {
        const auto& p = kParameters[i];
        SCOPED_TRACE(p.name);
        EXPECT_EQ(list[i], p.chained) << "registration order";
        EXPECT_EQ(list.find(p.name), p.chained);
        double value = 0;
        if (p.chained->type == PARAM_TYPE_INT32) {
            value = static_cast<Parameter<int32_t>*>(p.chained)->get();
        } else {
            value = static_cast<Parameter<float>*>(p.chained)->get();
        }
        EXPECT_NEAR(value, p.value, 1e-6);
    }
}

// The simulator's defaults replace the built-in ones unless a value was set
// from outside; SYS_VEHICLE_TYPE is found by name.
TEST_F(SimulationTest, SimulatorDefaults) {
    Parameter<int32_t> vehicle_type("SYS_VEHICLE_TYPE", 0);
    quad.vehicle_parameters.init_lon.set(1.0f);
    quad.vehicle_parameters.init_lon.changed = true;
    set_default_parameters(quad);

    EXPECT_EQ(vehicle_type.get(), 197);
    EXPECT_EQ(vehicle_type.get_default(), 197);
    EXPECT_EQ(quad.multicopter_parameters.rot_dir.get(), 1);
    EXPECT_FLOAT_EQ(quad.vehicle_parameters.init_lat.get(), 25.13254f);
    EXPECT_FLOAT_EQ(quad.vehicle_parameters.init_lon.get(), 1.0f);
    EXPECT_FLOAT_EQ(quad.vehicle_parameters.init_lon.get_default(), 55.385139f);
    EXPECT_EQ(quad.gnss.params.attmode.get(), 2);
    EXPECT_EQ(quad.gnss.params.fix.get(), 6);
    EXPECT_EQ(quad.gnss.params.corr.get(), 2);
    EXPECT_FLOAT_EQ(simulator.ground_alt.get(), -10.0f);
    // Reset to defaults, a parameter keeps the simulator's value.
    parameter_list()->reset();
    EXPECT_EQ(vehicle_type.get(), 197);
    EXPECT_FLOAT_EQ(quad.vehicle_parameters.init_lon.get(), 55.385139f);
}

// A changed parameter reaches the physics with the next PARAMETERS_UPDATE.
TEST_F(SimulationTest, ParametersUpdateReachesThePhysics) {
    start();
    EXPECT_FLOAT_EQ(quad.mass, 7.0f);
    quad.vehicle_parameters.mass.set(3.5f);
    step();
    EXPECT_FLOAT_EQ(quad.mass, 7.0f);
    parameter_list()->notify(false);
    step();
    EXPECT_FLOAT_EQ(quad.mass, 3.5f);
    EXPECT_FLOAT_EQ(quad.inertia_inverse(2, 2), 1.0f / 0.6f);
}

}  // namespace
}  // namespace orvanta::test
