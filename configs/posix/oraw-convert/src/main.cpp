#include "oraw_convert.h"

int main(int argc, char** argv) {
    orvanta::ORawConvert app;
    app.start_with_args(argc, argv);
    return app.exit_status();
}
