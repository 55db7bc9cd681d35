// Placing a new file or link at a target name: the pieces that copies and
// links share. Every name operation of one install works relative to one
// descriptor of the target's folder, opened once, so a folder on the path
// that someone renames or swaps for a link halfway cannot redirect it.
#pragma once

#include "install/walk.h"

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

// The target's folder, and how much of a path formed from the target name
// (the target, its temporary and backup names) names that folder.
struct TargetDirectory {
    int fd = -1;
    size_t prefixLength = 0;
    int error = 0; // why the folder could not be opened, when fd is -1
    // Nobody but root and the installing user can change where the path
    // text of the folder leads (see walk.h); only worked out under -s.
    bool trusted = false;
};

// Opens the folder of target by the trusted walk (a link on the way that
// another user could have put there ends the run), or takes the descriptor
// already open on the folder of the same name from the install before (it
// stays open). When it
// cannot be opened, fd is -1 and error says why: nothing is then done by
// name in that folder, since a folder put there a moment later could be
// anyone's. (A target ending in '/' names no file in a folder: fd is then
// AT_FDCWD and the whole name is used, which no creation can succeed on.)
void open_target_directory(const char *target, TargetDirectory *directory);
// What path (formed from the target name, in the target's folder) is called
// relative to the folder's descriptor.
const char *in_directory(const TargetDirectory &directory, const char *path);

// True when a file made in folder is known to start with none of the flags:
// the folder itself holds none. A new file inherits at most the folder's
// no-dump (ext4, xfs, f2fs and tmpfs pass it on, btrfs does not); no file
// system passes on a flag its folder lacks, nor immutable or append-only.
// Asked once for each folder opened; false when its flags cannot be read.
bool new_files_start_flagless(const TargetDirectory &directory);

// 0 when the old target left its name, else the error of the removal, which
// a later failure to take the name reports as its cause.
int remove_old_target(const TargetDirectory &directory, const char *path);

// Fresh names: a template ends in FRESH_LETTERS letters to choose. What is
// made under one (the new file, the temporary file or link, the strip
// program's private folder) enters the run's record in the same held step
// that makes it, so no signal or fatal error finds it made but untracked.
constexpr char FRESH_TEMPLATE_END[] = "XXXXXX";
constexpr size_t FRESH_LETTERS = sizeof FRESH_TEMPLATE_END - 1;
// The installer's own names beside a target: "INS@" and the letters.
constexpr char FRESH_TEMPLATE[] = "INS@XXXXXX";

// Makes one thing at name in folder: a descriptor of it, 0 when it has
// none, or -1 with errno.
using MakeFn = int (*)(int directory, const char *name, const void *context);
// How the record tracks it: as the file being written, or as the private
// folder (whose descriptor make returns).
enum class Tracked { WrittenFile, PrivateDirectory };
// make once at name (which must stay valid while tracked), held, and
// tracked when it succeeds. Its result.
int make_tracked(int directory, const char *name, MakeFn make, const void *context, Tracked how);
// make_tracked under fresh letters at the end of path (a path formed from
// the target name, in the target's folder), tried again with others while
// the name is taken; the attempts are bounded, since a name taken every
// time means someone is filling the folder on purpose. -1 with errno
// (EEXIST when every attempt found its name taken).
int make_fresh(const TargetDirectory &directory, char *path, MakeFn make, const void *context,
               Tracked how);
// Creates a new file exclusively at name (read and write, mode NEW_FILE_MODE):
// its descriptor, or -1 with errno. A MakeFn.
constexpr mode_t NEW_FILE_MODE = 0600;
int create_new_file(int directory, const char *name, const void *context);

// Renames from (in fromDirectory) to to (in the target's folder) with the
// ending signals held, so that a signal never finds the file tracked under
// a name it no longer has; on success nothing is tracked. With noReplace an
// existing name is not replaced (EEXIST); where the file system cannot
// rename that way the file is linked to the new name and its old one
// removed, and heldFd, when given, a descriptor the caller holds on it, is
// closed first and opened again on the moved file (-1 when that failed).
// False with errno.
bool rename_tracked(int fromDirectory, const char *from, const TargetDirectory &directory,
                    const char *to, bool noReplace, int *heldFd = nullptr);

// Opens again, without following a link or blocking, the object that was
// examined at path (the same file as examined): -1 when the name now leads to
// another one or cannot be opened. Flags are changed only through it, so a
// name swapped meanwhile cannot carry the change to someone else's file.
int reopen_examined(const TargetDirectory &directory, const char *path,
                    const struct stat &examined);
// Clears the unchangeable flags of the examined object at path, when it is
// still there, through a descriptor that the run's record keeps to put them
// back if the run ends early. errno is kept.
void clear_examined_flags(const TargetDirectory &directory, const char *path,
                          const struct stat &examined);
