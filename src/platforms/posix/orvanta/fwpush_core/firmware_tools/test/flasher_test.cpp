// The flasher against the simulated device: in one thread on a fake clock
// (every time-out at its real value, none waited through), and over loopback
// UDP with the device on its own thread.

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_stdout.h"
#include "orvanta/event_system/event_processor.h"
#include "support/temp_dir.h"
#include "orvanta/fwpush_core/firmware_tools/flasher.h"
#include "orvanta/fwpush_core/firmware_tools/test/firmware_test_support.h"
#include "support/help_check.h"
#include "orvanta/fwpush_core/firmware_tools/test/flasher_harness.h"
#include "orvanta/net_device_factory/net_device_factory.h"
#include "orvanta/net_device_udp/inet_address.h"
#include "orvanta/net_device_udp/net_device_udp.h"

namespace orvanta::firmware_tools::test {
namespace {

using orvanta::test::capture_stdout;
using Bytes = std::vector<uint8_t>;

// Expected lines are written without the flasher's prefix.
std::vector<std::string> flasher_lines(const std::vector<std::string>& lines) {
    // The prefix is part of what is compared, so a line printed by the simulated device or by the
    // test itself cannot stand in for a flasher line of the same text.
    std::vector<std::string> out;
    for (const std::string& l : lines) {
        out.push_back("flasher: " + l);
    }
    return out;
}

// A device the package from spec can be flashed on: the hardware id is copied from the package, so
// the id check passes, and v1.0.0 is older than the v1.1.0 the flasher reports for an unchanged
// spec, so the version check asks for an update. A test that wants another outcome changes the
// returned config before it builds the harness.
SimConfig device_for(const PackageSpec& spec) {
    SimConfig config;
    config.address = 0x30;
    config.hw_id = spec.hw_id;
    config.serial = "SN-0030";
    config.version = "v1.0.0";
    return config;
}

class FlasherTest : public orvanta::test::TempDir {
protected:
    // Builds the image by writing the package to disk and reading it back. The path is the same
    // for each call, so a second call in one test overwrites the first file; tests with several
    // packages use numbered files and write_packages instead.
    Bytes package(const PackageSpec& spec) {
        write_package(at("p.ofw"), spec);
        return read_file(at("p.ofw"));
    }
};

// Compares the device's flash with the bytes the item's seed generates, not with the image, so a
// wrong offset into the image shows up as well as a wrong flash address. The trace names the item
// by its flash address.
void expect_flash_holds(const SimBootloaderDevice& device, const PackageSpec& spec) {
    for (const ItemSpec& item : spec.items) {
        SCOPED_TRACE(item.flash);
        EXPECT_EQ(device.read_flash(item.flash, item.size), seeded_bytes(item));
    }
}

// The package most tests share. Blocks are at most 256 bytes, so the 600-byte item takes three
// writes (256, 256, 88) and the 100-byte item one: four commands with id 4. Header and item table
// are 72 + 2 * 24 = 120 bytes, the number in the erase line. Changing a size or the item count
// here changes the command lists expected throughout the file.
PackageSpec two_items() {
    PackageSpec spec;
    spec.items = {ItemSpec{0x08000000, 600, 1, 0, 0}, ItemSpec{0x08040000, 100, 2, 1, 0}};
    return spec;
}

TEST_F(FlasherTest, BringsAnApplicationToThePackage) {
    const PackageSpec spec = two_items();
    const Bytes image = package(spec);
    // One harness may be alive at a time: the constructor stores itself in a static pointer that
    // the replaced select reads, and the destructor clears it. With two alive, the select would
    // serve the newer one, and the end of either would leave the other with a null pointer.
    FlasherHarness h(device_for(spec));
    // Declared after the harness so that it is destroyed first: it holds a pointer to the
    // harness's link end and callbacks that capture the harness.
    auto flasher = h.make_flasher();

    // 0xEE is none of the results expected here, so a call that never assigned result could not
    // pass for a success.
    uint8_t result = 0xEE;
    std::string out = capture_stdout([&] { result = flasher->check_and_flash_ofw(view(image), false, false); });
    // Fatal, because the checks below index into the device's command list, which is short or
    // empty after a failed run.
    ASSERT_EQ(result, 0) << out;
    EXPECT_TRUE(lines_in_order(out, flasher_lines({
                                        "Firmware info:",
                                        "  Hardware ID: 0x0000AB01",
                                        "  Device address: 0x30",
                                        "  Chip: ORV-MCU",
                                        "  Version: v1.1.0",
                                        "Device info received from application",
                                        "Device info:",
                                        "  Hardware ID: 0x0000AB01",
                                        "  Serial number: SN-0030",
                                        "  Version: v1.0.0",
                                        "Firmware items to flash: 2",
                                        "    Number\tAddress",
                                        "    1     \t0x08000000",
                                        "    2     \t0x08040000",
                                        "Reset",
                                        "Erase flash memory and write fw header (120 bytes)",
                                        "Flash erased",
                                        "Flashing firmware item",
                                        "Item flashed successfully",
                                        "Flashing firmware item",
                                        "Item flashed successfully",
                                        "Verify firmware",
                                        "Firmware verified",
                                    })));

    // reset, init, three blocks of the first item, one of the second, verify;
    // one cmd_id per command, each sent once.
    const std::vector<SimCommand>& commands = h.device.commands();
    // Fatal for the same reason: commands[1] is read below. The equality also rules out repeats,
    // since a retransmission would appear as an extra id.
    ASSERT_EQ(h.command_ids(), (Bytes{2, 3, 4, 4, 4, 4, 5}));
    // The flasher numbers its commands from 0 and the numbers run on across reset, init, writes
    // and verify. Acks are matched by this number, so a gap or a reused one would break the
    // pairing of command and reply.
    for (size_t i = 0; i < commands.size(); ++i) {
        EXPECT_EQ(commands[i].cmd_id, i);
    }
    EXPECT_GE(commands[1].time - commands[0].time, 500000) << "the bootloader gets half a second to start";
    // The init command carries the whole header and item table: 72 bytes of header and 24 for each
    // of the two items, 120 in all.
    EXPECT_EQ(commands[1].size, 72u + 2 * 24);
    EXPECT_EQ(commands[1].force_update, 0);
    expect_flash_holds(h.device, spec);

    out = capture_stdout([&] { result = flasher->start_app(); });
    EXPECT_EQ(result, 0) << out;
    EXPECT_TRUE(lines_in_order(out, flasher_lines({"Start application", "Application started",
                                                   "Firmware info checked from running application"})));
    EXPECT_EQ(h.device.commands().back().id, SIM_START_APP);
    // The same flasher goes on counting: the seven commands of the flashing took 0 to 6, so
    // start_app is 7.
    EXPECT_EQ(h.device.commands().back().cmd_id, 7u);
    EXPECT_FALSE(h.device.in_bootloader());
    EXPECT_EQ(h.device.installed_version(), "v1.1.0");

    // A second run finds the device current and only asks it to verify.
    const size_t before = h.device.commands().size();
    // The device keeps its state and its command log between flashers, so this one meets a device
    // that now runs v1.1.0, the package's own version. The log is therefore compared with the
    // count taken before, not with an absolute list.
    auto second = h.make_flasher();
    out = capture_stdout([&] { result = second->check_and_flash_ofw(view(image), false, false); });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(lines_in_order(out, flasher_lines({"Firmware already updated", "Verify firmware", "Firmware verified"})));
    ASSERT_EQ(h.device.commands().size(), before + 1);
    EXPECT_EQ(h.device.commands().back().id, SIM_VERIFY);
}

// The device plays on its own thread and its own event processor; both ends
// are factory-made UDP devices on loopback.
TEST_F(FlasherTest, FlashesOverLoopbackUdp) {
    // The package and device are those of the first test, but time is real here and there is no
    // harness: the flasher waits in its own select while another thread plays the device.
    const PackageSpec spec = two_items();
    const Bytes image = package(spec);

    net_device::NetDeviceFactory factory;
    // Port 0 lets the system choose a free port, so runs in parallel do not collide. The chosen
    // number is known only after the bind and is read back below.
    auto host = factory.make_net_device("udp://127.0.0.1:0/6");
    ASSERT_NE(host, nullptr);
    // Asks the socket for the port it was bound to, converted to host byte order. The cast to a
    // reference throws if the factory made some other kind of device.
    auto port_of = [](net_device::NetDevice& d) {
        sockaddr_in bound{};
        socklen_t len = sizeof(bound);
        getsockname(dynamic_cast<net_device::NetDeviceUDP&>(d).get_socket(), reinterpret_cast<sockaddr*>(&bound),
                    &len);
        return ntohs(bound.sin_port);
    };
    // The two ends need each other's port, and neither is known before its socket exists. The host
    // is made first without a destination, the bus is then made with the host's port, and the host
    // learns the bus's port last.
    auto bus = factory.make_net_device("udp://127.0.0.1:0:127.0.0.1:" + std::to_string(port_of(*host)) + "/255");
    ASSERT_NE(bus, nullptr);
    dynamic_cast<net_device::NetDeviceUDP&>(*host).set_destination_address(
        *InetAddress::from("127.0.0.1", port_of(*bus)));

    SimConfig config = device_for(spec);
    // The device runs on the real clock (time_us), so this wait is really spent; 100 ms is far
    // below the 5 s the flasher waits for a device_info.
    config.info_period_us = 100000;
    SimBootloaderDevice device(*bus, config, time_us);
    SimBus sims;
    sims.add(&device);
    bus->set_handler(&sims);
    // Atomic because the test thread sets it while the device thread reads it. The rest of the
    // device's state has no lock: the test thread leaves it alone until the join.
    std::atomic<bool> stop{false};
    std::thread device_thread([&] {
        event_system::EventProcessorAlloc<1> events;
        events.add_entry(bus.get());
        // The wait in process is bounded so that the loop comes round without traffic, both to see
        // stop and to let the device send what is due by time and not in answer to a frame.
        while (!stop) {
            events.process(10000);
            sims.poll();
        }
    });

    uint8_t flashed = 0xEE;
    uint8_t started = 0xEE;
    const std::string out = capture_stdout([&] {
        Flasher flasher(host.get(), 0x30);
        flasher.init();
        flashed = flasher.check_and_flash_ofw(view(image), false, false);
        started = flasher.start_app();
        // The host device outlives the flasher, which ends with this lambda, so the handler is
        // cleared first and a later frame cannot be delivered to a destroyed object.
        host->set_handler(nullptr);
    });
    // The order matters: stop, join, then check. After the join the device can be read without a
    // race. A fatal assertion placed between the thread's start and its join would return with the
    // thread still joinable, and its destructor would terminate the program.
    stop = true;
    device_thread.join();

    EXPECT_EQ(flashed, 0) << out;
    EXPECT_EQ(started, 0) << out;
    expect_flash_holds(device, spec);
    EXPECT_EQ(device.installed_version(), "v1.1.0");
    EXPECT_FALSE(device.in_bootloader());
}

// How far a case goes. With flash_and_start the flashing itself has to succeed, and the result and
// the lines then cover start_app as well.
enum class Step { flash, flash_and_start };

// One deviation from the normal run and what the flasher makes of it. The setup receives the
// config of device_for and the two_items package, already filled in, and changes what the case is
// about in either of them.
struct FaultCase {
    const char* name;
    std::function<void(SimConfig&, PackageSpec&)> setup;
    bool force;
    Step step;
    uint8_t result;            // of the last step
    std::vector<std::string> lines;  // in this order, without the prefix
    // An absent list leaves the transmissions unchecked, while an empty one demands that the
    // device heard nothing. The two are easily confused when a case is added.
    std::optional<Bytes> commands;  // the device's transmissions
    // 0 is a real expectation: the refusal came without any waiting.
    int64_t elapsed_us;        // on the fake clock, when not -1
};

// The numbers in the command lists are 2 reset, 3 init, 4 write, 5 verify. A device that starts in
// its bootloader is not reset, so its list begins with 3, and init then has cmd_id 0, which is why
// the time-out lines name that id.
const FaultCase kFaultCases[] = {
    {"in_progress after the first init, ack in the fourth window",
     [](SimConfig& c, PackageSpec&) {
         c.in_bootloader = true;
         c.faults.in_progress_id = SIM_INIT;
         c.faults.in_progress_delay = 2000000;
         // The in_progress reply grants 2.0 s, and windows of 0.75 s follow, ending at 2.75, 3.50,
         // 4.25 and 5.00 s. An ack at 4.9 s falls in the fourth, so three time-outs are printed
         // before it. Init appears once in the list: after in_progress the flasher waits on
         // without sending the command again.
         c.faults.ack_after_us = 4900000;
     },
     false, Step::flash, 0,
     {"in progress, wait 2.0s", "Timeout for cmd_id=0: 2.75s", "Timeout for cmd_id=0: 3.50s",
      "Timeout for cmd_id=0: 4.25s", "Flash erased", "Firmware verified"},
     Bytes{3, 4, 4, 4, 4, 5}, -1},
    {"in_progress and no ack: five further windows",
     [](SimConfig& c, PackageSpec&) {
         c.in_bootloader = true;
         c.faults.in_progress_id = SIM_INIT;
         c.faults.in_progress_delay = 2000000;
         // Here -1 means that the ack never comes. The first window ends at 2.75 s and five more
         // follow, the last at 2.0 + 6 * 0.75 = 6.50 s; then the erase fails with 6. The lone 3 in
         // the command list shows that nothing was repeated and no write was tried.
         c.faults.ack_after_us = -1;
     },
     false, Step::flash, 6,
     {"in progress, wait 2.0s", "Timeout for cmd_id=0: 2.75s", "Timeout for cmd_id=0: 3.50s",
      "Timeout for cmd_id=0: 4.25s", "Timeout for cmd_id=0: 5.00s", "Timeout for cmd_id=0: 5.75s",
      "Timeout for cmd_id=0: 6.50s", "ERROR: flash erase (error=6)"},
     Bytes{3}, -1},
    {"a late ack for the previous command",
     [](SimConfig& c, PackageSpec&) {
         c.in_bootloader = true;
         // Init is cmd_id 0 and the four writes are 1 to 4, so the ack that arrives during verify
         // belongs to the last write. It has to be reported and passed over: taken as the answer
         // to verify (cmd_id 5), it would report a verification that had not happened.
         c.faults.late_ack_id = SIM_VERIFY;
     },
     false, Step::flash, 0, {"Verify firmware", "WARNING: unexpected reply: msg_id=7, cmd_id=4", "Firmware verified"},
     Bytes{3, 4, 4, 4, 4, 5}, -1},
    {"an error ack is passed on",
     [](SimConfig& c, PackageSpec&) {
         c.faults.error_ack_id = SIM_VERIFY;
         // The device's own code comes back unchanged as the result of check_and_flash_ofw. The
         // start_app case below differs: there the code is only printed and the result is 1.
         c.faults.error_code = 0x42;
     },
     false, Step::flash, 0x42, {"Verify firmware", "ERROR: verification failed"}, Bytes{2, 3, 4, 4, 4, 4, 5}, -1},
    {"another hardware id", [](SimConfig& c, PackageSpec&) { c.hw_id = 0xAB02; }, false, Step::flash, 2,
     {"Device info received from application", "ERROR: unexpected remote HW ID: 0x0000AB02 (expected 0x0000AB01)"},
     Bytes{}, -1},
    {"another hardware id, forced", [](SimConfig& c, PackageSpec&) { c.hw_id = 0xAB02; }, true, Step::flash, 2,
     {"ERROR: unexpected remote HW ID: 0x0000AB02 (expected 0x0000AB01)"}, Bytes{}, -1},
    {"forced on an up-to-date device", [](SimConfig& c, PackageSpec&) { c.version = "v1.1.0"; }, true, Step::flash, 0,
     {"Force update, skip version check", "Reset", "Flash erased", "Firmware verified"},
     Bytes{2, 3, 4, 4, 4, 4, 5}, -1},
    {"an up-to-date device is only verified", [](SimConfig& c, PackageSpec&) { c.version = "v1.1.0"; }, false,
     Step::flash, 0, {"Firmware already updated", "Verify firmware", "Firmware verified"}, Bytes{5}, -1},
    {"an older package is not flashed",
     [](SimConfig& c, PackageSpec& p) {
         // The fields are compared from the left: minor 2 is below minor 3, and the larger patch
         // number 5 does not make up for it.
         c.version = "v1.3.0";
         p.version = "v1.2.5";
     },
     false, Step::flash, Flasher::PACKAGE_OLDER,
     {"ERROR: firmware v1.2.5 is older than the device's v1.3.0, not flashed"}, Bytes{}, -1},
    {"an invalid package version",
     [](SimConfig&, PackageSpec& p) { p.version = "1.2.3"; }, false, Step::flash, 1,
     {"ERROR: invalid firmware version string: \"1.2.3\""}, Bytes{}, -1},
    {"items of size 0 send nothing",
     [](SimConfig& c, PackageSpec& p) {
         c.in_bootloader = true;
         // Four empty items at one address: they share no byte, so they do not count as
         // overlapping. Each is logged as flashed although no write is sent, and the list goes
         // from init (3) straight to verify (5). With four table entries the image is 72 + 4 * 24
         // = 168 bytes, a length the image validation still accepts.
         p.items = std::vector<ItemSpec>(4, ItemSpec{0x08000000, 0, 1, 1, 0});
     },
     false, Step::flash, 0,
     {"Erase flash memory", "Flash erased", "Flashing firmware item", "Item flashed successfully",
      "Flashing firmware item", "Item flashed successfully", "Flashing firmware item", "Item flashed successfully",
      "Flashing firmware item", "Item flashed successfully"},
     Bytes{3, 5}, -1},
    {"17 items fit the init record",
     [](SimConfig& c, PackageSpec& p) {
         c.in_bootloader = true;
         // Header and table come to 72 + 17 * 24 = 480 bytes. With 18 items they would be 504,
         // still under 512 by themselves, so the limit has to include the init record's own
         // fields.
         p.items = std::vector<ItemSpec>(17, ItemSpec{0x08000000, 1, 1, 1, 0});
         for (size_t i = 0; i < p.items.size(); ++i) {
             // Moves the one-byte items to consecutive addresses, 0x08000000 to 0x08000010. Left
             // at one address, they would be refused as overlapping. The 18 items of the next case
             // do share an address, yet their number is what gets reported, so the count is
             // checked before the overlap.
             p.items[i].flash += static_cast<uint32_t>(i);
         }
     },
     false, Step::flash, 0, {"Firmware items to flash: 17", "Flash erased", "Firmware verified"},
     Bytes{3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5}, -1},
    // What no device can take is refused before the device hears anything:
    // sent a reset and an erase that fails, it would stay in its bootloader.
    {"18 items do not, and the device hears nothing",
     [](SimConfig&, PackageSpec& p) { p.items = std::vector<ItemSpec>(18, ItemSpec{0x08000000, 1, 1, 1, 0}); }, false,
     Step::flash, Flasher::INVALID_IMAGE,
     {"ERROR: firmware package not flashed, nothing sent: a package of 18 items: a device takes at most 17 (its "
      "header and item table go in one init record of at most 512 bytes)"},
     Bytes{}, -1},
    {"an item beyond 32-bit flash addresses, forced",
     [](SimConfig&, PackageSpec& p) { p.items = std::vector<ItemSpec>(1, ItemSpec{0xFFFFFF00, 0x200, 1, 1, 0}); }, true,
     Step::flash, Flasher::INVALID_IMAGE,
     {"ERROR: firmware package not flashed, nothing sent: item 1 (512 bytes at 0xFFFFFF00) runs past the device's "
      "32-bit flash addresses"},
     Bytes{}, -1},
    // Items written over one another leave flash that matches neither: the
    // device would be erased, written and then fail its verification, left
    // in its bootloader without a version. Forced or not, the package is
    // refused before anything is sent or awaited.
    {"items that overlap in flash, and the device hears nothing",
     [](SimConfig&, PackageSpec& p) {
         // The first item covers 6000 bytes, up to but not including 0x08001770, and the second
         // starts 4096 bytes in, at 0x08001000.
         p.items = {ItemSpec{0x08000000, 6000, 1, 0, 0}, ItemSpec{0x08001000, 512, 2, 1, 0}};
     },
     false, Step::flash, Flasher::INVALID_IMAGE,
     {"ERROR: firmware package not flashed, nothing sent: items 1 (6000 bytes at 0x08000000) and 2 (512 bytes at "
      "0x08001000) overlap in flash"},
     Bytes{}, 0},
    {"two items at one address, forced",
     [](SimConfig&, PackageSpec& p) {
         // The clash is between the second and third items, after one that lies higher in flash,
         // so comparing the first item with the others would not find it. The message counts items
         // from 1 in package order.
         p.items = {ItemSpec{0x08040000, 16, 3, 1, 0}, ItemSpec{0x08000000, 100, 1, 0, 0},
                    ItemSpec{0x08000000, 100, 2, 1, 0}};
     },
     true, Step::flash, Flasher::INVALID_IMAGE,
     {"ERROR: firmware package not flashed, nothing sent: items 2 (100 bytes at 0x08000000) and 3 (100 bytes at "
      "0x08000000) overlap in flash"},
     Bytes{}, 0},
    {"an item inside an earlier one's range, listed first",
     [](SimConfig&, PackageSpec& p) {
         // 0x0800176F is 0x08000000 + 5999, the last byte of the larger item: an overlap of a
         // single byte. The smaller item is listed first and named first, so the message follows
         // the package's order and not that of the addresses.
         p.items = {ItemSpec{0x0800176F, 1, 2, 1, 0}, ItemSpec{0x08000000, 6000, 1, 0, 0}};
     },
     false, Step::flash, Flasher::INVALID_IMAGE,
     {"ERROR: firmware package not flashed, nothing sent: items 1 (1 bytes at 0x0800176F) and 2 (6000 bytes at "
      "0x08000000) overlap in flash"},
     Bytes{}, 0},
    // Items that meet without sharing a byte, and an empty item inside
    // another's range, are flashed as usual.
    {"items that meet end to start are flashed",
     [](SimConfig& c, PackageSpec& p) {
         c.in_bootloader = true;
         // 0x08001770 is 0x08000000 + 6000, the first address after the large item, one above the
         // case before. The third item starts inside the large one's range but has no bytes.
         p.items = {ItemSpec{0x08001770, 100, 2, 1, 0}, ItemSpec{0x08000000, 6000, 1, 0, 0},
                    ItemSpec{0x08000100, 0, 3, 1, 0}};
     },
     false, Step::flash, 0, {"Firmware items to flash: 3", "Flash erased", "Firmware verified"}, std::nullopt, -1},
    {"a sixth frame takes the fifth's place",
     [](SimConfig& c, PackageSpec&) {
         c.in_bootloader = true;
         c.faults.flood_id = SIM_VERIFY;
         // Five extra frames fill the five-entry queue before the ack of verify arrives as the
         // sixth. The listing shows the queue as it was, all msg_id=1, and the ack (id 7) then
         // replaces the last entry. "Firmware verified" proves that the ack got through; dropping
         // the newest frame instead would cost a time-out and a repeat.
         c.faults.flood_count = 5;
     },
     false, Step::flash, 0,
     {"Verify firmware", "ERROR: input queue overflow with message ID: 7", "Input queue:", "  0: msg_id=1",
      "  1: msg_id=1", "  2: msg_id=1", "  3: msg_id=1", "  4: msg_id=1", "Firmware verified"},
     std::nullopt, -1},
    {"lost transmissions are repeated",
     [](SimConfig& c, PackageSpec&) {
         c.in_bootloader = true;
         // The sends at 0 and 0.75 s are lost, so the time-outs at 0.75 and 1.50 s are printed and
         // the third send erases the flash. The repeats keep cmd_id 0.
         c.faults.drop_first = 2;
     },
     false, Step::flash, 0,
     {"Erase flash memory and write fw header (120 bytes)", "Timeout for cmd_id=0: 0.75s",
      "Timeout for cmd_id=0: 1.50s", "Flash erased"},
     std::nullopt, -1},
    {"the application does not come up",
     [](SimConfig& c, PackageSpec&) { c.faults.stay_in_bootloader = true; }, false, Step::flash_and_start, 1,
     {"Start application", "Application started", "ERROR: failed to exit bootloader"}, std::nullopt, -1},
    {"start_app refused",
     [](SimConfig& c, PackageSpec&) {
         c.faults.error_ack_id = SIM_START_APP;
         // The flashing before it succeeds. start_app then returns 1 for any failure, and the
         // device's 9 appears only in the printed reason.
         c.faults.error_code = 9;
     },
     false, Step::flash_and_start, 1, {"Start application", "ERROR: start_app command failed. Reason: 9"}, std::nullopt, -1},
    {"a silent device", [](SimConfig& c, PackageSpec&) { c.faults.silent = true; }, false, Step::flash, 6,
     {"ERROR: could not get remote firmware info"}, Bytes{}, 5000000},
};

// Runs in two passes: the first builds a package job and a config for each case, write_packages
// writes them all in one call, and the second flashes them. The vectors are filled in table order,
// so one index links case, job and config; skipping a case in the first pass would shift all that
// follow.
TEST_F(FlasherTest, DeviceFaults) {
    std::vector<PackageJob> jobs;
    std::vector<SimConfig> configs;
    for (const FaultCase& c : kFaultCases) {
        PackageSpec spec = two_items();
        SimConfig config = device_for(spec);
        c.setup(config, spec);
        // The file is named after the number of jobs so far, taken before this one is added:
        // 0.ofw, 1.ofw and so on. The empty last member means an undamaged package.
        jobs.push_back({at(std::to_string(jobs.size()) + ".ofw"), spec, {}});
        configs.push_back(config);
    }
    write_packages(jobs);
    for (size_t i = 0; i < std::size(kFaultCases); ++i) {
        const FaultCase& c = kFaultCases[i];
        SCOPED_TRACE(c.name);
        const Bytes image = read_file(jobs[i].path);
        // A new harness for each case starts the clock again at START_US and the command log
        // empty, so elapsed times and ids can be compared as absolute values.
        FlasherHarness h(configs[i]);
        auto flasher = h.make_flasher();

        uint8_t result = 0xEE;
        const std::string out = capture_stdout([&] {
            result = flasher->check_and_flash_ofw(view(image), c.force, false);
            if (c.step == Step::flash_and_start) {
                // The flashing result is checked here because the next line overwrites it with
                // that of start_app, which is the one the case states.
                EXPECT_EQ(result, 0);
                result = flasher->start_app();
            }
        });
        EXPECT_EQ(result, c.result) << out;
        EXPECT_TRUE(lines_in_order(out, flasher_lines(c.lines)));
        if (c.commands) {
            EXPECT_EQ(h.command_ids(), *c.commands);
        }
        if (c.elapsed_us >= 0) {
            EXPECT_EQ(h.elapsed(), c.elapsed_us);
        }
    }
}

// What the versions decide on a device: without allow_downgrade a package
// below the device's (major, minor, patch, commits) is never flashed, a dirty
// one included, and nothing is sent; the update service flashes it, saying so.
TEST_F(FlasherTest, VersionDecisions) {
    struct Case {
        const char* package;
        const char* device;
        bool allow_downgrade;
        uint8_t result;
        std::vector<std::string> lines;
        Bytes commands;
    };
    // What the device hears in a full update of two_items: reset, init, four writes and verify.
    const Bytes flashed{2, 3, 4, 4, 4, 4, 5};
    // The start shared by the downgrade warnings, used below to find one in the output whatever
    // versions it names.
    const std::string downgrade_line = "WARNING: flashing firmware ";
    // Equal numbers are settled by what is left: the same clean version is only verified, a dirty
    // build on either side is flashed, and two clean builds that differ in their hash alone (gaaa,
    // gbbb) are refused as "not newer". A dirty package gets no exemption from the order: one
    // commit is below three, so v1.0.0-1-gaaa-dirty is refused.
    const Case cases[] = {
        {"v1.1.0", "v1.1.0", false, 0, {"Firmware already updated", "Firmware verified"}, Bytes{5}},
        {"v1.1.0", "v1.0.0", false, 0, {"Firmware items to flash: 2", "Firmware verified"}, flashed},
        {"v0.9.0", "v1.0.0", false, Flasher::PACKAGE_OLDER,
         {"ERROR: firmware v0.9.0 is older than the device's v1.0.0, not flashed"}, Bytes{}},
        {"v0.9.0-dirty", "v1.0.0", false, Flasher::PACKAGE_OLDER,
         {"ERROR: firmware v0.9.0-dirty is older than the device's v1.0.0, not flashed"}, Bytes{}},
        {"v1.0.0-1-gaaa-dirty", "v1.0.0-3-gbbb", false, Flasher::PACKAGE_OLDER,
         {"ERROR: firmware v1.0.0-1-gaaa-dirty is older than the device's v1.0.0-3-gbbb, not flashed"}, Bytes{}},
        {"v1.0.0", "v1.2.0-dirty", false, Flasher::PACKAGE_OLDER,
         {"ERROR: firmware v1.0.0 is older than the device's v1.2.0-dirty, not flashed"}, Bytes{}},
        {"v1.0.0-3-gaaa", "v1.0.0-3-gbbb", false, Flasher::PACKAGE_OLDER,
         {"ERROR: firmware v1.0.0-3-gaaa is not newer than the device's v1.0.0-3-gbbb, not flashed"}, Bytes{}},
        // A development build replaces one of the same version or an older one.
        {"v1.0.0-dirty", "v1.0.0", false, 0, {"Firmware items to flash: 2", "Firmware verified"}, flashed},
        {"v1.0.0-2-gaaa-dirty", "v1.0.0", false, 0, {"Firmware verified"}, flashed},
        {"v1.0.0", "v1.0.0-dirty", false, 0, {"Firmware verified"}, flashed},
        {"v0.9.0", "v1.0.0", true, 0,
         {"WARNING: flashing firmware v0.9.0 over the device's newer v1.0.0", "Firmware verified"}, flashed},
        {"v0.9.0-dirty", "v1.0.0", true, 0,
         {"WARNING: flashing firmware v0.9.0-dirty over the device's newer v1.0.0", "Firmware verified"}, flashed},
        {"v1.1.0", "v1.0.0", true, 0, {"Firmware verified"}, flashed},
    };
    std::vector<PackageJob> jobs;
    for (const Case& c : cases) {
        PackageSpec spec = two_items();
        spec.version = c.package;
        jobs.push_back({at(std::to_string(jobs.size()) + ".ofw"), spec, {}});
    }
    write_packages(jobs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.package) + " over " + c.device + (c.allow_downgrade ? ", downgrades allowed" : ""));
        SimConfig config = device_for(jobs[i].spec);
        config.version = c.device;
        FlasherHarness h(config);
        auto flasher = h.make_flasher();
        const Bytes image = read_file(jobs[i].path);
        uint8_t result = 0xEE;
        const std::string out =
            capture_stdout([&] { result = flasher->check_and_flash_ofw(view(image), false, c.allow_downgrade); });
        EXPECT_EQ(result, c.result) << out;
        EXPECT_TRUE(lines_in_order(out, flasher_lines(c.lines))) << out;
        EXPECT_EQ(h.command_ids(), c.commands);
        // The warning must be printed exactly when the case's first expected line is that warning,
        // so the upgrade with downgrades allowed also proves that the permission alone does not
        // trigger it. A new case needs at least one line, and a downgrade needs the warning first.
        const bool downgrade_said = out.find("flasher: " + downgrade_line) != std::string::npos;
        EXPECT_EQ(downgrade_said, c.lines.front().rfind(downgrade_line, 0) == 0) << out;
    }
}

