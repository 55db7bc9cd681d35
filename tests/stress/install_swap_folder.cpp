// The neighbour of the folder stress: as fast as it can, moves the folder
// FOLDER away, puts a link to OTHER at its name, removes the link and moves
// the folder back, until the file STOP exists. While the file PAUSE exists
// it waits with the folder in place, and says so by creating FOLDER.paused.
// Usage: stress_install_swap_folder FOLDER OTHER STOP PAUSE
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

void wait_while_paused(const std::string &pause, const std::string &paused)
{
    if (!exists(pause))
        return;
    FILE *mark = fopen(paused.c_str(), "w");
    if (mark != nullptr)
        fclose(mark);
    while (exists(pause))
        usleep(1000);
    unlink(paused.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: stress_install_swap_folder FOLDER OTHER STOP PAUSE\n");
        return 2;
    }
    std::string folder = argv[1];
    std::string away = folder + ".x";
    std::string paused = folder + ".paused";
    while (!exists(argv[3])) {
        wait_while_paused(argv[4], paused);
        if (rename(folder.c_str(), away.c_str()) != 0)
            continue;
        if (symlink(argv[2], folder.c_str()) == 0)
            unlink(folder.c_str());
        rename(away.c_str(), folder.c_str());
    }
    return 0;
}
