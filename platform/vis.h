// Visual encoding of bytes that must not appear raw in a line of text
// (the metadata log's paths and link targets).
#pragma once

// Every byte outside the printable ASCII range, and every byte named in
// extra, is written as a backslash escape.
constexpr int VIS_OCTAL = 0x01;  // escapes are always three octal digits
constexpr int VIS_CSTYLE = 0x02; // \n, \t, \s ... where C has a name for the byte

// Encodes the NUL-terminated src into dst, which must hold 4 * strlen(src) + 1
// bytes. Returns the length of the result, not counting its NUL.
int strsvis(char *dst, const char *src, int flags, const char *extra);
