// Mission files: written by an independent Python writer (test/write_mission.py)
// or by the storage itself, read back item by item.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_stdout.h"
#include "orvanta/containers/checksum.h"
#include "orvanta/file/test/parameters_file_fixture.h"
#include "orvanta/mission/mission_storage.h"
#include "orvanta/msgs/mission.h"
#include "orvanta/tasks/tasks.h"

namespace orvanta {
namespace {

using orvanta::test::capture_stdout;

// Radians per degree: `make` multiplies by it so that the cases can state positions in degrees,
// while a Waypoint holds radians.
constexpr double DEG = 1.0 / 57.29577951308232;
constexpr float PI = 3.14159265f;

// Mission files live in the working directory: each test runs in a fresh
// one, with the storage's contexts closed afterwards.
class MissionStorageTest : public orvanta::test::TempDir {
protected:
    // The base class goes first because `dir` is needed for the chdir. The old working directory
    // is saved before it is left, so that TearDown can return to it by absolute path.
    void SetUp() override {
        TempDir::SetUp();
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        _previous = cwd;
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    // The storage comes from mission_storage() and outlives the fixture, so a context left open
    // here would carry its mission into the next test. The contexts are closed while the test's
    // directory is still the working one, and the directory is left before the base class tears
    // down.
    void TearDown() override {
        storage->close_read(&storage->read);
        storage->close_write();
        EXPECT_EQ(chdir(_previous.c_str()), 0);
        TempDir::TearDown();
    }

    // Writes a mission file with the Python writer; returns its id.
    uint64_t write_fixture(const std::string& items, const char* name_id = nullptr) {
        // The writer's arguments: the interpreter, the script, the directory to write into (the
        // test's own, through the working directory) and the items as JSON. With `name_id` the
        // file is named after that id instead of the hash of its content, which gives a file whose
        // name and bytes disagree.
        std::vector<std::string> args{PYTHON3, MISSION_WRITER, ".", items};
        if (name_id != nullptr) {
            args.push_back("--name-id");
            args.push_back(name_id);
        }
        const orvanta::test::ChildResult r = orvanta::test::run_in_child([&] {
            std::vector<char*> argv;
            for (std::string& a : args) {
                // The pointers lead into the strings of `args`, which must stay unchanged until
                // execv has taken them.
                argv.push_back(a.data());
            }
            // execv finds the end of the argument list by this null pointer.
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails, as on success it does not return. The status 127 then
            // fails the check on `r.status`, so a missing interpreter is not taken for an empty
            // mission.
            return 127;
        });
        EXPECT_EQ(r.status, 0) << r.out;
        // The writer prints the id in hex, and stoull throws if it printed no number.
        return std::stoull(r.out, nullptr, 16);
    }

    // The raw bytes stored under the id's name, for comparing a file before and after a write.
    // format_filename gives "./misn_<id>.dat", and substr(2) drops the "./".
    std::string file_of(uint64_t id) {
        char path[MISSION_PATH_SIZE];
        Slice<char> out{path, 0, sizeof(path)};
        format_filename(id, out);
        return read(std::string(path, out.len).substr(2));
    }

    // Every item of the mission, and the lines printed while reading it.
    std::vector<Waypoint> read_all(uint64_t id, std::string* printed = nullptr) {
        std::vector<Waypoint> items;
        MissionReadContext* ctx = storage->open_read(id);
        EXPECT_NE(ctx, nullptr);
        if (ctx == nullptr) {
            return items;
        }
        // Read errors are reported on stdout, so the walk runs under the capture. get_next gives
        // nonzero both at the end and at a bad record, and the printed lines are what tells the
        // two apart.
        const std::string out = capture_stdout([&] {
            Waypoint wp;
            while (ctx->get_next(wp) == 0) {
                items.push_back(wp);
            }
        });
        // A walk that has ended must have closed the file by itself, whether it ran out of items
        // or met a bad one.
        EXPECT_FALSE(ctx->is_open());
        if (printed != nullptr) {
            *printed = out;
        }
        return items;
    }

    // Ends the writing of `id`: 0 when it is stored, else -1 with `why`.
    int finish(uint64_t id, std::string* why = nullptr) {
        // finish_write fills the buffer in both outcomes: a stored mission is expected to give an
        // empty text, so `why` can be compared without looking at the result first.
        char text[MissionWriteContext::WHY_SIZE];
        const int result = storage->finish_write(id, text);
        if (why != nullptr) {
            *why = text;
        }
        return result;
    }

    MissionStorage* storage = mission_storage();

private:
    std::string _previous;
};

// Builds an expected item from degrees for the position, and from metres, m/s, radians and
// microseconds for the rest. `type` is the Waypoint's type, one less than the type in the file.
// `commands` may be shorter than the array, since the rest stays zero, but must not be longer, as
// the copy does not check.
Waypoint make(uint8_t type, double lat_deg, double lon_deg, float alt, float speed, float yaw, float radius,
              int64_t wait, std::vector<uint8_t> commands = {}) {
    Waypoint wp{};
    wp.type = type;
    wp.lat = lat_deg * DEG;
    wp.lon = lon_deg * DEG;
    wp.alt = alt;
    wp.speed = speed;
    wp.yaw = yaw;
    wp.radius = radius;
    wp.wait = wait;
    std::copy(commands.begin(), commands.end(), wp.commands);
    return wp;
}

// Positions may differ by 1e-12 rad. One unit of the file's latitude, 1e-7 degrees, is about
// 1.7e-9 rad, so an item that is off by a single unit still fails.
void expect_same(const Waypoint& got, const Waypoint& want) {
    EXPECT_EQ(got.type, want.type);
    EXPECT_NEAR(got.lat, want.lat, 1e-12);
    EXPECT_NEAR(got.lon, want.lon, 1e-12);
    EXPECT_FLOAT_EQ(got.alt, want.alt);
    EXPECT_FLOAT_EQ(got.speed, want.speed);
    // NaN equals nothing, itself included, so an item without a yaw needs a check of its own.
    if (std::isnan(want.yaw)) {
        EXPECT_TRUE(std::isnan(got.yaw));
    } else {
        EXPECT_NEAR(got.yaw, want.yaw, 1e-6f);
    }
    EXPECT_FLOAT_EQ(got.radius, want.radius);
    EXPECT_EQ(got.wait, want.wait);
    EXPECT_EQ(std::vector<uint8_t>(got.commands, got.commands + 5), std::vector<uint8_t>(want.commands, want.commands + 5));
}

// One mission file: the JSON handed to the Python writer, the items that must be read before the
// walk ends, and the exact text printed on the way. A case with a bad record still lists the good
// items ahead of it.
struct ParseCase {
    const char* what;
    const char* items;
    std::vector<Waypoint> want;
    const char* printed;
};

// What a yaw of 32767 in the file becomes. It must be defined above `kParses`, whose initializers
// use it.
const float NO_YAW = std::nanf("");

// In the file, positions are in 1e-7 degrees, altitude, speed and radius in thousandths, and yaw
// in hundredths of a degree: 12500 reads as 12.5 m and 9000 as pi/2. A record is a type byte, four
// length bytes and the payload, so "0400000000" is type 4 with an empty payload, and "01000000" is
// one byte short of a header. A land record takes 28 bytes, hence the "pos 28" of an error in the
// record after one.
const ParseCase kParses[] = {
    {"a hover: radius 0 becomes 1 m, the wait is in microseconds",
     R"([{"type": 1, "lat": 251325400, "lon": 553851390, "alt": 12500, "speed": 3000, "radius": 0,
          "wait": 2500000, "yaw": 9000, "commands": [5, 7]}])",
     {make(0, 25.13254, 55.385139, 12.5f, 3, PI / 2, 1, 2500000, {5, 7})}, ""},
    {"a pass keeps radius 0; a land leaves radius and wait at 0",
     R"([{"type": 2, "lat": -10000000, "lon": 20000000, "alt": -500, "speed": 8000, "radius": 0, "yaw": 32767},
         {"type": 2, "lat": 1, "lon": 2, "alt": 3, "speed": 4, "radius": 1500, "yaw": 0},
         {"type": 3, "lat": 5, "lon": 6, "alt": 7, "speed": 800, "yaw": -9000}])",
     {make(1, -1, 2, -0.5f, 8, NO_YAW, 0, 0), make(1, 1e-7, 2e-7, 0.003f, 0.004f, 0, 1.5f, 0),
      make(2, 5e-7, 6e-7, 0.007f, 0.8f, -PI / 2, 0, 0)},
     ""},
    {"a longer payload is read and its extra bytes skipped",
     R"([{"type": 3, "lat": 1, "speed": 500, "yaw": 32767, "extra": 9}, {"type": 3, "lat": 2, "yaw": 32767}])",
     {make(2, 1e-7, 0, 0, 0.5f, NO_YAW, 0, 0), make(2, 2e-7, 0, 0, 0, NO_YAW, 0, 0)}, ""},
    {"a short payload",
     R"([{"type": 3, "yaw": 32767}, {"type": 1, "cut": 1}])",
     {make(2, 0, 0, 0, 0, NO_YAW, 0, 0)}, "mission: ERROR: parsing mission item at pos 28\n"},
    {"an unknown type",
     R"([{"raw": "0400000000"}])",
     {}, "mission: ERROR: unsupported item type: 4\nmission: ERROR: parsing mission item at pos 0\n"},
    {"a length beyond what the file holds",
     R"([{"type": 3, "yaw": 32767}, {"raw": "01ffffffff0102030405"}])",
     {make(2, 0, 0, 0, 0, NO_YAW, 0, 0)}, "mission: ERROR: reading mission item at pos 28\n"},
    {"a file ending inside a record header ends quietly",
     R"([{"type": 3, "yaw": 32767}, {"raw": "01000000"}])",
     {make(2, 0, 0, 0, 0, NO_YAW, 0, 0)}, ""},
};

