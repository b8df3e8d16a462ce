/*
 * Runs the docking-station simulator by handing its application object the command line.
 */
#include "nestbay_sim_app.h"

int main(int argc, char** argv) {
    orvanta::nestbay::NestbaySimApp app;
    app.start_with_args(argc, argv);
    return 0;
}
