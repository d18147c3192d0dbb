// The C++ layer: both error forms, calls that match the C ones, the range of
// records (wrapped, and overwritten while iterating), and ownership.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <ranges>
#include <string>
#include <vector>

#include "testSupport.h"
#include "trel.hpp"
#include "trelInternal.h"

using trel_test::TempDir;

// Exercises the trel C++ wrapper through real log files, comparing its results with fixed
// expectations and, for some reads, with the C functions called on the same handle. The error
// cases run one table of calls twice, once throwing and once filling a std::error_code. The range
// tests overwrite or lock the file in the middle of a loop, so their expected lists follow from
// when a batch of records is read. The ownership tests count the process's open descriptors before
// and after each move, release or close. Tests that need a file make it in a directory of their
// own, so no log passes from one test to another.
static_assert(std::ranges::input_range<trel::record_range>);
// A Log owns its handle, so a copy would leave two owners of one file. Moves must be noexcept, as
// the next assertion demands, so that containers such as std::vector can relocate Logs.
static_assert(!std::is_copy_constructible_v<trel::Log> && !std::is_copy_assignable_v<trel::Log>);
static_assert(std::is_nothrow_move_constructible_v<trel::Log> && std::is_nothrow_move_assignable_v<trel::Log>);

namespace {

const trel::backend kBackends[] = {trel::backend::mmap, trel::backend::stream};

// Copies each record out, so the result outlives the range. When the range throws, the exception
// leaves this function and the records gathered so far are lost; with the error_code form the loop
// just ends and they are returned.
std::vector<std::string> collect(trel::record_range range) {
    std::vector<std::string> out;
    for (const std::string& rec : range) out.push_back(rec);
    return out;
}

// ---------------------------------------------------------------------------
// Errors

// A log with two records, and a read-only handle on it.
struct CppApiErrorsFixture {
    // Declared first because path is built from it, and so destroyed last, after both handles are
    // gone.
    TempDir dir;
    std::string path = dir.path("e.log");
    // Created in the member initializer, so the file already exists when the constructor body
    // opens it for reading.
    trel::Log writer = trel::Log::create(path, trel::lines{4}, 20);
    trel::Log reader;
    CppApiErrorsFixture() {
        // The newline splits the text into records 0 and 1, which makes 2 the first number past
        // the end.
        writer.append("a\nb");
        // Opened without an access argument, which has to mean read-only: the appendReadOnly case
        // relies on this handle refusing to write.
        reader = trel::Log::open(path);
    }
};

struct ErrorCase {
    const char* name;
    // The table fills this from either a system errno value or a trel::errc, so one comparison
    // covers both categories.
    std::error_code want;
    // ec null: the throwing form.
    std::function<void(CppApiErrorsFixture&, std::error_code*)> call;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

const ErrorCase kErrorCases[] = {
    {"openMissingFile", std::error_code(ENOENT, std::system_category()),
     [](CppApiErrorsFixture& f, std::error_code* ec) {
         const std::string missing = f.dir.path("missing.log");
         trel::Log log = ec ? trel::Log::open(missing, trel::access::read_only, *ec) : trel::Log::open(missing);
         // Reached only in the error_code form, since the throwing open leaves the lambda before
         // log exists. The same holds for the checks on text in the read cases below.
         EXPECT_FALSE(log.is_open()) << "a failed open owns no handle";
     }},
    {"appendReadOnly", trel::errc::write_perm,
     [](CppApiErrorsFixture& f, std::error_code* ec) { ec ? f.reader.append("c", *ec) : f.reader.append("c"); }},
    {"readPastTheEnd", trel::errc::eof,
     [](CppApiErrorsFixture& f, std::error_code* ec) {
         const std::string text = ec ? f.reader.read(2, *ec) : f.reader.read(2);
         EXPECT_EQ(text, "");
     }},
    {"readRelativePastTheEnd", trel::errc::eof,
     [](CppApiErrorsFixture& f, std::error_code* ec) {
         // Only records 0 and 1 exist, so 7 lies past the end whichever of them the relative
         // numbers count from.
         const std::string text = ec ? f.reader.read_relative(7, *ec) : f.reader.read_relative(7);
         EXPECT_EQ(text, "");
     }},
    {"lineTooLong", trel::errc::line_too_long,
     [](CppApiErrorsFixture& f, std::error_code* ec) {
         // Four lines of 20 data bytes hold about 80 bytes, far fewer than 200, so even an empty
         // log could not take this record.
         const std::string huge(200, 'x');  // needs more lines than the log has
         ec ? f.writer.append(huge, *ec) : f.writer.append(huge);
     }},
};

class CppApiErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(CppApiErrors, BothFormsGiveTheSameCode) {
    const ErrorCase& c = GetParam();
    {
        // Each form gets a fresh fixture, so both start from the same two records and neither sees
        // what the other left behind.
        CppApiErrorsFixture f;
        try {
            c.call(f, nullptr);
            ADD_FAILURE() << "no exception";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), c.want);
            // A system_error may put other text around the message, so the message is searched
            // for, not compared whole.
            EXPECT_NE(std::string(e.what()).find(c.want.message()), std::string::npos) << e.what();
        }
    }
    {
        CppApiErrorsFixture f;
        // Starts out clear, so a match with the wanted code proves that the call set it.
        std::error_code ec;
        c.call(f, &ec);
        EXPECT_EQ(ec, c.want) << ec.message();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CppApiErrors, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CppApiErrorCodes, MapTheCResults) {
    EXPECT_FALSE(trel::result_code(TREL_OK));

    const std::error_code eof = trel::result_code(TREL_EOF);
    // Error categories are compared by identity, so result_code and trel::category() must refer to
    // the very same object.
    EXPECT_EQ(&eof.category(), &trel::category());
    EXPECT_EQ(eof, trel::errc::eof);
    EXPECT_STREQ(eof.category().name(), "trel");
    // The upper bound goes one past TREL_ERR_READ_PERM, so the C++ message must agree with
    // trel_error_str there too.
    for (int code = TREL_ERR_NULL; code <= TREL_ERR_READ_PERM + 1; ++code)
        EXPECT_EQ(trel::result_code(code).message(), trel_error_str(code)) << code;

    // Set directly before the call because result_code takes the system error from errno, and any
    // library call in between could change it.
    errno = EACCES;
    const std::error_code sys = trel::result_code(TREL_ERR_ERRNO);
    EXPECT_EQ(sys, std::error_code(EACCES, std::system_category()));
    // This compares with a portable condition, not a code; it holds because the system category
    // maps EACCES to permission_denied.
    EXPECT_EQ(sys, std::errc::permission_denied);

    // A -1 with errno 0 must still read as a failure.
    errno = 0;
    // An error_code of value 0 tests false whatever its category, so passing errno through here
    // would look like success. The separate system code prevents that.
    EXPECT_EQ(trel::result_code(TREL_ERR_ERRNO), trel::errc::system);
}

TEST(CppApiErrorCodes, SuccessClearsAnEarlierError) {
    TempDir dir;
    // Seeded with a failure again before each call, because a call that left ec untouched on
    // success would otherwise go unnoticed.
    std::error_code ec = trel::errc::lock;
    trel::Log log = trel::Log::create(dir.path("c.log"), trel::lines{4}, 20, ec);
    ASSERT_FALSE(ec);
    ec = trel::errc::lock;
    log.append("x", ec);
    EXPECT_FALSE(ec);
    ec = trel::errc::lock;
    EXPECT_EQ(log.read(0, ec), "x");
    EXPECT_FALSE(ec);
    ec = trel::errc::lock;
    log.reset_base(ec);
    EXPECT_FALSE(ec);
}

// ---------------------------------------------------------------------------
// Calls and their C counterparts

class CppApiLog : public ::testing::TestWithParam<trel::backend> {};

TEST_P(CppApiLog, CallsBehaveAsTheCCalls) {
    TempDir dir;
    const std::string path = dir.path("l.log");
    // Creation times are whole seconds, so the clock is read on both sides of the call and
    // equality is allowed at either end.
    const std::time_t before = std::time(nullptr);
    trel::Log log = trel::Log::create(path, trel::lines{6}, 30, GetParam());
    EXPECT_GE(log.create_time(), before);
    EXPECT_LE(log.create_time(), std::time(nullptr));
    EXPECT_EQ(log.line_length(), 30);
    EXPECT_GE(log.fd(), 0);
    EXPECT_EQ(log.retries(), 200);
    log.set_retries(7);
    EXPECT_EQ(log.retries(), 7);

    std::error_code ec;
    // The value 0 is also a valid record number, so only ec tells an empty log from one whose
    // oldest record is 0.
    EXPECT_EQ(log.first(ec), 0u);
    EXPECT_EQ(ec, trel::errc::no_lines) << "an empty log has no oldest record";

    // One record per line of text; the final newline is not part of the text.
    log.append("zero\none\n");
    log.set_sync(trel::sync_policy::every_append());
    log.append("two");
    // A year is 31,536,000,000 ms, more than 32 bits can hold, and the throwing form must still
    // accept it.
    log.set_sync(trel::sync_policy::every(std::chrono::hours(24 * 365)));
    log.sync();
    EXPECT_EQ(trel::sync_policy::every(std::chrono::milliseconds(0)).interval_ms, 1) << "0 ms is no interval";
    EXPECT_THROW(log.set_sync(trel::sync_policy{-5}), std::system_error);
    EXPECT_EQ(log.first(), 0u);
    EXPECT_EQ(log.last(), 2u);
    EXPECT_EQ(log.read(1), "one");
    EXPECT_EQ(log.read(2), "two");

    // The same bytes through the C call, newline and all.
    char* text = nullptr;
    // native_handle only lends the pointer, so log keeps ownership; the text belongs to the
    // caller, who frees it below.
    ASSERT_EQ(trel_read_abs_rec(log.native_handle(), 0, &text), TREL_OK);
    EXPECT_STREQ(text, "zero\n");
    std::free(text);

    // Wrap: six one-line records fit; the base follows reset_base only.
    for (int i = 3; i < 8; ++i) log.append("r" + std::to_string(i));
    EXPECT_EQ(log.first(), 2u);
    EXPECT_EQ(log.last(), 7u);
    EXPECT_EQ(log.read_relative(3), "r3");
    EXPECT_EQ(log.first_relative(), 2u);
    log.reset_base();
    EXPECT_EQ(log.first_relative(), 0u);
    EXPECT_EQ(log.last_relative(), 5u);
    EXPECT_EQ(log.read_relative(0), "two");
    EXPECT_EQ(log.read_relative(5), "r7");

    // Opened again, read-write: appends land after what is there.
    log.close();
    EXPECT_FALSE(log.is_open());
    trel::Log again = trel::Log::open(path, trel::access::read_write, GetParam());
    again.append("r8");
    EXPECT_EQ(again.last(), 8u);
    EXPECT_EQ(again.read(8), "r8");
}

TEST_P(CppApiLog, CreateBySizeSetsTheLineCount) {
    TempDir dir;
    // A 85-byte header and five lines of 20 + 17 bytes.
    trel::Log log = trel::Log::create(dir.path("s.log"), trel::bytes{85 + 5 * 37}, 20, GetParam());
    // Seven one-line records in five lines overwrite r0 and r1, which leaves 2 to 6. A line count
    // wrong by one would shift the oldest number.
    for (int i = 0; i < 7; ++i) log.append("r" + std::to_string(i));
    EXPECT_EQ(log.first(), 2u);
    EXPECT_EQ(log.last(), 6u);
}

INSTANTIATE_TEST_SUITE_P(Backends, CppApiLog, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return info.param == trel::backend::mmap ? "mmap" : "stream"; });

