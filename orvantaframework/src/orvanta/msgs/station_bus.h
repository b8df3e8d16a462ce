#pragma once

// The docking station's bus: node addresses, frame protocols and the value
// sets of the motor-controller, charger and battery-monitor groups, which the
// catalogues carry only as plain integers. The message structures themselves
// are the generated ones (motoctl.h, charger.h, batmon.h, powerconn.h).

#include <cstdint>

namespace orvanta::msgs {

// Node addresses on the station's bus. Charger n has ADDRESS_CHARGER_BASE | n
// (n 0..15), motor controller n ADDRESS_MOTOCTL_BASE | n.
constexpr uint8_t ADDRESS_STATION = 5;
constexpr uint8_t ADDRESS_CHARGER_BASE = 0x10;
constexpr uint8_t ADDRESS_MOTOCTL_BASE = 0x20;
constexpr uint8_t ADDRESS_BROADCAST = 255;

// Frame protocols of the station's bus. Battery-monitor, charger and
// power-connector frames carry plain message records; motor-controller frames
// carry guarantor records.
constexpr uint8_t PROTOCOL_BATMON = 0;
constexpr uint8_t PROTOCOL_CHARGER = 1;
constexpr uint8_t PROTOCOL_MOTOCTL = 2;
constexpr uint8_t PROTOCOL_POWERCONN = 16;

namespace motoctl {

// command.action and state.action. Codes 6..255 act as DISABLE.
enum class Action : uint8_t {
    DISABLE = 0,
    MOVE = 1,                // to the command's setpoint
    GOTO_HOME = 2,           // and reset the position to 0 there
    GOTO_END = 3,
    GOTO_HOME_NO_RESET = 4,  // keeping the position count
    RESET = 5,               // the position to 0 where the motor stands
};

// state.flags bits.
enum Flags : uint16_t {
    FLAG_HOME = 1u << 0,  // at the home limit
    FLAG_END = 1u << 1,   // at the end limit
    FAULT_DRIVER = 1u << 8,
    FAULT_OVERCURRENT = 1u << 9,
    FAULT_OVERHEAT = 1u << 10,
    FAULT_LOAD_OPEN = 1u << 11,
    FAULT_JAM = 1u << 12,
    FAULT_STALL = 1u << 13,
    FAULT_PAIR = 1u << 14,
};

// The fault bits of state.flags together.
constexpr uint16_t FAULT_MASK = 0x7F00;

// parameter.param_id. There is no 11; ids 10 and up are accepted and not
// stored by the controllers.
enum class Parameter : uint8_t {
    SPEED = 0,  // steps per second
    ACCEL = 1,  // steps per second squared
    POWER = 2,  // 0..1
    DIR_REVERSE = 3,
    KP = 4,
    KD = 5,
    KI = 6,
    PAIR_REVERSE = 7,
    NO_ENDSWITCH = 8,
    ENCODER_REVERSE = 9,
    ROOF_CURRENT_LIMIT = 10,
    HOME_CONTROL = 12,
    JAM_DI_MOT = 13,
    JAM_DW_MOT = 14,
    STEP_BACK_EN = 15,
};

// command and parameter requests are answered by request_result with these.
constexpr uint8_t RESULT_EXECUTED = 0;
constexpr uint8_t RESULT_REFUSED = 1;

// The data stream of the state messages: protocol 2, message id 1.
constexpr int STATE_STREAM = 0x201;

}  // namespace motoctl

namespace charger {

// charger_target.mode and charger_status.mode.
enum class ChargeMode : uint8_t {
    IDLE = 0,
    FULL = 1,     // charge to full
    STORAGE = 2,  // bring to storage charge
};

// charger_status.charge_phase.
enum class ChargePhase : uint8_t {
    NONE = 0,
    CC = 1,  // constant current
    CV = 2,  // constant voltage
};

// charger_status.flags bits.
enum StatusFlags : uint8_t {
    FLAG_DATA_CONNECTED = 1u << 0,
    FLAG_POWER_CONNECTED = 1u << 1,
    FLAG_CHARGING = 1u << 2,
};

// charger_status.error_flags bits the charger sets itself; any non-zero value
// is an error for the station.
enum ErrorFlags : uint8_t {
    ERROR_BATTERY = 0x10,
    ERROR_CELL_OVERVOLTAGE = 0x20,
    ERROR_BATTERY_HOT = 0x40,
};

}  // namespace charger

namespace batmon {

// battery_status.status_flags bits.
enum StatusFlags : uint16_t {
    STATUS_EMPTY = 1u << 0,
    STATUS_FULL = 1u << 1,
    STATUS_COLD = 1u << 2,
    STATUS_HOT = 1u << 3,
    STATUS_ERROR = 1u << 4,
    STATUS_STORAGE = 1u << 5,
    STATUS_HEAT = 1u << 6,
    STATUS_STORAGE_READY = 1u << 7,
    STATUS_CHARGE = 1u << 8,
    STATUS_AFE_TIMEOUT = 1u << 9,
};

// battery_info.chemistry.
enum class Chemistry : uint8_t {
    LI_ION = 1,
    LI_PO = 2,
    LI_FE = 3,
    LI_CD = 16,
    LI_MH = 17,
    PB_ACID = 32,
};

// request.request_type: the record the monitor answers with.
enum class RequestType : uint8_t {
    BATTERY_INFO = 0,
    BATTERY_PARAMETERS = 1,
    BATTERY_STATUS = 3,
};

// Cell voltages a battery_status carries.
constexpr int MAX_CELLS = 12;

}  // namespace batmon

namespace ornet {

// station_charger_state.charger_state, from the charger's mode.
enum class StationChargerState : uint8_t {
    IDLE = 0,
    STORAGE = 1,
    FULL = 2,
};

}  // namespace ornet

}  // namespace orvanta::msgs