TEST_F(FlasherTest, ForcedInitCarriesTheFlag) {
    PackageSpec spec = two_items();
    SimConfig config = device_for(spec);
    // The package's own version: without force this device would get a lone verify and no init to
    // look at.
    config.version = "v1.1.0";
    FlasherHarness h(config);
    auto flasher = h.make_flasher();
    const Bytes image = package(spec);
    capture_stdout([&] { EXPECT_EQ(flasher->check_and_flash_ofw(view(image), true, false), 0); });
    // Guards the index: the application is running, so reset is command 0 and init command 1.
    ASSERT_GE(h.device.commands().size(), 2u);
    EXPECT_EQ(h.device.commands()[1].id, SIM_INIT);
    EXPECT_EQ(h.device.commands()[1].force_update, 1);
    expect_flash_holds(h.device, spec);
}

TEST_F(FlasherTest, WritesBlocksOf256Bytes) {
    PackageSpec spec;
    // One size that leaves a remainder and one that is exactly a block: 600 gives 256, 256 and 88,
    // while 256 gives a single write with no empty one after it.
    spec.items = {ItemSpec{0x08000000, 600, 5, 1, 0}, ItemSpec{0x08001000, 256, 6, 1, 0}};
    SimConfig config = device_for(spec);
    config.in_bootloader = true;
    FlasherHarness h(config);
    auto flasher = h.make_flasher();
    const Bytes image = package(spec);
    capture_stdout([&] { EXPECT_EQ(flasher->check_and_flash_ofw(view(image), false, false), 0); });

    struct Block {
        uint32_t address;
        uint32_t size;
        bool operator==(const Block&) const = default;
    };
    std::vector<Block> blocks;
    for (const SimCommand& c : h.device.commands()) {
        if (c.id == SIM_WRITE) {
            blocks.push_back({c.address, c.size});
        }
    }
    const std::vector<Block> want = {
        {0x08000000, 256}, {0x08000100, 256}, {0x08000200, 88}, {0x08001000, 256}};
    // Compares number, order, addresses and sizes at once. Each address is the item's start plus
    // the bytes already written, and the second item starts afresh at 0x08001000.
    EXPECT_TRUE(blocks == want);
    expect_flash_holds(h.device, spec);
}

