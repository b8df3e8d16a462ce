#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <cxxopts.hpp>

#include "orvanta/application/application.h"
#include "orvanta/containers/slice.h"
#include "orvanta/fwpush_core/firmware_tools/flasher.h"
#include "orvanta/net_device/net_device.h"
#include "orvanta/net_device_factory/net_device_factory.h"

namespace orvanta {

// flashtool: flashes one device from a firmware package, reads a device's
// firmware info or prints a package header, then ends. Every failure ends the
// process with status 1 from inside start.
class Flashtool : public Application {
public:
    Flashtool();

    void start(const cxxopts::ParseResult& result) override;

    // Reads the whole file into the object's own buffer: 0, or -1 after a line.
    int load_file(const std::string& path, ConstSlice<uint8_t>& image);

private:
    void run(const cxxopts::ParseResult& result);

    net_device::NetDeviceFactory _factory;
    std::unique_ptr<net_device::NetDevice> _device;
    std::unique_ptr<firmware_tools::Flasher> _flasher;
    std::vector<uint8_t> _image;
    uint8_t _dev_addr = 0;
    bool _force = false;
};

}  // namespace orvanta
