#pragma once

// What an independent reader (ffprobe) makes of a WebM recording, for the
// tests of the recording and of the programs that record.

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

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

// The presentation and decoding times of the video packets in file order, in
// seconds, as ffprobe reads them; empty when it cannot read the file.
struct PacketTimes {
    std::vector<double> pts;
    std::vector<double> dts;
};

inline PacketTimes packet_times(const std::string& path) {
    PacketTimes t;
    const auto probed = orvanta::test::run_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                    "packet=pts_time,dts_time", "-of", "csv=p=0", path});
    if (probed.status != 0) {
        return t;
    }
    std::istringstream lines(probed.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos) {
            continue;
        }
        t.pts.push_back(std::atof(line.c_str()));
        t.dts.push_back(std::atof(line.c_str() + comma + 1));
    }
    return t;
}

// Whether each time is later than the one before.
inline bool strictly_rising(const std::vector<double>& times) {
    for (size_t i = 1; i < times.size(); ++i) {
        if (!(times[i] > times[i - 1])) {
            return false;
        }
    }
    return true;
}

// What ffmpeg says when it copies the file's packets out as they are, in
// the file's own time base: its warnings and errors (time stamps that do
// not rise among them), empty for a clean file.
inline std::string remux_complaints(const std::string& path) {
    const auto copied = orvanta::test::run_capture(
        {"sh", "-c", "ffmpeg -nostdin -hide_banner -loglevel warning -i \"$0\" -c copy -f null - 2>&1", path});
    return copied.status == 0 ? copied.out : "exit status " + std::to_string(copied.status) + ": " + copied.out;
}

}  // namespace orvanta::camera_test
