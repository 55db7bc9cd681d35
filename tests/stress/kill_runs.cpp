// Runs a command COUNT times, one run after the other; every EVERY-th run is
// killed with SIGKILL after a random 0 to MAX_US microseconds. "{}" in an
// argument stands for the run's number (1 to COUNT). Prints "done N" for
// every run that ended with 0, and on standard error the number of runs
// killed; exits 1 when a run that was not killed failed.
// Usage: stress_kill_runs COUNT EVERY MAX_US COMMAND ARG...
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: stress_kill_runs COUNT EVERY MAX_US COMMAND ARG...\n");
        return 64;
    }
    long count = atol(argv[1]), every = atol(argv[2]), maxMicros = atol(argv[3]);
    srand(static_cast<unsigned>(time(nullptr) ^ getpid()));
    long killed = 0, failed = 0;
    for (long n = 1; n <= count; n++) {
        std::vector<std::string> words;
        for (int i = 4; i < argc; i++) {
            std::string word = argv[i];
            for (size_t at; (at = word.find("{}")) != std::string::npos;)
                word.replace(at, 2, std::to_string(n));
            words.push_back(word);
        }
        std::vector<char *> args;
        for (auto &w : words)
            args.push_back(w.data());
        args.push_back(nullptr);
        fflush(stdout);
        pid_t pid = fork();
        if (pid < 0) {
            perror("fork");
            return 1;
        }
        if (pid == 0) {
            execv(args[0], args.data());
            _exit(127);
        }
        bool kill_this = every > 0 && n % every == 0;
        if (kill_this) {
            usleep(static_cast<useconds_t>(maxMicros > 0 ? rand() % maxMicros : 0));
            kill(pid, SIGKILL);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            killed++;
        else if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            printf("done %ld\n", n);
        else if (!kill_this)
            failed++;
    }
    fprintf(stderr, "killed %ld\n", killed);
    return failed == 0 ? 0 : 1;
}
