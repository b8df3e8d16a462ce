#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include "orvanta/console/fatal_signal.h"
#include "orvanta/file/file.h"
#include "sensorbay_app.h"

namespace {

// What the runtime does after main returns gets a bound of its own: long
// enough for a sanitizer build's leak check on a loaded machine, short
// enough that the stop's bound and this one together stay within the half
// minute a service manager gives a stop.
constexpr unsigned RUNTIME_EXIT_BOUND_S = 8;

volatile sig_atomic_t stop_status = 0;

// Everything the stop keeps was written before the bound was set: ending here
// leaves nothing behind, and the status is the stop's own.
void runtime_exit_bound_passed(int) { _exit(stop_status); }

}  // namespace

int main(int argc, char** argv) {
    // Before anything is opened: a device, socket or file must never take
    // the number of a closed standard output or error, or the printout
    // would go down the device's line or into the file.
    orvanta::filesystem::hold_standard_descriptors();
    // A fault that ends the program (GLib's when its own allocation fails
    // and its report of it recurses until the stack runs out) leaves a line.
    orvanta::say_fatal_signals("sensorbay");
    // Before any thread starts: libcurl's global set-up is not thread-safe.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int status = 0;
    try {
        orvanta::sensorbay_app::SensorbayApp app;
        app.start_with_args(argc, argv);
        status = app.exit_status();
    } catch (const std::exception& e) {
        spdlog::critical("Unexpected error: {}", e.what());
        status = 1;
    } catch (...) {
        spdlog::critical("Unexpected error");
        status = 1;
    }
    curl_global_cleanup();
    spdlog::default_logger_raw()->flush();
    std::fflush(nullptr);
    // The stop's bound (an alarm) covers the program's own stop and teardown,
    // all done here. What the runtime does after main (library finalisers, a
    // sanitizer build's leak check) is bounded on its own and keeps the
    // stop's status: a library finaliser that ran while a GStreamer thread
    // was still ending held a finished stop past 30 s on a loaded machine.
    stop_status = status;
    struct sigaction action {};
    action.sa_handler = runtime_exit_bound_passed;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    alarm(RUNTIME_EXIT_BOUND_S);
    return status;
}
