#include "orvanta/nestbay/charger_batmon/batmon_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "orvanta/msgs/station_bus.h"

namespace orvanta::batmon {

namespace {

using msgs::batmon::battery_info;
using msgs::batmon::battery_parameters;
using msgs::batmon::battery_status;

constexpr const char* STATUS_FLAG_NAMES[] = {"EMPTY", "FULL",          "COLD",   "HOT",   "ERROR",
                                             "STORAGE", "HEAT", "STORAGE_READY", "CHARGE", "AFE_TIMEOUT"};

// A list entry is at most "65535 " and the list ends with a NUL.
constexpr size_t LIST_SIZE = msgs::batmon::MAX_CELLS * 6 + 1;

// A scaled decimal fraction as an int: NaN gives 0 and values beyond int
// saturate, so that no text makes the conversion undefined.
int scaled_int(const char* text, double scale) {
    const double value = strtod(text, nullptr) * scale;
    if (std::isnan(value)) {
        return 0;
    }
    if (value <= static_cast<double>(std::numeric_limits<int>::min())) {
        return std::numeric_limits<int>::min();
    }
    if (value >= static_cast<double>(std::numeric_limits<int>::max())) {
        return std::numeric_limits<int>::max();
    }
    return static_cast<int>(value);
}

uint16_t decimal16(const char* text) {
    return static_cast<uint16_t>(strtol(text, nullptr, 10));
}

// Drops the last character of a list that ends with a blank.
void trim_last_blank(char* list, size_t len) {
    if (len > 0) {
        list[len - 1] = '\0';
    }
}

}  // namespace

const char* format_chemistry(uint8_t chemistry) {
    using msgs::batmon::Chemistry;
    switch (static_cast<Chemistry>(chemistry)) {
        case Chemistry::LI_ION:
            return "LiIon";
        case Chemistry::LI_PO:
            return "LiPo";
        case Chemistry::LI_FE:
            return "LiFe";
        case Chemistry::LI_CD:
            return "LiCd";
        case Chemistry::LI_MH:
            return "LiMh";
        case Chemistry::PB_ACID:
            return "PBAcid";
    }
    return "Unknown chemistry";
}

int format_battery_info(const battery_info& info, char* buffer, size_t size) {
    // A monitor may fill all 32 bytes of the serial without a NUL.
    const char* serial = reinterpret_cast<const char*>(info.serial);
    const int serial_len = static_cast<int>(strnlen(serial, sizeof(info.serial)));
    return snprintf(buffer, size,
                    "BATTERY INFO\n\tSerial: %.*s\n\tChemistry: %s\n\tNominal capacity: %i mAh\n"
                    "\tCell voltage nominal: %i mV\n\tShunt resistance: %.3f mOhm\n"
                    "\tBalancing resistance: %.2f Ohm\n\tCells number: %i\n",
                    serial_len, serial, format_chemistry(info.chemistry), static_cast<int>(info.capacity_nominal),
                    static_cast<int>(info.cell_v_nominal), static_cast<double>(info.shunt_resistance),
                    static_cast<double>(info.balancing_r) * 0.001, static_cast<int>(info.cells_number));
}

int format_battery_parameters(const battery_parameters& p, char* buffer, size_t size) {
    return snprintf(buffer, size,
                    "BATTERY PARAMETERS\n\t1.  Cell voltage full: %u mV\n\t2.  Cell voltage balancing: %u mV\n"
                    "\t3.  Cell voltage storage: %u mV\n\t4.  Cell voltage empty: %u mV\n"
                    "\t5.  Cell voltage full estimation: %u mV\n\t6.  Cell voltage empty estimation: %u mV\n"
                    "\t7.  Cell internal resistance (at 25C): %.2f mOhm\n\t8.  Temp ready: %.2f C\n"
                    "\t9.  Temp min: %.2f C\n\t10. Temp max: %.2f C\n\t11. Autostorage delay: %u h\n",
                    unsigned{p.cell_v_full}, unsigned{p.cell_v_balancing}, unsigned{p.cell_v_storage},
                    unsigned{p.cell_v_empty}, unsigned{p.cell_v_full_est}, unsigned{p.cell_v_empty_est},
                    p.cell_ir_default * 0.001, p.temp_ready * 0.01, p.temp_min * 0.01, p.temp_max * 0.01,
                    unsigned{p.auto_storage_delay});
}

int parse_battery_parameter(battery_parameters& p, int index, const char* text) {
    switch (index) {
        case 1:
            p.cell_v_full = decimal16(text);
            break;
        case 2:
            p.cell_v_balancing = decimal16(text);
            break;
        case 3:
            p.cell_v_storage = decimal16(text);
            break;
        case 4:
            p.cell_v_empty = decimal16(text);
            break;
        case 5:
            p.cell_v_full_est = decimal16(text);
            break;
        case 6:
            p.cell_v_empty_est = decimal16(text);
            break;
        case 7:
            p.cell_ir_default = static_cast<uint16_t>(scaled_int(text, 1000.0));
            break;
        case 8:
            p.temp_ready = static_cast<uint16_t>(scaled_int(text, 100.0));
            break;
        case 9:
            p.temp_min = static_cast<uint16_t>(scaled_int(text, 100.0));
            break;
        case 10:
            p.temp_max = static_cast<uint16_t>(scaled_int(text, 100.0));
            break;
        case 11:
            p.auto_storage_delay = decimal16(text);
            break;
        default:
            return -1;
    }
    return 0;
}

int format_battery_status(const battery_info& info, const battery_status& status, char* buffer, size_t size) {
    const int cells = info.cells_number < msgs::batmon::MAX_CELLS ? info.cells_number : msgs::batmon::MAX_CELLS;

    char voltages[LIST_SIZE] = "";
    char balancing[LIST_SIZE] = "";
    size_t voltages_len = 0;
    size_t balancing_len = 0;
    for (int i = 0; i < cells; ++i) {
        voltages_len += static_cast<size_t>(snprintf(voltages + voltages_len, sizeof(voltages) - voltages_len,
                                                     "%i ", static_cast<int>(status.voltage[i])));
        if ((status.balancing >> i) & 1u) {
            balancing_len += static_cast<size_t>(
                snprintf(balancing + balancing_len, sizeof(balancing) - balancing_len, "%i ", i + 1));
        } else {
            balancing_len +=
                static_cast<size_t>(snprintf(balancing + balancing_len, sizeof(balancing) - balancing_len, "- "));
        }
    }
    trim_last_blank(voltages, voltages_len);
    trim_last_blank(balancing, balancing_len);

    char flags[128] = "";
    size_t flags_len = 0;
    for (size_t bit = 0; bit < std::size(STATUS_FLAG_NAMES); ++bit) {
        if ((status.status_flags >> bit) & 1u) {
            flags_len += static_cast<size_t>(
                snprintf(flags + flags_len, sizeof(flags) - flags_len, " %s", STATUS_FLAG_NAMES[bit]));
        }
    }

    // The unit after the connector temperature is a Cyrillic capital Es (U+0421).
    return snprintf(buffer, size,
                    "Battery Status:\n\tCapacity: level=%i%% full=%imAh remaining=%imAh discharged=%imAh\n"
                    "\tCurrent: %imA balancing=[%s] max_charge=%imA\n\tVoltage: [%s]mV comp=%imV\n"
                    "\tTemperature: [%.2f %.2f]C\t([%.2f]\xD0\xA1 on connector)\n\tFlags: 0x%04X%s \n"
                    "\tCounters: watchdog_reset=%i, flash_write_cycles=%i, charge-discharge cycles=%i \n",
                    static_cast<int>(status.level), static_cast<int>(status.capacity_full),
                    static_cast<int>(status.capacity_remaining), static_cast<int>(status.capacity_discharged),
                    status.current * 10, balancing, status.charge_current_max * 10, voltages,
                    static_cast<int>(status.voltage_comp), status.temp1 * 0.01, status.temp2 * 0.01,
                    status.temp_connector * 0.01, unsigned{status.status_flags}, flags,
                    static_cast<int>(status.wdg_rst_cnt), static_cast<int>(status.flash_write_cycles),
                    static_cast<int>(status.dis_charge_cycles));
}

float current2float(int16_t value) {
    return static_cast<float>(value) * 0.01f;
}

float voltage2float(uint16_t value) {
    return static_cast<float>(value) * 0.001f;
}

float temp2float(int16_t value) {
    return static_cast<float>(value) * 0.01f;
}

}  // namespace orvanta::batmon
