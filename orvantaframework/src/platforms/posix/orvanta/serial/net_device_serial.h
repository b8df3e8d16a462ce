#pragma once

#include <cstddef>
#include <cstdint>

#include "orvanta/containers/slice.h"
#include "orvanta/drivers/data_port.h"
#include "orvanta/net_device/net_device.h"
#include "orvanta/serial/serial_encoder.h"

namespace orvanta::net_device {

// A frame device over any byte port in the serial framing. The three buffers
// belong to the caller: bytes read from the port, encoded bytes waiting for
// the port, and the body of the message being received. The port is not owned
// and must outlive the device.
class NetDeviceSerialBase : public NetDevice, public SerialEncoderHandlerI {
public:
    NetDeviceSerialBase(drivers::DataPort& port, Slice<uint8_t>& read_buffer, Slice<uint8_t>& encoder_output,
                        Slice<uint8_t>& decoder_buffer, device_address address);
    ~NetDeviceSerialBase() override = default;

    // Queues the encoded frame behind anything still waiting and offers the
    // queue to the port. 0 once queued (whatever the port took), -1 when the
    // queue has no room for the whole frame.
    int send_raw(const Frame& frame) override;
    // Offers the waiting bytes to the port and drops those it took. Returns
    // the port's result (negative when it refused).
    long do_write();
    // Reads until the port has nothing more, decoding as it goes. Returns the
    // number of bytes read, or -1 when the first read already failed.
    long do_read();
    // A decoded message: delivered when addressed to this device.
    void on_frame(const Frame& frame) override;

    const SerialEncoderErrorStats& get_error_stats() const { return _error_stats; }
    size_t pending_output() const { return _encoder_output->len; }

protected:
    drivers::DataPort& _port;
    Slice<uint8_t>* _read_buffer;
    Slice<uint8_t>* _encoder_output;
    Slice<uint8_t>* _decoder_buffer;
    SerialEncoder _encoder;
    SerialEncoderErrorStats _error_stats{};
};

// The serial device as an event-loop entry on the port's descriptor.
class NetDeviceSerial : public NetDeviceSerialBase {
public:
    using NetDeviceSerialBase::NetDeviceSerialBase;
    ~NetDeviceSerial() override = default;

    bool is_fd_set(fd_set* set) override;
    // Waits for input, and for room on the line while output is queued; waits
    // on nothing while the port is closed.
    void register_fd(fd_set* read, fd_set* write, fd_set* except) override;
    // Reads on readable, flushes on writable; a line found hung up is closed.
    void on_event(uint8_t flags) override;

private:
    void close_if_hung_up();
};

namespace detail {

// The buffers of a NetDeviceSerialAlloc, a base of it so that they exist
// before the device that points at them is built.
template <size_t R, size_t M>
struct SerialDeviceBuffers {
    SliceAlloc<uint8_t, R> read_buffer;
    // Twice the message size, so that a message of nothing but escaped bytes
    // still fits.
    SliceAlloc<uint8_t, 2 * M> encoder_output;
    SliceAlloc<uint8_t, M> decoder_buffer;
};

}  // namespace detail

// A serial device with its own buffers: R bytes per port read, messages of up
// to M body bytes (M - 7 payload bytes).
template <size_t R, size_t M>
class NetDeviceSerialAlloc : private detail::SerialDeviceBuffers<R, M>, public NetDeviceSerial {
    using Buffers = detail::SerialDeviceBuffers<R, M>;

public:
    NetDeviceSerialAlloc(drivers::DataPort& port, device_address address)
        : Buffers(), NetDeviceSerial(port, Buffers::read_buffer, Buffers::encoder_output, Buffers::decoder_buffer,
                                     address) {}
};

}  // namespace orvanta::net_device
