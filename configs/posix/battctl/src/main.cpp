#include "battctl.h"

int main(int argc, char** argv) {
    orvanta::Battctl battctl;
    battctl.start_with_args(argc, argv);
    return 0;
}
