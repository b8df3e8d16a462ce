#pragma once

// The battery monitor's records as text, for the station's logs and the
// service tools. Every writer works like snprintf: at most `size` bytes with
// the terminating NUL, and the length the whole text needs is returned.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "orvanta/msgs/batmon.h"

namespace orvanta::batmon {

// "LiIon", "LiPo", ... or "Unknown chemistry".
const char* format_chemistry(uint8_t chemistry);

int format_battery_info(const msgs::batmon::battery_info& info, char* buffer, size_t size);
// Numbers its lines 1 to 11, the indices parse_battery_parameter takes. The
// temperatures are signed, the other fields unsigned.
int format_battery_parameters(const msgs::batmon::battery_parameters& parameters, char* buffer, size_t size);

// What parse_battery_parameter returns.
constexpr int PARAMETER_SET = 0;
constexpr int PARAMETER_UNKNOWN = -1;
constexpr int PARAMETER_OUT_OF_RANGE = -2;

// Sets the field of index 1..11 from text and returns PARAMETER_SET. The text
// must be a decimal number as the parameters text shows the field (a whole
// number, or one with at most as many decimals as the field resolves) that
// the field holds; otherwise PARAMETER_OUT_OF_RANGE and nothing changed.
// PARAMETER_UNKNOWN, nothing changed, for another index.
int parse_battery_parameter(msgs::batmon::battery_parameters& parameters, int index, const char* text);
// What parameter `index` takes, like snprintf: "parameter 9, Temp min: a
// number from -327.68 to 327.67 C, at most 2 decimals". -1 for another index.
int format_parameter_range(int index, char* buffer, size_t size);

// Why a service tool sends no parameters record: it has no copy of the
// battery's parameters to build the record on.
constexpr const char* PARAMETERS_NOT_READ = "parameters not read from the battery yet";

// A service tool's command that writes one parameter, given its words (the
// index, a whole number from 1 to 11, and the value) and the tool's
// copy of the battery's parameters, `known` when they were read from the
// battery. True when `parameters` now hold the record to send; the line to
// print is in `line` either way: the confirmation, or why nothing is sent.
bool parameter_write_command(msgs::batmon::battery_parameters& parameters, bool known,
                             const std::deque<std::string>& words, char* line, size_t size);
// Lists at most 12 cells, as many as the info says the battery has.
int format_battery_status(const msgs::batmon::battery_info& info, const msgs::batmon::battery_status& status,
                          char* buffer, size_t size);

// Raw record units to A, V and degrees Celsius.
float current2float(int16_t value);
float voltage2float(uint16_t value);
float temp2float(int16_t value);

}  // namespace orvanta::batmon
