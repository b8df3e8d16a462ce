// The device updater on real kernel pipes. A test thread plays the service's
// main loop: it follows the run's status, serves the current main-side pipe
// and relays frames between it and simulated bootloader devices on a bus of
// their own (a pipe pair, which keeps frame sources).

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_stdout.h"
#include "support/no_new_threads.h"
#include "orvanta/event_system/event_processor.h"
#include "support/temp_dir.h"
#include "orvanta/fwpush_core/firmware_map/firmware_map.h"
#include "orvanta/fwpush_core/firmware_tools/test/firmware_test_support.h"
#include "orvanta/fwpush_core/firmware_tools/test/sim_bootloader.h"
#include "orvanta/fwpush_core/updater/fwpush.h"
#include "orvanta/net_device_pipe/net_device_pipe.h"

namespace orvanta::fwpush_core {
namespace {

using firmware_tools::test::ItemSpec;
using firmware_tools::test::lines_in_order;
using firmware_tools::test::PackageSpec;
using firmware_tools::test::seeded_bytes;
using firmware_tools::test::SIM_RESET;
using firmware_tools::test::SIM_START_APP;
using firmware_tools::test::SIM_INIT;
using firmware_tools::test::SimBootloaderDevice;
using firmware_tools::test::SimBus;
using firmware_tools::test::SimCommand;
using firmware_tools::test::SimConfig;
using orvanta::test::capture_stdout;

// The one hardware id that the fixture's package is built for. Devices listed with another id,
// such as 0xBEEF or 0xB2, are the missing-firmware cases.
constexpr uint32_t kHw = 0xA1;
// Must stay apart from the simulated devices' addresses (3, 4, 5, 7 and 9 here), since frames
// relayed to the bus carry it as their source.
constexpr uint8_t kServiceAddress = 6;

// The flashers' half-second pauses let real devices switch modes; the
// simulated ones switch at once.
void short_pause(long) { sleep_us(20000); }

// A healthy device on v1.0.0. The tests expect v1.1.0 after flashing, so this version differs from
// the package and calls for an update. Tests change the returned copy to add faults or a newer
// version.
SimConfig sim_device(uint8_t address) {
    SimConfig c;
    c.address = address;
    c.hw_id = kHw;
    c.serial = "SN-" + std::to_string(address);
    c.version = "v1.0.0";
    c.info_period_us = 50000;
    return c;
}

// The service's main loop, on its own thread.
class MainLoop : public net_device::NetDeviceMessageHandlerI {
public:
    using StatusSource = std::function<UpdateStatus()>;

    // Wires both bus ends and creates the simulated devices before the thread starts, because
    // run() uses all of them without a lock. `source` is called on the loop's thread, so whatever
    // it captures must outlive stop().
    MainLoop(const std::vector<SimConfig>& configs, StatusSource source)
        : _bus(net_device::create_pipe_devices(8192)), _source(std::move(source)) {
        _bus.first->set_address(kServiceAddress);
        // One pipe end stands in for all simulated devices, so it gets the broadcast address and
        // not that of a single device.
        _bus.second->set_address(net_device::MESSAGE_ADDR_BROADCAST);
        _bus.first->set_handler(this);
        _bus.second->set_handler(&_sims);
        for (const SimConfig& c : configs) {
            devices.push_back(std::make_unique<SimBootloaderDevice>(*_bus.second, c, time_us));
            _sims.add(devices.back().get());
        }
        _thread = std::thread([this] { run(); });
    }
    // A std::thread that is still joinable when destroyed terminates the process, so the join has
    // to happen here if no test did it.
    ~MainLoop() override { stop(); }

    // May be called twice: tests stop the loop before reading its records, and the destructor
    // calls it again, when joinable() is already false. The join also makes everything the loop
    // wrote visible to the caller.
    void stop() {
        _stop = true;
        if (_thread.joinable()) {
            _thread.join();
        }
    }

    // After stop(): the device at `address`.
    const SimBootloaderDevice& device(uint8_t address) const {
        for (const auto& d : devices) {
            if (d->config().address == address) {
                return *d;
            }
        }
        throw std::out_of_range("no such device");
    }

