// The attitude-position readers on flight logs written by write_ulg2.py and
// by the flight logger's own writer.

#include "orvanta/cloud_tools/flight_log/att_pos_readers.h"

#include <memory>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/cloud_tools/flight_log/test/log_fixtures.h"
#include "support/capture_stdout.h"
#include "support/log_capture.h"
#include "orvanta/log/logger/log_writer.h"

namespace orvanta::lidar {
namespace {

using Json = nlohmann::json;
using orvanta::test::capture_stdout;

// The text joins topic and message with a colon, and `index` ties the later data records to this
// topic: a record built with an index that no announce() in the same log used feeds no topic.
Json announce(int index, const std::string& topic, const std::string& message) {
    return {{"A", index}, {"text", topic + ":" + message}};
}

// A data record of the message with the given index, its fields over a
// zeroed message, cut or padded to `size` bytes where size >= 0.
Json data_record(int index, int64_t t, const std::string& message, const Json& fields, int size) {
    // A case that writes `{}` for `fields` passes a null Json, not an empty object, so null is
    // turned into an object here; the message then stays zeroed and only the size differs.
    Json r = {{"D", index}, {"t", t}, {message, fields.is_null() ? Json::object() : fields}};
    if (size >= 0) {
        // With the default of -1 the key is left out and the message keeps its own size; 0 is a
        // real size, not "unset".
        r["size"] = size;
    }
    return r;
}

// Index 0 is fixed here, so a log using this helper must announce ATTITUDE_POSITION at 0.
Json position(int64_t t, const Json& fields = Json::object(), int size = -1) {
    return data_record(0, t, "attitude_position", fields, size);
}

// Shares index 0 with position(), so one log can hold only one of the two kinds; index 1 is left
// for sync_status().
Json lidar_sample(int64_t t, const Json& fields = Json::object(), int size = -1) {
    return data_record(0, t, "lidar_att_pos", fields, size);
}

// `valid` is written as 0 throughout, yet the cases below expect the offset to be applied: the
// lidar reader's result must not depend on that flag.
Json sync_status(int64_t t, int64_t offset, int size = -1) {
    return data_record(1, t, "ap_sync_status", {{"ap_time_offset", offset}, {"valid", 0}}, size);
}

// Reads a log to its end with a fresh reader, the reader's console output captured. The assertions
// sit in a void lambda, so a failed open() leaves only the lambda and the caller gets an empty
// vector, which fails its own comparison too.
template <typename Reader>
std::vector<AttitudePosition> samples_of(const std::string& path) {
    std::vector<AttitudePosition> out;
    capture_stdout([&] {
        Reader reader;
        ASSERT_EQ(reader.open(path.c_str()), 0);
        AttitudePosition s;
        while (reader.next_point(s)) {
            out.push_back(s);
        }
        // One more call after the end must again return false and must not write to its argument;
        // 99 is a marker that none of the logs contains as a time.
        AttitudePosition untouched;
        untouched.timestamp = 99;
        EXPECT_FALSE(reader.next_point(untouched));
        EXPECT_EQ(untouched.timestamp, 99) << "left as it was";
    });
    return out;
}

std::vector<int64_t> times(const std::vector<AttitudePosition>& samples) {
    std::vector<int64_t> out;
    for (const AttitudePosition& s : samples) {
        out.push_back(s.timestamp);
    }
    return out;
}

class AttPosReadersTest : public log::test::LogFixtures {
protected:
    // One log per case: the standard header, then the case's records.
    template <typename Case, size_t N>
    std::vector<std::string> logs_of(const Case (&cases)[N]) {
        // Plans keep the order of the cases, so the path at position k belongs to case k; the
        // loops below rely on that.
        std::vector<Json> plans;
        for (const Case& c : cases) {
            plans.push_back({{"standard_header", true}, {"records", c.records}});
        }
        return logs(plans);
    }
};

TEST_F(AttPosReadersTest, AutopilotSamplesCarryTheirRecordTimes) {
    orvanta::test::LogCapture log;
    struct Case {
        const char* name;
        Json records;
        std::vector<int64_t> times;
        size_t warnings;
    };
    const Json ap = announce(0, "ATTITUDE_POSITION", "attitude_position");
    const Case cases[] = {
        {"three records", {ap, position(1000000), position(1020000), position(1040000)}, {1000000, 1020000, 1040000}, 0},
        {"a message of 150 bytes is skipped", {ap, position(1000000), position(1020000, {}, 150), position(1040000)},
         {1000000, 1040000}, 1},
        {"a message longer than the topic is skipped", {ap, position(1000000, {}, 200), position(1040000)},
         {1040000}, 1},
        {"records of other topics are not read", {ap, announce(1, "OTHER", "x"), {{"D", 1}, {"t", 5}, {"hex", "00"}},
                                                  position(7)},
         {7}, 0},
    };
    const auto paths = logs_of(cases);
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].name);
        // The capture spans the whole test, so it is emptied for each case; otherwise the warning
        // of the second case would be counted again in the third and fourth.
        log.clear();
        EXPECT_EQ(times(samples_of<ULGAttPosReaderAP>(paths[k])), cases[k].times);
        EXPECT_EQ(log.count_containing("warning: Skipping an ATTITUDE_POSITION record"), cases[k].warnings);
    }
}

