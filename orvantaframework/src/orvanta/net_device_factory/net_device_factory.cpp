#include "orvanta/net_device_factory/net_device_factory.h"

#include <cstdint>
#include <initializer_list>
#include <optional>

#include "orvanta/console/console.h"
#include "orvanta/containers/text.h"
#include "orvanta/net_device_can/net_device_can.h"
#include "orvanta/net_device_udp/inet_address.h"
#include "orvanta/net_device_udp/net_device_udp.h"
#include "orvanta/serial/net_device_serial.h"
#include "orvanta/serial/serial_port.h"

namespace orvanta::net_device {

namespace {

constexpr size_t kSerialPortsReserved = 24;
constexpr size_t kFrameBufferSize = 2048;
// A device's hosts are never looked up: a name would make opening a device
// wait on the resolver, and could name another machine tomorrow.
constexpr const char* kNumericHostOnly = "the host must be a numeric IPv4 address such as 127.0.0.1 (a name is not "
                                         "looked up)";

// A decimal port from 0 to 65535, read whole: "7100x" or 70000 (which cut to
// 16 bits would open 4464) are refused, never taken for another port.
std::optional<uint16_t> parse_port(const std::string& text, const char* what_line) {
    const Number<uint16_t> port = read_number<uint16_t>(text);
    if (!port) {
        debug(what_line, text.c_str(), "not a whole number from 0 to 65535");
        return std::nullopt;
    }
    return port.value;
}

bool param_count_is(const NetDeviceFactory::InterfaceDescription& desc, std::initializer_list<size_t> counts,
                    const char* expected) {
    for (size_t n : counts) {
        if (desc.params.size() == n) {
            return true;
        }
    }
    debug("ERROR: %s interface takes %s parameters, got %zu", desc.type.c_str(), expected, desc.params.size());
    return false;
}

}  // namespace

Number<uint8_t> parse_device_address(std::string_view text) {
    return read_number<uint8_t>(text, 0, 255, NumberBase::DECIMAL_OR_HEXADECIMAL);
}

NetDeviceFactory::NetDeviceFactory() { _serial_ports.reserve(kSerialPortsReserved); }

NetDeviceFactory::~NetDeviceFactory() = default;

int NetDeviceFactory::parse_interface_desc(const std::string& description, InterfaceDescription& out,
                                           std::string* why) {
    // Each refusal says what is missing, so that a description written by
    // hand can be mended from the line alone.
    const auto refuse = [why](const char* reason) {
        if (why != nullptr) {
            *why = reason;
        }
        return -1;
    };
    const size_t separator = description.find("://");
    if (separator == std::string::npos) {
        return refuse("no \"://\" after the type (TYPE://PARAMETERS/ADDR)");
    }
    const size_t params_begin = separator + 3;
    const size_t last_slash = description.rfind('/');
    // With the only slashes those of "://", or those of a serial path
    // ("serial:///dev/ttyUSB0:115200"), what follows the last one is the
    // parameters.
    if (last_slash < params_begin || description.find(':', last_slash) != std::string::npos) {
        return refuse("no \"/ADDR\" at the end, the program's own node address on the link (0 to 255)");
    }
    // Read as far as it goes, or cut to 8 bits, the address would be another
    // node's: "/6x" is no node 6, nor "/262".
    const std::string address_text = description.substr(last_slash + 1);
    const Number<uint8_t> address = parse_device_address(address_text);
    if (!address) {
        if (why != nullptr) {
            *why = "node address \"" + address_text + "\" is not a whole number from 0 to 255 (0x00 to 0xFF)";
        }
        return -1;
    }
    const std::string params = description.substr(params_begin, last_slash - params_begin);
    if (params.empty()) {
        return refuse("no parameters between \"://\" and \"/ADDR\"");
    }
    out.type = description.substr(0, separator);
    out.params = util::split(params, ':');
    out.address = address.value;
    return 0;
}

std::unique_ptr<NetDevice> NetDeviceFactory::make_net_device(const std::string& description, uint8_t address) {
    // An address written in the description gives way to the program's own,
    // as it always did: it stays out of the last parameter, which is read
    // whole.
    const size_t separator = description.find("://");
    const size_t last_slash = description.rfind('/');
    const bool after_type = separator != std::string::npos && last_slash != std::string::npos &&
                            last_slash >= separator + 3;
    const std::string_view tail =
        after_type ? std::string_view(description).substr(last_slash + 1) : std::string_view();
    if (after_type && parse_device_address(tail)) {
        return make_net_device(description.substr(0, last_slash) + "/" + std::to_string(address));
    }
    // Text after the last '/' that begins with a digit and holds no ':', or
    // none, was meant for an address ("/0x6x", "/262", "/"): told as one,
    // not as the port it would otherwise be glued to. Other text (a serial path's last
    // part, "ttyUSB0:115200") stays in the parameters.
    const bool meant_for_address =
        tail.empty() || (tail.front() >= '0' && tail.front() <= '9' && tail.find(':') == std::string_view::npos);
    if (after_type && meant_for_address) {
        debug("ERROR: invalid interface description: node address \"%s\" is not a whole number from 0 to 255 "
              "(0x00 to 0xFF)",
              std::string(tail).c_str());
        return nullptr;
    }
    return make_net_device(description + "/" + std::to_string(address));
}

std::unique_ptr<NetDevice> NetDeviceFactory::make_net_device(const std::string& description) {
    InterfaceDescription desc;
    std::string why;
    if (parse_interface_desc(description, desc, &why) != 0) {
        debug("ERROR: invalid interface description: %s", why.c_str());
        return nullptr;
    }
    if (desc.type == "can") {
        return make_net_device_can(desc);
    }
    if (desc.type == "serial") {
        return make_net_device_serial(desc);
    }
    if (desc.type == "udp") {
        return make_net_device_udp<NetDeviceUDP>(desc);
    }
    if (desc.type == "udpserial") {
        return make_net_device_udp<NetDeviceUDPSerial>(desc);
    }
    debug("ERROR: unsupported interface type \"%s\", supported types: serial, can, udp, udpserial", desc.type.c_str());
    return nullptr;
}

std::unique_ptr<NetDevice> NetDeviceFactory::make_net_device_can(const InterfaceDescription& desc) {
    if (!param_count_is(desc, {1}, "1")) {
        return nullptr;
    }
    auto device = std::make_unique<NetDeviceCanAlloc<16, kFrameBufferSize, 512>>(desc.params[0], desc.address);
    if (device->open() != 0) {
        debug("ERROR: failed to open CAN device: %s", desc.params[0].c_str());
        return nullptr;
    }
    return device;
}

std::unique_ptr<NetDevice> NetDeviceFactory::make_net_device_serial(const InterfaceDescription& desc) {
    if (!param_count_is(desc, {2, 3}, "2 or 3")) {
        return nullptr;
    }
    const std::string& path = desc.params[0];
    // Both read whole: "9600x" is no rate, and a rate beyond 32 bits must
    // not wrap around to one the port takes.
    int stop_bits = 1;
    if (desc.params.size() == 3) {
        const Number<int> number = read_number<int>(desc.params[2], 1, 2);
        if (!number) {
            debug("ERROR: parse serial stop bits %s: not a whole number from 1 to 2", desc.params[2].c_str());
            return nullptr;
        }
        stop_bits = number.value;
    }
    const Number<uint32_t> rate = read_number<uint32_t>(desc.params[1]);
    if (!rate) {
        debug("ERROR: parse serial baudrate %s: not a whole number from 0 to %u", desc.params[1].c_str(),
              unsigned{UINT32_MAX});
        return nullptr;
    }
    const long baudrate = rate.value;

    // A device on a port that did not open or configure would look fine and
    // never carry a byte, so the caller gets no device instead.
    auto port = std::make_shared<drivers::SerialPort>();
    if (port->open(path.c_str()) != 0) {
        debug("ERROR: open serial port: %s", path.c_str());
        return nullptr;
    }
    if (port->configure(static_cast<uint32_t>(baudrate), drivers::SerialPort::Parity::None,
                        static_cast<drivers::SerialPort::StopBits>(stop_bits)) != 0) {
        debug("ERROR: set serial port baudrate to %i and stop bits to %i", static_cast<int>(baudrate), stop_bits);
        return nullptr;
    }
    _serial_ports.push_back(SerialPortDeviceInfo{port, stop_bits, baudrate, path});
    return std::make_unique<NetDeviceSerialAlloc<kFrameBufferSize, kFrameBufferSize>>(*port, desc.address);
}

template <typename Device>
std::unique_ptr<NetDevice> NetDeviceFactory::make_net_device_udp(const InterfaceDescription& desc) {
    if (!param_count_is(desc, {2, 4}, "2 or 4")) {
        return nullptr;
    }
    auto device = std::make_unique<Device>(kFrameBufferSize, desc.address);

    const std::string& host = desc.params[0];
    const std::optional<uint16_t> port = parse_port(desc.params[1], "ERROR: parse listen port %s: %s");
    if (!port) {
        return nullptr;
    }
    const std::optional<InetAddress> listen = InetAddress::from(host, *port);
    if (!listen) {
        debug("ERROR: failed to create inet address from host/port. %s : %u: %s", host.c_str(), unsigned{*port},
              kNumericHostOnly);
        return nullptr;
    }
    device->set_exclusive(_exclusive_udp_ports);
    if (!device->create_socket(*listen)) {
        debug("ERROR: create socket on address %s:%u", host.c_str(), unsigned{*port});
        return nullptr;
    }

    if (desc.params.size() == 4) {
        const std::string& dest_host = desc.params[2];
        const std::optional<uint16_t> dest_port = parse_port(desc.params[3], "ERROR: parse destination port %s: %s");
        if (!dest_port) {
            return nullptr;
        }
        const std::optional<InetAddress> destination = InetAddress::from(dest_host, *dest_port);
        if (!destination) {
            debug("ERROR: failed to create destination address from %s : %u: %s", dest_host.c_str(),
                  unsigned{*dest_port}, kNumericHostOnly);
            return nullptr;
        }
        device->set_destination_address(*destination);
    }
    return device;
}

}  // namespace orvanta::net_device
