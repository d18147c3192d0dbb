// Creating text logs: the bytes of new files through both back-ends, the
// handle left behind, and the refusals.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "testSupport.h"
#include "trelInternal.h"

using trel_test::endsOf;
using trel_test::Ends;
using trel_test::hex;
using trel_test::readFile;
using trel_test::TempDir;

namespace {

// The file a creation should leave, given the header's time and owner notice.
std::string expectedLog(uint32_t S, uint32_t L, uint32_t created, const std::string& notice) {
    std::string out = "#!trel " + hex(S, 8) + " " + hex(L, 4) + " " + hex(created, 8) + " ";
    out += "\nCircular Log File " + notice + " - DO NOT EDIT \n";
    const std::string emptyHeader = "[" + std::string(14, ' ') + "]";
    const uint32_t N = (S - 85) / L;
    for (uint32_t i = 0; i < N; ++i) out += emptyHeader + std::string(L - 17, '.') + "\n";
    const uint32_t t = (S - 85) % L;
    if (t > 0) {
        std::string tail = emptyHeader.substr(0, std::min<uint32_t>(t - 1, 16));
        tail.resize(t - 1, '.');
        out += tail + "\n";
    }
    return out;
}

struct CreateCase {
    const char* name;
    bool byLines;       // trel_new_file_nl instead of trel_new_file
    uint32_t sizeOrLines;
    uint16_t chars;
    uint32_t L, N, S;   // expected
};

void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }

const CreateCase kCreateCases[] = {
    {"chars3_size200", false, 200, 3, 20, 5, 200},
    {"chars0_noDots", false, 500, 0, 17, 24, 500},
    {"chars65518", false, 0, 65518, 65535, 2, 2 * 65535 + 85},
    {"chars65519_capped", false, 0, 65519, 65535, 2, 2 * 65535 + 85},
    {"chars65535_wraps", false, 0, 65535, 17, 2, 2 * 17 + 85},
    {"sizeBelowMinimum", false, 100, 20, 37, 2, 2 * 37 + 85},
    {"oneByteTail", false, 2 * 37 + 86, 20, 37, 2, 2 * 37 + 86},
    {"tailOf16", false, 85 + 2 * 37 + 16, 20, 37, 2, 85 + 2 * 37 + 16},
    {"tailOf17", false, 85 + 2 * 37 + 17, 20, 37, 2, 85 + 2 * 37 + 17},
    {"tailWithDots", false, 85 + 3 * 37 + 30, 20, 37, 3, 85 + 3 * 37 + 30},
    {"lines0", true, 0, 3, 20, 2, 125},
    {"lines1", true, 1, 3, 20, 2, 125},
    {"lines10", true, 10, 3, 20, 10, 285},
};

class CreateBytes : public ::testing::TestWithParam<CreateCase> {};

TEST_P(CreateBytes, BothBackEndsWriteTheExactFile) {
    const CreateCase& c = GetParam();
    TempDir dir;
    std::string files[2];
    const int modes[2] = {TREL_ACCESS_FILE, TREL_ACCESS_MMAP};
    for (int m = 0; m < 2; ++m) {
        SCOPED_TRACE(modes[m] == TREL_ACCESS_FILE ? "stream" : "mmap");
        const std::string path = dir.path("log" + std::to_string(m));
        TrelLog* log = trel_create();
        ASSERT_EQ(trel_setAccessMode(log, modes[m]), TREL_OK);
        const time_t before = time(nullptr);
        const int r = c.byLines ? trel_new_file_nl(log, path.c_str(), c.sizeOrLines, c.chars)
                                : trel_new_file(log, path.c_str(), c.sizeOrLines, c.chars);
        const time_t after = time(nullptr);
        ASSERT_EQ(r, TREL_OK);
        EXPECT_EQ(log->delegator.iType, modes[m]);
        EXPECT_EQ(log->iLineLength, c.L);
        EXPECT_EQ(log->iNumLines, c.N);
        trel_close_file(log);
        trel_destroy(log);

        files[m] = readFile(path);
        ASSERT_EQ(files[m].size(), c.S);
        const std::string notice = files[m].substr(49, 20);
        for (char ch : notice) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << "owner notice must be printable";
        const uint32_t created = uint32_t(std::stoul(files[m].substr(21, 8), nullptr, 16));
        EXPECT_GE(time_t(created), before);
        EXPECT_LE(time_t(created), after);
        EXPECT_EQ(files[m], expectedLog(c.S, c.L, created, notice));
    }
    // Same bytes from both back-ends, the creation time aside.
    files[0].replace(21, 8, files[1].substr(21, 8));
    EXPECT_EQ(files[0], files[1]);
}

