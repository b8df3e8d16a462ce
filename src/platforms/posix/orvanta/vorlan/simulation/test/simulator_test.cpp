// The physics task: the wind, the object list and the task loop.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "simulation_fixture.h"
#include "support/capture_stdout.h"
#include "support/wait.h"

namespace orvanta::test {
namespace {

struct WindCase {
    const char* what;
    float speed, dir, gust, t;
    Eigen::Vector3f want;  // with no gust
    float tolerance;
};

const WindCase kWind[] = {
    {"no wind at all", 0, 0, 0, 1, {0, 0, 0}, 0},
    {"5 m/s toward east", 5, 90, 0, 1, {0, 5, 0}, 1e-5f},
    {"3 m/s toward south-west", 3, 225, 0, 1, {-2.12132f, -2.12132f, 0}, 1e-5f},
    {"no gust filter time: still no gust", 2, 0, 0, 0, {2, 0, 0}, 0},
};

TEST_F(SimulationTest, MeanWindFromSpeedAndDirection) {
    for (const WindCase& c : kWind) {
        SCOPED_TRACE(c.what);
        simulator.wind_speed.set(c.speed);
        simulator.wind_dir.set(c.dir);
        simulator.wind_gust.set(c.gust);
        simulator.wind_t.set(c.t);
        start();
        steps(50);
        EXPECT_NEAR(simulator.wind.x(), c.want.x(), c.tolerance);
        EXPECT_NEAR(simulator.wind.y(), c.want.y(), c.tolerance);
        EXPECT_NEAR(simulator.wind.z(), c.want.z(), c.tolerance);
        if (c.tolerance == 0) {
            EXPECT_EQ(simulator.gust, Eigen::Vector3f::Zero());
        }
    }
}

// Gusts are normal deviates (at most 6 in size) scaled by the gust strength
// and filtered: they stay within that bound whatever the filter's time
// constant, even one far below the step or not positive at all.
TEST_F(SimulationTest, GustsStayBoundedForEveryFilterTime) {
    const float kTimes[] = {2.0f, 0.5f, 0.001f, 0.0f, -1.0f};
    simulator.wind_gust.set(2.0f);
    start();
    for (float t : kTimes) {
        SCOPED_TRACE(t);
        simulator.wind_t.set(t);
        float largest = 0;
        for (int i = 0; i < 500; ++i) {
            step();
            largest = std::max(largest, simulator.gust.cwiseAbs().maxCoeff());
        }
        EXPECT_TRUE(simulator.gust.allFinite());
        EXPECT_LE(largest, 12.0f);
        EXPECT_GT(largest, 0.0f);
    }
}

// A slow filter smooths: its gusts change far less from step to step than
// the unfiltered noise does.
TEST_F(SimulationTest, GustFilterSmooths) {
    simulator.wind_gust.set(1.0f);
    start();
    auto mean_change = [&](float t) {
        simulator.wind_t.set(t);
        steps(100);
        float total = 0;
        for (int i = 0; i < 500; ++i) {
            const Eigen::Vector3f before = simulator.gust;
            step();
            total += (simulator.gust - before).norm();
        }
        return total / 500;
    };
    const float unfiltered = mean_change(0.0f);
    const float filtered = mean_change(2.0f);
    EXPECT_GT(unfiltered, 1.0f);
    EXPECT_LT(filtered, unfiltered / 50);
}

class CountingObject : public Object {
public:
    using Object::Object;
    void init() override { ++inits; }
    void update(const int64_t& now) override {
        ++updates;
        last = now;
    }
    int inits = 0;
    int updates = 0;
    int64_t last = 0;
};

// The quadcopter is the first object; seven more fit, a ninth is refused.
TEST_F(SimulationTest, EightObjectsAreStepped) {
    std::vector<std::unique_ptr<CountingObject>> objects;
    for (int i = 0; i < 8; ++i) {
        objects.push_back(std::make_unique<CountingObject>(simulator));
        EXPECT_EQ(simulator.add_object(*objects.back()), i < 7) << i;
    }
    EXPECT_TRUE(simulator.objects.overflow);
    start();
    step();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(objects[i]->inits, i < 7 ? 1 : 0) << i;
        EXPECT_EQ(objects[i]->updates, i < 7 ? 2 : 0) << i;
    }
    EXPECT_EQ(objects[0]->last, g_sim_now);
}

class RecordingObject : public Object {
public:
    using Object::Object;
    void init() override {}
    void update(const int64_t& now) override { times.push_back(now); }
    std::vector<int64_t> times;
};

// The schedule without a flight stack that answers: the first step at the
// start, then one every 4 ms, each due when the machine's clock reads its
// time. A late call makes up every step it missed, each at its own time,
// however late: the world's clock sees all of the time go by and keeps the
// machine's.
TEST_F(SimulationTest, AdvanceMakesUpTheStepsALateWakeUpMissed) {
    const struct {
        const char* what;
        int64_t late;  // after the step at START + 4 ms
        size_t count;
    } kCases[] = {
        {"on time", 4000, 1},
        {"a little early: nothing is due", 3999, 0},
        {"between two steps", 6000, 1},
        {"12 ms late", 12000, 3},
        {"300 ms late", 300000, 75},
        {"stopped for 5 s", 5000000, 1250},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Simulator sim;
        RecordingObject object(sim);
        sim.add_object(object);
        sim.init(START);
        sim.advance(START);
        sim.advance(START + 4000);
        EXPECT_EQ(object.times, (std::vector<int64_t>{START, START + 4000}));
        object.times.clear();
        const int64_t now = START + 4000 + c.late;
        sim.advance(now);
        ASSERT_EQ(object.times.size(), c.count);
        for (size_t i = 0; i < object.times.size(); ++i) {
            EXPECT_EQ(object.times[i], START + 8000 + static_cast<int64_t>(i) * Simulator::STEP_US) << i;
        }
        if (!object.times.empty()) {
            EXPECT_EQ(sim.next_step_time(), object.times.back() + Simulator::STEP_US);
            EXPECT_EQ(sim.clock.now(), object.times.back());
            EXPECT_LE(sim.next_step_due() - Simulator::STEP_US, now);
            EXPECT_GT(sim.next_step_due(), now);
            EXPECT_EQ(sim.largest_lag_us(), c.late - 4000) << "the first step made up was that late";
        }
    }
}

// Every step integrates its own period, a step after a stopped process too:
// a vehicle in the air through a 2 s stop falls as the 500 steps made up
// after it take it, one period at a time, as it would have without the
// stop.
TEST_F(SimulationTest, AStepAfterAStopIntegratesItsOwnPeriod) {
    std::vector<int64_t> periods;
    struct PeriodObject : Object {
        using Object::Object;
        void init() override {}
        void update(const int64_t&) override { periods->push_back(simulator.step_period_us()); }
        std::vector<int64_t>* periods = nullptr;
    } period_object(simulator);
    period_object.periods = &periods;
    simulator.add_object(period_object);
    simulator.init(g_sim_now);
    simulator.advance(g_sim_now);
    place_in_air(100.0f);
    g_sim_now += STEP;
    simulator.advance(g_sim_now);
    const float height = static_cast<float>(quad.position.alt) - simulator.ground_alt.get();
    periods.clear();

    constexpr size_t kSteps = 500;
    g_sim_now += static_cast<int64_t>(kSteps) * STEP;
    simulator.advance(g_sim_now);
    ASSERT_EQ(periods.size(), kSteps);
    for (size_t i = 0; i < periods.size(); ++i) {
        EXPECT_EQ(periods[i], STEP) << i;
    }
    // A fall through the steps made up after the one before the stop, at
    // g x their time by the end (drag takes a little; the position moves a
    // step behind the velocity).
    const float fallen = height - (static_cast<float>(quad.position.alt) - simulator.ground_alt.get());
    const float falling = static_cast<float>(kSteps + 1) * static_cast<float>(STEP) * 1e-6f;
    EXPECT_GT(fallen, 0.9f * 9.80665f * falling * falling / 2.0f);
    EXPECT_LT(fallen, 9.80665f * falling * falling / 2.0f);
    EXPECT_GT(quad.velocity.z(), 0.9f * 9.80665f * falling);
    EXPECT_LT(quad.velocity.z(), 9.80665f * falling);
    EXPECT_EQ(simulator.simulated_time_us() - (START + STEP), static_cast<int64_t>(kSteps) * STEP);
}

// Without the flight stack's answers, the steps a late wake-up makes up fly
// on the commands the vehicle had when the simulator fell behind: what the flight stack published meanwhile (the
// actuator's time-out stopping the motors, a disarming) is taken by the
// newest step due, not by the first one made up. A hovering vehicle that the
// machine holds off for 1.5 s goes on hovering through the steps made up.
TEST_F(SimulationTest, MadeUpStepsFlyOnTheLastCommands) {
    const float hover = 0.429f;
    // The test publishes the commands by hand, stamped like answers.
    simulator.lockstep = false;
    simulator.init(g_sim_now);
    simulator.advance(g_sim_now);
    arm(true);
    command({hover, hover, hover, hover});
    g_sim_now += STEP;
    simulator.advance(g_sim_now);
    place_in_air(50.0f);
    for (Rotor& rotor : quad.rotors) {
        rotor.lag.value = hover;
    }
    const float before = quad.position.alt;

    command({0, 0, 0, 0});
    arm(false);
    g_sim_now += 1500000;
    simulator.advance(g_sim_now);
    EXPECT_NEAR(quad.position.alt, before, 0.01f) << "fell while the simulator made up its steps";
    // The newest step took them: from the next step on they act.
    EXPECT_EQ(quad.system_status_msg.armed, 0);
    for (const Rotor& rotor : quad.rotors) {
        EXPECT_EQ(rotor.command, 0.0f);
    }
    g_sim_now += STEP;
    simulator.advance(g_sim_now);
    EXPECT_FALSE(simulator.making_up());
}

// Every gyro sample of the steps a late simulator makes up reaches a reader
// that takes every sample, stamped with its own step's time; the other
// sensors too stamp what they sample with its time.
TEST_F(SimulationTest, SamplesOfMadeUpStepsKeepTheirOwnTimes) {
    GroupSubscription<TopicsGroup<msgs::autopilot::gyro_report, 1, 0>> gyro(topics::gyro_report_group(), true);
    Subscription<TopicsGroup<msgs::autopilot::accel_report, 1, 0>> accel(topics::accel_report_group());
    simulator.init(g_sim_now);
    simulator.advance(g_sim_now);
    msgs::autopilot::gyro_report g;
    while (gyro.wait(g, 0) != 0) {
    }
    const int64_t last_on_time = g_sim_now + 4000;
    g_sim_now = last_on_time;
    simulator.advance(g_sim_now);
    ASSERT_EQ(gyro.wait(g, 0), last_on_time);

    constexpr size_t kLateSteps = 50;
    g_sim_now += static_cast<int64_t>(kLateSteps) * 4000;
    simulator.advance(g_sim_now);
    std::vector<int64_t> stamps;
    for (int64_t t = gyro.wait(g, 0); t != 0; t = gyro.wait(g, 0)) {
        stamps.push_back(t);
    }
    ASSERT_EQ(stamps.size(), kLateSteps);
    for (size_t i = 0; i < stamps.size(); ++i) {
        EXPECT_EQ(stamps[i], last_on_time + static_cast<int64_t>(i + 1) * 4000) << i;
    }
    msgs::autopilot::accel_report a;
    ASSERT_TRUE(accel.update(a));
    EXPECT_EQ(accel.get_timestamp(), stamps.back());
}

// The flight stack's answer to the samples of a step: outputs stamped with
// the step's time.
void answer(int64_t step_time, float output = 0.0f) {
    msgs::autopilot::actuator_outputs msg;
    msg.outputs_num = 4;
    std::fill(msg.outputs, msg.outputs + 4, output);
    topics::actuator_outputs()->publish(msg, step_time);
}

// In lockstep, a simulator held off makes up the steps it missed, each at
// its own time and each on the answer to the one before (none of them flies
// on old commands), however long the hold-off: the world's clock catches up
// with the machine's. Before the first
// answer to a sample (the first step takes none, and answers stamped
// otherwise are no answers to samples) the simulator is not in lockstep.
TEST_F(SimulationTest, InLockstepEveryMadeUpStepFliesOnItsAnswer) {
    const struct {
        const char* what;
        int64_t late;
        size_t count;
    } kCases[] = {
        {"12 ms late", 12000, 3},
        {"stopped for 2 s", 2000000, 500},
        {"stopped for 20 s", 20000000, 5000},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Simulator sim;
        RecordingObject object(sim);
        sim.add_object(object);
        sim.init(START);
        answer(START);
        answer(START + 1);
        ASSERT_TRUE(sim.advance_one(START));
        EXPECT_FALSE(sim.in_lockstep());
        answer(START + 1);
        ASSERT_TRUE(sim.advance_one(START + 4000));
        EXPECT_FALSE(sim.in_lockstep()) << "an answer stamped with no sample's time";
        answer(START + 4000);
        EXPECT_TRUE(sim.take_answer());
        EXPECT_TRUE(sim.in_lockstep());
        object.times.clear();
        const int64_t now = START + 4000 + c.late;
        while (sim.advance_one(now)) {
            EXPECT_FALSE(sim.making_up());
            EXPECT_FALSE(sim.take_answer()) << "answered before its answer came";
            answer(object.times.back(), static_cast<float>(object.times.size()));
        }
        ASSERT_EQ(object.times.size(), c.count);
        EXPECT_EQ(object.times.front(), START + 8000);
        for (size_t i = 1; i < object.times.size(); ++i) {
            EXPECT_EQ(object.times[i] - object.times[i - 1], Simulator::STEP_US) << i;
        }
        EXPECT_GT(sim.next_step_due(), now);
        EXPECT_TRUE(sim.in_lockstep());
    }
}

// `object` on `sim`, started at `start`, two steps made and the second
// answered: in lockstep.
void start_in_lockstep(Simulator& sim, RecordingObject& object, int64_t start) {
    sim.add_object(object);
    sim.init(start);
    ASSERT_TRUE(sim.advance_one(start));
    ASSERT_TRUE(sim.advance_one(start + Simulator::STEP_US));
    answer(start + Simulator::STEP_US);
    ASSERT_TRUE(sim.take_answer());
    ASSERT_TRUE(sim.in_lockstep());
}

// In lockstep, a flight stack slower than the machine's clock leaves the
// world behind by a little at each step, here 4 ms a step until 14 s
// behind: every step is still made, each on its answer and its period after
// the one before, none skipped. A hold-off of 20 s on top of it is no jump
// either: once the flight stack answers at once again, the world makes up
// the 34 s it is behind in steps back to back, each on its answer, until it
// keeps the machine's time again.
TEST_F(SimulationTest, InLockstepASlowFlightStackIsFollowedHoweverFarBehindAndCaughtUpWith) {
    Simulator sim;
    RecordingObject object(sim);
    ASSERT_NO_FATAL_FAILURE(start_in_lockstep(sim, object, START));
    object.times.clear();
    int64_t now = START + STEP;
    constexpr int kSlowSteps = 3500;
    // One step for each answer, as the task makes them, an answer every 8 ms.
    for (int i = 0; i < kSlowSteps; ++i) {
        now += 2 * STEP;
        ASSERT_TRUE(sim.advance_one(now)) << i;
        answer(object.times.back());
    }
    ASSERT_EQ(object.times.size(), static_cast<size_t>(kSlowSteps));
    for (size_t i = 1; i < object.times.size(); ++i) {
        ASSERT_EQ(object.times[i] - object.times[i - 1], STEP) << i;
    }
    EXPECT_EQ(now - object.times.back(), 14000000) << "behind the clock";
    EXPECT_TRUE(sim.in_lockstep());

    const int64_t last = object.times.back();
    object.times.clear();
    now += 20000000;
    while (sim.advance_one(now)) {
        ASSERT_FALSE(sim.take_answer()) << "a step answered before its answer came";
        answer(object.times.back());
    }
    ASSERT_EQ(object.times.size(), static_cast<size_t>(34000000 / STEP));
    EXPECT_EQ(object.times.front(), last + STEP) << "the world's clock jumped";
    for (size_t i = 1; i < object.times.size(); ++i) {
        ASSERT_EQ(object.times[i] - object.times[i - 1], STEP) << i;
    }
    EXPECT_EQ(object.times.back(), now) << "not caught up";
    EXPECT_EQ(sim.largest_lag_us(), 34000000 - STEP) << "the first step after the hold-off";
    ASSERT_TRUE(sim.advance_one(now + STEP));
    EXPECT_EQ(sim.lag_us(), 0);
}

// Outputs stamped ahead of the last step made (the actuator's controls
// time-out stamps what it makes with the clock's time, which a step being
// begun has set already) answer no sample: the world waits for the answer to
// each step it makes up to that time.
TEST_F(SimulationTest, InLockstepOutputsStampedAheadOfTheWorldAnswerNothing) {
    Simulator sim;
    RecordingObject object(sim);
    ASSERT_NO_FATAL_FAILURE(start_in_lockstep(sim, object, START));
    // Three seconds late, an output stamped with a time no step has had.
    const int64_t now = START + STEP + 3000000;
    ASSERT_TRUE(sim.advance_one(now));
    answer(now);
    EXPECT_FALSE(sim.take_answer()) << "a time-out's output taken for the answer";
    for (size_t i = 1; i < 6; ++i) {
        answer(object.times.back());
        ASSERT_TRUE(sim.take_answer()) << i;
        ASSERT_TRUE(sim.advance_one(now)) << i;
        ASSERT_FALSE(sim.take_answer()) << i << ": a step answered before its answer came";
    }
    EXPECT_TRUE(sim.in_lockstep());
}

// A quadcopter held off in lockstep: each made-up step takes the answer
// published after the one before, so when the flight stack cuts the motors
// on the first of them the vehicle falls at once (without lockstep it flew
// on its last commands through all of them).
TEST_F(SimulationTest, InLockstepTheMadeUpStepsTakeTheNewCommands) {
    const float hover = 0.429f;
    simulator.init(g_sim_now);
    simulator.advance(g_sim_now);
    arm(true);
    g_sim_now += STEP;
    simulator.advance(g_sim_now);
    answer(g_sim_now, hover);
    g_sim_now += STEP;
    simulator.advance(g_sim_now);
    ASSERT_TRUE(simulator.in_lockstep());
    place_in_air(50.0f);
    for (Rotor& rotor : quad.rotors) {
        rotor.lag.value = hover;
    }
    const float before = quad.position.alt;
    answer(g_sim_now, 0.0f);
    g_sim_now += 5 * STEP;
    int steps = 0;
    while (simulator.advance_one(g_sim_now)) {
        answer(simulator.next_step_time() - STEP, 0.0f);
        ++steps;
    }
    EXPECT_EQ(steps, 5);
    // The rotors spin down from the first made-up step on (their lag has a
    // time constant of 56 ms): after the 16 ms the vehicle sinks.
    for (const Rotor& rotor : quad.rotors) {
        EXPECT_EQ(rotor.command, 0.0f);
        EXPECT_LT(rotor.lag.value, 0.9f * hover);
    }
    EXPECT_GT(quad.velocity.z(), 0.01f) << "flew on the old commands";
    EXPECT_LT(quad.position.alt, before);
}

// The task waits for the flight stack's answer before each step, however
// long it takes: a flight stack that holds an answer back for 600 ms (three
// times what once made the world step on without it) holds the world, and
// one that stops answering holds it until the task is stopped. Nothing says
// the world stepped on.
TEST_F(SimulationTest, TheTaskWaitsForTheFlightStack) {
    set_time_source(nullptr);
    CountingObject counter(simulator);
    simulator.add_object(counter);
    GroupSubscription<TopicsGroup<msgs::autopilot::gyro_report, 1, 0>> gyro(topics::gyro_report_group(), true);
    std::atomic<bool> holding{false};
    std::atomic<bool> in_hold{false};
    std::atomic<bool> done{false};
    // The flight stack: answers every gyro sample with its time, unless told
    // to hold; it says when it holds.
    std::thread flight_stack([&] {
        msgs::autopilot::gyro_report g;
        while (!done) {
            const int64_t t = gyro.wait(g, 20000);
            while (holding && !done && t != 0) {
                in_hold = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling the test's flag
            }
            in_hold = false;
            if (t != 0) {
                answer(t);
            }
        }
    });
    orvanta::test::ConsoleCapture console;
    bool engaged = false;
    int held_steps = -1;
    int silent_steps = -1;
    console.around([&] {
        simulator.start();
        const auto count = [&] {
            std::lock_guard<std::mutex> lock(simulator.mutex);
            return counter.updates;
        };
        const auto in_lockstep = [&] {
            std::lock_guard<std::mutex> lock(simulator.mutex);
            return simulator.in_lockstep();
        };
        engaged = orvanta::test::wait_until([&] { return in_lockstep() && count() > 10; });
        holding = true;
        // Once the flight stack holds, the step whose samples it holds is
        // the last one made.
        engaged = engaged && orvanta::test::wait_until([&] { return in_hold.load(); });
        const int before = count();
        std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the hold itself
        held_steps = count() - before;
        holding = false;
        const int after = count();
        engaged = engaged && orvanta::test::wait_until([&] { return count() > after + 10; });
        // The flight stack stops answering.
        done = true;
        flight_stack.join();
        const int silent = count();
        std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the silence
        silent_steps = count() - silent;
        stop_task(simulator);
    });
    if (flight_stack.joinable()) {
        done = true;
        flight_stack.join();
    }
    ASSERT_TRUE(engaged) << console.text();
    EXPECT_EQ(held_steps, 0) << "the world went on without the flight stack";
    // The step whose samples came as the flight stack fell silent may be
    // answered still, and the next one made.
    EXPECT_LE(silent_steps, 1) << "the world stepped on without the flight stack";
    EXPECT_TRUE(simulator.finished);
    EXPECT_EQ(console.count("in lockstep with the flight stack"), 1u) << console.text();
    EXPECT_EQ(console.count("without it"), 0u) << console.text();
}

// A flight stack held off beside the world, as a starved processor keeps
// its threads runnable but not running, is on its way to answer: the world
// waits for it. (The flight stack here spins for 600 ms before it answers
// one sample: runnable throughout, however the machine shares its
// processors.)
TEST_F(SimulationTest, AFlightStackHeldOffBesideTheWorldIsWaitedFor) {
    set_time_source(nullptr);
    CountingObject counter(simulator);
    simulator.add_object(counter);
    GroupSubscription<TopicsGroup<msgs::autopilot::gyro_report, 1, 0>> gyro(topics::gyro_report_group(), true);
    const auto count = [&] {
        std::lock_guard<std::mutex> lock(simulator.mutex);
        return counter.updates;
    };
    std::atomic<bool> spin{false};
    std::atomic<bool> done{false};
    std::atomic<int> steps_while_held{-1};
    std::thread flight_stack([&] {
        msgs::autopilot::gyro_report g;
        while (!done) {
            const int64_t t = gyro.wait(g, 20000);
            if (t == 0) {
                continue;
            }
            if (spin.exchange(false)) {
                const int before = count();
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
                while (std::chrono::steady_clock::now() < until) {
                }
                steps_while_held = count() - before;
            }
            answer(t);
        }
    });
    orvanta::test::ConsoleCapture console;
    bool engaged = false;
    bool answered_again = false;
    console.around([&] {
        simulator.start();
        const auto in_lockstep = [&] {
            std::lock_guard<std::mutex> lock(simulator.mutex);
            return simulator.in_lockstep();
        };
        engaged = orvanta::test::wait_until([&] { return in_lockstep() && count() > 10; });
        spin = true;
        answered_again = engaged && orvanta::test::wait_until([&] { return steps_while_held.load() >= 0; });
        const int after = count();
        answered_again = answered_again && orvanta::test::wait_until([&] { return count() > after + 10; });
        done = true;
        flight_stack.join();
        stop_task(simulator);
    });
    if (flight_stack.joinable()) {
        done = true;
        flight_stack.join();
    }
    ASSERT_TRUE(engaged) << console.text();
    ASSERT_TRUE(answered_again) << console.text();
    EXPECT_EQ(steps_while_held.load(), 0) << console.text();
    EXPECT_EQ(console.count("in lockstep with the flight stack"), 1u) << console.text();
}

// A task sleeping on the world's clock: one cycle at every `period_us` of
// the clock from `first` on, each recording the clock's time and the
// newest gyro sample's time at its start and at its end (after `busy_us`
// of the machine's time), until stopped.
class ClockCycler : public TaskBase {
public:
    ClockCycler(SimulationClock& clock_, int64_t first_, int64_t period_, int64_t busy_)
        : TaskBase("cycler"), clock(clock_), first(first_), period(period_), busy(busy_) {}

