#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/commander/test/mission_writer.h"
#include "orvanta/msgs/ornet.h"
#include "orvanta/vorlan/flight_test/test/commanded_flight.h"
#include "orvanta/vorlan/ground_commands/ground_command_handlers.h"
#include "orvanta/vorlan/test_support/vehicle_ornet_rig.h"

// The automatic flights under the commander: a mission from take-off to
// landing, returns to home and to an emergency landing spot, a landing where
// the vehicle is, and the hover after a mission error.

namespace orvanta::flight_test {
namespace {

using Mode = MulticopterModesModel::Mode;
using commander_test::MissionWriter;

std::string hash_text(uint64_t id) {
    char text[17];
    snprintf(text, sizeof(text), "%016llX", static_cast<unsigned long long>(id));
    return text;
}

// Distance from `p` to the segment from `a` to `b` (north, east, down).
double segment_distance(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
    const Eigen::Vector3d ab = b - a;
    const double t = std::clamp((p - a).dot(ab) / ab.squaredNorm(), 0.0, 1.0);
    return (a + t * ab - p).norm();
}

struct MissionFlight : CommandedFlight {
    MissionFlight()
        : writer(home.lat * kDeg, home.lon * kDeg, home.alt), mission_status_sub(topics::mission_status(), true) {
        ap::mission_status stale;
        while (mission_status_sub.update(stale)) {
        }
    }

    // North, east, down of the truth from home.
    Eigen::Vector3d truth_ned() const { return ned_difference(home, h.truth().position); }
    static Eigen::Vector3d ned(double north, double east, double up) { return Eigen::Vector3d(north, east, -up); }

    void arm() {
        command(3, 1, 5);
        h.run_for(200000);
        ASSERT_TRUE(armed());
    }
    void start(uint64_t id) {
        msgs::ornet::mission_start msg;
        msg.hash = id;
        msg.start_progress = 0;
        msg.start_item = 0;
        topics::mission_start()->publish(msg);
    }
    // Keeps every MISSION_STATUS; call from run_until predicates.
    void take_mission_status() {
        ap::mission_status s;
        while (mission_status_sub.update(s)) {
            mission_states.push_back(s);
        }
    }
    // Runs until disarmed; the touchdown's time and place, and whether the
    // estimator said "on the ground" within 5 s of it.
    struct Landing {
        bool disarmed = false;
        int64_t touchdown = 0;
        Eigen::Vector3d where;
        int64_t landed_after = -1;
    };
    Landing land_and_disarm(int64_t limit_us, const std::function<void()>& each = nullptr) {
        Landing l;
        bool flown = false;
        l.disarmed = h.run_until(
            [&] {
                if (each) {
                    each();
                }
                flown = flown || h.truth().height > 1.0f;
                if (flown && l.touchdown == 0 && h.truth().height < 0.05f) {
                    l.touchdown = h.now();
                    l.where = truth_ned();
                }
                if (l.touchdown != 0 && l.landed_after < 0 && h.attitude_position().landed_state == 1) {
                    l.landed_after = h.now() - l.touchdown;
                }
                return !armed();
            },
            limit_us);
        return l;
    }

