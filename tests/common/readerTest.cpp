// The readers' shared code: JSON checked by a strict parser, the short form,
// the TIME and priority syntax, and the record filter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jsonOut.h"
#include "msgFilter.h"
#include "strictJson.h"

using trel_test::StrictJson;
using treltools::Record;

namespace {

// What the decoded string must be: valid UTF-8 kept, every other byte read
// as the Latin-1 character of its value.
std::string modelDecode(const std::string& in) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    for (size_t i = 0; i < in.size();) {
        // A length of 0 means no well-formed sequence starts here. Then just one byte is consumed
        // and the scan resumes at the next, so the cut-off "\xe2\x82" becomes two characters,
        // U+00E2 and U+0082.
        const size_t n = StrictJson::validUtf8(p + i, in.size() - i);
        if (n > 0) {
            out.append(in, i, n);
            i += n;
        } else {
            StrictJson::encode(p[i++], out);
        }
    }
    return out;
}

// Runs the strict parser over one quoted string. When ok comes back false, the result holds only
// what was decoded before the error, so callers check ok first.
std::string decodeString(const std::string& json, bool& ok) {
    StrictJson parser(json);
    std::string out;
    ok = parser.string(out);
    return out;
}

TEST(Json, NastyStrings) {
    // The string with the NUL needs its explicit length of 12, or it would end after "nul ". The
    // last entry holds a real backslash followed by u0000: it must come back as those six
    // characters, not as a NUL.
    const std::string cases[] = {
        "",
        "plain text",
        "quote \" backslash \\ slash /",
        std::string("nul \0 inside", 12),
        "\x01\x02\x1f\x7f\b\f\n\r\t",
        "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\xa8",  // é € 😀 U+2028
        "\x80 lone continuation",
        "\xc0\xaf overlong slash",
        "\xe0\x80\xaf overlong",
        "\xed\xa0\x80 surrogate",
        "\xf4\x90\x80\x80 past U+10FFFF",
        "\xf8\x88\x80\x80\x80 five bytes",
        "cut at the end \xe2\x82",
        "\xff\xfe",
        "\xc3",
        "</script>\\u0000",
    };
    for (const std::string& in : cases) {
        std::string json;
        treltools::appendJsonString(json, in);
        bool ok;
        const std::string back = decodeString(json, ok);
        ASSERT_TRUE(ok) << json;
        EXPECT_EQ(back, modelDecode(in)) << json;
    }
    std::string json;
    treltools::appendJsonString(json, "\xff");
    EXPECT_EQ(json, "\"\\u00ff\"");
}

TEST(Json, RandomBytesAlwaysParse) {
    // The fixed seed gives the same inputs on each run, so a failure can be repeated.
    std::mt19937 rng(11);
    // The multi-byte characters are split up when single bytes are drawn from here, which yields
    // whole sequences, cut ones and stray continuation bytes far more often than uniform bytes
    // would. The length 6 covers the six bytes of the first literal.
    const std::string alphabet = std::string("a\"\\\n\x01\x7f", 6) + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xed\xa0\xff\xc0";
    for (int round = 0; round < 3000; ++round) {
        std::string in;
        const int length = int(rng() % 24);
        // Odd rounds take arbitrary bytes, even rounds draw from the alphabet. Lengths run from 0
        // to 23, so the empty string occurs too.
        for (int k = 0; k < length; ++k) in += round % 2 ? char(rng()) : alphabet[rng() % alphabet.size()];
        std::string json;
        treltools::appendJsonString(json, in);
        bool ok;
        const std::string back = decodeString(json, ok);
        ASSERT_TRUE(ok) << json;
        ASSERT_EQ(back, modelDecode(in));
    }
}

// Parses text as record number n. The record views the text instead of owning it, so the string
// passed in must outlive the result; don't pass a temporary whose record is kept.
Record record(uint32_t n, const std::string& text) {
    Record r;
    treltools::parseRecord(n, text.data(), text.size(), r);
    return r;
}

