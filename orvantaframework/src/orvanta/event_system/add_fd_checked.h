#pragma once

#include <sys/select.h>

namespace orvanta::event_system {

// Adds `fd` to `set`. select can only wait on descriptors below FD_SETSIZE, and
// FD_SET on a larger one writes past the set (onto the caller's stack), so such
// a descriptor, or a negative one, is refused with an error line and false.
bool add_fd_checked(int fd, fd_set* set);

// Membership of `fd` in `set`; false for a descriptor that no set can hold.
bool fd_is_set_checked(int fd, const fd_set* set);

}  // namespace orvanta::event_system
