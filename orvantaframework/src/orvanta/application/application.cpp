#include "orvanta/application/application.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include <unistd.h>

#include "orvanta/application/version.h"
#include "orvanta/console/console.h"

namespace orvanta {

namespace {

std::atomic<bool> running_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

// The signal that asked for an orderly stop; set by its handler, which does
// nothing else, and read by the program's main loop.
volatile sig_atomic_t stop_signal_number = 0;

void record_stop(int signal) { stop_signal_number = signal; }

void got_signal(int signal) {
    static const char prefix[] = "Application: Got signal ";
    char line[sizeof(prefix) + 16];
    memcpy(line, prefix, sizeof(prefix) - 1);
    size_t len = sizeof(prefix) - 1;
    len += format_unsigned(line + len, static_cast<unsigned>(signal));
    line[len++] = '\n';
    const int saved_errno = errno;
    ssize_t ignored = write(console_fd(), line, len);
    (void)ignored;
    errno = saved_errno;
    running_flag.store(false);
}

}  // namespace

Application::Application(const std::string& name, const std::string& description, bool keep_signals)
    : _options(name, description) {
    if (setvbuf(stdout, nullptr, _IOLBF, 0) != 0) {
        debug("Failed to enable line buffering on STDOUT");
    }
    _options.add_options()("h,help", "Print usage info")("version", "Print version");
    ignore_output_signals();
    if (!keep_signals) {
        stop_on_signal(SIGINT);
        stop_on_signal(SIGTERM);
        stop_on_signal(SIGABRT);
    }
    running_flag.store(true);
}

void Application::stop_on_signal(int signal) {
    struct sigaction action {};
    action.sa_handler = got_signal;
    sigfillset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(signal, &action, nullptr);
}

void Application::record_stop_signals() {
    struct sigaction action {};
    action.sa_handler = record_stop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
}

int Application::stop_signal() { return stop_signal_number; }

void Application::end_by_signal() {
    const int signal = stop_signal_number;
    fflush(stdout);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    // Not reached for the signals recorded; the status a shell would show.
    _exit(128 + signal);
}

void Application::ignore_output_signals() {
    // A reader that went away (a closed pipe) or a file-size limit would
    // otherwise end the program in the middle of its work; ignored, the write
    // fails with EPIPE or EFBIG and its caller handles it like any failed
    // write, so a recording or a flight log ends at its last whole record.
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGPIPE, SIGXFSZ}) {
        sigaction(signal, &action, nullptr);
    }
}

void Application::start_with_args(int argc, char** argv) {
    // The option library reports a rejected command line (and a value of the
    // wrong type read in `start`) by throwing; both end here with one line.
    try {
        const cxxopts::ParseResult result = _options.parse(argc, argv);
        if (result.count("help") != 0) {
            print_help();
            exit(0);
        }
        if (result.count("version") != 0) {
            print_version();
            exit(0);
        }
        start(result);
    } catch (const cxxopts::exceptions::exception& e) {
        fflush(stdout);
        debug("%s", option_error_line(_options.program(), e.what()).c_str());
        exit(1);
    }
}

void Application::print_help() const {
    std::vector<std::string> groups = _options.groups();
    const std::string text = _options.help(groups);
    debug("%s", text.c_str());
}

void Application::print_version() const { debug("%s", version::SOFTWARE); }

bool Application::running() { return running_flag.load(); }

}  // namespace orvanta
