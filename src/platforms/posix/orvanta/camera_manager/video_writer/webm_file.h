#pragma once

#include <cstdint>
#include <string>

namespace orvanta::camera_manager {

// What finish_webm found and did.
enum class WebmEnd {
    COMPLETE,    // the muxer finished the file: left as it is
    FINISHED,    // cut short: cut back to its last whole frame and completed
    EMPTY,       // not one whole frame: the file is removed
    UNREADABLE,  // not a WebM file this reader knows (or it cannot be read or changed): left as it is
};

// Completes a WebM recording that ended before its muxer could finish it
// (a full disk, a file-size limit, a pipeline stopped without its end of
// stream), so that any reader opens it whole: the file is cut back to its
// last whole frame, and the sizes and the duration that the muxer writes
// only at its end are written in place. Nothing is appended, so this works
// on a disk that has no room left. `error` says why for UNREADABLE.
WebmEnd finish_webm(const std::string& path, std::string* error = nullptr);

}  // namespace orvanta::camera_manager
