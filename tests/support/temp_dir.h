#pragma once

// Fresh directories for tests, removed with their contents afterwards: a
// directory made on its own, one owned by an object, and a test fixture with
// plain-library readers and writers of the files in its directory.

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

// A new directory "<TMPDIR or /tmp>/<prefix>XXXXXX"; its path, or an empty
// text when it could not be made.
std::string make_temp_dir(const std::string& prefix = "orvanta_test_");

// Removes a directory and everything in it; what went wrong, or an empty
// text.
std::string remove_temp_dir(const std::string& dir);

// A directory that lives as long as the object.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "orvanta_test_") : _path(make_temp_dir(prefix)) {}
    ~ScratchDir() { remove_temp_dir(_path); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return _path; }
    std::string path(const std::string& name) const { return _path + "/" + name; }

private:
    std::string _path;
};

// A fresh directory for each test.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("orvanta_files_");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        const std::string error = remove_temp_dir(dir);
        EXPECT_TRUE(error.empty()) << error;
    }

    std::string at(const std::string& name) const { return dir + "/" + name; }

    void write(const std::string& name, const std::string& content) const;
    std::string read(const std::string& name) const;
    // Every name in the directory, hidden ones included, sorted.
    std::vector<std::string> names() const;

    std::string dir;
};

}  // namespace orvanta::test
