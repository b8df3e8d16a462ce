#pragma once

#include <string>

#include <unistd.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "orvanta/parameters/parameters.h"
#include "orvanta/tasks/tasks.h"
#include "support/temp_dir.h"

namespace orvanta::test {

// Parameters are process-wide: every test builds its own, leaves the list
// empty behind it and stops whatever saver it started.
class ParametersFileFixture : public TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        ASSERT_EQ(parameter_list()->size(), 0u) << "a parameter leaked from another test";
        path = at("params.txt");
    }
    void TearDown() override {
        stop_all_tasks();
        parameter_list()->set_storage(nullptr);
        TempDir::TearDown();
    }

    std::string path;
};

struct ChildResult {
    // The exit status, -1 when the child did not exit by itself.
    int status = -1;
    std::string out;
};

// Runs `body` in a child process with its standard output read back here;
// the child exits with what `body` returns. For what must not happen in the
// test process itself: a changed directory, a file size limit, an exec.
template <typename Body>
ChildResult run_in_child(Body&& body) {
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
        const int status = body();
        fflush(stdout);
        _exit(status);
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

}  // namespace orvanta::test
