#pragma once

// What independent readers (ffprobe, ffmpeg) make of a WebM recording, for
// the tests of the recording and of the programs that record.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace orvanta::camera_test {

struct WebmReading {
    bool whole = false;  // read to its end and decoded without a complaint
    // ffmpeg, which times the decoded frames by the file's declared rate,
    // took each on a tick of its own: the frames came at that rate or
    // slower (see below).
    bool at_its_rate = false;
    double duration = -1;  // seconds; -1 when the file gives none
    int frames = 0;        // the frames it decodes
    std::string rate;      // the frame rate it takes from the file ("30/1"); empty when it gives none
    std::string said;      // everything the readers printed
};

// The shared check of every recording the camera tests make: ffprobe reads
// it to its end (every packet, each a frame of VP8) and ffmpeg decodes it,
// neither with a complaint (one child runs both: a fork of a sanitized test
// program is not cheap). ffmpeg times the decoded frames anew on the frame
// rate the file declares (the camera's), so a frame that falls on the tick of
// the one before is "non monotonically increasing dts" there even where the
// file's own times rise: that is at_its_rate, apart from whole, since only a
// source faster than its rate (a test that hands frames over as fast as it
// can) has such frames. A file read once is not read again while it stays as
// it was (a test's own reading and its fixture's at the end).
namespace detail {

// The readings of the files read so far, each with the file's size and time
// of writing then.
struct Readings {
    std::mutex mutex;
    std::map<std::string, std::pair<std::string, WebmReading>> by_path;
};

inline Readings& readings() {
    static Readings r;
    return r;
}

// The file's size and time of writing, empty when it cannot be looked at.
inline std::string file_state(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    const auto written = std::filesystem::last_write_time(path, ec);
    return ec ? "" : std::to_string(size) + "@" + std::to_string(written.time_since_epoch().count());
}

// The reading of the file as it stands, when it was read so.
inline std::optional<WebmReading> read_as_it_stands(const std::string& path) {
    const std::string state = file_state(path);
    std::lock_guard<std::mutex> lock(readings().mutex);
    const auto it = readings().by_path.find(path);
    if (state.empty() || it == readings().by_path.end() || it->second.first != state) {
        return std::nullopt;
    }
    return it->second.second;
}

}  // namespace detail

inline WebmReading read_webm(const std::string& path) {
    if (const std::optional<WebmReading> before = detail::read_as_it_stands(path)) {
        return *before;
    }
    const std::string state = detail::file_state(path);
    static const std::string kDecodeMark = "--- decoded\n";
    const auto read = orvanta::test::run_capture({"sh", "-c",
                                                  "ffprobe -v warning -count_packets -select_streams v:0 -show_entries "
                                                  "format=duration:stream=nb_read_packets,r_frame_rate,avg_frame_rate "
                                                  "-of default=nw=1 \"$0\" 2>&1 || echo \"ffprobe: exit status $?\"; "
                                                  "echo '" +
                                                      kDecodeMark.substr(0, kDecodeMark.size() - 1) +
                                                      "'; "
                                                      "ffmpeg -nostdin -hide_banner -loglevel warning -i \"$0\" -f "
                                                      "null - 2>&1 || echo \"ffmpeg: exit status $?\"",
                                                  path});
    WebmReading r;
    const size_t mark = read.out.find(kDecodeMark);
    const std::string probed = read.out.substr(0, mark);
    const std::string decoded = mark == std::string::npos ? read.out : read.out.substr(mark + kDecodeMark.size());
    r.said = read.out;
    // Their complaints ("File ended prematurely", "non monotonically
    // increasing dts") are lines of their own.
    std::string other_complaints;
    bool retimed_on_a_taken_tick = false;
    std::istringstream lines(decoded);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("non monotonically increasing dts") != std::string::npos) {
            retimed_on_a_taken_tick = true;
        } else if (line.find("Last message repeated") == std::string::npos) {
            other_complaints += line + "\n";
        }
    }
    r.whole = read.status == 0 && mark != std::string::npos && probed.find('[') == std::string::npos &&
              probed.find("exit status") == std::string::npos && other_complaints.empty();
    r.at_its_rate = r.whole && !retimed_on_a_taken_tick;
    const size_t duration = probed.find("duration=");
    if (duration != std::string::npos && probed.compare(duration + 9, 3, "N/A") != 0) {
        r.duration = std::atof(probed.c_str() + duration + 9);
    }
    const size_t frames = probed.find("nb_read_packets=");
    if (frames != std::string::npos) {
        r.frames = std::atoi(probed.c_str() + frames + 16);
    }
    // The rate a reader plays the frames at (r_frame_rate) and the one the
    // file declares (avg_frame_rate): one rate, or none.
    const auto value = [&](const std::string& key) {
        const size_t at = probed.find(key + "=");
        return at == std::string::npos
                   ? std::string()
                   : probed.substr(at + key.size() + 1, probed.find('\n', at) - at - key.size() - 1);
    };
    if (value("r_frame_rate") == value("avg_frame_rate") && value("avg_frame_rate") != "0/0") {
        r.rate = value("avg_frame_rate");
    }
    if (!state.empty()) {
        std::lock_guard<std::mutex> lock(detail::readings().mutex);
        detail::readings().by_path[path] = {state, r};
    }
    return r;
}

