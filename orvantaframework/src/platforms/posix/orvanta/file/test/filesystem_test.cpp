/*
 * Exercises the file helpers on real files: joining paths, listing and deleting, replacing a file
 * whole, clearing leftovers of killed runs, and moving descriptors between owners. A replacement
 * runs through open, which puts a hidden temporary beside the target, then write, then commit,
 * which renames it over the target; discard or destruction before that takes the temporary away.
 * The tests therefore check what remains in the directory as well as the returned values. Where
 * many inputs share one rule, a table of cases drives a single loop. The umask and the working
 * directory belong to the whole process, so tests that change them put them back, and steps that
 * cannot be undone run in a forked child that reports through its exit status.
 */
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orvanta/file/file.h"
#include "support/child_process.h"
#include "support/file_scene.h"
#include "support/temp_dir.h"

namespace {

using orvanta::File;
using orvanta::FileInfo;
namespace filesystem = orvanta::filesystem;

using orvanta::test::FileScene;
using orvanta::test::Node;
using orvanta::test::TempDir;
using orvanta::test::temporaries_under;

using FilesystemHelpers = TempDir;
using FilesystemIteratorTest = TempDir;
using ReplacementFileTest = TempDir;
using FileHandle = TempDir;

// One call of joinn. The size is what joinn is told, not the real size of the buffer, which is 64
// bytes for all cases, so a call that ignores a small size shows up as a changed buffer instead of
// an overrun.
struct JoinCase {
    const char* p1;
    const char* p2;
    size_t size;
    const char* want;  // null: 0 returned and the destination untouched
};

// The room asked for is strlen(p1) + 1 + strlen(p2) + 1. For "ab" and "cd" that is 2 + 1 + 2 + 1 =
// 6, so 6 works and 5 fails. For "ab/" and "cd" it is 7, although the result "ab/cd" and its NUL
// take 6 bytes. A separator is left out after '/' or ':', and when either part is empty.
const JoinCase kJoinCases[] = {
    {"logs", "x", 64, "logs/x"},
    {"logs/", "x", 64, "logs/x"},
    {"a", "", 64, "a"},
    {"ab", "cd", 4, nullptr},
    {"", "x", 64, "x"},
    {"dev:", "x", 64, "dev:x"},
    {"", "", 64, nullptr},  // nothing written
    {"a", "b", 1, nullptr},
    {"a", "b", 0, nullptr},
    // The size must hold both parts, a separator and a NUL, even when no
    // separator is written.
    {"ab", "cd", 6, "ab/cd"},
    {"ab", "cd", 5, nullptr},
    {"ab/", "cd", 7, "ab/cd"},
    {"ab/", "cd", 6, nullptr},
};

TEST(FilesystemJoin, Cases) {
    for (const auto& c : kJoinCases) {
        SCOPED_TRACE(std::string(c.p1) + " + " + c.p2 + " in " + std::to_string(c.size));
        char dst[64];
        // The filler makes a stray write visible: a refused join must leave '#' in the first byte.
        // The NUL in the last byte keeps the string comparison inside the buffer even if joinn
        // wrote no terminator.
        memset(dst, '#', sizeof(dst));
        dst[sizeof(dst) - 1] = '\0';
        const size_t n = filesystem::joinn(dst, c.size, c.p1, c.p2);
        if (c.want == nullptr) {
            EXPECT_EQ(n, 0u);
            // With both parts empty just the returned 0 is checked, and the state of the
            // destination is left open.
            if (*c.p1 != '\0' || *c.p2 != '\0') {
                EXPECT_EQ(dst[0], '#') << "destination changed";
            }
        } else {
            EXPECT_EQ(n, strlen(c.want));
            EXPECT_STREQ(dst, c.want);
        }
    }
}

// The steps build on each other: the directory made here is used for the "already there" and the
// "not empty" cases, and is deleted last but one, once its inner file is gone.
TEST_F(FilesystemHelpers, QueriesAndChanges) {
    write("f", "1");
    const std::string f = at("f");
    const std::string d = at("d");
    const std::string missing = at("missing");

    EXPECT_TRUE(filesystem::file_exists(f.c_str()));
    EXPECT_FALSE(filesystem::file_exists(missing.c_str()));
    EXPECT_FALSE(filesystem::is_dir(f.c_str()));
    EXPECT_FALSE(filesystem::is_dir(missing.c_str()));

    EXPECT_TRUE(filesystem::create_directory(d.c_str()));
    EXPECT_TRUE(filesystem::is_dir(d.c_str()));
    EXPECT_FALSE(filesystem::create_directory(d.c_str())) << "already there";
    // Parents are not made on the way: with "missing" absent, "missing/sub" fails.
    EXPECT_FALSE(filesystem::create_directory((missing + "/sub").c_str())) << "no parent";

    write("d/inner", "x");
    // delete_file takes directories too, as long as they are empty, so the order here is refusal,
    // removal of the inner file, then success.
    EXPECT_FALSE(filesystem::delete_file(d.c_str())) << "a directory that is not empty stays";
    EXPECT_TRUE(filesystem::delete_file(at("d/inner").c_str()));
    EXPECT_TRUE(filesystem::delete_file(d.c_str()));
    EXPECT_FALSE(filesystem::file_exists(d.c_str()));
    EXPECT_TRUE(filesystem::delete_file(f.c_str()));
    EXPECT_FALSE(filesystem::delete_file(f.c_str()));
}

// Collects a listing keyed by full path, so tests need not depend on the order in which the system
// hands out entries. A repeated path is reported as a failure here, since the map alone would hide
// it by overwriting the first entry.
std::map<std::string, FileInfo> list_all(const char* path) {
    std::map<std::string, FileInfo> out;
    filesystem::FilesystemIterator it(path);
    // The same object is passed to next for the whole listing, so a field that next failed to set
    // would carry over from the entry before and show up in the checks.
    FileInfo info{};
    while (it.next(info)) {
        EXPECT_EQ(out.count(info.path), 0u) << "entry handed out twice: " << info.path;
        out[info.path] = info;
    }
    return out;
}

TEST_F(FilesystemIteratorTest, SkipsHiddenEntriesAndGivesSizesAndDirectories) {
    write(".hidden", "secret");
    write("a", "0123456789");
    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
    // The listing does not descend: this file must not appear, and it must not add to the size of
    // "d", which is reported as 0 and not as the size the system gives for a directory.
    write("d/inside", "not listed");

    const auto entries = list_all(dir.c_str());
    ASSERT_EQ(entries.size(), 2u);
    const FileInfo& a = entries.at(at("a"));
    EXPECT_FALSE(a.is_dir);
    EXPECT_EQ(a.size, 10u);
    const FileInfo& d = entries.at(at("d"));
    EXPECT_TRUE(d.is_dir);
    EXPECT_EQ(d.size, 0u);
}

TEST_F(FilesystemIteratorTest, EmptyAndMissingDirectoriesYieldNothing) {
    EXPECT_TRUE(list_all(dir.c_str()).empty());
    const std::string missing = at("missing");
    // Built by hand and not through list_all, because the null dir is part of what is checked: a
    // directory that cannot be opened leaves it null, and next must then return false without
    // reading from it.
    filesystem::FilesystemIterator it(missing.c_str());
    EXPECT_EQ(it.dir, nullptr);
    FileInfo info{};
    EXPECT_FALSE(it.next(info));
}

TEST_F(FilesystemIteratorTest, AnEntryWhosePathWouldBeCutIsSkipped) {
    // The directory path plus '/' plus the name must fit 63 characters.
    const size_t room = sizeof(FileInfo::path) - 1 - dir.size() - 1;
    // Worked through for a directory path of 20 characters: 64 - 1 - 20 - 1 = 42 characters are
    // left for the name, and 20 + 1 + 42 = 63 fill the field up to its NUL. The temporary
    // directory's own path must be short enough to leave more than 2.
    ASSERT_GT(room, 2u);
    const std::string fits(room, 'f');
    const std::string too_long = std::string(room, 'f') + "x";
    // Cut to 63 characters, the long name would read as the short one.
    write(fits, "keep");
    write(too_long, "must not be named");

    // Capturing starts just before the listing and ends right after it, so the text compared below
    // is the listing's whole output: one message for the long name and none for the one that fits.
    testing::internal::CaptureStdout();
    const auto entries = list_all(dir.c_str());
    const std::string out = testing::internal::GetCapturedStdout();

    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.begin()->first, at(fits));
    EXPECT_EQ(entries.begin()->second.size, 4u);
    EXPECT_EQ(out, "filesystem: ERROR: path too long, skipping " + at(too_long) + "\n");
}

