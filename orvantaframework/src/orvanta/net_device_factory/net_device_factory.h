#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvanta/net_device/net_device.h"

namespace orvanta::drivers {
class SerialPort;
}

namespace orvanta::net_device {

// The node address at the end of a description: decimal, or hexadecimal when
// the text starts with "0x". Leading blanks and a sign are accepted and
// trailing text is ignored. Throws std::invalid_argument when the text does
// not start with a number and std::out_of_range when it does not fit an int.
int parse_device_address(const std::string& text);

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
    // decimal are appended. An address already in the description is then
    // read as part of the last parameter.
    std::unique_ptr<NetDevice> make_net_device(const std::string& description, uint8_t address);

    // 0 with `out` filled, or -1 when "://" is missing, the parameter text is
    // empty or the address does not parse.
    static int parse_interface_desc(const std::string& description, InterfaceDescription& out);

    const std::vector<SerialPortDeviceInfo>& serial_ports() const { return _serial_ports; }

private:
    std::unique_ptr<NetDevice> make_net_device_can(const InterfaceDescription& desc);
    std::unique_ptr<NetDevice> make_net_device_serial(const InterfaceDescription& desc);
    template <typename Device>
    std::unique_ptr<NetDevice> make_net_device_udp(const InterfaceDescription& desc);

    std::vector<SerialPortDeviceInfo> _serial_ports;
};

}  // namespace orvanta::net_device
