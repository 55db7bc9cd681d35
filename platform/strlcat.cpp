#include "platform/strlcat.h"

#include <cstring>

size_t strlcat(char *dst, const char *src, size_t size)
{
    // dst's length is looked for only within the buffer: an unterminated
    // buffer counts as full.
    const char *end = static_cast<const char *>(memchr(dst, '\0', size));
    size_t used = end != nullptr ? static_cast<size_t>(end - dst) : size;
    size_t wanted = strlen(src);
    if (used == size)
        return size + wanted;
    size_t room = size - used - 1;
    size_t copied = wanted < room ? wanted : room;
    memcpy(dst + used, src, copied);
    dst[used + copied] = '\0';
    return used + wanted;
}
