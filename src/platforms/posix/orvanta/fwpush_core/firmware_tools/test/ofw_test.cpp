// Package files written by the independent Python writer, read back.

#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "orvanta/fwpush_core/firmware_tools/ofw.h"
#include "orvanta/fwpush_core/firmware_tools/test/firmware_test_support.h"

namespace orvanta::firmware_tools::test {
namespace {

// The tests hand a PackageSpec to the writer and run the ofw readers on the file it leaves under
// at(). Expected values come from the spec, so the writer and the readers have to agree on the
// layout.
class OfwFile : public orvanta::test::TempDir {};

// The sizes differ on purpose: 600 bytes, none at all, and 33, which is no multiple of four. The
// damage cases further down need item 2 to have data that can be spoiled.
PackageSpec three_items() {
    PackageSpec spec;
    spec.items = {ItemSpec{0x08000000, 600, 1, 0, 7}, ItemSpec{0x08010000, 0, 2, 1, 0},
                  ItemSpec{0x08020000, 33, 3, 1, 0}};
    return spec;
}

TEST_F(OfwFile, ReadsWhatTheWriterWrote) {
    const PackageSpec spec = three_items();
    write_package(at("a.ofw"), spec);
    const std::vector<uint8_t> image = read_file(at("a.ofw"));

    ASSERT_EQ(ofw::check_image(view(image), ofw::INFO_SIZE, true), ofw::ImageCheck::ok);
    ofw::Info info{};
    ASSERT_TRUE(ofw::load_info(view(image), info));
    // The length is given, so no terminator is expected after the four magic bytes; chip and
    // version are read up to theirs.
    EXPECT_EQ(std::string(info.magic, 4), "OFW2");
    EXPECT_EQ(info.hw_id, spec.hw_id);
    EXPECT_EQ(info.device_address, spec.address);
    EXPECT_EQ(std::string(info.chip), spec.chip);
    EXPECT_EQ(std::string(info.version), spec.version);
    EXPECT_EQ(info.item_count, 3u);
    // 144 bytes: the info and its table of three entries, without the items' data.
    EXPECT_EQ(ofw::header_bytes(view(image), info).len, 72u + 3 * 24);

    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ofw::Item item{};
        ASSERT_TRUE(ofw::load_item(view(image), i, item));
        EXPECT_EQ(item.flash_address, spec.items[i].flash);
        EXPECT_EQ(item.size, spec.items[i].size);
        EXPECT_EQ(item.word3, spec.items[i].word3);
        EXPECT_EQ(item.word5, spec.items[i].word5);
        const ConstSlice<uint8_t> data = ofw::item_data(view(image), item);
        EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.end()), seeded_bytes(spec.items[i]));
    }
    // Entry 1 covers bytes 96 to 119 and so needs 120 of them; 72 + 24 + 23 = 119 is one short.
    ofw::Item beyond{};
    EXPECT_FALSE(ofw::load_item(ConstSlice<uint8_t>{image.data(), 72 + 24 + 23}, 1, beyond));
}

// A file that cannot be read says why, in the system's words; a path that
// leads to no regular file is refused at once, a FIFO without a writer
// included.
TEST_F(OfwFile, ReadFailuresGiveTheReason) {
    write_package(at("a.ofw"), three_items());
    ASSERT_EQ(mkfifo(at("pipe.ofw").c_str(), 0644), 0);
    struct Case {
        std::string path;
        ofw::ReadResult result;
        std::string why;
    };
    // A directory can be opened for reading and fails only at the read, hence read_failed there.
    // /dev/zero has no end, so a reader waiting for end of file would not return.
    const Case cases[] = {
        {at("a.ofw"), ofw::ReadResult::ok, ""},
        {at("none.ofw"), ofw::ReadResult::open_failed, "No such file or directory"},
        {at("none/a.ofw"), ofw::ReadResult::open_failed, "No such file or directory"},
        {dir, ofw::ReadResult::read_failed, "Is a directory"},
        {at("pipe.ofw"), ofw::ReadResult::read_failed, "not a regular file"},
        {"/dev/zero", ofw::ReadResult::read_failed, "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<uint8_t> image;
        std::string why;
        EXPECT_EQ(ofw::read_package_file(c.path, image, &why), c.result);
        EXPECT_EQ(why, c.why);
    }
}

struct CheckCase {
    const char* name;
    std::vector<std::string> damages;
    size_t min_size;
    bool check_items;
    ofw::ImageCheck want;
};

TEST_F(OfwFile, ChecksRefuseDamagedImages) {
    // With three items the table ends at 72 + 3 * 24 = 144: a cut at 100 falls inside it, while
    // 167 clears it and fails only the caller's 168. A cut at 71 is too short even for a minimum
    // of 0. A count of 0xFFFFFFFF puts the table's end at 103079215152, which 32 bits would wrap
    // to 48, so the sum must be made in 64.
    const CheckCase cases[] = {
        {"intact", {}, 168, true, ofw::ImageCheck::ok},
        {"header crc", {"header-crc"}, 72, true, ofw::ImageCheck::bad_header},
        {"magic", {"magic"}, 72, true, ofw::ImageCheck::bad_header},
        {"item data, checked", {"item-data=2"}, 72, true, ofw::ImageCheck::bad_item_crc},
        {"item data, not checked", {"item-data=2"}, 72, false, ofw::ImageCheck::ok},
        {"item beyond the file", {"item-beyond=0"}, 72, false, ofw::ImageCheck::item_beyond_image},
        {"item count beyond the file", {"count=0xFFFFFFFF"}, 72, false, ofw::ImageCheck::table_beyond_image},
        {"cut inside the table", {"cut=100"}, 72, false, ofw::ImageCheck::table_beyond_image},
        {"cut inside the header", {"cut=71"}, 0, false, ofw::ImageCheck::too_short},
        {"under the minimum", {"cut=167"}, 168, false, ofw::ImageCheck::too_short},
    };
    // Files are named by their index, 0.ofw for the first case, so jobs[i] belongs to cases[i];
    // keep both in the same order.
    std::vector<PackageJob> jobs;
    for (const CheckCase& c : cases) {
        jobs.push_back({at(std::to_string(jobs.size()) + ".ofw"), three_items(), c.damages});
    }
    write_packages(jobs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const CheckCase& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> image = read_file(jobs[i].path);
        // 99 is no item of this package, so finding 2 afterwards shows that check_image stored it.
        uint32_t bad_item = 99;
        EXPECT_EQ(ofw::check_image(view(image), c.min_size, c.check_items, &bad_item), c.want);
        if (c.want == ofw::ImageCheck::bad_item_crc) {
            EXPECT_EQ(bad_item, 2u);
        }
    }
}

TEST_F(OfwFile, SmallestImages) {
    PackageSpec none;
    none.items.clear();
    // Four empty items make exactly the flasher's minimum of 168 bytes.
    PackageSpec four;
    four.items = std::vector<ItemSpec>(4, ItemSpec{0x08000000, 0, 1, 1, 0});
    write_packages({{at("none.ofw"), none, {}}, {at("four.ofw"), four, {}}});
    // The vector from read_file is a temporary that lives to the end of this statement, long
    // enough for the view into it.
    EXPECT_EQ(ofw::check_image(view(read_file(at("none.ofw"))), 72, true), ofw::ImageCheck::ok);

    const std::vector<uint8_t> image = read_file(at("four.ofw"));
    ASSERT_EQ(image.size(), 168u);
    EXPECT_EQ(ofw::check_image(view(image), 168, true), ofw::ImageCheck::ok);
}

}  // namespace
}  // namespace orvanta::firmware_tools::test
