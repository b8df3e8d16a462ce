#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/commander/test/mission_writer.h"
#include "orvanta/msgs/ornet.h"
#include "orvanta/vorlan/flight_test/test/commanded_flight.h"
#include "orvanta/vorlan/ground_commands/ground_command_handlers.h"
#include "orvanta/vorlan/test_support/vehicle_ornet_rig.h"
#include "support/sweep.h"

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

// A hold-off of the program while it flies the hold-off mission: `kind`, for
// `us` of the machine's clock, once waypoint `waypoint` has been current for
// `after_us` of the world's clock.
struct HoldOff {
    enum Kind {
        // The whole program stopped (SIGSTOP, then SIGCONT).
        STOP,
        // The simulator's task woke that late.
        LATE_SIMULATOR,
        // The whole program stopped, then two seconds on a starved processor
        // that makes up held-off steps no faster than the schedule.
        STOP_THEN_STARVED,
    };
    Kind kind;
    int waypoint;
    int64_t after_us;
    int64_t us;
};

const char* kind_name(HoldOff::Kind kind) {
    switch (kind) {
        case HoldOff::STOP:
            return "stop";
        case HoldOff::LATE_SIMULATOR:
            return "late simulator";
        case HoldOff::STOP_THEN_STARVED:
            return "stop, then starved";
    }
    return "?";
}

// A flight of the hold-off mission (up to 12 m, 60 m north and back at
// 3 m/s, a landing at 1 m/s), as the world's clock saw it: where the vehicle
// was at the steps the harness looked at, by their time since the mission's
// start, and every text from the start on.
struct FlownMission {
    std::vector<std::pair<int64_t, Eigen::Vector3d>> track;
    std::vector<std::string> texts;
    bool disarmed = false;
    // The hold-offs whose moment never came (the waypoint was left first).
    size_t missed = 0;
    // How far the world fell behind the machine's clock at most, and at the
    // end of the flight.
    int64_t largest_lag_us = 0;
    int64_t lag_us = 0;
};

FlownMission fly_held_mission(const std::vector<HoldOff>& hold_offs) {
    MissionFlight f;
    f.arm();
    f.writer.pass(0, 0, 12, 3, 2);
    f.writer.pass(60, 0, 12, 3, 2);
    f.writer.pass(0, 0, 12, 3, 2);
    f.writer.land(0, 0, 0, 1);
    const uint64_t id = f.writer.store();
    const size_t from = f.h.status_texts().size();
    f.start(id);
    const int64_t start = f.h.now();
    FlownMission flown;
    size_t next = 0;
    int item = -2;
    int64_t item_since = start;
    int64_t recorded = 0;
    const auto due = [&] {
        if (f.h.now() != recorded) {
            recorded = f.h.now();
            flown.track.emplace_back(recorded - start, f.truth_ned());
        }
        const int current = f.commander().multicopterModesModel().mission_executor().curr_item;
        if (current != item) {
            item = current;
            item_since = f.h.now();
        }
        while (next < hold_offs.size() && item > hold_offs[next].waypoint) {
            ++next;
            ++flown.missed;
        }
        flown.disarmed = !f.armed();
        return flown.disarmed || (next < hold_offs.size() && item == hold_offs[next].waypoint &&
                                  f.h.now() - item_since >= hold_offs[next].after_us);
    };
    while (f.h.run_until(due, 300000000) && !flown.disarmed) {
        const HoldOff& h = hold_offs[next++];
        switch (h.kind) {
            case HoldOff::STOP:
                f.h.stop_process(h.us);
                break;
            case HoldOff::LATE_SIMULATOR:
                f.h.pause_simulator(h.us);
                break;
            case HoldOff::STOP_THEN_STARVED:
                f.h.stop_process(h.us);
                f.h.starve_flight_stack(1);
                f.h.run_until(
                    [&] {
                        due();
                        return false;
                    },
                    2000000);
                f.h.starve_flight_stack(0);
                break;
        }
    }
    f.h.run_for(100000);
    flown.texts = f.texts_since(from);
    flown.largest_lag_us = f.h.simulator.largest_lag_us();
    flown.lag_us = f.h.machine_now() - f.h.now();
    return flown;
}

// The idle flight of the hold-off mission, flown once per process.
const FlownMission& idle_mission() {
    static const FlownMission idle = fly_held_mission({});
    return idle;
}

// Checks `flown` against the idle flight: at every step it looked at, the
// vehicle was exactly where it was idle at that time since the start; the
// texts are the same texts in the same order; the end is the same.
void expect_as_idle(const FlownMission& flown) {
    const FlownMission& idle = idle_mission();
    ASSERT_TRUE(idle.disarmed);
    EXPECT_TRUE(flown.disarmed);
    std::map<int64_t, Eigen::Vector3d> idle_at(idle.track.begin(), idle.track.end());
    double worst = 0.0;
    int64_t worst_at = 0;
    size_t compared = 0;
    for (const auto& [t, where] : flown.track) {
        const auto it = idle_at.find(t);
        if (it == idle_at.end()) {
            continue;
        }
        ++compared;
        const double off = (where - it->second).norm();
        if (off > worst) {
            worst = off;
            worst_at = t;
        }
    }
    EXPECT_GT(compared, flown.track.size() * 9 / 10) << "the steps looked at are not the idle flight's";
    EXPECT_EQ(worst, 0.0) << "off the idle flight " << static_cast<double>(worst_at) * 1e-6 << " s into the mission";
    EXPECT_EQ(flown.texts, idle.texts);
}

