/*
 * Configures a GNSS receiver over a serial port and merges its separate binary blocks into single
 * reports. The task first runs init(), then alternates between read_loop, which feeds blocks to
 * handle_message, and a round of checks and correction forwarding. The static get_ functions each
 * fill their own part of the shared _report, and the _have_ flags record which parts have arrived.
 * A report is published once the wanted parts are complete; if none is for two periods, an empty
 * one goes out and the receiver is configured again.
 */
#include "orvanta/nestbay/sbf/sbf.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "orvanta/console/console.h"
#include "orvanta/drivers/sensors_register.h"
#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/msgcodec/msgcodec.h"

namespace orvanta::drivers {

namespace {

using msgs::autopilot::gnss_report;

constexpr double RAD_TO_DEG = 57.29577951308232;
constexpr float ACC_SCALE = 0.005f;
constexpr uint16_t NO_ACCURACY = 65535;
constexpr uint16_t NO_LATENCY = 65535;
constexpr uint32_t NO_TOW = 4294967295u;
constexpr uint16_t NO_WNC = 65535;
constexpr int64_t GPS_WEEK_US = 604800000000;
// The GPS epoch (6 January 1980) in UTC microseconds, 18 leap seconds on.
constexpr int64_t GPS_EPOCH_UTC_US = 315964782000000;
constexpr uint8_t CORRECTION_PROTOCOL_RTCM3 = 2;

// SBF marks values it has not got by -2e10.
bool do_not_use(double value) { return value < -1.9e10; }

// Does no bounds check: the caller has to make sure, through too_short, that the body reaches past
// offset plus the size of T.
template <typename T>
T at(ConstSlice<uint8_t> body, size_t offset) {
    return msgcodec::load<T>(body.data + offset);
}

float value_or_nan(double value, bool negate = false) {
    // The marker is tested before negation, which would turn it into a large positive number. The
    // NaN gets the sign that negating it would give.
    if (do_not_use(value)) {
        return std::copysign(std::numeric_limits<float>::quiet_NaN(), negate ? -1.0f : 1.0f);
    }
    return static_cast<float>(negate ? -value : value);
}

float accuracy(uint16_t raw) {
    // A raw 300 gives 1.5; the marker 65535 gives NaN and not 327.675.
    return raw == NO_ACCURACY ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(raw) * ACC_SCALE;
}

bool too_short(ConstSlice<uint8_t> body, size_t minimum, PerfCount& errors) {
    if (body.len < minimum) {
        errors.count++;
        return true;
    }
    return false;
}

// Reads up to byte 82, so it only suits a body whose length was already checked, as in
// get_pvt_geo.
void set_times(ConstSlice<uint8_t> body, gnss_report& report, int64_t now) {
    const uint32_t tow = at<uint32_t>(body, 0);
    const uint16_t wnc = at<uint16_t>(body, 4);
    const uint16_t latency = at<uint16_t>(body, 80);
    // Latency counts in units of 100 us, so 250 puts the solution 25000 us before now. Without a
    // latency the arrival time stands in.
    report.sol_time = latency == NO_LATENCY ? now : now - int64_t{latency} * 100;
    if (tow == NO_TOW || wnc == NO_WNC) {
        // The largest int64 marks an unknown offset.
        report.utc_offs = std::numeric_limits<int64_t>::max();
    } else {
        // Adding utc_offs to a local time gives UTC in microseconds. Week 2300 with tow 1000 ms is
        // 1391040001000000 us after the GPS epoch, or 1707004783000000 in UTC, from which the
        // local solution time is taken off.
        report.utc_offs = int64_t{wnc} * GPS_WEEK_US + int64_t{tow} * 1000 - report.sol_time + GPS_EPOCH_UTC_US;
    }
}

}  // namespace

SBF::SBF(const char* task_name, int8_t instance, SerialPort& port, int priority, const char* receiver_port,
         int64_t start_wait_us)
    : Task<1024>(task_name),
      _period_ms("GNS%i_PERIOD", instance, 50),
      _attitude_wanted("GNS%i_EN_ATT", instance, 1),
      _baudrate("GNS%i_BAUDRATE", instance, 115200),
      _pos_x("GNS%i_POS_X", instance, 0.0f),
      _pos_y("GNS%i_POS_Y", instance, 0.0f),
      _pos_z("GNS%i_POS_Z", instance, 0.0f),
      _corrections(topics::gnss_corr(), true),
      _parameters_update(topics::parameters_update(), false),
      _receiver_port(receiver_port),
      _port(port, receiver_port, _errors, _baudrate, &running),
      _topic(*topics::gnss_report_group(), instance, priority),
      _start_wait_us(start_wait_us) {
    snprintf(_rate.name, sizeof(_rate.name), "%s_rate", task_name);
    snprintf(_errors.name, sizeof(_errors.name), "%s_errors", task_name);
    SensorsRegister::add({instance, SENSOR_TYPE_GNSS, &_topic, topics::gnss_report_group(), priority, task_name});
}

SBF::~SBF() {
    // Stopped first, because run() uses the topic, the port and the other members that are
    // destroyed after this body.
    stop_task(*this);
    // The register must not keep a topic that is gone.
    SensorsRegister::remove(&_topic);
}

void SBF::clear_flags() {
    _have_position = false;
    _have_velocity_covariance = false;
    _have_attitude = false;
    _have_attitude_covariance = false;
}

void SBF::run() {
    const int64_t start = time_us();
    // Waits in steps of 10 ms, so that clearing the running flag ends the start wait early.
    while (running && time_us() - start < _start_wait_us) {
        sleep_us(10000);
    }
    bool initialised = false;
    while (running) {
        if (!initialised) {
            if (init() != 0) {
                // Tried again at once, but not faster than a receiver can answer.
                sleep_us(100000);
                continue;
            }
            initialised = true;
        }
        // Lasts up to two periods, for example 100 ms at a period of 50 ms. Corrections and
        // parameter changes are handled only between these windows.
        read_loop(time_us() + _timeout_us);
        if (!running) {
            break;
        }
        if (check_report_publishing_timeout(time_us())) {
            initialised = false;
            continue;
        }
        update_corr();
        const bool fresh = _parameters_update.read([](const TopicBase::MessageEntry&) { return true; });
        // The first pass checks even without an update notice, which catches a parameter changed
        // since init() read it.
        if (fresh || _first_check) {
            _first_check = false;
            // Only the period and the attitude choice are compared here, against the values init()
            // stored, because both are part of the stream command.
            if (int64_t{_period_ms.get()} * 1000 != _period_us) {
                debug_named(name, "period changed, reinit");
                initialised = false;
            } else if ((_attitude_wanted.get() != 0) != _attitude_enabled) {
                debug_named(name, "enable attitude changed, reinit");
                initialised = false;
            }
        }
    }
}

bool SBF::read_loop(int64_t deadline) {
    while (running && time_us() < deadline) {
        for (;;) {
            uint16_t id = 0;
            bool found = false;
            // Empties the buffer of complete messages before more bytes are read.
            const ConstSlice<uint8_t> body = _port.read_messages(id, found);
            if (!found) {
                break;
            }
            // Has to come before buf_discard, which gives up the bytes of the body.
            handle_message(body, id);
            _port.buf_discard(body.len);
        }
        const long n = _port.buf_port_read();
        if (n < 0) {
            debug("ERROR reading from port");
            _errors.count++;
            return false;
        }
        const int64_t now = time_us();
        if (n > 0) {
            // Silence longer than a fifth of the period, 10 ms at 50 ms, is taken as the gap
            // between two sets of blocks. Parts still waiting then belong to an incomplete set,
            // and dropping their flags keeps them from being joined with the next one.
            _last_bytes = now;
        } else if (now - _last_bytes > _period_us / 5 &&
                   (_have_position || _have_velocity_covariance || _have_attitude || _have_attitude_covariance)) {
            debug_named(name, "no messages during %d ms, sync", static_cast<int>((now - _last_bytes) / 1000));
            clear_flags();
        }
    }
    return true;
}

int SBF::init() {
    const int32_t period_ms = _period_ms.get();
    // A period of 50 ms gives 50000 us here and a timeout of 100000 us.
    _period_us = int64_t{period_ms} * 1000;
    _timeout_us = int64_t{period_ms} * 2000;
    if (_port.init() != 0) {
        debug_named(name, "reader init failed");
        return -1;
    }
    _report = {};
    // Stored before the command is built, so that handle_message waits for exactly the blocks
    // requested from the receiver.
    _attitude_enabled = _attitude_wanted.get() != 0;
    // With receiver port USB1, attitude on and 50 ms this sends
    // "sso,Stream1,USB1,PVTGeodetic+VelCovGeodetic+AttEuler+AttCovEuler,msec50".
    if (_port.send_command("sso,Stream1,%s,PVTGeodetic+VelCovGeodetic%s,msec%i", _receiver_port,
                           _attitude_enabled ? "+AttEuler+AttCovEuler" : "", static_cast<int>(period_ms)) != 0) {
        return -1;
    }
    clear_flags();
    // Optional: a failure is logged and setup goes on, unlike with the other commands, whose
    // failure makes run() start over.
    if (_port.send_command("swbi,on") != 0) {
        debug_named(name, "Wideband interference mitigation not supported");
    }
    if (_port.send_command("srd,moderate,uav") != 0) {
        return -1;
    }
    if (_port.send_command("sdio,%s,RTCMv3,SBF", _receiver_port) != 0) {
        return -1;
    }
    // Starts the report timeout afresh; with the old time, the first check after a slow setup
    // could fail at once.
    _last_report = time_us();
    debug_named(name, "init OK");
    return 0;
}

// Read for each published report, so a changed antenna position takes effect without a new setup.
void SBF::update_pos_offs() {
    _report.pos_offs[0] = _pos_x.get();
    _report.pos_offs[1] = _pos_y.get();
    _report.pos_offs[2] = _pos_z.get();
}

void SBF::handle_message(ConstSlice<uint8_t> body, uint16_t id) {
    const int64_t now = time_us();
    // The low 13 bits are the block number and the top three its revision: 20391 is revision 2 of
    // block 4007.
    switch (id & 0x1FFF) {
        case BLOCK_PVT_GEODETIC:
            // A block that is too short clears the flag, which holds the report back until a good
            // one arrives.
            _have_position = get_pvt_geo(body, _errors, _report, now);
            break;
        case BLOCK_VEL_COV_GEODETIC:
            _have_velocity_covariance = get_vel_cov_geo(body, _errors, _report);
            break;
        case BLOCK_ATT_EULER:
            _have_attitude = get_att_euler(body, _errors, _report);
            break;
        case BLOCK_ATT_COV_EULER:
            _have_attitude_covariance = get_att_cov_euler(body, _errors, _report);
            break;
        default:
            return;
    }
    // With attitude off, the two attitude blocks are not waited for.
    const bool attitude_done = !_attitude_enabled || (_have_attitude && _have_attitude_covariance);
    if (_have_position && _have_velocity_covariance && attitude_done) {
        clear_flags();
        // Filled in last, because get_pvt_geo empties the whole report when there is no fix.
        update_pos_offs();
        _topic.publish(_report, now);
        _last_report = now;
        _rate.count();
    }
}

bool SBF::check_report_publishing_timeout(int64_t now) {
    if (now - _last_report <= _timeout_us) {
        return false;
    }
    debug_named(name, "ERROR: report timeout (%d ms)", static_cast<int>((now - _last_report) / 1000));
    _errors.count++;
    // Publishing an empty report replaces the last position, so subscribers do not go on using it.
    // _last_report stays as it is until init() sets it.
    _report = {};
    _topic.publish(_report, now);
    return true;
}

void SBF::update_corr() {
    for (;;) {
        size_t n = 0;
        const bool taken = _corrections.read([this, &n](const TopicBase::MessageEntry& entry) {
            // An entry holds one leading byte, a four-byte count and then the data. This test
            // comes first so that the subtraction of 5 below cannot go under zero.
            if (entry.size < 5) {
                return false;
            }
            const uint32_t count = msgcodec::load<uint32_t>(entry.data + 1);
            // A count of 100 needs an entry of at least 105 bytes, and no count above the 512
            // bytes of storage is copied.
            if (count > sizeof(_corr_storage) || count > entry.size - 5) {
                return false;
            }
            // Copied out here so that the serial write can happen after the read of the topic is
            // over.
            memcpy(_corr_storage, entry.data + 5, count);
            n = count;
            return true;
        });
        if (!taken) {
            return;
        }
        (void)_port.write_raw(_corr_storage, n);
    }
}

bool SBF::get_pvt_geo(ConstSlice<uint8_t> body, PerfCount& errors, gnss_report& report, int64_t now) {
    // One check covers every read below, the furthest of which ends at byte 86.
    if (too_short(body, 87, errors)) {
        return false;
    }
    uint8_t fix = 0;
    // Only the low four bits select the fix: 0x14 gives 4 and so fix 6.
    switch (at<uint8_t>(body, 6) & 0x0F) {
        case 1:
        case 3:
        case 10:
            fix = 3;
            break;
        case 2:
        case 6:
            fix = 4;
            break;
        case 4:
        case 7:
            fix = 6;
            break;
        case 5:
        case 8:
            fix = 5;
            break;
        default:
            // Emptied so that no value of an earlier solution is sent as current. Returning true
            // still lets the set complete, so a receiver without a fix keeps reporting and does
            // not run into the timeout.
            report = {};
            report.corr_protocols = CORRECTION_PROTOCOL_RTCM3;
            report.error = at<uint8_t>(body, 7);
            set_times(body, report, now);
            return true;
    }
    report.corr_protocols = CORRECTION_PROTOCOL_RTCM3;
    report.fix = fix;
    report.error = at<uint8_t>(body, 7);
    const double lat = at<double>(body, 8);
    const double lon = at<double>(body, 16);
    report.lat = do_not_use(lat) ? std::numeric_limits<double>::quiet_NaN() : lat * RAD_TO_DEG;
    report.lon = do_not_use(lon) ? std::numeric_limits<double>::quiet_NaN() : lon * RAD_TO_DEG;
    report.alt_el = value_or_nan(at<double>(body, 24));
    report.und = value_or_nan(at<float>(body, 32), true);
    report.vel[0] = value_or_nan(at<float>(body, 36));
    report.vel[1] = value_or_nan(at<float>(body, 40));
    // The block counts vertical speed upwards and the report downwards, so a climb of 1.5 is
    // stored as -1.5.
    report.vel[2] = value_or_nan(at<float>(body, 44), true);
    report.clock_drift = value_or_nan(at<float>(body, 60));
    report.sats = at<uint8_t>(body, 66);
    report.hpos_acc = accuracy(at<uint16_t>(body, 82));
    report.vpos_acc = accuracy(at<uint16_t>(body, 84));
    set_times(body, report, now);
    return true;
}

bool SBF::get_vel_cov_geo(ConstSlice<uint8_t> body, PerfCount& errors, gnss_report& report) {
    if (too_short(body, 48, errors)) {
        return false;
    }
    const uint8_t mode = at<uint8_t>(body, 6) & 0x0F;
    if (mode >= 1 && mode <= 8) {
        // The inputs are variances, so their sum is taken before the root: 0.09 and 0.16 give 0.5.
        // A missing one makes the result NaN.
        report.hvel_acc = std::sqrt(value_or_nan(at<float>(body, 8)) + value_or_nan(at<float>(body, 12)));
        report.vvel_acc = std::sqrt(value_or_nan(at<float>(body, 16)));
    } else {
        // NaN marks the accuracy as unknown, and the block still counts as received, so the report
        // is not held back.
        report.hvel_acc = std::numeric_limits<float>::quiet_NaN();
        report.vvel_acc = std::numeric_limits<float>::quiet_NaN();
    }
    return true;
}

bool SBF::get_att_euler(ConstSlice<uint8_t> body, PerfCount& errors, gnss_report& report) {
    if (too_short(body, 36, errors)) {
        return false;
    }
    switch (at<uint16_t>(body, 8)) {
        case 1:
        case 3:
            report.att_mode = 1;
            break;
        case 2:
        case 4:
            report.att_mode = 2;
            break;
        default:
            report.att_mode = 0;
            break;
    }
    // The block's angles are in degrees, while cos and sin need radians. A missing angle stays NaN
    // through the division and into the vector parts that use it.
    const double heading = value_or_nan(at<float>(body, 12)) / RAD_TO_DEG;
    const double pitch = value_or_nan(at<float>(body, 16)) / RAD_TO_DEG;
    // Heading and pitch become a unit vector with its third axis pointing down: heading 90 and
    // pitch 0 give about (0, 1, 0), and a pitch of 30 gives a third part of -0.5.
    report.att_vec[0] = static_cast<float>(std::cos(heading) * std::cos(pitch));
    report.att_vec[1] = static_cast<float>(std::sin(heading) * std::cos(pitch));
    report.att_vec[2] = static_cast<float>(-std::sin(pitch));
    return true;
}

bool SBF::get_att_cov_euler(ConstSlice<uint8_t> body, PerfCount& errors, gnss_report& report) {
    if (too_short(body, 32, errors)) {
        return false;
    }
    // The two variances are in square degrees; 0.09 and 0.16 give 0.5 degrees, stored as about
    // 0.0087 radians.
    report.att_acc = static_cast<float>(
        std::sqrt(value_or_nan(at<float>(body, 8)) + value_or_nan(at<float>(body, 12))) / 57.29578);
    return true;
}

}  // namespace orvanta::drivers