// ---------------------------------------------------------------------------
// The range

class CppApiRange : public ::testing::TestWithParam<trel::backend> {};

TEST_P(CppApiRange, WrappedLogOldestFirst) {
    TempDir dir;
    const std::string path = dir.path("w.log");
    trel::Log writer = trel::Log::create(path, trel::lines{10}, 8, GetParam());
    // An empty log is not an error for the range: the throwing form ends at once, although first()
    // reports no_lines for the same state.
    EXPECT_TRUE(collect(writer.records()).empty());

    // Records of one to three lines, enough to go round the file twice, so
    // that some continue across its end.
    std::vector<std::string> written;
    // The lengths repeat every three records and take one, two and three lines, so twelve records
    // need 4 * 6 = 24 lines in a log of ten.
    for (int i = 0; i < 12; ++i) {
        std::string text = "rec" + std::to_string(i) + ":" + std::string(size_t(i % 3) * 7, char('a' + i));
        writer.append(text);
        written.push_back(text);
    }
    trel::Log reader = trel::Log::open(path, trel::access::read_only, GetParam());
    const uint32_t first = reader.first();
    ASSERT_GT(first, 0u) << "the log has not wrapped";
    ASSERT_EQ(reader.last(), 11u);
    // What the C calls give, oldest first until the end, without newlines.
    std::vector<std::string> want;
    char* text = nullptr;
    // The read past record 11 ends the loop. Each text is allocated for the caller, so it is
    // copied without its last byte, the newline, and then freed.
    for (uint32_t n = first; trel_read_abs_rec(reader.native_handle(), n, &text) == TREL_OK; ++n) {
        want.emplace_back(text, std::strlen(text) - 1);
        std::free(text);
    }
    const std::vector<std::string> got = collect(reader.records());
    EXPECT_EQ(got, want);
    // The oldest may have lost its first lines: what survives is its end.
    ASSERT_EQ(got.size(), written.size() - first);
    EXPECT_FALSE(got[0].empty());
    EXPECT_TRUE(written[first].ends_with(got[0])) << got[0];
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()),
              std::vector<std::string>(written.begin() + first + 1, written.end()));

    // The seeded error must be gone once a full pass succeeds, so a clear ec after the loop means
    // the range reached its end.
    std::error_code ec = trel::errc::lock;
    EXPECT_EQ(collect(reader.records(ec)), want);
    EXPECT_FALSE(ec);
}

