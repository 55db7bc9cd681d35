#include "install/directories.h"
#include "install/install.h"
#include "install/metalog.h"
#include "platform/err.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

namespace {

// Makes sure one prefix of the path exists as a directory. A name that
// another process creates between our stat and mkdir is looked at once more.
void ensure_directory(const char *prefix)
{
    bool retried = false;
    for (;;) {
        struct stat st;
        if (stat(prefix, &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                errx(EX_OSERR, "%s exists but is not a directory", prefix);
            return;
        }
        if (errno != ENOENT || retried)
            err(EX_OSERR, "stat %s", prefix);
        if (mkdir(prefix, 0755) == 0) {
            if (install_options.verbose)
                printf("install: mkdir %s\n", prefix);
            return;
        }
        if (errno != EEXIST)
            err(EX_OSERR, "mkdir %s", prefix);
        retried = true;
    }
}

// Every '/' but a leading one ends a prefix; doubled and trailing ones are
// not merged, so each yields a prefix of its own. The whole path comes last.
void walk_prefixes(char *path)
{
    for (char *p = path; *p != '\0'; p++) {
        if (*p != '/' || p == path)
            continue;
        *p = '\0';
        ensure_directory(path);
        *p = '/';
    }
    ensure_directory(path);
}

void apply_owner_and_mode(const char *path)
{
    const InstallOptions &o = install_options;
    if ((o.uid != UINT32_MAX || o.gid != UINT32_MAX) && chown(path, o.uid, o.gid) < 0)
        warn("chown %u:%u %s", o.uid, o.gid, path);
    if (chmod(path, o.mode) < 0)
        warn("chmod %o %s", static_cast<unsigned>(o.mode), path);
}

} // namespace

void create_directory_path(const char *path)
{
    // The walk cuts the path at each separator in turn; the operand itself
    // stays as it was for the messages and the log.
    char *copy = strdup(path);
    if (copy == nullptr)
        err(EX_OSERR, "%s", path);
    walk_prefixes(copy);
    free(copy);
    if (!install_options.unprivileged)
        apply_owner_and_mode(path);
    write_metalog_entry(metalog_entry_of_options(path, "dir"));
}
