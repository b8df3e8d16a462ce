#pragma once

#include <cstdint>
#include <functional>

#include "orvanta/containers/slice.h"
#include "orvanta/guarantor/guarantor.h"
#include "orvanta/guarantor/guarantor_sender.h"
#include "orvanta/msgs/motoctl.h"
#include "orvanta/nestbay/motoctl/motor.h"
#include "orvanta/net_device/net_device.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta::motoctl {

// The protocol endpoint of one motor controller: it carries out the station's
// commands and parameter changes on its motors and reports every motor's
// state to the station about every 100 ms. Runs on its owner's loop thread.
class Motoctl : public net_device::NetDeviceMessageHandlerI, public guarantor::GuarantorHandler {
public:
    using Clock = std::function<int64_t()>;
    using Guarantor = guarantor::GuarantorAlloc<8, 64, 128, 512, 4, 4, 20>;

    static constexpr int64_t STATE_PERIOD_US = 100000;

    // `motors` is the controller's motor table; its slots may be empty and it
    // must outlive the endpoint. The owner makes the endpoint the device's
    // frame handler.
    Motoctl(net_device::NetDevice& device, const Slice<Motor*>& motors, Clock clock = time_us);
    ~Motoctl() override = default;
    Motoctl(const Motoctl&) = delete;
    Motoctl& operator=(const Motoctl&) = delete;

    void on_frame(net_device::NetDevice& device, const net_device::Frame& frame) override;
    // Answers every request with request_result: 0 executed, 1 refused.
    bool handle_request(guarantor::NodeAddressType peer, uint8_t protocol, const msgcodec::MessageInfo& message,
                        Slice<uint8_t>& response) override;
    // A command the station's order does not carry out: answered refused.
    bool refuse_request(guarantor::NodeAddressType peer, uint8_t protocol, const msgcodec::MessageInfo& message,
                        Slice<uint8_t>& response) override;

    // Sends the motors' states when the last report is older than 100 ms.
    void update();

    bool handle_motor_command(const msgs::motoctl::command& command);
    bool handle_motor_parameter(const msgs::motoctl::parameter& parameter);
    // The motor of an id, counted from the motor in slot 0; null when there is none.
    Motor* get_motor(uint8_t motor_id);

    guarantor::Guarantor& get_guarantor() { return _guarantor; }

private:
    util::GuarantorSender _sender;
    Guarantor _guarantor;
    const Slice<Motor*>& _motors;
    int64_t _last_report_time = 0;
    Clock _clock;
};

}  // namespace orvanta::motoctl
