// The point file reader on files written by write_olidar.py (Python struct,
// from the file layout) and by the recorder's own writer.

#include "orvanta/lidar/olidar/olidar_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/file/test/plan_files.h"
#include "support/temp_dir.h"
#include "orvanta/lidar/olidar/olidar_writer.h"

namespace orvanta::lidar {
namespace {

using Json = nlohmann::json;

class OLidarReaderTest : public orvanta::test::TempDir {
protected:
    // Files made by write_olidar.py, one per plan, in one run of it; their
    // paths in the order of the plans.
    std::vector<std::string> fixtures(const std::vector<Json>& plans) {
        return orvanta::test::write_plan_files(ORVANTA_PYTHON3, OLIDAR_FIXTURE_WRITER, dir, plans, ".olidar");
    }
    std::string fixture(const Json& plan) { return fixtures({plan})[0]; }
};

// The i-th point of a generated record, as write_olidar.py makes it.
LidarPoint generated_point(int64_t i, int64_t ts0, int64_t dt) {
    return LidarPoint{ts0 + i * dt,
                      static_cast<float>(i % 1000) * 0.5f,
                      static_cast<float>(i / 1000) * 0.25f,
                      -static_cast<float>(i % 7),
                      static_cast<uint16_t>(i & 0xFFFF),
                      static_cast<uint8_t>(i & 0xFF),
                      static_cast<uint8_t>(i % 3 + 1)};
}

// Times from 1 on: no recorder writes a time of 0.
Json points_record(int n, int64_t ts0 = 1, int64_t dt = 1) {
    return {{"type", 0}, {"generate", n}, {"ts0", ts0}, {"dt", dt}};
}

Json samples_record(const std::vector<int64_t>& times) {
    Json samples = Json::array();
    for (int64_t t : times) {
        samples.push_back({{"timestamp", t}, {"lat", 1.0}, {"lon", 2.0}});
    }
    return {{"type", 1}, {"samples", samples}};
}

void expect_same(const LidarPoint& a, const LidarPoint& b) {
    EXPECT_EQ(a.timestamp, b.timestamp);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);
    EXPECT_EQ(a.z, b.z);
    EXPECT_EQ(a.intensity, b.intensity);
    EXPECT_EQ(a.reflectivity, b.reflectivity);
    EXPECT_EQ(a.return_number, b.return_number);
}

// Every batch a walk of the file gives with a slice of `capacity`, the last
// one 0; the points in the order they came; the samples' timestamps.
struct Walked {
    std::vector<size_t> batches;
    std::vector<LidarPoint> points;
    std::vector<int64_t> samples;
    uint64_t damaged_bytes = 0;  // as the reader counts them after the walk
    bool cut = false;
};

Walked walk_all(OLidarReader& reader, size_t capacity) {
    Walked out;
    std::vector<LidarPoint> storage(capacity);
    Slice<LidarPoint> slice{storage.data(), 0, capacity};
    for (int guard = 0; guard < 10000; ++guard) {
        const size_t n = reader.read_lidar_points(slice);
        EXPECT_EQ(n, slice.len);
        out.batches.push_back(n);
        out.points.insert(out.points.end(), slice.begin(), slice.end());
        if (n == 0) {
            break;
        }
    }
    AttitudePosition sample;
    while (reader.next_point(sample)) {
        out.samples.push_back(sample.timestamp);
    }
    return out;
}

// `bytes` written as the point file `path` and walked whole, with the damage
// the reader counted; nothing when it cannot be opened.
Walked walk_file(const std::string& path, const std::string& bytes, size_t capacity) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<long>(bytes.size()));
    auto reader = OLidarReader::create(path);
    EXPECT_NE(reader, nullptr);
    if (reader == nullptr) {
        return {};
    }
    Walked out = walk_all(*reader, capacity);
    out.damaged_bytes = reader->damaged_bytes();
    out.cut = reader->cut();
    return out;
}