struct OverwriteCase {
    const char* name;
    uint32_t appendCount;  // one-line records appended after the first record
    bool sameHandle;       // the iterated handle appends, or another one
};

TEST_P(CppApiRange, SkipsRecordsOverwrittenBeforeTheirBatch) {
    // One-line records; r0 to r499 are gone before iterating.
    constexpr uint32_t kLines = 3000, kWritten = 3500, kOldest = kWritten - kLines;
    const OverwriteCase cases[] = {
        {"insideTheFirstBatch", 200, false},
        {"pastTheFirstBatch", kCursorBatchRecords + 500, false},
        {"pastTheFirstBatchBySameHandle", kCursorBatchRecords + 500, true},
        {"everything", kLines + 10, false},
    };
    TempDir dir;
    const std::string path = dir.path("o.log");
    for (const OverwriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case creates the log anew at the same path, after the handles of the case before
        // have gone out of scope.
        trel::Log log = trel::Log::create(path, trel::lines{kLines}, 20, GetParam());
        for (uint32_t i = 0; i < kWritten; ++i) log.append("r" + std::to_string(i));
        trel::Log other = trel::Log::open(path, trel::access::read_write, GetParam());
        trel::Log& appender = c.sameHandle ? log : other;

        std::vector<std::string> got;
        for (const std::string& rec : log.records()) {
            got.push_back(rec);
            // Appending waits for the first record, because by then the first batch has been read.
            // Each one-line append then overwrites exactly one of the oldest lines.
            if (got.size() == 1)
                for (uint32_t i = 0; i < c.appendCount; ++i) appender.append("n" + std::to_string(i));
            // Bounds the loop should the range start following the appended records; 6000 is twice
            // what the log can hold.
            ASSERT_LT(got.size(), 2u * kLines) << "the range does not end";
        }
        // The first batch comes out as it stood; after it, only what survived
        // of the records that stood when iterating began.
        std::vector<std::string> want;
        const uint32_t batchEnd = kOldest + kCursorBatchRecords;
        // The appends remove the numbers from 500 up to here. With 200 appended this is 700,
        // inside the first batch, so nothing is missing. With a batch plus 500, the 500 records
        // after the batch are skipped. With 3010 it is 3510, beyond the last record 3499, so only
        // the first batch remains.
        const uint32_t survivor = kOldest + c.appendCount;
        for (uint32_t n = kOldest; n < kWritten; ++n)
            if (n < batchEnd || n >= survivor) want.push_back("r" + std::to_string(n));
        EXPECT_EQ(got, want);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, CppApiRange, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return info.param == trel::backend::mmap ? "mmap" : "stream"; });