TEST_F(ReplacementFileTest, CommitReplacesTheTargetWhole) {
    // The old text is longer than the new one on purpose: overwriting the target without cutting
    // it would leave a tail, which the comparison after the commit would catch.
    write("params.txt", "old content that is longer than the new one\n");
    const std::string target = at("params.txt");
    // The mask belongs to the process, so the old value is kept and put back for the tests that
    // follow.
    const mode_t old_mask = umask(022);

    filesystem::ReplacementFile out;
    ASSERT_TRUE(out.open(target.c_str(), 0644));
    // The new content is not visible before the commit, and its temporary
    // file sits hidden beside the target.
    ASSERT_EQ(out.write("new\n", 4), 4);
    EXPECT_EQ(read("params.txt"), "old content that is longer than the new one\n");
    const std::vector<std::string> during = names();
    // Two names are expected, the target and its temporary. The temporary is looked for at index 0
    // because '.' sorts before 'p'.
    ASSERT_EQ(during.size(), 2u);
    EXPECT_EQ(during[0][0], '.');
    EXPECT_EQ(std::string(out.temporary_path()), at(during[0]));

    ASSERT_TRUE(out.commit());
    umask(old_mask);
    EXPECT_EQ(read("params.txt"), "new\n");
    // The commit renames the temporary and does not copy it, so one name remains.
    EXPECT_EQ(names(), std::vector<std::string>{"params.txt"});
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The target here has no '/', so the temporary's directory has to be taken as the current one.
// That is why the test changes into its own directory first.
TEST_F(ReplacementFileTest, CreatesAMissingTargetAndWorksWithoutADirectoryPart) {
    // The returned string is allocated with malloc and belongs to the caller, so it is copied and
    // freed at once.
    char* cwd = get_current_dir_name();
    const std::string saved_cwd = cwd;
    free(cwd);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    {
        // The inner scope ends the object's life before the directory is changed back, so a
        // relative path used in its cleanup would still mean the same file.
        filesystem::ReplacementFile out;
        ASSERT_TRUE(out.open("plain.txt", 0600));
        ASSERT_EQ(out.write("x", 1), 1);
        EXPECT_TRUE(out.commit());
    }
    ASSERT_EQ(chdir(saved_cwd.c_str()), 0);
    EXPECT_EQ(read("plain.txt"), "x");
    EXPECT_EQ(names(), std::vector<std::string>{"plain.txt"});
}

// Covers both ways of giving up: the first block lets the destructor do it, and the second calls
// discard, after which commit has nothing to put in place and must return false.
TEST_F(ReplacementFileTest, WithoutCommitTheTargetStaysAndNoTemporaryIsLeft) {
    write("params.txt", "old\n");
    const std::string target = at("params.txt");
    {
        filesystem::ReplacementFile out;
        ASSERT_TRUE(out.open(target.c_str(), 0644));
        ASSERT_EQ(out.write("partial", 7), 7);
    }
    EXPECT_EQ(read("params.txt"), "old\n");
    EXPECT_EQ(names(), std::vector<std::string>{"params.txt"});

    filesystem::ReplacementFile out;
    ASSERT_TRUE(out.open(target.c_str(), 0644));
    out.discard();
    EXPECT_FALSE(out.commit());
    EXPECT_EQ(read("params.txt"), "old\n");
    EXPECT_EQ(names(), std::vector<std::string>{"params.txt"});
}

TEST_F(ReplacementFileTest, OpenFailsInAMissingDirectory) {
    const std::string target = at("missing/params.txt");
    filesystem::ReplacementFile out;
    EXPECT_FALSE(out.open(target.c_str(), 0644));
    // errno is part of the contract: open must still show the reason of the failed step after any
    // cleanup of its own. The temporary's path is then an empty string and not null, so it can be
    // printed as it is.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_STREQ(out.temporary_path(), "");
}

TEST_F(ReplacementFileTest, ARenameThatFailsLeavesNoTemporary) {
    // A directory cannot be replaced by a file.
    ASSERT_EQ(mkdir(at("target").c_str(), 0755), 0);
    // Open and write succeed here, since they touch just the temporary; that the target is a
    // directory matters first at the rename. So the failure comes from commit, with "replacing" as
    // its step.
    const std::string target = at("target");
    filesystem::ReplacementFile out;
    ASSERT_TRUE(out.open(target.c_str(), 0644));
    ASSERT_EQ(out.write("x", 1), 1);
    EXPECT_FALSE(out.commit());
    EXPECT_STREQ(out.failed_step(), "replacing");
    EXPECT_TRUE(filesystem::is_dir(target.c_str()));
    // Checked while the object is still alive: the failed commit itself removes the temporary and
    // does not leave that to the destructor.
    EXPECT_EQ(names(), std::vector<std::string>{"target"});
}

// A log file is seen only with its first part written, and grows after.
TEST_F(ReplacementFileTest, CommitKeepingOpenLeavesTheFileOpenAtItsName) {
    // The order is write, commit_keeping_open, release. Before the commit release gives -1, so a
    // descriptor of a file without its final name cannot leave the object.
    const std::string target = at("log_1.ulg");
    filesystem::ReplacementFile out;
    ASSERT_TRUE(out.open(target.c_str(), 0644));
    EXPECT_EQ(out.release(), -1) << "nothing to hand over before the commit";
    ASSERT_EQ(out.write("head", 4), 4);
    // The temporary is the sole entry, so a reader of the directory cannot see the log under its
    // name yet. Cutting dir.size() + 1 characters drops the directory and the '/' from the path.
    EXPECT_EQ(names(), std::vector<std::string>{std::string(out.temporary_path()).substr(dir.size() + 1)});
    ASSERT_TRUE(out.commit_keeping_open());
    EXPECT_EQ(read("log_1.ulg"), "head");
    // From here the File owns the descriptor and closes it. A rename leaves open descriptors on
    // the same file, and the write position is still at 4, so "+data" lands right after "head".
    File kept(out.release());
    ASSERT_TRUE(kept.is_open());
    ASSERT_EQ(kept.write("+data", 5), 5);
    EXPECT_EQ(kept.close(), 0);
    EXPECT_EQ(read("log_1.ulg"), "head+data");
    EXPECT_EQ(names(), std::vector<std::string>{"log_1.ulg"});
}

// Who may read a replaced file is who could before: its permission bits,
// of which the group's and others' only as far as the writer's mode grants
// them, and its owner and group.
TEST_F(ReplacementFileTest, AReplacedFileKeepsItsModeAndOwner) {
    // The mode after a replacement is the owner's bits of the old file plus those group and other
    // bits that both the old file and the writer's mode have. 0664 replaced with 0644 gives owner
    // 6, group 6 & 4 = 4, other 4 & 4 = 4, so 0644; 0700 replaced with 0644 keeps 7 and gives 0
    // and 0. A new file has 0666 less 022, which is 0644.
    struct Case {
        const char* name;
        mode_t before;  // of the file replaced; 0: a new file
        mode_t mode;    // given to open
        mode_t after;
    };
    const Case cases[] = {
        {"a private cloud", 0600, 0666, 0600},
        {"readable by its group", 0640, 0666, 0640},
        {"a private parameters file", 0600, 0644, 0600},
        {"writable by its group, from a writer of 0644", 0664, 0644, 0644},
        {"a key file readable by all becomes private", 0644, 0600, 0600},
        {"the owner's own bits stay", 0700, 0644, 0700},
        {"no set-user bit on new content", 04755, 0777, 0755},
        {"a new file: the mode less the umask", 0, 0666, 0644},
    };
    // Fixed so that the last case has a known result; with a mask of 077, for example, the new
    // file would come out as 0600.
    const mode_t old_mask = umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = at("out.las");
        // Removing a file that is not there is no error for this call, which covers the first
        // round. Later rounds need it so that the new-file case does not meet the file left by the
        // case before.
        std::filesystem::remove(target);
        if (c.before != 0) {
            write("out.las", "old");
            // Set by chmod, which the umask does not affect, so the file has exactly the mode the
            // case names before it is replaced.
            ASSERT_EQ(chmod(target.c_str(), c.before), 0);
        }
        filesystem::ReplacementFile out;
        ASSERT_TRUE(out.open(target.c_str(), c.mode)) << strerror(errno);
        ASSERT_EQ(out.write("new", 3), 3);
        ASSERT_TRUE(out.commit()) << out.failed_step();
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        // The mask is 07777 and not 0777 so that a set-user bit carried over from 04755 would be
        // seen.
        EXPECT_EQ(st.st_mode & 07777, c.after);
        EXPECT_EQ(read("out.las"), "new");
    }
    umask(old_mask);

    // The file a link leads to keeps its mode; the link stays a link.
    write("real.txt", "old");
    ASSERT_EQ(chmod(at("real.txt").c_str(), 0640), 0);
    // The link's text is relative and is read from the link's own directory, so it leads to the
    // real.txt beside it.
    ASSERT_EQ(symlink("real.txt", at("params.txt").c_str()), 0);
    {
        filesystem::ReplacementFile out;
        ASSERT_TRUE(out.open(at("params.txt").c_str(), 0644));
        ASSERT_EQ(out.write("new", 3), 3);
        ASSERT_TRUE(out.commit());
    }
    struct stat st {};
    ASSERT_EQ(stat(at("real.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // lstat looks at the link itself, where stat would follow it and report real.txt, which would
    // pass even if the link had been replaced by a file.
    ASSERT_EQ(lstat(at("params.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // Owner and group, which only a privileged process may give away.
    if (geteuid() != 0) {
        // Leaves just the rest of this test out: the mode and link checks above have already run,
        // and a failure among them still counts.
        GTEST_SKIP() << "the owner of a file can be kept only by a privileged process";
    }
    write("owned.txt", "old");
    // chown takes plain numbers, so no user or group with these ids has to exist.
    ASSERT_EQ(chown(at("owned.txt").c_str(), 4321, 8765), 0);
    ASSERT_EQ(chmod(at("owned.txt").c_str(), 0640), 0);
    filesystem::ReplacementFile out;
    ASSERT_TRUE(out.open(at("owned.txt").c_str(), 0666));
    ASSERT_EQ(out.write("new", 3), 3);
    ASSERT_TRUE(out.commit());
    ASSERT_EQ(stat(at("owned.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // An unprivileged writer cannot keep another's group: the group's bits
    // then go, so that no one of the writer's own group can read it.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    // Privileges dropped with setuid cannot be taken back, so a child drops them and the parent
    // keeps the rights it needs for its own checks. Replacing needs write permission on the
    // directory, not on the old file, which is why the directory was opened to all.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The order matters: once setuid has given up privilege, the groups can no longer be
        // changed. Emptying the supplementary groups first leaves the child in no group but 65534,
        // so it cannot give the new file the group 8765.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(2);
        }
        filesystem::ReplacementFile replaced;
        const bool ok = replaced.open(at("owned.txt").c_str(), 0666) && replaced.write("newer", 5) == 5 &&
                        replaced.commit();
        // Exit status 0 means replaced, 1 a failed replacement, and 2 above that the ids could not
        // be dropped. _exit keeps the child from returning into the test runner and running the
        // remaining tests a second time.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(stat(at("owned.txt").c_str(), &st), 0);
    // The new file is one the child made, so it belongs to the child. The old 0640 loses its group
    // bit because that 4 would now go to a different group, which gives 0600.
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read("owned.txt"), "newer");
}

// A name of up to the system's limit is replaced: its temporary's name
// fits too, and the stale temporaries of a killed replacement are found by
// the name, not by another long name that begins or ends the same way.
TEST_F(ReplacementFileTest, NamesUpToTheLimitAreReplaced) {
    // The id of a process that has ended, for names that must look like the leftovers of a killed
    // run.
    const std::string dead = std::to_string(orvanta::test::ended_process());
    for (size_t len : {size_t{228}, size_t{229}, size_t{245}, size_t{255}}) {
        SCOPED_TRACE(len);
        // Four characters go to ".las", so the whole name has len characters: for 255 that is 251
        // times 'n' and the suffix. Nothing can be added to a name of 255, so its temporary has to
        // carry a shortened stem.
        const std::string name = std::string(len - 4, 'n') + ".las";
        write(name, "old");
        filesystem::ReplacementFile out;
        ASSERT_TRUE(out.open(at(name).c_str(), 0644)) << strerror(errno);
        const std::string temporary = out.temporary_path();
        // Taking off the directory and its '/' leaves the length of the temporary's name alone,
        // which is what NAME_MAX limits.
        EXPECT_LE(temporary.size() - dir.size() - 1, size_t{NAME_MAX});
        ASSERT_EQ(out.write("new", 3), 3);
        ASSERT_TRUE(out.commit()) << out.failed_step() << ": " << strerror(errno);
        EXPECT_EQ(read(name), "new");
        std::filesystem::remove(at(name));
        EXPECT_TRUE(names().empty());

        // What a killed run left, and that of other names like it.
        const std::string stem = filesystem::temporary_stem(name.c_str());
        // Both other names are as long as the real one. The first differs by one character in the
        // middle, at index 114 for a length of 228, so its beginning and end are the same; the
        // second differs just before ".las". A stem made by cutting alone could be equal for two
        // of them, and the count below would then exceed 1.
        const std::string other_head = std::string(len - 4, 'n').replace(len / 2, 1, "x") + ".las";
        const std::string other_tail = std::string(len - 5, 'n') + "x.las";
        // A temporary is named '.', the stem, '.', the process id, '.', a counter and ".tmp".
        write("." + stem + "." + dead + ".3.tmp", "left by a killed run");
        write("." + filesystem::temporary_stem(other_head.c_str()) + "." + dead + ".3.tmp", "another file's");
        write("." + filesystem::temporary_stem(other_tail.c_str()) + "." + dead + ".3.tmp", "another file's");
        EXPECT_EQ(filesystem::remove_stale_temporaries(at(name).c_str()), 1u);
        EXPECT_EQ(names().size(), 2u);
        // Clears the two files left on purpose, since the next length expects an empty directory
        // after its own replacement.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
    }
    // A name that fits is its own stem, so temporaries of ordinary files can be recognised by eye.
    EXPECT_EQ(filesystem::temporary_stem("params.txt"), "params.txt");
}

// The file a link leads to goes, and the link stays for the next
// replacement to make the file again where it was.
TEST_F(FilesystemHelpers, DeletingBehindLinks) {
    ASSERT_EQ(mkdir(at("real").c_str(), 0755), 0);
    write("real/ornet.txt", "KEY 00");
    ASSERT_EQ(symlink("real/ornet.txt", at("ornet.txt").c_str()), 0);
    EXPECT_TRUE(filesystem::delete_file_behind_links(at("ornet.txt").c_str()));
    EXPECT_FALSE(filesystem::file_exists(at("real/ornet.txt").c_str()));
    struct stat st {};
    ASSERT_EQ(lstat(at("ornet.txt").c_str(), &st), 0) << "the link stays";
    // The link now leads nowhere, so a second call finds no file and must say ENOENT; it must not
    // fall back to removing the link.
    EXPECT_FALSE(filesystem::delete_file_behind_links(at("ornet.txt").c_str()));
    EXPECT_EQ(errno, ENOENT);

    write("plain.txt", "x");
    EXPECT_TRUE(filesystem::delete_file_behind_links(at("plain.txt").c_str()));
    EXPECT_FALSE(filesystem::file_exists(at("plain.txt").c_str()));
}

// A program started with standard output closed: the number is held, no
// file the program opens takes it, a write to it fails as before, and no
// output path that leads to it is written.
TEST_F(FilesystemHelpers, ClosedStandardDescriptorsAreHeld) {
    // Closing standard output would silence the test runner itself, so it is done in a child.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(STDOUT_FILENO);
        // One bit for each check, so the exit status names those that failed: 12, for example,
        // means 4 and 8. The largest sum is 127, which fits an exit status.
        int failed = 0;
        // With just descriptor 1 closed the expected value is 2, so the result is a mask, 1 << 1,
        // and not a count.
        failed |= filesystem::hold_standard_descriptors() == 2u ? 0 : 1;
        failed |= fcntl(STDOUT_FILENO, F_GETFD) != -1 ? 0 : 2;
        // The number is taken now, yet a write must still fail with EBADF, the error a closed
        // descriptor gives; a system call gives the same for a descriptor not open for writing.
        failed |= ::write(STDOUT_FILENO, "x", 1) == -1 && errno == EBADF ? 0 : 4;
        File opened;
        // A new file gets the lowest free number, which would be 1 if it were not held. The
        // program's ordinary output would then end up in that file.
        failed |= opened.open_write(at("file").c_str(), O_CREAT, 0644) > STDERR_FILENO ? 0 : 8;
        filesystem::ReplacementFile out;
        failed |= !out.open("/dev/stdout", 0644) && errno == EBADF ? 0 : 16;
        failed |= !out.open("/proc/self/fd/1", 0644) && errno == EBADF ? 0 : 32;
        // A second call finds all three numbers in use and has nothing to hold.
        failed |= filesystem::hold_standard_descriptors() == 0u ? 0 : 64;
        _exit(failed);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(filesystem::hold_standard_descriptors(), 0u) << "all three open here";
}

// Gives an empty string for a file that cannot be opened, and reports no failure. The output cases
// rely on this: for a file not made yet, "before" is empty, and it must be empty again after a
// discard.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The paths are relative to the root of the case's own scene. Where error is set, the open is
// expected to fail and the fields written and kind are not looked at.
struct OutputCase {
    const char* name;
    std::vector<Node> nodes;
    const char* target;   // the path given to the replacement
    const char* written;  // the file the links lead to; null: written in place
    mode_t kind;          // of the file in place, which stays what it was
    int error = 0;        // the open's errno when it must fail
};

// A relative link is read from the directory that holds it: "../real/target.jpg" in "out" leads to
// "real/target.jpg". In the chain, "params.txt" leads to "a/params.txt", whose "../b/params.txt"
// starts from "a" and ends at "b/params.txt"; read from the root it would point outside the scene.
const OutputCase kOutputCases[] = {
    {"a new file", {}, "new.txt", "new.txt", 0},
    {"a regular file", {{Node::FILE, "out.txt", "old"}}, "out.txt", "out.txt", 0},
    {"a link to a file in another directory",
     {{Node::DIR, "out"}, {Node::DIR, "real"}, {Node::FILE, "real/target.jpg", "old"},
      {Node::LINK, "out/link.jpg", "../real/target.jpg"}},
     "out/link.jpg", "real/target.jpg", 0},
    {"a link to a file not made yet", {{Node::DIR, "real"}, {Node::LINK, "link.las", "real/new.las"}}, "link.las",
     "real/new.las", 0},
    {"a chain of links, relative to each link's directory",
     {{Node::DIR, "a"}, {Node::DIR, "b"}, {Node::FILE, "b/params.txt", "old"}, {Node::LINK, "params.txt", "a/params.txt"},
      {Node::LINK, "a/params.txt", "../b/params.txt"}},
     "params.txt", "b/params.txt", 0},
    {"an absolute link", {{Node::FILE, "real.txt", "old"}, {Node::LINK, "abs.txt", "{dir}/real.txt"}}, "abs.txt",
     "real.txt", 0},
    {"a FIFO", {{Node::FIFO, "pipe"}}, "pipe", nullptr, S_IFIFO},
    {"a link to a FIFO", {{Node::FIFO, "pipe"}, {Node::LINK, "out.las", "pipe"}}, "out.las", nullptr, S_IFIFO},
    {"a character device", {{Node::DEVICE, "null"}}, "null", nullptr, S_IFCHR},
    {"links that loop", {{Node::LINK, "a", "b"}, {Node::LINK, "b", "a"}}, "a", nullptr, 0, ELOOP},
};

// The file the output path's links lead to is replaced, its temporary beside
// it, and the links stay; a FIFO or a device is written where it is and stays
// what it was.
TEST_F(ReplacementFileTest, LinksAreFollowedAndWhatIsNoRegularFileIsWrittenInPlace) {
    for (const OutputCase& c : kOutputCases) {
        SCOPED_TRACE(c.name);
        // The position in the table names the directory, 0 for the first case, so cases cannot
        // meet each other's files. This needs c to be a reference into the table, not a copy.
        const std::string root = at(std::to_string(&c - kOutputCases));
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        FileScene scene(root);
        // A scene that could not be built is passed over and the other cases still run; making a
        // device node, for example, needs privilege.
        if (!scene.build_case(c.nodes, c.name)) {
            continue;
        }
        // Taken before the first open and compared at the end, so a link that was replaced or
        // rewritten on the way is noticed.
        const std::map<std::string, std::string> links = scene.link_texts();
        const std::string target = scene.at(c.target);

        filesystem::ReplacementFile out;
        if (c.error != 0) {
            EXPECT_FALSE(out.open(target.c_str(), 0644));
            EXPECT_EQ(errno, c.error);
            EXPECT_TRUE(temporaries_under(root).empty());
            continue;
        }
        if (c.written != nullptr) {
            const std::string written = scene.at(c.written);
            const std::string before = read_text(written);
            // Given up: the file keeps what it had.
            ASSERT_TRUE(out.open(target.c_str(), 0644)) << strerror(errno);
            ASSERT_EQ(out.write("partial", 7), 7);
            out.discard();
            EXPECT_EQ(read_text(written), before);
            EXPECT_TRUE(temporaries_under(root).empty());

            // The same object is opened again after its discard, so discard must leave it ready
            // for another replacement.
            ASSERT_TRUE(out.open(target.c_str(), 0644)) << strerror(errno);
            EXPECT_FALSE(out.in_place());
            const std::string temporary = out.temporary_path();
            // The two directories are compared by identity and not as text, since the temporary's
            // path may spell the directory another way, for instance through "out/..".
            EXPECT_TRUE(std::filesystem::equivalent(temporary.substr(0, temporary.rfind('/')),
                                                    written.substr(0, written.rfind('/'))))
                << temporary << ": the temporary sits beside the file it replaces";
            ASSERT_EQ(out.write("new\n", 4), 4);
            ASSERT_TRUE(out.commit()) << out.failed_step();
            EXPECT_EQ(read_text(written), "new\n");
            struct stat st {};
            // lstat, because the place the links lead to must now hold a regular file itself and
            // not another link.
            ASSERT_EQ(lstat(written.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
        } else {
            ASSERT_TRUE(out.open(target.c_str(), 0644)) << strerror(errno);
            // Writing in place uses no temporary, so its path is empty, and the bytes go straight
            // to the FIFO or device.
            EXPECT_TRUE(out.in_place());
            EXPECT_STREQ(out.temporary_path(), "");
            ASSERT_EQ(out.write("new\n", 4), 4);
            ASSERT_TRUE(out.commit()) << out.failed_step();
            struct stat st {};
            // stat follows links here, so the case of a link to a FIFO reports the kind of the
            // FIFO behind it.
            ASSERT_EQ(stat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & S_IFMT, c.kind) << "still what it was";
            if (c.kind == S_IFIFO) {
                // Reads by the name "pipe" and not by c.target, because in one of the two FIFO
                // cases the target is a link to it.
                EXPECT_EQ(scene.fifo_bytes("pipe"), "new\n");
            }
        }
        EXPECT_EQ(scene.link_texts(), links) << "the links stay the same links";
        EXPECT_TRUE(temporaries_under(root).empty());
    }
}

// What a killed replacement left is found beside the file the links lead to;
// a target written in place has none.
TEST_F(ReplacementFileTest, StaleTemporariesBesideTheFileTheLinksLeadTo) {
    const std::string dead = std::to_string(orvanta::test::ended_process());
    ASSERT_EQ(mkdir(at("real").c_str(), 0755), 0);
    write("real/params.txt", "old");
    ASSERT_EQ(symlink("real/params.txt", at("params.txt").c_str()), 0);
    // The search takes both the directory and the name from the file behind the link. This one is
    // in "real" and goes; the next has a fitting name too, but lies beside the link and stays.
    write("real/.params.txt." + dead + ".0.tmp", "left by a killed save");
    write(".params.txt." + dead + ".1.tmp", "not of this file: the link is not replaced");
    EXPECT_EQ(filesystem::remove_stale_temporaries(at("params.txt").c_str()), 1u);
    EXPECT_FALSE(filesystem::file_exists(at("real/.params.txt." + dead + ".0.tmp").c_str()));
    EXPECT_TRUE(filesystem::file_exists(at(".params.txt." + dead + ".1.tmp").c_str()));

    orvanta::test::FifoReader pipe(at("pipe"));
    ASSERT_TRUE(pipe.made());
    // The name fits the pattern for "pipe" and its process has ended, yet the count must be 0,
    // because a FIFO is written in place.
    write(".pipe." + dead + ".0.tmp", "x");
    EXPECT_EQ(filesystem::remove_stale_temporaries(at("pipe").c_str()), 0u);
}

// Two paths in one scene, and whether both lead to the same existing file.
struct SameFileCase {
    const char* name;
    std::vector<Node> nodes;
    const char* a;
    const char* b;
    bool same;
};

// What counts is the file reached, not path or content: a hard link is the same file under a
// second name, while a copy with equal bytes is another. Where one of the paths has no file behind
// it the answer is false, even for a dangling link and the very name it leads to.
const SameFileCase kSameFileCases[] = {
    {"one path", {{Node::FILE, "rec.olidar", "x"}}, "rec.olidar", "rec.olidar", true},
    {"a link to it", {{Node::FILE, "rec.olidar", "x"}, {Node::LINK, "out.las", "rec.olidar"}}, "rec.olidar", "out.las",
     true},
    {"a hard link to it", {{Node::FILE, "photo.orw", "x"}, {Node::HARD_LINK, "out.jpg", "photo.orw"}}, "photo.orw",
     "out.jpg", true},
    {"another spelling", {{Node::DIR, "d"}, {Node::FILE, "x", "x"}}, "x", "d/../x", true},
    {"a FIFO and a link to it", {{Node::FIFO, "pipe"}, {Node::LINK, "out", "pipe"}}, "pipe", "out", true},
    {"a copy", {{Node::FILE, "a", "x"}, {Node::FILE, "b", "x"}}, "a", "b", false},
    {"an output not made yet", {{Node::FILE, "rec.olidar", "x"}}, "rec.olidar", "out.las", false},
    {"a link to a file not made yet", {{Node::LINK, "out.las", "new.las"}}, "out.las", "new.las", false},
};

TEST_F(FilesystemHelpers, SameFileAfterLinks) {
    for (const SameFileCase& c : kSameFileCases) {
        SCOPED_TRACE(c.name);
        const std::string root = at(std::to_string(&c - kSameFileCases));
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        FileScene scene(root);
        ASSERT_TRUE(scene.build_case(c.nodes, c.name));
        // Asked both ways round, since the order of the two paths must not change the answer.
        EXPECT_EQ(filesystem::same_file(scene.at(c.a).c_str(), scene.at(c.b).c_str()), c.same);
        EXPECT_EQ(filesystem::same_file(scene.at(c.b).c_str(), scene.at(c.a).c_str()), c.same);
        File opened;
        // The comparison with an open descriptor is made when the scene's first node is a regular
        // file and the first path opens. The check of the kind comes first so that a FIFO is not
        // opened for reading, which would wait for a writer.
        if (c.nodes[0].kind == Node::FILE && opened.open_read(scene.at(c.a).c_str()) >= 0) {
            EXPECT_EQ(filesystem::same_file(scene.at(c.b).c_str(), opened.fd()), c.same) << "against a descriptor";
        }
    }
}

// Temporaries of ended processes (and of an earlier process with this id) go;
// those of a running process, of other files, and files that only look alike
// stay.
TEST_F(ReplacementFileTest, StaleTemporariesAreRemoved) {
    const std::string dead = std::to_string(orvanta::test::ended_process());
    const std::string own = std::to_string(getpid());
    // The parent is still running while the test does, so its id stands for a live process that
    // may be using its temporary.
    const std::string alive = std::to_string(getppid());
    // A file with this process's own id counts as stale, because no replacement is open here and
    // ids are used again. The counter 4294967295 is the largest 32-bit unsigned value, so the full
    // range has to be accepted.
    const std::vector<std::string> stale = {".params.txt." + dead + ".0.tmp", ".params.txt." + own + ".4294967295.tmp"};
    // Each name fails one condition: the target itself, a running process, another target, no
    // counter, no leading dot, text after ".tmp", and an id that is not a number.
    const std::vector<std::string> kept = {
        "params.txt",
        ".params.txt." + alive + ".3.tmp",
        ".ornet.txt." + dead + ".1.tmp",
        ".params.txt." + dead + ".tmp",
        "params.txt." + dead + ".0.tmp",
        ".params.txt." + dead + ".0.tmp~",
        ".params.txt.x" + dead + ".0.tmp",
    };
    for (const std::string& name : stale) {
        write(name, "x");
    }
    for (const std::string& name : kept) {
        write(name, "x");
    }
    EXPECT_EQ(filesystem::remove_stale_temporaries(at("params.txt").c_str()), stale.size());
    std::vector<std::string> want = kept;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names(), want);

    // By pattern, in a directory.
    write(".log_2.ulg." + dead + ".7.tmp", "x");
    // The pattern is held against the target's name inside the temporary's name, here
    // "20260101_101010.ulg"; the whole name ends in ".tmp" and would not match "*.ulg".
    write(".20260101_101010.ulg." + dead + ".8.tmp", "x");
    EXPECT_EQ(filesystem::remove_stale_temporaries(dir.c_str(), "*.ulg"), 2u);
    EXPECT_EQ(names(), want);
    // A directory that does not exist holds nothing to remove, so the result is 0 and not an
    // error.
    EXPECT_EQ(filesystem::remove_stale_temporaries(at("missing/params.txt").c_str()), 0u);
}

// Each removal is reported with its path as the target names its directory:
// only what a replacement of this target in a process that has ended (or an
// earlier process with this id) left behind, not the files of running
// processes, of other targets, of other names or other kinds.
TEST_F(ReplacementFileTest, StaleTemporariesOfEndedProcessesAreRemoved) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(0);
    }
    int status = 0;
    // Waiting is needed for more than the status: until the child is reaped its id still exists,
    // and its files would look like those of a running process.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::string ended = std::to_string(child);
    const std::string own = std::to_string(getpid());
    const std::vector<std::string> kept = {
        "out.jpg",
        ".out.jpg.1.0.tmp",                  // a process that runs
        ".other.jpg." + ended + ".0.tmp",    // another target
        ".out.jpg." + ended + ".x.tmp",      // not a counter
        ".out.jpg." + ended + ".0.tmp.bak",  // another name
        ".out.jpg." + ended + ".tmp",        // no counter
        "out.jpg." + ended + ".0.tmp",       // not hidden
    };
    for (const std::string& name : kept) {
        write(name, "x");
    }
    write(".out.jpg." + ended + ".3.tmp", "left by a killed run");
    write(".out.jpg." + ended + ".17.tmp", "and another");
    // The name is right in all its parts, so just its being a directory keeps it. It is added to
    // the expected names further down.
    ASSERT_EQ(mkdir(at(".out.jpg." + ended + ".1.tmp").c_str(), 0755), 0);  // not a file

    std::vector<std::string> reported;
    write(".out.jpg." + own + ".0.tmp", "left by an earlier process with this id");
    // The callback receives the path and an error, 0 for a file that was removed.
    const size_t removed = filesystem::remove_stale_temporaries(at("out.jpg").c_str(), [&](const char* path, int error) {
        EXPECT_EQ(error, 0) << path;
        reported.emplace_back(path);
    });
    std::vector<std::string> removed_paths = {at(".out.jpg." + ended + ".17.tmp"), at(".out.jpg." + ended + ".3.tmp"),
                                              at(".out.jpg." + own + ".0.tmp")};
    // Directory order is not fixed, so both lists are sorted before they are compared.
    std::sort(reported.begin(), reported.end());
    std::sort(removed_paths.begin(), removed_paths.end());
    EXPECT_EQ(reported, removed_paths);
    EXPECT_EQ(removed, 3u);
    std::vector<std::string> want = kept;
    want.push_back(".out.jpg." + ended + ".1.tmp");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names(), want);
}

TEST_F(FileHandle, ReadFullStopsOnlyAtTheEnd) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    File reader(fds[0]);
    {
        // The writer lives in its own scope so that the write end is closed before reading. With
        // it open, a read that asks for more than is there would wait and not see the end.
        File writer(fds[1]);
        // Two separate writes arrive as two reads on the pipe.
        ASSERT_EQ(writer.write("abc", 3), 3);
        ASSERT_EQ(writer.write("de", 2), 2);
    }
    char buf[16] = {};
    // Five bytes are in the pipe. The first call must gather 4, more than the first write held;
    // the second asks for 8 and gets the 1 that is left; the third gets 0.
    EXPECT_EQ(reader.read_full(buf, 4), 4);
    EXPECT_EQ(reader.read_full(buf + 4, 8), 1) << "a short count means the end";
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(reader.read_full(buf, 8), 0);
}

TEST_F(FileHandle, AFailedWriteAndAFailedOpenAreReported) {
    write("f", "x");
    File read_only;
    ASSERT_GE(read_only.open_read(at("f").c_str()), 0);
    // The descriptor is valid but open for reading alone, which the system reports as EBADF. The
    // failure must reach the caller, and the file must keep its content.
    EXPECT_EQ(read_only.write("y", 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(read_only.close(), 0);
    EXPECT_EQ(read_only.close(), 0) << "closing twice is harmless";
    EXPECT_EQ(read("f"), "x");

    File missing;
    EXPECT_EQ(missing.open_read(at("missing").c_str()), -1);
    EXPECT_FALSE(missing.is_open());
}

// An input read whole as a file is one only when its links lead to a
// regular file; anything else is refused with its reason at once, a FIFO
// without a writer included, which a plain open would wait on for good.
TEST_F(FileHandle, OnlyARegularFileIsReadAsAnInput) {
    write("f.txt", std::string(5000, 'x') + "end");
    write("empty.txt", "");
    ASSERT_EQ(symlink("f.txt", at("link.txt").c_str()), 0);
    ASSERT_EQ(mkdir(at("dir").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(at("pipe").c_str(), 0644), 0);
    ASSERT_EQ(symlink("pipe", at("link-to-pipe").c_str()), 0);
    // The last field has two meanings: the expected content when the file opens, and the expected
    // reason when it does not.
    struct Case {
        std::string path;
        File::OpenResult result;
        std::string content_or_why;
    };
    const Case cases[] = {
        // Across the reader's chunk.
        {at("f.txt"), File::OpenResult::opened, std::string(5000, 'x') + "end"},
        {at("empty.txt"), File::OpenResult::opened, ""},
        {at("link.txt"), File::OpenResult::opened, std::string(5000, 'x') + "end"},
        {at("missing.txt"), File::OpenResult::failed, "No such file or directory"},
        {at("dir"), File::OpenResult::not_regular, "Is a directory"},
        {at("pipe"), File::OpenResult::not_regular, "not a regular file"},
        {at("link-to-pipe"), File::OpenResult::not_regular, "not a regular file"},
        {"/dev/null", File::OpenResult::not_regular, "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        File file;
        std::string why;
        EXPECT_EQ(file.open_regular(c.path.c_str(), &why), c.result);
        EXPECT_EQ(file.is_open(), c.result == File::OpenResult::opened);
        if (file.is_open()) {
            // A FIFO can be opened without waiting for a writer by means of O_NONBLOCK. The
            // descriptor handed out must not have that flag set, so that later reads behave as on
            // a plain open.
            EXPECT_EQ(fcntl(file.fd(), F_GETFL) & O_NONBLOCK, 0);
        }
        std::string content;
        // Cleared so that the reason compared below comes from read_regular_file and is not the
        // one open_regular left behind.
        why.clear();
        EXPECT_EQ(filesystem::read_regular_file(c.path.c_str(), content, &why),
                  c.result == File::OpenResult::opened);
        EXPECT_EQ(c.result == File::OpenResult::opened ? content : why, c.content_or_why);
    }
}

// One descriptor passes through a move construction and a move assignment. After the first the
// source must no longer count as open, since otherwise two objects would close the same number.
TEST_F(FileHandle, MovingHandsOverTheDescriptor) {
    write("f", "x");
    File a;
    ASSERT_GE(a.open_read(at("f").c_str()), 0);
    const int fd = a.fd();
    File b(std::move(a));
    EXPECT_FALSE(a.is_open());
    EXPECT_EQ(b.fd(), fd);
    File c;
    c = std::move(b);
    EXPECT_EQ(c.fd(), fd);
    EXPECT_EQ(c.close(), 0);
    // F_GETFD fails just when the number is not open, so -1 shows that the last owner's close
    // reached the system.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closed";
}

}  // namespace
