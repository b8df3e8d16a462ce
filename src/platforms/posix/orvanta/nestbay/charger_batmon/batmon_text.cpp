/*
 * Turns battery monitor records into text and typed parameter values back into record fields. One
 * table, PARAMETER_FIELDS, drives the listing, the parsing and the range message, so a parameter
 * has the same number, unit and limits in all three. A write command passes through
 * parameter_write_command, which checks the words, parses into a copy of the record and hands the
 * copy back only when every check has passed. The functions share no changing state; text goes
 * into the caller's buffer and is cut at its size.
 */
#include "orvanta/nestbay/charger_batmon/batmon_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "orvanta/containers/text.h"
#include "orvanta/msgs/station_bus.h"

namespace orvanta::batmon {

namespace {

using msgs::batmon::battery_info;
using msgs::batmon::battery_parameters;
using msgs::batmon::battery_status;

// The position in the list is the bit number in status_flags: 0x0006 has bits 1 and 2 set and
// gives " FULL COLD". Bits from 10 up have no name and show only in the hexadecimal value.
constexpr const char* STATUS_FLAG_NAMES[] = {"EMPTY", "FULL",          "COLD",   "HOT",   "ERROR",
                                             "STORAGE", "HEAT", "STORAGE_READY", "CHARGE", "AFE_TIMEOUT"};

// A list entry is at most "65535 " and the list ends with a NUL.
constexpr size_t LIST_SIZE = msgs::batmon::MAX_CELLS * 6 + 1;

// One battery parameter as the tools number, show and write it.
struct ParameterField {
    const char* name;
    const char* unit;
    // A pointer to member, so one table row can read and write its field in whatever record it is
    // applied to.
    uint16_t battery_parameters::*field;
    bool is_signed;
    int decimals;  // the field counts units of 10^-decimals of `unit`
    double scale;  // that unit in `unit`
    int shown;     // digits after the point in the parameters text
};

// The order of the rows is the numbering the user types and sees: row 0 is parameter 1. Moving or
// inserting a row renumbers those after it. In each row decimals and scale have to agree, 2 with
// 0.01 and 3 with 0.001, because parsing uses the first and printing the second. The resistance is
// read to three decimals but listed with two: a raw 1234 is listed as 1.23 mOhm.
constexpr ParameterField PARAMETER_FIELDS[] = {
    {"Cell voltage full", "mV", &battery_parameters::cell_v_full, false, 0, 1.0, 0},
    {"Cell voltage balancing", "mV", &battery_parameters::cell_v_balancing, false, 0, 1.0, 0},
    {"Cell voltage storage", "mV", &battery_parameters::cell_v_storage, false, 0, 1.0, 0},
    {"Cell voltage empty", "mV", &battery_parameters::cell_v_empty, false, 0, 1.0, 0},
    {"Cell voltage full estimation", "mV", &battery_parameters::cell_v_full_est, false, 0, 1.0, 0},
    {"Cell voltage empty estimation", "mV", &battery_parameters::cell_v_empty_est, false, 0, 1.0, 0},
    {"Cell internal resistance (at 25C)", "mOhm", &battery_parameters::cell_ir_default, false, 3, 0.001, 2},
    {"Temp ready", "C", &battery_parameters::temp_ready, true, 2, 0.01, 2},
    {"Temp min", "C", &battery_parameters::temp_min, true, 2, 0.01, 2},
    {"Temp max", "C", &battery_parameters::temp_max, true, 2, 0.01, 2},
    {"Autostorage delay", "h", &battery_parameters::auto_storage_delay, false, 0, 1.0, 0},
};
constexpr int PARAMETER_COUNT = static_cast<int>(std::size(PARAMETER_FIELDS));

// Takes the index counted from 1; 0, negative numbers and 12 give null, which callers have to
// check.
const ParameterField* parameter_field(long index) {
    return index >= 1 && index <= PARAMETER_COUNT ? &PARAMETER_FIELDS[index - 1] : nullptr;
}

// The wire's 16 bits as the number they stand for.
int32_t field_value(const battery_parameters& p, const ParameterField& f) {
    const uint16_t bits = p.*f.field;
    // The cast to int16_t brings back the sign: 0xFF9C is 65436 as unsigned but -100 as signed,
    // which at a scale of 0.01 is -1.00 C.
    return f.is_signed ? int32_t{static_cast<int16_t>(bits)} : int32_t{bits};
}

// These limits are in raw units, before scaling: a signed field with two decimals runs from -32768
// to 32767, shown as -327.68 to 327.67.
int32_t field_min(const ParameterField& f) { return f.is_signed ? INT16_MIN : 0; }
int32_t field_max(const ParameterField& f) { return f.is_signed ? INT16_MAX : UINT16_MAX; }

// Appends like snprintf to a text `len` long so far in the buffer and returns
// the length of the whole text, or the negative result of a failure.
__attribute__((format(printf, 4, 5))) int append(char* buffer, size_t size, int len, const char* format, ...) {
    // An earlier failure is passed through, so a caller can chain calls and look only at the last
    // result.
    if (len < 0) {
        return len;
    }
    const size_t at = static_cast<size_t>(len);
    va_list args;
    va_start(args, format);
    // Once the text has outgrown the buffer, vsnprintf gets a null buffer of size 0 and only
    // counts. With a size of 100 and a len of 120, size - at would wrap around to a huge number,
    // so it is not computed. The returned length keeps growing past size, which tells the caller
    // how much room the whole text needs.
    const int n = vsnprintf(at < size ? buffer + at : nullptr, at < size ? size - at : 0, format, args);
    va_end(args);
    return n < 0 ? n : len + n;
}

// Drops the last character of a list that ends with a blank.
void trim_last_blank(char* list, size_t len) {
    // An empty list, as with a battery of zero cells, has no blank to drop, and len - 1 would wrap
    // around.
    if (len > 0) {
        list[len - 1] = '\0';
    }
}

}  // namespace

// Returns string literals, so the caller never frees the result and may keep it. A byte that
// matches no case leaves the switch and gets the fallback text.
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
    // Stops at the first NUL or after the whole array, and the %.*s below prints no more than
    // that.
    const int serial_len = static_cast<int>(strnlen(serial, sizeof(info.serial)));
    return snprintf(buffer, size,
                    "BATTERY INFO\n\tSerial: %.*s\n\tChemistry: %s\n\tNominal capacity: %u mAh\n"
                    "\tCell voltage nominal: %u mV\n\tShunt resistance: %.3f mOhm\n"
                    "\tBalancing resistance: %.2f Ohm\n\tCells number: %i\n",
                    serial_len, serial, format_chemistry(info.chemistry), unsigned{info.capacity_nominal},
                    unsigned{info.cell_v_nominal}, static_cast<double>(info.shunt_resistance),
                    static_cast<double>(info.balancing_r) * 0.001, static_cast<int>(info.cells_number));
}

