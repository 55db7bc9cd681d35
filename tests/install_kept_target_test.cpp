// Which target -C may keep when the installed file is a stripped one: only
// the file examined at the start, and only when its bytes, read from the
// first one, are those of the stripped file; the digest logged is then that
// of the file left at the target.
#include "support/installed.h"
#include "support/installer.h"
#include "support/other_user.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A strip program that copies the file unchanged and inherits none of the
// installer's faults, so the stripped file's bytes are the source's.
std::string copying_strip(const TempDir &dir)
{
    std::string path = dir / "copy-strip";
    write_file(path,
               "#!/bin/sh\n"
               "unset LD_PRELOAD\n"
               "if [ \"$1\" = -o ]; then exec cat -- \"$4\" > \"$2\"; fi\n",
               0755);
    return path;
}

} // namespace

// The stripped file's descriptor has been read to its end for its digest
// when it is compared, and the files below and above the sizes that are
// compared through mappings are read in steps.
TEST(KeptTarget, StrippedFileIsComparedFromItsStart)
{
    struct Case {
        size_t size;
        bool sameBytes;
    };
    const Case cases[] = {
        {1000, false},   {1000, true},    {262144, false},
        {262144, true},  {8388608, false}, {8388608, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.sameBytes ? " bytes, the same" : " bytes, others"));
        TempDir dir;
        std::string source = pattern(c.size, 1);
        write_file(dir / "src", source);
        write_file(dir / "target", c.sameBytes ? source : pattern(c.size, 2));
        ino_t before = status_of(dir / "target").st_ino;
        RunResult r = run_install(dir, {"-s", "-C", "-M", "log", "-h", "sha256", "src", "target"},
                                  {"STRIPBIN=" + copying_strip(dir)});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(status_of(dir / "target").st_ino == before, c.sameBytes);
        EXPECT_TRUE(read_file(dir / "target") == source);
        EXPECT_EQ(logged(dir / "log", "sha256"), sha256_of(dir / "target"));
        EXPECT_TRUE(leftovers(dir.path()).empty());
    }
}

// A file put at the target while the strip program runs, with the stripped
// file's very bytes, is not the file that was examined: it is replaced, and
// nothing of the installer's reaches it (the test keeps it open to look),
// whether another user planted it or it is one of the installing user's.
TEST(KeptTarget, FileSwappedInDuringTheStripIsNotKept)
{
    std::vector<uid_t> planters = {getuid()};
    if (running_as_root())
        planters.push_back(NOBODY);
    for (uid_t planter : planters) {
        SCOPED_TRACE("planted by " + std::to_string(planter));
        TempDir dir;
        const std::string contents = pattern(5000, 3);
        write_file(dir / "src", contents);
        write_file(dir / "target", contents);
        ino_t original = status_of(dir / "target").st_ino;
        pid_t pid = start_install_stopped(dir.path(), {"-S", "-s", "-C", "-m", "0644", "src", "target"},
                                          "stop-at-fsync", {"STRIPBIN=" + copying_strip(dir)});
        ASSERT_GT(pid, 0);
        write_file(dir / "planted", contents, 0644);
        if (planter != getuid()) {
            ASSERT_EQ(chown((dir / "planted").c_str(), planter, planter), 0);
        }
        int planted = open((dir / "planted").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(planted, 0);
        struct stat plantedBefore;
        ASSERT_EQ(fstat(planted, &plantedBefore), 0);
        ASSERT_EQ(rename((dir / "planted").c_str(), (dir / "target").c_str()), 0);

        EXPECT_EQ(continue_to_end(pid), 0);
        struct stat target = status_of(dir / "target");
        EXPECT_NE(target.st_ino, plantedBefore.st_ino);
        EXPECT_NE(target.st_ino, original);
        EXPECT_EQ(target.st_mode & 07777, 0644u);
        EXPECT_TRUE(read_file(dir / "target") == contents);
        struct stat plantedAfter;
        ASSERT_EQ(fstat(planted, &plantedAfter), 0);
        EXPECT_EQ(plantedAfter.st_nlink, 0u) << "the planted file still has a name";
        EXPECT_EQ(plantedAfter.st_uid, plantedBefore.st_uid);
        EXPECT_EQ(plantedAfter.st_gid, plantedBefore.st_gid);
        EXPECT_EQ(plantedAfter.st_mode, plantedBefore.st_mode);
        EXPECT_EQ(plantedAfter.st_mtim.tv_sec, plantedBefore.st_mtim.tv_sec);
        EXPECT_EQ(plantedAfter.st_mtim.tv_nsec, plantedBefore.st_mtim.tv_nsec);
        close(planted);
        EXPECT_TRUE(leftovers(dir.path()).empty());
    }
}
