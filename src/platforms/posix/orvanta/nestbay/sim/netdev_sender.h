#pragma once

#include <cstdint>

#include "orvanta/containers/slice.h"
#include "orvanta/msgcodec/msgcodec.h"
#include "orvanta/net_device/net_device.h"

namespace orvanta::util {

// A device paired with a send buffer: each message is written into the buffer
// from its start and sent as one plain record in a frame of its own.
class NetdevSender {
public:
    NetdevSender(net_device::NetDevice& device, Slice<uint8_t> buffer) : _device(device), _buffer(buffer) {}

    // False when the record does not fit the buffer or the device refuses it.
    template <msgcodec::Message M>
    bool send(const M& message, uint8_t protocol, uint8_t destination) {
        const int n = msgcodec::serialize(message, _buffer.data, _buffer.capacity);
        if (n < 0) {
            return false;
        }
        const net_device::Frame frame{protocol, _device.get_address(), destination,
                                      ConstSlice<uint8_t>{_buffer.data, static_cast<size_t>(n)}};
        return _device.send_raw(frame) == 0;
    }

    net_device::NetDevice& device() { return _device; }

private:
    net_device::NetDevice& _device;
    Slice<uint8_t> _buffer;
};

}  // namespace orvanta::util
