#pragma once

// Programs run by tests: one run to its end with its standard output read
// back or its standard input given, or a peer left running in the background
// whose first line of output (its port, its terminal) the test reads.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace orvanta::test {

namespace detail {

// Forks and runs the program (found in PATH) with `in` and `out` (where not
// -1) as its standard input and output; the child closes both and
// `parent_end`, the parent's side of the pipe (where not -1). The child's
// pid, or -1.
pid_t spawn(std::vector<std::string>& args, int in, int out, int parent_end);

// The exit status of a child, or -1 when it did not run to an exit.
int exit_status(pid_t pid);

}  // namespace detail

// Runs a program (no shell; found in PATH) to its end and returns what it
// printed on standard output; `status` is its exit status, or -1 when it did
// not run to an exit.
std::string run_for_output(std::vector<std::string> args, int& status);

// A program's standard output and exit status (-1 when it did not run to an
// exit), as run_capture returns them.
struct ProgramOutput {
    int status = -1;
    std::string out;
};

inline ProgramOutput run_capture(std::vector<std::string> args) {
    ProgramOutput result;
    result.out = run_for_output(std::move(args), result.status);
    return result;
}

// Runs a program (no shell; found in PATH) to its end; its exit status, or -1
// when it did not run to an exit.
int run_program(std::vector<std::string> args);

// Runs a program (no shell; found in PATH) to its end with `input` as its
// standard input; its exit status, or -1 when it did not run to an exit.
int run_with_input(std::vector<std::string> args, const std::string& input);

// Runs a program (no shell; found in PATH) with its standard output in the
// file `log` and kills it with SIGKILL as soon as `condition` holds, which is
// checked every fifth of a millisecond for `limit` at most. True when the
// kill landed: the condition held while the program still ran.
bool kill_when(std::vector<std::string> args, const std::string& log, const std::function<bool()>& condition,
               std::chrono::seconds limit = std::chrono::seconds(120));

// How a run given to stop_when ended: `caught` when it was stopped where the
// condition held, with its wait status in `wstatus`.
struct StopRun {
    bool caught = false;
    int wstatus = 0;
};

// Runs a program as kill_when does and, as soon as `condition` holds, holds
// it still with SIGSTOP; when the condition still holds then (the program did
// not get past it meanwhile), sends it `signal`, lets it go on, and waits for
// its end. Not caught when the program ended first or `limit` passed: a
// caller whose program passes the point quickly tries again.
StopRun stop_when(std::vector<std::string> args, const std::string& log, const std::function<bool()>& condition,
                  int signal, std::chrono::seconds limit = std::chrono::seconds(120));

// The id of a process that has ended: what a writer killed before its
// commit left behind carries such an id.
pid_t ended_process();

// A program's output whose reader goes away, as a log collector that
// restarts does: a pipe into `head -n LINES`, which keeps those lines in the
// file `kept` and ends. path() names the pipe's writing end for a child
// forked from the test to open as its output before it executes the program
// (as the ground peer's start_program does); release() then leaves the
// program its only writer, so that its writes fail with EPIPE once head has
// ended.
class ClosingReader {
public:
    ClosingReader(int lines, const std::string& kept);
    ~ClosingReader();
    ClosingReader(const ClosingReader&) = delete;
    ClosingReader& operator=(const ClosingReader&) = delete;

    std::string path() const;
    void release();
    // Whether head has ended.
    bool gone();

private:
    int _write_end = -1;
    pid_t _pid = -1;
};

// `args` started as a service manager or a careless script may start them:
// through the shell, with the standard descriptors changed by `redirections`
// ("</dev/null >&- 2>&-": output and error closed). The shell becomes the
// program, so the process id is the program's.
std::vector<std::string> with_redirections(std::vector<std::string> args, const std::string& redirections);

// What descriptor `fd` of the process `pid` leads to as the system shows it
// (a path, "socket:[N]", "anon_inode:[eventfd]"), or "" when it is closed.
std::string descriptor_target(pid_t pid, int fd);
// The same for every descriptor the process has open.
std::vector<std::string> descriptor_targets(pid_t pid);

class PtyPair;

// A program run with its device on `line` (its arguments name
// `line.slave_path`) and its standard output and error closed: given until
// it holds the line open, then ended by SIGTERM (`stop`) or waited for (at
// most the event bound, then killed). What came down the line by its end
// holds nothing of its printout when it keeps its printout off the line.
struct LineRun {
    bool opened = false;  // the program held the line open
    // The descriptors 1 and 2 once it held the line ("" when closed).
    std::string output_target;
    std::string error_target;
    int status = -1;  // the exit status, -1 when it did not exit
    std::string bytes;
};
LineRun run_on_line_with_output_closed(PtyPair& line, std::vector<std::string> args, bool stop);

// A program left running in the background; its first line is read at the
// start (within 10 s; none when its output is closed) and it gets SIGTERM
// when the object goes.
class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> args);
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void stop();

    const std::string& first_line() const { return _first_line; }
    pid_t pid() const { return _pid; }
    // The number after "<word> " on the first line, or 0.
    unsigned number_after(const std::string& word) const;

private:
    pid_t _pid = -1;
    int _out = -1;
    std::string _first_line;
};

}  // namespace orvanta::test
