#include "daemon/options.h"
#include "platform/err.h"

int main(int argc, char **argv)
{
    set_program_name(argv[0]);
    read_command_line(argc, argv);
    return 0;
}
