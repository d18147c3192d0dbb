// What a handle does with its descriptor: it never closes one while another
// thread holds the file lock, never keeps a log on a standard stream's
// number, hides it from executed programs, and lets go of the old file when
// it opens or creates another.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "testSupport.h"
#include "trelInternal.h"

using trel_test::LogPtr;
using trel_test::newLog;
using trel_test::readAbs;
using trel_test::TempDir;

namespace {

int openFds() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) >= 0) ++n;
    return n;
}

}  // namespace

// Thread A is inside an append (mutex and write lock held); thread B
// destroys another handle of the same file meanwhile. Closing B's descriptor
// would drop A's lock under its feet; B must wait for the mutex instead.
TEST(Descriptors, DestroyNeverDropsAnotherThreadsLock) {
    TempDir dir;
    const std::string path = dir.path("shared.log");
    LogPtr a = newLog();
    ASSERT_EQ(trel_new_file_nl(a.get(), path.c_str(), 8, 20), TREL_OK);
    TrelLog* b = trel_create();
    ASSERT_EQ(trel_open_file(b, path.c_str(), 1), TREL_OK);

    ASSERT_EQ(trelSafeMutexLock(), 0);
    ASSERT_EQ(trelSafeFileLock(a.get(), TREL_LOCK_WRITE), 0);
    std::atomic<bool> destroyed{false};
    std::thread other([&] {
        trel_destroy(b);
        destroyed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(trel_test::lockSeenElsewhere(path), F_WRLCK) << "the append's write lock was dropped";
    EXPECT_FALSE(destroyed.load()) << "destroy ran while another thread held the lock";
    trelSafeFileUnlock(a.get());
    trelSafeMutexUnlock();
    other.join();
    EXPECT_TRUE(destroyed.load());
    EXPECT_EQ(trel_test::lockSeenElsewhere(path), F_UNLCK);
}

// With 0, 1 or 2 closed, open(2) hands out that number: the log must still
// end above 2, close-on-exec, and the low number must be free again.
TEST(Descriptors, LogsNeverSitOnStandardStreams) {
    TempDir dir;
    const std::string path = dir.path("low.log");
    {
        LogPtr log = newLog();
        ASSERT_EQ(trel_new_file_nl(log.get(), path.c_str(), 4, 10), TREL_OK);
    }
    for (int low = 0; low <= 2; ++low) {
        for (int how = 0; how < 2; ++how) {
            SCOPED_TRACE(testing::Message() << "fd " << low << (how ? " create" : " open"));
            // In a child: the test's own standard streams stay as they are.
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(low);
                TrelLog* log = trel_create();
                const int r = how ? trel_new_file_nl(log, path.c_str(), 4, 10) : trel_open_file(log, path.c_str(), 1);
                if (r != TREL_OK) _exit(10);
                const int fd = trel_get_fd(log);
                if (fd <= 2) _exit(11);
                if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC)) _exit(12);
                if (fcntl(low, F_GETFD) >= 0) _exit(13);  // the low number was left open
                if (trel_write_rec(log, "x") != TREL_OK) _exit(14);
                trel_destroy(log);
                _exit(0);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0) << "10 failed, 11 low fd, 12 no cloexec, 13 low fd kept, 14 append";
        }
    }
    LogPtr log = newLog();
    ASSERT_EQ(trel_open_file(log.get(), path.c_str(), 0), TREL_OK);
    EXPECT_TRUE(fcntl(trel_get_fd(log.get()), F_GETFD) & FD_CLOEXEC);
}

// Opening or creating through a handle that holds a file closes the old one
// first; the back-end kind chosen for the handle stays.
TEST(Descriptors, ReusingAHandleReleasesTheOldFile) {
    TempDir dir;
    const std::string one = dir.path("one.log"), two = dir.path("two.log");
    for (int mode : {TREL_ACCESS_FILE, TREL_ACCESS_MMAP}) {
        SCOPED_TRACE(mode == TREL_ACCESS_FILE ? "stream" : "mmap");
        LogPtr log = newLog();
        trel_setAccessMode(log.get(), mode);
        ASSERT_EQ(trel_new_file_nl(log.get(), one.c_str(), 4, 10), TREL_OK);
        ASSERT_EQ(trel_new_file_nl(log.get(), two.c_str(), 4, 10), TREL_OK);
        const int before = openFds();
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(trel_open_file(log.get(), (i % 2 ? one : two).c_str(), 1), TREL_OK);
            EXPECT_EQ(log->delegator.iType, mode);
        }
        ASSERT_EQ(trel_new_file_nl(log.get(), one.c_str(), 4, 10), TREL_OK);
        EXPECT_EQ(openFds(), before);
        ASSERT_EQ(trel_write_rec(log.get(), "one"), TREL_OK);
        EXPECT_EQ(readAbs(log.get(), 0), "one\n");
    }
}

