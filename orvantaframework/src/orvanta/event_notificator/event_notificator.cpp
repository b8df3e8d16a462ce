/*
 * Plays the status light and buzzer as timed steps, publishing a colour and a tone together when a
 * step begins. An accepted event selects a fixed pattern; between events a two-step background,
 * built from the state and the armed flag, loops. Both share one pattern pointer, step index and
 * step count, so code that switches patterns must reset the position as well. Nothing is published
 * outside `update`, whose caller supplies the time.
 */
#include "orvanta/event_notificator/event_notificator.h"

#include "orvanta/msgs/autopilot.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"

namespace orvanta {
namespace {

using Step = EventNotificator::Step;

// Per background state: colour, the disarmed form's durations and tone, the
// armed form's dark duration and tone. The tones are 1318.52 Hz and 261.63 Hz
// cut to whole hertz.
struct Background {
    uint32_t color;
    uint16_t disarmed_duration;
    uint16_t disarmed_freq;
    uint16_t armed_dark_duration;
    uint16_t armed_freq;
};

constexpr Background BACKGROUNDS[6] = {
    {0x00FF00, 10, 0, 9, 0},     // normal
    {0x0000FF, 10, 0, 9, 0},     // no position
    {0xFFFF00, 10, 0, 9, 1568},  // low battery
    {0xFF0000, 10, 0, 1, 1318},  // critical battery
    {0xFFFFFF, 5, 0, 9, 0},      // calibration
    {0xFF0000, 3, 261, 3, 261},  // parameters not loaded
};

constexpr Step CALIBRATION_PATTERN[] = {{1, 1760, 0xFFFFFF}, {1, 1975, 0}, {1, 2217, 0xFFFFFF}, {3, 0, 0}, {0, 0, 0}};
constexpr Step ACKNOWLEDGE_PATTERN[] = {{1, 2489, 0x00FF00}, {1, 0, 0}, {1, 2489, 0x00FF00}, {3, 0, 0}, {0, 0, 0}};
constexpr Step ERROR_PATTERN[] = {{3, 1975, 0xFF0000}, {3, 1661, 0xFF0000}, {3, 0, 0}, {0, 0, 0}};
constexpr Step ARMED_PATTERN[] = {{20, 1661, 0xFFFF00}, {0, 0, 0}};

// Indexed by Event, so the order must match the enum. The null entry is never played, because
// notify_event reads the table only from CALIBRATION to ARMED.
constexpr const Step* EVENT_PATTERNS[5] = {nullptr, CALIBRATION_PATTERN, ACKNOWLEDGE_PATTERN, ERROR_PATTERN, ARMED_PATTERN};

}  // namespace

int EventNotificator::background_state(bool parameters_load_failed, uint8_t calibration_step, uint8_t battery_level,
                                       bool valid_pos) {
    if (parameters_load_failed) {
        return 5;
    }
    if (calibration_step != 0) {
        return 4;
    }
    if (battery_level <= 9) {
        return 3;
    }
    if (battery_level <= 24) {
        return 2;
    }
    return valid_pos ? 0 : 1;
}

EventNotificator::EventNotificator()
    : _armed_pattern{{1, 0, 0}, {9, 0, 0}, {0, 0, 0}},
      _disarmed_pattern{{10, 0, 0}, {10, 0, 0}, {0, 0, 0}},
      _led_control(topics::led_control()),
      _buzzer_control(topics::buzzer_control()) {
    _pattern = _disarmed_pattern;
}

void EventNotificator::notify_event(Event e) {
    if (e >= NONE && e <= ARMED) {
        ++_requests[e];
    }
    // A lower request is dropped, though already counted; an equal one passes and restarts its
    // pattern.
    if (e < _event) {
        return;
    }
    _step_index = 0;
    _step_count = 0;
    if (e >= CALIBRATION && e <= ARMED) {
        _event = e;
        _pattern = EVENT_PATTERNS[e];
    } else {
        _event = NONE;
    }
}

void EventNotificator::set_armed(bool armed) {
    if (armed == _armed) {
        return;
    }
    _armed = armed;
    // Matters when the request below is dropped, as ACKNOWLEDGE is during the arming tone: the
    // step in play keeps its index but is announced again and runs its full length.
    _step_count = 0;
    notify_event(armed ? ARMED : ACKNOWLEDGE);
}

// Rewrites the first two steps and leaves the zero-duration third as the terminator. The step
// index is not touched, so callers reset it first.
void EventNotificator::play_background() {
    const Background& b = BACKGROUNDS[_state];
    if (_armed) {
        _armed_pattern[0] = {1, b.armed_freq, b.color};
        _armed_pattern[1] = {b.armed_dark_duration, 0, 0};
        _pattern = _armed_pattern;
    } else {
        _disarmed_pattern[0] = {b.disarmed_duration, 0, 0};
        _disarmed_pattern[1] = {b.disarmed_duration, b.disarmed_freq, b.color};
        _pattern = _disarmed_pattern;
    }
}

void EventNotificator::update(int64_t now, int state) {
    if (state < 0 || state > 5) {
        state = 0;
    }
    if (state != _state) {
        _state = state;
        // While an event plays, the new state waits for its end.
        if (_event == NONE) {
            _step_index = 0;
            _step_count = 0;
            play_background();
        }
    }
    if (now < _next_step_time) {
        return;
    }
    // Counted from this call, not from the previous due time, so a late call shifts the rhythm
    // instead of causing catch-up steps.
    _next_step_time = now + STEP_PERIOD;

    const Step& step = _pattern[_step_index];
    // A step is announced once, at its start, however long it lasts.
    if (_step_count == 0) {
        msgs::autopilot::led_control led;
        led.color = step.color;
        led.led_id = 0;
        _led_control->publish(led, now);
        msgs::autopilot::buzzer_control buzzer;
        buzzer.freq = step.freq;
        _buzzer_control->publish(buzzer, now);
    }
    // For duration 10, nine passes return here and the tenth moves on, so the next step is
    // announced 1 s after this one.
    if (++_step_count < step.duration) {
        return;
    }
    _step_count = 0;
    ++_step_index;
    if (_pattern[_step_index].duration != 0) {
        return;
    }
    _step_index = 0;
    if (_event == NONE) {
        return;
    }
    _event = NONE;
    // State or armed flag may have changed during the event, so the background is rebuilt.
    play_background();
}

}  // namespace orvanta
