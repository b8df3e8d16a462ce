#pragma once

#include <cstddef>
#include <cstdint>

#include "orvanta/containers/array_list.h"
#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/mixer/mixer.h"
#include "orvanta/tasks/tasks.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"

namespace orvanta {

// Hands mixed outputs to hardware.
class ActuatorDriver {
public:
    virtual ~ActuatorDriver() = default;
    // `count` outputs, the first of them for this driver's first channel.
    virtual void write(const float* outputs, size_t count, bool armed) = 0;
    // How many outputs the driver takes.
    virtual size_t get_channels() = 0;
    virtual void on_parameters_updated() {}
};

// The task "actuator": mixes every "ACTUATOR_CONTROLS" message into outputs,
// hands them to the drivers and publishes "ACTUATOR_OUTPUTS", stamped with
// the controls' time (the time of the samples they answer, which the
// simulated vehicle waits for). Disarmed, or without controls for the
// time-out, every output is 0. Parameters are re-read only then, never
// between two armed controls messages.
//
// The time-out counts time on time_us's clock (the task clock where the
// program sets one): a wait over which that clock stood still publishes
// nothing. And it counts only time the actuator was there to watch: a wait
// that runs out much later than its deadline was held off with the rest of
// the process (stopped, or starved on a busy machine), while the control
// loop that feeds it could not run either. Such a wait publishes nothing, so
// the motors keep their last outputs, and the control loop gets one more
// time-out to come back before they stop.
class Actuator : public Task<512> {
public:
    static constexpr size_t MAX_MIXERS = 8;
    static constexpr size_t MAX_DRIVERS = 8;
    static constexpr size_t MAX_OUTPUTS = 16;
    static constexpr int64_t CONTROLS_TIMEOUT_US = 500000;
    // A wait that ends more than its time-out over this past its deadline
    // was held off; a busy machine wakes a watching thread less late than
    // that.
    static constexpr int64_t LATE_WAKE_DIVISOR = 10;

    Actuator();

    bool add_mixer(Mixer& mixer) { return mixers.push_back(&mixer); }
    bool add_driver(ActuatorDriver& driver) { return drivers.push_back(&driver); }

    // The parameters pass over every mixer and driver.
    void on_parameters_updated();
    // One turn: waits up to `timeout_us` for controls (0: one attempt, no
    // wait), then mixes, drives and publishes.
    void update(int64_t timeout_us);
    // The turn that ends a wait for controls that began at `waiting_since`
    // and was to last `timeout_us`, for a caller that waits on a clock of its
    // own (the flight harness): one attempt to read controls, then as
    // `update`.
    void update_after_wait(int64_t waiting_since, int64_t timeout_us);
    // The parameters pass, then turns until the running flag clears.
    void run() override;

    ArrayListAlloc<Mixer*, MAX_MIXERS> mixers;
    ArrayListAlloc<ActuatorDriver*, MAX_DRIVERS> drivers;
    msgs::autopilot::actuator_controls controls{};
    msgs::autopilot::system_status system_status{};
    msgs::autopilot::actuator_outputs outputs{};
    bool parameters_pending = true;
    msgs::autopilot::parameters_update parameters_update{};

private:
    void turn(int64_t waiting_since, int64_t wait_us, int64_t timeout_us);

    // A held-off wait was forgiven since the last controls: the next one that
    // runs out stops the motors, however late it ends.
    bool _held_off_forgiven = false;
    // Since when no controls came (0: since the last outputs of a silence,
    // or controls, until the next wait): a time-out counts from here.
    int64_t _silent_since = 0;
    Subscription<Topic<msgs::autopilot::actuator_controls, 1, 0>> _controls_sub;
    Subscription<Topic<msgs::autopilot::system_status, 1, 0>> _system_status_sub;
    Subscription<Topic<msgs::autopilot::parameters_update, 1, 0>> _parameters_update_sub;
    Topic<msgs::autopilot::actuator_outputs, 1, 0>* _outputs_topic;
    const float* _inputs[2];
};

}  // namespace orvanta
