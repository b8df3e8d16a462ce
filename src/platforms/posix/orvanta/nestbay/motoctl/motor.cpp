/*
 * Passes actions from the endpoint's thread to the motor's task through a one-place mailbox. The
 * action methods store the action and a flag under the lock and wake the task, which collects them
 * in wait_for_command. An action not yet collected is overwritten by the next.
 */
#include "orvanta/nestbay/motoctl/motor.h"

#include "orvanta/msgs/station_bus.h"

namespace orvanta::motoctl {

using msgs::motoctl::Action;

Motor::Motor(uint8_t motor_id) : Task<512>("motor"), id(motor_id), _handover(std::make_shared<std::mutex>()) {}

void Motor::move_to_position(int target) { hand_over(static_cast<uint8_t>(Action::MOVE), &target); }
void Motor::goto_home_no_reset() { hand_over(static_cast<uint8_t>(Action::GOTO_HOME_NO_RESET), nullptr); }
void Motor::reset() { hand_over(static_cast<uint8_t>(Action::RESET), nullptr); }
void Motor::goto_home() { hand_over(static_cast<uint8_t>(Action::GOTO_HOME), nullptr); }
void Motor::goto_end() { hand_over(static_cast<uint8_t>(Action::GOTO_END), nullptr); }
void Motor::disable() { hand_over(static_cast<uint8_t>(Action::DISABLE), nullptr); }

void Motor::hand_over(uint8_t new_action, const int32_t* new_setpoint) {
    std::lock_guard<std::mutex> held(lock);
    // Only a move brings a setpoint; other actions keep the last one.
    if (new_setpoint != nullptr) {
        setpoint = *new_setpoint;
    }
    action = new_action;
    _new_command = true;
    std::lock_guard<std::mutex> handover(*_handover);
    _condition.notify_all();
}

void Motor::request_stop() {
    std::lock_guard<std::mutex> held(lock);
    running = false;
    std::lock_guard<std::mutex> handover(*_handover);
    _condition.notify_all();
}

void Motor::wait_for_command(std::unique_lock<std::mutex>& held) {
    // Rechecked after each wake-up, since a condition variable may wake without cause.
    while (!_new_command && running) {
        std::unique_lock<std::mutex> handover(*_handover);
        held.unlock();
        _condition.wait(handover);
        // Released before `lock` is retaken; holding it would reverse the lock order and could
        // deadlock with hand_over.
        handover.unlock();
        held.lock();
    }
    _new_command = false;
}

msgs::motoctl::state Motor::snapshot() {
    // flags() and switches() run under this lock, so overrides must not take it.
    std::lock_guard<std::mutex> held(lock);
    msgs::motoctl::state s;
    s.setpoint = setpoint;
    s.position = position;
    s.flags = flags();
    s.motor_id = id;
    s.action = action;
    s.switches = switches();
    return s;
}

}  // namespace orvanta::motoctl
