// Reads the input as a firmware package, as it is and with the CRCs it
// claims, the way the update service loads its firmware directory and the
// way the flasher looks at an image: the checks, the header, every item and
// the version decision against a device. Nothing may be read outside the
// image, and an image the checks pass must have every item inside it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "orvanta/fuzz/scratch_files.h"
#include "orvanta/fwpush_core/firmware_map/firmware_map.h"
#include "orvanta/fwpush_core/firmware_tools/flasher.h"
#include "orvanta/fwpush_core/firmware_tools/ofw.h"
#include "orvanta/fwpush_core/firmware_tools/test/fuzz/package_repair.h"

namespace {

using namespace orvanta;
using orvanta::firmware_tools::Flasher;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "firmware package: %s\n", what);
    abort();
}

void look_at(const std::vector<uint8_t>& bytes) {
    // An exact copy, so that a read past the image is seen.
    std::vector<uint8_t> exact(bytes);
    exact.shrink_to_fit();
    const ConstSlice<uint8_t> image{exact.data(), exact.size()};
    for (const bool check_items : {false, true}) {
        uint32_t bad_item = 0;
        const ofw::ImageCheck check = ofw::check_image(image, Flasher::MIN_IMAGE_SIZE, check_items, &bad_item);
        (void)ofw::check_error_line(check);
        if (check != ofw::ImageCheck::ok) {
            continue;
        }
        ofw::Info info{};
        if (!ofw::load_info(image, info)) {
            fail("a checked image has no header");
        }
        firmware_tools::dump_ofw_info("fuzz", info);
        const ConstSlice<uint8_t> header = ofw::header_bytes(image, info);
        if (header.data != image.data || header.len > image.len) {
            fail("the header bytes lie outside the image");
        }
        for (uint32_t i = 0; i < info.item_count; ++i) {
            ofw::Item item{};
            if (!ofw::load_item(image, i, item)) {
                fail("an item of a checked image is missing");
            }
            const ConstSlice<uint8_t> data = ofw::item_data(image, item);
            if (data.len != item.size || data.data < image.data ||
                static_cast<size_t>(data.data - image.data) > image.len - data.len) {
                fail("an item's data lies outside a checked image");
            }
        }
        msgs::bootloader::device_info device{};
        memcpy(device.version, "v1.2.3-4-gabcdef0", 17);
        device.hw_id = info.hw_id;
        for (const bool downgrade : {false, true}) {
            (void)Flasher::check_need_update(device, &info, downgrade);
        }
        bool match = false;
        (void)Flasher::check_version_match(device, &info, match);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> as_given(data, data + size);
    look_at(as_given);
    std::vector<uint8_t> repaired(as_given);
    firmware_tools::fuzz::repair_package(repaired);
    look_at(repaired);

    // The update service's loading of its firmware directory.
    const std::string directory = fuzz::scratch_directory() + "/firmware";
    std::filesystem::create_directories(directory);
    fuzz::write_scratch_file("firmware/given.ofw", as_given);
    fuzz::write_scratch_file("firmware/repaired.ofw", repaired);
    const fwpush_core::FirmwareMap map = fwpush_core::create_firmware_map(directory);
    for (const auto& [hw_id, firmware] : map) {
        if (firmware.info.hw_id != hw_id ||
            ofw::check_image(firmware.image(), ofw::INFO_SIZE, true) != ofw::ImageCheck::ok) {
            fail("the firmware map holds a package that does not check");
        }
        if (!Flasher::unflashable(firmware.image()).empty()) {
            fail("the firmware map holds a package no device can take");
        }
    }
    return 0;
}
