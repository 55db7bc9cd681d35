// Choosing between the three modes and handing each operand over.
#pragma once

// Installs or creates every operand and exits: with status 0, or the status
// a failure that let the run go on left for its end.
[[noreturn]] void run_operands(char **operands, int operandCount);
