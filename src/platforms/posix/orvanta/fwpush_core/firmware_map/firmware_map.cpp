/*
 * Turns a directory listing into packages keyed by hardware id. Each regular file with the exact
 * extension ".ofw" goes through load_package, which reads it, checks it and only then parses its
 * header, so a map entry has passed every check. A bad file costs only itself, and the first
 * package of a hardware id keeps its place. An exception that reaches the outer handler discards
 * even the packages already gathered.
 */
#include "orvanta/fwpush_core/firmware_map/firmware_map.h"

#include <exception>
#include <filesystem>

#include "orvanta/console/console.h"
#include "orvanta/fwpush_core/firmware_tools/flasher.h"

namespace orvanta::fwpush_core {

namespace {

constexpr const char* kName = "fwpush_core";

// The package at `path`, checked whole, or false after its error line.
bool load_package(const std::string& path, FirmwareInfo& out) {
    std::string why;
    switch (ofw::read_package_file(path, out.data, &why)) {
        case ofw::ReadResult::ok:
            break;
        case ofw::ReadResult::open_failed:
            debug_named(kName, "ERROR: open OFW file: %s: %s", path.c_str(), why.c_str());
            return false;
        default:
            debug_named(kName, "ERROR: read OFW file: %s: %s", path.c_str(), why.c_str());
            return false;
    }
    // The check must come before load_info below, whose result is ignored: an image that passes is
    // long enough to hold a header.
    if (const char* error = ofw::check_error_line(ofw::check_image(out.image(), ofw::INFO_SIZE, true))) {
        debug_named(kName, "%s", error);
        return false;
    }
    // A package no device can take would be tried on every run and get its
    // devices blacklisted: it is left out here, named.
    if (const std::string unflashable = firmware_tools::Flasher::unflashable(out.image()); !unflashable.empty()) {
        debug_named(kName, "ERROR: %s cannot be flashed: %s", path.c_str(), unflashable.c_str());
        return false;
    }
    ofw::load_info(out.image(), out.info);
    out.path = path;
    return true;
}

}  // namespace

FirmwareMap create_firmware_map(std::string_view directory) {
    FirmwareMap map;
    try {
        for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(directory)) {
            const std::string p = entry.path().string();
            if (!std::filesystem::is_regular_file(entry.path()) || entry.path().extension() != ".ofw") {
                debug_named(kName, "Ignoring entry: %s", p.c_str());
                continue;
            }
            // The whole path is searched, not just the file name, so a directory with "bootloader"
            // in its name yields no packages.
            if (p.find("bootloader") != std::string::npos) {
                debug_named(kName, "Ignoring bootloader file: %s", p.c_str());
                continue;
            }
            FirmwareInfo package;
            if (!load_package(p, package)) {
                debug_named(kName, "Failed to load OFW file %s", p.c_str());
                continue;
            }
            debug_named(kName, "OFW file loaded: %s", p.c_str());
            // Looked up before the insert so that the line can name the package that stays; the
            // newcomer has already been reported as loaded.
            const auto known = map.find(package.info.hw_id);
            if (known != map.end()) {
                debug_named(kName, "Duplicating HW id %u with %s", package.info.hw_id, known->second.path.c_str());
                continue;
            }
            map.emplace(package.info.hw_id, std::move(package));
        }
    } catch (const std::exception& e) {
        debug_named(kName, "Failed to load firmware files. Reason: %s", e.what());
        // A fresh map, not the partly filled one: callers get a complete scan or nothing.
        return FirmwareMap{};
    }
    return map;
}

}  // namespace orvanta::fwpush_core
