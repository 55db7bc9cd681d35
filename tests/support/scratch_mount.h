// A file system of a chosen kind mounted for one test on a folder made for
// it: a small tmpfs, an ext4 image on a loop device, or a FUSE mount of
// bindfs over a folder. It is unmounted when the object goes, also when the
// test fails, and the mounts are made in a mount namespace of the test
// process's own where it can have one, so that not even a killed test
// leaves one in the host's tree. A kind this machine cannot mount says why,
// and callers skip.
#pragma once

#include <string>
#include <sys/types.h>

enum class MountKind { Tmpfs, Ext4Loop, Bindfs };

class ScratchMount {
public:
    // Mounts kind at the folder at (made here). bytes is the size of a
    // tmpfs or ext4 image (the image is written at at + ".img"); back is
    // the folder bindfs shows at at.
    ScratchMount(MountKind kind, const std::string &at, size_t bytes, const std::string &back = "");
    ~ScratchMount();
    ScratchMount(const ScratchMount &) = delete;
    ScratchMount &operator=(const ScratchMount &) = delete;

    bool mounted() const { return mounted_; }
    const std::string &why() const { return why_; }
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    bool mount_tmpfs(size_t bytes);
    bool mount_ext4(size_t bytes);
    bool mount_bindfs(const std::string &back);

    std::string path_;
    std::string why_;
    bool mounted_ = false;
    pid_t fuseDaemon_ = -1;
};

// The name of kind as test output gives it.
const char *mount_kind_name(MountKind kind);

// Fills the file system that holds folder until a write fails for lack of
// space, with one file named fill; false when it did not fill.
bool fill_file_system(const std::string &folder);