    struct Cycle {
        int64_t at, sample_before, sample_after;
    };

    void run() override {
        GroupSubscription<TopicsGroup<msgs::autopilot::gyro_report, 1, 0>> gyro(topics::gyro_report_group());
        int64_t next = first;
        clock.sleep_until(*this, next);
        while (running) {
            msgs::autopilot::gyro_report g;
            gyro.update(g);
            Cycle cycle{clock.now(), gyro.get_timestamp(), 0};
            if (busy > 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(busy));  // a cycle that takes its time
            }
            gyro.update(g);
            cycle.sample_after = gyro.get_timestamp();
            {
                std::lock_guard<std::mutex> lock(cycles_mutex);
                cycles.push_back(cycle);
            }
            next += period;
            clock.sleep_until(*this, next);
        }
        clock.leave(*this);
    }

    std::vector<Cycle> taken() {
        std::lock_guard<std::mutex> lock(cycles_mutex);
        return cycles;
    }

    SimulationClock& clock;
    const int64_t first, period, busy;
    std::mutex cycles_mutex;
    std::vector<Cycle> cycles;
};

// The world's clock reads the machine's until it is set, then only what it
// is set to, never back. A task sleeping on it wakes once it reads the
// task's time, and the world that sets it waits until every task due by then
// has run and slept again: after each setting, every cycle due has run. A
// stopped task is waited for no more. handled() keeps the newest time it is
// told and moves the answer count.
TEST(SimulationClock, TasksDueAreWaitedForAndWakeAtTheirTime) {
    set_time_source(nullptr);
    SimulationClock clock;
    EXPECT_LE(std::llabs(clock.now() - machine_time_us()), 1000000);
    constexpr int64_t T0 = 1000000;
    clock.set(T0);
    clock.set(T0 - 1);
    EXPECT_EQ(clock.now(), T0);

    ClockCycler cycler(clock, T0 + 10000, 10000, 0);
    std::atomic<bool> world_running{true};
    ASSERT_TRUE(cycler.start());
    ASSERT_TRUE(orvanta::test::wait_until([&] { return clock.sleepers() == 1; }));
    for (int64_t t = T0 + 4000; t <= T0 + 200000; t += 4000) {
        clock.set(t);
        ASSERT_TRUE(clock.wait_for_sleepers(world_running)) << t;
        const std::vector<ClockCycler::Cycle> cycles = cycler.taken();
        ASSERT_EQ(cycles.size(), static_cast<size_t>((t - T0) / 10000)) << t;
        if (!cycles.empty()) {
            const int64_t due = T0 + static_cast<int64_t>(cycles.size()) * 10000;
            EXPECT_GE(cycles.back().at, due);
            EXPECT_LT(cycles.back().at, due + 4000);
        }
    }
    stop_task(cycler);
    EXPECT_EQ(clock.sleepers(), 0u);
    clock.set(T0 + 1000000);
    EXPECT_TRUE(clock.wait_for_sleepers(world_running)) << "a stopped task is waited for";

    const uint64_t answers = clock.answers();
    clock.handled(T0 + 8000);
    clock.handled(T0 + 4000);
    EXPECT_EQ(clock.handled_time(), T0 + 8000);
    EXPECT_EQ(clock.answers(), answers + 2);
    clock.wait_for_answer(answers);  // returns at once: the count has moved
}

