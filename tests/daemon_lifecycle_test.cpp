// The supervisor's lifecycle, seen from outside: the built program is started
// the way a shell would, and its pidfiles, output file, descriptors, title
// and the processes it leaves are looked at while it runs.
#include "support/detached.h"
#include "support/devlog.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// access follows symbolic links, so a dangling link counts as absent. The planted-link test relies
// on this: the target of its link must not have come into being.
bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// A file that cannot be opened gives "" just as an empty one does. The polling helpers build on
// that: a pidfile not written yet, or a process that is gone from /proc, simply reads as nothing
// and the wait goes round again.
std::string slurp(const std::string &path)
{
    std::string data;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return data;
    char buf[4096];
    ssize_t got;
    // Files under /proc give no usable size beforehand, so the text is collected until read
    // returns 0. A read error ends the loop as well and keeps what was read so far.
    while ((got = read(fd, buf, sizeof buf)) > 0)
        data.append(buf, static_cast<size_t>(got));
    close(fd);
    return data;
}

// The mask drops the file type and keeps the permission bits together with setuid, setgid and
// sticky. If stat fails the test is marked as failed and 0 comes back, since st starts out zeroed.
mode_t mode_of(const std::string &path)
{
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The fields of /proc/PID/stat after the command name: [0] is the state.
std::vector<std::string> stat_fields(pid_t pid)
{
    std::string text = slurp("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> fields;
    // The command name stands in parentheses and may itself hold blanks or parentheses, so the
    // last ')' is the one that ends it. From "12 (a) b) S 1 12 12" the skip over ") " leaves "S 1
    // 12 12", which splits into four fields.
    size_t close_paren = text.rfind(')');
    // No parenthesis means the process is gone and slurp gave "". The empty vector tells the
    // callers so.
    if (close_paren == std::string::npos)
        return fields;
    std::istringstream rest(text.substr(close_paren + 2));
    std::string field;
    while (rest >> field)
        fields.push_back(field);
    return fields;
}

// Running, and not a zombie that nobody has reaped yet.
bool alive(pid_t pid)
{
    auto fields = stat_fields(pid);
    return !fields.empty() && fields[0] != "Z" && fields[0] != "X";
}

pid_t parent_of(pid_t pid)
{
    auto fields = stat_fields(pid);
    // The fields run state, parent, process group, session, so [1] is the parent. The -1 for a
    // vanished process equals no real pid, so comparisons with it fail rather than match by
    // accident.
    return fields.size() > 1 ? std::atoi(fields[1].c_str()) : -1;
}

pid_t session_of(pid_t pid)
{
    auto fields = stat_fields(pid);
    // [3] is the session id. A process that leads its session has its own pid here, which is what
    // TearDown and the detaching tests compare.
    return fields.size() > 3 ? std::atoi(fields[3].c_str()) : -1;
}

std::string proc(pid_t pid, const std::string &name)
{
    return slurp("/proc/" + std::to_string(pid) + "/" + name);
}

std::string proc_link(pid_t pid, const std::string &name)
{
    char target[4096];
    std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    // readlink adds no terminating NUL, so the string is built from the returned length. A closed
    // descriptor, a vanished process and a refused lookup all give "", which the descriptor scans
    // take as nothing there.
    ssize_t len = readlink(path.c_str(), target, sizeof target - 1);
    return len < 0 ? std::string() : std::string(target, static_cast<size_t>(len));
}

// kill, refusing the pids that would reach this process's own group or
// everything (a pidfile that was never written gives 0).
int send(pid_t pid, int signo)
{
    // Pid 0 would signal the test's own process group and -1 nearly every process on the machine.
    // Both values can arrive here from pid_in after its wait has run out.
    if (pid <= 1) {
        ADD_FAILURE() << "no pid to signal";
        return -1;
    }
    return kill(pid, signo);
}

std::string pid_text(pid_t pid) { return std::to_string(pid) + "\n"; }

size_t count_of(const std::string &text, const std::string &word)
{
    size_t n = 0;
    // Searching on from at + 1 counts overlapping matches too: "aa" is found twice in "aaa". The
    // messages counted in these tests cannot overlap themselves, so for them it is a plain count.
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        n++;
    return n;
}

// Text after the last newline counts as a line as well, and empty text gives no lines. The tests
// use the number of lines in a file as the number of starts so far.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Sent through a pipe as raw bytes, so it has to stay trivially copyable: a string or vector in
// here would arrive as a pointer into another process.
struct Ended {
    pid_t pid;
    int status; // as exit_status_of gives it
};

// Starts the program from a child that is a subreaper, so the supervisor
// that detaching leaves behind is reparented to it and its own exit status
// can be seen. The child runs act after starting it, then reaps everything
// until nothing is left; it gives up after 30 seconds.
struct SubreaperView {
    pid_t acted = 0;           // what act returned
    std::vector<Ended> ended;  // in the order they were reaped
};

// The forked child writes to the pipe first the pid_t that act returned, then one Ended per reaped
// process. The end of the pipe marks the end of the list. The parent reads in the same order, so
// both sides must change together.
template <typename Act>
SubreaperView ends_seen_by_a_subreaper(const std::vector<std::string> &argv,
                                       const std::string &cwd, Act act)
{
    SubreaperView view;
    int report[2];
    // Close-on-exec keeps the started program from inheriting the write end. The parent's read
    // loop ends when the last write end is closed, so a copy held by a daemon would keep it
    // waiting for as long as that daemon runs.
    if (pipe2(report, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return view;
    }
    pid_t reaper = fork();
    if (reaper == 0) {
        close(report[0]);
        // The default action of SIGALRM kills the subreaper, which the parent then sees as a
        // nonzero status. fork does not pass a pending alarm on, so the program under test is not
        // timed by it.
        alarm(30);
        // The subreaper setting must be in place before the program starts, or a supervisor
        // orphaned early would go to another process and its status would be lost. The chdir makes
        // relative pidfile names land in the test's folder.
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || chdir(cwd.c_str()) != 0)
            _exit(126);
        pid_t started = fork();
        if (started == 0) {
            // Standard input and output go to the null device; standard error stays that of the
            // test, so messages of the program show up in the test's own output.
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            std::vector<char *> args;
            for (const auto &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            // _exit rather than exit, because this is a forked copy of the test program: exit
            // would flush its copied stdio buffers a second time and run its exit handlers.
            _exit(127);
        }
        // act runs before anything is reaped. A process that ends in the meantime and belongs to
        // this one stays a zombie until the loop below, so its pid cannot be given to another
        // process while act may still signal it.
        pid_t acted = act();
        if (write(report[1], &acted, sizeof acted) != sizeof acted)
            _exit(125);
        int status;
        pid_t pid;
        // waitpid fails once no child is left, which ends the loop. Children of an ending process
        // are handed over while it ends, before it can be reaped, so there is no moment between
        // detaching process and supervisor in which the loop could stop too early.
        while ((pid = waitpid(-1, &status, 0)) > 0) {
            Ended e{pid, exit_status_of(status)};
            if (write(report[1], &e, sizeof e) != sizeof e)
                _exit(125);
        }
        _exit(0);
    }
    // The parent has to drop its own copy of the write end, or its read loop would wait for an end
    // of file that its own descriptor holds back.
    close(report[1]);
    if (read(report[0], &view.acted, sizeof view.acted) != sizeof view.acted)
        ADD_FAILURE() << "the subreaper reported nothing";
    Ended e;
    // A short read, be it the end of the pipe or an error, ends the list.
    while (read(report[0], &e, sizeof e) == sizeof e)
        view.ended.push_back(e);
    close(report[0]);
    int status = 0;
    waitpid(reaper, &status, 0);
    EXPECT_EQ(exit_status_of(status), 0) << "the subreaper did not finish";
    return view;
}

// A test starts the program through start or start_ok, learns pids through pid_in and then polls
// files and /proc for the effects. The folder is a member, so it still exists when TearDown reads
// the pidfiles in it.
class Lifecycle : public ::testing::Test {
protected:
    TempDir dir;
    // Paths rather than pids, because a file may be filled only after the test has given up on it.
    // TearDown reads them at that late point.
    std::vector<std::string> pidfiles_to_kill;
    // Killed in the order of registration. A test with both pidfiles should therefore call pid_in
    // for the supervisor first and list its file before the child's, or a restart could bring up a
    // child that nobody knows of.
    std::vector<pid_t> pids_to_kill;

    // Nothing started here may outlive the test: supervisors first, so none
    // of them starts a child again, then whatever the pidfiles named.
    void TearDown() override
    {
        for (const auto &path : pidfiles_to_kill) {
            // A pidfile that was removed reads as "" and atoi turns that into 0, so a supervisor
            // that cleaned up after itself is skipped here.
            pid_t pid = std::atoi(slurp(path).c_str());
            if (pid > 1)
                pids_to_kill.push_back(pid);
        }
        for (pid_t pid : pids_to_kill) {
            // pid_in registers what it has even when its wait failed, which may be 0 or -1. Passed
            // to kill, those would reach the test's own group or nearly everything.
            if (pid <= 1)
                continue;
            // Each detached process leads its own session and group, which
            // also holds whatever its commands left in the background.
            if (session_of(pid) == pid)
                kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
        }
    }

    std::string at(const std::string &name) const { return dir / name; }

    // The program runs in the test's folder, so a relative name in args and at(name) mean the same
    // file. args is taken by value because the program's path is put in front.
    RunResult start(std::vector<std::string> args)
    {
        args.insert(args.begin(), DAEMON_PROGRAM);
        return run_detaching(args, dir.path());
    }

    // Starts and expects the invoking process to end with 0 at once.
    void start_ok(const std::vector<std::string> &args, const std::vector<std::string> &pidfiles)
    {
        // Registered before the start, so that processes left by a start that fails the checks
        // below are still found by TearDown. Those ASSERTs leave only this helper; the test itself
        // goes on, and its later waits then report the failure.
        for (const auto &name : pidfiles)
            pidfiles_to_kill.push_back(at(name));
        RunResult r = start(args);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.err, "");
    }

    // The pid a file names once it has been written; registered for killing.
    pid_t pid_in(const std::string &name)
    {
        std::string path = at(name);
        pid_t pid = -1;
        // The final newline shows that the write is complete. Without that check a poll could
        // catch "12" of "1234\n" and hand out the pid of a stranger. A pidfile left from an
        // earlier round would be accepted at once, so loops wait for its removal first.
        EXPECT_TRUE(wait_until([&] {
            std::string text = slurp(path);
            pid = std::atoi(text.c_str());
            return !text.empty() && text.back() == '\n' && pid > 0;
        })) << name << " never held a pid";
        pids_to_kill.push_back(pid);
        return pid;
    }

    // Polls until the text turns up and gives false when the time runs out. It searches the whole
    // file, so leftovers from an earlier case would satisfy it; cases that reuse a name unlink the
    // file first.
    bool file_has(const std::string &name, const std::string &text)
    {
        return wait_until([&] { return slurp(at(name)).find(text) != std::string::npos; });
    }
};

} // namespace

// The shell writes its own pid and then replaces itself through exec, so the file names the very
// process that becomes sleep. With no pidfile, output or restart option there is nothing to
// supervise.
TEST_F(Lifecycle, WithoutSupervisionTheCommandKeepsTheDetachedPid)
{
    // -t, -m and -H do nothing on this road.
    start_ok({"-t", "web", "-m", "0", "-H", "sh", "-c", "echo $$ > cmd.pid; exec sleep 30"}, {"cmd.pid"});
    pid_t pid = pid_in("cmd.pid");
    // The arguments in cmdline are each ended by a NUL, hence the explicit length: 6 bytes for
    // "sleep" and 3 for "30". The literal is split because "\030" would be read as one octal
    // escape.
    ASSERT_TRUE(wait_until([&] { return proc(pid, "cmdline") == std::string("sleep\0" "30\0", 9); }));
    EXPECT_EQ(session_of(pid), pid) << "detached into its own session";
    pid_t parent = parent_of(pid);
    EXPECT_NE(proc(parent, "comm"), "daemon\n") << "no supervisor stays";
    EXPECT_EQ(proc_link(pid, "cwd"), dir.path());
}

TEST_F(Lifecycle, PidfilesHoldTheChildAndTheSupervisor)
{
    start_ok({"-p", "child.pid", "-P", "sup.pid", "-o", "out", "sleep", "30"}, {"sup.pid", "child.pid"});
    pid_t supervisor = pid_in("sup.pid");
    pid_t child = pid_in("child.pid");
    // Between fork and exec the child still carries the program's own name. Waiting for "sleep"
    // makes sure that the checks below see the command and not a child that is still being set up.
    ASSERT_TRUE(wait_until([&] { return proc(child, "comm") == "sleep\n"; }));
    EXPECT_EQ(parent_of(child), supervisor);
    EXPECT_EQ(session_of(supervisor), supervisor);
    EXPECT_EQ(mode_of(at("child.pid")), 0600u);
    EXPECT_EQ(mode_of(at("sup.pid")), 0600u);
    EXPECT_EQ(mode_of(at("out")), 0600u);
    EXPECT_TRUE(alive(supervisor));
    // The supervisor asks to be spared when memory runs out (it may lack the
    // privilege); the command always runs with the setting it was started with.
    std::string own = proc(getpid(), "oom_score_adj");
    std::string supervisors = proc(supervisor, "oom_score_adj");
    EXPECT_TRUE(supervisors == "-1000\n" || supervisors == own) << supervisors;
    EXPECT_EQ(proc(child, "oom_score_adj"), own);
}

TEST_F(Lifecycle, BusyChildPidfileExitsThreeNamingTheRunningChild)
{
    start_ok({"-p", "child.pid", "-P", "sup.pid", "sleep", "30"}, {"sup.pid", "child.pid"});
    // Both files must be filled before the second start, because its expected message names the
    // pid found in child.pid.
    pid_in("sup.pid");
    pid_t child = pid_in("child.pid");
    RunResult second = start({"-p", "child.pid", "sleep", "30"});
    EXPECT_EQ(second.status, 3);
    EXPECT_EQ(second.err, "daemon: process already running, pid: " + std::to_string(child) + "\n");
    // The refused start must leave the file as it was, neither emptied on opening nor removed on
    // the way out.
    EXPECT_EQ(slurp(at("child.pid")), pid_text(child));
}

TEST_F(Lifecycle, BusySupervisorPidfileGivesBackTheChildPidfileJustTaken)
{
    start_ok({"-P", "sup.pid", "sleep", "30"}, {"sup.pid"});
    pid_t supervisor = pid_in("sup.pid");
    RunResult second = start({"-p", "child2.pid", "-P", "sup.pid", "sleep", "30"});
    EXPECT_EQ(second.status, 3);
    EXPECT_EQ(second.err, "daemon: process already running, pid: " + std::to_string(supervisor) + "\n");
    // The refused start has to undo its own part and leave the other's alone: its new child
    // pidfile is gone, while sup.pid still names the first supervisor.
    EXPECT_FALSE(exists(at("child2.pid")));
    EXPECT_EQ(slurp(at("sup.pid")), pid_text(supervisor));
}

TEST_F(Lifecycle, PreparationFailuresAfterTheOutputFileHasBeenCreated)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
        // True asks that the file be there with mode 0600 after the failure. False asks nothing
        // about it.
        bool outputCreated;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {{"-o", "missing/out", "true"}, 7, "daemon: open: No such file or directory\n", false, {}},
        {{"-o", "out", "-p", "missing/c.pid", "true"},
         2, "daemon: pidfile ``missing/c.pid'': No such file or directory\n", true, {}},
        {{"-o", "out", "-p", "c.pid", "-P", "missing/s.pid", "true"},
         2, "daemon: ppidfile ``missing/s.pid'': No such file or directory\n", true, {"c.pid"}},
        // The child pidfile just taken is in the way of the second path.
        {{"-p", "c.pid", "-P", "c.pid/s.pid", "true"},
         2, "daemon: ppidfile ``c.pid/s.pid'': Not a directory\n", false, {"c.pid"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        // A file created by the case before would make the check for a newly created one pass by
        // itself. In the first round there is nothing to remove and the failure is ignored.
        unlink(at("out").c_str());
        RunResult r = start(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (c.outputCreated) {
            EXPECT_TRUE(exists(at("out")));
            EXPECT_EQ(mode_of(at("out")), 0600u);
        }
        for (const auto &name : c.absent)
            EXPECT_FALSE(exists(at(name))) << name;
    }
}

TEST_F(Lifecycle, SigtermReachesTheChildAndEndsTheSupervisorWithItsPidfiles)
{
    struct Case {
        const char *what;
        std::string command;
        bool childLivesOn;
    };
    const Case cases[] = {
        {"child obeys", "echo ready; exec sleep 30", false},
        {"child ignores", "trap '' TERM; echo ready; while :; do sleep 1; done", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // An old "ready" would let file_has return before the new shell has set its trap.
        unlink(at("out").c_str());
        start_ok({"-p", "child.pid", "-P", "sup.pid", "-o", "out", "sh", "-c", c.command},
                 {"sup.pid", "child.pid"});
        pid_t supervisor = pid_in("sup.pid");
        pid_t child = pid_in("child.pid");
        // The second command sets its trap before it prints, so once "ready" has arrived the
        // SIGTERM can no longer hit a shell that does not ignore it yet.
        ASSERT_TRUE(file_has("out", "ready\n"));
        ASSERT_EQ(send(supervisor, SIGTERM), 0);
        EXPECT_TRUE(wait_until([&] { return !alive(supervisor); }));
        // Checked without another wait: the pidfiles are to be removed before the supervisor is
        // gone, not some time after.
        EXPECT_FALSE(exists(at("sup.pid")));
        EXPECT_FALSE(exists(at("child.pid")));
        if (c.childLivesOn) {
            EXPECT_TRUE(alive(child)) << "the supervisor does not wait for its child";
            send(child, SIGKILL);
        } else {
            EXPECT_TRUE(wait_until([&] { return !alive(child); }));
        }
    }
}

TEST_F(Lifecycle, SigtermDuringTheRestartDelayEndsThatDelay)
{
    start_ok({"-R", "60", "-p", "child.pid", "-P", "sup.pid", "-o", "out", "sh", "-c", "echo started"},
             {"sup.pid", "child.pid"});
    pid_t supervisor = pid_in("sup.pid");
    pid_t child = pid_in("child.pid");
    ASSERT_TRUE(file_has("out", "started\n"));
    ASSERT_TRUE(wait_until([&] { return !alive(child); }));
    // Reaped, relayed to the end, now asleep; wchan is empty where the kernel
    // hides it, and then the pause after the reap has to do.
    wait_until([&] { return proc(supervisor, "wchan") == "hrtimer_nanosleep"; }, 5000);
    ASSERT_EQ(send(supervisor, SIGTERM), 0);
    // The 10 seconds allowed here are far below the 60 of the delay, so an end within them shows
    // that the signal cut the delay short.
    EXPECT_TRUE(wait_until([&] { return !alive(supervisor); }, 10000)) << "still in a 60 s delay";
    EXPECT_FALSE(exists(at("sup.pid")));
    EXPECT_FALSE(exists(at("child.pid")));
    EXPECT_EQ(slurp(at("out")), "started\n") << "no second start";
}

// The first run finds no file named once, creates it and ends. The second finds it and becomes
// sleep, keeping the pid it has just written. So starts gets exactly two lines, and the second pid
// stays alive to be compared with pidfile and title.
TEST_F(Lifecycle, RestartComesAfterTheDelayWithTheNewPidInPidfileAndTitle)
{
    start_ok({"-R", "2", "-t", "svc", "-p", "child.pid", "-P", "sup.pid", "-o", "out", "sh", "-c",
              "echo $$ $(date +%s.%N) >> starts; [ -e once ] && exec sleep 30; touch once"},
             {"sup.pid", "child.pid"});
    pid_t supervisor = pid_in("sup.pid");
    ASSERT_TRUE(wait_until([&] { return lines_of(slurp(at("starts"))).size() == 2; }, 15000));
    auto starts = lines_of(slurp(at("starts")));
    pid_t first = std::atoi(starts[0].c_str());
    pid_t second = std::atoi(starts[1].c_str());
    // A line such as "812 50.25" gives the pid by atoi, which stops at the blank, and the time by
    // atof from the blank on. For seconds since the epoch a double still resolves less than a
    // microsecond, ample for these delays.
    double first_at = std::atof(starts[0].substr(starts[0].find(' ')).c_str());
    double second_at = std::atof(starts[1].substr(starts[1].find(' ')).c_str());
    EXPECT_NE(first, second);
    EXPECT_GE(second_at - first_at, 2.0) << "the first child ended after writing its line";
    // The child may write its line before the supervisor has rewritten the pidfile, so this has to
    // be a wait.
    EXPECT_TRUE(wait_until([&] { return slurp(at("child.pid")) == pid_text(second); }));
    std::string title = "daemon: svc[" + std::to_string(second) + "]";
    EXPECT_TRUE(wait_until([&] { return proc(supervisor, "cmdline") == title + std::string(1, '\0'); }))
        << proc(supervisor, "cmdline");
}

// The first shell ends at once but leaves a background process that holds the output open for two
// seconds. The restart delay of one second must count from the end of that output and not from the
// end of the shell.
TEST_F(Lifecycle, ABackgroundProcessHoldingTheOutputDelaysTheRestart)
{
    start_ok({"-R", "1", "-p", "child.pid", "-P", "sup.pid", "-o", "out", "sh", "-c",
              "date +%s.%N >> starts; [ -e once ] && exec sleep 30; touch once;"
              " (sleep 2; date +%s.%N > bg_end; echo bg done) &"},
             {"sup.pid", "child.pid"});
    pid_in("sup.pid");
    ASSERT_TRUE(wait_until([&] { return lines_of(slurp(at("starts"))).size() == 2; }, 15000));
    auto starts = lines_of(slurp(at("starts")));
    double bg_end = std::atof(slurp(at("bg_end")).c_str());
    // Had the delay counted from the shell's end, the second start would come after about 1
    // second, before bg_end is written at about 2. The file would then read as "" and give 0 here.
    ASSERT_GT(bg_end, 0.0);
    EXPECT_GE(std::atof(starts[1].c_str()) - bg_end, 1.0);
    EXPECT_EQ(slurp(at("out")), "bg done\n");
}

TEST_F(Lifecycle, TitleShowsTheChildPidInListings)
{
    struct Case {
        std::vector<std::string> options;
        std::string title;
    };
    const Case cases[] = {{{"-t", "web"}, "web"}, {{}, "sleep"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        std::vector<std::string> args = c.options;
        for (std::string word : {"-p", "child.pid", "-P", "sup.pid", "sleep", "30"})
            args.push_back(word);
        start_ok(args, {"sup.pid", "child.pid"});
        pid_t supervisor = pid_in("sup.pid");
        pid_t child = pid_in("child.pid");
        std::string shown = "daemon: " + c.title + "[" + std::to_string(child) + "]";
        ASSERT_TRUE(wait_until([&] { return proc(supervisor, "cmdline") == shown + std::string(1, '\0'); }))
            << proc(supervisor, "cmdline");
        RunResult ps = run_program({"/bin/ps", "-o", "args=", "-p", std::to_string(supervisor)});
        EXPECT_EQ(ps.out, shown + "\n");
        EXPECT_EQ(proc(supervisor, "comm"), "daemon\n") << "pgrep daemon still finds it";
        send(supervisor, SIGTERM);
        // The next case uses the same pidfile names, so they must be free again; otherwise its
        // start would be refused or pid_in would return the old pid.
        ASSERT_TRUE(wait_until([&] { return !exists(at("sup.pid")); }));
    }
}

TEST_F(Lifecycle, UserSwitchLeavesOnlyTheAccountsIdsAndGroups)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    // The entry lies in static storage that a later getpwnam overwrites. It is used up to the last
    // line of the test, so no other account lookup may be put in between.
    const passwd *pwd = getpwnam("nobody");
    if (pwd == nullptr)
        GTEST_SKIP() << "no account named nobody";
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    // n goes in as the room in the array and comes back as the number of groups found, to which
    // the vector is then cut.
    getgrouplist(pwd->pw_name, pwd->pw_gid, groups.data(), &n);
    groups.resize(static_cast<size_t>(n));
    // The kernel lists the groups in ascending order, each followed by a blank. Gids 100 and 65534
    // are shown as "100 65534 ", with the blank at the end, which is how the expected line is
    // built below.
    std::sort(groups.begin(), groups.end());
    std::string uid = std::to_string(pwd->pw_uid), gid = std::to_string(pwd->pw_gid);
    std::string expected_groups = "Groups:\t";
    for (gid_t g : groups)
        expected_groups += std::to_string(g) + " ";

    start_ok({"-P", "sup.pid", "-o", "out", "-u", "nobody", "sh", "-c",
              "grep -E '^(Uid|Gid|Groups|CapPrm|CapEff):' /proc/self/status;"
              " echo \"env $USER $LOGNAME $HOME\"; echo done"},
             {"sup.pid"});
    ASSERT_TRUE(file_has("out", "done\n"));
    std::string out = slurp(at("out"));
    // The four columns are the real, effective, saved and filesystem id. A saved id of 0 would let
    // the command take root's rights back, so all four have to be the account's.
    EXPECT_NE(out.find("Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Gid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(expected_groups + "\n"), std::string::npos) << out;
    // Without permitted capabilities and with every id switched there is no
    // way back to root.
    EXPECT_NE(out.find("CapPrm:\t0000000000000000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("CapEff:\t0000000000000000\n"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("env nobody nobody ") + pwd->pw_dir + "\n"), std::string::npos) << out;
}

namespace {

// The value of the last "NAME value" line of the system's login settings,
// or "" when there is none.
std::string login_defs_entry(const std::string &name)
{
    std::string value;
    for (const auto &line : lines_of(slurp("/etc/login.defs"))) {
        // The name must start the line and be followed by a blank or tab, so a longer name with
        // the same beginning does not match, nor does a line that is commented out.
        if (line.rfind(name, 0) != 0 || line.size() == name.size() ||
            (line[name.size()] != ' ' && line[name.size()] != '\t'))
            continue;
        // For "UMASK\t\t022" start is 7 and end is 9, which cuts out the three characters "022". A
        // later matching line overwrites the value of an earlier one.
        size_t start = line.find_first_not_of(" \t", name.size());
        size_t end = line.find_last_not_of(" \t\r");
        value = start == std::string::npos ? "" : line.substr(start, end - start + 1);
    }
    return value;
}

} // namespace

// As a login would: the search path and umask of the login settings, not
// those of whoever started the supervisor.
TEST_F(Lifecycle, UserSwitchGivesTheLoginSearchPathAndUmask)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    if (getpwnam("nobody") == nullptr)
        GTEST_SKIP() << "no account named nobody";
    std::string path = login_defs_entry("ENV_PATH");
    // The setting may be written as an assignment, "PATH=/usr/bin:/bin"; the first five characters
    // are dropped to get the bare path.
    if (path.rfind("PATH=", 0) == 0)
        path = path.substr(5);
    if (path.empty())
        path = "/usr/local/bin:/usr/bin:/bin";
    std::string mask = login_defs_entry("UMASK");
    // Base 0 lets the prefix decide: "022" is octal and gives 18, the same number as the literal
    // used when there is no setting. The shell prints its mask in octal without needing a prefix,
    // so that side is parsed with base 8 further down.
    long umaskValue = mask.empty() ? 022 : std::strtol(mask.c_str(), nullptr, 0);

    // Copied into a string, since the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    std::string invokerPath = getenv("PATH") != nullptr ? getenv("PATH") : "";
    // The test changes its own search path and umask, because the program inherits both from it. A
    // folder that exists in no login setting and the mask 0077 make it visible if the inherited
    // values got through to the command. Both are put back right after the start, also when
    // start_ok fails, as its ASSERTs return only from start_ok.
    setenv("PATH", ("/invoker-only/bin:" + invokerPath).c_str(), 1);
    mode_t invokerMask = umask(0077);
    start_ok({"-P", "sup.pid", "-o", "out", "-u", "nobody", "sh", "-c",
              "echo \"path=$PATH\"; echo \"umask=$(umask)\"; echo done"},
             {"sup.pid"});
    umask(invokerMask);
    setenv("PATH", invokerPath.c_str(), 1);
    ASSERT_TRUE(file_has("out", "done\n"));
    std::string out = slurp(at("out"));
    EXPECT_NE(out.find("path=" + path + "\n"), std::string::npos) << out;
    size_t at_umask = out.find("umask=");
    ASSERT_NE(at_umask, std::string::npos) << out;
    EXPECT_EQ(std::strtol(out.c_str() + at_umask + 6, nullptr, 8), umaskValue) << out;
}

// Started through a shell so that standard error is a file the test can read while the supervisor
// runs. The exec makes the program take the shell's place, so no shell stays in between.
TEST_F(Lifecycle, UnknownUserIsReportedBeforeTheRedirectionByEveryChild)
{
    struct Case {
        const char *delay;
        size_t reports;
    };
    const Case cases[] = {{nullptr, 1}, {"1", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.delay != nullptr ? "with restart" : "without restart");
        unlink(at("err").c_str());
        unlink(at("out").c_str());
        std::string line = std::string("exec ") + DAEMON_PROGRAM + " -P sup.pid -o out " +
                           (c.delay != nullptr ? std::string("-R ") + c.delay + " " : "") +
                           "-u no_such_user_c true 2>err";
        pidfiles_to_kill.push_back(at("sup.pid"));
        RunResult r = run_detaching({"/bin/sh", "-c", line}, dir.path());
        ASSERT_EQ(r.status, 0);
        EXPECT_TRUE(wait_until([&] {
            // At least, not exactly: with a restart every second another report can come in
            // between two polls.
            return count_of(slurp(at("err")), "daemon: unknown user: no_such_user_c\n") >= c.reports;
        }));
        EXPECT_EQ(slurp(at("out")), "") << "written before the streams were redirected";
        if (c.delay == nullptr) {
            // The supervisor ends with its child, taking its pidfile along.
            EXPECT_TRUE(wait_until([&] { return !exists(at("sup.pid")); }));
        } else {
            pid_t supervisor = pid_in("sup.pid");
            EXPECT_TRUE(alive(supervisor));
            send(supervisor, SIGTERM);
            EXPECT_TRUE(wait_until([&] { return !exists(at("sup.pid")); }));
        }
    }
}

TEST_F(Lifecycle, ACommandThatCannotRunIsReportedThroughTheRelay)
{
    start_ok({"-P", "sup.pid", "-o", "out", "./no-such-command-c", "x"}, {"sup.pid"});
    // start_ok has already required an empty standard error, so this message, found in the output
    // file, must have come from the child through the pipe.
    EXPECT_TRUE(file_has("out", "daemon: ./no-such-command-c: No such file or directory\n"));
    // No restart asked for: the supervisor ends and takes its pidfile along.
    EXPECT_TRUE(wait_until([&] { return !exists(at("sup.pid")); }));
}

TEST_F(Lifecycle, DirectoryAndStreamsOfTheCommand)
{
    // What each of the command's standard descriptors should be: the relay
    // pipe, the null device, or whatever the supervisor itself holds there.
    enum Is { Relay, Null, Inherited };
    struct Case {
        std::vector<std::string> options;
        bool root;
        Is in, out, err;
    };
    // The table reads the value of -m as bits: 1 relays standard output and 2 standard error. With
    // "-m 1" standard error is not relayed; it goes to the null device if -f is given and stays
    // the inherited one if not. Without -m both are relayed.
    const Case cases[] = {
        {{}, false, Inherited, Relay, Relay},
        {{"-c"}, true, Inherited, Relay, Relay},
        {{"-f"}, false, Null, Relay, Relay},
        {{"-f", "-m", "1"}, false, Null, Relay, Null},
        {{"-f", "-m", "2"}, false, Null, Null, Relay},
        {{"-f", "-m", "0"}, false, Null, Null, Null},
        {{"-m", "1"}, false, Inherited, Relay, Inherited},
        {{"-c", "-f", "-m", "3"}, true, Null, Relay, Relay},
    };
    for (const auto &c : cases) {
        std::string label;
        for (const auto &o : c.options)
            label += o + " ";
        SCOPED_TRACE(label);
        std::vector<std::string> args = c.options;
        // With -c the supervisor works from the root directory; absolute
        // paths keep the files where the test looks.
        for (std::string word : {"-p", "child.pid", "-P", "sup.pid", "-o", "out", "sleep", "30"})
            args.push_back(c.root && word.find('.') != std::string::npos ? at(word) : word);
        // The loop above makes only words with a dot absolute, and "out" has none. The last three
        // words are "out", "sleep" and "30", so size() - 3 is the place of the output file.
        if (c.root)
            args[args.size() - 3] = at("out");
        start_ok(args, {"sup.pid", "child.pid"});
        pid_t supervisor = pid_in("sup.pid");
        pid_t child = pid_in("child.pid");
        ASSERT_TRUE(wait_until([&] { return proc(child, "comm") == "sleep\n"; }));
        std::string where = c.root ? "/" : dir.path();
        EXPECT_EQ(proc_link(child, "cwd"), where);
        EXPECT_EQ(proc_link(supervisor, "cwd"), where);
        const Is expected[3] = {c.in, c.out, c.err};
        for (int fd = 0; fd < 3; fd++) {
            std::string name = "fd/" + std::to_string(fd);
            std::string mine = proc_link(child, name), its = proc_link(supervisor, name);
            SCOPED_TRACE(name + " " + mine + " / supervisor " + its);
            switch (expected[fd]) {
            case Relay:
                EXPECT_EQ(mine.rfind("pipe:", 0), 0u);
                // A pipe under the same number in the supervisor would be one that was inherited,
                // not the relay. The names contain the inode number, so different pipes have
                // different names.
                EXPECT_NE(mine, its);
                break;
            case Null:
                EXPECT_EQ(mine, "/dev/null");
                break;
            case Inherited:
                EXPECT_EQ(mine, its);
                // This needs a starting process that hands the program something other than the
                // null device; otherwise Inherited and Null could not be told apart.
                EXPECT_NE(mine, "/dev/null");
                break;
            }
        }
        send(supervisor, SIGTERM);
        ASSERT_TRUE(wait_until([&] { return !exists(at("sup.pid")); }));
    }
}

TEST_F(Lifecycle, PlantedLinksAtThePidfileAndOutputPathsAreRefused)
{
    // Root-only when the tests run as root: what a planted link leads to.
    write_file(at("secret"), "root only\n", 0600);
    enum Plant { LinkToSecret, DanglingLink, Fifo };
    struct Case {
        std::vector<std::string> args;
        const char *planted;
        Plant plant;
        int status;
        std::string err;
        std::vector<std::string> absent;
    };
    // The text of ELOOP, the error that open gives for a symbolic link at the end of the path when
    // O_NOFOLLOW is set.
    const std::string loop = "Too many levels of symbolic links\n";
    const Case cases[] = {
        {{"-o", "out", "true"}, "out", LinkToSecret, 7, "daemon: open: " + loop, {}},
        {{"-o", "out", "true"}, "out", DanglingLink, 7, "daemon: open: " + loop, {}},
        {{"-p", "c.pid", "true"}, "c.pid", LinkToSecret, 2, "daemon: pidfile ``c.pid'': " + loop, {}},
        {{"-p", "c.pid", "true"}, "c.pid", DanglingLink, 2, "daemon: pidfile ``c.pid'': " + loop, {}},
        {{"-p", "c.pid", "-P", "s.pid", "true"}, "s.pid", LinkToSecret, 2,
         "daemon: ppidfile ``s.pid'': " + loop, {"c.pid"}},
        {{"-P", "s.pid", "true"}, "s.pid", Fifo, 2,
         "daemon: ppidfile ``s.pid'': Inappropriate file type or format\n", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        std::string planted = at(c.planted);
        unlink(planted.c_str());
        switch (c.plant) {
        case LinkToSecret: ASSERT_EQ(symlink("secret", planted.c_str()), 0); break;
        // The target does not exist. An open that followed the link with O_CREAT would create it,
        // which the check for made-through-link below would show.
        case DanglingLink: ASSERT_EQ(symlink("made-through-link", planted.c_str()), 0); break;
        case Fifo: ASSERT_EQ(mkfifo(planted.c_str(), 0600), 0); break;
        }
        RunResult r = start(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(slurp(at("secret")), "root only\n") << "neither emptied nor appended to";
        EXPECT_FALSE(exists(at("made-through-link")));
        for (const auto &name : c.absent)
            EXPECT_FALSE(exists(at(name))) << name;
        // The next case plants something else, or expects a free path, under the same names.
        unlink(planted.c_str());
    }
}

// With -u the command can write to its own log folder: it may put a link
// to a root-only file where the output file was, before a hangup.
TEST_F(Lifecycle, AReopenFollowsNoLinkTheCommandPlanted)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    const passwd *pwd = getpwnam("nobody");
    if (pwd == nullptr)
        GTEST_SKIP() << "no account named nobody";
    // The command runs as another account and has to be able to pass through the test's folder to
    // reach logs.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    write_file(at("secret"), "root only\n", 0600);
    ASSERT_EQ(mkdir(at("logs").c_str(), 0755), 0);
    ASSERT_EQ(chown(at("logs").c_str(), pwd->pw_uid, pwd->pw_gid), 0);
    start_ok({"-f", "-H", "-o", "logs/out", "-P", "sup.pid", "-u", "nobody", "sh", "-c",
              "cd logs && echo started && rm out && ln -s ../secret out &&"
              " while :; do echo tick; sleep 0.05; done"},
             {"sup.pid"});
    pid_t supervisor = pid_in("sup.pid");
    // Looks through the supervisor's descriptors for one that leads to the given path. /proc names
    // an open file that has been unlinked by its old path with " (deleted)" added, which is how
    // the former output file is recognised.
    auto holds = [&](const std::string &target) {
        for (int fd = 0; fd < 64; fd++)
            if (proc_link(supervisor, "fd/" + std::to_string(fd)) == target)
                return true;
        return false;
    };
    ASSERT_TRUE(wait_until([&] { return holds(at("logs/out") + " (deleted)"); }));
    struct stat st;
    // The link must be in place before the hangup. Between rm and ln the path is free, and a
    // reopen in that gap would create an ordinary file and test nothing.
    ASSERT_TRUE(wait_until([&] { return lstat(at("logs/out").c_str(), &st) == 0 && S_ISLNK(st.st_mode); }));
    ASSERT_EQ(send(supervisor, SIGHUP), 0);
    // The reopen closes the former file whatever the open gave.
    ASSERT_TRUE(wait_until([&] { return !holds(at("logs/out") + " (deleted)"); }));
    EXPECT_FALSE(holds(at("secret")));
    EXPECT_EQ(slurp(at("secret")), "root only\n");
    // A reopen that fails must not end the supervisor.
    EXPECT_TRUE(alive(supervisor));
}

TEST_F(Lifecycle, HangupWithReopenMovesOutputToANewFile)
{
    start_ok({"-H", "-o", "out", "-p", "child.pid", "-P", "sup.pid", "sh", "-c",
              "while :; do echo tick; sleep 0.05; done"},
             {"sup.pid", "child.pid"});
    pid_t supervisor = pid_in("sup.pid");
    ASSERT_TRUE(file_has("out", "tick\n"));
    ASSERT_EQ(rename(at("out").c_str(), at("out.1").c_str()), 0);
    ASSERT_EQ(send(supervisor, SIGHUP), 0);
    // After the rename there is no file called out until the supervisor creates it anew, so text
    // found under this name has come through the reopened file.
    ASSERT_TRUE(file_has("out", "tick\n"));
    EXPECT_EQ(mode_of(at("out")), 0600u);
    size_t moved = slurp(at("out.1")).size();
    size_t fresh = slurp(at("out")).size();
    // A tick is 5 bytes, so growth by more than 20 means at least five further ticks since both
    // sizes were taken. None of them may have gone to the moved file, whose size is compared next.
    ASSERT_TRUE(wait_until([&] { return slurp(at("out")).size() > fresh + 20; }));
    EXPECT_EQ(slurp(at("out.1")).size(), moved) << "nothing more goes to the moved file";
    EXPECT_TRUE(alive(supervisor));
}

TEST_F(Lifecycle, HangupNotCaughtEndsTheSupervisorByTheInheritedDisposition)
{
    struct sigaction current = {};
    sigaction(SIGHUP, nullptr, &current);
    // An ignored signal stays ignored across exec. Under something like nohup the supervisor would
    // inherit that and survive the hangup, so the test would have nothing to show.
    if (current.sa_handler == SIG_IGN)
        GTEST_SKIP() << "SIGHUP is ignored by whoever started the tests";
    // Each set has only one half of what a reopen needs: an output file without -H, and -H without
    // an output file.
    const std::vector<std::string> option_sets[] = {{"-o", "out"}, {"-H"}};
    for (const auto &options : option_sets) {
        SCOPED_TRACE(options[0]);
        std::vector<std::string> args = options;
        for (std::string word : {"-p", "child.pid", "-P", "sup.pid", "sleep", "30"})
            args.push_back(word);
        start_ok(args, {"sup.pid", "child.pid"});
        pid_t supervisor = pid_in("sup.pid");
        pid_t child = pid_in("child.pid");
        ASSERT_EQ(send(supervisor, SIGHUP), 0);
        EXPECT_TRUE(wait_until([&] { return !alive(supervisor); }));
        // The exit path was not taken: the pidfiles stay, the child lives.
        EXPECT_TRUE(exists(at("sup.pid")));
        EXPECT_TRUE(alive(child));
        send(child, SIGKILL);
        // Nobody else removes these files here. In the next round pid_in would take the dead
        // supervisor's pid from them at once.
        unlink(at("sup.pid").c_str());
        unlink(at("child.pid").c_str());
    }
}

namespace {

// The mask a caller leaves blocked across the exec of the program.
class BlockedWhileStarting {
public:
    explicit BlockedWhileStarting(std::initializer_list<int> signals)
    {
        sigset_t set;
        sigemptyset(&set);
        for (int signo : signals)
            sigaddset(&set, signo);
        pthread_sigmask(SIG_BLOCK, &set, &before_);
    }
    ~BlockedWhileStarting() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

private:
    sigset_t before_;
};

// A signal set as /proc/PID/status shows it: bit signo - 1, 16 hex digits.
std::string mask_text(std::initializer_list<int> signals)
{
    unsigned long long bits = 0;
    // SIGHUP is 1, SIGTERM 15 and SIGCHLD 17 on common Linux systems, which sets bits 0, 14 and
    // 16: 0x14001, shown as 0000000000014001.
    for (int signo : signals)
        bits |= 1ull << (signo - 1);
    char text[32];
    snprintf(text, sizeof text, "%016llx", bits);
    return text;
}

std::string status_field(pid_t pid, const std::string &name)
{
    for (const auto &line : lines_of(proc(pid, "status")))
        if (line.rfind(name + ":\t", 0) == 0)
            return line.substr(name.size() + 2);
    return "";
}

// The process sits in sigsuspend, the supervisor's wait once the output ended.
bool in_signal_wait(pid_t pid)
{
    // The file starts with the number of the system call the process is blocked in. A running
    // process shows the word "running" and an unreadable file gives "", both of which atoi turns
    // into 0, so neither counts as the wait.
    return std::atoi(proc(pid, "syscall").c_str()) == SYS_rt_sigsuspend;
}

// Lets a command blocked in opening the FIFO for reading run on to its end.
void release_fifo(const std::string &path)
{
    // This open blocks until the reader has the FIFO open as well. Closing it without writing
    // gives the reader an end of file, and cat ends.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    close(fd);
}

} // namespace

TEST_F(Lifecycle, InheritedBlockedSignalsStillReachTheWait)
{
    struct Case {
        const char *what;
        bool stop; // SIGTERM to the supervisor, otherwise the child's end
    };
    const Case cases[] = {{"the child ends", false}, {"a stop", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(at("go").c_str());
        ASSERT_EQ(mkfifo(at("go").c_str(), 0600), 0);
        // -m 0: the output ends at once and the supervisor goes to its wait
        // while the command is still blocked on the FIFO.
        {
            // The block ends right after the start, so the test itself has its signals blocked no
            // longer than the program needs to inherit them.
            BlockedWhileStarting mask({SIGCHLD, SIGTERM, SIGHUP});
            start_ok({"-m", "0", "-p", "child.pid", "-P", "sup.pid", "cat", "go"},
                     {"sup.pid", "child.pid"});
        }
        pid_t supervisor = pid_in("sup.pid");
        pid_t child = pid_in("child.pid");
        ASSERT_TRUE(wait_until([&] { return proc(child, "comm") == "cat\n"; }));
        EXPECT_EQ(status_field(child, "SigBlk"), mask_text({SIGHUP, SIGTERM, SIGCHLD}))
            << "the command gets the caller's mask";
        // The signal must arrive while the supervisor sits in its wait. Sent earlier it might be
        // handled on the way there, and the case would not show whether the wait opens the
        // inherited mask.
        ASSERT_TRUE(wait_until([&] { return in_signal_wait(supervisor); }));
        if (c.stop)
            ASSERT_EQ(send(supervisor, SIGTERM), 0);
        else
            release_fifo(at("go"));
        EXPECT_TRUE(wait_until([&] { return !alive(supervisor); })) << "the wait never saw it";
        EXPECT_FALSE(exists(at("sup.pid")));
        EXPECT_FALSE(exists(at("child.pid")));
        if (c.stop) {
            // The command keeps the blocked SIGTERM it was started with.
            EXPECT_TRUE(alive(child));
            send(child, SIGKILL);
        }
    }
}

TEST_F(Lifecycle, InheritedBlockedHangupStaysBlockedUnlessReopenIsAskedFor)
{
    {
        BlockedWhileStarting mask({SIGHUP});
        start_ok({"-H", "-o", "out", "-p", "child.pid", "-P", "sup.pid", "sh", "-c",
                  "while :; do echo tick; sleep 0.05; done"},
                 {"sup.pid", "child.pid"});
    }
    pid_t supervisor = pid_in("sup.pid");
    pid_in("child.pid");
    ASSERT_TRUE(file_has("out", "tick\n"));
    ASSERT_EQ(rename(at("out").c_str(), at("out.1").c_str()), 0);
    ASSERT_EQ(send(supervisor, SIGHUP), 0);
    EXPECT_TRUE(file_has("out", "tick\n")) << "-H asked for the reopen";
    send(supervisor, SIGTERM);
    // The second half uses the same pidfile names and must not find the first supervisor still
    // holding them.
    ASSERT_TRUE(wait_until([&] { return !alive(supervisor); }));

    // Without -H the hangup stays blocked in the wait too: pending, harmless.
    ASSERT_EQ(mkfifo(at("go").c_str(), 0600), 0);
    {
        BlockedWhileStarting mask({SIGHUP});
        start_ok({"-m", "0", "-o", "out2", "-p", "child.pid", "-P", "sup.pid", "cat", "go"},
                 {"sup.pid", "child.pid"});
    }
    supervisor = pid_in("sup.pid");
    ASSERT_TRUE(wait_until([&] { return in_signal_wait(supervisor); }));
    ASSERT_EQ(send(supervisor, SIGHUP), 0);
    // kill addresses the process as a whole, so a blocked signal is listed in the shared pending
    // set rather than in the one of a single thread.
    EXPECT_TRUE(wait_until([&] { return status_field(supervisor, "ShdPnd") == mask_text({SIGHUP}); }));
    EXPECT_TRUE(alive(supervisor));
    release_fifo(at("go"));
    EXPECT_TRUE(wait_until([&] { return !alive(supervisor); }));
}

// Each run of the command adds a line to starts and then blocks on the FIFO, so the test decides
// when the next restart comes. The descriptor list of the first round is the measure for the five
// that follow.
TEST_F(Lifecycle, RestartsLeakNoDescriptors)
{
    ASSERT_EQ(mkfifo(at("go").c_str(), 0600), 0);
    start_ok({"-r", "-p", "child.pid", "-P", "sup.pid", "-o", "out", "sh", "-c",
              "echo x >> starts; read line < go"},
             {"sup.pid", "child.pid"});
    pid_t supervisor = pid_in("sup.pid");
    // The supervisor's descriptors, pipes named without their inode numbers.
    auto listing = [&] {
        std::string text;
        for (int fd = 0; fd < 1024; fd++) {
            std::string target = proc_link(supervisor, "fd/" + std::to_string(fd));
            // Every restart makes a new pipe with another inode number, which would make two
            // otherwise equal listings differ.
            if (target.rfind("pipe:", 0) == 0)
                target = "pipe";
            if (!target.empty())
                text += std::to_string(fd) + " " + target + "\n";
        }
        return text;
    };
    // The ends of the current relay pipe that the supervisor holds: the
    // child's standard output is the write end and shares their name. Right
    // after a fork the write end is still open.
    auto relay_ends = [&] {
        // While child.pid names a child that has already ended the link reads as "", the loop is
        // skipped and the count is 0, so the waiting caller just asks again.
        std::string relay = proc_link(std::atoi(slurp(at("child.pid")).c_str()), "fd/1");
        int n = 0;
        for (int fd = 0; fd < 1024 && !relay.empty(); fd++)
            n += proc_link(supervisor, "fd/" + std::to_string(fd)) == relay ? 1 : 0;
        return n;
    };
    std::string first;
    for (size_t round = 1; round <= 6; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(wait_until([&] { return lines_of(slurp(at("starts"))).size() == round; }));
        // Two ends are seen right after the fork, one once the supervisor has closed its copy of
        // the write end. A listing taken before that would show a descriptor that is about to go.
        ASSERT_TRUE(wait_until([&] { return relay_ends() == 1; }));
        if (round == 1)
            first = listing();
        else
            EXPECT_EQ(listing(), first);
        int fd = -1;
        // With O_NONBLOCK, opening a FIFO for writing fails until a reader has it open, so the
        // wait repeats it until the command has come to its read. A blocking open could hang the
        // test if the command never got there.
        ASSERT_TRUE(wait_until([&] { return (fd = open(at("go").c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
        ASSERT_EQ(write(fd, "\n", 1), 1);
        close(fd);
    }
}

TEST_F(Lifecycle, AStoppedChildDoesNotHoldTheSupervisorInItsHandler)
{
    start_ok({"-p", "child.pid", "-P", "sup.pid", "-o", "out", "sh", "-c",
              "echo ready; while :; do sleep 0.05; done"},
             {"sup.pid", "child.pid"});
    pid_t supervisor = pid_in("sup.pid");
    pid_t child = pid_in("child.pid");
    ASSERT_TRUE(file_has("out", "ready\n"));
    // The stop raises SIGCHLD although nothing has ended.
    ASSERT_EQ(send(child, SIGSTOP), 0);
    // Waits for state T, so that the child really is stopped before the SIGTERM goes out. A
    // handler that blocked until its child ended would now be stuck, as a stopped child does not
    // act on the forwarded signal.
    ASSERT_TRUE(wait_until([&] {
        auto fields = stat_fields(child);
        return !fields.empty() && fields[0] == "T";
    }));
    ASSERT_EQ(send(supervisor, SIGTERM), 0);
    EXPECT_TRUE(wait_until([&] { return !alive(supervisor); })) << "stuck asking for an end";
    EXPECT_FALSE(exists(at("sup.pid")));
    send(child, SIGCONT);
    EXPECT_TRUE(wait_until([&] { return !alive(child); })) << "the forwarded SIGTERM was pending";
}

// The pidfiles are given as relative names, but with -c the supervisor ends up in "/". Looking the
// bare names up from there would miss the files in the test's folder, so their removal shows that
// the place was remembered.
TEST_F(Lifecycle, RelativePidfilesAreRemovedAfterTheMoveToTheRootDirectory)
{
    start_ok({"-c", "-p", "child.pid", "-P", "sup.pid", "sleep", "30"}, {"sup.pid", "child.pid"});
    pid_t supervisor = pid_in("sup.pid");
    pid_in("child.pid");
    ASSERT_EQ(proc_link(supervisor, "cwd"), "/");
    ASSERT_EQ(send(supervisor, SIGTERM), 0);
    EXPECT_TRUE(wait_until([&] { return !alive(supervisor); }));
    EXPECT_FALSE(exists(at("sup.pid")));
    EXPECT_FALSE(exists(at("child.pid")));
}

TEST_F(Lifecycle, RelayedStandardOutputIsNeverWrittenTwice)
{
    // Relayed text waits in the supervisor's stdout buffer. A child that
    // ends through exit() (here: the command cannot be run) would write its
    // copy of that buffer into the pipe again, unless the buffer was
    // flushed before the fork. Each start shows a new pid in the title.
    std::string line = std::string("exec ") + DAEMON_PROGRAM +
                       " -P sup.pid -R 1 ./no-such-command-c > stdout 2> stderr";
    pidfiles_to_kill.push_back(at("sup.pid"));
    RunResult r = run_detaching({"/bin/sh", "-c", line}, dir.path());
    ASSERT_EQ(r.status, 0);
    pid_t supervisor = pid_in("sup.pid");
    std::vector<std::string> titles;
    ASSERT_TRUE(wait_until([&] {
        // The condition also collects: a title is kept when it differs from the last one seen.
        // Each child has its own pid in the title, so three different titles stand for three
        // starts.
        std::string title = proc(supervisor, "cmdline");
        bool started = title.rfind("daemon: ./no-such-command-c[", 0) == 0;
        if (started && (titles.empty() || titles.back() != title))
            titles.push_back(title);
        return titles.size() == 3;
    }, 20000));
    ASSERT_EQ(send(supervisor, SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return !exists(at("sup.pid")); }));
    // The stop may come before the last child's message has been read.
    size_t relayed = count_of(slurp(at("stdout")), "daemon: ./no-such-command-c: No such file or directory\n");
    // Three starts can give three messages at most. A child that wrote its copy of the buffer
    // again would push the count beyond that.
    EXPECT_LE(relayed, 3u) << slurp(at("stdout"));
    EXPECT_GE(relayed, 2u) << slurp(at("stdout"));
    EXPECT_EQ(slurp(at("stderr")), "");
}

TEST_F(Lifecycle, SyslogCarriesTheCommandsLinesUnderTheTagAndSupervisorPid)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    DevLogOptions options;
    // The supervisor's pidfile is gone once it has ended: nothing more comes.
    options.enough = [&](const std::vector<std::string> &messages) {
        return !messages.empty() && !exists(at("sup.pid"));
    };
    pidfiles_to_kill.push_back(at("sup.pid"));
    DevLogResult r = run_program_with_devlog(
        {DAEMON_PROGRAM, "-P", at("sup.pid"), "-S", "-T", "tag", "sh", "-c", "echo hello"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.messages.size(), 1u);
    const std::string &datagram = r.messages[0];
    // The number is facility times 8 plus severity: daemon is 3 and notice is 5, so 3 * 8 + 5 =
    // 29.
    EXPECT_EQ(datagram.substr(0, 4), "<29>") << datagram;
    // LOG_PID names the process that logs: the supervisor, the child's parent.
    size_t tag = datagram.find(" tag[");
    ASSERT_NE(tag, std::string::npos) << datagram;
    // " tag[" is five characters long, so the number starts at tag + 5, and atoi stops at the
    // closing bracket.
    EXPECT_GT(std::atoi(datagram.c_str() + tag + 5), 1);
    EXPECT_NE(datagram.find("]: hello"), std::string::npos) << datagram;
    EXPECT_EQ(devlog_message_text(datagram).substr(0, 5), "hello");
}

TEST_F(Lifecycle, ASigtermForwardedWhileTheChildIsBeingSetUpStillEndsIt)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    // The child looks the user up before it lets signals through; with the
    // account file a FIFO in a private mount namespace, the child waits in
    // that lookup until the test lets it go, with the forwarded SIGTERM
    // pending by then.
    ASSERT_EQ(mkfifo(at("passwd").c_str(), 0600), 0);
    std::string line = "mount --bind " + at("passwd") + " /etc/passwd && exec " + DAEMON_PROGRAM +
                       " -P sup.pid -p child.pid -u root /bin/sleep 30";
    pidfiles_to_kill.push_back(at("sup.pid"));
    pidfiles_to_kill.push_back(at("child.pid"));
    // Creating a mount namespace may be forbidden even for root, for example in a container. The
    // probe tells that apart from a failure of the program.
    RunResult probe = run_program({"/usr/bin/unshare", "-m", "/bin/true"});
    if (probe.status != 0)
        GTEST_SKIP() << "no private mount namespace here: " << probe.err;
    RunResult r = run_detaching({"/usr/bin/unshare", "-m", "/bin/sh", "-c", line}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t supervisor = pid_in("sup.pid");
    pid_t child = pid_in("child.pid");
    ASSERT_EQ(send(supervisor, SIGTERM), 0);
    // Once the pidfile is gone the supervisor has dealt with the SIGTERM, so the forwarded signal
    // is already pending when the child is let go.
    ASSERT_TRUE(wait_until([&] { return !exists(at("sup.pid")); }));
    int fd = -1;
    // The open succeeds only when a process has the FIFO open for reading, so it also shows that
    // the child has come to its lookup. The single account line and the close then let the lookup
    // of root finish.
    ASSERT_TRUE(wait_until([&] { return (fd = open(at("passwd").c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
    const std::string account = "root:x:0:0:root:/root:/bin/sh\n";
    EXPECT_EQ(write(fd, account.data(), account.size()), static_cast<ssize_t>(account.size()));
    close(fd);
    EXPECT_TRUE(wait_until([&] { return !alive(child); })) << "the command runs on: " << proc(child, "cmdline");
}

TEST_F(Lifecycle, SignalsDuringTheRestartDelayDoNotShortenIt)
{
    std::string line = std::string("exec ") + DAEMON_PROGRAM +
                       " -P sup.pid -p child.pid -H -o out -R 3 sh -c"
                       " 'date +%s.%N >> starts; [ -e once ] && exec sleep 30; touch once' 2>err";
    pidfiles_to_kill.push_back(at("sup.pid"));
    pidfiles_to_kill.push_back(at("child.pid"));
    RunResult r = run_detaching({"/bin/sh", "-c", line}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t supervisor = pid_in("sup.pid");
    pid_t first = pid_in("child.pid");
    // Gone from /proc: reaped, so from now on the supervisor has no child.
    ASSERT_TRUE(wait_until([&] { return stat_fields(first).empty(); }));
    // Where the kernel hides wchan, the pause until it is read has to do.
    wait_until([&] { return proc(supervisor, "wchan") == "hrtimer_nanosleep"; }, 5000);
    // Each one interrupts the sleep. With no child left, SIGCHLD makes the
    // wait in its handler fail, which is reported and changes nothing.
    for (int signo : {SIGCHLD, SIGHUP, SIGCHLD})
        ASSERT_EQ(send(supervisor, signo), 0);
    const std::string warning = "daemon: waitpid: No child processes\n";
    EXPECT_TRUE(file_has("err", warning));
    ASSERT_TRUE(wait_until([&] { return lines_of(slurp(at("starts"))).size() == 2; }, 15000));
    auto starts = lines_of(slurp(at("starts")));
    EXPECT_GE(std::atof(starts[1].c_str()) - std::atof(starts[0].c_str()), 3.0);
    EXPECT_TRUE(alive(supervisor));
    // The lines are compared but not counted, since two SIGCHLD sent shortly after each other can
    // be delivered as one.
    for (const auto &reported : lines_of(slurp(at("err"))))
        EXPECT_EQ(reported + "\n", warning);
}

TEST_F(Lifecycle, TheCommandHoldsNoneOfTheSupervisorsFiles)
{
    start_ok({"-r", "-H", "-o", "out", "-p", "child.pid", "-P", "sup.pid", "sleep", "30"},
             {"sup.pid", "child.pid"});
    pid_t supervisor = pid_in("sup.pid");
    // Pidfiles, the output file and its reopened successor all live in the
    // test's folder; none of them may reach the command.
    auto held_from_here = [&](pid_t pid) {
        std::string found;
        for (int fd = 0; fd < 1024; fd++) {
            std::string target = proc_link(pid, "fd/" + std::to_string(fd));
            // Sockets are looked for as well, as a connection to the system log would not show a
            // path in the test's folder.
            if (target.rfind(dir.path(), 0) == 0 || target.rfind("socket:", 0) == 0)
                found += std::to_string(fd) + " " + target + "\n";
        }
        return found;
    };
    pid_t child = pid_in("child.pid");
    ASSERT_TRUE(wait_until([&] { return proc(child, "comm") == "sleep\n"; }));
    EXPECT_EQ(held_from_here(child), "");
    ASSERT_EQ(rename(at("out").c_str(), at("out.1").c_str()), 0);
    ASSERT_EQ(send(supervisor, SIGHUP), 0);
    ASSERT_TRUE(wait_until([&] { return exists(at("out")); }));
    // With -r the end of the child brings a new one, and this one is forked while the supervisor
    // holds the reopened file. The first child was started before that file existed and says
    // nothing about it.
    ASSERT_EQ(send(child, SIGKILL), 0);
    pid_t next = -1;
    ASSERT_TRUE(wait_until([&] {
        next = std::atoi(slurp(at("child.pid")).c_str());
        // Until the supervisor rewrites it the pidfile still names the killed child, hence the
        // comparison with the old pid.
        return next > 1 && next != child && proc(next, "comm") == "sleep\n";
    }));
    pids_to_kill.push_back(next);
    EXPECT_EQ(held_from_here(next), "");
}

TEST_F(Lifecycle, TheSupervisorItselfEndsWithStatusOne)
{
    // The detaching process ends with 0; the supervisor with 1, whether the
    // command ended by itself or a SIGTERM stopped it. A command that dies
    // by the forwarded SIGTERM after the supervisor is gone is reaped too.
    struct Case {
        const char *what;
        std::vector<std::string> args;
        bool stop;
    } const cases[] = {
        {"the command ends", {"-P", "sup.pid", "-o", "out", "true"}, false},
        {"SIGTERM", {"-P", "sup.pid", "-o", "out", "sleep", "30"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = c.args;
        argv.insert(argv.begin(), DAEMON_PROGRAM);
        pidfiles_to_kill.push_back(at("sup.pid"));
        std::string path = at("sup.pid");
        // The function runs in the forked subreaper, so anything it assigns to the test's own
        // variables is lost there. What the test needs has to come back as the return value, which
        // arrives as view.acted.
        SubreaperView view = ends_seen_by_a_subreaper(argv, dir.path(), [&] {
            pid_t supervisor = 0;
            if (c.stop &&
                wait_until([&] { return (supervisor = std::atoi(slurp(path).c_str())) > 1; }))
                kill(supervisor, SIGTERM);
            return supervisor;
        });
        const std::vector<Ended> &ended = view.ended;
        // The detaching process and the supervisor are certain. The command can be a third: if the
        // supervisor ends first, its child is handed to the subreaper.
        ASSERT_GE(ended.size(), 2u);
        EXPECT_EQ(ended[0].status, 0) << "the detaching process";
        bool supervisorSeen = false;
        for (size_t i = 1; i < ended.size(); i++) {
            // The first status 1 is taken as the supervisor's. Whatever else is reaped must be the
            // command killed by the forwarded signal, with 128 + 15 = 143, and that is allowed
            // only in the case that sends one.
            if (ended[i].status == 1 && !supervisorSeen) {
                supervisorSeen = true;
                if (c.stop) {
                    EXPECT_EQ(ended[i].pid, view.acted) << "the supervisor's pidfile";
                }
            } else {
                EXPECT_TRUE(c.stop && ended[i].status == 128 + SIGTERM)
                    << "pid " << ended[i].pid << " ended with " << ended[i].status;
            }
        }
        EXPECT_TRUE(supervisorSeen) << "no process ended with 1";
        EXPECT_FALSE(exists(at("sup.pid")));
    }
}

TEST_F(Lifecycle, AnOutputFileThatHoldsTextKeepsItAndGetsTheLinesAfterIt)
{
    write_file(at("out"), "earlier run\n", 0600);
    start_ok({"-P", "sup.pid", "-o", "out", "sh", "-c", "echo one; echo two"}, {"sup.pid"});
    // The supervisor removes its pidfile when it ends, after the output has been relayed. From
    // then on the file no longer changes and its whole text can be compared at once.
    EXPECT_TRUE(wait_until([&] { return !exists(at("sup.pid")); }));
    EXPECT_EQ(slurp(at("out")), "earlier run\none\ntwo\n");
}
