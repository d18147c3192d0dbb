// treltail's output formats and filters on logs that mix message and plain
// records, with clocks stepped back, checked against a full-scan model.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "common/strictJson.h"
#include "testSupport.h"
#include "toolsRunner.h"
#include "trelInternal.h"

using namespace trel_tools_test;

namespace {

// Record times and every time in these tests are counted in microseconds.
constexpr int64_t kSecond = 1000000;
constexpr int64_t kBase = 1798045200LL * kSecond;  // 2026-12-23T17:00:00Z

// The buffer is zeroed and one byte longer than kTrelMsgTimeLength, so the text ends in a null
// even if the formatter writes only the characters themselves.
std::string timeText(int64_t micros) {
    char t[kTrelMsgTimeLength + 1] = {};
    trelFormatMsgTime(t, micros);
    return t;
}

// priority packs facility and severity as facility << 3 | severity, so 3 << 3 | 3 is 27, daemon
// and err. A pid of -1 stands for no pid: the expected outputs below then show neither a pid field
// nor brackets after the tag.
std::string msgRecord(int64_t micros, int priority, const std::string& tag, int32_t pid, const std::string& text) {
    char p[kTrelMsgPrefixMax];
    const size_t n = trelFormatMsgPrefix(p, sizeof p, micros, priority, tag.data(), tag.size(), pid);
    return std::string(p, n) + text;
}

// A log written record by record through the library, and what it holds.
class MixedLog {
public:
    // Failures are reported with EXPECT because the ASSERT macros return from the function they
    // stand in, which a constructor does not allow. A test therefore runs on after a failed setup,
    // and its first append fails too.
    MixedLog(unsigned lines, unsigned width) {
        path_ = dir_.path("m.log");
        EXPECT_TRUE(makeLog(path_, lines, width));
        EXPECT_EQ(trel_open_file(log_.get(), path_.c_str(), 1), TREL_OK);
    }
    // A failed ASSERT leaves only this function; the calling test goes on with the record missing.
    void append(const std::string& text) { ASSERT_EQ(trel_write_rec(log_.get(), text.c_str()), TREL_OK); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return dir_.path(name); }

