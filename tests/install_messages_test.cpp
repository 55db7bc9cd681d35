// The order of what the installer prints when its standard output and error
// share one file: a line printed to standard output before an error message
// is seen before it, though the file buffers standard output whole.
#include "support/installed.h"
#include "support/installer.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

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

// The strip program writes to the same file: what the installer printed
// before starting it is in the file first.
TEST(Messages, VerboseLineComesBeforeTheStripProgramsOutput)
{
    TempDir dir;
    write_file(dir / "src", "contents\n");
    ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
    write_file(dir / "strip", "#!/bin/sh\necho stripping\nif [ \"$1\" = -o ]; then exec cat -- \"$4\" > \"$2\"; fi\n",
               0755);
    RunOptions here;
    here.cwd = dir.path();
    here.unsetEnv = {"DONTSTRIP"};
    here.setEnv = {"STRIPBIN=" + dir / "strip"};
    RunResult r = run_program({"/bin/sh", "-c", "exec \"$0\" -v -s src dir/t >out 2>&1", INSTALL_PROGRAM},
                              here);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "out"), "install: src -> dir/t\nstripping\n");
    EXPECT_EQ(read_file(dir / "dir/t"), "contents\n");
}

// A target folder that is missing is named with the error of its lookup,
// not with that of the descriptor the failed lookup left.
TEST(Messages, AMissingTargetFolderIsReportedAsMissing)
{
    const std::vector<std::string> forms[] = {{}, {"-S"}, {"-C"}, {"-b"}, {"-s"}};
    for (const auto &form : forms) {
        TempDir dir;
        SCOPED_TRACE(form.empty() ? "plain" : form[0]);
        write_file(dir / "src", "contents\n");
        std::vector<std::string> args = form;
        args.insert(args.end(), {"src", "missing/dir/t"});
        RunResult r = run_install(dir, args, {"STRIPBIN=/bin/true"});
        EXPECT_EQ(r.status, 71);
        EXPECT_EQ(r.err, "install: missing/dir/t: No such file or directory\n");
        EXPECT_FALSE(exists(dir / "missing"));
    }
}