    MissionWriter writer;
    Subscription<Topic<ap::mission_status, topics::MISSION_STATUS_DEPTH, 0>> mission_status_sub;
    std::vector<ap::mission_status> mission_states;
};

TEST(FlightMission, FromTakeOffToLanding) {
    MissionFlight f;
    f.arm();
    f.writer.pass(30, 0, 15, 5, 2);
    f.writer.hover(30, 30, 15, 5, 1, 3000000);
    f.writer.pass(0, 0, 15, 5, 2);
    f.writer.land(0, 0, 0, 1);
    const uint64_t id = f.writer.store();
    ASSERT_NE(id, 0u);
    const std::string hash = hash_text(id);
    const size_t first_text = f.h.status_texts().size();
    const int64_t start = f.h.now();
    f.start(id);

    // The legs each current waypoint is flown on, from the climb point.
    const Eigen::Vector3d points[] = {f.ned(0, 0, 10), f.ned(30, 0, 15), f.ned(30, 30, 15), f.ned(0, 0, 15)};
    double cross_track = 0;
    double hover_error = -1;
    double hover_speed = -1;
    const MissionFlight::Landing landing = f.land_and_disarm(130000000, [&] {
        f.take_mission_status();
        const int item = f.commander().multicopterModesModel().mission_executor().curr_item;
        if (item >= 0 && item <= 2 && f.mode() == Mode::MISSION) {
            cross_track = std::max(cross_track, segment_distance(f.truth_ned(), points[item], points[item + 1]));
        }
        if (hover_error < 0 && f.said("Waypoint reached: 1", first_text)) {
            hover_error = (f.truth_ned() - points[2]).norm();
            hover_speed = f.h.truth().velocity.norm();
        }
    });
    f.h.run_for(100000);
    const double seconds = static_cast<double>(f.h.now() - start) * 1e-6;
    printf("mission: %.1f s, cross-track %.2f m, at the hover %.2f m and %.2f m/s, touchdown %.2f m from home, "
           "on the ground said %.2f s after\n",
           seconds, cross_track, hover_error, hover_speed, landing.where.head<2>().norm(),
           static_cast<double>(landing.landed_after) * 1e-6);
    ASSERT_TRUE(landing.disarmed);
    EXPECT_LT(seconds, 120.0);
    EXPECT_LT(cross_track, 2.0);
    EXPECT_GE(hover_error, 0.0);
    EXPECT_LT(hover_error, 1.0);
    EXPECT_LT(hover_speed, 1.0);
    EXPECT_LT(landing.where.head<2>().norm(), 1.0);
    EXPECT_GE(landing.landed_after, 0);
    EXPECT_LT(landing.landed_after, 5000000);

    // The operator's texts in order, with others between them.
    const std::vector<std::string> want{"Mission " + hash + ": started",
                                        "Next waypoint: -1, type 1",
                                        "Transition waypoint reached: -1",
                                        "Next waypoint: 0, type 1",
                                        "Waypoint reached: 0",
                                        "Next waypoint: 1, type 0",
                                        "Waypoint reached: 1",
                                        "Next waypoint: 2, type 1",
                                        "Waypoint reached: 2",
                                        "Next waypoint: 3, type 2",
                                        "Mission " + hash + " finished (landed)",
                                        "DISARMED",
                                        "Mission " + hash + " finished"};
    const std::vector<std::string> texts = f.texts_since(first_text);
    size_t at = 0;
    for (const std::string& w : want) {
        while (at < texts.size() && texts[at].rfind(w, 0) != 0) {
            ++at;
        }
        EXPECT_LT(at, texts.size()) << "missing or out of order: " << w;
    }
    f.take_mission_status();
    ASSERT_FALSE(f.mission_states.empty());
    EXPECT_EQ(f.mission_states.front().state, MissionExecutor::RUNNING);
    EXPECT_EQ(f.mission_states.back().state, MissionExecutor::FINISHED);
    for (const ap::mission_status& s : f.mission_states) {
        EXPECT_EQ(s.hash, id);
    }
}

// The ground's end of the mission status: the vehicle's mission handler on a
// rig that turns with the flight, and what reached the ground, in order.
struct GroundMissionStatus {
    struct Heard {
        uint64_t hash;
        int16_t curr_item;
        uint8_t state;
    };

    explicit GroundMissionStatus(MissionFlight& f) {
        f.h.add_periodic(vorlan_test::VehicleOrnetRig::STEP_US, [this](int64_t now) {
            rig.now = now - vorlan_test::VehicleOrnetRig::STEP_US;
            rig.turn();
        });
    }
    std::vector<Heard> heard() const {
        std::vector<Heard> out;
        for (const auto& r : rig.ground.data(msgs::ornet::mission_status::ID)) {
            EXPECT_EQ(r.payload.size(), 23u);
            if (r.payload.size() == 23u) {
                out.push_back({vorlan_test::get_u64(&r.payload[8]),
                               static_cast<int16_t>(vorlan_test::get_u16(&r.payload[20])), r.payload[22]});
            }
        }
        return out;
    }

