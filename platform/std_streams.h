// Descriptors 0, 1 and 2 closed by the caller would be taken by the first
// files a program opens, and its messages, verbose lines or a child's output
// would then land in them (a metadata log, a pidfile, an installed file).
#pragma once

// Opens /dev/null on each of 0, 1 and 2 that is closed; the first call of
// main, before anything else opens a file. Exits with status 71 when even
// /dev/null cannot be opened, as nothing else the program writes would be
// safe then.
void open_missing_std_streams();
