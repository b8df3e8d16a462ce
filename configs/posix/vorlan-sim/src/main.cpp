#include "vorlan_simulator.h"

#include "orvanta/tasks/tasks.h"

int main(int argc, char** argv) {
    orvanta::VorlanSimulator simulator("vorlan-sim");
    simulator.start_with_args(argc, argv);
    orvanta::wait_all_tasks();
    return 0;
}