TEST(Json, RecordObjects) {
    // The three texts cover a message with a pid, one without a pid and with an empty message, and
    // a line that is no message at all. Each ends in a newline that must not reach the JSON.
    const std::string msgText = "2026-12-23T17:00:00.123456Z daemon.err sshd[812]: Connection \"closed\"\t\xff\n";
    const std::string noPid = "2026-12-23T17:00:00.000001Z local7.debug a\"b\\c: \n";
    const std::string plain = "just text \x01\n";
    // The expected priority is facility * 8 + severity: daemon.err is 3 * 8 + 3 = 27, local7.debug
    // is 23 * 8 + 7 = 191. A missing pid leaves its key out, while an empty message is still
    // written as "".
    struct Case {
        const std::string* text;
        std::vector<std::pair<std::string, std::string>> fields;
    } cases[] = {
        {&msgText,
         {{"rec", "7"}, {"log", "id\"1"}, {"time", "2026-12-23T17:00:00.123456Z"}, {"facility", "daemon"},
          {"severity", "err"}, {"priority", "27"}, {"tag", "sshd"}, {"pid", "812"},
          {"message", "Connection \"closed\"\t\xc3\xbf"}}},
        {&noPid,
         {{"rec", "7"}, {"log", "id\"1"}, {"time", "2026-12-23T17:00:00.000001Z"}, {"facility", "local7"},
          {"severity", "debug"}, {"priority", "191"}, {"tag", "a\"b\\c"}, {"message", ""}}},
        {&plain, {{"rec", "7"}, {"log", "id\"1"}, {"message", "just text \x01"}}},
    };
    for (const Case& c : cases) {
        std::string json;
        treltools::appendJson(json, record(7, *c.text), "id\"1");
        std::vector<std::pair<std::string, std::string>> fields;
        ASSERT_TRUE(StrictJson(json).object(fields)) << json;
        // Comparing the vectors checks the order of the keys as well as their values.
        EXPECT_EQ(fields, c.fields) << json;
    }
    std::string json;
    // The largest 32-bit record number must print unsigned. The prefix compared is 18 characters
    // long: seven up to the colon, ten digits and the comma.
    treltools::appendJson(json, record(4294967295u, plain), "");
    EXPECT_EQ(json.substr(0, 18), "{\"rec\":4294967295,");
}

// The bound covers the largest object: every field at its widest, every
// byte escaped six-fold (a heap buffer of exactly that size, for ASan).
TEST(Json, BoundHoldsTheWidestRecord) {
    const std::string text = "2026-12-23T17:00:00.123456Z authpriv.warning " + std::string(48, '"') +
                             "[2147483647]: " + std::string(200, '\x01');
    const Record r = record(4294967295u, text);
    // If the text were not recognised as a message, the object would have fewer fields and the
    // bound would go untested at its widest.
    ASSERT_TRUE(r.isMsg);
    const std::string logId(16, '\x02');
    const size_t bound = treltools::jsonBound(r, logId);
    std::unique_ptr<char[]> buf(new char[bound]);
    char* end = treltools::writeJson(buf.get(), r, logId);
    // This has to hold before the buffer is parsed, since the view below spans everything up to
    // end.
    ASSERT_LE(size_t(end - buf.get()), bound);
    std::vector<std::pair<std::string, std::string>> fields;
    ASSERT_TRUE(StrictJson(std::string_view(buf.get(), size_t(end - buf.get()))).object(fields));
    // Index 7 is the pid, after rec, log, time, facility, severity, priority and tag. It carries
    // the largest 32-bit signed value.
    EXPECT_EQ(fields[7].second, "2147483647");
}

// ---- Short form -------------------------------------------------------------------

class WithTimeZone : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // The value is copied because a later setenv may invalidate the pointer from getenv.
        // hadTz_ is kept apart from it, as an unset TZ and an empty one mean different things to
        // the C library.
        saved_ = tz ? tz : "";
        hadTz_ = tz != nullptr;
    }
    void TearDown() override {
        if (hadTz_) setenv("TZ", saved_.c_str(), 1);
        else unsetenv("TZ");
        // Changing the variable is not enough: tzset makes the C library read it again, so the
        // next test does not inherit this zone.
        tzset();
    }
    // Switches the whole process to the given zone. TearDown undoes it, so tests call this freely
    // and need no cleanup of their own.
    static void zone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }

private:
    std::string saved_;
    bool hadTz_ = false;
};

using ShortForm = WithTimeZone;

