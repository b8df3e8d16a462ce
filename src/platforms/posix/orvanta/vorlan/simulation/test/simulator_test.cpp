// The physics task: the wind, the object list and the task loop.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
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
// start, then one every 4 ms. A late call makes up every step it missed,
// each at its own time; of a pause longer than the catch-up limit only the
// last two seconds are made up in steps.
TEST_F(SimulationTest, AdvanceMakesUpTheStepsALateWakeUpMissed) {
    const struct {
        const char* what;
        int64_t late;  // after the step at START + 4 ms
        std::vector<int64_t> first_steps;  // after START + 4 ms, relative to START
        size_t count;
    } kCases[] = {
        {"on time", 4000, {8000}, 1},
        {"a little early: nothing is due", 3999, {}, 0},
        {"between two steps", 6000, {8000}, 1},
        {"300 ms late", 300000, {8000, 12000, 16000}, 75},
        {"1.5 s late", 1500000, {8000, 12000, 16000}, 375},
        {"stopped for 5 s", 5000000, {3004000, 3008000, 3012000}, 501},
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
        sim.advance(START + 4000 + c.late);
        ASSERT_EQ(object.times.size(), c.count);
        for (size_t i = 0; i < c.first_steps.size(); ++i) {
            EXPECT_EQ(object.times[i] - START, c.first_steps[i]) << i;
        }
        for (size_t i = 1; i < object.times.size(); ++i) {
            EXPECT_EQ(object.times[i] - object.times[i - 1], Simulator::STEP_US) << i;
        }
        if (!object.times.empty()) {
            EXPECT_LE(object.times.back(), START + 4000 + c.late);
            EXPECT_GT(object.times.back() + Simulator::STEP_US, START + 4000 + c.late);
            EXPECT_EQ(sim.next_step_time(), object.times.back() + Simulator::STEP_US);
        }
    }
}

// Every step integrates its own period, a step after a stopped process too:
// a vehicle that falls through a 10 s stop falls as far as the steps made up
// take it, not as far as ten seconds would.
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

    g_sim_now += 10000000;
    simulator.advance(g_sim_now);
    ASSERT_EQ(periods.size(), 501u);
    for (size_t i = 0; i < periods.size(); ++i) {
        EXPECT_EQ(periods[i], STEP) << i;
    }
    // A fall through the 501 steps, at most g (2.004 s)² / 2 = 19.7 m (air
    // drag takes some); ten seconds of it would be 490 m.
    const float fallen = height - (static_cast<float>(quad.position.alt) - simulator.ground_alt.get());
    EXPECT_GT(fallen, 15.0f);
    EXPECT_LT(fallen, 20.0f);
    EXPECT_GT(quad.velocity.z(), 15.0f);
    EXPECT_LT(quad.velocity.z(), 19.7f);
    EXPECT_EQ(simulator.simulated_time_us() - (START + STEP), 501 * STEP);
}

