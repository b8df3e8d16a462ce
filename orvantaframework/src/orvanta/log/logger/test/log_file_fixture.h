#pragma once

// What the flight log tests share: a writer over a ring buffer in a fresh
// directory, and the independent reader (test/ulg_dump.py) that decodes the
// files it writes. A test target that includes this defines PYTHON3 and
// ULG_DUMP.

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvanta/file/test/parameters_file_fixture.h"
#include "support/temp_dir.h"
#include "orvanta/log/logger/log_writer.h"

namespace orvanta::log::test {

struct DumpResult {
    int status = -1;
    // The JSON document with --json, else the text (or the error line).
    std::string out;
    nlohmann::json log;
};

// Runs the reader on `path` with `options`; with --json among them the
// output is parsed into `log`. The reader's error line comes back in `out`.
inline DumpResult dump_log(const std::string& path, std::vector<std::string> options = {"--json"}) {
    std::vector<std::string> args{PYTHON3, ULG_DUMP};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(path);
    const orvanta::test::ChildResult child = orvanta::test::run_in_child([&] {
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        dup2(STDOUT_FILENO, STDERR_FILENO);
        execv(argv[0], argv.data());
        return 127;
    });
    DumpResult r{child.status, child.out, {}};
    bool json = false;
    for (const std::string& o : options) {
        json = json || o == "--json";
    }
    if (json && r.status == 0) {
        r.log = nlohmann::json::parse(r.out, nullptr, false);
    }
    return r;
}

inline std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The data records of one topic, in file order.
inline std::vector<nlohmann::json> records_of(const nlohmann::json& log, const std::string& topic) {
    std::vector<nlohmann::json> out;
    for (const auto& d : log["data"]) {
        if (d["topic"] == topic) {
            out.push_back(d);
        }
    }
    return out;
}

// A writer named as the vehicle names it, over a ring of `ring_size` bytes,
// writing into a fresh directory.
class LogFileTest : public orvanta::test::TempDir {
protected:
    void use_ring(size_t ring_size) {
        ring.assign(ring_size, 0);
        writer.set_buffer(Slice<uint8_t>{ring.data(), 0, ring.size()});
    }

    // Writes everything the ring holds to the file, as the writer thread does.
    void drain() {
        while (writer.get_used() > 0) {
            ASSERT_GT(writer.flush(), 0);
        }
    }

    // Closes the file and decodes it whole: it ends at the end of a record.
    nlohmann::json close_and_dump() {
        EXPECT_TRUE(writer.close());
        const DumpResult r = dump_log(path);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(r.log.is_object() && r.log["cut"].is_null()) << r.out;
        return r.log;
    }


    std::vector<uint8_t> ring = std::vector<uint8_t>(1 << 20);
    LogWriter writer{"log_writer"};
    std::string path;

    void SetUp() override {
        TempDir::SetUp();
        path = at("log.ulg");
        writer.set_buffer(Slice<uint8_t>{ring.data(), 0, ring.size()});
    }
};

}  // namespace orvanta::log::test
