// The log file's header, its writes to the disk and their failures.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_file_fixture.h"
#include "orvanta/application/version.h"
#include "support/capture_stdout.h"
#include "support/file_size_limit.h"
#include "orvanta/msgs/autopilot.h"
#include "orvanta/msgs/vorlan.h"
#include "orvanta/parameters/parameters.h"

// The test binary is linked with --wrap=fsync, so every sync of the writer
// passes here; a test that sets g_fsync_error makes the syncs fail with it.
std::atomic<int> g_fsync_calls{0};
std::atomic<int> g_fsync_error{0};
extern "C" int __real_fsync(int fd);
extern "C" int __wrap_fsync(int fd) {
    ++g_fsync_calls;
    if (const int error = g_fsync_error.load(); error != 0) {
        errno = error;
        return -1;
    }
    return __real_fsync(fd);
}

namespace orvanta::log::test {
namespace {

using Controls = msgs::autopilot::actuator_controls;
using ControlsTopic = Topic<Controls, 1, 0>;
using orvanta::test::capture_stdout;

// Every header record of a file, in order, for a vehicle with and without a
// UTC time: information, parameters, formats (nested types first, each type
// once), announcements (topics, groups, counters), and no data yet.
TEST_F(LogFileTest, HeaderListsInformationParametersFormatsAndTopics) {
    ASSERT_EQ(parameter_list()->size(), 0u) << "a parameter leaked from another test";
    Parameter<int32_t> p_int("LOGT_INT", 7);
    Parameter<float> p_float("LOGT_FLOAT", 1.5f);
    Parameter<double> p_double("LOGT_DOUBLE", 2.0);
    p_double.set(-2.25);
    // A key of 255 characters still fits a record; one more does not.
    const std::string longest(255 - strlen("int32_t "), 'L');
    const std::string too_long(longest.size() + 1, 'M');
    Parameter<int32_t> p_longest(longest.c_str(), 1);
    Parameter<int32_t> p_too_long(too_long.c_str(), 2);

    ControlsTopic controls("ACTUATOR_CONTROLS", -1, 0, false);
    Topic<msgs::vorlan::network_status, 1, 64> network("NETWORK_STATUS", -1, 0, false);
    ControlsTopic controls_1("ACTUATOR_CONTROLS_1", -1, 0, false);
    TopicsGroup<msgs::autopilot::accel_report, 1, 0> accel("ACCEL_REPORT", 1000);
    TopicsGroup<msgs::autopilot::baro_report, 1, 0> baro("BARO_REPORT", 1000);
    writer.add_topic(controls);
    writer.add_topic(network);
    writer.add_topic(controls_1);
    writer.add_topics_group(accel);
    writer.add_topics_group(baro);

    const struct {
        const char* what;
        int64_t utc;
        int64_t time;
    } kCases[] = {
        {"with a UTC time", 1700000000000000, 5000000},
        {"without a UTC time", 0, 5000000},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(writer.open(path.c_str(), c.utc, c.time));
        const nlohmann::json log = close_and_dump();
        ASSERT_TRUE(log.is_object());

        const size_t infos = c.utc != 0 ? 5 : 4;
        const size_t counters = log["topics"].size() - 5;
        EXPECT_EQ(log["order"], nlohmann::json::parse("[[\"I\", " + std::to_string(infos) +
                                                      "], [\"P\", 4], [\"F\", 10], [\"A\", " +
                                                      std::to_string(5 + counters) + "]]"));

        const std::string sw = version::SOFTWARE;
        const struct {
            const char* key;
            std::string value;
        } kInfo[] = {
            {"char[7] sys_name", "ORVANTA"},
            {"char[15] sys_config", "log_writer_test"},
            {"char[5] ver_hw", "POSIX"},
            {nullptr, sw},
        };
        ASSERT_EQ(log["info"].size(), infos);
        for (size_t i = 0; i < 4; ++i) {
            const std::string key =
                kInfo[i].key != nullptr ? kInfo[i].key : "char[" + std::to_string(sw.size()) + "] ver_sw";
            EXPECT_EQ(log["info"][i]["key"], key);
            EXPECT_EQ(log["info"][i]["value"], kInfo[i].value);
            EXPECT_EQ(log["info"][i]["length"], 5 + key.size() + kInfo[i].value.size());
        }
        if (c.utc != 0) {
            EXPECT_EQ(log["info"][4]["key"], "int64_t time_ref_utc");
            EXPECT_EQ(log["info"][4]["value"], c.utc - c.time);
            EXPECT_EQ(log["info"][4]["length"], 33);
        }

        const nlohmann::json params = nlohmann::json::parse(R"([
            {"key": "int32_t LOGT_INT", "value": 7}, {"key": "float LOGT_FLOAT", "value": 1.5},
            {"key": "double LOGT_DOUBLE", "value": -2.25}])");
        ASSERT_EQ(log["params"].size(), 4u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(log["params"][i]["key"], params[i]["key"]);
            EXPECT_EQ(log["params"][i]["value"], params[i]["value"]);
        }
        EXPECT_EQ(log["params"][3]["key"], "int32_t " + longest);

        std::vector<std::string> formats;
        for (const auto& f : log["formats"]) {
            formats.push_back(f["name"]);
        }
        EXPECT_EQ(formats, (std::vector<std::string>{"network_interface", "network_interface_ip",
                                                     "calibration_report", "actuator_controls", "network_status",
                                                     "accel_report", "baro_report", "perf_count", "perf_rate",
                                                     "perf_time"}));
        EXPECT_EQ(log["formats"][3]["schema"], msgs::autopilot::actuator_controls::METADATA.schema);
        EXPECT_EQ(log["formats"][9]["schema"], "uint32_t min;uint32_t avg;uint32_t max;float rate;");

        const std::vector<std::pair<std::string, std::string>> kTopics = {
            {"ACTUATOR_CONTROLS", "actuator_controls"}, {"NETWORK_STATUS", "network_status"},
            {"ACTUATOR_CONTROLS_1", "actuator_controls"}, {"ACCEL_REPORT", "accel_report"},
            {"BARO_REPORT", "baro_report"}};
        for (size_t i = 0; i < log["topics"].size(); ++i) {
            const auto& t = log["topics"][i];
            EXPECT_EQ(t["index"], i);
            if (i < kTopics.size()) {
                EXPECT_EQ(t["name"], kTopics[i].first);
                EXPECT_EQ(t["message"], kTopics[i].second);
            } else {
                EXPECT_EQ(t["name"].get<std::string>().rfind("PERF_", 0), 0u);
            }
        }
        bool log_write = false;
        for (const auto& t : log["topics"]) {
            log_write = log_write || (t["name"] == "PERF_log_write" && t["message"] == "perf_time");
        }
        EXPECT_TRUE(log_write);
    }
}

TEST_F(LogFileTest, OpenAndClosePrintTheirLines) {
    ControlsTopic topic("A", -1, 0, false);
    writer.add_topic(topic);
    topic.publish(Controls{});
    std::string out = capture_stdout([&] {
        ASSERT_TRUE(writer.open(path.c_str(), 0, 1));
        writer.write_update(2, true);
        EXPECT_TRUE(writer.close());
    });
    const size_t size = read_file(path).size();
    EXPECT_EQ(out, "log_writer: started, log file: " + path + "\nlog_writer: stopped, bytes written: " +
                       std::to_string(size) + " (" + path + ")\n");
    EXPECT_EQ(writer.get_bytes_written(), static_cast<int64_t>(size));
    EXPECT_FALSE(writer.is_open());
    // A second close finds nothing to do.
    out = capture_stdout([&] { EXPECT_TRUE(writer.close()); });
    EXPECT_EQ(out, "");
}

// A new log takes its name only with its header written and synced: a kill
// right after the open leaves a file that reads, never an empty one, and no
// temporary file beside it.
TEST_F(LogFileTest, ANewLogAppearsOnlyWithItsHeader) {
    ControlsTopic topic("A", -1, 0, false);
    writer.add_topic(topic);
    const int syncs = g_fsync_calls;
    std::string out = capture_stdout([&] { ASSERT_TRUE(writer.open(path.c_str(), 0, 1)); });
    EXPECT_EQ(out, "log_writer: started, log file: " + path + "\n");
    EXPECT_GT(g_fsync_calls, syncs);
    EXPECT_EQ(writer.get_used(), 0u);
    const std::vector<uint8_t> seen = read_file(path);
    ASSERT_GT(seen.size(), 4u);
    EXPECT_EQ(static_cast<int64_t>(seen.size()), writer.get_bytes_written());
    EXPECT_EQ(names(), std::vector<std::string>{"log.ulg"});

    // What a kill at this moment would leave reads as a log without data.
    write("killed.ulg", std::string(seen.begin(), seen.end()));
    const DumpResult killed = dump_log(at("killed.ulg"));
    ASSERT_EQ(killed.status, 0) << killed.out;
    EXPECT_EQ(killed.log["topics"][0]["name"], "A");
    EXPECT_TRUE(killed.log["data"].empty());
    EXPECT_TRUE(writer.close());
}

// Every 10th write is followed by a sync; closing syncs once more.
TEST_F(LogFileTest, SyncsAfterEveryTenthWrite) {
    ASSERT_TRUE(writer.open(path.c_str(), 0, 1));
    drain();
    const int before = g_fsync_calls;
    const uint8_t byte = 0x42;
    for (int i = 1; i <= 25; ++i) {
        ASSERT_EQ(writer.do_flush(ConstSlice<uint8_t>{&byte, 1}), 1);
    }
    // The header was one write, so the 10th and 20th writes came at the 9th
    // and 19th of this loop.
    EXPECT_EQ(g_fsync_calls - before, 2);
    EXPECT_TRUE(writer.close());
    EXPECT_EQ(g_fsync_calls - before, 3);
}

// A failed write keeps the data and reports the error, naming the file and
// the reason; the file's close then reports the loss: every record the ring
// held (here the whole header, a device being written in place, and the
// first pass's record), as many as the same log holds in a file that takes
// them.
TEST_F(LogFileTest, FailedWritesKeepTheData) {
    ControlsTopic topic("A", -1, 0, false);
    writer.add_topic(topic);
    topic.publish(Controls{});
    ASSERT_TRUE(writer.open("/dev/full", 0, 1));
    ASSERT_TRUE(writer.write_update(2, false));
    const size_t used = writer.get_used();
    std::string out = capture_stdout([&] { EXPECT_EQ(writer.flush(), -ENOSPC); });
    EXPECT_EQ(out,
              "log_writer: ERROR writing log file /dev/full: No space left on device (it ends at its last whole "
              "record, 0 bytes)\n");
    EXPECT_EQ(writer.get_used(), used);
    out = capture_stdout([&] { EXPECT_FALSE(writer.close()); });

    // The same log where it fits, counted by the independent reader.
    ASSERT_TRUE(writer.open(path.c_str(), 0, 1));
    ASSERT_TRUE(writer.write_update(2, false));
    const nlohmann::json whole = close_and_dump();
    size_t records = 0;
    for (const auto& run : whole["order"]) {
        records += run[1].get<size_t>();
    }
    ASSERT_EQ(read_file(path).size(), used);
    EXPECT_EQ(out, "log_writer: ERROR closing log file /dev/full: No space left on device (records lost: " +
                       std::to_string(records) + ", " + std::to_string(used) +
                       " bytes; it ends at its last whole record, 0 bytes)\n"
                       "log_writer: ERROR syncing log file /dev/full: Invalid argument\n"
                       "log_writer: stopped, bytes written: 0 (/dev/full)\n");
}

// A log that cannot grow (a full disk; here a file-size limit) stops at its
// last whole record: the record that did not fit is cut from the file and
// kept in the ring, the failed writes make one line naming the file and the
// reason, and the records go on whole once the file can grow again, or the
// log ends there when it is closed first.
TEST_F(LogFileTest, ALogThatCannotGrowEndsAtItsLastWholeRecord) {
    ControlsTopic topic("A", -1, 0, false);
    constexpr int kUpdates = 40;
    const struct {
        const char* what;
        bool room_again;
    } kCases[] = {{"room again", true}, {"closed while full", false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // A writer of its own: its lines are held back per writer.
        LogWriter full_writer("log_writer");
        std::vector<uint8_t> full_ring(64 * 1024);
        full_writer.set_buffer(Slice<uint8_t>{full_ring.data(), 0, full_ring.size()});
        full_writer.add_topic(topic);
        const std::string file = at(std::string(c.what) + ".ulg");
        ASSERT_TRUE(full_writer.open(file.c_str(), 0, 1));
        const int64_t room = full_writer.get_bytes_written() + 1000;
        std::string out;
        {
            orvanta::test::FileSizeLimit limit(static_cast<rlim_t>(room));
            out = capture_stdout([&] {
                for (int i = 0; i < kUpdates; ++i) {
                    Controls msg;
                    msg.controls[0] = static_cast<float>(i);
                    topic.publish(msg, 100 + i);
                    ASSERT_TRUE(full_writer.write_update(1000 + i, false));
                    // Writes until one fails, as the writer thread does:
                    // a short write is followed by the next at once.
                    while (full_writer.flush() > 0) {
                    }
                }
                if (!c.room_again) {
                    EXPECT_FALSE(full_writer.close());
                }
            });
        }
        const std::vector<uint8_t> kept = read_file(file);
        EXPECT_LE(static_cast<int64_t>(kept.size()), room);
        EXPECT_EQ(static_cast<int64_t>(kept.size()), full_writer.get_bytes_written());
        const std::string line = "log_writer: ERROR writing log file " + file + ": File too large (it ends at its " +
                                 "last whole record, " + std::to_string(kept.size()) + " bytes)\n";
        EXPECT_NE(out.find(line), std::string::npos) << out;
        size_t errors = 0;
        for (size_t at = out.find("ERROR writing"); at != std::string::npos; at = out.find("ERROR writing", at + 1)) {
            ++errors;
        }
        EXPECT_EQ(errors, 1u) << out;

        // What the full disk holds reads to its end: whole records only.
        write("full.ulg", std::string(kept.begin(), kept.end()));
        const DumpResult full = dump_log(at("full.ulg"));
        ASSERT_EQ(full.status, 0) << full.out;
        EXPECT_TRUE(full.log["cut"].is_null()) << full.log["cut"];
        const auto fitted_records = records_of(full.log, "A");
        const size_t fitted = fitted_records.size();
        EXPECT_GT(fitted, 0u);
        EXPECT_LT(fitted, static_cast<size_t>(kUpdates));
        // A close while full loses, and says so once, exactly the records
        // the file did not take.
        const size_t lost = kUpdates - fitted;
        const std::string lost_line = "log_writer: ERROR closing log file " + file +
                                      ": File too large (records lost: " + std::to_string(lost) + ", " +
                                      std::to_string(lost * fitted_records[0]["length"].get<size_t>()) +
                                      " bytes; it ends at its last whole record, " + std::to_string(kept.size()) +
                                      " bytes)\n";
        EXPECT_EQ(out.find(lost_line) != std::string::npos, !c.room_again) << out;
        EXPECT_EQ(out.find("ERROR closing"), out.rfind("ERROR closing")) << out;

        if (c.room_again) {
            // Nothing was lost: the ring held what did not fit.
            while (full_writer.get_used() > 0) {
                ASSERT_GT(full_writer.flush(), 0);
            }
            EXPECT_TRUE(full_writer.close());
        }
        const DumpResult closed = dump_log(file);
        ASSERT_EQ(closed.status, 0) << closed.out;
        EXPECT_TRUE(closed.log["cut"].is_null()) << closed.log["cut"];
        const auto records = records_of(closed.log, "A");
        ASSERT_EQ(records.size(), c.room_again ? static_cast<size_t>(kUpdates) : fitted);
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i]["fields"]["controls"][0], i);
        }
    }
}

