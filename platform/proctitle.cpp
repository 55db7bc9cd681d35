#include "platform/proctitle.h"

#include "platform/err.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

char *area_start = nullptr;
size_t area_size = 0;
// Where the kernel thinks the arguments end (one past the last one's zero).
char *arguments_end = nullptr;

// Extends [start, end) over each string that begins exactly at end: only the
// strings laid out back to back by the kernel belong to the area.
char *contiguous_end(char *end, char *const *strings, int count)
{
    for (int i = 0; i < count && strings[i] != nullptr; i++) {
        if (strings[i] != end)
            break;
        end = strings[i] + strlen(strings[i]) + 1;
    }
    return end;
}

bool copy_strings(char **strings, int count)
{
    for (int i = 0; i < count; i++) {
        char *copy = strdup(strings[i]);
        if (copy == nullptr)
            return false;
        strings[i] = copy;
    }
    return true;
}

int count_of(char *const *strings)
{
    int n = 0;
    while (strings[n] != nullptr)
        n++;
    return n;
}

} // namespace

void setproctitle_init(int argc, char **argv)
{
    if (argc <= 0 || argv == nullptr || argv[0] == nullptr || area_start != nullptr)
        return;
    int envc = environ != nullptr ? count_of(environ) : 0;
    char *start = argv[0];
    char *args_end = contiguous_end(start, argv, argc);
    // The environment only joins the area when it follows the arguments
    // directly, as the kernel lays them out.
    char *end = envc > 0 ? contiguous_end(args_end, environ, envc) : args_end;

    auto **env_copy = static_cast<char **>(calloc(static_cast<size_t>(envc) + 1, sizeof(char *)));
    if (env_copy == nullptr)
        return;
    memcpy(env_copy, environ, static_cast<size_t>(envc) * sizeof(char *));
    // On a failure the strings copied so far are equal to the originals, so
    // the program goes on correctly; only the title is never set.
    if (!copy_strings(argv, argc) || !copy_strings(env_copy, envc))
        return;
    environ = env_copy;
    area_start = start;
    area_size = static_cast<size_t>(end - start);
    arguments_end = args_end;
}

void setproctitle(const char *fmt, ...)
{
    if (area_start == nullptr || area_size < 2)
        return;
    int used = snprintf(area_start, area_size, "%s: ", program_name());
    if (used < 0)
        return;
    size_t len = static_cast<size_t>(used) < area_size ? static_cast<size_t>(used) : area_size - 1;
    va_list ap;
    va_start(ap, fmt);
    int more = vsnprintf(area_start + len, area_size - len, fmt, ap);
    va_end(ap);
    if (more > 0)
        len += static_cast<size_t>(more) < area_size - len ? static_cast<size_t>(more)
                                                           : area_size - len - 1;
    memset(area_start + len, 0, area_size - len);
    // The kernel shows the whole argument area, zero bytes included, unless
    // its last byte is not zero: then it shows the text up to the first zero.
    // Marking that byte makes the listing end right after the title.
    if (len + 1 < static_cast<size_t>(arguments_end - area_start))
        arguments_end[-1] = ' ';
}
