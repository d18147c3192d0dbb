// trelwrite: arguments and standard input, long lines, timestamps, creation
// and a file it may not write.
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "testSupport.h"
#include "toolsRunner.h"

using namespace trel_tools_test;

namespace {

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
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dump(log), "first\ntwo\nlines\na record of thirty-one characters\nin 1\nin  2\r\nlast\n");

    r = run({kWrite, log}, input(""));
    EXPECT_EQ(r.status, 0);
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
        std::string line = std::to_string(n) + std::string((n * 7) % 53, 'a' + char(n % 26));
        text += line + "\n";
        lines.push_back(line);
    }
    const Result r = run({kWrite, log}, input(text));
    ASSERT_EQ(r.status, 0) << r.err;

    const Result info = run({kInfo, "--json", log});
    EXPECT_NE(info.out.find("\"newest_record\": " + std::to_string(count - 1) + ","), std::string::npos) << info.out;
    // Whatever survives is the newest stretch of the input, whole.
    const std::string out = dump(log);
    ASSERT_FALSE(out.empty());
    std::vector<std::string> got;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        got.push_back(out.substr(at, nl - at));
    ASSERT_GT(got.size(), 1000u);
    // The oldest record may be the surviving tail of a longer one.
    const std::vector<std::string> want(lines.end() - long(got.size()), lines.end());
    EXPECT_TRUE(std::equal(got.begin() + 1, got.end(), want.begin() + 1));
    EXPECT_EQ(run({kInfo, "--verify", log}).status, 0);
}

TEST(TrelWrite, TooLongLinesAreReportedAndSkipped) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 5, 20));  // 20 + 3 * 18 = 74 bytes at most
    const std::string fits(74, 'y');
    std::string text = "ok1\n" + std::string(75, 'x') + "\nok2\n" + fits + "\n";
    text += std::string(3 << 20, 'z') + "\nok3\n" + std::string(70000, 'w');  // longer than a read; last line
    const Result r = run({kWrite, log}, input(text));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "trelwrite: line 2: 75 bytes, longer than the 74 this log takes; skipped\n"
              "trelwrite: line 5: 3145728 bytes, longer than the 74 this log takes; skipped\n"
              "trelwrite: line 7: 70000 bytes, longer than the 74 this log takes; skipped\n");
    // The 4-line record wraps over ok1, and ok3 then takes ok2's line.
    EXPECT_EQ(dump(log), fits + "\nok3\n");

    const Result args = run({kWrite, log, "fine", std::string(80, 'v')});
    EXPECT_EQ(args.status, 1);
    EXPECT_EQ(args.err, "trelwrite: argument 2: 80 bytes, longer than the 74 this log takes; skipped\n");
    EXPECT_EQ(run({kTail, "-n", "1", log}).out, "fine\n");
}

TEST(TrelWrite, TimestampPrefixesLocalTimeWithMilliseconds) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 10, 60));
    EXPECT_EQ(run({kWrite, "--timestamp", log, "from args"}).status, 0);
    EXPECT_EQ(run({kWrite, "-t", log}, input("from stdin\n")).status, 0);
    const std::string out = dump(log);
    const std::regex stamped(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d) from args\n)"
                             R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d) from stdin\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, stamped)) << out;
    EXPECT_LE(m[1].str(), m[2].str());
    // The time is today's local time, not some fixed text.
    char today[16];
    const time_t now = time(nullptr);
    struct tm tm;
    strftime(today, sizeof today, "%Y-%m-%d", localtime_r(&now, &tm));
    EXPECT_EQ(m[2].str().substr(0, 10), today);
}

TEST(TrelWrite, CreateLinesMakesAMissingLogOnly) {
    trel_test::TempDir dir;
    const std::string log = dir.path("new.log");
    Result r = run({kWrite, "--create-lines", "8", "--width", "30", log, "hello"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(trel_test::readFile(log).size(), 85u + 8 * 47);
    EXPECT_EQ(dump(log), "hello\n");
    // An existing log is appended to, never recreated.
    r = run({kWrite, "-c", "20", log, "again"});
    EXPECT_EQ(r.status, 0) << r.err;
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
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7"}));
}

TEST(TrelWrite, WaitsForAnotherWritersLock) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 10, 20));
    // Held longer than the library's own retries last.
    trel_test::ChildWriteLock lock(log, 700);
    ASSERT_TRUE(lock.held());
    const Result r = run({kWrite, log, "after the lock"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(lock.releasing(0)) << "the write ended before the lock was let go";
    EXPECT_EQ(dump(log), "after the lock\n");
}

TEST(TrelWrite, ReadOnlyFileIsRefusedAndLeftAlone) {
    trel_test::TempDir dir;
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
    o.env = {"LD_LIBRARY_PATH=" + dir.dir()};
    for (const auto& argv : std::vector<std::vector<std::string>>{{write, log, "more"}, {write, log}}) {
        o.input = argv.size() == 2 ? "more\n" : "";
        const Result r = run(argv, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "trelwrite: " + log + ": Permission denied\n");
    }
    EXPECT_EQ(trel_test::readFile(log), before);
    EXPECT_EQ(dump(log), "r0\nr1\n");
}

}  // namespace
