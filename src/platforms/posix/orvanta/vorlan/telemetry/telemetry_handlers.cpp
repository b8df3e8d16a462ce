/*
 * Turns data from on-board topics into compact messages and hands them to the bridge for the
 * ground. Helpers near the top convert floating-point values to scaled integers and settle what
 * goes out when a value does not fit. Several handlers keep the last message or topic copy in
 * members, so a topic with nothing new leaves the earlier values in the next message. Within a
 * send, the topic reads come before the fields derived from them, as the armed state does before
 * the throttle. The IMU handler also works between sends, summing samples in its update, and the
 * vorlan status handler does its own pacing there.
 */
#include "orvanta/vorlan/telemetry/telemetry_handlers.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "orvanta/application/version.h"
#include "orvanta/ornet/ornet_send.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::ornet {

namespace {

constexpr uint16_t NO_ACCURACY = 0xFFFF;
constexpr uint16_t NO_CELL = 0xFFFF;
constexpr uint8_t NO_CORRECTION = 255;
constexpr uint8_t FIRST_3D_FIX = 3;
// A quarter turn in radians, the pitch reported when the sine reaches or passes ±1.
constexpr float POLE = 1.5707964f;

// The flags of vehicle_position.
constexpr uint8_t FLAG_ARMED = 1;
constexpr uint8_t FLAG_NOT_IN_AIR = 2;
constexpr uint8_t FLAG_RPM_CHECK = 4;
constexpr uint8_t FLAG_CAMERA_MANUAL = 8;
constexpr uint8_t FLAG_LANDING = 16;
// Landed state 2 (in air) and 0 (undefined) leave FLAG_NOT_IN_AIR clear.
constexpr uint8_t LANDED_STATE_IN_AIR_BITS = 0xFD;

// The low 8 bits of trunc(value); 0 for not a number or beyond any integer.
uint8_t low_byte_of(float value) {
    // Converting a float outside the int32 range is undefined in C++, so the limit, 2^31, is
    // tested before the cast. A value such as 300.7 becomes 300 and then 44 (300 - 256); -1.0
    // becomes 255.
    if (!std::isfinite(value) || std::fabs(value) >= 2147483648.0f) {
        return 0;
    }
    return static_cast<uint8_t>(static_cast<int32_t>(value) & 0xFF);
}

}  // namespace

// Truncates toward zero first and tests the range afterwards, so 2147483647.9 still passes as
// 2147483647. The test is written as a negated "inside the range" because comparisons with NaN are
// false: NaN, like the infinities, then ends up as NO_VALUE and never reaches the cast.
int32_t to_int32_or_none(double value) {
    const double t = std::trunc(value);
    if (!(t >= static_cast<double>(INT32_MIN) && t <= static_cast<double>(INT32_MAX))) {
        return NO_VALUE;
    }
    return static_cast<int32_t>(t);
}

// Scales by 32767 and truncates toward zero: 0.5 gives 16383, 1.0 gives 32767 and -1.0 gives
// -32767. Values beyond the range, infinities included, saturate at the int16 limits instead of
// wrapping to the opposite sign. NaN is caught first, since it would pass both limit tests and
// reach the cast.
int16_t to_q15(float value) {
    if (std::isnan(value)) {
        return 0;
    }
    const double t = std::trunc(static_cast<double>(value) * 32767.0);
    if (t <= -32768.0) {
        return -32768;
    }
    if (t >= 32767.0) {
        return 32767;
    }
    return static_cast<int16_t>(t);
}

// --- vehicle_position

VehiclePositionHandler::VehiclePositionHandler(ORNetBridge& bridge, AttitudePositionTopic* attitude_position,
                                               SystemStatusTopic* system_status)
    : ORNetHandler(bridge, PERIOD_US), _attitude_position(attitude_position), _system_status(system_status) {
    // No value until the first estimate.
    _message.time = NO_VALUE;
    _message.lat = NO_VALUE;
    _message.lon = NO_VALUE;
    _message.alt_el = NO_VALUE;
    for (int32_t& v : _message.vel_ned) {
        v = NO_VALUE;
    }
}