TEST_F(OLidarReaderTest, WalksFollowTheRecordsTheyOwn) {
    struct Case {
        const char* name;
        Json records;  // an array; one record is written Json::array({...}), since compilers read
                       // a braced single json as a copy or as an array of one
        size_t capacity;
        std::vector<size_t> batches;
        std::vector<int64_t> samples;
        Json extra = Json::object();
    };
    const Case cases[] = {
        {"points only", Json::array({points_record(100)}), 1000, {100, 0}, {}},
        {"a status record first", {samples_record({5, 6}), points_record(30), samples_record({7})}, 1000, {30, 0},
         {5, 6, 7}},
        {"a record larger than the slice", Json::array({points_record(250)}), 100, {100, 100, 50, 0}, {}},
        {"records filling one slice together", {points_record(60), samples_record({1}), points_record(60, 61)}, 100,
         {100, 20, 0}, {1}},
        {"no record at all", Json::array(), 100, {0}, {}},
        {"a record of no items", {{{"type", 0}, {"points", Json::array()}}, points_record(3)}, 100, {3, 0}, {}},
        {"padding bytes that are not zero",
         {{{"type", 0}, {"generate", 4}, {"ts0", 1}, {"padding", "ffeedd"}}, {{"type", 1}, {"padding", "010203"},
                                                                   {"samples", {{{"timestamp", 9}}}}}},
         100,
         {4, 0},
         {9}},
        // 10 points less 30 bytes: 8 whole points before the cut.
        {"a file cut inside a record", Json::array({points_record(10)}), 100, {8, 0}, {}, {{"cut", 30}}},
        // A header of no type costs its own 8 bytes: the records after it
        // are read.
        {"a record of type 7 after points", {points_record(5), {{"type", 7}, {"count", 1}}, points_record(5, 6)}, 100,
         {10, 0}, {}},
        // A sample record whose count runs past the file: where the next
        // record starts tells its count.
        {"a count beyond the file",
         {{{"type", 1}, {"count", 1000000000}, {"samples", {{{"timestamp", 4}}}}}, points_record(30)}, 100, {30, 0},
         {4}},
    };
    std::vector<Json> plans;
    for (const Case& c : cases) {
        Json plan = c.extra;
        plan["records"] = c.records;
        plans.push_back(plan);
    }
    const std::vector<std::string> paths = fixtures(plans);
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        auto reader = OLidarReader::create(paths[k]);
        ASSERT_NE(reader, nullptr);
        const Walked walked = walk_all(*reader, c.capacity);
        EXPECT_EQ(walked.batches, c.batches);
        EXPECT_EQ(walked.samples, c.samples);
        for (size_t i = 0; i < walked.points.size(); ++i) {
            EXPECT_EQ(walked.points[i].timestamp, static_cast<int64_t>(i) + 1) << "in file order";
        }
        std::vector<LidarPoint> room(10);
        Slice<LidarPoint> later{room.data(), 0, room.size()};
        EXPECT_EQ(reader->read_lidar_points(later), 0u) << "a walk that has ended stays ended";
    }
}

TEST_F(OLidarReaderTest, PointsComeOutAsStored) {
    auto reader = OLidarReader::create(fixture({{"records", {points_record(2500, 77, 3)}}}));
    ASSERT_NE(reader, nullptr);
    const Walked walked = walk_all(*reader, 1000);
    ASSERT_EQ(walked.points.size(), 2500u);
    for (size_t i = 0; i < walked.points.size(); ++i) {
        expect_same(walked.points[i], generated_point(static_cast<int64_t>(i), 77, 3));
    }
}

// Each way a file cannot be used gives no reader and says why.
TEST_F(OLidarReaderTest, FilesThatCannotBeUsedGiveNoReader) {
    struct Case {
        const char* name;
        Json plan;
        std::string why;
    };
    const Case cases[] = {
        {"another magic", {{"magic", "OLD1"}}, "not a lidar point file (no \"OLD0\" at its start)"},
        {"64 zero bytes", {{"zeros", 64}}, "not a lidar point file (no \"OLD0\" at its start)"},
        {"shorter than a header", {{"zeros", 63}}, "shorter than the 64-byte header"},
    };
    std::vector<Json> plans;
    for (const Case& c : cases) {
        plans.push_back(c.plan);
    }
    const std::vector<std::string> paths = fixtures(plans);
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].name);
        std::string why;
        EXPECT_EQ(OLidarReader::create(paths[k], &why), nullptr);
        EXPECT_EQ(why, cases[k].why);
        EXPECT_EQ(OLidarReader::create(paths[k]), nullptr) << "without a reason asked for";
    }
    struct Other {
        const char* name;
        std::string path;
        std::string why;
    };
    // No writer: the open must not wait for one.
    ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0600), 0);
    const Other others[] = {
        {"a missing file", dir + "/missing.olidar", "No such file or directory"},
        {"a directory", dir, "Is a directory"},
        {"a device", "/dev/zero",
         "not a regular file: a point file is read by seeking, which a pipe or a device cannot do"},
        {"a FIFO", dir + "/pipe",
         "not a regular file: a point file is read by seeking, which a pipe or a device cannot do"},
    };
    for (const Other& c : others) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_EQ(OLidarReader::create(c.path, &why), nullptr);
        EXPECT_EQ(why, c.why);
    }
}

