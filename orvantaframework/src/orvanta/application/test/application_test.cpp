/*
 * Runs the probe program as a child process and judges the application object by what it prints
 * and how it ends. Each test hands its arguments to run_probe, which forks, collects the child's
 * standard output through a pipe until end of file, and may send one signal once the child is
 * looping. The result pairs the whole output with a single status number, so a normal exit and a
 * death by signal are checked the same way.
 */
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

struct ChildResult {
    std::string out;
    int status = -1;  // exit status, or 128 + signal number
};

// Runs the probe with the given arguments; `on_ready` is called once the
// child has printed "ready" (so a signal can be sent while it loops).
ChildResult run_probe(const std::vector<std::string>& args, int signal_when_ready = 0) {
    int out_pipe[2];
    EXPECT_EQ(pipe(out_pipe), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only standard output goes into the pipe; what the child writes to standard error stays
        // out of the result.
        dup2(out_pipe[1], STDOUT_FILENO);
        close(out_pipe[0]);
        close(out_pipe[1]);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(APPLICATION_PROBE));
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(APPLICATION_PROBE, argv.data());
        // Reached only when execv fails. _exit leaves the forked copy of the test program without
        // running its exit handlers, and 127 shows up as the status.
        _exit(127);
    }
    // The parent must drop its write end, or read would never see end of file after the child
    // exits.
    close(out_pipe[1]);
    ChildResult result;
    bool signalled = false;
    char buf[4096];
    for (;;) {
        pollfd p{out_pipe[0], POLLIN, 0};
        // The 20 s limit counts silence, not total run time, since each chunk of output starts it
        // again. A child that hangs is killed and reports 128 + 9 = 137.
        if (poll(&p, 1, 20000) <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        const ssize_t n = read(out_pipe[0], buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        result.out.append(buf, static_cast<size_t>(n));
        // The search covers everything collected so far because "ready" and its newline may arrive
        // in two reads; the flag keeps later chunks from sending the signal again.
        if (signal_when_ready != 0 && !signalled && result.out.find("ready\n") != std::string::npos) {
            kill(pid, signal_when_ready);
            signalled = true;
        }
    }
    close(out_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // SIGINT is 2, so a child ended by it gives 130.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

TEST(Application, VersionPrintsOneLineAndExitsZero) {
    const ChildResult r = run_probe({"--version"});
    EXPECT_EQ(r.status, 0);
    ASSERT_FALSE(r.out.empty());
    // The first newline being the last character proves there is exactly one line.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    EXPECT_EQ(r.out.rfind("v", 0), 0u) << r.out;
    EXPECT_LE(r.out.size() - 1, 31u);
    EXPECT_EQ(r.out.find("count"), std::string::npos) << "start must not run";
}

TEST(Application, HelpListsOptionsInAddingOrderAndWinsOverVersion) {
    // The second list puts --version first, so it passes only if help is looked at before version,
    // whatever the order typed.
    for (const auto& args : {std::vector<std::string>{"--help"}, std::vector<std::string>{"--version", "--help"}}) {
        const ChildResult r = run_probe(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("Shows the application object's behaviour.\nUsage:\n  application_probe [OPTION...]", 0), 0u)
            << r.out;
        const size_t help = r.out.find("-h, --help");
        const size_t version = r.out.find("--version");
        const size_t signals = r.out.find("--signals");
        const size_t count = r.out.find("--count");
        ASSERT_NE(help, std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Print usage info"), std::string::npos);
        EXPECT_NE(r.out.find("Print version"), std::string::npos);
        EXPECT_LT(help, version);
        EXPECT_LT(version, signals);
        EXPECT_LT(signals, count);
        EXPECT_EQ(r.out.find("count 3"), std::string::npos) << "start must not run";
    }
}

TEST(Application, StartReceivesParsedOptions) {
    const ChildResult r = run_probe({"--count", "7"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "count 7\n");
}

// The names text is both the trace label and the fragment the error line must quote.
struct RejectedCase {
    std::vector<std::string> args;
    const char* names;
};

// Covers an unknown option, a value that is not a number and a missing value.
TEST(Application, RejectedCommandLinePrintsOneLineAndExitsOne) {
    const RejectedCase cases[] = {
        {{"--bogus"}, "bogus"},
        {{"--count", "many"}, "many"},
        {{"--count"}, "count"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names);
        const ChildResult r = run_probe(c.args);
        EXPECT_EQ(r.status, 1);
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
        EXPECT_NE(r.out.find(c.names), std::string::npos) << r.out;
        // The user learns where the options are listed.
        EXPECT_NE(r.out.find(" (application_probe --help lists the options)\n"), std::string::npos) << r.out;
    }
}

// The two lines are matched as one string because the signal is sent only after "ready" was read.
// Status 0 shows that main returned normally after the loop.
TEST(Application, SigintWithHandlersClearsRunningAndTheLoopEnds) {
    const ChildResult r = run_probe({"--signals", "--loop"}, SIGINT);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("ready\nApplication: Got signal 2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("left the loop\n"), std::string::npos) << r.out;
}

TEST(Application, SigintWithoutHandlersUsesTheDefaultDisposition) {
    const ChildResult r = run_probe({"--loop"}, SIGINT);
    EXPECT_EQ(r.status, 128 + SIGINT);
    EXPECT_EQ(r.out.find("Got signal"), std::string::npos) << r.out;
}

}  // namespace