// The simulator task sets its clock to each step's time before it makes the
// step, and makes it only once the tasks due by that time have run: a
// cycle sees the world as it was at its time (the step before), and the
// world stays there while the cycle runs, however long that takes (5 ms of
// the machine's time at every cycle here, longer than a step). The cycles
// come at the first step of their time, 10 ms of the clock apart on average.
TEST_F(SimulationTest, TheTaskMakesAStepOnlyOnceTheTasksDueByItHaveRun) {
    set_time_source(nullptr);
    simulator.lockstep = false;
    // The first cycle falls well after the simulator's start: one that came
    // before the world's first step (a start held off on a busy machine)
    // would see no world at all.
    ClockCycler cycler(simulator.clock, machine_time_us() + 2000000, 10000, 5000);
    ASSERT_TRUE(cycler.start());
    ASSERT_TRUE(orvanta::test::wait_until([&] { return simulator.clock.sleepers() == 1; }));
    simulator.start();
    const bool cycled = orvanta::test::wait_until([&] { return cycler.taken().size() >= 40; });
    stop_task(cycler);
    stop_task(simulator);
    ASSERT_TRUE(cycled);
    const std::vector<ClockCycler::Cycle> cycles = cycler.taken();
    for (size_t i = 0; i < cycles.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cycles[i].at - cycles[i].sample_before, STEP) << "not the world of the step before";
        EXPECT_EQ(cycles[i].sample_after, cycles[i].sample_before) << "the world stepped during the cycle";
        if (i > 0) {
            EXPECT_GE(cycles[i].at - cycles[i - 1].at, 8000);
            EXPECT_LE(cycles[i].at - cycles[i - 1].at, 12000);
        }
    }
    const double mean = static_cast<double>(cycles.back().at - cycles.front().at) / static_cast<double>(cycles.size() - 1);
    EXPECT_NEAR(mean, 10000.0, 400.0);
}

