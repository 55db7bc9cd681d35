// Running the strip program on a file being installed.
#pragma once

#include "install/placement.h"

// Makes the strip program's private folder inside the target's folder (mode
// 0700, a fresh INS@ name), proves that the folder opened is the one just
// made (ours, closed to others, empty), and tracks it for removal on a
// signal: nobody else can reach a name in it, so the program can open,
// truncate or chmod its files by name. path gets the folder's name as
// messages give it. Returns a descriptor of the folder; failure is fatal.
int make_private_directory(const TargetDirectory &directory, const char *target, char *path);

// Ends the run, before anything is changed, when the strip program could
// not be given a name of the private folder that leads nowhere else: where
// /proc cannot name this process's descriptors, the path through the
// target's folder is used, and only when nobody but root and the installing
// user can change where it leads.
void check_strip_reachable(const TargetDirectory &directory, const char *target);

// The file the strip program works on.
struct StripFile {
    int directoryFd;    // the private folder
    const char *name;   // the file in it
    const char *path;   // the file's path through the target's folder
    bool pathTrusted;   // nobody else can change where path leads
    const char *target; // what messages name
};

// Runs STRIPBIN (or "strip") on file: with fromName it writes a stripped
// copy of fromName there, without it rewrites the file. The program reaches
// the folder through this process's descriptor in /proc, else by the
// trusted path. False only when a copy could not be stripped; every other
// failure is fatal and removes the private folder. On success *toFd is
// replaced by a read-only descriptor on the file the program left (synced
// under -S), and digestOut, when given, gets that file's digest in place of
// what it held.
bool run_strip(const StripFile &file, int *toFd, const char *fromName, char **digestOut);