// With no new estimate the message is left as it was, so the next send repeats the last position
// together with its old time. That time is the topic's own timestamp converted to UTC, not the
// moment of sending, which lets a receiver see that an estimate is old.
void VehiclePositionHandler::take_attitude_position() {
    if (!_attitude_position.update(_attitude)) {
        return;
    }
    const msgs::autopilot::attitude_position& a = _attitude;
    _message.time = static_cast<uint64_t>(time_utc_us(_attitude_position.get_timestamp()));
    if (a.valid_pos != 0) {
        // The scale keeps seven decimals: 47.5 becomes 475000000, and even 180 becomes 1800000000,
        // which still fits an int32. The altitude is widened to double before its multiplication
        // so that the product is not rounded to single precision.
        _message.lat = to_int32_or_none(a.lat * 10000000.0);
        _message.lon = to_int32_or_none(a.lon * 10000000.0);
        _message.alt_el = to_int32_or_none(static_cast<double>(a.alt_el) * 1000.0);
    } else {
        _message.lat = _message.lon = _message.alt_el = NO_VALUE;
    }
    // The horizontal components go by valid_vel, while the vertical one below goes by
    // valid_alt_baro. Either can therefore be NO_VALUE while the other carries a speed.
    if (a.valid_vel != 0) {
        _message.vel_ned[0] = to_int32_or_none(static_cast<double>(a.vel[0]) * 1000.0);
        _message.vel_ned[1] = to_int32_or_none(static_cast<double>(a.vel[1]) * 1000.0);
    } else {
        _message.vel_ned[0] = _message.vel_ned[1] = NO_VALUE;
    }
    _message.vel_ned[2] = a.valid_alt_baro != 0 ? to_int32_or_none(static_cast<double>(a.vel[2]) * 1000.0) : NO_VALUE;
    // The attitude has no validity test here; a NaN component goes out as 0 through to_q15.
    for (int i = 0; i < 4; ++i) {
        _message.att_q_ned[i] = to_q15(a.att_q[i]);
    }
}

void VehiclePositionHandler::send(const long&) {
    take_attitude_position();
    (void)_system_status.update(_status);
    // Built from zero on each send, so a condition that has ended drops its flag without any
    // explicit clearing.
    uint8_t flags = 0;
    if (_status.armed != 0) {
        flags |= FLAG_ARMED;
    }
    if (_status.rpm_check != 0) {
        flags |= FLAG_RPM_CHECK;
    }
    // Uses the landed state that take_attitude_position has just refreshed, so that call must stay
    // ahead of this. The mask removes bit 1: state 2 gives 0 and leaves the flag clear, while
    // states 1 and 3 both give 1 and set it.
    if ((_attitude.landed_state & LANDED_STATE_IN_AIR_BITS) != 0) {
        flags |= FLAG_NOT_IN_AIR;
    }
    if (_status.camera_manual_control != 0) {
        flags |= FLAG_CAMERA_MANUAL;
    }
    if (_status.landing != 0) {
        flags |= FLAG_LANDING;
    }
    _message.flags = flags;
    (void)send_to_ground(_bridge, _message);
}

// --- vehicle_info

VehicleInfoHandler::VehicleInfoHandler(ORNetBridge& bridge, PayloadStatusTopic* payload_status)
    : ORNetHandler(bridge, PERIOD_US), _payload_status(payload_status) {}