// The status texts said since `sub` last looked.
std::vector<std::string> texts_said(
    Subscription<Topic<msgs::autopilot::status_text, topics::STATUS_TEXT_DEPTH, 0>>& sub) {
    std::vector<std::string> said;
    msgs::autopilot::status_text text;
    while (sub.update(text)) {
        said.emplace_back(text.text, strnlen(text.text, sizeof(text.text)));
    }
    return said;
}

// A wait of the world is told once it has lasted 3 s, then after 6, 12, 24
// ... s of it, each line naming what it waits for, and its end is told with
// how long it lasted; a shorter wait is not told. A gap between two looks
// is the program held off, not a wait: a 20-s stop of the whole program
// tells nothing.
TEST(StallTeller, TellsALastingWaitAtASlowingPaceAndItsEnd) {
    const struct {
        const char* what;
        int64_t waited_us;
        int64_t held_off_us;  // one gap in the middle of the looks
        std::vector<std::string> want;
    } kCases[] = {
        {"2.9 s", 2900000, 0, {}},
        {"a 20 s stop of the program and 2 s of waiting", 2000000, 20000000, {}},
        {"30 s",
         30000000,
         0,
         {"Waiting for the flight stack: commander for 3 s", "Waiting for the flight stack: commander for 6 s",
          "Waiting for the flight stack: commander for 12 s", "Waiting for the flight stack: commander for 24 s",
          "The flight stack is back: commander after 30.0 s"}},
        {"3.5 s, with a 20 s stop of the program in it",
         3500000,
         20000000,
         {"Waiting for the flight stack: commander for 3 s", "The flight stack is back: commander after 3.5 s"}},
    };
    Subscription<Topic<msgs::autopilot::status_text, topics::STATUS_TEXT_DEPTH, 0>> texts(topics::status_text(), true);
    texts_said(texts);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        StallTeller teller;
        orvanta::test::ConsoleCapture console;
        console.around([&] {
            // Two waits of the same kind, one after the other: each is told
            // on its own.
            for (int wait = 0; wait < 2; ++wait) {
                int64_t now = 1000000000;
                constexpr int64_t kLook = 10000;
                for (int64_t waited = 0; waited < c.waited_us; waited += kLook) {
                    if (teller.waiting(now)) {
                        teller.tell("commander");
                    }
                    now += kLook;
                    if (c.held_off_us != 0 && waited == c.waited_us / 2) {
                        now += c.held_off_us;
                    }
                }
                teller.stepped(now);
                EXPECT_EQ(teller.waited_us(), 0);
                EXPECT_EQ(texts_said(texts), c.want) << wait;
            }
        });
        EXPECT_EQ(console.count("simulator: WARNING: waiting for the flight stack: commander for "),
                  2 * (c.want.empty() ? 0 : c.want.size() - 1))
            << console.text();
        EXPECT_EQ(console.count("simulator: the flight stack is back: commander after "), c.want.empty() ? 0u : 2u);
    }
}

