/*
 * Reads the state of processes from /proc, polls the files they write, and runs the daemon for
 * tests with cleanup at the end. stat_fields splits the text that slurp returns, and alive,
 * stopped, parent_of and session_of pick from its result. ends_seen_by_a_subreaper forks a helper
 * that reports pids and statuses through a pipe. The Lifecycle fixture collects pidfile paths and
 * pids while a test runs, and TearDown kills what they name.
 */
#include "support/supervised.h"
#include "support/detached.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

std::string slurp(const std::string &path)
{
    std::string data;
    // A FIFO planted at a watched name must not hold the test.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return data;
    char buf[4096];
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0)
        data.append(buf, static_cast<size_t>(got));
    close(fd);
    return data;
}

mode_t mode_of(const std::string &path)
{
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::string proc(pid_t pid, const std::string &name)
{
    return slurp("/proc/" + std::to_string(pid) + "/" + name);
}

std::string proc_link(pid_t pid, const std::string &name)
{
    char target[4096];
    std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t len = readlink(path.c_str(), target, sizeof target - 1);
    return len < 0 ? std::string() : std::string(target, static_cast<size_t>(len));
}

std::vector<std::string> stat_fields(pid_t pid)
{
    std::string text = proc(pid, "stat");
    std::vector<std::string> fields;
    // The command name stands in parentheses and may itself hold spaces or a ")", so the split
    // starts after the last one. From "42 (a) b) S 1 42 42" the fields are S, 1, 42 and 42: state,
    // parent, group and session.
    size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos)
        return fields;
    std::istringstream rest(text.substr(close_paren + 2));
    std::string field;
    while (rest >> field)
        fields.push_back(field);
    return fields;
}

bool alive(pid_t pid)
{
    auto fields = stat_fields(pid);
    return !fields.empty() && fields[0] != "Z" && fields[0] != "X";
}

pid_t parent_of(pid_t pid)
{
    auto fields = stat_fields(pid);
    return fields.size() > 1 ? std::atoi(fields[1].c_str()) : -1;
}

pid_t session_of(pid_t pid)
{
    auto fields = stat_fields(pid);
    return fields.size() > 3 ? std::atoi(fields[3].c_str()) : -1;
}

std::string status_field(pid_t pid, const std::string &name)
{
    // The colon and tab keep a name from matching a longer one that begins with it; they are the 2
    // extra characters skipped.
    for (const auto &line : lines_of(proc(pid, "status")))
        if (line.rfind(name + ":\t", 0) == 0)
            return line.substr(name.size() + 2);
    return "";
}

std::string mask_text(std::initializer_list<int> signals)
{
    unsigned long long bits = 0;
    // Signals 1 and 15 set bits 0 and 14, which prints as 0000000000004001.
    for (int signo : signals)
        bits |= 1ull << (signo - 1);
    char text[32];
    snprintf(text, sizeof text, "%016llx", bits);
    return text;
}

bool stopped(pid_t pid)
{
    auto fields = stat_fields(pid);
    return !fields.empty() && fields[0] == "T";
}