// Each command of a silent device is sent five times, 750 ms apart, and fails
// with 6 when the fifth window ends; device_info is awaited for 5 s.
TEST_F(FlasherTest, SilentDeviceFailsEveryCommand) {
    PackageSpec spec = two_items();
    const Bytes image = package(spec);
    SimConfig config = device_for(spec);
    config.faults.silent = true;
    // The commands are called one by one below, without check_and_flash_ofw, so the header and the
    // first item are read from the image here to serve as their arguments.
    ofw::Info header{};
    ofw::load_info(view(image), header);
    ofw::Item item{};
    ofw::load_item(view(image), 0, item);

    // One public command of the flasher, the id it sends, and the error line expected after its
    // time-outs; a null line means that none is looked for.
    struct Command {
        const char* name;
        std::function<uint8_t(Flasher&)> run;
        uint8_t id;
        const char* last_line;
    };
    // The write case passes the 600-byte item, but the error names 256 bytes: the first block
    // fails and the remaining two are not tried, which is why the device hears a single command
    // repeated.
    const Command commands[] = {
        {"reset", [](Flasher& f) { return f.reset(); }, SIM_RESET, nullptr},
        {"init", [&](Flasher& f) { return f.flash_init(ofw::header_bytes(view(image), header), false); }, SIM_INIT,
         "ERROR: flash erase (error=6)"},
        {"write", [&](Flasher& f) { return f.flash_item(view(image), item); }, SIM_WRITE,
         "ERROR: writing 256 bytes to address 0x08000000, result=6"},
        {"verify", [](Flasher& f) { return f.verify(); }, SIM_VERIFY, "ERROR: verification failed"},
        {"start_app", [](Flasher& f) { return f.start_app(); }, SIM_START_APP,
         "ERROR: start_app command failed. Reason: 6"},
    };
    for (const Command& c : commands) {
        SCOPED_TRACE(c.name);
        // A new flasher for each command, so that the cmd_id in the time-out lines is 0 and the
        // clock starts from zero.
        FlasherHarness h(config);
        auto flasher = h.make_flasher();
        uint8_t result = 0;
        const std::string out = capture_stdout([&] { result = c.run(*flasher); });
        // start_app turns any failure into 1 and prints the 6 as its reason; the other four
        // commands return the 6 itself.
        EXPECT_EQ(result, c.id == SIM_START_APP ? 1 : 6);
        std::vector<std::string> lines = {"Timeout for cmd_id=0: 0.75s", "Timeout for cmd_id=0: 1.50s",
                                          "Timeout for cmd_id=0: 2.25s", "Timeout for cmd_id=0: 3.00s",
                                          "Timeout for cmd_id=0: 3.75s"};
        if (c.last_line != nullptr) {
            lines.push_back(c.last_line);
        }
        EXPECT_TRUE(lines_in_order(out, flasher_lines(lines)));
        // A silent device still records what it hears; it just does not answer.
        EXPECT_EQ(h.command_ids(), Bytes(5, c.id));
        for (size_t i = 0; i < h.device.commands().size(); ++i) {
            // Sends fall at 0, 0.75, 1.50, 2.25 and 3.00 s. The times are exact because the fake
            // clock moves straight to the end of each wait.
            EXPECT_EQ(h.device.commands()[i].time - FlasherHarness::START_US, static_cast<int64_t>(i) * 750000);
        }
        // The fifth window is waited out in full, 5 * 750 ms, before the command gives up.
        EXPECT_EQ(h.elapsed(), 3750000);
    }

    FlasherHarness h(config);
    auto flasher = h.make_flasher();
    msgs::bootloader::device_info info{};
    // Waiting for a device_info sends nothing and is not divided into windows: the result is the
    // same 6, after one wait of 5 s.
    EXPECT_EQ(flasher->get_remote_firmware_info(info), 6);
    EXPECT_EQ(h.elapsed(), 5000000);
}