// A writer that never lets go ends the range with the lock's code once the
// bounded retries are spent; the batch read before the lock was taken comes
// out whole.
TEST(CppApiRangeErrors, ALockNeverLetGoEndsTheRangeWithTheLockCode) {
    TempDir dir;
    const std::string path = dir.path("l.log");
    constexpr uint32_t kRecords = kCursorBatchRecords + 500;  // more than one batch
    // Twice as many lines as records, so nothing wraps and the count of records seen doubles as
    // the number of the next one.
    trel::Log log = trel::Log::create(path, trel::lines{2 * kRecords}, 20);
    for (uint32_t i = 0; i < kRecords; ++i) log.append("r" + std::to_string(i));
    log.set_retries(1);  // each refusal after one attempt and its pause
    trel_test::LockPeer other(path);
    std::error_code ec;
    size_t got = 0;
    for (const std::string& rec : log.records(ec)) {
        EXPECT_EQ(rec, "r" + std::to_string(got));
        if (++got == 1) {
            // Taken once the first record is out, so the first batch is already in memory and the
            // read of the second is the one that meets the lock.
            ASSERT_TRUE(other.hold(F_WRLCK));
        }
        ASSERT_LE(got, kRecords);
    }
    EXPECT_EQ(ec, trel::errc::lock);
    EXPECT_EQ(got, kCursorBatchRecords);
}