// A close that the file refuses counts what it loses by the records' own
// headers, wherever the ring's end cuts a record: at every byte of a record,
// its header included. The file takes half a record more, which the close
// cuts away again.
TEST_F(LogFileTest, AClosedLogCountsItsLostRecordsAcrossTheRingsEnd) {
    ControlsTopic topic("A", -1, 0, false);
    writer.add_topic(topic);
    float value = 0;
    auto record_one = [&] {
        Controls msg;
        msg.controls[0] = ++value;
        topic.publish(msg);
        ASSERT_TRUE(writer.write_update(static_cast<int64_t>(value), false));
    };
    // The header's size and a record's length, as this writer makes them.
    ASSERT_TRUE(writer.open(path.c_str(), 0, 1));
    drain();
    const size_t header = static_cast<size_t>(writer.get_bytes_written());
    record_one();
    const size_t record = writer.get_used();
    drain();
    ASSERT_TRUE(writer.close());

    // A ring a little larger than the header: the records start where the
    // header ended, and each ring size moves the end one byte further into
    // the records.
    for (size_t ring_size = header + 1; ring_size <= header + record; ++ring_size) {
        SCOPED_TRACE(ring_size);
        use_ring(ring_size);
        const std::string file = at("log_" + std::to_string(ring_size) + ".ulg");
        ASSERT_TRUE(writer.open(file.c_str(), 0, 1));
        drain();
        const size_t held = ring_size / record;
        for (size_t i = 0; i < held; ++i) {
            record_one();
        }
        ASSERT_EQ(writer.get_used(), held * record);
        std::string out;
        {
            orvanta::test::FileSizeLimit limit(static_cast<rlim_t>(header + record / 2));
            out = capture_stdout([&] { EXPECT_FALSE(writer.close()); });
        }
        EXPECT_NE(out.find("log_writer: ERROR closing log file " + file + ": File too large (records lost: " +
                           std::to_string(held) + ", " + std::to_string(held * record) +
                           " bytes; it ends at its last whole record, " + std::to_string(header) + " bytes)\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(read_file(file).size(), header);
    }
}

// A header that cannot reach the file (the ring is too small to hold it and
// every write fails) is given up after a bounded number of attempts, with one
// line for all of them, and the log is not started.
TEST_F(LogFileTest, HeaderThatCannotBeWrittenIsGivenUp) {
    use_ring(128);
    writer.set_retry_pause(0);
    ControlsTopic topic("A", -1, 0, false);
    writer.add_topic(topic);
    bool opened = true;
    const std::string out = capture_stdout([&] { opened = writer.open("/dev/full", 0, 1); });
    EXPECT_FALSE(opened);
    EXPECT_FALSE(writer.is_open());
    EXPECT_EQ(writer.get_used(), 0u);
    size_t errors = 0;
    for (size_t at = out.find("ERROR writing log file"); at != std::string::npos;
         at = out.find("ERROR writing log file", at + 1)) {
        ++errors;
    }
    EXPECT_EQ(errors, 1u) << out;
    EXPECT_NE(out.find("log_writer: ERROR: log header not written, log file closed: /dev/full"), std::string::npos)
        << out;
}

TEST_F(LogFileTest, FileThatCannotBeOpenedIsReported) {
    const std::string missing = at("missing/log.ulg");
    bool opened = true;
    const std::string out = capture_stdout([&] { opened = writer.open(missing.c_str(), 0, 1); });
    EXPECT_FALSE(opened);
    EXPECT_FALSE(writer.is_open());
    EXPECT_EQ(out, "log_writer: can't open log file " + missing + ": No such file or directory\n");
}

// A sync that fails names the file and the system's reason, once for a
// device that fails every sync (a character device cannot be synced) and
// at the close; the close then says the log may not be whole.
TEST_F(LogFileTest, AFailedSyncNamesTheFileAndTheReason) {
    const uint8_t byte = 0x42;
    {
        SCOPED_TRACE("a device that cannot be synced");
        LogWriter device_writer("log_writer");
        device_writer.set_buffer(Slice<uint8_t>{ring.data(), 0, ring.size()});
        ASSERT_TRUE(device_writer.open("/dev/null", 0, 1));
        bool closed = true;
        const std::string out = capture_stdout([&] {
            // The header was the first write: three syncs fall in these.
            for (int i = 0; i < 3 * LogWriter::FSYNC_INTERVAL; ++i) {
                ASSERT_EQ(device_writer.do_flush(ConstSlice<uint8_t>{&byte, 1}), 1);
            }
            closed = device_writer.close();
        });
        EXPECT_FALSE(closed);
        EXPECT_EQ(out.find("log_writer: ERROR syncing log file /dev/null: Invalid argument\n"), 0u) << out;
        EXPECT_EQ(out.find("ERROR", out.find('\n')), std::string::npos) << "one line while it repeats: " << out;
    }
    {
        SCOPED_TRACE("a file whose last sync fails");
        ASSERT_TRUE(writer.open(path.c_str(), 0, 1));
        bool closed = true;
        const std::string out = capture_stdout([&] {
            ASSERT_EQ(writer.do_flush(ConstSlice<uint8_t>{&byte, 1}), 1);
            g_fsync_error = EIO;
            closed = writer.close();
            g_fsync_error = 0;
        });
        EXPECT_FALSE(closed);
        EXPECT_EQ(out, "log_writer: ERROR syncing log file " + path +
                           ": Input/output error\nlog_writer: stopped, bytes written: " +
                           std::to_string(read_file(path).size()) + " (" + path + ")\n");
    }
}

TEST_F(LogFileTest, EmptyChunksAreRefused) {
    ASSERT_TRUE(writer.open(path.c_str(), 0, 1));
    drain();
    std::string out = capture_stdout([&] { EXPECT_EQ(writer.do_flush(ConstSlice<uint8_t>{nullptr, 0}), -1); });
    EXPECT_EQ(out, "log_writer: ERROR: writing log file, invalid buffer size: 0\n");
    out = capture_stdout([&] { EXPECT_EQ(writer.flush(), 0); });
    EXPECT_EQ(out, "");
}

// The writer keeps 64 characters of a longer path for its lines; the file
// itself is made where the whole path says.
TEST_F(LogFileTest, LongPathsAreCutInTheWritersCopyOnly) {
    const std::string long_path = at(std::string(100, 'p') + ".ulg");
    ASSERT_TRUE(writer.open(long_path.c_str(), 0, 1));
    EXPECT_EQ(std::string(writer.get_path()), long_path.substr(0, LogWriter::PATH_SIZE));
    EXPECT_TRUE(writer.close());
    EXPECT_EQ(access(long_path.c_str(), F_OK), 0);
}

// Each file starts with a first pass of its own.
TEST_F(LogFileTest, EachOpenStartsWithAFirstPass) {
    ControlsTopic topic("A", -1, 0, false);
    writer.add_topic(topic);
    Controls msg;
    msg.controls[0] = 4;
    topic.publish(msg, 77);
    ASSERT_TRUE(writer.open(path.c_str(), 0, 1));
    ASSERT_TRUE(writer.write_update(100, false));
    EXPECT_FALSE(writer.write_update(200, false));
    ASSERT_TRUE(writer.close());

    const std::string second = at("second.ulg");
    ASSERT_TRUE(writer.open(second.c_str(), 0, 1));
    ASSERT_TRUE(writer.write_update(300, false));
    ASSERT_TRUE(writer.close());
    const DumpResult r = dump_log(second);
    ASSERT_EQ(r.status, 0) << r.out;
    const auto records = records_of(r.log, "A");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["timestamp"], 300);
}

}  // namespace
}  // namespace orvanta::log::test
