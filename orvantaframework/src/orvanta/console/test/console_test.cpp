#include <cstdio>
#include <string>
#include <condition_variable>
#include <thread>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orvanta/console/console.h"
#include "orvanta/console/fatal_signal.h"
#include "support/capture_stdout.h"

namespace {

using orvanta::test::capture_stdout;

TEST(Console, NamedLineHasNameColonBlankAndText) {
    const std::string out = capture_stdout([] {
        orvanta::debug_named("Guarantor", "ERROR: peer %d lost", 5);
        orvanta::debug("plain %s", "text");
    });
    EXPECT_EQ(out, "Guarantor: ERROR: peer 5 lost\nplain text\n");
}

TEST(Console, TextWithoutArgumentsIsNotReadAsAFormat) {
    const std::string out = capture_stdout([] {
        orvanta::debug("100% %s %n");
        orvanta::debug_named("X", "%d%%");
    });
    EXPECT_EQ(out, "100% %s %n\nX: %d%%\n");
}

TEST(Console, PrintableTextEscapesEveryByteOutsidePrintableAscii) {
    struct Case {
        std::string text;
        bool keep_line_feeds;
        const char* want;
    };
    const Case cases[] = {
        {"move 1 2 # ok ~", false, "move 1 2 # ok ~"},
        {"a\x1b[2Jb", false, "a\\x1B[2Jb"},
        {"line\r", false, "line\\x0D"},
        {std::string("nul\0tab\tdel\x7f", 12), false, "nul\\x00tab\\x09del\\x7F"},
        {"caf\xc3\xa9", false, "caf\\xC3\\xA9"},
        {"one\ntwo", false, "one\\x0Atwo"},
        {"one\ntwo\r", true, "one\ntwo\\x0D"},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(orvanta::printable_text(c.text, c.keep_line_feeds), c.want);
    }
}

TEST(Console, LinesOfTwoThreadsNeverInterleave) {
    constexpr int kLines = 2000;
    const std::string out = capture_stdout([] {
        auto writer = [](const char* name, char fill) {
            const std::string body(200, fill);
            for (int i = 0; i < kLines; ++i) {
                orvanta::debug_named(name, "%s", body.c_str());
            }
        };
        std::thread a(writer, "alpha", 'a');
        std::thread b(writer, "beta", 'b');
        a.join();
        b.join();
    });
    const std::string line_a = "alpha: " + std::string(200, 'a');
    const std::string line_b = "beta: " + std::string(200, 'b');
    int count_a = 0;
    int count_b = 0;
    size_t start = 0;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = out.substr(start, end - start);
        if (line == line_a) {
            ++count_a;
        } else if (line == line_b) {
            ++count_b;
        } else {
            FAIL() << "mixed line: " << line.substr(0, 80);
        }
        start = end + 1;
    }
    EXPECT_EQ(count_a, kLines);
    EXPECT_EQ(count_b, kLines);
}

TEST(Console, MutexWorksWithConditionVariableAny) {
    orvanta::Mutex m;
    std::condition_variable_any cv;
    bool ready = false;
    std::thread t([&] {
        std::lock_guard<orvanta::Mutex> lock(m);
        ready = true;
        cv.notify_one();
    });
    {
        std::unique_lock<orvanta::Mutex> lock(m);
        cv.wait(lock, [&] { return ready; });
    }
    t.join();
    EXPECT_TRUE(ready);
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

// A flood of one kind: the first line at once, then one a second carrying the
// count of the lines held back since the last printed one.
TEST(LogLimiter, FirstLineThenOneAPeriodWithTheHeldBackCount) {
    struct Step { int64_t now_us; bool printed; uint64_t held_back; };
    const Step kSteps[] = {
        {5, true, 0},                   // the first line always goes through
        {6, false, 0},         {900'000, false, 0}, {1'000'004, false, 0},
        {1'000'005, true, 3},           // a period after the last printed one
        {1'000'006, false, 0},
        {9'000'000, true, 1},           // a quiet spell ends with the one held back
        {20'000'000, true, 0},          // nothing held back: no count
    };
    orvanta::LogLimiter limiter;
    for (const auto& step : kSteps) {
        SCOPED_TRACE(step.now_us);
        uint64_t held_back = 99;
        ASSERT_EQ(limiter.allow(step.now_us, held_back), step.printed);
        if (step.printed) {
            EXPECT_EQ(held_back, step.held_back);
        }
    }
}

TEST(LogLimiter, NamedLineCarriesTheCountOfLinesNotPrinted) {
    orvanta::LogLimiter limiter(1000);
    const std::string out = capture_stdout([&] {
        for (int64_t t = 0; t < 2500; t += 100) {
            orvanta::debug_named_limited(limiter, t, "ornet_bridge", "ERROR: bad packet %d", static_cast<int>(t));
        }
    });
    EXPECT_EQ(out,
              "ornet_bridge: ERROR: bad packet 0\n"
              "ornet_bridge: ERROR: bad packet 1000 (9 similar lines not printed)\n"
              "ornet_bridge: ERROR: bad packet 2000 (9 similar lines not printed)\n");
}

}  // namespace

namespace {

volatile bool g_deeper = true;

// Recurses until the thread's stack runs out, as GLib's report of a failed
// allocation does when it finds no memory to format itself.
int deeper(int n) {
    volatile char frame[512];
    frame[0] = static_cast<char>(n);
    return g_deeper ? deeper(n + 1) + frame[0] : 0;
}

struct Ended {
    std::string out;
    int status = 0;
};

// Runs `fault` in a child that says its fatal signals; what the child
// printed and how it ended.
template <typename F>
Ended in_child(F fault) {
    int out[2];
    if (pipe(out) != 0) {
        return {};
    }
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        orvanta::say_fatal_signals("probe");
        fault();
        _exit(0);
    }
    close(out[1]);
    Ended ended;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;) {
        ended.out.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    waitpid(pid, &ended.status, 0);
    return ended;
}

}  // namespace

