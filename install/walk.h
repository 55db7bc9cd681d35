// The trusted walk of a path: one component at a time, each opened from the
// folder before it without following a link, so that root acting on a path
// inside folders other users can write never lands anywhere they chose.
// A symbolic link is followed only where nobody but root and the installing
// user can have put it; '..' is the folder the walk came through, not what
// the kernel finds there now.
#pragma once

#include <cstddef>
#include <sys/types.h>

// The effective user, asked once: with root, the only user whose links and
// folders the walk trusts.
uid_t installing_user();

enum class WalkFailure {
    None,
    NotDirectory,  // a component is something other than a folder
    Examine,       // a component could not be opened or examined
    Make,          // a missing folder could not be made
    UntrustedLink, // a symbolic link another user could have put there
};

struct WalkResult {
    int fd = -1; // the folder reached (O_PATH), when failure is None
    // Nobody but root and the installing user can change which folder the
    // path's text leads to, so a program given that text reaches this one.
    bool trusted = false;
    WalkFailure failure = WalkFailure::None;
    int error = 0;           // errno of the failure
    size_t prefixLength = 0; // the path up to the component that failed
};

// Called with the path and the length of the prefix naming each folder the
// walk has just made.
using DirectoryMade = void (*)(const char *path, size_t prefixLength);

// Walks the first length bytes of path to the folder they name, from "/"
// for an absolute path, else from the current folder. With made given,
// missing folders on the way are made (mode 0755 less the umask) and made
// is told of each; an empty path is then one empty name to make. Unless
// made or needTrust is given, a path with no '..' is first handed to the
// kernel whole, to be walked refusing every link (one call where the walk
// takes three a component); trusted is then false, as not asked.
WalkResult walk_to_directory(const char *path, size_t length, DirectoryMade made = nullptr,
                             bool needTrust = false);

// Ends the run for a link the walk refused (status 71); prefixLength of
// path names it.
[[noreturn]] void refuse_untrusted_link(const char *path, size_t prefixLength);
