#pragma once

// Files of the kinds an output path may name, made in a test's directory:
// directories, files, links (relative, absolute, to files not made yet), hard
// links, FIFOs with a reader on them and a character device like the system's
// null device. Tests of outputs build them here; none touches /dev.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/fifo_reader.h"

namespace orvanta::test {

struct Node {
    enum Kind { DIR, FILE, LINK, HARD_LINK, FIFO, DEVICE } kind;
    const char* path;
    // A file's content; a link's text ("{dir}" at its start stands for the
    // scene's directory); the earlier file a hard link names.
    const char* text = "";
};

class FileScene {
public:
    explicit FileScene(std::string dir) : _dir(std::move(dir)) {}

    // Makes the nodes in order; false when one could not be made. `skip` then
    // tells why when the system does not let a test make it (a device, for a
    // test without the privilege), and is empty for a real failure.
    bool build(const std::vector<Node>& nodes, std::string& skip);
    // The same for one case of a table: false when the case cannot run,
    // after a line naming it and why it is skipped; a node that could not be
    // made for another reason fails the test.
    bool build_case(const std::vector<Node>& nodes, const std::string& name);

    // The text of each link the scene made, by its path as the node names
    // it, as the links are now ("(no link)" for one that was replaced).
    std::map<std::string, std::string> link_texts() const;

    std::string at(const std::string& name) const { return _dir + "/" + name; }
    const std::string& dir() const { return _dir; }

    // What the reader of the FIFO at `name` got, once its writer has closed.
    std::string fifo_bytes(const std::string& name);

private:
    std::string _dir;
    std::vector<std::unique_ptr<FifoReader>> _readers;
    std::vector<std::string> _links;
};

// The text of the link at `path`, or "(no link)".
std::string link_text(const std::string& path);

// Every hidden replacement temporary (".<name>.<pid>.<n>.tmp") under `dir`,
// at any depth.
std::vector<std::string> temporaries_under(const std::string& dir);

}  // namespace orvanta::test
