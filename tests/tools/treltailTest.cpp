// treltail: the last records, --from, following a writer, lost records and
// resuming from a cursor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testSupport.h"
#include "toolsRunner.h"

using namespace trel_tools_test;

namespace {

// "n\tr<n>\n" for n in [first, first + count).
std::string withNumbers(unsigned first, unsigned count) {
    std::string s;
    for (unsigned n = first; n < first + count; ++n) s += std::to_string(n) + "\tr" + std::to_string(n) + "\n";
    return s;
}

TEST(TrelTail, PrintsTheLastRecordsOrFromANumber) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 100, 20));
    ASSERT_TRUE(appendNumbered(log, 0, 30));
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{}, numbered(20, 10)},
        {{"-n", "3"}, numbered(27, 3)},
        {{"--lines", "100"}, numbered(0, 30)},  // the old spelling
        {{"--records", "2"}, numbered(28, 2)},
        {{"-n", "0"}, ""},
        {{"--from", "25"}, numbered(25, 5)},
        {{"--from", "30"}, ""},
        {{"--numbers", "-n", "2"}, withNumbers(28, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> argv = {kTail};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(log);
        const Result r = run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST(TrelTail, AWrappedLogOfLongRecordsComesOutAsTheDumpGivesIt) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 300, 20));
    std::string text;
    for (int n = 0; n < 2000; ++n)
        text += std::to_string(n) + std::string(size_t(n * 7 % 90), char('a' + n % 26)) + "\n";
    RunOptions o;
    o.input = text;
    ASSERT_EQ(run({kWrite, log}, o).status, 0);
    const Result dump = run({kDump, log});
    const Result tail = run({kTail, "-n", "100000", log});
    EXPECT_EQ(tail.status, 0) << tail.err;
    EXPECT_EQ(tail.err, "");
    EXPECT_GT(dump.out.size(), 4000u);
    EXPECT_EQ(tail.out, dump.out);
}

// Raw records go out as the dump gives them, each up to a NUL it holds,
// over many output blocks, with and without their numbers.
TEST(TrelTail, RawRecordsEndAtTheirFirstNul) {
    const trel_test::NulRecords records = trel_test::nulRecords(20261224, 20000);
    std::string want, wantNumbered;
    for (size_t i = 0; i < records.printed.size(); ++i) {
        want += records.printed[i];
        wantNumbered += std::to_string(i + 1) + "\t" + records.printed[i];
    }
    trel_test::TempDir dir;
    for (bool text : {true, false}) {
        SCOPED_TRACE(text ? "text" : "binary");
        trel_test::writeFile(dir.path("log"), trel_test::variantLog(text, 15, records.lines));
        const Result plain = run({kTail, "-n", "20000", dir.path("log")});
        EXPECT_EQ(plain.status, 0) << plain.err;
        EXPECT_TRUE(plain.out == want) << "output of " << plain.out.size() << " bytes, want " << want.size();
        const Result numbered = run({kTail, "--numbers", "-n", "20000", dir.path("log")});
        EXPECT_EQ(numbered.status, 0) << numbered.err;
        EXPECT_TRUE(numbered.out == wantNumbered)
            << "output of " << numbered.out.size() << " bytes, want " << wantNumbered.size();
    }
}

TEST(TrelTail, EmptyLogPrintsNothing) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 10, 20));
    const Result r = run({kTail, log});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
}

TEST(TrelTail, FromAnOverwrittenNumberCountsTheLostRecords) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 10, 20));
    ASSERT_TRUE(appendNumbered(log, 0, 30));  // records 20..29 survive
    const Result r = run({kTail, "--from", "5", log});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "treltail: 15 records lost\n");
    EXPECT_EQ(r.out, numbered(20, 10));
}

TEST(TrelTail, WaitsForAnotherWritersLock) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 10, 20));
    ASSERT_TRUE(appendNumbered(log, 0, 3));
    trel_test::LockPeer lock(log);
    ASSERT_TRUE(lock.holdFor(F_WRLCK, 700));  // longer than the library's own retries
    const Result r = run({kTail, log});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, numbered(0, 3));
    EXPECT_TRUE(lock.releasing(0)) << "the read ended before the lock was let go";
}