TEST_F(ShortForm, LocalTimeTagPidMessage) {
    zone("XYZ-2");  // two hours east of UTC, no tz database needed
    treltools::ShortFormat plainOut(false), colorOut(true);
    // The first case crosses midnight and shows that microseconds are cut, not rounded: .999999
    // prints as .999, where rounding would give 02:00:00.000. The 1969 case has a negative time
    // with a fraction, which must round down to its second. Colour depends on severity: bold red
    // for err, yellow for warning, dim for debug, none for info or a plain record.
    const struct {
        std::string text;
        std::string plain;
        std::string color;
    } cases[] = {
        {"2026-12-23T23:59:59.999999Z daemon.err sshd[812]: bye", "2026-12-24 01:59:59.999 sshd[812]: bye",
         "\x1b[1;31m2026-12-24 01:59:59.999 sshd[812]: bye\x1b[0m"},
        {"2026-12-23T17:00:00.000000Z user.info cron: job", "2026-12-23 19:00:00.000 cron: job",
         "2026-12-23 19:00:00.000 cron: job"},
        {"2026-12-23T17:00:00.000000Z user.warning w: x", "2026-12-23 19:00:00.000 w: x",
         "\x1b[33m2026-12-23 19:00:00.000 w: x\x1b[0m"},
        {"1969-12-31T21:59:59.500000Z user.debug d[1]: old", "1969-12-31 23:59:59.500 d[1]: old",
         "\x1b[2m1969-12-31 23:59:59.500 d[1]: old\x1b[0m"},
        {"not a message record", "not a message record", "not a message record"},
    };
    // The same two formatters serve all cases, so anything they keep from one record to the next
    // must not leak into the following line, even when the day changes.
    for (const auto& c : cases) {
        std::string a, b;
        plainOut.append(a, record(1, c.text));
        colorOut.append(b, record(1, c.text));
        EXPECT_EQ(a, c.plain);
        EXPECT_EQ(b, c.color);
    }
}

TEST(ShortFormColor, NoColorVariable) {
    setenv("NO_COLOR", "1", 1);
    EXPECT_FALSE(treltools::wantColor(0, false));
    // With the variable gone, the refusal below cannot be due to it.
    unsetenv("NO_COLOR");
    EXPECT_FALSE(treltools::wantColor(0, true));
}

// ---- TIME and priority syntax -------------------------------------------------------

using TimeSyntax = WithTimeZone;