    vorlan_test::VehicleOrnetRig rig;
    ornet::MissionHandler missions{rig.bridge};
};

// A mission the vehicle stops following ends at once, as the ground hears
// it: the estimate is lost (the vehicle carried 20 m off where the estimate
// does not follow it) in each phase of a mission, the modes fall back to
// altitude hold, and the mission's own status says at once, with its hash,
// that it did not finish, at the item it was flying to. It is never running
// again, nor finished; the failsafe that follows (no pilot) returns home, or
// lands where the vehicle is, with statuses that name no mission. The photos
// asked are those of the items reached before; the rest the mission still
// owed are never asked.
TEST(FlightMission, AMissionGivenUpOnALostEstimateEndsAtOnceNotFinished) {
    const struct {
        const char* what;
        int item;  // the estimate is lost while flying to it
        std::function<bool(MissionFlight&)> when;
        int photos;  // asked before: those of the items reached
    } kCases[] = {
        {"take-off", -1, [](MissionFlight& f) { return f.height() > 4.0; }, 0},
        {"leg", 0, [](MissionFlight& f) { return f.truth_ned().x() > 12.0; }, 0},
        {"turn", 1, [](MissionFlight& f) { return f.truth_ned().y() > 1.0; }, 1},
        {"descent", 2, [](MissionFlight& f) { return f.height() < 11.0; }, 2},
        {"land item", 3, [](MissionFlight& f) { return f.height() < 3.0; }, 2},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        MissionFlight f;
        GroundMissionStatus ground(f);
        Subscription<Topic<ap::system_command, 4, 0>> commands(topics::system_command(), true);
        ap::system_command old;
        while (commands.update(old)) {
        }
        int photos = 0;
        const auto count_photos = [&] {
            ap::system_command cmd;
            while (commands.update(cmd)) {
                photos += cmd.command == 5 ? 1 : 0;
            }
        };
        set_parameter("FS_RTH_TO", 6.0f);
        f.arm();
        f.writer.pass(30, 0, 15, 5, 2, MissionWriter::NO_YAW, {5});
        f.writer.pass(30, 30, 15, 5, 2, MissionWriter::NO_YAW, {5});
        f.writer.pass(0, 30, 5, 5, 2);
        f.writer.land(0, 30, 0, 1);
        const uint64_t id = f.writer.store();
        const std::string hash = hash_text(id);
        const size_t from = f.h.status_texts().size();
        f.start(id);
        MissionExecutor& executor = f.commander().multicopterModesModel().mission_executor();
        ASSERT_TRUE(f.h.run_until(
            [&] {
                count_photos();
                return executor.curr_item == c.item && c.when(f);
            },
            90000000));
        ASSERT_EQ(f.mode(), Mode::MISSION);
        ASSERT_TRUE(executor.is_running());
        EXPECT_EQ(photos, c.photos);
        const size_t heard_before = ground.heard().size();
        const double lost_at = f.height();

        f.h.quad.position.lat += 20.0 / 6371000.0;
        ASSERT_TRUE(f.run_until_said("Position estimate lost", 2000000, from));
        // At once on the vehicle; on the ground at the handler's next send.
        EXPECT_FALSE(executor.is_running());
        EXPECT_NE(f.mode(), Mode::MISSION);
        ASSERT_TRUE(f.h.run_until([&] { return ground.heard().size() > heard_before; }, 1500000));
        const auto given_up = ground.heard()[heard_before];
        EXPECT_EQ(given_up.hash, id);
        EXPECT_EQ(given_up.state, MissionExecutor::ERROR);
        EXPECT_EQ(given_up.curr_item, c.item);

        const MissionFlight::Landing landing = f.land_and_disarm(150000000, count_photos);
        f.h.run_for(2500000);
        count_photos();
        ASSERT_TRUE(landing.disarmed);
        EXPECT_EQ(photos, c.photos) << "a photo the mission still owed was asked";
        const auto heard = ground.heard();
        printf("estimate lost in the %s at %.1f m: %s\n", c.what, lost_at,
               f.said("RTH: landed", from) ? "returned home" : "landed where it was");
        for (size_t i = heard_before; i < heard.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_FALSE(heard[i].hash == id && heard[i].state != MissionExecutor::ERROR)
                << "state " << int(heard[i].state) << " of the mission given up";
            EXPECT_FALSE(heard[i].state == MissionExecutor::RUNNING && heard[i].hash == id);
        }
        for (const std::string& text : f.texts_since(from)) {
            EXPECT_EQ(text.rfind("Mission " + hash + " finished", 0), std::string::npos) << text;
        }
    }
}

// A mission of one land item, started on the ground: the vehicle climbs
// toward the point 10 m above the take-off point, comes down from there and,
// landed, ends the mission and disarms, wherever the land item lies. A
// ground's mission may give it on the ground or at the climb's height (where
// the ground lies 10 m below the mission's reference, as vorlan-sim's does).
TEST(FlightMission, AMissionOfOneLandItemStartedOnTheGroundEndsLanded) {
    const struct {
        const char* what;
        double up;
    } kCases[] = {{"on the ground", 0}, {"at the climb's height", 10}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        MissionFlight f;
        f.arm();
        f.writer.land(0, 0, c.up, 2);
        const uint64_t id = f.writer.store();
        const std::string hash = hash_text(id);
        const size_t from = f.h.status_texts().size();
        f.start(id);
        double top = 0;
        const MissionFlight::Landing landing = f.land_and_disarm(60000000, [&] {
            f.take_mission_status();
            top = std::max(top, f.height());
        });
        f.h.run_for(100000);
        f.take_mission_status();
        printf("one land item %s: highest %.2f m, touchdown %.2f m from home\n", c.what, top,
               landing.where.head<2>().norm());
        EXPECT_TRUE(landing.disarmed);
        EXPECT_NEAR(top, 10.0, 1.5);
        EXPECT_LT(landing.where.head<2>().norm(), 1.0);
        const std::vector<std::string> want{"Mission " + hash + ": started",
                                            "Transition waypoint reached: -1",
                                            "Next waypoint: 0, type 2",
                                            "Mission " + hash + " finished (landed)",
                                            "DISARMED",
                                            "Mission " + hash + " finished"};
        const std::vector<std::string> texts = f.texts_since(from);
        size_t at = 0;
        for (const std::string& w : want) {
            while (at < texts.size() && texts[at].rfind(w, 0) != 0) {
                ++at;
            }
            EXPECT_LT(at, texts.size()) << "missing or out of order: " << w;
        }
        ASSERT_FALSE(f.mission_states.empty());
        EXPECT_EQ(f.mission_states.back().state, MissionExecutor::FINISHED);
        EXPECT_EQ(f.mission_states.back().hash, id);
    }
}

// The ground's mission of the vehicle simulator's flight (a climbing pass
// 30 m north and 20 m up, back above the start, a land), with a receiver that
// gets no corrections: fix 4, accuracies of 2 m and 2 m/s. The estimate keeps
// its position through the accelerating climb, and once the vehicle, facing
// south after the way back, is disarmed it stays "on ground".
TEST(FlightMission, UncorrectedReceiverKeepsThePositionAndTheLandingHolds) {
    MissionFlight f;
    Subscription<TopicsGroup<ap::gnss_report, 1, 0>> gnss(topics::gnss_report_group());
    f.arm();
    f.writer.pass(30, 0, 20, 5, 2);
    f.writer.pass(0, 0, 20, 5, 2);
    f.writer.land(0, 0, 0, 2);
    const uint64_t id = f.writer.store();
    const size_t from = f.h.status_texts().size();
    f.start(id);
    float worst_h_vel = 0.0f;
    bool position_lost = false;
    ap::gnss_report report{};
    const MissionFlight::Landing landing = f.land_and_disarm(120000000, [&] {
        gnss.update(report);
        worst_h_vel = std::max(worst_h_vel, f.h.attitude_position().var_h_vel);
        position_lost = position_lost || f.h.attitude_position().valid_pos != 1;
    });
    ASSERT_TRUE(landing.disarmed);
    bool left_ground_state = false;
    f.h.run_until(
        [&] {
            left_ground_state = left_ground_state || f.h.attitude_position().landed_state != 1;
            return false;
        },
        5000000);
    printf("uncorrected receiver: largest var_h_vel %.3f, facing %.0f deg on the ground\n", worst_h_vel,
           std::atan2(2.0 * f.h.truth().attitude.z() * f.h.truth().attitude.w(),
                      1.0 - 2.0 * f.h.truth().attitude.z() * f.h.truth().attitude.z()) * kDeg);
    EXPECT_EQ(report.fix, 4);
    EXPECT_FLOAT_EQ(report.hvel_acc, 2.0f);
    EXPECT_FALSE(position_lost);
    EXPECT_LT(worst_h_vel, 1.0f);
    EXPECT_TRUE(f.said("Mission " + hash_text(id) + " finished (landed)", from));
    EXPECT_FALSE(left_ground_state);
}

// The whole program held off during a mission (SIGSTOP, then SIGCONT), as a
// loaded machine holds it: a burst of seven short stops 3 s into a leg at
// 3 m/s, 12 m up; a 5-s stop on the leg back; a 2-s stop in the final
// descent. The simulated world waits for the flight stack through each stop
// and makes up the stopped time in steps that the flight stack answers one
// by one: the vehicle keeps its height on the legs, the mission goes on, the
// landing ends it and the vehicle is disarmed on the ground, where it stays.
TEST(FlightMission, StopsDuringAMissionCostNothing) {
    const int64_t kBurst[] = {160000, 220000, 300000, 180000, 620000, 200000, 860000};
    const struct {
        const char* what;
        int waypoint;      // stopped while flying to it
        int64_t after_us;  // that long after it became current
        std::vector<int64_t> stops;
        // From the first stop on, the steps the simulator makes per pass
        // (0: all that are due): a starved processor makes up a stop's
        // backlog no faster than the schedule, and the flight stack answers
        // samples the stop's length behind the clock to the end.
        int starved_steps;
    } kCases[] = {
        {"a burst of seven stops on a leg", 1, 3000000, std::vector<int64_t>(std::begin(kBurst), std::end(kBurst)), 0},
        {"a 5-s stop on the leg back", 2, 5000000, {5000000}, 0},
        {"a 5-s stop on the leg back, made up on a starved processor", 2, 5000000, {5000000}, 1},
        {"a 2-s stop in the final descent", 3, 10500000, {2000000}, 0},
        {"a 2.5-s stop in the final descent", 3, 10500000, {2500000}, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        MissionFlight f;
        f.arm();
        f.writer.pass(0, 0, 12, 3, 2);
        f.writer.pass(60, 0, 12, 3, 2);
        f.writer.pass(0, 0, 12, 3, 2);
        f.writer.land(0, 0, 0, 1);
        const uint64_t id = f.writer.store();
        const size_t from = f.h.status_texts().size();
        f.start(id);
        const std::string current = "Next waypoint: " + std::to_string(c.waypoint) + ",";
        ASSERT_TRUE(f.h.run_until(
            [&] {
                const auto t = f.texts_since(from);
                return std::any_of(t.begin(), t.end(), [&](const std::string& x) { return x.rfind(current, 0) == 0; });
            },
            60000000));
        f.h.run_for(c.after_us);
        const double before = f.height();
        f.h.starve_flight_stack(c.starved_steps);
        // The height at each step's time, and the time the mission status
        // stamps the land item's start with: as the flight log holds them.
        std::vector<std::pair<int64_t, double>> heights;
        int64_t land_from = 0;
        Subscription<Topic<ap::mission_status, topics::MISSION_STATUS_DEPTH, 0>> land_status_sub(
            topics::mission_status());
        ap::mission_status old_status;
        land_status_sub.update(old_status);
        // The fastest on the legs: the mission flies them at 3 m/s.
        float top_speed = 0.0f;
        const auto record = [&] {
            const int64_t step = f.h.simulator.next_step_time() - Simulator::STEP_US;
            if (heights.empty() || heights.back().first != step) {
                heights.emplace_back(step, f.height());
            }
            ap::mission_status s;
            if (land_from == 0 && land_status_sub.update(s) && s.curr_item >= 3) {
                land_from = land_status_sub.get_timestamp();
            }
            if (land_from == 0) {
                top_speed = std::max(top_speed, f.h.truth().velocity.head<2>().norm());
            }
        };
        for (const int64_t stop : c.stops) {
            f.h.stop_process(stop);
            f.h.run_until(
                [&] {
                    record();
                    return false;
                },
                50000);
        }
        // Lowest against the planned height, until the land waypoint; then
        // the touchdown.
        double lowest_on_legs = 12.0;
        double highest_after_touchdown = 0.0;
        bool touched = false;
        bool left_mission = false;
        const MissionFlight::Landing landing = f.land_and_disarm(120000000, [&] {
            record();
            const int item = f.commander().multicopterModesModel().mission_executor().curr_item;
            if (item < 3) {
                lowest_on_legs = std::min(lowest_on_legs, f.height());
            }
            touched = touched || (item == 3 && f.h.truth().height < 0.05f);
            if (touched) {
                highest_after_touchdown = std::max(highest_after_touchdown, f.height());
            }
            left_mission = left_mission || f.mode() != Mode::MISSION;
        });
        f.h.run_for(5000000);
        // What the flight log shows: the height at the samples' times until
        // the land item's status.
        double lowest_logged = 12.0;
        for (const auto& [t, height] : heights) {
            if (t < land_from && c.waypoint < 3) {
                lowest_logged = std::min(lowest_logged, height);
            }
        }
        printf(
            "%s at %.1f m: lowest on the legs %.2f m (%.2f m by the samples' times), at most %.2f m/s, after "
            "the touchdown at most %.2f m\n",
            c.what, before, lowest_on_legs, lowest_logged, static_cast<double>(top_speed), highest_after_touchdown);
        ASSERT_TRUE(landing.disarmed);
        EXPECT_GT(lowest_on_legs, 11.0);
        EXPECT_GT(lowest_logged, 11.0);
        if (c.starved_steps > 0) {
            // (Unstarved, the harness makes up a stop's steps at once, before
            // the commander's next cycle, which then finds the whole stop
            // gone by.)
            EXPECT_LT(top_speed, 3.5f);
        }
        EXPECT_LT(highest_after_touchdown, 0.5);
        EXPECT_FALSE(left_mission);
        EXPECT_FALSE(f.armed());
        EXPECT_TRUE(f.said("Mission " + hash_text(id) + " finished (landed)", from));
        EXPECT_FALSE(f.said("Position estimate lost", from));
        EXPECT_LT(landing.where.head<2>().norm(), 1.0);
    }
}

// Flies to 40 m north at home + 15 m and hovers there.
void fly_out(MissionFlight& f) {
    f.arm();
    f.writer.hover(40, 0, 15, 5, 1, 600000000);
    const uint64_t id = f.writer.store();
    f.start(id);
    ASSERT_TRUE(f.h.run_until(
        [&] { return (f.truth_ned() - f.ned(40, 0, 15)).norm() < 0.5 && f.h.truth().velocity.norm() < 0.2f; },
        40000000));
}

TEST(FlightMission, ReturnClimbsComesBackAndLandsAtHome) {
    MissionFlight f;
    fly_out(f);
    const size_t from = f.h.status_texts().size();
    f.command(4, 7);
    double top = 0;
    const MissionFlight::Landing landing =
        f.land_and_disarm(120000000, [&] { top = std::max(top, -f.truth_ned().z()); });
    printf("return: highest %.2f m, touchdown %.2f m from home\n", top, landing.where.head<2>().norm());
    ASSERT_TRUE(landing.disarmed);
    EXPECT_TRUE(f.said("RTH: started, climb to RTH altitude", from));
    EXPECT_TRUE(f.said("Init RTH: go to takeoff position", from));
    EXPECT_NEAR(top, 30.0, 1.0);
    EXPECT_LT(landing.where.head<2>().norm(), 1.0);
}

TEST(FlightMission, ReturnLandsOnTheNearestLandingSpot) {
    MissionFlight f;
    fly_out(f);
    // Spot 1: 50 m from the vehicle; spot 2: 28 m.
    const LatLonAlt s1 = f.writer.at(0, 30, 0);
    const LatLonAlt s2 = f.writer.at(60, 20, 0);
    auto spot = [](uint32_t id, const LatLonAlt& p) {
        msgs::ornet::emergency_landing_spot s{};
        s.id = id;
        s.lat = static_cast<int32_t>(std::lround(p.lat * kDeg * 1e7));
        s.lon = static_cast<int32_t>(std::lround(p.lon * kDeg * 1e7));
        s.alt_el = static_cast<int32_t>(std::lround(static_cast<double>(p.alt) * 1000.0));
        s.yaw = 9000;
        return s;
    };
    const msgs::ornet::emergency_landing_spot spots[] = {spot(1, s1), spot(2, s2)};
    msgs::ornet::emergency_landing_spot_list list;
    list.spots.data = spots;
    list.spots.len = 2;
    topics::emergency_landing_spot_list()->publish(list);
    const size_t from = f.h.status_texts().size();
    f.command(4, 7);
    const MissionFlight::Landing landing = f.land_and_disarm(120000000);
    const double miss = (landing.where.head<2>() - Eigen::Vector2d(60, 20)).norm();
    printf("return to spot 2: touchdown %.2f m from it, heading %.1f deg\n", miss,
           std::atan2(2.0 * f.h.truth().attitude.z() * f.h.truth().attitude.w(), 1.0 - 2.0 * f.h.truth().attitude.z() * f.h.truth().attitude.z()) * kDeg);
    ASSERT_TRUE(landing.disarmed);
    const std::vector<std::string> texts = f.texts_since(from);
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.rfind("Init RTH: go to ELS id=2 lat=", 0) == 0; }));
    EXPECT_LT(miss, 1.0);
}

