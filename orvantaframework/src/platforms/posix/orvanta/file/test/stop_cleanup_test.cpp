// A stop's clean-up in processes forked to stand for a program that opted in:
// the test process itself keeps its signals as they are.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/file/file.h"
#include "orvanta/file/stop_cleanup.h"
#include "support/temp_dir.h"

namespace {

namespace filesystem = orvanta::filesystem;

// Two pipes between the test and a forked program: words one way, words the
// other.
class Talk {
public:
    Talk() { _ok = pipe2(_to_test, O_CLOEXEC) == 0 && pipe2(_to_program, O_CLOEXEC) == 0; }
    ~Talk() {
        for (int fd : {_to_test[0], _to_test[1], _to_program[0], _to_program[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    bool ok() const { return _ok; }

    // Each side closes the other's ends, so that a side that ends is heard
    // as the end of its pipe rather than waited for.
    void keep_test_side() { close_pair(_to_test[1], _to_program[0]); }
    void keep_program_side() { close_pair(_to_test[0], _to_program[1]); }

    // In the program.
    void tell_test(const std::string& word) const { send(_to_test[1], word); }
    std::string hear_test() const { return receive(_to_program[0]); }
    // In the test.
    void tell_program(const std::string& word) const { send(_to_program[1], word); }
    std::string hear_program() const { return receive(_to_test[0]); }

private:
    static void close_pair(int& a, int& b) {
        close(a);
        close(b);
        a = -1;
        b = -1;
    }
    static void send(int fd, const std::string& word) {
        const std::string line = word + "\n";
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            _exit(90);
        }
    }
    // A word, or "" at the end of the pipe (the other side ended).
    static std::string receive(int fd) {
        std::string word;
        char c = 0;
        while (::read(fd, &c, 1) == 1 && c != '\n') {
            word += c;
        }
        return word;
    }

    int _to_test[2] = {-1, -1};
    int _to_program[2] = {-1, -1};
    bool _ok = false;
};

using StopCleanupTest = orvanta::test::TempDir;

// The program: `body` runs in a forked process, which ends with status 0
// when it returns (a stop ends it before), and talks with the test through
// `talk`.
pid_t fork_program(Talk& talk, const std::function<void()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        talk.keep_program_side();
        body();
        _exit(0);
    }
    talk.keep_test_side();
    return pid;
}

// Makes `path` as a program's own scratch file under `held`.
bool make_own_file(filesystem::StopTemporary& held, const std::string& path) {
    return held.make([&]() -> const char* {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            return nullptr;
        }
        close(fd);
        return path.c_str();
    });
}

// SIGTERM, SIGHUP and SIGINT: the temporaries of replacements under way and
// a file the program holds go, the files already put in place and the
// earlier file stay, and the process ends by the signal. A child the program
// forked has the handler too, but the files are not its: its stop removes
// nothing.
TEST_F(StopCleanupTest, AStopRemovesTheTemporariesAndEndsByTheSignal) {
    for (int number : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(number));
        write("out.txt", "the earlier file");
        Talk talk;
        ASSERT_TRUE(talk.ok());
        const pid_t pid = fork_program(talk, [&] {
            filesystem::remove_temporaries_on_stop();
            filesystem::ReplacementFile done;
            if (!done.open(at("done.txt").c_str(), 0644) || done.write("put in place", 12) != 12 || !done.commit()) {
                _exit(91);
            }
            filesystem::ReplacementFile out;
            if (!out.open(at("out.txt").c_str(), 0644) || out.write("half", 4) != 4) {
                _exit(92);
            }
            filesystem::ReplacementFile second;
            if (!second.open(at("second.txt").c_str(), 0644)) {
                _exit(93);
            }
            filesystem::StopTemporary held;
            if (!make_own_file(held, at("scratch.bin"))) {
                _exit(94);
            }
            const pid_t child = fork();
            if (child == 0) {
                pause();
                _exit(0);
            }
            talk.tell_test(std::to_string(child));
            int wstatus = 0;
            waitpid(child, &wstatus, 0);
            talk.tell_test(WIFSIGNALED(wstatus) ? std::to_string(WTERMSIG(wstatus)) : "exit");
            talk.hear_test();
        });
        ASSERT_GT(pid, 0);
        const std::string child = talk.hear_program();
        ASSERT_FALSE(child.empty());
        const std::vector<std::string> during = names();
        EXPECT_EQ(during.size(), 5u) << "done.txt, out.txt, scratch.bin and two temporaries";
        kill(std::stoi(child), number);
        EXPECT_EQ(talk.hear_program(), std::to_string(number));
        EXPECT_EQ(names(), during) << "the child's stop removed nothing";

        kill(pid, number);
        int wstatus = 0;
        ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == number) << wstatus;
        EXPECT_EQ(names(), (std::vector<std::string>{"done.txt", "out.txt"}));
        EXPECT_EQ(read("out.txt"), "the earlier file");
        EXPECT_EQ(read("done.txt"), "put in place");
        std::remove(at("done.txt").c_str());
    }
}