TEST(TrelTail, FollowSeesEveryRecordOfAWriter) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 2000, 20));
    ASSERT_TRUE(appendNumbered(log, 0, 3));
    Background tail({kTail, "-f", "--numbers", log});
    ASSERT_TRUE(tail.waitForOut(withNumbers(0, 3), 3000)) << tail.out();
    // One record at a time, then a burst in one call, then a multi-line record.
    for (unsigned n = 3; n < 8; ++n) ASSERT_EQ(run({kWrite, log, "r" + std::to_string(n)}).status, 0);
    ASSERT_TRUE(appendNumbered(log, 8, 500));
    const std::string longRecord(70, 'L');
    ASSERT_EQ(run({kWrite, log, longRecord}).status, 0);
    const std::string want = withNumbers(0, 508) + "508\t" + longRecord + "\n";
    EXPECT_TRUE(tail.waitForOut(want, 5000)) << tail.out().size();
    EXPECT_EQ(tail.stop(SIGINT, 3000), 0);
    EXPECT_EQ(tail.out(), want);
    EXPECT_EQ(tail.err(), "");
}

// Stops a reader at a moment it holds no lock on the log: a writer must not
// meet the lock of a reader that cannot let go. The reader is stopped for
// certain (state T) before the lock is looked at, and let go on again if it
// holds one.
bool stopOutsideLock(Background& reader, const std::string& log) {
    const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool stopped = false;
    for (int round = 0; round < 200 && !stopped; ++round) {
        reader.signal(SIGSTOP);
        for (int i = 0; i < 1000; ++i) {
            const std::string stat = trel_test::readFile("/proc/" + std::to_string(reader.pid()) + "/stat");
            const size_t paren = stat.rfind(')');
            if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T') break;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        stopped = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type == F_UNLCK;
        if (!stopped) {
            reader.signal(SIGCONT);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ::close(fd);
    return stopped;
}

TEST(TrelTail, FollowCountsRecordsOverwrittenBeforeItCouldRead) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 20, 20));
    ASSERT_TRUE(appendNumbered(log, 0, 5));
    Background tail({kTail, "-f", "--numbers", "-n", "100", log});
    ASSERT_TRUE(tail.waitForOut(withNumbers(0, 5), 3000)) << tail.out();
    // The follower is held still while 50 records go through 20 lines:
    // records 5..34 are gone by the time it looks again.
    ASSERT_TRUE(stopOutsideLock(tail, log));
    ASSERT_TRUE(appendNumbered(log, 5, 50));
    tail.signal(SIGCONT);
    EXPECT_TRUE(tail.waitForOut(withNumbers(0, 5) + withNumbers(35, 20), 5000)) << tail.out();
    EXPECT_TRUE(tail.waitForErr("records lost\n", 1000));
    // More after the loss is still followed.
    ASSERT_TRUE(appendNumbered(log, 55, 2));
    EXPECT_TRUE(tail.waitForOut(withNumbers(35, 22), 5000)) << tail.out();
    EXPECT_EQ(tail.stop(SIGTERM, 3000), 0);
    EXPECT_EQ(tail.err(), "treltail: 30 records lost\n");
    EXPECT_EQ(tail.out(), withNumbers(0, 5) + withNumbers(35, 22));
}

// The "next" line of a cursor file: the record a resume prints first.
std::string cursorNext(const std::string& cursor) {
    const std::string text = trel_test::readFile(cursor);
    const size_t at = text.find("\nnext ");
    if (text.rfind("trel-cursor 1\n", 0) != 0 || at == std::string::npos) return "not a cursor: " + text;
    return text.substr(at + 6, text.find('\n', at + 6) - at - 6);
}