// The metadata is not needed to read the points: damaged, in its text or
// its length, it costs only itself. The records are read from where they
// start, whatever length the header states.
TEST_F(OLidarReaderTest, DamagedMetadataCostsOnlyItself) {
    const std::string text = R"({"dev_model":"AVIA","dev_vendor":"ACME"})";
    std::string flipped = text;
    flipped[7] = static_cast<char>(flipped[7] ^ 0x40);
    std::string unquoted = text;
    unquoted[1] = ' ';
    struct Case {
        const char* name;
        Json plan;
        std::string why;
        size_t points;
    };
    const Json records = {points_record(300), samples_record({5, 6}), points_record(200, 301)};
    const Case cases[] = {
        {"a bit of its text", {{"metadata_text", flipped}, {"records", records}}, "", 500},
        {"a quote lost", {{"metadata_text", unquoted}, {"records", records}},
         "metadata that is not one JSON document", 500},
        {"two JSON documents", {{"metadata_text", "{} {}"}, {"records", records}},
         "metadata that is not one JSON document", 500},
        {"length 0", {{"metadata_text", text}, {"metadata_length", 0}, {"records", records}}, "no metadata", 500},
        {"length shorter", {{"metadata_text", text}, {"metadata_length", text.size() - 8}, {"records", records}},
         "metadata that is not one JSON document", 500},
        {"length longer", {{"metadata_text", text}, {"metadata_length", text.size() + 32}, {"records", records}},
         "metadata that is not one JSON document", 500},
        {"length beyond the file", {{"metadata_text", text}, {"metadata_length", 60000}, {"records", records}},
         "metadata cut short: ", 500},
        {"length beyond the file, no records", {{"metadata_text", "{}"}, {"metadata_length", 100}},
         "metadata cut short: 2 of its 100 bytes", 0},
    };
    std::vector<Json> plans;
    for (const Case& c : cases) {
        plans.push_back(c.plan);
    }
    const std::vector<std::string> paths = fixtures(plans);
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        std::string why;
        const auto reader = OLidarReader::create(paths[k], &why);
        ASSERT_NE(reader, nullptr) << why;
        // Its text, still JSON, is taken as it reads.
        if (c.why.empty()) {
            EXPECT_EQ(reader->metadata_damage(), "");
            EXPECT_TRUE(reader->get_metadata().is_object());
        } else {
            EXPECT_EQ(reader->metadata_damage().rfind(c.why, 0), 0u) << reader->metadata_damage();
            EXPECT_TRUE(reader->get_metadata().is_null());
        }
        const Walked walked = walk_all(*reader, 1000);
        EXPECT_EQ(walked.points.size(), c.points);
        EXPECT_EQ(walked.samples.size(), c.points == 0 ? 0u : 2u);
        EXPECT_EQ(reader->damaged_bytes(), 0u) << "the metadata's bytes are no records' damage";
    }
}

// A damaged first or last item, of a record or of the record after it, costs
// that item: the counts that lead to the end of the file confirm the
// records, so the file is neither taken for cut nor searched byte by byte.
TEST_F(OLidarReaderTest, ADamagedItemAtARecordsEdgeCostsOnlyItself) {
    struct Case {
        const char* name;
        Json records;
        size_t points;
        std::vector<int64_t> samples;
    };
    const Case cases[] = {
        {"the last record's first sample at time 0", {points_record(300), samples_record({0, 5, 6})}, 300, {5, 6}},
        {"the last record's last sample at time 0", {points_record(300), samples_record({5, 6, 0})}, 300, {5, 6}},
        {"a middle record's first sample at time 0",
         {points_record(300), samples_record({0, 5, 6}), points_record(200, 301)}, 500, {5, 6}},
    };
    std::vector<Json> plans;
    for (const Case& c : cases) {
        plans.push_back({{"records", c.records}});
    }
    const std::vector<std::string> paths = fixtures(plans);
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].name);
        const auto reader = OLidarReader::create(paths[k]);
        ASSERT_NE(reader, nullptr);
        const Walked walked = walk_all(*reader, 1000);
        EXPECT_EQ(walked.points.size(), cases[k].points);
        EXPECT_EQ(walked.samples, cases[k].samples);
        EXPECT_FALSE(reader->cut());
        EXPECT_EQ(reader->damaged_bytes(), 0u) << "the points walk passes over no byte";
    }
}

// A point no recorder writes is no point, in a whole record too: a return
// number of 0 (bytes of two items read as one mostly end so), a time of 0,
// a coordinate beyond 100 km or subnormal.
TEST_F(OLidarReaderTest, PointsNoRecorderWritesAreLeftOut) {
    const Json good = {5, 1.0, 2.0, 3.0, 7, 9, 1};
    Json points = Json::array();
    for (int i = 0; i < 8; ++i) {
        points.push_back(good);
    }
    points[1][6] = 0;        // return number 0
    points[2][6] = 8;        // return number 0 under other tag bits
    points[3][0] = 0;        // time 0
    points[4][1] = 2e5;      // beyond 100 km
    points[5][2] = 1e-40;    // subnormal
    const auto reader = OLidarReader::create(fixture({{"records", {{{"type", 0}, {"points", points}}}}}));
    ASSERT_NE(reader, nullptr);
    const Walked walked = walk_all(*reader, 100);
    EXPECT_EQ(walked.points.size(), 3u);
    for (const LidarPoint& p : walked.points) {
        EXPECT_EQ(p.return_number, 1);
        EXPECT_EQ(p.timestamp, 5);
    }
}

