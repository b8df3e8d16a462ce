// Passes of the log writer over topics, groups and counters, and its ring
// buffer; every file is read back by the independent reader.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_file_fixture.h"
#include "orvanta/msgs/autopilot.h"
#include "orvanta/msgs/firmware_configurator.h"
#include "orvanta/msgs/vorlan.h"
#include "support/capture_stdout.h"

namespace orvanta::log::test {
namespace {

using Controls = msgs::autopilot::actuator_controls;
using Accel = msgs::autopilot::accel_report;
using ControlsTopic = Topic<Controls, 1, 0>;
using AccelGroup = TopicsGroup<Accel, 1, 0>;
using AccelTopic = Topic<Accel, 1, 0>;

int64_t g_group_now = 0;
int64_t group_clock() { return g_group_now; }

// ---------------------------------------------------------------------------
// One table of passes: what is published before each pass, the pass, and the
// records it must leave in the file.

enum Source { A, B, M0, M1 };

struct Publish {
    Source source;
    float value;
    int64_t stamp;  // also the group's clock at the publication
};

struct Record {
    const char* topic;
    int id;
    bool main;
    float value;  // controls[0] or value[0]; a counter's count
    int64_t timestamp;
};

struct Pass {
    const char* what;
    std::vector<Publish> publish;
    int64_t time;
    bool perf;
    bool drain;  // write the ring to the file after the pass
    bool appended;
    std::vector<Record> records;
};

// Topics A, B, C (C never publishes: index 2 stays unused) and the group
// ACCEL with members M0 (id 3, rank 0) and M1 (id 5, rank 1); counters follow
// at index 4. The ring holds 160 bytes: a controls record takes 47, an accel
// record 33.
const Pass kPasses[] = {
    {"first pass: the newest message of every topic that ever published, at the pass time",
     {{A, 1, 10}, {A, 2, 20}, {A, 3, 30}, {M1, 9, 40}},
     1000, false, true, true,
     {{"A", 0, true, 3, 1000}, {"ACCEL", 5, true, 9, 1000}}},
    {"later passes: newer revisions with their own stamps; the better member takes over",
     {{A, 4, 1100}, {A, 5, 1200}, {M0, 6, 1150}},
     2000, false, true, true,
     {{"A", 0, true, 5, 1200}, {"ACCEL", 3, true, 6, 1150}}},
    {"a member that is not active is recorded without bit 7",
     {{M1, 7, 2100}},
     3000, false, true, true,
     {{"ACCEL", 5, false, 7, 2100}}},
    {"nothing new: no record",
     {},
     4000, false, true, false,
     {}},
    {"left in the ring",
     {{A, 8, 4100}},
     5000, false, false, true,
     {{"A", 0, true, 8, 4100}}},
    {"a full ring: B fits, the record of M0 is skipped and the pass ends before M1",
     {{A, 10, 5100}, {B, 11, 5200}, {M0, 12, 5300}, {M1, 13, 5400}},
     6000, false, true, true,
     {{"A", 0, true, 10, 5100}, {"B", 0, true, 11, 5200}}},
    {"the next pass visits the rest; the message of M0 is lost; counters come last",
     {},
     7000, true, true, true,
     {{"ACCEL", 5, false, 13, 5400},
      {"PERF_log_write", 0, true, NAN, 7000},
      {"PERF_log_writer_messages", 0, true, 10, 7000},
      {"PERF_log_writer_skipped", 0, true, 1, 7000}}},
};

// The data records of a file against the table's, one by one.
void expect_records(const nlohmann::json& data, const std::vector<Record>& expected) {
    ASSERT_EQ(data.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const Record& want = expected[i];
        const auto& got = data[i];
        SCOPED_TRACE("record " + std::to_string(i) + " " + want.topic);
        EXPECT_EQ(got["topic"], want.topic);
        EXPECT_EQ(got["id"], want.id);
        EXPECT_EQ(got["main"], want.main);
        EXPECT_EQ(got["timestamp"], want.timestamp);
        const auto& f = got["fields"];
        if (f.contains("controls")) {
            EXPECT_FLOAT_EQ(f["controls"][0].get<float>(), want.value);
        } else if (f.contains("value")) {
            EXPECT_FLOAT_EQ(f["value"][0].get<float>(), want.value);
        } else if (f.contains("count")) {
            EXPECT_EQ(f["count"].get<double>(), want.value);
        } else {
            EXPECT_TRUE(std::isnan(want.value)) << f.dump();
            EXPECT_TRUE(f.contains("min") && f.contains("avg") && f.contains("max") && f.contains("rate"));
        }
    }
}

TEST_F(LogFileTest, PassesRecordWhatIsNew) {
    use_ring(160);
    ControlsTopic a("A", -1, 0, false), b("B", -1, 0, false), c("C", -1, 0, false);
    AccelGroup group("ACCEL", 1000);
    group.set_clock(group_clock);
    AccelTopic m0(group, 3, 0), m1(group, 5, 1);
    writer.add_topic(a);
    writer.add_topic(b);
    writer.add_topic(c);
    writer.add_topics_group(group);

    auto publish = [&](const Publish& p) {
        g_group_now = p.stamp;
        if (p.source == A || p.source == B) {
            Controls msg;
            msg.controls[0] = p.value;
            (p.source == A ? a : b).publish(msg, p.stamp);
        } else {
            Accel msg;
            msg.value[0] = p.value;
            (p.source == M0 ? m0 : m1).publish(msg, p.stamp);
        }
    };

    std::vector<Record> expected;
    bool opened = false;
    std::string said;
    for (const Pass& pass : kPasses) {
        SCOPED_TRACE(pass.what);
        for (const Publish& p : pass.publish) {
            publish(p);
        }
        if (!opened) {
            ASSERT_TRUE(writer.open(path.c_str(), 0, 500));
            drain();
            opened = true;
        }
        said +=
            orvanta::test::capture_stdout([&] { EXPECT_EQ(writer.write_update(pass.time, pass.perf), pass.appended); });
        if (pass.drain) {
            drain();
        }
        expected.insert(expected.end(), pass.records.begin(), pass.records.end());
    }
    EXPECT_EQ(writer.get_skipped().count, 1);
    // The skipped record is said.
    EXPECT_TRUE(said.starts_with("log_writer: WARNING: ring full, a record of ")) << said;
    EXPECT_TRUE(said.ends_with(" bytes skipped (1 in all)\n")) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;

    const nlohmann::json log = close_and_dump();
    std::vector<std::string> announced;
    for (const auto& t : log["topics"]) {
        announced.push_back(t["name"]);
    }
    ASSERT_GE(announced.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(announced.begin(), announced.begin() + 4),
              (std::vector<std::string>{"A", "B", "C", "ACCEL"}));
    EXPECT_EQ(announced[4], "PERF_log_write");
    EXPECT_EQ(announced[5], "PERF_log_writer_messages");
    EXPECT_EQ(announced[6], "PERF_log_writer_skipped");

    expect_records(log["data"], expected);
}

// An owner that waits for room (a simulated world waiting for its logger)
// has a full ring leave the message in its topic: the pass ends there, and
// once the ring is written the next pass takes it, with its own time, and
// the rest. Nothing is skipped or lost, for a topic that keeps its last
// message (B) as for one that keeps more (Q). The ring holds 160 bytes: a
// controls record takes 47, an accel record 33.
TEST_F(LogFileTest, AFullRingHeldForRoomLosesNothing) {
    use_ring(160);
    ControlsTopic a("A", -1, 0, false);
    Topic<Controls, 4, 0> q("Q", -1, 0, false);
    ControlsTopic b("B", -1, 0, false);
    AccelGroup group("ACCEL", 1000);
    group.set_clock(group_clock);
    AccelTopic m0(group, 3, 0);
    writer.add_topic(a);
    writer.add_topic(q);
    writer.add_topic(b);
    writer.add_topics_group(group);
    writer.set_hold_when_full(true);
    ASSERT_TRUE(writer.open(path.c_str(), 0, 500));
    drain();
    EXPECT_FALSE(writer.write_update(1000, false));
    EXPECT_FALSE(writer.pass_cut_short());

    auto controls = [](float value) {
        Controls msg;
        msg.controls[0] = value;
        return msg;
    };
    a.publish(controls(10), 5100);
    q.publish(controls(11), 5200);
    q.publish(controls(12), 5250);
    b.publish(controls(13), 5300);
    g_group_now = 5400;
    Accel accel;
    accel.value[0] = 14;
    m0.publish(accel, 5400);

    const std::string said = orvanta::test::capture_stdout([&] {
        // A, Q's two messages: 141 bytes; B finds no room.
        EXPECT_TRUE(writer.write_update(6000, false));
        EXPECT_TRUE(writer.pass_cut_short());
        drain();
        EXPECT_TRUE(writer.write_update(6000, false));
        EXPECT_FALSE(writer.pass_cut_short());
    });
    EXPECT_EQ(writer.get_skipped().count, 0);
    EXPECT_EQ(said, "");
    const LogWriter::Losses losses = writer.take_losses();
    EXPECT_EQ(losses.messages, 0u);
    EXPECT_EQ(losses.skipped, 0u);

    expect_records(close_and_dump()["data"], {{"A", 0, true, 10, 5100},
                                              {"Q", 0, true, 11, 5200},
                                              {"Q", 0, true, 12, 5250},
                                              {"B", 0, true, 13, 5300},
                                              {"ACCEL", 3, true, 14, 5400}});
}

// ---------------------------------------------------------------------------
// Topics that keep more than their last message: Q keeps 4 (index 0), the
// group QG (index 1) has one member of id 2 that keeps 3. The ring holds 250
// bytes: a record of Q takes 47, one of the member 33.

struct QueuedPass {
    const char* what;
    bool new_log;  // the file so far is closed and a new one opened before the pass
    std::vector<Publish> publish;
    int64_t time;
    bool drain;
    std::vector<Record> records;
};

const QueuedPass kQueuedPasses[] = {
    {"first pass: what Q holds, each with its own time; the member's newest at the pass time",
     false, {{A, 1, 10}, {A, 2, 20}, {M0, 3, 30}, {M0, 4, 40}}, 1000, true,
     {{"Q", 0, true, 1, 10}, {"Q", 0, true, 2, 20}, {"QG", 2, true, 4, 1000}}},
    {"a burst: every message in order, the member's too",
     false, {{A, 5, 1100}, {A, 6, 1200}, {A, 7, 1300}, {M0, 8, 1150}, {M0, 9, 1250}, {M0, 10, 1350}}, 2000, true,
     {{"Q", 0, true, 5, 1100}, {"Q", 0, true, 6, 1200}, {"Q", 0, true, 7, 1300},
      {"QG", 2, true, 8, 1150}, {"QG", 2, true, 9, 1250}, {"QG", 2, true, 10, 1350}}},
    {"more than Q keeps: the oldest were gone before the pass",
     false, {{A, 11, 2100}, {A, 12, 2200}, {A, 13, 2300}, {A, 14, 2400}, {A, 15, 2500}, {A, 16, 2600}}, 3000, false,
     {{"Q", 0, true, 13, 2300}, {"Q", 0, true, 14, 2400}, {"Q", 0, true, 15, 2500}, {"Q", 0, true, 16, 2600}}},
    {"a full ring in a burst: 17 fits, 18 is lost and the pass ends",
     false, {{A, 17, 3100}, {A, 18, 3200}, {A, 19, 3300}, {M0, 20, 3150}}, 4000, true,
     {{"Q", 0, true, 17, 3100}}},
    {"the next pass takes the rest of the burst, and the member",
     false, {}, 5000, true,
     {{"Q", 0, true, 19, 3300}, {"QG", 2, true, 20, 3150}}},
    {"a new log: what Q published between the logs, nothing of the first",
     true, {{A, 21, 6000}}, 7000, true,
     {{"Q", 0, true, 21, 6000}, {"QG", 2, true, 20, 7000}}},
};

TEST_F(LogFileTest, QueuedTopicsAreRecordedWhole) {
    use_ring(250);
    Topic<Controls, 4, 0> q("Q", -1, 0, false);
    AccelGroup group("QG", 1000000);
    group.set_clock(group_clock);
    Topic<Accel, 3, 0> member(group, 2, 0);
    writer.add_topic(q);
    writer.add_topics_group(group);

    std::vector<std::string> files;
    std::vector<std::vector<Record>> expected(1);
    auto open_log = [&] {
        files.push_back(at("log_" + std::to_string(files.size()) + ".ulg"));
        ASSERT_TRUE(writer.open(files.back().c_str(), 0, 500));
        drain();
    };
    bool opened = false;
    for (const QueuedPass& pass : kQueuedPasses) {
        SCOPED_TRACE(pass.what);
        if (pass.new_log) {
            ASSERT_TRUE(writer.close());
            expected.emplace_back();
        }
        for (const Publish& p : pass.publish) {
            g_group_now = p.stamp;
            if (p.source == A) {
                Controls msg;
                msg.controls[0] = p.value;
                q.publish(msg, p.stamp);
            } else {
                Accel msg;
                msg.value[0] = p.value;
                member.publish(msg, p.stamp);
            }
        }
        if (!opened || pass.new_log) {
            open_log();
            opened = true;
        }
        EXPECT_EQ(writer.write_update(pass.time, false), !pass.records.empty());
        if (pass.drain) {
            drain();
        }
        expected.back().insert(expected.back().end(), pass.records.begin(), pass.records.end());
    }
    EXPECT_EQ(writer.get_skipped().count, 1);
    ASSERT_TRUE(writer.close());

    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        const DumpResult r = dump_log(files[i]);
        ASSERT_EQ(r.status, 0) << r.out;
        expect_records(r.log["data"], expected[i]);
    }
}

// A message of at most 1009 bytes is recorded; a longer one never is, and the
// topic goes on being recorded afterwards.
TEST_F(LogFileTest, MessagesOver1009BytesAreNeverRecorded) {
    using Corr = msgs::autopilot::gnss_corr;
    Topic<Corr, 1, 1100> topic("GNSS_CORR", -1, 0, false);
    writer.add_topic(topic);
    ASSERT_TRUE(writer.open(path.c_str(), 0, 1));

    std::vector<uint8_t> data(1005, 0x5A);
    const struct {
        size_t data_len;  // the payload is 5 bytes more
        bool recorded;
    } kCases[] = {{1004, true}, {1005, false}, {3, true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.data_len);
        Corr msg;
        msg.protocol = static_cast<uint8_t>(c.data_len);
        msg.data = {data.data(), static_cast<uint32_t>(c.data_len)};
        topic.publish(msg);
        EXPECT_EQ(writer.write_update(10, false), c.recorded);
    }
    const nlohmann::json log = close_and_dump();
    const auto records = records_of(log, "GNSS_CORR");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["length"], 15 + 1009);
    EXPECT_EQ(records[0]["fields"]["data"].size(), 1004u);
    EXPECT_EQ(records[1]["fields"]["protocol"], 3);
}

