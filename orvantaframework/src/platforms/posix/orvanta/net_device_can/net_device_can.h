#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <linux/can.h>

#include "orvanta/net_device_can/net_device_can_base.h"

namespace orvanta::net_device {

// A CAN device on a Linux SocketCAN raw socket. It receives extended data
// frames and error frames; remote requests and standard frames are ignored.
class NetDeviceCan : public NetDeviceCanBase {
public:
    NetDeviceCan(std::string interface_name, device_address address, Receivers& receivers, TxRing& tx);
    ~NetDeviceCan() override;

    // Creates and binds the socket: 0, or -1 after a line with the system's
    // reason (errno stays set).
    int open();
    // A raw CAN socket on the named interface (at most 15 characters), non-blocking,
    // receiving error frames of every class but lost arbitration; -1 with errno
    // set on any failure.
    static int create_can_socket(const std::string& interface_name);

    // Replaces the socket's receive filters; only extended data frames can
    // match, and an empty list receives nothing. -1 with errno set when there
    // is no socket or the kernel refuses.
    int apply_filters(const Slice<CanAcceptanceFilter>& filters) override;

    bool is_fd_set(fd_set* set) override;
    void register_fd(fd_set* read, fd_set* write, fd_set* except) override;
    void on_event(uint8_t flags) override;

    void do_read();
    bool do_write_from_buffer(TxRing& ring) override;
    void handle_error_frame(const can_frame& frame);

    static CanFrame to_netdev_frame(const can_frame& frame);
    static can_frame to_socketcan_frame(const CanFrame& frame);

    int get_socket() const { return _socket; }
    const std::string& get_interface_name() const { return _interface_name; }

protected:
    // Runs the device over a descriptor the caller made (which the device then
    // owns and closes) in place of a CAN socket; it must carry whole
    // struct can_frame records, as a SOCK_SEQPACKET pair does in tests.
    void adopt_socket(int fd);

private:
    int _socket = -1;
    std::string _interface_name;
};

// A SocketCAN device with its own storage: R reassembly slots of B bytes and a
// transmit ring of T CAN frames. The factory makes <16, 2048, 512>.
template <size_t R, size_t B, size_t T>
class NetDeviceCanAlloc : private NetDeviceCanStorage<R, B, T>, public NetDeviceCan {
public:
    NetDeviceCanAlloc(std::string interface_name, device_address address)
        : NetDeviceCanStorage<R, B, T>(),
          NetDeviceCan(std::move(interface_name), address, this->_can_receivers, this->_can_tx) {}
};

}  // namespace orvanta::net_device
