#include "daemon/lifecycle.h"
#include "daemon/options.h"
#include "platform/err.h"
#include "platform/proctitle.h"
#include "platform/std_streams.h"

int main(int argc, char **argv)
{
    open_missing_std_streams();
    // The title is later written over the argument area, so the strings must
    // move out of it before anything (the program name, the settings) keeps
    // pointers into them.
    setproctitle_init(argc, argv);
    set_program_name(argv[0]);
    SupervisorOptions options = read_command_line(argc, argv);
    run_lifecycle(options);
}
