// Preloaded into sensorbay by a test: once main has returned, the runtime's
// exit never ends, as when a library's finaliser waits on a thread that is
// still ending. Other programs the test starts (GStreamer's plug-in scanner)
// end as usual.
#include <errno.h>
#include <unistd.h>

#include <cstring>

namespace {

__attribute__((destructor)) void never_end() {
    if (std::strcmp(program_invocation_short_name, "sensorbay") != 0) {
        return;
    }
    for (;;) {
        pause();
    }
}

}  // namespace