TEST_F(MissionStorageTest, ParsesItems) {
    for (const ParseCase& c : kParses) {
        SCOPED_TRACE(c.what);
        const uint64_t id = write_fixture(c.items);
        std::string printed;
        const std::vector<Waypoint> got = read_all(id, &printed);
        // An ASSERT, because the loop below indexes both vectors by the size of one.
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            expect_same(got[i], c.want[i]);
        }
        EXPECT_EQ(printed, c.printed);
    }
}

// 0x7fff stands for no yaw. A half turn may come out as pi or -pi, so its magnitude is compared.
// 27000 is 270 degrees, still within int16, and must wrap to -90; the subtraction of a full turn
// costs some float precision, hence the wider tolerance.
TEST(MissionYaw, FromHundredthsOfADegree) {
    EXPECT_TRUE(std::isnan(MissionReadContext::parse_yaw_int16(0x7fff)));
    EXPECT_NEAR(std::fabs(MissionReadContext::parse_yaw_int16(18000)), PI, 1e-6f);
    EXPECT_NEAR(MissionReadContext::parse_yaw_int16(-9000), -PI / 2, 1e-6f);
    EXPECT_NEAR(MissionReadContext::parse_yaw_int16(27000), -PI / 2, 1e-5f);
}

// The id is written as 16 upper-case digits with its leading zero kept, so names have one fixed
// length. `len` leaves out the terminating zero, which must be there all the same: 17 bytes hold a
// hash of 16 digits.
TEST(MissionFileName, IsTheIdInHex) {
    char path[MISSION_PATH_SIZE];
    Slice<char> out{path, 0, sizeof(path)};
    format_filename(0x0123456789ABCDEFull, out);
    EXPECT_EQ(std::string(path, out.len), "./misn_0123456789ABCDEF.dat");
    EXPECT_EQ(path[out.len], '\0');
    char digits[17];
    Slice<char> hash{digits, 0, sizeof(digits)};
    format_hash(0xFEDCBA9876543210ull, hash);
    EXPECT_EQ(std::string(digits, hash.len), "FEDCBA9876543210");
}

