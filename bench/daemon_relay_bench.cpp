// How many lines per second the relay carries from a pipe into a file.
//
//   daemon_relay_bench [length [lines]]
//       the relay in this process against cat, lines of length bytes
//   daemon_relay_bench --programs DAEMON FOLDER length lines
//       whole programs side by side, alternated: daemon -o FILE, s6-log
//       (when it is on the PATH) and cat, each reading the same stream from
//       a child; prints the medians and checks that every file holds
//       exactly the bytes of the stream
//   daemon_relay_bench --produce length lines
//       writes the stream to standard output, as fast as it can
#include "daemon/output.h"
#include "daemon/relay.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int ROUNDS = 5;
constexpr size_t BLOCK = 64 * 1024;

struct Stream {
    size_t length;
    long lines;
};

// One line of the stream; every line is the same, so any file can be
// checked against it by content, not only by size.
void fill_line(char *line, size_t length)
{
    for (size_t i = 0; i + 1 < length; i++)
        line[i] = static_cast<char>('a' + i % 26);
    line[length - 1] = '\n';
}

// Writes the stream in blocks of whole lines, as a chatty child would
// through a block-buffered standard output.
[[noreturn]] void produce(int fd, Stream s)
{
    long perBlock = static_cast<long>(std::max<size_t>(1, BLOCK / s.length));
    std::vector<char> block(perBlock * s.length);
    for (long i = 0; i < perBlock; i++)
        fill_line(block.data() + i * s.length, s.length);
    for (long left = s.lines; left > 0; left -= perBlock) {
        size_t size = std::min(left, perBlock) * s.length;
        for (size_t done = 0; done < size;) {
            ssize_t n = write(fd, block.data() + done, size - done);
            if (n < 0)
                _exit(1);
            done += static_cast<size_t>(n);
        }
    }
    _exit(0);
}

void check_stream(const std::string &path, Stream s)
{
    std::vector<char> line(s.length);
    fill_line(line.data(), s.length);
    size_t size = s.lines * s.length;
    int fd = open(path.c_str(), O_RDONLY);
    struct stat st;
    bool same = fd >= 0 && fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) == size;
    void *map = same ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    same = same && map != MAP_FAILED;
    for (long i = 0; same && i < s.lines; i++)
        same = memcmp(static_cast<char *>(map) + i * s.length, line.data(), s.length) == 0;
    if (map != MAP_FAILED)
        munmap(map, size);
    if (fd >= 0)
        close(fd);
    if (!same) {
        fprintf(stderr, "daemon_relay_bench: %s does not hold exactly the stream\n", path.c_str());
        exit(1);
    }
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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

// Starts argv with the given descriptors as standard input and output
// (-1: inherited).
pid_t start(std::vector<std::string> argv, int in, int out)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if ((in >= 0 && dup2(in, 0) < 0) || (out >= 0 && dup2(out, 1) < 0))
        _exit(126);
    std::vector<char *> args;
    for (auto &word : argv)
        args.push_back(word.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    perror(args[0]);
    _exit(127);
}

// Every process this one started, and every one that a detaching program
// left behind: this process is their subreaper.
void wait_for_all()
{
    int status;
    while (waitpid(-1, &status, 0) > 0 || errno == EINTR) {
    }
}

std::vector<std::string> producer(const char *self, Stream s)
{
    return {self, "--produce", std::to_string(s.length), std::to_string(s.lines)};
}

double time_pipeline(std::vector<std::string> producerArgv, std::vector<std::string> reader, int out)
{
    auto begin = std::chrono::steady_clock::now();
    int ends[2];
    if (pipe(ends) != 0) {
        perror("pipe");
        exit(1);
    }
    start(producerArgv, -1, ends[1]);
    close(ends[1]);
    start(reader, ends[0], out);
    close(ends[0]);
    wait_for_all();
    return seconds_since(begin);
}

double time_in_process(const std::string &path, Stream s)
{
    int out = open_output(path);
    // A record as the supervisor starts with: on the heap, as it holds the
    // line buffer and the batch.
    auto relay = std::make_unique<Relay>();
    relay->logpar = {.syslogPriority = 5, .outputFd = out, .outputPath = path.c_str()};
    auto begin = std::chrono::steady_clock::now();
    int ends[2];
    if (pipe(ends) != 0) {
        perror("pipe");
        exit(1);
    }
    if (fork() == 0) {
        close(ends[0]);
        produce(ends[1], s);
    }
    close(ends[1]);
    // As the supervisor relays: its end never blocks, the lines for the file
    // are gathered while reads come back full, and a drained pipe is waited
    // on.
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    batch_file_output(relay.get());
    while (listen_child(ends[0], relay.get())) {
        pollfd input = {ends[0], POLLIN, 0};
        if (!last_read_was_full(*relay))
            poll(&input, 1, -1);
    }
    double elapsed = seconds_since(begin);
    close(ends[0]);
    close(out);
    wait_for_all();
    check_stream(path, s);
    return elapsed;
}

