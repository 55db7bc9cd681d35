// Mode texts in chmod's octal and symbolic syntax.
#pragma once

#include <sys/types.h>

// Compiles a mode text. Returns a block allocated with malloc (release it
// with free) or null with errno set (EINVAL for a malformed text). Bits that
// a symbolic clause sets without a who-part are masked by the umask in force
// when the text is compiled.
//
// Octal: digits 0 to 7, value at most 07777, replacing every permission bit.
// Symbolic: comma-separated clauses of [ugoa]* followed by one or more
// operators [+-=], each with letters from rwxXst or with one of u g o (the
// bits that class has at that point). An operator with nothing after it
// changes nothing for '+' and '-' ("u+"); '=' alone clears the bits of its
// who-part.
void *setmode(const char *text);

// Applies a compiled mode text to a starting mode; its file type bits are
// kept. X grants execute when the mode is a directory's or, as the clauses
// before it left it, already has an execute bit.
mode_t getmode(const void *compiled, mode_t mode);