// The file exists under the id 0xAA but its content hashes to something else, so opening must
// compare the hash and not just find the name.
TEST_F(MissionStorageTest, RefusesAFileThatDoesNotHashToItsName) {
    write_fixture(R"([{"type": 3}])", "00000000000000AA");
    EXPECT_EQ(storage->open_read(0xAA), nullptr);
    EXPECT_EQ(storage->open_read(0x1234), nullptr);  // no file at all
}

// FNV-1a starts from the offset basis and mixes in one byte at a time, so zero bytes leave the
// basis itself as the id. Such a file opens as a valid mission with no items.
TEST_F(MissionStorageTest, AnEmptyFileIsTheMissionOfTheOffsetBasis) {
    write("misn_CBF29CE484222325.dat", "");
    MissionReadContext* ctx = storage->open_read(FNV1A_64_INIT);
    ASSERT_NE(ctx, nullptr);
    EXPECT_FALSE(ctx->has_next());
    Waypoint wp;
    EXPECT_EQ(ctx->get_next(wp), -1);
}

// The bytes of a mission file with `count` items, cycling through hover, pass and land. Most items
// carry their index in some field, so a skipped, repeated or swapped item shows in a comparison.
// The record kinds differ in length, so records fall at varying places in a read buffer.
std::vector<uint8_t> items_file(size_t count) {
    std::vector<uint8_t> bytes;
    uint8_t record[64];
    for (size_t i = 0; i < count; ++i) {
        int n = 0;
        if (i % 3 == 0) {
            msgs::mission::hover h;
            h.lat = static_cast<int32_t>(i * 1000);
            h.wait = static_cast<uint32_t>(i);
            // Not 0, which a hover would read back as 1 m.
            h.radius = 2000;
            // The remainder keeps the yaw at 29999 or less, within int16 and away from 32767,
            // which would mean no yaw.
            h.yaw = static_cast<int16_t>(i % 30000);
            n = msgcodec::serialize(h, record, sizeof(record));
        } else if (i % 3 == 1) {
            msgs::mission::pass p;
            p.lon = -static_cast<int32_t>(i);
            p.speed = 5000;
            p.yaw = 0x7fff;
            p.commands[4] = static_cast<uint8_t>(i);
            n = msgcodec::serialize(p, record, sizeof(record));
        } else {
            msgs::mission::land l;
            l.alt = static_cast<int32_t>(i);
            l.yaw = -100;
            n = msgcodec::serialize(l, record, sizeof(record));
        }
        // Only the `n` bytes that were serialized belong to the file; the rest of `record` may
        // hold an earlier item.
        bytes.insert(bytes.end(), record, record + n);
    }
    return bytes;
}

