// The two storage back-ends behind the Delegator table.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testSupport.h"
#include "trelInternal.h"

using trel_test::readAbs;
using trel_test::readFile;
using trel_test::TempDir;
using trel_test::writeFile;

namespace {

// The offsets in the tests rely on this size: a seek to 60 followed by 4 bytes ends exactly at the
// end of the file.
constexpr size_t kFileSize = 64;

enum class Kind { Stream, Map };

const char* name(Kind k) { return k == Kind::Stream ? "stream" : "mmap"; }

// Gives both back-ends one call shape. Only the map needs a length, and it is fixed at kFileSize,
// so tests that go on to use the map first write a file of that size.
int attach(Kind k, Delegator* d, int fd, int access) {
    return k == Kind::Stream ? fileOpen(d, fd, access) : mmapOpen(d, fd, access, kFileSize);
}

// No operations and no pData, with iType at the map value, which is also what a log shows after
// trel_close_file.
Delegator detached() {
    Delegator d{};
    d.iType = TREL_ACCESS_MMAP;
    return d;
}

// Has to name every operation of the table: one left out here could keep a stale pointer after a
// close or a failed attach and no test would notice.
bool allOpsEmpty(const Delegator& d) {
    return !d.fnWrite && !d.fnWriteChar && !d.fnRead && !d.fnSeek && !d.fnFlush && !d.fnClose;
}

}  // namespace

// Runs one script of seeks, writes and reads on each back-end and compares the results with the
// same expected bytes, so a difference between the two fails for the one that strays.
TEST(Backend, BothMoveTheSameBytes) {
    for (Kind k : {Kind::Stream, Kind::Map}) {
        SCOPED_TRACE(name(k));
        TempDir dir;
        const std::string path = dir.path("bytes");
        writeFile(path, std::string(kFileSize, 'x'));
        const int fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        Delegator d = detached();
        ASSERT_EQ(attach(k, &d, fd, 1), 0);
        EXPECT_EQ(d.iType, k == Kind::Stream ? TREL_ACCESS_FILE : TREL_ACCESS_MMAP);
        EXPECT_NE(d.pData, nullptr);

        // One seek serves four writes, so each must advance the position: "hello" fills 10 to 14,
        // '-' 15, "###" 16 to 18 and "!" 19, the ten bytes replaced in the expected contents
        // below.
        ASSERT_EQ(d.fnSeek(&d, 10), 0);
        EXPECT_EQ(d.fnWrite(&d, "hello", 5), 0);
        EXPECT_EQ(d.fnWriteChar(&d, '-', 1), 0);
        EXPECT_EQ(d.fnWriteChar(&d, 0x100 | '#', 3), 0);  // only the low 8 bits count
        EXPECT_EQ(d.fnWrite(&d, "!", 1), 0);
        ASSERT_EQ(d.fnSeek(&d, 60), 0);
        EXPECT_EQ(d.fnWriteChar(&d, '\n', 4), 0);  // the last bytes of the file

        char buf[16] = {};
        // A C stream needs a seek or flush between writing and reading. From 8 the read gets two
        // untouched bytes and then "he"; the next one starts at 12.
        ASSERT_EQ(d.fnSeek(&d, 8), 0);
        ASSERT_EQ(d.fnRead(&d, buf, 4), 0);
        EXPECT_EQ(std::string(buf, 4), "xxhe");
        ASSERT_EQ(d.fnRead(&d, buf, 8), 0);  // continues where the last read ended
        EXPECT_EQ(std::string(buf, 8), "llo-###!");
        ASSERT_EQ(d.fnSeek(&d, 58), 0);
        ASSERT_EQ(d.fnRead(&d, buf, 6), 0);
        EXPECT_EQ(std::string(buf, 6), "xx\n\n\n\n");

        EXPECT_EQ(d.fnFlush(&d), 0);
        EXPECT_EQ(d.fnClose(&d), 0);
        // A close clears the data pointer and the operations but keeps iType, so the type alone
        // does not tell whether a back-end is attached.
        EXPECT_EQ(d.pData, nullptr);
        EXPECT_TRUE(allOpsEmpty(d));
        EXPECT_EQ(d.iType, k == Kind::Stream ? TREL_ACCESS_FILE : TREL_ACCESS_MMAP);
        // The stream took the descriptor with it; the map leaves it open.
        EXPECT_EQ(fcntl(fd, F_GETFD) != -1, k == Kind::Map);
        if (k == Kind::Map) close(fd);

        std::string expected(kFileSize, 'x');
        expected.replace(10, 10, "hello-###!");
        expected.replace(60, 4, "\n\n\n\n");
        EXPECT_EQ(readFile(path), expected);
    }
}