void VehicleInfoHandler::send(const long&) {
    msgs::autopilot::payload_status payload;
    // The identifier is kept in a member because the payload's topic may have nothing new at the
    // next send, and the information still has to go out complete.
    if (_payload_status.update(payload)) {
        _payload_hardware_id = payload.payload_hardware_id;
    }
    msgs::ornet::vehicle_info info;
    // The low byte is the hardware version and the bits above it are the product: 0x1205 splits
    // into product 0x12 and version 0x05.
    info.payload_product_id = static_cast<uint16_t>(_payload_hardware_id >> 8);
    info.payload_hardware_version = static_cast<uint8_t>(_payload_hardware_id);
    // The commander registers the vehicle type; the handler does not depend
    // on it being built first.
    const ParameterBase* type = parameter_list()->find("SYS_VEHICLE_TYPE");
    // The value is fetched as raw bytes, so both the declared type and the returned size must
    // match an int32 before it is used. If the parameter is absent or differs, info.type keeps the
    // value the message was created with.
    if (type != nullptr && type->type == PARAM_TYPE_INT32) {
        int32_t value = 0;
        if (type->get_value(reinterpret_cast<uint8_t*>(&value), sizeof(value)) == sizeof(value)) {
            info.type = static_cast<uint8_t>(value);
        }
    }
    // strncpy zero-fills the rest of the field after a short version string but writes no
    // terminator when the string fills it, hence the explicit zero in the last byte.
    strncpy(info.fw_version, version::SOFTWARE, sizeof(info.fw_version));
    info.fw_version[sizeof(info.fw_version) - 1] = '\0';
    (void)send_to_ground(_bridge, info);
}

// --- vehicle_status

VehicleStatusHandler::VehicleStatusHandler(ORNetBridge& bridge, SystemStatusTopic* system_status,
                                           BatteryDataTopic* battery_data, GnssReportGroup* gnss_report,
                                           GnssCorrTopic* gnss_corr, ActuatorControlsTopic* actuator_controls,
                                           PayloadStatusTopic* payload_status)
    : ORNetHandler(bridge, PERIOD_US),
      _system_status(system_status),
      _battery_data(battery_data),
      _gnss_report(gnss_report),
      _gnss_corr(gnss_corr),
      _actuator_controls(actuator_controls),
      _payload_status(payload_status) {
    // Stands until the first battery sample arrives, so the ground does not take an unset field
    // for an empty cell.
    _message.bat_v_min = NO_CELL;
    _message.gnss_corr_age = NO_CORRECTION;
}

void VehicleStatusHandler::take_battery() {
    msgs::autopilot::battery_data battery;
    if (!_battery_data.update(battery)) {
        return;
    }
    _message.bat_c = battery.current;
    _message.bat_rem = battery.capacity_remaining;
    _message.bat_level = static_cast<int8_t>(battery.level);
    _message.bat_temp = battery.temperature;
    uint16_t sum = 0;
    // Starting from the largest uint16 lets any lower cell voltage replace it. With no cells the
    // loop does not run, leaving a total of 0 and a minimum of NO_CELL. Cells of 4100, 4200 and
    // 4150 give 12450 and 4100.
    uint16_t lowest = NO_CELL;
    // The count comes from the message, so it is capped before it is used to index the voltages.
    const size_t cells = battery.cells_number < MAX_CELLS ? battery.cells_number : MAX_CELLS;
    for (size_t i = 0; i < cells; ++i) {
        sum = static_cast<uint16_t>(sum + battery.voltage[i]);
        if (battery.voltage[i] < lowest) {
            lowest = battery.voltage[i];
        }
    }
    _message.bat_v = sum;
    _message.bat_v_min = lowest;
}

void VehicleStatusHandler::take_gnss() {
    msgs::autopilot::gnss_report report;
    if (!_gnss_report.update(report)) {
        return;
    }
    _message.gnss_fix = report.fix;
    _message.gnss_sats = report.sats;
    _message.gnss_att_mode = report.att_mode;
    // Taken in single precision, as the receiver's accuracy is a float.
    const float millimetres = report.hpos_acc * 1000.0f;
    // The range is tested before the cast because converting an out-of-range float is undefined; a
    // NaN accuracy fails the comparisons and takes the other branch. With fix 3, an accuracy of
    // 1.5 goes out as 1500; with fix 2 the same figure is withheld as NO_ACCURACY.
    if (report.fix >= FIRST_3D_FIX && millimetres >= 0.0f && millimetres <= 65535.0f) {
        _message.gnss_pos_acc = static_cast<uint16_t>(millimetres);
    } else {
        _message.gnss_pos_acc = NO_ACCURACY;
    }
}