// The hex of `points` as they lie in a file.
std::string points_hex(const std::vector<LidarPoint>& points) {
    std::string hex;
    for (const LidarPoint& p : points) {
        uint8_t bytes[sizeof(LidarPoint)];
        memcpy(bytes, &p, sizeof(p));
        for (uint8_t b : bytes) {
            hex += "0123456789abcdef"[b >> 4];
            hex += "0123456789abcdef"[b & 15];
        }
    }
    return hex;
}

// Points are judged many at a time while all pass: one that no recorder
// writes is found wherever it stands among them (first, last, either of a
// pair, the odd one at the end), each edge of each test, beside points at
// the edges that pass.
TEST_F(OLidarReaderTest, APointNoRecorderWritesIsFoundWhereverItStands) {
    constexpr size_t kCount = 9;  // as in the record header written below
    const LidarPoint good{5, 1.0f, 2.0f, 3.0f, 7, 9, 1};
    const auto with = [&good](auto change) {
        LidarPoint p = good;
        change(p);
        return p;
    };
    const struct {
        const char* what;
        LidarPoint point;
    } kBad[] = {
        {"time 0", with([](LidarPoint& p) { p.timestamp = 0; })},
        {"a negative time", with([](LidarPoint& p) { p.timestamp = -1; })},
        {"time 2^53", with([](LidarPoint& p) { p.timestamp = int64_t{1} << 53; })},
        {"x just beyond 100 km", with([](LidarPoint& p) { p.x = std::nextafter(1e5f, 1e6f); })},
        {"y just beyond -100 km", with([](LidarPoint& p) { p.y = -std::nextafter(1e5f, 1e6f); })},
        {"z infinite", with([](LidarPoint& p) { p.z = -INFINITY; })},
        {"x not a number", with([](LidarPoint& p) { p.x = NAN; })},
        {"y the largest subnormal", with([](LidarPoint& p) { p.y = std::nextafter(FLT_MIN, 0.0f); })},
        {"z the smallest subnormal", with([](LidarPoint& p) { p.z = -std::numeric_limits<float>::denorm_min(); })},
        {"return number 0", with([](LidarPoint& p) { p.return_number = 0xF8; })},
    };
    // Points at the edges that pass.
    const std::vector<LidarPoint> edges = {
        with([](LidarPoint& p) { p.timestamp = 1; }),
        with([](LidarPoint& p) { p.timestamp = (int64_t{1} << 53) - 1; }),
        with([](LidarPoint& p) { p.x = 1e5f; p.y = -1e5f; p.z = 0.0f; }),
        with([](LidarPoint& p) { p.x = FLT_MIN; p.y = -0.0f; p.z = -FLT_MIN; }),
        with([](LidarPoint& p) { p.return_number = 0x07; p.intensity = 0; p.reflectivity = 0; }),
    };
    std::vector<Json> plans;
    std::vector<std::vector<LidarPoint>> kept;
    for (const auto& bad : kBad) {
        for (size_t at = 0; at < kCount; ++at) {
            std::vector<LidarPoint> points;
            for (size_t i = 0; i < kCount; ++i) {
                points.push_back(edges[i % edges.size()]);
            }
            points[at] = bad.point;
            // A record of points: its count, its type 0 and padding, then the points.
            plans.push_back({{"records", {{{"raw", "09000000" "00000000" + points_hex(points)}}}}});
            points.erase(points.begin() + static_cast<ptrdiff_t>(at));
            kept.push_back(points);
        }
    }
    const std::vector<std::string> paths = fixtures(plans);
    for (size_t k = 0; k < paths.size(); ++k) {
        SCOPED_TRACE(std::string(kBad[k / kCount].what) + " at " + std::to_string(k % kCount));
        const auto reader = OLidarReader::create(paths[k]);
        ASSERT_NE(reader, nullptr);
        const Walked walked = walk_all(*reader, 100);
        EXPECT_EQ(walked.points.size(), kept[k].size());
        for (size_t i = 0; i < std::min(kept[k].size(), walked.points.size()); ++i) {
            expect_same(walked.points[i], kept[k][i]);
        }
    }
}

TEST_F(OLidarReaderTest, MetadataAndTheDeclaredCountAreOfferedAsStored) {
    const Json plan = {{"metadata", {{"dev_vendor", "Ouster"}, {"dev_model", "OS1"}}},
                       {"header_points", 123456},
                       {"records", {points_record(2)}}};
    auto reader = OLidarReader::create(fixture(plan));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->get_metadata(), (Json{{"dev_model", "OS1"}, {"dev_vendor", "Ouster"}}));
    EXPECT_EQ(reader->get_points_count(), 123456u) << "the header's count, not the records'";
}

