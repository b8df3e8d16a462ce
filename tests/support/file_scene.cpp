/*
 * Turns a list of nodes into real entries on disk and later reports what became of them. build()
 * works through the list in order and remembers links and FIFO readers, which link_texts() and
 * fifo_bytes() consult after the code under test has run. build_case() wraps build() for tables of
 * cases, turning its result into a test failure or a printed skip.
 */
#include "support/file_scene.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

namespace orvanta::test {

bool FileScene::build(const std::vector<Node>& nodes, std::string& skip) {
    skip.clear();
    for (const Node& n : nodes) {
        const std::string path = at(n.path);
        bool made = false;
        switch (n.kind) {
            case Node::DIR:
                made = mkdir(path.c_str(), 0755) == 0;
                break;
            case Node::FILE:
                made = static_cast<bool>(std::ofstream(path, std::ios::binary) << n.text);
                break;
            case Node::LINK: {
                std::string text = n.text;
                // With the scene in /tmp/s, "{dir}/a" becomes "/tmp/s/a", the 5 being the length
                // of the marker. Other texts go in unchanged, so a relative one resolves from the
                // link's own directory.
                if (text.rfind("{dir}", 0) == 0) {
                    text = _dir + text.substr(5);
                }
                made = symlink(text.c_str(), path.c_str()) == 0;
                _links.emplace_back(n.path);
                break;
            }
            case Node::HARD_LINK:
                made = link(at(n.text).c_str(), path.c_str()) == 0;
                break;
            case Node::FIFO:
                // The scene owns the reader, which keeps the FIFO open for reading until the scene
                // is destroyed.
                _readers.push_back(std::make_unique<FifoReader>(path));
                made = _readers.back()->made();
                break;
            case Node::DEVICE:
                made = mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
                // Only EPERM counts as a reason to skip; another error leaves `skip` empty, which
                // build_case() reports as a failure.
                if (!made && errno == EPERM) {
                    skip = "making a device needs the privilege to";
                }
                break;
        }
        // Stops at the first failure; nodes already made stay on disk.
        if (!made) {
            return false;
        }
    }
    return true;
}

bool FileScene::build_case(const std::vector<Node>& nodes, const std::string& name) {
    std::string skip;
    if (build(nodes, skip)) {
        return true;
    }
    if (skip.empty()) {
        ADD_FAILURE() << name << ": the files of the case could not be made";
    } else {
        std::cout << "[ SKIPPED  ] " << name << ": " << skip << "\n";
    }
    return false;
}

std::map<std::string, std::string> FileScene::link_texts() const {
    std::map<std::string, std::string> out;
    for (const std::string& name : _links) {
        out[name] = link_text(at(name));
    }
    return out;
}

// Finds the reader by full path; its bytes() may wait for the writer to finish.
std::string FileScene::fifo_bytes(const std::string& name) {
    for (auto& reader : _readers) {
        if (reader->path() == at(name)) {
            return reader->bytes();
        }
    }
    return "(no such FIFO)";
}

std::string link_text(const std::string& path) {
    char text[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), text, sizeof(text));
    // readlink adds no terminating zero, so the length comes from `n`. It fails for a missing path
    // and for one that is not a link, and both give "(no link)".
    return n < 0 ? "(no link)" : std::string(text, static_cast<size_t>(n));
}

std::vector<std::string> temporaries_under(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // ".out.12.0.tmp" matches, while "out.tmp" lacks the leading dot and a bare ".tmp" is too
        // short.
        if (name[0] == '.' && name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
            out.push_back(entry.path().string());
        }
    }
    return out;
}

}  // namespace orvanta::test
