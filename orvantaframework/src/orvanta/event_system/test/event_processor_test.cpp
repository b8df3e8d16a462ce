/*
 * Checks the select-based event loop one pass at a time: how long it waits, which entries it
 * dispatches, and which deadline it serves. Test entries register their descriptors, then record
 * the flags and due times the loop hands them. Some tests run real pipes, sockets, eventfds and
 * signals through select. Others plug a fake clock and a fake select into the loop, so time moves
 * when a test moves it and the requested wait can be read back. The fakes and the shared log are
 * globals, which the fixture resets before each of its tests.
 */
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orvanta/event_system/event_processor.h"
#include "support/capture_stdout.h"

namespace {

using orvanta::event_system::add_fd_checked;
using orvanta::event_system::EventLoopEntry;
using orvanta::event_system::EventProcessor;
using orvanta::event_system::EventProcessorAlloc;
using orvanta::event_system::fd_is_set_checked;

using orvanta::test::capture_stdout;

// What the entries and the fake select saw, in order.
std::vector<std::string> g_log;

// An entry that waits to read on one descriptor and to write on another (the
// same one for sockets and eventfds); -1 leaves a direction out.
class FdEntry : public EventLoopEntry {
public:
    FdEntry(std::string entry_name, int read_fd_, int write_fd_)
        : name(std::move(entry_name)), read_fd(read_fd_), write_fd(write_fd_) {}

    // A direction left out passes -1 here and relies on the checked lookup answering false.
    // register_fd tests for it first, because add_fd_checked prints an error line for -1.
    bool is_fd_set(fd_set* set) override { return fd_is_set_checked(read_fd, set) || fd_is_set_checked(write_fd, set); }
    void register_fd(fd_set* read, fd_set* write, fd_set*) override {
        if (read_fd >= 0) {
            add_fd_checked(read_fd, read);
        }
        if (write_fd >= 0) {
            add_fd_checked(write_fd, write);
        }
    }
    // Flags are a bit mask: 2 for readable, 1 for writable, so an entry ready both ways gets a
    // single call with 3.
    void on_event(uint8_t flags) override {
        events.push_back(flags);
        g_log.push_back(name + " event " + std::to_string(flags));
        if (clear_deadline_on_event) {
            deadline = 0;
        }
    }
    // due is the deadline that fired, not the current time. Setting deadline to 0 means no
    // deadline; left in the past, it would fire again on the next pass.
    void on_timer(long due) override {
        timers.push_back(due);
        g_log.push_back(name + " timer " + std::to_string(due));
        deadline = 0;
    }

