/*
 * Starts programs through one fork-and-exec helper, feeds or reads them over pipes and files, and
 * reaps them to learn how they ended. After each spawn the parent closes its copy of the end it
 * gave away, because a pipe's reader sees the end of the data only when the last writer has
 * closed. Runs that depend on a moment poll a condition or the program's entries under /proc. They
 * signal a child only while it is unreaped, when its id cannot pass to another process. In the
 * classes, -1 marks a process or descriptor no longer held.
 */
#include "support/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <thread>

#include "support/pty_pair.h"
#include "support/wait.h"

namespace orvanta::test {

namespace detail {

namespace {

// argv for execv, built before the fork: another thread may hold the
// allocator's lock at that moment.
std::vector<char*> argv_of(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (std::string& a : args) {
        // The pointers lead into the strings of args, so args must stay alive and unchanged until
        // the child has been forked.
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

pid_t spawn(std::vector<std::string>& args, int in, int out, int parent_end) {
    std::vector<char*> argv = argv_of(args);
    const pid_t pid = fork();
    if (pid == 0) {
        if (in >= 0 && in != STDIN_FILENO) {
            dup2(in, STDIN_FILENO);
            close(in);
        }
        if (out >= 0 && out != STDOUT_FILENO) {
            dup2(out, STDOUT_FILENO);
            close(out);
        }
        if (parent_end >= 0) {
            // A child that reads its input from a pipe would otherwise hold that pipe's writing
            // end itself and wait forever for the end of its input.
            close(parent_end);
        }
        execvp(argv[0], argv.data());
        // Reached only when execvp failed. _exit leaves the stdio buffers copied from the parent
        // unflushed, so the test's pending output is not printed twice. The caller sees exit
        // status 127.
        _exit(127);
    }
    return pid;
}

int exit_status(pid_t pid) {
    int wstatus = 0;
    // The check on pid comes first because waitpid(-1) would reap any child of the test. An end by
    // a signal gives -1 as well.
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
        return WEXITSTATUS(wstatus);
    }
    return -1;
}

}  // namespace detail

std::string run_for_output(std::vector<std::string> args, int& status) {
    int fds[2];
    status = -1;
    if (pipe(fds) != 0) {
        return "";
    }
    const pid_t pid = detail::spawn(args, -1, fds[1], fds[0]);
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    // Waiting comes after the output is read to its end: a program that filled the pipe would
    // block in its write, and the two would wait for each other.
    status = detail::exit_status(pid);
    return out;
}

int run_program(std::vector<std::string> args) { return detail::exit_status(detail::spawn(args, -1, -1, -1)); }

int run_with_input(std::vector<std::string> args, const std::string& input) {
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    const pid_t pid = detail::spawn(args, fds[0], -1, fds[1]);
    close(fds[0]);
    size_t done = 0;
    while (pid > 0 && done < input.size()) {
        const ssize_t n = write(fds[1], input.data() + done, input.size() - done);
        if (n <= 0) {
            break;
        }
        // A write may take only part of the input, so the next one starts after what was accepted.
        done += static_cast<size_t>(n);
    }
    // This close is the end of the program's input and must come before the wait, or a program
    // that reads to the end would never exit.
    close(fds[1]);
    return detail::exit_status(pid);
}

bool kill_when(std::vector<std::string> args, const std::string& log, const std::function<bool()>& condition,
               std::chrono::seconds limit) {
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        return false;
    }
    const pid_t pid = detail::spawn(args, -1, out, -1);
    close(out);
    if (pid <= 0) {
        return false;
    }
    int wstatus = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            // The wait status decides, not the kill: a program that had already exited stays a
            // zombie until reaped, takes the signal without effect and reports its own exit, which
            // gives false.
            return WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL;
        }
        if (waitpid(pid, &wstatus, WNOHANG) == pid) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &wstatus, 0);
    return false;
}

StopRun stop_when(std::vector<std::string> args, const std::string& log, const std::function<bool()>& condition,
                  int signal, std::chrono::seconds limit) {
    StopRun run;
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        return run;
    }
    const pid_t pid = detail::spawn(args, -1, out, -1);
    close(out);
    if (pid <= 0) {
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            kill(pid, SIGSTOP);
            // WUNTRACED lets waitpid return for a stop as well as for an end; without it the wait
            // would last until an end that a stopped program cannot reach.
            if (waitpid(pid, &run.wstatus, WUNTRACED) != pid || !WIFSTOPPED(run.wstatus)) {
                return run;  // it ended first
            }
            // The program ran on between the first check and the stop, so the condition is asked
            // again now that it stands still.
            if (condition()) {
                kill(pid, signal);
                // The signal is already pending when the program wakes, so it meets the signal
                // before it gets any further.
                kill(pid, SIGCONT);
                run.caught = waitpid(pid, &run.wstatus, 0) == pid;
                return run;
            }
            kill(pid, SIGCONT);
        }
        if (waitpid(pid, &run.wstatus, WNOHANG) == pid) {
            return run;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &run.wstatus, 0);
    return run;
}

pid_t ended_process() {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    int status = 0;
    // Reaping frees the id; an unreaped child would still count as existing, for instance to kill
    // with signal 0.
    waitpid(pid, &status, 0);
    return pid;
}