TEST(CppApiRangeErrors, AFailureThrowsOrStopsWithTheCode) {
    trel::Log none;
    // The inner handler checks the code and rethrows, since EXPECT_THROW by itself looks only at
    // the exception's type.
    EXPECT_THROW(
        {
            try {
                (void)collect(none.records());
            } catch (const std::system_error& e) {
                EXPECT_EQ(e.code(), trel::errc::null_handle);
                throw;
            }
        },
        std::system_error);
    std::error_code ec;
    EXPECT_TRUE(collect(none.records(ec)).empty());
    EXPECT_EQ(ec, trel::errc::null_handle);
}

// ---------------------------------------------------------------------------
// Ownership

int openFds() {
    // Counts the entries of /proc/self/fd. The descriptor opendir uses is counted too, but in
    // every call alike, so differences between two counts are exact.
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// F_GETFD changes nothing and fails for a number that is not open. It cannot tell whether the
// number has been reused for another file.
bool fdIsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

class CppApiMove : public ::testing::TestWithParam<trel::backend> {};

TEST_P(CppApiMove, MovedFromOwnsNothing) {
    TempDir dir;
    // Taken before any log exists; each open Log is then expected to add exactly one descriptor.
    const int base = openFds();
    trel::Log a = trel::Log::create(dir.path("a.log"), trel::lines{4}, 20, GetParam());
    a.append("a0");
    const int fd = a.fd();
    ASSERT_EQ(openFds(), base + 1);

    trel::Log b(std::move(a));
    EXPECT_FALSE(a.is_open());
    EXPECT_EQ(a.native_handle(), nullptr);
    EXPECT_EQ(a.fd(), -1);
    std::error_code ec;
    // A moved-from Log stays usable in a defined way: calls report null_handle, and "lost" reaches
    // no file.
    a.append("lost", ec);
    EXPECT_EQ(ec, trel::errc::null_handle);
    EXPECT_EQ(b.fd(), fd);
    EXPECT_EQ(b.read(0), "a0");
    EXPECT_EQ(openFds(), base + 1);

    // Move-assignment releases what the target held first.
    trel::Log c = trel::Log::create(dir.path("c.log"), trel::lines{4}, 20, GetParam());
    const int cFd = c.fd();
    ASSERT_EQ(openFds(), base + 2);
    c = std::move(b);
    EXPECT_EQ(openFds(), base + 1);
    EXPECT_FALSE(fdIsOpen(cFd)) << "c's old file is still open";
    EXPECT_EQ(c.fd(), fd);
    EXPECT_FALSE(b.is_open());

    trel::Log& alias = c;
    // Source and target are the same object here. An assignment that closed its target before
    // taking over the source's handle would lose the file.
    c = std::move(alias);
    EXPECT_EQ(c.fd(), fd) << "self-move-assignment gave the file up";
    EXPECT_EQ(c.read(0), "a0");

    // Assigning an empty Log closes the file at once, without waiting for the destructor.
    c = trel::Log();
    EXPECT_EQ(openFds(), base);
}

TEST_P(CppApiMove, DestructionReleasesTheFileOnce) {
    TempDir dir;
    const int base = openFds();
    trel::Log a = trel::Log::create(dir.path("a.log"), trel::lines{4}, 20, GetParam());
    // Remembered because a no longer knows the number after the move, and the check after b's
    // scope needs it.
    const int fd = a.fd();
    { trel::Log b = std::move(a); }
    EXPECT_EQ(openFds(), base);
    EXPECT_FALSE(fdIsOpen(fd));

    // A new file most likely takes the freed number; the moved-from Log must
    // not close it on its way out.
    const int sentinel = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(sentinel, 0);
    // Assigns to and then moves from the already empty a, so each of those steps gets its chance
    // to close the old number before sentinel is checked.
    a = trel::Log();
    { trel::Log gone = std::move(a); }
    EXPECT_TRUE(fdIsOpen(sentinel));
    close(sentinel);
    EXPECT_EQ(openFds(), base);
}

TEST_P(CppApiMove, ReleaseAndCloseHandOverOrFreeTheHandle) {
    TempDir dir;
    const int base = openFds();
    trel::Log a = trel::Log::create(dir.path("a.log"), trel::lines{4}, 20, GetParam());
    // Gives up ownership without closing, so the count stays at base + 1 and raw must find a new
    // owner or the file leaks.
    TrelLog* raw = a.release();
    EXPECT_FALSE(a.is_open());
    EXPECT_EQ(openFds(), base + 1);
    trel::Log adopted(raw);
    EXPECT_EQ(adopted.native_handle(), raw);
    adopted.close();
    // A second close must do nothing, since the first has already given the handle up.
    adopted.close();
    EXPECT_EQ(openFds(), base);
}

INSTANTIATE_TEST_SUITE_P(Backends, CppApiMove, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return info.param == trel::backend::mmap ? "mmap" : "stream"; });

}  // namespace