    std::string name;
    int read_fd;
    int write_fd;
    bool clear_deadline_on_event = false;
    std::vector<uint8_t> events;
    std::vector<long> timers;
};

// A descriptor pair closed at the end of the test.
struct Pair {
    int fds[2] = {-1, -1};
    // A slot still at -1 is skipped, so a Pair can also hold a single eventfd, or nothing when the
    // test stops before opening it.
    ~Pair() {
        for (int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
};

// Microseconds, the unit of the deadlines and of the limit given to process().
int64_t g_now = 0;
int64_t fake_clock() { return g_now; }

// The fake select records the wait it was given and returns g_select_result
// with g_select_errno, reporting no descriptor.
bool g_wait_given = false;
timeval g_wait{};
int g_select_result = 0;
int g_select_errno = 0;
int fake_select(int, fd_set* read, fd_set* write, fd_set*, timeval* wait) {
    // A null wait means select may block without limit. g_wait then keeps its former content, so
    // tests check g_wait_given before reading it.
    g_wait_given = wait != nullptr;
    if (wait != nullptr) {
        g_wait = *wait;
    }
    g_log.push_back("select");
    // The sets arrive holding the registered descriptors. Clearing them is what makes the fake
    // report nothing ready.
    if (read != nullptr) {
        FD_ZERO(read);
    }
    if (write != nullptr) {
        FD_ZERO(write);
    }
    // Set last, because the log's allocation above may itself change errno.
    errno = g_select_errno;
    return g_select_result;
}

class FakeLoop : public ::testing::Test {
protected:
    void SetUp() override {
        g_log.clear();
        // Well above zero, so a deadline slightly in the past, such as 997000, stays positive and
        // is not mistaken for 0, which means no deadline.
        g_now = 1000000;
        g_wait_given = false;
        // A value no test expects, so a wait that was not recorded cannot pass for a zero wait.
        g_wait = timeval{-1, -1};
        g_select_result = 0;
        g_select_errno = 0;
        loop.clock = &fake_clock;
        loop.select_fn = &fake_select;
    }
    EventProcessorAlloc<8> loop;
};

TEST(EventProcessor, AddEntryRefusedWhenFull) {
    EventProcessorAlloc<2> loop;
    FdEntry a("a", -1, -1);
    FdEntry b("b", -1, -1);
    FdEntry c("c", -1, -1);
    EXPECT_TRUE(loop.add_entry(&a));
    EXPECT_TRUE(loop.add_entry(&b));
    EXPECT_FALSE(loop.add_entry(&c));
    EXPECT_EQ(loop.count, 2u);
    EXPECT_EQ(loop.entries[1], &b);
}

TEST(EventProcessor, RemovedEntryLeavesItsPlaceToAnother) {
    EventProcessorAlloc<3> loop;
    FdEntry a("a", -1, -1);
    FdEntry b("b", -1, -1);
    FdEntry c("c", -1, -1);
    FdEntry d("d", -1, -1);
    for (auto* e : {&a, &b, &c}) {
        ASSERT_TRUE(loop.add_entry(e));
    }
    // Removing the middle entry must close the gap: a, b, c becomes a, c with count 2, and d then
    // lands at index 2.
    EXPECT_TRUE(loop.remove_entry(&b));
    EXPECT_FALSE(loop.remove_entry(&b)) << "not there any more";
    ASSERT_EQ(loop.count, 2u);
    EXPECT_EQ(loop.entries[0], &a);
    EXPECT_EQ(loop.entries[1], &c);
    EXPECT_TRUE(loop.add_entry(&d));
    EXPECT_EQ(loop.entries[2], &d);
    EXPECT_FALSE(loop.remove_entry(nullptr));
}

TEST(EventProcessor, ReadableAndWritableEntryGetsOneCombinedEvent) {
    Pair sp;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp.fds), 0);
    // The byte makes the other end readable, and its empty send buffer makes it writable too. The
    // eventfd below reaches the same state through its starting count of 1.
    ASSERT_EQ(write(sp.fds[1], "x", 1), 1);
    Pair efd;
    efd.fds[0] = eventfd(1, EFD_NONBLOCK);
    ASSERT_GE(efd.fds[0], 0);

