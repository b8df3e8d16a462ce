#include "orvanta/mixer/actuator.h"

#include <algorithm>

namespace orvanta {

Actuator::Actuator()
    : Task<512>("actuator"),
      _controls_sub(topics::actuator_controls()),
      _system_status_sub(topics::system_status()),
      _parameters_update_sub(topics::parameters_update()),
      _outputs_topic(topics::actuator_outputs()),
      _inputs{controls.controls, nullptr} {}

void Actuator::on_parameters_updated() {
    for (Mixer* mixer : mixers) {
        mixer->on_parameters_updated();
    }
    for (ActuatorDriver* driver : drivers) {
        driver->on_parameters_updated();
    }
}

void Actuator::update(int64_t timeout_us) {
    const int64_t start = time_us();
    if (_silent_since == 0) {
        _silent_since = start;
    }
    turn(start, timeout_us, timeout_us);
}

void Actuator::update_after_wait(int64_t waiting_since, int64_t timeout_us) {
    if (_silent_since == 0) {
        _silent_since = waiting_since;
    }
    turn(waiting_since, 0, timeout_us);
}

void Actuator::turn(int64_t waiting_since, int64_t wait_us, int64_t timeout_us) {
    bool armed = false;
    // Outputs mixed from controls carry the controls' time, the time of the
    // samples they answer; the others the time they are made.
    int64_t stamp = 0;
    // Short records are refused by the read and the previous copies stay.
    msgs::autopilot::actuator_controls received;
    if (_controls_sub.wait(received, wait_us)) {
        controls = received;
        stamp = _controls_sub.get_timestamp();
        msgs::autopilot::system_status status;
        if (_system_status_sub.update(status)) {
            system_status = status;
        }
        armed = system_status.armed != 0;
        _held_off_forgiven = false;
        _silent_since = 0;
    } else if (timeout_us > 0) {
        const int64_t now = time_us();
        if (now - _silent_since < timeout_us) {
            // The clock has not got to the time-out since the last controls,
            // over this wait and those before it: a task clock that stood
            // still or crawled while the flight stack waited (a simulated
            // world held off) is no silence of the control.
            return;
        }
        // The next outputs of a silence come a time-out after these.
        _silent_since = 0;
        if (!_held_off_forgiven && now - waiting_since > timeout_us + timeout_us / LATE_WAKE_DIVISOR) {
            _held_off_forgiven = true;
            return;
        }
    }
    if (!armed) {
        if (_parameters_update_sub.update(parameters_update) || parameters_pending) {
            parameters_pending = false;
            on_parameters_updated();
        }
    }

    size_t sum = 0;
    for (Mixer* mixer : mixers) {
        if (sum >= MAX_OUTPUTS) {
            break;
        }
        sum += mixer->mix(_inputs, outputs.outputs + sum, MAX_OUTPUTS - sum, armed);
    }
    outputs.outputs_num = static_cast<uint8_t>(sum);

    size_t first = 0;
    for (ActuatorDriver* driver : drivers) {
        const size_t channels = driver->get_channels();
        const size_t n = first + channels > sum ? sum - first : channels;
        if (n == 0) {
            break;
        }
        driver->write(outputs.outputs + first, n, armed);
        first += n;
    }
    _outputs_topic->publish(outputs, stamp != 0 ? stamp : time_us());
}

void Actuator::run() {
    on_parameters_updated();
    while (running) {
        update(CONTROLS_TIMEOUT_US);
    }
}

}  // namespace orvanta
