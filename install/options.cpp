#include "install/install.h"

constinit InstallOptions install_options;
