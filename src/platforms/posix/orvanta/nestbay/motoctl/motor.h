#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "orvanta/msgs/motoctl.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::motoctl {

// One motor of a motor controller, driven by its own task. The controller's
// endpoint hands it actions from its own thread; `lock` guards every field
// below, and the task holds it except while it waits.
class Motor : public Task<512> {
public:
    explicit Motor(uint8_t motor_id);
    ~Motor() override = default;

    void run() override = 0;
    virtual uint8_t type() = 0;

    // Each hands the action to the task and returns at once.
    virtual void move_to_position(int position);
    virtual void goto_home_no_reset();
    virtual void reset();
    virtual void goto_home();
    virtual void goto_end();
    virtual void disable();

    // Read with `lock` held.
    virtual uint8_t switches() = 0;
    virtual uint16_t flags() = 0;
    // Before every command.
    virtual void reset_state() {}
    // After every parameter change, with `lock` held.
    virtual void on_parameters_updated() {}

    // The motor's state as one consistent snapshot (takes `lock`).
    msgs::motoctl::state snapshot();

    // Clears the running flag and wakes the task if it waits for a command,
    // so that a join returns.
    void request_stop() override;

    const uint8_t id;
    uint8_t action = 0;
    int32_t position = 0;
    int32_t setpoint = 0;
    int8_t direction = 1;
    float speed = 1000.0f;
    float accel = 1000.0f;
    float power = 0.25f;
    float kp = 0.0f;
    float kd = 0.0f;
    float ki = 0.0f;
    uint8_t dir_reverse = 0;
    uint8_t pair_reverse = 0;
    uint8_t no_endswitch = 0;
    uint8_t encoder_reverse = 0;

    std::mutex lock;

protected:
    // Waits, `lock` held on entry and on return, until an action was handed
    // over or the task is asked to stop; then clears the flag.
    void wait_for_command(std::unique_lock<std::mutex>& held);

private:
    void hand_over(uint8_t new_action, const int32_t* new_setpoint);

    // Lock order: `lock`, then the hand-over mutex. The waiter takes the
    // hand-over mutex before it lets `lock` go, so a command given between
    // its check of the flag and its wait is never lost.
    std::condition_variable _condition;
    std::shared_ptr<std::mutex> _handover;
    bool _new_command = false;
};

}  // namespace orvanta::motoctl
