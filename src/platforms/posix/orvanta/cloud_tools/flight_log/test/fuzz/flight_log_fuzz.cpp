// Reads the input as a flight log: replayed into topics of every kind the
// tools read (with the log's parameters loaded), walked by time and by seek,
// and read by both attitude-position readers. Every record handed to a topic
// must fit it; every walk must end.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "orvanta/cloud_tools/flight_log/att_pos_readers.h"
#include "orvanta/cloud_tools/flight_log/log_reader.h"
#include "orvanta/fuzz/scratch_files.h"
#include "orvanta/msgs/autopilot.h"
#include "orvanta/msgs/lidar.h"
#include "orvanta/parameters/parameters.h"
#include "orvanta/topics/subscription.h"
#include "orvanta/topics/topic.h"

namespace {

using namespace orvanta;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "flight log: %s\n", what);
    abort();
}

// A bound on the records a log of the fuzzer's size can hold (every record
// takes at least its 3-byte header).
size_t record_limit(size_t size) { return size / 3 + 2; }

// Parameters that 'P' records may set, registered once.
struct Parameters {
    Parameter<int32_t> integer{"LGF_INT", 1};
    Parameter<float> single{"LGF_FLOAT", 1.0f};
    Parameter<double> wide{"LGF_DOUBLE", 1.0};
};

void replay(const std::string& path, size_t size) {
    Topic<msgs::lidar::ap_sync_status, 1, 0> small("AP_SYNC_STATUS", -1, 0, false);
    Topic<msgs::autopilot::attitude_position, 1, 0> large("ATTITUDE_POSITION", -1, 0, false);
    Topic<msgs::lidar::ap_sync_status, 1, 0> second_instance("AP_SYNC_STATUS", 1, 0, false);
    RawSubscription small_reader(&small);
    RawSubscription large_reader(&large);
    log::LogReader reader(true);
    reader.add_topic(&small);
    reader.add_topic(&large);
    reader.add_topic(&second_instance);
    if (reader.open(path.c_str()) != 0) {
        return;
    }
    int64_t first = 0;
    const bool has_data = reader.get_next_timestamp(first) == 0;
    uint8_t bytes[256];
    size_t records = 0;
    int64_t t = 0;
    while (reader.read(t) == 0) {
        if (++records > record_limit(size)) {
            fail("more records replayed than the log can hold");
        }
        Slice<uint8_t> out{bytes, 0, sizeof(bytes)};
        (void)small_reader.update(out);
        out.len = 0;
        (void)large_reader.update(out);
    }
    reader.close();
    // Again, from the first record's time on.
    if (has_data && reader.open(path.c_str()) == 0 && reader.seek(first) == 0) {
        records = 0;
        while (reader.read(t) == 0) {
            if (++records > record_limit(size)) {
                fail("more records replayed after a seek than the log can hold");
            }
        }
    }
}

template <typename Reader>
void read_samples(const std::string& path, size_t size) {
    Reader reader;
    if (reader.open(path.c_str()) != 0) {
        return;
    }
    lidar::AttitudePosition sample;
    size_t samples = 0;
    while (reader.next_point(sample)) {
        if (++samples > record_limit(size)) {
            fail("more samples than the log can hold");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Parameters parameters;
    parameter_list()->reset();
    const std::string path = fuzz::write_scratch_file("flight.ulg", {data, size});
    replay(path, size);
    read_samples<lidar::ULGAttPosReaderAP>(path, size);
    read_samples<lidar::ULGAttPosReaderLidar>(path, size);
    return 0;
}
