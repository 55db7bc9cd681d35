// Reads a file over and over until a stop file appears, and sorts every read
// into: one of the given versions, whole; something else (torn); or no file
// at the name at all. Prints "reads N whole W torn T missing M".
// Usage: stress_reader TARGET STOPFILE VERSION...
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

bool read_whole(const char *path, std::string &data)
{
    data.clear();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[1 << 16];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        data.append(buffer, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: stress_reader TARGET STOPFILE VERSION...\n");
        return 64;
    }
    std::vector<std::string> versions(static_cast<size_t>(argc - 3));
    for (int i = 3; i < argc; i++)
        if (!read_whole(argv[i], versions[static_cast<size_t>(i - 3)])) {
            perror(argv[i]);
            return 66;
        }
    long reads = 0, whole = 0, torn = 0, missing = 0;
    std::string data;
    while (access(argv[2], F_OK) != 0) {
        reads++;
        if (!read_whole(argv[1], data)) {
            if (errno == ENOENT)
                missing++;
            else
                torn++;
            continue;
        }
        bool matched = false;
        for (const auto &v : versions)
            matched = matched || v == data;
        (matched ? whole : torn)++;
    }
    printf("reads %ld whole %ld torn %ld missing %ld\n", reads, whole, torn, missing);
    return 0;
}