    // The records the log holds now, oldest first.
    std::vector<std::string> records() {
        // A log for which either end cannot be read gives an empty list. Tests compare against
        // this list rather than against what they appended, since a wrapped log has lost its
        // oldest records.
        std::vector<std::string> out;
        uint32_t first = 0, last = 0;
        if (trel_first_abs_rec(log_.get(), &first) != TREL_OK || trel_last_abs_rec(log_.get(), &last) != TREL_OK)
            return out;
        // The loop ends by comparing with last after the read, not by n <= last in the header, so
        // it also ends when last is the highest uint32_t or when the numbers have passed through
        // zero.
        for (uint32_t n = first;; ++n) {
            char* text = nullptr;
            EXPECT_EQ(trel_read_abs_rec(log_.get(), n, &text), TREL_OK);
            std::string s = text ? text : "";
            // The library allocates the text and the caller frees it, so it is copied into s
            // first.
            std::free(text);
            // Records are kept without their line end because model adds one to each record it
            // prints.
            if (!s.empty() && s.back() == '\n') s.pop_back();
            out.push_back(s);
            if (n == last) break;
        }
        return out;
    }

private:
    // Members are destroyed in reverse order, so log_ is released before the directory that holds
    // its file. Keep dir_ first.
    trel_test::TempDir dir_;
    std::string path_;
    trel_test::LogPtr log_ = trel_test::newLog();
};

// One treltail command line in neutral form: args turns it into options and model into the
// expected output. s counts only with since, u only with until, and most and least only with
// severity; an empty tag means no tag filter.
struct Query {
    bool since = false, until = false;
    int64_t s = 0, u = 0;
    // Severities run from 0, the gravest, to 7, and both ends of the range are included.
    int most = 0, least = 7;
    bool severity = false;
    std::string tag;
    int count = -1;  // -n
};

// What a full scan prints: every record that passes, stopping at the first
// message record stamped after --until; -n keeps the last K that pass.
std::string model(const std::vector<std::string>& recs, const Query& q) {
    std::vector<std::string> passed;
    for (const std::string& r : recs) {
        TrelMsg m;
        const bool isMsg = trel_parse_msg(r.data(), r.size(), &m) == 1;
        // This test comes before the other filters, so a record past --until ends the scan even if
        // its tag or severity would have dropped it. Later records stamped earlier, after a clock
        // step back, are then not printed either.
        if (q.until && isMsg && m.iTimeMicros > q.u) break;
        const bool needsFields = q.since || q.until || q.severity || !q.tag.empty();
        // A plain record has no time, severity or tag, so any one of these filters drops it. With
        // -n alone it passes and counts.
        if (needsFields && !isMsg) continue;
        if (q.since && m.iTimeMicros < q.s) continue;
        // The low three bits are the severity; the facility above them plays no part.
        if (q.severity && ((m.iPriority & 7) < q.most || (m.iPriority & 7) > q.least)) continue;
        // The tag is given as a pointer and a length, so the comparison goes through a string of
        // exactly that length.
        if (!q.tag.empty() && std::string(m.pTag, m.iTagLength) != q.tag) continue;
        passed.push_back(r);
    }
    // With 5 records passed and a count of 2 the first 3 are erased; a count of 0 erases them all.
    // The size check keeps end() - count from reaching before begin().
    if (q.count >= 0 && passed.size() > size_t(q.count)) passed.erase(passed.begin(), passed.end() - q.count);
    std::string out;
    for (const std::string& r : passed) out += r + "\n";
    return out;
}

// With neither -S nor -n in the query, a count far above the number of records written is passed,
// so that no limit of the tool's own cuts output which the model leaves whole. With -S and no -n,
// the tool itself has to print every match.
std::vector<std::string> args(const MixedLog& log, const Query& q) {
    std::vector<std::string> a = {kTail};
    if (q.since) a.insert(a.end(), {"-S", timeText(q.s)});
    if (q.until) a.insert(a.end(), {"-U", timeText(q.u)});
    if (q.severity) a.insert(a.end(), {"-p", std::to_string(q.most) + ".." + std::to_string(q.least)});
    if (!q.tag.empty()) a.insert(a.end(), {"-t", q.tag});
    if (q.count >= 0) a.insert(a.end(), {"-n", std::to_string(q.count)});
    else if (!q.since) a.insert(a.end(), {"-n", "100000"});
    a.push_back(log.path());
    return a;
}

// Times mostly rising, with the clock stepped back now and then, and plain
// records among them; the log has wrapped.
void fillWithSteps(MixedLog& log, std::mt19937& rng, int records) {
    // About one record in six is plain. A message moves the clock on by 0 to 2 seconds, so equal
    // stamps occur, and about one message in forty first sets it back by 5 to 64 seconds. This is
    // what catches a search by time that takes the stamps to be sorted.
    int64_t t = kBase;
    const char* tags[] = {"sshd", "cron", "kernel"};
    for (int i = 0; i < records; ++i) {
        if (rng() % 6 == 0) {
            log.append("plain line " + std::to_string(i));
            continue;
        }
        t += int64_t(rng() % 3) * kSecond;
        if (rng() % 40 == 0) t -= int64_t(5 + rng() % 60) * kSecond;  // a step back
        log.append(msgRecord(t, int(rng() % 24) << 3 | int(rng() % 8), tags[rng() % 3], int32_t(rng() % 1000),
                             "event " + std::to_string(i)));
    }
}

TEST(TailFilter, AgainstAFullScanModel) {
    std::mt19937 rng(2026);
    // The log is made for 700 lines and gets 900 records, so the oldest are overwritten and the
    // first record held is no longer number 0.
    MixedLog log(700, 100);
    fillWithSteps(log, rng, 900);
    const std::vector<std::string> recs = log.records();
    ASSERT_GT(recs.size(), 500u);
    // The second record and the last but one supply the times around which the queries are drawn.
    // Each parse returns 1 for a message record, hence the sum of 2.
    TrelMsg first, last;
    ASSERT_EQ(trel_parse_msg(recs[1].data(), recs[1].size(), &first) + trel_parse_msg(recs[recs.size() - 2].data(),
                                                                                     recs[recs.size() - 2].size(), &last),
              2)
        << "pick other seeds: the ends should be message records";
    const int64_t span = last.iTimeMicros - first.iTimeMicros;
    for (int round = 0; round < 40; ++round) {
        Query q;
        // The different divisors mix the options: round 3 has only a tag, round 7 has --until with
        // a severity range. Rounds without -S are all odd, so they get no count here and args
        // passes its large one.
        q.since = round % 4 != 3;
        q.until = round % 3 == 1;
        // The start is drawn from 10 seconds before first to just under 10 seconds after last, so
        // it can fall outside the records at both ends.
        q.s = first.iTimeMicros - 10 * kSecond + int64_t(rng() % uint64_t(span + 20 * kSecond));
        // The end is never before the start drawn above; the + 1 keeps the divisor from being zero
        // when the halved span is.
        q.u = q.s + int64_t(rng() % uint64_t(span / 2 + 1));
        if (round % 5 == 2) {
            q.severity = true;
            // most is 0 to 3 and least at most 3 more, so the range stays within 0 to 6.
            q.most = int(rng() % 4);
            q.least = q.most + int(rng() % 4);
        }
        if (round % 7 == 3) q.tag = "cron";
        if (round % 2 == 0) q.count = int(rng() % 50);
        if (round == 0) q.s = first.iTimeMicros - 3600 * kSecond;  // before every record
        // Round 1 also has --until, and q.u still comes from the start drawn earlier, so the end
        // lies before the start. The tool must print nothing and exit with 0.
        if (round == 1) q.s = last.iTimeMicros + 3600 * kSecond;   // after every record
        const Result r = run(args(log, q));
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.out, model(recs, q)) << "round " << round;
    }
}