// Without the flight stack's answers, the steps a late wake-up makes up fly
// on the commands the vehicle had when the simulator fell behind: what the flight stack published meanwhile (the
// actuator's time-out stopping the motors, a disarming) is taken by the
// newest step due, not by the first one made up. A hovering vehicle that the
// machine holds off for 1.5 s goes on hovering.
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

    g_sim_now += 300000;
    simulator.advance(g_sim_now);
    std::vector<int64_t> stamps;
    for (int64_t t = gyro.wait(g, 0); t != 0; t = gyro.wait(g, 0)) {
        stamps.push_back(t);
    }
    ASSERT_EQ(stamps.size(), 75u);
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
// on old commands); of a hold-off longer than the lockstep's catch-up limit
// only the last ten seconds are made up. Before the first answer to a
// sample (the first step takes none, and answers stamped otherwise are no
// answers to samples) the simulator is not in lockstep.
TEST_F(SimulationTest, InLockstepEveryMadeUpStepFliesOnItsAnswer) {
    const struct {
        const char* what;
        int64_t late;
        size_t count;
    } kCases[] = {
        {"300 ms late", 300000, 75},
        {"stopped for 5 s", 5000000, 1250},
        {"stopped for 20 s", 20000000, 2501},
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
        for (size_t i = 1; i < object.times.size(); ++i) {
            EXPECT_EQ(object.times[i] - object.times[i - 1], Simulator::STEP_US) << i;
        }
        EXPECT_LE(object.times.back(), now);
        EXPECT_GT(object.times.back() + Simulator::STEP_US, now);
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
// behind: every step is still made, each on its answer, none skipped. A
// single hold-off longer than the catch-up limit still loses its rest:
// 20 s held off, 14 s behind already, 24 s are made up.
TEST_F(SimulationTest, InLockstepASlowFlightStackIsFollowedHoweverFarBehind) {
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
        answer(object.times.back());
    }
    ASSERT_FALSE(object.times.empty());
    EXPECT_EQ(object.times.front() - last, 10000000 + STEP) << "the rest of the hold-off skipped";
    for (size_t i = 1; i < object.times.size(); ++i) {
        ASSERT_EQ(object.times[i] - object.times[i - 1], STEP) << i;
    }
    EXPECT_LE(object.times.back(), now);
    EXPECT_GT(object.times.back() + STEP, now);
}

// The actuator's outputs made without new controls (its controls time-out)
// are stamped with the machine's clock, ahead of a world in lockstep behind
// it: they answer no sample, and the world waits for the answer to each step
// it makes up to that time.
TEST_F(SimulationTest, InLockstepOutputsStampedAheadOfTheWorldAnswerNothing) {
    Simulator sim;
    RecordingObject object(sim);
    ASSERT_NO_FATAL_FAILURE(start_in_lockstep(sim, object, START));
    // Three seconds behind the machine's clock, the actuator times out.
    const int64_t now = START + STEP + 3000000;
    ASSERT_TRUE(sim.advance_one(now));
    answer(now);
    EXPECT_FALSE(sim.take_answer()) << "a time-out's output taken for the answer";
    for (int i = 0; i < 500; ++i) {
        answer(object.times.back());
        ASSERT_TRUE(sim.take_answer()) << i;
        ASSERT_TRUE(sim.advance_one(now)) << i;
        ASSERT_FALSE(sim.take_answer()) << i << ": a step answered before its answer came";
    }
    EXPECT_TRUE(sim.in_lockstep());
}

// A quadcopter held 1.5 s in lockstep: each made-up step takes the answer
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
    g_sim_now += 1500000;
    int steps = 0;
    while (simulator.advance_one(g_sim_now)) {
        answer(simulator.next_step_time() - STEP, 0.0f);
        ++steps;
    }
    EXPECT_EQ(steps, 375);
    EXPECT_LT(quad.position.alt, before - 5.0f) << "flew on the old commands";
}

// The task waits for the flight stack's answer before each step: a flight
// stack that holds an answer back holds the world; one that stops answering
// lets it step on after the time-out, with a line saying so.
//
// A hold is judged only when it stayed within the time-out: on a busy
// machine the test's own thread can sleep past it (or the flight stack's
// thread is held off that long), and the world then rightly steps on; the
// lockstep starts again with the next answer, and the hold is made again.
// Each lockstep ends with one line.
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
            while (holding && !done) {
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
    constexpr int kAttempts = 5;
    bool engaged = true;
    int held_steps = -1;
    bool stepped_on = false;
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
        for (int attempt = 0; attempt < kAttempts && held_steps < 0 && engaged; ++attempt) {
            const int from = count();
            engaged = orvanta::test::wait_until([&] { return in_lockstep() && count() > from + 10; });
            holding = true;
            // Once the flight stack holds, the step whose samples it holds
            // is the last one made.
            engaged = engaged && orvanta::test::wait_until([&] { return in_hold.load(); });
            const int before = count();
            std::this_thread::sleep_for(std::chrono::milliseconds(80));  // the hold itself, well within the time-out
            const int held = count() - before;
            if (in_lockstep()) {
                held_steps = held;
            }
            holding = false;
        }
        // The flight stack stops answering.
        done = true;
        flight_stack.join();
        const int silent = count();
        stepped_on = orvanta::test::wait_until([&] { return count() > silent + 10; });
        stop_task(simulator);
    });
    if (flight_stack.joinable()) {
        done = true;
        flight_stack.join();
    }
    ASSERT_TRUE(engaged) << console.text();
    ASSERT_GE(held_steps, 0) << "every hold outlasted the time-out";
    EXPECT_EQ(held_steps, 0) << "the world went on without the flight stack";
    EXPECT_TRUE(stepped_on);
    const size_t lockstep_lines = console.count("in lockstep with the flight stack");
    EXPECT_GE(lockstep_lines, 1u) << console.text();
    EXPECT_EQ(console.count("no answer from the flight stack"), lockstep_lines) << console.text();
}

// A flight stack held off beside the world, as a starved processor keeps
// its threads runnable but not running, is on its way to answer: the world
// waits for it well past the time-out instead of stepping on without it.
// (The flight stack here spins for three time-outs before it answers one
// sample: runnable throughout, however the machine shares its processors.)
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
                const auto until =
                    std::chrono::steady_clock::now() + std::chrono::microseconds(3 * Simulator::ANSWER_TIMEOUT_US);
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
