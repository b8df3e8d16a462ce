/*
 * Turns command-line descriptions into network devices and connects them to the bridge and the
 * runner task. The constructor must register the options before parsing; the parse result then
 * drives device creation, which fills a shared list with the gate at the front. That list is
 * afterwards handed to the bridging function, which passes on to the runner just the devices the
 * bridge accepted.
 */
#include "orvanta/vorlan/ornet_devices/ornet_devices.h"

#include <cstdlib>
#include <string>

#include "orvanta/console/console.h"
#include "orvanta/net_device_udp/net_device_udp.h"

namespace orvanta {

ORNetDevices::ORNetDevices(cxxopts::Options& options) {
    options.add_options()("g,ornet-gate-interface", "Ornet gate interface in form type://[param]:[param]...",
                          cxxopts::value<std::string>()->default_value(DEFAULT_GATE))(
        "m,ornet-interface", "One or more additional ornet interfaces in the form type://[param]:[param]...",
        cxxopts::value<std::vector<std::string>>());
}

bool ORNetDevices::make_devices(const cxxopts::ParseResult& result) {
    // The default value makes this lookup work when the option is absent; the additional
    // interfaces have no default, hence the count check before they are read.
    const std::string gate = result["ornet-gate-interface"].as<std::string>();
    std::shared_ptr<net_device::NetDevice> device = factory.make_net_device(gate, ADDRESS_VEHICLE);
    if (!device) {
        debug("ERROR: create ornet gate interface");
        return false;
    }
    // Appends without clearing, so a second call would add a second gate and its extras behind the
    // first set.
    devices.push_back(std::move(device));
    if (result.count("ornet-interface") != 0) {
        for (const std::string& description : result["ornet-interface"].as<std::vector<std::string>>()) {
            std::shared_ptr<net_device::NetDevice> extra = factory.make_net_device(description, ADDRESS_VEHICLE);
            if (!extra) {
                debug("ERROR: create ornet device %s", description.c_str());
                continue;
            }
            devices.push_back(std::move(extra));
        }
    }
    return true;
}

void ORNetDevices::start(const cxxopts::ParseResult& result) {
    if (!make_devices(result)) {
        exit(1);
    }
}

size_t bridge_ornet_devices(const std::vector<std::shared_ptr<net_device::NetDevice>>& devices, ORNetBridge& bridge,
                            RunnerTask& runner) {
    size_t taken = 0;
    for (const std::shared_ptr<net_device::NetDevice>& device : devices) {
        const bool udp = dynamic_cast<net_device::NetDeviceUDP*>(device.get()) != nullptr;
        // The entry holds a raw pointer without ownership, so the caller's list must keep the
        // device alive while the bridge uses it. With three devices and one refused, the result is
        // 2.
        if (!bridge.add_device(ornet::DeviceEntry{device.get(), static_cast<uint8_t>(udp ? 1 : 2)})) {
            continue;
        }
        ++taken;
        runner.add_device(*device);
    }
    return taken;
}

}  // namespace orvanta
