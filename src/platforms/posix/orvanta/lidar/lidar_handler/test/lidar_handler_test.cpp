/*
 * Drives a real LidarHandler through HandlerRig, playing the vehicle (target and status messages)
 * and the driver (life-cycle calls and point batches) from one thread. Results are judged from
 * outside: the lidar_state frames kept by the sender, the state the handler reports, the captured
 * log lines and the point files read back from disk. The UTC clock is fixed, so file names are
 * predictable and restarts collide on purpose, while the monotonic clock moves just where a test
 * advances it. Points count only after a driver is initialised, synchronised and recording, so
 * most tests begin with on_init, on_time_sync_change(true) and a target with write 1, in that
 * order.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/lidar/lidar_handler/test/lidar_handler_rig.h"
#include "orvanta/lidar/olidar/test/olidar_reader.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace orvanta::lidar {
namespace {

using test::HandlerRig;
using test::SentState;

// The same value that test::lidar_status puts in its messages by default, so targets and samples
// name one unit.
constexpr uint32_t kHw = 0x00030100;
// Appears in recording paths as eight upper-case hex digits, 0000ABCD, while the flight number is
// written in decimal.
constexpr uint32_t kNode = 0xABCD;

// Expected contents of one point file. Each number is compared with both the item count and the
// header's total, so a header left at an older total fails too.
struct FileWant {
    int points;
    int samples;
};

// One scripted run on a fresh rig. `sent` must match every frame in order, including its sequence
// number; `files` is compared in path order once the rig is gone, so it includes recordings the
// steps leave running.
struct ScenarioCase {
    const char* name;
    std::function<void(HandlerRig&)> steps;
    std::vector<SentState> sent;
    // The check fills in 0 for seq before comparing whole structs, so each case has to write 0
    // here as well.
    SentState final_state;  // seq unused
    std::vector<FileWant> files;
    bool connected;
};

// A directory of its own for each test: `dir` is its path, `at` names an entry in it and `write`
// creates a file there.
class LidarHandlerTest : public orvanta::test::TempDir {};

TEST_F(LidarHandlerTest, Scenarios) {
    const ScenarioCase cases[] = {
        {"write 1 while recording only stores the hardware id",
         [](HandlerRig& r) {
             r.handler->on_init("Livox", "AVIA");
             r.target(kHw, 17, kNode, 1);
             // Neither the new flight nor the new hardware id starts a second file, and no frame
             // answers this message: the one frame sent belongs to the first target.
             r.target(0x00030200, 18, kNode, 1);
         },
         {{0, kHw, 3, 0}},
         {0, 0x00030200, 3, 0},
         {{0, 0}},
         true},
        {"write 0 while idle only stores the hardware id and the contact",
         [](HandlerRig& r) {
             r.handler->on_init("Livox", "AVIA");
             // No frame is expected here, yet the handler must count as connected: a valid target
             // is contact even when it changes nothing else.
             r.target(kHw, 17, kNode, 0);
         },
         {},
         {0, kHw, 2, 0},
         {},
         true},
        {"start before any driver initialised, taken back before one is: nothing starts",
         [](HandlerRig& r) {
             // Answered at once with state 1, which tells the vehicle that the request arrived but
             // no driver is ready.
             r.target(kHw, 17, kNode, 1);
             r.target(kHw, 17, kNode, 0);  // nothing to stop, nor to start later
             r.handler->on_init("Livox", "AVIA");
         },
         {{0, kHw, 1, 0}},
         {0, kHw, 2, 0},
         {},
         true},
        {"start asked once before any driver initialised: the recording starts when the driver is ready",
         [](HandlerRig& r) {
             r.target(kHw, 17, kNode, 1);
             r.points(2, 50);  // no driver, no points
             // The waiting recording starts here without a frame of its own; the vehicle learns of
             // state 3 from the next heartbeat, which is why that one carries sequence 1.
             r.handler->on_init("Livox", "AVIA");
             r.handler->send_lidar_state();  // the heartbeat
             r.handler->on_time_sync_change(true);
             r.points(3, 100);
             r.status(1);
             r.target(kHw, 17, kNode, 0);
         },
         {{0, kHw, 1, 0}, {1, kHw, 3, 0}, {2, kHw, 2, 1}},
         {0, kHw, 2, 1},
         {{3, 1}},
         true},
        {"a driver that comes back after its shutdown starts the recording asked meanwhile",
         [](HandlerRig& r) {
             r.handler->on_init("Ouster", "OS1");
             r.handler->on_deinit();
             // After a shutdown the answer is state 0, not the state 1 given before any driver
             // came up. Both requests are answered, but a single file results when the driver
             // returns.
             r.target(kHw, 17, kNode, 1);
             r.target(kHw, 18, kNode, 1);
             r.handler->on_init("Ouster", "OS1");
             r.handler->on_time_sync_change(true);
             r.points(4, 100);
         },
         {{0, kHw, 0, 0}, {1, kHw, 0, 0}},
         {0, kHw, 3, 1},
         {{4, 0}},  // completed when the handler goes
         true},
        {"points wait for synchronisation, samples do not",
         [](HandlerRig& r) {
             r.handler->on_init("Livox", "AVIA");
             r.target(kHw, 17, kNode, 1);
             // Dropped because the driver is not synchronised yet, so the file ends with 3 points
             // rather than 8. The sample that follows is kept, which makes 2 samples with the
             // later one.
             r.points(5, 100);
             r.status(1);
             r.handler->on_time_sync_change(true);
             r.points(3, 200);
             r.status(2);
             r.target(kHw, 17, kNode, 0);
             r.points(7, 300);  // after the stop
             r.status(3);
         },
         {{0, kHw, 3, 0}, {1, kHw, 2, 1}},
         {0, kHw, 2, 1},
         {{3, 2}},
         true},
        {"on_deinit during a recording stops the points; the stop request closes the file",
         [](HandlerRig& r) {
             r.handler->on_init("Livox", "AVIA");
             r.handler->on_time_sync_change(true);
             r.target(kHw, 17, kNode, 1);
             r.points(4, 100);
             // Clears the synchronised flag and the reported hardware id but leaves the file open,
             // so the next sample is still stored. The stop then reports state 0 with the id taken
             // from the target message.
             r.handler->on_deinit();
             r.points(5, 200);
             r.status(1);
             r.target(kHw, 17, kNode, 0);
         },
         {{0, kHw, 3, 1}, {1, kHw, 0, 0}},
         {0, kHw, 0, 0},
         {{4, 1}},
         true},
        {"a driver relaunched during a recording reports it recording; the next flight gets its own file",
         [](HandlerRig& r) {
             r.handler->on_init("Ouster", "OS1");
             r.handler->on_time_sync_change(true);
             r.target(kHw, 17, kNode, 1);
             r.points(2, 100);
             // State 4 keeps the synchronised flag, whereas the shutdown below resets state, id
             // and flag to 0. The relaunch brings back state 3 and the vehicle's id, but
             // synchronisation has to be reported again before points count. The file stays the
             // same throughout: 2 + 3 = 5 points.
             r.handler->on_error();
             r.handler->send_lidar_state();  // heartbeats
             r.handler->on_deinit();
             r.handler->send_lidar_state();
             r.handler->on_init("Ouster", "OS1");
             r.handler->send_lidar_state();
             r.handler->on_time_sync_change(true);
             r.points(3, 200);
             r.target(kHw, 17, kNode, 0);
             r.target(kHw, 18, kNode, 1);
             r.points(6, 300);
         },
         {{0, kHw, 3, 1}, {1, kHw, 4, 1}, {2, 0, 0, 0}, {3, kHw, 3, 0}, {4, kHw, 2, 1}, {5, kHw, 3, 1}},
         {0, kHw, 3, 1},
         {{5, 0}, {6, 0}},  // flight 18 is completed when the handler goes
         true},
        {"a recording restarted within its second keeps the first one's file",
         [](HandlerRig& r) {
             r.handler->on_init("Livox", "AVIA");
             r.handler->on_time_sync_change(true);
             r.target(kHw, 17, kNode, 1);
             r.points(4, 100);
             r.status(1);
             r.target(kHw, 17, kNode, 0);
             // The name would be the same as before, so the handler has to pick another one. It
             // must sort after the first, since the expected files list 4 points and then 2.
             r.target(kHw, 17, kNode, 1);  // the clock shows the same second
             r.points(2, 200);
             r.target(kHw, 17, kNode, 0);
         },
         {{0, kHw, 3, 1}, {1, kHw, 2, 1}, {2, kHw, 3, 1}, {3, kHw, 2, 1}},
         {0, kHw, 2, 1},
         {{4, 1}, {2, 0}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's index in the array names its directory. This works because `c` is a reference
        // into `cases`; a copy would have an unrelated address.
        const std::string data = at(std::to_string(&c - cases));
        {
            // The rig lives in an inner block so that the handler is destroyed, and a recording
            // still running is completed, before the files are read below.
            HandlerRig rig(data);
            EXPECT_FALSE(rig.handler->is_connected());
            c.steps(rig);
            EXPECT_EQ(rig.sent_states(), c.sent);
            const auto s = rig.handler->get_state();
            EXPECT_EQ((SentState{0, s.hardware_id, s.state, s.time_synced}), c.final_state);
            EXPECT_EQ(rig.handler->is_connected(), c.connected);
        }
        const auto files = test::point_files(data);
        // Has to stop the test on a mismatch, because the loop below indexes `c.files` by the
        // number of files found.
        ASSERT_EQ(files.size(), c.files.size());
        for (size_t i = 0; i < files.size(); ++i) {
            SCOPED_TRACE(files[i]);
            const auto d = test::read_olidar(files[i]);
            ASSERT_TRUE(d.ok);
            EXPECT_EQ(d.file["point_count"], c.files[i].points);
            EXPECT_EQ(d.file["header_points"], c.files[i].points);
            EXPECT_EQ(d.file["sample_count"], c.files[i].samples);
            EXPECT_EQ(d.file["header_samples"], c.files[i].samples);
        }
    }
}

// A write that fails after some records reached the disk ends the recording but keeps the file
// with its whole records.
TEST_F(LidarHandlerTest, AFailedWriteEndsTheRecordingAndTheNextTargetStartsAnother) {
    orvanta::test::LogCapture log;
    // Records of 10 points (248 bytes) after 105 bytes of header and
    // metadata: the limit cuts the third.
    HandlerRig rig(dir, OLidarWriter::Capacity{10, 8});
    rig.handler->on_init("Livox", "AVIA");
    rig.handler->on_time_sync_change(true);
    rig.target(kHw, 17, kNode, 1);
    {
        // The limit is 105 + 496 + 100 = 701 bytes, while the third record would end at 849, so it
        // fails 100 bytes in. Leaving the block lifts the limit, which lets the second recording
        // be written.
        orvanta::test::FileSizeLimit limit(105 + 2 * 248 + 100);
        rig.points(30, 100);
    }
    // Over, and said so at the next report; the points that follow go
    // nowhere.
    EXPECT_EQ(rig.handler->get_state().state, LidarHandler::STATE_READY);
    rig.points(5, 200);
    // The failed write changes the state but sends nothing by itself; this call produces the frame
    // with sequence 1 and state 2.
    rig.handler->send_lidar_state();
    EXPECT_EQ(log.count_containing("critical: OLidarWriter: Failed to write "), 1u);
    // The vehicle still asks for the recording: a file of its own.
    rig.target(kHw, 17, kNode, 1);
    rig.points(3, 300);
    rig.target(kHw, 17, kNode, 0);
    EXPECT_EQ(rig.sent_states(),
              (std::vector<SentState>{{0, kHw, 3, 1}, {1, kHw, 2, 1}, {2, kHw, 3, 1}, {3, kHw, 2, 1}}));
    const auto files = test::point_files(dir);
    ASSERT_EQ(files.size(), 2u);
    const auto cut = test::read_olidar(files[0]);
    ASSERT_TRUE(cut.ok) << "the cut recording reads back whole";
    // Two whole records of 10 points. The partial third must not show up in the header or in the
    // count.
    EXPECT_EQ(cut.file["header_points"], 20);
    EXPECT_EQ(cut.file["point_count"], 20);
    const auto next = test::read_olidar(files[1]);
    ASSERT_TRUE(next.ok);
    EXPECT_EQ(next.file["header_points"], 3);
}

// Failure to open the file: the handler stays ready and keeps trying, while the log stays quiet.
// The monotonic clock does not move during the five tries, so all of them fall within one
// START_FAILURE_LOG_PERIOD_US.
TEST_F(LidarHandlerTest, AStartThatFailsIsToldOnceWhileTheVehicleKeepsAsking) {
    orvanta::test::LogCapture log;
    HandlerRig rig(dir);
    rig.handler->on_init("Livox", "AVIA");
    // A header that does not fit: no file, state 2, tried at every target.
    {
        orvanta::test::FileSizeLimit limit(10);
        for (int i = 0; i < 5; ++i) {
            rig.target(kHw, 17, kNode, 1);
        }
    }
    EXPECT_EQ(rig.handler->get_state().state, LidarHandler::STATE_READY);
    EXPECT_TRUE(test::point_files(dir).empty());
    EXPECT_EQ(log.count_containing("LidarHandler: Start recording"), 1u);
    EXPECT_EQ(log.count_containing("error: LidarHandler: Failed to open " + dir +
                                   "/0000ABCD/17/lidar/"
                                   "20240131_235959.olidar: File too large"),
              1u);
    // Once the file can be written, the next target starts the recording,
    // told once its first records are on the disk.
    rig.target(kHw, 17, kNode, 1);
    EXPECT_EQ(rig.handler->get_state().state, LidarHandler::STATE_RECORDING);
    rig.handler->on_time_sync_change(true);
    // Three points do not fill a buffer, so they wait in memory until the clock moves a record
    // period and write_due_records writes them. That first write, not the opening of the file,
    // brings the "Recording started" line.
    rig.points(3, 100);
    rig.now += OLidarWriter::RECORD_PERIOD_US;
    rig.handler->write_due_records();
    EXPECT_EQ(log.count_containing("info: LidarHandler: Recording started, writing " + dir + "/0000ABCD/17/lidar/"),
              1u);
    EXPECT_EQ(test::point_files(dir).size(), 1u);
}

// A full disk with room for a header but not for a record: each try leaves
// no file, and the failure is told once, not at every try.
TEST_F(LidarHandlerTest, ARecordingThatGetsNoRecordLeavesNoFileAndIsToldOnce) {
    orvanta::test::LogCapture log;
    HandlerRig rig(dir, OLidarWriter::Capacity{10, 8});
    rig.handler->on_init("Livox", "AVIA");
    rig.handler->on_time_sync_change(true);
    {
        // 205 bytes hold the 105 of header and metadata but not a 248-byte record, so each start
        // succeeds and the first write fails.
        orvanta::test::FileSizeLimit limit(105 + 100);
        for (int i = 0; i < 4; ++i) {
            rig.target(kHw, 17, kNode, 1);
            EXPECT_EQ(rig.handler->get_state().state, LidarHandler::STATE_RECORDING);
            // Ten points fill the writer's buffer, so the write is tried inside this call without
            // moving the clock, and the state is back to ready when it returns.
            rig.points(10, 100 * i);
            EXPECT_EQ(rig.handler->get_state().state, LidarHandler::STATE_READY);
        }
    }
    EXPECT_TRUE(test::point_files(dir).empty());
    // Unlike a recording cut after its first records, this counts as a failed start and gets the
    // limited error line instead of a critical one.
    EXPECT_EQ(log.count_containing("critical: "), 0u);
    EXPECT_EQ(log.count_containing("error: LidarHandler: Failed to record to " + dir +
                                   "/0000ABCD/17/lidar/20240131_235959.olidar: File too large"),
              1u);
    // Opening the file does not end the run of failures; that takes a record on the disk.
    // Otherwise each of the four tries would be announced again.
    EXPECT_EQ(log.count_containing("LidarHandler: Start recording"), 1u);
}

TEST_F(LidarHandlerTest, RecordingLandsInTheFlightDirectory) {
    HandlerRig rig(dir);
    rig.handler->on_init("Livox", "AVIA");
    rig.handler->on_time_sync_change(true);
    rig.target(kHw, 17, kNode, 1);
    rig.points(2, 777);
    rig.status(42);
    rig.target(kHw, 17, kNode, 0);

    EXPECT_EQ(test::point_files(dir), std::vector<std::string>{dir + "/0000ABCD/17/lidar/20240131_235959.olidar"});
    const auto d = test::read_olidar(dir + "/0000ABCD/17/lidar/20240131_235959.olidar", "--points --samples");
    ASSERT_TRUE(d.ok);
    // The keys come out in alphabetical order because nlohmann::json sorts object keys by default,
    // not in the order vendor, model.
    EXPECT_EQ(d.file["metadata"], R"({"dev_model":"AVIA","dev_vendor":"Livox"})");
    ASSERT_EQ(d.file["points"].size(), 2u);
    EXPECT_EQ(d.file["points"][1], nlohmann::json::array({778, 1.0, 2.0, 3.0, 0, 10, 1}));
    // The sample is the message without its hardware id, field for field.
    ASSERT_EQ(d.file["samples"].size(), 1u);
    const auto& s = d.file["samples"][0];
    // Compared exactly, so the doubles must reach the file without a detour through float. With i
    // = 42 the message holds 50 + 42e-6, 14 - 42e-6 and 5000000 + 42.
    EXPECT_EQ(s[0].get<double>(), 50.0 + 42e-6);
    EXPECT_EQ(s[1].get<double>(), 14.0 - 42e-6);
    EXPECT_EQ(s[2], 5000042);
    // The 14 floats hold 0.5 to 13.5 in wire order. Each value is distinct and exact in binary, so
    // a swapped or shifted field shows up at once.
    EXPECT_EQ(s[3], 0.5);
    EXPECT_EQ(s[4], 1.5);
    EXPECT_EQ(s[5], 2.5);
    EXPECT_EQ(s[6], nlohmann::json::array({3.5, 4.5, 5.5}));
    EXPECT_EQ(s[7], nlohmann::json::array({6.5, 7.5, 8.5, 9.5}));
    EXPECT_EQ(s[8], nlohmann::json::array({10.5, 11.5, 12.5, 13.5}));
    EXPECT_EQ(s[9], 42);
}

// Follows the buffering by reading the file while the recording is still open, which also requires
// it to be readable after each write.
TEST_F(LidarHandlerTest, EachPeriodsItemsReachTheFileWhileTheRecordingRuns) {
    HandlerRig rig(dir);
    rig.handler->on_init("Livox", "AVIA");
    rig.handler->on_time_sync_change(true);
    rig.target(kHw, 17, kNode, 1);
    const std::string path = dir + "/0000ABCD/17/lidar/20240131_235959.olidar";
    // The file as a crash would leave it.
    const auto records = [&path] {
        const auto d = test::read_olidar(path);
        EXPECT_TRUE(d.ok);
        // Each pair is a record's type and its item count, with 0 for points and 1 for samples:
        // {0, 5} is one record of five points.
        return d.file["records"].get<std::vector<std::vector<int>>>();
    };
    using Records = std::vector<std::vector<int>>;
    rig.points(5, 100);
    rig.status(1);
    // One microsecond short of the period, so the call below must write nothing.
    rig.now += OLidarWriter::RECORD_PERIOD_US - 1;
    rig.handler->write_due_records();
    EXPECT_EQ(records(), Records{});
    // The main loop's call writes them once the first has waited a period.
    rig.now += 1;
    rig.handler->write_due_records();
    EXPECT_EQ(records(), (Records{{0, 5}, {1, 1}}));
    // So does the next item that comes a period after the first.
    rig.points(3, 200);
    rig.now += OLidarWriter::RECORD_PERIOD_US;
    // The item that triggers the write goes into the same record: 3 waiting points and this one
    // give {0, 4}.
    rig.points(1, 300);
    EXPECT_EQ(records(), (Records{{0, 5}, {1, 1}, {0, 4}}));
    // Nothing waits: nothing is written.
    rig.now += 5 * OLidarWriter::RECORD_PERIOD_US;
    rig.handler->write_due_records();
    EXPECT_EQ(records(), (Records{{0, 5}, {1, 1}, {0, 4}}));
    // This sample has not waited a period; the stop has to flush it, giving the last {1, 1}. The
    // header then totals 5 + 4 = 9 points and 2 samples.
    rig.status(2);
    rig.target(kHw, 17, kNode, 0);
    const auto d = test::read_olidar(path);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.file["records"], (Records{{0, 5}, {1, 1}, {0, 4}, {1, 1}}));
    EXPECT_EQ(d.file["header_points"], 9);
    EXPECT_EQ(d.file["header_samples"], 2);
    // Outside a recording the call does nothing.
    rig.now += 5 * OLidarWriter::RECORD_PERIOD_US;
    rig.handler->write_due_records();
}

TEST_F(LidarHandlerTest, APathTooLongToBuildIsNotRecorded) {
    orvanta::test::LogCapture log;
    // With the separator, node, flight and file name added, the full path is 142 characters longer
    // than `dir`, more than the handler accepts.
    const std::string data = dir + "/" + std::string(100, 'd');
    HandlerRig rig(data);
    rig.handler->on_init("Livox", "AVIA");
    rig.target(kHw, 17, kNode, 1);
    rig.target(kHw, 17, kNode, 1);  // the vehicle's next message tries again
    // A failed start is still answered each time, with state 2, so the vehicle can see that
    // nothing is being recorded.
    EXPECT_EQ(rig.sent_states(), (std::vector<SentState>{{0, kHw, 2, 0}, {1, kHw, 2, 0}}));
    // The same failure a second later is not told again at once.
    EXPECT_EQ(log.count_containing("error: LidarHandler: Recording path under " + data), 1u);
    EXPECT_EQ(log.count_containing("Start recording"), 1u);
    EXPECT_TRUE(test::point_files(dir).empty());
}

TEST_F(LidarHandlerTest, AFileThatCannotBeOpenedIsNotRecorded) {
    orvanta::test::LogCapture log;
    // A regular file stands where the data directory should be, so no directories can be made
    // below it and the open fails.
    write("plain", "x");
    HandlerRig rig(at("plain"));
    rig.handler->on_init("Livox", "AVIA");
    rig.target(kHw, 17, kNode, 1);
    EXPECT_EQ(rig.sent_states(), (std::vector<SentState>{{0, kHw, 2, 0}}));
    EXPECT_EQ(log.count_containing("error: LidarHandler: Failed to open " + at("plain") + "/0000ABCD/17/lidar/"), 1u);
}

// A refused message must log exactly one line and leave no other trace: no state change, no
// contact and no reply.
TEST_F(LidarHandlerTest, BadInputIsRefusedWithItsLine) {
    struct BadCase {
        const char* name;
        bool target;  // a vorlan message, else a lidar frame's first record
        uint8_t id;
        test::Bytes payload;
        const char* line;
    };
    // A full target is 4 + 4 + 4 + 1 = 13 bytes, so dropping the last leaves 12. The wrong-id
    // cases use payloads of full length, so that the id alone causes the refusal.
    test::Bytes short_target = test::target_state(kHw, 17, kNode, 1);
    short_target.pop_back();
    test::Bytes short_status = test::lidar_status(1);
    short_status.pop_back();
    const BadCase cases[] = {
        {"lidar_target_state of 12 bytes", true, 29, short_target,
         "error: LidarHandler: Failed to parse lidar_target_state message"},
        {"another vorlan id", true, 25, test::target_state(kHw, 17, kNode, 1),
         "error: LidarHandler: Failed to parse lidar_target_state message"},
        {"lidar_status of 84 bytes", false, 1, short_status, "error: LidarHandler: Failed to parse lidar_status"},
        {"another lidar id", false, 7, test::lidar_status(1), "error: LidarHandler: Unexpected lidar message id 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvanta::test::LogCapture log;
        HandlerRig rig(dir);
        rig.handler->on_init("Livox", "AVIA");
        rig.handler->on_time_sync_change(true);
        // Removes the lines from on_init and the synchronisation change, so the whole log can be
        // compared with the single expected line.
        log.clear();
        const auto m = guarantor::test::message(c.id, c.payload);
        if (c.target) {
            rig.handler->handle_lidar_target_state(m);
        } else {
            rig.handler->handle_lidar_message(m);
        }
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
        const auto s = rig.handler->get_state();
        // Still as the driver left it: ready and synchronised, with hardware id 0 because no valid
        // target has named one.
        EXPECT_EQ((SentState{0, s.hardware_id, s.state, s.time_synced}), (SentState{0, 0, 2, 1}));
        EXPECT_FALSE(rig.handler->is_connected());
        EXPECT_TRUE(rig.sender.sent.empty());
    }
}

// Seven calls give five lines: a synchronisation report that repeats the current value is silent,
// as with the first false and the second true.
TEST_F(LidarHandlerTest, LifeCycleLines) {
    orvanta::test::LogCapture log;
    HandlerRig rig(dir);
    rig.handler->on_init("Ouster", "OS1");
    rig.handler->on_time_sync_change(false);
    rig.handler->on_time_sync_change(true);
    rig.handler->on_time_sync_change(true);
    rig.handler->on_error();
    rig.handler->on_time_sync_change(false);
    rig.handler->on_deinit();
    const std::vector<std::string> want = {
        "debug: LidarHandler: on_init(): dev_vendor: Ouster, dev_model: OS1",
        "debug: LidarHandler: on_time_sync_change 0->1",
        "debug: LidarHandler: on_error()",
        "debug: LidarHandler: on_time_sync_change 1->0",
        "debug: LidarHandler: on_deinit()",
    };
    EXPECT_EQ(log.lines(), want);
}

// Heartbeats and answers to targets share one sequence without gaps. on_init sends no frame and
// uses no number, so the target's answer follows the three heartbeats as 3.
TEST_F(LidarHandlerTest, StateReportsFollowTheDataStreamSequence) {
    HandlerRig rig(dir);
    for (int i = 0; i < 3; ++i) {
        rig.handler->send_lidar_state();
    }
    rig.handler->on_init("Livox", "AVIA");
    rig.target(kHw, 17, kNode, 1);
    EXPECT_EQ(rig.sent_states(),
              (std::vector<SentState>{{0, 0, 1, 0}, {1, 0, 1, 0}, {2, 0, 1, 0}, {3, kHw, 3, 0}}));
}

}  // namespace
}  // namespace orvanta::lidar
