// oraw-convert run as a program on fixtures written by the independent Python
// writer; its JPEG files are decoded by djpeg.

#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/file_scene.h"
#include "orvanta/image/test/test_files.h"

namespace {

using orvanta::image::test::decode_jpeg;
using orvanta::image::test::read_bytes;
using orvanta::image::test::TempDir;
using orvanta::image::test::write_fixture;
using orvanta::test::FileScene;
using orvanta::test::Node;

struct ProgramRun {
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error
    std::string all() const { return out + err; }
};

// Appends what is read from `fd` to `to`; false at its end.
bool read_some(int fd, std::string& to) {
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) {
        to.append(buf, static_cast<size_t>(n));
    }
    return n > 0;
}

ProgramRun run_oraw_convert(const std::vector<std::string>& args) {
    int out_pipe[2];
    int err_pipe[2];
    ProgramRun run;
    if (pipe(out_pipe) != 0) {
        return run;
    }
    if (pipe(err_pipe) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return run;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
            close(fd);
        }
        std::vector<char*> argv{const_cast<char*>(ORAW_CONVERT)};
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(ORAW_CONVERT, argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Both streams at once, so that neither fills while the other is read.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* to[2] = {&run.out, &run.err};
    int open_streams = 2;
    while (open_streams > 0 && poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && fds[i].revents != 0 && !read_some(fds[i].fd, *to[i])) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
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

// The arguments with "{dir}" standing for `dir`; `shown` gets them as they
// were written, for a trace.
std::vector<std::string> expanded(const std::vector<std::string>& args, const std::string& dir, std::string& shown) {
    std::vector<std::string> out;
    for (const std::string& a : args) {
        out.push_back(with_dir(a, dir));
        shown += " " + a;
    }
    return out;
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
        // Pixels shorter than their size: a mosaic, and the pictures that
        // take the other conversions.
        fixture("short-bayer.orw", {"--width", "16", "--height", "8", "--data-size", "100"});
        fixture("short-nv12.orw", {"--format", "NV12", "--width", "16", "--height", "8", "--data-size", "100"});
        fixture("short-rgb.orw", {"--format", "RGB", "--width", "8", "--height", "4", "--data-size", "50"});
        fixture("cut.orw", {"--width", "64", "--height", "64", "--metadata", R"({"exp_time":12.5})", "--cut", "100"});
        fixture("null.orw", {"--width", "2", "--height", "2", "--metadata", "null"});
        fixture("array.orw", {"--width", "2", "--height", "2", "--metadata", "[1,2]"});
        fixture("notjson.orw", {"--width", "2", "--height", "2", "--metadata", "{a}"});
        std::ofstream(dir_->path("bad.orw")) << "JFIF and then some";
        std::ofstream(dir_->path("profile.json")) << R"({"gamma": 2.2, "delta": 0.099, "black_point": [0.01, 0, 0]})";
        std::ofstream(dir_->path("broken.json")) << R"({"gamma": 2.2,)";
        std::ofstream(dir_->path("empty.json")) << "";
        std::ofstream(dir_->path("blank.json")) << " \n\t\n";
        std::ofstream(dir_->path("null.json")) << "null\n";
        std::ofstream(dir_->path("list.json")) << "[2.2, 0.099]";
        ASSERT_EQ(mkfifo(dir_->path("fifo.json").c_str(), 0600), 0);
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
        // A command line without its input is a failed run, as in every
        // other tool: a script must not take it for a converted picture.
        {{"-o", "{dir}/out.jpg"}, 1, "ERROR: input file (-i) not specified"},
        {{"-o", "{dir}/out.jpg"}, 1, "Usage:"},
        {{}, 1, "ERROR: input file (-i) not specified"},
        {{"--bogus"}, 1, "Option \u2018bogus\u2019 does not exist (oraw-convert --help lists the options)"},
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "--preview-scale", "640"},
         1,
         "ERROR: invalid --preview-scale value \"640\", must be width:height, two whole numbers from 0 to "
         "2147483647, e.g. --preview-scale 640:480"},
        // Each side is the whole of a whole number, never the number it
        // starts with.
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "--preview-scale", "640x:480y"},
         1,
         "ERROR: invalid --preview-scale value \"640x:480y\", must be width:height"},
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "--preview-scale", "64e1:48"},
         1,
         "ERROR: invalid --preview-scale value \"64e1:48\", must be width:height"},
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "--preview-scale", "640:480.9"},
         1,
         "ERROR: invalid --preview-scale value \"640:480.9\", must be width:height"},
        // A quality the JPEG library does not have is not taken as the
        // nearest one it has.
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "-q", "101"},
         1,
         "ERROR: invalid --quality value \"101\", must be a whole number from 1 to 100"},
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "-q", "0"},
         1,
         "ERROR: invalid --quality value \"0\", must be a whole number from 1 to 100"},
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "-q", "5000000006"},
         1,
         "ERROR: invalid --quality value \"5000000006\", must be a whole number from 1 to 100"},
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "-q", "4.5"},
         1,
         "ERROR: invalid --quality value \"4.5\", must be a whole number from 1 to 100"},
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "--preview-scale", "1:2:3"},
         1,
         "ERROR: invalid --preview-scale value"},
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "--preview-scale", "-640:480"},
         1,
         "ERROR: invalid --preview-scale value"},
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "--preview-scale", ":480"},
         1,
         "ERROR: invalid --preview-scale value"},
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "--preview-scale", "640:99999999999"},
         1,
         "ERROR: invalid --preview-scale value"},
        {{"-i", "{dir}/gray.orw", "-o", "{dir}/out.jpg"}, 1, "ERROR: unsupported image pixel format: GRAY"},
        // Short pixels are named as such, whatever the conversion.
        {{"-i", "{dir}/short-bayer.orw", "-o", "{dir}/out.jpg"},
         1,
         "ERROR: image data of 100 bytes is shorter than its geometry needs (128)"},
        {{"-i", "{dir}/short-nv12.orw", "-o", "{dir}/out.jpg"},
         1,
         "ERROR: image data of 100 bytes is shorter than its geometry needs (192)"},
        {{"-i", "{dir}/short-rgb.orw", "-o", "{dir}/out.jpg"},
         1,
         "ERROR: image data of 50 bytes is shorter than its geometry needs (96)"},
        {{"-i", "{dir}/none.orw"}, 1, "ERROR: error opening file {dir}/none.orw: No such file or directory"},
        {{"-i", "{dir}"}, 1, "ERROR: error reading file {dir}: Is a directory"},
        {{"-i", "{dir}/bad.orw"}, 1, "ERROR: invalid image file header: {dir}/bad.orw"},
        {{"-i", "{dir}/cut.orw", "-o", "{dir}/out.jpg"},
         1,
         "ERROR: image file {dir}/cut.orw is shorter than its header announces"},
        {{"-i", "{dir}/array.orw"}, 1, "ERROR: image file {dir}/array.orw: metadata is not a JSON object"},
        {{"-i", "{dir}/notjson.orw"}, 1, "ERROR: image file {dir}/notjson.orw: metadata is not JSON: "},
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "-p", "{dir}/none.json"},
         1,
         "ERROR: reading correction profile: {dir}/none.json: No such file or directory"},
        // A FIFO without a writer would hold the run for good.
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "-p", "{dir}/fifo.json"},
         1,
         "ERROR: reading correction profile: {dir}/fifo.json: not a regular file"},
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "-p", "{dir}"},
         1,
         "ERROR: reading correction profile: {dir}: Is a directory"},
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "-p", "{dir}/broken.json"},
         1,
         "ERROR: correction profile is not JSON: {dir}/broken.json"},
        // A profile that sets nothing is a mistake, not "no correction".
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "-p", "{dir}/empty.json"},
         1,
         "ERROR: correction profile is empty: {dir}/empty.json"},
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "-p", "{dir}/blank.json"},
         1,
         "ERROR: correction profile is empty: {dir}/blank.json"},
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "-p", "{dir}/null.json"},
         1,
         "ERROR: correction profile is not a JSON object: {dir}/null.json"},
        {{"-i", "{dir}/small.orw", "-o", "{dir}/out.jpg", "-p", "{dir}/list.json"},
         1,
         "ERROR: correction profile is not a JSON object: {dir}/list.json"},
        {{"-i", "{dir}/small.orw", "-o", "{dir}/no/such/out.jpg"},
         1,
         "ERROR: writing output file: {dir}/no/such/out.jpg: No such file or directory"},
        {{"-i", "{dir}/rgb.orw", "-o", "{dir}/no/such/out.jpg"},
         1,
         "ERROR: writing output file: {dir}/no/such/out.jpg: No such file or directory"},
    };
    for (const CommandCase& c : cases) {
        std::string shown;
        const std::vector<std::string> args = expanded(c.args, dir_->path(), shown);
        SCOPED_TRACE(shown);
        std::remove(path("out.jpg").c_str());
        const ProgramRun run = run_oraw_convert(args);
        EXPECT_EQ(run.status, c.status) << run.all();
        const std::string want = with_dir(c.line, dir_->path());
        EXPECT_TRUE(has_line_starting(run.all(), want)) << "no line starting with: " << want << "\n" << run.all();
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
        ASSERT_EQ(run.status, 0) << run.all();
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
    // A run that put its picture in place before it was seen writing (a
    // loaded machine holds the watcher off) is tried again over the earlier
    // one.
    bool killed = false;
    for (int attempt = 0; attempt < 5 && !killed; ++attempt) {
        killed = orvanta::test::kill_when({ORAW_CONVERT, "-i", path("camera.orw"), "-o", out},
                                          scratch.path("killed.txt"), writing);
        if (!killed) {
            std::ofstream(out, std::ios::binary)
                .write(reinterpret_cast<const char*>(earlier.data()), static_cast<std::streamsize>(earlier.size()));
        }
    }
    ASSERT_TRUE(killed) << "the run ended before it was seen writing";

    EXPECT_EQ(orvanta::image::test::read_bytes(out), earlier);
    const std::vector<std::string> left = hidden_files(scratch.path(), ".photo.jpg.");
    ASSERT_EQ(left.size(), 1u);

    const std::string running = scratch.path(".photo.jpg." + std::to_string(getpid()) + ".0.tmp");
    std::ofstream(running) << "a picture on its way";
    const ProgramRun next = run_oraw_convert({"-i", path("small.orw"), "-o", out, "-q", "50"});
    ASSERT_EQ(next.status, 0) << next.all();
    EXPECT_TRUE(has_line_starting(next.out, "Removed stale temporary file " + left[0])) << next.all();
    EXPECT_EQ(hidden_files(scratch.path(), ".photo.jpg."), std::vector<std::string>{running});
    EXPECT_EQ(decode_jpeg(out, scratch.path("out.pnm")).width, 16u);
}