// A fault says so in one line, with the thread it came on, and then ends the
// process as it would have (by the signal; a sanitizer's report, where one
// is built in): also a stack overflow on a thread, whose own stack has no
// room left for the line, and a trap, which would otherwise go on past its
// instruction.
TEST(FatalSignal, AFaultEndsTheProcessWithALine) {
    const Ended overflow = in_child([] {
        std::thread deep([] {
            orvanta::guard_thread_stack();
            prctl(PR_SET_NAME, "deep thread");
            (void)deeper(0);
        });
        deep.join();
    });
    EXPECT_NE(overflow.out.find("probe: CRITICAL: ended by signal 11 (SIGSEGV) on thread deep thread\n"),
              std::string::npos)
        << overflow.out;
    EXPECT_FALSE(WIFEXITED(overflow.status) && WEXITSTATUS(overflow.status) == 0);

    // A trap (GLib's when it ends the program on a failure of its own).
    const Ended trap = in_child([] {
        prctl(PR_SET_NAME, "main thread");
        raise(SIGTRAP);
    });
    EXPECT_EQ(trap.out, "probe: CRITICAL: ended by signal 5 (SIGTRAP) on thread main thread\n");
    ASSERT_TRUE(WIFSIGNALED(trap.status)) << trap.status;
    EXPECT_EQ(WTERMSIG(trap.status), SIGTRAP);
}

namespace {

struct Streams {
    std::string out;
    std::string err;
    int status = 0;
};

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// Runs `body` in a child whose standard output and error are two files; what
// each received and how the child ended.
template <typename F>
Streams streams_of_child(F body) {
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(out), STDOUT_FILENO);
        dup2(fileno(err), STDERR_FILENO);
        body();
        fflush(stdout);
        fflush(stderr);
        _exit(0);
    }
    Streams streams;
    waitpid(pid, &streams.status, 0);
    lseek(fileno(out), 0, SEEK_SET);
    lseek(fileno(err), 0, SEEK_SET);
    streams.out = read_all(fileno(out));
    streams.err = read_all(fileno(err));
    fclose(out);
    fclose(err);
    return streams;
}

}  // namespace

// A program whose product goes to standard output sends every console line
// to standard error from then on, in every form, a fatal signal's line too;
// lines printed before stay where they went, in their order.
TEST(Console, LinesGoToStandardErrorWhenTheProductHasStandardOutput) {
    const Streams streams = streams_of_child([] {
        orvanta::debug("before");
        orvanta::console_to_stderr();
        orvanta::debug("plain %d", 1);
        orvanta::debug_named("log_reader", "topic map %d", 0);
        orvanta::LogLimiter limiter;
        orvanta::debug_named_limited(limiter, 0, "reader", "damaged %s", "stretch");
        orvanta::debug_named_limited(limiter, 1, nullptr, "held back");
        orvanta::debug_named_limited(limiter, 2'000'000, nullptr, "again");
        fflush(stderr);
        orvanta::say_fatal_signals("probe");
        raise(SIGFPE);
    });
    EXPECT_EQ(streams.out, "before\n");
    EXPECT_EQ(streams.err.rfind("plain 1\nlog_reader: topic map 0\nreader: damaged stretch\n"
                                "again (1 similar lines not printed)\nprobe: CRITICAL: ended by signal 8 (SIGFPE)",
                                0),
              0u)
        << streams.err;
    // By the signal, or by a sanitizer's report where one is built in.
    EXPECT_FALSE(WIFEXITED(streams.status) && WEXITSTATUS(streams.status) == 0);
}