std::vector<std::string> with_redirections(std::vector<std::string> args, const std::string& redirections) {
    // The last "sh" fills $0, so "$@" is exactly the old arguments, spaces kept: {"prog", "a b"}
    // with "</dev/null" runs exec "prog" "a b" </dev/null.
    args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$@\" " + redirections, "sh"});
    return args;
}

std::string descriptor_target(pid_t pid, int fd) {
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char target[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), target, sizeof(target));
    // readlink adds no terminating null, so the length comes from n.
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

std::vector<std::string> descriptor_targets(pid_t pid) {
    std::vector<std::string> out;
    const std::string dir_path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(dir_path.c_str());
    if (dir == nullptr) {
        return out;
    }
    while (const dirent* entry = readdir(dir)) {
        // Skips "." and ".."; the other names are descriptor numbers.
        if (entry->d_name[0] != '.') {
            out.push_back(descriptor_target(pid, atoi(entry->d_name)));
        }
    }
    closedir(dir);
    return out;
}

LineRun run_on_line_with_output_closed(PtyPair& line, std::vector<std::string> args, bool stop) {
    LineRun run;
    args = with_redirections(std::move(args), "</dev/null >&- 2>&-");
    const pid_t pid = detail::spawn(args, -1, -1, -1);
    if (pid <= 0) {
        return run;
    }
    run.opened = wait_until([&] {
        for (const std::string& target : descriptor_targets(pid)) {
            if (target == line.slave_path) {
                return true;
            }
        }
        return false;
    });
    // The line stays open here as well, so that its master never reads the
    // hang-up of a program that has ended. Opened only now: a child would
    // inherit it and seem to hold the line before it ran at all.
    line.hold_slave();
    // Read before the program is stopped, since an ended process has no descriptors left to show.
    run.output_target = descriptor_target(pid, STDOUT_FILENO);
    run.error_target = descriptor_target(pid, STDERR_FILENO);
    if (stop) {
        kill(pid, SIGTERM);
    }
    int wstatus = 0;
    const bool ended = wait_until([&] { return waitpid(pid, &wstatus, WNOHANG) == pid; });
    if (!ended) {
        // A program killed here, or ended by a signal, leaves the status at -1.
        kill(pid, SIGKILL);
        waitpid(pid, &wstatus, 0);
    } else if (WIFEXITED(wstatus)) {
        run.status = WEXITSTATUS(wstatus);
    }
    line.drain();
    run.bytes.assign(line.received.begin(), line.received.end());
    return run;
}

ChildProcess::ChildProcess(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) {
        return;
    }
    _pid = detail::spawn(args, -1, fds[1], fds[0]);
    close(fds[1]);
    // The reading end stays open after the first line, so that later prints of the child do not
    // fail for want of a reader.
    _out = fds[0];
    pollfd p{_out, POLLIN, 0};
    char c = 0;
    // Single-byte reads take nothing beyond the newline. If the child closes its output early,
    // poll returns, read gives 0 and the text so far is kept.
    while (poll(&p, 1, 10000) == 1 && read(_out, &c, 1) == 1 && c != '\n') {
        _first_line += c;
    }
}

void ChildProcess::stop() {
    if (_pid > 0) {
        kill(_pid, SIGTERM);
        waitpid(_pid, nullptr, 0);
        // An explicit stop is followed by the destructor's, which must find nothing left to
        // signal.
        _pid = -1;
    }
    if (_out >= 0) {
        close(_out);
        _out = -1;
    }
}

unsigned ChildProcess::number_after(const std::string& word) const {
    const std::string prefix = word + " ";
    // Matches only at the start of the line: for "port", the line "port 5012" gives 5012 and
    // "ports 5012" gives 0.
    return _first_line.rfind(prefix, 0) == 0 ? static_cast<unsigned>(std::stoul(_first_line.substr(prefix.size())))
                                             : 0;
}

ClosingReader::ClosingReader(int lines, const std::string& kept) {
    int fds[2];
    // Close-on-exec: no other child of the test may hold either end, or the
    // program's writes would not fail when head has gone.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    const int out = open(kept.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<std::string> args{"head", "-n", std::to_string(lines)};
    _pid = detail::spawn(args, fds[0], out, fds[1]);
    // With the test's copy closed, head is the pipe's only reader, and its end leaves the pipe
    // without one.
    close(fds[0]);
    if (out >= 0) {
        close(out);
    }
    _write_end = fds[1];
}

ClosingReader::~ClosingReader() {
    release();
    if (_pid > 0) {
        kill(_pid, SIGTERM);
        waitpid(_pid, nullptr, 0);
    }
}

// The child's own copy of the descriptor, which the fork gave it: it stays
// open there whenever the test releases its own.
std::string ClosingReader::path() const { return "/proc/self/fd/" + std::to_string(_write_end); }

void ClosingReader::release() {
    if (_write_end >= 0) {
        close(_write_end);
        _write_end = -1;
    }
}

bool ClosingReader::gone() {
    if (_pid <= 0) {
        return true;
    }
    if (waitpid(_pid, nullptr, WNOHANG) == _pid) {
        // The id is free once reaped, so the destructor must not signal it.
        _pid = -1;
        return true;
    }
    return false;
}

}  // namespace orvanta::test