// The back-ends differ on purpose here: a caller that takes -1 for a failure must not pass a zero
// length, since the stream answers -1 where the map answers 0.
TEST(Backend, ZeroLengthTransfersFailOnlyOnTheStream) {
    for (Kind k : {Kind::Stream, Kind::Map}) {
        SCOPED_TRACE(name(k));
        TempDir dir;
        const std::string path = dir.path("zero");
        writeFile(path, std::string(kFileSize, 'x'));
        const int fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        Delegator d = detached();
        ASSERT_EQ(attach(k, &d, fd, 1), 0);
        ASSERT_EQ(d.fnSeek(&d, 20), 0);
        const int expected = k == Kind::Stream ? -1 : 0;
        char buf[4] = {};
        EXPECT_EQ(d.fnWrite(&d, "abc", 0), expected);
        EXPECT_EQ(d.fnWriteChar(&d, 'a', 0), expected);
        EXPECT_EQ(d.fnRead(&d, buf, 0), expected);
        if (k == Kind::Map) {
            EXPECT_EQ(d.pMapCursor, static_cast<unsigned char*>(d.pData) + 20);
        }
        // Whatever the result, the position did not move.
        ASSERT_EQ(d.fnWrite(&d, "Z", 1), 0);
        d.fnClose(&d);
        if (k == Kind::Map) close(fd);
        // The file held only 'x', so the offset of the 'Z' shows where the position stood after
        // the three empty transfers, on the stream as well, which has no pMapCursor to look at.
        EXPECT_EQ(readFile(path).find('Z'), 20u);
    }
}

TEST(Backend, StreamReportsShortReadsAndWritesToAReadOnlyStream) {
    TempDir dir;
    const std::string path = dir.path("short");
    const std::string contents(kFileSize, 'x');
    writeFile(path, contents);

    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    Delegator d = detached();
    ASSERT_EQ(fileOpen(&d, fd, 0), 0);  // "r", although the descriptor could write
    char buf[8];
    ASSERT_EQ(d.fnSeek(&d, 60), 0);
    // 60 + 8 is 68, past the 64 bytes of the file. A partial read counts as a failure, not as a
    // shorter success.
    EXPECT_EQ(d.fnRead(&d, buf, 8), -1) << "only 4 bytes before the end";
    ASSERT_EQ(d.fnSeek(&d, 0), 0);
    EXPECT_EQ(d.fnWrite(&d, "abc", 3), -1);
    d.fnFlush(&d);
    d.fnClose(&d);
    EXPECT_EQ(readFile(path), contents);
}

// Access 1 must not truncate the file, and it must allow reading too: the first four bytes are
// read back through the same stream.
TEST(Backend, AttachingTheStreamForWritingKeepsTheFile) {
    TempDir dir;
    const std::string path = dir.path("keep");
    const std::string contents(kFileSize, 'k');
    writeFile(path, contents);
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    Delegator d = detached();
    ASSERT_EQ(fileOpen(&d, fd, 1), 0);
    char buf[4] = {};
    ASSERT_EQ(d.fnSeek(&d, 0), 0);
    EXPECT_EQ(d.fnRead(&d, buf, 4), 0);
    EXPECT_EQ(std::string(buf, 4), "kkkk");
    d.fnClose(&d);
    EXPECT_EQ(readFile(path), contents);
}

// Descriptor -1 makes both openers fail. A caller that sees -1 has nothing to close, as no
// operation or data pointer was set.
TEST(Backend, FailedAttachLeavesTheDelegatorDetached) {
    for (Kind k : {Kind::Stream, Kind::Map}) {
        SCOPED_TRACE(name(k));
        Delegator d = detached();
        EXPECT_EQ(attach(k, &d, -1, 1), -1);
        EXPECT_TRUE(allOpsEmpty(d));
        EXPECT_EQ(d.pData, nullptr);
    }
}

