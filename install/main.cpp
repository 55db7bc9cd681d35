#include "install/dispatch.h"
#include "install/options.h"
#include "platform/err.h"
#include "platform/std_streams.h"

int main(int argc, char **argv)
{
    open_missing_std_streams();
    set_program_name(argv[0]);
    int first = read_options(argc, argv);
    // Every setting is settled before the first operand is touched.
    settle_options(argc - first);
    run_operands(argv + first, argc - first);
}
