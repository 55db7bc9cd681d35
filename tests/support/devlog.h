// A private /dev/log for tests: the code under test runs in a forked child
// inside its own mount namespace, whose /dev is a fresh tmpfs holding the
// few device nodes programs need plus a datagram socket at /dev/log that
// belongs to the test. Whatever that child, or any process it leaves behind
// (a program that detaches), sends to the system log arrives here, one
// datagram per message. Needs root.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct DevLogResult {
    int status = -1;                   // of the forked child: exit status or 128 + signal
    std::string out;                   // the child's standard output
    std::string err;                   // the child's standard error
    std::vector<std::string> messages; // datagrams received at /dev/log, in order
};

struct DevLogOptions {
    // When set, datagrams are collected, after the child has exited too,
    // until it holds for those received so far (or the deadline passes):
    // for messages that a process left behind by the child sends later.
    // When unset, collection ends once the child has exited.
    std::function<bool(const std::vector<std::string> &)> enough;
    int timeoutMs = 20000; // the child is killed when it is still running then
    // A logger that has stalled: nothing is ever read from /dev/log, so once
    // its queue is full every send to it waits. messages stays empty.
    bool neverRead = false;
};

// Runs body in the child, which then exits 0 if body returned. The child's
// standard input is the null device; its standard output and error are
// captured. A failure to set the namespace up fails the current test.
DevLogResult run_with_devlog(const std::function<void()> &body, const DevLogOptions &options = {});

// The same for a program: argv[0] is its full path, not searched for.
DevLogResult run_program_with_devlog(const std::vector<std::string> &argv,
                                     const DevLogOptions &options = {});

// The message part of a datagram as glibc's syslog and logger format it,
// "<PRI>Mmm dd hh:mm:ss tag[pid]: message": what follows the first ": "
// after the header, or the whole datagram when there is none.
std::string devlog_message_text(const std::string &datagram);
