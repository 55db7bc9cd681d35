// Started with a standard descriptor closed, the installer must not let the
// first file it opens take that number: its own verbose lines and messages
// would be written into that file.
#include "support/installed.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs install in dir with descriptor fd closed, as a shell's "fd>&-" does.
RunResult run_closed(int fd, const TempDir &dir, const std::vector<std::string> &args,
                     std::vector<std::string> env = {})
{
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + std::to_string(fd) + ">&-",
                                     INSTALL_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.cwd = dir.path();
    options.setEnv = std::move(env);
    options.unsetEnv = {"DONTSTRIP", "STRIPBIN"};
    return run_program(argv, options);
}

} // namespace

TEST(InstallStdStreams, VerboseLinesStayOutOfTheLog)
{
    TempDir dir;
    write_file(dir / "src", "contents\n");
    RunResult made = run_closed(1, dir, {"-v", "-U", "-M", "log", "-d", "stage"});
    RunResult copied = run_closed(1, dir, {"-v", "-U", "-M", "log", "-m", "0644", "src", "stage/t"});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(copied.status, 0) << copied.err;
    EXPECT_EQ(read_file(dir / "log"),
              "./stage type=dir mode=0755\n./stage/t type=file mode=0644 size=9\n");
    if (access("/usr/bin/bsdtar", X_OK) != 0)
        GTEST_SKIP() << "bsdtar (libarchive-tools) is not installed";
    RunOptions here;
    here.cwd = dir.path();
    RunResult pack = run_program({"/usr/bin/bsdtar", "-cf", "out.tar", "@log"}, here);
    EXPECT_EQ(pack.status, 0) << pack.err;
    RunResult list = run_program({"/usr/bin/bsdtar", "-tf", "out.tar"}, here);
    EXPECT_EQ(list.out, "./stage/\n./stage/t\n") << list.err;
}

TEST(InstallStdStreams, ErrorTextStaysOutOfTheLog)
{
    TempDir dir;
    RunResult r = run_closed(2, dir, {"-M", "log", "missing", "t"});
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(read_file(dir / "log"), "");
    EXPECT_FALSE(exists(dir / "t"));
}

TEST(InstallStdStreams, VerboseLineIsNotTheInstalledContents)
{
    // The strip program has nothing to do with an empty source: /bin/true.
    TempDir dir;
    RunResult r = run_closed(1, dir, {"-v", "-s", "-m", "0644", "/dev/null", "t"},
                             {"STRIPBIN=/bin/true"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir / "t"), "");
}
