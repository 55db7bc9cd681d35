// How the supervisor ends when something fails once it holds its pidfiles:
// a file size limit, an output nobody reads, a failed system call. Each run
// ends with the supervisor's status 1, no pidfile left and no process of the
// run still there (a subreaper sees everything end).
#include "support/installed.h"
#include "support/supervised.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

class FailurePaths : public Lifecycle {
protected:
    // Runs a shell line (the program is $D, the fault library $F) under a
    // subreaper; act runs meanwhile and returns a pid to report.
    SubreaperView run_line(const std::string &line, const std::function<pid_t()> &act)
    {
        pidfiles_to_kill.push_back(at("s.pid"));
        pidfiles_to_kill.push_back(at("c.pid"));
        std::string env = std::string("D=") + DAEMON_PROGRAM + " F=" + DAEMON_FAULTS_LIBRARY +
                          " ASAN_OPTIONS=verify_asan_link_order=0; export ASAN_OPTIONS; ";
        return ends_seen_by_a_subreaper({"/bin/sh", "-c", env + line}, dir.path(), act);
    }

    // The supervisor is the one process that ended with 1; the detaching
    // process ended with 0 before it.
    void expect_supervisor_ended_cleanly(const SubreaperView &view)
    {
        ASSERT_FALSE(view.ended.empty());
        size_t ones = 0;
        for (const auto &e : view.ended)
            ones += e.status == 1 ? 1 : 0;
        EXPECT_EQ(ones, 1u) << "the supervisor's status";
        EXPECT_FALSE(exists(at("s.pid")));
        EXPECT_FALSE(exists(at("c.pid")));
    }
};

// The file size limit ends no write of the supervisor: the write fails as
// "write" and relaying goes on until the child ends, when the supervisor
// leaves through its exit path. The command runs with the caller's SIGXFSZ.
TEST_F(FailurePaths, AFileSizeLimitIsAFailedWriteNotTheEnd)
{
    const std::string child =
        "grep SigIgn /proc/self/status > ign;"
        " awk \"BEGIN { for (i = 0; i < 100; i++) printf \\\"%099d\\\\n\\\", i }\";"
        " while [ ! -e go ]; do sleep 0.01; done; printf %0199d 1; echo";
    // The first failed write cut a line, which is taken back; the line after
    // the limit is longer than the room that leaves.
    const std::string warning = "daemon: write: File too large";
    SubreaperView view = run_line("ulimit -f 8; exec $D -P s.pid -p c.pid -o out sh -c '" + child + "' 2>err",
                                  [&] {
                                      if (file_has("err", warning))
                                          write_file(at("go"), "");
                                      return 0;
                                  });
    expect_supervisor_ended_cleanly(view);
    std::string err = slurp(at("err"));
    size_t before = count_of(err, warning);
    EXPECT_GE(before, 2u) << err << "the line after the limit is a failed write too";
    EXPECT_EQ(count_of(err, "daemon: "), before) << err;
    EXPECT_GE(count_of(err, "taken back"), 1u) << err;
    std::string out = slurp(at("out"));
    EXPECT_LE(out.size(), 8u * 1024);
    EXPECT_EQ(out.size() % 100, 0u) << "whole lines only";
    std::string ign = slurp(at("ign"));
    ASSERT_EQ(ign.rfind("SigIgn:\t", 0), 0u) << ign;
    unsigned long long ignored = std::strtoull(ign.c_str() + 8, nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGXFSZ - 1)), 0u) << ign;
}

