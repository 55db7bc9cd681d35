/*
 * Escapes text byte by byte where a table says so. strsvis builds the table and calls
 * strsvis_prepared, which copies a plain prefix itself. strsvis_from then encodes the rest; start
 * fits both dst and src because a plain prefix keeps its length.
 */
#include "platform/vis.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

struct CName {
    unsigned char byte;
    char letter;
};

constexpr CName C_NAMES[] = {
    {'\n', 'n'}, {'\r', 'r'}, {'\b', 'b'}, {'\a', 'a'},
    {'\v', 'v'}, {'\t', 't'}, {'\f', 'f'}, {' ', 's'}, {'\\', '\\'},
};

char c_name_of(unsigned char c)
{
    for (const CName &n : C_NAMES)
        if (n.byte == c)
            return n.letter;
    // No letter in the table is 0, so 0 can mean "no name"; NUL itself ends up as \000.
    return 0;
}

// 0xE9 (233) gives \351: 233 >> 6 is 3, 29 & 7 is 5, 233 & 7 is 1.
char *put_octal(char *out, unsigned char c)
{
    *out++ = '\\';
    *out++ = static_cast<char>('0' + (c >> 6));
    *out++ = static_cast<char>('0' + ((c >> 3) & 7));
    *out++ = static_cast<char>('0' + (c & 7));
    return out;
}

char *put_escaped(char *out, unsigned char c, int flags)
{
    if (flags & VIS_CSTYLE) {
        if (char letter = c_name_of(c)) {
            *out++ = '\\';
            *out++ = letter;
            return out;
        }
    }
    return put_octal(out, c);
}

char *put_bytes(char *out, const char *src, size_t length, int flags, const VisSpecials &s)
{
    for (size_t i = 0; i < length; i++) {
        // As a signed char, a byte above 0x7F would index before the table.
        auto c = static_cast<unsigned char>(src[i]);
        if (s.escaped[c])
            out = put_escaped(out, c, flags);
        else
            *out++ = static_cast<char>(c);
    }
    return out;
}

} // namespace

int strsvis(char *dst, const char *src, int flags, const char *extra)
{
    return strsvis_prepared(dst, src, strlen(src), flags, vis_specials(extra));
}

int strsvis_from(char *dst, const char *src, size_t length, size_t start, int flags,
                 const VisSpecials &specials)
{
    char *out = put_bytes(dst + start, src + start, length - start, flags, specials);
    *out = '\0';
    return static_cast<int>(out - dst);
}