// SIGTERM, SIGHUP or SIGINT while the picture is written: its temporary goes
// with the run, the earlier picture stays, and the signal ends the program
// as it would have.
TEST_F(ORawConvertTest, AStopRemovesItsTemporaryAndKeepsTheEarlierPicture) {
    TempDir scratch;
    const std::string out = scratch.path("photo.jpg");
    ASSERT_EQ(run_oraw_convert({"-i", path("small.orw"), "-o", out}).status, 0);
    const std::vector<uint8_t> earlier = orvanta::image::test::read_bytes(out);
    const auto writing = [&] { return !hidden_files(scratch.path(), ".photo.jpg.").empty(); };
    for (int number : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(number));
        orvanta::test::StopRun run;
        // A run that put its picture in place before it was caught is tried
        // again over the earlier one.
        for (int attempt = 0; attempt < 5 && !run.caught; ++attempt) {
            run = orvanta::test::stop_when({ORAW_CONVERT, "-i", path("camera.orw"), "-o", out},
                                           scratch.path("stopped.txt"), writing, number);
            if (!run.caught) {
                std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(earlier.data()),
                                                           static_cast<std::streamsize>(earlier.size()));
            }
        }
        ASSERT_TRUE(run.caught) << "the run ended before it was seen writing";
        EXPECT_TRUE(WIFSIGNALED(run.wstatus) && WTERMSIG(run.wstatus) == number) << run.wstatus;
        EXPECT_EQ(hidden_files(scratch.path(), ".photo.jpg."), std::vector<std::string>{});
        EXPECT_EQ(orvanta::image::test::read_bytes(out), earlier);
    }
}