// A package, the damage done to it when it is written, and the one line the flasher prints on
// refusing it. The setup starts from a default PackageSpec here, not from two_items.
struct ImageCase {
    const char* name;
    std::function<void(PackageSpec&)> setup;
    std::vector<std::string> damages;
    std::string line;  // "" for an image the validation accepts
};

// Refused images are refused before any device_info is awaited: no time
// passes and the device hears nothing.
TEST_F(FlasherTest, RefusesImagesBeforeTalking) {
    // The table ends at 72 + 5 * 24 = 192 bytes and the data at 192 + 5 * 8 = 232. Hence cut=191
    // takes the last byte of the table, and 232 in the data error is the length of the complete
    // image. The items share an address, but the damaged images are refused for their header or
    // size first.
    auto five_items = [](PackageSpec& p) { p.items = std::vector<ItemSpec>(5, ItemSpec{0x08000000, 8, 1, 1, 0}); };
    const ImageCase cases[] = {
        {"167 bytes", five_items, {"cut=167"}, "ERROR: invalid size of OFW data. 167"},
        {"wrong magic", five_items, {"magic"}, "ERROR: invalid OFW header"},
        {"wrong header crc", five_items, {"header-crc"}, "ERROR: invalid OFW header"},
        {"item count beyond the image", five_items, {"count=0xFFFFFFFF"}, "ERROR: invalid OFW header"},
        {"cut inside the item table", five_items, {"cut=191"}, "ERROR: invalid OFW header"},
        {"item data beyond the image", five_items, {"item-beyond=4"}, "ERROR: invalid size of OFW data. 232"},
        {"168 bytes, four empty items",
         [](PackageSpec& p) { p.items = std::vector<ItemSpec>(4, ItemSpec{0x08000000, 0, 1, 1, 0}); },
         {},
         ""},
    };
    std::vector<PackageJob> jobs;
    for (const ImageCase& c : cases) {
        PackageSpec spec;
        c.setup(spec);
        jobs.push_back({at(std::to_string(jobs.size()) + ".ofw"), spec, c.damages});
    }
    write_packages(jobs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const ImageCase& c = cases[i];
        SCOPED_TRACE(c.name);
        const Bytes image = read_file(jobs[i].path);
        SimConfig config = device_for(jobs[i].spec);
        // Makes the accepted image end in a known way too: with no device_info coming, its run
        // stops with 6 after the validation has passed.
        config.faults.silent = true;
        FlasherHarness h(config);
        auto flasher = h.make_flasher();
        uint8_t result = 0;
        const std::string out = capture_stdout([&] { result = flasher->check_and_flash_ofw(view(image), false, true); });
        if (c.line.empty()) {
            // Accepted: the flasher goes on to wait for the device.
            EXPECT_EQ(result, 6);
            EXPECT_TRUE(lines_in_order(out, flasher_lines({"Firmware info:", "ERROR: could not get remote firmware info"})));
            continue;
        }
        EXPECT_EQ(result, 3);
        // Compares the whole output, so a refused image must not print "Firmware info:" or
        // anything else taken from contents that failed validation.
        EXPECT_EQ(out, "flasher: " + c.line + "\n");
        EXPECT_EQ(h.elapsed(), 0);
        EXPECT_TRUE(h.device.commands().empty());
    }
}

