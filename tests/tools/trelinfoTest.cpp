// trelinfo: the description of a log, as text and JSON, and --verify on
// sound and damaged logs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <set>

#include "testSupport.h"
#include "toolsRunner.h"
#include "trelLayout.h"

using namespace trel_tools_test;
using trel_test::concat;
using trel_test::FixtureLine;
using trel_test::contLine;
using trel_test::emptyLine;
using trel_test::lastLine;

namespace {

// The creation time from the header bytes, as the command should show it.
std::string createdOf(const std::string& log) {
    // The time is eight hex digits at byte 21 of a text log's header. localtime_r turns it into
    // this process's time zone, so the expected text holds only while the command runs in the same
    // zone.
    const time_t t = time_t(std::stoul(trel_test::readFile(log).substr(21, 8), nullptr, 16));
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
    std::string s = buf;
    // strftime's %z gives an offset like +0200 where the command prints +02:00, so the colon goes
    // in before the last two digits.
    return s.insert(s.size() - 2, ":");
}

// The log's identity as treltail keeps it in a cursor: both must agree.
std::string identityOf(const std::string& log) {
    // Lets treltail write a cursor file beside the log, then takes what follows "log " up to the
    // end of that line. The five characters skipped are the newline, the word and the space.
    const std::string cursor = log + ".cursor";
    run({kTail, "-n", "0", "--cursor", cursor, log});
    const std::string text = trel_test::readFile(cursor);
    // Removed so that a later call for the same log does not find this cursor.
    unlink(cursor.c_str());
    const size_t at = text.find("\nlog ");
    // "none" has four characters, so the check for 16 in the test below also catches a cursor
    // without a log line.
    return at == std::string::npos ? "none" : text.substr(at + 5, text.find('\n', at + 5) - at - 5);
}

// Twenty-five records of one line each go into ten lines, so 0 to 14 are overwritten and 15 to 24
// remain. The file is 85 + 10 * 37 = 455 bytes.
TEST(TrelInfo, DescribesATextLog) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 10, 20));
    ASSERT_TRUE(appendNumbered(log, 0, 25));
    const std::string created = createdOf(log);
    const std::string id = identityOf(log);
    EXPECT_EQ(id.size(), 16u) << id;

    Result r = run({kInfo, log});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "file: " + log + "\nlog: " + id +
                         "\nvariant: text\nfile size: 455 bytes\nline length: 37 bytes (20 data bytes per line)\n"
                         "lines: 10\ncreated: " + created +
                         "\noldest record: 15\nnewest record: 24\nrecords present: 10\nlines in use: 10\n"
                         "records overwritten: 15\nfile locks: used (local file system)\n");
    // The JSON form adds actual_file_size, which equals file_size in this undamaged log, and gives
    // numbers and booleans without quotes.
    r = run({kInfo, "--json", log});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"path\": \"" + log + "\", \"log\": \"" + id +
                         "\", \"variant\": \"text\", \"file_size\": 455, \"actual_file_size\": 455, "
                         "\"line_length\": 37, \"data_bytes_per_line\": 20, \"lines\": 10, \"created\": \"" +
                         created +
                         "\", \"oldest_record\": 15, \"newest_record\": 24, \"records_present\": 10, "
                         "\"lines_in_use\": 10, \"records_overwritten\": 15, \"file_locks\": true, "
                         "\"file_system\": \"local\"}\n");
}

