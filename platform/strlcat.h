// Appending to a fixed-size buffer with the truncation made visible: the C
// library of this host has no such call.
#pragma once

#include <cstddef>

// Appends src to the NUL-terminated dst, which lives in a buffer of size
// bytes, copying only what fits and always terminating the result (unless
// size is no larger than dst's present length, in which case dst is left
// alone). Returns the length the whole result would have had: strlen(src)
// plus the smaller of size and strlen(dst). A result of size or more means
// the text was cut.
size_t strlcat(char *dst, const char *src, size_t size);