TEST(TrelTail, CursorResumesWithoutRepeatingOrSkipping) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    const std::string cursor = dir.path("cursor");
    ASSERT_TRUE(makeLog(log, 100, 20));

    // A first run on an empty log leaves a cursor that means "from the start".
    Result r = run({kTail, "--cursor", cursor, log});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(cursorNext(cursor), "0");

    ASSERT_TRUE(appendNumbered(log, 0, 15));
    std::string seen;
    r = run({kTail, "-n", "1", "--cursor", cursor, log});  // the cursor wins over -n
    seen += r.out;
    EXPECT_EQ(r.out, numbered(0, 15));
    EXPECT_EQ(cursorNext(cursor), "15");

    r = run({kTail, "--cursor", cursor, log});  // nothing new: nothing printed, cursor kept
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(cursorNext(cursor), "15");

    {
        Background tail({kTail, "-f", "-c", cursor, log});
        ASSERT_TRUE(appendNumbered(log, 15, 3));
        ASSERT_TRUE(tail.waitForOut(numbered(15, 3), 5000)) << tail.out();
        EXPECT_EQ(tail.stop(SIGINT, 3000), 0);
        seen += tail.out();
    }
    EXPECT_EQ(cursorNext(cursor), "18");

    ASSERT_TRUE(appendNumbered(log, 18, 2));
    r = run({kTail, "--cursor", cursor, log});
    seen += r.out;
    EXPECT_EQ(seen, numbered(0, 20));  // each once

    // A cursor whose next record was overwritten meanwhile.
    ASSERT_TRUE(appendNumbered(log, 20, 150));  // 100 lines: 70..169 survive
    r = run({kTail, "--cursor", cursor, log});
    EXPECT_EQ(r.err, "treltail: 50 records lost\n");
    EXPECT_EQ(r.out, numbered(70, 100));
    EXPECT_EQ(cursorNext(cursor), "170");
    // Replaced with the mode it had.
    ASSERT_EQ(chmod(cursor.c_str(), 0640), 0);
    ASSERT_TRUE(appendNumbered(log, 170, 1));
    EXPECT_EQ(run({kTail, "--cursor", cursor, log}).out, numbered(170, 1));
    struct stat st;
    ASSERT_EQ(stat(cursor.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(trel_test::readFile(cursor).rfind("trel-cursor 1\nlog ", 0), 0u);
    EXPECT_EQ(cursorNext(cursor), "171");
}

TEST(TrelTail, CursorFilesOfTheOldFormAndWhatIsNoCursor) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    const std::string cursor = dir.path("cursor");
    ASSERT_TRUE(makeLog(log, 100, 20));
    ASSERT_TRUE(appendNumbered(log, 0, 10));
    // The old form holds the last record printed, as one number.
    struct Resume {
        std::string text;
        unsigned from;
    };
    const Resume old[] = {{"3\n", 4}, {"3", 4}, {std::string(36, '0') + "3\n", 4}, {"8 \n\n", 9}};
    for (const Resume& c : old) {
        SCOPED_TRACE(c.text);
        trel_test::writeFile(cursor, c.text);
        const Result r = run({kTail, "--cursor", cursor, log});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, numbered(c.from, 10 - c.from));
        EXPECT_EQ(cursorNext(cursor), "10");
    }
    const std::string id = trel_test::readFile(cursor).substr(18, 16);
    const std::string refused[] = {
        "seven\n", "", "\n", "-3\n", "4294967296\n", "3 4\n", std::string(5000, '0'),
        "trel-cursor 1\nnext 5\n",                                    // no log
        "trel-cursor 1\nlog " + id + "\n",                             // no next
        "trel-cursor 1\nlog " + id + "\nnext 5\nnext 6\n",             // twice
        "trel-cursor 1\nlog " + id + "\nnext 5\nlast 4\n",             // last without its hash
        "trel-cursor 1\nlog " + id + "\nnext 5\nlatest 4\n",           // unknown
        "trel-cursor 1\nlog " + id + "\nnext five\n",
        "trel-cursor 1\nlog XYZ\nnext 5\n",
        "trel-cursor 2\nlog " + id + "\nnext 5\n",
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE(text);
        trel_test::writeFile(cursor, text);
        const Result r = run({kTail, "--cursor", cursor, log});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "treltail: " + cursor + ": not a cursor file\n");
        EXPECT_EQ(trel_test::readFile(cursor), text) << "a refused cursor is left alone";
    }
    // A cursor ahead of the newest record: said, then taken as the end.
    trel_test::writeFile(cursor, "trel-cursor 1\nlog " + id + "\nnext 50\n");
    Result r = run({kTail, "--cursor", cursor, log});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "treltail: " + cursor + ": cursor 50 is ahead of the newest record (9); going on from the end\n");
    EXPECT_EQ(cursorNext(cursor), "10");
    ASSERT_TRUE(appendNumbered(log, 10, 2));
    r = run({kTail, "--cursor", cursor, log});
    EXPECT_EQ(r.out + r.err, numbered(10, 2));
    // Half the numbers lie ahead: exactly 2^31 past the end is ahead too,
    // one more is behind (records long overwritten, counted as lost).
    for (const uint64_t ahead : {uint64_t(1) << 31, (uint64_t(1) << 31) - 1}) {
        SCOPED_TRACE(ahead);
        const std::string next = std::to_string(12 + ahead);
        trel_test::writeFile(cursor, "trel-cursor 1\nlog " + id + "\nnext " + next + "\n");
        r = run({kTail, "--cursor", cursor, log});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "treltail: " + cursor + ": cursor " + next + " is ahead of the newest record (11); going on from the end\n");
        EXPECT_EQ(cursorNext(cursor), "12");
    }
    trel_test::writeFile(cursor, "trel-cursor 1\nlog " + id + "\nnext " + std::to_string(13 + (uint64_t(1) << 31)) + "\n");
    r = run({kTail, "--cursor", cursor, log});
    EXPECT_EQ(r.out, numbered(0, 12));
    EXPECT_EQ(r.err, "treltail: 2147483635 records lost\n");
}

