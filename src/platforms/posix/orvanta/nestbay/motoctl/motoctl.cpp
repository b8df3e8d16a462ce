/*
 * Turns the station's requests into calls on a table of motors and sends the motors' states back.
 * Frames of one protocol go from on_frame into the guarantor, which hands requests back through
 * handle_request, or through refuse_request when its ordering rules one out. A command becomes an
 * action handed to the motor's own task, while a parameter is written straight into the motor's
 * fields under its lock. The owner has to call update() regularly, since reports are paced there
 * and nowhere else.
 */
#include "orvanta/nestbay/motoctl/motoctl.h"

#include <cmath>
#include <limits>
#include <utility>

#include "orvanta/console/console.h"
#include "orvanta/msgs/station_bus.h"

namespace orvanta::motoctl {

namespace {

using msgs::motoctl::Action;
using msgs::motoctl::Parameter;

constexpr int64_t RESPONSE_TIMEOUT_US = 500000;
// The station's motor bus answers within this.
constexpr int64_t STATION_RESPONSE_TIMEOUT_US = 20000;

// A byte parameter: the value truncated towards zero, then its low byte. NaN
// and values beyond int32 saturate first, so no value makes the conversion
// undefined.
uint8_t truncated_byte(float value) {
    // fmin would drop a NaN and return the other operand, so without this test NaN would end up as
    // 255 instead of 0.
    if (std::isnan(value)) {
        return 0;
    }
    // The clamp is done in double because float cannot hold the int32 maximum exactly. For example
    // 300.7 becomes 300 and then 44, -1.5 becomes -1 and then 255, and 3e9 stops at 2147483647,
    // whose low byte is 255.
    const double clamped = std::fmax(std::fmin(static_cast<double>(value), std::numeric_limits<int32_t>::max()),
                                     std::numeric_limits<int32_t>::min());
    return static_cast<uint8_t>(static_cast<int32_t>(clamped));
}

// Speed and acceleration divide the motion model: only finite values above 0.
bool usable_rate(float value) { return std::isfinite(value) && value > 0.0f; }

}  // namespace

// The slice is held by reference, so the slice object itself, not just the table it points to, has
// to outlive the endpoint.
Motoctl::Motoctl(net_device::NetDevice& device, const Slice<Motor*>& motors, Clock clock)
    : _sender(&device), _guarantor(this, &_sender), _motors(motors), _clock(std::move(clock)) {
    // _clock is declared after _guarantor and so is built later; the clock can only be passed on
    // here in the body.
    _guarantor.clock = _clock;
    _guarantor.set_response_timeout(RESPONSE_TIMEOUT_US);
    // The station's commands are kept in order, each carried out once, as
    // on every link: the station repeats a command every 20 ms, so one
    // held back behind a newer one for longer than its repeats' window is
    // stale.
    _guarantor.set_request_order_window(10 * STATION_RESPONSE_TIMEOUT_US, guarantor::Guarantor::LOCAL_ORDER_MEMORY,
                                        STATION_RESPONSE_TIMEOUT_US);
}

void Motoctl::on_frame(net_device::NetDevice& device, const net_device::Frame& frame) {
    (void)device;
    if (frame.protocol != msgs::PROTOCOL_MOTOCTL) {
        return;
    }
    _guarantor.handle_frame(frame.src, msgs::PROTOCOL_MOTOCTL, frame.data);
}

bool Motoctl::refuse_request(guarantor::NodeAddressType, uint8_t, const msgcodec::MessageInfo& message,
                             Slice<uint8_t>& response) {
    // Other message ids are left unanswered by this handler, with the response untouched.
    if (message.id != msgs::motoctl::command::ID && message.id != msgs::motoctl::parameter::ID) {
        return false;
    }
    // The result is appended behind what the response already holds, within the room that is left.
    const int n = msgcodec::serialize(msgs::motoctl::request_result{msgs::motoctl::RESULT_REFUSED},
                                      response.data + response.len, response.room());
    if (n <= 0) {
        return false;
    }
    response.len += static_cast<size_t>(n);
    return true;
}

bool Motoctl::handle_request(guarantor::NodeAddressType peer, uint8_t protocol, const msgcodec::MessageInfo& message,
                             Slice<uint8_t>& response) {
    (void)peer;
    (void)protocol;
    // Refused is the starting value, so an unknown id or a message shorter than its fixed part is
    // answered as refused.
    uint8_t result = msgs::motoctl::RESULT_REFUSED;
    const uint8_t* p = message.data;
    // The size is checked before read_fixed reads the raw bytes; a longer message is accepted and
    // its tail ignored.
    if (message.id == msgs::motoctl::command::ID && message.size >= msgs::motoctl::command::FIXED_SIZE) {
        msgs::motoctl::command command;
        command.read_fixed(p);
        result = handle_motor_command(command) ? msgs::motoctl::RESULT_EXECUTED : msgs::motoctl::RESULT_REFUSED;
    } else if (message.id == msgs::motoctl::parameter::ID &&
               message.size >= msgs::motoctl::parameter::FIXED_SIZE) {
        msgs::motoctl::parameter parameter;
        parameter.read_fixed(p);
        result =
            handle_motor_parameter(parameter) ? msgs::motoctl::RESULT_EXECUTED : msgs::motoctl::RESULT_REFUSED;
    }
    const int n = msgcodec::serialize(msgs::motoctl::request_result{result}, response.data + response.len,
                                      response.room());
    if (n > 0) {
        response.len += static_cast<size_t>(n);
    }
    return true;
}

// Ids are taken to run on without gaps from slot 0. With id 4 in slot 0 of three slots, id 6 gives
// slot 2, while 3 and 7 give null. The subtraction is done in int so that a lower id turns
// negative instead of wrapping. An empty slot also comes back as null.
Motor* Motoctl::get_motor(uint8_t motor_id) {
    if (_motors.len == 0 || _motors[0] == nullptr) {
        return nullptr;
    }
    const int index = static_cast<int>(motor_id) - static_cast<int>(_motors[0]->id);
    if (index < 0 || static_cast<size_t>(index) >= _motors.len) {
        return nullptr;
    }
    return _motors[static_cast<size_t>(index)];
}

bool Motoctl::handle_motor_command(const msgs::motoctl::command& command) {
    Motor* motor = get_motor(command.motor_id);
    if (motor == nullptr) {
        debug("Wrong motor id in command: %i", static_cast<int>(command.motor_id));
        return false;
    }
    // The motor's lock must not be held here: each action below takes it in hand_over, and a
    // std::mutex cannot be locked twice by one thread.
    motor->reset_state();
    switch (static_cast<Action>(command.action)) {
        case Action::MOVE:
            motor->move_to_position(command.setpoint);
            break;
        case Action::GOTO_HOME:
            motor->goto_home();
            break;
        case Action::GOTO_END:
            motor->goto_end();
            break;
        case Action::GOTO_HOME_NO_RESET:
            motor->goto_home_no_reset();
            break;
        case Action::RESET:
            motor->reset();
            break;
        // An unknown action number disables the motor, and the command still counts as executed.
        case Action::DISABLE:
        default:
            motor->disable();
            break;
    }
    return true;
}

bool Motoctl::handle_motor_parameter(const msgs::motoctl::parameter& parameter) {
    Motor* motor = get_motor(parameter.motor_id);
    if (motor == nullptr) {
        debug_named("motoctl", "Wrong motor id for parameter: %i", static_cast<int>(parameter.motor_id));
        return false;
    }
    const float value = parameter.value;
    // Held to the end, so the motor's task never sees a half-applied change, such as a new
    // encoder_reverse with the old direction.
    std::lock_guard<std::mutex> held(motor->lock);
    switch (static_cast<Parameter>(parameter.param_id)) {
        case Parameter::SPEED:
            // A refused rate leaves the old value in place and skips on_parameters_updated.
            if (!usable_rate(value)) {
                return false;
            }
            motor->speed = value;
            break;
        case Parameter::ACCEL:
            if (!usable_rate(value)) {
                return false;
            }
            motor->accel = value;
            break;
        case Parameter::POWER:
            // Limited to the range 0 to 1: 1.5 is stored as 1 and -0.2 as 0.
            motor->power = value < 0.0f ? 0.0f : (value > 1.0f ? 1.0f : value);
            break;
        case Parameter::DIR_REVERSE:
            motor->dir_reverse = truncated_byte(value);
            break;
        case Parameter::KP:
            motor->kp = value;
            break;
        case Parameter::KD:
            motor->kd = value;
            break;
        case Parameter::KI:
            motor->ki = value;
            break;
        case Parameter::PAIR_REVERSE:
            motor->pair_reverse = truncated_byte(value);
            break;
        case Parameter::NO_ENDSWITCH:
            motor->no_endswitch = truncated_byte(value);
            break;
        case Parameter::ENCODER_REVERSE:
            motor->encoder_reverse = truncated_byte(value);
            // Only a byte of exactly 1 reverses the direction; 0, 2 or 255 give 1.
            motor->direction = motor->encoder_reverse == 1 ? -1 : 1;
            break;
        default:
            // 10 and above are taken and kept by nobody here.
            break;
    }
    // Also reached for parameter ids that the switch does not store, so an override must cope with
    // a call where nothing changed.
    motor->on_parameters_updated();
    return true;
}

void Motoctl::update() {
    const int64_t now = _clock();
    // The comparison is strict: after a report at 1000000 the next goes out at 1100001 at the
    // earliest.
    if (now <= _last_report_time + STATE_PERIOD_US) {
        return;
    }
    // Set to the present time, not moved on by one period, so a long pause is followed by one
    // report and not a burst.
    _last_report_time = now;
    for (size_t i = 0; i < _motors.len; ++i) {
        Motor* motor = _motors[i];
        if (motor == nullptr) {
            continue;
        }
        // A full peer table or transmit buffer skips this report; the next
        // one comes 100 ms later.
        (void)_guarantor.send_data(msgs::ADDRESS_STATION, msgs::motoctl::STATE_STREAM, msgs::PROTOCOL_MOTOCTL,
                                   motor->snapshot());
    }
}

}  // namespace orvanta::motoctl
