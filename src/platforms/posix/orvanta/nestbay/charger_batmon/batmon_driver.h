#pragma once

#include <cstdint>
#include <functional>

#include "orvanta/msgs/batmon.h"
#include "orvanta/msgs/station_bus.h"
#include "orvanta/net_device/net_device.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::drivers {

// What a battery-monitor driver tells its owner.
class BatmonHandler {
public:
    virtual void on_connected(const msgs::batmon::battery_info& info,
                              const msgs::batmon::battery_parameters& parameters) = 0;
    virtual void on_updated(const msgs::batmon::battery_status& status) = 0;
    virtual void on_disconnect() = 0;

protected:
    ~BatmonHandler() = default;
};

// The client of one battery monitor. The battery counts as connected from the
// first status after its info and parameters, and as gone after a second of
// silence. Used from one thread only.
class BatmonDriver : public net_device::NetDeviceMessageHandlerI {
public:
    using Clock = std::function<int64_t()>;

    // A monitor silent for longer than this is gone.
    static constexpr int64_t SILENCE_TIMEOUT_US = 1000000;
    // While silent, the monitor is asked for its info this often.
    static constexpr int64_t INFO_PERIOD_US = 50000;
    // Once it answered, it is asked for parameters and status this often.
    static constexpr int64_t STATUS_PERIOD_US = 250000;

    // With `poll` the periodic step sends the requests.
    BatmonDriver(net_device::NetDevice& device, bool poll, Clock clock = time_us);
    ~BatmonDriver() override = default;
    BatmonDriver(const BatmonDriver&) = delete;
    BatmonDriver& operator=(const BatmonDriver&) = delete;

    void set_handler(BatmonHandler* handler) { _handler = handler; }
    net_device::NetDevice& get_netdev() { return _device; }
    bool is_connected() const { return _connected; }

    // Takes every battery-monitor record of the frame, from any source.
    void on_frame(net_device::NetDevice& device, const net_device::Frame& frame) override;
    // Requests and loss detection, at the clock's time.
    void update();

    // Commands, each sent at once to 255; dropped silently when they cannot go.
    void set_storage(bool enable);
    // Once the frame went out, `parameters` holds what was written.
    void set_battery_parameters(const msgs::batmon::battery_parameters& parameters);
    void set_battery_status(const msgs::batmon::set_battery_status& status);
    void reset_wdg_cnt();

    // Forgets what was received, telling the handler when the battery was
    // connected.
    void reset_packet_flags();

    // The last records received (the parameters, or written); kept when the
    // monitor goes away.
    msgs::batmon::battery_info info{};
    msgs::batmon::battery_status status{};
    msgs::batmon::battery_parameters parameters{};

private:
    // True when the device took the frame.
    template <typename T>
    bool send(const T& message);
    void send_request(msgs::batmon::RequestType type);
    void take_record(const msgcodec::MessageInfo& record);

    bool _poll;
    bool _info_received = false;
    bool _status_received = false;
    bool _parameters_received = false;
    bool _connected = false;
    int64_t _last_frame_time = 0;
    int64_t _last_request_time = 0;
    uint8_t _buffer[128];
    net_device::NetDevice& _device;
    BatmonHandler* _handler = nullptr;
    Clock _clock;
};

}  // namespace orvanta::drivers
