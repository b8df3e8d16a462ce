#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/trajectory/trajectory.h"

namespace orvanta {
namespace {

constexpr double R = 6371000.0;
constexpr double LAT0 = 0.4;  // radians
constexpr double LON0 = 0.9;
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float PI = 3.14159265f;
constexpr int64_t T0 = 1000000000;

// Positions as metres north, east and up of a fixed origin.
LatLonAlt at(double north, double east, float up) {
    return LatLonAlt{LAT0 + north / R, LON0 + east / (std::cos(LAT0) * R), up};
}

Waypoint waypoint(uint8_t type, double north, double east, float up, float speed, float radius = 0,
                  float yaw = NaN, int64_t wait = 0) {
    const LatLonAlt p = at(north, east, up);
    Waypoint wp{};
    wp.type = type;
    wp.lat = p.lat;
    wp.lon = p.lon;
    wp.alt = p.alt;
    wp.speed = speed;
    wp.radius = radius;
    wp.yaw = yaw;
    wp.wait = wait;
    return wp;
}

// Metres north and east of the origin.
double north_of(const LatLonAlt& p) { return (p.lat - LAT0) * R; }
double east_of(const LatLonAlt& p) { return (p.lon - LON0) * std::cos(LAT0) * R; }

const float STILL[3] = {0, 0, 0};

class TrajectoryTest : public ::testing::Test {
protected:
    void start(std::vector<Waypoint> list, float yaw = 0) {
        waypoints.reset();
        for (const Waypoint& wp : list) {
            waypoints.push_back(wp);
        }
        now = T0;
        ASSERT_TRUE(trajectory.init(now, LatLonAlt{waypoints[0].lat, waypoints[0].lon, waypoints[0].alt}, yaw));
    }
    void run(int64_t duration, const LatLonAlt& vehicle, bool limited = false, int64_t step = 10000) {
        for (int64_t t = 0; t < duration; t += step) {
            now += step;
            trajectory.update(now, vehicle, limited);
        }
    }