struct OutputCase {
    const char* name;
    std::vector<Node> nodes;        // beside a copy of small.orw in a fresh directory
    std::vector<std::string> args;  // after -i {dir}/small.orw; "{dir}" stands for that directory
    const char* picture;            // the file or FIFO that gets the JPEG; null: none
    const char* refused = nullptr;  // the error line of a refused output
};

// The output path's links are followed and the file they lead to replaced; a
// FIFO or a device is written in place; an output that is one of the inputs
// is refused before anything is read or written.
TEST_F(ORawConvertTest, OutputsOfEveryKind) {
    const OutputCase cases[] = {
        {"a link to a picture in another directory",
         {{Node::DIR, "out"}, {Node::DIR, "real"}, {Node::FILE, "real/photo.jpg", "old"},
          {Node::LINK, "out/photo.jpg", "../real/photo.jpg"}},
         {"-o", "{dir}/out/photo.jpg"},
         "real/photo.jpg"},
        {"a link to a picture not made yet", {{Node::DIR, "real"}, {Node::LINK, "photo.jpg", "real/new.jpg"}},
         {"-o", "{dir}/photo.jpg"}, "real/new.jpg"},
        {"a FIFO", {{Node::FIFO, "pipe"}}, {"-o", "{dir}/pipe"}, "pipe"},
        {"a link to a FIFO", {{Node::FIFO, "pipe"}, {Node::LINK, "photo.jpg", "pipe"}}, {"-o", "{dir}/photo.jpg"},
         "pipe"},
        {"a character device", {{Node::DEVICE, "null"}}, {"-o", "{dir}/null"}, nullptr},
        {"the input itself", {}, {"-o", "{dir}/small.orw"}, nullptr,
         "ERROR: output file {dir}/small.orw is the input file {dir}/small.orw"},
        {"a link to the input", {{Node::LINK, "photo.jpg", "small.orw"}}, {"-o", "{dir}/photo.jpg"}, nullptr,
         "ERROR: output file {dir}/photo.jpg is the input file {dir}/small.orw"},
        {"a hard link to the profile",
         {{Node::FILE, "profile.json", R"({"gamma": 2.2})"}, {Node::HARD_LINK, "photo.jpg", "profile.json"}},
         {"-p", "{dir}/profile.json", "-o", "{dir}/photo.jpg"}, nullptr,
         "ERROR: output file {dir}/photo.jpg is the input file {dir}/profile.json"},
    };
    const std::vector<uint8_t> input = read_bytes(path("small.orw"));
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::filesystem::copy(path("small.orw"), dir.path("small.orw"));
        FileScene scene(dir.path());
        if (!scene.build_case(c.nodes, c.name)) {
            continue;
        }
        const std::map<std::string, std::string> links = scene.link_texts();
        std::vector<std::string> args{"-i", dir.path("small.orw")};
        std::string shown;
        for (const std::string& a : expanded(c.args, dir.path(), shown)) {
            args.push_back(a);
        }
        const ProgramRun run = run_oraw_convert(args);
        EXPECT_EQ(read_bytes(dir.path("small.orw")), input) << "the input stays as it was";
        if (c.refused != nullptr) {
            EXPECT_EQ(run.status, 1) << run.all();
            EXPECT_EQ(run.out, "") << "refused before the input is read";
            EXPECT_EQ(run.err, with_dir(c.refused, dir.path()) + "\n");
            EXPECT_EQ(scene.link_texts(), links) << "the links stay the same links";
            for (const Node& n : c.nodes) {
                if (n.kind == Node::FILE) {
                    const std::vector<uint8_t> bytes = read_bytes(scene.at(n.path));
                    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), n.text) << n.path << " stays as it was";
                }
            }
            continue;
        }
        ASSERT_EQ(run.status, 0) << run.all();
        EXPECT_EQ(nlohmann::json::parse(run.out)["img_width"], 16) << "the printout on standard output";
        EXPECT_TRUE(orvanta::test::temporaries_under(dir.path()).empty());
        EXPECT_EQ(scene.link_texts(), links) << "the links stay the same links";
        struct stat st {};
        if (c.picture == nullptr) {
            ASSERT_EQ(stat(dir.path("null").c_str(), &st), 0);
            EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device stays a device";
            continue;
        }
        std::string jpeg = dir.path(c.picture);
        ASSERT_EQ(stat(jpeg.c_str(), &st), 0);
        if (S_ISFIFO(st.st_mode)) {
            std::ofstream(dir.path("from_pipe.jpg"), std::ios::binary) << scene.fifo_bytes(c.picture);
            jpeg = dir.path("from_pipe.jpg");
        }
        const auto decoded = decode_jpeg(jpeg, dir.path("out.pnm"));
        EXPECT_EQ(decoded.width, 16u);
        EXPECT_EQ(decoded.height, 8u);
    }
}

