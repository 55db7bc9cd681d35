// A pidfile is removed through the folder it was taken in: a folder on the
// way that someone renames or swaps for a symbolic link afterwards cannot
// send the removal to another file of the same name.
#include "platform/pidfile.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

} // namespace

TEST(PidfileFolder, RemovalFollowsTheFolderNotTheNamesOnTheWay)
{
    struct Case {
        const char *name;
        // What takes the folder's place once it has been moved to "moved".
        void (*replace)(const TempDir &dir);
    };
    const Case cases[] = {
        {"a new folder holding a file of that name",
         [](const TempDir &dir) {
             ASSERT_EQ(mkdir((dir / "run").c_str(), 0755), 0);
             write_file(dir / "run/svc.pid", "other\n", 0600);
         }},
        {"a symbolic link to another folder holding one",
         [](const TempDir &dir) {
             ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0755), 0);
             write_file(dir / "elsewhere/svc.pid", "other\n", 0600);
             ASSERT_EQ(symlink("elsewhere", (dir / "run").c_str()), 0);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(mkdir((dir / "run").c_str(), 0755), 0);
        pidfh *handle = pidfile_open((dir / "run/svc.pid").c_str(), 0600, nullptr);
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(rename((dir / "run").c_str(), (dir / "moved").c_str()), 0);
        c.replace(dir);
        EXPECT_EQ(pidfile_remove(handle), 0);
        EXPECT_EQ(read_file(dir / "run/svc.pid"), "other\n") << "another file of that name";
        EXPECT_FALSE(exists(dir / "moved/svc.pid")) << "the file that was taken";
    }
}

// The name in the folder the file was taken in must still be the locked
// file, and a symbolic link put at it is not followed.
TEST(PidfileFolder, ANameThatNoLongerHoldsTheFileIsLeft)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "run").c_str(), 0755), 0);
    write_file(dir / "target", "kept\n", 0600);
    pidfh *handle = pidfile_open((dir / "run/svc.pid").c_str(), 0600, nullptr);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(rename((dir / "run/svc.pid").c_str(), (dir / "run/old.pid").c_str()), 0);
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "run/svc.pid").c_str()), 0);
    pidfile_remove(handle);
    struct stat st;
    EXPECT_EQ(lstat((dir / "run/svc.pid").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(dir / "target"), "kept\n");
    EXPECT_TRUE(exists(dir / "run/old.pid"));
}
