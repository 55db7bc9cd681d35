#include "platform/vis.h"

#include <cstring>

namespace {

// No locale is in force: one byte is one character, and only printable
// ASCII other than space counts as graphic.
constexpr bool is_graphic(unsigned char c) { return c >= 0x21 && c <= 0x7E; }

struct CName {
    unsigned char byte;
    char letter;
};

constexpr CName C_NAMES[] = {
    {'\n', 'n'}, {'\r', 'r'}, {'\b', 'b'}, {'\a', 'a'},
    {'\v', 'v'}, {'\t', 't'}, {'\f', 'f'}, {' ', 's'},
};

char c_name_of(unsigned char c)
{
    for (const CName &n : C_NAMES)
        if (n.byte == c)
            return n.letter;
    return 0;
}

char *put_octal(char *out, unsigned char c)
{
    *out++ = '\\';
    *out++ = static_cast<char>('0' + (c >> 6));
    *out++ = static_cast<char>('0' + ((c >> 3) & 7));
    *out++ = static_cast<char>('0' + (c & 7));
    return out;
}

// The caret and meta forms: \^A, \^?, \M-i, \M^A.
char *put_meta(char *out, unsigned char c)
{
    *out++ = '\\';
    if (c & 0x80) {
        *out++ = 'M';
        c &= 0x7F;
        if (is_graphic(c)) {
            *out++ = '-';
            *out++ = static_cast<char>(c);
            return out;
        }
    }
    *out++ = '^';
    *out++ = c == 0x7F ? '?' : static_cast<char>(c + 0x40);
    return out;
}

// A backslash is always escaped, so that the text decodes without doubt.
bool needs_escape(unsigned char c, const char *extra)
{
    return !is_graphic(c) || c == '\\' || (extra != nullptr && strchr(extra, c) != nullptr);
}

char *put_escaped(char *out, unsigned char c, int flags)
{
    if (flags & VIS_CSTYLE) {
        if (char letter = c_name_of(c)) {
            *out++ = '\\';
            *out++ = letter;
            return out;
        }
        if (is_graphic(c)) {
            *out++ = '\\';
            *out++ = static_cast<char>(c);
            return out;
        }
    }
    // A space with the high bit set would read as a space in the meta form.
    if ((flags & VIS_OCTAL) || is_graphic(c) || (c & 0x7F) == ' ')
        return put_octal(out, c);
    return put_meta(out, c);
}

} // namespace

int strsvis(char *dst, const char *src, int flags, const char *extra)
{
    char *out = dst;
    for (const char *p = src; *p != '\0'; p++) {
        auto c = static_cast<unsigned char>(*p);
        if (needs_escape(c, extra))
            out = put_escaped(out, c, flags);
        else
            *out++ = static_cast<char>(c);
    }
    *out = '\0';
    return static_cast<int>(out - dst);
}