TEST_F(OLidarReaderTest, StatusRecordsBecomeSamples) {
    const Json sample = {{"lat", 45.0},
                         {"lon", 90.0},
                         {"timestamp", 1234567},
                         {"alt_el", 151.5},
                         {"var_h_pos", 2.0},
                         {"var_v_pos", 0.5},
                         {"vel", {1.0, -2.0, 0.25}},
                         {"att_q", {0.5, 0.5, -0.5, 0.5}},
                         {"var_att_q", {0.1, 0.2, 0.3, 0.4}},
                         {"gnss_sol_type", 4}};
    auto reader = OLidarReader::create(fixture({{"records", {{{"type", 1}, {"samples", {sample}}}}}}));
    ASSERT_NE(reader, nullptr);
    AttitudePosition s;
    ASSERT_TRUE(reader->next_point(s));
    EXPECT_EQ(s.timestamp, 1234567);
    EXPECT_DOUBLE_EQ(s.lla.lat, std::numbers::pi / 4);
    EXPECT_DOUBLE_EQ(s.lla.lon, std::numbers::pi / 2);
    EXPECT_EQ(s.lla.alt, 151.5f);
    EXPECT_EQ(s.vel, Eigen::Vector3f(1.0f, -2.0f, 0.25f));
    EXPECT_EQ(s.att_q.w(), 0.5f);
    EXPECT_EQ(s.att_q.x(), 0.5f);
    EXPECT_EQ(s.att_q.y(), -0.5f);
    EXPECT_EQ(s.att_q.z(), 0.5f);
    EXPECT_EQ(s.var_att_q, (std::array<float, 4>{0.1f, 0.2f, 0.3f, 0.4f}));
    EXPECT_EQ(s.var_pos, Eigen::Vector3f(1.0f, 1.0f, 0.5f));
    const AttitudePosition before = s;
    EXPECT_FALSE(reader->next_point(s));
    EXPECT_EQ(s.timestamp, before.timestamp) << "the sample is left as it was";
}

TEST_F(OLidarReaderTest, TheTwoWalksDoNotDisturbEachOther) {
    std::vector<int64_t> times(20000);
    for (size_t i = 0; i < times.size(); ++i) {
        times[i] = static_cast<int64_t>(i + 1);
    }
    // More samples than the status buffer holds, between point records.
    const Json plan = {{"records",
                        {points_record(50, 1, 1), {{"type", 1}, {"generate", 100}, {"ts0", 1}},
                         points_record(50, 51, 1), {{"type", 1}, {"generate", 19900}, {"ts0", 101}}}}};
    auto reader = OLidarReader::create(fixture(plan));
    ASSERT_NE(reader, nullptr);
    std::vector<LidarPoint> storage(30);
    Slice<LidarPoint> slice{storage.data(), 0, storage.size()};
    std::vector<int64_t> point_times;
    std::vector<int64_t> sample_times;
    AttitudePosition s;
    for (int turn = 0; turn < 2000; ++turn) {
        if (turn % 3 == 0 && reader->read_lidar_points(slice) > 0) {
            for (const LidarPoint& p : slice) {
                point_times.push_back(p.timestamp);
            }
        }
        for (int k = 0; k < 17 && reader->next_point(s); ++k) {
            sample_times.push_back(s.timestamp);
        }
    }
    ASSERT_EQ(point_times.size(), 100u);
    for (size_t i = 0; i < point_times.size(); ++i) {
        EXPECT_EQ(point_times[i], static_cast<int64_t>(i) + 1) << "the second record's points start at 51";
    }
    EXPECT_EQ(sample_times, times);
}