// Gives the whole seconds since the last correction, rounded down: 2500000 µs gives 2.
// NO_CORRECTION covers both a topic that has never been published and a correction that has
// reached the age limit. Negative ages are held at 0, since -2 seconds cast to uint8 would read as
// 254.
uint8_t VehicleStatusHandler::correction_age() {
    int64_t last = 0;
    {
        // The revision and the timestamp are read under one lock so that they belong to the same
        // state of the topic. The scope ends before the clock is read, which keeps the lock short.
        std::lock_guard<Mutex> lock(_gnss_corr->mutex);
        if (_gnss_corr->get_last_revision() == 0) {
            return NO_CORRECTION;
        }
        last = _gnss_corr->get_last_timestamp();
    }
    // The correction's stamp is the vehicle's clock's, which may stand
    // still while the link's time goes on.
    const int64_t age = time_us() - last;
    if (age >= CORRECTION_AGE_LIMIT_US) {
        return NO_CORRECTION;
    }
    // A correction stamped a moment after this update's clock reading is new.
    return age <= 0 ? 0 : static_cast<uint8_t>(age / 1000000);
}

void VehicleStatusHandler::send(const long&) {
    take_battery();
    take_gnss();
    _message.gnss_corr_age = correction_age();
    // Must come before the throttle below, which depends on the armed state held in _status.
    if (_system_status.update(_status)) {
        _message.mode = _status.mode;
        _message.error_flags = _status.error_flags;
    }
    msgs::autopilot::actuator_controls controls;
    if (_actuator_controls.update(controls)) {
        // Recomputed only when new controls arrive, with the armed state known at that moment. A
        // control of 0.5 gives 50 when armed and 0 when not.
        _message.throttle = _status.armed != 0 ? low_byte_of(100.0f * controls.controls[3]) : 0;
    }
    msgs::autopilot::payload_status payload;
    if (_payload_status.update(payload)) {
        _message.payload_ready = payload.payload_ready;
    }
    (void)send_to_ground(_bridge, _message);
}

// --- telemetry_stats

TelemetryStatsHandler::TelemetryStatsHandler(ORNetBridge& bridge, TelemetryStatsTopic* telemetry_stats,
                                             GuarantorPeerStatsTopic* peer_stats)
    : ORNetHandler(bridge, PERIOD_US), _telemetry_stats(telemetry_stats), _peer_stats(peer_stats) {}

void TelemetryStatsHandler::send(const long&) {
    const auto& peers = _bridge.get_peers();
    if (peers.size == 0) {
        return;
    }
    // Only the first peer in the bridge's list is reported. Without a peer, or without statistics
    // for it, nothing is sent or published.
    const uint32_t address = peers[0];
    const guarantor::PeerStats* stats = _bridge.get_peer_stats(address);
    if (stats == nullptr) {
        return;
    }
    msgs::ornet::telemetry_stats message;
    message.addr = 0;
    // The ground message has 16-bit counters, so the casts keep the low 16 bits: 70000 goes out as
    // 4464. A receiver should work with differences modulo 65536. The on-board message further
    // down is filled without these casts.
    message.packets_received = static_cast<uint16_t>(stats->received_data_messages);
    message.packets_skipped = static_cast<uint16_t>(stats->skipped_data_messages);
    message.packets_lost = static_cast<uint16_t>(stats->lost_data_messages);
    (void)send_to_ground(_bridge, message);
    _telemetry_stats->publish(message);

    msgs::autopilot::guarantor_peer_stats peer;
    peer.peer_address = address;
    peer.sent_data_messages = stats->sent_data_messages;
    peer.received_data_messages = stats->received_data_messages;
    peer.skipped_data_messages = stats->skipped_data_messages;
    peer.lost_data_messages = stats->lost_data_messages;
    peer.received_requests = stats->received_requests;
    peer.response_retransmissions = stats->response_retransmissions;
    peer.sent_requests = stats->sent_requests;
    peer.failed_requests = stats->failed_requests;
    peer.data_streams_overwritten = stats->data_streams_overwritten;
    peer.requests_overwritten = stats->requests_overwritten;
    _peer_stats->publish(peer);
}

