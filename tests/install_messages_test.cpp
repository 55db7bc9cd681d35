// The order of what the installer prints when its standard output and error
// share one file: a line printed to standard output before an error message
// is seen before it, though the file buffers standard output whole.
#include "support/installer.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

TEST(Messages, VerboseLineComesBeforeTheErrorThatFollowsIt)
{
    TempDir dir;
    write_file(dir / "good", "good\n");
    ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
    RunOptions here;
    here.cwd = dir.path();
    here.unsetEnv = {"DONTSTRIP", "STRIPBIN"};
    RunResult r = run_program({"/bin/sh", "-c", "exec \"$0\" -v good missing dir >out 2>&1", INSTALL_PROGRAM},
                              here);
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(read_file(dir / "out"),
              "install: good -> dir/good\n"
              "install: missing: No such file or directory\n");
    EXPECT_EQ(read_file(dir / "dir/good"), "good\n");
}