// Any byte of a path comes out as valid JSON: invalid UTF-8 and control
// bytes escaped, well-formed UTF-8 kept.
TEST(TrelInfo, JsonEscapesEveryByteOfThePath) {
    trel_test::TempDir dir;
    // The name holds a byte that never occurs in UTF-8, a control byte, a quote, a backslash and
    // the two bytes of one well-formed character.
    const std::string name = "a\xff\x01\"\\\xc3\xa9.log";
    const std::string log = dir.path(name);
    ASSERT_TRUE(makeLog(log, 10, 20));
    // Ends with the closing quote of the JSON string, so a match also shows that nothing was added
    // after the name.
    const std::string escaped = "a\\u00ff\\u0001\\\"\\\\\xc3\xa9.log\"";
    for (const char* option : {"--json", "--verify"}) {
        // Both rounds ask for JSON. The second puts --verify in front, so the description and the
        // verify report are each checked for escaping.
        std::vector<std::string> argv = {kInfo, "--json", log};
        if (std::string(option) == "--verify") argv.insert(argv.begin() + 1, option);
        SCOPED_TRACE(option);
        const Result r = run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(escaped), std::string::npos) << r.out;
        // The raw bytes must not occur anywhere in the output, which the search for the escaped
        // name alone would not show.
        EXPECT_EQ(r.out.find('\xff'), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find('\x01'), std::string::npos) << r.out;
    }
}

TEST(TrelInfo, EmptyAndPartlyFilledLogs) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 10, 20));
    // An empty log has no record numbers: the text says "none" and the JSON null, because 0 is a
    // real record number, as the partly filled log further down shows.
    Result r = run({kInfo, log});
    EXPECT_NE(r.out.find("\noldest record: none\nnewest record: none\nrecords present: 0\nlines in use: 0\n"
                         "records overwritten: 0\n"),
              std::string::npos)
        << r.out;
    r = run({kInfo, "-j", log});
    EXPECT_NE(r.out.find("\"oldest_record\": null, \"newest_record\": null, \"records_present\": 0, "
                         "\"lines_in_use\": 0,"),
              std::string::npos)
        << r.out;

    // The 50 characters do not fit one 20-byte line, so the two records take four lines and the
    // counts of records and lines differ.
    ASSERT_EQ(run({kWrite, log, "short", std::string(50, 'x')}).status, 0);  // 1 + 3 lines
    r = run({kInfo, log});
    EXPECT_NE(r.out.find("\noldest record: 0\nnewest record: 1\nrecords present: 2\nlines in use: 4\n"
                         "records overwritten: 0\n"),
              std::string::npos)
        << r.out;
}

// A field of trelinfo's text output ("lines in use: 7" gives 7).
uint64_t field(const std::string& out, const std::string& name) {
    // The newline in front ties the name to the start of a line and the colon ties down its end,
    // so "lines" does not match "lines in use". The first line of the output has no newline before
    // it and cannot be found this way. stoull stops at the first character that is no digit: "37
    // bytes (20 data bytes per line)" gives 37.
    const size_t at = out.find("\n" + name + ": ");
    // A missing field gives the largest 64-bit number, which matches none of the expected counts.
    return at == std::string::npos ? ~0ull : std::stoull(out.substr(at + name.size() + 3));
}

// The lines in use counted the slow way: every line of the file read and
// its header compared with an empty line's.
uint64_t writtenLines(const std::string& log, const std::string& info) {
    const std::string bytes = trel_test::readFile(log);
    // Only the geometry and the variant come from the command's output; the count itself comes
    // from the file's bytes, which keeps it independent of the figure under test.
    const uint64_t N = field(info, "lines"), L = field(info, "line length");
    // What the lines leave over is the header, such as 128 - 4 * 29 = 12 bytes in the binary log
    // tested below. This holds only for a file without a tail, so shapes must set their size by
    // lines and not by bytes.
    const uint64_t headerSize = bytes.size() - N * L;
    const bool binary = info.find("\nvariant: binary\n") != std::string::npos;
    const bool crc = info.find("\nvariant: text with checksums\n") != std::string::npos;
    uint64_t count = 0;
    for (uint64_t i = 0; i < N; ++i) {
        const char* line = bytes.data() + headerSize + i * L;
        // An unwritten binary line starts with six zero bytes. The strings are built with an
        // explicit length, because a zero byte would otherwise end them early.
        if (binary) count += std::string(line, 6) != std::string(6, '\0');
        else if (crc) count += std::string(line, kCrcLineHeaderSize) != kCrcEmptyLineHeader;
        else count += std::string(line, kTextLineHeaderSize) != kEmptyLineHeader;
    }
    return count;
}

