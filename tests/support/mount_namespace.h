// A mount namespace of the calling process's own (root only), for a test
// child that mounts over parts of the tree: nothing it mounts is seen
// outside, and everything it mounts goes when its last process ends.
#pragma once

// unshare, then the whole tree made private before anything is mounted: a
// mount that propagated back would land in the host's tree. false with errno
// when either step fails.
bool enter_private_mount_namespace();
