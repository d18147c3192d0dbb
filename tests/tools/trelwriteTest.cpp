// trelwrite: arguments and standard input, long lines, message records, creation
// and a file it may not write.
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <unistd.h>
#include <regex>
#include <thread>

#include "testSupport.h"
#include "toolsRunner.h"
#include "trel.h"

using namespace trel_tools_test;

namespace {

// The status check is non-fatal: when the dump fails, the test is marked failed with the tool's
// standard error, and whatever was printed is still returned for the caller to compare.
std::string dump(const std::string& log) {
    const Result r = run({kDump, log});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

RunOptions input(std::string text) {
    RunOptions o;
    o.input = std::move(text);
    return o;
}

TEST(TrelWrite, ArgumentsAndStandardInputBecomeRecords) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 50, 20));

    Result r = run({kWrite, log, "first", "two\nlines", "", "a record of thirty-one characters"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    // Empty lines take no record; the last line needs no newline; a NUL
    // cannot be stored and must not cut off the lines after it.
    r = run({kWrite, log}, input(std::string("in 1\n\nin\0 2\r\nlast", 17)));
    // The explicit length 17 in the call above is what carries the NUL into the input; built from
    // the literal alone, the string would end at "in".
    EXPECT_EQ(r.status, 0) << r.err;
    // Newlines inside an argument split it, so "two\nlines" gives two records and the empty
    // argument none. The NUL comes back as a space, hence two spaces in "in  2", and the carriage
    // return is kept as data.
    EXPECT_EQ(dump(log), "first\ntwo\nlines\na record of thirty-one characters\nin 1\nin  2\r\nlast\n");

    r = run({kWrite, log}, input(""));
    EXPECT_EQ(r.status, 0);
    // Record numbers start at 0: four from the arguments (0 to 3) and three from standard input (4
    // to 6). The empty input in between must not use up a number.
    EXPECT_EQ(run({kTail, "-n", "1", "--numbers", log}).out, "6\tlast\n") << "numbers follow without a gap";
}

TEST(TrelWrite, LargeInputKeepsEveryLineInOrder) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 3000, 40));
    // Lines of many lengths, so that the 1 MiB reads end inside lines; some
    // records take several lines of the log.
    std::string text, expectTail;
    const unsigned count = 120000;
    std::vector<std::string> lines;
    for (unsigned n = 0; n < count; ++n) {
        // Up to 52 letters follow the number. For n = 10 that is 70 % 53 = 17 times 'k', a line of
        // 19 bytes. The longest has 6 + 52 = 58 bytes, over the width of 40, so it needs a second
        // line of the log.
        std::string line = std::to_string(n) + std::string((n * 7) % 53, 'a' + char(n % 26));
        text += line + "\n";
        lines.push_back(line);
    }
    const Result r = run({kWrite, log}, input(text));
    ASSERT_EQ(r.status, 0) << r.err;

    const Result info = run({kInfo, "--json", log});
    // Each input line makes one record counted from 0, so the newest is 119999. The comma in the
    // pattern keeps a longer number with the same leading digits from matching.
    EXPECT_NE(info.out.find("\"newest_record\": " + std::to_string(count - 1) + ","), std::string::npos) << info.out;
    // Whatever survives is the newest stretch of the input, whole.
    const std::string out = dump(log);
    ASSERT_FALSE(out.empty());
    std::vector<std::string> got;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        got.push_back(out.substr(at, nl - at));
    // Records take at most two of the 3000 lines, so well over 1000 must survive. The bound also
    // keeps the comparison below from passing on next to nothing, and makes skipping the first
    // element valid.
    ASSERT_GT(got.size(), 1000u);
    // The oldest record may be the surviving tail of a longer one.
    const std::vector<std::string> want(lines.end() - long(got.size()), lines.end());
    // The three-iterator form of std::equal does not check the second range's length; want is cut
    // to got.size() above, so both ranges end together.
    EXPECT_TRUE(std::equal(got.begin() + 1, got.end(), want.begin() + 1));
    EXPECT_EQ(run({kInfo, "--verify", log}).status, 0);
}