// --- status_text

StatusTextHandler::StatusTextHandler(ORNetBridge& bridge, StatusTextTopic* status_text)
    : ORNetHandler(bridge, PERIOD_US), _status_text(status_text, true) {}

// Every text not yet sent goes out now, oldest first: a burst of texts in
// one cycle (a failsafe's reason and what follows from it) reaches the
// ground whole instead of one text a period while the topic overwrites the
// rest.
void StatusTextHandler::send(const long& now) {
    msgs::autopilot::status_text text;
    while (_status_text.update(text)) {
        msgs::ornet::status_text message;
        // The send's UTC time. `now` is the machine's clock, which paces
        // this handler; time_utc_us(t) reads t on the task clock, which a
        // simulated world may hold seconds behind the machine's.
        message.time = static_cast<uint64_t>(time_utc_us() + (now - machine_time_us()));
        message.severity = text.severity;
        // The ground's field is 64 bytes, zero-padded: a longer text goes out
        // cut, without its terminator.
        memcpy(message.text, text.text, strnlen(text.text, sizeof(message.text)));
        (void)send_to_ground(_bridge, message);
    }
}

// --- gimbal_camera_status

void setpoint_pitch_yaw(const float (&q)[4], float& pitch, float& yaw) {
    const float w = q[0];
    const float x = q[1];
    const float y = q[2];
    const float z = q[3];
    // The sine of the pitch for a unit quaternion in w, x, y, z order. Rounding can push it
    // slightly past ±1, where asin would return NaN, so the ends are handled separately.
    const float s = 2.0f * (w * y - x * z);
    if (s <= -1.0f) {
        pitch = -POLE;
    } else if (s >= 1.0f) {
        pitch = POLE;
    } else {
        pitch = std::asin(s);
    }
    // r = q ⊗ (cos(pitch/2), 0, -sin(pitch/2), 0)
    const float c = std::cos(pitch / 2.0f);
    // Multiplying by the inverse pitch rotation takes the pitch out of q before the yaw is read.
    // With no roll, what remains is a pure yaw, so the heading stays defined even when pointing
    // straight up or down, where the usual direct formula degenerates to atan2(0, 0). For q =
    // (0.7071, 0, 0.7071, 0) the pitch is POLE, r is about (1, 0, 0, 0) and the yaw is 0.
    const float sy = -std::sin(pitch / 2.0f);
    const float rw = w * c - y * sy;
    const float rx = x * c - z * sy;
    const float ry = w * sy + y * c;
    const float rz = z * c + x * sy;
    yaw = std::atan2(2.0f * (rw * rz + rx * ry), 1.0f - 2.0f * (ry * ry + rz * rz));
}

CameraStatusHandler::CameraStatusHandler(ORNetBridge& bridge, GimbalCameraStatusTopic* gimbal_camera_status,
                                         CameraControlTopic* camera_control)
    : ORNetHandler(bridge, PERIOD_US), _gimbal_camera_status(gimbal_camera_status), _camera_control(camera_control) {}

void CameraStatusHandler::send(const long&) {
    (void)_camera_control.update(_control);
    // New gimbal data is what triggers a message. The camera control is read before this test, so
    // its latest setpoint is kept even in cycles that send nothing.
    if (!_gimbal_camera_status.update(_gimbal)) {
        return;
    }
    msgs::ornet::gimbal_camera_status message;
    setpoint_pitch_yaw(_control.cam_q_sp, message.pitch_sp, message.yaw_sp);
    message.zoom_sp = _control.zoom;
    for (int i = 0; i < 4; ++i) {
        message.att_q_ned[i] = to_q15(_gimbal.att_q[i]);
    }
    message.zoom = _gimbal.zoom;
    message.focus = _gimbal.focus;
    message.flags = _gimbal.flags;
    (void)send_to_ground(_bridge, message);
}

