// The firmware map over directories of packages written by the independent
// Python writer.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_stdout.h"
#include "support/temp_dir.h"
#include "orvanta/fwpush_core/firmware_map/firmware_map.h"
#include "orvanta/fwpush_core/firmware_tools/test/firmware_test_support.h"

namespace orvanta::fwpush_core {
namespace {

using firmware_tools::test::ItemSpec;
using firmware_tools::test::lines_of;
using firmware_tools::test::PackageJob;
using firmware_tools::test::PackageSpec;
using firmware_tools::test::seeded_bytes;
using firmware_tools::test::write_packages;
using orvanta::test::capture_stdout;

// Each test builds its packages in a temporary directory, scans it with stdout captured, and
// checks both the printed lines and the resulting map. The lines matter as much as the map, since
// they alone say why a file was left out.
class FirmwareMapTest : public orvanta::test::TempDir {
protected:
    // Three items far apart in flash, so a package built from this fails only for what a test
    // changes: the first ends at 0x0800012C (300 bytes), well below the second at 0x08010000.
    static PackageSpec three_items(uint32_t hw_id) {
        PackageSpec spec;
        spec.hw_id = hw_id;
        spec.items = {ItemSpec{0x08000000, 300, 1, 1, 0}, ItemSpec{0x08010000, 20, 2, 1, 0},
                      ItemSpec{0x08020000, 40, 3, 1, 0}};
        return spec;
    }