TEST(TrelWrite, TooLongLinesAreReportedAndSkipped) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 5, 20));  // 20 + 3 * 18 = 74 bytes at most
    // Exactly at the limit, while the 75 bytes of 'x' are one over it: the pair pins the boundary
    // from both sides.
    const std::string fits(74, 'y');
    std::string text = "ok1\n" + std::string(75, 'x') + "\nok2\n" + fits + "\n";
    // The 'z' line has 3145728 bytes, so the tool must drop it across reads and still find ok3
    // after it. The 'w' line has no newline and must be reported at the end of input.
    text += std::string(3 << 20, 'z') + "\nok3\n" + std::string(70000, 'w');  // longer than a read; last line
    const Result r = run({kWrite, log}, input(text));
    EXPECT_EQ(r.status, 1);
    // Skipped lines still count in the numbering, so the three refused ones are 2, 5 and 7 of the
    // input.
    EXPECT_EQ(r.err,
              "trelwrite: line 2: 75 bytes, longer than the 74 this log takes; skipped\n"
              "trelwrite: line 5: 3145728 bytes, longer than the 74 this log takes; skipped\n"
              "trelwrite: line 7: 70000 bytes, longer than the 74 this log takes; skipped\n");
    // The 4-line record wraps over ok1, and ok3 then takes ok2's line.
    EXPECT_EQ(dump(log), fits + "\nok3\n");

    // One refused argument sets status 1 but does not stop the others from being stored. Arguments
    // are counted from 1, after the log's name.
    const Result args = run({kWrite, log, "fine", std::string(80, 'v')});
    EXPECT_EQ(args.status, 1);
    EXPECT_EQ(args.err, "trelwrite: argument 2: 80 bytes, longer than the 74 this log takes; skipped\n");
    EXPECT_EQ(run({kTail, "-n", "1", log}).out, "fine\n");
}

// Wall-clock time, because the tests compare it with the time stored in message records; a
// monotonic clock has another origin. Nanoseconds are cut, not rounded: 2 s and 1999 ns give
// 2000001.
int64_t nowMicros() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Empty lines in the middle are kept, but a final newline adds no empty element: "a\n\nb\n" gives
// "a", "", "b". Text without a final newline keeps its last line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        const size_t nl = text.find('\n', at);
        // With no newline left, nl is npos and the length nl - at is huge; substr clips it to the
        // rest of the text.
        out.push_back(text.substr(at, nl - at));
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

