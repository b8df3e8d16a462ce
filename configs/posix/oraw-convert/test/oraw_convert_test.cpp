// oraw-convert run as a program on fixtures written by the independent Python
// writer; its JPEG files are decoded by djpeg.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvanta/console/test/child_process.h"
#include "orvanta/image/test/test_files.h"

namespace {

using orvanta::image::test::decode_jpeg;
using orvanta::image::test::TempDir;
using orvanta::image::test::write_fixture;

struct ProgramRun {
    int status = -1;
    std::string out;  // standard output and error together
};

ProgramRun run_oraw_convert(const std::vector<std::string>& args) {
    int fds[2];
    ProgramRun run;
    if (pipe(fds) != 0) {
        return run;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv{const_cast<char*>(ORAW_CONVERT)};
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(ORAW_CONVERT, argv.data());
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
        run.out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    return run;
}

// The hidden names in `dir` that begin with `prefix`, sorted.
std::vector<std::string> hidden_files(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) {
            out.push_back(entry.path().string());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string with_dir(std::string text, const std::string& dir) {
    for (size_t at; (at = text.find("{dir}")) != std::string::npos;) {
        text.replace(at, 5, dir);
    }
    return text;
}

bool has_line_starting(const std::string& out, const std::string& start) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(start, 0) == 0) {
            return true;
        }
    }
    return false;
}

class ORawConvertTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const auto fixture = [](const char* name, const std::vector<std::string>& options) {
            ASSERT_EQ(write_fixture(dir_->path(name), options), 0) << name;
        };
        fixture("camera.orw", {"--width", "2448", "--height", "2048", "--pixels", "fill:128", "--metadata",
                               R"({"dev_model":"MV-500","exp_time":2.5})"});
        fixture("wide.orw", {"--format", "gbrg", "--width", "4000", "--height", "1000", "--pixels", "fill:90"});
        fixture("small.orw", {"--format", "bggr", "--width", "16", "--height", "8"});
        fixture("deep.orw", {"--width", "8", "--height", "8", "--depth", "12", "--pixels", "fill:2048"});
        fixture("uniform.orw", {"--width", "16", "--height", "16", "--pixels", "fill:200"});
        fixture("gray.orw", {"--format", "GRAY", "--width", "4", "--height", "4"});
        fixture("rgb.orw", {"--version", "0", "--format", "RGB", "--width", "8", "--height", "4"});
        fixture("cut.orw", {"--width", "64", "--height", "64", "--metadata", R"({"exp_time":12.5})", "--cut", "100"});
        fixture("null.orw", {"--width", "2", "--height", "2", "--metadata", "null"});
        fixture("array.orw", {"--width", "2", "--height", "2", "--metadata", "[1,2]"});
        std::ofstream(dir_->path("bad.orw")) << "JFIF and then some";
        std::ofstream(dir_->path("profile.json")) << R"({"gamma": 2.2, "delta": 0.099, "black_point": [0.01, 0, 0]})";
        std::ofstream(dir_->path("broken.json")) << R"({"gamma": 2.2,)";
        std::ofstream(dir_->path("empty.json")) << "";
        std::ofstream(dir_->path("blank.json")) << " \n\t\n";
        std::ofstream(dir_->path("null.json")) << "null\n";
        std::ofstream(dir_->path("list.json")) << "[2.2, 0.099]";
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static std::string path(const std::string& name) { return dir_->path(name); }

    static TempDir* dir_;
};

TempDir* ORawConvertTest::dir_ = nullptr;

struct CommandCase {
    std::vector<std::string> args;  // "{dir}" stands for the fixture directory
    int status;
    const char* line;  // the start of a line of the output
    unsigned jpeg_width = 0;
    unsigned jpeg_height = 0;  // of {dir}/out.jpg when the run writes one
};

