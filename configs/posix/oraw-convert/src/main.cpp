#include "oraw_convert.h"

#include "orvanta/file/file.h"

int main(int argc, char** argv) {
    // Before any file is opened: a picture must never take the number of a
    // closed standard output or error, and a printout to a closed one fails.
    orvanta::filesystem::hold_standard_descriptors();
    // A stop (SIGINT, SIGTERM, SIGHUP) takes the picture's temporary with
    // it, and still ends the program by the signal.
    orvanta::filesystem::remove_temporaries_on_stop();
    orvanta::ORawConvert app;
    app.start_with_args(argc, argv);
    return app.exit_status();
}
