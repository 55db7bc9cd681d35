// Visual encoding of bytes that must not appear raw in a line of text
// (the metadata log's paths and link targets).
#pragma once

#include <cstddef>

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
    // The graphic bytes among them (the backslash and at most two more),
    // each sixteen times, so that sixteen bytes are looked at together; with
    // more, every byte is looked at alone. Unused rows repeat the backslash.
    static constexpr int ROWS = 3;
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
    unsigned char rows[VisSpecials::ROWS] = {'\\', '\\', '\\'};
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

int strsvis_prepared(char *dst, const char *src, size_t length, int flags,
                     const VisSpecials &specials);
