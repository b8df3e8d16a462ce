#pragma once

// Firmware version texts in the form git describe prints:
// vX.Y.Z[-rc...][-N-gHASH][-dirty].

#include <cstdint>

#include "orvanta/containers/slice.h"

namespace version {

struct Version {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t patch = 0;
    uint32_t commits = 0;
    bool dirty = false;
    char hash[31] = {};  // at most 30 characters and a NUL
};

// Parses `text` into `out`, which is cleared first; only a true result makes
// it meaningful. Prints nothing: callers say what was wrong.
bool get_version_from_git_describe(Version& out, orvanta::ConstSlice<char> text);

}  // namespace version