// The expected items of a file, taken straight from memory without its file or buffer. It uses the
// reader's own parse_item, so a comparison with it tests the reading and not the unit conversions,
// which ParsesItems checks against values written by hand.
std::vector<Waypoint> parse_all(const std::vector<uint8_t>& bytes) {
    std::vector<Waypoint> out;
    MissionReadContext parser;
    msgcodec::for_each_message(bytes.data(), bytes.size(), [&](const msgcodec::MessageInfo& info) {
        Waypoint wp;
        EXPECT_EQ(parser.parse_item(info, wp), 0);
        out.push_back(wp);
    });
    return out;
}

// A mission's id is the hash of its whole file, so any byte missing or changed gives another id.
uint64_t id_of(const std::vector<uint8_t>& bytes) { return fnv1a_64_hash(bytes.data(), bytes.size(), FNV1A_64_INIT); }

// A 5000-item file read through the 512-byte buffer: every item as the
// source has it, and another one announced exactly while one is left.
TEST_F(MissionStorageTest, ReadsALongFileThroughTheBuffer) {
    const std::vector<uint8_t> bytes = items_file(5000);
    const std::vector<Waypoint> want = parse_all(bytes);
    const uint64_t id = id_of(bytes);
    ASSERT_EQ(storage->write_data(id, 0, ConstSlice<uint8_t>{bytes.data(), bytes.size()}), 0);
    ASSERT_EQ(finish(id), 0);
    MissionReadContext* ctx = storage->open_read(id);
    ASSERT_NE(ctx, nullptr);
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_TRUE(ctx->has_next()) << i;
        Waypoint wp;
        ASSERT_EQ(ctx->get_next(wp), 0) << i;
        SCOPED_TRACE(i);
        expect_same(wp, want[i]);
    }
    // has_next must turn false right after the last item, before a get_next has failed.
    EXPECT_FALSE(ctx->has_next());
    Waypoint wp;
    EXPECT_EQ(ctx->get_next(wp), -1);
    // And once more from the start.
    ctx = storage->open_read(id);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ctx->get_next(wp), 0);
    ASSERT_EQ(ctx->get_next(wp), 0);
    // The reset comes after two items, in the middle of the file, so the next item is the first
    // one only if the position and the buffered bytes both start over.
    ctx->reset();
    ASSERT_EQ(ctx->get_next(wp), 0);
    expect_same(wp, want[0]);
}