// Raw records with --numbers and a cursor go out through the per-record
// path, not the plain copy: numbers, texts cut at a NUL, and the cursor
// saved along a backlog of more than one save's worth.
TEST(TrelTail, RawRecordsWithNumbersAndACursor) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    const std::string cursor = dir.path("cursor");
    ASSERT_TRUE(makeLog(log, 6000, 20));
    ASSERT_TRUE(appendNumbered(log, 0, 5000));
    Result r = run({kTail, "--numbers", "--cursor", cursor, "-n", "4500", log});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, withNumbers(500, 4500));
    EXPECT_EQ(cursorNext(cursor), "5000");
    ASSERT_TRUE(appendNumbered(log, 5000, 3));
    r = run({kTail, "-N", "-c", cursor, log});
    EXPECT_EQ(r.out, withNumbers(5000, 3));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(cursorNext(cursor), "5003");
    // A NUL in a stored text ends the record's output there, as in the plain copy.
    const trel_test::NulRecords records = trel_test::nulRecords(20261225, 6000);
    std::string want;
    for (size_t i = 0; i < records.printed.size(); ++i) want += std::to_string(i + 1) + "\t" + records.printed[i];
    for (bool text : {true, false}) {
        SCOPED_TRACE(text ? "text" : "binary");
        trel_test::writeFile(dir.path("nul.log"), trel_test::variantLog(text, 15, records.lines));
        std::remove(dir.path("nul.cursor").c_str());
        r = run({kTail, "--numbers", "--cursor", dir.path("nul.cursor"), "-n", "6000", dir.path("nul.log")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == want) << "output of " << r.out.size() << " bytes, want " << want.size();
        EXPECT_EQ(cursorNext(dir.path("nul.cursor")), std::to_string(records.printed.size() + 1));
    }
}

TEST(TrelTail, CursorOfAnotherLogStartsFromTheOldest) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    const std::string cursor = dir.path("cursor");
    ASSERT_TRUE(makeLog(log, 100, 20));
    ASSERT_TRUE(appendNumbered(log, 0, 30));
    ASSERT_EQ(run({kTail, "--cursor", cursor, log}).status, 0);  // next: 30

    // Re-created in place, and a new log renamed over the path: both start
    // again at record 0, below the cursor.
    ASSERT_EQ(run({kCreate, "--force", "--lines", "50", "--width", "20", log}).status, 0);
    ASSERT_TRUE(appendNumbered(log, 0, 5, "new"));
    Result r = run({kTail, "--cursor", cursor, log});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "treltail: log was re-created\n");
    EXPECT_EQ(r.out, numbered(0, 5, "new"));

    const std::string other = dir.path("b.log");
    ASSERT_TRUE(makeLog(other, 100, 20));
    ASSERT_TRUE(appendNumbered(other, 0, 3, "b"));
    ASSERT_EQ(rename(other.c_str(), log.c_str()), 0);
    r = run({kTail, "--cursor", cursor, log});
    EXPECT_EQ(r.err, "treltail: log was re-created\n");
    EXPECT_EQ(r.out, numbered(0, 3, "b"));
    EXPECT_EQ(cursorNext(cursor), "3");

    // The same geometry within the same second gives the same header: the
    // numbering falling back below the cursor's oldest record gives it away.
    ASSERT_TRUE(appendNumbered(log, 3, 200, "b"));  // oldest now 103
    ASSERT_EQ(run({kTail, "--cursor", cursor, log}).status, 0);
    ASSERT_EQ(run({kCreate, "--force", "--lines", "100", "--width", "20", log}).status, 0);
    ASSERT_TRUE(appendNumbered(log, 0, 2, "c"));
    r = run({kTail, "--cursor", cursor, log});
    EXPECT_EQ(r.err, "treltail: log was re-created\n");
    EXPECT_EQ(r.out, numbered(0, 2, "c"));
}

