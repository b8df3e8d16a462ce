#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "orvanta/msgs/vorlan.h"
#include "orvanta/topics/topic.h"

// The three topics that join the ground side (SyncOrnetHandler) and the
// file-synchronisation node's side (SyncCompanion) of file synchronisation.
// They hold the node's message types; the ground's are the same fields under
// other ids.

namespace orvanta::filesync {

using RequestTopic = Topic<msgs::vorlan::filesync_request, 1, 512>;
using StatusTopic = Topic<msgs::vorlan::filesync_status, 1, 512>;
using StorageStatusTopic = Topic<msgs::vorlan::filesync_storage_status, 1, 1024>;

// Whether the strings, each with a terminating NUL, fit in a scratch buffer
// of `capacity` bytes beside `used` bytes of other contents.
inline bool strings_fit(size_t capacity, size_t used, std::initializer_list<std::string_view> strings) {
    size_t need = used;
    for (std::string_view s : strings) {
        need += s.size() + 1;
    }
    return need <= capacity;
}

}  // namespace orvanta::filesync
