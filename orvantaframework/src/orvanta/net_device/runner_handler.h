#pragma once

#include "orvanta/net_device/net_device.h"

namespace orvanta {

// A frame handler that also needs a periodic call from the program's main
// loop, with the current monotonic time in microseconds.
class RunnerHandler : public net_device::NetDeviceMessageHandlerI {
public:
    ~RunnerHandler() override = default;
    void on_frame(net_device::NetDevice& device, const net_device::Frame& frame) override = 0;
    virtual void update(const long& now_us) = 0;
};

}  // namespace orvanta