// A message as it goes on the wire: one byte of id, the payload size in four bytes, lowest first,
// then the payload. The size is passed apart from the payload so that a test can make the two
// disagree. record(1, 73, ...) starts with 01 49 00 00 00 whatever payload follows.
Bytes record(uint8_t id, uint32_t size_field, const Bytes& payload) {
    Bytes out{id, static_cast<uint8_t>(size_field), static_cast<uint8_t>(size_field >> 8),
              static_cast<uint8_t>(size_field >> 16), static_cast<uint8_t>(size_field >> 24)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A device_info laid out by hand: hardware id at byte 4, serial at 8, version at 40 and the sender
// at 72, which makes 73 bytes the least that holds them all. The zero fill ends both strings. The
// size must be at least 46, where the version text ends.
Bytes device_info_payload(uint32_t hw_id, size_t size) {
    Bytes p(size, 0);
    memcpy(p.data() + 4, &hw_id, 4);  // the test runs little-endian, like the wire
    memcpy(p.data() + 8, "SN-X", 4);
    memcpy(p.data() + 40, "v1.0.0", 6);
    // With 72 bytes there is no byte 72, so the 1 goes to byte 0 instead of past the end of the
    // vector.
    p[72 < size ? 72 : 0] = 1;
    return p;
}

TEST_F(FlasherTest, SkipsMalformedReplies) {
    SimConfig config;
    config.faults.silent = true;
    FlasherHarness h(config);
    auto flasher = h.make_flasher();
    const std::vector<Bytes> frames = {
        record(1, 73, Bytes(10, 0)),                        // shorter than its size field
        Bytes(300, 0x01),                                   // over 256 bytes: an empty entry
        record(9, 0, {}),                                   // unknown id
        record(1, 72, device_info_payload(0x11, 72)),        // short device_info
        record(1, 80, device_info_payload(0xAB01, 80)),      // longer is fine: 73 bytes are read
    };
    // All frames are sent before the wait begins and in this order, so a good result means that
    // the four bad ones were passed over and the fifth was read in the same call.
    for (const Bytes& f : frames) {
        // A raw frame goes out with the header given here: protocol 4, from 0x30, to 6, the
        // harness's host address. The simulated device is silent, so these are the only replies.
        ASSERT_EQ(h.device_end().send_raw(net_device::Frame{4, 0x30, 6, view(f)}), 0);
    }
    msgs::bootloader::device_info info{};
    uint8_t result = 0xEE;
    const std::string out = capture_stdout([&] { result = flasher->get_remote_firmware_info(info); });
    EXPECT_EQ(result, 0);
    // The first two frames leave no trace in the output; the unknown id and the short device_info
    // get a line each.
    EXPECT_EQ(out, "flasher: Unexpected msg_id=9\nflasher: Failed to parse msg_id=1\n");
    // The short device_info carried 0x11, so this value can only come from the last frame.
    EXPECT_EQ(info.hw_id, 0xAB01u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.serial)), "SN-X");
    // The sender is byte 72, the last of the 73 that are read; the seven bytes after it are
    // ignored.
    EXPECT_EQ(info.sender, 1);
}

