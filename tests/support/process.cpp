/*
 * Starts a program with fork and execv, feeds its standard input and gathers its output and exit
 * status through three pipes. run_program loops over the pipes in the parent, while exec_child
 * arranges descriptors, folder, environment and user before the exec. The child tells its own
 * failures through exit statuses 125 to 127; the parent records gtest failures. The file and
 * polling helpers stand on their own.
 */
#include "support/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

[[noreturn]] void exec_child(const std::vector<std::string> &argv, const RunOptions &options,
                             pid_t parent, int in, int out, int err)
{
    // The pipe ends carry close-on-exec, but dup2 makes copies without it, so 0, 1 and 2 survive
    // the exec.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (int fd = 3; fd < 1024; fd++)
        close(fd);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
        _exit(126);
    // Removal comes first, so a name in both lists ends up set.
    for (const auto &name : options.unsetEnv)
        unsetenv(name.c_str());
    for (const auto &entry : options.setEnv) {
        auto eq = entry.find('=');
        setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    if (options.prepare && !options.prepare())
        _exit(126);
    end_with_parent(parent);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // run_program ignores SIGPIPE in the parent, and an ignored signal stays ignored across fork
    // and exec, so the default is put back here.
    signal(SIGPIPE, SIG_DFL);
    execv(args[0], args.data());
    _exit(127);
}

} // namespace

void end_with_parent(pid_t parent)
{
    // The parent may have ended before the request took hold.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(125);
}

int exit_status_of(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    // A process ended by SIGKILL, signal 9, gives 137.
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return -1;
}

RunResult run_program(const std::vector<std::string> &argv, const RunOptions &options)
{
    RunResult result;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return result;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0)
        exec_child(argv, options, parent, in[0], out[1], err[1]);
    // If the parent kept out[1] and err[1] open, its reads would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);
    // Never block on one pipe: a detached process may hold it open long after
    // the started one has exited, and the loop must still see that exit.
    for (int fd : {in[1], out[0], err[0]})
        fcntl(fd, F_SETFL, O_NONBLOCK);

    size_t fed = 0;
    int inFd = in[1];
    if (options.input.empty()) {
        close(inFd);
        inFd = -1;
    }
    int fds[2] = {out[0], err[0]};
    std::string *sinks[2] = {&result.out, &result.err};
    bool exited = false;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    while (fds[0] >= 0 || fds[1] >= 0 || !exited) {
        if (!exited && waitpid(pid, &status, WNOHANG) == pid)
            exited = true;
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << argv[0] << " timed out";
            kill(pid, SIGKILL);
            if (!exited)
                waitpid(pid, &status, 0);
            exited = true;
            break;
        }
        pollfd p[3];
        int n = 0;
        for (int fd : fds)
            if (fd >= 0)
                p[n++] = {fd, POLLIN, 0};
        if (inFd >= 0)
            p[n++] = {inFd, POLLOUT, 0};
        if (n == 0) {
            if (!exited && waitpid(pid, &status, 0) == pid)
                exited = true;
            continue;
        }
        // The 20 ms limit brings the loop back to waitpid and the deadline even when no pipe
        // stirs.
        poll(p, n, 20);
        for (int i = 0; i < 2; i++) {
            if (fds[i] < 0)
                continue;
            char buf[65536];
            ssize_t got = read(fds[i], buf, sizeof buf);
            // Output already in the pipe is taken before the pipe is closed. With stopAtExit, an
            // empty pipe (EAGAIN) after the exit counts as the end; without it, end of file or a
            // real error is needed.
            if (got > 0)
                sinks[i]->append(buf, got);
            else if (got == 0 || (errno != EAGAIN && errno != EINTR) ||
                     (exited && options.stopAtExit)) {
                close(fds[i]);
                fds[i] = -1;
            }
        }
        if (inFd >= 0) {
            ssize_t put = write(inFd, options.input.data() + fed, options.input.size() - fed);
            if (put > 0)
                fed += put;
            // A program that stops reading makes write fail with EPIPE, which closes the pipe
            // without failing the test. Closing after the last byte is what gives the program end
            // of file.
            if ((put < 0 && errno != EAGAIN && errno != EINTR) || fed == options.input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    if (inFd >= 0)
        close(inFd);
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
    result.status = exit_status_of(status);
    return result;
}

std::string read_file(const std::string &path)
{
    std::string data;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "open " << path << ": " << strerror(errno);
        return data;
    }
    char buf[65536];
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0)
        data.append(buf, got);
    close(fd);
    return data;
}

void write_file(const std::string &path, const std::string &contents, unsigned mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        ADD_FAILURE() << "open " << path << ": " << strerror(errno);
        return;
    }
    size_t done = 0;
    while (done < contents.size()) {
        ssize_t put = write(fd, contents.data() + done, contents.size() - done);
        if (put <= 0) {
            ADD_FAILURE() << "write " << path << ": " << strerror(errno);
            break;
        }
        done += put;
    }
    // The mode given to open is cut by the umask and has no effect on a file that already exists,
    // so it is set again.
    fchmod(fd, mode);
    close(fd);
}

bool wait_until(const std::function<bool()> &cond, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // cond is tried before the clock is looked at, so it runs at least once even with a timeout of
    // 0.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
