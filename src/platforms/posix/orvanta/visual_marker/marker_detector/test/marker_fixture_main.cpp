// marker-fixture MARKER_DIR CALIBRATION_DIR: writes the test marker files and
// calibration, for demonstrations and the payload manager's tests.

#include <cstdio>
#include <exception>
#include <filesystem>

#include "marker_fixture.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: marker-fixture MARKER_DIR CALIBRATION_DIR\n");
        return 1;
    }
    try {
        std::filesystem::create_directories(argv[1]);
        std::filesystem::create_directories(argv[2]);
        marker_fixture::write_marker_files(argv[1]);
        marker_fixture::write_calibration(argv[2]);
    } catch (const std::exception& e) {
        fprintf(stderr, "marker-fixture: %s\n", e.what());
        return 1;
    }
    return 0;
}
