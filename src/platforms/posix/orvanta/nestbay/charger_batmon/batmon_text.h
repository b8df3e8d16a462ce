#pragma once

// The battery monitor's records as text, for the station's logs and the
// service tools. Every writer works like snprintf: at most `size` bytes with
// the terminating NUL, and the length the whole text needs is returned.

#include <cstddef>
#include <cstdint>

#include "orvanta/msgs/batmon.h"

namespace orvanta::batmon {

// "LiIon", "LiPo", ... or "Unknown chemistry".
const char* format_chemistry(uint8_t chemistry);

int format_battery_info(const msgs::batmon::battery_info& info, char* buffer, size_t size);
// Numbers its lines 1 to 11, the indices parse_battery_parameter takes.
int format_battery_parameters(const msgs::batmon::battery_parameters& parameters, char* buffer, size_t size);
// Sets the field of index 1..11 from text and returns 0; -1, nothing changed,
// for another index.
int parse_battery_parameter(msgs::batmon::battery_parameters& parameters, int index, const char* text);
// Lists at most 12 cells, as many as the info says the battery has.
int format_battery_status(const msgs::batmon::battery_info& info, const msgs::batmon::battery_status& status,
                          char* buffer, size_t size);

// Raw record units to A, V and degrees Celsius.
float current2float(int16_t value);
float voltage2float(uint16_t value);
float temp2float(int16_t value);

}  // namespace orvanta::batmon