int format_battery_parameters(const battery_parameters& p, char* buffer, size_t size) {
    int len = append(buffer, size, 0, "BATTERY PARAMETERS\n");
    for (int index = 1; index <= PARAMETER_COUNT; ++index) {
        const ParameterField& f = PARAMETER_FIELDS[index - 1];
        const int32_t value = field_value(p, f);
        // Two blanks after a one-digit number and one after a two-digit number keep the names in
        // one column.
        const char* gap = index < 10 ? "  " : " ";
        if (f.decimals == 0) {
            len = append(buffer, size, len, "\t%i.%s%s: %i %s\n", index, gap, f.name, static_cast<int>(value), f.unit);
        } else {
            len = append(buffer, size, len, "\t%i.%s%s: %.*f %s\n", index, gap, f.name, f.shown, value * f.scale,
                         f.unit);
        }
    }
    return len;
}

int parse_battery_parameter(battery_parameters& p, int index, const char* text) {
    const ParameterField* f = parameter_field(index);
    if (f == nullptr) {
        return PARAMETER_UNKNOWN;
    }
    // The result is in raw units: for parameter 9 with its two decimals, "-12.5" becomes -1250,
    // and the cast below stores it as 64286, the same 16 bits that field_value turns back into
    // -1250.
    const Number<int64_t> value = read_decimal(text, f->decimals, field_min(*f), field_max(*f));
    if (!value) {
        return PARAMETER_OUT_OF_RANGE;
    }
    p.*f->field = static_cast<uint16_t>(value.value);
    return PARAMETER_SET;
}

