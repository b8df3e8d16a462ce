#include <curl/curl.h>

#include "fwpush_app.h"

// The one program object, built before main as the service expects.
orvanta::FwPushApp fwpush_app;

int main(int argc, char** argv) {
    // Once, before any request thread exists.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    fwpush_app.start_with_args(argc, argv);
    return 0;
}
