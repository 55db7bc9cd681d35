// The installer on the file systems users install onto, each mounted for
// the test: stripping over FUSE (bindfs), where an open file's last name
// becomes a hidden name and a rename cannot refuse to replace, and on ext4; sparse
// sources keeping their holes on tmpfs, ext4 and FUSE, as cp keeps them;
// and full file systems, where a failure must say so and leave nothing.
// Every run has a generous deadline (run_install's), only so that a hang
// fails the test instead of holding the suite.
#include "support/installed.h"
#include "support/installer.h"
#include "support/process.h"
#include "support/scratch_mount.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// run_install kills a run that has not ended after this long.
const int DEADLINE_SECONDS = RunOptions().timeoutSeconds;
constexpr off_t MIB = 1 << 20;

off_t blocks_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<off_t>(st.st_blocks) * 512 : -1;
}

ino_t inode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A program that the strip program leaves as it is (it is stripped
// already), so the installed bytes can be compared with it.
constexpr const char *PROGRAM = "/usr/bin/true";

struct StripCase {
    const char *name;
    std::vector<std::string> options;
    std::vector<std::string> env;
    bool targetExists;
    bool succeeds;
    bool identicalTarget = false;
};

void PrintTo(const StripCase &c, std::ostream *out)
{
    *out << c.name;
}

const StripCase STRIP_CASES[] = {
    {"new_name", {"-s"}, {}, false, true},
    {"over_a_target", {"-s"}, {}, true, true},
    {"safe_new_name", {"-S", "-s"}, {}, false, true},
    {"safe_over_a_target", {"-S", "-s"}, {}, true, true},
    {"compare_new_name", {"-s", "-C"}, {}, false, true},
    {"compare_different_target", {"-s", "-C"}, {}, true, true},
    {"compare_identical_target", {"-s", "-C"}, {}, true, true, true},
    {"empty_strip_program", {"-s"}, {"STRIPBIN="}, false, false},
    {"missing_strip_program", {"-s"}, {"STRIPBIN=/nonexistent/strip"}, false, false},
    {"failing_strip_program", {"-s"}, {"STRIPBIN=false"}, false, false},
    {"failing_strip_program_over_a_target", {"-s"}, {"STRIPBIN=false"}, true, false},
    {"safe_failing_strip_program", {"-S", "-s"}, {"STRIPBIN=false"}, true, false},
    {"safe_missing_strip_program", {"-S", "-s"}, {"STRIPBIN=/nonexistent/strip"}, true, false},
    // The sync of the stripped file fails: the program wrote it anew, and
    // the installer holds it open.
    {"safe_failing_sync", {"-S", "-s"}, preload("fail-fsync"), true, false},
};

// Where a strip case installs: mnt in the test's folder, a file system of
// kind (none: a plain folder) seen through bindfs when overFuse.
struct StripPlace {
    const char *name;
    std::optional<MountKind> kind;
    bool overFuse;
};

// The place mounted for one test: what the installer writes through
// (mnt), and where the files it leaves are looked at (seen).
struct MountedPlace {
    MountedPlace(const TempDir &dir, const StripPlace &place, size_t bytes)
    {
        std::string base = place.overFuse ? dir / "base" : dir / "mnt";
        if (place.kind) {
            lower = std::make_unique<ScratchMount>(*place.kind, base, bytes);
            why = lower->mounted() ? "" : lower->why();
        } else if (mkdir(base.c_str(), 0755) != 0) {
            why = "mkdir " + base;
        }
        seen = base;
        if (why.empty() && place.overFuse) {
            fuse = std::make_unique<ScratchMount>(MountKind::Bindfs, dir / "mnt", 0, base);
            why = fuse->mounted() ? "" : "no FUSE mount: " + fuse->why();
        }
    }

    std::unique_ptr<ScratchMount> lower;
    std::unique_ptr<ScratchMount> fuse;
    std::string seen;
    std::string why; // empty when mounted
};

void PrintTo(const StripPlace &p, std::ostream *out)
{
    *out << p.name;
}

const StripPlace STRIP_PLACES[] = {
    {"fuse", std::nullopt, true},
    {"ext4", MountKind::Ext4Loop, false},
};

using StripParam = std::tuple<StripPlace, StripCase>;

class StripOnMounts : public ::testing::TestWithParam<StripParam> {};

TEST_P(StripOnMounts, EndsAndLeavesNothingBehind)
{
    const auto &[where, c] = GetParam();
    if (access("/usr/bin/strip", X_OK) != 0)
        GTEST_SKIP() << "no strip program at /usr/bin/strip";
    TempDir dir;
    MountedPlace place(dir, where, 32 * MIB);
    if (!place.why.empty())
        GTEST_SKIP() << place.why;
    std::string target = place.seen + "/target";
    std::string program = read_file(PROGRAM);
    write_file(dir / "prog", program, 0755);
    const std::string old = "the old target\n";
    if (c.targetExists)
        write_file(dir / "mnt/target", c.identicalTarget ? program : old, 0755);
    ino_t oldInode = inode_of(target);
    RunResult r = run_install(dir, joined(c.options, {"prog", "mnt/target"}), c.env);
    ASSERT_LT(r.status, 128) << "did not end by itself within " << DEADLINE_SECONDS << " s";
    EXPECT_EQ(leftovers(place.seen), std::vector<std::string>{});
    if (c.succeeds) {
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(target), program);
        if (c.identicalTarget) {
            EXPECT_EQ(inode_of(target), oldInode) << "identical target replaced";
        }
        return;
    }
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err, "");
    bool safe = c.options[0] == std::string("-S");
    if (safe) {
        EXPECT_EQ(read_file(target), old) << "old target not intact under -S";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StripOnMounts,
                         ::testing::Combine(::testing::ValuesIn(STRIP_PLACES),
                                            ::testing::ValuesIn(STRIP_CASES)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// A signal once the strip program has written its file (at the sync under
// -S, the installer holding that file open) ends the run by that signal
// with nothing of it left, the old target intact.
class SignalAfterStrip : public ::testing::TestWithParam<StripPlace> {};

TEST_P(SignalAfterStrip, EndsTheRunByItWithNothingLeft)
{
    if (access("/usr/bin/strip", X_OK) != 0)
        GTEST_SKIP() << "no strip program at /usr/bin/strip";
    TempDir dir;
    MountedPlace place(dir, GetParam(), 32 * MIB);
    if (!place.why.empty())
        GTEST_SKIP() << place.why;
    write_file(dir / "prog", read_file(PROGRAM), 0755);
    write_file(place.seen + "/target", "the old target\n", 0755);
    pid_t pid = start_install_stopped(dir.path(), {"-S", "-s", "prog", "mnt/target"}, "stop-at-fsync");
    ASSERT_GT(pid, 0);
    kill(pid, SIGTERM);
    int status = wait_status_after_continue(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(leftovers(place.seen), std::vector<std::string>{});
    EXPECT_EQ(read_file(place.seen + "/target"), "the old target\n");
}

INSTANTIATE_TEST_SUITE_P(Places, SignalAfterStrip, ::testing::ValuesIn(STRIP_PLACES),
                         [](const auto &info) { return std::string(info.param.name); });

// A file system with no room left: the copy fails, and the strip program's
// folder still goes.
class StripOnAFullMount : public ::testing::TestWithParam<StripPlace> {};

TEST_P(StripOnAFullMount, EndsWithAMessageAndNoLeftover)
{
    if (access("/usr/bin/strip", X_OK) != 0)
        GTEST_SKIP() << "no strip program at /usr/bin/strip";
    TempDir dir;
    MountedPlace place(dir, GetParam(), 4 * MIB);
    if (!place.why.empty())
        GTEST_SKIP() << place.why;
    write_file(dir / "prog", read_file(PROGRAM), 0755);
    write_file(place.seen + "/target", "the old target\n", 0755);
    ASSERT_TRUE(fill_file_system(place.seen));
    for (const auto &options : {std::vector<std::string>{"-S", "-s"}, {"-s"}}) {
        RunResult r = run_install(dir, joined(options, {"prog", "mnt/target"}));
        ASSERT_LT(r.status, 128) << "did not end by itself within " << DEADLINE_SECONDS << " s";
        EXPECT_NE(r.status, 0) << options.size();
        EXPECT_NE(r.err.find("mnt/"), std::string::npos) << r.err;
        EXPECT_EQ(leftovers(place.seen), std::vector<std::string>{});
        if (options.size() == 2) {
            EXPECT_EQ(read_file(place.seen + "/target"), "the old target\n");
        }
    }
}

const StripPlace FULL_PLACES[] = {
    {"fuse_over_tmpfs", MountKind::Tmpfs, true},
    {"tmpfs", MountKind::Tmpfs, false},
    {"ext4", MountKind::Ext4Loop, false},
};

INSTANTIATE_TEST_SUITE_P(Places, StripOnAFullMount, ::testing::ValuesIn(FULL_PLACES),
                         [](const auto &info) { return std::string(info.param.name); });

// Where each sparse case installs: a file system mounted for it, or the
// test's own folder when kind is empty.
struct Place {
    const char *name;
    MountKind kind;
    bool mounted;
};

void PrintTo(const Place &p, std::ostream *out)
{
    *out << p.name;
}

const Place PLACES[] = {
    {"same_folder", MountKind::Tmpfs, false},
    {"tmpfs", MountKind::Tmpfs, true},
    {"ext4", MountKind::Ext4Loop, true},
    {"fuse", MountKind::Bindfs, true},
};

// A sparse source of size with a few islands of data: at the start, in the
// middle, and its last bytes.
void make_sparse(const std::string &path, off_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string head = pattern(8192, 3);
    std::string middle = pattern(5, 4);
    std::string tail = pattern(3, 5);
    EXPECT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    EXPECT_EQ(pwrite(fd, middle.data(), middle.size(), size / 2), 5);
    EXPECT_EQ(pwrite(fd, tail.data(), tail.size(), size - 3), 3);
    close(fd);
}

class SparseCopy : public ::testing::TestWithParam<Place> {
protected:
    void SetUp() override
    {
        const Place &p = GetParam();
        if (p.mounted) {
            if (p.kind == MountKind::Bindfs) {
                ASSERT_EQ(mkdir((dir / "back").c_str(), 0755), 0);
            }
            mount = std::make_unique<ScratchMount>(p.kind, dir / "mnt", 64 * MIB, dir / "back");
            if (!mount->mounted())
                GTEST_SKIP() << mount->why();
        } else {
            ASSERT_EQ(mkdir((dir / "mnt").c_str(), 0755), 0);
        }
        make_sparse(dir / "sp", SIZE);
        ASSERT_LT(blocks_of(dir / "sp"), MIB) << "this file system keeps no holes";
    }

    // The target holds the source's bytes, and no more than 1 MiB more
    // blocks than cp's copy of it.
    void expect_like_cp(const std::string &target)
    {
        std::string copy = dir / "mnt/by-cp";
        unlink(copy.c_str());
        ASSERT_EQ(run_program({"/bin/cp", dir / "sp", copy}).status, 0);
        EXPECT_LE(blocks_of(target), blocks_of(copy) + MIB) << target;
        RunOptions slow;
        slow.timeoutSeconds = 300;
        RunResult same = run_program({"/usr/bin/cmp", dir / "sp", target}, slow);
        EXPECT_EQ(same.status, 0) << same.out << same.err;
    }

    static constexpr off_t SIZE = 256 * MIB;
    TempDir dir;
    std::unique_ptr<ScratchMount> mount;
};

TEST_P(SparseCopy, PlainAndSafeCopiesKeepTheHoles)
{
    for (const auto &options : {std::vector<std::string>{}, {"-S"}}) {
        std::string target = "mnt/t" + std::to_string(options.size());
        RunResult r = run_install(dir, joined(options, {"sp", target}));
        ASSERT_EQ(r.status, 0) << r.err;
        expect_like_cp(dir / target);
        // Again over the target it made: -S through a temporary file.
        r = run_install(dir, joined(options, {"sp", target}));
        ASSERT_EQ(r.status, 0) << r.err;
        expect_like_cp(dir / target);
    }
    EXPECT_EQ(leftovers(dir / "mnt"), std::vector<std::string>{});
}

// The digest is of the bytes, the holes read as zeros.
TEST_P(SparseCopy, DigestCountsTheHolesAsZeros)
{
    RunResult r = run_install(dir, {"-M", "log", "-h", "sha256", "sp", "mnt/t"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_like_cp(dir / "mnt/t");
    EXPECT_EQ(logged(dir / "log", "sha256"), sha256_of(dir / "sp")) << read_file(dir / "log");
}

// -C keeps a sparse target of the same bytes (holes where the source has
// data zeros, or the other way round, are the same bytes), and replaces
// one that differs in a single byte inside a hole of the source.
TEST_P(SparseCopy, CompareSeesTheSameBytesAcrossHoles)
{
    make_sparse(dir / "small", 12 * MIB);
    ASSERT_EQ(run_install(dir, {"small", "mnt/t"}).status, 0);
    ino_t kept = inode_of(dir / "mnt/t");
    RunResult r = run_install(dir, {"-C", "-M", "log", "-h", "sha256", "small", "mnt/t"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(inode_of(dir / "mnt/t"), kept) << "identical sparse target replaced";
    EXPECT_EQ(logged(dir / "log", "sha256"), sha256_of(dir / "small"));
    // The same bytes written out in full: still identical.
    ASSERT_EQ(run_program({"/bin/cp", "--sparse=never", dir / "small", dir / "mnt/dense"}).status, 0);
    kept = inode_of(dir / "mnt/dense");
    ASSERT_EQ(run_install(dir, {"-C", "small", "mnt/dense"}).status, 0);
    EXPECT_EQ(inode_of(dir / "mnt/dense"), kept) << "identical dense target replaced";
    int fd = open((dir / "mnt/t").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "x", 1, 3 * MIB), 1);
    close(fd);
    ASSERT_EQ(run_install(dir, {"-C", "small", "mnt/t"}).status, 0);
    EXPECT_NE(inode_of(dir / "mnt/t"), kept);
    EXPECT_EQ(read_file(dir / "mnt/t"), read_file(dir / "small"));
    // A dense source onto the sparse target of the same bytes.
    kept = inode_of(dir / "mnt/t");
    ASSERT_EQ(run_install(dir, {"-C", "mnt/dense", "mnt/t"}).status, 0);
    EXPECT_EQ(inode_of(dir / "mnt/t"), kept) << "sparse target replaced by the same bytes";
}

// A sparse source that a writer appends to, or cuts short, while it is
// copied is copied as it then ends, as the dense copy does: its holes
// kept, and the digest of all the bytes copied.
TEST_P(SparseCopy, ASourceThatChangesSizeWhileCopiedIsCopiedAsItThenEnds)
{
    struct Case {
        const char *fault;
        const char *note;
        off_t size;
    };
    const Case cases[] = {
        {"grow-after-seek-data", "grown\n", SIZE + 5},
        {"shrink-after-seek-data", "shrunk\n", SIZE / 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        make_sparse(dir / "sp", SIZE);
        std::string notes = dir / "notes";
        unlink(notes.c_str());
        unlink((dir / "log").c_str());
        RunResult r = run_install(dir, {"-M", "log", "-h", "sha256", "sp", "mnt/t"},
                                  preload(c.fault, notes));
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(exists(notes) ? read_file(notes) : "", c.note) << "the source was not changed";
        EXPECT_EQ(status_of(dir / "mnt/t").st_size, c.size);
        expect_like_cp(dir / "mnt/t");
        EXPECT_EQ(logged(dir / "log", "sha256"), sha256_of(dir / "sp"));
        EXPECT_EQ(logged(dir / "log", "size"), std::to_string(c.size));
    }
}

INSTANTIATE_TEST_SUITE_P(Places, SparseCopy, ::testing::ValuesIn(PLACES),
                         [](const auto &info) { return std::string(info.param.name); });

// A file system with little room left: a large sparse file fits as cp's
// copy does, and a dense one that does not fit fails with a message and
// leaves nothing, the old target intact under -S.
class NearlyFull : public ::testing::TestWithParam<MountKind> {};

TEST_P(NearlyFull, SparseFitsAndWhatDoesNotFitFailsCleanly)
{
    TempDir dir;
    ScratchMount small(GetParam(), dir / "mnt", 16 * MIB);
    if (!small.mounted())
        GTEST_SKIP() << small.why();
    write_file(small / "old", "the old target\n", 0644);
    ASSERT_TRUE(fill_file_system(small.path()));
    // Room for a few small files, not for a MiB.
    ASSERT_EQ(truncate((small / "fill").c_str(), blocks_of(small / "fill") - 256 * 1024), 0);
    make_sparse(dir / "sp", 2048 * MIB);
    ASSERT_EQ(run_program({"/bin/cp", dir / "sp", small / "by-cp"}).status, 0);
    RunResult r = run_install(dir, {"sp", "mnt/sparse"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LE(blocks_of(small / "sparse"), blocks_of(small / "by-cp") + MIB);
    write_file(dir / "dense", pattern(4 * MIB, 9), 0644);
    // A sparse file whose data alone does not fit: its data regions are
    // written as a dense file's chunks are, and fail the same way.
    make_sparse(dir / "sp-big", 64 * MIB);
    int fd = open((dir / "sp-big").c_str(), O_WRONLY | O_CLOEXEC);
    std::string island = pattern(4 * MIB, 10);
    ASSERT_EQ(pwrite(fd, island.data(), island.size(), 16 * MIB),
              static_cast<ssize_t>(island.size()));
    close(fd);
    // The copy's own messages: its write failed, or wrote less than asked.
    const std::regex failedWrite("install: mnt/(new|INS@[A-Za-z0-9]{6}): No space left on device\n|"
                                 "install: short write to mnt/(new|INS@[A-Za-z0-9]{6}): "
                                 "[0-9]+ bytes written, [0-9]+ bytes asked to write\n");
    for (const auto &source : {"dense", "sp-big"}) {
        for (const auto &options : {std::vector<std::string>{}, {"-S"}}) {
            std::string target = options.empty() ? "mnt/new" : "mnt/old";
            r = run_install(dir, joined(options, {source, target}));
            EXPECT_EQ(r.status, 71) << source << " " << target;
            EXPECT_TRUE(std::regex_match(r.err, failedWrite)) << r.err;
            EXPECT_EQ(leftovers(small.path()), std::vector<std::string>{});
        }
    }
    EXPECT_FALSE(exists(small / "new")) << "a partial file at a new name";
    EXPECT_EQ(read_file(small / "old"), "the old target\n");
}

INSTANTIATE_TEST_SUITE_P(Kinds, NearlyFull, ::testing::Values(MountKind::Tmpfs, MountKind::Ext4Loop),
                         [](const auto &info) {
                             return std::string(info.param == MountKind::Tmpfs ? "tmpfs" : "ext4");
                         });

} // namespace
