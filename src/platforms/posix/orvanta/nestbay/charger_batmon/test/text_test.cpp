#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "orvanta/nestbay/charger_batmon/batmon_text.h"
#include "orvanta/nestbay/charger_batmon/charger_text.h"

namespace orvanta {
namespace {

using msgs::batmon::battery_info;
using msgs::batmon::battery_parameters;
using msgs::batmon::battery_status;
using msgs::charger::battery_all_info;
using msgs::charger::charger_status;

// The text a writer produces into a roomy buffer, checked against the length
// it returns.
std::string text_of(const std::function<int(char*, size_t)>& write) {
    std::vector<char> buffer(4096, 'x');
    const int n = write(buffer.data(), buffer.size());
    EXPECT_EQ(n, static_cast<int>(strlen(buffer.data())));
    return std::string(buffer.data());
}

void set_serial(battery_info& info, const char* serial) {
    memset(info.serial, 0, sizeof(info.serial));
    memcpy(info.serial, serial, std::min(strlen(serial), sizeof(info.serial)));
}

battery_info six_cell_info() {
    battery_info info{};
    info.capacity_nominal = 22000;
    info.cell_v_nominal = 3700;
    info.shunt_resistance = 0.5f;
    info.balancing_r = 47000.0f;
    set_serial(info, "OR001-test");
    info.chemistry = 2;
    info.cells_number = 6;
    return info;
}

battery_status busy_status() {
    battery_status s{};
    s.level = 87;
    s.capacity_full = 22000;
    s.capacity_remaining = 19000;
    s.capacity_discharged = 3000;
    s.current = -150;
    s.balancing = 0b100101;
    s.charge_current_max = 2200;
    for (int i = 0; i < 12; ++i) {
        s.voltage[i] = static_cast<uint16_t>(4101 + i);
    }
    s.voltage_comp = -12;
    s.temp1 = 2512;
    s.temp2 = -305;
    s.temp_connector = 3000;
    s.status_flags = 0x0222;
    s.wdg_rst_cnt = 3;
    s.flash_write_cycles = 17;
    s.dis_charge_cycles = 42;
    return s;
}

const char* const SIX_CELL_INFO_TEXT =
    "BATTERY INFO\n\tSerial: OR001-test\n\tChemistry: LiPo\n\tNominal capacity: 22000 mAh\n"
    "\tCell voltage nominal: 3700 mV\n\tShunt resistance: 0.500 mOhm\n\tBalancing resistance: 47.00 Ohm\n"
    "\tCells number: 6\n";

// "С" below is U+0421, written as its UTF-8 bytes so that no editor turns it
// into a Latin C.
const char* const BUSY_STATUS_TEXT =
    "Battery Status:\n\tCapacity: level=87% full=22000mAh remaining=19000mAh discharged=3000mAh\n"
    "\tCurrent: -1500mA balancing=[1 - 3 - - 6] max_charge=22000mA\n"
    "\tVoltage: [4101 4102 4103 4104 4105 4106]mV comp=-12mV\n"
    "\tTemperature: [25.12 -3.05]C\t([30.00]\xD0\xA1 on connector)\n"
    "\tFlags: 0x0222 FULL STORAGE AFE_TIMEOUT \n"
    "\tCounters: watchdog_reset=3, flash_write_cycles=17, charge-discharge cycles=42 \n";

struct TextCase {
    const char* name;
    std::function<int(char*, size_t)> write;
    std::string want;
};

TEST(StationTexts, GoldenTexts) {
    charger_status error_status{};
    error_status.v_in = 24.0f;
    error_status.v_out = 25.2f;
    error_status.i_out = 1.5f;
    error_status.v_total = 25.2f;
    error_status.v_cell_min = 4.1f;
    error_status.v_cell_max = 4.2f;
    error_status.max_current = 10.0f;
    error_status.mode = 1;
    error_status.charge_phase = 2;
    error_status.flags = 3;
    error_status.error_flags = 0x81;

    charger_status odd_status{};
    odd_status.mode = 7;
    odd_status.charge_phase = 9;
    odd_status.flags = 2;

    battery_info full_serial = six_cell_info();
    memcpy(full_serial.serial, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 32);
    full_serial.chemistry = 99;

    battery_info no_cells = six_cell_info();
    no_cells.cells_number = 0;
    battery_info many_cells = six_cell_info();
    many_cells.cells_number = 14;
    battery_status all_balancing = busy_status();
    all_balancing.balancing = 0xFFFF;
    all_balancing.status_flags = 0x03FF;
    battery_status quiet{};

    battery_parameters parameters{};
    parameters.charge_rate = 1.0f;
    parameters.cell_v_full = 4200;
    parameters.cell_v_balancing = 4150;
    parameters.cell_v_storage = 3850;
    parameters.cell_v_empty = 3300;
    parameters.cell_v_full_est = 4180;
    parameters.cell_v_empty_est = 3400;
    parameters.cell_ir_default = 1500;
    parameters.temp_ready = 1500;
    parameters.temp_min = 500;
    parameters.temp_max = 4500;
    parameters.auto_storage_delay = 72;

    battery_parameters cold = parameters;
    cold.temp_ready = static_cast<uint16_t>(-1);
    cold.temp_min = 0xFE0C;
    cold.temp_max = 0x8000;
    cold.cell_v_full = 0xFFFF;
    cold.auto_storage_delay = 0xFFFF;
    cold.cell_ir_default = 0xFFFF;

    battery_info huge = six_cell_info();
    huge.capacity_nominal = 0xFFFFFFFF;
    huge.cell_v_nominal = 0x80000000;

    battery_all_info all{};
    all.connected = 1;
    all.info = six_cell_info();
    all.status = busy_status();

    const TextCase cases[] = {
        {"charger status, error flags 0x81", [&](char* b, size_t n) { return format(error_status, b, n); },
         "Charger Status:\n\tMode: FULL\n\tCharge phase: CV\n\tError flags: 10000001\n"
         "\tPower info: Vin=24.000V, Vout=25.200V, Iout=1.500A\n"
         "\tBattery: data_conn=1, power_conn=1, Vtotal=25.200V, Vcell=4.100...4.200V\n"
         "\tMax charge current: 10.00A\n"},
        {"charger status, unknown mode and phase", [&](char* b, size_t n) { return format(odd_status, b, n); },
         "Charger Status:\n\tMode: UNKNOWN\n\tCharge phase: UNKNOWN\n\tError flags: 00000000\n"
         "\tPower info: Vin=0.000V, Vout=0.000V, Iout=0.000A\n"
         "\tBattery: data_conn=0, power_conn=1, Vtotal=0.000V, Vcell=0.000...0.000V\n"
         "\tMax charge current: 0.00A\n"},
        {"battery info", [&](char* b, size_t n) { return batmon::format_battery_info(six_cell_info(), b, n); },
         SIX_CELL_INFO_TEXT},
        {"battery info, serial filling all 32 bytes",
         [&](char* b, size_t n) { return batmon::format_battery_info(full_serial, b, n); },
         "BATTERY INFO\n\tSerial: ABCDEFGHIJKLMNOPQRSTUVWXYZ012345\n\tChemistry: Unknown chemistry\n"
         "\tNominal capacity: 22000 mAh\n\tCell voltage nominal: 3700 mV\n\tShunt resistance: 0.500 mOhm\n"
         "\tBalancing resistance: 47.00 Ohm\n\tCells number: 6\n"},
        {"battery parameters", [&](char* b, size_t n) { return batmon::format_battery_parameters(parameters, b, n); },
         "BATTERY PARAMETERS\n\t1.  Cell voltage full: 4200 mV\n\t2.  Cell voltage balancing: 4150 mV\n"
         "\t3.  Cell voltage storage: 3850 mV\n\t4.  Cell voltage empty: 3300 mV\n"
         "\t5.  Cell voltage full estimation: 4180 mV\n\t6.  Cell voltage empty estimation: 3400 mV\n"
         "\t7.  Cell internal resistance (at 25C): 1.50 mOhm\n\t8.  Temp ready: 15.00 C\n"
         "\t9.  Temp min: 5.00 C\n\t10. Temp max: 45.00 C\n\t11. Autostorage delay: 72 h\n"},
        {"battery parameters at the ends of their types, temperatures signed",
         [&](char* b, size_t n) { return batmon::format_battery_parameters(cold, b, n); },
         "BATTERY PARAMETERS\n\t1.  Cell voltage full: 65535 mV\n\t2.  Cell voltage balancing: 4150 mV\n"
         "\t3.  Cell voltage storage: 3850 mV\n\t4.  Cell voltage empty: 3300 mV\n"
         "\t5.  Cell voltage full estimation: 4180 mV\n\t6.  Cell voltage empty estimation: 3400 mV\n"
         "\t7.  Cell internal resistance (at 25C): 65.53 mOhm\n\t8.  Temp ready: -0.01 C\n"
         "\t9.  Temp min: -5.00 C\n\t10. Temp max: -327.68 C\n\t11. Autostorage delay: 65535 h\n"},
        {"battery info, 32-bit fields unsigned",
         [&](char* b, size_t n) { return batmon::format_battery_info(huge, b, n); },
         "BATTERY INFO\n\tSerial: OR001-test\n\tChemistry: LiPo\n\tNominal capacity: 4294967295 mAh\n"
         "\tCell voltage nominal: 2147483648 mV\n\tShunt resistance: 0.500 mOhm\n"
         "\tBalancing resistance: 47.00 Ohm\n\tCells number: 6\n"},
        {"battery status, 6 cells",
         [&](char* b, size_t n) { return batmon::format_battery_status(six_cell_info(), busy_status(), b, n); },
         BUSY_STATUS_TEXT},
        {"battery status, 0 cells",
         [&](char* b, size_t n) { return batmon::format_battery_status(no_cells, quiet, b, n); },
         "Battery Status:\n\tCapacity: level=0% full=0mAh remaining=0mAh discharged=0mAh\n"
         "\tCurrent: 0mA balancing=[] max_charge=0mA\n\tVoltage: []mV comp=0mV\n"
         "\tTemperature: [0.00 0.00]C\t([0.00]\xD0\xA1 on connector)\n\tFlags: 0x0000 \n"
         "\tCounters: watchdog_reset=0, flash_write_cycles=0, charge-discharge cycles=0 \n"},
        {"battery status, 14 cells and every flag",
         [&](char* b, size_t n) { return batmon::format_battery_status(many_cells, all_balancing, b, n); },
         "Battery Status:\n\tCapacity: level=87% full=22000mAh remaining=19000mAh discharged=3000mAh\n"
         "\tCurrent: -1500mA balancing=[1 2 3 4 5 6 7 8 9 10 11 12] max_charge=22000mA\n"
         "\tVoltage: [4101 4102 4103 4104 4105 4106 4107 4108 4109 4110 4111 4112]mV comp=-12mV\n"
         "\tTemperature: [25.12 -3.05]C\t([30.00]\xD0\xA1 on connector)\n"
         "\tFlags: 0x03FF EMPTY FULL COLD HOT ERROR STORAGE HEAT STORAGE_READY CHARGE AFE_TIMEOUT \n"
         "\tCounters: watchdog_reset=3, flash_write_cycles=17, charge-discharge cycles=42 \n"},
        {"battery all info", [&](char* b, size_t n) { return format(all, b, n); },
         std::string(SIX_CELL_INFO_TEXT) + "\n" + BUSY_STATUS_TEXT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text_of(c.write), c.want);
    }
}

TEST(StationTexts, ChemistryModeAndPhaseNames) {
    const std::pair<uint8_t, const char*> chemistries[] = {{1, "LiIon"}, {2, "LiPo"},   {3, "LiFe"},
                                                           {16, "LiCd"}, {17, "LiMh"}, {32, "PBAcid"},
                                                           {0, "Unknown chemistry"}, {4, "Unknown chemistry"}};
    for (const auto& [code, name] : chemistries) {
        EXPECT_STREQ(batmon::format_chemistry(code), name) << int(code);
    }
    const char* const modes[] = {"IDLE", "FULL", "STORAGE", "UNKNOWN", "UNKNOWN"};
    const char* const phases[] = {"NONE", "CC", "CV", "UNKNOWN", "UNKNOWN"};
    for (uint8_t i = 0; i < 5; ++i) {
        const uint8_t code = i < 4 ? i : 255;
        EXPECT_STREQ(charge_mode_string(static_cast<msgs::charger::ChargeMode>(code)), modes[i]) << int(code);
        EXPECT_STREQ(charge_phase_string(static_cast<msgs::charger::ChargePhase>(code)), phases[i]) << int(code);
    }
}

// The info text is followed by a line feed and the status text only while the
// buffer keeps room for its terminator. Once the info text fits, the whole
// length is returned, as with snprintf; an info text that does not fit returns
// its own length.
TEST(StationTexts, BatteryAllInfoInASmallBuffer) {
    battery_all_info all{};
    all.connected = 1;
    all.info = six_cell_info();
    all.status = busy_status();
    const std::string info_text = SIX_CELL_INFO_TEXT;
    const std::string whole = info_text + "\n" + BUSY_STATUS_TEXT;
    struct Case {
        size_t size;
        std::string kept;
        size_t result;
    };
    const Case cases[] = {
        {info_text.size(), info_text.substr(0, info_text.size() - 1), info_text.size()},
        {info_text.size() + 1, info_text, whole.size()},
        {info_text.size() + 2, info_text + "\n", whole.size()},
        {info_text.size() + 10, whole.substr(0, info_text.size() + 9), whole.size()},
        {whole.size() + 1, whole, whole.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<char> buffer(c.size + 8, 'x');
        EXPECT_EQ(format(all, buffer.data(), c.size), static_cast<int>(c.result));
        EXPECT_EQ(std::string(buffer.data()), c.kept);
        // Nothing is written past the buffer.
        for (size_t i = c.size; i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], 'x') << i;
        }
    }
}

// The parameters text is written in pieces: into a small buffer it is cut
// like snprintf's, and the whole length is returned.
TEST(StationTexts, BatteryParametersInASmallBuffer) {
    battery_parameters parameters{};
    parameters.temp_min = 0xFE0C;
    const std::string whole =
        text_of([&](char* b, size_t n) { return batmon::format_battery_parameters(parameters, b, n); });
    for (size_t size : {size_t{1}, size_t{19}, size_t{20}, size_t{100}, whole.size(), whole.size() + 1}) {
        SCOPED_TRACE(size);
        std::vector<char> buffer(size + 8, 'x');
        EXPECT_EQ(batmon::format_battery_parameters(parameters, buffer.data(), size), static_cast<int>(whole.size()));
        EXPECT_EQ(std::string(buffer.data()), whole.substr(0, size - 1));
        for (size_t i = size; i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], 'x') << i;
        }
    }
    EXPECT_EQ(batmon::format_battery_parameters(parameters, nullptr, 0), static_cast<int>(whole.size()));
}

