// The handle's life cycle, its small accessors and the result texts.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "testSupport.h"
#include "trelInternal.h"

using trel_test::TempDir;

namespace {

// Whether this process still maps the given path.
bool isMapped(const std::string& path) {
    // Linux lists the path of each mapped file in this table, so a text search is enough. The
    // temporary path has to be distinctive for that.
    return trel_test::readFile("/proc/self/maps").find(path) != std::string::npos;
}

// F_GETFD only reads the descriptor's flags and changes nothing. It fails with EBADF when the
// number is not open; errno is cleared first so that a caller checking it afterwards sees this
// call's outcome.
bool fdIsOpen(int fd) {
    errno = 0;
    return fcntl(fd, F_GETFD) != -1;
}

}  // namespace

// Each result of the one list gives its own text; codes past the list are unknown.
TEST(HandleResult, EveryCodeHasItsMessage) {
    // The table expands from TREL_RESULT_MAP, so a code added to that list is checked here without
    // an edit.
    const struct {
        int code;
        const char* text;
    } listed[] = {
#define TREL_CASE_(name, value, cxx, text) {name, text},
        TREL_RESULT_MAP(TREL_CASE_)
#undef TREL_CASE_
    };
    int expected = 0;
    for (const auto& c : listed) {
        // The codes must run 0, 1, 2 and so on in list order; a gap or a swap fails here. After
        // the loop, expected is the first number past the list, which the unknown codes below
        // start from.
        EXPECT_EQ(c.code, expected++) << c.text;
        EXPECT_STREQ(trel_error_str(c.code), c.text) << "code " << c.code;
    }
    for (int code : {expected, expected + 1, 1000, INT_MAX})
        EXPECT_STREQ(trel_error_str(code), "Unknown Error.") << "code " << code;
}

TEST(HandleResult, NegativeCodesGiveTheTextOfTheCurrentErrno) {
    for (int code : {TREL_ERR_ERRNO, -2, -100, INT_MIN}) {
        for (int err : {ENOENT, EACCES, EOVERFLOW}) {
            // The text is copied because a later strerror may reuse its buffer. errno is set last,
            // right before the call under test, so that nothing in between can change it.
            const std::string expected = std::strerror(err);
            errno = err;
            EXPECT_EQ(std::string(trel_error_str(code)), expected) << "code " << code << " errno " << err;
        }
    }
}

TEST(Handle, FreshHandleIsEmptyWithDefaults) {
    TrelLog* log = trel_create();
    ASSERT_NE(log, nullptr);
    // Empty is -1 and not 0, since 0 is a valid descriptor number.
    EXPECT_EQ(trel_get_fd(log), -1);
    EXPECT_EQ(trel_get_num_retries(log), 200);
    EXPECT_EQ(log->delegator.iType, TREL_ACCESS_MMAP);
    EXPECT_EQ(log->delegator.fnClose, nullptr);
    EXPECT_EQ(log->iLocal, 0);
    EXPECT_EQ(log->szFileName, nullptr);
    EXPECT_EQ(log->iOpen, 0);
    EXPECT_EQ(log->iEmpty, 1);
    EXPECT_EQ(log->iLockDepth, 0);
    trel_destroy(log);
}

// Negative counts become 0, so -5 and INT_MIN are both stored as 0. For lock requests 0 means the
// largest bound, so a negative count asks for the longest wait and not for none.
TEST(Handle, RetriesAreStoredNeverNegative) {
    TrelLog* log = trel_create();
    ASSERT_NE(log, nullptr);
    const struct {
        int given, stored;
    } cases[] = {{-5, 0}, {7, 7}, {0, 0}, {INT_MIN, 0}, {1, 1}, {INT_MAX, INT_MAX}};
    for (const auto& c : cases) {
        trel_set_num_retries(log, c.given);
        EXPECT_EQ(trel_get_num_retries(log), c.stored) << "given " << c.given;
    }
    trel_destroy(log);
}

TEST(Handle, AccessModeIsStoredAsGivenAndNullIsRefused) {
    TrelLog* log = trel_create();
    ASSERT_NE(log, nullptr);
    // The setter does not check the value: 5, 0 and -3 are stored unchanged and still give
    // TREL_OK.
    for (int mode : {TREL_ACCESS_FILE, 5, 0, -3, TREL_ACCESS_MMAP}) {
        EXPECT_EQ(trel_setAccessMode(log, mode), TREL_OK);
        EXPECT_EQ(log->delegator.iType, mode);
    }
    trel_destroy(log);

    EXPECT_EQ(trel_setAccessMode(nullptr, TREL_ACCESS_FILE), TREL_ERR_NULL);
    // Closing and destroying return nothing, so the check for null is that both calls come back.
    trel_close_file(nullptr);
    trel_destroy(nullptr);
}

