// Directory locks: one holder at a time, another process's lock seen as
// such, nothing left in the directory, the lock gone with its holder.
#include "orvanta/file/directory_lock.h"

#include <cerrno>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/capture_stdout.h"
#include "support/temp_dir.h"

namespace {

using orvanta::filesystem::DirectoryLock;
using orvanta::test::TempDir;

using DirectoryLockTest = TempDir;

// Whether a child process can take the lock on `dir`: 0 when it can, 1 when
// another holds it, 2 on any other failure.
int lock_in_child(const std::string& dir) {
    const pid_t pid = fork();
    if (pid == 0) {
        DirectoryLock lock;
        _exit(lock.lock(dir.c_str()) ? 0 : errno == EWOULDBLOCK ? 1 : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(DirectoryLockTest, OneHolderAtATime) {
    EXPECT_EQ(lock_in_child(dir), 0) << "free at first";
    {
        DirectoryLock first;
        ASSERT_TRUE(first.lock(dir.c_str()));
        EXPECT_TRUE(first.held());
        EXPECT_TRUE(first.lock(dir.c_str())) << "held already";
        EXPECT_EQ(lock_in_child(dir), 1) << "another process is refused";
        DirectoryLock second;
        EXPECT_FALSE(second.lock(dir.c_str())) << "so is another lock of this one";
        EXPECT_EQ(errno, EWOULDBLOCK);
        EXPECT_FALSE(second.held());
        EXPECT_EQ(names(), std::vector<std::string>{}) << "nothing is made in the directory";
    }
    EXPECT_EQ(lock_in_child(dir), 0) << "free again once its holder is gone";
}

TEST_F(DirectoryLockTest, AMissingDirectoryIsNotLocked) {
    DirectoryLock lock;
    EXPECT_FALSE(lock.lock(at("missing").c_str()));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(lock.held());
}

// The working directory of a simulator: a second one is refused with one
// line that names the directory.
TEST_F(DirectoryLockTest, TheWorkingDirectoryIsLockedOrTheLineSaysWhy) {
    char previous[4096] = {};
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    DirectoryLock first;
    DirectoryLock second;
    bool first_locked = false;
    bool second_locked = true;
    const std::string out = orvanta::test::capture_stdout([&] {
        first_locked = orvanta::filesystem::lock_working_directory(first);
        second_locked = orvanta::filesystem::lock_working_directory(second);
    });
    EXPECT_EQ(chdir(previous), 0);
    EXPECT_TRUE(first_locked);
    EXPECT_FALSE(second_locked);
    EXPECT_EQ(out, "ERROR: another simulator runs in " + dir +
                       ": one per directory, as they keep params.txt and ornet.txt there\n");
}

}  // namespace