// Frames of other protocols or from other nodes never reach the queue; a
// sixth frame for the flasher overflows it.
TEST_F(FlasherTest, QueuesOnlyItsDevicesFrames) {
    SimConfig config;
    config.faults.silent = true;
    FlasherHarness h(config);
    auto flasher = h.make_flasher();
    // A complete ack: its size field of 5 matches the five zero bytes of payload.
    const Bytes ack = record(7, 5, {0, 0, 0, 0, 0});
    net_device::NetDevice& end = h.device_end();
    std::string out = capture_stdout([&] {
        // Twelve foreign frames, more than the queue's five places: six from node 0x31 and six of
        // protocol 5. Had they been queued, the overflow lines would appear in this capture.
        // on_frame is called directly and nothing reads the queue in this test, so what is queued
        // stays there.
        for (int i = 0; i < 6; ++i) {
            flasher->on_frame(end, net_device::Frame{4, 0x31, 6, view(ack)});
            flasher->on_frame(end, net_device::Frame{5, 0x30, 6, view(ack)});
        }
        // Exactly fills the queue, still without output. The two checks that follow depend on its
        // being full.
        for (int i = 0; i < 5; ++i) {
            flasher->on_frame(end, net_device::Frame{4, 0x30, 6, view(ack)});
        }
    });
    EXPECT_EQ(out, "");
    out = capture_stdout([&] { flasher->on_frame(end, net_device::Frame{4, 0x30, 6, view(ack)}); });
    EXPECT_EQ(out,
              "flasher: ERROR: input queue overflow with message ID: 7\nflasher: Input queue:\n"
              "flasher:   0: msg_id=7\nflasher:   1: msg_id=7\nflasher:   2: msg_id=7\n"
              "flasher:   3: msg_id=7\nflasher:   4: msg_id=7\n");
    // A frame that is no complete record only gets the listing.
    const Bytes cut = record(7, 50, {0});
    out = capture_stdout([&] { flasher->on_frame(end, net_device::Frame{4, 0x30, 6, view(cut)}); });
    EXPECT_EQ(out,
              "flasher:   0: msg_id=7\nflasher:   1: msg_id=7\nflasher:   2: msg_id=7\n"
              "flasher:   3: msg_id=7\nflasher:   4: msg_id=7\n");
}

