#include "georaster_cli.h"

int main(int argc, char** argv) {
    // The one application object. It is made when main starts, not during
    // static initialisation: the option parser's own patterns are static
    // objects of other translation units and may not exist before main.
    static orvanta::GeorasterCliApplication georaster_cli;
    georaster_cli.start_with_args(argc, argv);
    return 0;
}