// trelinfo finds the lines in use from the two ends, reading a line or
// three; on every shape appends make (empty, filling, just full, wrapped,
// multi-line records at the ends, two lines, each variant) the count must
// be what reading every line gives.
TEST(TrelInfo, LinesInUseAgreeWithEveryLineRead) {
    trel_test::TempDir dir;
    struct Shape {
        const char* name;
        std::function<bool(const std::string&)> make;
    };
    // Both are longer than the 20-byte width, so each makes a record of several lines.
    const std::string long60(60, 'l'), long70(70, 'm');
    auto writeAll = [](const std::string& log, const std::vector<std::string>& texts) {
        // Each text gets a trelwrite run of its own, so each is a separate append; the first
        // failure ends the series.
        for (const std::string& t : texts)
            if (run({kWrite, log, t}).status != 0) return false;
        return true;
    };
    const Shape shapes[] = {
        {"empty", [](const std::string& log) { return makeLog(log, 10, 20); }},
        {"filling", [](const std::string& log) { return makeLog(log, 10, 20) && appendNumbered(log, 0, 4); }},
        {"fillingMultiLine",
         [&](const std::string& log) { return makeLog(log, 20, 20) && writeAll(log, {"a", long60, "b", long60}); }},
        {"endsInMultiLine", [&](const std::string& log) { return makeLog(log, 20, 20) && writeAll(log, {"a", long60}); }},
        {"justFull", [](const std::string& log) { return makeLog(log, 10, 20) && appendNumbered(log, 0, 10); }},
        {"wrapped", [](const std::string& log) { return makeLog(log, 10, 20) && appendNumbered(log, 0, 37); }},
        {"wrappedMultiLine",
         [&](const std::string& log) {
             // Eight short records, at least three lines for each long one and one for "c" make 15
             // or more lines for a log of ten, so it wraps.
             return makeLog(log, 10, 20) && appendNumbered(log, 0, 8) && writeAll(log, {long60, long60, "c"});
         }},
        {"longRecordWrapped",
         [&](const std::string& log) { return makeLog(log, 5, 20) && writeAll(log, {"a", long70, "b"}); }},
        {"twoLines", [](const std::string& log) { return makeLog(log, 2, 20) && appendNumbered(log, 0, 3); }},
        {"checksumsWrapped",
         [](const std::string& log) {
             // trelcreate is run directly because makeLog has no parameter for the variant.
             return run({kCreate, "--checksums", "--width", "20", "--lines", "10", log}).status == 0 &&
                    appendNumbered(log, 0, 23);
         }},
        {"checksumsFilling",
         [](const std::string& log) {
             return run({kCreate, "--checksums", "--width", "20", "--lines", "10", log}).status == 0 &&
                    appendNumbered(log, 0, 3);
         }},
        {"binaryFilling",
         [](const std::string& log) {
             // Binary logs are laid out from fixture lines instead of being made by the commands.
             // Record 8 takes two lines here, so two records use three lines.
             trel_test::writeFile(log, trel_test::binaryLog(29, {lastLine(7, "a"), contLine(8, 2, "b"), lastLine(8, "c"),
                                                                 emptyLine(), emptyLine()}));
             return true;
         }},
        {"binaryWrapped",
         [](const std::string& log) {
             trel_test::writeFile(log, trel_test::binaryLog(29, {lastLine(9, "a"), lastLine(5, "b"), lastLine(6, "c"),
                                                                 lastLine(7, "d"), lastLine(8, "e")}));
             return true;
         }},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const std::string log = dir.path(std::string(shape.name) + ".log");
        ASSERT_TRUE(shape.make(log));
        const Result r = run({kInfo, log});
        // writtenLines takes the geometry from this output, so a failed run has to end the test
        // before the comparison.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(field(r.out, "lines in use"), writtenLines(log, r.out)) << r.out;
    }

    // Shapes appends never make. Where the ends still fit one, the lines in
    // use are those between them (a stray written line past the newest
    // record's empty successor is no part of the log); where they do not,
    // the written lines are counted.
    const struct {
        const char* name;
        std::string bytes;
        uint64_t inUse;
    } odd[] = {
        {"writtenPastAGap",
         trel_test::textLog(37, {lastLine(0, "a"), lastLine(1, "b"), emptyLine(), emptyLine(), lastLine(4, "e"),
                                 emptyLine()}),
         2},
        {"lineZeroEmpty", trel_test::textLog(37, {emptyLine(), lastLine(1, "b"), lastLine(2, "c"), emptyLine()}), 0},
        {"lastLineWritten",
         trel_test::textLog(37, {lastLine(0, "a"), lastLine(1, "b"), emptyLine(), emptyLine(), lastLine(9, "z")}), 3},
        {"breakBeforeEmptyLines",
         trel_test::textLog(37, {lastLine(8, "a"), lastLine(9, "b"), emptyLine(), lastLine(3, "c"), lastLine(4, "d"),
                                 emptyLine()}),
         4},
    };
    for (const auto& c : odd) {
        SCOPED_TRACE(c.name);
        const std::string log = dir.path(std::string(c.name) + ".log");
        trel_test::writeFile(log, c.bytes);
        const Result r = run({kInfo, log});  // damage noted, status 1
        EXPECT_EQ(field(r.out, "lines in use"), c.inUse) << r.out;
    }
}