    FdEntry sock("sock", sp.fds[0], sp.fds[0]);
    FdEntry event("eventfd", efd.fds[0], efd.fds[0]);
    EventProcessorAlloc<4> loop;
    ASSERT_TRUE(loop.add_entry(&sock));
    ASSERT_TRUE(loop.add_entry(&event));
    // The limit of one second is an upper bound; with descriptors ready, select returns at once.
    loop.process(1000000);
    EXPECT_EQ(sock.events, (std::vector<uint8_t>{3}));
    EXPECT_EQ(event.events, (std::vector<uint8_t>{3}));
}

TEST(EventProcessor, OnlyReadyEntriesAreDispatched) {
    Pair idle;
    Pair ready;
    ASSERT_EQ(pipe(idle.fds), 0);
    ASSERT_EQ(pipe(ready.fds), 0);
    ASSERT_EQ(write(ready.fds[1], "x", 1), 1);
    Pair efd;
    efd.fds[0] = eventfd(0, EFD_NONBLOCK);
    ASSERT_GE(efd.fds[0], 0);

    FdEntry idle_entry("idle", idle.fds[0], -1);
    FdEntry ready_entry("ready", ready.fds[0], -1);
    // Waits on the write end of the idle pipe. An empty pipe has room, so this entry is ready
    // while the reader of the same pipe is not.
    FdEntry writer_entry("writer", -1, idle.fds[1]);
    FdEntry event_entry("eventfd", efd.fds[0], -1);
    EventProcessorAlloc<4> loop;
    for (auto* e : {&idle_entry, &ready_entry, &writer_entry, &event_entry}) {
        ASSERT_TRUE(loop.add_entry(e));
    }
    loop.process(0);
    EXPECT_TRUE(idle_entry.events.empty());
    EXPECT_EQ(ready_entry.events, (std::vector<uint8_t>{2}));
    EXPECT_EQ(writer_entry.events, (std::vector<uint8_t>{1}));
    EXPECT_TRUE(event_entry.events.empty());

    const uint64_t one = 1;
    // An eventfd takes writes of eight bytes, which are added to its count; a count above zero
    // makes it readable. The byte in the ready pipe is still unread, so the second pass checks
    // event_entry alone.
    ASSERT_EQ(write(efd.fds[0], &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
    loop.process(0);
    EXPECT_EQ(event_entry.events, (std::vector<uint8_t>{2}));
}

TEST(EventProcessor, EmptyLoopWithLimitZeroReturnsAtOnce) {
    EventProcessorAlloc<1> loop;
    loop.process(0);  // would hang here if the limit were lost
    SUCCEED();
}

TEST_F(FakeLoop, LimitZeroPollsWithAZeroWait) {
    loop.process(0);
    ASSERT_TRUE(g_wait_given);
    EXPECT_EQ(g_wait.tv_sec, 0);
    EXPECT_EQ(g_wait.tv_usec, 0);
}

struct WaitCase {
    // -1 means no limit. Another negative value, such as -7, gives a zero wait instead of an
    // endless one.
    long limit;
    int64_t deadline_offset;  // from now; no deadline when has_deadline is false
    bool has_deadline;
    // False when select must get a null timeval, that is, with neither a limit nor a deadline.
    bool want_wait;
    long want_sec;
    long want_usec;
};
// The shorter of limit and remaining time wins: limit 5000 with a deadline 1000 ahead waits 1000.
// A deadline 3000 in the past gives 0, not a negative wait. 1500000 splits into 1 second and
// 500000 microseconds.
const WaitCase kWaitCases[] = {
    {1500000, 0, false, true, 1, 500000},
    {-1, 0, false, false, 0, 0},
    {50000, 0, false, true, 0, 50000},
    {-1, 2500000, true, true, 2, 500000},
    {1000, 5000, true, true, 0, 1000},
    {5000, 1000, true, true, 0, 1000},
    {5000, -3000, true, true, 0, 0},
    {-1, -3000, true, true, 0, 0},
    {-7, 0, false, true, 0, 0},
};

TEST_F(FakeLoop, WaitIsLimitOrRemainingTimeSplitIntoSecondsAndMicroseconds) {
    for (const auto& c : kWaitCases) {
        SCOPED_TRACE(std::to_string(c.limit) + " / " + std::to_string(c.deadline_offset));
        // A new loop per case, since the loop keeps a pointer to an entry that ends with the
        // iteration, and its one place would already be taken.
        EventProcessorAlloc<1> one;
        one.clock = &fake_clock;
        one.select_fn = &fake_select;
        FdEntry e("e", -1, -1);
        e.deadline = c.has_deadline ? g_now + c.deadline_offset : 0;
        ASSERT_TRUE(one.add_entry(&e));
        one.process(c.limit);
        ASSERT_EQ(g_wait_given, c.want_wait);
        if (c.want_wait) {
            EXPECT_EQ(g_wait.tv_sec, c.want_sec);
            EXPECT_EQ(g_wait.tv_usec, c.want_usec);
        }
    }
}

TEST_F(FakeLoop, PassedDeadlinesFireAfterSelectEarliestFirstOnePerPass) {
    FdEntry late("late", -1, -1);
    FdEntry none("none", -1, -1);
    FdEntry early("early", -1, -1);
    FdEntry future("future", -1, -1);
    late.deadline = g_now - 100;
    early.deadline = g_now - 500;
    future.deadline = g_now + 1000;
    // Added in an order that differs from the deadlines, so serving by place in the list would
    // fail the test.
    for (auto* e : {&late, &none, &early, &future}) {
        ASSERT_TRUE(loop.add_entry(e));
    }
    // The clock stands still over the three passes. The first serves early and the second late.
    // The third finds just future, 1000 microseconds ahead, and waits that long without firing it.
    loop.process(-1);
    loop.process(-1);
    loop.process(-1);
    const std::vector<std::string> want = {
        "select", "early timer " + std::to_string(g_now - 500),
        "select", "late timer " + std::to_string(g_now - 100),
        "select",
    };
    EXPECT_EQ(g_log, want);
    EXPECT_EQ(g_wait.tv_usec, 1000) << "the future deadline bounds the third wait";
    EXPECT_TRUE(none.timers.empty());
    EXPECT_TRUE(future.timers.empty());
}

TEST_F(FakeLoop, DeadlineFallingDueDuringTheWaitFires) {
    FdEntry e("e", -1, -1);
    e.deadline = g_now + 200;
    ASSERT_TRUE(loop.add_entry(&e));
    // The wait itself uses up the 200 microseconds. A loop that compared deadlines with the time
    // read before select would miss this one.
    loop.select_fn = [](int n, fd_set* r, fd_set* w, fd_set* x, timeval* t) {
        g_now += 200;
        return fake_select(n, r, w, x, t);
    };
    loop.process(-1);
    EXPECT_EQ(e.timers.size(), 1u);
}

TEST_F(FakeLoop, EqualDeadlinesGoToTheEarlierEntry) {
    FdEntry first("first", -1, -1);
    FdEntry second("second", -1, -1);
    // A deadline equal to the current time is already due. As one timer runs per pass, second is
    // left for a later pass.
    first.deadline = second.deadline = g_now;
    ASSERT_TRUE(loop.add_entry(&first));
    ASSERT_TRUE(loop.add_entry(&second));
    loop.process(0);
    EXPECT_EQ(first.timers.size(), 1u);
    EXPECT_TRUE(second.timers.empty());
}

TEST(EventProcessor, DeadlineClearedByOnEventDoesNotFire) {
    Pair p;
    ASSERT_EQ(pipe(p.fds), 0);
    ASSERT_EQ(write(p.fds[1], "x", 1), 1);
    FdEntry e("e", p.fds[0], -1);
    e.deadline = 1;  // long past
    // Events are dispatched before timers, and the deadline must be read after on_event has run; a
    // due entry picked earlier would still fire here.
    e.clear_deadline_on_event = true;
    EventProcessorAlloc<1> loop;
    ASSERT_TRUE(loop.add_entry(&e));
    loop.process(0);
    EXPECT_EQ(e.events.size(), 1u);
    EXPECT_TRUE(e.timers.empty());
}

struct ErrorCase {
    int err;
    // The exact output expected, line feed included; empty when the pass must print nothing.
    const char* line;
};
// A signal that cuts the wait short is no error: it is how a program is
// asked to stop, and the pass ends quietly.
const ErrorCase kErrorCases[] = {
    {EBADF, "EventProcessor: ERROR: bad file descriptor!\n"},
    {EINTR, ""},
    {EINVAL, "EventProcessor: ERROR: wrong argument!\n"},
    {ENOMEM, "EventProcessor: ERROR: no memory!\n"},
    {EAGAIN, "EventProcessor: ERROR: unexpected select error 11\n"},
};

TEST_F(FakeLoop, SelectErrorPrintsItsLineDispatchesNothingAndStillServesTheDeadline) {
    for (const auto& c : kErrorCases) {
        SCOPED_TRACE(c.line);
        g_select_result = -1;
        g_select_errno = c.err;
        EventProcessorAlloc<1> one;
        one.clock = &fake_clock;
        one.select_fn = [](int, fd_set* r, fd_set* w, fd_set*, timeval*) {
            errno = g_select_errno;
            (void)r;
            (void)w;  // sets left as registered: a failed select must not dispatch them
            return -1;
        };
        Pair p;
        ASSERT_EQ(pipe(p.fds), 0);
        // Both ends are registered, so both bits are still set after the failed select. A loop
        // that ignored the result would dispatch this entry.
        FdEntry e("e", p.fds[0], p.fds[1]);
        // Due at once, which shows that a failing select does not hold back timers.
        e.deadline = g_now;
        ASSERT_TRUE(one.add_entry(&e));
        const std::string out = capture_stdout([&] { one.process(0); });
        EXPECT_EQ(out, c.line);
        EXPECT_TRUE(e.events.empty());
        EXPECT_EQ(e.timers.size(), 1u);
    }
}

TEST(EventProcessor, ClosedDescriptorGivesTheRealBadDescriptorLine) {
    // A high number, closed again at once: the capture below opens a pipe of
    // its own, which would take over a low closed number and make it valid.
    const int closed = 1000;
    // dup2 first makes sure the number can be opened, which needs a process limit on open files
    // above 1000. The number is also below FD_SETSIZE, so it enters the set and select itself
    // reports it.
    ASSERT_EQ(dup2(STDERR_FILENO, closed), closed);
    close(closed);
    FdEntry e("e", closed, -1);
    EventProcessorAlloc<1> loop;
    ASSERT_TRUE(loop.add_entry(&e));
    const std::string out = capture_stdout([&] { loop.process(0); });
    EXPECT_EQ(out, "EventProcessor: ERROR: bad file descriptor!\n");
    EXPECT_TRUE(e.events.empty());
}

// Must exist although it does nothing: the default action of SIGUSR1 ends the process, and an
// ignored signal would not interrupt select.
void on_usr1(int) {}

TEST(EventProcessor, SignalDuringUnlimitedWaitEndsThePassQuietly) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = on_usr1;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    // Taken outside the lambda, where pthread_self would name the sender instead of the thread
    // blocked in select.
    const pthread_t waiter = pthread_self();
    std::atomic<bool> done{false};
    // Keeps signalling until the pass returns, so a signal that lands just
    // before select starts does not leave the test blocked.
    std::thread sender([&] {
        while (!done.load()) {
            pthread_kill(waiter, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // pacing: a signal every 5 ms
        }
    });
    EventProcessorAlloc<1> loop;
    // No entries, no deadline and no limit, so a signal is what ends this wait.
    const std::string out = capture_stdout([&] { loop.process(-1); });
    // The order matters: the sender loops until done is set, so join would hang before it. The old
    // handler comes back after the join, as a later signal could otherwise meet the default
    // action.
    done = true;
    sender.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(out, "");
}

TEST(AddFdChecked, RefusesDescriptorsNoSetCanHold) {
    fd_set set;
    FD_ZERO(&set);
    fd_set empty;
    FD_ZERO(&empty);
    std::string out = capture_stdout([&] {
        // FD_SETSIZE is one past the highest number a set holds; setting its bit would write
        // outside the set.
        EXPECT_FALSE(add_fd_checked(FD_SETSIZE, &set));
        EXPECT_FALSE(add_fd_checked(FD_SETSIZE, &set));  // same descriptor: no second line
        EXPECT_FALSE(add_fd_checked(-1, &set));
    });
    EXPECT_EQ(out,
              "EventProcessor: ERROR: descriptor 1024 can not be waited on (limit 1024)\n"
              "EventProcessor: ERROR: descriptor -1 can not be waited on (limit 1024)\n");
    // Compares whole sets, so a stray bit left by a refused call shows up wherever it landed.
    EXPECT_EQ(memcmp(&set, &empty, sizeof(set)), 0);
    // The highest number accepted, 1023 where the limit is 1024.
    EXPECT_TRUE(add_fd_checked(FD_SETSIZE - 1, &set));
    EXPECT_TRUE(fd_is_set_checked(FD_SETSIZE - 1, &set));
    EXPECT_FALSE(fd_is_set_checked(FD_SETSIZE, &set));
    EXPECT_FALSE(fd_is_set_checked(5, &set));
}

}  // namespace