// A world left behind is told from the first second behind, again each
// time the lag has doubled or 10 s have passed, and once back in step; a
// lag under a second is not told. The looks come every half second, as the
// program's main loop makes them; `lags` is the world's lag at each look.
TEST(LagTeller, TellsAWorldLeftBehindWhileItIsAndItsReturn) {
    const auto ramp = [](int64_t from, int64_t to, int64_t step) {
        std::vector<int64_t> out;
        for (int64_t lag = from; step > 0 ? lag <= to : lag >= to; lag += step) {
            out.push_back(lag);
        }
        return out;
    };
    const auto join = [](std::vector<std::vector<int64_t>> parts) {
        std::vector<int64_t> out;
        for (const auto& p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    const struct {
        const char* what;
        std::vector<int64_t> lags;
        std::vector<std::string> want;
    } kCases[] = {
        {"hold-offs under a second", join({ramp(0, 900000, 300000), ramp(900000, 0, -300000)}), {}},
        {"a 1.5 s hold-off made up",
         {0, 1500000, 1000000, 500000, 0},
         {"World 1.5 s behind the machine, 1.5 s at most", "World back in step, was 1.5 s behind at most"}},
        // A starved world: half a second more behind at every look.
        {"a world at half the machine's pace for 20 s, then caught up",
         join({ramp(0, 10000000, 250000), {200000}}),
         {"World 1.0 s behind the machine, 1.0 s at most", "World 2.0 s behind the machine, 2.0 s at most",
          "World 4.0 s behind the machine, 4.0 s at most", "World 8.0 s behind the machine, 8.0 s at most",
          "World back in step, was 10.0 s behind at most"}},
        // A world that stays behind is told again every 10 s.
        {"3 s behind for 25 s",
         join({{3000000}, std::vector<int64_t>(50, 3000000), {0}}),
         {"World 3.0 s behind the machine, 3.0 s at most", "World 3.0 s behind the machine, 3.0 s at most",
          "World 3.0 s behind the machine, 3.0 s at most", "World back in step, was 3.0 s behind at most"}},
    };
    Subscription<Topic<msgs::autopilot::status_text, topics::STATUS_TEXT_DEPTH, 0>> texts(topics::status_text(), true);
    texts_said(texts);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        LagTeller teller;
        orvanta::test::ConsoleCapture console;
        console.around([&] {
            int64_t now = 1000000000;
            for (const int64_t lag : c.lags) {
                (void)teller.look(now, lag);
                now += 500000;
            }
        });
        EXPECT_EQ(texts_said(texts), c.want);
        EXPECT_FALSE(teller.behind());
        EXPECT_EQ(console.count("simulator: WARNING: the world is "), c.want.empty() ? 0u : c.want.size() - 1)
            << console.text();
    }
}

// A task sleeping on the world's clock that does not come back to it holds
// the world, which waits for it without a step and tells so, naming it, at
// the slowing pace; once the task sleeps again the world says it is back
// and steps on. The machine's clock is the test's: it moves 10 ms at every
// millisecond of the test's.
TEST_F(SimulationTest, AWorldHeldByATaskOnItsClockTellsWhatItWaitsFor) {
    static std::atomic<int64_t> machine{START};
    set_time_source([] { return machine.load(); });
    simulator.lockstep = false;
    std::atomic<bool> hold{false};
    std::atomic<bool> holding{false};
    struct HeldTask : TaskBase {
        HeldTask(SimulationClock& clock_, std::atomic<bool>& hold_, std::atomic<bool>& holding_)
            : TaskBase("held_task"), clock(clock_), hold(hold_), holding(holding_) {}
        void run() override {
            int64_t next = clock.now() + 10000;
            while (running) {
                clock.sleep_until(*this, next);
                while (hold && running) {
                    holding = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // held: not on the clock
                }
                holding = false;
                next += 10000;
            }
            clock.leave(*this);
        }
        SimulationClock& clock;
        std::atomic<bool>& hold;
        std::atomic<bool>& holding;
    } task(simulator.clock, hold, holding);
    Subscription<Topic<msgs::autopilot::status_text, topics::STATUS_TEXT_DEPTH, 0>> texts(topics::status_text(), true);
    texts_said(texts);
    std::vector<std::string> said;
    // Moves the machine's clock until `done` holds or the bound passes.
    const auto run_machine_until = [&](const std::function<bool()>& done) {
        return orvanta::test::wait_until(
            [&] {
                machine += 10000;
                for (std::string& t : texts_said(texts)) {
                    said.push_back(std::move(t));
                }
                return done();
            },
            std::chrono::seconds(120), std::chrono::milliseconds(1));
    };
    const auto told = [&](const std::string& text) {
        return std::find(said.begin(), said.end(), text) != said.end();
    };
    bool held = false;
    bool back = false;
    int64_t world_held = 0;
    int64_t world_after = 0;
    orvanta::test::ConsoleCapture console;
    console.around([&] {
        simulator.start();
        held = task.start() && run_machine_until([&] { return simulator.clock.sleepers() == 1; });
        held = held && run_machine_until([&] { return simulator.clock.now() > START + 100000; });
        hold = true;
        held = held && run_machine_until([&] { return holding.load(); });
        world_held = simulator.clock.now();
        held = held && run_machine_until([&] { return told("Waiting for the flight stack: held_task for 6 s"); });
        world_after = simulator.clock.now();
        hold = false;
        back = held && run_machine_until([&] { return simulator.clock.now() > world_after + 100000; });
        stop_task(task);
        stop_task(simulator);
    });
    set_time_source(sim_clock);
    ASSERT_TRUE(held) << console.text();
    ASSERT_TRUE(back) << console.text();
    // The step whose time the task was due by is the last one the world
    // made while it held.
    EXPECT_LE(world_after - world_held, STEP);
    ASSERT_GE(said.size(), 3u);
    EXPECT_EQ(said[0], "Waiting for the flight stack: held_task for 3 s");
    EXPECT_EQ(said[1], "Waiting for the flight stack: held_task for 6 s");
    EXPECT_EQ(said[2].rfind("The flight stack is back: held_task after ", 0), 0u) << said[2];
    EXPECT_EQ(console.count("waiting for the flight stack: held_task for 3 s"), 1u) << console.text();
    EXPECT_EQ(console.count("the flight stack is back: held_task after "), 1u) << console.text();
}

// The task initialises its objects once, steps them and returns once its
// running flag clears.
TEST_F(SimulationTest, TaskStepsUntilStopped) {
    set_time_source(nullptr);
    CountingObject counter(simulator);
    simulator.add_object(counter);
    simulator.start();
    for (;;) {
        std::lock_guard<std::mutex> lock(simulator.mutex);
        if (counter.updates >= 2) {
            break;
        }
    }
    stop_task(simulator);
    EXPECT_TRUE(simulator.finished);
    EXPECT_EQ(counter.inits, 1);
    EXPECT_GE(counter.updates, 2);
}

}  // namespace
}  // namespace orvanta::test
