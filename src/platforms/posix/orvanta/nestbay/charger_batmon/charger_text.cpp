/*
 * Renders charger records as text into a caller's buffer. The battery report joins two pieces from
 * the batmon writers: the info goes first, and its returned length tells where the line feed and
 * the status go. The charger status is one snprintf call that takes its mode and phase words from
 * the two lookup functions at the end. Nothing is kept between calls.
 */
#include "orvanta/nestbay/charger_batmon/charger_text.h"

#include <cstdio>

#include "orvanta/nestbay/charger_batmon/batmon_text.h"

namespace orvanta {

int format(const msgs::charger::battery_all_info& info, char* buffer, size_t size) {
    const int info_len = batmon::format_battery_info(info.info, buffer, size);
    if (info_len < 0 || static_cast<size_t>(info_len) >= size) {
        return info_len;
    }
    const size_t at = static_cast<size_t>(info_len);
    if (at + 1 >= size) {
        // The info fills the buffer to its last byte: a line feed there would
        // overwrite the terminator, so the buffer keeps the info alone and the
        // length the whole text needs is still returned.
        const int status_len = batmon::format_battery_status(info.info, info.status, nullptr, 0);
        return status_len < 0 ? status_len : info_len + 1 + status_len;
    }
    // At least one byte is left behind the line feed here, so the status has room for a terminator
    // in place of the one overwritten. With size 100 and an info of 40 characters, the line feed
    // lands at 40 and the status starts at 41 with 59 bytes.
    buffer[at] = '\n';
    const int status_len = batmon::format_battery_status(info.info, info.status, buffer + at + 1, size - at - 1);
    return status_len < 0 ? status_len : info_len + 1 + status_len;
}

int format(const msgs::charger::charger_status& status, char* buffer, size_t size) {
    char bits[9];
    for (int i = 0; i < 8; ++i) {
        // The highest bit comes first: flags of 0x40 read 01000000.
        bits[i] = ((status.error_flags >> (7 - i)) & 1u) != 0 ? '1' : '0';
    }
    bits[8] = '\0';
    // Flags of 7 give data_conn=1 and power_conn=1; bit 2 has no place in the text.
    return snprintf(buffer, size,
                    "Charger Status:\n\tMode: %s\n\tCharge phase: %s\n\tError flags: %c%c%c%c%c%c%c%c\n"
                    "\tPower info: Vin=%.3fV, Vout=%.3fV, Iout=%.3fA\n"
                    "\tBattery: data_conn=%u, power_conn=%u, Vtotal=%.3fV, Vcell=%.3f...%.3fV\n"
                    "\tMax charge current: %.2fA\n",
                    charge_mode_string(static_cast<msgs::charger::ChargeMode>(status.mode)),
                    charge_phase_string(static_cast<msgs::charger::ChargePhase>(status.charge_phase)), bits[0],
                    bits[1], bits[2], bits[3], bits[4], bits[5], bits[6], bits[7], static_cast<double>(status.v_in),
                    static_cast<double>(status.v_out), static_cast<double>(status.i_out), status.flags & 1u,
                    (status.flags >> 1) & 1u, static_cast<double>(status.v_total),
                    static_cast<double>(status.v_cell_min), static_cast<double>(status.v_cell_max),
                    static_cast<double>(status.max_current));
}

const char* charge_mode_string(msgs::charger::ChargeMode mode) {
    // The mode may be a cast raw byte, so a value outside the enumerators leaves the switch and
    // ends as UNKNOWN.
    switch (mode) {
        case msgs::charger::ChargeMode::IDLE:
            return "IDLE";
        case msgs::charger::ChargeMode::FULL:
            return "FULL";
        case msgs::charger::ChargeMode::STORAGE:
            return "STORAGE";
    }
    return "UNKNOWN";
}

const char* charge_phase_string(msgs::charger::ChargePhase phase) {
    switch (phase) {
        case msgs::charger::ChargePhase::NONE:
            return "NONE";
        case msgs::charger::ChargePhase::CC:
            return "CC";
        case msgs::charger::ChargePhase::CV:
            return "CV";
    }
    return "UNKNOWN";
}

}  // namespace orvanta
