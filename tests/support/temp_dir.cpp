/*
 * Makes, fills, lists and removes test directories; the empty path that stands for a failed
 * creation is accepted by the removal as nothing to do.
 */
#include "support/temp_dir.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <dirent.h>

namespace orvanta::test {

std::string make_temp_dir(const std::string& prefix) {
    // mkdtemp overwrites the six X's in this buffer, so on success the pattern itself is the new
    // path.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

std::string remove_temp_dir(const std::string& dir) {
    std::error_code error;
    if (!dir.empty()) {
        // With an error_code this reports failures instead of throwing, and a directory already
        // gone is no error.
        std::filesystem::remove_all(dir, error);
    }
    return error ? error.message() : std::string();
}

void TempDir::write(const std::string& name, const std::string& content) const {
    std::ofstream(at(name), std::ios::binary) << content;
}

std::string TempDir::read(const std::string& name) const {
    std::ifstream in(at(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> TempDir::names() const {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    while (const dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            out.emplace_back(e->d_name);
        }
    }
    closedir(d);
    // readdir promises no order.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace orvanta::test
