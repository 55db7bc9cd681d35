// The file the installer writes, at the target's name or as a temporary
// beside it, is root's alone until it is complete: nobody else can open it
// while the copy runs, whatever owner and mode it gets at the end.
#include "support/checked_child.h"
#include "support/installed.h"
#include "support/installer.h"
#include "support/other_user.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The errno nobody's open of path for reading fails with, or 0 when it
// succeeds.
int open_error_for_nobody(const std::string &path)
{
    return checked_in_child([&] {
        ASSERT_TRUE(become(NOBODY));
        int fd = open(path.c_str(), O_RDONLY);
        if (fd >= 0)
            _exit(0);
        _exit(errno == EACCES ? 13 : 99);
    });
}

} // namespace

// Held at its sync in the copy (-S), the installer has the new file (a new
// target) or the temporary beside the old one open: mode 0600, so nobody
// cannot open it; once installed, nobody can read the target.
TEST(FileBeingWritten, NobodyElseCanOpenIt)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    for (bool replacing : {false, true}) {
        for (const std::vector<std::string> &options :
             {std::vector<std::string>{}, std::vector<std::string>{"-o", "nobody", "-m", "0644"}}) {
            TempDir dir;
            ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
            if (!reachable_by_others(dir.path()))
                GTEST_SKIP() << dir.path() << " cannot be reached by other users";
            std::string label = std::string(replacing ? "replacing" : "new") +
                                (options.empty() ? "" : " -o nobody -m 0644");
            write_file(dir / "src", "secret\n", 0644);
            if (replacing)
                write_file(dir / "target", "old\n", 0644);
            pid_t pid = start_install_stopped(dir.path(), joined(joined({"-S"}, options), {"src", "target"}),
                                              "stop-at-fsync");
            ASSERT_GT(pid, 0) << label << ": install did not stop at its sync";
            std::vector<std::string> temporaries = leftovers(dir.path());
            ASSERT_EQ(temporaries.size(), replacing ? 1u : 0u) << label;
            std::string written = replacing ? dir / temporaries[0] : dir / "target";
            struct stat st = status_of(written);
            EXPECT_EQ(st.st_uid, 0u) << label;
            EXPECT_EQ(st.st_mode & 07777, 0600u) << label;
            EXPECT_EQ(open_error_for_nobody(written), EACCES) << label;
            EXPECT_EQ(continue_to_end(pid), 0) << label;
            EXPECT_EQ(open_error_for_nobody(dir / "target"), 0) << label;
            EXPECT_EQ(read_file(dir / "target"), "secret\n") << label;
        }
    }
}