TEST_F(ORawConvertTest, CommandLines) {
    const CommandCase cases[] = {
        // The picture fitted into the box: 2448 / 2048 = 1.195 is below
        // 640 / 480, so the height stays 480; 4000 x 1000 fills the width.
        {{"-i", "{dir}/camera.orw", "-o", "{dir}/out.jpg", "--preview-scale", "640:480"}, 0, "{", 574, 480},
        {{"-i", "{dir}/wide.orw", "-o", "{dir}/out.jpg", "--preview-scale", "640:480"}, 0, "{", 640, 160},
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "--preview-scale", "0:480"}, 0, "{", 16, 8},
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "-q", "40", "-p", "{dir}/profile.json"}, 0, "{", 16, 8},
        {{"-i", "{dir}/deep.orw", "-o", "{dir}/out.jpg"}, 0, "{", 8, 8},
        {{"-i", "{dir}/rgb.orw", "-o", "{dir}/out.jpg"}, 0, "{", 8, 4},
        {{"-o", "{dir}/out.jpg"}, 0, "ERROR: input file (-i) not specified"},
        {{"-o", "{dir}/out.jpg"}, 0, "Usage:"},
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "--preview-scale", "640"}, 1,
         "ERROR: invalid --preview-scale value, must be width:height, e.g. --preview-scale 640:480"},
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "--preview-scale", "1:2:3"}, 1,
         "ERROR: invalid --preview-scale value"},
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "--preview-scale", "-640:480"}, 1,
         "ERROR: invalid --preview-scale value"},
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "--preview-scale", ":480"}, 1,
         "ERROR: invalid --preview-scale value"},
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "--preview-scale", "640:99999999999"}, 1,
         "ERROR: invalid --preview-scale value"},
        {{"-i", "{dir}/gray.orw", "-o", "{dir}/out.jpg"}, 1, "ERROR: unsupported image pixel format: GRAY"},
        {{"-i", "{dir}/none.orw"}, 1, "ERROR: error opening file {dir}/none.orw"},
        {{"-i", "{dir}/bad.orw"}, 1, "ERROR: invalid image file header"},
        {{"-i", "{dir}/cut.orw", "-o", "{dir}/out.jpg"}, 1,
         "ERROR: image file {dir}/cut.orw is shorter than its header announces"},
        {{"-i", "{dir}/array.orw"}, 1, "ERROR: [json.exception.type_error"},
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "-p", "{dir}/none.json"}, 1,
         "ERROR: reading correction profile: {dir}/none.json"},
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "-p", "{dir}/broken.json"}, 1,
         "ERROR: [json.exception.parse_error"},
        // A profile that sets nothing is a mistake, not "no correction".
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "-p", "{dir}/empty.json"}, 1,
         "ERROR: correction profile is empty: {dir}/empty.json"},
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "-p", "{dir}/blank.json"}, 1,
         "ERROR: correction profile is empty: {dir}/blank.json"},
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "-p", "{dir}/null.json"}, 1,
         "ERROR: correction profile is not a JSON object: {dir}/null.json"},
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "-p", "{dir}/list.json"}, 1,
         "ERROR: correction profile is not a JSON object: {dir}/list.json"},
        {{"-i", "{dir}/small.orw", "-o", "{dir}/no/such/out.jpg"}, 1,
         "ERROR: writing output file: {dir}/no/such/out.jpg"},
    };
    for (const CommandCase& c : cases) {
        std::vector<std::string> args;
        std::string shown;
        for (const std::string& a : c.args) {
            args.push_back(with_dir(a, dir_->path()));
            shown += " " + a;
        }
        SCOPED_TRACE(shown);
        std::remove(path("out.jpg").c_str());
        const ProgramRun run = run_oraw_convert(args);
        EXPECT_EQ(run.status, c.status) << run.out;
        const std::string want = with_dir(c.line, dir_->path());
        EXPECT_TRUE(has_line_starting(run.out, want)) << "no line starting with: " << want << "\n" << run.out;
        if (c.jpeg_width != 0) {
            const auto decoded = decode_jpeg(path("out.jpg"), path("out.pnm"));
            EXPECT_EQ(decoded.width, c.jpeg_width);
            EXPECT_EQ(decoded.height, c.jpeg_height);
        } else if (c.status != 0) {
            EXPECT_FALSE(std::ifstream(path("out.jpg")).good()) << "no JPEG after a failure";
        }
    }
}