// A damaged record header (its count, its type, all of it, or it and the
// first items) costs its own bytes and the items it overwrote: where the next
// record starts tells where the damaged one's items are. So does a file
// appended to itself, whose second header lies where a record should start,
// and junk between two records.
TEST_F(OLidarReaderTest, ADamagedHeaderCostsOnlyItsOwnBytes) {
    // A recorder's layout with times of a running clock: 4000 points of 50 us
    // in two records, samples between them, and a last point record.
    constexpr int64_t kT0 = 1700000000;
    const Json plan = {{"records",
                        {{{"type", 0}, {"generate", 2000}, {"ts0", kT0}, {"dt", 50}},
                         {{"type", 1}, {"generate", 300}, {"ts0", kT0}, {"dt", 1000}},
                         {{"type", 0}, {"generate", 2000}, {"ts0", kT0 + 100000}, {"dt", 50}},
                         {{"type", 1}, {"generate", 300}, {"ts0", kT0 + 300000}, {"dt", 1000}},
                         {{"type", 0}, {"generate", 1000}, {"ts0", kT0 + 200000}, {"dt", 50}}}}};
    std::string original;
    {
        std::ifstream in(fixture(plan), std::ios::binary);
        original.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const size_t records = 64 + 41;
    const size_t second = records + 8 + 2000 * 24 + 8 + 300 * 88;  // the second point record
    const size_t samples = records + 8 + 2000 * 24;                 // the first sample record
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        size_t points;  // read in all, of them `odd` the damaged ones
        size_t samples;
        uint64_t damaged_bytes;  // read past as no record or item
        size_t copies = 1;
        size_t odd = 0;
    };
    const auto put_count = [](std::string& b, size_t at, uint32_t count) { memcpy(b.data() + at, &count, 4); };
    // Noise over [from, to): a burst of random bytes.
    const auto noise = [](std::string& b, size_t from, size_t to) {
        uint32_t x = 12345;
        for (size_t i = from; i < to; ++i) {
            x = x * 1103515245u + 12345u;
            b[i] = static_cast<char>(x >> 23);
        }
    };
    const Case cases[] = {
        {"undamaged", [](std::string&) {}, 5000, 600, 0},
        {"the count one more", [&](std::string& b) { put_count(b, second, 2001); }, 5000, 600, 0},
        {"the count one less", [&](std::string& b) { put_count(b, second, 1999); }, 5000, 600, 0},
        {"a high bit of the count", [&](std::string& b) { put_count(b, second, 2000 | 1u << 30); }, 5000, 600, 0},
        {"the type 7", [&](std::string& b) { b[second + 4] = 7; }, 5000, 600, 8},
        {"the type of samples", [&](std::string& b) { b[second + 4] = 1; }, 5000, 600, 8},
        {"the header zeroed", [&](std::string& b) { memset(b.data() + second, 0, 8); }, 5000, 600, 8},
        {"the header and 10 points overwritten", [&](std::string& b) { memset(b.data() + second, 0xFF, 8 + 240); },
         4990, 600, 248},
        {"a sample record's header zeroed", [&](std::string& b) { memset(b.data() + samples, 0, 8); }, 5000, 600, 8},
        // The second file header starts a recording appended: no damage.
        {"the file appended to itself", [&](std::string& b) { b += b; }, 5000, 600, 0, 2},
        {"junk between two records", [&](std::string& b) { b.insert(second, std::string(1000, 'Z')); }, 5000, 600, 1000},
        // Noise is no points and no samples: the next record is still found.
        {"noise over the last 10 points, a sample record's header and 3 samples",
         [&](std::string& b) { noise(b, samples - 240, samples + 8 + 3 * 88); }, 4990, 597, 240 + 8 + 3 * 88},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = original;
        c.damage(bytes);
        const Walked walked = walk_file(dir + "/damaged.olidar", bytes, 777);
        EXPECT_EQ(walked.points.size(), c.points * c.copies);
        EXPECT_EQ(walked.samples.size(), c.samples * c.copies);
        size_t odd = 0;
        for (const LidarPoint& p : walked.points) {
            odd += p.timestamp >= kT0 && p.timestamp < kT0 + 250000 ? 0 : 1;
        }
        EXPECT_EQ(odd, c.odd);
        EXPECT_EQ(walked.damaged_bytes, c.damaged_bytes);
        EXPECT_FALSE(walked.cut);
    }
}