TEST_F(TimeSyntax, Table) {
    zone("XYZ-2");
    const int64_t s = 1000000;
    // The current time is passed to parseTime, so the table does not depend on the clock. Its
    // quarter second shows which forms keep the fraction: "-30s" does, "today" and "14:10" do not.
    const int64_t now = 1798045200LL * s + 250000;  // 2026-12-23T17:00:00.25Z, 19:00:00.25 local
    // Taking off 17 hours gives midnight UTC, two more give local midnight of the 23rd, and 24
    // hours lead to the 24th: 1798063200 seconds. "today" is therefore a day less than this value.
    const int64_t localMidnight = (1798045200LL - 17 * 3600 - 2 * 3600 + 24 * 3600) * s;  // 24th 00:00 local
    // A date without a zone is local, so "2026-12-23 19:00" equals 17:00Z. An offset is
    // subtracted: 18:30+01:30 is 17:00Z as well. Refused are out-of-range fields, missing digits,
    // a relative time without a known unit, an overflowing count and trailing characters, even a
    // single space.
    const struct {
        const char* text;
        bool ok;
        int64_t micros;
    } cases[] = {
        {"2026-12-23T17:00:00Z", true, 1798045200LL * s},
        {"2026-12-23t17:00:00z", true, 1798045200LL * s},
        {"2026-12-23T17:00:00.123456Z", true, 1798045200LL * s + 123456},
        {"2026-12-23T17:00:00.5Z", true, 1798045200LL * s + 500000},
        {"2026-12-23T18:30:00+01:30", true, 1798045200LL * s},
        {"2026-12-23T15:00:00-02:00", true, 1798045200LL * s},
        {"2026-12-23 19:00", true, 1798045200LL * s},
        {"2026-12-23 19:00:01", true, 1798045201LL * s},
        {"2026-12-23T19:00:01", true, 1798045201LL * s},
        {"2026-12-24", true, localMidnight},
        {"now", true, now},
        {"today", true, localMidnight - 86400 * s},
        {"yesterday", true, localMidnight - 2 * 86400 * s},
        {"-30s", true, now - 30 * s},
        {"-10m", true, now - 600 * s},
        {"-2h", true, now - 7200 * s},
        {"-1d", true, now - 86400 * s},
        {"+5m", true, now + 300 * s},
        {"14:10", true, localMidnight - 86400 * s + (14 * 3600 + 10 * 60) * s},  // today, local
        {"07:05:09", true, localMidnight - 86400 * s + (7 * 3600 + 5 * 60 + 9) * s},
        {"00:00", true, localMidnight - 86400 * s},
        {"24:00", false, 0},
        {"14:60", false, 0},
        {"7:05", false, 0},
        {"14:1", false, 0},
        {"14:10 ", false, 0},
        {"14:10Z", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"-5", false, 0},
        {"-5x", false, 0},
        {"-5s ", false, 0},
        {"-99999999999999999999d", false, 0},
        {"tomorrow", false, 0},
        {"2026-13-01", false, 0},
        {"2026-02-29", false, 0},
        {"2026-12-23 24:00", false, 0},
        {"2026-12-23 19", false, 0},
        {"2026-12-23 19:00:00.", false, 0},
        {"2026-12-23T17:00:00+0100", false, 0},
        {"2026-12-23T17:00:00Z junk", false, 0},
        {"26-12-23", false, 0},
    };
    for (const auto& c : cases) {
        int64_t got = -1;
        std::string why;
        EXPECT_EQ(treltools::parseTime(c.text, now, got, why), c.ok) << c.text;
        // A refusal must quote the text it refused, so that the user can see which argument was
        // wrong.
        if (c.ok) EXPECT_EQ(got, c.micros) << c.text;
        else EXPECT_NE(why.find(c.text), std::string::npos);
    }
}

TEST(PrioritySyntax, RangesAndPriorities) {
    // A lower number is more severe. A single severity means that one and everything worse, so
    // "err" gives 0 to 3, while "info..info" selects just 6. The ends of a range may come in
    // either order.
    const struct {
        const char* text;
        bool ok;
        int most, least;
    } ranges[] = {
        {"err", true, 0, 3},     {"3", true, 0, 3},          {"emerg", true, 0, 0},
        {"debug", true, 0, 7},   {"warning..emerg", true, 0, 4}, {"emerg..warning", true, 0, 4},
        {"2..5", true, 2, 5},    {"info..info", true, 6, 6}, {"error", false, 0, 0},
        {"8", false, 0, 0},      {"err..", false, 0, 0},     {"..err", false, 0, 0},
        {"", false, 0, 0},       {"ERR", false, 0, 0},
    };
    for (const auto& c : ranges) {
        int most = -1, least = -1;
        std::string why;
        EXPECT_EQ(treltools::parseSeverityRange(c.text, most, least, why), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(most, c.most) << c.text;
            EXPECT_EQ(least, c.least) << c.text;
        }
    }
    // -1 stands for a refusal. A bare severity takes the user facility: "err" is 1 * 8 + 3 = 11.
    // The highest valid number is 23 * 8 + 7 = 191, so 192 is refused.
    const std::pair<const char*, int> priorities[] = {
        {"user.notice", 13}, {"daemon.err", 27}, {"local7.debug", 191}, {"kern.emerg", 0}, {"27", 27},
        {"0", 0},            {"191", 191},       {"192", -1},           {"3.3", 27},       {"err", 11},
        {"foo.err", -1},     {"daemon.", -1},    {".err", -1},          {"", -1},          {"daemon.err.x", -1},
        {"1000", -1},        {"-1", -1},
    };
    for (const auto& [text, want] : priorities) EXPECT_EQ(treltools::parsePriority(text), want) << text;
}

// ---- Filter ---------------------------------------------------------------------------

