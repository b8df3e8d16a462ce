/*
 * Turns plain field structs into record payloads and, for three of the four records, back again.
 * Each payload function appends the fields in the order a matching reader picks them up by fixed
 * offset, so a change to a layout must be made on both sides. The payloads carry no id or size
 * header; only record_with_size writes one here. The readers take a bare pointer and check no
 * length, so the caller must first make sure that the whole record is there.
 */
#pragma once

// Charger and battery-monitor records for the station's tests, written byte
// by byte from the wire layouts (little-endian, fields packed in order), never
// with the codec under test, and read back the same way.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "orvanta/guarantor/test/guarantor_test_util.h"

namespace orvanta::station_test {

using guarantor::test::Bytes;
using guarantor::test::concat;
using guarantor::test::get_u16;
using guarantor::test::get_u32;
using guarantor::test::message_record;
using guarantor::test::put_u16;
using guarantor::test::put_u32;

// Copies the float's bit pattern rather than converting its value, so 0.5f goes out as the word
// 0x3F000000.
inline void put_f32(Bytes& out, float v) {
    uint32_t bits;
    memcpy(&bits, &v, sizeof(bits));
    put_u32(out, bits);
}

inline float get_f32(const uint8_t* p) {
    const uint32_t bits = get_u32(p);
    float v;
    memcpy(&v, &bits, sizeof(v));
    return v;
}

// The cast takes the word as two's complement: 0xFE0C reads as -500.
inline int16_t get_i16(const uint8_t* p) { return static_cast<int16_t>(get_u16(p)); }

// A record header claiming `size` payload bytes, followed by `bytes` zero
// bytes: for records that are cut, short or lie about their size.
inline Bytes record_with_size(uint8_t id, uint32_t size, size_t bytes) {
    // The braces make a vector holding one byte, the id; parentheses would make one of `id` zero
    // bytes.
    Bytes out{id};
    put_u32(out, size);
    // The 5 is the header: one byte of id and four of size. With size 32 and bytes 10 the result
    // is 15 bytes long and claims 32, and record_of in device_peer.h finds no whole record in it.
    out.resize(5 + bytes, 0);
    return out;
}

// charger_status, 32 bytes.
struct ChargerStatusFields {
    // Seven floats take bytes 0 to 27, and the four single bytes follow at 28 to 31.
    float v_in = 0, v_out = 0, i_out = 0, v_total = 0, v_cell_max = 0, v_cell_min = 0, max_current = 0;
    uint8_t mode = 0, charge_phase = 0, flags = 0, error_flags = 0;
};

inline Bytes charger_status_payload(const ChargerStatusFields& s) {
    Bytes out;
    // The order of this list is the wire order that read_charger_status relies on: v_cell_min, the
    // sixth, lands at 5 * 4 = 20.
    for (float v : {s.v_in, s.v_out, s.i_out, s.v_total, s.v_cell_max, s.v_cell_min, s.max_current}) {
        put_f32(out, v);
    }
    out.insert(out.end(), {s.mode, s.charge_phase, s.flags, s.error_flags});
    return out;
}

inline ChargerStatusFields read_charger_status(const uint8_t* p) {
    ChargerStatusFields s;
    s.v_in = get_f32(p);
    s.v_out = get_f32(p + 4);
    s.i_out = get_f32(p + 8);
    s.v_total = get_f32(p + 12);
    s.v_cell_max = get_f32(p + 16);
    s.v_cell_min = get_f32(p + 20);
    s.max_current = get_f32(p + 24);
    s.mode = p[28];
    s.charge_phase = p[29];
    s.flags = p[30];
    s.error_flags = p[31];
    return s;
}

// battery_info, 50 bytes.
struct BatteryInfoFields {
    uint32_t capacity_nominal = 0, cell_v_nominal = 0;
    float shunt_resistance = 0, balancing_r = 0;
    std::string serial;  // at most 32 bytes, zero-padded
    uint8_t chemistry = 0, cells_number = 0;
};

inline Bytes battery_info_payload(const BatteryInfoFields& i) {
    Bytes out;
    put_u32(out, i.capacity_nominal);
    put_u32(out, i.cell_v_nominal);
    put_f32(out, i.shunt_resistance);
    put_f32(out, i.balancing_r);
    // Exactly 32 bytes go out whatever the length of the serial, which keeps chemistry at 48 and
    // cells_number at 49. A longer serial is cut, and one of exactly 32 bytes has no zero after
    // it.
    for (size_t k = 0; k < 32; ++k) {
        out.push_back(k < i.serial.size() ? static_cast<uint8_t>(i.serial[k]) : 0);
    }
    out.push_back(i.chemistry);
    out.push_back(i.cells_number);
    return out;
}

// battery_parameters, 26 bytes.
struct BatteryParametersFields {
    float charge_rate = 0;
    // Eleven words after the float: 4 + 11 * 2 = 26 bytes. The temperatures are unsigned here, so
    // a negative one is stored as its bits, -500 as 0xFE0C.
    uint16_t cell_v_full = 0, cell_v_balancing = 0, cell_v_storage = 0, cell_v_empty = 0, cell_v_full_est = 0,
             cell_v_empty_est = 0, cell_ir_default = 0, temp_min = 0, temp_max = 0, auto_storage_delay = 0,
             temp_ready = 0;
};

inline Bytes battery_parameters_payload(const BatteryParametersFields& p) {
    Bytes out;
    put_f32(out, p.charge_rate);
    for (uint16_t v : {p.cell_v_full, p.cell_v_balancing, p.cell_v_storage, p.cell_v_empty, p.cell_v_full_est,
                       p.cell_v_empty_est, p.cell_ir_default, p.temp_min, p.temp_max, p.auto_storage_delay,
                       p.temp_ready}) {
        put_u16(out, v);
    }
    return out;
}

inline BatteryParametersFields read_battery_parameters(const uint8_t* p) {
    BatteryParametersFields out;
    out.charge_rate = get_f32(p);
    // The pointers stand in wire order, so entry k is read from 4 + 2 * k: temp_min, entry 7, from
    // 18 and temp_ready, entry 10, from 24. parameter_offset in device_peer.h counts on the same
    // places.
    uint16_t* const fields[] = {&out.cell_v_full,     &out.cell_v_balancing, &out.cell_v_storage,
                                &out.cell_v_empty,    &out.cell_v_full_est,  &out.cell_v_empty_est,
                                &out.cell_ir_default, &out.temp_min,         &out.temp_max,
                                &out.auto_storage_delay, &out.temp_ready};
    for (size_t k = 0; k < std::size(fields); ++k) {
        *fields[k] = get_u16(p + 4 + 2 * k);
    }
    return out;
}

// battery_status, 55 bytes.
struct BatteryStatusFields {
    // Nine words fill bytes 0 to 17, the twelve voltages 18 to 41, six more words 42 to 53, and
    // level is byte 54.
    uint16_t capacity_full = 0, capacity_remaining = 0, capacity_discharged = 0;
    int16_t current = 0, temp1 = 0, temp2 = 0, temp_connector = 0;
    uint16_t status_flags = 0;
    int16_t voltage_comp = 0;
    uint16_t voltage[12] = {};
    uint16_t balancing = 0, charge_voltage_max = 0, charge_current_max = 0, wdg_rst_cnt = 0,
             flash_write_cycles = 0, dis_charge_cycles = 0;
    uint8_t level = 0;
};

inline Bytes battery_status_payload(const BatteryStatusFields& s) {
    Bytes out;
    put_u16(out, s.capacity_full);
    put_u16(out, s.capacity_remaining);
    put_u16(out, s.capacity_discharged);
    // The signed fields go through a cast that keeps their bits, which get_i16 turns back into the
    // same value.
    for (int16_t v : {s.current, s.temp1, s.temp2, s.temp_connector}) {
        put_u16(out, static_cast<uint16_t>(v));
    }
    put_u16(out, s.status_flags);
    put_u16(out, static_cast<uint16_t>(s.voltage_comp));
    for (uint16_t v : s.voltage) {
        put_u16(out, v);
    }
    for (uint16_t v : {s.balancing, s.charge_voltage_max, s.charge_current_max, s.wdg_rst_cnt, s.flash_write_cycles,
                       s.dis_charge_cycles}) {
        put_u16(out, v);
    }
    out.push_back(s.level);
    return out;
}

inline BatteryStatusFields read_battery_status(const uint8_t* p) {
    BatteryStatusFields s;
    s.capacity_full = get_u16(p);
    s.capacity_remaining = get_u16(p + 2);
    s.capacity_discharged = get_u16(p + 4);
    s.current = get_i16(p + 6);
    s.temp1 = get_i16(p + 8);
    s.temp2 = get_i16(p + 10);
    s.temp_connector = get_i16(p + 12);
    s.status_flags = get_u16(p + 14);
    s.voltage_comp = get_i16(p + 16);
    // The last voltage is read from 18 + 2 * 11 = 40, so balancing starts at 42.
    for (int k = 0; k < 12; ++k) {
        s.voltage[k] = get_u16(p + 18 + 2 * k);
    }
    s.balancing = get_u16(p + 42);
    s.charge_voltage_max = get_u16(p + 44);
    s.charge_current_max = get_u16(p + 46);
    s.wdg_rst_cnt = get_u16(p + 48);
    s.flash_write_cycles = get_u16(p + 50);
    s.dis_charge_cycles = get_u16(p + 52);
    s.level = p[54];
    return s;
}

// Bits of battery_status's status_flags.
constexpr uint16_t EMPTY = 1 << 0;
// Bits 2, 6 and 8 have no name here, so the shifts are not a plain sequence.
constexpr uint16_t FULL = 1 << 1;
constexpr uint16_t HOT = 1 << 3;
constexpr uint16_t ERROR = 1 << 4;
constexpr uint16_t STORAGE = 1 << 5;
constexpr uint16_t STORAGE_READY = 1 << 7;
constexpr uint16_t AFE_TIMEOUT = 1 << 9;

// battery_all_info, 132 bytes: connected, then the three battery records.
inline Bytes battery_all_info_payload(uint8_t connected, const BatteryInfoFields& info,
                                      const BatteryParametersFields& parameters, const BatteryStatusFields& status) {
    // The info starts at byte 1, the parameters at 51 and the status at 77. All three are written
    // even when `connected` is 0.
    return concat({Bytes{connected}, battery_info_payload(info), battery_parameters_payload(parameters),
                   battery_status_payload(status)});
}

// Message ids of the two groups.
constexpr uint8_t CHARGER_BATTERY_ALL_INFO = 0;
// The ids of the two groups overlap: 1 is this record or BATMON_PARAMETERS, and only the frame's
// protocol tells which.
constexpr uint8_t CHARGER_STATUS = 1;
constexpr uint8_t CHARGER_TARGET = 2;
constexpr uint8_t BATMON_INFO = 0;
constexpr uint8_t BATMON_PARAMETERS = 1;
constexpr uint8_t BATMON_STATUS = 2;
constexpr uint8_t BATMON_SET_STATUS = 3;
constexpr uint8_t BATMON_REQUEST = 4;
constexpr uint8_t BATMON_SET_STORAGE = 5;
// The id 6 has no constant here, so this one does not follow on from the last.
constexpr uint8_t BATMON_RESET_WDG_CNT = 7;

}  // namespace orvanta::station_test
