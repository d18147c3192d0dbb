// The sync setting, by the host calls it makes: msync and fdatasync are
// wrapped at link time, counted, and made to fail with EIO on request.
#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testSupport.h"
#include "trelInternal.h"

extern "C" {
int __real_msync(void* addr, size_t length, int flags);
int __real_fdatasync(int fd);
}

namespace {

struct SyncCall {
    const unsigned char* addr;  // null for fdatasync
    size_t length;
};
std::vector<SyncCall> gCalls;  // every msync(MS_SYNC) and fdatasync
int gFailures = 0;             // so many of the next syncs fail with EIO

bool failing() {
    if (gFailures == 0) return false;
    --gFailures;
    errno = EIO;
    return true;
}

}  // namespace

extern "C" int __wrap_msync(void* addr, size_t length, int flags) {
    if ((flags & MS_SYNC) == 0) return __real_msync(addr, length, flags);
    gCalls.push_back({static_cast<unsigned char*>(addr), length});
    return failing() ? -1 : __real_msync(addr, length, flags);
}

extern "C" int __wrap_fdatasync(int fd) {
    gCalls.push_back({nullptr, 0});
    return failing() ? -1 : __real_fdatasync(fd);
}

namespace {

using trel_test::LogPtr;
using trel_test::newLog;

class SyncTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        gCalls.clear();
        gFailures = 0;
        path_ = dir_.path("log");
        LogPtr maker = newLog();
        ASSERT_EQ(trel_new_file_nl(maker.get(), path_.c_str(), 64, 40), TREL_OK);
    }
    // A handle of the back-end under test on the log, opened for appending.
    LogPtr open(int interval) {
        LogPtr log = newLog();
        trel_setAccessMode(log.get(), GetParam());
        EXPECT_EQ(trel_set_sync(log.get(), interval), TREL_OK);
        EXPECT_EQ(trel_open_file(log.get(), path_.c_str(), 1), TREL_OK);
        return log;
    }
    // Three calls of two records and one message: four appends.
    static void appendFour(TrelLog* log, bool windBack = false) {
        for (int i = 0; i < 4; ++i) {
            // An interval that has passed, without waiting for it.
            if (windBack) log->tLastSyncNs -= int64_t(3600) * 1000000000;
            const int r = i < 3 ? trel_write_rec(log, "one\ntwo\n") : trel_write_msg(log, 14, "t", "three");
            ASSERT_EQ(r, TREL_OK) << i;
        }
    }

    trel_test::TempDir dir_;
    std::string path_;
};

TEST_P(SyncTest, EachSettingMakesItsSyncs) {
    struct Case {
        const char* name;
        int interval;
        bool windBack;
        size_t syncs;
    };
    const Case cases[] = {
        {"as the kernel pleases", -1, false, 0},
        {"every append", 0, false, 4},
        {"an interval not yet over", INT_MAX, false, 0},
        {"an interval over at every append", 50, true, 4},
    };
    for (const Case& c : cases) {
        LogPtr log = open(c.interval);
        gCalls.clear();
        appendFour(log.get(), c.windBack);
        EXPECT_EQ(gCalls.size(), c.syncs) << c.name;
        // What is owed, and only that, is synced at close.
        gCalls.clear();
        trel_close_file(log.get());
        const size_t owed = c.interval >= 0 && c.syncs == 0 ? 1 : 0;
        EXPECT_EQ(gCalls.size(), owed) << c.name;
    }
}

TEST_P(SyncTest, AnExplicitSyncWritesOnlyWhatIsOwed) {
    LogPtr log = open(-1);
    gCalls.clear();
    ASSERT_EQ(trel_write_rec(log.get(), "a\n"), TREL_OK);
    EXPECT_EQ(trel_sync(log.get()), TREL_OK);
    EXPECT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(trel_sync(log.get()), TREL_OK);
    EXPECT_EQ(gCalls.size(), 1u) << "nothing written since";

    // A reader owes nothing.
    LogPtr reader = newLog();
    trel_setAccessMode(reader.get(), GetParam());
    ASSERT_EQ(trel_open_file(reader.get(), path_.c_str(), 0), TREL_OK);
    EXPECT_EQ(trel_sync(reader.get()), TREL_OK);
    EXPECT_EQ(gCalls.size(), 1u);
}

