/*
 * Each member pairs a registered name with its default value, and the struct has no methods of its
 * own. The executor keeps its variables as text in a map keyed by name, so sequences depend on the
 * quoted strings and not on the member names: changing a string changes the variable that sequence
 * files must use. Members initialize from top to bottom, so moving a line also changes the order
 * of registration.
 */
#pragma once

#include <cstdint>

#include "orvanta/parameters/parameters.h"

namespace orvanta::nestbay {

// The station's mechanism settings that sequences read as variables: every
// "SEQ_" parameter becomes, at the start of a run, the variable named without
// the prefix. Registered in this order; the motor handler holds one.
struct SequenceParameters {
    // The defaults differ by axis: 1 for X, Y and Z, 0 for the others.
    Parameter<int32_t> x_dir_reverse{"SEQ_X_DIR_REVERSE", 1};
    Parameter<int32_t> y_dir_reverse{"SEQ_Y_DIR_REVERSE", 1};
    Parameter<int32_t> h_dir_reverse{"SEQ_H_DIR_REVERSE", 0};
    Parameter<int32_t> z_dir_reverse{"SEQ_Z_DIR_REVERSE", 1};
    Parameter<int32_t> l_dir_reverse{"SEQ_L_DIR_REVERSE", 0};
    Parameter<int32_t> d_dir_reverse{"SEQ_D_DIR_REVERSE", 0};
    Parameter<int32_t> r_dir_reverse{"SEQ_R_DIR_REVERSE", 0};
    Parameter<int32_t> r_pair_reverse{"SEQ_R_PAIR_REVERSE", 0};
    Parameter<float> l_power_idle{"SEQ_L_POWER_IDLE", 0.5f};
    Parameter<float> l_power{"SEQ_L_POWER", 1.0f};
    Parameter<float> l_accel{"SEQ_L_ACCEL", 20.0f};
    Parameter<float> l_kp{"SEQ_L_KP", 0.04f};
    // The sign is part of the value: both kd defaults are negative while the kp defaults are
    // positive.
    Parameter<float> l_kd{"SEQ_L_KD", -1.0f};
    Parameter<float> l_ki{"SEQ_L_KI", 0.0f};
    Parameter<float> r_power{"SEQ_R_POWER", 1.0f};
    Parameter<float> r_accel{"SEQ_R_ACCEL", 5.0f};
    Parameter<float> r_kp{"SEQ_R_KP", 0.003f};
    Parameter<float> r_kd{"SEQ_R_KD", -0.001f};
    Parameter<float> r_ki{"SEQ_R_KI", 0.0f};
    Parameter<float> r_current_limit_amps{"SEQ_R_CURRENT_LIMIT_AMPS", 20.0f};
    Parameter<float> r_home_control{"SEQ_R_HOME_CONTROL", -0.75f};
    Parameter<float> r_jam_di_mot{"SEQ_R_JAM_DI_MOT", 3.5f};
    Parameter<float> r_jam_dw_mot{"SEQ_R_JAM_DW_MOT", -0.035f};
    Parameter<int32_t> r_step_back_en{"SEQ_R_STEP_BACK_EN", 1};
    // One set of power, speed and acceleration serves both X and Y, while their capture positions
    // below are separate.
    Parameter<float> xy_power_idle{"SEQ_XY_POWER_IDLE", 0.3f};
    Parameter<float> xy_power{"SEQ_XY_POWER", 0.8f};
    Parameter<float> xy_speed{"SEQ_XY_SPEED", 2000.0f};
    Parameter<float> xy_accel{"SEQ_XY_ACCEL", 2000.0f};
    Parameter<float> h_power_idle{"SEQ_H_POWER_IDLE", 0.1f};
    Parameter<float> h_power{"SEQ_H_POWER", 0.4f};
    Parameter<float> h_speed{"SEQ_H_SPEED", 10000.0f};
    Parameter<float> h_accel{"SEQ_H_ACCEL", 10000.0f};
    Parameter<float> z_power_idle{"SEQ_Z_POWER_IDLE", 0.2f};
    Parameter<float> z_power{"SEQ_Z_POWER", 0.5f};
    Parameter<float> z_speed{"SEQ_Z_SPEED", 10000.0f};
    Parameter<float> z_accel{"SEQ_Z_ACCEL", 5000.0f};
    Parameter<float> d_power{"SEQ_D_POWER", 0.8f};
    Parameter<float> d_accel{"SEQ_D_ACCEL", 10.0f};
    Parameter<int32_t> l_battery_switch{"SEQ_L_BATTERY_SWITCH", 1};
    // An absolute position, not an offset from the capture value: 11770 is 50 beyond 11720, and Y
    // has the same gap. Changing one of a pair leaves the other where it was.
    Parameter<int32_t> x_capture_push{"SEQ_X_CAPTURE_PUSH", 11770};
    Parameter<int32_t> x_capture{"SEQ_X_CAPTURE", 11720};
    Parameter<int32_t> y_capture_push{"SEQ_Y_CAPTURE_PUSH", 8970};
    Parameter<int32_t> y_capture{"SEQ_Y_CAPTURE", 8920};
    Parameter<int32_t> z_charger{"SEQ_Z_CHARGER", 26841};
    // The four positions are stored one by one because their spacing is uneven: 5830, 5810, then
    // 5800.
    Parameter<int32_t> h_charger_0{"SEQ_H_CHARGER_0", 140};
    Parameter<int32_t> h_charger_1{"SEQ_H_CHARGER_1", 5970};
    Parameter<int32_t> h_charger_2{"SEQ_H_CHARGER_2", 11780};
    Parameter<int32_t> h_charger_3{"SEQ_H_CHARGER_3", 17580};
    Parameter<int32_t> z_drone{"SEQ_Z_DRONE", 94000};
    Parameter<int32_t> h_drone{"SEQ_H_DRONE", 24800};
    Parameter<int32_t> l_detach{"SEQ_L_DETACH", 250};
    // Bounds are absolute too, here 250 - 20 and 250 + 20, so a new target needs both bounds moved
    // with it.
    Parameter<int32_t> l_detach_lb{"SEQ_L_DETACH_LB", 230};
    Parameter<int32_t> l_detach_ub{"SEQ_L_DETACH_UB", 270};
    Parameter<int32_t> l_attach_push{"SEQ_L_ATTACH_PUSH", 2300};
    Parameter<int32_t> l_attach_push_lb{"SEQ_L_ATTACH_PUSH_LB", 2280};
    Parameter<int32_t> l_attach_push_ub{"SEQ_L_ATTACH_PUSH_UB", 2320};
    Parameter<int32_t> l_attach{"SEQ_L_ATTACH", 2190};
    Parameter<int32_t> l_attach_lb{"SEQ_L_ATTACH_LB", 2170};
    Parameter<int32_t> l_attach_ub{"SEQ_L_ATTACH_UB", 2210};
    Parameter<int32_t> l_check_pos{"SEQ_L_CHECK_POS", 600};
    // Only a lower bound exists here, 10 below the target.
    Parameter<int32_t> l_check_pos_lb{"SEQ_L_CHECK_POS_LB", 590};
    Parameter<int32_t> r_closed{"SEQ_R_CLOSED", 13575};
    // This window is not symmetric: 115 below 13575 and 75 above it.
    Parameter<int32_t> r_closed_lb{"SEQ_R_CLOSED_LB", 13460};
    Parameter<int32_t> r_closed_ub{"SEQ_R_CLOSED_UB", 13650};
    Parameter<int32_t> r_open_ub{"SEQ_R_OPEN_UB", 100};
    Parameter<int32_t> check_threshold{"SEQ_CHECK_THRESHOLD", 5};
};

}  // namespace orvanta::nestbay
