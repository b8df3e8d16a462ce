#pragma once

// The update service's packages: every valid package file of the firmware
// directory, loaded whole and filed under its header's hardware id.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/fwpush_core/firmware_tools/ofw.h"

namespace orvanta::fwpush_core {

struct FirmwareInfo {
    std::string path;           // as the directory listing gave it
    ofw::Info info;             // the header, read from data
    std::vector<uint8_t> data;  // the whole file

    ConstSlice<uint8_t> image() const { return {data.data(), data.size()}; }
};

// Packages by hardware id. A copy owns copies of the images.
using FirmwareMap = std::map<uint32_t, FirmwareInfo>;

// Loads the directory's packages (not its subdirectories). Problems with one
// file leave it out with two lines; a directory that cannot be listed gives an
// empty map.
FirmwareMap create_firmware_map(std::string_view directory);

}  // namespace orvanta::fwpush_core