// A stop that comes while a temporary is being made waits until it is made
// and held, then removes it: none is made unseen.
TEST_F(StopCleanupTest, AStopWhileAFileIsMadeRemovesItOnceMade) {
    Talk talk;
    ASSERT_TRUE(talk.ok());
    const std::string scratch = at("scratch.bin");
    const pid_t pid = fork_program(talk, [&] {
        filesystem::remove_temporaries_on_stop();
        filesystem::StopTemporary held;
        held.make([&]() -> const char* {
            talk.tell_test("making");
            talk.hear_test();  // the stop has been sent
            const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            close(fd);
            talk.tell_test(fd >= 0 ? "made" : "not made");
            return fd >= 0 ? scratch.c_str() : nullptr;
        });
        // Not reached: the stop ends the process as soon as the file is held.
        talk.tell_test("went on");
        talk.hear_test();
    });
    ASSERT_GT(pid, 0);
    ASSERT_EQ(talk.hear_program(), "making");
    kill(pid, SIGTERM);
    talk.tell_program("go");
    EXPECT_EQ(talk.hear_program(), "made");
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGTERM) << wstatus;
    EXPECT_EQ(names(), std::vector<std::string>{});
}

// A signal the program was started with ignored (nohup) stays ignored, and
// one the program handles itself keeps its handler: neither ends it nor
// removes anything. SIGTERM, still at its default, ends it with its clean-up.
TEST_F(StopCleanupTest, SignalsIgnoredOrHandledAreLeftAsTheyAre) {
    static volatile sig_atomic_t handled = 0;
    Talk talk;
    ASSERT_TRUE(talk.ok());
    const pid_t pid = fork_program(talk, [&] {
        signal(SIGHUP, SIG_IGN);
        signal(SIGINT, [](int) { handled = 1; });
        filesystem::remove_temporaries_on_stop();
        filesystem::ReplacementFile out;
        if (!out.open(at("out.txt").c_str(), 0644)) {
            _exit(91);
        }
        talk.tell_test("writing");
        talk.hear_test();
        talk.tell_test(handled != 0 ? "handled" : "not handled");
        talk.hear_test();
    });
    ASSERT_GT(pid, 0);
    ASSERT_EQ(talk.hear_program(), "writing");
    kill(pid, SIGHUP);
    kill(pid, SIGINT);
    // The signals come before the word is read: a fatal one would end the
    // program first.
    talk.tell_program("go on");
    EXPECT_EQ(talk.hear_program(), "handled");
    EXPECT_EQ(names().size(), 1u) << "the temporary is still there";

    kill(pid, SIGTERM);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGTERM) << wstatus;
    EXPECT_EQ(names(), std::vector<std::string>{});
}

// Without the call, nothing changes: a stop ends the process with the
// temporary left for the next run's stale clean-up, as a program with an
// orderly stop of its own would find it if it never took part.
TEST_F(StopCleanupTest, AProgramThatDidNotAskKeepsItsSignals) {
    Talk talk;
    ASSERT_TRUE(talk.ok());
    const pid_t pid = fork_program(talk, [&] {
        filesystem::ReplacementFile out;
        if (!out.open(at("out.txt").c_str(), 0644)) {
            _exit(91);
        }
        struct sigaction action {};
        sigaction(SIGTERM, nullptr, &action);
        talk.tell_test(action.sa_handler == SIG_DFL ? "default" : "handled");
        talk.hear_test();
    });
    ASSERT_GT(pid, 0);
    EXPECT_EQ(talk.hear_program(), "default");
    kill(pid, SIGTERM);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGTERM) << wstatus;
    EXPECT_EQ(names().size(), 1u);
}

}  // namespace