TEST_P(SyncTest, CloseResetsTheSettingAndOpeningKeepsIt) {
    LogPtr log = open(0);
    // Opening another log through the handle keeps the setting.
    ASSERT_EQ(trel_open_file(log.get(), path_.c_str(), 1), TREL_OK);
    gCalls.clear();
    ASSERT_EQ(trel_write_rec(log.get(), "kept\n"), TREL_OK);
    EXPECT_EQ(gCalls.size(), 1u);
    trel_close_file(log.get());
    ASSERT_EQ(trel_open_file(log.get(), path_.c_str(), 1), TREL_OK);
    gCalls.clear();
    ASSERT_EQ(trel_write_rec(log.get(), "reset\n"), TREL_OK);
    EXPECT_EQ(gCalls.size(), 0u) << "close put -1 back";
}

TEST_P(SyncTest, AFailedSyncIsReportedAndStaysOwed) {
    LogPtr log = open(0);
    gCalls.clear();
    gFailures = 1;
    errno = 0;
    EXPECT_EQ(trel_write_rec(log.get(), "written\n"), TREL_ERR_ERRNO);
    EXPECT_EQ(errno, EIO);
    // The record is in the log; only its sync failed.
    uint32_t last = 0;
    ASSERT_EQ(trel_last_abs_rec(log.get(), &last), TREL_OK);
    char* text = nullptr;
    ASSERT_EQ(trel_read_abs_rec(log.get(), last, &text), TREL_OK);
    EXPECT_STREQ(text, "written\n");
    std::free(text);

    gFailures = 1;
    EXPECT_EQ(trel_sync(log.get()), TREL_ERR_ERRNO);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(trel_sync(log.get()), TREL_OK);
    EXPECT_EQ(gCalls.size(), 3u) << "each failed sync is tried again";
    EXPECT_EQ(trel_sync(log.get()), TREL_OK);
    EXPECT_EQ(gCalls.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Backends, SyncTest, ::testing::Values(TREL_ACCESS_MMAP, TREL_ACCESS_FILE),
                         [](const auto& info) { return info.param == TREL_ACCESS_MMAP ? "Map" : "Stream"; });

TEST(SyncMap, OnlyThePagesWrittenAreSynced) {
    gCalls.clear();
    trel_test::TempDir dir;
    const std::string path = dir.path("log");
    LogPtr log = newLog();
    ASSERT_EQ(trel_new_file_nl(log.get(), path.c_str(), 4000, 200), TREL_OK);  // 868 KB
    ASSERT_EQ(trel_set_sync(log.get(), 0), TREL_OK);
    const auto* map = static_cast<const unsigned char*>(log->delegator.pData);
    const size_t mapLength = log->delegator.iMapLength;
    const size_t page = size_t(sysconf(_SC_PAGESIZE));

    ASSERT_EQ(trel_write_rec(log.get(), "first\n"), TREL_OK);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].addr, map);
    EXPECT_EQ(gCalls[0].length, mapLength) << "the whole new file, written by its creation";

    // Record 2000 ends up at line 2000; a record past the middle is one page
    // or two of the map.
    std::string many;
    for (int i = 1; i < 2000; ++i) many += "r\n";
    ASSERT_EQ(trel_write_rec(log.get(), many.c_str()), TREL_OK);
    gCalls.clear();
    ASSERT_EQ(trel_write_rec(log.get(), "middle\n"), TREL_OK);
    ASSERT_EQ(gCalls.size(), 1u);
    const size_t line = trelAbsLineToPos(log.get(), 2000);
    const size_t from = size_t(gCalls[0].addr - map);
    EXPECT_EQ(from % page, 0u);
    EXPECT_LE(from, line);
    EXPECT_GE(from + gCalls[0].length, line + log->iLineLength);
    EXPECT_LE(gCalls[0].length, 2 * page);
}

TEST(SyncArguments, AreChecked) {
    EXPECT_EQ(trel_set_sync(nullptr, 0), TREL_ERR_NULL);
    EXPECT_EQ(trel_sync(nullptr), TREL_ERR_NULL);
    LogPtr log = newLog();
    errno = 0;
    EXPECT_EQ(trel_set_sync(log.get(), -2), TREL_ERR_ERRNO);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(trel_sync(log.get()), TREL_ERR_NOT_LOG);
}

}  // namespace
