// The flight log reader on logs written by write_ulg2.py.

#include "orvanta/cloud_tools/flight_log/log_reader.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/cloud_tools/flight_log/test/log_fixtures.h"
#include "support/capture_stdout.h"
#include "orvanta/msgs/lidar.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/topics/subscription.h"

namespace orvanta::log {
namespace {

using Json = nlohmann::json;
using orvanta::test::capture_stdout;
// A small message type for the replayed topics: 9 bytes.
using SmallTopic = Topic<msgs::lidar::ap_sync_status, 1, 0>;

Json topic_map(int index, const std::string& name) {
    return {{"A", index}, {"text", name + ":ap_sync_status"}};
}

// A data record of 9 bytes: the int64 `value`, then the byte 7.
Json data(int index, int64_t t, int64_t value, int instance = 0x80) {
    return {{"D", index}, {"t", t}, {"instance", instance}, {"ap_sync_status", {{"ap_time_offset", value}, {"valid", 7}}}};
}

// Every record fed into `topic` while `reader` runs to its end: (time, value).
std::vector<std::pair<int64_t, int64_t>> replay(LogReader& reader, SmallTopic& topic) {
    RawSubscription subscription(&topic);
    std::vector<std::pair<int64_t, int64_t>> out;
    int64_t t = 0;
    while (reader.read(t) == 0) {
        uint8_t bytes[9];
        Slice<uint8_t> slice{bytes, 0, sizeof(bytes)};
        if (subscription.update(slice)) {
            int64_t value;
            memcpy(&value, bytes, sizeof(value));
            out.emplace_back(t, value);
        }
    }
    return out;
}

class LogReaderTest : public test::LogFixtures {};

// The end of the file is said once; the file is closed then and never
// read again, so later reads fail without a line.
TEST_F(LogReaderTest, AHeaderWithoutDataOpensAndTheReadsAfterItsEndFailQuietly) {
    const std::string path = log({{"records",
                                   {topic_map(0, "SYNC"),
                                    {{"I", "int64_t time_ref_utc"}, {"int64", 1700000000000000}},
                                    {{"P", "int32_t NOT_HERE"}, {"int32", 4}}}}});
    SmallTopic topic("SYNC", -1, 0, false);
    LogReader reader(false);
    reader.add_topic(&topic);
    int opened = 1;
    const std::string out = capture_stdout([&] { opened = reader.open(path.c_str()); });
    EXPECT_EQ(opened, 0);
    EXPECT_NE(out.find("log_reader: topic map 0 -> SYNC\n"), std::string::npos) << out;
    EXPECT_NE(out.find("log_reader: end of file: " + path), std::string::npos) << out;
    EXPECT_EQ(reader.get_reference_utc_time(), 1700000000000000);
    int64_t t = 0;
    int result = 0;
    const std::string read_out = capture_stdout([&] {
        result = reader.read(t);
        EXPECT_EQ(reader.get_next_timestamp(t), -1);
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(read_out, "");
}

TEST_F(LogReaderTest, RecordsFeedTheFirstTopicTheirInstanceMatches) {
    struct Case {
        const char* name;
        Json records;
        std::vector<std::pair<int64_t, int64_t>> main;    // topic id -1
        std::vector<std::pair<int64_t, int64_t>> second;  // topic id 2 of another name, or the same name
        bool same_name = false;
    };
    const Case cases[] = {
        {"an unmapped index is skipped",
         {topic_map(0, "SYNC"), data(3, 10, 1), data(0, 20, 2)},
         {{20, 2}},
         {}},
        {"instance bytes", {topic_map(0, "SYNC"), topic_map(1, "GROUP"), data(0, 10, 1, 0x00), data(0, 11, 2, 0x80),
                            data(1, 12, 3, 0x02), data(1, 13, 4, 0x82), data(1, 14, 5, 0x03), data(1, 15, 6, 0x80)},
         {{11, 2}},
         {{12, 3}, {13, 4}}},
        {"two topics of one name: the first that matches",
         {topic_map(0, "SYNC"), data(0, 10, 1, 0x80), data(0, 11, 2, 0x02), data(0, 12, 3, 0x82)},
         {{10, 1}, {12, 3}},
         {{11, 2}},
         true},
        {"indices of 256 and above are ignored",
         {topic_map(0, "SYNC"), topic_map(300, "SYNC"), data(300, 10, 1), data(0, 20, 2)},
         {{20, 2}},
         {}},
        {"records too short to read are ignored",
         {topic_map(0, "SYNC"), {{"kind", "A"}, {"body", "00"}}, {{"kind", "D"}, {"body", "0000800a00000000"}},
          {{"kind", "I"}, {"body", "30"}}, data(0, 20, 2)},
         {{20, 2}},
         {}},
        {"garbage between records", {topic_map(0, "SYNC"), data(0, 10, 1), {{"raw", "00ff3c"}}, data(0, 20, 2)},
         {{10, 1}, {20, 2}},
         {}},
        {"other kinds are skipped", {topic_map(0, "SYNC"), {{"kind", "L"}, {"body", "0102"}}, data(0, 20, 2)},
         {{20, 2}},
         {}},
        {"a record longer than the buffer is skipped",
         {topic_map(0, "SYNC"), data(0, 10, 1), {{"kind", "X"}, {"body", std::string(2 * 9000, 'a')}}, data(0, 20, 2)},
         {{10, 1}, {20, 2}},
         {}},
    };
    std::vector<Json> plans;
    for (const Case& c : cases) {
        plans.push_back({{"records", c.records}});
    }
    const std::vector<std::string> paths = logs(plans);
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        SmallTopic main("SYNC", -1, 0, false);
        SmallTopic second(c.same_name ? "SYNC" : "GROUP", 2, 0, false);
        LogReader reader(false);
        reader.add_topic(&main);
        reader.add_topic(&second);
        std::vector<std::pair<int64_t, int64_t>> got_main;
        std::vector<std::pair<int64_t, int64_t>> got_second;
        const std::string out = capture_stdout([&] {
            ASSERT_EQ(reader.open(paths[k].c_str()), 0);
            RawSubscription second_sub(&second);
            RawSubscription main_sub(&main);
            int64_t t = 0;
            while (reader.read(t) == 0) {
                uint8_t bytes[9];
                Slice<uint8_t> slice{bytes, 0, sizeof(bytes)};
                int64_t value;
                if (main_sub.update(slice)) {
                    memcpy(&value, bytes, 8);
                    got_main.emplace_back(t, value);
                }
                slice.len = 0;
                if (second_sub.update(slice)) {
                    memcpy(&value, bytes, 8);
                    got_second.emplace_back(t, value);
                }
            }
        });
        EXPECT_EQ(got_main, c.main);
        EXPECT_EQ(got_second, c.second);
        if (std::string(c.name) == "garbage between records") {
            // The magic, a 25-byte topic map and a 24-byte record before it.
            EXPECT_NE(out.find("log_reader: wrong sync byte: 0x00 at offset 53, 3 bytes skipped: " +
                               paths[k].substr(0, LogReader::PATH_SIZE) + "\n"),
                      std::string::npos)
                << out;
        }
        if (std::string(c.name) == "a record longer than the buffer is skipped") {
            EXPECT_NE(out.find("skipping a record of 9004 bytes"), std::string::npos) << out;
        }
    }
}

TEST_F(LogReaderTest, RecordsAcrossTheBufferEdgeComeWhole) {
    Json records = Json::array({topic_map(0, "SYNC")});
    for (int i = 0; i < 1000; ++i) {
        records.push_back(data(0, 1000 + i, i));
    }
    const std::string path = log({{"records", records}});
    SmallTopic topic("SYNC", -1, 0, false);
    LogReader reader(false);
    reader.add_topic(&topic);
    std::vector<std::pair<int64_t, int64_t>> got;
    capture_stdout([&] {
        ASSERT_EQ(reader.open(path.c_str()), 0);
        got = replay(reader, topic);
    });
    ASSERT_EQ(got.size(), 1000u) << "24 000 bytes of 24-byte records over an 8192-byte buffer";
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(got[static_cast<size_t>(i)], (std::pair<int64_t, int64_t>{1000 + i, i}));
    }
    EXPECT_EQ(reader.get_first_data_time(), 1000);
}

// A log appended to another (files joined) is read on from its own "ULG2",
// wherever that falls against the 8192-byte buffer: the first refill covers
// the file from byte 4 to 8196, and the appended log's start is placed at
// every offset from 52 bytes before that edge to 8 after it, behind a data
// record and behind a record of a kind the reader skips, read from the file
// and from a pipe. Nothing is damage.
TEST_F(LogReaderTest, AnAppendedLogIsReadOnWhereverItsStartFallsAgainstTheBuffer) {
    constexpr size_t kEdge = 4 + LogReader::BUFFER_SIZE;
    // The magic and the 25-byte topic map; then a filler record that sets
    // the place, 24-byte data records, and the last record before the join.
    constexpr size_t kBefore = 4 + 25 + 4;
    const struct {
        const char* name;
        Json last;
        size_t size;
        bool data;
    } kLasts[] = {
        {"behind a data record", data(0, 0, -1), 24, true},
        {"behind a parameter", {{"P", "int32_t NOT_HERE"}, {"int32", 4}}, 18, false},
    };
    struct Case {
        size_t last;
        size_t at;  // where the appended log's "ULG2" starts
        size_t records;
    };
    std::vector<Case> cases;
    std::vector<Json> plans;
    for (size_t l = 0; l < std::size(kLasts); ++l) {
        const size_t records = (kEdge - 52 - kBefore - kLasts[l].size) / 24;
        for (size_t at = kEdge - 52; at < kEdge + 8; ++at) {
            const size_t filler = at - kBefore - kLasts[l].size - 24 * records;
            Json plan = Json::array({topic_map(0, "SYNC"), {{"kind", "X"}, {"body", std::string(2 * filler, 'a')}}});
            for (size_t i = 0; i < records; ++i) {
                plan.push_back(data(0, 1000 + static_cast<int64_t>(i), static_cast<int64_t>(i)));
            }
            plan.push_back(kLasts[l].last);
            plan.push_back({{"raw", "554c4732"}});
            plan.push_back(topic_map(0, "SYNC"));
            for (int i = 0; i < 5; ++i) {
                plan.push_back(data(0, 5000 + i, 100 + i));
            }
            cases.push_back({l, at, records});
            plans.push_back({{"records", plan}});
        }
    }
    const std::vector<std::string> paths = logs(plans);
    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(std::string(kLasts[c.last].name) + ", the appended log at offset " + std::to_string(c.at));
        std::vector<std::pair<int64_t, int64_t>> want;
        for (size_t i = 0; i < c.records; ++i) {
            want.emplace_back(1000 + static_cast<int64_t>(i), static_cast<int64_t>(i));
        }
        if (kLasts[c.last].data) {
            want.emplace_back(0, -1);
        }
        for (int i = 0; i < 5; ++i) {
            want.emplace_back(5000 + i, 100 + i);
        }
        for (const bool piped : {false, true}) {
            SCOPED_TRACE(piped ? "read from a pipe" : "read from the file");
            // A pipe is read as it comes, with nothing looked up ahead.
            int pipe_fds[2] = {-1, -1};
            std::string path = paths[k];
            if (piped) {
                std::ifstream file(paths[k], std::ios::binary);
                const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
                ASSERT_EQ(::pipe(pipe_fds), 0);
                ASSERT_EQ(::write(pipe_fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
                ::close(pipe_fds[1]);
                path = "/proc/self/fd/" + std::to_string(pipe_fds[0]);
            }
            SmallTopic topic("SYNC", -1, 0, false);
            LogReader reader(false);
            reader.add_topic(&topic);
            std::vector<std::pair<int64_t, int64_t>> got;
            const std::string out = capture_stdout([&] {
                ASSERT_EQ(reader.open(path.c_str()), 0);
                got = replay(reader, topic);
            });
            if (piped) {
                ::close(pipe_fds[0]);
            }
            EXPECT_EQ(got, want);
            EXPECT_EQ(reader.damaged_stretches(), 0u) << out;
            EXPECT_EQ(reader.appended_logs(), 1u) << out;
            EXPECT_EQ(out.find("skipped"), std::string::npos) << out;
            EXPECT_NE(out.find("log_reader: end of file: "), std::string::npos) << out;
        }
    }
}

// A log that ends inside a record (its writer was killed, its disk filled)
// gives every whole record before the cut, and its end is one line naming
// the record it cuts.
TEST_F(LogReaderTest, AFileCutInsideARecordGivesEveryRecordBeforeIt) {
    constexpr int kRecords = 500;
    // The magic, the 25-byte topic map, then the 24-byte data records.
    const size_t cut_at = 4 + 25 + 24 * kRecords;
    const struct {
        const char* what;
        Json last;
        std::string line;
    } kCases[] = {
        {"inside a body", {{"raw", "3e4414000080"}}, "(6 of its 24 bytes)"},
        {"inside a header", {{"raw", "3e44"}}, "(2 of its 4 header bytes)"},
        {"inside a record longer than the buffer", {{"kind", "X"}, {"body", std::string(200, 'a')}, {"size", 20000}},
         "(104 of its 20004 bytes)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Json records = Json::array({topic_map(0, "SYNC")});
        for (int i = 0; i < kRecords; ++i) {
            records.push_back(data(0, 1000 + i, i));
        }
        records.push_back(c.last);
        const std::string path = log({{"records", records}});
        SmallTopic topic("SYNC", -1, 0, false);
        LogReader reader(false);
        reader.add_topic(&topic);
        std::vector<std::pair<int64_t, int64_t>> got;
        const std::string out = capture_stdout([&] {
            ASSERT_EQ(reader.open(path.c_str()), 0);
            got = replay(reader, topic);
        });
        ASSERT_EQ(got.size(), static_cast<size_t>(kRecords));
        EXPECT_EQ(got.back(), (std::pair<int64_t, int64_t>{1000 + kRecords - 1, kRecords - 1}));
        EXPECT_NE(out.find("log_reader: end of file inside the record at offset " + std::to_string(cut_at) + " " +
                           c.line + ": " + path + "\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("log_reader: end of file: "), std::string::npos) << "one line for the end" << out;
        EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
        int64_t t = 0;
        EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(reader.read(t), -1); }), "") << "the end was said once";
    }
}

// A damaged stretch of a log is one line, however long, naming its first
// byte, where it starts and how many bytes were passed over; the records
// after it are read. Stretches across the 8192-byte buffer and at the end of
// the file included. Lines come at most one a second: the end counts them
// all.
TEST_F(LogReaderTest, ADamagedStretchIsOneLine) {
    struct Case {
        const char* name;
        std::vector<std::pair<size_t, std::string>> damage;  // (bytes, hex of one byte) after records 1 and 2
        std::vector<std::string> lines;
        size_t records;
    };
    // The magic, a 25-byte topic map, then 24-byte records.
    const Case cases[] = {
        {"4 KiB of zeros", {{4096, "00"}}, {"wrong sync byte: 0x00 at offset 53, 4096 bytes skipped"}, 3},
        {"64 KiB of zeros, across the buffer many times",
         {{65536, "00"}},
         {"wrong sync byte: 0x00 at offset 53, 65536 bytes skipped"},
         3},
        {"two stretches", {{100, "ff"}, {9000, "01"}},
         {"wrong sync byte: 0xFF at offset 53, 100 bytes skipped", "2 damaged stretches in all, 9100 bytes skipped"},
         3},
    };
    std::vector<Json> plans;
    for (const Case& c : cases) {
        Json records = Json::array({topic_map(0, "SYNC"), data(0, 10, 1)});
        for (size_t i = 0; i < c.damage.size(); ++i) {
            std::string hex;
            for (size_t b = 0; b < c.damage[i].first; ++b) {
                hex += c.damage[i].second;
            }
            records.push_back({{"raw", hex}});
            records.push_back(data(0, 20 + static_cast<int>(i), 2 + static_cast<int>(i)));
        }
        if (c.damage.size() == 1) {
            records.push_back(data(0, 30, 3));
        }
        plans.push_back({{"records", records}});
    }
    // Damage at the very end: the file ends inside it.
    plans.push_back({{"records", {topic_map(0, "SYNC"), data(0, 10, 1), {{"raw", std::string(2 * 5000, '0')}}}}});
    const std::vector<std::string> paths = logs(plans);
    for (size_t k = 0; k < std::size(cases) + 1; ++k) {
        const bool at_end = k == std::size(cases);
        SCOPED_TRACE(at_end ? "damage to the end of the file" : cases[k].name);
        SmallTopic topic("SYNC", -1, 0, false);
        LogReader reader(false);
        reader.add_topic(&topic);
        std::vector<std::pair<int64_t, int64_t>> got;
        const std::string out = capture_stdout([&] {
            ASSERT_EQ(reader.open(paths[k].c_str()), 0);
            got = replay(reader, topic);
        });
        const std::string path = paths[k].substr(0, LogReader::PATH_SIZE);
        std::string want;
        for (const std::string& line : at_end ? std::vector<std::string>{"wrong sync byte: 0x00 at offset 53, 5000 "
                                                                         "bytes skipped"}
                                              : cases[k].lines) {
            want += "log_reader: " + line + ": " + path + "\n";
        }
        want += "log_reader: end of file: " + path + "\n";
        EXPECT_EQ(out, "log_reader: topic map 0 -> SYNC\n" + want);
        EXPECT_EQ(got.size(), at_end ? 1u : cases[k].records);
    }
}

// The body of data(index, t, value) as hex, for records whose length field
// is damaged.
std::string data_body(int index, int64_t t, int64_t value) {
    uint8_t body[20];
    const uint16_t i = static_cast<uint16_t>(index);
    memcpy(body, &i, 2);
    body[2] = 0x80;
    memcpy(body + 3, &t, 8);
    memcpy(body + 11, &value, 8);
    body[19] = 7;
    std::string hex;
    for (uint8_t b : body) {
        hex += "0123456789abcdef"[b >> 4];
        hex += "0123456789abcdef"[b & 15];
    }
    return hex;
}

// A record's length is trusted only when the record it gives is whole: a
// data record of a registered topic has its message's size, any other is
// followed by a record or the end of the file. A damaged length (a flipped
// bit, one more or less, a sync byte after it damaged) costs the record it
// belongs to, never the records after it; records of a topic nobody reads
// take their length from what follows them.
TEST_F(LogReaderTest, ALengthIsTrustedOnlyWhenItsRecordIsWhole) {
    constexpr int kRecords = 600;
    constexpr int kDamaged = 150;
    struct Case {
        const char* name;
        Json records;        // in place of records kDamaged and kDamaged + 1
        std::set<int> lost;  // of the records 0 .. kRecords - 1
        std::string line;    // the line for the damage
    };
    const Json a = data(0, 1000 + kDamaged, kDamaged);
    const Json b = data(0, 1000 + kDamaged + 1, kDamaged + 1);
    const auto sized = [](const std::string& body, int size) {
        return Json{{"kind", "D"}, {"body", body}, {"size", size}};
    };
    const std::string body_a = data_body(0, 1000 + kDamaged, kDamaged);
    const std::string other = std::string(2 * 30, 'c');  // a record of unmapped topic 9: 30 bytes
    // An info record's header inside damage whose length ends where a
    // record starts, at least `least` bytes after a (as the records from a
    // on lie), so that what follows it is whole.
    const auto stray_over = [&](size_t least) {
        size_t length = 0;
        for (int i = kDamaged; length < least; ++i) {
            length += (i != kDamaged && i % 7 == 3 ? 34 : 0) + 24;
        }
        const char* hex = "0123456789abcdef";
        std::string field;
        for (const size_t byte : {length & 0xff, length >> 8}) {
            field += hex[byte >> 4];
            field += hex[byte & 15];
        }
        return Json{{"raw", "00003e49" + field}};
    };
    const Case cases[] = {
        {"a high bit of a data record's length flipped",
         {sized(body_a, 20 | 0x8000), b},
         {kDamaged},
         "damaged record at offset"},
        {"a data record's length one short", {sized(body_a, 19), b}, {kDamaged}, "damaged record at offset"},
        {"a data record's length one long", {sized(body_a, 21), b}, {kDamaged}, "damaged record at offset"},
        {"the sync byte of the record after a data record",
         {a, {{"raw", "00441400" + data_body(0, 1000 + kDamaged + 1, kDamaged + 1)}}},
         {kDamaged + 1},
         "wrong sync byte: 0x00"},
        {"another topic's record one long", {sized(other, 31), a, b}, {}, "damaged record"},
        {"another topic's record longer than the buffer", {sized(other, 30000), a, b}, {}, "damaged record"},
        {"another topic's record of length zero", {sized(other, 0), a, b}, {}, "damaged record"},
        {"another topic's record running past the end of the file", {sized(other, 65535), a, b}, {}, "damaged record"},
        // A chunk moved: the start of a record, then a whole one, which the
        // first's length would take in.
        {"a data record cut short, a whole one inside its length",
         {{{"raw", "3e441400" + body_a.substr(0, 12)}}, b},
         {kDamaged},
         "damaged record"},
        // Inside damage a sync byte of a kind no log holds starts no record,
        // though its length ends where one starts.
        {"a stray sync byte whose length reaches over the next record",
         {{{"raw", "00003e4c1c0000000000"}}, a, b},
         {},
         "damaged record"},
        // Nor does one of a kind a log holds whose length, by chance, ends
        // where a record starts: it would take in the records it spans.
        {"a stray sync byte whose length spans records and ends where one starts",
         {stray_over(72), a, b},
         {},
         "damaged record"},
        {"the same, its length longer than the buffer", {stray_over(9000), a, b}, {}, "damaged record"},
    };
    std::vector<Json> plans;
    for (const Case& c : cases) {
        Json records = Json::array({topic_map(0, "SYNC")});
        for (int i = 0; i < kRecords; ++i) {
            if (i % 7 == 3) {
                records.push_back({{"kind", "D"}, {"body", other}});
            }
            if (i == kDamaged) {
                for (const Json& r : c.records) {
                    records.push_back(r);
                }
            } else if (i != kDamaged + 1) {
                records.push_back(data(0, 1000 + i, i));
            }
        }
        plans.push_back({{"records", records}});
    }
    const std::vector<std::string> paths = logs(plans);
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        SmallTopic topic("SYNC", -1, 0, false);
        LogReader reader(false);
        reader.add_topic(&topic);
        std::vector<std::pair<int64_t, int64_t>> got;
        const std::string out = capture_stdout([&] {
            ASSERT_EQ(reader.open(paths[k].c_str()), 0);
            got = replay(reader, topic);
        });
        std::vector<std::pair<int64_t, int64_t>> want;
        for (int i = 0; i < kRecords; ++i) {
            if (c.lost.count(i) == 0) {
                want.emplace_back(1000 + i, i);
            }
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(reader.damaged_stretches(), 1u) << out;
        EXPECT_NE(out.find("log_reader: " + c.line), std::string::npos) << out;
        EXPECT_EQ(out.find("skipping a record"), std::string::npos) << out;
        EXPECT_NE(out.find("log_reader: end of file: "), std::string::npos) << out;
    }
}

TEST_F(LogReaderTest, TimestampsAndSeekLookOnlyAtMappedIndices) {
    const std::string path =
        log({{"records", {topic_map(0, "SYNC"), data(1, 5, 0), data(0, 10, 1, 0x00), data(1, 15, 0), data(0, 20, 2),
                          data(0, -1, 3)}}});
    SmallTopic topic("SYNC", -1, 0, false);
    LogReader reader(false);
    reader.add_topic(&topic);
    capture_stdout([&] {
        ASSERT_EQ(reader.open(path.c_str()), 0);
        EXPECT_EQ(reader.get_first_data_time(), 5) << "the first data record, mapped or not";
        int64_t t = 0;
        ASSERT_EQ(reader.get_next_timestamp(t), 0);
        EXPECT_EQ(t, 10) << "instance bytes are not looked at";
        ASSERT_EQ(reader.get_next_timestamp(t), 0);
        EXPECT_EQ(t, 10) << "the record stays unconsumed";
        ASSERT_EQ(reader.seek(11), 0);
        ASSERT_EQ(reader.get_next_timestamp(t), 0);
        EXPECT_EQ(t, 20);
        ASSERT_EQ(reader.seek(21), 0) << "-1 compares as the largest unsigned time";
        ASSERT_EQ(reader.read(t), 0);
        EXPECT_EQ(t, -1);
        EXPECT_EQ(reader.seek(0), -1);
    });
}

TEST_F(LogReaderTest, ParametersAreLoadedOnlyWhenAsked) {
    Parameter<int32_t> count("LGR_COUNT", 1);
    Parameter<float> gain("LGR_GAIN", 1.0f);
    Parameter<double> scale("LGR_SCALE", 1.0);
    const std::string long_name(64, 'N');
    const std::string path = log({{"records",
                                   {{{"P", "int32_t LGR_COUNT"}, {"int32", 42}},
                                    {{"P", "float LGR_GAIN"}, {"float", 0.5}},
                                    {{"P", "float LGR_SCALE"}, {"float", 2.0}},
                                    {{"P", "int32_tLGR_COUNT"}, {"int32", 9}},
                                    {{"P", "int32_t " + long_name}, {"int32", 9}},
                                    {{"P", "int32_t LGR_COUNT"}, {"int32", 43}, {"key_length", 200}},
                                    topic_map(0, "SYNC"),
                                    data(0, 1, 1)}}});
    {
        LogReader reader(false);
        capture_stdout([&] { EXPECT_EQ(reader.open(path.c_str()), 0); });
        EXPECT_EQ(count.get(), 1);
    }
    LogReader reader(true);
    const std::string out = capture_stdout([&] { EXPECT_EQ(reader.open(path.c_str()), 0); });
    EXPECT_EQ(count.get(), 42);
    EXPECT_TRUE(count.changed);
    EXPECT_EQ(gain.get(), 0.5f);
    EXPECT_EQ(scale.get(), 1.0) << "a float value for a double parameter";
    EXPECT_NE(out.find("parameters: set: LGR_COUNT = 42\n"), std::string::npos) << out;
    EXPECT_NE(out.find("parameters: set: LGR_GAIN = 0.500000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("log_reader: Failed to set parameter: LGR_SCALE\n"), std::string::npos) << out;
}

TEST_F(LogReaderTest, FilesThatCannotBeOpened) {
    const std::vector<std::string> paths = logs({{{"magic", "UL"}, {"records", Json::array()}},
                                                 {{"magic", "ULG1"}, {"records", Json::array()}}});
    struct Case {
        std::string path;
        std::string line;
    };
    const Case cases[] = {
        {dir + "/missing.ulg", "log_reader: ERROR: opening file: " + dir + "/missing.ulg: No such file or directory\n"},
        {dir, "log_reader: ERROR: can't read version: " + dir + ": Is a directory\n"},
        {paths[0], "log_reader: ERROR: can't read version: " + paths[0] + ": shorter than its 4 bytes\n"},
        {paths[1], "log_reader: ERROR: invalid version: " + paths[1] + ": no flight log (\"ULG2\" at its start)\n"},
    };
    for (const Case& c : cases) {
        LogReader reader(false);
        int result = 0;
        const std::string out = capture_stdout([&] { result = reader.open(c.path.c_str()); });
        EXPECT_LT(result, 0) << c.path;
        EXPECT_EQ(out, c.line);
        int64_t t;
        capture_stdout([&] { EXPECT_EQ(reader.read(t), -1); });
    }
}

TEST_F(LogReaderTest, ATimeReferenceWithoutItsEightBytesIsIgnored) {
    const std::string path = log({{"records", {{{"I", "int64_t time_ref_utc"}, {"hex", "01020304"}}}}});
    LogReader reader(false);
    capture_stdout([&] { EXPECT_EQ(reader.open(path.c_str()), 0); });
    EXPECT_EQ(reader.get_reference_utc_time(), 0);
}

TEST_F(LogReaderTest, ALongPathIsShownCut) {
    const std::string sub = dir + "/" + std::string(80, 'd');
    std::filesystem::create_directory(sub);
    const std::string path = sub + "/log.ulg";
    std::filesystem::rename(log({{"records", {topic_map(0, "SYNC")}}}), path);
    LogReader reader(false);
    const std::string out = capture_stdout([&] { EXPECT_EQ(reader.open(path.c_str()), 0); });
    EXPECT_NE(out.find("log_reader: end of file: " + path.substr(0, 64) + "\n"), std::string::npos) << out;
}

TEST_F(LogReaderTest, OpeningAgainForgetsTheEarlierFilesTopics) {
    const std::vector<std::string> paths =
        logs({{{"records", {topic_map(3, "SYNC"), data(3, 10, 1)}}}, {{"records", {data(3, 20, 2)}}}});
    SmallTopic topic("SYNC", -1, 0, false);
    LogReader reader(false);
    reader.add_topic(&topic);
    capture_stdout([&] {
        ASSERT_EQ(reader.open(paths[0].c_str()), 0);
        EXPECT_EQ(replay(reader, topic).size(), 1u);
        ASSERT_EQ(reader.open(paths[1].c_str()), 0);
        EXPECT_TRUE(replay(reader, topic).empty());
    });
}

}  // namespace
}  // namespace orvanta::log
