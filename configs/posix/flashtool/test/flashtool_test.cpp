// flashtool as a program against the simulated device program on loopback
// UDP and on a pseudo-terminal.

#include <cctype>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/pty_pair.h"
#include "support/temp_dir.h"
#include "orvanta/fwpush_core/firmware_tools/test/firmware_test_support.h"

namespace orvanta::firmware_tools::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The package most tests start from. Its items lie well apart: 600 bytes at 0x08000000 end at
// 0x08000258, far below the second at 0x08040000. Left at their defaults, the hardware id is
// 0xAB01 and the address 0x30, as the --file-info test shows, which fits the device start_devices
// adds.
PackageSpec app_package(const std::string& version = "v1.1.0") {
    PackageSpec spec;
    spec.version = version;
    spec.items = {ItemSpec{0x08000000, 600, 1, 0, 0}, ItemSpec{0x08040000, 100, 2, 1, 0}};
    return spec;
}

// The first line of an output that holds "ERROR" (or "" when none does).
std::string first_error_line(const std::string& out) {
    for (const std::string& line : lines_of(out)) {
        if (line.find("ERROR") != std::string::npos) {
            return line;
        }
    }
    return "";
}

// Each test gets its own directory for packages and the simulator's state file, and runs the real
// flashtool program against a simulated device process. start_devices must come before flashtool
// is called with the default interface, since it fills in that text.
class FlashtoolTest : public orvanta::test::TempDir {
protected:
    // Devices on loopback UDP: 0x30 runs v1.0.0 of the package's hardware,
    // plus any others the test names.
    void start_devices(std::vector<std::string> devices = {}) {
        // Put in front of the test's own devices, so 0x30 is there in every test that calls this.
        devices.insert(devices.begin(), "addr=0x30 hw=0xAB01 version=v1.0.0 serial=SN-0030 period=200");
        // Both ends need the other's port. This one is picked in advance because the simulator
        // must be told where to send; the simulator's own is left at 0 for the system to choose
        // and is read back once it runs.
        host_port = free_udp_port();
        std::vector<std::string> args{"-i", "udp://127.0.0.1:0:127.0.0.1:" + std::to_string(host_port) + "/255"};
        for (const std::string& d : devices) {
            args.push_back("--device");
            args.push_back(d);
        }
        sim = std::make_unique<SimBootloaderProcess>(args, at("state.json"));
        // An ASSERT in a helper ends only the helper, not the test; a simulator that failed to
        // start leaves interface empty and the test runs on to fail later.
        ASSERT_NE(sim->port(), 0);
        // The simulator's description turned round: local port first, then the remote one. With
        // host port 7106 and simulator port 7100 it would be flashtool's own default interface.
        interface = "udp://127.0.0.1:" + std::to_string(host_port) + ":127.0.0.1:" + std::to_string(sim->port()) +
                    "/0x06";
    }

    // Runs the program to its end and returns its output, with its exit status in status. Tests
    // that give their own -i, or need none, pass false for with_interface.
    std::string flashtool(std::vector<std::string> args, int& status, bool with_interface = true) {
        if (with_interface) {
            args.insert(args.begin(), {"-i", interface});
        }
        args.insert(args.begin(), FLASHTOOL);
        return run_for_output(args, status);
    }

    // Compares the simulated flash byte for byte with each item's data, then the version the
    // device reports. The last check demands that the device has left its bootloader and runs the
    // application.
    void expect_flashed(const nlohmann::json& device, const PackageSpec& spec) {
        ASSERT_TRUE(device.is_object());
        for (const ItemSpec& item : spec.items) {
            EXPECT_EQ(SimBootloaderProcess::flash_of(device, item.flash, item.size), seeded_bytes(item));
        }
        EXPECT_EQ(device["version"], spec.version);
        EXPECT_EQ(device["bootloader"], false);
    }

    // The port flashtool binds on its side, not the one the simulator listens on.
    uint16_t host_port = 0;
    std::string interface;
    // Empty until start_devices makes the UDP simulator; the serial test puts one on a
    // pseudo-terminal here instead.
    std::unique_ptr<SimBootloaderProcess> sim;
};

