/*
 * Makes the two folders as root, lets a forked child play the other user, and checks the victim by
 * lstat afterwards; without root the constructor returns before making either folder, so skipped
 * has to be read first.
 */
#include "support/attacker_folder.h"
#include "support/checked_child.h"
#include "support/installed.h"
#include "support/other_user.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

AttackerFolder::AttackerFolder()
{
    if (!running_as_root()) {
        skipped = "needs root";
        return;
    }
    chmod(dir.path().c_str(), 0755);
    if (!reachable_by_others(dir.path()))
        skipped = dir.path() + " cannot be reached by other users";
    EXPECT_EQ(mkdir(att.c_str(), 0755), 0);
    EXPECT_EQ(chown(att.c_str(), NOBODY, NOBODY), 0);
    EXPECT_EQ(mkdir(victim.c_str(), 0700), 0);
}

void AttackerFolder::as_nobody(const std::function<void()> &step)
{
    EXPECT_EQ(checked_in_child([&] {
                  ASSERT_TRUE(become(NOBODY));
                  step();
              }),
              0);
}

void AttackerFolder::expect_victim_untouched(const std::string &label) const
{
    struct stat st = status_of(victim);
    EXPECT_EQ(st.st_uid, 0u) << label;
    // The mask drops the file type but keeps the set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << label;
}