// A log re-created in place with the same header byte for byte (the same
// geometry, or the same second): only the records' texts tell it from the
// old one, and nothing of it may be skipped.
TEST(TrelTail, CursorTellsALogRecreatedInPlaceByItsRecords) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    const std::string cursor = dir.path("cursor");
    ASSERT_TRUE(makeLog(log, 100, 30));
    const std::string fresh = trel_test::readFile(log);
    ASSERT_TRUE(appendNumbered(log, 1, 30));
    ASSERT_EQ(run({kTail, "--cursor", cursor, log}).out, numbered(21, 10));
    const std::string before = trel_test::readFile(cursor);

    struct Case {
        const char* what;
        unsigned records;
        bool byCreate;  // trelcreate --force, else the fresh bytes written back
    };
    const Case cases[] = {{"fewer records than the cursor saw", 2, false},
                          {"more records than it saw", 40, false},
                          {"trelcreate --force", 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        trel_test::writeFile(cursor, before);  // next 30
        if (c.byCreate)
            ASSERT_EQ(run({kCreate, "--force", "-l", "100", "-w", "30", log}).status, 0);
        else
            trel_test::writeFile(log, fresh);
        ASSERT_TRUE(appendNumbered(log, 0, c.records, "new"));
        Result r = run({kTail, "--cursor", cursor, log});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "treltail: log was re-created\n");
        EXPECT_EQ(r.out, numbered(0, c.records, "new"));
        // The new log is the cursor's from now on: no notice, no repeat.
        ASSERT_TRUE(appendNumbered(log, c.records, 1, "new"));
        r = run({kTail, "--cursor", cursor, log});
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, numbered(c.records, 1, "new"));
        EXPECT_EQ(cursorNext(cursor), std::to_string(c.records + 1));
    }
}

// Records that could not be written were not delivered: the cursor stays
// where the last run that could print left it.
TEST(TrelTail, OutputThatFailsNeverMovesTheCursor) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    const std::string cursor = dir.path("cursor");
    ASSERT_TRUE(makeLog(log, 100, 20));
    ASSERT_TRUE(appendNumbered(log, 0, 5));
    ASSERT_EQ(run({kTail, "--cursor", cursor, log}).out, numbered(0, 5));
    ASSERT_TRUE(appendNumbered(log, 5, 6));
    const std::string saved = trel_test::readFile(cursor);
    for (const char* sink : {"closed", "/dev/full"}) {
        SCOPED_TRACE(sink);
        RunOptions o;
        if (std::string(sink) == "closed")
            o.closed = {1};
        else
            o.outFile = sink;
        for (const auto& argv : std::vector<std::vector<std::string>>{{kTail, "--cursor", cursor, log},
                                                                      {kTail, "-f", "--cursor", cursor, log}}) {
            const Result r = run(argv, o);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("treltail: standard output: "), std::string::npos) << r.err;
            EXPECT_EQ(trel_test::readFile(cursor), saved);
        }
    }
    EXPECT_EQ(run({kTail, "--cursor", cursor, log}).out, numbered(5, 6));
}

