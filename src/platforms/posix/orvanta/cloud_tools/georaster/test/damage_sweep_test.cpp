// Damage to a recording costs only what it touched. A manoeuvring flight
// (make_flight.py) is referenced whole once; then its point file or its
// flight log is damaged at random (bursts of 1-4096 bytes, single bits, cuts,
// blocks written twice, records written twice, chunks swapped, packets
// arriving late, runs of zeroed or shifted samples, the recording appended to
// itself; and, one case in four, whole point records swapped or read seconds
// late, a block written twice at an offset that is no item's, a bit anywhere
// in the record that aligns a lidar log's clock with the points', a lidar log
// appended to itself, or a bit of the point file's header or metadata) and
// referenced again in-process, beside a second, healthy flight.
// Every point is named by its time and the identity bits make_flight.py
// writes into it, and the flight's layout says which points and samples each
// damage touched, so the two runs are compared point by point:
// - a point the damage did not touch, and that no touched sample brackets, is
//   placed where the undamaged run places it (within 1 mm), as often as the
//   damaged file holds it, and is left out only where that run leaves it out,
//   for the same reason;
// - a point that touched samples bracket is left out, or placed near its
//   place (within 10 m): never where a zeroed or shifted sample would put it;
// - a point the damage moved further than the order window less a second
//   from the points of its time may be left out, as out of order; moved
//   less, it is placed as in the undamaged run;
// - an input none of whose points reaches the cloud ends the run with the
//   input named;
// - no point is made up: every point placed is one the recording held.
// It prints what the damage cost in all: the cases that lost untouched
// points, the untouched points lost and moved, and the points made up.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvanta/cloud_tools/georaster/cloud_referencing.h"
#include "orvanta/json/json.h"
#include "support/capture_stdout.h"
#include "support/log_capture.h"
#include "support/sweep.h"
#include "support/temp_dir.h"

namespace orvanta::cloud_tools {
namespace {

using Json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

constexpr size_t kPointSize = 24;
constexpr size_t kSampleSize = 88;
constexpr uint64_t kNone = ~uint64_t{0};
constexpr double kEarthRadius = 6371000.0;

// The flight of the sweep: 17 s, samples every millisecond (more than the
// point file reader reads in one go), a point every 400 us (five batches of
// the referencing, records of 2000 points), a log interleaved with another
// topic (hundreds of its reader's buffers), a gap of 100 ms in the samples,
// points without a return and points beyond "max-dist", so that every reason
// to leave a point out occurs undamaged too.
constexpr const char* kFlight =
    "--moving --speed 8 --seconds 17 --sample-us 1000 --point-us 400 --identity --other-topic --gap 7,7.1 "
    "--invalid-every 499 --max-dist 33";

struct Record {
    uint64_t offset;
    int type;
    int64_t first;
    int64_t count;
};

struct Layout {
    int64_t start_us = 0;
    int64_t point_us = 0;
    int64_t points = 0;
    std::vector<int64_t> sample_times;
    std::vector<Record> olidar;
    std::vector<std::pair<uint64_t, uint64_t>> log_samples;  // offset, length

    // Where the records start, after the file's own header.
    uint64_t olidar_body() const { return olidar.front().offset; }
    uint64_t log_body() const { return log_samples.front().first; }
    std::vector<uint64_t> point_offsets;
    std::vector<uint64_t> olidar_sample_offsets;
    uint64_t point_offset(int64_t k) const { return point_offsets[static_cast<size_t>(k)]; }
    uint64_t olidar_sample_offset(int64_t s) const { return olidar_sample_offsets[static_cast<size_t>(s)]; }
};

Layout read_layout(const std::string& path) {
    std::ifstream in(path);
    const Json j = Json::parse(in);
    Layout l;
    l.start_us = j["start_us"];
    l.point_us = j["point_us"];
    l.points = j["points"];
    l.sample_times = j["sample_times"].get<std::vector<int64_t>>();
    for (const Json& r : j["olidar"]["records"]) {
        l.olidar.push_back({r["offset"], r["type"], r["first"], r["count"]});
    }
    for (const Json& s : j["log"]["samples"]) {
        l.log_samples.emplace_back(s["offset"], s["length"]);
    }
    l.point_offsets.assign(static_cast<size_t>(l.points), kNone);
    l.olidar_sample_offsets.assign(l.sample_times.size(), kNone);
    for (const Record& r : l.olidar) {
        for (int64_t i = 0; i < r.count; ++i) {
            const size_t at = static_cast<size_t>(r.first + i);
            if (r.type == 0) {
                l.point_offsets[at] = r.offset + 8 + static_cast<uint64_t>(i) * kPointSize;
            } else {
                l.olidar_sample_offsets[at] = r.offset + 8 + static_cast<uint64_t>(i) * kSampleSize;
            }
        }
    }
    return l;
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    Bytes bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Which file the damage is in, and where the samples come from: the point
// file's own records, the autopilot's log, or the lidar unit's log.
enum class Source { OWN, LOG, LIDAR_LOG };
enum class Target { POINTS, LOG };

// A stretch of the original file and where it now lies in the damaged one.
struct Segment {
    uint64_t begin, end, to;
};

struct Damage {
    std::string what;
    Target target = Target::POINTS;
    Bytes bytes;
    std::vector<Segment> segments;
    std::vector<std::pair<uint64_t, uint64_t>> touched;  // original bytes overwritten
    bool expect_empty = false;                           // no point of the input can be referenced

    // How many whole copies of the original bytes [b, e) the damaged file
    // holds.
    int copies(uint64_t b, uint64_t e) const {
        int n = 0;
        for (const Segment& s : segments) {
            n += s.begin <= b && e <= s.end ? 1 : 0;
        }
        return n;
    }
    // Sorts and merges `touched`, for overwritten().
    void settle() {
        std::sort(touched.begin(), touched.end());
        std::vector<std::pair<uint64_t, uint64_t>> merged;
        for (const auto& r : touched) {
            if (!merged.empty() && r.first <= merged.back().second) {
                merged.back().second = std::max(merged.back().second, r.second);
            } else {
                merged.push_back(r);
            }
        }
        touched = std::move(merged);
    }
    bool overwritten(uint64_t b, uint64_t e) const {
        // The last stretch that starts before e.
        const auto it = std::lower_bound(touched.begin(), touched.end(), std::make_pair(e, uint64_t{0}));
        return it != touched.begin() && (it - 1)->second > b;
    }
    // Where the damaged file leaves the items' alignment: the end of the
    // first copy of a block written twice whose length is no whole number
    // of items (the second copy and what follows it share an alignment).
    std::vector<uint64_t> seams;
    // How many copies of the original bytes [b, e) lie within three items
    // of such a seam: a reader cannot tell an item there whole from the one
    // the seam mixes of two, and may leave it out with its neighbour.
    int copies_beside_seam(uint64_t b, uint64_t e) const {
        constexpr uint64_t kBeside = 3 * kPointSize;
        int n = 0;
        for (const Segment& s : segments) {
            if (s.begin <= b && e <= s.end) {
                const uint64_t c = s.to + (b - s.begin);
                for (const uint64_t seam : seams) {
                    n += c < seam + kBeside && c + (e - b) + kBeside > seam ? 1 : 0;
                }
            }
        }
        return n;
    }
    bool item_touched(uint64_t b, uint64_t e) const { return b == kNone || overwritten(b, e) || copies(b, e) == 0; }
    // Where the original bytes [b, b + 8) are read in the damaged file.
    uint64_t moved(uint64_t b) const {
        for (const Segment& s : segments) {
            if (s.begin <= b && b + 8 <= s.end) {
                return s.to + (b - s.begin);
            }
        }
        return kNone;
    }
};

// The cloud of one input: every placed point by its number (in ECEF), and
// the points that could not be named.
struct Cloud {
    // Sorted by number.
    std::vector<std::pair<int64_t, Eigen::Vector3d>> placed;
    std::vector<std::pair<int64_t, LeftOut>> left_out;
    size_t unnamed = 0;
    // Those points, as placed (in ECEF).
    std::vector<std::pair<lidar::LidarPointCov, Eigen::Vector3d>> unnamed_points;
    ReferencingResult result;
    uint64_t first_file_referenced = 0;
    // Of both files: the points left out by reason, as the reader told them
    // one by one.
    std::array<uint64_t, 9> told{};
};

class DamageSweep : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        _dir = new orvanta::test::ScratchDir("damage_sweep_");
        const std::string make = std::string(ORVANTA_PYTHON3) + " " + MAKE_FLIGHT + " " + _dir->path();
        // The same flight with a log of the lidar unit, whose clock runs
        // 2 ms ahead of the points'.
        const std::string command = make + " " + kFlight + " --layout " + _dir->path("layout.json") +
                                    " --lidar-log-as flight_lidar --ap-offset 2000 && " + make +
                                    " --name other --seconds 1 --speed 3 --lat 55.7501";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        _layout = new Layout(read_layout(_dir->path("layout.json")));
        _olidar = new Bytes(read_file(_dir->path("flight.olidar")));
        _log = new Bytes(read_file(_dir->path("flight.ulg")));
        _lidar_log = new Bytes(read_file(_dir->path("flight_lidar.ulg")));
    }
    static void TearDownTestSuite() {
        delete _olidar;
        delete _log;
        delete _lidar_log;
        delete _layout;
        delete _dir;
    }