// Closing resets the settings even when no file was open: 7 attempts become 200 and the stream
// mode becomes the map. A caller who reuses a handle has to set both again after each close.
TEST(Handle, CloseOnEmptyHandleRestoresDefaultsOnly) {
    TrelLog* log = trel_create();
    ASSERT_NE(log, nullptr);
    trel_setAccessMode(log, TREL_ACCESS_FILE);
    trel_set_num_retries(log, 7);
    trel_close_file(log);
    trel_close_file(log);
    EXPECT_EQ(trel_get_fd(log), -1);
    EXPECT_EQ(trel_get_num_retries(log), 200);
    EXPECT_EQ(log->delegator.iType, TREL_ACCESS_MMAP);
    EXPECT_EQ(log->szFileName, nullptr);
    EXPECT_EQ(log->iLocal, 0);
    // Both closes must give back the mutex, also when there was nothing to close.
    EXPECT_EQ(trelMutexDepthForThisThread(), 0);
    trel_destroy(log);
}

// Closing twice must not close a descriptor number that has been reused in
// between, whichever back-end owned the original one.
TEST(Handle, CloseTwiceReleasesTheFileOnce) {
    for (int mode : {TREL_ACCESS_MMAP, TREL_ACCESS_FILE}) {
        SCOPED_TRACE(mode == TREL_ACCESS_FILE ? "stream" : "mmap");
        TempDir dir;
        const std::string path = dir.path("twice.log");
        TrelLog* log = trel_create();
        ASSERT_NE(log, nullptr);
        ASSERT_EQ(trel_setAccessMode(log, mode), TREL_OK);
        ASSERT_EQ(trel_new_file_nl(log, path.c_str(), 4, 40), TREL_OK);
        trel_set_num_retries(log, 7);
        const int fd = trel_get_fd(log);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(log->delegator.iType, mode);
        // Only the map back-end leaves the path in the process's mappings, so this shows that the
        // chosen mode was really used.
        EXPECT_EQ(isMapped(path), mode == TREL_ACCESS_MMAP);

        trel_close_file(log);
        EXPECT_FALSE(fdIsOpen(fd));
        // This errno comes from the fdIsOpen call just above, so no other call may be put between
        // the two.
        EXPECT_EQ(errno, EBADF);
        EXPECT_FALSE(isMapped(path));
        EXPECT_EQ(trel_get_fd(log), -1);
        EXPECT_EQ(trel_get_num_retries(log), 200);
        EXPECT_EQ(log->delegator.iType, TREL_ACCESS_MMAP);
        EXPECT_EQ(log->delegator.fnClose, nullptr);
        EXPECT_EQ(log->szFileName, nullptr);
        EXPECT_EQ(log->iLocal, 0);

        // The lowest free number is the one just released.
        const int reused = open("/dev/null", O_RDONLY);
        // The test depends on getting the same number back. With any other, the second close could
        // not hit it and the check below would prove nothing.
        ASSERT_EQ(reused, fd);
        trel_close_file(log);
        EXPECT_TRUE(fdIsOpen(reused));
        close(reused);
        trel_destroy(log);
    }
}

// No close comes first: destroying has to release both the descriptor and the mapping. The number
// and the path are kept outside the handle, which no longer exists when they are checked.
TEST(Handle, DestroyReleasesAnOpenFile) {
    TempDir dir;
    const std::string path = dir.path("destroy.log");
    TrelLog* log = trel_create();
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(trel_new_file_nl(log, path.c_str(), 4, 40), TREL_OK);
    const int fd = trel_get_fd(log);
    ASSERT_TRUE(fdIsOpen(fd));
    ASSERT_TRUE(isMapped(path));
    trel_destroy(log);
    EXPECT_FALSE(fdIsOpen(fd));
    EXPECT_FALSE(isMapped(path));
}

TEST(Handle, OpeningPutsDefaultRetriesBack) {
    TempDir dir;
    const std::string path = dir.path("retries.log");
    trel_test::writeFile(path, trel_test::textLog(100, {trel_test::lastLine(0, "x"), trel_test::emptyLine()}));
    TrelLog* log = trel_create();
    ASSERT_NE(log, nullptr);
    // A count set before opening is lost, 7 becoming 200, so it has to be set after the file is
    // open.
    trel_set_num_retries(log, 7);
    ASSERT_EQ(trel_open_file(log, path.c_str(), 0), TREL_OK);
    EXPECT_EQ(trel_get_num_retries(log), 200);
    trel_destroy(log);
}

TEST(Handle, LineLengthAndCreateTimeComeFromTheFile) {
    TempDir dir;
    using trel_test::emptyLine;
    using trel_test::lastLine;
    // The accessor gives the characters a line can hold, not the stored length L. With L 100 a
    // text line loses a 16-byte header and one more byte, giving 83; a binary line loses 8 and
    // one, giving 91. Binary headers carry no creation time, so it reads as 0.
    const struct {
        const char* name;
        std::string bytes;
        uint16_t chars;
        time_t created;
    } cases[] = {
        {"text", trel_test::textLog(100, {lastLine(0, "a"), emptyLine()}, 0x5f00abcd), 83, 0x5f00abcd},
        {"binary", trel_test::binaryLog(100, {lastLine(0, "a"), emptyLine()}), 91, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path(c.name);
        trel_test::writeFile(path, c.bytes);
        TrelLog* log = trel_create();
        ASSERT_NE(log, nullptr);
        ASSERT_EQ(trel_open_file(log, path.c_str(), 0), TREL_OK);
        EXPECT_EQ(trel_get_line_length(log), c.chars);
        EXPECT_EQ(trel_get_createtime(log), c.created);
        EXPECT_GE(trel_get_fd(log), 0);
        trel_destroy(log);
    }
}
