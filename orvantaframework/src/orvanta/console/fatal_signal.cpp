#include "orvanta/console/fatal_signal.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>

#include "orvanta/console/console.h"

namespace orvanta {

namespace {

struct Fatal {
    int signal;
    const char* name;
};
constexpr Fatal kFatal[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGILL, "SIGILL"}, {SIGFPE, "SIGFPE"}, {SIGTRAP, "SIGTRAP"}};
constexpr size_t kCount = sizeof(kFatal) / sizeof(kFatal[0]);

// What each signal did before; the handler hands the signal on to it.
struct sigaction g_before[kCount];
std::atomic<const char*> g_program{nullptr};

// Enough for the line, with room to spare for what the kernel puts there.
constexpr size_t kStackSize = 64 * 1024;

// Appends without the C library: the handler may run while the faulting
// thread holds its locks (the heap's among them).
size_t append(char* out, size_t at, size_t capacity, const char* text) {
    while (*text != '\0' && at + 1 < capacity) {
        out[at++] = *text++;
    }
    return at;
}

void on_fatal(int signal, siginfo_t* info, void*) {
    const int saved_errno = errno;
    size_t which = 0;
    while (which + 1 < kCount && kFatal[which].signal != signal) {
        ++which;
    }
    char line[192];
    size_t n = 0;
    const char* program = g_program.load();
    // Room is left for the number (at most 10 digits) after the name.
    n = append(line, n, 100, program != nullptr ? program : "program");
    n = append(line, n, sizeof(line), ": CRITICAL: ended by signal ");
    n += format_unsigned(line + n, static_cast<unsigned>(signal));
    n = append(line, n, sizeof(line), " (");
    n = append(line, n, sizeof(line), kFatal[which].name);
    n = append(line, n, sizeof(line), ")");
    char thread[17] = {};
    if (prctl(PR_GET_NAME, thread) == 0 && thread[0] != '\0') {
        n = append(line, n, sizeof(line), " on thread ");
        n = append(line, n, sizeof(line), thread);
    }
    line[n++] = '\n';
    ssize_t ignored = write(console_fd(), line, n);
    (void)ignored;
    sigaction(signal, &g_before[which], nullptr);
    errno = saved_errno;
    // A fault comes again as its instruction runs again, to what was there
    // before; a trap would go on past its instruction, and a signal sent
    // (raise, kill) would be lost: both are sent again.
    if (signal == SIGTRAP || info == nullptr || info->si_code <= 0) {
        raise(signal);
    }
}

// The calling thread's signal stack, given back when the thread ends.
struct ThreadStack {
    void* base = nullptr;
    ~ThreadStack() {
        if (base == nullptr) {
            return;
        }
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(base, kStackSize);
    }
};
thread_local ThreadStack t_stack;

}  // namespace

void say_fatal_signals(const char* program) {
    static std::once_flag once;
    std::call_once(once, [program] {
        g_program.store(program);
        for (size_t i = 0; i < kCount; ++i) {
            struct sigaction action {};
            action.sa_sigaction = on_fatal;
            sigfillset(&action.sa_mask);
            action.sa_flags = SA_SIGINFO | SA_ONSTACK;
            sigaction(kFatal[i].signal, &action, &g_before[i]);
        }
    });
    guard_thread_stack();
}

void guard_thread_stack() {
    if (g_program.load() == nullptr || t_stack.base != nullptr) {
        return;
    }
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
        return;
    }
    void* base = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        return;
    }
    stack_t own{};
    own.ss_sp = base;
    own.ss_size = kStackSize;
    if (sigaltstack(&own, nullptr) != 0) {
        munmap(base, kStackSize);
        return;
    }
    t_stack.base = base;
}

}  // namespace orvanta