// The printout is the run's answer: when its stream is closed or full the
// run fails, says why on standard error, and writes no picture.
TEST_F(ORawConvertTest, APrintoutThatCannotBeWrittenIsAFailure) {
    TempDir dir;
    const struct {
        const char* name;
        std::string options;      // after -i small.orw
        std::string redirection;  // of the run's streams
        const char* error;        // on standard error; null: nowhere to say it
    } cases[] = {
        {"standard output closed", "", ">&- 2> err.txt",
         "ERROR: writing the metadata to standard output: Bad file descriptor"},
        {"standard output full", "", "> /dev/full 2> err.txt",
         "ERROR: writing the metadata to standard output: No space left on device"},
        {"standard output closed, with a picture", "-o out.jpg", ">&- 2> err.txt",
         "ERROR: writing the metadata to standard output: Bad file descriptor"},
        {"standard output full, with a picture", "-o out.jpg", "> /dev/full 2> err.txt",
         "ERROR: writing the metadata to standard output: No space left on device"},
        {"the picture on standard output, standard error full", "-o /dev/stdout", "> out.jpg 2> /dev/full", nullptr},
        {"the picture on a closed standard output", "-o /dev/stdout", ">&- 2> err.txt",
         "ERROR: writing output file: /dev/stdout: Bad file descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.path("out.jpg"));
        std::filesystem::remove(dir.path("err.txt"));
        const std::string command = "cd " + dir.path() + " && " + ORAW_CONVERT + " -i " + path("small.orw") + " " +
                                    c.options + " " + c.redirection;
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        if (c.error != nullptr) {
            std::ifstream err(dir.path("err.txt"));
            std::string last;
            for (std::string line; std::getline(err, line);) {
                last = line;
            }
            EXPECT_EQ(last, c.error);
        }
        EXPECT_EQ(std::filesystem::exists(dir.path("out.jpg")) ? std::filesystem::file_size(dir.path("out.jpg")) : 0u,
                  0u)
            << "no picture";
    }
}

// A replaced picture keeps who may read it, and a name up to the system's
// limit is written.
TEST_F(ORawConvertTest, AReplacedPictureKeepsItsMode) {
    TempDir dir;
    for (const mode_t mode : {mode_t{0600}, mode_t{0640}}) {
        SCOPED_TRACE(mode);
        std::ofstream(dir.path("photo.jpg")) << "the earlier picture";
        ASSERT_EQ(chmod(dir.path("photo.jpg").c_str(), mode), 0);
        const ProgramRun run = run_oraw_convert({"-i", path("small.orw"), "-o", dir.path("photo.jpg")});
        ASSERT_EQ(run.status, 0) << run.all();
        struct stat st {};
        ASSERT_EQ(stat(dir.path("photo.jpg").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, mode);
        EXPECT_EQ(decode_jpeg(dir.path("photo.jpg"), dir.path("out.pnm")).width, 16u);
    }
    const std::string long_name = std::string(251, 'p') + ".jpg";
    std::ofstream(dir.path(long_name)) << "the earlier picture";
    const ProgramRun run = run_oraw_convert({"-i", path("small.orw"), "-o", dir.path(long_name)});
    ASSERT_EQ(run.status, 0) << run.all();
    EXPECT_EQ(decode_jpeg(dir.path(long_name), dir.path("out.pnm")).width, 16u);
}

// A picture written to standard output (a pipe to a decoder) is the whole of
// it: the printout goes to standard error.
TEST_F(ORawConvertTest, APictureOnStandardOutputHasItToItself) {
    const struct {
        const char* input;
        const char* output;
        unsigned width, height;
    } cases[] = {
        {"small.orw", "/proc/self/fd/1", 16, 8},
        {"small.orw", "/dev/stdout", 16, 8},
        {"uniform.orw", "/dev/stdout", 16, 16},
        {"rgb.orw", "/proc/self/fd/1", 8, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " to " + c.output);
        TempDir dir;
        const ProgramRun run = run_oraw_convert({"-i", path(c.input), "-o", c.output});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(nlohmann::json::parse(run.err)["img_width"], c.width);
        // The picture's own first bytes, nothing before them.
        EXPECT_EQ(run.out.substr(0, 3), "\xFF\xD8\xFF");
        std::ofstream(dir.path("stdout.jpg"), std::ios::binary) << run.out;
        const auto decoded = decode_jpeg(dir.path("stdout.jpg"), dir.path("out.pnm"));
        EXPECT_EQ(decoded.width, c.width) << "standard output begins with " << run.out.substr(0, 8);
        EXPECT_EQ(decoded.height, c.height);
    }
}

// Errors name the path and the system's reason on standard error; standard
// output holds the printout and nothing else.
TEST_F(ORawConvertTest, ErrorsGoToStandardError) {
    const struct {
        std::vector<std::string> args;
        const char* printout;  // of the file, when it comes before the error
        const char* error;
    } cases[] = {
        {{"-i", "{dir}/small.orw", "-o", "{dir}/no/such/out.jpg"}, "small.orw",
         "ERROR: writing output file: {dir}/no/such/out.jpg: No such file or directory"},
        {{"-i", "{dir}/small.orw", "-o", "{dir}"}, "small.orw", "ERROR: writing output file: {dir}: Is a directory"},
        {{"-i", "{dir}/cut.orw", "-o", "{dir}/out.jpg"}, nullptr,
         "ERROR: image file {dir}/cut.orw is shorter than its header announces"},
        {{"-i", "{dir}/gray.orw", "-o", "{dir}/out.jpg"}, "gray.orw", "ERROR: unsupported image pixel format: GRAY"},
        {{"-o", "{dir}/out.jpg"}, nullptr, "ERROR: input file (-i) not specified"},
    };
    for (const auto& c : cases) {
        std::string shown;
        const std::vector<std::string> args = expanded(c.args, dir_->path(), shown);
        SCOPED_TRACE(shown);
        const ProgramRun run = run_oraw_convert(args);
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')), with_dir(c.error, dir_->path()));
        if (c.printout != nullptr) {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.out, run_oraw_convert({"-i", path(c.printout)}).out);
        } else {
            EXPECT_EQ(run.out.find("ERROR"), std::string::npos) << run.out;
        }
    }
}

double mean_of(const std::string& jpeg, const std::string& scratch) {
    const auto d = decode_jpeg(jpeg, scratch);
    double sum = 0;
    for (uint8_t v : d.pixels) {
        sum += v;
    }
    return d.pixels.empty() ? -1 : sum / static_cast<double>(d.pixels.size());
}

// 64-bit FNV-1a of a file's bytes, as 16 hex digits; "missing" for a file
// that cannot be read.
std::string digest_of(const std::string& path) {
    if (!std::ifstream(path).good()) {
        return "missing";
    }
    uint64_t hash = 14695981039346656037u;
    for (uint8_t byte : read_bytes(path)) {
        hash = (hash ^ byte) * 1099511628211u;
    }
    char text[17];
    std::snprintf(text, sizeof(text), "%016" PRIx64, hash);
    return text;
}

struct ByteCase {
    const char* input;               // a fixture of the table below
    std::vector<std::string> extra;  // options after -i and -o; "{dir}" stands for the fixture directory
    const char* digest;              // of the JPEG file the run writes
};

// Every conversion path down to the JPEG bytes: the four Bayer orders, bit
// depths stored in one and in two bytes, odd sizes and pictures narrower than
// the row kernels, each kind of profile (diagonal and full matrices, the one
// whose results reach beyond single precision, the linear curve, aberration
// correction alone and with a matrix), preview sizes below and above the
// picture, the raw view, other qualities, and the formats that are not
// mosaics. The digests are of the files as the converter has written them all
// along: a change to its speed must not move a single byte.
TEST_F(ORawConvertTest, JpegBytesOfEveryPathStayTheSame) {
    const struct {
        const char* name;
        std::vector<std::string> options;
    } fixtures[] = {
        {"rggb8.orw", {"--width", "256", "--height", "192", "--pixels", "scene"}},
        {"grbg8.orw", {"--format", "grbg", "--width", "203", "--height", "117", "--pixels", "scene"}},
        {"gbrg8.orw", {"--format", "gbrg", "--width", "130", "--height", "66", "--pixels", "scene"}},
        {"bggr8.orw", {"--format", "bggr", "--width", "97", "--height", "41", "--pixels", "scene"}},
        {"rggb6.orw", {"--width", "120", "--height", "90", "--depth", "6", "--pixels", "scene"}},
        {"grbg10.orw", {"--format", "grbg", "--width", "160", "--height", "120", "--depth", "10", "--pixels", "scene"}},
        {"rggb12.orw", {"--width", "203", "--height", "117", "--depth", "12", "--pixels", "scene"}},
        {"bggr16.orw", {"--format", "bggr", "--width", "128", "--height", "96", "--depth", "16", "--pixels", "scene"}},
        // Samples beyond 12 bits: damaged data, which saturates.
        {"gbrg12ramp.orw", {"--format", "gbrg", "--width", "64", "--height", "48", "--depth", "12"}},
        {"narrow.orw", {"--width", "10", "--height", "6", "--pixels", "scene"}},
        {"least.orw", {"--format", "grbg", "--width", "2", "--height", "2"}},
        {"nv12.orw", {"--format", "NV12", "--width", "64", "--height", "48"}},
        {"i420.orw", {"--format", "I420", "--width", "62", "--height", "46"}},
        {"yuy2.orw", {"--format", "YUY2", "--width", "62", "--height", "20"}},
        {"uyvy.orw", {"--format", "UYVY", "--width", "64", "--height", "20"}},
        {"rgb33.orw", {"--format", "RGB", "--width", "33", "--height", "17"}},
        {"bgr33.orw", {"--format", "BGR", "--width", "33", "--height", "17"}},
        {"rgbx33.orw", {"--format", "RGBx", "--width", "33", "--height", "17"}},
        {"bgrx33.orw", {"--format", "BGRx", "--width", "33", "--height", "17"}},
    };
    for (const auto& f : fixtures) {
        ASSERT_EQ(write_fixture(path(f.name), f.options), 0) << f.name;
    }
    const struct {
        const char* name;
        const char* text;
    } profiles[] = {
        {"diagonal.json", R"({"gamma": 2.2, "delta": 0.099, "black_point": [0.02, 0.01, 0.03],
                              "color_transform": [1.4, 0, 0, 0, 1.0, 0, 0, 0, 1.8]})"},
        {"matrix.json", R"({"black_point": [0.01, 0.01, 0.01],
                            "color_transform": [1.6, -0.3, -0.1, -0.4, 1.5, -0.4, -0.2, -0.2, 1.5]})"},
        {"far.json", R"({"black_point": [0.05, -0.02, 0.04],
                         "color_transform": [4.0, -1.5, 0.5, -2.5, 3.5, -2.0, 0.5, -1.0, 3.5]})"},
        {"linear.json", R"({"gamma": 1.0, "delta": 0.0})"},
        {"ca.json", R"({"ca_red": 1.5, "ca_blue": 0.8})"},
        {"ca_matrix.json", R"({"ca_red": -2.0, "ca_blue": 1.2, "black_point": [0.01, 0.01, 0.01],
                               "color_transform": [1.6, -0.3, -0.1, -0.4, 1.5, -0.4, -0.2, -0.2, 1.5]})"},
        {"ca_far.json", R"({"ca_red": 3.0, "ca_blue": -1.2,
                            "color_transform": [4.0, -1.5, 0.5, -2.5, 3.5, -2.0, 0.5, -1.0, 3.5]})"},
    };
    for (const auto& p : profiles) {
        std::ofstream(path(p.name)) << p.text;
    }
    const ByteCase cases[] = {
        // The conversions of the other tests.
        {"camera.orw", {"--preview-scale", "640:480"}, "ee9eb3ec8688e742"},
        {"wide.orw", {"--preview-scale", "640:480"}, "8ff02db25c825d4d"},
        {"small.orw", {"--preview-scale", "0:480"}, "cb0846b7f3128e1c"},
        {"small.orw", {"-q", "40", "-p", "{dir}/profile.json"}, "47fc74e562057814"},
        {"deep.orw", {}, "ccf9e642718ab413"},
        {"rgb.orw", {}, "16c94e781868d3d2"},
        {"uniform.orw", {}, "57d763fa9d9468bb"},
        {"uniform.orw", {"-r"}, "e97c6b975792287e"},
        // Photo-like pictures through every path.
        {"rggb8.orw", {}, "2e70e1d911e42bfb"},
        {"grbg8.orw", {}, "3a9895f486d0bfd9"},
        {"gbrg8.orw", {}, "4ef79b078873f8ad"},
        {"bggr8.orw", {}, "88404b0dacb3e031"},
        {"rggb6.orw", {}, "b7168171d7b93986"},
        {"grbg10.orw", {}, "944ac0d47c2541c1"},
        {"rggb12.orw", {}, "882f6b57280dd459"},
        {"bggr16.orw", {}, "bf832c9695ba645a"},
        {"gbrg12ramp.orw", {}, "b8ec618ccf46adf4"},
        {"narrow.orw", {}, "e9d246fab1ee739b"},
        {"least.orw", {}, "725cbcbeda4c53fe"},
        {"rggb8.orw", {"-p", "{dir}/diagonal.json"}, "b571d89e1c83e608"},
        {"rggb8.orw", {"-p", "{dir}/matrix.json"}, "986e4442ef3cb9cc"},
        {"rggb8.orw", {"-p", "{dir}/far.json"}, "25d3cd2ac2f4ae82"},
        {"rggb8.orw", {"-p", "{dir}/linear.json"}, "4135d2431f2b642a"},
        {"rggb8.orw", {"-p", "{dir}/ca.json"}, "388d04cec6d61664"},
        {"rggb8.orw", {"-p", "{dir}/ca_matrix.json"}, "90520af27668a245"},
        {"grbg8.orw", {"-p", "{dir}/ca_far.json"}, "bd0e6ad2863f9f41"},
        {"bggr8.orw", {"-p", "{dir}/ca.json"}, "7dd0ec2eb6684191"},
        {"rggb6.orw", {"-p", "{dir}/matrix.json"}, "6c177c7245eb8a9d"},
        {"grbg10.orw", {"-p", "{dir}/diagonal.json"}, "3e95816294b24b21"},
        {"rggb12.orw", {"-p", "{dir}/matrix.json"}, "d19326e3102bee4d"},
        {"rggb12.orw", {"-p", "{dir}/far.json"}, "be99c4edc4cfc2e8"},
        {"rggb12.orw", {"-p", "{dir}/ca_matrix.json"}, "93fd842e5b727a1a"},
        {"bggr16.orw", {"-p", "{dir}/ca.json"}, "b3c9b01bbd6155a2"},
        {"bggr16.orw", {"-p", "{dir}/diagonal.json"}, "b02100591d5c47d8"},
        {"gbrg12ramp.orw", {"-p", "{dir}/matrix.json"}, "66c24399a7be44f7"},
        {"narrow.orw", {"-p", "{dir}/ca_matrix.json"}, "5f96da699fc8f80e"},
        {"rggb8.orw", {"--preview-scale", "100:100"}, "4971cfcfefce77bb"},
        {"grbg8.orw", {"--preview-scale", "640:480"}, "ce3917d90eefa706"},
        {"rggb12.orw", {"--preview-scale", "150:100", "-p", "{dir}/matrix.json"}, "02597c01a63f56d1"},
        {"bggr16.orw", {"--preview-scale", "300:200", "-p", "{dir}/far.json"}, "e4f2ec8fd30eec1c"},
        {"rggb8.orw", {"-r"}, "9a39ef8a84ab89be"},
        {"bggr16.orw", {"-r"}, "0fd000002d259d86"},
        {"rggb8.orw", {"-q", "85"}, "c368600c4d7c9e0b"},
        {"rggb12.orw", {"-q", "40", "-p", "{dir}/diagonal.json"}, "eec371e8002424a8"},
        {"nv12.orw", {}, "fa3806b2282a2764"},
        {"nv12.orw", {"--preview-scale", "40:40"}, "ae97c9f7bbd98605"},
        {"i420.orw", {}, "1261420215fea3f7"},
        {"yuy2.orw", {}, "2499c288d9a2b57a"},
        {"yuy2.orw", {"--preview-scale", "100:100"}, "6bbc58ef19640717"},
        {"uyvy.orw", {"-q", "75"}, "8093e760c4a43f09"},
        {"rgb33.orw", {}, "712759687639b857"},
        {"bgr33.orw", {"--preview-scale", "20:20"}, "8450f56c10cb2592"},
        {"rgbx33.orw", {}, "35f1c2b08996ba25"},
        {"bgrx33.orw", {}, "eedd68a414a910e7"},
    };
    for (const ByteCase& c : cases) {
        std::vector<std::string> options{"-i", std::string("{dir}/") + c.input, "-o", "{dir}/out.jpg"};
        options.insert(options.end(), c.extra.begin(), c.extra.end());
        std::string shown;
        const std::vector<std::string> args = expanded(options, dir_->path(), shown);
        SCOPED_TRACE(shown);
        std::remove(path("out.jpg").c_str());
        const ProgramRun run = run_oraw_convert(args);
        EXPECT_EQ(run.status, 0) << run.all();
        EXPECT_EQ(digest_of(path("out.jpg")), c.digest);
    }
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
        ASSERT_EQ(run.status, 0) << run.all();
        EXPECT_NEAR(mean_of(path("out.jpg"), path("out.pnm")), c.want, 1.5);
    }
}

}  // namespace
