/*
 * Runs the installer in two ways. The run_ functions fill in options and hand over to run_program,
 * which returns a finished result; the start_ functions fork here and return a pid that still has
 * to be waited for. A process from start_install_stopped stays stopped until continue_to_end or
 * wait_status_after_continue resumes it, and these also reap it, so the pid must not be used
 * afterwards. Both ways remove DONTSTRIP and STRIPBIN before the caller's entries are added.
 */
#include "support/installer.h"
#include "support/other_user.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

RunResult run_install(const std::string &cwd, std::vector<std::string> args,
                      std::vector<std::string> env)
{
    // args was taken by value, so putting the program path in front leaves the caller's list
    // alone.
    args.insert(args.begin(), INSTALL_PROGRAM);
    RunOptions options;
    options.cwd = cwd;
    options.unsetEnv = {"DONTSTRIP", "STRIPBIN"};
    options.setEnv = std::move(env);
    return run_program(args, options);
}

RunResult run_install(const TempDir &dir, std::vector<std::string> args,
                      std::vector<std::string> env)
{
    return run_install(dir.path(), std::move(args), std::move(env));
}

RunResult run_install_prepared(const TempDir &dir, const std::vector<std::string> &args,
                               const std::function<bool()> &prepare, std::vector<std::string> env,
                               const std::string &program)
{
    std::vector<std::string> argv = joined({program}, args);
    RunOptions options;
    options.cwd = dir.path();
    options.unsetEnv = {"DONTSTRIP", "STRIPBIN"};
    options.setEnv = std::move(env);
    options.prepare = prepare;
    return run_program(argv, options);
}

std::string install_for_nobody(const TempDir &dir, std::string &why)
{
    if (!running_as_root())
        return INSTALL_PROGRAM;
    // Write permission is needed as well as entry, because the installer will create files here as
    // nobody.
    chmod(dir.path().c_str(), 0777);
    if (!reachable_by_others(dir.path())) {
        why = dir.path() + " lies in a folder that other users cannot enter";
        return "";
    }
    return copy_for_other_users(INSTALL_PROGRAM, why);
}

RunResult run_install_unprivileged(const TempDir &dir, const std::vector<std::string> &args,
                                   const std::string &program, std::vector<std::string> env)
{
    bool root = running_as_root();
    // An ordinary user has no ids to give up, so become is skipped. As root, a failed become makes
    // prepare return false, and the installer is then not started with root's powers.
    return run_install_prepared(dir, args, [root] { return !root || become(NOBODY); }, std::move(env),
                                program);
}

std::vector<std::string> preload(const char *fault, const std::string &notes)
{
    std::vector<std::string> env = {std::string("LD_PRELOAD=") + FAULTS_LIBRARY,
                                    std::string("INSTALL_FAULT=") + fault,
                                    // The sanitizer runtime of the test build wants to be first.
                                    "ASAN_OPTIONS=verify_asan_link_order=0"};
    if (!notes.empty())
        env.push_back("INSTALL_FAULT_NOTES=" + notes);
    return env;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string pattern(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    // The shifts and exclusive-ors below turn zero into zero, so the state must not start there.
    // With 32-bit unsigned, only seed 1831433054 would make this sum wrap to 0. The same size and
    // seed give the same bytes again.
    uint32_t state = 2463534242u + seed;
    for (size_t i = 0; i < size; i++) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = static_cast<char>(state);
    }
    return bytes;
}

namespace {

[[noreturn]] void exec_install_child(pid_t parent, const std::string &cwd,
                                     const std::vector<std::string> &args,
                                     const std::vector<std::string> &env,
                                     const std::vector<int> &blocked,
                                     const std::vector<int> &ignored)
{
    end_with_parent(parent);
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; fd++)
        dup2(null, fd);
    if (chdir(cwd.c_str()) != 0)
        _exit(126);
    unsetenv("DONTSTRIP");
    unsetenv("STRIPBIN");
    for (const auto &entry : env) {
        // Splits at the first equals sign, so the value may hold more of them: "A=b=c" sets A to
        // "b=c".
        auto eq = entry.find('=');
        setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    // The test program may ignore some of them itself (SIGPIPE, around its
    // own pipes); the installer gets the defaults and the caller's mask.
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : {SIGHUP, SIGINT, SIGPIPE, SIGTERM})
        signal(sig, SIG_DFL);
    // Comes after the reset to defaults, so a signal in both lists ends up ignored; an ignored
    // signal stays ignored across the exec.
    for (int sig : ignored)
        signal(sig, SIG_IGN);
    for (int sig : blocked)
        sigaddset(&mask, sig);
    // The mask also survives the exec. Replacing it whole means a signal blocked in the test
    // program does not stay blocked in the installer unless it is listed.
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    std::vector<char *> argv{const_cast<char *>(INSTALL_PROGRAM)};
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv failed; 126 above means the folder could not be entered.
    _exit(127);
}

} // namespace

pid_t start_install(const std::string &cwd, const std::vector<std::string> &args,
                    const std::vector<std::string> &env)
{
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0)
        exec_install_child(parent, cwd, args, env, {}, {});
    return pid;
}

pid_t start_install_stopped(const std::string &cwd, const std::vector<std::string> &args,
                            const char *fault, const std::vector<std::string> &env,
                            const std::vector<int> &blocked, const std::vector<int> &ignored,
                            int *endedInstead)
{
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork";
        return -1;
    }
    // env comes after the preload entries, so a caller's value replaces a preload one of the same
    // name.
    if (pid == 0)
        exec_install_child(parent, cwd, args, joined(preload(fault), env), blocked, ignored);
    int status = 0;
    pid_t seen = 0;
    bool settled = wait_until([&] {
        // WUNTRACED reports a stop as well as an end, and WNOHANG gives 0 while neither has
        // happened. An error gives -1, which also ends the waiting.
        seen = waitpid(pid, &status, WUNTRACED | WNOHANG);
        return seen != 0;
    }, 60000);
    // Reporting a stop does not reap the process, so the pid stays valid for a later wait.
    if (settled && seen == pid && WIFSTOPPED(status))
        return pid;
    // After 60 seconds without a change the process is killed and reaped, and the test fails even
    // when endedInstead was given.
    if (!settled) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    } else if (endedInstead != nullptr) {
        *endedInstead = status;
        return -1;
    }
    ADD_FAILURE() << "the installer did not stop at " << fault << " (status " << status << ")";
    return -1;
}

int wait_status_after_continue(pid_t pid, int timeoutMs)
{
    kill(pid, SIGCONT);
    int status = 0;
    pid_t seen = 0;
    if (wait_until([&] {
            seen = waitpid(pid, &status, WNOHANG);
            return seen != 0;
        }, timeoutMs))
        return status;
    // SIGKILL cannot be blocked or ignored, whatever the caller set up, so the wait after it needs
    // no deadline.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

int continue_to_end(pid_t pid, int timeoutMs)
{
    int status = wait_status_after_continue(pid, timeoutMs);
    if (status == -1)
        ADD_FAILURE() << "the installer did not end";
    return exit_status_of(status);
}