// Started by hand, the simulated devices say what they print first and how
// a device is described.
TEST(SimBootloaderProgram, HelpSaysHowToRunIt) {
    // The texts are matched as they stand, line break included: "prints" has to end a line and
    // "port N" to begin the next, so rewrapping the help text fails this test.
    EXPECT_EQ(orvanta::test::help_lacks({SIM_BOOTLOADER}, {"Usage:", "prints\n\"port N\" first", "\"pty PATH\"",
                                                         "addr=N", "hw=N", "version=vX.Y.Z", "period=MS"}),
              "");
}

// A device description's numbers are read whole within their fields: an
// address of 0x130 or a hardware id beyond 32 bits is refused, never cut to
// another device's.
TEST(SimDeviceDescription, NumbersAreReadWholeWithinTheirFields) {
    // The refused numbers are ones that would turn into plausible values if cut: 0x130 to the
    // address 0x30, 256 to 0, the 33-bit 0x1AB01AB01 to 0xAB01AB01. In error=5:300 the second
    // number is too large, in flood=300:2 the first, so both sides of the colon are checked. In
    // 20x the leftover letter is the fault.
    const struct {
        const char* text;
        bool taken;
    } cases[] = {
        {"addr=0x30 hw=0xAB01 host=255 error=5:66", true},
        {"addr=0x130", false},
        {"addr=256", false},
        {"host=-1", false},
        {"hw=0x1AB01AB01", false},
        {"error=5:300", false},
        {"flood=300:2", false},
        {"period=20x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A new config for each text, so values taken from one cannot carry over into the next.
        SimConfig config;
        EXPECT_EQ(parse_sim_config(c.text, config), c.taken);
    }
    // The ends of the ranges are still accepted: the largest address and hardware id, and 0 for
    // the host. The parse is asserted because the fields say nothing after a refusal.
    SimConfig config;
    ASSERT_TRUE(parse_sim_config("addr=0xFF hw=0xFFFFFFFF host=0", config));
    EXPECT_EQ(config.address, 0xFF);
    EXPECT_EQ(config.hw_id, 0xFFFFFFFFu);
    EXPECT_EQ(config.host, 0);
}

}  // namespace
}  // namespace orvanta::firmware_tools::test