// Keys and passwords never reach the file; their records are still there, of
// the same size, with every other field intact.
TEST_F(LogFileTest, SecretsAreZeroedInTheFile) {
    const uint8_t key[16] = {0xC3, 0x5E, 0x81, 0x2A, 0x77, 0x19, 0xE4, 0x0B,
                             0x6D, 0xF2, 0x38, 0x9C, 0x51, 0xA6, 0x4F, 0xD0};
    const std::string password = "correct-horse-battery";

    Topic<msgs::firmware_configurator::ornet_config, 1, 0> ornet("ORNET_CONFIG", -1, 0, false);
    Topic<msgs::vorlan::camera_set_stream, 1, 0> stream("CAMERA_SET_STREAM", -1, 0, false);
    Topic<msgs::vorlan::filesync_request, 1, 512> sync("FILESYNC_REQUEST", -1, 0, false);
    writer.add_topic(ornet);
    writer.add_topic(stream);
    writer.add_topic(sync);
    ASSERT_TRUE(writer.open(path.c_str(), 0, 1));

    msgs::firmware_configurator::ornet_config config;
    config.node_ornet_addr = 4242;
    config.utm_inet_port = 7000;
    memcpy(config.node_ornet_key, key, sizeof(key));
    ornet.publish(config);
    msgs::vorlan::camera_set_stream set;
    set.gate_port = 5600;
    memcpy(set.key, key, sizeof(key));
    stream.publish(set);
    msgs::vorlan::filesync_request request;
    request.flight_id = 17;
    request.peer_url = "rsync://10.0.0.2/logs";
    request.peer_pass = password;
    request.resource_type = "logs";
    sync.publish(request);
    ASSERT_TRUE(writer.write_update(10, false));

    const nlohmann::json log = close_and_dump();
    const std::vector<uint8_t> bytes = read_file(path);
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), key, key + sizeof(key)), bytes.end());
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), password.begin(), password.end()), bytes.end());

    const auto o = records_of(log, "ORNET_CONFIG");
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0]["length"], 15 + 62);
    EXPECT_EQ(o[0]["fields"]["node_ornet_addr"], 4242);
    EXPECT_EQ(o[0]["fields"]["utm_inet_port"], 7000);
    EXPECT_EQ(o[0]["fields"]["node_ornet_key"], nlohmann::json(std::vector<int>(16, 0)));

    const auto s = records_of(log, "CAMERA_SET_STREAM");
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0]["fields"]["gate_port"], 5600);
    EXPECT_EQ(s[0]["fields"]["key"], nlohmann::json(std::vector<int>(16, 0)));

    const auto f = records_of(log, "FILESYNC_REQUEST");
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0]["fields"]["flight_id"], 17);
    EXPECT_EQ(f[0]["fields"]["peer_url"], "rsync://10.0.0.2/logs");
    EXPECT_EQ(f[0]["fields"]["peer_pass"], std::string(password.size(), '\0'));
    EXPECT_EQ(f[0]["fields"]["resource_type"], "logs");
}