TEST(TrelInfo, DescribesABinaryLogWithoutCreationTime) {
    trel_test::TempDir dir;
    const std::string log = dir.path("b.log");
    // This fixture never wrapped: records 7 and 8 are followed by empty lines. Seven records are
    // still expected as overwritten, since that figure follows the oldest record's number and not
    // the state of the lines.
    trel_test::writeFile(log, trel_test::binaryLog(29, {lastLine(7, "a"), lastLine(8, "b"), emptyLine(), emptyLine()}));
    Result r = run({kInfo, log});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "file: " + log + "\nlog: " + identityOf(log) +
                         "\nvariant: binary\nfile size: 128 bytes\nline length: 29 bytes (20 data bytes per line)\n"
                         "lines: 4\noldest record: 7\nnewest record: 8\nrecords present: 2\nlines in use: 2\n"
                         "records overwritten: 7\nfile locks: used (local file system)\n");
    r = run({kInfo, "--json", log});
    // The key is left out altogether, unlike the record numbers of an empty log, which are given
    // as null.
    EXPECT_EQ(r.out.find("created"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"variant\": \"binary\""), std::string::npos);
    EXPECT_EQ(run({kInfo, "--verify", log}).status, 0);
}

// Data for a continued line in the fixtures of width 20. A length field counts the record's bytes
// from that line on, plus one. A continued line of record 3 with field 23 therefore needs 23 - 18
// = 5 on the next line, which is "xxxx" and the one.
const std::string k18(18, 's');

