#include "vorlan_simulator.h"

#include "orvanta/file/file.h"
#include "orvanta/tasks/tasks.h"

int main(int argc, char** argv) {
    // Before anything is opened: a device, socket or file must never take
    // the number of a closed standard output or error, or the printout
    // would go down the device's line or into the file.
    orvanta::filesystem::hold_standard_descriptors();
    orvanta::VorlanSimulator simulator("vorlan-sim");
    simulator.start_with_args(argc, argv);
    orvanta::wait_all_tasks();
    return 0;
}
