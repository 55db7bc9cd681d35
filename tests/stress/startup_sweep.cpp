// Fails each system call of the supervisor's start once, one run per call:
// `daemon -P s.pid -p c.pid -o out -r CMD` under the start-up sweep of the
// fault library (tests/preload/daemon_faults.cpp). A first run without a
// fault counts the calls: the supervisor's up to its first read of the
// child's output, the first child's up to its exec. Then every run must end
// in one of two ways: the service runs (both pidfiles name live processes,
// the child's parent being the supervisor) and a SIGTERM then ends it all
// and removes both pidfiles; or everything ends by itself, the invoker having
// seen a nonzero status or a message, and no pidfile names a process that
// is gone. The command never writes, so a supervisor that leaves early
// cannot take its child with it by a broken pipe. Prints a line
// per run that breaks this and a summary; exits 1 when any run broke it.
// Usage: stress_startup_sweep DAEMON FAULT_LIBRARY [STRIDE [FIRST]]
// STRIDE (default 1) sweeps every STRIDE-th call from FIRST (default 1).
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int DEADLINE_MS = 15000;

std::string slurp(const std::string &path)
{
    std::string data;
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

// The number after "WORD " in the notes, or -1.
long noted(const std::string &notes, const std::string &word)
{
    size_t at = notes.find(word + " ");
    return at == std::string::npos ? -1 : atol(notes.c_str() + at + word.size() + 1);
}

std::vector<std::string> stat_fields(pid_t pid)
{
    std::string text = slurp("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> fields;
    size_t paren = text.rfind(')');
    if (paren == std::string::npos)
        return fields;
    std::string rest = text.substr(paren + 2);
    for (size_t from = 0, to; from < rest.size(); from = to + 1) {
        to = rest.find(' ', from);
        if (to == std::string::npos)
            to = rest.size();
        fields.push_back(rest.substr(from, to - from));
    }
    return fields;
}

bool alive(pid_t pid)
{
    auto fields = stat_fields(pid);
    return pid > 1 && !fields.empty() && fields[0] != "Z" && fields[0] != "X";
}

pid_t parent_of(pid_t pid)
{
    auto fields = stat_fields(pid);
    return fields.size() > 1 ? atoi(fields[1].c_str()) : -1;
}

pid_t pid_in(const std::string &path)
{
    return static_cast<pid_t>(atol(slurp(path).c_str()));
}

long now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Reaps whatever has ended; false once nothing is left (this program is a
// subreaper, so everything the run started ends up as its child).
bool anything_left()
{
    for (;;) {
        pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid > 0)
            continue;
        return !(pid < 0 && errno == ECHILD);
    }
}

std::vector<pid_t> our_children()
{
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (dirent *entry = readdir(proc)) {
        pid_t pid = atoi(entry->d_name);
        if (pid > 0 && parent_of(pid) == getpid())
            found.push_back(pid);
    }
    closedir(proc);
    return found;
}

std::string describe_left()
{
    std::string text;
    for (pid_t pid : our_children()) {
        std::string cmd = slurp("/proc/" + std::to_string(pid) + "/cmdline");
        for (char &c : cmd)
            if (c == '\0')
                c = ' ';
        text += " [" + std::to_string(pid) + " " + cmd + "]";
    }
    return text;
}

void kill_everything()
{
    long end = now_ms() + DEADLINE_MS;
    while (anything_left() && now_ms() < end) {
        for (pid_t pid : our_children())
            kill(pid, SIGKILL);
        usleep(1000);
    }
}

bool wait_for_nothing_left()
{
    long end = now_ms() + DEADLINE_MS;
    while (anything_left()) {
        if (now_ms() > end)
            return false;
        usleep(1000);
    }
    return true;
}

struct Run {
    std::string dir;
    int status = -1;
};

Run start(const char *daemon, const char *library, long failAt, const char *side)
{
    Run run;
    char dir[] = "/tmp/sweep.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        perror("mkdtemp");
        exit(2);
    }
    run.dir = dir;
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        int err = open((run.dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (null < 0 || err < 0 || chdir(dir) != 0)
            _exit(126);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        setenv("LD_PRELOAD", library, 1);
        setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
        setenv("DAEMON_SWEEP_NOTES", (run.dir + "/notes").c_str(), 1);
        setenv("DAEMON_SWEEP_FAIL", std::to_string(failAt).c_str(), 1);
        setenv("DAEMON_SWEEP_SIDE", side, 1);
        execl(daemon, daemon, "-P", "s.pid", "-p", "c.pid", "-o", "out", "-r", "sh", "-c",
              "exec sleep 1000", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

bool service_runs(const Run &run)
{
    pid_t supervisor = pid_in(run.dir + "/s.pid");
    pid_t child = pid_in(run.dir + "/c.pid");
    return alive(supervisor) && alive(child) && parent_of(child) == supervisor;
}

// Pidfiles that name a process that is gone. An empty one names nobody:
// a failed take may leave the file it had just made.
std::string pidfiles_naming_the_dead(const Run &run)
{
    std::string found;
    for (const char *name : {"s.pid", "c.pid"}) {
        pid_t pid = pid_in(run.dir + "/" + name);
        if (pid > 0 && !alive(pid))
            found += std::string(" ") + name + "=" + std::to_string(pid);
    }
    return found;
}

// What went wrong in this run, or "" when it held.
std::string judge(const Run &run)
{
    long end = now_ms() + DEADLINE_MS;
    for (;;) {
        if (service_runs(run)) {
            kill(pid_in(run.dir + "/s.pid"), SIGTERM);
            if (!wait_for_nothing_left())
                return "after a stop, still running:" + describe_left();
            std::string dead = pidfiles_naming_the_dead(run);
            return dead.empty() ? "" : "after a stop, pidfiles name the dead:" + dead;
        }
        if (!anything_left()) {
            std::string err = slurp(run.dir + "/err");
            if (run.status == 0 && err.empty())
                return "ended silently, the invoker saw 0";
            std::string dead = pidfiles_naming_the_dead(run);
            return dead.empty() ? "" : "ended, pidfiles name the dead:" + dead;
        }
        if (now_ms() > end)
            return "neither running nor ended:" + describe_left();
        usleep(1000);
    }
}

void clean(const Run &run)
{
    kill_everything();
    for (const char *name : {"s.pid", "c.pid", "out", "err", "notes"})
        unlink((run.dir + "/" + name).c_str());
    rmdir(run.dir.c_str());
}

struct Counts {
    long fork = -1, exec = -1, read = -1;
};

Counts count_calls(const char *daemon, const char *library)
{
    Run run = start(daemon, library, 0, "supervisor");
    std::string problem = judge(run);
    std::string notes = slurp(run.dir + "/notes");
    Counts counts{noted(notes, "fork"), noted(notes, "exec"), noted(notes, "read")};
    clean(run);
    if (!problem.empty() || counts.fork < 0 || counts.exec < 0 || counts.read < 0) {
        fprintf(stderr, "the run without a fault failed: %s; notes: %s\n", problem.c_str(), notes.c_str());
        exit(2);
    }
    return counts;
}

// One run failing call n of side; true when it held.
bool sweep_one(const char *daemon, const char *library, long n, const char *side)
{
    Run run = start(daemon, library, n, side);
    std::string problem = judge(run);
    std::string notes = slurp(run.dir + "/notes");
    size_t at = notes.find("failed ");
    std::string call = at == std::string::npos ? "" : notes.substr(at + 7, notes.find(' ', at + 7) - at - 7);
    if (call.empty())
        problem = "the fault did not fire" + (problem.empty() ? "" : "; " + problem);
    if (!problem.empty()) {
        std::string err = slurp(run.dir + "/err");
        fprintf(stdout, "%s call %ld (%s): %s; status %d; stderr: %s\n", side, n,
                call.empty() ? "?" : call.c_str(), problem.c_str(), run.status, err.c_str());
    }
    clean(run);
    return problem.empty();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: stress_startup_sweep DAEMON FAULT_LIBRARY [STRIDE [FIRST]]\n");
        return 64;
    }
    long stride = argc > 3 ? atol(argv[3]) : 1;
    long first = argc > 4 ? atol(argv[4]) : 1;
    if (stride < 1 || first < 1 || prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        fprintf(stderr, "stress_startup_sweep: bad stride or first call, or no subreaper\n");
        return 64;
    }
    // Each run starts in a folder of its own.
    char daemon[PATH_MAX], library[PATH_MAX];
    if (realpath(argv[1], daemon) == nullptr || realpath(argv[2], library) == nullptr) {
        perror("stress_startup_sweep");
        return 64;
    }
    argv[1] = daemon;
    argv[2] = library;
    Counts counts = count_calls(argv[1], argv[2]);
    printf("calls: supervisor %ld to its first read (the first fork is call %ld), child %ld to its exec\n",
           counts.read, counts.fork, counts.exec - counts.fork);
    fflush(stdout);
    long runs = 0, broken = 0;
    for (long n = first; n <= counts.read; n += stride, runs++)
        broken += sweep_one(argv[1], argv[2], n, "supervisor") ? 0 : 1;
    for (long n = counts.fork + first; n <= counts.exec; n += stride, runs++)
        broken += sweep_one(argv[1], argv[2], n, "child") ? 0 : 1;
    printf("%ld runs, %ld broke the rules\n", runs, broken);
    return broken == 0 ? 0 : 1;
}
