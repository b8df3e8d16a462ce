#pragma once

// The device updater: flashes a list of bus devices with their packages, one
// after another, on a worker thread, while the service's main loop relays
// each device's bootloader traffic between the bus and an in-process pipe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "orvanta/fwpush_core/firmware_map/firmware_map.h"
#include "orvanta/fwpush_core/firmware_tools/flasher.h"
#include "orvanta/msgs/bootloader.h"
#include "orvanta/net_device/net_device.h"

namespace orvanta::fwpush_core {

struct DeviceInfo {
    uint32_t hw_id = 0;
    uint8_t address = 0;
};

struct FlashResult {
    DeviceInfo device;
    bool failed = false;
    uint8_t result = 0;  // the flasher's code of the failing step
};

struct UpdateStatus {
    uint8_t address = 0;
    bool in_progress = false;
    std::shared_ptr<net_device::NetDevice> pipe;  // main-side end for the current device
    std::vector<FlashResult> flashed;
    std::vector<FlashResult> failed;
};

// A value with the mutex that guards every read and write of it.
template <typename T>
class SafeState {
public:
    T get() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _value;
    }
    template <typename F>
    void update(F change) {
        std::lock_guard<std::mutex> lock(_mutex);
        change(_value);
    }

private:
    mutable std::mutex _mutex;
    T _value{};
};

// A count of 0 or 1: a release while it is 1 does nothing.
class BinarySemaphore {
public:
    void release() {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_count < 1) {
            _count = 1;
            _wake.notify_one();
        }
    }
    bool try_acquire_for(std::chrono::microseconds timeout) {
        std::unique_lock<std::mutex> lock(_mutex);
        if (!_wake.wait_for(lock, timeout, [this] { return _count != 0; })) {
            return false;
        }
        _count = 0;
        return true;
    }

private:
    std::mutex _mutex;
    std::condition_variable _wake;
    int _count = 0;
};

// Whether the map holds a package for the device.
bool check_fw_exists(const DeviceInfo& device, const FirmwareMap& map);
// Whether the device should get its package: the package differs from what it
// runs, or it answered from its bootloader (no application runs).
bool check_need_update(const msgs::bootloader::device_info& info, const FirmwareMap& map);
// The devices with a package, in order; the others are appended to `missing`.
std::vector<DeviceInfo> filter_missing_firmware(const std::vector<DeviceInfo>& devices, const FirmwareMap& map,
                                                std::vector<DeviceInfo>& missing);

class FwPush {
public:
    // The tools for one device of a run.
    struct FlashCtx {
        std::shared_ptr<net_device::NetDevice> pipe;          // main side: the service relays through it
        std::unique_ptr<net_device::NetDevice> device_pipe;   // worker side: the flasher's device
        std::unique_ptr<firmware_tools::Flasher> flasher;
        DeviceInfo device;
    };

    // The flashers of every run get this clock and pause (tests give theirs).
    explicit FwPush(firmware_tools::Flasher::Clock clock = time_us, firmware_tools::Flasher::Sleep sleep = sleep_us);
    // Waits for the worker.
    ~FwPush();
    FwPush(const FwPush&) = delete;
    FwPush& operator=(const FwPush&) = delete;

    static bool check_duplicated_addresses(const std::vector<DeviceInfo>& devices);
    static std::map<uint8_t, FlashCtx> create_flash_context(const std::vector<DeviceInfo>& devices,
                                                            const firmware_tools::Flasher::Clock& clock = time_us,
                                                            const firmware_tools::Flasher::Sleep& sleep = sleep_us);

    // Starts a run: the status once the worker has begun (in progress, the
    // first device's address and pipe), the status of a run that had nothing
    // to flash, or nothing when the run could not be set up.
    std::optional<UpdateStatus> update_devices(std::vector<DeviceInfo> devices, FirmwareMap map);

    // The worker's body.
    static void flash_devices(SafeState<UpdateStatus>& status, FirmwareMap&& map,
                              std::map<uint8_t, FlashCtx>&& contexts, std::shared_ptr<BinarySemaphore> started);

    // A copy of the status, taken under its lock.
    UpdateStatus get_status() const { return _status.get(); }

private:
    SafeState<UpdateStatus> _status;
    std::future<void> _worker;
    firmware_tools::Flasher::Clock _clock;
    firmware_tools::Flasher::Sleep _sleep;
};

}  // namespace orvanta::fwpush_core
