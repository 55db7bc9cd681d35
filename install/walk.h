// The trusted walk of a path: one component at a time, each opened from the
// folder before it without following a link, so that root acting on a path
// inside folders other users can write never lands anywhere they chose.
// A symbolic link is followed only where nobody but root and the installing
// user can have put it; '..' is the folder the walk came through, not what
// the kernel finds there now. A link on procfs (/dev/fd/N, /proc/PID/cwd)
// leads to the object the kernel holds for it, never to its text. The walk
// has no limits of its own: any depth, link text as long as the kernel
// allows, a few descriptors held at a time.
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

// The effective user, asked once: with root, the only user whose links and
// folders the walk trusts.
uid_t installing_user();

enum class WalkFailure {
    None,
    NotDirectory,     // a component is something other than a folder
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

// What a walk that makes the missing folders of a path asks its caller,
// each called with the path and the length of the prefix naming the folder:
// the mode to make it with (the umask applies), and, once made, word of it
// with the folder as opened right after (fd, and st examined), or fd -1
// when it could not be opened.
struct DirectoryMaking {
    mode_t (*modeFor)(const char *path, size_t prefixLength);
    void (*made)(const char *path, size_t prefixLength, int fd, const struct stat &st);
};

// Walks the first length bytes of path to the folder they name, from "/"
// for an absolute path, else from the current folder. With making given,
// missing folders on the way are made; an empty path is then one empty name
// to make. Unless making or needTrust is given, a path with no '..' is first
// handed to the kernel whole, to be walked refusing every link (one call
// where the walk takes three a component); trusted is then false, as not
// asked.
WalkResult walk_to_directory(const char *path, size_t length,
                             const DirectoryMaking *making = nullptr, bool needTrust = false);

// Whether the first length bytes of path hold a '..' component.
bool has_dot_dot(const char *path, size_t length);

// Ends the run for a link the walk refused (status 71); prefixLength of
// path names it.
[[noreturn]] void refuse_untrusted_link(const char *path, size_t prefixLength);