// An output that stops taking lines holds the supervisor only while the
// service runs: a SIGTERM then starts the stop, the child ends, and the
// lines that cannot go out are reported as a failed write a few seconds
// later instead of holding the exit for good. Both a FIFO at -o and the
// supervisor's standard output on one.
TEST_F(FailurePaths, AnOutputNobodyReadsHoldsNoStop)
{
    struct Case {
        const char *name;
        const char *route;
    };
    const Case cases[] = {
        {"a FIFO at -o", "-o fifo"},
        {"standard output on a FIFO", "> fifo"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(at("fifo").c_str());
        unlink(at("err").c_str());
        ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
        // Held open and never read: the open for writing succeeds.
        int reader = open(at("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        std::string route = c.route;
        std::string line = route[0] == '>' ? "exec $D -P s.pid -p c.pid yes 2>err " + route
                                           : "exec $D -P s.pid -p c.pid " + route + " yes 2>err";
        SubreaperView view = run_line(line, [&] {
            // Stalled: the FIFO holds two pages or more and the pipe from the
            // child is full, so what the supervisor has yet to write after a
            // SIGTERM cannot all fit into the FIFO, wherever it is now.
            int waiting = 0, input = -1, held = 0;
            wait_until([&] {
                pid_t child = std::atoi(slurp(at("c.pid")).c_str());
                if (input < 0 && child > 1)
                    input = open(("/proc/" + std::to_string(child) + "/fd/1").c_str(),
                                 O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                return ioctl(reader, FIONREAD, &waiting) == 0 && waiting >= 8192 && input >= 0 &&
                       ioctl(input, FIONREAD, &held) == 0 && held >= 60000;
            });
            if (input >= 0)
                close(input);
            pid_t supervisor = std::atoi(slurp(at("s.pid")).c_str());
            if (supervisor > 1 && held >= 60000)
                kill(supervisor, SIGTERM);
            return held;
        });
        close(reader);
        EXPECT_GE(view.acted, 60000) << "the output never stalled";
        expect_supervisor_ended_cleanly(view);
        EXPECT_NE(slurp(at("err")).find("daemon: write: Resource temporarily unavailable\n"), std::string::npos)
            << slurp(at("err"));
    }
}

// A reader that keeps reading is no stalled output: the bound of a stop
// limits waits for room, not the stop itself, so a child that takes longer
// than the bound to shut down still has every line relayed, and nothing is
// reported. Standard output, which is asked for room before each write, on
// a pipe and on a FIFO.
TEST_F(FailurePaths, AReaderThatKeepsReadingLosesNoLineOfASlowStop)
{
    const std::string child = "trap \"\" TERM; : > trapped; while [ ! -e stopped ]; do sleep 0.05; done;"
                              " i=0; while [ $i -lt 40 ]; do echo line $i; i=$((i + 1)); sleep 0.1; done";
    struct Case {
        const char *name;
        const char *before;
        const char *route;
    };
    const Case cases[] = {
        {"standard output on a pipe", "", " | cat > piped"},
        {"standard output on a FIFO", "cat fifo > piped & ", " > fifo"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *name : {"fifo", "piped", "err", "trapped", "stopped"})
            unlink(at(name).c_str());
        ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
        std::string line = std::string(c.before) + "$D -P s.pid -p c.pid sh -c '" + child + "' 2>err" + c.route;
        SubreaperView view = run_line(line, [&] {
            pid_t supervisor = 0;
            if (wait_until([&] { return exists(at("trapped")) && !slurp(at("s.pid")).empty(); }))
                supervisor = std::atoi(slurp(at("s.pid")).c_str());
            if (supervisor > 1)
                kill(supervisor, SIGTERM);
            write_file(at("stopped"), "");
            return supervisor;
        });
        EXPECT_GT(view.acted, 1) << "the child never set its trap";
        expect_supervisor_ended_cleanly(view);
        std::string piped = slurp(at("piped"));
        for (int i = 0; i < 40; i++)
            EXPECT_NE(piped.find("line " + std::to_string(i) + "\n"), std::string::npos) << "line " << i << " lost";
        EXPECT_EQ(slurp(at("err")), "");
    }
}

// A system call that fails after detaching ends the supervisor through its
// exit path: the child it may have started ends first, then both pidfiles
// go. The restart delay's wait, the pipe of a new child, and the first
// change of the signal mask after a fork.
TEST_F(FailurePaths, AFailedCallAfterDetachingTakesTheExitPath)
{
    struct Case {
        const char *call;
        bool afterFork;
        const char *command;
        const char *message;
    };
    const Case cases[] = {
        {"pipe", false, "exec sleep 30", "daemon: pipe: Too many open files\n"},
        {"sigprocmask", true, "exec sleep 30", "daemon: sigprocmask: Invalid argument\n"},
        {"ppoll", false, "true", "daemon: ppoll: Cannot allocate memory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        unlink(at("notes").c_str());
        std::string faults = std::string("LD_PRELOAD=$F DAEMON_SWEEP_NOTES=notes DAEMON_SWEEP_FAIL_CALL=") +
                             c.call + " DAEMON_SWEEP_AFTER_FORK=" + (c.afterFork ? "1" : "0");
        SubreaperView view = run_line("exec env " + faults + " $D -P s.pid -p c.pid -o out -r sh -c '" +
                                          c.command + "' 2>err",
                                      [] { return 0; });
        EXPECT_NE(slurp(at("notes")).find(std::string("failed ") + c.call), std::string::npos)
            << "the fault did not fire";
        expect_supervisor_ended_cleanly(view);
        EXPECT_EQ(slurp(at("err")), c.message);
        for (const auto &e : view.ended)
            EXPECT_TRUE(e.status == 0 || e.status == 1 || e.status == 128 + SIGTERM)
                << "pid " << e.pid << " ended with " << e.status;
    }
}

} // namespace

namespace {

// SIGPIPE and SIGXFSZ are ignored from the start, before the pidfiles are
// written; the command gets the caller's dispositions back on both roads.
TEST_F(FailurePaths, TheCommandGetsTheCallersLimitSignalsBack)
{
    struct Case {
        const char *name;
        const char *options;
    };
    const Case roads[] = {{"direct", ""}, {"supervised", "-P s.pid -p c.pid"}};
    const unsigned long long both = (1ull << (SIGPIPE - 1)) | (1ull << (SIGXFSZ - 1));
    for (const auto &road : roads) {
        for (bool callerIgnores : {false, true}) {
            SCOPED_TRACE(std::string(road.name) + (callerIgnores ? ", caller ignores" : ""));
            unlink(at("ign").c_str());
            std::string trap = callerIgnores ? "trap '' PIPE XFSZ; " : "trap - PIPE XFSZ; ";
            run_line(trap + "$D " + road.options + " sh -c 'grep SigIgn /proc/self/status > ign'", [] { return 0; });
            std::string ign = slurp(at("ign"));
            ASSERT_EQ(ign.rfind("SigIgn:\t", 0), 0u) << ign;
            EXPECT_EQ(std::strtoull(ign.c_str() + 8, nullptr, 16) & both, callerIgnores ? both : 0u) << ign;
        }
    }
}

// With -S the supervisor catches SIGALRM for the bound of a stalled system
// log; the command still gets the action its caller gave, as without -S.
TEST_F(FailurePaths, TheCommandGetsTheCallersAlarmSignal)
{
    const unsigned long long alarm = 1ull << (SIGALRM - 1);
    for (const char *options : {"-P s.pid -p c.pid", "-S -P s.pid -p c.pid"}) {
        for (bool callerIgnores : {false, true}) {
            SCOPED_TRACE(std::string(options) + (callerIgnores ? ", caller ignores" : ""));
            unlink(at("ign").c_str());
            std::string trap = callerIgnores ? "trap '' ALRM; " : "trap - ALRM; ";
            run_line(trap + "$D " + options + " sh -c 'grep SigIgn /proc/self/status > ign'", [] { return 0; });
            std::string ign = slurp(at("ign"));
            ASSERT_EQ(ign.rfind("SigIgn:\t", 0), 0u) << ign;
            EXPECT_EQ(std::strtoull(ign.c_str() + 8, nullptr, 16) & alarm, callerIgnores ? alarm : 0u) << ign;
        }
    }
}

} // namespace