// Nested types, arrays of them and variable-length fields decode back whole.
TEST_F(LogFileTest, NestedAndVariableLengthMessagesDecode) {
    using Status = msgs::vorlan::network_status;
    using Interface = msgs::vorlan::network_interface;
    using Address = msgs::vorlan::network_interface_ip;
    Topic<Status, 1, 256> topic("NETWORK_STATUS", -1, 0, false);
    writer.add_topic(topic);
    ASSERT_TRUE(writer.open(path.c_str(), 0, 1));

    const uint8_t ip1[] = {10, 0, 0, 7};
    const uint8_t ip2[] = {192, 168, 1, 1};
    const uint8_t extra[] = {0xAB, 0xCD};
    Address addresses[] = {Address{}, Address{}};
    addresses[0].addr = {ip1, 4};
    addresses[1].addr = {ip2, 4};
    Interface interfaces[2] = {};
    interfaces[0].type = 1;
    interfaces[0].link = 1;
    interfaces[0].addresses = {addresses, 2};
    interfaces[0].specific_data = {extra, 2};
    interfaces[1].type = 2;
    Status status;
    status.interfaces = {interfaces, 2};
    topic.publish(status);
    ASSERT_TRUE(writer.write_update(10, false));

    const nlohmann::json log = close_and_dump();
    const auto records = records_of(log, "NETWORK_STATUS");
    ASSERT_EQ(records.size(), 1u);
    const nlohmann::json want = nlohmann::json::parse(R"({"interfaces": [
        {"type": 1, "link": 1, "exists": 0, "addresses": [{"addr": [10, 0, 0, 7]}, {"addr": [192, 168, 1, 1]}],
         "specific_data": [171, 205]},
        {"type": 2, "link": 0, "exists": 0, "addresses": [], "specific_data": []}]})");
    EXPECT_EQ(records[0]["fields"], want);
}