    ArrayListAlloc<Waypoint, 16> waypoints;
    Trajectory trajectory{&waypoints};
    int64_t now = T0;
};

// The target moves along at the end waypoint's speed and holds while the
// controller is saturated.
TEST_F(TrajectoryTest, TargetMovesAtTheSegmentSpeed) {
    const struct {
        const char* what;
        int64_t limited_for;
        double want_north;
    } kCases[] = {{"free", 0, 50}, {"3 s limited", 3000000, 35}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        start({waypoint(Waypoint::HOVER, 0, 0, 10, 0), waypoint(Waypoint::HOVER, 100, 0, 10, 5, 1)});
        EXPECT_EQ(trajectory.get_segment_duration(), 20000000);
        run(c.limited_for, at(0, 0, 10), true);
        run(10000000 - c.limited_for, at(0, 0, 10));
        EXPECT_NEAR(north_of(trajectory.get_target()), c.want_north, 1e-3);
        EXPECT_NEAR(east_of(trajectory.get_target()), 0, 1e-6);
        EXPECT_NEAR(trajectory.get_target().alt, 10, 1e-6);
    }
}

TEST_F(TrajectoryTest, SegmentDurationCountsAllThreeAxes) {
    start({waypoint(Waypoint::PASS, 0, 0, 0, 0), waypoint(Waypoint::PASS, 30, 40, 0, 10),
           waypoint(Waypoint::HOVER, 30, 40, 12, 0)});
    EXPECT_NEAR(static_cast<double>(trajectory.get_segment_duration()), 5000000, 20);
    run(5020000, at(0, 0, 0));
    // The next segment has no speed: the target is at its end at once.
    EXPECT_EQ(trajectory.get_target_waypoint(), 2u);
    EXPECT_EQ(trajectory.get_segment_duration(), 0);
    EXPECT_NEAR(trajectory.get_target().alt, 12, 1e-5f);
}

// A hover counts as reached once the vehicle has stood within its radius,
// slowly enough, for its wait.
TEST_F(TrajectoryTest, HoverIsReachedAfterItsWait) {
    const struct {
        const char* what;
        float speed;
        bool reached;
    } kCases[] = {{"0.5 m/s", 0.5f, true}, {"1.5 m/s", 1.5f, false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        start({waypoint(Waypoint::HOVER, 0, 0, 10, 0), waypoint(Waypoint::HOVER, 20, 0, 10, 5, 1, NaN, 2000000)});
        const LatLonAlt vehicle = at(20.8, 0, 10);
        const float velocity[3] = {c.speed, 0, 0};
        EXPECT_FALSE(trajectory.is_reached(now, vehicle, velocity));
        EXPECT_FALSE(trajectory.is_reached(now + 1999999, vehicle, velocity));
        EXPECT_EQ(trajectory.is_reached(now + 2000000, vehicle, velocity), c.reached);
    }
    // Farther than the radius: not yet.
    start({waypoint(Waypoint::HOVER, 0, 0, 10, 0), waypoint(Waypoint::HOVER, 20, 0, 10, 5, 1)});
    EXPECT_FALSE(trajectory.is_reached(now, at(18.9, 0, 10), STILL));
    EXPECT_TRUE(trajectory.is_reached(now, at(19.1, 0, 10), STILL));
}

// The target rounds a pass without a radius at once; with one, only once
// the vehicle is inside it. It never leaves a hover before the vehicle has
// been switched past it.
TEST_F(TrajectoryTest, TargetWaitsAtPassesWithARadiusAndAtHovers) {
    const struct {
        const char* what;
        uint8_t type;
        float radius;
        size_t target_with_vehicle_away;
    } kCases[] = {{"pass, radius 0", Waypoint::PASS, 0, 2},
                  {"pass, radius 2 m", Waypoint::PASS, 2, 1},
                  {"hover", Waypoint::HOVER, 2, 1}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        start({waypoint(Waypoint::HOVER, 0, 0, 10, 0), waypoint(c.type, 10, 0, 10, 10, c.radius),
               waypoint(Waypoint::HOVER, 20, 0, 10, 10, 1)});
        run(1500000, at(0, 0, 10));
        EXPECT_EQ(trajectory.get_target_waypoint(), c.target_with_vehicle_away);
        if (c.target_with_vehicle_away == 1) {
            EXPECT_NEAR(north_of(trajectory.get_target()), 10, 1e-3);
        }
        run(20000, at(8.5, 0, 10));
        EXPECT_EQ(trajectory.get_target_waypoint(), c.type == Waypoint::PASS ? 2u : 1u);
        if (c.type == Waypoint::HOVER) {
            trajectory.switch_to_next();
            run(20000, at(10, 0, 10));
            EXPECT_EQ(trajectory.get_target_waypoint(), 2u);
        }
    }
}

// A pass counts as reached once the vehicle lies between it and the target,
// never while the target is still on the way to it.
TEST_F(TrajectoryTest, PassIsReachedBetweenItAndTheTarget) {
    start({waypoint(Waypoint::HOVER, 0, 0, 10, 0), waypoint(Waypoint::PASS, 10, 0, 10, 100),
           waypoint(Waypoint::PASS, 20, 0, 10, 100)});
    EXPECT_FALSE(trajectory.is_reached(now, at(10.5, 0, 10), STILL));
    run(200000, at(0, 0, 10));
    ASSERT_EQ(trajectory.get_target_waypoint(), 2u);
    EXPECT_FALSE(trajectory.is_reached(now, at(9, 0, 10), STILL));
    EXPECT_TRUE(trajectory.is_reached(now, at(10.5, 0, 10), STILL));
}

// Before a land, whose descent sinks from the pass wherever the land item
// lies, the pass is also reached once the vehicle lies between it and the
// descent's target: a land item at or above the vehicle no longer keeps the
// pass current for ever (and with it the touchdown from ending the flight).
TEST_F(TrajectoryTest, PassBeforeALandIsReachedOnTheWayDown) {
    const struct {
        const char* what;
        double north;
        float up;
        bool at_once;
    } kCases[] = {
        {"land item at the pass", 0, 10, false},
        {"land item above the pass", 0, 15, false},
        {"land item 1 m below the vehicle", 0, 8, true},
        {"land item on the ground, 30 m off", 30, 0, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        start({waypoint(Waypoint::HOVER, 0, 0, 0, 0), waypoint(Waypoint::PASS, 0, 0, 10, 5, 2),
               waypoint(Waypoint::LAND, c.north, 0, c.up, 1)});
        // Climbing, 1 m short of the pass: the descent begins.
        run(2050000, at(0, 0, 9));
        ASSERT_EQ(trajectory.get_target_waypoint(), 2u);
        ASSERT_GT(trajectory.get_target().alt, 9.0f);
        EXPECT_EQ(trajectory.is_reached(now, at(0, 0, 9), STILL), c.at_once);
        // The target has sunk below the vehicle.
        run(1500000, at(0, 0, 9));
        EXPECT_TRUE(trajectory.is_reached(now, at(0, 0, 9), STILL));
        // Above the pass the vehicle lies between it and the target only
        // when the land item lies higher still.
        EXPECT_EQ(trajectory.is_reached(now, at(0, 0, 10.5f), STILL), c.up > 10.5f);
        // Touched down short of the pass's turn, the target far below.
        run(10000000, at(0, 0, 0));
        EXPECT_TRUE(trajectory.is_reached(now, at(0, 0, 0), STILL));
    }
}

TEST_F(TrajectoryTest, PassBeforeAHoverIsReachedWithinTheHover) {
    start({waypoint(Waypoint::HOVER, 0, 0, 10, 0), waypoint(Waypoint::PASS, 10, 0, 10, 100),
           waypoint(Waypoint::HOVER, 10.5, 0, 10, 100, 2)});
    run(200000, at(0, 0, 10));
    ASSERT_EQ(trajectory.get_target_waypoint(), 2u);
    // Short of the pass, but inside the hover's radius and slow.
    EXPECT_TRUE(trajectory.is_reached(now, at(9, 0, 10), STILL));
    const float fast[3] = {3, 0, 0};
    EXPECT_FALSE(trajectory.is_reached(now, at(9, 0, 10), fast));
}

TEST_F(TrajectoryTest, YawSetpoint) {
    const struct {
        const char* what;
        Waypoint end;
        int64_t dt;
        float want;
    } kCases[] = {
        {"the waypoint's own yaw, at once", waypoint(Waypoint::HOVER, 0, 100, 10, 5, 1, 1.0f), 10000, 1.0f},
        {"toward the path, by the error times dt / 1 s", waypoint(Waypoint::HOVER, 0, 100, 10, 5, 1), 100000,
         PI / 2 * 0.1f},
        {"a long pause turns all the way and no further", waypoint(Waypoint::HOVER, 0, 100, 10, 5, 1), 3000000,
         PI / 2},
        {"a path shorter than 1 m leaves it", waypoint(Waypoint::HOVER, 0.5, 0.5, 10, 5, 1), 100000, 0},
        {"a path steeper than 85 degrees leaves it", waypoint(Waypoint::HOVER, 2, 0, 40, 5, 1), 100000, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        start({waypoint(Waypoint::HOVER, 0, 0, 10, 0), c.end}, 0);
        now += c.dt;
        trajectory.update(now, at(0, 0, 10), false);
        EXPECT_NEAR(trajectory.get_yaw_sp(), c.want, 1e-5f);
    }
}

int64_t marker_age(int64_t now, double seconds) { return now - static_cast<int64_t>(seconds * 1e6); }

// A land descends from the previous waypoint at the land speed, shifted by
// the landing marker's GNSS bias when enabled and fresh.
TEST_F(TrajectoryTest, LandDescentWithTheMarkerBias) {
    const struct {
        const char* what;
        int32_t enable;
        double age_s;
        double north, east;
        float up;
    } kCases[] = {
        {"fresh bias", 1, 10, -2, 1, 20.5f},
        {"61 s old", 1, 61, 0, 0, 20},
        {"disabled", 0, 10, 0, 0, 20},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Trajectory descent(&waypoints);
        descent.enable_marker.set(c.enable);
        waypoints.reset();
        waypoints.push_back(waypoint(Waypoint::HOVER, 0, 0, 20, 0));
        waypoints.push_back(waypoint(Waypoint::LAND, 30, 30, 0, 1));
        ASSERT_TRUE(descent.init(T0, at(0, 0, 20), 0));
        msgs::autopilot::marker_debug bias{};
        bias.gps_bias_ned[0] = 2;
        bias.gps_bias_ned[1] = -1;
        bias.gps_bias_ned[2] = 0.5f;
        topics::marker_debug()->publish(bias, marker_age(T0, c.age_s));
        descent.update(T0, at(0, 0, 20), false);
        EXPECT_NEAR(north_of(descent.get_target()), c.north, 1e-3);
        EXPECT_NEAR(east_of(descent.get_target()), c.east, 1e-3);
        EXPECT_NEAR(descent.get_target().alt, c.up, 1e-4f);
        // Down at 1 m/s, saturated or not.
        descent.update(T0 + 3000000, at(0, 0, 20), true);
        EXPECT_NEAR(descent.get_target().alt, c.up - 3, 1e-4f);
        EXPECT_FALSE(descent.is_reached(T0 + 3000000, at(0, 0, 0), STILL));
    }
}

TEST_F(TrajectoryTest, OneEntryListReachesNothing) {
    start({waypoint(Waypoint::HOVER, 5, 5, 10, 3, 1)}, 0.3f);
    EXPECT_EQ(trajectory.get_segment_duration(), 0);
    run(1000000, at(0, 0, 0));
    EXPECT_NEAR(north_of(trajectory.get_target()), 5, 1e-3);
    EXPECT_FALSE(trajectory.is_reached(now, at(5, 5, 10), STILL));
    EXPECT_EQ(trajectory.get_yaw_sp(), 0.3f);
    Trajectory empty(&waypoints);
    waypoints.reset();
    EXPECT_FALSE(empty.init(now, at(0, 0, 0), 0));
}

TEST_F(TrajectoryTest, DiscardTailKeepsTheWaypointBeforeTheCurrentOne) {
    std::vector<Waypoint> list;
    for (int i = 0; i < 5; ++i) {
        list.push_back(waypoint(Waypoint::PASS, 10.0 * i, 0, 10, i == 0 ? 0 : 1000));
    }
    start(list);
    run(60000, at(0, 0, 10));
    ASSERT_EQ(trajectory.get_target_waypoint(), 4u);
    EXPECT_EQ(trajectory.discard_tail(), 0u);
    trajectory.switch_to_next();
    trajectory.switch_to_next();
    ASSERT_EQ(trajectory.get_current_waypoint(), 3u);
    EXPECT_EQ(trajectory.discard_tail(), 2u);
    EXPECT_EQ(trajectory.get_current_waypoint(), 1u);
    EXPECT_EQ(trajectory.get_target_waypoint(), 2u);
    ASSERT_EQ(waypoints.size, 3u);
    EXPECT_NEAR((waypoints[0].lat - LAT0) * R, 20, 1e-6);
}

TEST_F(TrajectoryTest, SwitchingStopsAtTheEnd) {
    start({waypoint(Waypoint::HOVER, 0, 0, 10, 0), waypoint(Waypoint::HOVER, 1, 0, 10, 1)});
    trajectory.switch_to_next();
    trajectory.switch_to_next();
    EXPECT_EQ(trajectory.get_current_waypoint(), 2u);
    EXPECT_FALSE(trajectory.is_reached(now, at(1, 0, 10), STILL));
}

using TrajectoryDeathTest = TrajectoryTest;

TEST_F(TrajectoryDeathTest, AListShorterThanTheCurrentIndexIsAProgrammingError) {
    start({waypoint(Waypoint::HOVER, 0, 0, 10, 0), waypoint(Waypoint::HOVER, 1, 0, 10, 1)});
    trajectory.switch_to_next();
    waypoints.remove(1);
    EXPECT_DEATH(trajectory.update(now + 10000, at(0, 0, 10), false), "_current_waypoint <= _waypoints->size\\(\\)");
}

}  // namespace
}  // namespace orvanta
