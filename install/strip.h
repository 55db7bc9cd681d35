// Running the strip program on a file being installed.
#pragma once

#include "install/placement.h"

// Makes the strip program's private folder inside the target's folder (mode
// 0700, a fresh INS@ name) and tracks it for removal on a signal: nobody
// else can reach a name in it, so the program can open, truncate or chmod
// its files by name. path gets the folder's name as messages give it.
// Returns a descriptor of the folder; failure is fatal.
int make_private_folder(const TargetFolder &folder, const char *target, char *path);

// Runs STRIPBIN (or "strip") on the file name in the private folder
// privateFd (path as messages name it): with fromName it writes a stripped
// copy of fromName there, without it rewrites the file. The program reaches
// the folder through this process's descriptor, never by a path someone
// could change meanwhile. False only when a copy could not be stripped;
// every other failure is fatal and removes the private folder. On success
// *toFd is replaced by a read-only descriptor on the file the program left
// (synced under -S), and digestOut, when given, gets that file's digest in
// place of what it held.
bool run_strip(int privateFd, const char *path, const char *name, int *toFd, const char *fromName,
               char **digestOut);
