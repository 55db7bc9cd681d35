#include "support/devlog.h"
#include "support/in_child.h"
#include "support/mount_namespace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The child reports a namespace it could not build with this status and a
// line on its standard error.
constexpr int SETUP_FAILED = 121;

struct DeviceNode {
    const char *name;
    bool directory;
};
constexpr DeviceNode DEVICE_NODES[] = {
    {"null", false}, {"zero", false}, {"urandom", false},
    {"random", false}, {"full", false}, {"tty", false}, {"pts", true},
};

constexpr const char *FD_LINKS[][2] = {
    {"fd", "/proc/self/fd"},
    {"stdin", "/proc/self/fd/0"},
    {"stdout", "/proc/self/fd/1"},
    {"stderr", "/proc/self/fd/2"},
};

[[noreturn]] void setup_failed(const char *what)
{
    dprintf(2, "devlog set-up: %s: %s\n", what, strerror(errno));
    _exit(SETUP_FAILED);
}


// The real nodes are held open by O_PATH descriptors across the tmpfs mount
// that hides them, and bound back in through /proc/self/fd.
void build_dev(int logSocket)
{
    int held[std::size(DEVICE_NODES)];
    for (size_t i = 0; i < std::size(DEVICE_NODES); i++) {
        std::string path = std::string("/dev/") + DEVICE_NODES[i].name;
        held[i] = open(path.c_str(), O_PATH | O_CLOEXEC);
    }
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0)
        setup_failed("mount tmpfs on /dev");
    for (size_t i = 0; i < std::size(DEVICE_NODES); i++) {
        if (held[i] < 0)
            continue; // absent on this host: leave it absent
        std::string path = std::string("/dev/") + DEVICE_NODES[i].name;
        int made = DEVICE_NODES[i].directory ? mkdir(path.c_str(), 0755)
                                             : close(open(path.c_str(), O_CREAT | O_WRONLY, 0666));
        std::string source = "/proc/self/fd/" + std::to_string(held[i]);
        if (made != 0 || mount(source.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            setup_failed(path.c_str());
        close(held[i]);
    }
    for (const auto &link : FD_LINKS)
        if (symlink(link[1], (std::string("/dev/") + link[0]).c_str()) != 0)
            setup_failed("symlink");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/dev/log");
    if (bind(logSocket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        setup_failed("bind /dev/log");
    // Programs that switch to another user must still be able to log.
    if (chmod("/dev/log", 0666) != 0)
        setup_failed("chmod /dev/log");
    close(logSocket);
}

// Waits at most waitMs for a datagram and takes every one queued.
void collect(int fd, std::vector<std::string> &messages, int waitMs)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0)
        return;
    static char datagram[65536];
    ssize_t n;
    while ((n = recv(fd, datagram, sizeof datagram, MSG_DONTWAIT)) >= 0)
        messages.emplace_back(datagram, static_cast<size_t>(n));
}

// Collects while the child runs (a full socket queue would block its
// logging) and afterwards as options ask; kills the child at the deadline.
void supervise(pid_t pid, int logSocket, const DevLogOptions &options, DevLogResult &result)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMs);
    bool exited = false;
    int wstatus = 0;
    for (;;) {
        if (!exited && waitpid(pid, &wstatus, WNOHANG) == pid) {
            exited = true;
            result.status = exit_status_of(wstatus);
        }
        if (exited && (options.neverRead || !options.enough || options.enough(result.messages))) {
            if (!options.neverRead)
                collect(logSocket, result.messages, 0);
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        if (options.neverRead)
            poll(nullptr, 0, 20);
        else
            collect(logSocket, result.messages, 20);
    }
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &wstatus, 0);
        result.status = exit_status_of(wstatus);
        ADD_FAILURE() << "devlog: the child did not end in time";
    } else {
        ADD_FAILURE() << "devlog: the expected messages did not arrive in time";
    }
}

} // namespace

DevLogResult run_with_devlog(const std::function<void()> &body, const DevLogOptions &options)
{
    DevLogResult result;
    int logSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (logSocket < 0) {
        ADD_FAILURE() << "devlog: socket: " << strerror(errno);
        return result;
    }
    ChildStreams streams;
    if (!open_child_streams(streams)) {
        close(logSocket);
        return result;
    }
    fflush(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        end_with_parent(parent);
        redirect_to_child_streams(streams);
        if (!enter_private_mount_namespace())
            setup_failed("private mount namespace");
        build_dev(logSocket);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        close(null);
        body();
        fflush(nullptr);
        _exit(0);
    }
    if (pid < 0)
        ADD_FAILURE() << "devlog: fork: " << strerror(errno);
    else
        supervise(pid, logSocket, options, result);
    close(logSocket);
    take_child_streams(streams, result.out, result.err);
    if (result.status == SETUP_FAILED)
        ADD_FAILURE() << "devlog: namespace not set up: " << result.err;
    return result;
}

DevLogResult run_program_with_devlog(const std::vector<std::string> &argv, const DevLogOptions &options)
{
    return run_with_devlog(
        [&argv] {
            std::vector<char *> words;
            for (const auto &w : argv)
                words.push_back(const_cast<char *>(w.c_str()));
            words.push_back(nullptr);
            execv(words[0], words.data());
            dprintf(2, "devlog: exec %s: %s\n", words[0], strerror(errno));
            _exit(127);
        },
        options);
}

std::string devlog_message_text(const std::string &datagram)
{
    size_t colon = datagram.find(": ");
    return colon == std::string::npos ? datagram : datagram.substr(colon + 2);
}
