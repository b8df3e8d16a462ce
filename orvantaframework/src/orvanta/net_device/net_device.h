#pragma once

#include <cstdint>

#include <sys/select.h>

#include "orvanta/event_system/event_loop_entry.h"
#include "orvanta/net_device/frame.h"

namespace orvanta::net_device {

class NetDevice;

// Receives the frames a device accepts. The device passes itself, so one
// handler can serve several devices and answer on the one a frame came from.
class NetDeviceMessageHandlerI {
public:
    virtual ~NetDeviceMessageHandlerI() = default;
    virtual void on_frame(NetDevice& device, const Frame& frame) = 0;
};

// Readiness bits that the event processor passes to on_event.
constexpr uint8_t EVENT_WRITABLE = 1;
constexpr uint8_t EVENT_READABLE = 2;

// One end of a frame medium, driven by a select loop. Devices use no timers:
// the entry's deadline stays 0.
class NetDevice : public event_system::EventLoopEntry {
public:
    explicit NetDevice(device_address address) : _address(address) {}
    ~NetDevice() override = default;
    NetDevice(const NetDevice&) = delete;
    NetDevice& operator=(const NetDevice&) = delete;

    // Sends one frame: 0 sent or queued, -1 refused. Only the in-process link
    // writes its own address as the source; every other medium sends the
    // frame's src unchanged, so senders fill it with get_address().
    virtual int send_raw(const Frame& frame) = 0;

    device_address get_address() const { return _address; }
    // Devices made in pairs (pipes) start at address 0; their users give
    // each end its address before adding it to a loop.
    void set_address(device_address address) { _address = address; }

    // The handler is not owned; null drops every received frame.
    void set_handler(NetDeviceMessageHandlerI* handler) { _handler = handler; }
    NetDeviceMessageHandlerI* get_handler() const { return _handler; }

    // Whether a device with this own address takes a frame for `dst`.
    static bool accepts(device_address own_address, device_address dst) {
        return dst == MESSAGE_ADDR_BROADCAST || dst == own_address || own_address == MESSAGE_ADDR_BROADCAST;
    }
    bool accepts(device_address dst) const { return accepts(_address, dst); }

protected:
    // Hands a received frame to the handler when it is addressed to this
    // device and a handler is set; otherwise drops it silently. Returns
    // whether the handler was called.
    bool deliver_frame(const Frame& frame) {
        if (_handler == nullptr || !accepts(frame.dst)) {
            return false;
        }
        _handler->on_frame(*this, frame);
        return true;
    }

private:
    device_address _address;
    NetDeviceMessageHandlerI* _handler = nullptr;
};

}  // namespace orvanta::net_device