// The time range comes from the message records nearest each end; plain
// records around them do not count, and a log without any shows none.
TEST(TrelInfo, TimeRangeOfMessageRecords) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 10, 80));
    ASSERT_EQ(run({kWrite, log, "plain first"}).status, 0);
    // These become records 1 to 3, between the plain records 0 and 4. Record 2 has the earliest
    // time, yet the expected range starts with record 1: the ends go by position in the log, not
    // by the smallest and largest time.
    ASSERT_EQ(run({kWrite, log, "2026-12-23T17:00:00.000001Z user.info a: one",
                   "2026-12-23T16:00:00.000000Z user.info a: clock stepped back",
                   "2026-12-23T17:30:00.500000Z daemon.err b[3]: last", "plain last"})
                  .status,
              0);
    Result r = run({kInfo, log});
    EXPECT_NE(r.out.find("\nnewest record: 4\ntime range: 2026-12-23T17:00:00.000001Z to "
                         "2026-12-23T17:30:00.500000Z\nrecords present: 5\n"),
              std::string::npos)
        << r.out;
    r = run({kInfo, "--json", log});
    EXPECT_NE(r.out.find("\"newest_record\": 4, \"oldest_time\": \"2026-12-23T17:00:00.000001Z\", "
                         "\"newest_time\": \"2026-12-23T17:30:00.500000Z\", \"records_present\": 5,"),
              std::string::npos)
        << r.out;

    const std::string plain = dir.path("p.log");
    ASSERT_TRUE(makeLog(plain, 10, 80));
    // Without a space after "a:" this is no message record, although its time is well formed, so
    // no range may be shown.
    ASSERT_EQ(run({kWrite, plain, "2026-12-23T17:00:00.000001Z user.info a:no space"}).status, 0);
    r = run({kInfo, plain});
    EXPECT_EQ(r.out.find("time range"), std::string::npos) << r.out;
    // "_time" is part of both oldest_time and newest_time, so one search covers the two keys.
    EXPECT_EQ(run({kInfo, "-j", plain}).out.find("_time"), std::string::npos);
}

