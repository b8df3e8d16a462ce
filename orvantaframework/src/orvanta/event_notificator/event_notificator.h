#pragma once

#include <cstdint>

#include "orvanta/msgs/autopilot.h"
#include "orvanta/topics/topic.h"

namespace orvanta {

// Drives the status light and the buzzer: a background pattern that shows the
// vehicle's condition, in one form while disarmed and another while armed,
// interrupted by short event patterns. The commander owns one, calls
// `update` once per cycle and `notify_event` when something happens; the
// output goes to LED_CONTROL and BUZZER_CONTROL.
class EventNotificator {
public:
    // A higher number has the higher priority.
    enum Event : int {
        NONE = 0,
        CALIBRATION = 1,
        ACKNOWLEDGE = 2,
        ERROR = 3,
        ARMED = 4,
    };

    // One step of a pattern; a pattern ends with a step of duration 0.
    struct Step {
        uint16_t duration;  // notificator steps of STEP_PERIOD
        uint16_t freq;      // Hz, 0 silent
        uint32_t color;     // 0x00RRGGBB, 0 dark
    };

    static constexpr int64_t STEP_PERIOD = 100000;

    // The background state from the commander's condition, in order of
    // priority: 5 parameters load failed, 4 calibration running, 3 battery at
    // most 9 %, 2 battery at most 24 %, 1 no valid position, 0 otherwise.
    static int background_state(bool parameters_load_failed, uint8_t calibration_step, uint8_t battery_level,
                                bool valid_pos);

    // Creates LED_CONTROL and BUZZER_CONTROL, so that they exist, and are
    // logged, from the commander's construction on rather than from the
    // first step played.
    EventNotificator();
    // The pattern in play points into the object itself.
    EventNotificator(const EventNotificator&) = delete;
    EventNotificator& operator=(const EventNotificator&) = delete;

    // Starts event `e` unless a higher one plays. An event outside 1 to 4 ends
    // the current event but leaves the pattern in play.
    void notify_event(Event e);
    // The arming hook: records a changed armed state at once and starts the
    // arming or disarming event when its priority allows. The form of the
    // background that matches it is built when the event in play ends.
    void set_armed(bool armed);
    // One commander cycle with the background state of this moment.
    void update(int64_t now, int state);

    Event get_current_event() const { return _event; }
    int get_background_state() const { return _state; }
    // How often `e` was asked for, played or dropped: shows the commander's
    // decisions without timing the patterns.
    uint32_t get_requests(Event e) const { return e >= NONE && e <= ARMED ? _requests[e] : 0; }

private:
    void play_background();

    int _state = 0;
    bool _armed = false;
    Event _event = NONE;
    int64_t _next_step_time = 0;
    const Step* _pattern = nullptr;
    int _step_index = 0;
    int _step_count = 0;
    uint32_t _requests[ARMED + 1] = {};
    Step _armed_pattern[3];
    Step _disarmed_pattern[3];
    Topic<msgs::autopilot::led_control, 6, 0>* _led_control;
    Topic<msgs::autopilot::buzzer_control, 1, 0>* _buzzer_control;
};

}  // namespace orvanta
