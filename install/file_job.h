// What one install_file call knows, shared by the placement steps
// (file.cpp), the target as found (found_target.cpp), the making of the
// file written (written_file.cpp), the steps that fill it
// (file_contents.cpp) and those that give it its attributes
// (file_attributes.cpp).
#pragma once

#include "install/install.h"
#include "install/placement.h"

#include <sys/stat.h>
#include <cstdint>
#include <ctime>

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
    int folder = -1;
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
    char privateFolder[PATH_BUFFER_SIZE];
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
    TargetFolder folder;
    FoundTarget found;
    WrittenFile written;
    struct timespec times[2] {};
    char *digest = nullptr;
    char targetName[PATH_BUFFER_SIZE];
    char backupName[PATH_BUFFER_SIZE];
};

// The found target's unchangeable flags, cleared before it is replaced,
// moved or removed; the run's record puts them back if it ends early.
void clear_target_flags(const FileJob &job);
// The flags of the found target, read through a descriptor on it.
unsigned long examined_flags(const FileJob &job);
// The found target stays: its descriptor, opened by the comparison, is the
// one the attributes go onto, and job.written.status must already hold its
// status as read on that descriptor. It never enters the run's record.
void adopt_kept_target(FileJob &job, int fd);

// The file being written is no longer wanted; held, so that a signal never
// finds it tracked after it is gone.
void remove_written_now(const FileJob &job);
// Makes the file to write, tracked in the run's record: in the strip
// program's folder, as the temporary file, or at the target name.
void create_written_file(FileJob &job);

// The contents: copied with the digest fed on the way, or stripped; with
// -C, an identical target kept before copying or after stripping.
void copy_contents(FileJob &job);
bool compares_before_copy(const FileJob &job);
bool keep_identical_target(FileJob &job);
void strip_contents(FileJob &job);
void compare_stripped(FileJob &job);

// Times, owner, group and mode go onto the new file before it is published;
// returns the file's flags as found. Flags come after publishing: an
// immutable file cannot be renamed.
unsigned long settle_new_file(FileJob &job);
void apply_file_flags(const FileJob &job, unsigned long flags);
