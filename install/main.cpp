#include "install/install.h"
#include "platform/err.h"

int main(int, char **argv)
{
    set_program_name(argv[0]);
    return 0;
}
