#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/containers/text.h"
#include "orvanta/net_device/net_device.h"

namespace orvanta::drivers {
class SerialPort;
}

namespace orvanta::net_device {

// The node address at the end of a description: the whole text a number
// from 0 to 255, decimal, or hexadecimal after "0x" (read_number). "6x",
// "262" and "0x106" are no address: taken as far as they go or cut to 8 bits
// they would be another node's.
Number<uint8_t> parse_device_address(std::string_view text);

// Makes network devices from one-line descriptions
// "type://param[:param...]/address" with the types can, serial, udp and
// udpserial. It keeps the serial ports it opens, so it must outlive the
// serial devices it made.
class NetDeviceFactory {
public:
    struct InterfaceDescription {
        std::string type;
        std::vector<std::string> params;
        uint8_t address = 0;
    };

    struct SerialPortDeviceInfo {
        std::shared_ptr<drivers::SerialPort> port;
        int stop_bits = 1;
        long baudrate = 0;
        std::string device_path;
    };

    NetDeviceFactory();
    ~NetDeviceFactory();
    NetDeviceFactory(const NetDeviceFactory&) = delete;
    NetDeviceFactory& operator=(const NetDeviceFactory&) = delete;

    // The device the description names, or null after one line saying why.
    std::unique_ptr<NetDevice> make_net_device(const std::string& description);
    // The same for a description without an address: "/" and `address` in
    // decimal are appended. An address already written in the description
    // is replaced by `address`.
    std::unique_ptr<NetDevice> make_net_device(const std::string& description, uint8_t address);

    // 0 with `out` filled, or -1 when "://" is missing, the parameter text is
    // empty or the address is missing or does not parse; `why` (when given)
    // gets the reason.
    static int parse_interface_desc(const std::string& description, InterfaceDescription& out,
                                    std::string* why = nullptr);

    const std::vector<SerialPortDeviceInfo>& serial_ports() const { return _serial_ports; }

    // With `on`, the UDP devices made from then on hold their listen port
    // alone (NetDeviceUDP::set_exclusive), and a port another program holds
    // is refused: for a program whose peers must reach it and no other.
    void set_exclusive_udp_ports(bool on) { _exclusive_udp_ports = on; }

private:
    std::unique_ptr<NetDevice> make_net_device_can(const InterfaceDescription& desc);
    std::unique_ptr<NetDevice> make_net_device_serial(const InterfaceDescription& desc);
    template <typename Device>
    std::unique_ptr<NetDevice> make_net_device_udp(const InterfaceDescription& desc);

    std::vector<SerialPortDeviceInfo> _serial_ports;
    bool _exclusive_udp_ports = false;
};

}  // namespace orvanta::net_device