    std::vector<std::unique_ptr<SimBootloaderDevice>> devices;
    // The addresses the status named while in progress, each change once.
    std::vector<uint8_t> addresses;

private:
    // Each pass takes one snapshot of the status and works on it to the end. on_frame() runs
    // inside events.process() on this same thread and therefore sees the same address and pipe,
    // and the snapshot's shared_ptr keeps that pipe alive even if the worker moves on meanwhile.
    void run() {
        // Room for the two bus ends and the pipe of the current device.
        event_system::EventProcessorAlloc<3> events;
        while (!_stop) {
            _status = _source();
            // The list is rebuilt on each pass because the pipe changes with the device and is
            // absent outside a run.
            events.count = 0;
            events.add_entry(_bus.first.get());
            events.add_entry(_bus.second.get());
            if (_status.in_progress && _status.pipe != nullptr) {
                // Compares with the last entry only, so an address that comes back later is
                // recorded again: flashing and then starting 3, 7, 9 gives six entries.
                if (addresses.empty() || addresses.back() != _status.address) {
                    addresses.push_back(_status.address);
                }
                // Each device of a run has its own pipe, so the handler is set again before the
                // pipe is served.
                _status.pipe->set_handler(this);
                events.add_entry(_status.pipe.get());
            }
            // The bounded wait lets the loop notice a new status or _stop even when no frame
            // arrives.
            events.process(10000);
            _sims.poll();
        }
    }

    // Serves as handler for both the service's bus end and the current pipe; which of them
    // delivered the frame decides the direction. Frames that arrive outside a run are dropped.
    void on_frame(net_device::NetDevice& device, const net_device::Frame& frame) override {
        if (!_status.in_progress || _status.pipe == nullptr) {
            return;
        }
        if (&device == _status.pipe.get()) {
            // Frames from the flasher go out under the service's address to the device being
            // updated, whatever addresses they had on the pipe.
            _bus.first->send_raw(net_device::Frame{frame.protocol, kServiceAddress, _status.address, frame.data});
        } else if (frame.src == _status.address) {
            _status.pipe->send_raw(frame);
        }
    }

    net_device::NetDevicePipePair _bus;
    SimBus _sims;
    StatusSource _source;
    // The snapshot of the current pass, touched by the loop's thread alone.
    UpdateStatus _status;
    // Set by the test's thread and read by the loop's, hence atomic.
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// Gives each test a temporary directory with one package for kHw and the map made from it, plus
// run() to take simulated devices through a whole update.
class FwPushUpdaterTest : public orvanta::test::TempDir {
protected:
    void SetUp() override {
        // The base must run first, as the package is written into its directory.
        orvanta::test::TempDir::SetUp();
        PackageSpec spec;
        spec.hw_id = kHw;
        spec.items = {ItemSpec{0x08000000, 300, 1, 0, 0}};
        package = spec;
        firmware_tools::test::write_package(at("app.ofw"), spec);
        // Captured so that output from building the map stays out of the test's own.
        capture_stdout([&] { map = create_firmware_map(dir); });
        ASSERT_EQ(map.size(), 1u);
    }

    // Runs the devices through one update with the main loop relaying;
    // returns the final status and the printed lines.
    UpdateStatus run(const std::vector<SimConfig>& configs, const std::vector<DeviceInfo>& devices, std::string& out,
                     std::unique_ptr<MainLoop>& loop) {
        FwPush updater(time_us, short_pause);
        // The loop exists before the update starts, so the bus is already served when the worker
        // sends its first frame.
        loop = std::make_unique<MainLoop>(configs, [&updater] { return updater.get_status(); });
        UpdateStatus final_status;
        out = capture_stdout([&] {
            const std::optional<UpdateStatus> started = updater.update_devices(devices, map);
            ASSERT_TRUE(started.has_value());
            // Kept for tests that check what update_devices() returned at the start, as opposed to
            // the final status.
            first = *started;
            // Polls at most 3000 times with 10 ms pauses, about 30 seconds. If the run is still
            // going then, the returned status says in_progress.
            for (int i = 0; i < 3000 && updater.get_status().in_progress; ++i) {
                sleep_us(10000);
            }
            final_status = updater.get_status();
            // The loop belongs to the caller and outlives this method, but its source refers to
            // the local updater, so it must be stopped before returning.
            loop->stop();
        });
        return final_status;
    }

    static std::vector<uint8_t> addresses_of(const std::vector<FlashResult>& results) {
        std::vector<uint8_t> out;
        for (const FlashResult& r : results) {
            out.push_back(r.device.address);
        }
        return out;
    }

    // Devices in the order of their first command of kind `id`.
    static std::vector<uint8_t> order_of(const MainLoop& loop, uint8_t id) {
        // The time comes first in the pair, so sorting orders devices by when they got the
        // command. Devices that never got it are left out of the result.
        std::vector<std::pair<int64_t, uint8_t>> firsts;
        for (const auto& d : loop.devices) {
            for (const SimCommand& c : d->commands()) {
                if (c.id == id) {
                    firsts.emplace_back(c.time, d->config().address);
                    break;
                }
            }
        }
        std::sort(firsts.begin(), firsts.end());
        std::vector<uint8_t> out;
        for (const auto& f : firsts) {
            out.push_back(f.second);
        }
        return out;
    }

