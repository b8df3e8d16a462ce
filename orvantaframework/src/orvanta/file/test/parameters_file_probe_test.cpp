// Runs the probe program as a shell would: in a directory of its own that
// holds a params.txt, reading what it prints and the file it leaves.
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

struct ChildResult {
    int status = -1;
    std::string out;
};

ChildResult run_probe_in(const std::string& dir) {
    ChildResult r;
    int out[2];
    if (pipe(out) != 0) {
        return r;
    }
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        if (chdir(dir.c_str()) != 0) {
            _exit(126);
        }
        execl(PARAMETERS_FILE_PROBE, PARAMETERS_FILE_PROBE, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0) {
        r.out.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

using ParametersFileProbe = orvanta::test::TempDir;

TEST_F(ParametersFileProbe, StartUpLoadsTheFileAndWritesItBackWithEveryParameter) {
    write("params.txt", "OLD_NAME\t0\t3\nPROBE_FLOAT\t1\t2.5\n");

    const ChildResult r = run_probe_in(dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "parameters: set: PROBE_FLOAT = 2.500000\nparameters: save\n");
    EXPECT_EQ(read("params.txt"), "PROBE_INT\t0\t7\nPROBE_FLOAT\t1\t2.500000\nPROBE_DOUBLE\t2\t0.250000\n");
    EXPECT_EQ(names(), std::vector<std::string>{"params.txt"});
}

TEST_F(ParametersFileProbe, WithoutAFileNothingIsWritten) {
    const ChildResult r = run_probe_in(dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "parameters: ERROR: opening params.txt for reading: -1\n");
    EXPECT_EQ(names(), std::vector<std::string>{});
}

}  // namespace
