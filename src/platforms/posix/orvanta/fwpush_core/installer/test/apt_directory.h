#pragma once

// A temporary APT directory with a stand-in installer script: it records its
// working directory and arguments, copies sources.list aside, writes its
// first argument into pkg-cache.txt and exits with the code the test chose
// (or kills itself). It installs nothing and calls nothing.

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orvanta::fwpush_core::test {

// How the stand-in script ends.
struct ScriptEnd {
    int exit_code = 0;
    bool kill_itself = false;
};

inline void write_apt_script(const std::string& apt_directory, ScriptEnd end) {
    std::ofstream script(apt_directory + "/apt-install.sh");
    script << "# Stand-in installer: records how it was run, installs nothing.\n"
              "printf '%s\\n' \"$PWD\" >> runs.txt\n"
              "printf '%s\\n' \"$@\" > args.txt\n"
              "for f in /proc/$$/fd/*; do printf '%s\\n' \"${f##*/}\"; done > fds.txt\n"
              "if [ -f sources.list ]; then\n"
              "  while IFS= read -r line || [ -n \"$line\" ]; do printf '%s\\n' \"$line\"; done < sources.list"
              " > sources-copy.txt\n"
              "fi\n"
              "printf '%s\\n' \"$1\" > pkg-cache.txt\n";
    if (end.kill_itself) {
        script << "kill -9 $$\n";
    }
    script << "exit " << end.exit_code << "\n";
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

inline bool file_exists(const std::string& path) {
    struct stat s {};
    return stat(path.c_str(), &s) == 0;
}

}  // namespace orvanta::fwpush_core::test
