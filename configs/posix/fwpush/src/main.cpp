#include <curl/curl.h>

#include <optional>

#include "fwpush_app.h"
#include "orvanta/file/file.h"

namespace {

// The one program object. It is made at the start of main rather than during
// static initialisation: its base registers command-line options, and the
// option library's patterns are statics of another translation unit that may
// not exist yet at that time.
std::optional<orvanta::FwPushApp> fwpush_app;

}  // namespace

int main(int argc, char** argv) {
    // Before anything is opened: a device, socket or file must never take
    // the number of a closed standard output or error, or the printout
    // would go down the device's line or into the file.
    orvanta::filesystem::hold_standard_descriptors();
    // A stop (SIGINT, SIGTERM, SIGHUP) takes the temporary of a file being
    // replaced (the APT sources list) with it, and still ends the service by
    // the signal.
    orvanta::filesystem::remove_temporaries_on_stop();
    // Once, before any request thread exists.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    fwpush_app.emplace();
    fwpush_app->start_with_args(argc, argv);
    return 0;
}
