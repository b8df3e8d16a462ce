/*
 * Flies missions, returns and landings on the rig and compares the waypoint list, texts, status
 * records and commands with what is expected. A test builds a file with the writer, stores it to
 * get its id, arms, may put the vehicle in the air, then starts the id and flies cycle by cycle
 * until a text appears. A flown cycle first moves the vehicle to the previous setpoint, then runs
 * the commander, then empties the two subscriptions into vectors that the checks index in order.
 * Most tests check one situation; the sweep checks the running and end states over random ones.
 */
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orvanta/commander/test/commander_rig.h"
#include "orvanta/commander/test/mission_writer.h"
#include "support/sweep.h"
#include "support/temp_dir.h"

// The mission executor inside the commander, on the rig: the test plays an
// ideal vehicle that stands wherever the last setpoint put it, lands when it
// reaches the ground, and reads the lists, texts and topics the executor
// produces.

namespace orvanta::commander_test {
namespace {

using Mode = MulticopterModesModel::Mode;

// Mission files are read from the working directory: a fresh one per test.
class InTemporaryDirectory {
public:
    InTemporaryDirectory() {
        _previous = std::filesystem::current_path();
        const std::string made = orvanta::test::make_temp_dir("mission_executor.");
        // _directory stays empty when the directory could not be made or entered, and the
        // destructor then removes nothing.
        if (!made.empty() && chdir(made.c_str()) == 0) {
            _directory = made;
        }
    }
    ~InTemporaryDirectory() {
        // The directory is left before it is removed, and is not removed if going back fails, so
        // the process does not stand in a deleted directory.
        if (chdir(_previous.c_str()) == 0 && !_directory.empty()) {
            orvanta::test::remove_temp_dir(_directory);
        }
    }

private:
    std::filesystem::path _previous;
    std::string _directory;
};

std::string hash_text(uint64_t id) {
    // Sixteen hex digits and the terminating zero. The zero padding matters: an id of
    // 0x0123456789ABCDEF has to keep its leading 0 to match the executor's texts.
    char text[17];
    snprintf(text, sizeof(text), "%016llX", static_cast<unsigned long long>(id));
    return text;
}

// The order of the bases is needed: the temporary directory is entered before the commander is
// built and left only after it is destroyed, so mission files stay inside it for the whole life of
// the rig.
class ExecutorRig : private InTemporaryDirectory, public CommanderRig {
public:
    ExecutorRig()
        : writer(HOME_LAT, HOME_LON, HOME_ALT),
          status_sub(topics::mission_status(), true),
          command_sub(topics::system_command(), true) {
        // Records already waiting on the two topics are read and dropped here, so that the vectors
        // below hold only what is published after construction.
        ap::mission_status stale;
        while (status_sub.update(stale)) {
        }
        ap::system_command old;
        while (command_sub.update(old)) {
        }
    }

    MissionExecutor& executor() { return modes().mission_executor(); }

    // One cycle of the ideal vehicle: it moves to the setpoint of the last
    // cycle, and stands on the ground at or below the ground's altitude.
    void fly_cycle() {
        // In another setpoint mode, or disarmed, the vehicle stays where it is. That lets a test
        // disarm in the air without the position jumping.
        if (setpoint.mode == 5 && status.armed != 0) {
            attitude.lat = setpoint.lat;
            attitude.lon = setpoint.lon;
            // A setpoint below the ground is held at HOME_ALT. The landed state then has a margin
            // of 0.2 m: 0.1 m up still counts as on the ground (1), 0.3 m up as flying (2).
            attitude.alt_el = std::max(setpoint.alt_el, HOME_ALT);
            attitude.landed_state = attitude.alt_el > HOME_ALT + 0.2f ? 2 : 1;
        }
        cycle();
        ap::mission_status s;
        // Emptied in a loop because one cycle can publish several records, for example the end of
        // one mission and the start of the next, and the tests rely on their order.
        while (status_sub.update(s)) {
            mission_states.push_back(s);
        }
        ap::system_command c;
        while (command_sub.update(c)) {
            commands.push_back(c.command);
        }
    }
    // The limit is flight time, not wall time: a cycle counts as 10 ms, so 5000000 allows 500
    // cycles. The condition is tested after the cycle, so at least one is flown even if it already
    // holds.
    bool fly_until(const std::function<bool()>& done, int64_t limit_us) {
        for (int64_t t = 0; t < limit_us; t += 10000) {
            fly_cycle();
            if (done()) {
                return true;
            }
        }
        return false;
    }
    bool fly_until_said(const std::string& text, int64_t limit_us) {
        return fly_until([&] { return count(text) > 0; }, limit_us);
    }

