// The lines for a regular output file are gathered while reads come back
// full and written once the pipe is drained: nothing read is held back once
// the supervisor waits for more, and a reopen or the end of the output
// writes what was gathered to the file it was read for.
#include "daemon/output.h"
#include "daemon/relay.h"
#include "daemon/signals.h"
#include "support/fresh_relay.h"
#include "support/process.h"
#include "support/supervised.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// 100-byte lines, numbered so a lost, repeated or torn one shows.
std::string numbered_lines(int count)
{
    std::string text;
    for (int i = 0; i < count; i++) {
        std::string number = std::to_string(i);
        text += number + std::string(99 - number.size(), '.') + "\n";
    }
    return text;
}

class RelayBatch : public ::testing::Test {
protected:
    TempDir dir;
    int ends[2] = {-1, -1};
    std::unique_ptr<Relay> relay;
    std::string path;

    void SetUp() override
    {
        path = dir / "out";
        ASSERT_EQ(pipe(ends), 0);
        // As the supervisor has it: its end never blocks.
        ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
        start_afresh();
    }

    void TearDown() override
    {
        for (int fd : {ends[0], ends[1], relay->logpar.outputFd})
            if (fd >= 0)
                close(fd);
    }

    // A fresh record on the same file, gathering as the supervisor's does.
    void start_afresh()
    {
        if (relay != nullptr && relay->logpar.outputFd >= 0)
            close(relay->logpar.outputFd);
        relay = fresh_relay({.syslogPriority = 5, .outputPath = path.c_str()});
        ASSERT_EQ(open_relay_output(relay.get(), path.c_str()), 0);
        batch_file_output(relay.get());
    }

    void feed(const std::string &text)
    {
        ASSERT_EQ(write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // Steps until a read finds the pipe drained; the number of steps.
    int relay_until_drained()
    {
        int steps = 0;
        do {
            EXPECT_TRUE(listen_child(ends[0], relay.get()));
            steps++;
        } while (last_read_was_full(*relay));
        return steps;
    }
};

TEST_F(RelayBatch, WhatWasReadIsInTheFileOnceThePipeIsDrained)
{
    // One full read exactly, several, and more than one batch holds.
    for (int lines : {1, 4095 / 100, 300, 1000}) {
        SCOPED_TRACE(lines);
        start_afresh();
        ASSERT_EQ(ftruncate(relay->logpar.outputFd, 0), 0);
        std::string text = numbered_lines(lines);
        size_t fed = 0;
        // A pipe holds 64 KiB: feed what fits, relay it, feed the rest.
        // Every whole line fed so far is in the file, the unfinished one not.
        while (fed < text.size()) {
            size_t part = std::min<size_t>(32 * 1024, text.size() - fed);
            feed(text.substr(fed, part));
            fed += part;
            relay_until_drained();
            std::string file = read_file(path);
            size_t whole = text.rfind('\n', fed - 1) + 1;
            EXPECT_EQ(file.size(), whole);
            EXPECT_TRUE(file == text.substr(0, whole));
        }
    }
}

TEST_F(RelayBatch, AReopenWritesWhatWasGatheredToTheFormerFile)
{
    std::string before = numbered_lines(100);
    feed(before);
    // Full reads only: what they brought is still gathered.
    ASSERT_TRUE(listen_child(ends[0], relay.get()));
    ASSERT_TRUE(last_read_was_full(*relay));
    ASSERT_EQ(rename(path.c_str(), (dir / "out.0").c_str()), 0);
    reopen_pending = 1;
    relay_until_drained();
    EXPECT_EQ(read_file(dir / "out.0") + read_file(path), before);
    EXPECT_EQ(read_file(dir / "out.0").size() % 100, 0u) << "whole lines only";
    EXPECT_GE(read_file(dir / "out.0").size(), 4000u) << "the first read's lines went to the former file";
}

TEST_F(RelayBatch, TheEndOfTheOutputAndADrainWriteWhatWasGathered)
{
    for (bool drain : {false, true}) {
        SCOPED_TRACE(drain ? "drain after a stop" : "end of the output");
        ASSERT_EQ(ftruncate(relay->logpar.outputFd, 0), 0);
        std::string text = numbered_lines(100) + "unfinished";
        feed(text);
        ASSERT_TRUE(listen_child(ends[0], relay.get()));
        ASSERT_TRUE(last_read_was_full(*relay));
        if (drain) {
            drain_child(ends[0], relay.get());
        } else {
            close(ends[1]);
            ends[1] = -1;
            while (listen_child(ends[0], relay.get())) {
            }
            close(ends[0]);
            ASSERT_EQ(pipe(ends), 0);
            ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
        }
        EXPECT_EQ(read_file(path), text);
    }
}

// The whole program: a child that writes exactly one full read's worth of
// lines and then stays quiet finds them in the file while it still runs.
TEST_F(Lifecycle, AFullReadFollowedBySilenceIsWrittenAtOnce)
{
    // 45 lines of 91 bytes: 4095 bytes, all the relay asks for in one read.
    start_ok({"-P", "sup.pid", "-o", "out", "sh", "-c",
              "awk 'BEGIN { for (i = 0; i < 45; i++) printf \"%090d\\n\", i }'; exec sleep 30"},
             {"sup.pid"});
    pid_t supervisor = pid_in("sup.pid");
    EXPECT_TRUE(wait_until([&] { return slurp(at("out")).size() == 4095; })) << slurp(at("out")).size();
    EXPECT_TRUE(alive(supervisor));
    ASSERT_EQ(send(supervisor, SIGTERM), 0);
    EXPECT_TRUE(wait_until([&] { return !alive(supervisor); }));
}

} // namespace