struct ParseCase {
    int index;
    const char* text;
    int result;
    std::function<void(battery_parameters&)> change;
};

TEST(StationTexts, ParseBatteryParameter) {
    const ParseCase cases[] = {
        {0, "4200", -1, nullptr},
        {12, "4200", -1, nullptr},
        {-3, "1", -1, nullptr},
        {1, "4200", 0, [](battery_parameters& p) { p.cell_v_full = 4200; }},
        {2, "4150", 0, [](battery_parameters& p) { p.cell_v_balancing = 4150; }},
        {3, "3850", 0, [](battery_parameters& p) { p.cell_v_storage = 3850; }},
        {4, "3300", 0, [](battery_parameters& p) { p.cell_v_empty = 3300; }},
        {5, "4180", 0, [](battery_parameters& p) { p.cell_v_full_est = 4180; }},
        // Texts that are no number the field holds change nothing.
        {6, "abc", -2, nullptr},
        {6, "", -2, nullptr},
        {6, "4.", -2, nullptr},
        {6, "1 2", -2, nullptr},
        {6, " 2\t", 0, [](battery_parameters& p) { p.cell_v_empty_est = 2; }},
        {7, "1.5", 0, [](battery_parameters& p) { p.cell_ir_default = 1500; }},
        {8, "22.5", 0, [](battery_parameters& p) { p.temp_ready = 2250; }},
        // Read exactly: 0.29 * 100 in floating point is 28.999...
        {8, "0.29", 0, [](battery_parameters& p) { p.temp_ready = 29; }},
        {8, "-.5", 0, [](battery_parameters& p) { p.temp_ready = static_cast<uint16_t>(-50); }},
        {9, "-5", 0, [](battery_parameters& p) { p.temp_min = static_cast<uint16_t>(-500); }},
        {10, "45", 0, [](battery_parameters& p) { p.temp_max = 4500; }},
        {10, "1e30", -2, nullptr},
        {10, "inf", -2, nullptr},
        {10, "4.5.1", -2, nullptr},
        {11, "70000", -2, nullptr},
        {11, "65535", 0, [](battery_parameters& p) { p.auto_storage_delay = 0xFFFF; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.index << " " << c.text);
        battery_parameters p{};
        p.charge_rate = 0.25f;
        p.cell_v_empty_est = 1;
        battery_parameters want = p;
        if (c.change) {
            c.change(want);
        }
        EXPECT_EQ(batmon::parse_battery_parameter(p, c.index, c.text), c.result);
        EXPECT_EQ(p, want);
    }
}

TEST(StationTexts, ParameterRanges) {
    const std::pair<int, const char*> cases[] = {
        {1, "parameter 1, Cell voltage full: a whole number from 0 to 65535 mV"},
        {6, "parameter 6, Cell voltage empty estimation: a whole number from 0 to 65535 mV"},
        {7, "parameter 7, Cell internal resistance (at 25C): a number from 0.000 to 65.535 mOhm, at most 3 decimals"},
        {8, "parameter 8, Temp ready: a number from -327.68 to 327.67 C, at most 2 decimals"},
        {10, "parameter 10, Temp max: a number from -327.68 to 327.67 C, at most 2 decimals"},
        {11, "parameter 11, Autostorage delay: a whole number from 0 to 65535 h"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of([&](char* b, size_t n) { return batmon::format_parameter_range(c.first, b, n); }), c.second);
    }
    char buffer[8] = "x";
    EXPECT_EQ(batmon::format_parameter_range(0, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(batmon::format_parameter_range(12, buffer, sizeof(buffer)), -1);
    EXPECT_STREQ(buffer, "x");
}

TEST(StationTexts, Conversions) {
    EXPECT_FLOAT_EQ(batmon::current2float(-150), -1.5f);
    EXPECT_FLOAT_EQ(batmon::voltage2float(4200), 4.2f);
    EXPECT_FLOAT_EQ(batmon::temp2float(2512), 25.12f);
}

}  // namespace
}  // namespace orvanta
