// How many 100-byte lines per second the relay carries from a pipe into a
// file, beside cat copying the same stream from the same producer.
//
//   daemon_relay_bench [lines]
//   daemon_relay_bench --produce lines   (writes the stream to standard output,
//                                         the child for a run of the program)
#include "daemon/relay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr size_t LINE_LENGTH = 100;
constexpr int ROUNDS = 3;

// Writes the stream in large blocks of whole lines, as a chatty child would
// through a block-buffered standard output.
[[noreturn]] void produce(int fd, long lines)
{
    static char block[LINE_LENGTH * 640];
    for (size_t i = 0; i < sizeof block; i++)
        block[i] = (i + 1) % LINE_LENGTH == 0 ? '\n' : static_cast<char>('a' + i % 26);
    constexpr long perBlock = sizeof block / LINE_LENGTH;
    for (long left = lines; left > 0; left -= perBlock) {
        size_t size = (left < perBlock ? left : perBlock) * LINE_LENGTH;
        for (size_t done = 0; done < size;) {
            ssize_t n = write(fd, block + done, size - done);
            if (n < 0)
                _exit(1);
            done += static_cast<size_t>(n);
        }
    }
    _exit(0);
}

pid_t start_producer(int pipeEnds[2], long lines)
{
    if (pipe(pipeEnds) != 0) {
        perror("pipe");
        exit(1);
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeEnds[0]);
        produce(pipeEnds[1], lines);
    }
    close(pipeEnds[1]);
    return pid;
}

int open_output(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        perror(path.c_str());
        exit(1);
    }
    return fd;
}

void check_size(const std::string &path, long lines)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || st.st_size != static_cast<off_t>(lines * LINE_LENGTH)) {
        fprintf(stderr, "daemon_relay_bench: %s does not hold the whole stream\n", path.c_str());
        exit(1);
    }
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double time_relay(const std::string &path, long lines)
{
    int out = open_output(path);
    RelayTargets targets{0, 5, 0, out, path.c_str()};
    auto start = std::chrono::steady_clock::now();
    int ends[2];
    pid_t producer = start_producer(ends, lines);
    while (listen_child(ends[0], &targets)) {
    }
    double elapsed = seconds_since(start);
    close(ends[0]);
    close(out);
    waitpid(producer, nullptr, 0);
    check_size(path, lines);
    return elapsed;
}

double time_cat(const std::string &path, long lines)
{
    int out = open_output(path);
    auto start = std::chrono::steady_clock::now();
    int ends[2];
    pid_t producer = start_producer(ends, lines);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    char *argv[] = {const_cast<char *>("cat"), nullptr};
    pid_t cat;
    if (posix_spawnp(&cat, "cat", &actions, nullptr, argv, environ) != 0) {
        fprintf(stderr, "daemon_relay_bench: cannot start cat\n");
        exit(1);
    }
    close(ends[0]);
    waitpid(cat, nullptr, 0);
    double elapsed = seconds_since(start);
    posix_spawn_file_actions_destroy(&actions);
    close(out);
    waitpid(producer, nullptr, 0);
    check_size(path, lines);
    return elapsed;
}

} // namespace

int main(int argc, char **argv)
{
    bool producer = argc > 2 && strcmp(argv[1], "--produce") == 0;
    long lines = argc > 1 ? strtol(argv[producer ? 2 : 1], nullptr, 10) : 1000000;
    if (lines <= 0) {
        fprintf(stderr, "usage: daemon_relay_bench [--produce] [lines]\n");
        return 1;
    }
    if (producer)
        produce(STDOUT_FILENO, lines);
    char folder[] = "/tmp/relay-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    std::string path = std::string(folder) + "/out";
    double relay = 1e30;
    double cat = 1e30;
    for (int round = 0; round < ROUNDS; round++) {
        relay = std::min(relay, time_relay(path, lines));
        cat = std::min(cat, time_cat(path, lines));
    }
    unlink(path.c_str());
    rmdir(folder);
    printf("relay, %zu-byte lines into a file: %.0f lines/s (%ld lines, best of %d)\n",
           LINE_LENGTH, lines / relay, lines, ROUNDS);
    printf("cat, the same stream:             %.0f lines/s\n", lines / cat);
    printf("ratio relay/cat: %.2f\n", cat / relay);
    return 0;
}
