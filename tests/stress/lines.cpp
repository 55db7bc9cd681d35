// Writes numbered lines to standard output as fast as one write per line
// allows: "L <n> <n % 61 dots>\n" for n from 1 to COUNT, so a line that
// was cut or joined to another shows. Then, with "hold", waits to be
// killed instead of ending.
// Usage: stress_lines COUNT [hold]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: stress_lines COUNT [hold]\n");
        return 64;
    }
    long count = strtol(argv[1], nullptr, 10);
    char line[128];
    for (long n = 1; n <= count; n++) {
        int length = snprintf(line, sizeof line - 64, "L %ld ", n);
        memset(line + length, '.', static_cast<size_t>(n % 61));
        length += static_cast<int>(n % 61);
        line[length++] = '\n';
        if (write(1, line, static_cast<size_t>(length)) != length)
            return 1;
    }
    if (argc > 2 && strcmp(argv[2], "hold") == 0)
        for (;;)
            pause();
    return 0;
}