// Runs the same command twice. The first run must go through the whole update, the second must
// recognise the firmware and only start the application again.
TEST_F(FlashtoolTest, FlashesTheDeviceThenFindsItCurrent) {
    const PackageSpec spec = app_package();
    write_package(at("app.ofw"), spec);
    start_devices();

    int status = -1;
    std::string out = flashtool({"-f", at("app.ofw"), "-d", "0x30"}, status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_TRUE(lines_in_order(out, {"flashtool: OFW file loaded: " + at("app.ofw"),
                                     "flashtool: Flash \"" + at("app.ofw") + "\" to device, addr 0x30",
                                     "flasher: Device info received from application", "flasher: Firmware verified",
                                     "flasher: Firmware info checked from running application"}));
    expect_flashed(sim->device_state(0x30), spec);

    out = flashtool({"-f", at("app.ofw"), "-d", "0x30"}, status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(lines_in_order(out, {"flasher: Firmware already updated", "flasher: Start application",
                                     "flasher: Firmware info checked from running application"}));
    // The list covers both runs, so only its last two entries are compared: 5 is the verify
    // command and 6 start_app. Had the second run erased or written anything, other ids would
    // stand between or after them.
    const Bytes ids = SimBootloaderProcess::command_ids(sim->device_state(0x30));
    // Must be an ASSERT: with fewer than two ids the iterator end() - 2 below would point before
    // the list.
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(Bytes(ids.end() - 2, ids.end()), (Bytes{5, 6})) << "only verify and start_app the second time";
}

TEST_F(FlashtoolTest, PrintsDeviceAndFileInfo) {
    write_package(at("app.ofw"), app_package());
    start_devices();

    int status = -1;
    std::string out = flashtool({"--dev-info", "-d", "0x30"}, status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(lines_in_order(out, {"flashtool: Get device info, address=0x30", "flashtool: Device info:",
                                     "flashtool:   Hardware ID: 0x0000AB01", "flashtool:   Serial number: SN-0030",
                                     "flashtool:   Version: v1.0.0"}));

    out = flashtool({"--file-info", "-f", at("app.ofw")}, status);
    EXPECT_EQ(status, 0) << out;
    // Compares the whole output, unlike the search for lines above, so an extra line, such as one
    // from the flasher, would fail too.
    EXPECT_EQ(out, "flashtool: OFW file loaded: " + at("app.ofw") + "\nflashtool: Get info for OFW file: " +
                       at("app.ofw") +
                       "\nflashtool: Firmware info:\nflashtool:   Hardware ID: 0x0000AB01\n"
                       "flashtool:   Device address: 0x30\nflashtool:   Chip: ORV-MCU\n"
                       "flashtool:   Version: v1.1.0\n");
    // Looked at after both runs, so it also shows that the --dev-info request gets its answer
    // without any entry in the command list.
    EXPECT_TRUE(sim->device_state(0x30)["commands"].empty()) << "the device hears nothing";
}

// An older package, a development build included, is refused with status 1
// and the device hears nothing; --force flashes it.
TEST_F(FlashtoolTest, OlderPackageNeedsForce) {
    // The package names address 0x30 but the runs use -d 0x31, so this also covers the option
    // taking precedence over the package.
    const PackageSpec spec = app_package("v1.1.0");
    write_package(at("app.ofw"), spec);
    // The suffix of a build four commits past v1.1.0 must not lift it over v1.2.0.
    write_package(at("dirty.ofw"), app_package("v1.1.0-4-g0a1b2c3-dirty"));
    start_devices({"addr=0x31 hw=0xAB01 version=v1.2.0 period=200"});

    int status = -1;
    for (const char* package : {"app.ofw", "dirty.ofw"}) {
        SCOPED_TRACE(package);
        const std::string out = flashtool({"-f", at(package), "-d", "0x31"}, status);
        EXPECT_EQ(status, 1) << out;
        EXPECT_EQ(out.find("Firmware already updated"), std::string::npos) << out;
        // One side has to be a std::string: two const char pointers would be compared as
        // addresses, not as text.
        const std::string version = package == std::string("app.ofw") ? "v1.1.0" : "v1.1.0-4-g0a1b2c3-dirty";
        EXPECT_TRUE(lines_in_order(
            out, {"flasher: ERROR: firmware " + version + " is older than the device's v1.2.0, not flashed",
                  "flashtool: ERROR: the package is older than the device's firmware and was not flashed "
                  "(--force flashes it)"}))
            << out;
        const nlohmann::json device = sim->device_state(0x31);
        // The same device serves both packages and its list is not cleared between them, so an
        // empty list after the second run speaks for both refusals.
        EXPECT_EQ(SimBootloaderProcess::command_ids(device), Bytes{});
        EXPECT_EQ(device["version"], "v1.2.0");
    }

    // Works on the device the refused runs left alone, still at v1.2.0, and must take it down to
    // v1.1.0.
    const std::string out = flashtool({"-f", at("app.ofw"), "-d", "0x31", "--force"}, status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(lines_in_order(out, {"flasher: Force update, skip version check", "flasher: Flash erased"}));
    expect_flashed(sim->device_state(0x31), spec);
}

// A package that no device can take is refused with status 1 before the
// device hears anything, forced or not: 18 items, one more than an init
// record holds, or two items that overlap in flash (which the device's
// verification fails after its erase). Each was sent a reset and left in
// its bootloader without a version.
TEST_F(FlashtoolTest, APackageNoDeviceTakesIsRefusedBeforeTheDeviceHearsAnything) {
    struct Case {
        const char* file;
        std::vector<ItemSpec> items;
        std::string line;
    };
    // Items of 16 bytes placed 0x100 apart cannot overlap, so their number is the only reason left
    // to refuse the package.
    std::vector<ItemSpec> eighteen;
    for (uint32_t i = 0; i < 18; ++i) {
        eighteen.push_back(ItemSpec{0x08000000 + 0x100 * i, 16, i + 1, 1, 0});
    }
    const std::string refused = "flasher: ERROR: firmware package not flashed, nothing sent: ";
    // In the second case 6000 bytes from 0x08000000 reach to 0x08001770, past the next item's
    // start at 0x08001000. In the third both items begin at the same address, so the smaller lies
    // wholly inside the larger.
    const Case cases[] = {
        {"big.ofw", eighteen,
         refused + "a package of 18 items: a device takes at most 17 (its header and item table go in one init record "
                   "of at most 512 bytes)"},
        {"overlap.ofw",
         {ItemSpec{0x08000000, 6000, 1, 0, 0}, ItemSpec{0x08001000, 600, 2, 1, 0}},
         refused + "items 1 (6000 bytes at 0x08000000) and 2 (600 bytes at 0x08001000) overlap in flash"},
        {"one-address.ofw",
         {ItemSpec{0x08000000, 600, 1, 0, 0}, ItemSpec{0x08000000, 100, 2, 1, 0}},
         refused + "items 1 (600 bytes at 0x08000000) and 2 (100 bytes at 0x08000000) overlap in flash"},
    };
    for (const Case& c : cases) {
        // Only the items are replaced. Version and hardware id still suit the device at 0x30, so
        // neither can be the cause of a refusal.
        PackageSpec spec = app_package("v1.1.0");
        spec.items = c.items;
        write_package(at(c.file), spec);
    }
    start_devices();
    for (const Case& c : cases) {
        // The plain run comes first, then the forced one, and both must give the same line:
        // --force lifts only the version check.
        for (const std::vector<std::string>& force :
             {std::vector<std::string>{}, std::vector<std::string>{"--force"}}) {
            SCOPED_TRACE(std::string(c.file) + (force.empty() ? "" : " --force"));
            int status = -1;
            std::vector<std::string> args{"-f", at(c.file), "-d", "0x30"};
            args.insert(args.end(), force.begin(), force.end());
            const std::string out = flashtool(args, status);
            EXPECT_EQ(status, 1) << out;
            EXPECT_EQ(first_error_line(out), c.line) << out;
            const nlohmann::json device = sim->device_state(0x30);
            // One simulator serves all the runs and its list keeps growing, so a single command
            // sent by any earlier run would show up here as well.
            EXPECT_EQ(SimBootloaderProcess::command_ids(device), Bytes{});
            EXPECT_EQ(device["bootloader"], false) << "the application runs on";
            EXPECT_EQ(device["version"], "v1.0.0");
        }
    }
}

// The help says what --force does: it flashes a package that is not newer,
// and never one of another hardware id (CommandLines).
TEST_F(FlashtoolTest, HelpSaysWhatForceDoes) {
    int status = -1;
    const std::string out = flashtool({"--help"}, status, false);
    EXPECT_EQ(status, 0);
    // The local name hides the fixture's path helper at() for the rest of this test, which needs
    // no files.
    const size_t at = out.find("--force");
    ASSERT_NE(at, std::string::npos) << out;
    // The option's text as one line, whatever the help's wrapping.
    std::string force;
    // Each run of white space becomes one space, so "not newer" at the end of a line and an
    // indented "than" on the next are found as "not newer than".
    for (const char c : out.substr(at)) {
        // isspace is undefined for negative values, which a plain char can hold for bytes above
        // 127, hence the cast.
        if (!std::isspace(static_cast<unsigned char>(c))) {
            force += c;
        } else if (!force.empty() && force.back() != ' ') {
            force += ' ';
        }
    }
    EXPECT_NE(force.find("not newer than the device's firmware"), std::string::npos) << out;
    EXPECT_NE(force.find("never one of another hardware id"), std::string::npos) << out;
    // The text searched runs from the first --force to the end of the help, so the later options'
    // texts are covered as well.
    EXPECT_EQ(force.find("HW_ID mismatch"), std::string::npos) << out;
}

// A development build of the device's own version replaces it without
// --force.
TEST_F(FlashtoolTest, DirtyBuildOfTheSameVersionIsFlashed) {
    // Same version number as the device's v1.0.0 apart from the suffix. Were the suffix ignored,
    // the run would end as already updated, also with status 0, so the test looks for the erase
    // and the new version string.
    const PackageSpec spec = app_package("v1.0.0-dirty");
    write_package(at("dirty.ofw"), spec);
    start_devices();
    int status = -1;
    const std::string out = flashtool({"-f", at("dirty.ofw"), "-d", "0x30"}, status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(lines_in_order(out, {"flasher: Flash erased", "flasher: Firmware verified"})) << out;
    expect_flashed(sim->device_state(0x30), spec);
}

// One run of the program and what it must give. The error is compared as a whole line, while lines
// need only occur in the output in this order, with others allowed between them.
struct CommandCase {
    const char* name;
    std::vector<std::string> args;  // {dir} stands for the test directory
    int status;
    std::string error;  // the first line holding ERROR, "" for none
    std::vector<std::string> lines;
};

// Replaces every {dir} in its own copy of the text: with /tmp/t, "{dir}/app.ofw" becomes
// "/tmp/t/app.ofw". The search starts over after each replacement, so a dir that itself held {dir}
// would never let it end.
std::string with_dir(std::string text, const std::string& dir) {
    for (size_t at; (at = text.find("{dir}")) != std::string::npos;) {
        // 5 is the length of "{dir}".
        text.replace(at, 5, dir);
    }
    return text;
}

// Runs the whole table against one set of devices, so no case may flash 0x30: a changed version
// there would spoil the cases after it.
TEST_F(FlashtoolTest, CommandLines) {
    // With address 0 in the package and -d 0 on the command line, neither source gives an address,
    // which is the one way to miss it with a package given.
    PackageSpec address0 = app_package();
    address0.address = 0;
    // Without items only the 72 bytes of the header remain. They pass the package check, so
    // --file-info prints them, but the flasher refuses them as too short.
    PackageSpec empty = app_package();
    empty.items.clear();
    // The third entry names the damage done to an otherwise good package. The cut at 100 bytes
    // lies past the 72-byte header, inside the item table, and is still reported as an invalid
    // header; damage to an item's data or position is reported as invalid items.
    write_packages({
        {at("app.ofw"), app_package(), {}},
        {at("address0.ofw"), address0, {}},
        {at("magic.ofw"), app_package(), {"magic"}},
        {at("crc.ofw"), app_package(), {"header-crc"}},
        {at("item.ofw"), app_package(), {"item-data=1"}},
        {at("cut.ofw"), app_package(), {"cut=100"}},
        {at("beyond.ofw"), app_package(), {"item-beyond=1"}},
        {at("empty.ofw"), empty, {}},
    });
    ASSERT_EQ(mkfifo(at("pipe.ofw").c_str(), 0644), 0);
    // 0x31 differs from the package only in its hardware id. 0x32 matches it but answers command
    // 5, the verify, with an error, for the last case.
    start_devices({"addr=0x31 hw=0xAB02 version=v1.0.0 period=200",
                   "addr=0x32 hw=0xAB01 version=v1.0.0 period=200 error=5:66"});

    const CommandCase cases[] = {
        {"no mode", {}, 1, "flashtool: ERROR: wrong arguments, specify either --ofw or --dev-info",
         {"Flashes a device from a firmware package (OFW2) over the bootloader protocol, reads a"}},
        {"file info alone", {"--file-info"}, 1,
         "flashtool: ERROR: wrong arguments, specify either --ofw or --dev-info", {}},
        {"package and device info", {"-f", "{dir}/app.ofw", "--dev-info", "-d", "0x30"}, 0, "",
         {"flashtool: OFW file loaded: {dir}/app.ofw", "flashtool: Get device info, address=0x30",
          "flashtool:   Version: v1.0.0"}},
        {"address 0 everywhere", {"-f", "{dir}/address0.ofw", "-d", "0"}, 1,
         "flashtool: ERROR: missing or invalid device address (--dev-addr)", {}},
        {"address from the package", {"-f", "{dir}/app.ofw", "-d", "0", "--dev-info"}, 0, "",
         {"flashtool: Get device info, address=0x30"}},
        {"device info from a device that does not answer", {"--dev-info", "-d", "0x3F"}, 1,
         "flashtool: ERROR: no device info from address 0x3F within 5 s", {}},
        {"device info without address", {"--dev-info"}, 1,
         "flashtool: ERROR: missing or invalid device address (--dev-addr)", {}},
        {"missing file", {"-f", "{dir}/none.ofw", "-d", "0x30"}, 1,
         "flashtool: ERROR: open OFW file: {dir}/none.ofw: No such file or directory", {}},
        {"a directory", {"-f", "{dir}", "-d", "0x30"}, 1, "flashtool: ERROR: read OFW file: {dir}: Is a directory", {}},
        // Refused at once: a FIFO without a writer holds a plain open for good.
        {"a FIFO", {"-f", "{dir}/pipe.ofw", "-d", "0x30"}, 1,
         "flashtool: ERROR: read OFW file: {dir}/pipe.ofw: not a regular file", {}},
        {"a device", {"-f", "/dev/zero", "-d", "0x30"}, 1, "flashtool: ERROR: read OFW file: /dev/zero: not a regular file",
         {}},
        {"wrong magic", {"-f", "{dir}/magic.ofw", "-d", "0x30"}, 1, "flashtool: ERROR: invalid OFW header", {}},
        {"wrong header crc", {"-f", "{dir}/crc.ofw", "-d", "0x30"}, 1, "flashtool: ERROR: invalid OFW header", {}},
        {"an altered item", {"-f", "{dir}/item.ofw", "-d", "0x30"}, 1, "flashtool: ERROR: invalid OFW items", {}},
        {"cut inside the item table", {"-f", "{dir}/cut.ofw", "-d", "0x30"}, 1, "flashtool: ERROR: invalid OFW header",
         {}},
        {"an item beyond the end", {"-f", "{dir}/beyond.ofw", "-d", "0x30"}, 1, "flashtool: ERROR: invalid OFW items",
         {}},
        {"a package without items", {"-f", "{dir}/empty.ofw", "--file-info"}, 0, "",
         {"flashtool: OFW file loaded: {dir}/empty.ofw", "flashtool:   Version: v1.1.0"}},
        {"a package without items is too short to flash", {"-f", "{dir}/empty.ofw", "-d", "0x30"}, 1,
         "flasher: ERROR: invalid size of OFW data. 72", {}},
        {"another hardware id", {"-f", "{dir}/app.ofw", "-d", "0x31"}, 1,
         "flasher: ERROR: unexpected remote HW ID: 0x0000AB02 (expected 0x0000AB01)", {}},
        {"verify refused", {"-f", "{dir}/app.ofw", "-d", "0x32"}, 1, "flasher: ERROR: verification failed", {}},
    };
    for (const CommandCase& c : cases) {
        // Names the case in every failure below, as all of them share the same few lines of
        // checks.
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        for (const std::string& a : c.args) {
            // dir is the fixture's temporary directory, known only at run time, which is why the
            // table uses a placeholder.
            args.push_back(with_dir(a, dir));
        }
        int status = -1;
        const std::string out = flashtool(args, status);
        EXPECT_EQ(status, c.status) << out;
        // For a case with an empty error this demands that no line of the output holds ERROR at
        // all.
        EXPECT_EQ(first_error_line(out), with_dir(c.error, dir)) << out;
        std::vector<std::string> lines;
        for (const std::string& l : c.lines) {
            lines.push_back(with_dir(l, dir));
        }
        EXPECT_TRUE(lines_in_order(out, lines));
    }
    // Nothing was flashed by any of these runs.
    const Bytes ids = SimBootloaderProcess::command_ids(sim->device_state(0x30));
    // Only 0x30's commands are counted; the devices at 0x31 and 0x32 are judged by status and
    // error line of their cases alone.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 3), 0);
}

// Repeats the message of Flashtool::run word for word, so the two must change together. The
// "flashtool: " in front is left to the caller.
std::string not_an_address(const std::string& text) {
    return "ERROR: wrong arguments: --dev-addr " + text + " is not a device address, 0 to 255 (0x00 to 0xFF)";
}

// Command lines with unusable options: one line, status 1, no device.
TEST_F(FlashtoolTest, OptionErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    // The bad numbers are ones a careless conversion would accept: cut to a byte, 300 becomes 44
    // and 0x130 becomes 0x30, a real device in the other tests; 48x read up to its first letter is
    // 48, again 0x30. The messages with curly quotes come from the option library.
    const Case cases[] = {
        {{"--bogus"}, "Option ‘bogus’ does not exist (flashtool --help lists the options)"},
        {{"-d", "300", "--dev-info"}, "flashtool: " + not_an_address("300")},
        {{"-d", "0x130", "--dev-info"}, "flashtool: " + not_an_address("0x130")},
        {{"-d", "-1", "--dev-info"}, "flashtool: " + not_an_address("-1")},
        {{"-d", "x", "--dev-info"}, "flashtool: " + not_an_address("x")},
        {{"-d", "48x", "--dev-info"}, "flashtool: " + not_an_address("48x")},
        {{"--dev-info", "-f"}, "Option ‘f’ is missing an argument (flashtool --help lists the options)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        int status = -1;
        const std::string out = flashtool(c.args, status, false);
        EXPECT_EQ(status, 1);
        // The whole output is compared, so the refusal must be this one line, without the help
        // after it.
        EXPECT_EQ(out, c.line + "\n");
    }
    int status = -1;
    const std::string out = flashtool({"--dev-info", "-d", "0x30", "-i", "tcp://nowhere/1"}, status, false);
    EXPECT_EQ(status, 1);
    // The line comes from the interface factory, so it lacks the "flashtool: " that the program's
    // own errors carry.
    EXPECT_EQ(out, "ERROR: unsupported interface type \"tcp\", supported types: serial, can, udp, udpserial\n");
}

// The tool's own node address is the whole text after the last '/', a
// number from 0 to 255: /0x106, /262 and /6x are no node 6, and the device
// hears nothing of a run that would flash it.
TEST_F(FlashtoolTest, AnInterfaceAddressThatIsNoNodeSendsNothing) {
    write_package(at("app.ofw"), app_package());
    start_devices();
    // Keeps everything up to and including the last slash, so each bad address takes the place of
    // 0x06 while the ports stay those of the running simulator.
    const std::string without_address = interface.substr(0, interface.rfind('/') + 1);
    // 0x106 is 262, and either cut to a byte would be 6, as would 6x read up to its letter. Such a
    // run would pass as the usual node 6 and flash the device.
    for (const std::string address : {"0x106", "262", "6x"}) {
        SCOPED_TRACE(address);
        int status = -1;
        const std::string out =
            flashtool({"-i", without_address + address, "-f", at("app.ofw"), "-d", "0x30"}, status, false);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(out, "ERROR: invalid interface description: node address \"" + address +
                           "\" is not a whole number from 0 to 255 (0x00 to 0xFF)\n");
    }
    const nlohmann::json device = sim->device_state(0x30);
    // The simulator may have no state for a device it has heard nothing for. That counts as
    // nothing received, and testing it first keeps command_ids from being called on a value that
    // is no object.
    EXPECT_TRUE(!device.is_object() || SimBootloaderProcess::command_ids(device).empty()) << device.dump();
}

// The serial framing on a pseudo-terminal: the device program holds the
// master side, flashtool opens the other as it would a USB adapter.
TEST_F(FlashtoolTest, FlashesOverASerialLine) {
    const PackageSpec spec = app_package();
    write_package(at("app.ofw"), spec);
    // Built here instead of by start_devices, which sets up UDP ports. The terminal's path is
    // known only once the process runs, so the interface text is put together afterwards.
    sim = std::make_unique<SimBootloaderProcess>(
        std::vector<std::string>{"--pty", "--device", "addr=0x30 hw=0xAB01 version=v1.0.0 period=200"},
        at("state.json"));
    ASSERT_FALSE(sim->pty().empty());
    int status = -1;
    const std::string out =
        flashtool({"-i", "serial://" + sim->pty() + ":115200/0x06", "-f", at("app.ofw"), "-d", "0x30"}, status, false);
    EXPECT_EQ(status, 0) << out;
    expect_flashed(sim->device_state(0x30), spec);
}

// Started with its standard output and error closed, it keeps its printout
// off the device's serial line: waiting for a device that stays silent, it
// writes nothing down the line, and the closed descriptors are held, not
// taken by the line.
TEST_F(FlashtoolTest, WithItsOutputClosedThePrintoutStaysOffTheLine) {
    // The test itself holds the terminal pair with no device behind it, so any byte on the line
    // can only have come from flashtool.
    orvanta::test::PtyPair line;
    ASSERT_TRUE(line.ok());
    const orvanta::test::LineRun run = orvanta::test::run_on_line_with_output_closed(
        line, {FLASHTOOL, "-i", "serial://" + line.slave_path + ":115200/0x06", "--dev-info", "-d", "0x30"}, false);
    ASSERT_TRUE(run.opened);
    // Nobody answers, so the run lasts for the whole wait for device information and prints its
    // error, the very output that must not reach the line.
    EXPECT_EQ(run.status, 1) << "no device info";
    EXPECT_EQ(run.bytes, "");
    // Open takes the lowest free descriptor, so with 1 and 2 closed the serial line could become
    // standard output. Both must instead be held by something harmless, here the root directory.
    EXPECT_EQ(run.output_target, "/");
    EXPECT_EQ(run.error_target, "/");
}

}  // namespace
}  // namespace orvanta::firmware_tools::test
