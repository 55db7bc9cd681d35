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

// Sixteen bytes at a time: most names need no escape at all, and vector
// compares look at all of them for about the price of one byte.
using Block = signed char __attribute__((vector_size(16)));
constexpr size_t BLOCK = sizeof(Block);

bool block_needs_escape(const char *src, const VisSpecials &s)
{
    Block bytes;
    memcpy(&bytes, src, BLOCK);
    // As signed bytes, 0x80 to 0xFF are below 0x21 too.
    Block found = (bytes < 0x21) | (bytes == 0x7F);
    for (const auto &row : s.graphic) {
        Block special;
        memcpy(&special, row, BLOCK);
        found |= bytes == special;
    }
    uint64_t halves[2];
    memcpy(halves, &found, BLOCK);
    return (halves[0] | halves[1]) != 0;
}

} // namespace

int strsvis(char *dst, const char *src, int flags, const char *extra)
{
    return strsvis_prepared(dst, src, strlen(src), flags, vis_specials(extra));
}

int strsvis_prepared(char *dst, const char *src, size_t length, int flags,
                     const VisSpecials &specials)
{
    char *out = dst;
    size_t i = 0;
    if (!specials.tooMany && length >= BLOCK) {
        while (i + BLOCK <= length && !block_needs_escape(src + i, specials)) {
            memcpy(out, src + i, BLOCK);
            out += BLOCK;
            i += BLOCK;
        }
        // Everything so far was copied as it is: when the last sixteen
        // bytes need nothing either, neither does the rest, and they are
        // copied over the end of what is already there.
        if (i < length && i + BLOCK > length &&
            !block_needs_escape(src + length - BLOCK, specials)) {
            out += length - i;
            memcpy(out - BLOCK, src + length - BLOCK, BLOCK);
            i = length;
        }
    }
    for (; i < length; i++) {
        auto c = static_cast<unsigned char>(src[i]);
        if (specials.escaped[c])
            out = put_escaped(out, c, flags);
        else
            *out++ = static_cast<char>(c);
    }
    *out = '\0';
    return static_cast<int>(out - dst);
}