TEST(TrelWrite, TagPriorityAndIdMakeMessageRecords) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    // Twenty lines leave room for all eight records of this test, so nothing wraps and the
    // positions counted below stay valid.
    ASSERT_TRUE(makeLog(log, 20, 120));
    const int64_t before = nowMicros();
    // Priorities are facility * 8 + severity: local3.warning is 19 * 8 + 4 = 156, and "err"
    // without a facility falls under user, 1 * 8 + 3 = 11. The default 13 is user.notice. In the
    // standard input row the empty line does become a record, unlike in plain mode.
    const struct {
        std::vector<std::string> args;
        std::string input;
        int priority;
        std::string tag;
        bool pid;
        std::vector<std::string> texts;
    } cases[] = {
        {{"--timestamp", log, "from args"}, "", 13, "trelwrite", false, {"from args"}},
        {{"-t", "app", log}, "from stdin\n\nlast", 13, "app", false, {"from stdin", "", "last"}},
        {{"-p", "local3.warning", "-i", log, "x"}, "", 19 << 3 | 4, "trelwrite", true, {"x"}},
        {{"--priority", "27", "--tag", "bad tag:[x", "--id", log, "y"}, "", 27, "bad_tag__x", true, {"y"}},
        {{"-p", "err", log, "z"}, "", 11, "trelwrite", false, {"z"}},
    };
    size_t recordCount = 0;
    std::vector<std::string> all;
    // All cases append to the same log. recordCount is the number of records before the current
    // run, so the new ones start at that index.
    for (const auto& c : cases) {
        std::vector<std::string> argv = {kWrite};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Result r = run(argv, input(c.input));
        ASSERT_EQ(r.status, 0) << r.err;
        all = lines(dump(log));
        ASSERT_EQ(all.size(), recordCount + c.texts.size());
        for (size_t i = 0; i < c.texts.size(); ++i) {
            const std::string& rec = all[recordCount + i];
            TrelMsg m;
            ASSERT_EQ(trel_parse_msg(rec.data(), rec.size(), &m), 1) << rec;
            EXPECT_EQ(m.iPriority, c.priority) << rec;
            EXPECT_EQ(std::string(m.pTag, m.iTagLength), c.tag) << rec;
            // A negative iPid means that the record carries no process id.
            EXPECT_EQ(m.iPid >= 0, c.pid) << rec;
            if (c.pid) {
                // The id must be that of the tool's own process, not of the test that started it.
                EXPECT_NE(m.iPid, int32_t(getpid()));
            }
            EXPECT_EQ(std::string(m.pText, m.iTextLength), c.texts[i]);
            EXPECT_GE(m.iTimeMicros, before);
            // Read after the run has ended, so together with before it brackets the moment of
            // writing.
            EXPECT_LE(m.iTimeMicros, nowMicros());
        }
        recordCount = all.size();
    }
    // Without any of them records stay as given.
    ASSERT_EQ(run({kWrite, log, "raw"}, {}).status, 0);
    // The whole record must equal the argument, which rules out a prefix left on by default.
    EXPECT_EQ(lines(dump(log)).back(), "raw");

    // Usage errors end with status 2, apart from the 1 for refused records. "err" is a known
    // severity but "error" is not, and 192 is one past the highest priority, 23 * 8 + 7 = 191.
    const std::pair<std::vector<std::string>, std::string> bad[] = {
        {{kWrite, "-p", "daemon.error", log, "x"}, "--priority wants"},
        {{kWrite, "-p", "192", log, "x"}, "--priority wants"},
        {{kWrite, "-t", "", log, "x"}, "--tag wants"},
    };
    for (const auto& [argv, message] : bad) {
        const Result r = run(argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
}

// Input stored otherwise than given is said on standard error, and the
// status stays 0; the create option has its three spellings.
TEST(TrelWrite, ChangedInputIsSaidAndEveryCreateSpellingWorks) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 20, 120));
    const std::string long60(60, 'a'), cut48(48, 'a');
    const struct {
        std::vector<std::string> args;
        std::string input, stored, err;
    } cases[] = {
        {{"-t", "good", log, "x"}, "", " good: ", ""},
        {{"-t", "bad tag", log, "x"}, "", " bad_tag: ",
         "trelwrite: warning: tag stored as 'bad_tag' (space, '[', ':' and unprintable bytes become '_')\n"},
        {{"--tag", "a:b[c", log, "x"}, "", " a_b_c: ",
         "trelwrite: warning: tag stored as 'a_b_c' (space, '[', ':' and unprintable bytes become '_')\n"},
        {{"-t", long60, log, "x"}, "", " " + cut48 + ": ", "trelwrite: warning: tag cut to 48 characters: '" + cut48 + "'\n"},
        {{log}, std::string("one\0two\nthree\0\n", 14), "one two",
         "trelwrite: warning: line 1: NUL bytes stored as spaces\n"},
        {{"-C", "5", dir.path("c1.log"), "made"}, "", "made", ""},
        {{"-c", "5", dir.path("c2.log"), "made"}, "", "made", ""},
        {{"--create-lines", "5", dir.path("c3.log"), "made"}, "", "made", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {kWrite};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(argv));
        const Result r = run(argv, input(c.input));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.err);
        // The log is followed by one text argument, or comes last when the text is on standard
        // input. The create rows each name a log of their own, so the path is taken from the
        // command.
        const std::string path = argv[argv.size() - (c.input.empty() ? 2 : 1)];
        const std::vector<std::string> recs = lines(dump(path));
        ASSERT_FALSE(recs.empty());
        // The standard input row stores two records and its expected text belongs to the first,
        // hence the second from the end.
        const std::string& last = recs[recs.size() - (c.input.empty() ? 1 : 2)];
        // A search, since message records begin with a prefix holding the time. The space before
        // the tag in the expected text shows that nothing precedes it within the tag.
        EXPECT_NE(last.find(c.stored), std::string::npos) << last;
    }
}

// Lines from a pipe are stamped as they arrive, not when the input ends.
TEST(TrelWrite, PipedLinesAreStampedWhenRead) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 20, 120));
    // The shell returns the status of the pipeline's last command, so the check below sees the
    // tool's own status.
    const Result r = run({"/bin/sh", "-c", "(echo first; sleep 0.4; echo second) | " + kWrite + " -t prog " + log});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> recs = lines(dump(log));
    ASSERT_EQ(recs.size(), 2u);
    TrelMsg a, b;
    ASSERT_EQ(trel_parse_msg(recs[0].data(), recs[0].size(), &a), 1);
    ASSERT_EQ(trel_parse_msg(recs[1].data(), recs[1].size(), &b), 1);
    // The lines are sent 400 ms apart; 100 ms of slack allows for a tool that starts late and
    // reads "first" after a delay. Stamping at the end of input would give a difference near zero.
    EXPECT_GE(b.iTimeMicros - a.iTimeMicros, 300000);
}

// The prefix counts against a record's room: a line that fits as a plain
// record may not fit as a message record.
TEST(TrelWrite, PrefixCountsTowardsTheLimit) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 4, 100));  // 100 + 2 * 98 = 296 bytes a record
    const std::string text(280, 'v');
    // As a plain record the 280 bytes fit in 296 and take three of the four lines, which leaves
    // one for "ok" later without overwriting anything.
    EXPECT_EQ(run({kWrite, log, text}).status, 0);
    const Result r = run({kWrite, "-t", "t", log, "ok", text});
    EXPECT_EQ(r.status, 1);
    // The prefix with the tag "t" takes 43 bytes: 280 + 43 = 323. The message gives the length
    // with the prefix, not that of the argument.
    EXPECT_NE(r.err.find("argument 2: 323 bytes, longer than the 296"), std::string::npos) << r.err;
    const std::vector<std::string> recs = lines(dump(log));
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0], text);
    // Just the end is compared, because the prefix before it holds a time that changes with each
    // run.
    EXPECT_EQ(recs[1].substr(recs[1].size() - 5), "t: ok");
}