void release_fifo(const std::string &path)
{
    // Without a reader the open fails at once (ENXIO) instead of waiting
    // for one: a command that never got to the FIFO must not hold the test.
    int fd = -1;
    // Opening the FIFO for writing is what lets the blocked reader go on; nothing is written to
    // it.
    ASSERT_TRUE(wait_until([&] { return (fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }))
        << "nobody opened " << path << " for reading";
    close(fd);
}

int send(pid_t pid, int signo)
{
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
    // Moving on by one character counts overlapping matches: "aa" is found twice in "aaa".
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        n++;
    return n;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

SubreaperView ends_seen_by_a_subreaper(const std::vector<std::string> &argv, const std::string &cwd,
                                       const std::function<pid_t()> &act)
{
    SubreaperView view;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return view;
    }
    pid_t parent = getpid();
    pid_t reaper = fork();
    if (reaper == 0) {
        end_with_parent(parent);
        close(report[0]);
        // If this process hangs, SIGALRM ends it, and the parent's last check sees status 142. A
        // forked child does not inherit the alarm.
        alarm(30);
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || chdir(cwd.c_str()) != 0)
            _exit(126);
        pid_t started = fork();
        if (started == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            std::vector<char *> args;
            for (const auto &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        // act runs in this forked process, so what it changes in memory is lost to the test; the
        // pid it returns goes back as the first record in the pipe.
        pid_t acted = act();
        if (write(report[1], &acted, sizeof acted) != sizeof acted)
            _exit(125);
        int status;
        pid_t pid;
        // Besides the started program, this collects orphaned descendants handed to the subreaper,
        // and it stops when waitpid finds no child left.
        while ((pid = waitpid(-1, &status, 0)) > 0) {
            Ended e{pid, exit_status_of(status)};
            if (write(report[1], &e, sizeof e) != sizeof e)
                _exit(125);
        }
        _exit(0);
    }
    // The reading loop below ends at end of file, which cannot come while the parent itself holds
    // a writing end.
    close(report[1]);
    if (read(report[0], &view.acted, sizeof view.acted) != sizeof view.acted)
        ADD_FAILURE() << "the subreaper reported nothing";
    Ended e;
    while (read(report[0], &e, sizeof e) == sizeof e)
        view.ended.push_back(e);
    close(report[0]);
    int status = 0;
    waitpid(reaper, &status, 0);
    EXPECT_EQ(exit_status_of(status), 0) << "the subreaper did not finish";
    return view;
}

void Lifecycle::TearDown()
{
    for (const auto &path : pidfiles_to_kill) {
        pid_t pid = std::atoi(slurp(path).c_str());
        if (pid > 1)
            pids_to_kill.push_back(pid);
    }
    for (pid_t pid : pids_to_kill) {
        // pid_in stores 0 when its file never held a number, and kill with 0 would hit the test's
        // own process group.
        if (pid <= 1)
            continue;
        // Each detached process leads its own session and group, which
        // also holds whatever its commands left in the background.
        if (session_of(pid) == pid)
            kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
    }
}

RunResult Lifecycle::start(std::vector<std::string> args)
{
    args.insert(args.begin(), DAEMON_PROGRAM);
    return run_detaching(args, dir.path());
}

void Lifecycle::start_ok(const std::vector<std::string> &args, const std::vector<std::string> &pidfiles,
                         const char *fault)
{
    // Registered before the run, so TearDown knows them even when an assertion below ends this
    // method early.
    for (const auto &name : pidfiles)
        pidfiles_to_kill.push_back(at(name));
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), DAEMON_PROGRAM);
    if (fault != nullptr) {
        // Going through env loads the library into the program and not into the test. The ASAN
        // option keeps AddressSanitizer from refusing to start when another library is loaded
        // ahead of its runtime.
        std::vector<std::string> env = {"/usr/bin/env", std::string("DAEMON_FAULT=") + fault,
                                        "DAEMON_FAULT_NOTES=" + at("notes"),
                                        std::string("LD_PRELOAD=") + DAEMON_FAULTS_LIBRARY,
                                        "ASAN_OPTIONS=verify_asan_link_order=0"};
        argv.insert(argv.begin(), env.begin(), env.end());
    }
    RunResult r = run_detaching(argv, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.err, "");
}

pid_t Lifecycle::pid_in(const std::string &name)
{
    std::string path = at(name);
    pid_t pid = -1;
    // The closing newline tells a finished pid from a partly written one: "12" could be the start
    // of "123\n".
    EXPECT_TRUE(wait_until([&] {
        std::string text = slurp(path);
        pid = std::atoi(text.c_str());
        return !text.empty() && text.back() == '\n' && pid > 0;
    })) << name << " never held a pid";
    pids_to_kill.push_back(pid);
    return pid;
}

bool Lifecycle::file_has(const std::string &name, const std::string &text)
{
    return wait_until([&] { return slurp(at(name)).find(text) != std::string::npos; });
}

std::string Lifecycle::with_fault(const char *fault) const
{
    // The trailing space lets a command follow directly; as shell assignments these hold for that
    // one command.
    return std::string("DAEMON_FAULT=") + fault + " DAEMON_FAULT_NOTES=" + at("notes") +
           " LD_PRELOAD=" + DAEMON_FAULTS_LIBRARY + " ASAN_OPTIONS=verify_asan_link_order=0 ";
}

void Lifecycle::start_line_ok(const std::string &line, const std::vector<std::string> &pidfiles)
{
    for (const auto &name : pidfiles)
        pidfiles_to_kill.push_back(at(name));
    RunResult r = run_detaching({"/bin/sh", "-c", line}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
}