// Without -o only the header and metadata are read: a file whose pixel block
// is cut short still prints, with the size its header announces.
TEST_F(ORawConvertTest, MetadataPrintout) {
    struct {
        const char* file;
        nlohmann::json want;
    } cases[] = {
        {"cut.orw", {{"exp_time", 12.5}, {"img_size", 4096}, {"img_width", 64}, {"img_height", 64},
                     {"img_bit_depth", 8}, {"img_format", "rggb"}}},
        {"null.orw", {{"img_size", 4}, {"img_width", 2}, {"img_height", 2}, {"img_bit_depth", 8},
                      {"img_format", "rggb"}}},
        {"deep.orw", {{"img_size", 128}, {"img_width", 8}, {"img_height", 8}, {"img_bit_depth", 12},
                      {"img_format", "rggb"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const ProgramRun run = run_oraw_convert({"-i", path(c.file)});
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(nlohmann::json::parse(run.out), c.want);
        EXPECT_EQ(run.out, c.want.dump(4) + "\n") << "four-space indent, sorted keys";
    }
}

// A run killed while it writes its picture leaves the earlier one whole.
// The next run removes the temporary file the killed one left, but not that
// of a process that still runs.
TEST_F(ORawConvertTest, AKilledRunKeepsTheEarlierPicture) {
    TempDir scratch;
    const std::string out = scratch.path("photo.jpg");
    ASSERT_EQ(run_oraw_convert({"-i", path("small.orw"), "-o", out}).status, 0);
    const std::vector<uint8_t> earlier = orvanta::image::test::read_bytes(out);
    ASSERT_FALSE(earlier.empty());

    // Writing has begun once a file is beside the output or the output
    // itself has changed.
    const auto writing = [&] {
        struct stat st {};
        return !hidden_files(scratch.path(), ".photo.jpg.").empty() ||
               (stat(out.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) != earlier.size());
    };
    ASSERT_TRUE(orvanta::test::kill_when({ORAW_CONVERT, "-i", path("camera.orw"), "-o", out},
                                         scratch.path("killed.txt"), writing))
        << "the run ended before it was seen writing";

    EXPECT_EQ(orvanta::image::test::read_bytes(out), earlier);
    const std::vector<std::string> left = hidden_files(scratch.path(), ".photo.jpg.");
    ASSERT_EQ(left.size(), 1u);

    const std::string running = scratch.path(".photo.jpg." + std::to_string(getpid()) + ".0.tmp");
    std::ofstream(running) << "a picture on its way";
    const ProgramRun next = run_oraw_convert({"-i", path("small.orw"), "-o", out, "-q", "50"});
    ASSERT_EQ(next.status, 0) << next.out;
    EXPECT_TRUE(has_line_starting(next.out, "Removed stale temporary file " + left[0])) << next.out;
    EXPECT_EQ(hidden_files(scratch.path(), ".photo.jpg."), std::vector<std::string>{running});
    EXPECT_EQ(decode_jpeg(out, scratch.path("out.pnm")).width, 16u);
}

double mean_of(const std::string& jpeg, const std::string& scratch) {
    const auto d = decode_jpeg(jpeg, scratch);
    double sum = 0;
    for (uint8_t v : d.pixels) {
        sum += v;
    }
    return d.pixels.empty() ? -1 : sum / static_cast<double>(d.pixels.size());
}

// A uniform mosaic of 200: the raw view shows 200 / 8 = 25, the demosaiced
// picture the curve's 229. The switch counts only when given once.
TEST_F(ORawConvertTest, RawModeSwitch) {
    struct {
        std::vector<std::string> extra;
        double want;
    } cases[] = {{{}, 229}, {{"-r"}, 25}, {{"--raw-mode", "-r"}, 229}};
    for (const auto& c : cases) {
        std::vector<std::string> args{"-i", path("uniform.orw"), "-o", path("out.jpg")};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const ProgramRun run = run_oraw_convert(args);
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_NEAR(mean_of(path("out.jpg"), path("out.pnm")), c.want, 1.5);
    }
}

}  // namespace
