/*
 * Turns one command line into one job on one device: print a package's header, print the device's
 * firmware information, or flash it. start hands the parsed options to run, which goes step by
 * step and ends the process with status 1 at the first failure. The link is made first, then the
 * package is loaded and checked, and only then is the target address settled, since the package
 * may supply it. The flasher works on the device link and the loaded image, both of which the
 * object owns.
 */
#include "flashtool.h"

#include <cstdlib>

#include "orvanta/console/console.h"
#include "orvanta/containers/text.h"
#include "orvanta/fwpush_core/firmware_tools/ofw.h"

namespace orvanta {

namespace {

constexpr const char* kName = "flashtool";

}  // namespace

Flashtool::Flashtool()
    : Application("flashtool",
                  "Flashes a device from a firmware package (OFW2) over the bootloader protocol, reads a\n"
                  "device's firmware information (--dev-info) or prints a package's header (--file-info).\n",
                  true) {
    // --force is bound to _force, so the parser fills the member itself; the other options are
    // read from the parse result in run. The interface has a default, so reading it needs no check
    // that it was given.
    _options.add_options()("i,interface", "The device's link, TYPE://PARAMETERS/ADDR (ADDR: this tool's own address)",
                           cxxopts::value<std::string>()->default_value("udp://127.0.0.1:7106:127.0.0.1:7100/0x06"))(
        "d,dev-addr", "Target device address", cxxopts::value<std::string>())(
        "f,ofw", "Path to OFW firmware file", cxxopts::value<std::string>())(
        "dev-info", "Don't flash, only get remote firmware info")("file-info", "Don't flash, only get OFW file info")(
        "force",
        "Flash the package even when it is not newer than the device's firmware (never one of another hardware id)",
        cxxopts::value<bool>(_force));
}

// The slice set here points into _image and owns nothing: it holds until the next load_file or the
// end of the object. On failure it is left untouched.
int Flashtool::load_file(const std::string& path, ConstSlice<uint8_t>& image) {
    std::string why;
    // Only a failed open has its own wording. Other failures, such as a directory or a FIFO given
    // as the file, are reported as read errors with the reason from why.
    switch (ofw::read_package_file(path, _image, &why)) {
        case ofw::ReadResult::ok:
            image = ConstSlice<uint8_t>{_image.data(), _image.size()};
            return 0;
        case ofw::ReadResult::open_failed:
            debug_named(kName, "ERROR: open OFW file: %s: %s", path.c_str(), why.c_str());
            return -1;
        default:
            debug_named(kName, "ERROR: read OFW file: %s: %s", path.c_str(), why.c_str());
            return -1;
    }
}

void Flashtool::start(const cxxopts::ParseResult& result) {
    try {
        // Reading an option's value can still throw after the parse succeeded; caught here, that
        // becomes one line and status 1 like other wrong arguments.
        run(result);
    } catch (const cxxopts::exceptions::exception& e) {
        debug_named(kName, "ERROR: wrong arguments: %s", option_error_line(kName, e.what()).c_str());
        exit(1);
    }
}

void Flashtool::run(const cxxopts::ParseResult& result) {
    // Read here, whole: the option library would cut 300 to 44.
    if (result.count("dev-addr") != 0) {
        const std::string text = result["dev-addr"].as<std::string>();
        const Number<uint8_t> address = read_number<uint8_t>(text, 0, 255, NumberBase::DECIMAL_OR_HEXADECIMAL);
        if (!address) {
            debug_named(kName, "ERROR: wrong arguments: --dev-addr %s is not a device address, 0 to 255 (0x00 to 0xFF)",
                        text.c_str());
            exit(1);
        }
        _dev_addr = address.value;
    }
    // --file-info is no mode of its own: it works on the package of --ofw, so alone it is refused
    // below.
    const bool flash_file = result.count("ofw") == 1;
    const bool dev_info = result.count("dev-info") == 1;
    if (!flash_file && !dev_info) {
        debug_named(kName, "ERROR: wrong arguments, specify either --ofw or --dev-info");
        print_help();
        exit(1);
    }

    // The link is made before the package is read, so --file-info also needs an interface that can
    // be made. The factory prints its own line on failure, so none is added here.
    _device = _factory.make_net_device(result["interface"].as<std::string>());
    if (_device == nullptr) {
        exit(1);
    }
    // The flasher gets a plain pointer to the device. _device is declared before _flasher and so
    // is destroyed after it. The address 0 is a placeholder until set_address below.
    _flasher = std::make_unique<firmware_tools::Flasher>(_device.get(), 0);
    _flasher->init();

    ConstSlice<uint8_t> image;
    std::string path;
    // 0 stands for "not given": --dev-addr 0 and a missing --dev-addr both fall back to the
    // package's address.
    uint8_t destination = _dev_addr;
    if (flash_file) {
        path = result["ofw"].as<std::string>();
        if (load_file(path, image) != 0) {
            exit(1);
        }
        // Nothing is read outside the file: a table or item beyond its end
        // is refused like a damaged header or item.
        if (const char* error = ofw::check_error_line(ofw::check_image(image, ofw::INFO_SIZE, true))) {
            debug_named(kName, "%s", error);
            exit(1);
        }
        debug_named(kName, "OFW file loaded: %s", path.c_str());
        ofw::Info header{};
        ofw::load_info(image, header);
        if (result.count("file-info") != 0) {
            debug_named(kName, "Get info for OFW file: %s", path.c_str());
            firmware_tools::dump_ofw_info(kName, header);
            // Ends before the address is required, so a header can be printed without --dev-addr
            // even when the package names address 0.
            exit(0);
        }
        if (destination == 0) {
            destination = static_cast<uint8_t>(header.device_address);
        }
    }
    if (destination == 0) {
        debug_named(kName, "ERROR: missing or invalid device address (--dev-addr)");
        exit(1);
    }
    _flasher->set_address(destination);

    // --dev-info wins over flashing. Given with --ofw, the package is still loaded and checked and
    // can supply the address, but nothing of it is sent.
    if (dev_info) {
        debug_named(kName, "Get device info, address=0x%02X", unsigned{destination});
        msgs::bootloader::device_info info{};
        if (_flasher->get_remote_firmware_info(info) != firmware_tools::Flasher::SUCCESS) {
            // The timeout is kept in microseconds; the division turns 5000000 into the 5 s of the
            // line.
            debug_named(kName, "ERROR: no device info from address 0x%02X within %d s", unsigned{destination},
                        static_cast<int>(firmware_tools::Flasher::DEVICE_INFO_TIMEOUT_US / 1000000));
            exit(1);
        }
        firmware_tools::dump_device_info(kName, info);
        return;
    }

    debug_named(kName, "Flash \"%s\" to device, addr 0x%02X", path.c_str(), unsigned{destination});
    const uint8_t flashed = _flasher->check_and_flash_ofw(image, _force, false);
    if (flashed == firmware_tools::Flasher::PACKAGE_OLDER) {
        // A script must not read a refused downgrade as success.
        debug_named(kName, "ERROR: the package is older than the device's firmware and was not flashed "
                           "(--force flashes it)");
        exit(1);
    }
    // A device that already runs this firmware counts as success and goes on to start_app, so
    // flashing twice gives status 0 both times.
    if (flashed != firmware_tools::Flasher::SUCCESS && flashed != firmware_tools::Flasher::UP_TO_DATE) {
        exit(1);
    }
    if (_flasher->start_app() != firmware_tools::Flasher::SUCCESS) {
        exit(1);
    }
}

}  // namespace orvanta
