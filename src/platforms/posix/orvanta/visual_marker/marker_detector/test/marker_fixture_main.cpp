// marker-fixture MARKER_DIR CALIBRATION_DIR [SURFACE_PNG DISTANCE_M]: writes
// the test marker files and calibration and, when asked, the landing surface
// rendered facing the camera DISTANCE_M metres ahead into a 1920 x 1080 PNG,
// for demonstrations and the payload manager's tests. Prints the marker
// record's position that the rendering stands for.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "marker_fixture.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        fprintf(stderr, "usage: marker-fixture MARKER_DIR CALIBRATION_DIR [SURFACE_PNG DISTANCE_M]\n");
        return 1;
    }
    try {
        std::filesystem::create_directories(argv[1]);
        std::filesystem::create_directories(argv[2]);
        marker_fixture::write_marker_files(argv[1]);
        marker_fixture::write_calibration(argv[2]);
        if (argc == 5) {
            const double distance = std::stod(argv[4]);
            const auto rendering = marker_fixture::render_surface(marker_fixture::facing_camera(),
                                                                  cv::Vec3d(0, 0, distance));
            if (!cv::imwrite(argv[3], rendering.frame)) {
                fprintf(stderr, "marker-fixture: cannot write %s\n", argv[3]);
                return 1;
            }
            // The record's position is (-t1, t0, t2) of the surface's translation.
            printf("rendered surface: pos (0.000, 0.000, %.3f)\n", distance);
        }
    } catch (const std::exception& e) {
        fprintf(stderr, "marker-fixture: %s\n", e.what());
        return 1;
    }
    return 0;
}
