/*
 * Drives the OLidarWriter through open, appends of points and samples, and close, then reads the
 * resulting file back with the separate olidar reader and compares what it reports. The layout the
 * expectations rest on is a 64-byte header, the metadata as compact JSON text, then records made
 * of an 8-byte header and their items. Items gather in one buffer per kind and become a record
 * when that buffer fills, when the oldest waiting item has waited a period, or at close. A fixture
 * supplies the writer and a clock the tests move by hand, so record boundaries can be predicted
 * exactly. Later tests cut files short or limit their size to check what survives a crash or a
 * failed write.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/lidar/olidar/olidar_writer.h"
#include "orvanta/lidar/olidar/test/olidar_reader.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace orvanta::lidar {
namespace {

using nlohmann::json;
using test::read_olidar;

// Keys are stored sorted, so the text written to a file has dev_model before dev_vendor although
// they are given the other way round here; that text is the 41 bytes the size checks count on.
const json kLivox = {{"dev_vendor", "Livox"}, {"dev_model", "AVIA"}};
constexpr size_t kFull = OLidarWriter::POINT_CAPACITY;
constexpr size_t kFullSamples = OLidarWriter::SAMPLE_CAPACITY;

// Builds the point for index i so that its timestamp, 1000 + i, tells its place in a stream. The
// coordinates are multiples of powers of two, which floats hold exactly, so tests may compare them
// with plain equality. Reflectivity wraps at 256 and the return number cycles through 1, 2, 3.
LidarPoint point(int64_t i) {
    return LidarPoint{1000 + i, 0.5f * static_cast<float>(i), -1.25f, 3.0f, static_cast<uint16_t>(i * 7),
                      static_cast<uint8_t>(i), static_cast<uint8_t>(1 + i % 3)};
}

// Returns n consecutive points starting at index first. Giving a later call the next index
// continues the same stream: points(10, 10) follows points(10).
std::vector<LidarPoint> points(size_t n, int64_t first = 0) {
    std::vector<LidarPoint> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(point(first + static_cast<int64_t>(i)));
    }
    return out;
}

// Like point, uses values that doubles and floats hold exactly, so they survive the trip through
// the file and the reader's JSON unchanged.
LidarStatus sample(int64_t i) {
    // The value initialisation matters: att_q[1] to att_q[3] and var_att_q[0] to var_att_q[2] are
    // not set below, and the field test expects them to read back as zeros.
    LidarStatus s{};
    s.lat = 50.5 + static_cast<double>(i);
    s.lon = 14.25;
    s.timestamp = 2000 + i;
    s.alt_el = 300.5f;
    s.var_h_pos = 0.25f;
    s.var_v_pos = 0.5f;
    s.vel[0] = 1.0f;
    s.vel[1] = -2.0f;
    s.vel[2] = 0.125f;
    s.att_q[0] = 1.0f;
    s.var_att_q[3] = 0.0625f;
    s.gnss_sol_type = 4;
    return s;
}

std::vector<LidarStatus> samples(size_t n, int64_t first = 0) {
    std::vector<LidarStatus> out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(sample(first + static_cast<int64_t>(i)));
    }
    return out;
}

// The slice points into the vector and owns nothing. Passing a temporary, as in view(points(5)),
// works because the temporary lives until the end of the full call expression; keeping such a
// slice in a variable would leave it dangling.
template <typename T>
ConstSlice<T> view(const std::vector<T>& v) {
    return ConstSlice<T>{v.data(), v.size()};
}

// Turns the reader's record list into pairs of kind and item count, in file order. Kind 0 is
// points and kind 1 is samples, so {0, 40} is a record of 40 points.
std::vector<std::vector<int>> records(const json& file) { return file["records"].get<std::vector<std::vector<int>>>(); }

// The binary is linked with --wrap=fdatasync: every sync of the writer's
// files is counted here.
std::atomic<int> g_syncs{0};
// With --wrap the linker sends calls of fdatasync to __wrap_fdatasync and resolves
// __real_fdatasync to the C library's function. Both need C linkage, as a mangled name would not
// match.
extern "C" int __real_fdatasync(int fd);
extern "C" int __wrap_fdatasync(int fd) {
    // Counted before the real call, so a sync that fails counts too. The counter is atomic because
    // syncs also come from the writer's own thread.
    ++g_syncs;
    return __real_fdatasync(fd);
}

class OLidarWriterTest : public orvanta::test::TempDir {
protected:
    // The rec/flight directories do not exist when a test begins; a successful open creates them.
    std::string path() const { return at("rec/flight/scan.olidar"); }
    // Stands still unless a test moves it: records then come only from full
    // buffers and from close.
    std::atomic<int64_t> now{1000000000};
    // The clock callback reads now through this, so now has to be declared before writer: members
    // are destroyed in reverse order, and the writer must be gone before the clock it reads.
    std::unique_ptr<OLidarWriter> writer = std::make_unique<OLidarWriter>([this] { return now.load(); });
};

TEST_F(OLidarWriterTest, EmptyRecordingIsHeaderAndMetadata) {
    ASSERT_TRUE(writer->open(path(), kLivox));
    EXPECT_TRUE(writer->close());
    const std::string metadata = R"({"dev_model":"AVIA","dev_vendor":"Livox"})";
    // Pins the length that other tests use as the literal 41, or as 105 together with the header.
    ASSERT_EQ(metadata.size(), 41u);
    EXPECT_EQ(std::filesystem::file_size(path()), 64u + 41u);

    const auto d = read_olidar(path());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.file["metadata"], metadata);
    EXPECT_EQ(d.file["metadata_length"], 41);
    EXPECT_EQ(d.file["header_points"], 0);
    EXPECT_EQ(d.file["header_samples"], 0);
    EXPECT_TRUE(d.file["records"].empty());

    // Everything the layout leaves zero is zero.
    std::ifstream in(path(), std::ios::binary);
    std::string header(64, '\0');
    in.read(header.data(), 64);
    EXPECT_EQ(header.substr(0, 4), "OLD0");
    EXPECT_EQ(header.substr(6, 2), std::string(2, '\0'));
    EXPECT_EQ(header.substr(24), std::string(40, '\0'));
}

struct SplitCase {
    size_t points;
    std::vector<std::vector<int>> records;
};

// Covers a single item, an exactly full buffer and one item more. The exact fit must give one
// record, with no empty record added at close.
TEST_F(OLidarWriterTest, PointRecordsHoldAFullBufferExceptTheLast) {
    const SplitCase cases[] = {
        {1, {{0, 1}}},
        {kFull, {{0, static_cast<int>(kFull)}}},
        {kFull + 1, {{0, static_cast<int>(kFull)}, {0, 1}}},
    };
    // Long enough for the largest case; the smaller ones use a prefix of it.
    const auto all = points(kFull + 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.points);
        // Without this the writer would keep the previous case's file and write to scan_1.olidar,
        // while the checks below would go on reading the old path.
        std::filesystem::remove(path());
        ASSERT_TRUE(writer->open(path(), kLivox));
        // Batches of 96, as a driver hands them over, so a batch straddles
        // the buffer's end.
        for (size_t done = 0; done < c.points; done += 96) {
            // The minimum shortens the last batch to what is left, so a case of 1 point hands over
            // 1 and not 96.
            writer->write_points(ConstSlice<LidarPoint>{all.data() + done, std::min<size_t>(96, c.points - done)});
        }
        ASSERT_TRUE(writer->close());
        const auto d = read_olidar(path());
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(records(d.file), c.records);
        EXPECT_EQ(d.file["header_points"], c.points);
        EXPECT_EQ(d.file["point_count"], c.points);
        // Header and metadata, 8 bytes for a record's header and 24 for a point. For one point
        // that is 64 + 41 + 8 + 24 = 137 bytes.
        EXPECT_EQ(std::filesystem::file_size(path()), 64 + 41 + 8 * c.records.size() + 24 * c.points);
    }
}

TEST_F(OLidarWriterTest, RecordsFollowTheOrderInWhichTheirBuffersFilled) {
    ASSERT_TRUE(writer->open(path(), kLivox));
    const auto s = samples(kFullSamples + 5);
    const auto p = points(kFull + 3);
    // Fills the sample buffer exactly, so its record is written during this call, ahead of the
    // points that follow.
    writer->write_samples(ConstSlice<LidarStatus>{s.data(), kFullSamples});
    writer->write_points(ConstSlice<LidarPoint>{p.data(), 2});
    writer->write_samples(ConstSlice<LidarStatus>{s.data() + kFullSamples, 5});
    // With the 2 points already waiting this makes kFull + 3: the buffer fills and is written, and
    // 3 points start the next one. The 5 samples arrived before them but are still waiting, so
    // close writes both remainders, points first.
    writer->write_points(ConstSlice<LidarPoint>{p.data() + 2, kFull + 1});
    ASSERT_TRUE(writer->close());

    const auto d = read_olidar(path());
    ASSERT_TRUE(d.ok);
    const std::vector<std::vector<int>> want = {
        {1, static_cast<int>(kFullSamples)}, {0, static_cast<int>(kFull)}, {0, 3}, {1, 5}};
    EXPECT_EQ(records(d.file), want);
    EXPECT_EQ(d.file["header_points"], kFull + 3);
    EXPECT_EQ(d.file["header_samples"], kFullSamples + 5);
}

TEST_F(OLidarWriterTest, ItemsReadBackFieldByField) {
    ASSERT_TRUE(writer->open(path(), json::object()));
    // Indices from 250 give intensities from 1750 up, which do not fit in one byte, so a narrowed
    // field would show.
    const auto p = points(3, 250);
    const auto s = samples(2, 9);
    writer->write_points(view(p));
    writer->write_samples(view(s));
    ASSERT_TRUE(writer->close());

    const auto d = read_olidar(path(), "--points --samples");
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.file["metadata"], "{}");
    ASSERT_EQ(d.file["points"].size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const json& r = d.file["points"][i];
        EXPECT_EQ(r[0], p[i].timestamp);
        EXPECT_EQ(r[1].get<float>(), p[i].x);
        EXPECT_EQ(r[2].get<float>(), p[i].y);
        EXPECT_EQ(r[3].get<float>(), p[i].z);
        EXPECT_EQ(r[4], p[i].intensity);
        EXPECT_EQ(r[5], p[i].reflectivity);
        EXPECT_EQ(r[6], p[i].return_number);
    }
    ASSERT_EQ(d.file["samples"].size(), 2u);
    // Checks the second sample, whose latitude and timestamp differ from the first one's, so a
    // wrong item size or offset would show up here.
    const json& r = d.file["samples"][1];
    EXPECT_EQ(r[0].get<double>(), s[1].lat);
    EXPECT_EQ(r[1].get<double>(), s[1].lon);
    EXPECT_EQ(r[2], s[1].timestamp);
    EXPECT_EQ(r[3].get<float>(), s[1].alt_el);
    EXPECT_EQ(r[4].get<float>(), s[1].var_h_pos);
    EXPECT_EQ(r[5].get<float>(), s[1].var_v_pos);
    EXPECT_EQ(r[6], json::array({1.0, -2.0, 0.125}));
    EXPECT_EQ(r[7], json::array({1.0, 0.0, 0.0, 0.0}));
    EXPECT_EQ(r[8], json::array({0.0, 0.0, 0.0, 0.0625}));
    EXPECT_EQ(r[9], 4);

    // The record header's padding is written as zeros.
    std::ifstream in(path(), std::ios::binary);
    // The metadata is the two bytes of {}, so the first record's header begins at offset 66.
    in.seekg(64 + 2);
    // Filled with ones so that a short read cannot pass for zero padding.
    std::string info(8, '\1');
    in.read(info.data(), 8);
    // The count of 3 comes first, low byte first, followed by kind 0 and the padding. The explicit
    // length is needed because a string built from the literal alone would end at its first zero
    // byte.
    EXPECT_EQ(info, std::string("\3\0\0\0\0\0\0\0", 8));
}

// Reuses one writer for two files, so counts or buffered items left from the first, or appended
// between the two, would show in the second.
TEST_F(OLidarWriterTest, EachRecordingCountsOnlyItsOwnItems) {
    const auto p = points(10);
    const auto s = samples(4);
    ASSERT_TRUE(writer->open(at("first.olidar"), kLivox));
    writer->write_points(view(p));
    writer->write_samples(view(s));
    ASSERT_TRUE(writer->close());
    // Appended without a file: counted nowhere, written nowhere.
    writer->write_points(view(p));
    writer->write_samples(view(s));
    ASSERT_TRUE(writer->open(at("second.olidar"), kLivox));
    writer->write_points(ConstSlice<LidarPoint>{p.data(), 3});
    ASSERT_TRUE(writer->close());

    const auto first = read_olidar(at("first.olidar"));
    const auto second = read_olidar(at("second.olidar"));
    ASSERT_TRUE(first.ok && second.ok);
    EXPECT_EQ(first.file["header_points"], 10);
    EXPECT_EQ(first.file["header_samples"], 4);
    EXPECT_EQ(second.file["header_points"], 3);
    EXPECT_EQ(second.file["header_samples"], 0);
    EXPECT_EQ(records(second.file), (std::vector<std::vector<int>>{{0, 3}}));
}

TEST_F(OLidarWriterTest, TooLongMetadataCreatesNoFile) {
    // The compact text of {"k":"<65527 letters>"} is 65535 bytes: the most a
    // u16 length holds.
    const json fits = {{"k", std::string(65527, 'a')}};
    ASSERT_EQ(fits.dump().size(), 65535u);
    ASSERT_TRUE(writer->open(at("fits.olidar"), fits));
    ASSERT_TRUE(writer->close());
    const auto d = read_olidar(at("fits.olidar"));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.file["metadata_length"], 65535);

    // One letter more gives 65536 bytes, which a 16-bit length would wrap to 0.
    const json too_long = {{"k", std::string(65528, 'a')}};
    EXPECT_FALSE(writer->open(path(), too_long));
    EXPECT_FALSE(writer->is_open());
    EXPECT_FALSE(std::filesystem::exists(path()));
    // The missing directory shows that the length is checked before anything is created on the
    // disk.
    EXPECT_FALSE(std::filesystem::exists(at("rec")));
}

TEST_F(OLidarWriterTest, OpenFailures) {
    // Makes plain a regular file, so no directory can be created below it.
    write("plain", "x");
    // A parent that cannot become a directory, and a name longer than a
    // file system takes.
    EXPECT_FALSE(writer->open(at("plain/sub/a.olidar"), kLivox));
    EXPECT_FALSE(writer->last_error().empty());
    EXPECT_FALSE(writer->open(at(std::string(300, 'n') + ".olidar"), kLivox));
    EXPECT_FALSE(writer->is_open());
    // Closing when no recording is open counts as success, even after failed opens.
    EXPECT_TRUE(writer->close());
}

TEST_F(OLidarWriterTest, ARecordingNeverReplacesAFileOfItsName) {
    // Three recordings named alike (restarted within a second, or a clock
    // stepped back): each keeps its own file.
    const std::vector<std::string> want = {path(), at("rec/flight/scan_1.olidar"), at("rec/flight/scan_2.olidar")};
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_TRUE(writer->open(path(), kLivox));
        EXPECT_EQ(writer->path(), want[i]);
        // Recordings of 1, 2 and 3 points, so the counts read back below tell which recording
        // ended up in which file.
        writer->write_points(view(points(i + 1)));
        ASSERT_TRUE(writer->close());
    }
    for (size_t i = 0; i < want.size(); ++i) {
        const auto d = read_olidar(want[i]);
        ASSERT_TRUE(d.ok) << want[i];
        EXPECT_EQ(d.file["header_points"], i + 1) << want[i];
    }
}

// The reader sees one full record; the other 10 points are still in memory. The header's count is
// 0 because it is filled in when the recording ends, so a reader has to count the records
// themselves.
TEST_F(OLidarWriterTest, AnUnfinishedRecordingIsReadableUpToItsLastWholeRecord) {
    ASSERT_TRUE(writer->open(path(), kLivox));
    writer->write_points(view(points(kFull + 10)));
    // Read while still open, as after a power loss.
    const auto d = read_olidar(path());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.file["metadata"], R"({"dev_model":"AVIA","dev_vendor":"Livox"})");
    EXPECT_EQ(records(d.file), (std::vector<std::vector<int>>{{0, static_cast<int>(kFull)}}));
    EXPECT_EQ(d.file["header_points"], 0);
    ASSERT_TRUE(writer->close());
}

// A recording cut short by a crash, anywhere in its records: the reading
// tool accounts for the whole records before the cut (their items, in
// order) and says where the cut is, with the whole items of the record it
// cut, and ends with status 1; its summary line says the same.
TEST_F(OLidarWriterTest, ACutRecordingIsAccountedForUpToTheCut) {
    ASSERT_TRUE(writer->open(path(), kLivox));
    writer->write_samples(view(samples(3)));
    writer->write_points(view(points(40)));
    ASSERT_TRUE(writer->close());
    const auto whole = read_olidar(path());
    ASSERT_TRUE(whole.ok);
    // Where each record begins, and the file's end.
    std::vector<size_t> at_record{64 + whole.file["metadata_length"].get<size_t>()};
    for (const auto& r : records(whole.file)) {
        at_record.push_back(at_record.back() + 8 + r[1] * (r[0] == 0 ? sizeof(LidarPoint) : sizeof(LidarStatus)));
    }
    // At its close the points' record goes first.
    ASSERT_EQ(records(whole.file), (std::vector<std::vector<int>>{{0, 40}, {1, 3}}));
    const std::string bytes = [&] {
        std::ifstream in(path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // Confirms the computed offsets against the real file before the cases below cut at positions
    // derived from them.
    ASSERT_EQ(bytes.size(), at_record[2]);
    const struct {
        size_t size;                            // where the file is cut
        std::vector<std::vector<int>> records;  // the whole ones before it
        // The start of the record that was cut, not the place of the cut: a file cut 5 bytes into
        // the second record's header reports the offset of that header.
        size_t damage_at;
        std::string reason;
    } cases[] = {
        {at_record[1] + 8 + sizeof(LidarStatus) + 7,
         {{0, 40}},
         at_record[1],
         "record of 3 items runs past the end (1 of them whole)"},
        {at_record[1] + 5, {{0, 40}}, at_record[1], "5 stray bytes"},
        {at_record[0] + 8 + 10 * sizeof(LidarPoint) + 3,
         {},
         at_record[0],
         "record of 40 items runs past the end (10 of them whole)"},
        {at_record[0] + 8, {}, at_record[0], "record of 40 items runs past the end (0 of them whole)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string cut = at("cut.olidar");
        // Opening truncates the previous case's file, and the temporary stream is closed at the
        // end of this statement, so the bytes are in the file before the reader runs.
        std::ofstream(cut, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(c.size));
        const auto d = read_olidar(cut, "--timestamps");
        EXPECT_FALSE(d.ok);
        // A damaged file still yields a full account, with only ok turned false.
        ASSERT_TRUE(d.file.is_object()) << "an account of what is whole";
        EXPECT_EQ(records(d.file), c.records);
        // Where a whole record comes before the cut, it is the one with the 40 points. The
        // samples' record is cut or absent in these cases, hence the sample count of 0 below.
        const size_t points_before = c.records.empty() ? 0 : 40;
        EXPECT_EQ(d.file["point_count"], points_before);
        EXPECT_EQ(d.file["sample_count"], 0);
        const auto timestamps = d.file["timestamps"].get<std::vector<int64_t>>();
        ASSERT_EQ(timestamps.size(), points_before);
        for (size_t i = 0; i < points_before; ++i) {
            EXPECT_EQ(timestamps[i], point(static_cast<int64_t>(i)).timestamp) << i;
        }
        EXPECT_EQ(d.file["damage"]["offset"], c.damage_at);
        EXPECT_EQ(d.file["damage"]["reason"], c.reason);

        // Starts at a value that is neither success nor the expected 1, so a status left unset
        // fails the check.
        int status = -1;
        const std::string summary =
            orvanta::test::run_for_output({ORVANTA_PYTHON3, ORVANTA_OLIDAR_READER, cut, "--summary"}, status);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(summary, std::to_string(points_before) + " points and 0 samples in " +
                               std::to_string(c.records.size()) + " whole records, metadata " +
                               d.file["metadata"].get<std::string>() + "; then at offset " +
                               std::to_string(c.damage_at) + ": " + c.reason + "\n");
    }
}

TEST_F(OLidarWriterTest, ItemsBecomeRecordsWhenTheOldestHasWaitedAPeriod) {
    using Records = std::vector<std::vector<int>>;
    constexpr int64_t kPeriod = OLidarWriter::RECORD_PERIOD_US;
    ASSERT_TRUE(writer->open(path(), kLivox));
    // The file as a crash would leave it.
    const auto on_disk = [this] {
        // Uses EXPECT and not ASSERT because a fatal assertion returns without a value, which a
        // lambda returning records does not allow.
        const auto d = read_olidar(path());
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(d.file["header_points"], 0);
        return records(d.file);
    };
    const auto p = points(kFull + 20);
    const auto s = samples(3);
    writer->write_points(ConstSlice<LidarPoint>{p.data(), 4});
    // The halves must add up to a whole period for the deadline below to fall exactly, so this
    // relies on the period being an even number.
    now += kPeriod / 2;
    writer->write_samples(ConstSlice<LidarStatus>{s.data(), 2});
    // The first point has now waited one microsecond less than a period, so neither write_due nor
    // the append after it may write anything.
    now += kPeriod / 2 - 1;
    writer->write_due();
    writer->write_points(ConstSlice<LidarPoint>{p.data() + 4, 1});
    EXPECT_EQ(on_disk(), Records{});
    // The first point has waited a period: both buffers go, points first.
    now += 1;
    // The samples have waited only half a period, but they go along: one deadline, set by the
    // oldest waiting item, covers both buffers.
    writer->write_due();
    EXPECT_EQ(on_disk(), (Records{{0, 5}, {1, 2}}));
    writer->write_due();
    EXPECT_EQ(on_disk(), (Records{{0, 5}, {1, 2}})) << "nothing waits";

    // The period counts from the first item after the last records; a full
    // buffer still makes its record at once.
    now += 10 * kPeriod;
    writer->write_points(ConstSlice<LidarPoint>{p.data() + 5, 5});
    now += kPeriod - 1;
    // Joins the 5 waiting points, so a full record is written and 5 points remain. That record
    // does not restart the period: the deadline still runs from the append before this one.
    writer->write_points(ConstSlice<LidarPoint>{p.data() + 10, kFull});
    EXPECT_EQ(on_disk(), (Records{{0, 5}, {1, 2}, {0, static_cast<int>(kFull)}}));
    // An append a period after the first waiting item writes it.
    now += 1;
    // Reaches the deadline through an append without write_due. The appended sample itself is part
    // of what is written, as the trailing {1, 1} shows.
    writer->write_samples(ConstSlice<LidarStatus>{s.data() + 2, 1});
    EXPECT_EQ(on_disk(), (Records{{0, 5}, {1, 2}, {0, static_cast<int>(kFull)}, {0, 5}, {1, 1}}));

    writer->write_points(ConstSlice<LidarPoint>{p.data() + kFull + 10, 10});
    ASSERT_TRUE(writer->close());
    const auto d = read_olidar(path(), "--timestamps");
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(records(d.file),
              (Records{{0, 5}, {1, 2}, {0, static_cast<int>(kFull)}, {0, 5}, {1, 1}, {0, 10}}));
    EXPECT_EQ(d.file["header_points"], kFull + 20);
    EXPECT_EQ(d.file["header_samples"], 3);
    const auto stamps = d.file["timestamps"].get<std::vector<int64_t>>();
    ASSERT_EQ(stamps.size(), kFull + 20);
    // Looks at every 997th stamp. Index i has to hold 1000 + i, so an item lost, doubled or moved
    // across a record boundary shifts the stamps after it.
    for (size_t i = 0; i < stamps.size(); i += 997) {
        EXPECT_EQ(stamps[i], point(static_cast<int64_t>(i)).timestamp) << "in the order given";
    }
}

TEST_F(OLidarWriterTest, AnOpenFileIsPutOntoTheDiskEachPeriodAndAtClose) {
    // The counter is shared by the whole test program, so this test compares differences and not
    // totals.
    const int before = g_syncs;
    ASSERT_TRUE(writer->open(path(), kLivox));
    // The test's clock stands still and the buffer is not full, so the points stay in memory; the
    // syncs awaited next do not depend on records being written.
    writer->write_points(view(points(5)));
    // The writer's own thread, on the real clock.
    orvanta::test::wait_until([&] { return g_syncs - before >= 2; });
    EXPECT_GE(g_syncs - before, 2);
    const int open_syncs = g_syncs;
    ASSERT_TRUE(writer->close());
    EXPECT_GE(g_syncs - open_syncs, 1) << "close syncs the completed file";
}

TEST_F(OLidarWriterTest, AFailedWriteEndsTheRecordingWithItsWholeRecords) {
    orvanta::test::LogCapture log;
    // Records of 10 points (248 bytes) and 2 samples (184 bytes) after the
    // 105 bytes of header and metadata: the limit cuts the fourth record.
    writer = std::make_unique<OLidarWriter>([this] { return now.load(); }, OLidarWriter::Capacity{10, 2});
    ASSERT_TRUE(writer->open(path(), kLivox));
    {
        // The first three records end at 105 + 248 + 184 + 248 = 785 bytes. The limit of 885
        // leaves 100 bytes for the fourth, which needs 184, so its write can stop partway and the
        // file has to be cut back to 785.
        orvanta::test::FileSizeLimit limit(105 + 248 + 184 + 248 + 100);
        writer->write_points(view(points(10)));
        writer->write_samples(view(samples(2)));
        writer->write_points(view(points(10, 10)));
        EXPECT_TRUE(writer->is_open());
        // Fills the buffer of 2 and so triggers the failing write within this call; the writer
        // reports it by its state, as the append gives no result here.
        writer->write_samples(view(samples(2, 2)));
        EXPECT_FALSE(writer->is_open()) << "the recording ended";
        EXPECT_TRUE(writer->write_failed());
        // Appends after the end go nowhere.
        writer->write_points(view(points(30)));
    }
    EXPECT_FALSE(writer->close()) << "close reports the failed recording";
    EXPECT_EQ(log.count_containing("critical: OLidarWriter: Failed to write " + path() + ": File too large"), 1u);
    EXPECT_EQ(log.count_containing("the recording ends with 20 points and 2 samples"), 1u);
    // One line in total: neither the appends after the end nor close may report the failure again.
    EXPECT_EQ(log.lines().size(), 1u);

    const auto d = read_olidar(path());
    ASSERT_TRUE(d.ok) << "cut back to its last whole record";
    EXPECT_EQ(records(d.file), (std::vector<std::vector<int>>{{0, 10}, {1, 2}, {0, 10}}));
    EXPECT_EQ(d.file["header_points"], 20);
    EXPECT_EQ(d.file["header_samples"], 2);
    EXPECT_EQ(std::filesystem::file_size(path()), 105u + 248u + 184u + 248u);

    // The next recording starts clean.
    ASSERT_TRUE(writer->open(at("next.olidar"), kLivox));
    // Only 3 points, fewer than the buffer of 10, so they reach the file through close, which must
    // succeed again after the failed recording.
    writer->write_points(view(points(3)));
    EXPECT_TRUE(writer->close());
    EXPECT_FALSE(writer->write_failed());
    EXPECT_EQ(read_olidar(at("next.olidar")).file["header_points"], 3);
}

// A recording of which nothing can reach the disk leaves no file: its
// header does not fit, or its first record does not.
TEST_F(OLidarWriterTest, ARecordingThatCannotWriteItsHeaderOrFirstRecordLeavesNoFile) {
    orvanta::test::LogCapture log;
    {
        // Below the 64 bytes of the header, so open itself fails and removes the file it had
        // begun; the directories it created stay.
        orvanta::test::FileSizeLimit limit(40);
        EXPECT_FALSE(writer->open(path(), kLivox));
    }
    EXPECT_EQ(writer->last_error(), "File too large");
    EXPECT_FALSE(writer->is_open());
    EXPECT_FALSE(std::filesystem::exists(path()));
    EXPECT_TRUE(std::filesystem::is_empty(at("rec/flight")));

    writer = std::make_unique<OLidarWriter>([this] { return now.load(); }, OLidarWriter::Capacity{10, 2});
    {
        // Header and metadata take 105 bytes and fit, so open succeeds. The first record would end
        // at 105 + 248 = 353, past the limit of 205.
        orvanta::test::FileSizeLimit limit(105 + 100);
        ASSERT_TRUE(writer->open(path(), kLivox));
        writer->write_points(view(points(10)));
    }
    EXPECT_FALSE(writer->is_open());
    // Sets this end apart from a failure after some whole records, where the file is kept and the
    // writer logs the loss itself.
    EXPECT_TRUE(writer->ended_empty());
    EXPECT_EQ(writer->last_error(), "File too large");
    EXPECT_FALSE(writer->close());
    EXPECT_TRUE(std::filesystem::is_empty(at("rec/flight")));
    EXPECT_TRUE(log.lines().empty()) << "its owner tells why";
}

TEST_F(OLidarWriterTest, DestructionCompletesAnOpenFile) {
    ASSERT_TRUE(writer->open(path(), kLivox));
    writer->write_points(view(points(5)));
    // Destroys the writer without a close. The buffered points and the header's count must still
    // reach the file, just as close would write them.
    writer.reset();
    const auto d = read_olidar(path());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.file["header_points"], 5);
    EXPECT_EQ(records(d.file), (std::vector<std::vector<int>>{{0, 5}}));
}

}  // namespace
}  // namespace orvanta::lidar
