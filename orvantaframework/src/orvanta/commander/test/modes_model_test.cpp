/*
 * Drives a whole commander through CommanderRig and checks which flight mode it ends up in, what
 * it tells the operator and which setpoint it sends. A test arms the rig, edits the attitude
 * message and the manual or camera input, runs cycles and then reads the mode, the texts, the
 * status and the setpoint. State such as the home position, the mode and the last rejection time
 * builds up inside a rig, so table-driven tests build a new one for each row. Where the home
 * matters, the order counts: arming takes it from the position valid at that moment, so position
 * faults are put in before or after arming on purpose. The StickAction test stands apart and needs
 * no rig.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/commander/test/commander_rig.h"

namespace orvanta::commander_test {
namespace {

using Mode = MulticopterModesModel::Mode;

// The follower needs the pilot's speed limits, which the control registers.
struct PilotSpeeds {
    Parameter<float> hvel{"MC_MAN_HVEL_MAX", 5.0f};
    Parameter<float> vvel{"MC_MAN_VVEL_MAX", 3.0f};
};

// One request, the estimates and landed state it meets, and the outcome. The texts are those of
// two calls made just under 2 s apart, so a rejection appears here once.
struct SelectCase {
    Mode requested;
    bool alt_baro, pos, home;
    uint8_t landed;
    bool follower_ok;
    Mode granted;
    std::vector<std::string> texts;
};

// A refused mode falls back step by step: MISSION and RTH to POSCTL, POSCTL to ALTCTL, ALTCTL to
// MANUAL, and LAND to DESCEND. With landed state 1 the return and follow rows give DESCEND without
// a text, while states 0 and 2 take the fallback of a flying vehicle. FOLLOW_TARGET with an
// uninitialized follower goes to POSCTL silently, and only a missing position then adds a text,
// which names POSCTL.
const SelectCase kSelectCases[] = {
    {Mode::NONE, false, false, false, 2, false, Mode::NONE, {}},
    {Mode::MANUAL, false, false, false, 2, false, Mode::MANUAL, {}},
    {Mode::ACRO, false, false, false, 2, false, Mode::ACRO, {}},
    {Mode::DESCEND, false, false, false, 2, false, Mode::DESCEND, {}},
    {Mode::ALTCTL, true, false, false, 2, false, Mode::ALTCTL, {}},
    {Mode::ALTCTL, false, false, false, 2, false, Mode::MANUAL, {"Rejected ALTCTL: No altitude estimate"}},
    {Mode::POSCTL, true, true, false, 2, false, Mode::POSCTL, {}},
    {Mode::POSCTL, true, false, false, 2, false, Mode::ALTCTL, {"Rejected POSCTL: No position estimate"}},
    // Two rejections within 2 s: only the first is printed.
    {Mode::POSCTL, false, false, false, 2, false, Mode::MANUAL, {"Rejected POSCTL: No position estimate"}},
    {Mode::LAND, true, true, false, 2, false, Mode::LAND, {}},
    {Mode::LAND, true, false, false, 2, false, Mode::DESCEND, {"Rejected LAND: No position estimate"}},
    {Mode::RTH, true, true, true, 2, false, Mode::RTH, {}},
    {Mode::MISSION, true, true, true, 2, false, Mode::MISSION, {}},
    {Mode::RTH, true, true, false, 1, false, Mode::DESCEND, {}},
    {Mode::RTH, true, true, false, 2, false, Mode::POSCTL, {"Rejected RTH: No home position set"}},
    {Mode::MISSION, true, true, false, 0, false, Mode::POSCTL, {"Rejected MISSION: No home position set"}},
    {Mode::RTH, true, false, true, 1, false, Mode::DESCEND, {}},
    {Mode::RTH, true, false, true, 2, false, Mode::ALTCTL, {"Rejected RTH: No position estimate"}},
    {Mode::MISSION, false, false, true, 2, false, Mode::MANUAL, {"Rejected MISSION: No position estimate"}},
    {Mode::FOLLOW_TARGET, true, true, true, 1, true, Mode::DESCEND, {}},
    {Mode::FOLLOW_TARGET, true, true, true, 2, true, Mode::FOLLOW_TARGET, {}},
    {Mode::FOLLOW_TARGET, true, true, true, 2, false, Mode::POSCTL, {}},
    {Mode::FOLLOW_TARGET, true, false, true, 2, false, Mode::ALTCTL, {"Rejected POSCTL: No position estimate"}},
    // The current mode (NONE since the arming) stays.
    {static_cast<Mode>(12), true, true, true, 2, false, Mode::NONE, {"Rejected <UNKNOWN>: Unhandled mode"}},
};

TEST(ModesModel, SelectMode) {
    // Lives longer than the rigs below, because the follower's init in some rows depends on these
    // parameters being registered.
    PilotSpeeds speeds;
    for (const SelectCase& c : kSelectCases) {
        SCOPED_TRACE(testing::Message() << "requested " << static_cast<int>(c.requested) << " alt " << c.alt_baro
                                        << " pos " << c.pos << " home " << c.home << " landed "
                                        << static_cast<int>(c.landed) << " follower " << c.follower_ok);
        // A new rig for each row starts with no rejection on record; otherwise the 2 s limit could
        // swallow the text that the next row expects.
        CommanderRig rig;
        // Arming with a valid position is what sets the home. It has to happen before the row's
        // own estimates are applied, since those may take the position away.
        if (c.home) {
            rig.arm();
            rig.command(3, 0);
        }
        rig.attitude.valid_alt_baro = c.alt_baro ? 1 : 0;
        rig.attitude.valid_pos = c.pos ? 1 : 0;
        rig.attitude.landed_state = c.landed;
        // select_mode is called directly below, so this cycle is what brings the changed attitude
        // message into the commander first.
        rig.cycle();
        if (c.follower_ok) {
            // The follower takes radians while the HOME constants are in degrees, hence the
            // division by DEG. Vehicle and target share one point, which is enough for init to
            // succeed.
            const LatLonAlt p{HOME_LAT / DEG, HOME_LON / DEG, 50.0f};
            ASSERT_EQ(rig.modes().follower().init(p, p), 0);
        }
        rig.clear();
        // Clearing the rig empties its texts but not this counter, so the events raised by the
        // selection are found as a difference.
        const uint32_t errors = rig.commander->notificator().get_requests(EventNotificator::ERROR);
        EXPECT_EQ(rig.modes().select_mode(c.requested, g_now), c.granted);
        // One microsecond short of 2 s after the first call: the answer must be the same, but
        // neither a second text nor a second error event may come.
        EXPECT_EQ(rig.modes().select_mode(c.requested, g_now + 1999999), c.granted);
        EXPECT_EQ(rig.texts, c.texts);
        // A rejection is also an error event.
        EXPECT_EQ(rig.commander->notificator().get_requests(EventNotificator::ERROR) - errors, c.texts.size());
    }
}

TEST(ModesModel, RejectionsArePrintedAtMostEveryTwoSeconds) {
    CommanderRig rig;
    rig.attitude.valid_pos = 0;
    rig.cycle();
    rig.clear();
    // The limit runs from the last printed rejection, and exactly 2 s is still too soon. 0 is
    // printed, 1 s and 2 s are not, 2.000001 s is; 3 s is then only 0.999999 s later, and 4.000002
    // s is 2.000001 s later and printed.
    for (int64_t dt : {0, 1000000, 2000000, 2000001, 3000000, 4000002}) {
        rig.modes().select_mode(Mode::POSCTL, 10000000000 + dt);
    }
    EXPECT_EQ(rig.texts.size(), 3u) << "at 0, 2.000001 s and 4.000002 s";
}

TEST(ModesModel, UnknownModeKeepsTheCurrentOne) {
    CommanderRig rig;
    rig.arm();
    rig.in_air(10.0f);
    // Command 4 sets the mode given by its number, and 3 is POSCTL. Starting from a mode other
    // than NONE shows that the later refusal really keeps the current one.
    test::capture_stdout([&] { rig.command_cycle(4, 3); });
    ASSERT_EQ(rig.mode(), Mode::POSCTL);
    rig.clear();
    // The console echoes the number as received, before the mode is judged, so even a refused
    // request leaves a trace there.
    const std::string console = rig.command_cycle(4, 12);
    EXPECT_NE(console.find("commander: command SET_MODE: 12\n"), std::string::npos);
    EXPECT_EQ(rig.texts, (std::vector<std::string>{"Rejected <UNKNOWN>: Unhandled mode"}));
    EXPECT_EQ(rig.mode(), Mode::POSCTL);
}

// The first switch picks the group: 1 looks at the others, 2 is ALTCTL, 3 is MANUAL, and 0 leaves
// the commanded mode alone. Within group 1 the earlier switch wins: the second gives RTH whatever
// follows, then the third gives MISSION, then the fourth ACRO, and with none of them set it is
// POSCTL.
TEST(ModesModel, SwitchesChooseTheModeWhileManualControlIsValid) {
    struct Case {
        uint8_t switches[4];
        Mode mode;
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, Mode::POSCTL},  // kept as commanded
        {{1, 1, 1, 1}, Mode::RTH},     {{1, 0, 1, 1}, Mode::MISSION}, {{1, 0, 0, 1}, Mode::ACRO},
        {{1, 0, 0, 0}, Mode::POSCTL},  {{2, 0, 0, 0}, Mode::ALTCTL},  {{3, 0, 0, 0}, Mode::MANUAL},
        {{4, 0, 0, 0}, Mode::POSCTL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.switches[0]) << int(c.switches[1]) << int(c.switches[2])
                                        << int(c.switches[3]));
        CommanderRig rig;
        // Without a published manual control message the switches would have no say, so publishing
        // is turned on before arming.
        rig.publish_manual = true;
        rig.arm();
        rig.in_air(30.0f);
        // POSCTL is commanded while the switches are still untouched, which gives the first row a
        // mode to keep.
        test::capture_stdout([&] { rig.command_cycle(4, 3); });
        ASSERT_EQ(rig.mode(), Mode::POSCTL);
        for (int i = 0; i < 4; ++i) {
            rig.manual.switches[i] = c.switches[i];
        }
        rig.cycle();
        EXPECT_EQ(rig.mode(), c.mode);
        // The mode must also reach the published status within the same cycle.
        EXPECT_EQ(rig.status.mode, c.mode);
    }
}

TEST(ModesModel, LosingManualControlHoldsInTheAirAndDescendsOnTheGround) {
    // States 2 and 0 count as flying and keep POSCTL; 1 and 4 count as being on the ground and
    // lead to DESCEND.
    for (uint8_t landed : std::initializer_list<uint8_t>{2, 0, 1, 4}) {
        SCOPED_TRACE(int(landed));
        CommanderRig rig;
        rig.publish_manual = true;
        rig.arm();
        rig.in_air(30.0f);
        // Written after in_air, so that the state under test is the one that stands when the mode
        // is commanded.
        rig.attitude.landed_state = landed;
        test::capture_stdout([&] { rig.command_cycle(4, 3); });
        ASSERT_EQ(rig.mode(), Mode::POSCTL);
        rig.publish_manual = false;
        // 2.1 s without a message is long enough for manual control to be declared invalid, which
        // is what triggers the change of mode.
        rig.run_for(2100000);
        EXPECT_EQ(rig.status.valid_manual_control, 0);
        const bool air = landed == 0 || landed == 2;
        // Only state 1 is checked for disarming; for 4 the test asks for the mode alone.
        if (landed == 1) {
            EXPECT_EQ(rig.status.armed, 0) << "DESCEND on the ground disarms";
        }
        EXPECT_EQ(rig.mode(), air ? Mode::POSCTL : Mode::DESCEND);
    }
}

TEST(ModesModel, DescendSinksAtTheLandSpeedFacingTheHoldYaw) {
    CommanderRig rig;
    rig.arm();
    rig.in_air(30.0f);
    const float yaw = 0.7f;
    // A turn about the vertical axis uses only the first and last quaternion components, each with
    // half the angle: 0.7 rad gives cos 0.35 = 0.939 and sin 0.35 = 0.343.
    rig.attitude.att_q[0] = std::cos(yaw / 2);
    rig.attitude.att_q[3] = std::sin(yaw / 2);
    rig.cycle();
    // Mode 5 is DESCEND. The heading must have been read in the cycle before, as the yaw to hold
    // is taken when the mode is entered.
    test::capture_stdout([&] { rig.command_cycle(4, 5); });
    EXPECT_EQ(rig.setpoint.mode, 6);
    // Velocity is positive downwards, so this is a sink rate of 1 m/s.
    EXPECT_EQ(rig.setpoint.vel[2], 1.0f);
    EXPECT_NEAR(rig.setpoint.yaw, yaw, 1e-5);
    // The vehicle now faces north again. A descent that followed the current heading would send a
    // yaw of 0 here instead of 0.7.
    rig.attitude.att_q[0] = 1.0f;
    rig.attitude.att_q[3] = 0.0f;
    rig.cycle();
    EXPECT_NEAR(rig.setpoint.yaw, yaw, 1e-5) << "taken on entry";
    // Touching down ends the descent: one cycle with landed state 1 is enough to disarm.
    rig.attitude.landed_state = 1;
    rig.cycle();
    EXPECT_EQ(rig.status.armed, 0);
}

TEST(ModesModel, MissionWithoutAMissionHoldsAtTheBrakingPoint) {
    CommanderRig rig;
    // The failsafe time is set to 15 s so that its two sides can be tested below, at 14 s and at
    // 15.1 s.
    set_parameter("FS_RTH_TO", 15.0f);
    rig.arm();
    rig.in_air(30.0f);
    // The stopping distance is v² / 2a, here 36 / 6 = 6 m.
    rig.attitude.vel[0] = 6.0f;  // 6 m/s north: stops 6 m further on at 3 m/s²
    rig.cycle();
    rig.clear();
    test::capture_stdout([&] { rig.command_cycle(4, 8); });
    // The notice about the missing mission comes before the mode announcement, and the first
    // severity checked below belongs to it.
    EXPECT_EQ(rig.texts, (std::vector<std::string>{"MISSION: no mission running, hold position", "Mode: MISSION"}));
    EXPECT_EQ(rig.severities.front(), SEVERITY_WARNING);
    EXPECT_EQ(rig.setpoint.mode, 5);
    // Turns the latitude difference from degrees into metres north: radians times the earth's
    // radius.
    EXPECT_NEAR((rig.setpoint.lat - HOME_LAT) / DEG * 6371000.0, 6.0, 0.01);
    EXPECT_NEAR(rig.setpoint.lon, HOME_LON, 1e-9);
    EXPECT_NEAR(rig.setpoint.alt_el, HOME_ALT + 30.0f, 1e-3);
    EXPECT_FALSE(rig.modes().is_mission_running());
    // Still inside the 15 s since the last command, so the hold point must not have moved nor the
    // mode changed.
    rig.run_for(14000000);
    EXPECT_EQ(rig.mode(), Mode::MISSION);
    EXPECT_NEAR((rig.setpoint.lat - HOME_LAT) / DEG * 6371000.0, 6.0, 0.01) << "still holding";
    // Brings the silence to 15.1 s, past the limit. The failsafe then replaces the hold by a
    // return.
    rig.run_for(1100000);
    EXPECT_EQ(rig.count("No commands for 15.0s, failsafe activated"), 1u);
    EXPECT_EQ(rig.mode(), Mode::RTH);
}

// Spots at given offsets from the vehicle (north, east metres).
msgs::ornet::emergency_landing_spot spot_at(uint32_t id, double north, double east, int16_t yaw) {
    // The offsets are added to the home position. Coordinates are whole numbers of 1e-7 degrees,
    // the altitude is in millimetres (5000 is 5 m) and the yaw in hundredths of a degree (9000 is
    // 90°). East metres are divided by the cosine of the latitude because circles of longitude
    // narrow away from the equator.
    msgs::ornet::emergency_landing_spot s{};
    s.id = id;
    s.lat = static_cast<int32_t>(std::lround((HOME_LAT + north / 6371000.0 * DEG) * 1e7));
    s.lon = static_cast<int32_t>(std::lround((HOME_LON + east / (6371000.0 * std::cos(HOME_LAT / DEG)) * DEG) * 1e7));
    s.alt_el = 5000;
    s.yaw = yaw;
    return s;
}

TEST(ModesModel, ReturnGoesToTheNearestSpotOrHome) {
    struct Case {
        const char* name;
        std::vector<msgs::ornet::emergency_landing_spot> spots;
        uint32_t chosen;  // 0: home
    };
    // Home is the goal only when the list is empty: in the second row it lies 100 m from the
    // vehicle, nearer than the chosen spot 2 at about 141 m.
    const Case cases[] = {
        {"no spots: home", {}, 0},
        {"nearest", {spot_at(1, 300, 0, 0), spot_at(2, 0, -100, 9000), spot_at(3, 200, 200, 0)}, 2},
        {"equal distance: the first", {spot_at(4, 0, 150, 0), spot_at(5, -150, 0, 0)}, 4},
        {"a 14-spot list is taken as its first 12",
         [] {
             std::vector<msgs::ornet::emergency_landing_spot> v;
             for (uint32_t i = 0; i < 14; ++i) {
                 // Spots 0 to 11 lie 500 down to 489 m north, and the last two at 100 m, where the
                 // vehicle is. If those two were read, one of them would win; with the list cut at
                 // 12, the nearest is i = 11, whose id is 21.
                 v.push_back(spot_at(10 + i, 500.0 - (i < 12 ? i : 400) , 0, 0));
             }
             return v;
         }(),
         21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CommanderRig rig;
        rig.arm();
        msgs::ornet::emergency_landing_spot_list list;
        // The list only points into the row's vector, which stays alive until the test ends.
        list.spots.data = c.spots.data();
        list.spots.len = static_cast<uint32_t>(c.spots.size());
        topics::emergency_landing_spot_list()->publish(list);
        rig.in_air(20.0f);
        // Moved only after arming, so that the home stays where it was taken and the vehicle is
        // away from it.
        rig.attitude.lat = HOME_LAT + 100.0 / 6371000.0 * DEG;  // 100 m north of home
        rig.cycle();
        rig.clear();
        test::capture_stdout([&] { rig.command_cycle(4, 7); });
        ASSERT_EQ(rig.mode(), Mode::RTH);
        ASSERT_FALSE(rig.texts.empty());
        const ArrayList<Waypoint>& list_out = rig.modes().mission_executor().waypoints();
        // The route's last waypoint is the landing. Its coordinates are in radians, hence the
        // factors of DEG below.
        const Waypoint& land = list_out[list_out.size - 1];
        EXPECT_EQ(land.type, Waypoint::LAND);
        if (c.chosen == 0) {
            EXPECT_EQ(rig.texts.front(), "Init RTH: go to takeoff position");
            EXPECT_NEAR(land.lat * DEG, HOME_LAT, 1e-9);
            EXPECT_EQ(land.alt, HOME_ALT);
        } else {
            // Dereferenced without a check, so a nonzero chosen id must be one of the row's spots.
            const auto& s = *std::find_if(c.spots.begin(), c.spots.end(), [&](const auto& x) { return x.id == c.chosen; });
            char text[128];
            // The altitude can be written out as 5.0 because spot_at gives the same one to every
            // spot.
            snprintf(text, sizeof(text), "Init RTH: go to ELS id=%u lat=%.7f lon=%.7f alt_el=5.0", s.id, s.lat * 1e-7,
                     s.lon * 1e-7);
            EXPECT_EQ(rig.texts.front(), text);
            EXPECT_NEAR(land.lat * DEG, s.lat * 1e-7, 1e-9);
            EXPECT_NEAR(land.lon * DEG, s.lon * 1e-7, 1e-9);
            EXPECT_FLOAT_EQ(land.alt, 5.0f);
            // For spot 2 this is 9000 * 0.01 = 90°, or 1.571 rad.
            EXPECT_NEAR(land.yaw, s.yaw * 0.01 / DEG, 1e-6);
        }
    }
}

TEST(ModesModel, ReturnOnTheGroundDisarms) {
    CommanderRig rig;
    set_parameter("FS_RTH_TO", 5.0f);
    rig.arm();
    // Exactly 5 s is not yet over the limit, so the vehicle is still armed; the next cycle goes
    // past it.
    rig.run_for(5000000);
    EXPECT_EQ(rig.status.armed, 1);
    rig.cycle();
    // The order matters here: the loss of control, the failsafe, the disarming with its reason,
    // and the mode last.
    EXPECT_EQ(rig.texts, (std::vector<std::string>{"Manual control signal lost",
                                                   "No manual control for 5.0s, failsafe activated", "DISARMED",
                                                   "RTH: already on ground, disarm", "Mode: RTH"}));
    EXPECT_EQ(rig.status.armed, 0);
}

// The failsafe's return with the vehicle resting on the ground in position
// hold: the hover thrust the hold keeps is carried by the ground, so the
// landing detector says "in air", but the range finder's height says the
// ground. The return disarms there rather than climbing to its altitude; in
// the air at 3 m it is flown.
TEST(ModesModel, AFailsafeReturnOnTheGroundDisarmsWhateverTheLandingDetectorSays) {
    // Height alone does not decide. At 0.25 m sinking at 0.1 m/s the vehicle counts as resting,
    // but at 0.1 m sinking at 1 m/s it does not yet, and the return goes on without disarming.
    const struct {
        const char* what;
        float height;  // by the range finder
        float sink;    // vertical speed, down positive
        bool disarms;
    } kCases[] = {
        {"resting on the ground", 0.02f, 0.0f, true},
        {"at the no-tilt height", 0.25f, 0.1f, true},
        {"3 m up", 3.0f, 0.0f, false},
        {"touching down at 1 m/s", 0.1f, 1.0f, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        CommanderRig rig;
        set_parameter("FS_RTH_TO", 5.0f);
        rig.arm();
        test::capture_stdout([&] { rig.command_cycle(4, 3); });
        ASSERT_EQ(rig.mode(), Mode::POSCTL);
        rig.in_air(c.height);
        rig.attitude.alt_ground = c.height;
        // The height counts as measured by the range finder only with this flag set.
        rig.attitude.valid_alt_ground = 1;
        rig.attitude.vel[2] = c.sink;
        rig.clear();
        rig.run_for(5100000);
        EXPECT_EQ(rig.count("No manual control for 5.0s, failsafe activated"), 1u) << testing::PrintToString(rig.texts);
        EXPECT_EQ(rig.count("RTH: already on ground, disarm"), c.disarms ? 1u : 0u);
        EXPECT_EQ(rig.status.armed, c.disarms ? 0 : 1);
        // The mode is RTH in each row, whether the return is flown or ends at once by disarming.
        EXPECT_EQ(rig.mode(), Mode::RTH);
    }
}

// The failsafe comes while the return cannot be flown: its refusal is said
// even right after another refusal, and the vehicle lands where it is
// (descends there without a position) rather than staying in a mode that
// needs the pilot it lost.
TEST(ModesModel, AFailsafeThatCannotReturnLandsAndSaysWhy) {
    const struct {
        const char* what;
        bool pos;
        bool home;
        Mode mode;
        const char* refusal;
    } kCases[] = {
        {"no position", false, true, Mode::DESCEND, "Rejected RTH: No position estimate"},
        {"no home", true, false, Mode::LAND, "Rejected RTH: No home position set"},
        {"both", true, true, Mode::RTH, nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        CommanderRig rig;
        set_parameter("FS_RTH_TO", 5.0f);
        // Arming without a position leaves the home unset. The position comes back right after, so
        // that POSCTL can be granted all the same.
        if (!c.home) {
            rig.attitude.valid_pos = 0;
        }
        rig.arm();
        rig.attitude.valid_pos = 1;
        rig.in_air(20.0f);
        rig.cycle();
        test::capture_stdout([&] { rig.command_cycle(4, 3); });
        ASSERT_EQ(rig.mode(), Mode::POSCTL);
        rig.attitude.valid_pos = c.pos ? 1 : 0;
        // Altitude hold, refused position hold every 2 s, until the
        // failsafe comes just after one of those refusals.
        rig.run_for(5000000);
        // Cleared so that the count below covers only the last 0.2 s, in which the failsafe comes
        // and must state its refusal despite the 2 s limit on rejections.
        rig.clear();
        rig.run_for(200000);
        if (c.refusal != nullptr) {
            EXPECT_EQ(rig.count(c.refusal), 1u) << testing::PrintToString(rig.texts);
        }
        EXPECT_EQ(rig.mode(), c.mode);
        EXPECT_EQ(rig.status.armed, 1);
        // Once chosen, the fallback must not be undone by later cycles, and the vehicle must not
        // go back to POSCTL.
        rig.run_for(3000000);
        EXPECT_EQ(rig.mode(), c.mode) << "the vehicle stays in it";
    }
}

TEST(ModesModel, StartFollowingChecksItsInputs) {
    struct Case {
        const char* name;
        uint8_t tracking;
        bool pos;
        float height;
        bool speeds;
        std::string text;
    };
    // Each failing row breaks one condition and keeps the others met, so its text can come from
    // that check alone. The height limit is inclusive: 19.9 m is refused and 20 m accepted.
    const Case cases[] = {
        {"tracking inactive", 0, true, 30, true, "Rejected FOLLOW_TARGET: Camera tracking is inactive"},
        {"no position", 1, false, 30, true, "Rejected FOLLOW_TARGET: Invalid vehicle position"},
        {"low", 1, true, 19.9f, true, "Rejected FOLLOW_TARGET: Low altitude above ground"},
        {"no pilot speeds", 1, true, 30, false, "Follower: initialization failed"},
        {"started", 1, true, 20, true, "Follower: initialized"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the rig and therefore destroyed after it, so the parameters, where
        // present, exist for the rig's whole life.
        std::unique_ptr<PilotSpeeds> speeds(c.speeds ? new PilotSpeeds : nullptr);
        CommanderRig rig;
        rig.arm();
        rig.in_air(c.height);
        // Taken away only after arming, so the home is set and the refusal is about the vehicle's
        // position.
        rig.attitude.valid_pos = c.pos ? 1 : 0;
        ap::tracking_status tracking{};
        tracking.status = c.tracking;
        // 0.0003 degrees of latitude puts the target about 33 m north of home.
        tracking.target_lat = HOME_LAT + 0.0003;
        tracking.target_lon = HOME_LON;
        tracking.target_alt_el = HOME_ALT;
        topics::tracking_status()->publish(tracking);
        rig.cycle();
        rig.clear();
        rig.command(4, 9);
        rig.cycle();
        ASSERT_FALSE(rig.texts.empty());
        EXPECT_EQ(rig.texts.front(), c.text);
        // Compares both ways: a start must enter the mode, and a refusal must not.
        EXPECT_EQ(rig.mode() == Mode::FOLLOW_TARGET, c.text == "Follower: initialized");
    }
}

TEST(ModesModel, StartFollowingWithoutHome) {
    PilotSpeeds speeds;
    CommanderRig rig;
    // Arming without a position leaves no home, and a position that becomes valid later does not
    // supply one. Height, tracking and position all pass by the time of the command, so only the
    // home can be refused.
    rig.attitude.valid_pos = 0;
    rig.cycle();
    rig.command(3, 1);
    rig.cycle();
    rig.in_air(30);
    rig.attitude.valid_pos = 1;
    ap::tracking_status tracking{};
    tracking.status = 1;
    topics::tracking_status()->publish(tracking);
    rig.cycle();
    rig.clear();
    rig.command(4, 9);
    rig.cycle();
    EXPECT_EQ(rig.texts, (std::vector<std::string>{"Rejected FOLLOW_TARGET: Invalid home position"}));
}

TEST(StickAction, FiresOnceAfterTheHoldTime) {
    float sticks[4] = {0, 0, 0, -1};
    StickAction action(sticks, 1000000);
    // A condition is a stick's index, its limit and the side: stick 3 must be at or below -0.9,
    // and stick 2 at or above 0.9. Both have to hold at the same time.
    action.conditions.push_back({3, -0.9f, -1});
    action.conditions.push_back({2, 0.9f, 1});
    const int64_t t0 = 5000000;
    EXPECT_FALSE(action.check(t0, true)) << "yaw not held";
    EXPECT_EQ(action.hold_start, 0);
    // The action reads this same array at each check, so changing it here is enough. The limit
    // itself already counts as held.
    sticks[2] = 0.9f;
    EXPECT_FALSE(action.check(t0, true));
    EXPECT_EQ(action.hold_start, t0);
    EXPECT_FALSE(action.check(t0 + 1000000, true)) << "exactly the hold time";
    EXPECT_TRUE(action.check(t0 + 1010000, true));
    // Firing ends the hold, so this check opens another at 1.02 s. It is exactly 1 s old at 2.02
    // s, which is not enough, and fires one microsecond later.
    EXPECT_FALSE(action.check(t0 + 1020000, true)) << "a new hold starts";
    EXPECT_FALSE(action.check(t0 + 2020000, true));
    EXPECT_TRUE(action.check(t0 + 2020001, true));
    // A broken condition or a refusal ends the hold.
    EXPECT_FALSE(action.check(t0 + 3000000, true));
    // Above the limit of -0.9, so the hold begun at 3 s is lost. Had it survived, the check at
    // 4.000001 s would fire.
    sticks[3] = -0.8f;
    EXPECT_FALSE(action.check(t0 + 3500000, true));
    sticks[3] = -1.0f;
    EXPECT_FALSE(action.check(t0 + 4000001, true)) << "restarted at 4.000001 s";
    // With false as the second argument the hold ends even though both sticks are still in place.
    EXPECT_FALSE(action.check(t0 + 4500000, false));
    EXPECT_EQ(action.hold_start, 0);
}

}  // namespace
}  // namespace orvanta::commander_test

namespace orvanta::commander_test {
namespace {

TEST(ModesModel, TheOperatorsCameraSteersTheYawOfAutomaticFlights) {
    CommanderRig rig;
    Topic<msgs::ornet::camera_manual_control, 1, 0> camera{*topics::camera_manual_control_group(), 11, 11};
    msgs::ornet::camera_manual_control cam{};
    rig.arm();
    rig.in_air(30.0f);
    const float heading = 0.4f;
    rig.attitude.att_q[0] = std::cos(heading / 2);
    rig.attitude.att_q[3] = std::sin(heading / 2);
    rig.cycle();
    test::capture_stdout([&] { rig.command_cycle(4, 8); });  // MISSION: holds facing the heading
    ASSERT_NEAR(rig.setpoint.yaw, heading, 1e-5);
    cam.yaw = 2.0f;
    camera.publish(cam, g_now);
    rig.cycle();
    EXPECT_NEAR(rig.setpoint.yaw, heading, 1e-5) << "steering is off";
    // Command 13 with 1 turns steering on. The message of 2.0 rad already received becomes the
    // reference, and later yaws count by their difference from it.
    test::capture_stdout([&] { rig.command_cycle(13, 1); });
    EXPECT_NEAR(rig.setpoint.yaw, heading, 1e-5) << "the first message only sets the reference";
    cam.yaw = 2.3f;
    camera.publish(cam, g_now);
    rig.cycle();
    // 2.3 - 2.0 = 0.3 rad is added to the heading that the mission hold keeps.
    EXPECT_NEAR(rig.setpoint.yaw, heading + 0.3f, 1e-5);
    cam.yaw = -2.9f;  // across ±pi from 2.0: 1.38 rad further on
    camera.publish(cam, g_now);
    rig.cycle();
    EXPECT_NEAR(rig.setpoint.yaw, heading + (-2.9f - 2.0f + 2.0f * static_cast<float>(M_PI)), 1e-4);
    // Stale camera messages (over 2 s) leave the trajectory's yaw.
    rig.run_for(2100000);
    // The whole offset is dropped rather than frozen, so the yaw is back at 0.4 rad.
    EXPECT_NEAR(rig.setpoint.yaw, heading, 1e-5);
}

}  // namespace
}  // namespace orvanta::commander_test
