/*
 * Flashes a set of devices one after another on a background task and publishes the progress in a
 * shared status. update_devices() checks the request on the caller's thread, gives each device
 * that has a package its own pipe pair and flasher, hands all of it to the task and waits for the
 * task's first sign of life. The task makes two passes, first flashing and then starting
 * applications, and files the results at the end. Caller and task share _status, so the object
 * must not go before the task has ended.
 */
#include "orvanta/fwpush_core/updater/fwpush.h"

#include <new>
#include <set>
#include <system_error>

#include "orvanta/console/console.h"
#include "orvanta/net_device_pipe/net_device_pipe.h"

namespace orvanta::fwpush_core {

namespace {

constexpr const char* kName = "FwPush";
constexpr int kPipeSize = 8192;
// Bounds the wait for the task to begin, not the flashing itself.
constexpr std::chrono::seconds kStartTimeout{3};

// The line is a parameter because __LINE__ must expand at the call; used in here it would name
// this function each time.
void internal_error(int line) { debug_named(kName, "Internal error at %s:%d", __FILE__, line); }

}  // namespace

bool check_fw_exists(const DeviceInfo& device, const FirmwareMap& map) { return map.count(device.hw_id) != 0; }

// Without a package for the hw_id the answer is false, whatever the sender. With one, the
// flasher's 0 counts as a difference, and a sender of 0 asks for the update even when nothing
// differs.
bool check_need_update(const msgs::bootloader::device_info& info, const FirmwareMap& map) {
    const auto entry = map.find(info.hw_id);
    if (entry == map.end()) {
        return false;
    }
    const bool differs = firmware_tools::Flasher::check_need_update(info, &entry->second.info, true) == 0;
    return differs || info.sender == 0;
}

// Splits the list by whether the map has the device's hw_id, keeping the order in both parts.
// `missing` is appended to and not cleared first.
std::vector<DeviceInfo> filter_missing_firmware(const std::vector<DeviceInfo>& devices, const FirmwareMap& map,
                                                std::vector<DeviceInfo>& missing) {
    std::vector<DeviceInfo> with_package;
    for (const DeviceInfo& device : devices) {
        (check_fw_exists(device, map) ? with_package : missing).push_back(device);
    }
    return with_package;
}

FwPush::FwPush(firmware_tools::Flasher::Clock clock, firmware_tools::Flasher::Sleep sleep)
    : _clock(std::move(clock)), _sleep(std::move(sleep)) {}

// The task works on _status by reference, so it has to end before the members go. Before a first
// run the future is not valid and there is nothing to wait for.
FwPush::~FwPush() {
    if (_worker.valid()) {
        _worker.wait();
    }
}

// Contexts and results are kept in maps keyed by address, so two devices with one address would
// fall into a single entry. insert() reports false in `second` for an address already seen.
bool FwPush::check_duplicated_addresses(const std::vector<DeviceInfo>& devices) {
    std::set<uint8_t> seen;
    for (const DeviceInfo& device : devices) {
        if (!seen.insert(device.address).second) {
            return true;
        }
    }
    return false;
}

std::map<uint8_t, FwPush::FlashCtx> FwPush::create_flash_context(const std::vector<DeviceInfo>& devices,
                                                                 const firmware_tools::Flasher::Clock& clock,
                                                                 const firmware_tools::Flasher::Sleep& sleep) {
    std::map<uint8_t, FlashCtx> contexts;
    for (const DeviceInfo& device : devices) {
        net_device::NetDevicePipePair pipes = net_device::create_pipe_devices(kPipeSize);
        if (pipes.first == nullptr || pipes.second == nullptr) {
            debug_named(kName, "ERROR: failed to create pipe devices");
            // A device without pipes is left out, which makes the result shorter than the list;
            // update_devices() compares the sizes to notice it.
            continue;
        }
        // Both ends take frames of any destination: the relay and the
        // flasher pick what is theirs by source.
        pipes.first->set_address(net_device::MESSAGE_ADDR_BROADCAST);
        pipes.second->set_address(net_device::MESSAGE_ADDR_BROADCAST);
        FlashCtx context;
        context.pipe = std::move(pipes.first);
        context.device_pipe = std::move(pipes.second);
        // The flasher gets a plain pointer to the device end of the pair. The context holds that
        // end as well, so the two travel together when the context is moved into the map and on to
        // the task.
        context.flasher =
            std::make_unique<firmware_tools::Flasher>(context.device_pipe.get(), device.address, clock, sleep);
        context.flasher->init();
        context.device = device;
        contexts.insert_or_assign(device.address, std::move(context));
    }
    return contexts;
}

std::optional<UpdateStatus> FwPush::update_devices(std::vector<DeviceInfo> devices, FirmwareMap map) {
    bool busy = false;
    _status.update([&](UpdateStatus& s) { busy = s.in_progress; });
    if (busy) {
        debug_named(kName, "ERROR: update in progress");
        return std::nullopt;
    }
    if (devices.empty()) {
        debug_named(kName, "ERROR: device list for update is empty");
        return std::nullopt;
    }
    // Has to come before the contexts are made: the size check below reads a shorter map as a
    // failed pipe, which holds just when no address repeats.
    if (check_duplicated_addresses(devices)) {
        debug_named(kName, "ERROR: duplicated addresses found in devices list");
        return std::nullopt;
    }
    std::vector<DeviceInfo> missing;
    const std::vector<DeviceInfo> with_package = filter_missing_firmware(devices, map, missing);
    std::map<uint8_t, FlashCtx> contexts = create_flash_context(with_package, _clock, _sleep);
    // All or nothing: if one of three devices has no pipes, two contexts come back and none of the
    // three is flashed.
    if (contexts.size() < with_package.size()) {
        internal_error(__LINE__);
        return std::nullopt;
    }

    // Clears the last run's results, then files the devices without a package as failed at once,
    // with result 0 since no flasher has run for them.
    _status.update([&](UpdateStatus& s) {
        s = UpdateStatus{};
        for (const DeviceInfo& device : missing) {
            debug_named(kName, "WARNING: missing firmware for hw_id=0x%08x and address 0x%02x", device.hw_id,
                        unsigned{device.address});
            s.failed.push_back(FlashResult{device, true, 0});
        }
    });
    if (with_package.empty()) {
        debug_named(kName, "No devices to flash");
        return _status.get();
    }

    debug_named(kName, "Trying to flash %u devices", static_cast<unsigned>(with_package.size()));
    // Shared, since either side may let go first: after a timeout this function returns while the
    // task still has the semaphore to release.
    auto started = std::make_shared<BinarySemaphore>();
    // The task owns the map and the contexts; the status outlives it, since
    // this object waits for the task before it goes.
    try {
        // launch::async asks for a thread of its own; a deferred task would not run until someone
        // waited on the future. The lambda is mutable so that it can move its captures on.
        // Assigning over the future of an earlier std::async run waits for that run to end.
        _worker = std::async(std::launch::async,
                             [this, map = std::move(map), contexts = std::move(contexts), started]() mutable {
                                 flash_devices(_status, std::move(map), std::move(contexts), started);
                             });
    } catch (const std::system_error& error) {
        // A process or address-space limit: no run, and the service goes on.
        debug_named(kName, "ERROR: flashing not started: %s", error.code().message().c_str());
        return std::nullopt;
    } catch (const std::bad_alloc& error) {
        // No memory for the task's state (an address-space limit): the same.
        debug_named(kName, "ERROR: flashing not started: no memory (%s)", error.what());
        return std::nullopt;
    }
    if (!started->try_acquire_for(kStartTimeout)) {
        internal_error(__LINE__);
        return std::nullopt;
    }
    // The task signals after it has named its first device, so this copy already reflects the new
    // run.
    return _status.get();
}

void FwPush::flash_devices(SafeState<UpdateStatus>& status, FirmwareMap&& map, std::map<uint8_t, FlashCtx>&& contexts,
                           std::shared_ptr<BinarySemaphore> started) {
    // Each device starts as not failed with result 0, so the passes below write an entry just when
    // something goes wrong.
    std::map<uint8_t, FlashResult> results;
    for (const auto& [address, context] : contexts) {
        results[address] = FlashResult{context.device, false, 0};
    }
    // Sets the flag, the address and the pipe in one update, so a reader does not see one device's
    // address with another's pipe. The status shares the pipe with the context.
    auto name_device = [&status](const FlashCtx& context) {
        status.update([&](UpdateStatus& s) {
            s.in_progress = true;
            s.address = context.device.address;
            s.pipe = context.pipe;
        });
    };

    for (auto& [address, context] : contexts) {
        // Before the release, so that the waiting caller finds the run marked as in progress.
        name_device(context);
        started->release();
        // at() finds an entry here because contexts are made just for devices whose hw_id is in
        // the map.
        const FirmwareInfo& package = map.at(context.device.hw_id);
        debug("\n%s: Flashing device 0x%08x with addr 0x%02x", kName, context.device.hw_id, unsigned{address});
        const uint8_t r = context.flasher->check_and_flash_ofw(package.image(), false, true);
        // UP_TO_DATE is no failure: such a device goes on to the second pass and is started like
        // one just flashed.
        if (r != firmware_tools::Flasher::SUCCESS && r != firmware_tools::Flasher::UP_TO_DATE) {
            results[address].failed = true;
            results[address].result = r;
            debug_named(kName, "Flashing device 0x%08x with addr 0x%02x failed with Flasher::Result=%u",
                        context.device.hw_id, unsigned{address}, unsigned{r});
        }
    }

    // A separate pass, so no application is started until flashing has been tried on each device.
    for (auto& [address, context] : contexts) {
        // A device that failed to flash is not started and keeps the result code of that failure.
        if (results[address].failed) {
            continue;
        }
        name_device(context);
        debug("\n%s: Starting device 0x%08x with addr 0x%02x", kName, context.device.hw_id, unsigned{address});
        const uint8_t r = context.flasher->start_app();
        if (r != firmware_tools::Flasher::SUCCESS && r != firmware_tools::Flasher::UP_TO_DATE) {
            results[address].failed = true;
            results[address].result = r;
            debug_named(kName,
                        "Failed to start application for device with hw_id=0x%08x and address 0x%02x. "
                        "Flasher::Result=%u",
                        context.device.hw_id, unsigned{address}, unsigned{r});
        }
    }

    // The lists are filled and the flag cleared in one update, so a reader that sees the run over
    // also sees its results. `failed` may already hold the devices without a package: with one of
    // those, one failed flash and one success, it ends with two entries and `flashed` with one.
    status.update([&](UpdateStatus& s) {
        for (const auto& [address, result] : results) {
            (result.failed ? s.failed : s.flashed).push_back(result);
        }
        s.in_progress = false;
        // Drops the status's share of the last device's pipe, which would otherwise stay alive
        // after the run.
        s.pipe.reset();
    });
}

}  // namespace orvanta::fwpush_core
