// Reads the input as a mission file, stored under the name its content hashes
// to, through the executor's read context: every item, then again from the
// start. Both walks must give the same items, and has_next must agree with
// what get_next then does.

#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orvanta/containers/checksum.h"
#include "orvanta/fuzz/scratch_files.h"
#include "orvanta/mission/mission_storage.h"

namespace {

using namespace orvanta;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "mission file: %s\n", what);
    abort();
}

// Bitwise, so that NaN fields compare equal to themselves.
bool same(const Waypoint& a, const Waypoint& b) {
    return memcmp(&a.lat, &b.lat, sizeof(a.lat)) == 0 && memcmp(&a.lon, &b.lon, sizeof(a.lon)) == 0 &&
           memcmp(&a.alt, &b.alt, sizeof(a.alt)) == 0 && memcmp(&a.speed, &b.speed, sizeof(a.speed)) == 0 &&
           memcmp(&a.yaw, &b.yaw, sizeof(a.yaw)) == 0 && memcmp(&a.radius, &b.radius, sizeof(a.radius)) == 0 &&
           memcmp(a.commands, b.commands, sizeof(a.commands)) == 0 && a.wait == b.wait && a.type == b.type;
}

std::vector<Waypoint> walk(MissionReadContext& mission) {
    std::vector<Waypoint> items;
    for (;;) {
        const bool announced = mission.has_next();
        Waypoint wp;
        if (mission.get_next(wp) != 0) {
            if (mission.is_open()) {
                fail("the file stays open after the walk ended");
            }
            break;
        }
        if (!announced) {
            fail("an item was read where has_next saw none");
        }
        if (!std::isnan(wp.yaw) && std::fabs(wp.yaw) > 3.1416f) {
            fail("a yaw outside [-pi, pi]");
        }
        items.push_back(wp);
    }
    return items;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Mission files are named relative to the working directory.
    if (chdir(fuzz::scratch_directory().c_str()) != 0) {
        fail("cannot enter the scratch directory");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint64_t id = fnv1a_64_hash(data, size, FNV1A_64_INIT);
    char name[MISSION_PATH_SIZE];
    Slice<char> path{name, 0, sizeof(name)};
    format_filename(id, path);
    const std::string file = fuzz::write_scratch_file(std::string(name).substr(2), {data, size});  // without "./"

    MissionReadContext mission;
    if (mission.open(id) != 0) {
        fail("a file that hashes to its name does not open");
    }
    const std::vector<Waypoint> first = walk(mission);
    if (mission.open(id) != 0) {
        fail("the file does not open a second time");
    }
    mission.reset();
    const std::vector<Waypoint> second = walk(mission);
    if (first.size() != second.size()) {
        fail("two walks of one file differ in length");
    }
    for (size_t i = 0; i < first.size(); ++i) {
        if (!same(first[i], second[i])) {
            fail("two walks of one file differ");
        }
    }
    mission.close();
    unlink(file.c_str());
    return 0;
}