TEST(TrelTail, FollowGoesOnAcrossReCreationRenameAndRemoval) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 100, 20));
    ASSERT_TRUE(appendNumbered(log, 0, 3));
    Background tail({kTail, "-f", log});
    ASSERT_TRUE(tail.waitForOut(numbered(0, 3), 3000)) << tail.out();
    std::string want = numbered(0, 3);

    ASSERT_EQ(run({kCreate, "--force", "--lines", "40", "--width", "30", log}).status, 0);
    ASSERT_TRUE(appendNumbered(log, 0, 2, "in place "));
    want += numbered(0, 2, "in place ");
    EXPECT_TRUE(tail.waitForOut(want, 5000)) << tail.out();
    EXPECT_TRUE(tail.waitForErr("treltail: log was re-created\n", 1000)) << tail.err();

    const std::string other = dir.path("b.log");
    ASSERT_TRUE(makeLog(other, 30, 20));
    ASSERT_TRUE(appendNumbered(other, 0, 2, "renamed "));
    ASSERT_EQ(rename(other.c_str(), log.c_str()), 0);
    want += numbered(0, 2, "renamed ");
    EXPECT_TRUE(tail.waitForOut(want, 5000)) << tail.out();

    ASSERT_EQ(unlink(log.c_str()), 0);
    EXPECT_TRUE(tail.waitForErr("treltail: " + log + ": log was removed; waiting for it to return\n", 5000))
        << tail.err();
    ASSERT_TRUE(makeLog(log, 30, 20));
    ASSERT_TRUE(appendNumbered(log, 0, 2, "back "));
    want += numbered(0, 2, "back ");
    EXPECT_TRUE(tail.waitForOut(want, 5000)) << tail.out();
    EXPECT_EQ(tail.stop(SIGTERM, 3000), 0);
    EXPECT_EQ(tail.out(), want);
    EXPECT_EQ(tail.err(), "treltail: log was re-created\ntreltail: log was re-created\ntreltail: " + log +
                              ": log was removed; waiting for it to return\ntreltail: log was re-created\n");
}

// The "log" of each JSON line: the identity of the log the record belongs to.
std::vector<std::string> jsonLogs(const std::string& out) {
    std::vector<std::string> logs;
    for (size_t at = 0; (at = out.find("\"log\":\"", at)) != std::string::npos; at += 7)
        logs.push_back(out.substr(at + 7, out.find('"', at + 7) - at - 7));
    return logs;
}

// A follower with a cursor, and the log re-created in place under it (the
// same bytes as when it was made) and filled past the old numbering: every
// new record comes out, under a new identity that the cursor keeps.
TEST(TrelTail, FollowTellsALogRecreatedInPlaceAndNamesItAnew) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    const std::string cursor = dir.path("cursor");
    ASSERT_TRUE(makeLog(log, 100, 30));
    const std::string fresh = trel_test::readFile(log);
    ASSERT_TRUE(appendNumbered(log, 0, 30));
    const std::vector<std::string> fileId = jsonLogs(run({kTail, "-n", "1", "-o", "json", log}).out);
    ASSERT_EQ(fileId.size(), 1u);

    Background tail({kTail, "-f", "-n", "1", "-o", "cat", "--cursor", cursor, log});
    ASSERT_TRUE(tail.waitForOut("r29\n", 3000)) << tail.out();
    std::fstream(log, std::ios::binary | std::ios::in | std::ios::out) << fresh;  // never shorter
    ASSERT_TRUE(appendNumbered(log, 0, 40, "new"));
    EXPECT_TRUE(tail.waitForOut("new39\n", 5000)) << tail.out();
    EXPECT_EQ(tail.stop(SIGTERM, 3000), 0);
    EXPECT_EQ(tail.out(), "r29\n" + numbered(0, 40, "new"));
    EXPECT_EQ(tail.err(), "treltail: log was re-created\n");

    // JSON with the cursor names the new log as the cursor does; without a
    // cursor, the file's identity, which did not change.
    ASSERT_TRUE(appendNumbered(log, 40, 1, "new"));
    const std::vector<std::string> named = jsonLogs(run({kTail, "-o", "json", "--cursor", cursor, log}).out);
    ASSERT_EQ(named.size(), 1u);
    EXPECT_NE(named[0], fileId[0]);
    EXPECT_NE(trel_test::readFile(cursor).find("log " + named[0] + "\nfile " + fileId[0] + "\nnext 41\n"),
              std::string::npos)
        << trel_test::readFile(cursor);
    EXPECT_EQ(jsonLogs(run({kTail, "-n", "1", "-o", "json", log}).out), fileId);
}