// --- imu_data

void IMUDataHandler::Sums::add(const float (&sample)[3]) {
    for (int i = 0; i < 3; ++i) {
        value[i] += sample[i];
    }
    ++count;
}

// Returns the mean and empties the sums, so each message covers just the samples since the
// previous one: 1, 2 and 6 give 3. With no samples the result is 0, not a division by zero. The
// count is cleared after the loop because all three axes divide by it.
void IMUDataHandler::Sums::take_mean(float (&out)[3]) {
    for (int i = 0; i < 3; ++i) {
        out[i] = count > 0 ? value[i] / static_cast<float>(count) : 0.0f;
        value[i] = 0.0f;
    }
    count = 0;
}

IMUDataHandler::IMUDataHandler(ORNetBridge& bridge, GyroReportGroup* gyro, AccelReportGroup* accel,
                               MagReportGroup* mag)
    : ORNetHandler(bridge, 0), _gyro(gyro), _accel(accel), _mag(mag) {}

// Converts milliseconds to microseconds, so 20 becomes 20000. Zero or a negative setting gives
// period 0, which update treats as the stream being switched off.
void IMUDataHandler::on_parameters_update() {
    const int64_t period = static_cast<int64_t>(stream_period_ms.get()) * 1000;
    set_period(period > 0 ? static_cast<long>(period) : 0);
}

// Collects samples on each call, not just when a message is due, so that the means use the data
// between sends. A switched-off stream returns before reading, leaving the sums untouched. The
// base update comes last so that a send it makes includes the samples just added.
void IMUDataHandler::update(const long& now) {
    if (get_period() == 0) {
        return;
    }
    msgs::autopilot::gyro_report gyro;
    if (_gyro.update(gyro)) {
        _gyro_sums.add(gyro.value);
    }
    msgs::autopilot::accel_report accel;
    if (_accel.update(accel)) {
        _accel_sums.add(accel.value);
    }
    msgs::autopilot::mag_report mag;
    if (_mag.update(mag)) {
        _mag_sums.add(mag.value);
    }
    ORNetHandler::update(now);
}

void IMUDataHandler::send(const long&) {
    msgs::ornet::imu_data message;
    _gyro_sums.take_mean(message.gyro);
    _accel_sums.take_mean(message.accel);
    _mag_sums.take_mean(message.mag);
    (void)send_to_ground(_bridge, message);
}

// --- vorlan_status

VorlanStatusOrnetHandler::VorlanStatusOrnetHandler(ORNetBridge& bridge, PowmanOneStatusTopic* powman_one,
                                                   PowmanTwoStatusTopic* powman_two)
    : ORNetHandler(bridge, 0), _powman_one(powman_one), _powman_two(powman_two) {}

void VorlanStatusOrnetHandler::update(const long& now) {
    // The handler is built with period 0 and paces itself here. A _last_send of 0 means nothing
    // has been sent yet, so the first call goes straight through; later ones wait until more than
    // STATUS_PERIOD_US has passed.
    if (_last_send != 0 && now - _last_send <= STATUS_PERIOD_US) {
        return;
    }
    _last_send = now;
    msgs::vorlan::powman_one_status one;
    // The voltage is kept in a member, so a send without a new reading repeats the last one.
    // Below, its sign and fraction are dropped: -12.6 goes out as 12.
    if (_powman_one.update(one)) {
        _voltage_connected = one.voltage_connected;
    }
    (void)_powman_two.update(_powman_two_status);
    msgs::ornet::vorlan_status message;
    // Whole volts, not a flag.
    message.power_connected = low_byte_of(std::fabs(_voltage_connected));
    message.battery_locked = _powman_two_status.battery_locked;
    message.door_switch_counter = _powman_two_status.door_switch_counter;
    (void)send_to_ground(_bridge, message);
}

}  // namespace orvanta::ornet
