#include "georaster_cli.h"

#include "orvanta/file/file.h"

int main(int argc, char** argv) {
    // Before any file is opened: a cloud must never take the number of a
    // closed standard output or error, or log lines would be written into it.
    orvanta::filesystem::hold_standard_descriptors();
    // A stop (SIGINT, SIGTERM, SIGHUP) takes the run's temporary files with
    // it, the raster file and the cloud's, and still ends the program by the
    // signal.
    orvanta::filesystem::remove_temporaries_on_stop();
    // The one application object. It is made when main starts, not during
    // static initialisation: the option parser's own patterns are static
    // objects of other translation units and may not exist before main.
    static orvanta::GeorasterCliApplication georaster_cli;
    georaster_cli.start_with_args(argc, argv);
    return 0;
}
