#pragma once

#include <functional>

namespace orvanta {
namespace filesystem {

// Makes a stop by SIGINT, SIGTERM or SIGHUP remove the temporary files the
// process holds (StopTemporary, and so every ReplacementFile's temporary) and
// then end the process by the signal's default action, so that its parent
// sees what ended it and no temporary is left until the next run. For a
// program that keeps these signals' default action; one with an orderly stop
// of its own does not call it. A signal the process was started with
// ignored (nohup, a background job) stays ignored, and one with a handler
// keeps it. Call it first thing, before any thread or temporary file exists.
void remove_temporaries_on_stop();

// One temporary file of the process that a stop removes while this object
// holds it. In a program that did not call remove_temporaries_on_stop it
// holds nothing, and make() only runs the maker.
class StopTemporary {
public:
    StopTemporary() = default;
    ~StopTemporary() { release(); }
    StopTemporary(const StopTemporary&) = delete;
    StopTemporary& operator=(const StopTemporary&) = delete;

    // Runs `make_file`, which creates the file and gives its path (null or
    // empty when it made none), and holds the path: no stop comes between
    // the file's making and its holding, and a stop that comes while the
    // maker runs waits for it. False, with nothing run and errno EINTR, once
    // a stop has begun: the process is ending.
    bool make(const std::function<const char*()>& make_file);

    // Gives the file up: called once it has been put in place (renamed) or
    // removed, never before, so that a stop in between finds only a path
    // with no file behind it.
    void release();

private:
    int _slot = -1;
};

}  // namespace filesystem
}  // namespace orvanta