// Chunks of at most 482 bytes, in any order and repeated, make the mission.
TEST_F(MissionStorageTest, ChunksInAnyOrderMakeTheMission) {
    const std::vector<uint8_t> bytes = items_file(300);
    const uint64_t id = id_of(bytes);
    std::vector<size_t> chunks;
    for (size_t offset = 0; offset < bytes.size(); offset += 482) {
        chunks.push_back(offset);
    }
    // The fixed seed gives the same order in each run, so a failure can be repeated.
    std::mt19937 random(3);
    std::shuffle(chunks.begin(), chunks.end(), random);
    chunks.insert(chunks.end(), chunks.begin(), chunks.begin() + 3);
    for (size_t offset : chunks) {
        // The last chunk holds just what is left of the file.
        const size_t n = std::min<size_t>(482, bytes.size() - offset);
        ASSERT_EQ(storage->write_data(id, offset, ConstSlice<uint8_t>{bytes.data() + offset, n}), 0);
    }
    // Not readable while it is being written.
    EXPECT_EQ(storage->open_read(id), nullptr);
    ASSERT_EQ(finish(id), 0);
    EXPECT_EQ(read_all(id).size(), 300u);
}

TEST_F(MissionStorageTest, TheMissionBeingReadIsNotWritten) {
    const uint64_t id = write_fixture(R"([{"type": 3, "yaw": 32767}])");
    const std::string before = file_of(id);
    ASSERT_NE(storage->open_read(id), nullptr);
    const uint8_t junk[4] = {1, 2, 3, 4};
    // The refusal must come before the file is touched: the context opened above still reads from
    // it, and the bytes are compared afterwards.
    EXPECT_EQ(storage->write_data(id, 0, ConstSlice<uint8_t>{junk, 4}), -1);
    EXPECT_EQ(file_of(id), before);
}

// Data of another id drops what came of the previous one and starts the new
// one afresh; what a name held stays until its mission comes whole, and a
// file that already is the whole mission of its id is kept.
TEST_F(MissionStorageTest, ANewIdStartsItsFileAfresh) {
    const std::vector<uint8_t> bytes = items_file(3);
    const uint64_t id = id_of(bytes);
    char name[MISSION_PATH_SIZE];
    Slice<char> out{name, 0, sizeof(name)};
    format_filename(id, out);
    const std::string file = std::string(name, out.len).substr(2);
    // Stands under the new mission's final name from the start, and must survive until
    // finish_write replaces it.
    write(file, "old bytes of an unfinished upload");
    const uint8_t a[3] = {1, 2, 3};
    ASSERT_EQ(storage->write_data(0xAA, 0, ConstSlice<uint8_t>{a, 3}), 0);
    // Ten bytes end inside the first record, so the upload is plainly unfinished while the
    // directory is checked. The change of id must already have removed the temporary file of 0xAA.
    ASSERT_EQ(storage->write_data(id, 0, ConstSlice<uint8_t>{bytes.data(), 10}), 0);
    EXPECT_EQ(storage->write.get_id(), id);
    // The two names are the old file and the temporary file of `id`.
    EXPECT_EQ(names().size(), 2u) << "one temporary file, the old one is gone";
    EXPECT_EQ(read(file), "old bytes of an unfinished upload");
    ASSERT_EQ(storage->write_data(id, 10, ConstSlice<uint8_t>{bytes.data() + 10, bytes.size() - 10}), 0);
    ASSERT_EQ(finish(id), 0);
    EXPECT_EQ(names(), std::vector<std::string>{file});
    EXPECT_EQ(file_of(id), std::string(bytes.begin(), bytes.end()));

    const uint64_t complete = write_fixture(R"([{"type": 2, "radius": 4}, {"type": 3}])");
    const std::string whole = file_of(complete);
    // The two bytes differ from the stored ones, yet the write returns 0 and changes nothing: the
    // sender is told of success because the mission is already there whole.
    ASSERT_EQ(storage->write_data(complete, 0, ConstSlice<uint8_t>{a, 2}), 0);
    EXPECT_TRUE(storage->write.is_complete());
    EXPECT_EQ(file_of(complete), whole);
    ASSERT_EQ(finish(complete), 0);
    EXPECT_EQ(read_all(complete).size(), 2u);
}