    static bool got(const SimBootloaderDevice& d, uint8_t id) {
        return std::any_of(d.commands().begin(), d.commands().end(), [id](const SimCommand& c) { return c.id == id; });
    }

    // Kept so that tests can work out the bytes expected in flash.
    PackageSpec package;
    FirmwareMap map;
    UpdateStatus first;
};

// The devices are given as 9, 3, 7 but handled as 3, 7, 9, because the contexts sit in a std::map
// keyed by address.
TEST_F(FwPushUpdaterTest, FlashesThenStartsInAddressOrder) {
    std::unique_ptr<MainLoop> loop;
    std::string out;
    const UpdateStatus status = run({sim_device(9), sim_device(3), sim_device(7)},
                                    {{kHw, 9}, {kHw, 3}, {kHw, 7}}, out, loop);

    EXPECT_TRUE(first.in_progress);
    EXPECT_EQ(first.address, 3);
    EXPECT_NE(first.pipe, nullptr);
    EXPECT_FALSE(status.in_progress);
    EXPECT_EQ(status.pipe, nullptr);
    EXPECT_EQ(addresses_of(status.flashed), (std::vector<uint8_t>{3, 7, 9}));
    EXPECT_TRUE(status.failed.empty());
    // Two passes over the devices: all are flashed first, and only then is each one started.
    EXPECT_EQ(loop->addresses, (std::vector<uint8_t>{3, 7, 9, 3, 7, 9}));
    EXPECT_EQ(order_of(*loop, SIM_RESET), (std::vector<uint8_t>{3, 7, 9}));
    EXPECT_EQ(order_of(*loop, SIM_START_APP), (std::vector<uint8_t>{3, 7, 9}));
    EXPECT_TRUE(lines_in_order(out, {"FwPush: Trying to flash 3 devices", "", "FwPush: Flashing device 0x000000a1 with addr 0x03",
                                     "", "FwPush: Flashing device 0x000000a1 with addr 0x07", "",
                                     "FwPush: Flashing device 0x000000a1 with addr 0x09", "",
                                     "FwPush: Starting device 0x000000a1 with addr 0x03"}));
    for (const auto& d : loop->devices) {
        SCOPED_TRACE(unsigned{d->config().address});
        EXPECT_EQ(d->read_flash(0x08000000, 300), seeded_bytes(package.items[0]));
        EXPECT_FALSE(d->in_bootloader());
        EXPECT_EQ(d->installed_version(), "v1.1.0");
    }
}

// The service brings every device to its package, an older one included,
// and says so once for the device it takes back.
TEST_F(FwPushUpdaterTest, DowngradesWithALine) {
    SimConfig newer = sim_device(4);
    newer.version = "v1.2.0";
    std::unique_ptr<MainLoop> loop;
    std::string out;
    const UpdateStatus status = run({sim_device(3), newer}, {{kHw, 3}, {kHw, 4}}, out, loop);
    EXPECT_EQ(addresses_of(status.flashed), (std::vector<uint8_t>{3, 4})) << out;
    EXPECT_EQ(loop->device(4).installed_version(), "v1.1.0");
    const std::string line = "flasher: WARNING: flashing firmware v1.1.0 over the device's newer v1.2.0\n";
    // The second search begins behind the first match, so a repeated warning, for instance for
    // device 3 going from v1.0.0 to v1.1.0, would fail the test.
    const size_t at = out.find(line);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find("WARNING: flashing firmware", at + line.size()), std::string::npos) << "one line, for one device";
    // The warning must follow its device's own flashing line. If that line were missing, find()
    // would give npos, the largest value, and this would fail too.
    EXPECT_LT(out.find("FwPush: Flashing device 0x000000a1 with addr 0x04"), at);
}

// Mixes four outcomes in one run: 9 has no package, 7 refuses during flashing, 4 is flashed but
// does not leave its bootloader, and 3 and 5 succeed.
TEST_F(FwPushUpdaterTest, FailuresAreFiledAndOthersStillRun) {
    SimConfig refuses = sim_device(7);
    refuses.faults.error_ack_id = firmware_tools::test::SIM_VERIFY;
    // Appears as decimal 66 in the printed line.
    refuses.faults.error_code = 0x42;
    SimConfig stays = sim_device(4);
    stays.faults.stay_in_bootloader = true;
    std::unique_ptr<MainLoop> loop;
    std::string out;
    const UpdateStatus status = run({sim_device(3), refuses, stays, sim_device(5)},
                                    {{0xBEEF, 9}, {kHw, 3}, {kHw, 7}, {kHw, 4}, {kHw, 5}}, out, loop);

    EXPECT_EQ(addresses_of(status.flashed), (std::vector<uint8_t>{3, 5}));
    // Devices without a package first, then failures in address order.
    ASSERT_EQ(addresses_of(status.failed), (std::vector<uint8_t>{9, 4, 7}));
    // No flasher step ran for a device without a package, so its code stays 0 while `failed` is
    // true.
    EXPECT_EQ(status.failed[0].result, 0);
    // Device 4 fails only in the later starting pass, yet is listed before 7: failures are ordered
    // by address, not by time.
    EXPECT_EQ(status.failed[1].result, 1);
    EXPECT_EQ(status.failed[2].result, 0x42);
    for (const FlashResult& r : status.failed) {
        EXPECT_TRUE(r.failed);
    }
    EXPECT_TRUE(lines_in_order(out, {"FwPush: WARNING: missing firmware for hw_id=0x0000beef and address 0x09",
                                     "FwPush: Trying to flash 4 devices",
                                     "FwPush: Flashing device 0x000000a1 with addr 0x07 failed with Flasher::Result=66",
                                     "FwPush: Failed to start application for device with hw_id=0x000000a1 and "
                                     "address 0x04. Flasher::Result=1"}));
    EXPECT_FALSE(got(loop->device(7), SIM_START_APP)) << "a device that failed flashing is not started";
    EXPECT_TRUE(got(loop->device(3), SIM_START_APP));
    EXPECT_TRUE(got(loop->device(5), SIM_START_APP));
    // Device 4 did receive the start command and is listed; 7 is not.
    EXPECT_EQ(order_of(*loop, SIM_START_APP), (std::vector<uint8_t>{3, 4, 5}));
}

// One updater goes through all the cases, so each refusal must leave it ready for the next call.
// No main loop is needed, as no worker gets to run.
TEST_F(FwPushUpdaterTest, RunsThatCannotStart) {
    FwPush updater(time_us, short_pause);
    std::optional<UpdateStatus> status;
    std::string out = capture_stdout([&] { status = updater.update_devices({}, map); });
    EXPECT_FALSE(status.has_value());
    EXPECT_EQ(out, "FwPush: ERROR: device list for update is empty\n");

    // The hardware ids differ; sharing an address is enough to be refused.
    out = capture_stdout([&] { status = updater.update_devices({{kHw, 5}, {0xB2, 5}}, map); });
    EXPECT_FALSE(status.has_value());
    EXPECT_EQ(out, "FwPush: ERROR: duplicated addresses found in devices list\n");

    out = capture_stdout([&] { status = updater.update_devices({{0xB2, 0x21}}, map); });
    // Unlike the refusals above, a run with nothing to flash does return a status, which reports
    // the missing devices.
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(out,
              "FwPush: WARNING: missing firmware for hw_id=0x000000b2 and address 0x21\nFwPush: No devices to flash\n");
    EXPECT_FALSE(status->in_progress);
    EXPECT_TRUE(status->flashed.empty());
    ASSERT_EQ(status->failed.size(), 1u);
    EXPECT_EQ(status->failed[0].device.address, 0x21);
    EXPECT_EQ(status->failed[0].result, 0);

    // No thread for the run (a process or address-space limit): refused
    // with one line, and the service may try again.
    out = capture_stdout([&] {
        // Limited to this scope, so that only this one call meets the failure.
        orvanta::test::NoNewThreads no_threads;
        status = updater.update_devices({{kHw, 5}}, map);
    });
    EXPECT_FALSE(status.has_value());
    EXPECT_TRUE(lines_in_order(out, {"FwPush: Trying to flash 1 devices",
                                     "FwPush: ERROR: flashing not started: Resource temporarily unavailable"}))
        << out;
    EXPECT_FALSE(updater.get_status().in_progress);
}

// A second run while one is in progress is refused; destroying the updater
// waits for its worker, which finishes the device meanwhile.
TEST_F(FwPushUpdaterTest, OneRunAtATimeAndDestructionWaits) {
    // Held by pointer so that the test can destroy it at a chosen moment.
    auto updater = std::make_unique<FwPush>(time_us, short_pause);
    std::optional<UpdateStatus> started;
    std::optional<UpdateStatus> second;
    std::unique_ptr<MainLoop> loop;
    const std::string out = capture_stdout([&] {
        // Publishes `copy` to the loop's thread: `copy` is written before the flag is set and not
        // changed afterwards, so the loop can read it without a lock. The loop uses a copy instead
        // of get_status() because it goes on running while the updater is destroyed.
        std::atomic<bool> have_status{false};
        UpdateStatus copy;
        // Until the run has started, the loop only serves the bus.
        loop = std::make_unique<MainLoop>(std::vector<SimConfig>{sim_device(3)}, [&] {
            return have_status ? copy : UpdateStatus{};
        });
        started = updater->update_devices({{kHw, 3}}, map);
        ASSERT_TRUE(started.has_value());
        copy = *started;
        have_status = true;
        second = updater->update_devices({{kHw, 3}}, map);
        // Must come before loop->stop(): the destructor waits for the worker, which needs the loop
        // to relay its frames until it has finished.
        updater.reset();
        loop->stop();
    });
    EXPECT_FALSE(second.has_value());
    EXPECT_TRUE(lines_in_order(out, {"FwPush: ERROR: update in progress"}));
    EXPECT_TRUE(got(loop->device(3), SIM_START_APP)) << "the worker ended before the updater went";
    EXPECT_EQ(loop->device(3).installed_version(), "v1.1.0");
}

TEST(FwPushSelection, WhichDevicesNeedTheirPackage) {
    FirmwareMap map;
    FirmwareInfo package;
    // Seven bytes: the six characters and the terminating zero.
    memcpy(package.info.version, "v1.1.0", 7);
    package.info.hw_id = kHw;
    map[kHw] = package;

    struct Case {
        const char* name;
        uint32_t hw_id;
        const char* version;
        uint8_t sender;
        bool exists;
        bool needs;
    };
    const Case cases[] = {
        {"bootloader with the package's version", kHw, "v1.1.0", 0, true, true},
        {"application with the package's version", kHw, "v1.1.0", 1, true, false},
        {"application on an older version", kHw, "v1.0.0", 1, true, true},
        {"application on a newer version (the service downgrades)", kHw, "v2.0.0", 1, true, true},
        {"no package for the hardware", 0xB2, "v1.0.0", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        msgs::bootloader::device_info info{};
        info.hw_id = c.hw_id;
        info.sender = c.sender;
        // Copies at most one byte less than the field holds; the zero-initialised info keeps the
        // last byte 0, so the version is always terminated.
        strncpy(reinterpret_cast<char*>(info.version), c.version, sizeof(info.version) - 1);
        EXPECT_EQ(check_fw_exists(DeviceInfo{c.hw_id, 1}, map), c.exists);
        EXPECT_EQ(check_need_update(info, map), c.needs);
    }

    // Starts with one entry to show that the filter appends: the two devices without a package
    // land at index 1 and 2.
    std::vector<DeviceInfo> missing{{0x99, 0x40}};
    const std::vector<DeviceInfo> with =
        filter_missing_firmware({{kHw, 3}, {0xB2, 1}, {kHw, 2}, {0xB3, 9}}, map, missing);
    ASSERT_EQ(with.size(), 2u);
    // The input order is kept, 3 before 2; nothing is sorted here.
    EXPECT_EQ(with[0].address, 3);
    EXPECT_EQ(with[1].address, 2);
    ASSERT_EQ(missing.size(), 3u);
    EXPECT_EQ(missing[1].address, 1);
    EXPECT_EQ(missing[2].address, 9);

    EXPECT_FALSE(FwPush::check_duplicated_addresses({{1, 1}, {1, 2}}));
    // The equal addresses are first and third, so comparing neighbours alone would not find them.
    EXPECT_TRUE(FwPush::check_duplicated_addresses({{1, 1}, {2, 2}, {3, 1}}));
}

TEST(FwPushSelection, LaterContextReplacesEarlierAtTheSameAddress) {
    const std::map<uint8_t, FwPush::FlashCtx> contexts =
        FwPush::create_flash_context({{0xA1, 4}, {0xA2, 3}, {0xA3, 4}});
    ASSERT_EQ(contexts.size(), 2u);
    EXPECT_EQ(contexts.at(4).device.hw_id, 0xA3u);
    // Both pipe ends take address 255, while the flasher keeps the address of its device, as
    // checked for 3 below.
    EXPECT_EQ(contexts.at(4).pipe->get_address(), 255);
    EXPECT_EQ(contexts.at(4).device_pipe->get_address(), 255);
    // The worker-side end must deliver to the flasher stored beside it, not to that of the context
    // it replaced.
    EXPECT_EQ(contexts.at(4).device_pipe->get_handler(), contexts.at(4).flasher.get());
    EXPECT_EQ(contexts.at(3).flasher->get_address(), 3);
}

}  // namespace
}  // namespace orvanta::fwpush_core
