// Visual encoding of bytes that must not appear raw in a line of text
// (the metadata log's paths and link targets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Every byte outside the printable ASCII range, every backslash and every
// byte named in extra is written as a backslash escape. Both forms use only
// escapes that every mtree reader decodes.
constexpr int VIS_OCTAL = 0x01;  // always a backslash and three octal digits
constexpr int VIS_CSTYLE = 0x02; // \s \t \n \r \b \a \v \f and \\ where C has
                                 // a name for the byte; three octal digits
                                 // for every other byte

// Encodes the NUL-terminated src into dst, which must hold 4 * strlen(src) + 1
// bytes. Returns the length of the result, not counting its NUL.
int strsvis(char *dst, const char *src, int flags, const char *extra);

// The same for a caller that encodes many texts with one extra set: the set
// is prepared once (at compile time, for a constant), and the length of src
// is given.
struct VisSpecials {
    bool escaped[256] = {};
    // The graphic bytes among them (the backslash and at most one more, as
    // the metadata log's number sign), each sixteen times, so that sixteen
    // bytes are looked at together; with more, every byte is looked at
    // alone. An unused row repeats the backslash.
    static constexpr int ROWS = 2;
    unsigned char graphic[ROWS][16] = {};
    bool tooMany = false;
};

// No locale is in force: one byte is one character, and only printable
// ASCII other than space counts as graphic.
constexpr VisSpecials vis_specials(const char *extra)
{
    VisSpecials s;
    for (int c = 0; c < 256; c++)
        s.escaped[c] = c < 0x21 || c > 0x7E;
    s.escaped[static_cast<unsigned char>('\\')] = true;
    unsigned char rows[VisSpecials::ROWS] = {'\\', '\\'};
    int count = 1;
    for (const char *p = extra != nullptr ? extra : ""; *p != '\0'; p++) {
        auto c = static_cast<unsigned char>(*p);
        if (s.escaped[c])
            continue;
        s.escaped[c] = true;
        if (count == VisSpecials::ROWS)
            s.tooMany = true;
        else
            rows[count++] = c;
    }
    for (int row = 0; row < VisSpecials::ROWS; row++)
        for (unsigned char &byte : s.graphic[row])
            byte = rows[row];
    return s;
}

// The encoding of src from byte start on, into dst from the same place;
// the bytes before start are already there. Ends dst with a NUL and returns
// the length of the whole result.
int strsvis_from(char *dst, const char *src, size_t length, size_t start, int flags,
                 const VisSpecials &specials);

// Most names need no escape at all. They are looked at sixteen bytes at a
// time, and copied as they are, by code the compiler sees together with
// the caller's constant set.
namespace vis_plain {

using Block = signed char __attribute__((vector_size(16)));
using Unsigned = unsigned char __attribute__((vector_size(16)));
constexpr size_t BLOCK = sizeof(Block);

inline Block block_at(const char *src)
{
    Block bytes;
    memcpy(&bytes, src, BLOCK);
    return bytes;
}

inline bool needs_escape(Block bytes, const VisSpecials &s)
{
    // Adding 0x5F (wrapping, as unsigned bytes) moves the graphic bytes 0x21
    // to 0x7E, and only them, to the bottom of the signed range, -128 to -35.
    auto moved = reinterpret_cast<Block>(reinterpret_cast<Unsigned>(bytes) + 0x5F);
    Block found = moved > -35;
    for (const auto &row : s.graphic)
        found |= bytes == block_at(reinterpret_cast<const char *>(row));
    uint64_t halves[2];
    memcpy(halves, &found, BLOCK);
    return (halves[0] | halves[1]) != 0;
}

// A text of 16 bytes or more, copied block by block for as long as no
// escape is needed. When the last sixteen bytes need none either, neither
// does the rest, and they are copied over the end of what is already
// there. Returns how many bytes were copied.
inline size_t copy_blocks(char *out, const char *src, size_t length, const VisSpecials &s)
{
    size_t i = 0;
    for (; i + BLOCK <= length; i += BLOCK) {
        Block bytes = block_at(src + i);
        if (needs_escape(bytes, s))
            return i;
        memcpy(out + i, &bytes, BLOCK);
    }
    if (i == length)
        return i;
    Block last = block_at(src + length - BLOCK);
    if (needs_escape(last, s))
        return i;
    memcpy(out + length - BLOCK, &last, BLOCK);
    return length;
}

// A text of 4 to 15 bytes is looked at as one block of its first and last
// pieces (eight bytes each, or four, repeated), which overlap where the
// text is shorter than both: every byte is in the block, and the block
// holds nothing else. The same pieces are the copy. Returns how many bytes
// were copied: all or none.
inline size_t copy_short(char *out, const char *src, size_t length, const VisSpecials &s)
{
    char pieces[BLOCK];
    size_t piece = length >= 8 ? 8 : 4;
    if (piece == 8) {
        memcpy(pieces, src, 8);
        memcpy(pieces + 8, src + length - 8, 8);
    } else {
        memcpy(pieces, src, 4);
        memcpy(pieces + 4, src + length - 4, 4);
        memcpy(pieces + 8, pieces, 8);
    }
    if (needs_escape(block_at(pieces), s))
        return 0;
    if (piece == 8) {
        memcpy(out, pieces, 8);
        memcpy(out + length - 8, pieces + 8, 8);
    } else {
        memcpy(out, pieces, 4);
        memcpy(out + length - 4, pieces + 4, 4);
    }
    return length;
}

// The leading bytes of src that need no escape, copied to out as they are;
// returns how many. Texts shorter than four bytes, and sets with more
// graphic extras than the rows hold, are left to the byte table.
inline size_t copy(char *out, const char *src, size_t length, const VisSpecials &s)
{
    if (s.tooMany || length < 4)
        return 0;
    return length >= BLOCK ? copy_blocks(out, src, length, s) : copy_short(out, src, length, s);
}

} // namespace vis_plain

inline int strsvis_prepared(char *dst, const char *src, size_t length, int flags,
                            const VisSpecials &specials)
{
    size_t plain = vis_plain::copy(dst, src, length, specials);
    if (plain == length) {
        dst[length] = '\0';
        return static_cast<int>(length);
    }
    return strsvis_from(dst, src, length, plain, flags, specials);
}