// The whole program held off during a mission, as a loaded machine holds it:
// a burst of seven short stops 3 s into a leg at 3 m/s, 12 m up; stops of
// 5 s on the leg back, made up at once or at the schedule's pace; stops of
// 2 to 15 s in the final descent; a simulator task that wakes 300 ms late.
// The world's clock, which the flight stack reads, stands still through
// each, then makes the time up in steps the flight stack answers: the flight
// is the idle flight, step for step and text for text, behind the machine's
// clock only for a while.
TEST(FlightMission, HoldOffsOnlyDelayTheFlight) {
    const int64_t kBurst[] = {160000, 220000, 300000, 180000, 620000, 200000, 860000};
    std::vector<HoldOff> burst;
    for (const int64_t us : kBurst) {
        burst.push_back(HoldOff{HoldOff::STOP, 1, 3000000, us});
        burst.push_back(HoldOff{HoldOff::STOP, 1, 3000000, 50000});
    }
    const struct {
        const char* what;
        std::vector<HoldOff> hold_offs;
    } kCases[] = {
        {"a burst of seven stops on a leg", burst},
        {"a 5-s stop on the leg back", {{HoldOff::STOP, 2, 5000000, 5000000}}},
        {"a 5-s stop on the leg back, then a starved processor", {{HoldOff::STOP_THEN_STARVED, 2, 5000000, 5000000}}},
        {"a 2-s stop in the final descent", {{HoldOff::STOP, 3, 7000000, 2000000}}},
        {"a 12-s stop in the final descent, 6 m up", {{HoldOff::STOP, 3, 6000000, 12000000}}},
        {"a simulator 300 ms late on a leg", {{HoldOff::LATE_SIMULATOR, 1, 2000000, 300000}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const FlownMission flown = fly_held_mission(c.hold_offs);
        printf("%s: %zu steps looked at, behind the machine by %.2f s at most, %.3f s at the end\n", c.what,
               flown.track.size(), static_cast<double>(flown.largest_lag_us) * 1e-6,
               static_cast<double>(flown.lag_us) * 1e-6);
        EXPECT_EQ(flown.missed, 0u);
        EXPECT_LT(flown.lag_us, FlightHarness::SIMULATOR_PERIOD_US) << "the time not made up";
        expect_as_idle(flown);
    }
}

// The same rule for hold-offs drawn at random: one to four per flight, at
// any waypoint and moment, of each kind, 50 ms to 15 s long.
TEST(FlightMissionSweep, HoldOffsOnlyDelayTheFlight) {
    orvanta::test::Sweep sweep("flight_mission_hold_offs", 2, 60);
    for (int i = 0; i < sweep.cases(); ++i) {
        SCOPED_TRACE(sweep.describe(i));
        std::mt19937_64 rng = sweep.rng(i);
        std::vector<HoldOff> hold_offs;
        const int64_t count = orvanta::test::draw(rng, 1, 4);
        for (int64_t n = 0; n < count; ++n) {
            HoldOff h{};
            h.kind = static_cast<HoldOff::Kind>(orvanta::test::draw(rng, 0, 2));
            h.waypoint = static_cast<int>(orvanta::test::draw(rng, -1, 3));
            h.after_us = orvanta::test::draw(rng, 0, 12000000);
            h.us = static_cast<int64_t>(50000.0 * std::pow(300.0, orvanta::test::draw_real(rng, 0.0, 1.0)));
            hold_offs.push_back(h);
        }
        std::sort(hold_offs.begin(), hold_offs.end(), [](const HoldOff& a, const HoldOff& b) {
            return a.waypoint != b.waypoint ? a.waypoint < b.waypoint : a.after_us < b.after_us;
        });
        std::string plan;
        for (const HoldOff& h : hold_offs) {
            char text[96];
            snprintf(text, sizeof text, "%s%s %.2f s, waypoint %d + %.1f s", plan.empty() ? "" : "; ",
                     kind_name(h.kind), static_cast<double>(h.us) * 1e-6, h.waypoint,
                     static_cast<double>(h.after_us) * 1e-6);
            plan += text;
        }
        SCOPED_TRACE(plan);
        const FlownMission flown = fly_held_mission(hold_offs);
        printf("case %d: %s: behind by %.2f s at most\n", i, plan.c_str(),
               static_cast<double>(flown.largest_lag_us) * 1e-6);
        expect_as_idle(flown);
        EXPECT_LT(flown.lag_us, FlightHarness::SIMULATOR_PERIOD_US) << "the time not made up";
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