// ---------------------------------------------------------------------------
// The ring buffer on its own.

std::vector<uint8_t> bytes_of(const ConstSlice<uint8_t>& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A record of five bytes: its header and one body byte.
std::vector<uint8_t> five_byte_record(uint8_t body) { return {LogWriter::SYNC_BYTE, 'D', 1, 0, body}; }

// Appends and drains on a 10-byte ring: the chunk the drain sees, whether it
// runs to the end of the storage, and the bytes still held. A record leaves
// the ring only once all of it is written: the start of one that is written
// in part stays, and the chunk goes on after it.
TEST(LogWriterRing, ChunksWrappingAndWholeRecords) {
    uint8_t storage[10];
    LogWriter writer("log_writer");
    writer.set_buffer(Slice<uint8_t>{storage, 0, sizeof(storage)});
    const std::vector<uint8_t> a = five_byte_record(0xA0);
    const std::vector<uint8_t> b = five_byte_record(0xB0);
    const std::vector<uint8_t> c = five_byte_record(0xC0);
    auto join = [](std::vector<uint8_t> x, const std::vector<uint8_t>& y) {
        x.insert(x.end(), y.begin(), y.end());
        return x;
    };
    auto tail = [](const std::vector<uint8_t>& x, size_t from) {
        return std::vector<uint8_t>(x.begin() + static_cast<long>(from), x.end());
    };

    struct Step {
        const char* what;
        const std::vector<uint8_t>* append;  // appended first, when given
        bool accepted;
        size_t written;              // then marked written
        std::vector<uint8_t> chunk;  // the chunk after both
        bool wrapped;
        size_t used;
    };
    const Step kSteps[] = {
        {"empty", nullptr, true, 0, {}, false, 0},
        {"one record", &a, true, 0, a, false, 5},
        {"a second fills it: the chunk ends exactly at the end", &b, true, 0, join(a, b), true, 10},
        {"nothing fits a full ring", &c, false, 0, join(a, b), true, 10},
        {"the first and part of the second written: the second stays whole", nullptr, true, 7, tail(b, 2), true, 5},
        {"a record at the start: the chunk runs to the end", &c, true, 0, tail(b, 2), true, 10},
        {"the rest of the second, then the one at the start", nullptr, true, 3, c, false, 5},
        {"part of it", nullptr, true, 2, tail(c, 2), false, 5},
        {"drained", nullptr, true, 3, {}, false, 0},
    };
    for (const Step& s : kSteps) {
        SCOPED_TRACE(s.what);
        if (s.append != nullptr) {
            EXPECT_EQ(writer.write(ConstSlice<uint8_t>{s.append->data(), s.append->size()}), s.accepted);
        }
        writer.mark_written(s.written);
        ConstSlice<uint8_t> chunk;
        bool wrapped = true;
        writer.get_buffer(chunk, wrapped);
        EXPECT_EQ(bytes_of(chunk), s.chunk);
        EXPECT_EQ(wrapped, s.wrapped);
        EXPECT_EQ(writer.get_used(), s.used);
    }
}

// The records of a pass that run across the end of a small ring come out
// whole in the file, whatever size the drain's chunks have.
TEST_F(LogFileTest, RecordsSplitAcrossTheRingEndComeOutWhole) {
    use_ring(100);
    ControlsTopic topic("A", -1, 0, false);
    writer.add_topic(topic);
    ASSERT_TRUE(writer.open(path.c_str(), 0, 1));
    drain();

    int wraps = 0;
    for (int i = 0; i < 20; ++i) {
        Controls msg;
        msg.controls[0] = static_cast<float>(i);
        topic.publish(msg, 100 + i);
        ASSERT_TRUE(writer.write_update(1000 + i, false));
        ConstSlice<uint8_t> chunk;
        bool wrapped = false;
        writer.get_buffer(chunk, wrapped);
        wraps += wrapped && chunk.len < writer.get_used() ? 1 : 0;
        // Every other pass leaves its record in the ring, so the drains fall
        // in the middle of records too.
        if (i % 2 == 1) {
            drain();
        }
    }
    EXPECT_GT(wraps, 0);
    const nlohmann::json log = close_and_dump();
    const auto records = records_of(log, "A");
    ASSERT_EQ(records.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(records[i]["timestamp"], i == 0 ? 1000 : 100 + i);
        EXPECT_FLOAT_EQ(records[i]["fields"]["controls"][0].get<float>(), static_cast<float>(i));
    }
}

// ---------------------------------------------------------------------------
// Subscriptions.

TEST(LogWriterTopics, FullListsSetTheirOverflowFlags) {
    LogWriter writer("log_writer");
    std::vector<std::unique_ptr<ControlsTopic>> topics;
    std::vector<std::unique_ptr<AccelGroup>> groups;
    for (size_t i = 0; i < LogWriter::MAX_TOPICS + 1; ++i) {
        topics.push_back(std::make_unique<ControlsTopic>("T", -1, 0, false));
        writer.add_topic(*topics.back());
    }
    for (size_t i = 0; i < LogWriter::MAX_GROUPS + 1; ++i) {
        groups.push_back(std::make_unique<AccelGroup>("G", 1000));
        writer.add_topics_group(*groups.back());
    }
    EXPECT_EQ(writer.get_topics().size, LogWriter::MAX_TOPICS);
    EXPECT_TRUE(writer.get_topics().overflow);
    EXPECT_EQ(writer.get_groups().size, LogWriter::MAX_GROUPS);
    EXPECT_TRUE(writer.get_groups().overflow);
}

TEST(LogWriterTopics, AddAllTopicsTakesTheRegistriesInOrder) {
    ControlsTopic first("LOGT_FIRST");
    AccelGroup group("LOGT_GROUP", 1000);
    ControlsTopic second("LOGT_SECOND");
    LogWriter writer("log_writer");
    writer.add_all_topics();

    std::vector<TopicBase*> want_topics;
    std::vector<TopicsGroupBase*> want_groups;
    {
        std::lock_guard<Mutex> lock(topics_registry_mutex());
        want_topics.assign(topics_list()->begin(), topics_list()->end());
        want_groups.assign(topics_groups_list()->begin(), topics_groups_list()->end());
    }
    std::vector<TopicBase*> got_topics;
    for (const RawSubscription& s : writer.get_topics()) {
        got_topics.push_back(s.topic);
    }
    std::vector<TopicsGroupBase*> got_groups;
    for (const RawGroupSubscription& s : writer.get_groups()) {
        got_groups.push_back(s.group);
    }
    EXPECT_EQ(got_topics, want_topics);
    EXPECT_EQ(got_groups, want_groups);
    const auto first_at = std::find(got_topics.begin(), got_topics.end(), &first);
    const auto second_at = std::find(got_topics.begin(), got_topics.end(), &second);
    EXPECT_LT(first_at, second_at);
    EXPECT_NE(second_at, got_topics.end());
    EXPECT_NE(std::find(got_groups.begin(), got_groups.end(), &group), got_groups.end());
}

}  // namespace
}  // namespace orvanta::log::test
