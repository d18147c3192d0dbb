// The commands' inspection interface: what it tells of a handle, and that it
// holds the library's locks while, and only while, it works.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <string>

#include "testSupport.h"
#include "trelInspect.h"
#include "trelInternal.h"

using trel_test::LockPeer;
using trel_test::TempDir;

namespace {

// A log of 4 lines of 40 characters holding `records` (each `lines` lines long).
trel_test::LogPtr logWith(const std::string& path, int records, int lines) {
    trel_test::LogPtr log = trel_test::newLog();
    EXPECT_EQ(trel_new_file_nl(log.get(), path.c_str(), 4, 40), TREL_OK);
    // Ten characters fit into one line of 40, while 50 run over into a second. EXPECT is used
    // because ASSERT cannot leave a function that returns a value.
    for (int i = 0; i < records; ++i)
        EXPECT_EQ(trel_write_rec(log.get(), std::string(size_t(lines == 1 ? 10 : 50), char('a' + i)).c_str()),
                  TREL_OK);
    return log;
}

TEST(Inspect, EndsAndTheirLinesAsTheSearchesFindThem) {
    const struct {
        const char* name;
        int records, lines;
        int result;
        TrelInspectEnds ends;
    } cases[] = {
        {"empty", 0, 1, TREL_NO_LINES, {0, 0, 0, 0}},
        {"not wrapped", 3, 1, TREL_OK, {0, 2, 0, 2}},
        {"wrapped", 6, 1, TREL_OK, {2, 5, 2, 1}},
        {"two-line records, wrapped", 3, 2, TREL_OK, {1, 2, 2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        trel_test::LogPtr log = logWith(dir.path("x.log"), c.records, c.lines);
        // The nines show whether an empty log really has its zeros written along with
        // TREL_NO_LINES.
        TrelInspectEnds ends{9, 9, 9, 9};
        ASSERT_EQ(trelInspectEnds(log.get(), &ends), c.result);
        EXPECT_EQ(ends.oldest, c.ends.oldest);
        EXPECT_EQ(ends.newest, c.ends.newest);
        EXPECT_EQ(ends.oldestLine, c.ends.oldestLine);
        EXPECT_EQ(ends.newestLine, c.ends.newestLine);
        EXPECT_EQ(trelMutexDepthForThisThread(), 0);
        EXPECT_EQ(log->iLockDepth, 0);
    }
    TrelInspectEnds ends;
    EXPECT_EQ(trelInspectEnds(nullptr, &ends), TREL_ERR_NULL);
}

TEST(Inspect, ReadLockedHoldsBothLocksOnlyWhileItsReadRuns) {
    TempDir dir;
    const std::string path = dir.path("x.log");
    trel_test::LogPtr log = logWith(path, 2, 1);
    int depth = -1, seen = -1;
    // Both locks are sampled from inside the read. fcntl does not report a process its own locks,
    // so the file lock has to be probed from elsewhere.
    auto read = [&] {
        depth = trelMutexDepthForThisThread();
        seen = trel_test::lockSeenElsewhere(path);
        return 42;
    };
    EXPECT_EQ(trelInspectReadLocked(log.get(), read), 42) << "the read's own result";
    EXPECT_GE(depth, 1);
    EXPECT_EQ(seen, F_RDLCK);
    EXPECT_EQ(trelMutexDepthForThisThread(), 0);
    EXPECT_EQ(trel_test::lockSeenElsewhere(path), F_UNLCK);

    // Behind a writer, the read does not run.
    LockPeer peer(path);
    ASSERT_TRUE(peer.hold(F_WRLCK));
    trel_set_num_retries(log.get(), 1);
    // The read overwrites depth whenever it runs, so a -1 that survives proves it was not called.
    depth = -1;
    EXPECT_EQ(trelInspectReadLocked(log.get(), read), TREL_ERR_LOCK);
    EXPECT_EQ(depth, -1);
    TrelInspectEnds ends;
    EXPECT_EQ(trelInspectEnds(log.get(), &ends), TREL_ERR_LOCK);
    // The mutex has to be given back even when the file lock was refused.
    EXPECT_EQ(trelMutexDepthForThisThread(), 0);
}

TEST(Inspect, FileLocksAreOffOnANetworkFileSystemAndWithoutAFile) {
    TempDir dir;
    const std::string path = dir.path("x.log");
    trel_test::LogPtr log = logWith(path, 1, 1);
    EXPECT_TRUE(trelInspectUsesFileLocks(log.get()));
    trelSetFsTypeNameOverride("nfs");
    trel_test::LogPtr remote = trel_test::newLog();
    const int opened = trel_open_file(remote.get(), path.c_str(), 0);
    // Opening has already stored its answer in the handle, so the name can go at once, before an
    // ASSERT could leave the test with it still set.
    trelSetFsTypeNameOverride(nullptr);
    ASSERT_EQ(opened, TREL_OK);
    EXPECT_FALSE(trelInspectUsesFileLocks(remote.get()));
    trel_close_file(log.get());
    EXPECT_FALSE(trelInspectUsesFileLocks(log.get()));
    EXPECT_FALSE(trelInspectUsesFileLocks(nullptr));
}

}  // namespace