TEST(TrelTail, FollowEndsWhenItsReaderGoes) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 100, 20));
    ASSERT_TRUE(appendNumbered(log, 0, 10));
    RunOptions o;
    o.timeoutMs = 8000;
    const Result r = run({"/bin/sh", "-c", "\"$0\" -f \"$1\" | head -3", kTail, log}, o);
    EXPECT_EQ(r.status, 0) << "still running on an idle log after head ended";
    EXPECT_EQ(r.out, numbered(0, 3));
}

// -f on a path with nothing there yet waits for a log to appear, says so,
// and prints it from its oldest record; a removal later is waited out as
// before. -F is the same.
TEST(TrelTail, FollowWaitsForAPathNotThereYet) {
    trel_test::TempDir dir;
    const std::string log = dir.path("later.log");
    for (const char* follow : {"-f", "-F"}) {
        SCOPED_TRACE(follow);
        Background tail({kTail, follow, log});
        ASSERT_TRUE(tail.waitForErr("treltail: " + log + ": no log there yet; waiting for one\n", 5000)) << tail.err();
        ASSERT_TRUE(makeLog(log, 100, 20));
        ASSERT_TRUE(appendNumbered(log, 0, 3));
        EXPECT_TRUE(tail.waitForOut(numbered(0, 3), 5000)) << tail.out();
        ASSERT_TRUE(appendNumbered(log, 3, 2));
        EXPECT_TRUE(tail.waitForOut(numbered(0, 5), 5000)) << tail.out();
        EXPECT_EQ(tail.stop(SIGTERM, 3000), 0);
        EXPECT_EQ(tail.out(), numbered(0, 5));
        EXPECT_EQ(tail.err(), "treltail: " + log + ": no log there yet; waiting for one\ntreltail: " + log +
                                  ": a log is there now; following it\n");
        ASSERT_EQ(unlink(log.c_str()), 0);
    }
    // -q says nothing of it; a cursor saved before the log went is resumed in it.
    const std::string cursor = dir.path("cursor");
    ASSERT_TRUE(makeLog(log, 100, 20));
    ASSERT_TRUE(appendNumbered(log, 0, 4));
    ASSERT_EQ(run({kTail, "-n", "2", "-c", cursor, log}).out, numbered(2, 2));
    ASSERT_EQ(rename(log.c_str(), (log + ".away").c_str()), 0);
    Background tail({kTail, "-q", "-f", "-c", cursor, log});
    ASSERT_TRUE(tail.pump(200));
    ASSERT_EQ(rename((log + ".away").c_str(), log.c_str()), 0);
    ASSERT_TRUE(appendNumbered(log, 4, 1));
    EXPECT_TRUE(tail.waitForOut(numbered(4, 1), 5000)) << tail.out();
    EXPECT_EQ(tail.stop(SIGTERM, 3000), 0);
    EXPECT_EQ(tail.out(), numbered(4, 1));
    EXPECT_EQ(tail.err(), "");
}

// CPU time the process has used so far, in clock ticks.
long cpuTicks(pid_t pid) {
    const std::string stat = trel_test::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');  // the name may hold spaces
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state to cmajflt
    long user = 0, system = 0;
    fields >> user >> system;
    return user + system;
}

// A follower sleeps between records: the events of its own watches must
// not wake it again and again once something has happened.
TEST(TrelTail, FollowerIdlesBetweenRecords) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 100, 20));
    Background tail({kTail, "-f", log});
    ASSERT_TRUE(appendNumbered(log, 0, 1));
    ASSERT_TRUE(tail.waitForOut(numbered(0, 1), 5000)) << tail.out();
    // Renamed over the path: the folder's events, and a watch moved to the new file.
    const std::string other = dir.path("b.log");
    ASSERT_TRUE(makeLog(other, 100, 20));
    ASSERT_EQ(rename(other.c_str(), log.c_str()), 0);
    ASSERT_TRUE(appendNumbered(log, 0, 1, "new "));
    ASSERT_TRUE(tail.waitForOut(numbered(0, 1) + numbered(0, 1, "new "), 5000)) << tail.out();
    const long before = cpuTicks(tail.pid());
    tail.pump(1500);
    // Asleep it takes next to nothing; one that spins takes most of the time.
    EXPECT_LT(cpuTicks(tail.pid()) - before, sysconf(_SC_CLK_TCK) / 5);
    EXPECT_EQ(tail.stop(SIGTERM, 3000), 0);
}

}  // namespace