TEST(Filter, FieldsPatternAndTimes) {
    const std::vector<std::string> texts = {
        "2026-12-23T17:00:00.000000Z daemon.err sshd[812]: Connection closed",
        "2026-12-23T17:00:01.000000Z daemon.info sshd[812]: Accepted key",
        "2026-12-23T17:00:02.000000Z cron.warning cron: CONNECTION slow",
        "plain connection line",
        "2026-12-23T17:00:03.000000Z kern.emerg kernel: panic",
    };
    std::vector<Record> recs;
    for (size_t i = 0; i < texts.size(); ++i) recs.push_back(record(uint32_t(i), texts[i]));
    // Draws the outcome as one character per record: its number if it passes, a dot if not. This
    // works because each record's number is its index and stays below ten.
    auto passing = [&](const treltools::Filter& f) {
        std::string out;
        for (const Record& r : recs) out += f.passes(r) ? char('0' + r.rec) : '.';
        return out;
    };
    const int64_t t0 = 1798045200LL * 1000000;
    std::string why;
    {
        treltools::Filter f;
        EXPECT_FALSE(f.active());
        EXPECT_EQ(passing(f), "01234");
    }
    {
        treltools::Filter f;
        // Severities 3, 4 and 0 pass. The plain line has no severity, so a severity condition
        // drops it.
        f.setSeverities(0, 4);
        EXPECT_EQ(passing(f), "0.2.4");
    }
    {
        treltools::Filter f;
        // Several tags are alternatives: a record passes if it has one of them.
        f.addTag("sshd");
        f.addTag("kernel");
        EXPECT_EQ(passing(f), "01..4");
    }
    {
        treltools::Filter f;
        ASSERT_TRUE(f.setGrep("^conn", false, why));
        EXPECT_EQ(passing(f), ".....");
        // Each setGrep replaces the pattern and the case rule before it. The last of the three
        // finds only the plain line, since the others spell the word with capitals or lack it.
        ASSERT_TRUE(f.setGrep("^conn", true, why));
        EXPECT_EQ(passing(f), "0.2..");  // the message, not the prefix; plain text from its start
        ASSERT_TRUE(f.setGrep("connection", false, why));
        EXPECT_EQ(passing(f), "...3.");
        EXPECT_FALSE(f.setGrep("(", false, why));
        EXPECT_NE(why.find("bad pattern"), std::string::npos);
    }
    {
        treltools::Filter f;
        // Both limits are inclusive: records 1 and 2 lie exactly on them and pass. The plain line
        // has no time and is dropped.
        f.setSince(t0 + 1000000);
        f.setUntil(t0 + 2000000);
        EXPECT_EQ(passing(f), ".12..");
        EXPECT_FALSE(f.pastUntil(recs[2]));
        // A record without a time says nothing about how far the log has got, so it must not count
        // as past the limit. Only record 4, at three seconds, does.
        EXPECT_FALSE(f.pastUntil(recs[3]));
        EXPECT_TRUE(f.pastUntil(recs[4]));
    }
}