TEST(TrelWrite, CreateLinesMakesAMissingLogOnly) {
    trel_test::TempDir dir;
    const std::string log = dir.path("new.log");
    Result r = run({kWrite, "--create-lines", "8", "--width", "30", log, "hello"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The header has 85 bytes, and each line takes 17 more than its width: 85 + 8 * (30 + 17) =
    // 461.
    EXPECT_EQ(trel_test::readFile(log).size(), 85u + 8 * 47);
    EXPECT_EQ(dump(log), "hello\n");
    // An existing log is appended to, never recreated.
    r = run({kWrite, "-c", "20", log, "again"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Had -c 20 made the log anew, it would have 85 + 20 * 137 = 2825 bytes.
    EXPECT_EQ(trel_test::readFile(log).size(), 85u + 8 * 47);
    EXPECT_EQ(dump(log), "hello\nagain\n");
    // Default width 120.
    r = run({kWrite, "-c", "3", dir.path("b.log"), "x"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(trel_test::readFile(dir.path("b.log")).size(), 85u + 3 * 137);
}

TEST(TrelWrite, WritersRacingToCreateMakeOneLog) {
    trel_test::TempDir dir;
    const std::string log = dir.path("race.log");
    std::vector<std::thread> writers;
    // The -1 shows up as a failure if a thread never stores its result. Each thread writes its own
    // element, so no lock is needed, and the values are read after the joins.
    std::vector<int> status(8, -1);
    for (int i = 0; i < 8; ++i)
        writers.emplace_back(
            [&, i] { status[size_t(i)] = run({kWrite, "-c", "50", log, "w" + std::to_string(i)}).status; });
    for (std::thread& t : writers) t.join();
    for (int s : status) EXPECT_EQ(s, 0);
    std::string out = dump(log);
    std::vector<std::string> got;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        got.push_back(out.substr(at, nl - at));
    // The order in which the writers get in is open, so the records are sorted first. A writer
    // that replaced a log just made by another would lose records here.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7"}));
}

TEST(TrelWrite, WaitsForAnotherWritersLock) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 10, 20));
    // Held longer than the library's own retries last.
    trel_test::LockPeer lock(log);
    ASSERT_TRUE(lock.holdFor(F_WRLCK, 700));
    const Result r = run({kWrite, log, "after the lock"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(lock.releasing(0)) << "the write ended before the lock was let go";
    EXPECT_EQ(dump(log), "after the lock\n");
}

TEST(TrelWrite, ReadOnlyFileIsRefusedAndLeftAlone) {
    trel_test::TempDir dir;
    // Lets the unprivileged user enter the folder, which is needed to reach both the log and the
    // copied program.
    ASSERT_EQ(chmod(dir.dir().c_str(), 0755), 0);
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 5, 20));
    ASSERT_TRUE(appendNumbered(log, 0, 2));
    ASSERT_EQ(chmod(log.c_str(), 0444), 0);
    const std::string before = trel_test::readFile(log);
    // Root could write it regardless of its mode, so the command runs as an
    // unprivileged user, from a copy beside the log: the build tree may lie
    // in a folder that user cannot enter.
    const std::string write = dir.path("trelwrite");
    std::filesystem::copy_file(kWrite, write);
    std::filesystem::copy_file(TREL_SHARED_LIBRARY_PATH, dir.path("libtrel.so.1"));
    ASSERT_EQ(chmod(write.c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.path("libtrel.so.1").c_str(), 0755), 0);
    RunOptions o;
    o.unprivileged = true;
    // Makes the dynamic loader find the copied library beside the program instead of one in the
    // build tree.
    o.env = {"LD_LIBRARY_PATH=" + dir.dir()};
    // The refusal must be the same whether the text comes as an argument or, with two elements in
    // argv, on standard input.
    for (const auto& argv : std::vector<std::vector<std::string>>{{write, log, "more"}, {write, log}}) {
        o.input = argv.size() == 2 ? "more\n" : "";
        const Result r = run(argv, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "trelwrite: " + log + ": Permission denied\n");
    }
    // Compares the raw bytes, so a change to the header would be noticed even if the records still
    // read the same.
    EXPECT_EQ(trel_test::readFile(log), before);
    EXPECT_EQ(dump(log), "r0\nr1\n");
}

}  // namespace
