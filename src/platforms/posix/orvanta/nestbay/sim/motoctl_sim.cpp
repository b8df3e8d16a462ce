/*
 * Simulates stepper motors, each moved one step at a time by its own task, and the bus controller
 * that exposes them. A motor's loop holds its lock while it reads the command and changes
 * position, and gives it up during the wait between steps. Ordinary moves follow a speed ramp
 * computed afresh for every step, while home and end travel runs at a constant speed. The
 * controller picks its motors by its id, and stops their tasks before they are destroyed.
 */
#include "orvanta/nestbay/sim/motoctl_sim.h"

#include <cmath>
#include <cstdlib>

#include "orvanta/msgs/station_bus.h"

namespace orvanta::nestbay {

namespace {

using msgs::motoctl::Action;

// A step's time as a whole count of microseconds, kept within an unsigned
// 32-bit count so that a tiny speed never makes the conversion undefined.
int64_t whole_microseconds(double us) {
    // The negated test also catches NaN, which a plain `us <= 0.0` would let through to the cast.
    if (!(us > 0.0)) {
        return 0;
    }
    constexpr double MAX = 4294967295.0;
    return static_cast<int64_t>(us < MAX ? us : MAX);
}

}  // namespace

// With these defaults the minimum speed is 1000 steps/s and the homing speed 2500.
MotorSim::MotorSim(uint8_t motor_id) : Motor(motor_id) {
    speed = 10000.0f;
    accel = 10000.0f;
    on_parameters_updated();
}

void MotorSim::on_parameters_updated() {
    _vmin = 0.1f * speed;
    _vhome = 0.25f * speed;
}

uint16_t MotorSim::flags() {
    uint16_t f = 0;
    if (position <= 0) {
        f |= msgs::motoctl::FLAG_HOME;
    }
    if (position >= _end) {
        f |= msgs::motoctl::FLAG_END;
    }
    return f;
}

float MotorSim::velocity() {
    std::lock_guard<std::mutex> held(lock);
    return _v;
}

// Computes one step from position p towards s without touching the motor's state, so run() must
// store the result. Speeds are in steps per second and the wait in microseconds.
MotorSim::Step MotorSim::motion_step(int32_t p, int32_t s, float v, float a, float vmax, float vmin) {
    // Widened first, since the distance between two 32-bit positions can overflow 32 bits.
    const int64_t d = static_cast<int64_t>(s) - p;
    // Reaching the target too fast doesn't count as arrival: the motor runs past, brakes and comes
    // back.
    if (d == 0 && std::fabs(v) <= 2.0f * vmin) {
        return Step{true, p, 0.0f, 0};
    }
    float g;
    float acceleration;
    if (d > 0) {
        g = 1.0f;
        if (v < 0.0f) {
            acceleration = a;
        } else {
            // Stopping from v takes v²/(2a) steps: at 5000 steps/s and 10000 steps/s², 1250, so
            // braking starts once 1250 or fewer remain.
            const double braking = std::trunc(static_cast<double>(v * v * 0.5f / a));
            acceleration = braking >= static_cast<double>(d) ? -a : a;
        }
    } else {
        g = -1.0f;
        if (v >= 0.0f) {
            acceleration = -a;
        } else {
            const double braking = std::trunc(static_cast<double>(v * v * 0.5f / a));
            acceleration = braking >= static_cast<double>(-d) ? a : -a;
        }
    }
    // Starts and reversals jump straight to the minimum speed towards the target, which also keeps
    // a resting motor's zero speed out of the division below.
    if (std::fabs(v) < vmin) {
        v = g * vmin;
    }
    if (std::fabs(v) > vmax) {
        v = std::copysign(vmax, v);
    }
    // The direction follows the velocity rather than the target, so a motor still moving away
    // keeps going until it has slowed down.
    p += v > 0.0f ? 1 : -1;
    // The step's time from the speed it was taken at, throughout.
    const float t = 1.0f / std::fabs(v);
    const int64_t wait = whole_microseconds(1e6 * static_cast<double>(t));
    // From rest with the defaults, the step is taken at 1000 steps/s, waits 1000 µs and leaves a
    // velocity of 1010.
    return Step{false, p, v + acceleration * t, wait > 1 ? wait : 1};
}

// Short waits add up until they exceed the threshold and are then slept in one go. The lock is
// released even when nothing is slept, so the command may have changed on return.
void MotorSim::wait_step(std::unique_lock<std::mutex>& held, int64_t wait_us) {
    held.unlock();
    _waited += wait_us;
    if (_waited > _sleep_threshold) {
        sleep_us(_waited);
        _waited = 0;
    }
    held.lock();
}

// One step of a home or end travel at the homing speed.
void MotorSim::travel(std::unique_lock<std::mutex>& held, int step) {
    // At the default homing speed this is 400 µs per step.
    wait_step(held, whole_microseconds(1e6 / static_cast<double>(_vhome)));
    position += step;
}

void MotorSim::run() {
    std::unique_lock<std::mutex> held(lock);
    on_parameters_updated();
    while (running) {
        // The action is read again after every step, so a new command takes over mid-travel.
        switch (static_cast<Action>(action)) {
            case Action::MOVE: {
                const Step step = motion_step(position, setpoint, _v, accel, speed, _vmin);
                if (step.arrived) {
                    _v = 0.0f;
                    wait_for_command(held);
                    break;
                }
                position = step.position;
                _v = step.velocity;
                wait_step(held, step.wait_us);
                break;
            }
            case Action::GOTO_HOME:
                if (position > 0) {
                    travel(held, -1);
                } else {
                    position = 0;
                    // The set point must match the position before the switch to MOVE, or the
                    // motor would set off for its old target.
                    setpoint = 0;
                    action = static_cast<uint8_t>(Action::MOVE);
                }
                break;
            case Action::GOTO_END:
                if (position < _end) {
                    travel(held, +1);
                } else {
                    position = _end;
                    setpoint = _end;
                    action = static_cast<uint8_t>(Action::MOVE);
                }
                break;
            case Action::GOTO_HOME_NO_RESET:
                if (position > 0) {
                    travel(held, -1);
                } else {
                    // Unlike GOTO_HOME, a position already below zero is kept: -3 stays -3 and
                    // becomes the set point.
                    setpoint = position;
                    action = static_cast<uint8_t>(Action::MOVE);
                }
                break;
            case Action::RESET:
                // Makes the present place the new zero without taking a step.
                position = 0;
                setpoint = 0;
                action = static_cast<uint8_t>(Action::MOVE);
                break;
            case Action::DISABLE:
            default:
                _v = 0.0f;
                wait_for_command(held);
                break;
        }
    }
}

MotoctlSim::MotoctlSim(Simulator& simulator, net_device::NetDevice& device, int id)
    : Entity(simulator),
      _device(device),
      _id(id),
      _table{_slots, SLOTS, SLOTS},
      _motoctl(device, _table, simulator.clock()) {}

MotoctlSim::~MotoctlSim() {
    if (_device.get_handler() == &_motoctl) {
        _device.set_handler(nullptr);
    }
    for (auto& motor : _motors) {
        stop_task(*motor);
    }
}

bool MotoctlSim::init() {
    _device.set_handler(&_motoctl);
    static const std::vector<uint8_t> MOTORS_OF[] = {{0, 2}, {4, 5}, {8, 9, 10}, {12, 14}};
    // An id outside the table gets no motors, yet init still succeeds.
    if (_id >= 0 && _id < static_cast<int>(std::size(MOTORS_OF))) {
        for (uint8_t motor_id : MOTORS_OF[_id]) {
            // A motor whose task cannot run would never move: the controller
            // is not made (the destructor stops the motors started so far).
            if (!add_motor(motor_id)) {
                return false;
            }
        }
    }
    return true;
}

void MotoctlSim::update(long now) {
    (void)now;
    _motoctl.update();
}

bool MotoctlSim::add_motor(uint8_t motor_id) {
    // Each id covers a block of motor ids starting at 4 * id: motor 9 on controller 2 lands in
    // slot 1.
    const int slot = static_cast<int>(motor_id) - 4 * _id;
    if (slot < 0 || slot >= static_cast<int>(SLOTS) || _slots[slot] != nullptr) {
        return false;
    }
    auto motor = std::make_unique<MotorSim>(motor_id);
    if (!motor->start()) {
        return false;
    }
    // The table holds a plain pointer, which stays valid as _motors grows because each motor has
    // its own heap allocation.
    _slots[slot] = motor.get();
    _motors.push_back(std::move(motor));
    return true;
}

MotorSim* MotoctlSim::motor(uint8_t motor_id) {
    for (auto& motor : _motors) {
        if (motor->id == motor_id) {
            return motor.get();
        }
    }
    return nullptr;
}

}  // namespace orvanta::nestbay
