// The choice between directory mode, one file onto a name, and files into
// a directory, made once the settings are final.
#include "install/dispatch.h"
#include "install/directories.h"
#include "install/end_status.h"
#include "install/file/file.h"
#include "install/install.h"
#include "install/interrupt.h"
#include "install/options.h"
#include "platform/err.h"
#include "platform/exit_status.h"
#include "platform/same_file.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace {

[[noreturn]] void end_run()
{
    exit(end_status());
}

[[noreturn]] void install_one_and_exit(const char *source, const char *target)
{
    install_file(source, target, 0);
    end_run();
}

// Two operands onto an existing name that is not a directory: installing a
// file over itself would destroy it, so sameness is refused unless links
// are asked for.
[[noreturn]] void install_onto_existing(const char *source, const char *target,
                                        const struct stat &targetStatus)
{
    if (install_options.linkFlags == 0) {
        struct stat sourceStatus;
        if (stat(source, &sourceStatus) != 0)
            err(EX_OSERR, "%s", source);
        if (!S_ISREG(targetStatus.st_mode))
            errc(EX_OSERR, EFTYPE, "%s", target);
        if (same_file(sourceStatus, targetStatus))
            errx(EX_USAGE, "%s and %s are the same file", source, target);
    }
    install_one_and_exit(source, target);
}

[[noreturn]] void install_into_directory(char **operands, int count)
{
    const char *target = operands[count - 1];
    if ((install_options.linkFlags & LinkSymbolic) != 0) {
        // A symbolic link to a directory is a name to replace, not a place
        // to install into.
        struct stat linkStatus;
        if (lstat(target, &linkStatus) != 0)
            err(EX_OSERR, "%s vanished", target);
        if (S_ISLNK(linkStatus.st_mode)) {
            if (count == 2)
                install_one_and_exit(operands[0], target);
            errc(EX_USAGE, ENOTDIR, "%s", target);
        }
    }
    for (int i = 0; i < count - 1; i++)
        install_file(operands[i], target, TargetIsDirectory);
    end_run();
}

} // namespace

void run_operands(char **operands, int count)
{
    arm_interrupt_cleanup();
    if (install_options.directoryMode) {
        for (int i = 0; i < count; i++)
            create_directory_path(operands[i]);
        end_run();
    }
    const char *target = operands[count - 1];
    struct stat targetStatus;
    if (stat(target, &targetStatus) != 0) {
        if (count != 2) {
            warnx("target directory `%s' does not exist", target);
            show_usage();
        }
        install_one_and_exit(operands[0], target);
    }
    if (S_ISDIR(targetStatus.st_mode))
        install_into_directory(operands, count);
    if (count != 2) {
        warnx("target `%s' is not a directory", target);
        show_usage();
    }
    install_onto_existing(operands[0], target, targetStatus);
}
