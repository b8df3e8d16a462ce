#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "orvanta/containers/slice.h"
#include "orvanta/nestbay/motoctl/motoctl.h"
#include "orvanta/nestbay/motoctl/motor.h"
#include "orvanta/nestbay/sim/simulator.h"
#include "orvanta/net_device/net_device.h"

namespace orvanta::nestbay {

// A simulated motor: a step-by-step motion model on its own task thread, in
// real time. Step waits are added up and slept in batches of a little over
// 10 ms, so a motor stepping at 10 000 steps/s wakes about 100 times a second.
class MotorSim : public motoctl::Motor {
public:
    static constexpr int64_t SLEEP_BATCH_US = 10000;
    static constexpr int32_t END_POSITION = 1000;

    explicit MotorSim(uint8_t motor_id);
    ~MotorSim() override = default;

    void run() override;
    uint8_t type() override { return 1; }
    uint8_t switches() override { return 0; }
    // Bit 0 at or below home (0), bit 1 at or beyond the end of travel.
    uint16_t flags() override;
    // vmin and vhome follow the speed.
    void on_parameters_updated() override;

    // One step of a move: the new position and velocity, and the step's time.
    struct Step {
        bool arrived;  // at rest on the setpoint: no step taken
        int32_t position;
        float velocity;
        int64_t wait_us;
    };
    // From position p with velocity v towards setpoint s: starts at vmin,
    // accelerates by `accel` up to `vmax` and brakes once the braking distance
    // reaches the remaining distance.
    static Step motion_step(int32_t p, int32_t s, float v, float accel, float vmax, float vmin);

    // The current velocity in steps per second (takes the lock).
    float velocity();

private:
    void wait_step(std::unique_lock<std::mutex>& held, int64_t wait_us);
    void travel(std::unique_lock<std::mutex>& held, int direction);

    int64_t _sleep_threshold = SLEEP_BATCH_US;
    float _v = 0.0f;
    float _vmin = 0.0f;
    float _vhome = 0.0f;
    int32_t _end = END_POSITION;
    int64_t _waited = 0;
};

// A simulated motor controller on the station's bus: the controller's
// endpoint over its bus device, with the motors of its id (0: 0 and 2; 1: 4
// and 5; 2: 8, 9 and 10; 3: 12 and 14), motor n in slot n - 4 x id.
class MotoctlSim : public Entity {
public:
    static constexpr size_t SLOTS = 4;

    MotoctlSim(Simulator& simulator, net_device::NetDevice& device, int id);
    // Stops and joins the motors' tasks.
    ~MotoctlSim() override;

    // Makes the endpoint the device's handler and starts the motors; false
    // when a motor's task cannot run.
    bool init() override;
    void update(long now) override;

    // Builds a motor for its slot and starts its task; false for a motor id
    // outside this controller's slots, a slot already taken or a task whose
    // thread cannot be made (no motor is added then).
    bool add_motor(uint8_t motor_id);

    int id() const { return _id; }
    motoctl::Motoctl& endpoint() { return _motoctl; }
    // The motor of an id, or null.
    MotorSim* motor(uint8_t motor_id);

private:
    net_device::NetDevice& _device;
    int _id;
    std::vector<std::unique_ptr<MotorSim>> _motors;
    motoctl::Motor* _slots[SLOTS] = {};
    Slice<motoctl::Motor*> _table;
    motoctl::Motoctl _motoctl;
};

}  // namespace orvanta::nestbay
