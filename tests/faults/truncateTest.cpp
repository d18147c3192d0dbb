// Another process truncates or re-creates a log that this process has open:
// every operation returns a result code instead of dying of SIGBUS, and the
// handle closes and opens the re-created file.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "testSupport.h"
#include "trel.h"

using namespace trel_test;

namespace {

constexpr uint32_t kLines = 400;  // about 30 kB: several pages, so a cut frees whole pages
constexpr uint16_t kChars = 60;
constexpr uint32_t kRecords = 300;

std::string record(uint32_t i) { return "record " + std::to_string(i) + " of the log under the knife"; }

off_t fileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Runs fn in a child process and waits for it; true when it exited with 0.
template <class Fn>
bool inChild(Fn fn) {
    const pid_t pid = fork();
    if (pid == 0) _exit(fn() ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool cutTo(const std::string& path, off_t size) {
    const int fd = open(path.c_str(), O_RDWR);
    return fd >= 0 && ftruncate(fd, size) == 0 && close(fd) == 0;
}

// Re-creates the log as a library client elsewhere would, with one record.
bool recreate(const std::string& path) {
    TrelLog* log = trel_create();
    const bool ok = trel_new_file_nl(log, path.c_str(), kLines, kChars) == TREL_OK &&
                    trel_write_rec(log, "after the re-creation") == TREL_OK;
    trel_destroy(log);
    return ok;
}

struct Cut {
    const char* name;
    int mode;
    bool toZero;  // else to half the file's size
};

class TruncateUnderReader : public testing::TestWithParam<Cut> {
protected:
    void SetUp() override {
        path_ = dir_.path("log");
        LogPtr writer = newLog();
        ASSERT_EQ(trel_new_file_nl(writer.get(), path_.c_str(), kLines, kChars), TREL_OK);
        for (uint32_t i = 0; i < kRecords; ++i) ASSERT_EQ(trel_write_rec(writer.get(), record(i).c_str()), TREL_OK);
        log_ = newLog();
        trel_setAccessMode(log_.get(), GetParam().mode);
        ASSERT_EQ(trel_open_file(log_.get(), path_.c_str(), 1), TREL_OK);
        size_ = fileSize(path_);
        const off_t to = GetParam().toZero ? 0 : size_ / 2;
        ASSERT_TRUE(inChild([&] { return cutTo(path_, to); }));
        ASSERT_EQ(fileSize(path_), to);
    }

    // A result code, not a record; a host failure says the file is stale.
    void expectFailure(int r, int err, const char* what) {
        EXPECT_NE(r, TREL_OK) << what;
        if (r == TREL_ERR_ERRNO) {
            EXPECT_EQ(err, ESTALE) << what << ": " << std::strerror(err);
        }
    }

    TempDir dir_;
    std::string path_;
    LogPtr log_;
    off_t size_ = 0;
};

TEST_P(TruncateUnderReader, OperationsReturnResultsAndTheHandleReopensTheRecreatedFile) {
    TrelLog* log = log_.get();
    // The newest records lie in the lost half; every operation meets them.
    char* rec = nullptr;
    errno = 0;
    int r = trel_read_abs_rec(log, kRecords - 1, &rec);
    expectFailure(r, errno, "reading the newest record");
    EXPECT_EQ(rec, nullptr);
    errno = 0;
    r = trel_read_rec(log, 0, &rec);
    expectFailure(r, errno, "reading the oldest record");
    EXPECT_EQ(rec, nullptr);
    uint32_t n = 0;
    errno = 0;
    r = trel_last_abs_rec(log, &n);
    expectFailure(r, errno, "the newest-record search");
    errno = 0;
    r = trel_write_rec(log, "written after the cut");
    expectFailure(r, errno, "appending");
    EXPECT_EQ(fileSize(path_), GetParam().toZero ? 0 : size_ / 2) << "the append grew the cut file";
    {
        // A cursor from the start meets the cut as the reads do.
        TrelCursor* cursor = trel_cursor_create(log, 0);
        ASSERT_NE(cursor, nullptr);
        uint32_t got = 0;
        const char* text = nullptr;
        size_t length = 0;
        r = TREL_OK;
        for (uint32_t i = 0; i <= kRecords && r == TREL_OK; ++i) {
            errno = 0;
            r = trel_cursor_next(cursor, &got, &text, &length);
        }
        expectFailure(r, errno, "the cursor");
        trel_cursor_destroy(cursor);
    }
    if (GetParam().mode == TREL_ACCESS_MMAP) {
        // The search at line 0 faults only when the first page is gone too.
        errno = 0;
        r = trel_first_abs_rec(log, &n);
        if (GetParam().toZero) expectFailure(r, errno, "the oldest-record search");
    }

    ASSERT_TRUE(inChild([&] { return recreate(path_); }));
    // The old handle is still alive and answers; then it closes and opens
    // the new file like any other.
    r = trel_read_rec(log, 0, &rec);
    std::free(rec);
    rec = nullptr;
    EXPECT_NE(r, TREL_ERR_NULL);
    trel_close_file(log);
    trel_setAccessMode(log, GetParam().mode);
    ASSERT_EQ(trel_open_file(log, path_.c_str(), 1), TREL_OK);
    uint32_t first = 0;
    ASSERT_EQ(trel_first_abs_rec(log, &first), TREL_OK);
    ASSERT_EQ(trel_read_abs_rec(log, first, &rec), TREL_OK);
    EXPECT_STREQ(rec, "after the re-creation\n");
    std::free(rec);
    EXPECT_EQ(trel_write_rec(log, "and one more"), TREL_OK);
}

INSTANTIATE_TEST_SUITE_P(Faults, TruncateUnderReader,
                         testing::Values(Cut{"MapToZero", TREL_ACCESS_MMAP, true},
                                         Cut{"MapToHalf", TREL_ACCESS_MMAP, false},
                                         Cut{"StreamToZero", TREL_ACCESS_FILE, true},
                                         Cut{"StreamToHalf", TREL_ACCESS_FILE, false}),
                         [](const testing::TestParamInfo<Cut>& info) { return std::string(info.param.name); });

// A file cut short under a map of its own, touched outside the library.
void touchLostPage(const std::string& path) {
    writeFile(path, std::string(3 * 4096, 'x'));
    const int fd = open(path.c_str(), O_RDWR);
    auto* p = static_cast<volatile char*>(mmap(nullptr, 3 * 4096, PROT_READ, MAP_SHARED, fd, 0));
    if (p == MAP_FAILED || ftruncate(fd, 0) != 0) _exit(3);
    (void)p[2 * 4096];
}

// Opens a log through the map, which installs the library's handler.
void openMappedLog(const std::string& path) {
    TrelLog* log = trel_create();
    if (trel_new_file_nl(log, path.c_str(), 4, 20) != TREL_OK) _exit(4);
    trel_close_file(log);
    if (trel_open_file(log, path.c_str(), 0) != TREL_OK) _exit(4);
}

TEST(FaultsSigbus, ASigbusOutsideTheLibraryReachesTheHandlerInstalledBefore) {
    TempDir dir;
    const pid_t pid = fork();
    if (pid == 0) {
        struct sigaction sa {};
        sa.sa_handler = [](int) { _exit(42); };
        sigaction(SIGBUS, &sa, nullptr);
        openMappedLog(dir.path("log"));
        touchLostPage(dir.path("other"));
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42);
}

TEST(FaultsSigbus, ASigbusOutsideTheLibraryStillEndsAProcessWithoutAHandler) {
    TempDir dir;
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGBUS, SIG_DFL);
        openMappedLog(dir.path("log"));
        touchLostPage(dir.path("other"));
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) << "status " << status;
}

}  // namespace