TEST(FlightMission, LandingComesDownBelowTheBrakingPoint) {
    MissionFlight f;
    f.arm();
    f.writer.pass(300, 0, 15, 5, 2);
    f.writer.hover(300, 0, 15, 5, 1, 0);
    f.start(f.writer.store());
    ASSERT_TRUE(f.h.run_until([&] { return f.truth_ned().x() > 40.0; }, 60000000));
    f.command(4, 6);
    f.h.run_for(100000);
    ASSERT_EQ(f.mode(), Mode::LAND);
    const Waypoint braking = f.commander().multicopterModesModel().mission_executor().waypoints()[0];
    const Eigen::Vector3d b = ned_difference(f.home, LatLonAlt{braking.lat, braking.lon, braking.alt});
    const MissionFlight::Landing landing = f.land_and_disarm(60000000);
    const double miss = (landing.where.head<2>() - b.head<2>()).norm();
    printf("landing: braking point %.2f m north, touchdown %.2f m from it\n", b.x(), miss);
    ASSERT_TRUE(landing.disarmed);
    EXPECT_LT(miss, 1.0);
}

TEST(FlightMission, AMissionErrorInTheAirHoversAtTheBrakingPoint) {
    MissionFlight f;
    f.take_off(4000000);
    f.h.run_for(3000000);
    f.writer.hover(0, 0, 20, 5, 1, 0);
    f.writer.raw({4, 2, 0, 0, 0, 1, 2});  // an item type that does not exist
    const uint64_t id = f.writer.store();
    const size_t from = f.h.status_texts().size();
    f.start(id);
    f.h.run_for(100000);
    const std::vector<std::string> texts = f.texts_since(from);
    const std::string prefix = "Mission " + hash_text(id) + " error, hover. File ";
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; }));
    const Waypoint braking = f.commander().multicopterModesModel().mission_executor().waypoints()[0];
    const LatLonAlt b{braking.lat, braking.lon, braking.alt};
    f.h.run_for(3000000);
    double worst = 0;
    f.h.run_until(
        [&] {
            worst = std::max(worst, ned_difference(b, f.h.truth().position).norm());
            return false;
        },
        10000000);
    printf("mission error in the air: within %.3f m of the braking point for 10 s\n", worst);
    EXPECT_LT(worst, 1.0);
    EXPECT_TRUE(f.armed());
}

}  // namespace
}  // namespace orvanta::flight_test