// A block written twice at an offset that is no item's (4096 or 2974 bytes
// inside a record of 24-byte points) shifts the items after it: they are read aligned
// with the next record, the copies too, and only the item the block's start
// cut is lost, with at most a whole one beside it on either side, which
// cannot be told from one the junction made of two; no point is made up. Zeroed bytes are no items: they are read past as damage, the
// file not called cut, no point of time 0 read.
TEST_F(OLidarReaderTest, BytesInsertedOrZeroedInsideARecordCostOnlyThemselves) {
    constexpr int64_t kT0 = 2600000;  // a monotonic clock 2.6 s after start
    const Json plan = {{"records",
                        {{{"type", 0}, {"generate", 2000}, {"ts0", kT0}, {"dt", 50}},
                         {{"type", 1}, {"generate", 300}, {"ts0", kT0}, {"dt", 1000}},
                         {{"type", 0}, {"generate", 2000}, {"ts0", kT0 + 100000}, {"dt", 50}},
                         {{"type", 1}, {"generate", 300}, {"ts0", kT0 + 300000}, {"dt", 1000}}}}};
    std::string original;
    {
        std::ifstream in(fixture(plan), std::ios::binary);
        original.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const size_t records = 64 + 41;
    const size_t second = records + 8 + 2000 * 24 + 8 + 300 * 88;
    std::vector<int64_t> all;
    for (int64_t i = 0; i < 2000; ++i) {
        all.push_back(kT0 + i * 50);
        all.push_back(kT0 + 100000 + i * 50);
    }
    std::sort(all.begin(), all.end());
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        std::pair<int64_t, int64_t> lost;  // the points whose times lie in [first, second) may be lost
        size_t most_copies;                // more than once at most
        size_t samples;
        uint64_t most_damage;              // bytes
    };
    const size_t inside = second + 8 + 777 * 24 + 5;  // 5 bytes into point 777 of the second record
    const Case cases[] = {
        {"4096 bytes written twice inside a record",
         [&](std::string& b) { b.insert(inside, b.substr(inside - 4096, 4096)); },
         {kT0 + 100000 + 775 * 50, kT0 + 100000 + 779 * 50}, 171, 600, 96},
        // Read by the record's count, the items after it lie 2 bytes out of
        // step: the points' times of seconds and round coordinates then read
        // as times of microseconds and subnormal coordinates (the last item
        // by the count, and a header with a plausible first item where the
        // count ends), which no recorder writes.
        {"2974 bytes written twice 3 bytes into a point",
         [&](std::string& b) { b.insert(inside - 2, b.substr(inside - 2 - 2974, 2974)); },
         {kT0 + 100000 + 775 * 50, kT0 + 100000 + 779 * 50}, 123, 600, 96},
        // The copy starts 1 byte into a point and ends 14 bytes into one:
        // aligned with the next record, the item across its end holds a
        // byte of the point before it and the rest of a copied point, and
        // reads as that point with another time's low byte. Neither item
        // beside the junction can be told whole: the two are left out.
        {"1141 bytes written twice, the copy's first item 1 byte short",
         [&](std::string& b) { b.insert(inside + 9, b.substr(inside + 9 - 1141, 1141)); },
         {kT0 + 100000 + 775 * 50, kT0 + 100000 + 779 * 50}, 47, 600, 96},
        {"100 bytes lost inside a record", [&](std::string& b) { b.erase(inside, 100); },
         {kT0 + 100000 + 776 * 50, kT0 + 100000 + 783 * 50}, 0, 600, 96},
        {"40000 bytes zeroed across a sample record and a point record",
         [&](std::string& b) { memset(b.data() + second - 20000, 0, 40000); },
         {kT0 + 100000, kT0 + 100000 + 834 * 50}, 0, 600 - 228, 40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = original;
        c.damage(bytes);
        const Walked walked = walk_file(dir + "/damaged.olidar", bytes, 777);
        std::vector<int64_t> times;
        for (const LidarPoint& p : walked.points) {
            times.push_back(p.timestamp);
        }
        std::sort(times.begin(), times.end());
        size_t missing = 0;
        for (const int64_t t : all) {
            const bool held = std::binary_search(times.begin(), times.end(), t);
            if (!held && !(t >= c.lost.first && t < c.lost.second)) {
                ADD_FAILURE() << "point at " << t << " lost";
            }
            missing += held ? 0 : 1;
        }
        EXPECT_LE(times.size(), all.size() - missing + c.most_copies);
        for (const int64_t t : times) {
            EXPECT_TRUE(std::binary_search(all.begin(), all.end(), t)) << "a point made up at " << t;
        }
        EXPECT_GE(walked.samples.size(), c.samples);
        EXPECT_LE(walked.damaged_bytes, c.most_damage);
        EXPECT_GT(walked.damaged_bytes, 0u);
        EXPECT_FALSE(walked.cut);
    }
}

TEST_F(OLidarReaderTest, ARecordingCutAnywhereIsReadWholeUpToTheCut) {
    // A recording under way, as a crash leaves it: the recorder's writer
    // made one record of each step, a record period apart.
    struct Step {
        uint8_t type;
        size_t count;
    };
    const Step steps[] = {{0, 7}, {1, 2}, {0, 5}, {1, 3}, {0, 4}, {1, 1}};
    const std::string recording = dir + "/recording.olidar";
    std::string bytes;
    {
        int64_t now = 0;
        OLidarWriter writer([&now] { return now; });
        ASSERT_TRUE(writer.open(recording, {{"dev_model", "OS1"}, {"dev_vendor", "Ouster"}}));
        int64_t next_point = 0;
        int64_t next_sample = 0;
        for (const Step& step : steps) {
            for (size_t i = 0; i < step.count; ++i) {
                if (step.type == RECORD_POINTS) {
                    const LidarPoint p = generated_point(next_point++, 1, 1);
                    writer.write_points(ConstSlice<LidarPoint>{&p, 1});
                } else {
                    LidarStatus sample{};
                    sample.timestamp = 1000 + next_sample++;
                    writer.write_samples(ConstSlice<LidarStatus>{&sample, 1});
                }
            }
            now += OLidarWriter::RECORD_PERIOD_US;
            writer.write_due();
        }
        std::ifstream in(recording, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const size_t records_at = 64 + 41;
    size_t expected_size = records_at;
    for (const Step& step : steps) {
        expected_size += 8 + step.count * (step.type == RECORD_POINTS ? 24 : 88);
    }
    ASSERT_EQ(bytes.size(), expected_size);

    const std::string cut_path = dir + "/cut.olidar";
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        std::ofstream(cut_path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<long>(cut));
        auto reader = OLidarReader::create(cut_path);
        if (cut < 64) {
            EXPECT_EQ(reader, nullptr) << "no whole header";
            continue;
        }
        if (cut < records_at) {
            // Cut in its metadata: a file that holds no points, said so.
            ASSERT_NE(reader, nullptr);
            EXPECT_EQ(reader->metadata_damage().rfind("metadata cut short: ", 0), 0u);
            EXPECT_EQ(walk_all(*reader, 1000).points.size(), 0u);
            continue;
        }
        ASSERT_NE(reader, nullptr);
        // Every whole item before the cut.
        size_t want_points = 0;
        size_t want_samples = 0;
        size_t at = records_at;
        for (const Step& step : steps) {
            const size_t size = step.type == RECORD_POINTS ? 24 : 88;
            const size_t whole = cut < at + 8 ? 0 : std::min(step.count, (cut - at - 8) / size);
            (step.type == RECORD_POINTS ? want_points : want_samples) += whole;
            at += 8 + step.count * size;
        }
        const Walked walked = walk_all(*reader, 3);
        ASSERT_EQ(walked.points.size(), want_points);
        for (size_t i = 0; i < walked.points.size(); ++i) {
            expect_same(walked.points[i], generated_point(static_cast<int64_t>(i), 1, 1));
        }
        ASSERT_EQ(walked.samples.size(), want_samples);
        for (size_t i = 0; i < walked.samples.size(); ++i) {
            EXPECT_EQ(walked.samples[i], 1000 + static_cast<int64_t>(i));
        }
    }
}

TEST_F(OLidarReaderTest, ReadsBackWhatTheRecordersWriterWrote) {
    const std::string path = dir + "/written.olidar";
    constexpr size_t kPoints = 1048577;
    constexpr size_t kSamples = 300;
    {
        OLidarWriter writer;
        ASSERT_TRUE(writer.open(path, {{"dev_model", "AVIA"}, {"dev_vendor", "Livox"}}));
        std::vector<LidarPoint> batch(4096);
        std::vector<LidarStatus> samples(1);
        size_t written = 0;
        size_t sample = 0;
        while (written < kPoints) {
            const size_t n = std::min(batch.size(), kPoints - written);
            for (size_t i = 0; i < n; ++i) {
                batch[i] = generated_point(static_cast<int64_t>(written + i), 1000, 10);
            }
            writer.write_points(ConstSlice<LidarPoint>{batch.data(), n});
            written += n;
            if (sample < kSamples) {
                samples[0] = LidarStatus{};
                samples[0].timestamp = static_cast<int64_t>(sample) + 1;
                samples[0].lat = static_cast<double>(sample) * 0.001;
                writer.write_samples(ConstSlice<LidarStatus>{samples.data(), 1});
                ++sample;
            }
        }
        while (sample < kSamples) {
            samples[0] = LidarStatus{};
            samples[0].timestamp = static_cast<int64_t>(sample) + 1;
            samples[0].lat = static_cast<double>(sample) * 0.001;
            writer.write_samples(ConstSlice<LidarStatus>{samples.data(), 1});
            ++sample;
        }
        ASSERT_TRUE(writer.close());
    }
    auto reader = OLidarReader::create(path);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->get_points_count(), kPoints);
    EXPECT_EQ(reader->get_metadata()["dev_vendor"], "Livox");
    std::vector<LidarPoint> storage(8192);
    Slice<LidarPoint> slice{storage.data(), 0, storage.size()};
    size_t total = 0;
    size_t mismatches = 0;
    while (reader->read_lidar_points(slice) > 0) {
        for (const LidarPoint& p : slice) {
            const LidarPoint want = generated_point(static_cast<int64_t>(total), 1000, 10);
            mismatches += memcmp(&p, &want, sizeof(p)) != 0;
            ++total;
        }
    }
    EXPECT_EQ(total, kPoints);
    EXPECT_EQ(mismatches, 0u);
    AttitudePosition s;
    for (size_t i = 0; i < kSamples; ++i) {
        ASSERT_TRUE(reader->next_point(s)) << i;
        EXPECT_EQ(s.timestamp, static_cast<int64_t>(i) + 1);
        EXPECT_NEAR(s.lla.lat * 57.29577951308232, static_cast<double>(i) * 0.001, 1e-12);
    }
    EXPECT_FALSE(reader->next_point(s));
}

}  // namespace
}  // namespace orvanta::lidar
