// Failures after the new file exists take it back, and failures that let
// the run go on still show in its exit status: a step that fails in the
// middle of the copy, a file-size limit, a log line that cannot be written,
// a mode a new folder cannot get.
#include "support/installer.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::vector<std::string> names_in(const std::string &folder)
{
    std::vector<std::string> names;
    DIR *d = opendir(folder.c_str());
    while (dirent *e = d != nullptr ? readdir(d) : nullptr)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    if (d != nullptr)
        closedir(d);
    return names;
}

bool has_temporary(const std::string &folder)
{
    for (const auto &name : names_in(folder))
        if (name.rfind("INS@", 0) == 0)
            return true;
    return false;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

ino_t inode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The installer with a file-size limit of limit bytes.
RunResult run_limited(const TempDir &dir, const std::string &limit, std::vector<std::string> args)
{
    args.insert(args.begin(), {"/usr/bin/prlimit", "--fsize=" + limit, INSTALL_PROGRAM});
    RunOptions options;
    options.cwd = dir.path();
    return run_program(args, options);
}

} // namespace

TEST(InstallFailureCleanup, AFailureInTheCopyTakesTheNewFileBack)
{
    // The copy's first step fails: under -S the old target stays and no
    // temporary is left; written at the target's name, the name is left
    // empty rather than holding an empty 0600 file.
    for (bool safe : {true, false}) {
        TempDir dir;
        write_file(dir / "src", pattern(5000, 1));
        write_file(dir / "target", "old");
        ino_t old = inode_of(dir / "target");
        std::vector<std::string> args = {"src", "target"};
        if (safe)
            args.insert(args.begin(), "-S");
        RunResult r = run_install(dir, args, preload("fail-read"));
        EXPECT_EQ(r.status, 71) << safe;
        EXPECT_EQ(r.err, "install: src: Input/output error\n") << safe;
        EXPECT_FALSE(has_temporary(dir.path())) << safe;
        if (safe) {
            EXPECT_EQ(inode_of(dir / "target"), old);
            EXPECT_EQ(read_file(dir / "target"), "old");
        } else {
            EXPECT_FALSE(exists(dir / "target"));
        }
    }
}

TEST(InstallFailureCleanup, AFileSizeLimitFailsTheWriteInsteadOfKillingTheInstaller)
{
    if (access("/usr/bin/prlimit", X_OK) != 0)
        GTEST_SKIP() << "no prlimit to set the file-size limit";
    // 3 MiB goes through a mapping, 9 MiB through the kernel's copy; both
    // meet the 1 MiB limit.
    struct Case {
        size_t size;
        bool safe;
    } const cases[] = {{3u << 20, true}, {3u << 20, false}, {9u << 20, true}, {9u << 20, false}};
    for (const auto &c : cases) {
        TempDir dir;
        write_file(dir / "src", pattern(c.size, 2));
        write_file(dir / "target", "old");
        std::vector<std::string> args = {"src", "target"};
        if (c.safe)
            args.insert(args.begin(), "-S");
        RunResult r = run_limited(dir, "1048576", args);
        std::string which = std::to_string(c.size) + (c.safe ? " -S" : "");
        EXPECT_EQ(r.status, 71) << which << ": " << r.err;
        bool named = r.err.find("File too large") != std::string::npos ||
                     r.err.find("short write to") != std::string::npos;
        EXPECT_TRUE(named) << which << ": " << r.err;
        EXPECT_FALSE(has_temporary(dir.path())) << which;
        if (c.safe)
            EXPECT_EQ(read_file(dir / "target"), "old") << which;
        else
            EXPECT_FALSE(exists(dir / "target")) << which;
    }
}

TEST(InstallFailureCleanup, ALogLineThatCannotBeWrittenFailsTheRunAtItsEnd)
{
    if (access("/usr/bin/prlimit", X_OK) != 0)
        GTEST_SKIP() << "no prlimit to set the file-size limit";
    // The log is already as large as the limit allows: its next line cannot
    // be written. Both files are installed, the run goes on, and ends 71.
    TempDir dir;
    write_file(dir / "log", "#" + std::string(4094, '-') + "\n");
    write_file(dir / "a", "a");
    write_file(dir / "b", "b");
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    RunResult r = run_limited(dir, "4096", {"-M", "log", "a", "b", "d"});
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err, "install: can't write log: File too large\n"
                     "install: can't write log: File too large\n");
    EXPECT_EQ(read_file(dir / "d/a"), "a");
    EXPECT_EQ(read_file(dir / "d/b"), "b");
}

TEST(InstallFailureCleanup, AModeANewFolderCannotGetFailsTheRunAtItsEnd)
{
    // A folder this run made keeps no mode of its own to fall back on; one
    // that was there keeps its mode, and the warning says enough.
    struct Case {
        bool existed;
        int status;
    } const cases[] = {{false, 71}, {true, 0}};
    for (const auto &c : cases) {
        TempDir dir;
        ASSERT_EQ(mkdir((dir / "y").c_str(), 0755), 0);
        if (c.existed) {
            ASSERT_EQ(system(("mkdir -p " + dir / "a/b/c").c_str()), 0);
        }
        RunResult r = run_install(dir, {"-d", "-m", "0750", "a/b/c", "y"}, preload("fail-chmod"));
        EXPECT_EQ(r.status, c.status) << c.existed;
        // The run went on to the next operand, which was there before.
        EXPECT_EQ(r.err, "install: chmod 750 a/b/c: Operation not permitted\n"
                         "install: chmod 750 y: Operation not permitted\n")
            << c.existed;
    }
}
