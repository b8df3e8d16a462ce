#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "orvanta/att_pos_estimator/att_pos_estimator.h"
#include "orvanta/commander/commander.h"
#include "orvanta/file/parameter_file_storage.h"
#include "orvanta/mixer/actuator.h"
#include "orvanta/multicopter_control/multicopter_control.h"
#include "orvanta/mixer/mixer.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/vorlan/simulation/multicopter.h"

// The in-process flight harness: the simulated quadcopter and the flight
// stack's stages run in lock-step in one thread, faster than real time and
// the same on every run. As in the program, the flight stack reads the
// simulated world's clock (time_us reads the simulator's clock) while the
// world keeps its schedule on the machine's, here a fake one. Test support
// only.
namespace orvanta::flight_test {

// Makes the machine's clock the harness's fake one from before anything is
// built until after everything is destroyed.
class FakeClock {
public:
    FakeClock();
    ~FakeClock();
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;
};

class FlightHarness : private FakeClock, private TopicListener {
public:
    // Far from 0, which components read as "never".
    static constexpr int64_t START_US = 100000000;
    static constexpr int64_t SIMULATOR_PERIOD_US = Simulator::STEP_US;
    static constexpr int64_t COMMANDER_PERIOD_US = 10000;

    struct Truth {
        LatLonAlt position;
        Eigen::Vector3f velocity;
        Eigen::Quaternionf attitude;
        Eigen::Vector3f rates;
        float height;  // above the ground
    };

    // Sets the fake clock, makes a fresh working directory, builds the
    // simulator and its quadcopter with the world magnetic model and gives
    // the parameters vorlan-sim's defaults.
    FlightHarness();
    ~FlightHarness() override;
    FlightHarness(const FlightHarness&) = delete;
    FlightHarness& operator=(const FlightHarness&) = delete;

    // The flight stack's stages; whatever the order they are added in, each
    // pass runs them in the loop's order: estimator, control, actuator.
    AttPosEstimator& add_estimator();
    MulticopterControl& add_control();
    Actuator& add_actuator();
    // The commander, cycled every COMMANDER_PERIOD_US as periodic work.
    Commander& add_commander();
    // A stage of the caller's, after the flight stack's and those already
    // added.
    void add_stage(std::function<void()> stage);
    // Something that runs every `period_us` of the world's clock (the
    // commander's cycle, a test's publishers), from its present time on: as
    // a task sleeping on the program's task clock, it runs once the world
    // begins the step of its time, before the step is made.
    void add_periodic(int64_t period_us, std::function<void(int64_t now)> work);

    // The simulator makes no step for the next `us` microseconds of the
    // machine's clock, as when the program's simulator task wakes that late
    // on a busy machine; then it goes on as that task does.
    void pause_simulator(int64_t us);
    // From now on the simulator makes at most `steps` steps per pass, each
    // answered, as the program's tasks on a starved processor make up
    // held-off steps hardly faster than the schedule. 0 lifts the limit.
    void starve_flight_stack(int steps);

    // The whole process stops for `us` microseconds of the machine's clock
    // (SIGSTOP, then SIGCONT): nothing runs meanwhile, and afterwards the
    // simulator goes on as the program's task does.
    void stop_process(int64_t us);

    // Runs the work due in the next `us` microseconds of the machine's clock
    // (everything before the time already run plus `us`).
    void run_for(int64_t us);
    // The same, stopping early once `done` holds after some work; whether it
    // did. A stop ends the time already run just after that work.
    bool run_until(const std::function<bool()>& done, int64_t limit_us);

    // The world's clock, which the flight stack reads; the machine's.
    int64_t now() const;
    int64_t machine_now() const;
    int64_t elapsed() const { return now() - START_US; }
    Truth truth() const;
    // The newest ATTITUDE_POSITION (zeros before the first).
    const msgs::autopilot::attitude_position& attitude_position() const { return _attitude_position; }
    // Every STATUS_TEXT, in order.
    const std::vector<std::string>& status_texts() const { return _status_texts; }
    const std::string& working_directory() const { return _directory; }

    Simulator simulator;
    Quadcopter quad;
    std::unique_ptr<AttPosEstimator> estimator;
    std::unique_ptr<MulticopterControl> control;
    std::unique_ptr<VorlanMixer> mixer;
    std::unique_ptr<Actuator> actuator;
    std::unique_ptr<Commander> commander;

private:
    struct Periodic {
        int64_t period;
        int64_t next;
        std::function<void(int64_t)> work;
    };

    void on_topic_update(TopicBase& topic) override;
    void pass();
    // The periodic work due by the world's clock.
    void run_periodic();
    // The estimator, the control and the actuator take what is new.
    void flight_stack_turn(int64_t t);
    // The actuator's task at `t` of the world's clock, its wait for
    // controls ended.
    void actuator_turn(int64_t t);

    std::string _previous_directory;
    std::string _directory;
    // "params.txt" in the working directory, as the vehicle simulator keeps
    // it, so that the commander's saves are real writes.
    ParameterFileStorage _parameter_storage{"parameters", "params.txt"};
    ParameterStorage* _previous_storage = nullptr;
    bool _started = false;
    // On the machine's clock.
    int64_t _horizon = START_US;  // everything before it has run
    int64_t _next_pass = START_US;
    int64_t _simulator_resume = 0;
    int _steps_per_pass = 0;  // 0: every step due
    std::vector<std::function<void()>> _stages;
    std::vector<Periodic> _periodic;
    Subscription<Topic<msgs::autopilot::attitude_position, 1, 0>> _attitude_position_sub;
    msgs::autopilot::attitude_position _attitude_position{};
    Subscription<Topic<msgs::autopilot::actuator_controls, 1, 0>> _actuator_controls_sub;
    int64_t _last_actuator_run = 0;
    Subscription<Topic<msgs::autopilot::status_text, topics::STATUS_TEXT_DEPTH, 0>> _status_text_sub;
    std::vector<std::string> _status_texts;
};

// Metres between two positions on the estimator's sphere: north, east, down.
Eigen::Vector3d ned_difference(const LatLonAlt& from, const LatLonAlt& to);

// What the commander would publish, for flights without it: SYSTEM_STATUS
// with `armed` and valid position and barometric altitude, and a
// POSITION_SETPOINT to `target` (radians, metres) in `mode`.
void publish_status_and_setpoint(bool armed, const LatLonAlt& target, uint8_t mode);

// Sets a float parameter by name, as a remote setting does, and announces it.
void set_parameter(const char* name, float value);

}  // namespace orvanta::flight_test
