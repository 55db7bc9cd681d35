// The front end, in the order main calls it.
#pragma once

#include <cstdint>

[[noreturn]] void show_usage();

// read_options fills install_options and returns the index of the first
// operand; settle_options runs the checks that need the whole command line
// and returns what every install_file call gets; run_operands installs or
// creates them all and exits.
struct FileCallArgs {
    unsigned long fileFlags = 0;
    int callFlags = 0;
};
int read_options(int argc, char **argv);
FileCallArgs settle_options(int operandCount);
[[noreturn]] void run_operands(char **operands, int operandCount, FileCallArgs args);

// A decimal owner or group id as -o and -g take it when no name matches:
// strtoul's syntax, the whole text, a minus negating within 32 bits. False
// when the text is empty, holds anything after the number, or its digits do
// not fit in 32 bits.
bool id_from_text(const char *text, uint32_t *id);