int format_parameter_range(int index, char* buffer, size_t size) {
    const ParameterField* f = parameter_field(index);
    if (f == nullptr) {
        return -1;
    }
    if (f->decimals == 0) {
        return snprintf(buffer, size, "parameter %i, %s: a whole number from %i to %i %s", index, f->name,
                        static_cast<int>(field_min(*f)), static_cast<int>(field_max(*f)), f->unit);
    }
    // Prints the limits with the decimals the field resolves, not with those the listing shows, so
    // that they are exact: parameter 7 gives 0.000 to 65.535 mOhm.
    return snprintf(buffer, size, "parameter %i, %s: a number from %.*f to %.*f %s, at most %i decimals", index,
                    f->name, f->decimals, field_min(*f) * f->scale, f->decimals, field_max(*f) * f->scale, f->unit,
                    f->decimals);
}

bool parameter_write_command(battery_parameters& parameters, bool known, const std::deque<std::string>& words,
                             char* line, size_t size) {
    if (words.size() != 2) {
        snprintf(line, size, "ERROR: invalid arguments count");
        return false;
    }
    // The whole word: "1x" is no index 1, nor is 4294967297.
    const Number<int> index = read_number<int>(words[0], 1, PARAMETER_COUNT);
    if (!index) {
        snprintf(line, size, "ERROR: invalid parameter index: %s, a whole number from 1 to %i", words[0].c_str(),
                 PARAMETER_COUNT);
        return false;
    }
    // Parsing works on a copy, so the caller's record is untouched on every path that returns
    // false.
    battery_parameters changed = parameters;
    // The index has already been checked, so a failure here can only mean a bad value, and the
    // range text below always has a row to describe.
    if (parse_battery_parameter(changed, index.value, words[1].c_str()) != PARAMETER_SET) {
        char range[160];
        format_parameter_range(index.value, range, sizeof(range));
        snprintf(line, size, "ERROR: %s", range);
        return false;
    }
    // Every other field of the record comes from the copy: without the
    // battery's own values it would write zeros into them.
    if (!known) {
        snprintf(line, size, "%s", PARAMETERS_NOT_READ);
        return false;
    }
    snprintf(line, size, "set parameter %i = %s", index.value, words[1].c_str());
    parameters = changed;
    return true;
}

int format_battery_status(const battery_info& info, const battery_status& status, char* buffer, size_t size) {
    // Limits the count from the record to the array size, so that a larger one can't run the loop
    // past the voltages or overfill the lists.
    const int cells = info.cells_number < msgs::batmon::MAX_CELLS ? info.cells_number : msgs::batmon::MAX_CELLS;

    char voltages[LIST_SIZE] = "";
    char balancing[LIST_SIZE] = "";
    size_t voltages_len = 0;
    size_t balancing_len = 0;
    for (int i = 0; i < cells; ++i) {
        voltages_len += static_cast<size_t>(snprintf(voltages + voltages_len, sizeof(voltages) - voltages_len,
                                                     "%i ", static_cast<int>(status.voltage[i])));
        // Bit i belongs to cell i + 1. With four cells, a balancing value of 5 (bits 0 and 2)
        // gives "1 - 3 -": a dash holds the place of a cell that is not balancing.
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

    // All ten names with their leading blanks take 72 characters and the NUL, so the list fits and
    // flags_len stays inside the buffer. Names added to the table have to keep it so.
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

// One raw unit is 10 mA: 150 gives 1.5 A here and 1500mA in the status text, which multiplies by
// 10 instead. A change of unit has to reach both.
float current2float(int16_t value) {
    return static_cast<float>(value) * 0.01f;
}

// From millivolts: 3700 gives 3.7 V.
float voltage2float(uint16_t value) {
    return static_cast<float>(value) * 0.001f;
}

// From hundredths of a degree: -550 gives -5.5 C.
float temp2float(int16_t value) {
    return static_cast<float>(value) * 0.01f;
}

}  // namespace orvanta::batmon
