/*
 * Turns a table of textual message descriptions into layouts and uses them to convert message
 * payloads to JSON and back. The Layouts singleton parses the table on the first call of get() and
 * links nested types, list entries and aliases, so a mistake in a row ends the process there.
 * Decoding walks a layout's fields with a bounds-checked cursor and reports a short payload
 * through a fault text beside the fields read so far. Encoding walks the same fields in the same
 * order, writes zeros for what the JSON leaves out and returns false with an error text. Both
 * directions recurse through nested layouts.
 */
#include "orvanta/ornet/test/ground_peer/layouts.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

namespace orvanta::ground_peer {
namespace {

// Written from the messages' offset tables, the docking station's with the
// vehicle's.
const Row kRows[] = {
    // ORNet messages between a node and the ground (inner protocol 5).
    {GROUP_ORNET, 1, "heartbeat", "u64 time"},
    {GROUP_ORNET, 2, "vehicle_position",
     "u64 time; i32 lat; i32 lon; i32 alt_el; i32[3] vel_ned; i16[4] att_q_ned; u8 flags"},
    {GROUP_ORNET, 3, "vehicle_info",
     "u16 payload_product_id; char[2] country; char[16] registration; char[16] callsign; u8 type; "
     "u8 payload_hardware_version; char[32] fw_version"},
    {GROUP_ORNET, 5, "vehicle_status",
     "u32 error_flags; u16 bat_v; i16 bat_c; u16 bat_rem; u16 bat_v_min; i16 bat_temp; u16 gnss_pos_acc; "
     "i8 bat_level; u8 gnss_fix; u8 gnss_sats; u8 gnss_corr_age; u8 gnss_att_mode; u8 mode; u8 throttle; "
     "u8 payload_ready"},
    {GROUP_ORNET, 7, "telemetry_stats", "u32 addr; u16 packets_received; u16 packets_skipped; u16 packets_lost"},
    {GROUP_ORNET, 10, "gimbal_camera_status",
     "f32 pitch_sp; f32 yaw_sp; u16 zoom_sp; i16[4] att_q_ned; u16 zoom; u16 focus; u8 flags"},
    {GROUP_ORNET, 11, "vehicle_manual_control", "i16[4] controls"},
    {GROUP_ORNET, 13, "station_set_charger_management", "u8 enabled; u8 charger_id"},
    {GROUP_ORNET, 14, "station_gnss_report", "f64 lat; f64 lon; f32 alt_el; u8 fix; u8 error; u8 sats"},
    {GROUP_ORNET, 16, "parameter_request", "u16 offs; u16 count"},
    {GROUP_ORNET, 18, "parameter_update", "u16 offs; u16 total_count; u8[] params entries=parameter_value"},
    {GROUP_ORNET, 19, "parameter_ack", "u8 error"},
    {GROUP_ORNET, 22, "emergency_landing_spot_list", "emergency_landing_spot[] spots"},
    {GROUP_ORNET, 24, "station_charger_state",
     "i16 input_current; i16 output_current; u16 input_voltage; u16 output_voltage; i16 current_setpoint; "
     "u8 charger_present; u8 charger_state; u8 charger_id; u8 failure_flags; u8 is_managed; u8 heater_power"},
    {GROUP_ORNET, 25, "station_clear_charger_error", "u8 charger_id"},
    {GROUP_ORNET, 31, "mission_data", "u64 hash; u32 offs; u32 total_size; u8[] data"},
    {GROUP_ORNET, 32, "camera_manual_control", "f32 pitch; f32 yaw; u16 zoom; u16 focus; u8 flags"},
    {GROUP_ORNET, 33, "status_text", "u64 time; u8 severity; char[64] text"},
    {GROUP_ORNET, 34, "mission_status", "u64 time; u64 hash; f32 progress; i16 curr_item; u8 state"},
    {GROUP_ORNET, 35, "mission_data_ack", "u8 error"},
    {GROUP_ORNET, 36, "gnss_corr_subscribe", "u8 protocols"},
    {GROUP_ORNET, 37, "system_command", "i32 param0; i32 param1; u8 cmd"},
    {GROUP_ORNET, 38, "system_command_result", "u8 res"},
    {GROUP_ORNET, 39, "gnss_corr_data", "u8 protocol; u8[] data"},
    {GROUP_ORNET, 40, "station_battery_info",
     "f32 shunt_resistance; f32 balancing_r; f32 charger_rate; u16 capacity_nominal; u16 cell_v_nominal; "
     "i16 temp_min; i16 temp_max; i16 temp_ready; u16 capacity_full; u16 capacity_remaining; "
     "u16 capacity_discharged; i16 current; i16[2] temp; u16[12] voltage; u16 status_flags; "
     "u16 watchdog_reset_counter; u16 dis_charge_cycles; u16 flash_write_cycles; u8 charger_id; "
     "u8 battery_present; char[32] serial; u8 chemistry; u8 cells_number; u8 level"},
    {GROUP_ORNET, 41, "station_seq_exec", "u32 cmd_id; char[16] seq_name"},
    {GROUP_ORNET, 42, "station_seq_status", "u32 cmd_id; char[16] seq_name; u8 status"},
    {GROUP_ORNET, 44, "station_motor_state",
     "u64 time; i32 setpoint; i32 position; i16 current; u8 motor_id; u8 action; u8 switches; u8 flags; "
     "u8 control"},
    {GROUP_ORNET, 45, "station_motor_command", "i32 setpoint; u8 motor_id; u8 action"},
    {GROUP_ORNET, 46, "ack", "u8 error"},
    {GROUP_ORNET, 47, "station_keep_charged", "u8 slots_num"},
    {GROUP_ORNET, 49, "mission_start", "u64 hash; f32 start_progress; u16 start_item"},
    {GROUP_ORNET, 50, "imu_data", "f32[3] gyro; f32[3] accel; f32[3] mag"},
    {GROUP_ORNET, 58, "station_gnss_static", "u8 static_enabled"},
    {GROUP_ORNET, 242, "vehicle_devices_description",
     "vehicle_sensor_description[] sensors; vehicle_device_description[] devices; "
     "vehicle_device_description[] services"},
    {GROUP_ORNET, 244, "vehicle_devices_status",
     "u32 sensors_online; u8 jetson; u8 services_online; u8 devices_online; vehicle_sensor_status[] sensors_info"},
    {GROUP_ORNET, 246, "filesync_storage_status",
     "u64 space_free; u64 space_total; u32 flights_count; filesync_resource_status[] resources; "
     "string resource_type_names"},
    {GROUP_ORNET, 247, "filesync_request",
     "u32 ornet_id; u32 flight_id; u16 timeout; u8 request_type; string peer_url; string peer_pass secret; "
     "string resource_type"},
    {GROUP_ORNET, 248, "filesync_status",
     "u64 flight_size; u64 progress_size; u32 ornet_id; u32 flight_id; u32 flight_count; u32 progress_count; "
     "u32 speed; u8 status_code; u8 error_flags; string peer_url; string message"},
    {GROUP_ORNET, 249, "meteo_data",
     "u32 light; u32 baro_pressure; u16 wind_direction; i16 temperature; u16 wind_speed; u16 gust_speed; "
     "u16 acc_rainfall; u16 u_v; u8 humidity"},
    {GROUP_ORNET, 252, "network_status", "network_interface[] interfaces"},
    {GROUP_ORNET, 253, "vehicle_video_state", "camera_state[] camera_states"},
    {GROUP_ORNET, 254, "camera_set_stream",
     "u16 gate_port; u8 enabled; u8 camera_type; u8[4] video_gate_ip; u8[16] key secret"},
    {GROUP_ORNET, 255, "vorlan_status", "u8 power_connected; u8 battery_locked; u8 door_switch_counter"},
    {GROUP_ORNET, -1, "camera_state", "u8 camera_type; u8 write_enabled; u8 stabilization_enabled"},
    {GROUP_ORNET, -1, "emergency_landing_spot", "u32 id; i32 lat; i32 lon; i32 alt_el; i16 yaw"},
    {GROUP_ORNET, -1, "filesync_resource_status",
     "u64 files_size; u32 ornet_id; u32 flight_id; u16 files_count; u8 resource_type_index"},
    {GROUP_ORNET, -1, "network_interface",
     "u8 type; u8 link; u8 exists; network_interface_ip[] addresses; u8[] specific_data"},
    {GROUP_ORNET, -1, "network_interface_ip", "u8[] addr"},
    {GROUP_ORNET, -1, "parameter_value", "u8 value_type; string name; u8[] value"},
    {GROUP_ORNET, -1, "vehicle_device_description", "string name"},
    {GROUP_ORNET, -1, "vehicle_sensor_description", "u8 type; u8 id; u8 priority; string name"},
    {GROUP_ORNET, -1, "vehicle_sensor_status", "u32 error_counter"},

    // The vehicle's local bus (protocol 6): the payload manager (50), the
    // file-synchronisation node (52), the Linux monitor (53).
    {GROUP_VORLAN, 0, "filesync_request", "=ornet.filesync_request"},
    {GROUP_VORLAN, 1, "filesync_status", "=ornet.filesync_status"},
    {GROUP_VORLAN, 2, "take_photo", "u32 photo_id; u32 ornet_addr; u32 flight_id"},
    {GROUP_VORLAN, 3, "ack", "u8 result"},
    {GROUP_VORLAN, 4, "blink_at", "i64 time"},
    {GROUP_VORLAN, 5, "network_status", "=ornet.network_status"},
    {GROUP_VORLAN, 6, "heartbeat", "i64 time"},
    {GROUP_VORLAN, 7, "camera_state",
     "u32 flight_id; u32 ornet_addr; u16 gate_port; u8 stream_enabled; u8 write_enabled; u8[4] video_gate_ip; "
     "u8[16] key secret; u8 stabilization_enabled"},
    {GROUP_VORLAN, 8, "payload_attitude_position",
     "i64 position_timestamp; f64 lat; f64 lon; f32 alt_el; f32[3] vel; f32[4] att_q; u8 fix_flags"},
    {GROUP_VORLAN, 9, "time_sync", "i64 time_us"},
    {GROUP_VORLAN, 11, "camera_manager_message", "u32 camera_product_id; u8 camera_type; u8[] message records=camera"},
    {GROUP_VORLAN, 13, "time_offset", "i64 time_offset"},
    {GROUP_VORLAN, 18, "shutdown", "u8 reboot"},
    {GROUP_VORLAN, 25, "lidar_state", "u32 hardware_id; u8 state; u8 time_synced"},
    {GROUP_VORLAN, 29, "lidar_target_state", "u32 hardware_id; u32 flight_id; u32 ornet_addr; u8 write_enabled"},
    {GROUP_VORLAN, 57, "filesync_storage_status", "=ornet.filesync_storage_status"},

    // Node configuration with the configurator at node 6 (protocol 8).
    {GROUP_CONFIGURATOR, 0, "set_config", "u8 finalize; u8[16] hash; ornet_config ornet_config"},
    {GROUP_CONFIGURATOR, 4, "device_config", "char[32] device_serial; u8[16] hash; u8 cfg_id; ornet_config ornet_config"},
    {GROUP_CONFIGURATOR, 25, "utm_status", "u32 ornet_addr; u8 online"},
    {GROUP_CONFIGURATOR, -1, "ornet_config",
     "u32 node_ornet_addr; u32 utm_ornet_addr; u16 utm_inet_port; u8[16] node_ornet_key secret; "
     "char[32] utm_inet_host; string generic_config_json"},

    // Marker reports of the marker tracker at node 49 (protocol 9).
    {GROUP_AUTOPILOT, 9, "marker", "u64 timestamp; f32 marker_size; u32 delay; f32[3] pos; f32[4] q; u8 id"},

    // Attitude and position of the lidar unit on the payload board (node 4),
    // plain records on protocol 18.
    {GROUP_LIDAR, 1, "lidar_status",
     "f64 lat; f64 lon; i64 timestamp; u32 hardware_id; f32 alt_el; f32 var_h_pos; f32 var_v_pos; f32[3] vel; "
     "f32[4] att_q; f32[4] var_att_q; u8 gnss_sol_type"},

    // The records a camera_manager_message carries.
    {GROUP_CAMERA, 2, "take_photo", "=vorlan.take_photo"},
    {GROUP_CAMERA, 7, "camera_state", "=vorlan.camera_state"},
    {GROUP_CAMERA, 9, "marker", "=autopilot.marker"},
    {GROUP_CAMERA, 13, "time_offset", "=vorlan.time_offset"},

    // Mission file items.
    {GROUP_MISSION, 1, "hover", "i32 lat; i32 lon; i32 alt; u32 speed; u32 radius; u32 wait; i16 yaw; u8[5] commands"},
    {GROUP_MISSION, 2, "pass", "i32 lat; i32 lon; i32 alt; u32 speed; u32 radius; i16 yaw; u8[5] commands"},
    {GROUP_MISSION, 3, "land", "i32 lat; i32 lon; i32 alt; u32 speed; i16 yaw; u8[5] commands"},
};

// Ends the process, because a wrong row is a mistake in the table and not in received data. As it
// never returns, the constructor can go on using an iterator or a type right after the check that
// calls it.
[[noreturn]] void bad_row(const Row& row, const std::string& why) {
    fprintf(stderr, "ground peer layout %s.%s: %s\n", row.group, row.name, why.c_str());
    abort();
}

// Strips spaces and tabs at both ends. A blank entry becomes empty text, which the constructor
// then turns down for having neither type nor name.
std::string trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) {
        return "";
    }
    const size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

// Ties the type word used in a row to its kind and to the bytes one value takes in a message. The
// constructor searches it by name, scalar_size by kind.
struct ScalarInfo {
    const char* name;
    FieldKind kind;
    size_t size;
};

// Char, String and Struct are left out because the constructor gives them rules of their own. The
// sizes steer both directions: they decide how far the reader moves and how many bytes put_scalar
// writes for an integer.
constexpr ScalarInfo kScalars[] = {
    {"u8", FieldKind::U8, 1},   {"i8", FieldKind::I8, 1},   {"u16", FieldKind::U16, 2}, {"i16", FieldKind::I16, 2},
    {"u32", FieldKind::U32, 4}, {"i32", FieldKind::I32, 4}, {"u64", FieldKind::U64, 8}, {"i64", FieldKind::I64, 8},
    {"f32", FieldKind::F32, 4}, {"f64", FieldKind::F64, 8},
};

// Kinds that are not in the table count as one byte.
size_t scalar_size(FieldKind kind) {
    for (const ScalarInfo& s : kScalars) {
        if (s.kind == kind) {
            return s.size;
        }
    }
    return 1;
}

// The bytes one element of a field takes, for fields without dynamic parts.
size_t element_size(const Field& field) {
    // A nested layout's fixed_size means something only once that layout is resolved. The
    // constructor therefore calls this only while its ready flag is still set.
    if (field.kind == FieldKind::Struct) {
        return field.nested->fixed_size;
    }
    return scalar_size(field.kind);
}

// ---- decoding ----

class Reader {
public:
    // Borrows the buffer, which has to outlive the reader. The position starts at 0 and moves
    // forward through take().
    Reader(const uint8_t* data, size_t n) : _data(data), _n(n) {}
    // Compares with what is left instead of adding to the position, so a huge length read from the
    // message can't overflow the sum. This relies on _at staying at or below _n, which holds while
    // each take() follows a successful has() for the same amount.
    bool has(uint64_t k) const { return k <= _n - _at; }
    // Does no check of its own: the caller must have asked has() first. The pointer returned
    // points into the borrowed buffer and is not a copy.
    const uint8_t* take(size_t k) {
        const uint8_t* p = _data + _at;
        _at += k;
        return p;
    }
    size_t at() const { return _at; }

private:
    const uint8_t* _data;
    size_t _n;
    size_t _at = 0;
};

// Needs scalar_size(kind) readable bytes at p. Signed kinds are read as unsigned and then cast to
// the signed type of the same width, so an I16 with both bytes 0xFF is read as 65535 and becomes
// -1.
Json scalar_json(FieldKind kind, const uint8_t* p) {
    switch (kind) {
        case FieldKind::U8:
            return p[0];
        case FieldKind::I8:
            return static_cast<int8_t>(p[0]);
        case FieldKind::U16:
            return get_u16(p);
        case FieldKind::I16:
            return static_cast<int16_t>(get_u16(p));
        case FieldKind::U32:
            return get_u32(p);
        case FieldKind::I32:
            return static_cast<int32_t>(get_u32(p));
        case FieldKind::U64:
            return get_u64(p);
        case FieldKind::I64:
            return static_cast<int64_t>(get_u64(p));
        case FieldKind::F32: {
            const uint32_t bits = get_u32(p);
            float f;
            // Copying the bits gives the float without reading an integer through a float pointer,
            // which the language's aliasing rules forbid. Widening to double afterwards loses
            // nothing.
            memcpy(&f, &bits, sizeof(f));
            return static_cast<double>(f);
        }
        case FieldKind::F64: {
            const uint64_t bits = get_u64(p);
            double d;
            memcpy(&d, &bits, sizeof(d));
            return d;
        }
        default:
            // Text and nested kinds have no single value here; decode_field deals with them before
            // it gets to scalars.
            return nullptr;
    }
}

std::string text_of(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Declared ahead because decode_field and decode_struct call each other for nested types. The
// recursion through nested types ends, since the constructor turns down types that contain
// themselves.
bool decode_struct(const Layout& layout, Reader& in, Json& out, std::string& fault);

// One field. False when the payload ends inside it.
bool decode_field(const Field& field, Reader& in, Json& out, std::string& fault) {
    // Remembered for secret fields, whose JSON value is the number of bytes consumed from here.
    // For a string that includes the four-byte length: a password of 8 bytes is shown as 12, while
    // a u8[16] key is shown as 16.
    const size_t start = in.at();
    if (field.kind == FieldKind::Char) {
        if (!in.has(field.count)) {
            return false;
        }
        const uint8_t* p = in.take(field.count);
        // The text ends at the first zero byte, or fills the whole field if there is none, but the
        // cursor has already moved past all field.count bytes. The next field thus starts at the
        // right place whatever the text's length.
        out = field.secret ? Json() : Json(text_of(p, strnlen(reinterpret_cast<const char*>(p), field.count)));
    } else if (field.kind == FieldKind::String) {
        if (!in.has(4)) {
            return false;
        }
        const uint32_t n = get_u32(in.take(4));
        // The length comes from the message itself, so it is checked against the remaining bytes
        // before any text is built from it.
        if (!in.has(n)) {
            return false;
        }
        out = text_of(in.take(n), n);
    } else if (field.dynamic) {
        if (!in.has(4)) {
            return false;
        }
        // For u8 lists this number counts bytes, even when the bytes hold records or entries. For
        // other element types it counts elements. encode_field writes it by the same rule.
        const uint32_t count = get_u32(in.take(4));
        if (field.kind == FieldKind::U8) {
            if (!in.has(count)) {
                return false;
            }
            const uint8_t* p = in.take(count);
            // Three readings of the same bytes: framed records of a named group, back-to-back
            // entries of one layout, or plain hexadecimal when the row says neither.
            if (!field.records.empty()) {
                out = decode_records(field.records, p, count);
            } else if (field.entries != nullptr) {
                out = Json::array();
                // A second reader limited to this list's bytes keeps a damaged entry from reading
                // on into the fields behind the list. With a count of 0 the loop doesn't run and
                // the result is an empty array.
                Reader entries(p, count);
                while (entries.at() < count) {
                    Json entry;
                    if (!decode_struct(*field.entries, entries, entry, fault)) {
                        out.push_back({{"fault", fault.empty() ? "entry cut short" : fault}});
                        // A bad entry ends this list but not the message. The outer cursor is
                        // already past the list's bytes, so the fault is noted inside the array
                        // and cleared, and the following fields decode as usual.
                        fault.clear();
                        break;
                    }
                    out.push_back(std::move(entry));
                }
            } else {
                out = to_hex(p, count);
            }
        } else if (field.kind == FieldKind::Struct) {
            out = Json::array();
            for (uint32_t i = 0; i < count; ++i) {
                Json element;
                // Elements may hold strings or lists of their own, so the total size isn't known
                // in advance. Each element checks its own bytes, and the first one that is cut
                // short fails the whole field.
                if (!decode_struct(*field.nested, in, element, fault)) {
                    return false;
                }
                out.push_back(std::move(element));
            }
        } else {
            const size_t size = scalar_size(field.kind);
            // The product is formed in 64 bits because the count comes from the message. In 32
            // bits, 536870912 elements of 8 bytes would wrap round to 0 and pass the check.
            if (!in.has(static_cast<uint64_t>(count) * size)) {
                return false;
            }
            out = Json::array();
            for (uint32_t i = 0; i < count; ++i) {
                out.push_back(scalar_json(field.kind, in.take(size)));
            }
        }
    } else if (field.kind == FieldKind::Struct) {
        // A single struct becomes an object and several become an array of objects. Scalars below
        // follow the same pattern: "i32 lat" gives a number, "i32[3] vel_ned" an array of three.
        if (field.count == 1) {
            if (!decode_struct(*field.nested, in, out, fault)) {
                return false;
            }
        } else {
            out = Json::array();
            for (size_t i = 0; i < field.count; ++i) {
                Json element;
                if (!decode_struct(*field.nested, in, element, fault)) {
                    return false;
                }
                out.push_back(std::move(element));
            }
        }
    } else {
        const size_t size = scalar_size(field.kind);
        if (!in.has(size * field.count)) {
            return false;
        }
        if (field.count == 1) {
            out = scalar_json(field.kind, in.take(size));
        } else {
            out = Json::array();
            for (size_t i = 0; i < field.count; ++i) {
                out.push_back(scalar_json(field.kind, in.take(size)));
            }
        }
    }
    // Done last, once the field has been read in the ordinary way, so the cursor has moved exactly
    // as for an open field and only the JSON value is replaced. encode_field doesn't accept this
    // object back: a decoded secret has to be filled in again before encoding.
    if (field.secret) {
        // A key or password is shown by its length only.
        out = Json{{"secret", in.at() - start}};
    }
    return true;
}

// For nested values, where all or nothing counts: on false the callers throw the partly filled
// object away. The first fault text set on the way up is kept. decode_fields is the variant for
// whole payloads that keeps the fields already read.
bool decode_struct(const Layout& layout, Reader& in, Json& out, std::string& fault) {
    out = Json::object();
    for (const Field& field : layout.fields) {
        Json value;
        if (!decode_field(field, in, value, fault)) {
            if (fault.empty()) {
                fault = "message shorter than its layout";
            }
            return false;
        }
        out[field.name] = std::move(value);
    }
    return true;
}

// ---- encoding ----

bool integer_of(const Json& value, FieldKind kind, uint64_t& bits, std::string& error) {
    long double v;
    if (value.is_number_unsigned()) {
        v = static_cast<long double>(value.get<uint64_t>());
    } else if (value.is_number_integer()) {
        v = static_cast<long double>(value.get<int64_t>());
    } else if (value.is_number_float() && std::floor(value.get<double>()) == value.get<double>()) {
        v = value.get<double>();
    } else if (value.is_boolean()) {
        v = value.get<bool>() ? 1 : 0;
    } else {
        error = "not an integer: " + value.dump();
        return false;
    }
    long double lo = 0;
    long double hi = 0;
    switch (kind) {
        case FieldKind::U8: hi = 255; break;
        case FieldKind::I8: lo = -128; hi = 127; break;
        case FieldKind::U16: hi = 65535; break;
        case FieldKind::I16: lo = -32768; hi = 32767; break;
        case FieldKind::U32: hi = 4294967295.0L; break;
        case FieldKind::I32: lo = -2147483648.0L; hi = 2147483647.0L; break;
        case FieldKind::U64: hi = 18446744073709551615.0L; break;
        // This is the I64 range; put_scalar takes the floating point kinds out before calling.
        default: lo = -9223372036854775808.0L; hi = 9223372036854775807.0L; break;
    }
    if (v < lo || v > hi) {
        error = "out of range: " + value.dump();
        return false;
    }
    // The bits come from the JSON value again and not from v, so that the range check's floating
    // point type has no effect on large 64-bit integers.
    if (value.is_number_unsigned()) {
        bits = value.get<uint64_t>();
    } else if (value.is_number_integer()) {
        bits = static_cast<uint64_t>(value.get<int64_t>());
    } else {
        bits = static_cast<uint64_t>(static_cast<int64_t>(v));
    }
    return true;
}

// Appends one value, or appends nothing and sets the error. Floating point kinds need a JSON
// number, while integer kinds also take true and false as 1 and 0 through integer_of.
bool put_scalar(FieldKind kind, const Json& value, Bytes& out, std::string& error) {
    if (kind == FieldKind::F32 || kind == FieldKind::F64) {
        if (!value.is_number()) {
            error = "not a number: " + value.dump();
            return false;
        }
        if (kind == FieldKind::F32) {
            // The double is narrowed to the nearest value a float can hold, so a number such as
            // 0.1 comes back slightly changed after decoding.
            const float f = static_cast<float>(value.get<double>());
            uint32_t bits;
            memcpy(&bits, &f, sizeof(bits));
            put_u32(out, bits);
        } else {
            const double d = value.get<double>();
            uint64_t bits;
            memcpy(&bits, &d, sizeof(bits));
            put_u64(out, bits);
        }
        return true;
    }
    uint64_t bits = 0;
    if (!integer_of(value, kind, bits, error)) {
        return false;
    }
    // Writes the lowest byte first and stops at the kind's width: 4660, which is 0x1234, goes out
    // as 34 12 for a U16. The higher bits can be dropped because integer_of has already checked
    // the range.
    for (size_t i = 0; i < scalar_size(kind); ++i) {
        out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    }
    return true;
}

// Accepts hexadecimal text, the form to_hex produces, or a list of numbers from 0 to 255: "0aff"
// and [10, 255] give the same two bytes. On failure some bytes may already be in out, so the
// callers pass a buffer of their own and drop it.
bool bytes_of(const Json& value, Bytes& out, std::string& error) {
    if (value.is_string()) {
        const std::string hex = value.get<std::string>();
        if (hex.size() % 2 != 0) {
            error = "odd number of hexadecimal digits: " + hex;
            return false;
        }
        for (size_t i = 0; i < hex.size(); i += 2) {
            char* end = nullptr;
            const std::string pair = hex.substr(i, 2);
            const long byte = strtol(pair.c_str(), &end, 16);
            // strtol stops quietly at the first character it can't use. For "1g" it would return 1
            // with end after one character, and this comparison turns that into an error.
            if (end != pair.c_str() + 2) {
                error = "not hexadecimal: " + hex;
                return false;
            }
            out.push_back(static_cast<uint8_t>(byte));
        }
        return true;
    }
    if (!value.is_array()) {
        error = "not a byte list: " + value.dump();
        return false;
    }
    for (const Json& element : value) {
        if (!put_scalar(FieldKind::U8, element, out, error)) {
            return false;
        }
    }
    return true;
}

bool encode_records(const std::string& group, const Json& value, Bytes& out, std::string& error) {
    // The first element decides: a list that starts with an object is taken as records, anything
    // else as raw bytes. This lets a caller pass the hexadecimal form as well, and an empty list
    // gives no bytes.
    if (!value.is_array() || value.empty() || !value.front().is_object()) {
        return bytes_of(value, out, error);
    }
    for (const Json& record : value) {
        const Layout* layout = nullptr;
        if (record.contains("name") && record["name"].is_string()) {
            // The name is tried first and the id serves when there is no name. find_name wouldn't
            // do here, because it skips the camera group unless the name is given with its group.
            layout = Layouts::get().find_schema(group, record["name"].get<std::string>());
        } else if (record.contains("id") && record["id"].is_number_unsigned()) {
            layout = Layouts::get().find(group, record["id"].get<uint8_t>());
        }
        // find_schema also finds element types, whose id is negative. They can't be framed as
        // records, since a record starts with its id.
        if (layout == nullptr || layout->id < 0) {
            error = "no " + group + " record " + record.dump();
            return false;
        }
        Bytes payload;
        // A record without "fields" is encoded from an empty object, which makes all its values
        // zero or empty.
        if (!encode_fields(*layout, record.value("fields", Json::object()), payload, error)) {
            return false;
        }
        const Bytes whole = message_record(static_cast<uint8_t>(layout->id), payload);
        out.insert(out.end(), whole.begin(), whole.end());
    }
    return true;
}

// Appends one field. A null pointer means the JSON object has no such key and is treated like a
// JSON null: the field is still written, as zeros or with length 0, because the fields behind it
// are found by position.
bool encode_field(const Field& field, const Json* value, Bytes& out, std::string& error) {
    const Json empty;
    const Json& v = value != nullptr ? *value : empty;
    const bool missing = value == nullptr || v.is_null();
    if (field.kind == FieldKind::Char) {
        Bytes text;
        if (!missing) {
            if (v.is_string()) {
                const std::string s = v.get<std::string>();
                text.assign(s.begin(), s.end());
            } else if (!bytes_of(v, text, error)) {
                return false;
            }
        }
        // A text of exactly field.count bytes is allowed and then has no closing zero;
        // decode_field reads it back by stopping at the field's end.
        if (text.size() > field.count) {
            error = "longer than " + std::to_string(field.count) + " bytes";
            return false;
        }
        text.resize(field.count, 0);
        out.insert(out.end(), text.begin(), text.end());
        return true;
    }
    if (field.kind == FieldKind::String) {
        if (!missing && !v.is_string()) {
            error = "not a text: " + v.dump();
            return false;
        }
        put_text(out, missing ? std::string() : v.get<std::string>());
        return true;
    }
    if (field.dynamic) {
        // The list is built apart because its count goes in front of it and, for bytes, is known
        // only when the content is complete. On an error the body is dropped and nothing of this
        // field reaches out.
        Bytes body;
        uint32_t count = 0;
        if (!missing) {
            if (field.kind == FieldKind::U8) {
                bool ok;
                if (!field.records.empty()) {
                    ok = encode_records(field.records, v, body, error);
                } else if (field.entries != nullptr && v.is_array() && !v.empty() && v.front().is_object()) {
                    ok = true;
                    for (const Json& entry : v) {
                        // After the first failure the short circuit skips the remaining entries,
                        // which keeps that entry's error text.
                        ok = ok && encode_fields(*field.entries, entry, body, error);
                    }
                } else {
                    ok = bytes_of(v, body, error);
                }
                if (!ok) {
                    return false;
                }
                // Bytes, not entries. A single parameter_value with a two-letter name and a
                // one-byte value takes 1 + 6 + 5 = 12 bytes, so the count is 12 and not 1,
                // matching how decode_field limits its entry reader.
                count = static_cast<uint32_t>(body.size());
            } else {
                if (!v.is_array()) {
                    error = "not a list: " + v.dump();
                    return false;
                }
                for (const Json& element : v) {
                    const bool ok = field.kind == FieldKind::Struct ? encode_fields(*field.nested, element, body, error)
                                                                    : put_scalar(field.kind, element, body, error);
                    if (!ok) {
                        return false;
                    }
                }
                // Here the count is the number of elements, whatever their encoded size.
                count = static_cast<uint32_t>(v.size());
            }
        }
        put_u32(out, count);
        out.insert(out.end(), body.begin(), body.end());
        return true;
    }
    // A list given for a single scalar goes to the general path below, so [5] works like 5 and [5,
    // 6] is turned down as too many. A list given for a single struct stays here and encode_fields
    // reports that it is not an object.
    if (field.count == 1 && !(v.is_array() && field.kind != FieldKind::Struct)) {
        if (field.kind == FieldKind::Struct) {
            return encode_fields(*field.nested, missing ? Json::object() : v, out, error);
        }
        return put_scalar(field.kind, missing ? Json(0) : v, out, error);
    }
    // Fixed arrays take a JSON list, the form decode_field gives them. Hexadecimal text works for
    // u8[] lists but not for a field such as u8[16] hash.
    if (!missing && !v.is_array()) {
        error = "not a list: " + v.dump();
        return false;
    }
    if (!missing && v.size() > field.count) {
        error = "more than " + std::to_string(field.count) + " elements";
        return false;
    }
    for (size_t i = 0; i < field.count; ++i) {
        // A list shorter than the field is filled up with zeros or empty structs: [1, 2] for
        // "i16[4] controls" is written as 1, 2, 0, 0.
        const bool present = !missing && i < v.size();
        const bool ok = field.kind == FieldKind::Struct
                            ? encode_fields(*field.nested, present ? v[i] : Json::object(), out, error)
                            : put_scalar(field.kind, present ? v[i] : Json(0), out, error);
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The four protocols listed have a group of their own here; other numbers, 5 among them, take the
// default branch.
std::string group_of_protocol(uint8_t protocol) {
    switch (protocol) {
        case 6:
            return GROUP_VORLAN;
        case 8:
            return GROUP_CONFIGURATOR;
        case 9:
            return GROUP_AUTOPILOT;
        case 18:
            return GROUP_LIDAR;
        default:
            return "";
    }
}

// The inverse of group_of_protocol, found by trying each number in this list. A protocol added to
// the switch above must be added here too, or its group gives -1, as the ornet, camera and mission
// groups do.
int protocol_of_group(const std::string& group) {
    for (uint8_t protocol : std::initializer_list<uint8_t>{6, 8, 9, 18}) {
        if (group_of_protocol(protocol) == group) {
            return protocol;
        }
    }
    return -1;
}

// Built on the first call, once, even if several threads arrive together. The object is const and
// lives until the program ends, so the Layout pointers handed out by the find functions can be
// kept.
const Layouts& Layouts::get() {
    static const Layouts layouts;
    return layouts;
}

Layouts::Layouts() {
    // Rows may name element types and other rows given further down, so the
    // names come first and the fields second.
    for (const Row& row : kRows) {
        auto layout = std::make_unique<Layout>();
        layout->group = row.group;
        layout->id = row.id;
        layout->name = row.name;
        // The maps hold plain pointers while _layouts owns the objects. Moving the unique_ptr into
        // the vector afterwards doesn't move the Layout itself, so the pointers stay good.
        if (!_by_name.emplace(layout->qualified(), layout.get()).second) {
            bad_row(row, "named twice");
        }
        // Rows with a negative id describe element types or shared parts. They stay out of the id
        // map, which is why many of them can carry -1 in the same group.
        if (row.id >= 0 && !_by_id.emplace(std::make_pair(layout->group, row.id), layout.get()).second) {
            bad_row(row, "id given twice");
        }
        // Appended in table order: the code below depends on _layouts[i] belonging to kRows[i].
        _layouts.push_back(std::move(layout));
    }
    // True once the fields and fixed_size of the layout at the same index are final and other rows
    // may build on them.
    std::vector<bool> done(_layouts.size(), false);
    // Turns a pointer from _by_name back into its index. The search has no end check, so the
    // pointer must come from _layouts.
    auto index_of = [this](const Layout* layout) {
        size_t i = 0;
        while (_layouts[i].get() != layout) {
            ++i;
        }
        return i;
    };
    // Fixed sizes need the nested layouts' sizes: resolve until nothing is left.
    for (size_t pass = 0; pass < _layouts.size() + 1; ++pass) {
        bool progress = false;
        for (size_t i = 0; i < _layouts.size(); ++i) {
            if (done[i]) {
                continue;
            }
            const Row& row = kRows[i];
            Layout& layout = *_layouts[i];
            std::string text = row.fields;
            // A row such as "=ornet.filesync_request" takes over another row's fields but keeps
            // its own group, id and name.
            if (!text.empty() && text[0] == '=') {
                const auto it = _by_name.find(text.substr(1));
                if (it == _by_name.end()) {
                    bad_row(row, "no row " + text.substr(1));
                }
                if (!done[index_of(it->second)]) {
                    continue;
                }
                // The copied fields keep their pointers to nested layouts, so an alias in the
                // vorlan group goes on using the element types of the ornet group.
                layout.fields = it->second->fields;
                layout.fixed_size = it->second->fixed_size;
                layout.alias = true;
                done[i] = progress = true;
                continue;
            }
            // Fields are collected locally and moved into the layout only when the row is
            // complete. A row that has to wait is parsed again from the start in the next pass.
            std::vector<Field> fields;
            size_t fixed = 0;
            bool ready = true;
            std::stringstream entries(text);
            std::string entry;
            while (ready && std::getline(entries, entry, ';')) {
                std::stringstream words(trim(entry));
                std::string type;
                Field field;
                // Splits at white space: the first word is the type, the second the name, and the
                // rest are attributes.
                words >> type >> field.name;
                if (type.empty() || field.name.empty()) {
                    bad_row(row, "field \"" + entry + "\"");
                }
                std::string attribute;
                while (words >> attribute) {
                    if (attribute == "secret") {
                        field.secret = true;
                    } else if (attribute.rfind("records=", 0) == 0) {
                        // Names a whole group, such as camera, and each record then picks its
                        // layout there by id. Both attribute prefixes are 8 characters long, hence
                        // the substr(8) here and below.
                        field.records = attribute.substr(8);
                    } else if (attribute.rfind("entries=", 0) == 0) {
                        const auto it = _by_name.find(layout.group + "." + attribute.substr(8));
                        if (it == _by_name.end()) {
                            bad_row(row, "no entry type " + attribute);
                        }
                        // Storing the pointer is enough even if that row isn't resolved yet: the
                        // entries don't add to the fixed size, and their fields are first read
                        // after construction.
                        field.entries = it->second;
                    } else {
                        bad_row(row, "attribute " + attribute);
                    }
                }
                std::string base = type;
                const size_t bracket = type.find('[');
                if (bracket != std::string::npos) {
                    base = type.substr(0, bracket);
                    // Takes what stands between the brackets. For "i16[4]" the bracket is at 3 and
                    // the length 6, which leaves 6 - 3 - 2 = 1 character, "4".
                    const std::string inside = type.substr(bracket + 1, type.size() - bracket - 2);
                    if (type.back() != ']') {
                        bad_row(row, "type " + type);
                    }
                    // Empty brackets mean a list whose count travels in the message; a number
                    // means that many elements with no count sent.
                    if (inside.empty()) {
                        field.dynamic = true;
                    } else {
                        field.count = std::stoul(inside);
                    }
                }
                bool known = false;
                for (const ScalarInfo& s : kScalars) {
                    if (base == s.name) {
                        field.kind = s.kind;
                        known = true;
                    }
                }
                if (base == "char") {
                    field.kind = FieldKind::Char;
                    // char needs a fixed size, so both a bare char and char[] are turned down.
                    // Text of free length is written as string, which in turn takes no brackets.
                    known = bracket != std::string::npos && !field.dynamic;
                } else if (base == "string") {
                    field.kind = FieldKind::String;
                    known = bracket == std::string::npos;
                } else if (!known) {
                    // Element types are looked up in the row's own group, so a type of the same
                    // name in another group is not picked up.
                    const auto it = _by_name.find(layout.group + "." + base);
                    if (it == _by_name.end()) {
                        bad_row(row, "type " + base);
                    }
                    // The row waits for its element type even when it holds it in a list, which
                    // needs no size. That way a type which contains a list of itself is also
                    // caught by the check at the end.
                    ready = ready && done[index_of(it->second)];
                    field.kind = FieldKind::Struct;
                    field.nested = it->second;
                    known = true;
                }
                if (!known) {
                    bad_row(row, "type " + type);
                }
                // fixed_size is the payload's size with strings and lists empty, so each of those
                // adds just its four-byte length. vehicle_position has none and gets 8 + 12 + 12 +
                // 8 + 1 = 41; vehicle_sensor_description gets 3 + 4 = 7.
                if (field.kind == FieldKind::String || field.dynamic) {
                    fixed += 4;
                } else if (field.kind == FieldKind::Char) {
                    fixed += field.count;
                } else if (ready) {
                    fixed += element_size(field) * field.count;
                }
                fields.push_back(std::move(field));
            }
            if (!ready) {
                continue;
            }
            layout.fields = std::move(fields);
            layout.fixed_size = fixed;
            done[i] = progress = true;
        }
        // A pass that finishes no row can't help a later one, so the rows still open either wait
        // for each other or for such a row.
        if (!progress) {
            break;
        }
    }
    for (size_t i = 0; i < _layouts.size(); ++i) {
        if (!done[i]) {
            bad_row(kRows[i], "its types refer to each other");
        }
    }
}

// The id is a single byte, so element types with their negative ids can't be reached this way.
// Returns null for an id the group doesn't have.
const Layout* Layouts::find(const std::string& group, uint8_t id) const {
    const auto it = _by_id.find(std::make_pair(group, static_cast<int>(id)));
    return it == _by_id.end() ? nullptr : it->second;
}

// Also finds element types, unlike find and find_name; a caller that needs a real message must
// check the id.
const Layout* Layouts::find_schema(const std::string& group, const std::string& name) const {
    const auto it = _by_name.find(group + "." + name);
    return it == _by_name.end() ? nullptr : it->second;
}

// Takes a name with its group, or a bare name if it is unambiguous. On failure it returns null
// with the error set; on success the error is left as it was.
const Layout* Layouts::find_name(const std::string& name, std::string& error) const {
    if (name.find('.') != std::string::npos) {
        const auto it = _by_name.find(name);
        if (it == _by_name.end() || it->second->id < 0) {
            error = "no message " + name;
            return nullptr;
        }
        return it->second;
    }
    const Layout* found = nullptr;
    std::string groups;
    for (const auto& layout : _layouts) {
        // The camera and mission groups must be named in full. Without this, take_photo would be
        // ambiguous between vorlan and camera, where it now finds vorlan.take_photo.
        if (layout->name != name || layout->id < 0 || layout->group == GROUP_CAMERA ||
            layout->group == GROUP_MISSION) {
            continue;
        }
        groups += (groups.empty() ? "" : ", ") + layout->qualified();
        // The search ends at the second match, so the message lists the first two in table order:
        // heartbeat gives "ornet.heartbeat, vorlan.heartbeat".
        if (found != nullptr) {
            error = "message " + name + " is in more than one group: " + groups + "; name it with its group";
            return nullptr;
        }
        found = layout.get();
    }
    if (found == nullptr) {
        error = "no message " + name;
    }
    return found;
}

// Decodes a whole payload and keeps what was read before a cut. A vehicle_position of 20 bytes
// gives time, lat, lon and alt_el, plus a fault for the missing rest. Bytes behind the last field
// are ignored without a fault. Pass in an empty fault, since text already there is not replaced by
// the message set here.
Json decode_fields(const Layout& layout, const uint8_t* data, size_t n, std::string& fault) {
    Reader in(data, n);
    Json out = Json::object();
    for (const Field& field : layout.fields) {
        Json value;
        if (!decode_field(field, in, value, fault)) {
            if (fault.empty()) {
                fault = "message shorter than its layout";
            }
            break;
        }
        out[field.name] = std::move(value);
    }
    return out;
}

// Keeps the bytes in hexadecimal, so a record without a layout still shows its full content.
Json unknown_record(uint8_t id, const uint8_t* data, size_t n) {
    return Json{{"id", id}, {"len", n}, {"hex", to_hex(data, n)}};
}

Json decode_records(const std::string& group, const uint8_t* data, size_t n) {
    Json out = Json::array();
    size_t at = 0;
    while (at < n) {
        // A record is one id byte, a four-byte payload size and the payload. The first test has to
        // come first: it makes sure the size can be read and that the subtraction in the second
        // doesn't wrap below zero. What remains after a cut is kept as hexadecimal.
        if (n - at < 5 || n - at - 5 < get_u32(data + at + 1)) {
            out.push_back({{"fault", "record cut short"}, {"hex", to_hex(data + at, n - at)}});
            break;
        }
        const uint8_t id = data[at];
        const uint32_t size = get_u32(data + at + 1);
        const uint8_t* payload = data + at + 5;
        const Layout* layout = Layouts::get().find(group, id);
        if (layout == nullptr) {
            out.push_back(unknown_record(id, payload, size));
        } else {
            std::string fault;
            // A payload too short for its layout puts a fault on this record alone. The next
            // record is found from the size in the header, so decoding goes on.
            Json record{{"id", id}, {"name", layout->name}, {"fields", decode_fields(*layout, payload, size, fault)}};
            if (!fault.empty()) {
                record["fault"] = fault;
            }
            out.push_back(std::move(record));
        }
        // Moves on by the stated size and not by what the layout used, which also steps over
        // unknown records. A camera time_offset with its 8-byte payload takes 13 bytes in all.
        at += 5 + size;
    }
    return out;
}

// Writes a layout's fields from a JSON object and is called again by encode_field for nested ones.
// On false, out may already hold the fields before the bad one, so the caller has to discard it.
bool encode_fields(const Layout& layout, const Json& fields, Bytes& out, std::string& error) {
    if (!fields.is_object()) {
        error = layout.name + ": not an object: " + fields.dump();
        return false;
    }
    // Unknown keys are refused before anything is written. Otherwise a misspelt name would go
    // unnoticed and its field would be sent as zero.
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        bool known = false;
        for (const Field& field : layout.fields) {
            known = known || field.name == it.key();
        }
        if (!known) {
            error = layout.name + " has no field " + it.key();
            return false;
        }
    }
    // Follows the order of the layout and not that of the JSON object, because the position alone
    // identifies a field in the message.
    for (const Field& field : layout.fields) {
        const auto it = fields.find(field.name);
        if (!encode_field(field, it == fields.end() ? nullptr : &*it, out, error)) {
            // Each level puts its own name in front, so a nested error reads as a path:
            // "set_config.ornet_config: ornet_config.utm_inet_port: out of range: 70000".
            error = layout.name + "." + field.name + ": " + error;
            return false;
        }
    }
    return true;
}

// Two lower-case digits for each byte, the high half first, so 10 becomes "0a". bytes_of reads
// this form back, which lets decoded byte lists be encoded again.
std::string to_hex(const uint8_t* data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

}  // namespace orvanta::ground_peer
