// Mode texts in chmod's octal and symbolic syntax.
#pragma once

#include <sys/types.h>

// Compiles a mode text. Returns a block allocated with malloc (release it
// with free) or null with errno set (EINVAL for a malformed text). Bits that
// a symbolic clause sets without a who-part are masked by the umask in force
// when the text is compiled.
void *setmode(const char *text);

// Applies a compiled mode text to a starting mode.
mode_t getmode(const void *compiled, mode_t mode);
