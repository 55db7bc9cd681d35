// A neighbour who owns a folder and swaps two of its names back and forth,
// atomically, until a stop file appears: a directory and a symbolic link
// trade places as fast as the kernel allows. Prints "swaps N".
// Usage: stress_swapper FOLDER NAME OTHER STOPFILE
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: stress_swapper FOLDER NAME OTHER STOPFILE\n");
        return 2;
    }
    int folder = open(argv[1], O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        perror(argv[1]);
        return 1;
    }
    long swaps = 0;
    while (access(argv[4], F_OK) != 0) {
        if (renameat2(folder, argv[2], folder, argv[3], RENAME_EXCHANGE) != 0) {
            perror("renameat2");
            return 1;
        }
        swaps++;
    }
    printf("swaps %ld\n", swaps);
    return 0;
}