TEST(Descriptors, NullOutPointersAndPathsAreRefused) {
    TempDir dir;
    const std::string path = dir.path("null.log");
    LogPtr log = newLog();
    EXPECT_EQ(trel_open_file(log.get(), nullptr, 0), TREL_ERR_NULL);
    EXPECT_EQ(trel_new_file(log.get(), nullptr, 1000, 10), TREL_ERR_NULL);
    EXPECT_EQ(trel_new_file_nl(log.get(), nullptr, 4, 10), TREL_ERR_NULL);
    ASSERT_EQ(trel_new_file_nl(log.get(), path.c_str(), 4, 10), TREL_OK);
    ASSERT_EQ(trel_write_rec(log.get(), "a"), TREL_OK);
    EXPECT_EQ(trel_first_abs_rec(log.get(), nullptr), TREL_ERR_NULL);
    EXPECT_EQ(trel_last_abs_rec(log.get(), nullptr), TREL_ERR_NULL);
    EXPECT_EQ(trel_first_rec(log.get(), nullptr), TREL_ERR_NULL);
    EXPECT_EQ(trel_last_rec(log.get(), nullptr), TREL_ERR_NULL);
    EXPECT_EQ(trel_read_abs_rec(log.get(), 0, nullptr), TREL_ERR_NULL);
    EXPECT_EQ(trel_read_rec(log.get(), 0, nullptr), TREL_ERR_NULL);
    EXPECT_EQ(trelMutexDepthForThisThread(), 0);
    uint32_t rec = 7;
    EXPECT_EQ(trel_last_abs_rec(log.get(), &rec), TREL_OK);
    EXPECT_EQ(rec, 0u);
}

// Another program re-creates the log with another geometry under an open
// handle: every locked operation fails with ESTALE and writes nothing; the
// handle still closes and opens the new log.
TEST(Recreated, AnotherGeometryIsStaleAndNothingIsWritten) {
    TempDir dir;
    const std::string path = dir.path("recreated.log");
    for (int mode : {TREL_ACCESS_FILE, TREL_ACCESS_MMAP}) {
        SCOPED_TRACE(mode == TREL_ACCESS_FILE ? "stream" : "mmap");
        {
            LogPtr maker = newLog();
            ASSERT_EQ(trel_new_file_nl(maker.get(), path.c_str(), 40, 60), TREL_OK);
            ASSERT_EQ(trel_write_rec(maker.get(), "old one\nold two"), TREL_OK);
        }
        LogPtr log = newLog();
        trel_setAccessMode(log.get(), mode);
        ASSERT_EQ(trel_open_file(log.get(), path.c_str(), 1), TREL_OK);
        {
            LogPtr maker = newLog();
            ASSERT_EQ(trel_new_file_nl(maker.get(), path.c_str(), 20, 20), TREL_OK);
            ASSERT_EQ(trel_write_rec(maker.get(), "new"), TREL_OK);
        }
        const std::string before = trel_test::readFile(path);
        for (int i = 0; i < 5; ++i) {
            errno = 0;
            EXPECT_EQ(trel_write_rec(log.get(), "from the stale handle"), TREL_ERR_ERRNO);
            EXPECT_EQ(errno, ESTALE);
        }
        char* text = nullptr;
        uint32_t rec = 0;
        errno = 0;
        EXPECT_EQ(trel_read_abs_rec(log.get(), 0, &text), TREL_ERR_ERRNO);
        EXPECT_EQ(errno, ESTALE);
        EXPECT_EQ(trel_last_abs_rec(log.get(), &rec), TREL_ERR_ERRNO);
        EXPECT_EQ(trel_test::readFile(path), before) << "the stale handle wrote";
        EXPECT_EQ(trel_test::lockSeenElsewhere(path), F_UNLCK);

        trel_close_file(log.get());
        ASSERT_EQ(trel_open_file(log.get(), path.c_str(), 1), TREL_OK);
        ASSERT_EQ(trel_write_rec(log.get(), "second"), TREL_OK);
        EXPECT_EQ(readAbs(log.get(), 1), "second\n");
    }
}

// The same geometry within the same second leaves the header byte for byte
// as it was: the handle cannot tell, and finds the ends again from the
// record numbers, writing record 0 at line 0 of the new log.
TEST(Recreated, TheSameGeometryStaysSound) {
    TempDir dir;
    const std::string path = dir.path("same.log");
    for (int mode : {TREL_ACCESS_FILE, TREL_ACCESS_MMAP}) {
        SCOPED_TRACE(mode == TREL_ACCESS_FILE ? "stream" : "mmap");
        LogPtr log = newLog();
        trel_setAccessMode(log.get(), mode);
        bool sameHeader = false;
        for (int attempt = 0; attempt < 5 && !sameHeader; ++attempt) {
            ASSERT_EQ(trel_new_file_nl(log.get(), path.c_str(), 10, 30), TREL_OK);
            for (int i = 0; i < 7; ++i) ASSERT_EQ(trel_write_rec(log.get(), "old record"), TREL_OK);
            const std::string header = trel_test::readFile(path).substr(0, 85);
            LogPtr maker = newLog();
            ASSERT_EQ(trel_new_file_nl(maker.get(), path.c_str(), 10, 30), TREL_OK);
            sameHeader = trel_test::readFile(path).substr(0, 85) == header;
        }
        ASSERT_TRUE(sameHeader) << "could not re-create within one second";
        ASSERT_EQ(trel_write_rec(log.get(), "first of the new log"), TREL_OK);
        LogPtr reader = newLog();
        ASSERT_EQ(trel_open_file(reader.get(), path.c_str(), 0), TREL_OK);
        uint32_t first = 9, last = 9;
        ASSERT_EQ(trel_first_abs_rec(reader.get(), &first), TREL_OK);
        ASSERT_EQ(trel_last_abs_rec(reader.get(), &last), TREL_OK);
        EXPECT_EQ(first, 0u);
        EXPECT_EQ(last, 0u);
        EXPECT_EQ(trel_test::readAbs(reader.get(), 0), "first of the new log\n");
        EXPECT_EQ(trel_test::readFile(path).substr(85, 16), "[00000000 0015 ]");
    }
}
