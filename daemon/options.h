// The supervisor's settings, read from the command line once and only read
// afterwards. Texts point into the argument strings.
#pragma once

#include <cstdint>

struct SupervisorOptions {
    bool changeToRoot = false;
    bool redirectStdStreams = false;
    bool reopenOnHangup = false;
    bool syslogEnabled = false;
    const char *childPidfile = nullptr;
    const char *supervisorPidfile = nullptr;
    int32_t restartDelay = 0;
    const char *userName = nullptr;
    const char *outputFile = nullptr;
    int syslogPriority = 5;  // notice
    int syslogFacility = 24; // daemon
    const char *title = nullptr;
    const char *syslogTag = "daemon";
    int32_t outputMask = 3;
    char **command = nullptr;
};

// Fills the record from argv, or ends the program with the usage text or a
// diagnostic and its status.
SupervisorOptions read_command_line(int argc, char **argv);

// The number of -m (base 10) and -R (base 0: 0x hexadecimal, 0 octal) as
// strtol reads it: leading blanks, a sign, digits up to the first non-digit;
// what follows is ignored. Only the low 32 bits of the result count. False
// when no digit was converted.
bool leading_number(const char *text, int base, int32_t *value);
