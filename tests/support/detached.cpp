/*
 * Starts a program with its standard streams on pipes, polls for the end of that one process, and
 * only then empties the two output pipes. Nothing is read while the program runs, so what it
 * writes has to fit in the pipes' buffers.
 */
#include "support/detached.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::string drain(int fd)
{
    std::string data;
    char buf[65536];
    ssize_t got;
    // Ends at end of file or on an error. The caller has set O_NONBLOCK, so an empty pipe that is
    // still held open gives EAGAIN here instead of a wait.
    while ((got = read(fd, buf, sizeof buf)) > 0)
        data.append(buf, static_cast<size_t>(got));
    close(fd);
    return data;
}

} // namespace

RunResult run_detaching(const std::vector<std::string> &argv, const std::string &cwd, int timeoutSeconds)
{
    RunResult result;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return result;
    }
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        end_with_parent(parent);
        // The copies dup2 makes lack the close-on-exec flag, so descriptors 0 to 2 survive the
        // exec while the pipe originals close.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        signal(SIGPIPE, SIG_DFL);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    // No writer is left once the child has exec'd, so its standard input reads as end of file.
    close(in[1]);
    close(out[1]);
    close(err[1]);
    // The pipes stay open in the detached process, so only the end of the
    // started process says when to stop; what it wrote is in the pipes then.
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << argv[0] << " timed out";
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    result.out = drain(out[0]);
    result.err = drain(err[0]);
    // An exit code passes through as it is; death by SIGKILL gives 128 + 9 = 137.
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    return result;
}
