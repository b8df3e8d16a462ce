// marker-fixture: the landing surface's files for demonstrations and the
// payload manager's tests; kUsage says what it writes.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "marker_fixture.h"

namespace {

// Goes to standard output when help is asked for and to standard error when the argument count is
// wrong.
constexpr const char* kUsage = "usage: marker-fixture MARKER_DIR CALIBRATION_DIR [SURFACE_PNG DISTANCE_M]\n";
// The raw string begins with a line break, which leaves a blank line after the usage line in the
// help text.
constexpr const char* kAbout = R"about(
Writes the test landing surface's description and reference pictures into
MARKER_DIR and a camera calibration (cam_matrix.ext, dist_coeffs.ext: 1920 x
1080 frames, focal length 1400 px) into CALIBRATION_DIR: sensorbay's
"marker-directory" and "marker-calibration-directory". With SURFACE_PNG it
also renders the surface facing the camera DISTANCE_M metres ahead into that
1920 x 1080 PNG and prints the marker record's position the rendering
stands for ("rendered surface: pos (0.000, 0.000, D)"). A landing camera
whose instance plays the PNG (filesrc ! pngdec ! imagefreeze) sees it.
)about";

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
        printf("%s%s", kUsage, kAbout);
        return 0;
    }
    // The picture and its distance come as a pair, so only two or four arguments are accepted.
    if (argc != 3 && argc != 5) {
        fprintf(stderr, "%s", kUsage);
        return 1;
    }
    try {
        // Must come before the writers, which do not create directories. Missing parents are made
        // too, and an existing directory is no error.
        std::filesystem::create_directories(argv[1]);
        std::filesystem::create_directories(argv[2]);
        marker_fixture::write_marker_files(argv[1]);
        marker_fixture::write_calibration(argv[2]);
        if (argc == 5) {
            // Text that is not a number makes stod throw, which ends in the handler below with
            // exit code 1; the marker and calibration files have been written by then.
            const double distance = std::stod(argv[4]);
            // The default camera matrix here equals the default that write_calibration stored, so
            // the picture fits the calibration files.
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
