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
struct TargetFolder {
    int fd = -1;
    size_t prefixLength = 0;
    int error = 0; // why the folder could not be opened, when fd is -1
    // Nobody but root and the installing user can change where the path
    // text of the folder leads (see walk.h).
    bool trusted = false;
};

// Opens the folder of target by the trusted walk (a link there that another
// user could have put ends the run), or takes the descriptor already open on the
// folder of the same name from the install before (it stays open). When it
// cannot be opened, fd is -1 and error says why: nothing is then done by
// name in that folder, since a folder put there a moment later could be
// anyone's. (A target ending in '/' names no file in a folder: fd is then
// AT_FDCWD and the whole name is used, which no creation can succeed on.)
void open_target_folder(const char *target, TargetFolder *folder);
// What path (formed from the target name, in the target's folder) is called
// relative to the folder's descriptor.
const char *in_folder(const TargetFolder &folder, const char *path);

// Clean-up before a fatal message must not change the error it reports.
void unlink_keep_errno(const TargetFolder &folder, const char *path);
// 0 when the old target left its name, else the error of the removal, which
// a later failure to take the name reports as its cause.
int remove_old_target(const TargetFolder &folder, const char *path);

// Replaces the last letters of name (count of them) with random ones.
// False with errno when no randomness can be had.
bool fill_random_letters(char *letters, size_t count);
// Creates a new file exclusively at path, whose last six characters are
// letters to choose, and tracks it for removal on a signal. The descriptor
// (read and write, mode 0600), or -1 with errno.
int create_temporary_file(const TargetFolder &folder, char *path);
// Renames from (in fromFolder) to to (in the target's folder) with the
// ending signals held, so that a signal never finds the file tracked under
// a name it no longer has; on success nothing is tracked. With noReplace an
// existing name is not replaced (EEXIST). False with errno.
bool rename_tracked(int fromFolder, const char *from, const TargetFolder &folder, const char *to,
                    bool noReplace);

// Opens again, without following a link or blocking, the object that was
// examined at path (its device and inode): -1 when the name now leads to
// another one or cannot be opened. Flags are changed only through it, so a
// name swapped meanwhile cannot carry the change to someone else's file.
int reopen_examined(const TargetFolder &folder, const char *path, dev_t device, ino_t inode);
// Sets the flags of the examined object at path, when it is still there;
// errno is kept.
void set_examined_flags(const TargetFolder &folder, const char *path, const struct stat &examined,
                        unsigned long flags);