// The filter options as every reader parses them: smart case, the same
// complaints, and the combinations refused.
TEST(Filter, OptionsParsedOnce) {
    const std::string sshdText = "2026-12-23T17:00:00.000000Z daemon.err sshd[812]: Connection closed";
    const std::string cronText = "2026-12-23T17:00:01.000000Z cron.info cron: connection slow";
    const Record sshd = record(0, sshdText), cron = record(1, cronText);  // views into the texts
    struct Case {
        std::vector<std::pair<int, const char*>> options;
        const char* passing;  // of sshd, cron; or the complaint
    };
    // A pattern without capitals ignores case, one with a capital heeds it, and the explicit
    // options override both. The S in "\\S" is an operator, not a capital letter, so that pattern
    // still ignores case.
    const Case cases[] = {
        {{{'g', "connection"}}, "01"},
        {{{'g', "Connection"}}, "0."},
        {{{'g', "connection"}, {treltools::kCaseSensitiveOption, nullptr}}, ".1"},
        {{{'g', "CONNECTION"}, {'i', nullptr}}, "01"},
        {{{'g', "\\Sonnection"}}, "01"},
        {{{'t', "cron"}, {'p', "info"}}, ".1"},
        {{{'p', "error"}}, "-p: not a severity: 'error'"},
        {{{'S', "soon"}}, "--since: not a time: 'soon'"},
        {{{'U', "25:00"}}, "--until: not a time: '25:00'"},
        {{{'i', nullptr}}, "-i goes with -g"},
        {{{treltools::kCaseSensitiveOption, nullptr}}, "--case-sensitive goes with -g"},
        {{{'g', "a"}, {'i', nullptr}, {treltools::kCaseSensitiveOption, nullptr}},
         "give --ignore-case or --case-sensitive, not both"},
        {{{'g', "("}}, "bad pattern '(': "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.passing);
        treltools::Filter f;
        treltools::FilterOptions o(f, 1798045200LL * 1000000);
        std::string why;
        bool ok = true;
        for (const auto& [option, arg] : c.options) {
            EXPECT_TRUE(treltools::FilterOptions::owns(option));
            // After the first refusal neither take nor finish is called again, so why keeps the
            // first complaint.
            ok = ok && o.take(option, arg, why);
        }
        ok = ok && o.finish(why);
        // Expected outcomes start with '0' or '.', and no complaint in the table does, so the
        // first character tells the two kinds apart.
        if (c.passing[0] == '0' || c.passing[0] == '.') {
            ASSERT_TRUE(ok) << why;
            EXPECT_EQ(std::string() + (f.passes(sshd) ? '0' : '.') + (f.passes(cron) ? '1' : '.'), c.passing);
        } else {
            EXPECT_FALSE(ok);
            // Only the beginning is compared, because the reason after "bad pattern '(': " may be
            // worded differently by each C library.
            EXPECT_EQ(why.substr(0, std::strlen(c.passing)), c.passing);
        }
    }
    EXPECT_FALSE(treltools::FilterOptions::owns('n'));
    EXPECT_TRUE(treltools::patternHasCapitals("a[A-Z]"));
    EXPECT_FALSE(treltools::patternHasCapitals("\\S+\\W"));
}

// The pattern's literal short cuts must agree with regexec everywhere.
TEST(Filter, PatternShortCutsAgreeWithRegexec) {
    // The list mixes plain literals with patterns that only look like them: in "ab?c" the b is
    // optional, in "a\\+b" the plus is literal. Whether "a\\" and "*star" compile is left to
    // regcomp.
    const char* patterns[] = {"timeout", "Time", "a.c", "ab+c", "ab?c", "ab*c", "x{2}y", "^conn", "ed$",
                              "[Cc]losed", "clo[s]ed", "\\.", "a\\+b", "(ab|cd)", "one|two", "", "ac",
                              "[[:digit:]]+ ms", "\\[x\\]", "b]c", "a\\", "*star"};
    const char* texts[] = {"timeout after 3 ms", "TIMEOUT", "abc", "abbbc", "ac", "xxy", "connected",
                           "closed", "Closed", "a.b", "a+b", "cd", "two", "[x]", "b]c", "", "12 ms", "a*star"};
    for (const char* pattern : patterns) {
        for (bool icase : {false, true}) {
            treltools::Filter f;
            std::string why;
            regex_t model;
            const int flags = REG_EXTENDED | REG_NOSUB | (icase ? REG_ICASE : 0);
            const bool compiles = regcomp(&model, pattern, flags) == 0;
            // The filter must accept exactly the patterns that regcomp accepts with the same case
            // rule.
            ASSERT_EQ(f.setGrep(pattern, icase, why), compiles) << pattern;
            if (!compiles) continue;
            for (const char* text : texts) {
                // The same text is tried at two positions. With "^conn", "connected" matches as a
                // message but not as a plain record, where the match starts at "x: ".
                const std::string plain = std::string("x: ") + text;  // a plain record: matched whole
                const std::string msg = "2026-12-23T17:00:00.000000Z user.info t: " + std::string(text);
                for (const std::string* rec : {&plain, &msg}) {
                    const Record r = record(0, *rec);
                    // regexec needs a terminated string, hence the copy of the message.
                    const std::string message(r.message());
                    const bool want = regexec(&model, message.c_str(), 0, nullptr, 0) == 0;
                    // mayPass judges the raw text before parsing and may let too much through, as
                    // passes decides afterwards. It must not reject a record that passes, and that
                    // would show here as a false against a true.
                    EXPECT_EQ(f.mayPass(*rec) && f.passes(r), want) << pattern << " icase " << icase << " on " << *rec;
                }
            }
            regfree(&model);
        }
    }
}

}  // namespace
