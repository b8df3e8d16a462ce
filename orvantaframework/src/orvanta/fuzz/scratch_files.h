#pragma once

// Files for targets whose reader takes a path: the input is written to a
// private directory and the reader opens it like any other file.

#include <cstdint>
#include <span>
#include <string>

namespace orvanta::fuzz {

// A directory of this process's own under TMPDIR (default /tmp), made at the
// first call and removed with everything in it when the process exits
// normally.
const std::string& scratch_directory();

// Replaces the file `name` of the scratch directory by `bytes` and returns
// its path. A file that cannot be written ends the process: the target, not
// the reader, failed.
std::string write_scratch_file(const std::string& name, std::span<const uint8_t> bytes);

}  // namespace orvanta::fuzz
