#include <unistd.h>

#include <cstdlib>
#include <exception>

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include "orvanta/console/fatal_signal.h"
#include "orvanta/file/file.h"
#include "sensorbay_app.h"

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
    // A stop's bound (an alarm) covers the program's own stop and teardown,
    // all done here: what the runtime does after main is not part of it. A
    // sanitizer build's leak check there took several seconds on a loaded
    // machine, and the alarm then ended a finished stop with status 1.
    alarm(0);
    return status;
}