    static orvanta::test::ScratchDir* _dir;
    static Layout* _layout;
    static Bytes* _olidar;
    static Bytes* _log;
    static Bytes* _lidar_log;
};
orvanta::test::ScratchDir* DamageSweep::_dir = nullptr;
Layout* DamageSweep::_layout = nullptr;
Bytes* DamageSweep::_olidar = nullptr;
Bytes* DamageSweep::_log = nullptr;
Bytes* DamageSweep::_lidar_log = nullptr;

// Where the ap_time_offset of a lidar log's AP_SYNC_STATUS record lies: the
// data record of topic 1, 9 bytes of message behind its 15-byte head.
uint64_t sync_offset_at(const Bytes& log) {
    for (uint64_t o = 4; o + 24 <= log.size(); ++o) {
        const uint8_t* r = log.data() + o;
        if (r[0] == 0x3E && r[1] == 'D' && r[2] == 20 && r[3] == 0 && r[4] == 1 && r[5] == 0) {
            return o + 15;
        }
    }
    return kNone;
}

// The point's number from its time and identity bits; -1 when they disagree
// (a point the damage made up).
template <typename Point>
int64_t point_number(const Layout& l, const Point& p) {
    const int64_t since = p.timestamp - l.start_us;
    if (since < 0 || since % l.point_us != 0) {
        return -1;
    }
    const int64_t k = since / l.point_us;
    if (k >= l.points || p.reflectivity != k % 256 || (p.return_number >> 3) != k / 256 % 32) {
        return -1;
    }
    return k;
}

// References `lidar` (its samples from `log` when given, a lidar unit's log
// with `lidar_log`) and then the healthy second flight, as georaster-cli
// does.
Cloud reference(const std::string& dir, const Layout& layout, const std::string& lidar, const std::string& log,
                bool lidar_log = false) {
    Cloud cloud;
    orvanta::test::LogCapture quiet;
    GeorefReader reader;
    const ReferencingConfig config = load_referencing_config(json::load_json(dir + "/georaster-cli-config.json"));
    apply_referencing_config(config, reader);
    std::vector<std::pair<int64_t, lidar::LidarPointCov>> first;
    int file = 0;
    const auto sink = [&](ConstSlice<lidar::LidarPointCov> batch) {
        if (file == 0) {
            for (const lidar::LidarPointCov& p : batch) {
                first.emplace_back(point_number(layout, p), p);
            }
        }
        return true;
    };
    const auto done = [&](const std::string&, uint64_t referenced) {
        if (file++ == 0) {
            cloud.first_file_referenced = referenced;
        }
        return true;
    };
    reader.set_left_out_observer([&](const lidar::LidarPoint& p, LeftOut why) {
        cloud.told[static_cast<size_t>(why)]++;
        if (file == 0) {
            cloud.left_out.emplace_back(point_number(layout, p), why);
        }
    });
    const std::vector<std::string> logs = log.empty() ? std::vector<std::string>{} : std::vector<std::string>{log};
    orvanta::test::capture_stdout([&] {
        cloud.result = reference_clouds(reader, {lidar, dir + "/other.olidar"}, logs, lidar_log, sink, done);
    });
    const CRS& crs = reader.get_crs();
    for (const auto& [k, p] : first) {
        const Eigen::Vector3d local(p.x, p.y, p.z);
        if (k < 0) {
            cloud.unnamed++;
            cloud.unnamed_points.emplace_back(p, crs.origin + crs.rotation * local);
            continue;
        }
        cloud.placed.emplace_back(k, crs.origin + crs.rotation * local);
    }
    std::stable_sort(cloud.placed.begin(), cloud.placed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::stable_sort(cloud.left_out.begin(), cloud.left_out.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return cloud;
}

// The damages, drawn.
class Damager {
public:
    Damager(std::mt19937_64& rng, const Layout& layout, const Bytes& olidar, const Bytes& log,
            const Bytes& lidar_log = {})
        : _rng(rng), _l(layout), _olidar(olidar), _log(log), _lidar_log(lidar_log) {}

    // Whole point records out of their place, or a block written twice where
    // no item starts (kinds 0 to 2), in the point file.
    Damage draw_moved(int kind) {
        Damage d;
        d.target = Target::POINTS;
        d.bytes = _olidar;
        const uint64_t size = _olidar.size();
        d.segments = {{0, size, 0}};
        if (kind == 2) {
            // Written twice: the block again right after itself, anywhere.
            const uint64_t n = orvanta::test::draw_chance(_rng, 0.5)
                                   ? 4096
                                   : static_cast<uint64_t>(orvanta::test::draw(_rng, 1, 8192));
            const uint64_t at = offset(_l.olidar_body() + n, size);
            d.bytes.insert(d.bytes.begin() + static_cast<ptrdiff_t>(at),
                           _olidar.begin() + static_cast<ptrdiff_t>(at - n), _olidar.begin() + static_cast<ptrdiff_t>(at));
            d.segments = {{0, at, 0}, {at - n, at, at}, {at, size, at + n}};
            if (n % kPointSize != 0) {
                d.seams = {at};
            }
            d.what = "point file: " + std::to_string(n) + " bytes before " + std::to_string(at) + " written twice";
            d.settle();
            return d;
        }
        // Point records whole, of equal length, up to 25 records (20 s) apart.
        std::vector<size_t> full;
        int64_t whole = 0;
        for (size_t i = 0; i < _l.olidar.size(); ++i) {
            if (_l.olidar[i].type == 0 && whole == 0) {
                whole = _l.olidar[i].count;
            }
            if (_l.olidar[i].type == 0 && _l.olidar[i].count == whole) {
                full.push_back(i);
            }
        }
        const size_t first = static_cast<size_t>(orvanta::test::draw(_rng, 0, static_cast<int64_t>(full.size()) - 2));
        const size_t last = std::min(full.size() - 1, first + static_cast<size_t>(orvanta::test::draw(_rng, 1, 25)));
        const Record& r = _l.olidar[full[first]];
        const uint64_t a = r.offset;
        const uint64_t record_bytes = 8 + static_cast<uint64_t>(r.count) * kPointSize;
        const uint64_t b = _l.olidar[full[last]].offset;
        if (kind == 0) {
            std::copy(_olidar.begin() + static_cast<ptrdiff_t>(b),
                      _olidar.begin() + static_cast<ptrdiff_t>(b + record_bytes), d.bytes.begin() + static_cast<ptrdiff_t>(a));
            std::copy(_olidar.begin() + static_cast<ptrdiff_t>(a),
                      _olidar.begin() + static_cast<ptrdiff_t>(a + record_bytes), d.bytes.begin() + static_cast<ptrdiff_t>(b));
            d.segments = {{0, a, 0},
                          {b, b + record_bytes, a},
                          {a + record_bytes, b, a + record_bytes},
                          {a, a + record_bytes, b},
                          {b + record_bytes, size, b + record_bytes}};
            d.what = "point file: the point records at " + std::to_string(a) + " and " + std::to_string(b) +
                     " swapped";
        } else {
            // The record read after those up to the other one's end.
            const uint64_t m = a + record_bytes;
            const uint64_t e = b + record_bytes;
            std::copy(_olidar.begin() + static_cast<ptrdiff_t>(m), _olidar.begin() + static_cast<ptrdiff_t>(e),
                      d.bytes.begin() + static_cast<ptrdiff_t>(a));
            std::copy(_olidar.begin() + static_cast<ptrdiff_t>(a), _olidar.begin() + static_cast<ptrdiff_t>(m),
                      d.bytes.begin() + static_cast<ptrdiff_t>(a + (e - m)));
            d.segments = {{0, a, 0}, {m, e, a}, {a, m, a + (e - m)}, {e, size, e}};
            d.what = "point file: the point record at " + std::to_string(a) + " read after those up to " +
                     std::to_string(e);
        }
        d.settle();
        return d;
    }

    // A bit of the record that aligns the lidar log's clock with the points'
    // flipped, anywhere in its 24 bytes: its offset by any amount, its time,
    // or its header, which loses the record. The point file's own samples put
    // the offset right or stand in for the record.
    Damage draw_sync_bit() {
        Damage d;
        d.target = Target::LOG;
        d.bytes = _lidar_log;
        d.segments = {{0, _lidar_log.size(), 0}};
        const uint64_t record = sync_offset_at(_lidar_log) - 15;
        const uint64_t at = record + static_cast<uint64_t>(orvanta::test::draw(_rng, 0, 23));
        const int bit = static_cast<int>(orvanta::test::draw(_rng, 0, 7));
        d.bytes[at] ^= static_cast<uint8_t>(1u << bit);
        d.what = "lidar log: bit " + std::to_string(bit) + " of byte " + std::to_string(at - record) +
                 " of the clock-alignment record flipped";
        return d;
    }

    // A bit of the point file's header or metadata flipped: its count, its
    // metadata's length or text, which georeferencing does not use.
    Damage draw_metadata_bit() {
        Damage d;
        d.target = Target::POINTS;
        d.bytes = _olidar;
        d.segments = {{0, _olidar.size(), 0}};
        const uint64_t at = static_cast<uint64_t>(orvanta::test::draw(_rng, 4, static_cast<int64_t>(_l.olidar_body()) - 1));
        const int bit = static_cast<int>(orvanta::test::draw(_rng, 0, 7));
        d.bytes[at] ^= static_cast<uint8_t>(1u << bit);
        d.touched.emplace_back(at, at + 1);
        d.what = "point file: bit " + std::to_string(bit) + " of header byte " + std::to_string(at) + " flipped";
        d.settle();
        return d;
    }

    // The lidar log appended to itself: every sample again, after the last.
    Damage draw_appended_lidar_log() {
        Damage d;
        d.target = Target::LOG;
        d.bytes = _lidar_log;
        d.bytes.insert(d.bytes.end(), _lidar_log.begin(), _lidar_log.end());
        d.segments = {{0, _lidar_log.size(), 0}, {0, _lidar_log.size(), _lidar_log.size()}};
        d.what = "lidar log: the recording appended to itself";
        return d;
    }

    Damage draw(Source source) {
        const Target target = source == Source::LOG && orvanta::test::draw_chance(_rng, 0.6) ? Target::LOG
                                                                                            : Target::POINTS;
        const bool samples_here = target == Target::LOG || source == Source::OWN;
        Damage d;
        d.target = target;
        const Bytes& original = target == Target::LOG ? _log : _olidar;
        d.bytes = original;
        d.segments = {{0, original.size(), 0}};
        const uint64_t body = target == Target::LOG ? _l.log_body() : _l.olidar_body();
        const uint64_t size = original.size();
        const int kind = static_cast<int>(orvanta::test::draw(_rng, 0, samples_here ? 11 : 9));
        switch (kind) {
            case 0:
            case 1: {
                const uint64_t at = offset(body, size);
                const uint64_t n = std::min<uint64_t>(size - at, static_cast<uint64_t>(orvanta::test::draw(_rng, 1, 4096)));
                // Zeros, one byte over and over (all its times alike), or
                // noise.
                const int fill = static_cast<int>(orvanta::test::draw(_rng, 0, 3));
                const auto repeated = static_cast<uint8_t>(_rng());
                for (uint64_t i = at; i < at + n; ++i) {
                    d.bytes[i] = fill == 0 ? 0 : fill == 1 ? repeated : static_cast<uint8_t>(_rng());
                }
                d.touched.emplace_back(at, at + n);
                d.what = "a burst of " + std::to_string(n) + " " +
                         (fill == 0 ? std::string("zero") : fill == 1 ? "0x" + hex(repeated) : std::string("random")) +
                         " bytes at " + std::to_string(at);
                break;
            }
            case 2: {
                // A bit anywhere, or in a record's header (its length, or
                // the point file's count and type).
                const bool header = orvanta::test::draw_chance(_rng, 0.5);
                const uint64_t at = header ? header_byte(target) : offset(body, size);
                const int bit = static_cast<int>(orvanta::test::draw(_rng, 0, 7));
                d.bytes[at] ^= static_cast<uint8_t>(1u << bit);
                d.touched.emplace_back(at, at + 1);
                d.what = "bit " + std::to_string(bit) + " of byte " + std::to_string(at) + " flipped";
                break;
            }
            case 3: {
                // Mostly anywhere; sometimes before the first point, which
                // leaves the input without any.
                const bool early = target == Target::POINTS && orvanta::test::draw_chance(_rng, 0.2);
                const uint64_t first_point_end = _l.point_offset(0) + kPointSize;
                const uint64_t at = early ? offset(body, first_point_end) : offset(body, size);
                d.bytes.resize(at);
                d.segments = {{0, at, 0}};
                d.expect_empty = target == Target::POINTS && at < first_point_end;
                d.what = "cut at " + std::to_string(at);
                break;
            }
            case 4: {
                // A block of the file system written again over the next one.
                const uint64_t first_block = (body + 4095) / 4096;
                const uint64_t blocks = size / 4096;
                const uint64_t b = static_cast<uint64_t>(
                                       orvanta::test::draw(_rng, static_cast<int64_t>(first_block),
                                                           static_cast<int64_t>(blocks) - 2)) *
                                   4096;
                std::memcpy(d.bytes.data() + b + 4096, original.data() + b, 4096);
                d.touched.emplace_back(b + 4096, b + 8192);
                d.what = "block at " + std::to_string(b) + " written again over the next";
                break;
            }
            case 5: {
                // Records written twice: copied in right after themselves.
                const auto [b, e] = records(target);
                d.bytes.insert(d.bytes.begin() + static_cast<ptrdiff_t>(e), original.begin() + static_cast<ptrdiff_t>(b),
                               original.begin() + static_cast<ptrdiff_t>(e));
                d.segments = {{0, e, 0}, {b, e, e}, {e, size, e + (e - b)}};
                d.what = "bytes " + std::to_string(b) + " to " + std::to_string(e) + " (whole records) written twice";
                break;
            }
            case 6:
            case 7: {
                // Chunks swapped: points or samples that arrive late.
                uint64_t a = 0, m = 0, e = 0;
                if (target == Target::POINTS && orvanta::test::draw_chance(_rng, 0.7)) {
                    // Packets of 96 points within one record.
                    const Record& r = random_record(0);
                    const int64_t packets = r.count / 96;
                    const int64_t late = orvanta::test::draw(_rng, 1, 20);
                    const int64_t by = orvanta::test::draw(_rng, 1, 20);
                    const int64_t at = orvanta::test::draw(_rng, 0, std::max<int64_t>(0, packets - late - by));
                    a = r.offset + 8 + static_cast<uint64_t>(at * 96) * kPointSize;
                    m = a + static_cast<uint64_t>(std::min(late * 96, r.count - at * 96)) * kPointSize;
                    e = std::min<uint64_t>(m + static_cast<uint64_t>(by * 96) * kPointSize,
                                           r.offset + 8 + static_cast<uint64_t>(r.count) * kPointSize);
                } else if (target == Target::POINTS) {
                    const size_t i = static_cast<size_t>(orvanta::test::draw(_rng, 0, static_cast<int64_t>(_l.olidar.size()) - 2));
                    a = _l.olidar[i].offset;
                    m = _l.olidar[i + 1].offset;
                    e = i + 2 < _l.olidar.size() ? _l.olidar[i + 2].offset : size;
                } else {
                    // Log records, whole or cut anywhere.
                    const auto [b1, e1] = records(target);
                    const auto [b2, e2] = records(target);
                    a = std::min(b1, b2);
                    e = std::max(e1, e2);
                    m = (a + e) / 2;
                    if (orvanta::test::draw_chance(_rng, 0.5)) {
                        m = record_start_after(m);
                    }
                    if (m <= a || m >= e) {
                        m = a + (e - a) / 2;
                    }
                }
                std::copy(original.begin() + static_cast<ptrdiff_t>(m), original.begin() + static_cast<ptrdiff_t>(e),
                          d.bytes.begin() + static_cast<ptrdiff_t>(a));
                std::copy(original.begin() + static_cast<ptrdiff_t>(a), original.begin() + static_cast<ptrdiff_t>(m),
                          d.bytes.begin() + static_cast<ptrdiff_t>(a + (e - m)));
                d.segments = {{0, a, 0}, {m, e, a}, {a, m, a + (e - m)}, {e, size, e}};
                d.what = "bytes " + std::to_string(a) + " to " + std::to_string(m) + " moved after those up to " +
                         std::to_string(e);
                break;
            }
            case 8: {
                // The whole recording appended to itself.
                d.bytes.insert(d.bytes.end(), original.begin(), original.end());
                d.segments = {{0, size, 0}, {0, size, size}};
                d.what = "the recording appended to itself";
                break;
            }
            case 9: {
                if (target == Target::LOG) {
                    // A log of another hour: every sample an hour late.
                    for (const auto& [o, n] : _l.log_samples) {
                        int64_t t;
                        std::memcpy(&t, d.bytes.data() + o + 7, 8);
                        t += 3600000000;
                        std::memcpy(d.bytes.data() + o + 7, &t, 8);
                        d.touched.emplace_back(o + 7, o + 15);
                    }
                    d.expect_empty = true;
                    d.what = "a log of another hour";
                } else {
                    const uint64_t at = offset(body, size);
                    const int bit = static_cast<int>(orvanta::test::draw(_rng, 0, 7));
                    d.bytes[at] ^= static_cast<uint8_t>(1u << bit);
                    d.touched.emplace_back(at, at + 1);
                    d.what = "bit " + std::to_string(bit) + " of byte " + std::to_string(at) + " flipped";
                }
                break;
            }
            default: {
                // A run of samples zeroed or shifted east, as a position fix
                // that jumps and comes back.
                const bool zero = kind == 10;
                const int64_t n = orvanta::test::draw(_rng, 1, 40);
                const int64_t first =
                    orvanta::test::draw(_rng, 0, static_cast<int64_t>(_l.sample_times.size()) - n - 1);
                const double shift = std::exp(orvanta::test::draw_real(_rng, std::log(50.0), std::log(1e6)));
                for (int64_t s = first; s < first + n; ++s) {
                    const uint64_t o = target == Target::LOG ? _l.log_samples[static_cast<size_t>(s)].first + 15
                                                             : _l.olidar_sample_offset(s);
                    const uint64_t alt = target == Target::LOG ? o + 16 : o + 24;
                    double lat, lon;
                    std::memcpy(&lat, d.bytes.data() + o, 8);
                    std::memcpy(&lon, d.bytes.data() + o + 8, 8);
                    if (zero) {
                        lat = lon = 0;
                        std::memset(d.bytes.data() + alt, 0, 4);
                    } else {
                        lon += shift / (kEarthRadius * std::cos(lat / 57.29577951308232)) * 57.29577951308232;
                    }
                    std::memcpy(d.bytes.data() + o, &lat, 8);
                    std::memcpy(d.bytes.data() + o + 8, &lon, 8);
                    d.touched.emplace_back(o, o + 16);
                    d.touched.emplace_back(alt, alt + 4);
                }
                d.what = std::to_string(n) + " samples from " + std::to_string(first) +
                         (zero ? " zeroed" : " shifted " + std::to_string(shift) + " m east");
                break;
            }
        }
        d.what = std::string(target == Target::LOG ? "log: " : "point file: ") + d.what;
        d.settle();
        return d;
    }

private:
    static std::string hex(uint8_t b) {
        const char digits[] = "0123456789ABCDEF";
        return {digits[b >> 4], digits[b & 15]};
    }
    // A byte of a record's header: the log's length field, the point file's
    // count or type.
    uint64_t header_byte(Target target) {
        if (target == Target::LOG) {
            const auto& [o, n] = _l.log_samples[static_cast<size_t>(
                orvanta::test::draw(_rng, 0, static_cast<int64_t>(_l.log_samples.size()) - 1))];
            return o + static_cast<uint64_t>(orvanta::test::draw(_rng, 2, 3));
        }
        const Record& r =
            _l.olidar[static_cast<size_t>(orvanta::test::draw(_rng, 0, static_cast<int64_t>(_l.olidar.size()) - 1))];
        return r.offset + static_cast<uint64_t>(orvanta::test::draw(_rng, 0, 4));
    }
    uint64_t offset(uint64_t from, uint64_t to) {
        return static_cast<uint64_t>(orvanta::test::draw(_rng, static_cast<int64_t>(from), static_cast<int64_t>(to) - 1));
    }
    const Record& random_record(int type) {
        for (;;) {
            const Record& r = _l.olidar[static_cast<size_t>(
                orvanta::test::draw(_rng, 0, static_cast<int64_t>(_l.olidar.size()) - 1))];
            if (r.type == type && r.count >= 96) {
                return r;
            }
        }
    }
    // The first record boundary of the log at or after `at`.
    uint64_t record_start_after(uint64_t at) const {
        for (const auto& [o, n] : _l.log_samples) {
            if (o >= at) {
                return o;
            }
        }
        return at;
    }
    // A run of whole records: one record of the point file, or 1-30 sample
    // records of the log with what lies between them.
    std::pair<uint64_t, uint64_t> records(Target target) {
        if (target == Target::POINTS) {
            const size_t i = static_cast<size_t>(orvanta::test::draw(_rng, 0, static_cast<int64_t>(_l.olidar.size()) - 1));
            const uint64_t b = _l.olidar[i].offset;
            const uint64_t e = i + 1 < _l.olidar.size() ? _l.olidar[i + 1].offset : _olidar.size();
            return {b, e};
        }
        const int64_t n = orvanta::test::draw(_rng, 1, 30);
        const int64_t s = orvanta::test::draw(_rng, 0, static_cast<int64_t>(_l.log_samples.size()) - n - 1);
        return {_l.log_samples[static_cast<size_t>(s)].first, _l.log_samples[static_cast<size_t>(s + n)].first};
    }

    std::mt19937_64& _rng;
    const Layout& _l;
    const Bytes& _olidar;
    const Bytes& _log;
    const Bytes& _lidar_log;
};

// How far from the recording's time a copy of the item at original offset
// `b` (of time `own`) is read, at most (`offsets` ascending, `times`
// theirs). The recording's time follows the stretches of the damaged file
// in their order, but for a stretch that starts further than the order
// window less a second from it: that one is read out of order, and its
// items are as far from the recording's time as their own times are.
int64_t out_of_place(const std::vector<uint64_t>& offsets, const std::vector<int64_t>& times, const Damage& d,
                     uint64_t b, int64_t own) {
    std::vector<Segment> in_file = d.segments;
    std::sort(in_file.begin(), in_file.end(), [](const Segment& x, const Segment& y) { return x.to < y.to; });
    const uint64_t window = static_cast<uint64_t>(GeorefReader::ORDER_WINDOW_US - 1000000);
    const auto apart = [](int64_t x, int64_t y) {
        return x > y ? static_cast<uint64_t>(x) - static_cast<uint64_t>(y)
                     : static_cast<uint64_t>(y) - static_cast<uint64_t>(x);
    };
    bool have_track = false;
    int64_t track = 0;
    uint64_t most = 0;
    for (const Segment& s : in_file) {
        const auto first = std::lower_bound(offsets.begin(), offsets.end(), s.begin);
        const auto end = std::lower_bound(offsets.begin(), offsets.end(), s.end);
        if (first == end) {
            continue;
        }
        const int64_t t_first = times[static_cast<size_t>(first - offsets.begin())];
        const int64_t t_last = times[static_cast<size_t>(end - offsets.begin()) - 1];
        const bool far = have_track && apart(t_first, track) > window;
        if (s.begin <= b && b < s.end) {
            most = std::max(most, far ? apart(own, track) : have_track ? apart(t_first, track) : 0);
        }
        if (!far) {
            track = have_track ? std::max(track, t_last) : t_last;
            have_track = true;
        }
    }
    return static_cast<int64_t>(std::min<uint64_t>(most, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
}

// Time intervals [lo, hi) of the points that touched samples bracket: from
// the last untouched sample at or before a touched sample's time (as it was,
// or as the damaged file holds it) to the next untouched one. A sample moved
// further than the order window less a second from the samples of its time
// counts as touched: it may be left out as out of order.
std::vector<std::pair<int64_t, int64_t>> bracketed(const Layout& l, const Damage& d, Source source) {
    const bool samples_touched = (d.target == Target::LOG) == (source == Source::LOG);
    std::vector<std::pair<int64_t, int64_t>> out;
    if (!samples_touched) {
        return out;
    }
    std::vector<int64_t> untouched;
    std::vector<int64_t> touched_times;
    std::vector<uint64_t> offsets;
    for (size_t s = 0; s < l.sample_times.size(); ++s) {
        offsets.push_back(source == Source::LOG ? l.log_samples[s].first : l.olidar_sample_offset(static_cast<int64_t>(s)));
    }
    for (size_t s = 0; s < l.sample_times.size(); ++s) {
        uint64_t b, e, time_at;
        if (source == Source::LOG) {
            b = l.log_samples[s].first;
            e = b + l.log_samples[s].second;
            time_at = b + 7;
        } else {
            b = l.olidar_sample_offset(static_cast<int64_t>(s));
            e = b + kSampleSize;
            time_at = b + 16;
        }
        const bool far = out_of_place(offsets, l.sample_times, d, b, l.sample_times[s]) >
                         GeorefReader::ORDER_WINDOW_US - 1000000;
        if (!d.item_touched(b, e) && !far) {
            untouched.push_back(l.sample_times[s]);
            continue;
        }
        touched_times.push_back(l.sample_times[s]);
        const uint64_t read_at = d.moved(time_at);
        if (read_at != kNone && read_at + 8 <= d.bytes.size()) {
            int64_t t;
            std::memcpy(&t, d.bytes.data() + read_at, 8);
            touched_times.push_back(t);
        }
    }
    // Where the damage left bytes (what it overwrote, and the seams where
    // stretches of the file now meet), a reader that looks for items again
    // may read a sample made of them, at a time of its own: a log
    // resynchronises on its records' starts (a block written again holds
    // copies of earlier ones, which the bytes after it complete), a point
    // file reads a damaged record's items in two alignments, the item the
    // seam cut among them.
    std::vector<std::pair<uint64_t, uint64_t>> around = d.touched;
    for (const Segment& s : d.segments) {
        for (const uint64_t seam : {s.to, s.to + (s.end - s.begin)}) {
            if (seam != 0 && seam < d.bytes.size()) {
                around.emplace_back(seam, seam);
            }
        }
    }
    const int64_t first_time = l.sample_times.front();
    const int64_t last_time = l.sample_times.back();
    for (const auto& [tb, te] : around) {
        const uint64_t from = tb > 200 ? tb - 200 : 0;
        const uint64_t to = std::min<uint64_t>(te + 200, d.bytes.size());
        for (uint64_t o = from; o + 24 <= to; ++o) {
            const uint8_t* r = d.bytes.data() + o;
            int64_t t;
            if (source == Source::LOG && r[0] == 0x3E && r[1] == 'D' && r[2] == 177 && r[3] == 0 && r[4] == 0 &&
                r[5] == 0) {
                std::memcpy(&t, r + 7, 8);
                touched_times.push_back(t);
            } else if (source == Source::OWN && d.target == Target::POINTS) {
                // A sample item starting here: its time 16 bytes in.
                std::memcpy(&t, r + 16, 8);
                if (t >= first_time && t <= last_time) {
                    touched_times.push_back(t);
                }
            }
        }
    }
    std::sort(untouched.begin(), untouched.end());
    for (const int64_t t : touched_times) {
        const auto hi = std::upper_bound(untouched.begin(), untouched.end(), t);
        const int64_t lo_time = hi == untouched.begin() ? std::numeric_limits<int64_t>::min() : *(hi - 1);
        const int64_t hi_time = hi == untouched.end() ? std::numeric_limits<int64_t>::max() : *hi;
        out.emplace_back(lo_time, hi_time);
    }
    std::sort(out.begin(), out.end());
    std::vector<std::pair<int64_t, int64_t>> merged;
    for (const auto& r : out) {
        if (!merged.empty() && r.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, r.second);
        } else {
            merged.push_back(r);
        }
    }
    return merged;
}

TEST_F(DamageSweep, SweepDamageCostsOnlyWhatItTouched) {
    const Layout& l = *_layout;
    const std::string dir = _dir->path();
    // The undamaged runs, by source; the lidar log's made at its first case
    // (its damage is drawn in few of them).
    std::optional<Cloud> undamaged[3];
    const auto undamaged_run = [&](Source source) -> const Cloud& {
        std::optional<Cloud>& u = undamaged[static_cast<size_t>(source)];
        if (!u) {
            u = source == Source::OWN   ? reference(dir, l, dir + "/flight.olidar", "")
                : source == Source::LOG ? reference(dir, l, dir + "/flight.olidar", dir + "/flight.ulg")
                                        : reference(dir, l, dir + "/flight.olidar", dir + "/flight_lidar.ulg", true);
            EXPECT_EQ(u->unnamed, 0u);
            EXPECT_GT(u->placed.size(), static_cast<size_t>(l.points) * 9 / 10);
            // The lidar log's samples are those of the point file, moved to
            // the points' clock by the offset: the same cloud.
            if (source == Source::LIDAR_LOG) {
                EXPECT_EQ(u->placed.size(), undamaged[0]->placed.size());
            }
        }
        return *u;
    };
    undamaged_run(Source::OWN);
    undamaged_run(Source::LOG);
    ASSERT_FALSE(HasFailure());
    ASSERT_NE(sync_offset_at(*_lidar_log), kNone);

    // COST: six cases in CI (about 1 s each under the sanitizers, beside the
    // three undamaged runs), 600 in the long form.
    orvanta::test::Sweep sweep("georaster-damage", 6, 600);
    int failed_cases = 0;
    std::vector<int64_t> point_times;
    for (int64_t k = 0; k < l.points; ++k) {
        point_times.push_back(l.start_us + k * l.point_us);
    }
    // What the damage cost, in all: of the kinds drawn three cases in four,
    // and of those drawn in the fourth.
    struct Cost {
        size_t cases = 0, losing = 0, lost = 0, moved = 0, moved_bracketed = 0, far = 0, phantom = 0;
    };
    Cost costs[2];
    for (int c = 0; c < sweep.cases(); ++c) {
        std::mt19937_64 rng = sweep.rng(c);
        // One case in four, by its own seed (so that a case run alone is
        // drawn as in the run), draws the later kinds.
        const bool later_kinds = sweep.case_seed(c) % 4 == 3;
        Cost& cost = costs[later_kinds ? 1 : 0];
        cost.cases++;
        Source source;
        Damage d;
        if (!later_kinds) {
            source = orvanta::test::draw_chance(rng, 0.5) ? Source::LOG : Source::OWN;
            Damager damager(rng, l, *_olidar, *_log);
            d = damager.draw(source);
        } else {
            const int kind = static_cast<int>(orvanta::test::draw(rng, 0, 5));
            Damager damager(rng, l, *_olidar, *_log, *_lidar_log);
            if (kind == 3) {
                source = Source::LIDAR_LOG;
                d = damager.draw_sync_bit();
            } else if (kind == 4) {
                source = Source::LIDAR_LOG;
                d = damager.draw_appended_lidar_log();
            } else if (kind == 5) {
                source = orvanta::test::draw_chance(rng, 0.5) ? Source::LOG : Source::OWN;
                d = damager.draw_metadata_bit();
            } else {
                source = orvanta::test::draw_chance(rng, 0.5) ? Source::LOG : Source::OWN;
                d = damager.draw_moved(kind);
            }
        }
        const Bytes& log_bytes = source == Source::LIDAR_LOG ? *_lidar_log : *_log;
        const std::string lidar = dir + "/damaged.olidar";
        const std::string log = dir + "/damaged.ulg";
        write_file(lidar, d.target == Target::POINTS ? d.bytes : *_olidar);
        write_file(log, d.target == Target::LOG ? d.bytes : log_bytes);
        const Cloud got = reference(dir, l, lidar, source == Source::OWN ? "" : log, source == Source::LIDAR_LOG);
        const Cloud& u = undamaged_run(source);
        // The alignment record is no sample: nothing is bracketed.
        const auto intervals = source == Source::LIDAR_LOG ? std::vector<std::pair<int64_t, int64_t>>{}
                                                           : bracketed(l, d, source == Source::LOG ? Source::LOG
                                                                                                   : Source::OWN);

        std::vector<std::string> faults;
        const auto fault = [&](const auto& text) {
            if (faults.size() < 8) {
                faults.push_back(text());
            } else if (faults.size() == 8) {
                faults.push_back("...");
            }
        };
        // The points that touched samples bracket, by number.
        std::vector<bool> exempt(static_cast<size_t>(l.points), false);
        for (const auto& [lo, hi] : intervals) {
            const int64_t from = lo <= l.start_us ? 0 : (lo - l.start_us + l.point_us - 1) / l.point_us;
            for (int64_t k = std::max<int64_t>(0, from); k < l.points && l.start_us + k * l.point_us < hi; ++k) {
                exempt[static_cast<size_t>(k)] = true;
            }
        }
        size_t lost = 0, moved = 0, far = 0, appeared = 0, misnamed = 0;
        auto want = u.placed.begin();
        auto have = got.placed.begin();
        auto why_want = u.left_out.begin();
        auto why_have = got.left_out.begin();
        for (int64_t k = 0; k < l.points; ++k) {
            while (why_want != u.left_out.end() && why_want->first < k) {
                ++why_want;
            }
            while (why_have != got.left_out.end() && why_have->first < k) {
                ++why_have;
            }
            while (want != u.placed.end() && want->first < k) {
                ++want;
            }
            while (have != got.placed.end() && have->first < k) {
                ++have;
            }
            auto have_end = have;
            while (have_end != got.placed.end() && have_end->first == k) {
                ++have_end;
            }
            const uint64_t at = l.point_offset(k);
            if (d.target == Target::POINTS && d.item_touched(at, at + kPointSize)) {
                continue;
            }
            const int copies = d.target == Target::POINTS ? d.copies(at, at + kPointSize) : 1;
            const int64_t t = l.start_us + k * l.point_us;
            const bool bracketed_by_damage = exempt[static_cast<size_t>(k)];
            const size_t placed = static_cast<size_t>(have_end - have);
            // Moved in the file further than the order window (less a second
            // for the recording's time, which the points read last set) from
            // the points of its time: it may be left out as out of order.
            const bool out_of_window =
                d.target == Target::POINTS &&
                out_of_place(l.point_offsets, point_times, d, at, t) > GeorefReader::ORDER_WINDOW_US - 1000000;
            // Every time the point was left out, for its true reason: the
            // undamaged run's; where damaged samples bracket it, theirs.
            const bool was_left = why_want != u.left_out.end() && why_want->first == k;
            for (auto it = why_have; it != got.left_out.end() && it->first == k; ++it) {
                const LeftOut want_why = was_left ? why_want->second : LeftOut::VARIANCE;
                const bool point_reason = want_why == LeftOut::INVALID || want_why == LeftOut::DISTANCE;
                const bool fits = it->second == want_why ||
                                  (bracketed_by_damage && !point_reason && it->second != LeftOut::DAMAGED_TIME &&
                                   it->second != LeftOut::DISTANCE && it->second != LeftOut::ORDER) ||
                                  (out_of_window && it->second == LeftOut::ORDER);
                if (!fits) {
                    misnamed++;
                    fault([&] {
                        return "point " + std::to_string(k) + " (t " + std::to_string(t) + ") left out for reason " +
                               std::to_string(static_cast<int>(it->second)) +
                               (was_left ? ", the undamaged run for " + std::to_string(static_cast<int>(want_why))
                                         : ", placed by the undamaged run");
                    });
                }
            }
            if (want == u.placed.end() || want->first != k) {
                if (placed > 0 && !bracketed_by_damage) {
                    appeared++;
                    fault([&] { return "point " + std::to_string(k) + " placed, which the undamaged run leaves out"; });
                }
                continue;
            }
            if (placed < static_cast<size_t>(copies)) {
                cost.lost += static_cast<size_t>(copies) - placed;
            }
            const bool beside_seam = d.target == Target::POINTS && placed < static_cast<size_t>(copies) &&
                                     placed + static_cast<size_t>(d.copies_beside_seam(at, at + kPointSize)) >=
                                         static_cast<size_t>(copies);
            if (!bracketed_by_damage && placed != static_cast<size_t>(copies) &&
                !(out_of_window && placed < static_cast<size_t>(copies)) && !beside_seam) {
                lost++;
                fault([&] {
                    return "point " + std::to_string(k) + " (t " + std::to_string(t) + ") placed " +
                           std::to_string(placed) + " times, held " + std::to_string(copies) + " times";
                });
            }
            for (auto it = have; it != have_end; ++it) {
                const double off = (it->second - want->second).norm();
                if (off > 1e-3) {
                    cost.moved++;
                    cost.moved_bracketed += bracketed_by_damage ? 1 : 0;
                }
                if (off > 10.0) {
                    cost.far++;
                }
                if (!bracketed_by_damage && off > 1e-3) {
                    moved++;
                    fault([&] {
                        return "point " + std::to_string(k) + " (t " + std::to_string(t) + ") moved by " +
                               std::to_string(off) + " m";
                    });
                } else if (bracketed_by_damage && off > 10.0) {
                    far++;
                    fault([&] {
                        return "point " + std::to_string(k) + " (t " + std::to_string(t) +
                               "), bracketed by damaged samples, placed " + std::to_string(off) + " m away";
                    });
                }
            }
        }
        // The summary counts what the reader told point by point.
        const PointTally& sum = got.result.left_out;
        const std::array<uint64_t, 9> counted = {sum.invalid,       sum.distance,      sum.damaged_times,
                                                 sum.before_samples, sum.after_samples, sum.in_gaps,
                                                 sum.around_damage,  sum.variance,      sum.out_of_order};
        if (counted != got.told && got.result.empty_input.empty()) {
            fault([] { return std::string("the summary's counts differ from the points left out"); });
        }
        const bool empty = got.first_file_referenced == 0;
        if (empty && got.result.empty_input.empty()) {
            fault([] { return std::string("the input lost every point and the run went on as if it were whole"); });
        }
        if (d.expect_empty && !empty) {
            fault([] { return std::string("points referenced from an input that cannot have any"); });
        }
        // A point whose time and identity disagree is one the damage touched
        // (a point of that identity whose bytes it overwrote: its time or
        // identity is damaged), or one the damage made up: none may be placed.
        size_t made_up = 0;
        for (const auto& unnamed : got.unnamed_points) {
            const lidar::LidarPointCov& p = unnamed.first;
            bool damaged_original = false;
            // Named by its identity, or by its time.
            const int64_t identity = p.reflectivity + 256 * (p.return_number >> 3);
            for (int64_t k = identity; k < l.points && !damaged_original && d.target == Target::POINTS; k += 8192) {
                const uint64_t o = l.point_offset(k);
                damaged_original = d.item_touched(o, o + kPointSize);
            }
            const int64_t since = p.timestamp - l.start_us;
            if (d.target == Target::POINTS && since >= 0 && since % l.point_us == 0 && since / l.point_us < l.points) {
                const uint64_t o = l.point_offset(since / l.point_us);
                damaged_original = damaged_original || d.item_touched(o, o + kPointSize);
            }
            if (damaged_original) {
                continue;
            }
            made_up++;
            fault([&] {
                return "made up: time " + std::to_string(p.timestamp) + ", reflectivity " +
                       std::to_string(p.reflectivity) + ", return byte " + std::to_string(p.return_number) +
                       ", at (" + std::to_string(p.x) + ", " + std::to_string(p.y) + ", " + std::to_string(p.z) + ")";
            });
        }
        cost.phantom += made_up;
        cost.losing += lost + moved + far + made_up > 0 ? 1 : 0;
        if (!faults.empty()) {
            ++failed_cases;
            const char* from = source == Source::LOG ? "log" : source == Source::LIDAR_LOG ? "lidar log" : "point file";
            std::string text = d.what + " (samples from the " + from +
                               "): " + std::to_string(lost) + " lost, " + std::to_string(moved) + " moved, " +
                               std::to_string(far) + " far, " + std::to_string(appeared) + " appeared, " +
                               std::to_string(misnamed) + " left out for another reason";
            for (const std::string& f : faults) {
                text += "\n  " + f;
            }
            ADD_FAILURE() << sweep.describe(c) << ": " << text;
        }
    }
    std::printf("%d of %d cases failed\n", failed_cases, sweep.cases());
    for (int k = 0; k < 2; ++k) {
        const Cost& cost = costs[k];
        std::printf("%s: %zu cases, of them %zu lost or moved untouched points that no damaged sample brackets; "
                    "untouched points lost %zu, moved by more than 1 mm %zu (%zu of them bracketed by damaged "
                    "samples), placed more than 10 m away %zu; points made up %zu\n",
                    k == 0 ? "bursts, bits, cuts, copies, moves, samples"
                           : "records moved, unaligned copies, clock record, appended lidar log, metadata",
                    cost.cases, cost.losing, cost.lost, cost.moved, cost.moved_bracketed, cost.far, cost.phantom);
    }
}

}  // namespace
}  // namespace orvanta::cloud_tools
