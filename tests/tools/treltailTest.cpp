// treltail: the last records, --from, following a writer, lost records and
// resuming from a cursor.
#include <gtest/gtest.h>
#include <signal.h>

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
        {{"--lines", "100"}, numbered(0, 30)},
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
    trel_test::ChildWriteLock lock(log, 700);  // longer than the library's own retries
    ASSERT_TRUE(lock.held());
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

TEST(TrelTail, FollowCountsRecordsOverwrittenBeforeItCouldRead) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 20, 20));
    ASSERT_TRUE(appendNumbered(log, 0, 5));
    Background tail({kTail, "-f", "--numbers", "-n", "100", log});
    ASSERT_TRUE(tail.waitForOut(withNumbers(0, 5), 3000)) << tail.out();
    // The follower is held still while 50 records go through 20 lines:
    // records 5..34 are gone by the time it looks again.
    tail.signal(SIGSTOP);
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

TEST(TrelTail, CursorResumesWithoutRepeatingOrSkipping) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    const std::string cursor = dir.path("cursor");
    ASSERT_TRUE(makeLog(log, 100, 20));
    ASSERT_TRUE(appendNumbered(log, 0, 15));

    std::string seen;
    Result r = run({kTail, "--cursor", cursor, log});  // no cursor yet: the last 10
    ASSERT_EQ(r.status, 0) << r.err;
    seen += r.out;
    EXPECT_EQ(trel_test::readFile(cursor), "14\n");

    ASSERT_TRUE(appendNumbered(log, 15, 4));
    r = run({kTail, "-n", "1", "--cursor", cursor, log});  // the cursor wins over -n
    seen += r.out;
    EXPECT_EQ(r.out, numbered(15, 4));
    EXPECT_EQ(trel_test::readFile(cursor), "18\n");

    r = run({kTail, "--cursor", cursor, log});  // nothing new: nothing printed, cursor kept
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(trel_test::readFile(cursor), "18\n");

    {
        Background tail({kTail, "-f", "-c", cursor, log});
        ASSERT_TRUE(appendNumbered(log, 19, 3));
        ASSERT_TRUE(tail.waitForOut(numbered(19, 3), 5000)) << tail.out();
        EXPECT_EQ(tail.stop(SIGINT, 3000), 0);
        seen += tail.out();
    }
    EXPECT_EQ(trel_test::readFile(cursor), "21\n");

    ASSERT_TRUE(appendNumbered(log, 22, 2));
    r = run({kTail, "--cursor", cursor, log});
    seen += r.out;
    EXPECT_EQ(seen, numbered(5, 19));  // 5..23, each once

    // A cursor whose next record was overwritten meanwhile.
    ASSERT_TRUE(appendNumbered(log, 24, 150));  // 100 lines: 74..173 survive
    r = run({kTail, "--cursor", cursor, log});
    EXPECT_EQ(r.err, "treltail: 50 records lost\n");
    EXPECT_EQ(r.out, numbered(74, 100));
    EXPECT_EQ(trel_test::readFile(cursor), "173\n");

    trel_test::writeFile(cursor, "seven\n");
    r = run({kTail, "--cursor", cursor, log});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "treltail: " + cursor + ": not a record number\n");
}

}  // namespace