// A sample's time is its record time minus the offset of the latest usable sync status: with
// offset 2000, the records at 7000 and 9000 come out at 5000 and 7000. Samples ahead of the first
// status are dropped, since there is no offset for them yet.
TEST_F(AttPosReadersTest, LidarSamplesMoveByTheSyncStatusBeforeThem) {
    orvanta::test::LogCapture log;
    struct Case {
        const char* name;
        Json records;
        std::vector<int64_t> times;
    };
    const Json lidar = announce(0, "LIDAR_ATT_POS", "lidar_att_pos");
    const Json sync = announce(1, "AP_SYNC_STATUS", "ap_sync_status");
    const Case cases[] = {
        {"records before the first sync status are passed over",
         {lidar, sync, lidar_sample(5000), sync_status(6000, 2000), lidar_sample(7000), lidar_sample(9000)},
         {5000, 7000}},
        {"a second sync status moves only what follows",
         {lidar, sync, sync_status(1, 2000), lidar_sample(7000), sync_status(8000, 500), lidar_sample(9000)},
         {5000, 8500}},
        {"the record time decides, not the message's own",
         {lidar, sync, sync_status(1, 0), lidar_sample(7000, {{"timestamp", 123}})},
         {7000}},
        {"a short sync status is skipped and the last one stays",
         {lidar, sync, sync_status(1, 1000), sync_status(2, 5000, 8), lidar_sample(7000)},
         {6000}},
        {"a lidar sample of the wrong size is skipped",
         {lidar, sync, sync_status(1, 0), lidar_sample(7000, {}, 138), lidar_sample(8000)},
         {8000}},
        {"no sync status, no sample", {lidar, sync, lidar_sample(7000), lidar_sample(8000)}, {}},
    };
    const auto paths = logs_of(cases);
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].name);
        EXPECT_EQ(times(samples_of<ULGAttPosReaderLidar>(paths[k])), cases[k].times);
    }
    // The log is not cleared between these cases, so this counts over all of them: only the 8-byte
    // status at time 2 may be refused. Its offset of 5000 is not taken, which is why that case
    // expects 7000 - 1000 = 6000.
    EXPECT_EQ(log.count_containing("warning: Skipping an AP_SYNC_STATUS record at 2"), 1u);
}

