#pragma once

// What an independent reader (ffprobe) makes of a WebM recording, for the
// tests of the recording and of the programs that record.

#include <cstdlib>
#include <string>

#include "support/child_process.h"

namespace orvanta::camera_test {

struct WebmReading {
    bool whole = false;    // read to its end without a complaint
    double duration = -1;  // seconds; -1 when the file gives none
    int frames = 0;        // the frames it decodes
    std::string said;      // everything it printed
};

inline WebmReading read_webm(const std::string& path) {
    WebmReading r;
    const auto probed =
        orvanta::test::run_capture({"sh", "-c",
                                    "ffprobe -v warning -count_frames -select_streams v:0 -show_entries "
                                    "format=duration:stream=nb_read_frames -of default=nw=1 \"$0\" 2>&1",
                                    path});
    r.said = probed.out;
    // Its complaints ("File ended prematurely") are lines of their own.
    r.whole = probed.status == 0 && probed.out.find('[') == std::string::npos;
    const size_t duration = probed.out.find("duration=");
    if (duration != std::string::npos && probed.out.compare(duration + 9, 3, "N/A") != 0) {
        r.duration = std::atof(probed.out.c_str() + duration + 9);
    }
    const size_t frames = probed.out.find("nb_read_frames=");
    if (frames != std::string::npos) {
        r.frames = std::atoi(probed.out.c_str() + frames + 15);
    }
    return r;
}

}  // namespace orvanta::camera_test