TEST(Backend, AccessModeChoosesTheBackEndAtOpen) {
    TempDir dir;
    const std::string path = dir.path("mode.log");
    const std::string bytes =
        trel_test::textLog(64, {trel_test::lastLine(0, "zero"), trel_test::lastLine(1, "one"), trel_test::emptyLine()});
    writeFile(path, bytes);
    // The modes 5, 0 and -1 are accepted by trel_setAccessMode and show their effect only at open,
    // where they end up on the map.
    const struct {
        int mode, access, type;
    } cases[] = {
        {TREL_ACCESS_FILE, 0, TREL_ACCESS_FILE}, {TREL_ACCESS_FILE, 1, TREL_ACCESS_FILE},
        {TREL_ACCESS_MMAP, 0, TREL_ACCESS_MMAP}, {TREL_ACCESS_MMAP, 1, TREL_ACCESS_MMAP},
        {5, 0, TREL_ACCESS_MMAP},                {0, 1, TREL_ACCESS_MMAP},
        {-1, 0, TREL_ACCESS_MMAP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " access " << c.access);
        TrelLog* log = trel_create();
        ASSERT_NE(log, nullptr);
        ASSERT_EQ(trel_setAccessMode(log, c.mode), TREL_OK);
        ASSERT_EQ(trel_open_file(log, path.c_str(), c.access), TREL_OK);
        EXPECT_EQ(log->delegator.iType, c.type);
        if (c.type == TREL_ACCESS_MMAP) {
            // The map covers the whole file, header included, not just the lines.
            EXPECT_EQ(log->delegator.iMapLength, bytes.size());
        }
        int result;
        EXPECT_EQ(readAbs(log, 1, &result), "one\n");
        EXPECT_EQ(result, TREL_OK);
        trel_close_file(log);
        // Closing the log resets the type even after a stream, unlike the back-end's own fnClose,
        // which keeps it.
        EXPECT_EQ(log->delegator.iType, TREL_ACCESS_MMAP);
        trel_destroy(log);
        EXPECT_EQ(readFile(path), bytes);
    }
}

// A reader's stream must not answer from bytes it buffered before another
// process rewrote the file, whether it appended or wrapped over old lines.
TEST(Backend, ReaderSeesAnotherProcessWrites) {
    for (int mode : {TREL_ACCESS_FILE, TREL_ACCESS_MMAP}) {
        SCOPED_TRACE(mode == TREL_ACCESS_FILE ? "stream" : "mmap");
        TempDir dir;
        const std::string path = dir.path("shared.log");
        {
            TrelLog* writer = trel_create();
            ASSERT_NE(writer, nullptr);
            // Each text here fits one line, so record n goes to line n % 4 and record 4 replaces
            // record 0.
            ASSERT_EQ(trel_new_file_nl(writer, path.c_str(), 4, 40), TREL_OK);
            ASSERT_EQ(trel_write_rec(writer, "alpha"), TREL_OK);
            trel_destroy(writer);
        }
        TrelLog* reader = trel_create();
        ASSERT_NE(reader, nullptr);
        ASSERT_EQ(trel_setAccessMode(reader, mode), TREL_OK);
        ASSERT_EQ(trel_open_file(reader, path.c_str(), 0), TREL_OK);
        int result;
        // This read comes before the other process writes, so that a stream has old bytes
        // buffered; without it the later reads could not show stale data.
        EXPECT_EQ(readAbs(reader, 0, &result), "alpha\n");
        ASSERT_EQ(result, TREL_OK);

        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child reports through its exit status, because a failed assertion there would
            // not reach the parent's test result. It leaves by _exit, which skips the exit
            // handlers and stream buffers inherited from the parent.
            TrelLog* w = trel_create();
            int bad = w == nullptr || trel_open_file(w, path.c_str(), 1) != TREL_OK;
            // Four more records in four lines: the last one lands on line 0.
            for (const char* text : {"beta", "gamma", "delta", "epsilon"})
                bad |= trel_write_rec(w, text) != TREL_OK;
            trel_destroy(w);
            _exit(bad);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        EXPECT_EQ(readAbs(reader, 1, &result), "beta\n");
        EXPECT_EQ(result, TREL_OK);
        EXPECT_EQ(readAbs(reader, 4, &result), "epsilon\n");
        EXPECT_EQ(result, TREL_OK);
        // Only records 1 to 4 are left, so 0 lies before the oldest one and the answer is
        // TREL_SOF, not old text.
        readAbs(reader, 0, &result);
        EXPECT_EQ(result, TREL_SOF);
        trel_destroy(reader);
    }
}

// A fill the file system refuses part way is a failure, not a success
// because its first bytes got through.
TEST(Backend, StreamFillFailsWhenAnyByteIsRefused) {
    TempDir dir;
    const std::string path = dir.path("limited");
    // The size limit applies to the whole process and an unprivileged one cannot raise its hard
    // limit again, so it is set in a child.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal ends the process at the limit; ignored, it lets the write fail
        // with an error that the fill can report.
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
        Delegator d = detached();
        if (fd < 0 || fileOpen(&d, fd, 1) != 0 || d.fnSeek(&d, 0) != 0) _exit(3);
        // Asks for 65536 bytes where 4096 are allowed, so the start of the fill can succeed before
        // the rest is refused.
        const int fill = d.fnWriteChar(&d, '.', 64 * 1024);
        d.fnClose(&d);
        // Exit codes: 0 the fill failed as wanted, 1 it claimed success, 2 the limit could not be
        // set, 3 the file could not be opened, attached or positioned.
        _exit(fill == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the fill reported success";
}
