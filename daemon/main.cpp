#include "daemon/lifecycle.h"
#include "daemon/options.h"
#include "platform/err.h"
#include "platform/proctitle.h"

int main(int argc, char **argv)
{
    // The title is later written over the argument area, so the strings must
    // move out of it before anything (the program name, the settings) keeps
    // pointers into them.
    setproctitle_init(argc, argv);
    set_program_name(argv[0]);
    SupervisorOptions options = read_command_line(argc, argv);
    run_lifecycle(options);
}