    // Publishes the start and flies one cycle, so the list, the texts and the status can be
    // checked as soon as this returns. That cycle also moves the vehicle if a setpoint is active.
    void start(uint64_t id, uint16_t start_item = 0) {
        msgs::ornet::mission_start msg;
        msg.hash = id;
        msg.start_progress = 0;
        msg.start_item = start_item;
        topics::mission_start()->publish(msg);
        fly_cycle();
    }
    // Waypoint i of the list, as north, east, up metres of home.
    Eigen::Vector3d offset_of(size_t i) {
        // The index is a place in the executor's list, not an item number. The item is i plus
        // item_offset(): with an offset of -2, entry 2 is item 0.
        const Waypoint& wp = executor().waypoints()[i];
        // Waypoints are in radians while HOME_LAT and HOME_LON are in degrees. This inverts
        // MissionWriter::at with the same radius and the cosine of the home latitude, so 30 m
        // north is about 4.7e-6 rad and comes back as 30.
        return Eigen::Vector3d((wp.lat - HOME_LAT / DEG) * 6371000.0,
                               (wp.lon - HOME_LON / DEG) * 6371000.0 * std::cos(HOME_LAT / DEG),
                               static_cast<double>(wp.alt) - HOME_ALT);
    }

    // Its origin is home, so the metres given to the writer are the metres that offset_of returns.
    MissionWriter writer;
    Subscription<Topic<ap::mission_status, topics::MISSION_STATUS_DEPTH, 0>> status_sub;
    Subscription<Topic<ap::system_command, 4, 0>> command_sub;
    // This and the commands grow over the whole life of the rig; clear() of the base class does
    // not empty them. Tests remember a size or clear the commands themselves.
    std::vector<ap::mission_status> mission_states;
    std::vector<uint8_t> commands;
    // A second mission, for a test that starts it.
    uint64_t second = 0;
};

// The tolerance is on the straight-line distance, not on each axis.
bool near(const Eigen::Vector3d& got, const Eigen::Vector3d& want, double tolerance) {
    return (got - want).norm() <= tolerance;
}

TEST(MissionExecutor, StartOnTheGroundClimbsFirst) {
    ExecutorRig rig;
    set_parameter("MISN_ALT_INIT", 10.0f);
    rig.writer.pass(30, 0, 15, 5, 2);
    rig.writer.hover(30, 30, 15, 5, 1, 0);
    const uint64_t id = rig.writer.store();
    rig.arm();
    rig.start(id);
    ASSERT_EQ(rig.mode(), Mode::MISSION);
    const ArrayList<Waypoint>& list = rig.executor().waypoints();
    ASSERT_EQ(list.size, 4u);
    // Two entries come before item 0, a hover where the vehicle stands and a climb 10 m straight
    // up, so they are numbered -2 and -1.
    EXPECT_EQ(rig.executor().item_offset(), -2);
    EXPECT_EQ(list[0].type, Waypoint::HOVER);
    EXPECT_TRUE(near(rig.offset_of(0), {0, 0, 0}, 0.01));
    EXPECT_EQ(list[1].type, Waypoint::PASS);
    EXPECT_TRUE(near(rig.offset_of(1), {0, 0, 10}, 0.01));
    // The climb has the speed and radius of the first item, 5 m/s and 2 m.
    EXPECT_EQ(list[1].speed, 5.0f);
    EXPECT_EQ(list[1].radius, 2.0f);
    EXPECT_TRUE(near(rig.offset_of(2), {30, 0, 15}, 0.02));
    EXPECT_EQ(list[3].type, Waypoint::HOVER) << "the last item is a hover anyway";
    const std::string hash = hash_text(id);
    ASSERT_GE(rig.texts.size(), 2u);
    EXPECT_EQ(rig.texts[0], "Mission " + hash + ": started");
    // The text gives the altitude above the ellipsoid, not above home: home is at 10 m, so the 10
    // m climb reads 20.00, and item 0 at 15 m reads 25.00 further down.
    EXPECT_EQ(rig.texts[1], "Next waypoint: -1, type 1, alt 20.00, yaw nan");
    ASSERT_FALSE(rig.mission_states.empty());
    EXPECT_EQ(rig.mission_states.back().hash, id);
    EXPECT_EQ(rig.mission_states.back().state, MissionExecutor::RUNNING);
    EXPECT_EQ(rig.mission_states.back().curr_item, -1);

    rig.clear();
    ASSERT_TRUE(rig.fly_until_said("Transition waypoint reached: -1", 5000000));
    // The text for the next waypoint comes after the one for the reached waypoint, so one more
    // cycle is flown before looking for it.
    rig.fly_cycle();
    EXPECT_EQ(rig.executor().curr_item, 0);
    const auto reached = std::find(rig.texts.begin(), rig.texts.end(), "Transition waypoint reached: -1");
    // Guards the dereference below: the reached text may not be the last one.
    ASSERT_NE(reached + 1, rig.texts.end());
    // rfind from position 0 compares only the beginning, so the yaw that ends the text is left
    // open.
    EXPECT_EQ((reached + 1)->rfind("Next waypoint: 0, type 1, alt 25.00", 0), 0u) << *(reached + 1);
}

TEST(MissionExecutor, InTheAirAFirstLandHoversAboveItThenLands) {
    ExecutorRig rig;
    rig.writer.land(50, 0, 0, 1);
    const uint64_t id = rig.writer.store();
    rig.arm();
    rig.in_air(20);
    rig.cycle();
    rig.start(id);
    const ArrayList<Waypoint>& list = rig.executor().waypoints();
    ASSERT_EQ(list.size, 2u);
    EXPECT_EQ(list[0].type, Waypoint::HOVER);
    // The hover is over the landing place but at the vehicle's own 20 m, not at the item's
    // altitude of 0. It flies there at the land item's speed, 1 m/s.
    EXPECT_TRUE(near(rig.offset_of(0), {50, 0, 20}, 0.02));
    EXPECT_EQ(list[0].speed, 1.0f);
    EXPECT_EQ(list[1].type, Waypoint::LAND);
    EXPECT_EQ(rig.executor().item_offset(), -1);
}

TEST(MissionExecutor, ALongMissionIsFedInAsWaypointsPass) {
    ExecutorRig rig;
    // Twenty items are more than the list takes at once: the braking point and items 0 to 14 fill
    // its 16 entries, and items 15 to 19 have to come in during the flight.
    for (int i = 0; i < 20; ++i) {
        rig.writer.pass(10 * (i + 1), 0, 15, 10, 2);
    }
    const uint64_t id = rig.writer.store();
    rig.arm();
    rig.in_air(15);
    rig.cycle();
    rig.start(id);
    EXPECT_EQ(rig.executor().waypoints().size, 16u) << "the braking point and 15 items";
    size_t longest = 0;
    ASSERT_TRUE(rig.fly_until(
        [&] {
            // Measured after each cycle, so a list that grows past its limit in mid-flight is seen
            // even if it is short again at the end.
            longest = std::max(longest, rig.executor().waypoints().size);
            return rig.count("Mission " + hash_text(id) + " finished") > 0;
        },
        60000000));
    EXPECT_LE(longest, 16u);
    std::vector<std::string> reached;
    for (const std::string& t : rig.texts) {
        if (t.rfind("Waypoint reached: ", 0) == 0) {
            reached.push_back(t);
        }
    }
    // The count and the order together show that refilling the list neither skips an item nor
    // reports one twice.
    ASSERT_EQ(reached.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(reached[i], "Waypoint reached: " + std::to_string(i));
    }
    // The last item was written as a pass, but the executor turns it into a hover so that the
    // vehicle stops there.
    EXPECT_EQ(rig.executor().waypoints()[rig.executor().waypoints().size - 1].type, Waypoint::HOVER);
    EXPECT_EQ(rig.mission_states.back().state, MissionExecutor::FINISHED);
    EXPECT_EQ(rig.mission_states.back().curr_item, 19);
}

TEST(MissionExecutor, ReachedWaypointsPublishTheirCommands) {
    ExecutorRig rig;
    // The zeros are empty places and publish nothing, also when a command follows them. Only 5 and
    // 12 are expected from this item.
    rig.writer.hover(0, 0, 15, 5, 1, 0, MissionWriter::NO_YAW, {5, 0, 12, 0, 0});
    rig.writer.hover(0, 10, 15, 5, 1, 0, MissionWriter::NO_YAW, {3, 4, 5});
    const uint64_t id = rig.writer.store();
    rig.arm();
    rig.in_air(15);
    rig.cycle();
    // Commands published while arming and taking off are collected by this cycle and then cleared,
    // so the comparison below sees the mission's commands alone.
    rig.fly_cycle();
    rig.commands.clear();
    rig.start(id);
    ASSERT_TRUE(rig.fly_until_said("Waypoint reached: 1", 10000000));
    // Arming and mode changes are not taken from a mission file.
    EXPECT_EQ(rig.commands, (std::vector<uint8_t>{5, 12, 5}));
    EXPECT_EQ(rig.count("Waypoint command 3 not executed"), 1u);
    EXPECT_EQ(rig.count("Waypoint command 4 not executed"), 1u);
    EXPECT_EQ(rig.status.armed, 1);
    EXPECT_EQ(rig.mode(), Mode::MISSION);
}

TEST(MissionExecutor, ReturnClimbsOnlyWhenFarAndLow) {
    struct Case {
        const char* name;
        double north;  // vehicle, metres north of the target
        float height;  // vehicle above the target
        const char* text;
        bool keeps_heading;
    };
    // The return altitude is 30 m above the target, 70 m here. The vehicle is at 30, 50 and 75 m:
    // the first is low but near, the second low and far, the third far but high enough. Only the
    // second climbs.
    const Case cases[] = {
        {"5 m away, 40 m below the return altitude", 5, -10, "RTH: started, no climbing", true},
        {"200 m away, 10 m above the target", 200, 10, "RTH: started, climb to RTH altitude", false},
        {"200 m away, above the return altitude", 200, 35, "RTH: started, no climbing", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExecutorRig rig;
        rig.arm();
        rig.in_air(40.0f);
        const float heading = 0.5f;
        // A quaternion for a turn about the vertical axis alone: w is the cosine and z the sine of
        // half the heading.
        rig.attitude.att_q[0] = std::cos(heading / 2);
        rig.attitude.att_q[3] = std::sin(heading / 2);
        rig.attitude.lat = HOME_LAT + c.north / 6371000.0 * DEG;
        rig.attitude.alt_el = 40.0f + c.height;  // the target is 40 m up
        rig.cycle();
        rig.clear();
        // The target is in radians, unlike the attitude set above, which is in degrees.
        const LatLonAlt target{HOME_LAT / DEG, HOME_LON / DEG, 40.0f};
        rig.executor().start_rth(target, 1.0f);
        ASSERT_FALSE(rig.texts.empty());
        EXPECT_EQ(rig.texts.front(), c.text);
        const ArrayList<Waypoint>& list = rig.executor().waypoints();
        const bool climbs = std::string(c.text) == "RTH: started, climb to RTH altitude";
        // The climb adds one entry. The last three are the same in all cases, so they are indexed
        // from the end of the list.
        ASSERT_EQ(list.size, climbs ? 5u : 4u);
        const Waypoint& above = list[list.size - 3];
        EXPECT_FLOAT_EQ(above.alt, 70.0f);
        EXPECT_EQ(above.wait, 1000000);
        // Close to the target the vehicle keeps the heading it has, 0.5 rad; from afar the yaw is
        // left open as NaN. The yaw given to start_rth is used for the landing itself.
        if (c.keeps_heading) {
            EXPECT_NEAR(above.yaw, heading, 1e-5);
        } else {
            EXPECT_TRUE(std::isnan(above.yaw));
        }
        // The middle step of the descent, 15 m above the target at 40 m.
        EXPECT_FLOAT_EQ(list[list.size - 2].alt, 55.0f);
        EXPECT_EQ(list[list.size - 1].type, Waypoint::LAND);
        EXPECT_EQ(list[list.size - 1].yaw, 1.0f);
        if (climbs) {
            EXPECT_EQ(list[1].type, Waypoint::PASS);
            EXPECT_FLOAT_EQ(list[1].alt, 70.0f);
            // Straight back at the horizontal limit: 10 m/s.
            EXPECT_NEAR(above.speed, 10.0f, 1e-4);
        }
    }
}

// A mission is finished only when its last item is done. A landing or a
// return (a failsafe's too) that replaces a mission under way and touches
// down says so in its own words, and its status names no mission: the
// ground is not told that the mission it gave up finished.
TEST(MissionExecutor, OnlyAMissionsOwnEndIsItsFinish) {
    const struct {
        const char* what;
        int mode;  // switched to after the first item; 0: none
        // The texts about the end, in the order they must come; %s stands for the hash of the
        // mission.
        std::vector<std::string> end;
    } kCases[] = {
        {"its own land item", 0, {"Mission %s finished (landed)", "DISARMED", "Mission %s finished"}},
        {"a return home", Mode::RTH, {"RTH: landed", "DISARMED"}},
        {"a landing where it is", Mode::LAND, {"LAND: landed", "DISARMED"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        ExecutorRig rig;
        rig.writer.pass(60, 0, 15, 5, 2);
        rig.writer.hover(60, 60, 15, 5, 1, 0);
        rig.writer.land(60, 60, 0, 1);
        const uint64_t id = rig.writer.store();
        const std::string hash = hash_text(id);
        rig.arm();
        rig.in_air(15);
        rig.cycle();
        rig.start(id);
        ASSERT_TRUE(rig.fly_until_said("Waypoint reached: 0", 60000000));
        // The index of the first record that follows the switch; the checks at the end begin
        // there.
        const size_t mission_records = rig.mission_states.size();
        if (c.mode != 0) {
            rig.command(4, c.mode);
        }
        rig.clear();
        ASSERT_TRUE(rig.fly_until_said("DISARMED", 120000000));
        // A mission with its own landing says that it finished after the disarm, so stopping at
        // DISARMED would miss the last text and status.
        rig.fly_cycle();
        std::vector<std::string> want;
        for (const std::string& text : c.end) {
            const size_t at = text.find("%s");
            want.push_back(at == std::string::npos ? text : text.substr(0, at) + hash + text.substr(at + 2));
        }
        std::vector<std::string> end;
        for (const std::string& text : rig.texts) {
            // Other texts, such as those for the next waypoint, are dropped; the order of the rest
            // is kept and compared as a whole.
            if (text.find("finished") != std::string::npos || text.find("landed") != std::string::npos ||
                text == "DISARMED") {
                end.push_back(text);
            }
        }
        EXPECT_EQ(end, want);
        ASSERT_GT(rig.mission_states.size(), mission_records);
        const ap::mission_status& last = rig.mission_states.back();
        EXPECT_EQ(last.state, MissionExecutor::FINISHED);
        EXPECT_EQ(last.hash, c.mode == 0 ? id : 0u);
        // The last record alone would not show a false finish followed by the return's own status,
        // so the records in between are checked too.
        for (size_t i = mission_records; i < rig.mission_states.size(); ++i) {
            EXPECT_FALSE(c.mode != 0 && rig.mission_states[i].hash == id &&
                         rig.mission_states[i].state == MissionExecutor::FINISHED)
                << "the mission given up reported finished";
        }
    }
}

// Every way the vehicle stops following a mission ends it in the same cycle:
// its own status, with its hash and the item it was flying to, says it did
// not finish (state 3), and a text says so, before whatever flies next
// reports (a landing or a return names no mission, a new mission its own).
// It is never running nor finished afterwards, and the commands of the items
// it did not reach are never published.
TEST(MissionExecutor, AMissionLeftEndsAtOnceNotFinished) {
    const struct {
        const char* what;
        std::function<void(ExecutorRig&)> leave;
        uint64_t next;  // the hash of what reports next (1: the new mission)
    } kCases[] = {
        {"a return home", [](ExecutorRig& r) { r.command(4, Mode::RTH); }, 0},
        {"a landing", [](ExecutorRig& r) { r.command(4, Mode::LAND); }, 0},
        {"position hold", [](ExecutorRig& r) { r.command(4, Mode::POSCTL); }, 0},
        {"a disarm in the air", [](ExecutorRig& r) { r.command(3, 0); }, 0},
        {"the estimate lost", [](ExecutorRig& r) { r.attitude.valid_pos = 0; }, 0},
        {"another mission started", [](ExecutorRig& r) { r.start(r.second); }, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        ExecutorRig rig;
        // Items 0 and 1 both carry command 5. The one of item 0 is published before the mission is
        // left and is cleared below, so a 5 seen later can only belong to item 1, which was not
        // reached.
        rig.writer.pass(60, 0, 15, 5, 2, MissionWriter::NO_YAW, {5});
        rig.writer.hover(60, 60, 15, 5, 1, 0, MissionWriter::NO_YAW, {5});
        rig.writer.land(60, 60, 0, 1);
        const uint64_t id = rig.writer.store();
        MissionWriter other(HOME_LAT, HOME_LON, HOME_ALT);
        other.hover(0, 20, 15, 5, 1, 0);
        rig.second = other.store();
        rig.arm();
        rig.in_air(15);
        rig.cycle();
        rig.start(id);
        ASSERT_TRUE(rig.fly_until_said("Waypoint reached: 0", 60000000));
        // Lets the executor move on to item 1 and the commands of item 0 arrive before the counts
        // are taken.
        rig.fly_cycle();
        const size_t before = rig.mission_states.size();
        rig.commands.clear();
        c.leave(rig);
        rig.fly_cycle();
        ASSERT_GT(rig.mission_states.size(), before);
        // The very first record after leaving has to be the mission's own end, ahead of anything
        // the next flight reports.
        const ap::mission_status& left = rig.mission_states[before];
        EXPECT_EQ(left.hash, id);
        EXPECT_EQ(left.state, MissionExecutor::ERROR);
        EXPECT_EQ(left.curr_item, 1);
        EXPECT_EQ(rig.count("Mission " + hash_text(id) + " abandoned at item 1"), 1u);
        // The executor may well be running a return or the other mission by now. Only the three
        // conditions together mean that the mission left is still flown.
        EXPECT_FALSE(rig.executor().is_running() && rig.executor().flight() == MissionExecutor::MISSION_FLIGHT &&
                     rig.executor().id == id);
        // The condition is never true, so this flies the full 20 s, 2000 cycles, to catch records
        // and commands that come late.
        rig.fly_until([&] { return false; }, 20000000);
        for (size_t i = before + 1; i < rig.mission_states.size(); ++i) {
            const ap::mission_status& s = rig.mission_states[i];
            EXPECT_NE(s.hash, id) << "state " << int(s.state) << " after the mission was left";
            EXPECT_EQ(s.hash, c.next == 1 ? rig.second : 0u);
        }
        EXPECT_EQ(std::count(rig.commands.begin(), rig.commands.end(), uint8_t{5}), 0) << "a photo it still owed";
        EXPECT_FALSE(rig.has_prefix("Mission " + hash_text(id) + " finished"));
    }
}

// Missions drawn at random (two to five items, a land last or not, started
// on the ground or in the air) and left at random moments in random ways:
// the ground's mode changes, a disarm, the estimate lost for a while, the
// same or another mission started again. After every cycle, a mission is
// reported running only while it is flown (armed, in MISSION, the
// executor's mission); each run of a mission's states is running, then
// one end, and nothing after it; an end of "finished" only for a mission
// that said so, its last item done.
TEST(MissionExecutor, SweepAMissionIsRunningOnlyWhileItIsFlown) {
    const orvanta::test::Sweep sweep("mission_executor.left", 40, 2000);
    for (int i = 0; i < sweep.cases(); ++i) {
        SCOPED_TRACE(sweep.describe(i));
        // All draws of a case come from this one generator, so adding, removing or reordering a
        // draw changes everything drawn after it in that case.
        std::mt19937_64 rng = sweep.rng(i);
        ExecutorRig rig;
        const auto item = [&](MissionWriter& w, bool last) {
            const double n = static_cast<double>(orvanta::test::draw(rng, -60, 60));
            const double e = static_cast<double>(orvanta::test::draw(rng, -60, 60));
            const double up = static_cast<double>(orvanta::test::draw(rng, 5, 30));
            // The chance is drawn only for the last item. Half of the missions end with a land;
            // the others end with a pass or a hover, like the items before.
            if (last && orvanta::test::draw_chance(rng, 0.5)) {
                w.land(n, e, 0, 2);
            } else if (orvanta::test::draw_chance(rng, 0.5)) {
                w.pass(n, e, up, 8, 2, MissionWriter::NO_YAW, {5});
            } else {
                w.hover(n, e, up, 8, 1, static_cast<uint32_t>(orvanta::test::draw(rng, 0, 2000000)));
            }
        };
        uint64_t missions[2];
        for (uint64_t& m : missions) {
            MissionWriter w(HOME_LAT, HOME_LON, HOME_ALT);
            const int items = static_cast<int>(orvanta::test::draw(rng, 2, 5));
            for (int k = 0; k < items; ++k) {
                item(w, k == items - 1);
            }
            m = w.store();
            // store() returns 0 when the storage refuses the file, and 0 is also the hash that
            // means no mission.
            ASSERT_NE(m, 0u);
        }
        rig.arm();
        if (orvanta::test::draw_chance(rng, 0.5)) {
            rig.in_air(static_cast<float>(orvanta::test::draw(rng, 3, 20)));
        }
        rig.cycle();
        rig.start(missions[0]);

        // The events, each at a cycle of its own.
        std::map<int, int> events;
        const int count = static_cast<int>(orvanta::test::draw(rng, 0, 4));
        for (int k = 0; k < count; ++k) {
            // Two events drawn for the same cycle leave only the later draw. With the last
            // possible event at cycle 3000 and 6000 cycles to fly, at least 30 s remain to see
            // what it leads to.
            events[static_cast<int>(orvanta::test::draw(rng, 1, 3000))] =
                static_cast<int>(orvanta::test::draw(rng, 0, 9));
        }
        // No cycle has the number -1, so the estimate is not restored until it has been lost.
        int estimate_back = -1;
        size_t checked = 0;
        std::map<uint64_t, uint8_t> last_state;  // by hash: the last state heard
        for (int cycle = 0; cycle < 6000; ++cycle) {
            const auto event = events.find(cycle);
            if (event != events.end()) {
                switch (event->second) {
                    case 0:
                        rig.command(4, Mode::RTH);
                        break;
                    case 1:
                        rig.command(4, Mode::LAND);
                        break;
                    case 2:
                        rig.command(4, Mode::POSCTL);
                        break;
                    case 3:
                        rig.command(4, Mode::ALTCTL);
                        break;
                    case 4:
                        rig.command(4, Mode::MISSION);
                        break;
                    case 5:
                        rig.command(3, 0);
                        break;
                    case 6:
                        rig.attitude.valid_pos = 0;
                        // Back after 1 to 300 cycles, at most 3 s. A second loss before that
                        // replaces the time of the first.
                        estimate_back = cycle + static_cast<int>(orvanta::test::draw(rng, 1, 300));
                        break;
                    case 7:
                        rig.start(missions[0]);
                        break;
                    default:
                        // Taken for both 8 and 9, so the other mission is started twice as often
                        // as any other single event happens.
                        rig.start(missions[1]);
                        break;
                }
            }
            if (cycle == estimate_back) {
                rig.attitude.valid_pos = 1;
            }
            rig.fly_cycle();
            // The index is kept between cycles, so a record is examined once, including those from
            // the extra cycle that start() flies inside the switch.
            for (; checked < rig.mission_states.size(); ++checked) {
                const ap::mission_status& s = rig.mission_states[checked];
                if (s.hash == 0) {
                    continue;
                }
                const auto known = last_state.find(s.hash);
                // After an end, the same hash may only come back as running, which is the case
                // when that mission is started again.
                if (known != last_state.end() && known->second != MissionExecutor::RUNNING) {
                    ASSERT_EQ(s.state, MissionExecutor::RUNNING)
                        << "state " << int(s.state) << " of " << hash_text(s.hash) << " after its end";
                }
                if (s.state == MissionExecutor::FINISHED) {
                    ASSERT_TRUE(rig.has_prefix("Mission " + hash_text(s.hash) + " finished"));
                }
                last_state[s.hash] = s.state;
            }
            MissionExecutor& ex = rig.executor();
            const bool flown = rig.status.armed != 0 && rig.modes().get_mode() == Mode::MISSION && ex.is_running() &&
                               ex.flight() == MissionExecutor::MISSION_FLIGHT;
            // Since the executor has a single id, this also means that two missions can't both
            // stand as running: the start of one has to follow the end of the other.
            for (const auto& [hash, state] : last_state) {
                if (state == MissionExecutor::RUNNING) {
                    ASSERT_TRUE(flown && ex.id == hash)
                        << hash_text(hash) << " running, not flown, at cycle " << cycle << " (mode "
                        << rig.modes().get_mode() << ", armed " << int(rig.status.armed) << ")";
                }
            }
            // Disarmed, and no event left after this cycle, so the remaining cycles are not flown.
            if (rig.status.armed == 0 && events.upper_bound(cycle) == events.end()) {
                break;
            }
        }
    }
}

TEST(MissionExecutor, LandingOnTheGroundDisarmsAtOnce) {
    ExecutorRig rig;
    rig.arm();
    rig.clear();
    rig.executor().start_land();
    // Asked of the commander itself: no cycle has run since start_land(), so the disarm has to
    // happen within that call.
    EXPECT_EQ(rig.commander->get_status().armed, 0);
    EXPECT_TRUE(rig.executor().waypoints().empty());
    EXPECT_EQ(rig.texts, std::vector<std::string>{"DISARMED"});
}

TEST(MissionExecutor, AMissingFileIsAMissionErrorNamedByItsId) {
    for (bool air : {false, true}) {
        SCOPED_TRACE(air ? "in the air" : "on the ground");
        ExecutorRig rig;
        rig.writer.hover(0, 0, 15, 5, 1, 0);
        const uint64_t present = rig.writer.store();
        rig.arm();
        if (air) {
            rig.in_air(20);
            rig.cycle();
        }
        // A mission opened before must not be blamed.
        ASSERT_EQ(rig.executor().open_mission(present, 0), 0);
        rig.executor().close_mission();
        rig.clear();
        const uint64_t missing = 0x0123456789ABCDEFull;
        rig.start(missing);
        ASSERT_FALSE(rig.texts.empty());
        const std::string prefix =
            "Mission 0123456789ABCDEF error, " + std::string(air ? "hover" : "disarm") + ". File mission_executor.cpp line ";
        EXPECT_EQ(rig.texts.back().rfind(prefix, 0), 0u) << rig.texts.back();
        ASSERT_FALSE(rig.mission_states.empty());
        EXPECT_EQ(rig.mission_states.back().hash, missing);
        EXPECT_EQ(rig.mission_states.back().state, MissionExecutor::ERROR);
        // The same error has two outcomes: on the ground the vehicle is disarmed, in the air it
        // stays armed and hovers.
        EXPECT_EQ(rig.commander->get_status().armed, air ? 1 : 0);
    }
}

TEST(MissionExecutor, ABadItemEndsInAMissionError) {
    ExecutorRig rig;
    rig.writer.hover(0, 0, 15, 5, 1, 0);
    rig.writer.raw({4, 2, 0, 0, 0, 1, 2});  // an item type that does not exist
    const uint64_t id = rig.writer.store();
    rig.arm();
    rig.in_air(20);
    // Gives the braking point a known place: from 6 m/s at 3 m/s² the way to a stop is 6² / (2 ·
    // 3) = 6 m.
    rig.attitude.vel[0] = 6.0f;
    rig.cycle();
    rig.clear();
    test::capture_stdout([&] { rig.start(id); });
    EXPECT_EQ(rig.count("ERROR reading mission, stop"), 1u);
    EXPECT_EQ(rig.mission_states.back().state, MissionExecutor::ERROR);
    // Hovering at the braking point: 6 m north at 3 m/s².
    EXPECT_EQ(rig.executor().waypoints().size, 1u);
    EXPECT_NEAR((rig.setpoint.lat - HOME_LAT) / DEG * 6371000.0, 6.0, 0.01);
    EXPECT_NEAR(rig.setpoint.alt_el, HOME_ALT + 20.0f, 1e-3);
    EXPECT_EQ(rig.setpoint.mode, 5);
}

}  // namespace
}  // namespace orvanta::commander_test
