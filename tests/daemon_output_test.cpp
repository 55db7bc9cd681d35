// Where the supervisor's relayed lines go, seen from outside: the built
// program is started from a shell line that chooses its standard streams,
// and the files they lead to are watched while it runs.
#include "support/detached.h"
#include "support/process.h"
#include "support/supervised.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string TICKING = "'while :; do echo tick; sleep 0.05; done'";

class Output : public ::testing::Test {
protected:
    TempDir dir;
    pid_t supervisor = -1;

    // The supervisor leads its own session and group, which also holds the
    // command it started.
    void TearDown() override
    {
        if (supervisor > 1) {
            kill(-supervisor, SIGKILL);
            kill(supervisor, SIGKILL);
        }
    }

    std::string at(const std::string &name) const { return dir / name; }

    bool file_has(const std::string &name, const std::string &text, size_t times = 1)
    {
        return wait_until([&] { return count_of(slurp(at(name)), text) >= times; });
    }

    // Runs a shell line in the test's folder, in which $DAEMON is the
    // program; it must give the supervisor the pidfile sup.pid.
    void start_supervisor(const std::string &line)
    {
        std::string script = "DAEMON='" + std::string(DAEMON_PROGRAM) + "'; " + line;
        RunResult r = run_detaching({"/bin/sh", "-c", script}, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(wait_until([&] {
            std::string text = slurp(at("sup.pid"));
            supervisor = std::atoi(text.c_str());
            return !text.empty() && text.back() == '\n' && supervisor > 1;
        })) << "sup.pid never held a pid";
    }

    bool supervisor_alive() { return kill(supervisor, 0) == 0 && access(at("sup.pid").c_str(), F_OK) == 0; }
};

} // namespace

TEST_F(Output, LinesReachAStandardOutputThatIsAFileWhenRelayed)
{
    start_supervisor("exec \"$DAEMON\" -P sup.pid sh -c"
                     " 'echo first; echo second; while [ ! -e go ]; do sleep 0.05; done; echo last'"
                     " >stdout 2>stderr");
    ASSERT_TRUE(file_has("stdout", "first\nsecond\n"));
    EXPECT_TRUE(supervisor_alive()) << "the lines came only at the end";
    write_file(at("go"), "");
    ASSERT_TRUE(wait_until([&] { return access(at("sup.pid").c_str(), F_OK) != 0; }));
    EXPECT_EQ(slurp(at("stdout")), "first\nsecond\nlast\n");
    EXPECT_EQ(slurp(at("stderr")), "");
}

TEST_F(Output, AFifoWithoutAReaderAtTheOutputPathFailsTheStartAtOnce)
{
    ASSERT_EQ(mkfifo(at("out").c_str(), 0600), 0);
    RunResult r = run_detaching({DAEMON_PROGRAM, "-o", "out", "-P", "sup.pid", "true"}, dir.path(), 10);
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.err, "daemon: open: No such device or address\n");
    EXPECT_NE(access(at("sup.pid").c_str(), F_OK), 0);
}

TEST_F(Output, AFifoPlantedBeforeAReopenIsReportedAndBlocksNothing)
{
    start_supervisor("exec \"$DAEMON\" -H -o out -P sup.pid sh -c " + TICKING + " >stdout 2>stderr");
    ASSERT_TRUE(file_has("out", "tick\n"));
    ASSERT_EQ(rename(at("out").c_str(), at("out.1").c_str()), 0);
    ASSERT_EQ(mkfifo(at("out").c_str(), 0600), 0);
    ASSERT_EQ(kill(supervisor, SIGHUP), 0);
    ASSERT_TRUE(file_has("stderr", "daemon: reopen out: No such device or address\n"));
    // Without a file, standard output takes the lines, as it does with no -o.
    EXPECT_TRUE(file_has("stdout", "tick\n", 3)) << "the relay stopped at the reopen";
    ASSERT_EQ(unlink(at("out").c_str()), 0);
    ASSERT_EQ(kill(supervisor, SIGHUP), 0);
    EXPECT_TRUE(file_has("out", "tick\n", 3));
    EXPECT_EQ(slurp(at("stderr")), "daemon: reopen out: No such device or address\n")
        << "one report for the one failed reopen";
    EXPECT_TRUE(supervisor_alive());
}

// The shell that starts the program ignores SIGPIPE for it, so only the
// relay's own handling of the failed write is seen here.
TEST_F(Output, AStandardOutputPipeClosedByItsReaderIsAFailedWrite)
{
    start_supervisor("trap '' PIPE; \"$DAEMON\" -P sup.pid sh -c " + TICKING + " 2>stderr | true");
    ASSERT_TRUE(file_has("stderr", "daemon: write: Broken pipe\n", 3));
    EXPECT_TRUE(supervisor_alive());
    std::string reports = slurp(at("stderr"));
    EXPECT_EQ(count_of(reports, "\n"), count_of(reports, "daemon: write: Broken pipe\n")) << reports;
}
