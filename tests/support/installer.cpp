#include "support/installer.h"

#include <cstdint>

RunResult run_install(const std::string &cwd, std::vector<std::string> args,
                      std::vector<std::string> env)
{
    args.insert(args.begin(), INSTALL_PROGRAM);
    RunOptions options;
    options.cwd = cwd;
    options.unsetEnv = {"DONTSTRIP", "STRIPBIN"};
    options.setEnv = std::move(env);
    return run_program(args, options);
}

RunResult run_install(const TempDir &dir, std::vector<std::string> args,
                      std::vector<std::string> env)
{
    return run_install(dir.path(), std::move(args), std::move(env));
}

std::vector<std::string> preload(const char *fault, const std::string &notes)
{
    std::vector<std::string> env = {std::string("LD_PRELOAD=") + FAULTS_LIBRARY,
                                    std::string("INSTALL_FAULT=") + fault,
                                    // The sanitizer runtime of the test build wants to be first.
                                    "ASAN_OPTIONS=verify_asan_link_order=0"};
    if (!notes.empty())
        env.push_back("INSTALL_FAULT_NOTES=" + notes);
    return env;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string pattern(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    uint32_t state = 2463534242u + seed;
    for (size_t i = 0; i < size; i++) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = static_cast<char>(state);
    }
    return bytes;
}
