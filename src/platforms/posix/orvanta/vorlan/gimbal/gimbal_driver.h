#pragma once

// The vehicle's client of the camera gimbal on its own link (frames of
// protocol 9 holding autopilot records, the gimbal at address 4): its
// status, data vectors and tracking status in, connection supervision, the
// 21 GBL_ parameters kept in step both ways, and control set-points and
// camera commands out. Everything runs on the one thread that owns the link.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "orvanta/containers/array_list.h"
#include "orvanta/containers/slice.h"
#include "orvanta/framework_topics/framework_topics.h"
#include "orvanta/msgs/autopilot.h"
#include "orvanta/net_device/net_device.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/tasks/tasks.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/vehicle_topics/vehicle_topics.h"

namespace orvanta {

namespace gimbal {

// The gimbal's settings as vehicle parameters; the vehicle only stores and
// mirrors them.
struct GimbalParameters {
    static constexpr size_t COUNT = 21;

    GimbalParameters();
    GimbalParameters(const GimbalParameters&) = delete;
    GimbalParameters& operator=(const GimbalParameters&) = delete;

    Parameter<float> pwr_max{"GBL_PWR_MAX", 0.7f};
    Parameter<float> pwr_cal{"GBL_PWR_CAL", 0.5f};
    Parameter<float> gain_p{"GBL_GAIN_P", 10.0f};
    Parameter<float> gain_rate_p{"GBL_GAIN_RATE_P", 200.0f};
    Parameter<float> gain_rate_i{"GBL_GAIN_RATE_I", 100.0f};
    Parameter<float> i_limit{"GBL_I_LIMIT", 50.0f};
    Parameter<float> acc_max{"GBL_ACC_MAX", 2500.0f};
    Parameter<int32_t> test_src{"GBL_TEST_SRC", 0};
    Parameter<int32_t> test_dst{"GBL_TEST_DST", 0};
    Parameter<float> test_mag{"GBL_TEST_MAG", 40.0f};
    Parameter<float> test_freq{"GBL_TEST_FREQ", 50.0f};
    Parameter<int32_t> test_mode{"GBL_TEST_MODE", 0};
    Parameter<float> est_var_gyro{"GBL_EST_VAR_GYRO", 0.01f};
    Parameter<float> est_var_acc{"GBL_EST_VAR_ACC", 1.0f};
    Parameter<float> est_drift_gyro{"GBL_EST_DRIFT_GYRO", 0.0005f};
    Parameter<float> est_var_enc{"GBL_EST_VAR_ENC", 0.2f};
    Parameter<int32_t> autostart{"GBL_AUTOSTART", 0};
    Parameter<int32_t> filter_taps{"GBL_FILTER_TAPS", 23};
    Parameter<int32_t> pwm_freq{"GBL_PWM_FREQ", 16000};
    Parameter<int32_t> delay_veh{"GBL_DELAY_VEH", 0};
    Parameter<float> ctl_lpf{"GBL_CTL_LPF", 50.0f};

    // The parameters above, in their order.
    ArrayListAlloc<ParameterBase*, COUNT> list;
};

}  // namespace gimbal

namespace drivers {

// Receives what the gimbal reports.
class GimbalHandler {
public:
    virtual void on_camera_status(const msgs::autopilot::gimbal_camera_status& status) = 0;
    virtual void on_data_vector(const msgs::autopilot::data_vector& data_vector) = 0;
    virtual void on_connected() {}

protected:
    ~GimbalHandler() = default;
};

// One mirrored parameter: the gimbal's value as last received, and whether
// it was read since the last connection and is taken to hold the vehicle's.
struct ParameterSynced {
    static constexpr size_t VALUE_SIZE = 8;

    ParameterBase* parameter = nullptr;
    uint8_t value[VALUE_SIZE] = {};
    size_t value_len = 0;
    bool read = false;
    bool written = false;

