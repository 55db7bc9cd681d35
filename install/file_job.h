// What one install_file call knows, shared by the placement steps
// (file.cpp), the making and removing of the file written
// (written_file.cpp), the steps that fill it (file_contents.cpp) and those
// that give it its attributes (file_attributes.cpp).
#pragma once

#include "install/install.h"
#include "install/placement.h"

#include <sys/stat.h>
#include <ctime>

// Everything one install_file call knows; nothing survives the call.
struct FileJob {
    const char *source = nullptr;
    const char *target = nullptr;
    unsigned long fileFlags = 0;
    int callFlags = 0;
    bool nullSource = false;
    bool targetExisted = false;
    bool useTemporary = false;
    bool targetKept = false;
    bool timesSet = false;
    int unlinkError = 0; // why the old target could not leave its name
    struct stat sourceStatus {};
    struct stat targetStatus {};
    struct stat examined {};      // the target as first found, so that its
    unsigned long targetFlags = 0; // flags are only ever changed on that file
    const char *oldFilePath = nullptr; // where that file is now, when known
    TargetFolder folder;
    int privateFd = -1; // the strip program's folder, inside the target's
    int writeFolder = -1;
    const char *writeName = nullptr; // relative to writeFolder
    const char *writePath = nullptr; // as messages name it
    int sourceFd = -1;
    int targetFd = -1;
    struct timespec times[2] {};
    char *digest = nullptr;
    char targetName[PATH_BUFFER_SIZE];
    char temporaryName[PATH_BUFFER_SIZE];
    char backupName[PATH_BUFFER_SIZE];
    char privateFolder[PATH_BUFFER_SIZE];
    char privatePath[PATH_BUFFER_SIZE];
};

// The old target's unchangeable flags, cleared before it is replaced, moved
// or removed; every fatal exit after that puts them back.
void clear_target_flags(const FileJob &job);
void restore_target_flags(const FileJob &job);
// A failure while the new file is being written removes it (with the strip
// program's folder); the old target gets back the flags cleared for it.
void discard_written(const FileJob &job);
// The file being written is no longer wanted; held, so that a signal never
// finds it tracked after it is gone.
void remove_written_now(const FileJob &job);
// Makes the file to write: in the strip program's folder, as the temporary
// file, or at the target name.
void create_written_file(FileJob &job);
// The flags of the examined target, read through a descriptor on it.
unsigned long examined_flags(const FileJob &job);
// The target stays: its descriptor, opened by the comparison, is the one the
// attributes go onto.
void adopt_kept_target(FileJob &job, int fd, const struct stat &opened);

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