// What a conversion with ffmpeg's defaults makes of a recording, as a user
// converts one for another player (`ffmpeg -i rec.webm out.mp4`: H.264 at
// the constant rate the file declares, a frame for each tick): the frames in
// the converted file and what ffmpeg said (its warnings and errors), which
// for a recording on the ticks of its declared rate is nothing.
struct Conversion {
    int frames = -1;
    std::string said;
};

inline Conversion convert_with_defaults(const std::string& path) {
    const auto run = orvanta::test::run_capture(
        {"sh", "-c",
         "out=$(mktemp -d) || exit 1; "
         "ffmpeg -nostdin -hide_banner -loglevel warning -i \"$0\" \"$out/converted.mp4\" 2>&1; status=$?; "
         "if [ $status -eq 0 ]; then printf frames=; ffprobe -v error -count_packets -select_streams v:0 "
         "-show_entries stream=nb_read_packets -of default=nw=1:nk=1 \"$out/converted.mp4\"; fi; "
         "rm -rf \"$out\"; exit $status",
         path});
    Conversion c;
    const size_t at = run.out.find("frames=");
    c.said = run.out.substr(0, at);
    if (run.status == 0 && at != std::string::npos) {
        c.frames = std::atoi(run.out.c_str() + at + 7);
    } else {
        c.said += "exit status " + std::to_string(run.status);
    }
    return c;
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

// Every WebM recording under `dir`: the files that begin as one (a test's
// stand-ins under such a name are passed over), in name order.
inline std::vector<std::string> recordings_under(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->path().extension() != ".webm") {
            continue;
        }
        char magic[4] = {};
        std::ifstream(it->path(), std::ios::binary).read(magic, sizeof(magic));
        if (std::string(magic, sizeof(magic)) == "\x1A\x45\xDF\xA3") {
            out.push_back(it->path().string());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The shared check of the tests that record, once their recordings are
// finished: every recording under `dir` reads whole. Those the test read
// itself (read_webm) are not read again; the others are decoded by ffmpeg
// in one run, its demuxer reading each to its end as ffprobe's does (a run
// of it costs more to start than to read a test's recording), and on a
// complaint each is read alone to name it.
inline void expect_recordings_read_whole(const std::string& dir) {
    std::vector<std::string> unread;
    for (const std::string& file : recordings_under(dir)) {
        const std::optional<WebmReading> before = detail::read_as_it_stands(file);
        if (before) {
            EXPECT_TRUE(before->whole) << file << ":\n" << before->said;
        } else {
            unread.push_back(file);
        }
    }
    if (unread.empty()) {
        return;
    }
    std::string inputs;
    std::string outputs;
    for (size_t i = 0; i < unread.size(); ++i) {
        inputs += " -i \"$" + std::to_string(i + 1) + "\"";
        outputs += " -map " + std::to_string(i) + ":v -f null -";
    }
    std::vector<std::string> args{"sh", "-c",
                                  "ffmpeg -nostdin -hide_banner -loglevel warning" + inputs + outputs + " 2>&1", "sh"};
    args.insert(args.end(), unread.begin(), unread.end());
    const auto decoded = orvanta::test::run_capture(args);
    if (decoded.status == 0 && decoded.out.empty()) {
        return;
    }
    for (const std::string& file : unread) {
        const WebmReading read = read_webm(file);
        EXPECT_TRUE(read.whole) << file << ":\n" << read.said;
    }
}

}  // namespace orvanta::camera_test