INSTANTIATE_TEST_SUITE_P(CreateTest, CreateBytes, ::testing::ValuesIn(kCreateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The first example spelled out, so the helper above cannot share a mistake.
TEST(CreateTest, SmallLogLiteralBytes) {
    TempDir dir;
    const std::string path = dir.path("small");
    TrelLog* log = trel_create();
    ASSERT_EQ(trel_new_file(log, path.c_str(), 200, 3), TREL_OK);
    trel_destroy(log);
    const std::string f = readFile(path);
    ASSERT_EQ(f.size(), 200u);
    EXPECT_EQ(f.substr(0, 21), "#!trel 000000c8 0014 ");
    EXPECT_EQ(f.substr(29, 20), " \nCircular Log File ");
    EXPECT_EQ(f.substr(69, 16), " - DO NOT EDIT \n");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(f.substr(85 + 20 * i, 20), "[              ]...\n") << "line " << i;
    EXPECT_EQ(f.substr(185), "[             \n");
}

TEST(CreateTest, HandleAfterCreation) {
    TempDir dir;
    const std::string path = dir.path("h");
    TrelLog* log = trel_create();
    trel_set_num_retries(log, 7);
    ASSERT_EQ(trel_new_file(log, path.c_str(), 85 + 6 * 37 + 5, 20), TREL_OK);
    EXPECT_STREQ(log->szFileName, path.c_str());
    EXPECT_GE(log->iFd, 0);
    EXPECT_EQ(trel_get_fd(log), log->iFd);
    EXPECT_EQ(log->iOpenFlags, O_RDWR);
    EXPECT_EQ(log->iOpen, 1);
    EXPECT_EQ(endsOf(log), (Ends{1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(log->iLineLength, 37);
    EXPECT_EQ(log->iNumLines, 6u);
    EXPECT_EQ(log->iTextFormat, 1);
    EXPECT_EQ(trel_get_num_retries(log), 200);
    EXPECT_EQ(trel_get_line_length(log), 20);
    const std::string f = readFile(path);
    EXPECT_EQ(trel_get_createtime(log), time_t(std::stoul(f.substr(21, 8), nullptr, 16)));
    uint32_t rec = 99;
    EXPECT_EQ(trel_first_abs_rec(log, &rec), TREL_NO_LINES);
    EXPECT_EQ(trel_last_abs_rec(log, &rec), TREL_NO_LINES);
    trel_destroy(log);
}

TEST(CreateTest, Refusals) {
    TempDir dir;
    EXPECT_EQ(trel_new_file(nullptr, dir.path("x").c_str(), 200, 3), TREL_ERR_NULL);
    EXPECT_EQ(trel_new_file_nl(nullptr, dir.path("x").c_str(), 4, 3), TREL_ERR_NULL);

    TrelLog* log = trel_create();
    errno = 0;
    EXPECT_EQ(trel_new_file(log, dir.path("missing/x").c_str(), 200, 3), TREL_ERR_ERRNO);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(log->iOpen, 0);

    // 116080195 lines of 37 bytes fit in 32 bits; with the header they do not.
    const std::string big = dir.path("big");
    errno = 0;
    EXPECT_EQ(trel_new_file_nl(log, big.c_str(), 116080195u, 20), TREL_ERR_ERRNO);
    EXPECT_EQ(errno, EOVERFLOW);
    EXPECT_NE(access(big.c_str(), F_OK), 0) << "no file may be created";
    errno = 0;
    EXPECT_EQ(trel_new_file_nl(log, big.c_str(), 0xffffffffu, 0), TREL_ERR_ERRNO);
    EXPECT_EQ(errno, EOVERFLOW);
    EXPECT_NE(access(big.c_str(), F_OK), 0);
    EXPECT_EQ(log->iOpen, 0);
    trel_destroy(log);
}

// A reader in another process holds its read lock for the whole attempt.
class CreateLocked : public ::testing::TestWithParam<int> {};

TEST_P(CreateLocked, RecreatingALockedFileChangesNothing) {
    TempDir dir;
    const std::string path = dir.path("locked");
    TrelLog* log = trel_create();
    ASSERT_EQ(trel_new_file_nl(log, path.c_str(), 4, 20), TREL_OK);
    ASSERT_EQ(trel_write_rec(log, "kept record"), TREL_OK);
    trel_close_file(log);
    const std::string before = readFile(path);

    auto reader = std::make_unique<trel_test::LockPeer>(path);
    ASSERT_TRUE(reader->hold(F_RDLCK));

    ASSERT_EQ(trel_setAccessMode(log, GetParam()), TREL_OK);
    EXPECT_EQ(trel_new_file(log, path.c_str(), 4000, 50), TREL_ERR_LOCK);
    EXPECT_EQ(log->iOpen, 0);
    EXPECT_EQ(log->szFileName, nullptr);
    EXPECT_EQ(readFile(path), before);

    reader.reset();

    // Once the reader is gone the same call succeeds.
    ASSERT_EQ(trel_setAccessMode(log, GetParam()), TREL_OK);
    EXPECT_EQ(trel_new_file(log, path.c_str(), 4000, 50), TREL_OK);
    const std::string after = readFile(path);
    ASSERT_EQ(after.size(), 4000u);
    EXPECT_EQ(after, expectedLog(4000, 67, uint32_t(trel_get_createtime(log)), after.substr(49, 20)));
    trel_destroy(log);
}

INSTANTIATE_TEST_SUITE_P(CreateTest, CreateLocked, ::testing::Values(TREL_ACCESS_FILE, TREL_ACCESS_MMAP),
                         [](const auto& info) {
                             return std::string(info.param == TREL_ACCESS_FILE ? "stream" : "mmap");
                         });

}  // namespace

namespace {

// Runs body in a child with a tmpfs of `kib` KiB mounted on dir (in a mount
// namespace of its own, so nothing outlives the child); returns the child's
// exit status, or -1 when no such file system can be mounted here.
int inTinyFileSystem(const std::string& dir, int kib, int (*body)(const std::string&)) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        close(ready[0]);
        const std::string size = "size=" + std::to_string(kib) + "k";
        const bool mounted = unshare(CLONE_NEWNS) == 0 &&
                             mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                             mount("tmpfs", dir.c_str(), "tmpfs", 0, size.c_str()) == 0;
        (void)!write(ready[1], mounted ? "y" : "n", 1);
        if (!mounted) _exit(0);
        _exit(body(dir));
    }
    close(ready[1]);
    char c = 'n';
    const bool mounted = read(ready[0], &c, 1) == 1 && c == 'y';
    close(ready[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!mounted) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// 1 MiB on 64 KiB: creation must say ENOSPC (not EIO, not a fault) and
// leave nothing that opens as a log, through either back-end.
int createOnFullDisk(const std::string& dir) {
    for (int mode : {TREL_ACCESS_FILE, TREL_ACCESS_MMAP}) {
        const std::string path = dir + "/full.log";
        TrelLog* log = trel_create();
        trel_setAccessMode(log, mode);
        errno = 0;
        const int r = trel_new_file(log, path.c_str(), 1 << 20, 100);
        if (r != TREL_ERR_ERRNO) return 10 + mode;
        if (errno != ENOSPC) return 20 + mode;
        trel_destroy(log);
        log = trel_create();
        if (trel_open_file(log, path.c_str(), 1) != TREL_ERR_NOT_LOG) return 30 + mode;
        trel_destroy(log);
        unlink(path.c_str());
        // What fits is still created whole.
        log = trel_create();
        trel_setAccessMode(log, mode);
        if (trel_new_file(log, path.c_str(), 16 << 10, 100) != TREL_OK) return 40 + mode;
        if (trel_write_rec(log, "fits") != TREL_OK) return 50 + mode;
        trel_destroy(log);
        unlink(path.c_str());
    }
    return 0;
}

}  // namespace

TEST(CreateFull, AFullFileSystemIsReportedAsSuchAndLeavesNoLog) {
    TempDir dir;
    const int status = inTinyFileSystem(dir.dir(), 64, createOnFullDisk);
    if (status < 0) {
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string(ci) == "true") FAIL() << "cannot mount a tmpfs (needs root)";
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    }
    EXPECT_EQ(status, 0) << "1x: not -1, 2x: errno not ENOSPC, 3x: opens as a log, 4x/5x: a small log "
                            "failed (x: 1 stream, 2 mmap)";
}
