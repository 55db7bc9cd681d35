/*
 * Gives the caller its own mount namespace, then stops propagation.
 */
#include "support/mount_namespace.h"

#include <sched.h>
#include <sys/mount.h>

bool enter_private_mount_namespace()
{
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}
