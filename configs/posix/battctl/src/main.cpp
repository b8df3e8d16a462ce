#include "battctl.h"

#include "orvanta/file/file.h"

int main(int argc, char** argv) {
    // Before anything is opened: a device, socket or file must never take
    // the number of a closed standard output or error, or the printout
    // would go down the device's line or into the file.
    orvanta::filesystem::hold_standard_descriptors();
    orvanta::Battctl battctl;
    battctl.start_with_args(argc, argv);
    return 0;
}
