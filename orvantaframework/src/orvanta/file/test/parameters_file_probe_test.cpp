// Runs the probe program as a shell would: in a directory of its own that
// holds a params.txt, reading what it prints and the file it leaves.
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "parameters_file_fixture.h"

namespace {

using orvanta::test::ChildResult;

ChildResult run_probe_in(const std::string& dir) {
    return orvanta::test::run_in_child([&] {
        if (chdir(dir.c_str()) != 0) {
            return 126;
        }
        execl(PARAMETERS_FILE_PROBE, PARAMETERS_FILE_PROBE, static_cast<char*>(nullptr));
        return 127;
    });
}

using ParametersFileProbe = orvanta::test::TempDir;

// The start-up save writes every parameter back and keeps the lines it did
// not apply (a name of another version, a comment) where they were.
TEST_F(ParametersFileProbe, StartUpLoadsTheFileAndWritesItBackWithEveryParameter) {
    write("params.txt", "OLD_NAME\t0\t3\n# tuned by hand\nPROBE_FLOAT\t1\t2.5\n");

    const ChildResult r = run_probe_in(dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "parameters: WARNING: params.txt: line 1: no parameter is named OLD_NAME; the line stays in the file\n"
              "parameters: set: PROBE_FLOAT = 2.500000\nparameters: save\n");
    EXPECT_EQ(
        read("params.txt"),
        "OLD_NAME\t0\t3\n# tuned by hand\nPROBE_FLOAT\t1\t2.500000\nPROBE_INT\t0\t7\nPROBE_DOUBLE\t2\t0.250000\n");
    EXPECT_EQ(names(), std::vector<std::string>{"params.txt"});
}

// A params.txt kept from others stays so when the program writes it back.
TEST_F(ParametersFileProbe, ARewrittenFileKeepsItsMode) {
    for (const mode_t mode : {mode_t{0600}, mode_t{0640}}) {
        SCOPED_TRACE(mode);
        write("params.txt", "PROBE_FLOAT\t1\t2.5\n");
        ASSERT_EQ(chmod(at("params.txt").c_str(), mode), 0);
        EXPECT_EQ(run_probe_in(dir).status, 0);
        struct stat st {};
        ASSERT_EQ(stat(at("params.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, mode);
        EXPECT_EQ(read("params.txt"), "PROBE_FLOAT\t1\t2.500000\nPROBE_INT\t0\t7\nPROBE_DOUBLE\t2\t0.250000\n");
    }
}

TEST_F(ParametersFileProbe, WithoutAFileNothingIsWritten) {
    const ChildResult r = run_probe_in(dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "parameters: params.txt not found: the parameters keep their defaults\n");
    EXPECT_EQ(names(), std::vector<std::string>{});
}

}  // namespace