// Both readers get the same field values and must give the same sample; the sync offset is 0, so
// the lidar path changes nothing. The values differ within each vector, so that swapped elements
// show up.
TEST_F(AttPosReadersTest, SampleFieldsComeFromTheirOffsets) {
    const Json fields = {{"lat", 10.0},       {"lon", 20.0},       {"alt_el", 123.5},
                         {"vel", {1, -2, 3}}, {"att_q", {0.5, -0.5, 0.5, 0.5}}, {"var_att_q", {0.1, 0.2, 0.3, 0.4}},
                         {"var_h_pos", 2.0},  {"var_v_pos", 0.75}, {"und", 99}, {"local_yaw", 9}};
    const auto paths =
        logs({{{"records", {announce(0, "ATTITUDE_POSITION", "attitude_position"), position(10, fields)}}},
              {{"records", {announce(0, "LIDAR_ATT_POS", "lidar_att_pos"), announce(1, "AP_SYNC_STATUS", "ap_sync_status"),
                            sync_status(1, 0), lidar_sample(10, fields)}}}});
    const std::vector<AttitudePosition> both[] = {samples_of<ULGAttPosReaderAP>(paths[0]),
                                                  samples_of<ULGAttPosReaderLidar>(paths[1])};
    for (const auto& samples : both) {
        ASSERT_EQ(samples.size(), 1u);
        const AttitudePosition& s = samples[0];
        // The message holds degrees and the sample radians: 10 * pi / 180 = 0.1745...
        EXPECT_DOUBLE_EQ(s.lla.lat, 0.17453292519943295);
        EXPECT_DOUBLE_EQ(s.lla.lon, 0.3490658503988659);
        EXPECT_EQ(s.lla.alt, 123.5f);
        EXPECT_EQ(s.vel, Eigen::Vector3f(1, -2, 3));
        // The message stores w first (0.5, -0.5, 0.5, 0.5), while Eigen's coeffs() puts w last, so
        // the -0.5 moves from second place to first.
        EXPECT_EQ(s.att_q.coeffs(), Eigen::Vector4f(-0.5f, 0.5f, 0.5f, 0.5f)) << "x, y, z, w";
        EXPECT_EQ(s.var_att_q, (std::array<float, 4>{0.1f, 0.2f, 0.3f, 0.4f}));
        // The horizontal variance is split evenly over the two horizontal axes, 2.0 / 2 = 1.0
        // each; the vertical one is taken unchanged.
        EXPECT_EQ(s.var_pos, Eigen::Vector3f(1.0f, 1.0f, 0.75f));
    }
}

// Each reader lives for one turn of the loop, so whatever it adds to the process-wide topic list
// must be gone again by its destructor. The autopilot reader is also opened; the lidar reader is
// only built and destroyed.
TEST_F(AttPosReadersTest, ReadersLeaveTheTopicListAsItWas) {
    const std::string path = log({{"records", {announce(0, "ATTITUDE_POSITION", "attitude_position"), position(1)}}});
    const size_t before = topics_list()->size;
    for (int i = 0; i < 100; ++i) {
        if (i % 2 == 0) {
            ULGAttPosReaderAP reader;
            capture_stdout([&] { EXPECT_EQ(reader.open(path.c_str()), 0); });
        } else {
            ULGAttPosReaderLidar reader;
        }
    }
    EXPECT_EQ(topics_list()->size, before);
}

// Round trip without the Python-written logs: publishes 50 messages, lets LogWriter store them,
// then reads the file back. The inner scope ends the topic and the writer before the reader
// starts.
TEST_F(AttPosReadersTest, ReadsWhatTheFlightLoggersWriterWrote) {
    const std::string path = dir + "/written.ulg";
    {
        Topic<msgs::autopilot::attitude_position, 1, 0> topic("ATTITUDE_POSITION", -1, 0, false);
        log::LogWriter writer("log_writer");
        std::vector<uint8_t> ring(1 << 16);
        writer.set_buffer(Slice<uint8_t>{ring.data(), 0, ring.size()});
        writer.add_topic(topic);
        capture_stdout([&] {
            ASSERT_TRUE(writer.open(path.c_str(), 1700000000000000, 500));
            for (int i = 0; i < 50; ++i) {
                msgs::autopilot::attitude_position m;
                m.lat = 55.0 + i * 1e-5;
                m.lon = 37.0;
                m.alt_el = 100.0f + static_cast<float>(i);
                m.att_q[0] = 1.0f;
                const int64_t t = 1000000 + i * 20000;
                topic.publish(m, t);
                writer.write_update(t, false);
                // Drains the ring after every message, until flush() has nothing more to report,
                // so the 65536 bytes need not hold the whole run.
                while (writer.flush() > 0) {
                }
            }
            ASSERT_TRUE(writer.close());
        });
    }
    const std::vector<AttitudePosition> samples = samples_of<ULGAttPosReaderAP>(path);
    // Stops the test on a wrong count, since the loop below checks only the samples that exist and
    // would pass on an empty list.
    ASSERT_EQ(samples.size(), 50u);
    for (size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(samples[i].timestamp, 1000000 + static_cast<int64_t>(i) * 20000);
        // Converts radians back to degrees. The tolerance allows for rounding in the two
        // conversions but is far below the 1e-5 step between neighbouring messages, so a sample
        // paired with the wrong record fails.
        EXPECT_NEAR(samples[i].lla.lat * 57.29577951308232, 55.0 + static_cast<double>(i) * 1e-5, 1e-12);
        EXPECT_EQ(samples[i].lla.alt, 100.0f + static_cast<float>(i));
    }
}

}  // namespace
}  // namespace orvanta::lidar
