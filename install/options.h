// The front end, in the order main calls it.
#pragma once

#include <cstdint>

[[noreturn]] void show_usage();

// read_options fills install_options and returns the index of the first
// operand; settle_options runs the checks that need the whole command line
// and settles what they decide (owner, group, flags, digest, the log).
int read_options(int argc, char **argv);
void settle_options(int operandCount);

// A decimal owner or group id as -o and -g take it when no name matches:
// strtoul's syntax, the whole text, a minus negating within 32 bits. False
// when the text is empty, holds anything after the number, or its digits do
// not fit in 32 bits.
bool id_from_text(const char *text, uint32_t *id);