    void set_gimbal_value(const uint8_t* data, size_t len);
    // The gimbal holds the vehicle's value: its length is the type's and the
    // bytes are equal.
    bool matches_local() const;
};

using ParametersUpdateTopic = Topic<msgs::autopilot::parameters_update, 1, 0>;
using TrackingStatusTopic = Topic<msgs::autopilot::tracking_status, 1, 0>;

class GimbalDriver : public net_device::NetDeviceMessageHandlerI {
public:
    static constexpr uint8_t PROTOCOL = 9;
    static constexpr uint8_t GIMBAL_ADDRESS = 4;
    static constexpr int64_t STATUS_TIMEOUT_US = 500000;
    static constexpr int64_t SYNC_INTERVAL_US = 100000;
    static constexpr size_t SCRATCH_SIZE = 512;
    static constexpr size_t SEND_BUFFER_SIZE = 128;
    static constexpr size_t MAX_NAME = 32;
    static constexpr uint8_t FLAG_INTERNAL_CAMERA = 0x20;

    explicit GimbalDriver(net_device::NetDevice& device,
                          ParametersUpdateTopic* parameters_update = topics::parameters_update(),
                          TrackingStatusTopic* tracking_status = topics::tracking_status());

    void set_handler(GimbalHandler* handler) { _handler = handler; }
    void set_sync_parameters(bool enabled) { _sync_enabled = enabled; }
    gimbal::GimbalParameters& parameters() { return _parameters; }

    void on_frame(net_device::NetDevice& device, const net_device::Frame& frame) override;
    // Parameter synchronisation and connection supervision.
    void update();
    void send_control(const msgs::autopilot::gimbal_camera_control& control);
    // Whether the frame went out.
    bool send_command(const msgs::autopilot::camera_command& command);
    // One synchronisation step: one request or one value to the gimbal.
    void sync_parameters(const int64_t& now);
    void reset_params_sync_read();
    void reset_params_sync_write();

    bool is_connected() const { return _connected; }
    bool is_all_synced() const { return _all_synced; }
    const ArrayList<ParameterSynced>& synced() const { return _synced; }

    // The time of status arrivals, supervision and synchronisation: the
    // machine's, as the runner that serves the link keeps it, unless a test
    // gives its clock. The gimbal paces its status and answers on real time,
    // so a program's task clock that stands still (a simulated world waiting
    // for the flight stack) or makes time up must neither hold a silent link
    // nor lose a live one.
    std::function<int64_t()> clock{[] { return machine_time_us(); }};

private:
    const char* _name = "gimbal";

    void handle_record(const ::msgcodec::MessageInfo& record, int64_t t);
    void handle_status(const ::msgcodec::MessageInfo& record, int64_t t);
    void handle_parameter_value(const ::msgcodec::MessageInfo& record, int64_t t);
    void handle_data_vector(const ::msgcodec::MessageInfo& record);
    void handle_tracking_status(const ::msgcodec::MessageInfo& record);
    ParameterSynced* find(const char* name);
    // False when the message does not fit the buffer or the device refused
    // the frame.
    template <typename M>
    bool send(const M& message);

    net_device::NetDevice& _device;
    alignas(8) uint8_t _scratch[SCRATCH_SIZE] = {};
    uint8_t _send_buffer[SEND_BUFFER_SIZE] = {};
    GimbalHandler* _handler = nullptr;
    bool _sync_enabled = true;
    gimbal::GimbalParameters _parameters;
    ArrayListAlloc<ParameterSynced, gimbal::GimbalParameters::COUNT> _synced;
    bool _write_check_pending = true;
    Subscription<ParametersUpdateTopic> _parameters_update;
    msgs::autopilot::gimbal_camera_status _status{};
    msgs::autopilot::data_vector _data_vector{};
    int64_t _last_sync_message = 0;
    int64_t _last_status = 0;
    bool _connected = true;
    bool _internal_camera = false;
    bool _all_synced = false;
    TrackingStatusTopic* _tracking_status;
};

}  // namespace drivers

}  // namespace orvanta
