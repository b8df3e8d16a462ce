#pragma once

#include "orvanta/guarantor/guarantor.h"
#include "orvanta/net_device/net_device.h"

namespace orvanta::util {

// Sends each guarantor record as one frame on a network device, addressed to
// the peer's low byte. The device is not owned.
class GuarantorSender : public guarantor::MessageSender {
public:
    explicit GuarantorSender(net_device::NetDevice* device) : _device(device) {}

    // The device's refusal is not passed on: the guarantor resends requests,
    // and a lost data record shows as a gap at the receiver.
    void send_message(guarantor::NodeAddressType peer, guarantor::StreamID stream, uint8_t protocol,
                      const ConstSlice<uint8_t>& record) override {
        (void)stream;
        net_device::Frame frame;
        frame.protocol = protocol;
        // Only the in-process link fills in the source itself; every other
        // medium sends what is here.
        frame.src = _device->get_address();
        frame.dst = static_cast<net_device::device_address>(peer & 0xFF);
        frame.data = record;
        (void)_device->send_raw(frame);
    }

    net_device::NetDevice* device() const { return _device; }

private:
    net_device::NetDevice* _device;
};

}  // namespace orvanta::util
