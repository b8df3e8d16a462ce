#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace orvanta::test {

// The id of a process that has ended: what a writer killed before its
// commit left behind carries such an id.
inline pid_t ended_process() {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

// A fresh directory for each test, removed with its contents afterwards, and
// plain-library readers and writers of the files in it.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvanta_files_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::error_code error;
        std::filesystem::remove_all(dir, error);
        EXPECT_FALSE(error) << error.message();
    }

    std::string at(const std::string& name) const { return dir + "/" + name; }

    void write(const std::string& name, const std::string& content) const {
        std::ofstream(at(name), std::ios::binary) << content;
    }

    std::string read(const std::string& name) const {
        std::ifstream in(at(name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Every name in the directory, hidden ones included, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        DIR* d = opendir(dir.c_str());
        while (const dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
                out.emplace_back(e->d_name);
            }
        }
        closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string dir;
};

}  // namespace orvanta::test