// When no record carries a time, a time filter passes nothing.
TEST(TailFilter, NoRecordCarriesATime) {
    MixedLog log(20, 60);
    for (int i = 0; i < 5; ++i) log.append("plain " + std::to_string(i));
    for (const char* opt : {"-S", "-U"}) {
        const Result r = run({kTail, opt, "2000-01-01", log.path()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // A pattern needs no message fields, so -g does match plain records.
    const Result all = run({kTail, "-g", "plain [13]", log.path()});
    EXPECT_EQ(all.out, "plain 1\nplain 3\n");
}

TEST(TailFilter, OutputFormats) {
    MixedLog log(20, 200);
    // The text holds a quote, a backslash, a control byte, two bytes that are not valid UTF-8 and
    // one valid two-byte character. The space after \x01 ends the escape, which would otherwise
    // take in the b, a and d that follow.
    const std::string nasty = "quote\" back\\ ctl\x01 bad\xff\xc0 ok\xc3\xa9";
    log.append(msgRecord(kBase + 123456, 3 << 3 | 3, "sshd", 812, nasty));
    log.append("plain \x02\xfe");
    // The smallest message record: priority 0, no pid and an empty message.
    log.append(msgRecord(kBase, 0, "k", -1, ""));

    Result r = run({kTail, "-o", "json", log.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::vector<std::pair<std::string, std::string>>> objects;
    // Each object must stand on one line with its line end. Splitting at newlines works because a
    // JSON string cannot hold a raw one.
    for (size_t at = 0; at < r.out.size();) {
        const size_t nl = r.out.find('\n', at);
        ASSERT_NE(nl, std::string::npos);
        std::vector<std::pair<std::string, std::string>> fields;
        ASSERT_TRUE(trel_test::StrictJson(r.out.substr(at, nl - at)).object(fields)) << r.out.substr(at, nl - at);
        objects.push_back(fields);
        at = nl + 1;
    }
    ASSERT_EQ(objects.size(), 3u);
    // The log's id is not known beforehand, so it is taken from the first object and must be the
    // same in the others.
    const std::string id = objects[0][1].second;
    EXPECT_EQ(objects[0][1].first, "log");
    EXPECT_FALSE(id.empty());
    using Fields = std::vector<std::pair<std::string, std::string>>;
    // A byte that is not valid UTF-8 comes out as the character of the same number: ff becomes
    // U+00FF, written c3 bf, and c0 becomes U+00C0, written c3 80. The valid c3 a9 stays as it is.
    // Comparing vectors also fixes the order of the fields.
    EXPECT_EQ(objects[0], (Fields{{"rec", "0"}, {"log", id}, {"time", "2026-12-23T17:00:00.123456Z"},
                                  {"facility", "daemon"}, {"severity", "err"}, {"priority", "27"}, {"tag", "sshd"},
                                  {"pid", "812"}, {"message", "quote\" back\\ ctl\x01 bad\xc3\xbf\xc3\x80 ok\xc3\xa9"}}));
    EXPECT_EQ(objects[1], (Fields{{"rec", "1"}, {"log", id}, {"message", "plain \x02\xc3\xbe"}}));
    EXPECT_EQ(objects[2], (Fields{{"rec", "2"}, {"log", id}, {"time", "2026-12-23T17:00:00.000000Z"},
                                  {"facility", "kern"}, {"severity", "emerg"}, {"priority", "0"}, {"tag", "k"},
                                  {"message", ""}}));

    r = run({kTail, "-o", "cat", log.path()});
    // The cat format gives the message bytes unchanged, without escaping. The empty message still
    // takes a line, hence the two line ends at the close.
    EXPECT_EQ(r.out, nasty + "\nplain \x02\xfe\n\n");
    RunOptions utc;
    // The short format prints local time, so the zone is set to make the result the same on every
    // machine. It shows milliseconds: 123456 microseconds become .123.
    utc.env = {"TZ=UTC"};
    r = run({kTail, "-o", "short", "-N", log.path()}, utc);
    EXPECT_EQ(r.out, "0\t2026-12-23 17:00:00.123 sshd[812]: " + nasty + "\n1\tplain \x02\xfe\n2\t2026-12-23 17:00:00.000 k: \n");
}

TEST(TailFilter, BadUsage) {
    MixedLog log(20, 60);
    // Besides malformed values, the rows hold options that do not go together: -n +N with a plain
    // count, --from or -r, and -i or --case-sensitive without -g. The log exists in each row, so a
    // missing file cannot be the cause of the failure.
    const std::vector<std::vector<std::string>> bad = {
        {kTail, "-o", "xml", log.path()},      {kTail, "-p", "error", log.path()},
        {kTail, "-p", "err..", log.path()},    {kTail, "-S", "soon", log.path()},
        {kTail, "-U", "2026-02-30", log.path()}, {kTail, "-i", log.path()},
        {kTail, "-g", "(", log.path()},        {kTail, "-o", "short-is", log.path()},
        {kTail, "-n", "+x", log.path()},       {kTail, "-n", "+", log.path()},
        {kTail, "-n", "+3", "-n", "3", log.path()}, {kTail, "-n", "+3", "--from", "3", log.path()},
        {kTail, "-r", "-f", log.path()},       {kTail, "-r", "--cursor", log.file("c"), log.path()},
        {kTail, "-r", "--from", "2", log.path()}, {kTail, "-r", "-n", "+2", log.path()},
        {kTail, "--case-sensitive", log.path()}, {kTail, "-g", "a", "-i", "--case-sensitive", log.path()},
        {kTail, "-S", "25:00", log.path()},     {kTail, "-S", "1:00", log.path()},
    };
    for (const auto& argv : bad) {
        const Result r = run(argv);
        EXPECT_EQ(r.status, 2) << argv[1] << " " << argv[2];
        EXPECT_NE(r.err.find("Usage:"), std::string::npos);
    }
}

// The options known from tail and journalctl, each against the output it
// must give on one small log of message and plain records.
TEST(TailFilter, OptionsUsersKnow) {
    MixedLog log(20, 120);
    // The cases below name these records by index, so the order matters. Their severities are err,
    // info, none, warning and emerg, and "connection" appears in three different spellings of
    // case.
    const std::string rec[] = {
        msgRecord(kBase, 3 << 3 | 3, "sshd", 812, "Connection closed"),
        msgRecord(kBase + 1 * kSecond, 3 << 3 | 6, "cron", -1, "connection slow"),
        "plain CONNECTION line",
        msgRecord(kBase + 2 * kSecond, 3 << 3 | 4, "sshd", 9, "key refused"),
        msgRecord(kBase + 3 * kSecond, 0, "kernel", -1, "panic"),
    };
    for (const std::string& r : rec) log.append(r);
    const auto lines = [&](std::initializer_list<int> which) {
        std::string out;
        for (int i : which) out += rec[i] + "\n";
        return out;
    };
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // -n +N counts from one while -N prints numbers from zero, so +5 shows record 4. +N picks the
    // start before the filters: +2 with tag sshd leaves only record 3. A plain -n counts what
    // passes: -r -n 2 with the same tag gives records 3 and 0. A single severity name takes in all
    // graver ones, so warning also lets err and emerg through. Repeated tags add up.
    const Case cases[] = {
        {{"-n", "+1"}, lines({0, 1, 2, 3, 4})},
        {{"-n", "+0"}, lines({0, 1, 2, 3, 4})},
        {{"-n", "+4"}, lines({3, 4})},
        {{"-n", "+6"}, ""},
        {{"--records", "+5", "-N"}, "4\t" + rec[4] + "\n"},
        {{"-n", "+2", "-t", "sshd"}, lines({3})},
        {{"-r"}, lines({4, 3, 2, 1, 0})},
        {{"-r", "-n", "2"}, lines({4, 3})},
        {{"--reverse", "-n", "2", "-t", "sshd"}, lines({3, 0})},
        {{"-r", "-p", "warning", "-N"}, "4\t" + rec[4] + "\n3\t" + rec[3] + "\n0\t" + rec[0] + "\n"},
        {{"-r", "-n", "0"}, ""},
        {{"--identifier", "cron"}, lines({1})},
        {{"-t", "kernel", "--identifier", "cron"}, lines({1, 4})},
        // -g without capitals matches regardless of case, with one as written.
        {{"-g", "connection"}, lines({0, 1, 2})},
        {{"-g", "Connection"}, lines({0})},
        {{"-g", "CONNECTION"}, lines({2})},
        {{"-g", "connection", "--case-sensitive"}, lines({1})},
        {{"-g", "Connection", "--ignore-case"}, lines({0, 1, 2})},
        {{"-g", "Connection", "-i"}, lines({0, 1, 2})},  // the old spelling
        {{"-g", "\\Sonnection", "-t", "sshd"}, lines({0})},  // \S is a class, not a capital
        {{"-q", "-n", "1"}, lines({4})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> argv = {kTail};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(log.path());
        const Result r = run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        // Even a case that prints no records must leave the error output empty.
        EXPECT_EQ(r.err, "");
    }

    // The ISO short form and pretty JSON, in a zone with an offset.
    RunOptions zone;
    // In a POSIX zone string the number is what is added to local time to get UTC, so XYZ-2 lies
    // two hours ahead and 17:00:02Z prints as 19:00:02+02:00.
    zone.env = {"TZ=XYZ-2"};
    Result r = run({kTail, "-o", "short-iso", "-n", "3", log.path()}, zone);
    EXPECT_EQ(r.out, "plain CONNECTION line\n2026-12-23T19:00:02+02:00 sshd[9]: key refused\n"
                     "2026-12-23T19:00:03+02:00 kernel: panic\n");
    r = run({kTail, "-o", "short-iso", "-N", "-n", "1", log.path()}, zone);
    EXPECT_EQ(r.out, "4\t2026-12-23T19:00:03+02:00 kernel: panic\n");
    r = run({kTail, "-o", "json", "-n", "1", log.path()});
    // The 7 skipped characters are the key, its quotes, the colon and the opening quote; the 16
    // after them are the id, which the pretty output must repeat.
    const std::string id = r.out.substr(r.out.find("\"log\":\"") + 7, 16);
    r = run({kTail, "-o", "json-pretty", "-n", "2", log.path()});
    EXPECT_EQ(r.out, "{\n\t\"rec\" : 3,\n\t\"log\" : \"" + id +
                         "\",\n\t\"time\" : \"2026-12-23T17:00:02.000000Z\",\n\t\"facility\" : \"daemon\",\n\t"
                         "\"severity\" : \"warning\",\n\t\"priority\" : 28,\n\t\"tag\" : \"sshd\",\n\t\"pid\" : 9,\n\t"
                         "\"message\" : \"key refused\"\n}\n{\n\t\"rec\" : 4,\n\t\"log\" : \"" + id +
                         "\",\n\t\"time\" : \"2026-12-23T17:00:03.000000Z\",\n\t\"facility\" : \"kern\",\n\t"
                         "\"severity\" : \"emerg\",\n\t\"priority\" : 0,\n\t\"tag\" : \"kernel\",\n\t"
                         "\"message\" : \"panic\"\n}\n");
    // Strings keep their commas, colons and braces.
    log.append(msgRecord(kBase + 4 * kSecond, 6, "a", -1, "x, {y}: \"z\""));
    r = run({kTail, "-o", "json-pretty", "-n", "1", log.path()});
    EXPECT_NE(r.out.find("\t\"message\" : \"x, {y}: \\\"z\\\"\"\n}\n"), std::string::npos) << r.out;
}

// The TIME forms of -S and -U on a log stamped around now: each one leaves
// out what lies before it, and after it for -U.
TEST(TailFilter, SinceAndUntilTakeTheUsualForms) {
    MixedLog log(50, 120);
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const int64_t now = int64_t(ts.tv_sec) * kSecond + ts.tv_nsec / 1000;
    const int64_t day = 86400 * kSecond;
    // Two days ago, yesterday at noon, two hours ago, five minutes ago, now.
    const int64_t when[] = {now - 2 * day, now - day, now - 2 * 3600 * kSecond, now - 300 * kSecond, now};
    for (int i = 0; i < 5; ++i) log.append(msgRecord(when[i], 6, "t", -1, "r" + std::to_string(i)));
    // Both ends are included, as they are for -S and -U.
    const auto between = [&](int64_t from, int64_t to) {
        std::string out;
        for (int i = 0; i < 5; ++i)
            if (when[i] >= from && when[i] <= to) out += "r" + std::to_string(i) + "\n";
        return out;
    };
    const auto after = [&](int64_t t) { return between(t, INT64_MAX); };
    time_t secs = time_t(now / kSecond);
    struct tm tm;
    localtime_r(&secs, &tm);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    // -1 lets mktime find out whether daylight saving time holds at midnight, which may differ
    // from now.
    tm.tm_isdst = -1;
    const int64_t midnight = int64_t(mktime(&tm)) * kSecond;
    // mktime accepts day 0 and turns it into the last day of the month before. Going back by date
    // instead of by 86400 seconds stays right when a day has 23 or 25 hours.
    tm.tm_mday -= 1;
    tm.tm_isdst = -1;
    const int64_t yesterday = int64_t(mktime(&tm)) * kSecond;
    // A clock time of today an hour ago, unless that lies before midnight.
    const time_t hourAgo = time_t(now / kSecond - 3600);
    struct tm h;
    localtime_r(&hourAgo, &h);
    char clock[8], date[24];
    std::snprintf(clock, sizeof clock, "%02d:%02d", h.tm_hour, h.tm_min);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", &h);
    // The texts carry no seconds, so the expected time drops them too: 14:37:42 becomes 14:37:00.
    const int64_t clockTime = (int64_t(hourAgo) - h.tm_sec) * kSecond;
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    std::vector<Case> cases = {
        {{"-S", "today"}, after(midnight)},
        {{"-S", "yesterday"}, after(yesterday)},
        {{"-S", "-1h"}, after(now - 3600 * kSecond)},
        {{"-S", date}, after(clockTime)},
        {{"-U", "-1h"}, "r0\nr1\nr2\n"},
        {{"-S", "yesterday", "-U", "-1h"}, between(yesterday, now - 3600 * kSecond)},
    };
    // At 00:30 an hour ago is 23:30 of the day before, which a bare clock time for today cannot
    // express. The dated form above is tested at any hour.
    if (clockTime >= midnight) cases.push_back({{"-S", clock}, after(clockTime)});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> argv = {kTail, "-o", "cat"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(log.path());
        const Result r = run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

// Returns the number on the cursor file's "next" line as text, or an empty string while there is
// no such line, which the polling loops take as not yet. The 6 is the length of the search text:
// in "x\nnext 5\n" it is found at 1, the value starts at 7 and is one character long.
std::string cursorNext(const std::string& file) {
    const std::string text = trel_test::readFile(file);
    const size_t at = text.find("\nnext ");
    return at == std::string::npos ? "" : text.substr(at + 6, text.find('\n', at + 6) - at - 6);
}

// A follower prints only what passes, and its cursor moves over the rest,
// so that a resume never looks at them again.
TEST(TailFilter, FollowWithFiltersAndCursor) {
    MixedLog log(100, 100);
    const std::string cursor = log.file("c");
    log.append(msgRecord(kBase, 27, "sshd", 1, "old error"));
    // -n 0 skips the record already there, so the cursor starts at 1. The records below must wait
    // for that, or the follower could count them as old and skip them as well.
    Background tail({kTail, "-f", "-n", "0", "-p", "err", "-o", "cat", "--cursor", cursor, log.path()});
    // The first run stores its cursor before it waits.
    for (int i = 0; i < 100 && cursorNext(cursor) != "1"; ++i) usleep(20000);
    ASSERT_EQ(cursorNext(cursor), "1");
    log.append(msgRecord(kBase + kSecond, 30, "sshd", 1, "info"));
    log.append("plain error");
    log.append(msgRecord(kBase + 2 * kSecond, 26, "sshd", 1, "critical one"));
    log.append(msgRecord(kBase + 3 * kSecond, 31, "sshd", 1, "debug"));
    ASSERT_TRUE(tail.waitForOut("critical one\n", 5000)) << tail.out();
    // The debug record after the printed one gives no output to wait for, so the cursor file is
    // polled, for up to about 2 seconds, until it has passed record 4.
    for (int i = 0; i < 100 && cursorNext(cursor) != "5"; ++i) usleep(20000);
    EXPECT_EQ(cursorNext(cursor), "5");
    EXPECT_EQ(tail.stop(SIGTERM, 5000), 0);
    EXPECT_EQ(tail.out(), "critical one\n");

    log.append(msgRecord(kBase + 4 * kSecond, 27, "cron", 1, "later error"));
    log.append(msgRecord(kBase + 5 * kSecond, 29, "cron", 1, "notice"));
    // The resume begins at record 5 and prints it; record 6, a notice, is dropped but still moves
    // the cursor to 7.
    const Result r = run({kTail, "-p", "err", "-o", "cat", "--cursor", cursor, log.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "later error\n");
    EXPECT_EQ(cursorNext(cursor), "7");
}

// --until ends a follower at the first record stamped after it, which the
// cursor keeps for the next run.
TEST(TailFilter, UntilStopsAFollower) {
    MixedLog log(100, 100);
    const std::string cursor = log.file("c");
    log.append(msgRecord(kBase, 14, "a", -1, "one"));
    Background tail({kTail, "-f", "-o", "cat", "-U", timeText(kBase + 10 * kSecond), "--cursor", cursor, log.path()});
    // Waiting for the first record makes sure that the others reach a follower that is already
    // running.
    ASSERT_TRUE(tail.waitForOut("one\n", 5000));
    log.append("plain passes no time filter");
    // Stamped exactly at the limit, this record still passes.
    log.append(msgRecord(kBase + 10 * kSecond, 14, "a", -1, "two"));
    log.append(msgRecord(kBase + 11 * kSecond, 14, "a", -1, "past"));
    // Its stamp is within the limit, but it stands behind the record that ended the run, so the
    // follower does not print it.
    log.append(msgRecord(kBase + 5 * kSecond, 14, "a", -1, "never seen"));
    EXPECT_EQ(tail.stop(0, 5000), 0) << "the follower should end by itself";
    EXPECT_EQ(tail.out(), "one\ntwo\n");
    // The records are numbered from 0, so 3 is "past". The run below has no -U and starts there,
    // printing both records left over.
    EXPECT_EQ(cursorNext(cursor), "3");
    const Result r = run({kTail, "-o", "cat", "--cursor", cursor, log.path()});
    EXPECT_EQ(r.out, "past\nnever seen\n");
}

}  // namespace
