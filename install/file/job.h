// What one install_file call knows, shared by the placement steps
// (file.cpp), the target as found (found_target.cpp), the making of the
// file written (written_file.cpp), the steps that fill it (contents.cpp)
// and those that give it its attributes (attributes.cpp).
#pragma once

#include "install/install.h"
#include "install/placement.h"

#include <cstdint>
#include <ctime>
#include <sys/stat.h>

// The target as this run found it, before anything was changed: what a
// failure must leave as it was.
struct FoundTarget {
    bool existed = false;
    struct stat status {};
    unsigned long flags = 0;
    const char *path = nullptr; // where that file is now, when known
    int unlinkError = 0;        // why it could not leave its name
};

// The file being written, and once published (or kept), the installed one.
struct WrittenFile {
    int directory = -1;
    const char *name = nullptr; // relative to folder
    const char *path = nullptr; // as messages name it
    int fd = -1;
    // Read on fd only where something depends on it (see settle_new_file):
    // a file this run created and filled itself is known well enough.
    struct stat status {};
    bool statusRead = false;
    uint64_t size = 0;  // its length: the bytes copied into it, or as read
    bool kept = false;  // the found target itself, kept by -C
    int privateFd = -1; // the strip program's folder, inside the target's
    char temporaryName[PATH_BUFFER_SIZE];
    char privateDirectory[PATH_BUFFER_SIZE];
    char privatePath[PATH_BUFFER_SIZE];
};

// Everything one install_file call knows; nothing survives the call.
struct FileJob {
    const char *source = nullptr;
    const char *target = nullptr;
    bool nullSource = false;
    bool useTemporary = false;
    bool timesSet = false;
    struct stat sourceStatus {};
    int sourceFd = -1;
    TargetDirectory directory;
    FoundTarget found;
    WrittenFile written;
    struct timespec times[2] {};
    char *digest = nullptr;
    char targetName[PATH_BUFFER_SIZE];
    char backupName[PATH_BUFFER_SIZE];
};