TEST(TrelInfoVerify, SoundLogsPass) {
    trel_test::TempDir dir;
    struct Case {
        const char* name;
        bool text;
        std::vector<FixtureLine> lines;
    };
    const Case cases[] = {
        {"fresh", true, {emptyLine(), emptyLine(), emptyLine()}},
        {"partly filled", true, concat({{lastLine(0, "a")}, trel_test::recordLines(1, std::string(40, 'b'), 20),
                                        {emptyLine(), emptyLine()}})},
        {"full, not wrapped", true, {lastLine(0, "a"), lastLine(1, "b"), lastLine(2, "c")}},
        // Records 5 and 6 took the lines of 2 and of record 3's first line.
        {"wrapped over a long record", true,
         {lastLine(5, "e"), lastLine(6, "f"), contLine(3, 23, k18), lastLine(3, "xxxx"), lastLine(4, "d")}},
        {"numbers past 2^32", true, {lastLine(0, "z"), lastLine(4294967294u, "x"), lastLine(4294967295u, "y")}},
        {"binary, wrapped", false,
         {lastLine(5, "e"), lastLine(6, "f"), contLine(3, 23, k18), lastLine(3, "xxxx"), lastLine(4, "d")}},
        {"binary, partly filled", false, {lastLine(9, "a"), emptyLine()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = dir.path("f.log");
        trel_test::writeFile(log, trel_test::variantLog(c.text, 20, c.lines));
        const Result r = run({kInfo, "--verify", log});
        EXPECT_EQ(r.status, 0);
        // Empty lines are checked and counted too, hence the size of the whole fixture and not the
        // number of written lines.
        EXPECT_EQ(r.out, log + ": sound (" + std::to_string(c.lines.size()) + " lines checked)\n");
        EXPECT_EQ(run({kInfo, "--verify", "--json", log}).out,
                  "{\"path\": \"" + log + "\", \"lines\": " + std::to_string(c.lines.size()) +
                      ", \"sound\": true, \"problems\": []}\n");
    }
    // And what the commands themselves make, long records and wrapping included.
    const std::string log = dir.path("w.log");
    ASSERT_TRUE(makeLog(log, 50, 20));
    std::string text;
    // Lengths run from 1 to 70 and start over, letters from a to z. The 300 records need far more
    // than 50 lines, so the log wraps several times, with short and long records meeting the end
    // of the file.
    for (int n = 0; n < 300; ++n) text += std::string(size_t(n % 70 + 1), char('a' + n % 26)) + "\n";
    RunOptions o;
    o.input = text;
    ASSERT_EQ(run({kWrite, log}, o).status, 0);
    const Result r = run({kInfo, "--verify", log});
    EXPECT_EQ(r.status, 0) << r.out;
}

// Changes a copy and leaves the data alone, so the two disagree: the field for "abcdef" would be
// 7, and the case below sets 3.
FixtureLine withLength(FixtureLine l, uint16_t length) {
    l.length = length;
    return l;
}

TEST(TrelInfoVerify, DamagedLogsNameEachBadLine) {
    trel_test::TempDir dir;
    struct Case {
        const char* name;
        bool text;
        std::vector<FixtureLine> lines;
        std::vector<std::string> problems;  // "line i: " and the start of the message
    };
    const Case cases[] = {
        {"a gap in the numbering", true,
         {lastLine(0, "a"), lastLine(1, "b"), lastLine(2, "c"), lastLine(4, "e"), lastLine(5, "f"), emptyLine()},
         {"line 3: break in the numbering: record 4 follows record 2"}},
        {"two places where the numbers fall", true,
         {lastLine(5, "a"), lastLine(6, "b"), lastLine(2, "c"), lastLine(3, "d"), lastLine(8, "e"), lastLine(9, "f")},
         {"line 0: break in the numbering: record 5 follows record 9",
          "line 4: break in the numbering: record 8 follows record 3"}},
        {"length field shorter than the data", true,
         {lastLine(0, "a"), withLength(lastLine(1, "abcdef"), 3), emptyLine()},
         {"line 1: length field 3 does not match the line's data"}},
        {"length field that does not continue", true,
         {lastLine(0, "a"), contLine(1, 30, k18), lastLine(1, "abc"), emptyLine()},
         {"line 2: length field 4 does not continue the line before (expected 12)"}},
        {"a record after its own last line", true,
         {lastLine(0, "a"), lastLine(1, "b"), lastLine(1, "b"), emptyLine()},
         {"line 2: record 1 goes on after its last line"}},
        {"written lines split by an empty line", true,
         {lastLine(0, "a"), lastLine(1, "b"), emptyLine(), lastLine(3, "d"), emptyLine()},
         {"line 3: written line after an empty line"}},
        {"length field of no data", true, {withLength(lastLine(0, "a"), 1), emptyLine()},
         {"line 0: length field 1: a written line holds at least one byte"}},
        {"binary length field longer than the data", false,
         {lastLine(0, "a"), withLength(lastLine(1, "abc"), 6), emptyLine()},
         {"line 1: length field 6 does not match the line's data"}},
        {"binary gap", false, {lastLine(0, "a"), lastLine(2, "c"), emptyLine()},
         {"line 1: break in the numbering: record 2 follows record 0"}},
        {"a line blanked inside a wrapped log", true,
         {lastLine(10, "a"), lastLine(11, "b"), emptyLine(), lastLine(13, "d"), lastLine(14, "e"), lastLine(5, "f"),
          lastLine(6, "g"), lastLine(7, "h"), lastLine(8, "i"), lastLine(9, "j")},
         {"line 2: empty line inside the written lines of a wrapped log"}},
        {"two holes and a gap in a wrapped binary log", false,
         {lastLine(7, "a"), emptyLine(), lastLine(9, "c"), lastLine(4, "d"), lastLine(6, "e"), emptyLine()},
         {"line 1: empty line inside", "line 4: break in the numbering: record 6 follows record 4",
          "line 5: empty line inside"}},
        {"a partly filled log that does not start at line 0", true,
         {emptyLine(), lastLine(1, "b"), lastLine(2, "c"), emptyLine()},
         {"line 1: written line after an empty line"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = dir.path("f.log");
        trel_test::writeFile(log, trel_test::variantLog(c.text, 20, c.lines));
        const Result r = run({kInfo, "--verify", log});
        EXPECT_EQ(r.status, 1);
        std::vector<std::string> got;
        // Splits the output at its newlines. nl is declared with the loop so that the condition
        // can set it and the step can move past it; text after the last newline would be dropped.
        for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
            got.push_back(r.out.substr(at, nl - at));
        // One line for each problem and one for the summary. An exact count also catches extra
        // reports, and stopping here keeps got[k] below in range.
        ASSERT_EQ(got.size(), c.problems.size() + 1) << r.out;
        for (size_t k = 0; k < c.problems.size(); ++k)
            EXPECT_EQ(got[k].rfind(c.problems[k], 0), 0u) << got[k];
        const size_t n = c.problems.size();
        // The summary counts problems, not bad lines, and has a singular form for one.
        EXPECT_EQ(got.back(), log + ": " + std::to_string(n) + (n == 1 ? " problem in " : " problems in ") +
                                  std::to_string(c.lines.size()) + " lines");
    }
}

// A record whose lines stop after a continued line, where the next line is
// another record's or was never written, is an append whose writer stopped:
// listed, and no damage.
TEST(TrelInfoVerify, InterruptedAppendsAreListedAndAreNoDamage) {
    trel_test::TempDir dir;
    struct Case {
        const char* name;
        bool text;
        std::vector<FixtureLine> lines;
        std::vector<uint32_t> cut;  // the last line of each
        // Runs parallel to cut: records[k] is the number of the record that breaks off on line
        // cut[k], so both lists need the same length.
        std::vector<uint32_t> records;
    };
    const Case cases[] = {
        {"followed by the next append", true, {lastLine(0, "a"), contLine(1, 30, k18), lastLine(2, "x"), emptyLine()},
         {1}, {1}},
        {"the newest, before lines never written", true,
         {lastLine(0, "a"), contLine(1, 30, k18), emptyLine(), emptyLine()}, {1}, {1}},
        {"the newest of a wrapped log, before the oldest", true,
         {lastLine(5, "e"), contLine(6, 30, k18), lastLine(3, "c"), lastLine(4, "d")}, {1}, {6}},
        {"two, binary", false,
         {contLine(0, 30, k18), lastLine(1, "b"), contLine(2, 30, k18), lastLine(3, "d"), emptyLine()}, {0, 2}, {0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = dir.path("f.log");
        trel_test::writeFile(log, trel_test::variantLog(c.text, 20, c.lines));
        const Result r = run({kInfo, "--verify", log});
        EXPECT_EQ(r.status, 0) << r.out;
        std::string want, json;
        // Builds the expected text lines and the JSON entries in one pass, both in line order.
        for (size_t k = 0; k < c.cut.size(); ++k) {
            want += "line " + std::to_string(c.cut[k]) + ": record " + std::to_string(c.records[k]) +
                    " cut short: an interrupted append (never acknowledged)\n";
            // The comma goes before each entry but the first, so one entry stands alone and two
            // are separated.
            json += std::string(k ? ", " : "") + "{\"line\": " + std::to_string(c.cut[k]) +
                    ", \"record\": " + std::to_string(c.records[k]) + "}";
        }
        const size_t n = c.cut.size();
        EXPECT_EQ(r.out, want + log + ": sound (" + std::to_string(c.lines.size()) + " lines checked; " +
                             std::to_string(n) + (n == 1 ? " interrupted append)\n" : " interrupted appends)\n"));
        // The interrupted_appends key is expected only when there is such an append; the sound
        // logs above are compared with JSON that lacks it. The log still counts as sound, with an
        // empty list of problems.
        EXPECT_EQ(run({kInfo, "--verify", "--json", log}).out,
                  "{\"path\": \"" + log + "\", \"lines\": " + std::to_string(c.lines.size()) +
                      ", \"sound\": true, \"problems\": [], \"interrupted_appends\": [" + json + "]}\n");
    }
}

// The checksummed variant: every line's checksum is checked; an interrupted
// append passes, a byte changed anywhere in a line is damage on that line.
TEST(TrelInfoVerify, ChecksumsAreCheckedOnEveryLine) {
    trel_test::TempDir dir;
    const std::string log = dir.path("c.log");
    ASSERT_EQ(run({kCreate, "--checksums", "--lines", "12", "--width", "20", log}).status, 0);
    RunOptions o;
    o.input = "one\n" + std::string(50, 'l') + "\nthree\n";
    ASSERT_EQ(run({kWrite, log}, o).status, 0);
    Result r = run({kInfo, "--verify", log});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, log + ": sound (12 lines checked)\n");
    EXPECT_NE(run({kInfo, log}).out.find("variant: text with checksums\n"), std::string::npos);
    const std::string sound = trel_test::readFile(log);
    const size_t L = 20 + kCrcLineOverhead;
    // One byte in the line's header, one in its data and one next to its end, so a checksum that
    // left out a part of the line would be noticed.
    for (const size_t at : {size_t(2), size_t(kCrcLineHeaderSize + 3), L - 2}) {
        SCOPED_TRACE(at);
        std::string bytes = sound;
        // Flipping a bit changes the byte whatever its value was. Each round starts from the sound
        // bytes again, so there is just one damaged byte at a time.
        bytes[kTextHeaderSize + 2 * L + at] ^= 0x01;  // line 2, the second of the long record
        trel_test::writeFile(log, bytes);
        r = run({kInfo, "--verify", log});
        EXPECT_EQ(r.status, 1);
        // Only the line number is fixed here, not the wording of the problem.
        EXPECT_EQ(r.out.rfind("line 2: ", 0), 0u) << r.out;
    }
}

TEST(TrelInfoVerify, FindsBytesDamagedInARealLog) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 8, 20));
    ASSERT_TRUE(appendNumbered(log, 0, 5));
    std::string bytes = trel_test::readFile(log);
    bytes[85 + 3 * 37 + 4] = 'q';         // line 3: a record number that is no number
    bytes[85 + 6 * 37 + 20] = 'x';        // line 6: an empty line's fill
    trel_test::writeFile(log, bytes);
    Result r = run({kInfo, "--verify", log});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "line 3: bad line header\nline 6: empty line with damaged fill\n" + log +
                         ": 2 problems in 8 lines\n");
    r = run({kInfo, "--verify", "--json", log});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"path\": \"" + log +
                         "\", \"lines\": 8, \"sound\": false, \"problems\": [{\"line\": 3, \"problem\": \"bad line "
                         "header\"}, {\"line\": 6, \"problem\": \"empty line with damaged fill\"}]}\n");
}

TEST(TrelInfo, NoRegularFileIsRefusedWithoutBlocking) {
    trel_test::TempDir dir;
    const std::string fifo = dir.path("fifo");
    // No process opens the other end, so a plain blocking open for reading would wait here
    // forever.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string says;
    };
    const Case cases[] = {
        {fifo, "not a regular file"}, {dir.dir(), "Is a directory"}, {"/dev/null", "not a regular file"}};
    for (const Case& c : cases) {
        for (const char* option : {"--json", "--verify"}) {
            SCOPED_TRACE(c.path + " " + option);
            RunOptions o;
            // Ends a blocked command after five seconds, so that a hang shows up as a wrong status
            // and does not stop the whole test run.
            o.timeoutMs = 5000;
            // The refusal has to come before either kind of output, so the description and the
            // verify pass are both tried on each path.
            const Result r = run({kInfo, option, c.path}, o);
            EXPECT_EQ(r.status, 1) << "-1 is a hang";
            EXPECT_EQ(r.err, "trelinfo: " + c.path + ": " + c.says + "\n");
        }
    }
}

}  // namespace