double time_cat(const char *self, const std::string &path, Stream s)
{
    int out = open_output(path);
    double elapsed = time_pipeline(producer(self, s), {"cat"}, out);
    close(out);
    check_stream(path, s);
    return elapsed;
}

double median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

int in_process(const char *self, Stream s)
{
    char folder[] = "/tmp/relay-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    std::string path = std::string(folder) + "/out";
    std::vector<double> relay, cat;
    for (int round = 0; round < ROUNDS; round++) {
        relay.push_back(time_in_process(path, s));
        cat.push_back(time_cat(self, path, s));
    }
    unlink(path.c_str());
    rmdir(folder);
    printf("relay in-process, %zu-byte lines into a file: %.0f lines/s (%ld lines, median of %d)\n",
           s.length, s.lines / median(relay), s.lines, ROUNDS);
    printf("cat, the same stream: %.0f lines/s\n", s.lines / median(cat));
    printf("ratio relay/cat: %.2f\n", median(cat) / median(relay));
    return 0;
}

// --- whole programs -----------------------------------------------------------

bool on_path(const char *name)
{
    std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(command.c_str()) == 0;
}

double time_daemon(const char *self, const char *daemon, const std::string &folder, Stream s)
{
    std::string path = folder + "/daemon.out";
    unlink(path.c_str());
    std::vector<std::string> argv = {daemon, "-o", path};
    for (auto &word : producer(self, s))
        argv.push_back(word);
    auto begin = std::chrono::steady_clock::now();
    start(argv, -1, -1);
    wait_for_all();
    double elapsed = seconds_since(begin);
    check_stream(path, s);
    return elapsed;
}

// s6-log's largest file size, so the whole stream stays in "current".
double time_s6_log(const char *self, const std::string &folder, Stream s)
{
    std::string logdir = folder + "/s6";
    system(("rm -rf '" + logdir + "'").c_str());
    double elapsed = time_pipeline(producer(self, s), {"s6-log", "n2", "s268435455", logdir}, -1);
    check_stream(logdir + "/current", s);
    return elapsed;
}

void print_rate(const char *what, Stream s, double seconds)
{
    printf("%-24s %12.0f lines/s  %8.1f MB/s\n", what, s.lines / seconds,
           s.lines * s.length / seconds / 1e6);
}

int programs(const char *self, const char *daemon, const std::string &folder, Stream s)
{
    if (s.lines * s.length > 268435455) {
        fprintf(stderr, "daemon_relay_bench: at most 256 MiB, s6-log's largest file\n");
        return 1;
    }
    // The supervisor that daemon leaves behind becomes this process's child.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    bool s6 = on_path("s6-log");
    std::vector<double> daemonTimes, s6Times, catTimes;
    for (int round = 0; round < ROUNDS; round++) {
        daemonTimes.push_back(time_daemon(self, daemon, folder, s));
        if (s6)
            s6Times.push_back(time_s6_log(self, folder, s));
        catTimes.push_back(time_cat(self, folder + "/cat.out", s));
    }
    printf("%zu-byte lines, %ld lines, median of %d alternated runs:\n", s.length, s.lines, ROUNDS);
    print_rate("daemon -o file", s, median(daemonTimes));
    if (s6)
        print_rate("s6-log", s, median(s6Times));
    else
        printf("s6-log: not on the PATH, left out\n");
    print_rate("cat > file", s, median(catTimes));
    if (s6)
        printf("ratio daemon/s6-log: %.2f\n", median(s6Times) / median(daemonTimes));
    printf("ratio daemon/cat: %.2f\n", median(catTimes) / median(daemonTimes));
    return 0;
}

Stream stream_of(const char *length, const char *lines)
{
    Stream s{strtoul(length, nullptr, 10), strtol(lines, nullptr, 10)};
    if (s.length == 0 || s.lines <= 0) {
        fprintf(stderr, "daemon_relay_bench: a length and a number of lines above 0\n");
        exit(1);
    }
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    // The producer is this program again, by a name that any folder finds.
    static char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        perror("/proc/self/exe");
        return 1;
    }
    if (argc == 4 && strcmp(argv[1], "--produce") == 0)
        produce(STDOUT_FILENO, stream_of(argv[2], argv[3]));
    if (argc == 6 && strcmp(argv[1], "--programs") == 0)
        return programs(self, argv[2], argv[3], stream_of(argv[4], argv[5]));
    if (argc <= 3 && (argc < 2 || argv[1][0] != '-')) {
        Stream s = stream_of(argc > 1 ? argv[1] : "100", argc > 2 ? argv[2] : "1000000");
        return in_process(self, s);
    }
    fprintf(stderr, "usage: daemon_relay_bench [length [lines]]\n"
                    "       daemon_relay_bench --programs DAEMON FOLDER length lines\n"
                    "       daemon_relay_bench --produce length lines\n");
    return 1;
}
