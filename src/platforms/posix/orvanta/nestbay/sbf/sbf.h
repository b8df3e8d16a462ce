#pragma once

#include <cstdint>

#include "orvanta/containers/slice.h"
#include "orvanta/msgs/autopilot.h"
#include "orvanta/nestbay/sbf/sbf_reader_writer.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/perf/perf.h"
#include "orvanta/serial/serial_port.h"
#include "orvanta/tasks/tasks.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/topics/topic.h"

namespace orvanta::drivers {

// Drives a Septentrio GNSS receiver: configures it with ASCII commands, turns
// its PVTGeodetic, VelCovGeodetic, AttEuler and AttCovEuler blocks into one
// gnss_report, published as a member of the GNSS_REPORT group, and passes the
// GNSS_CORR corrections on to it. Runs as its own task.
class SBF : public Task<1024> {
public:
    using ReportTopic = Topic<msgs::autopilot::gnss_report, 1, 0>;

    static constexpr int64_t DEFAULT_START_WAIT_US = 15000000;
    static constexpr uint16_t BLOCK_PVT_GEODETIC = 4007;
    static constexpr uint16_t BLOCK_VEL_COV_GEODETIC = 5908;
    static constexpr uint16_t BLOCK_ATT_EULER = 5938;
    static constexpr uint16_t BLOCK_ATT_COV_EULER = 5939;

    // `port` is open; `receiver_port` is the receiver's name of its port
    // ("USB1", "COM2"). The topic joins the GNSS_REPORT group and the sensor
    // register. The owner starts the task; `start_wait_us` is the wait
    // before the first initialisation.
    SBF(const char* name, int8_t instance, SerialPort& port, int priority, const char* receiver_port,
        int64_t start_wait_us = DEFAULT_START_WAIT_US);
    ~SBF() override;

    void run() override;
    int init();
    void handle_message(ConstSlice<uint8_t> body, uint16_t id);
    bool check_report_publishing_timeout(int64_t now);
    void update_corr();
    void update_pos_offs();

    static bool get_pvt_geo(ConstSlice<uint8_t> body, PerfCount& errors, msgs::autopilot::gnss_report& report,
                            int64_t now);
    static bool get_vel_cov_geo(ConstSlice<uint8_t> body, PerfCount& errors, msgs::autopilot::gnss_report& report);
    static bool get_att_euler(ConstSlice<uint8_t> body, PerfCount& errors, msgs::autopilot::gnss_report& report);
    static bool get_att_cov_euler(ConstSlice<uint8_t> body, PerfCount& errors,
                                  msgs::autopilot::gnss_report& report);

    ReportTopic& report_topic() { return _topic; }
    PerfCount& errors() { return _errors; }

private:
    bool read_loop(int64_t deadline);
    void clear_flags();

    ParameterFormatted<int32_t> _period_ms;
    ParameterFormatted<int32_t> _attitude_wanted;
    ParameterFormatted<int32_t> _baudrate;
    ParameterFormatted<float> _pos_x;
    ParameterFormatted<float> _pos_y;
    ParameterFormatted<float> _pos_z;
    uint8_t _corr_storage[512] = {};
    RawSubscription _corrections;
    RawSubscription _parameters_update;
    bool _first_check = true;
    PerfRate _rate;
    PerfCount _errors;
    const char* _receiver_port;
    int64_t _last_bytes = 0;
    int64_t _last_report = 0;
    int64_t _period_us = 0;
    int64_t _timeout_us = 0;
    sbf::ReaderWriter _port;
    ReportTopic _topic;
    msgs::autopilot::gnss_report _report{};
    bool _have_position = false;
    bool _have_velocity_covariance = false;
    bool _have_attitude = false;
    bool _have_attitude_covariance = false;
    bool _attitude_enabled = false;
    int64_t _start_wait_us;
};

}  // namespace orvanta::drivers
