/*
 * Tests how Image stores and loads raw image files and who owns its pixels. make_image builds
 * pictures that write_file stores and the path constructor reads back, while write_fixture makes
 * files from argument lists, so the reader also meets bytes that write_file did not produce. A
 * read that is refused throws, a write that is refused returns 1, and the failure tests then check
 * what is left in the directory. The file tests each work in a TempDir of their own; the last two
 * tests stay in memory.
 */
#include "orvanta/image/image.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_size_limit.h"
#include "test_files.h"

namespace orvanta::image {
namespace {

using test::read_bytes;
using test::TempDir;
using test::write_fixture;

// An image with pixels of its own, as a producer would fill it.
Image make_image(const std::string& format, uint32_t width, uint32_t height, uint8_t depth, uint32_t size) {
    // The caller works out `size`, as nothing here derives it from the geometry: 12-bit samples
    // take two bytes each, so a 6 x 4 mosaic needs 48.
    Image img;
    img.set_format(format);
    img.header.width = width;
    img.header.height = height;
    img.header.bit_depth = depth;
    img.allocate(size);
    for (uint32_t i = 0; i < size; ++i) {
        // 13 is odd, so the pattern runs through all 256 byte values before it repeats, and it
        // starts at 1. A shifted or zeroed pixel block therefore does not compare equal.
        img.data[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    return img;
}

TEST(ImageFile, WrittenFileReadsBackTheSame) {
    TempDir dir;
    Image img = make_image("rggb", 6, 4, 12, 6 * 4 * 2);
    img.metadata = {{"b", "x"}, {"a", 1}, {"dev_model", "Kamera Ü"}};
    const std::string path = dir.path("photo.orw");
    ASSERT_EQ(img.write_file(path), 0);

    Image back(path, false);
    // The magic has no terminating zero, hence the explicit length of 4; the format field can be
    // read as a C string here because "rggb" leaves zeros behind it.
    EXPECT_EQ(std::string(back.header.magic, 4), "ORW1");
    EXPECT_EQ(back.format, "rggb");
    EXPECT_EQ(std::string(back.header.format), "rggb");
    EXPECT_EQ(back.header.width, 6u);
    EXPECT_EQ(back.header.height, 4u);
    EXPECT_EQ(back.header.bit_depth, 12);
    EXPECT_EQ(back.header.data_size, 48u);
    EXPECT_EQ(back.metadata, img.metadata);
    ASSERT_NE(back.data, nullptr);
    EXPECT_EQ(memcmp(back.data, img.data, 48), 0);

    // Compact, sorted, UTF-8 metadata right behind the 64-byte header, and
    // nothing after the pixels.
    const std::string text = "{\"a\":1,\"b\":\"x\",\"dev_model\":\"Kamera \xC3\x9C\"}";
    const std::vector<uint8_t> bytes = read_bytes(path);
    // The metadata text is 39 bytes, so the file is 64 + 39 + 48 = 151 bytes long.
    ASSERT_EQ(bytes.size(), 64 + text.size() + 48);
    EXPECT_EQ(std::string(bytes.begin() + 64, bytes.begin() + 64 + static_cast<long>(text.size())), text);
    // The length counts bytes, not characters: the umlaut adds two.
    EXPECT_EQ(back.header.metadata_length, text.size());
    for (size_t i = 35; i < 64; ++i) {
        EXPECT_EQ(bytes[i], 0) << "reserved byte " << i;
    }
}

// An image without metadata still gets a metadata block, the four characters "null", which parses
// back to a null value. An empty block is no substitute, since the reader refuses it as invalid
// JSON.
TEST(ImageFile, NullMetadataIsStoredAsNull) {
    TempDir dir;
    Image img = make_image("GRAY", 2, 2, 8, 4);
    ASSERT_EQ(img.write_file(dir.path("a.orw")), 0);
    const std::vector<uint8_t> bytes = read_bytes(dir.path("a.orw"));
    EXPECT_EQ(std::string(bytes.begin() + 64, bytes.begin() + 68), "null");
    Image back(dir.path("a.orw"), false);
    EXPECT_TRUE(back.metadata.is_null());
}

// `args` goes to write_fixture and the other members are what the reader must report. Cases that
// leave out the depth or the metadata expect 8 and an empty object.
struct FixtureCase {
    const char* name;
    std::vector<std::string> args;
    const char* format;
    uint32_t width, height, data_size;
    uint8_t depth;
    const char* metadata;
};

// Files written by the independent Python writer, both versions.
TEST(ImageFile, ReadsFilesOfBothVersions) {
    // The sizes follow from the layouts: 3 x 3 samples of 12 bits take 9 * 2 = 18 bytes, NV12 at 4
    // x 2 takes 8 + 4 = 12, and UYVY at 2 x 3 takes 6 * 2 = 12. Code 200 has no name, which yields
    // an empty format and is no reason to refuse the file.
    const FixtureCase cases[] = {
        {"v1 8-bit mosaic", {"--format", "grbg", "--width", "4", "--height", "2", "--metadata", "{\"exp_time\":1.5}"},
         "grbg", 4, 2, 8, 8, "{\"exp_time\":1.5}"},
        {"v1 12-bit mosaic", {"--format", "bggr", "--width", "3", "--height", "3", "--depth", "12"},
         "bggr", 3, 3, 18, 12, "{}"},
        {"v1 NV12", {"--format", "NV12", "--width", "4", "--height", "2", "--metadata", "[1,2]"},
         "NV12", 4, 2, 12, 8, "[1,2]"},
        {"v0 code 6", {"--version", "0", "--format", "RGBx", "--width", "2", "--height", "1", "--metadata", "{\"t\":7}"},
         "RGBx", 2, 1, 8, 8, "{\"t\":7}"},
        {"v0 code 2 16-bit", {"--version", "0", "--format", "rggb", "--width", "2", "--height", "2", "--depth", "16"},
         "rggb", 2, 2, 8, 16, "{}"},
        {"v0 code 12", {"--version", "0", "--format", "UYVY", "--width", "2", "--height", "3"},
         "UYVY", 2, 3, 12, 8, "{}"},
        {"v0 code 200", {"--version", "0", "--format", "GRAY", "--code", "200", "--width", "3", "--height", "1"},
         "", 3, 1, 3, 8, "{}"},
    };
    TempDir dir;
    for (const FixtureCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path("f.orw");
        ASSERT_EQ(write_fixture(path, c.args), 0);
        Image img(path, false);
        EXPECT_EQ(img.format, c.format);
        // The name is copied without a terminator into 16 zeroed bytes, so the comparison covers
        // the padding too. Version 0 files must come out with the same field, although they are
        // written with a format code.
        char field[16] = {};
        memcpy(field, c.format, strlen(c.format));
        EXPECT_EQ(memcmp(img.header.format, field, 16), 0) << "format field is the name, zero-padded";
        EXPECT_EQ(img.header.width, c.width);
        EXPECT_EQ(img.header.height, c.height);
        EXPECT_EQ(img.header.data_size, c.data_size);
        EXPECT_EQ(img.header.bit_depth, c.depth);
        EXPECT_EQ(img.metadata, nlohmann::json::parse(c.metadata));
        ASSERT_NE(img.data, nullptr);
        // The fixture writer fills pixel byte i with 7 * i + 3; byte 17, the last of the largest
        // case, is 122.
        for (uint32_t i = 0; i < c.data_size; ++i) {
            ASSERT_EQ(img.data[i], static_cast<uint8_t>(7 * i + 3)) << "pixel byte " << i;
        }
    }
}

TEST(ImageFile, HeaderOnlyReadingSkipsPixelsAndToleratesACutPixelBlock) {
    TempDir dir;
    const std::string path = dir.path("cut.orw");
    // The cut takes 1000 bytes off the end, leaving 3096 of the 4096 pixel bytes. The header's
    // data_size still reports the full 4096, as nothing compares it with the file in this mode.
    ASSERT_EQ(write_fixture(path, {"--width", "64", "--height", "64", "--metadata", "{\"a\":2}", "--cut", "1000"}), 0);
    Image img(path, true);
    EXPECT_EQ(img.data, nullptr);
    EXPECT_EQ(img.buffer, nullptr);
    EXPECT_EQ(img.header.data_size, 4096u);
    EXPECT_EQ(img.format, "rggb");
    EXPECT_EQ(img.metadata["a"], 2);
}

// Sixteen characters fill the field and leave no room for a terminating zero. A reader that
// treated it as a C string would run on into the header bytes that follow.
TEST(ImageFile, SixteenCharacterFormatNameIsReadWithinItsField) {
    TempDir dir;
    const std::string path = dir.path("long.orw");
    ASSERT_EQ(write_fixture(path, {"--format", "ABCDEFGHIJKLMNOP", "--width", "1", "--height", "1"}), 0);
    Image img(path, false);
    EXPECT_EQ(img.format, "ABCDEFGHIJKLMNOP");
}

struct BadFileCase {
    const char* name;
    std::vector<std::string> args;  // empty: the file holds `raw` instead
    std::string raw;
    // The cut pixel block and the oversized data_size need false here, because a header-only read
    // accepts a file whose pixels are missing.
    bool header_only;
    const char* error;  // expected text of a std::runtime_error; null: a JSON parse error
};

TEST(ImageFile, BadFilesAreRefusedWithoutReadingPastThem) {
    // The magic is judged before the length: fewer than four bytes count as an invalid header,
    // while a correct magic followed by only 20 of the remaining 60 bytes counts as a file that is
    // too short. In the metadata case the cut of 5 removes the single pixel byte and the last four
    // bytes of the JSON text.
    const BadFileCase cases[] = {
        {"bad magic", {}, "ORW2" + std::string(60, '\0'), false, "invalid image file header"},
        {"empty file", {}, "", true, "invalid image file header"},
        {"three bytes", {}, "ORW", true, "invalid image file header"},
        {"cut header", {}, "ORW1" + std::string(20, '\0'), true, "is shorter than its header announces"},
        {"empty metadata", {"--width", "2", "--height", "2", "--metadata", ""}, "", true, nullptr},
        {"metadata not JSON", {"--width", "2", "--height", "2", "--metadata", "{a}"}, "", true, nullptr},
        {"metadata cut", {"--width", "1", "--height", "1", "--metadata", "{\"key\":1}", "--pixels", "fill:0",
                          "--cut", "5"}, "", true, "is shorter than its header announces"},
        {"pixels cut", {"--width", "8", "--height", "8", "--cut", "1"}, "", false,
         "is shorter than its header announces"},
        // 4 GiB announced by a file of a few bytes must not be allocated.
        {"size far beyond the file", {"--width", "1", "--height", "1", "--data-size", "4294967295"}, "", false,
         "is shorter than its header announces"},
    };
    TempDir dir;
    for (const BadFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path("bad.orw");
        if (c.args.empty()) {
            // The temporary stream closes at the end of the statement, so the bytes are in the
            // file before Image opens it.
            std::ofstream(path, std::ios::binary) << c.raw;
        } else {
            ASSERT_EQ(write_fixture(path, c.args), 0);
        }
        if (c.error == nullptr) {
            // parse_error does not derive from std::runtime_error, so the handler below would not
            // catch it; these cases are checked apart.
            EXPECT_THROW(Image(path, c.header_only), nlohmann::json::parse_error);
            continue;
        }
        try {
            Image img(path, c.header_only);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

// A file that cannot be read is named with the system's reason; one that is
// no raw image file is named.
TEST(ImageFile, UnreadableFilesAreNamedWithTheReason) {
    TempDir dir;
    std::ofstream(dir.path("text.orw")) << "JFIF";
    // A directory can be opened for reading on POSIX and fails only at the read, hence "reading"
    // and not "opening" in its message. The texts are compared whole, in both reading modes.
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {dir.path("none.orw"), "error opening file " + dir.path("none.orw") + ": No such file or directory"},
        {dir.path(), "error reading file " + dir.path() + ": Is a directory"},
        {dir.path("text.orw"), "invalid image file header: " + dir.path("text.orw")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        for (const bool header_only : {true, false}) {
            try {
                Image img(c.path, header_only);
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
    }
}

TEST(ImageFile, WriteFailuresReportOneAndLeaveNoFile) {
    TempDir dir;
    Image img = make_image("RGB", 2, 2, 8, 12);
    EXPECT_EQ(img.write_file(dir.path("missing/dir/a.orw")), 1);

    // These two bytes are not valid UTF-8, so the JSON library throws when it serialises them;
    // write_file has to turn that into its return value.
    img.metadata = {{"text", std::string("\xff\xfe")}};
    EXPECT_EQ(img.write_file(dir.path("utf8.orw")), 1);
    EXPECT_FALSE(std::filesystem::exists(dir.path("utf8.orw")));

    // Plain ASCII this time, so only the length of the text can be the reason for the refusal.
    img.metadata = {{"text", std::string(70000, 'a')}};
    EXPECT_EQ(img.write_file(dir.path("long.orw")), 1);
    EXPECT_FALSE(std::filesystem::exists(dir.path("long.orw")));

    // The header announces 10 bytes but no pixels were ever allocated, so the writer has to notice
    // before it copies from `data`.
    Image header_only;
    header_only.header.data_size = 10;
    EXPECT_EQ(header_only.write_file(dir.path("nodata.orw")), 1);
    EXPECT_FALSE(std::filesystem::exists(dir.path("nodata.orw")));
}

// A disk that fills up while the pixels are written: a child process whose
// file size limit is 4 KiB writes a 12 KiB image.
// Through a link the cut file it leads to goes too.
TEST(ImageFile, AFailedWriteIsAFailureAndLeavesNoFile) {
    TempDir dir;
    // The link starts out dangling, and its relative target resolves inside the same directory, so
    // writing through it would create real.orw.
    ASSERT_EQ(symlink("real.orw", dir.path("link.orw").c_str()), 0);
    for (const char* name : {"full.orw", "link.orw"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.path(name);
        Image img = make_image("RGB", 64, 64, 8, 64 * 64 * 3);
        // The limit applies to a whole process and its hard value cannot be raised again without
        // privilege, so it is set in a child.
        const pid_t pid = fork();
        if (pid == 0) {
            // By default SIGXFSZ kills the process; once ignored, the write that crosses the limit
            // fails with EFBIG instead.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{4096, 4096};
            setrlimit(RLIMIT_FSIZE, &limit);
            // _exit skips destructors and exit handlers, so the child does not clean up through
            // its copies of the parent's objects. errno is read straight after write_file, which
            // must therefore keep the cause of the failure through its own cleanup.
            _exit(img.write_file(path) == 1 && errno == EFBIG ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "write_file reported success, or not why it failed";
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    // exists() follows links, so the check in the loop would also pass if only the link had been
    // removed; this one looks at the target itself.
    EXPECT_FALSE(std::filesystem::exists(dir.path("real.orw"))) << "no cut photo behind the link";
}

// An image that replaces another is synced before it takes the name: a
// write that fails (a disk that fills, here a file size limit) leaves the
// earlier image whole under it, and nothing beside it.
TEST(ImageFile, AFailedWriteKeepsTheEarlierImage) {
    TempDir dir;
    const std::string path = dir.path("photo.orw");
    Image earlier = make_image("RGB", 4, 4, 8, 4 * 4 * 3);
    earlier.metadata = {{"earlier", true}};
    ASSERT_EQ(earlier.write_file(path), 0);
    Image later = make_image("RGB", 64, 64, 8, 64 * 64 * 3);
    {
        orvanta::test::FileSizeLimit limit(4096);
        EXPECT_EQ(later.write_file(path), 1);
        EXPECT_EQ(errno, EFBIG);
    }
    Image back(path, false);
    EXPECT_EQ(back.header.width, 4u);
    EXPECT_EQ(back.metadata, earlier.metadata);
    // Listing the directory also catches a temporary file left under a name the test does not
    // know.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"photo.orw"});
}

TEST(Image, MoveLeavesTheSourceEmpty) {
    Image a = make_image("RGB", 2, 1, 8, 6);
    a.metadata = {{"k", 1}};
    // Taken before the move, to show that the pixels change hands and are not copied to a new
    // address.
    uint8_t* pixels = a.data;
    Image b(std::move(a));
    EXPECT_EQ(b.data, pixels);
    EXPECT_EQ(b.format, "RGB");
    EXPECT_EQ(b.metadata["k"], 1);
    EXPECT_EQ(b.header.data_size, 6u);
    // Reading `a` after the move is deliberate. `data` is a raw pointer, which a member-wise move
    // would merely copy, leaving the source pointing at pixels that now belong to `b`.
    EXPECT_EQ(a.format, "");
    EXPECT_TRUE(a.metadata.is_null());
    EXPECT_EQ(a.buffer, nullptr);
    EXPECT_EQ(a.data, nullptr);
}

TEST(Image, PreparingKeepsAFittingBufferAndItsOwner) {
    // A media buffer of someone else that already has the right size is
    // written in place; the image does not take it over.
    std::vector<uint8_t> media(4 * 2 * 3, 0xAB);
    Image out;
    out.data = media.data();
    out.header.data_size = static_cast<uint32_t>(media.size());
    out.metadata = {{"keep", true}};
    // 4 x 2 pixels of three 8-bit samples need 24 bytes, exactly what data_size already says, so
    // nothing is allocated. The null `buffer` checked below marks the memory as not owned.
    out.prepare_rgb(4, 2, 8);
    EXPECT_EQ(out.data, media.data());
    EXPECT_EQ(out.buffer, nullptr);
    EXPECT_EQ(out.data[5], 0xAB) << "old contents stay";
    EXPECT_EQ(out.format, "RGB");
    EXPECT_EQ(std::string(out.header.format), "RGB");
    EXPECT_EQ(std::string(out.header.magic, 4), "ORW1");
    EXPECT_EQ(out.header.bit_depth, 8);
    EXPECT_EQ(out.metadata["keep"], true);

    // Two bytes per sample double the need to 48, which no longer matches, so the image moves to a
    // buffer of its own.
    out.prepare_rgb(4, 2, 16);
    EXPECT_EQ(out.header.data_size, 48u);
    EXPECT_NE(out.data, media.data());
    EXPECT_EQ(out.data, out.buffer.get());
    EXPECT_EQ(out.data[5], 0) << "a new buffer is zeroed";

    // 70000 * 70000 * 3 is 14.7 billion bytes, more than the 32-bit data_size can hold. The size
    // has to be checked before any header field is set, or the width of 4 would be lost.
    EXPECT_THROW(out.prepare_rgb(70000, 70000, 8), std::length_error);
    EXPECT_EQ(out.header.width, 4u) << "a refused size changes nothing";
}

}  // namespace
}  // namespace orvanta::image
