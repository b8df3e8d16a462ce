/*
 * Hands the command line to one Flashtool; failures exit inside start.
 */
#include "flashtool.h"

int main(int argc, char** argv) {
    orvanta::Flashtool flashtool;
    flashtool.start_with_args(argc, argv);
    return 0;
}