    // The printed lines, in the order the file system listed the files.
    std::vector<std::string> scan(const std::string& directory, FirmwareMap& map) {
        // The map is assigned inside the capture, so whatever the caller had in it is replaced by
        // the result of the scan.
        const std::string out = capture_stdout([&] { map = create_firmware_map(directory); });
        return lines_of(out);
    }
};

// Every line the scan prints, whatever the listing order, with each error
// line right in front of the file's "Failed to load" line. A whole package
// that no device can take (18 items, items that overlap in flash) is left out
// too: flashed on every run, it would get its devices blacklisted. Items
// that only meet are no overlap.
TEST_F(FirmwareMapTest, TakesOnlyValidPackageFiles) {
    PackageSpec eighteen = three_items(0xAB);
    eighteen.items.clear();
    for (uint32_t i = 0; i < 18; ++i) {
        // 16 bytes every 0x100 leave gaps between the items, so the item count is the one thing
        // wrong with this package.
        eighteen.items.push_back(ItemSpec{0x08000000 + 0x100 * i, 16, i + 1, 1, 0});
    }
    PackageSpec overlapping = three_items(0xAC);
    // 6000 is 0x1770, so item 1 covers 0x08000000 up to 0x08001770 and item 2 starts inside it, at
    // 0x08001000.
    overlapping.items = {ItemSpec{0x08000000, 6000, 1, 0, 0}, ItemSpec{0x08001000, 512, 2, 1, 0}};
    PackageSpec one_address = three_items(0xAD);
    one_address.items[2].flash = one_address.items[1].flash;
    PackageSpec meeting = three_items(0xAE);
    // The same sizes, but item 2 starts at 0x08001770, the first address after item 1. One byte
    // lower would be an overlap.
    meeting.items = {ItemSpec{0x08000000, 6000, 1, 0, 0}, ItemSpec{0x08001770, 512, 2, 1, 0}};
    write_packages({
        {at("eighteen.ofw"), eighteen, {}},
        {at("overlapping.ofw"), overlapping, {}},
        {at("one-address.ofw"), one_address, {}},
        {at("meeting.ofw"), meeting, {}},
        {at("app.ofw"), three_items(0xA1), {}},
        {at("bootloader-x.ofw"), three_items(0xA2), {}},
        {at("APP.OFW"), three_items(0xA3), {}},
        {at("app.ofw.bak"), three_items(0xA4), {}},
        {at(".ofw"), three_items(0xA5), {}},
        {at("crc.ofw"), three_items(0xA6), {"header-crc"}},
        {at("item.ofw"), three_items(0xA7), {"item-data=2"}},
        {at("cut.ofw"), three_items(0xA8), {"cut=100"}},
        {at("beyond.ofw"), three_items(0xA9), {"item-beyond=1"}},
        {at("short.ofw"), three_items(0xAA), {"cut=40"}},
    });
    write("notes.txt", "not a package");
    std::filesystem::create_directory(at("sub"));

    FirmwareMap map;
    std::vector<std::string> lines = scan(dir, map);
    const std::string p = "fwpush_core: ";
    // One group for each directory entry: the last line names the file, and a line before it gives
    // the error. Files with the same fault share the same error text, so only its place in front
    // of the naming line ties it to a file.
    const std::vector<std::vector<std::string>> groups = {
        {p + "OFW file loaded: " + at("app.ofw")},
        {p + "OFW file loaded: " + at("meeting.ofw")},
        {p + "Ignoring bootloader file: " + at("bootloader-x.ofw")},
        {p + "Ignoring entry: " + at("APP.OFW")},
        {p + "Ignoring entry: " + at("app.ofw.bak")},
        {p + "Ignoring entry: " + at(".ofw")},
        {p + "Ignoring entry: " + at("notes.txt")},
        {p + "Ignoring entry: " + at("sub")},
        {p + "ERROR: invalid OFW header", p + "Failed to load OFW file " + at("crc.ofw")},
        {p + "ERROR: invalid OFW items", p + "Failed to load OFW file " + at("item.ofw")},
        {p + "ERROR: invalid OFW header", p + "Failed to load OFW file " + at("cut.ofw")},
        {p + "ERROR: invalid OFW items", p + "Failed to load OFW file " + at("beyond.ofw")},
        {p + "ERROR: invalid OFW header", p + "Failed to load OFW file " + at("short.ofw")},
        {p + "ERROR: " + at("eighteen.ofw") +
             " cannot be flashed: a package of 18 items: a device takes at most 17 (its header and item table go in "
             "one init record of at most 512 bytes)",
         p + "Failed to load OFW file " + at("eighteen.ofw")},
        {p + "ERROR: " + at("overlapping.ofw") +
             " cannot be flashed: items 1 (6000 bytes at 0x08000000) and 2 (512 bytes at 0x08001000) overlap in flash",
         p + "Failed to load OFW file " + at("overlapping.ofw")},
        {p + "ERROR: " + at("one-address.ofw") +
             " cannot be flashed: items 2 (20 bytes at 0x08010000) and 3 (40 bytes at 0x08010000) overlap in flash",
         p + "Failed to load OFW file " + at("one-address.ofw")},
    };
    size_t expected_lines = 0;
    for (const auto& group : groups) {
        SCOPED_TRACE(group.back());
        expected_lines += group.size();
        const auto last = std::find(lines.begin(), lines.end(), group.back());
        ASSERT_NE(last, lines.end());
        if (group.size() == 2) {
            // Guards the step back to last - 1, which would leave the vector if the naming line
            // came first.
            ASSERT_NE(last, lines.begin());
            EXPECT_EQ(*(last - 1), group[0]);
        }
    }
    // Catches lines that no group expects: 8 groups of one line and 8 of two make 24.
    EXPECT_EQ(lines.size(), expected_lines);

    // Only app.ofw and meeting.ofw survive. Each package has its own hardware id, so none can be
    // missing merely because it was a duplicate.
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at(0xAE).path, at("meeting.ofw"));
    const FirmwareInfo& app = map.at(0xA1);
    EXPECT_EQ(app.path, at("app.ofw"));
    EXPECT_EQ(app.info.hw_id, 0xA1u);
    EXPECT_EQ(std::string(app.info.version), "v1.1.0");
    // The stored image is the file byte for byte, so later reads of items need no second look at
    // the disk.
    EXPECT_EQ(app.data, firmware_tools::test::read_file(at("app.ofw")));
}

// The file name itself is acceptable here; it is the parent directory's name that matches
// "bootloader" in the full path.
TEST_F(FirmwareMapTest, BootloaderDirectoryIgnoresEverything) {
    std::filesystem::create_directory(at("bootloader-images"));
    write_packages({{at("bootloader-images/app.ofw"), three_items(0xA1), {}}});
    FirmwareMap map;
    const std::vector<std::string> lines = scan(at("bootloader-images"), map);
    EXPECT_EQ(lines, (std::vector<std::string>{"fwpush_core: Ignoring bootloader file: " + at("bootloader-images/app.ofw")}));
    EXPECT_TRUE(map.empty());
}

TEST_F(FirmwareMapTest, MissingDirectoryGivesAnEmptyMap) {
    FirmwareMap map;
    // An entry put in beforehand shows that a failed scan really hands back an empty map, and that
    // the old contents do not linger.
    map[1] = FirmwareInfo{};
    const std::vector<std::string> lines = scan(at("none"), map);
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 tests for a prefix. The rest of the line is the exception's own text,
    // so only the directory name is looked for in it.
    EXPECT_EQ(lines[0].rfind("fwpush_core: Failed to load firmware files. Reason: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(at("none")), std::string::npos);
    EXPECT_TRUE(map.empty());
}

TEST_F(FirmwareMapTest, FirstPackageOfAHardwareIdStays) {
    PackageSpec empty = three_items(0xB1);
    // No items means nothing to overlap or exceed the limit, so the flashability check has no
    // objection.
    empty.items.clear();
    PackageSpec second = three_items(0xA1);
    // The different version makes the two packages of one hardware id distinct; the scan does not
    // compare versions to choose between them.
    second.version = "v9.0.0";
    write_packages({{at("one.ofw"), three_items(0xA1), {}}, {at("two.ofw"), second, {}}, {at("empty.ofw"), empty, {}}});

    FirmwareMap map;
    const std::vector<std::string> lines = scan(dir, map);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at(0xB1).info.item_count, 0u) << "a package without items loads";
    // Which one is first is the file system's choice; the line names the one kept.
    const std::string kept = map.at(0xA1).path;
    const std::string dropped = kept == at("one.ofw") ? at("two.ofw") : at("one.ofw");
    // The dropped file still gets its "loaded" line, directly followed by the duplicate line. 161
    // is 0xA1 in decimal.
    const std::vector<std::string> want = {"fwpush_core: OFW file loaded: " + dropped,
                                           "fwpush_core: Duplicating HW id 161 with " + kept};
    const auto at_dropped = std::find(lines.begin(), lines.end(), want[0]);
    ASSERT_NE(at_dropped, lines.end());
    // Makes sure that a line follows before it is read.
    ASSERT_NE(at_dropped + 1, lines.end());
    EXPECT_EQ(*(at_dropped + 1), want[1]);
    // Three "loaded" lines, one for each file, and one duplicate line.
    EXPECT_EQ(lines.size(), 4u);
}

// Every run gets a copy of the map: it must stand on its own.
TEST_F(FirmwareMapTest, CopyOwnsItsImages) {
    write_packages({{at("app.ofw"), three_items(0xA1), {}}});
    auto original = std::make_unique<FirmwareMap>();
    capture_stdout([&] { *original = create_firmware_map(dir); });
    const FirmwareMap copy = *original;
    // The original is destroyed before the copy is read, so a copy that still pointed into the
    // original's buffers would be reading freed memory here.
    original.reset();
    const FirmwareInfo& package = copy.at(0xA1);
    EXPECT_EQ(package.info.item_count, 3u);
    ofw::Item item{};
    ASSERT_TRUE(ofw::load_item(package.image(), 0, item));
    const ConstSlice<uint8_t> data = ofw::item_data(package.image(), item);
    // Compares the item's content with what the writer was told to put there, which proves more
    // than a matching header would.
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.end()), seeded_bytes(three_items(0xA1).items[0]));
}

}  // namespace
}  // namespace orvanta::fwpush_core
