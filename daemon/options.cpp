#include "daemon/options.h"

SupervisorOptions read_command_line(int, char **)
{
    return SupervisorOptions{};
}