// A mission takes its name only whole: an upload cut short, or bytes that
// are not the mission of their id, leave nothing under the name (or what it
// held before) and no temporary file; the reason says what was wrong.
TEST_F(MissionStorageTest, AMissionTakesItsNameOnlyWhole) {
    const std::vector<uint8_t> bytes = items_file(40);
    const uint64_t id = id_of(bytes);
    std::vector<uint8_t> changed = bytes;
    // The length stays the same, so nothing but the hash can tell this upload from the good one.
    changed[100] ^= 0x55;
    struct Case {
        const char* what;
        const std::vector<uint8_t>* data;
        size_t upto;  // bytes sent, in chunks of 482
        int result;
        std::string why;
    };
    // All cases use one id, so each also shows that the failed upload before it left nothing
    // behind. The whole mission must come last, since each case starts by expecting that the id is
    // not stored.
    const Case kCases[] = {
        {"cut short", &bytes, 720, -1, "the 720 bytes received do not hash to its id"},
        {"a changed byte", &changed, bytes.size(), -1,
         "the " + std::to_string(bytes.size()) + " bytes received do not hash to its id"},
        {"whole", &bytes, bytes.size(), 0, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        for (size_t offset = 0; offset < c.upto; offset += 482) {
            const size_t n = std::min<size_t>(482, c.upto - offset);
            ASSERT_EQ(storage->write_data(id, offset, ConstSlice<uint8_t>{c.data->data() + offset, n}), 0);
        }
        // Holds for the whole mission too: having all bytes is not enough, finish_write is what
        // gives them the name.
        EXPECT_FALSE(storage->is_stored(id));
        std::string why;
        EXPECT_EQ(finish(id, &why), c.result);
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(storage->is_stored(id), c.result == 0);
        EXPECT_EQ(names().size(), c.result == 0 ? 1u : 0u) << "no temporary file stays";
    }
    EXPECT_EQ(file_of(id), std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(read_all(id).size(), 40u);

    // Nothing received, or the last chunk of another mission: nothing stored.
    std::string why;
    EXPECT_EQ(finish(0x1234, &why), -1);
    EXPECT_EQ(why, "nothing of it was received");
    EXPECT_FALSE(storage->is_stored(0x1234));
    // An unfinished upload ends with the process: only its hidden temporary
    // file stays, which the program's start removes.
    ASSERT_EQ(storage->write_data(0x1234, 0, ConstSlice<uint8_t>{bytes.data(), 100}), 0);
    const std::string temporary = std::filesystem::path(storage->write.temporary_path()).filename().string();
    // rfind with position 0 tests for a prefix: the final name with a dot before it, then a suffix
    // that the test leaves open.
    EXPECT_EQ(temporary.rfind(".misn_0000000000001234.dat.", 0), 0u) << temporary;
}

// A write that fails (here past a file size limit, as on a full disk) leaves
// no mission under the name, and the reason names the file and the error.
TEST_F(MissionStorageTest, AFailedWriteStoresNothing) {
    const std::vector<uint8_t> bytes = items_file(100);
    const uint64_t id = id_of(bytes);
    // The file size limit and the ignored signal hold for the whole process, so they are set in a
    // child and cannot reach the other tests.
    const orvanta::test::ChildResult r = orvanta::test::run_in_child([&] {
        // Past the limit a write then fails with EFBIG instead of a signal.
        signal(SIGXFSZ, SIG_IGN);
        // The chunks at 0 and 482 end at byte 964, under the limit of 1000. The third would end at
        // 1446, and it and each later one must fail.
        const rlimit rl{1000, 1000};
        setrlimit(RLIMIT_FSIZE, &rl);
        int failed = 0;
        for (size_t offset = 0; offset < bytes.size(); offset += 482) {
            const size_t n = std::min<size_t>(482, bytes.size() - offset);
            failed += storage->write_data(id, offset, ConstSlice<uint8_t>{bytes.data() + offset, n}) != 0;
        }
        char why[MissionWriteContext::WHY_SIZE];
        const int result = storage->finish_write(id, why);
        // The parent sees nothing of the child's storage, so the count, the result and the reason
        // travel as one line of output.
        printf("%d %d %s\n", failed, result, why);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.out;
    // Rounds up, so that a shorter last chunk counts as well.
    const size_t chunks = (bytes.size() + 481) / 482;
    char digits[17];
    Slice<char> hash{digits, 0, sizeof(digits)};
    format_hash(id, hash);
    // Two chunks fit, the others failed. The reason must be the write error kept from those
    // chunks, not the hash mismatch that the missing bytes would also cause.
    EXPECT_EQ(r.out, std::to_string(chunks - 2) + " -1 writing ./misn_" + digits + ".dat: File too large\n");
    EXPECT_EQ(names(), std::vector<std::string>{});
}

// No chunk reaches beyond the largest mission file, whatever its offset.
TEST_F(MissionStorageTest, ChunksBeyondTheLargestFileAreRefused) {
    // The first chunk ends exactly at the limit and is taken; the second crosses it by 10 bytes
    // and the third starts on it. For the offset 2^64 - 6, adding 20 wraps around to 14, so a
    // check on the plain sum would let it pass. 2^40 becomes 0 if the offset is cut to 32 bits.
    const uint8_t data[20] = {};
    const struct {
        uint64_t offset;
        size_t len;
        int result;
    } kCases[] = {
        {MissionStorage::MAX_FILE_SIZE - 20, 20, 0},
        {MissionStorage::MAX_FILE_SIZE - 10, 20, -1},
        {MissionStorage::MAX_FILE_SIZE, 1, -1},
        {~uint64_t{0} - 5, 20, -1},
        {uint64_t{1} << 40, 20, -1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(storage->write_data(0xCC, c.offset, ConstSlice<uint8_t>{data, c.len}), c.result);
    }
    // The accepted chunk alone sets the size, as its end is the file's end. The refused ones
    // neither grew the file nor dropped the upload.
    EXPECT_EQ(std::filesystem::file_size(storage->write.temporary_path()), MissionStorage::MAX_FILE_SIZE);
}

// fake_clock takes no arguments, so the test moves the time through this variable.
int64_t g_now = 0;
int64_t fake_clock() { return g_now; }

TEST_F(MissionStorageTest, RecordsTheTimeOfTheLastWrite) {
    g_now = 123456789;
    set_time_source(fake_clock);
    const uint8_t data[1] = {};
    storage->write_data(0xDD, 0, ConstSlice<uint8_t>{data, 1});
    EXPECT_EQ(storage->get_last_write_time(), 123456789);
    // Refused writes count too: the ground is still talking.
    g_now = 123456999;
    // The clock has moved on since the first write, so the new time can only come from this one,
    // whose offset lies far beyond the largest file.
    storage->write_data(0xDD, ~uint64_t{0}, ConstSlice<uint8_t>{data, 1});
    EXPECT_EQ(storage->get_last_write_time(), 123456999);
    // The time source is not part of the fixture, so it is reset here to keep the fake clock out
    // of the tests that follow.
    set_time_source(nullptr);
}

}  // namespace
}  // namespace orvanta
