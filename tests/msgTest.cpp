// Message records: the strict parser against a table of near misses, the
// prefix formatter against gmtime, and trel_write_msg round trips.
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "testSupport.h"
#include "trel.hpp"
#include "trelInternal.h"

using trel_test::TempDir;
using namespace std::string_literals;

namespace {

const std::string kTime = "2026-12-23T17:00:00.123456Z";
// 2026-12-23T17:00:00Z
constexpr int64_t kTimeMicros = 1798045200LL * 1000000 + 123456;

// A record and what the parser should make of it. The defaults serve the plain cases, whose fields
// the test compares with fixed values instead of these.
struct ParseCase {
    const char* name;
    std::string record;
    int result;  // 1 message record, 0 plain
    int priority = -1;
    std::string tag = "";
    int32_t pid = -1;
    std::string text = "";
};

// gtest finds this by argument-dependent lookup and prints a failing parameter by its name rather
// than as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Puts the good time stamp and its single space in front, so a case built with it can fail only in
// what follows the time.
std::string rec(const std::string& rest) { return kTime + " " + rest; }

// Priorities are facility << 3 | severity: daemon.err is 3 << 3 | 3 = 27 and local7.debug is 23 <<
// 3 | 7 = 191. Limits come in pairs, one on each side: a tag of 48 bytes parses and one of 49 does
// not, pid 2147483647 parses and 2147483648 makes the record plain rather than being clamped. The
// cases with embedded NULs need the s suffix, since a plain literal would end at the first NUL
// when turned into a string.
const ParseCase kParseCases[] = {
    {"full", rec("daemon.err sshd[812]: Connection closed"), 1, 27, "sshd", 812, "Connection closed"},
    {"noPid", rec("user.notice cron: job"), 1, 13, "cron", -1, "job"},
    {"emptyMessage", rec("kern.emerg k: "), 1, 0, "k", -1, ""},
    {"trailingNewline", rec("local7.debug x[1]: hi\n"), 1, 191, "x", 1, "hi"},
    {"onlyOneNewlineDropped", rec("user.info x: hi\n\n"), 1, 14, "x", -1, "hi\n"},
    {"messageKeepsSpaces", rec("user.info x:  two"), 1, 14, "x", -1, " two"},
    {"messageMayHoldColons", rec("user.info x: a: b[1]: c"), 1, 14, "x", -1, "a: b[1]: c"},
    {"tag48", rec("user.info " + std::string(48, 't') + ": m"), 1, 14, std::string(48, 't'), -1, "m"},
    {"tagPunctuation", rec("user.info a/b-c.d]e=!~: m"), 1, 14, "a/b-c.d]e=!~", -1, "m"},
    {"pidMax", rec("user.info x[2147483647]: m"), 1, 14, "x", 2147483647, "m"},
    {"pidZero", rec("user.info x[0]: m"), 1, 14, "x", 0, "m"},
    {"leapDay", "2024-02-29T23:59:59.999999Z user.info x: m", 1, 14, "x", -1, "m"},

    {"tag49", rec("user.info " + std::string(49, 't') + ": m"), 0},
    {"tagEmpty", rec("user.info : m"), 0},
    {"tagWithSpace", rec("user.info a b: m"), 0},
    {"tagNonAscii", rec("user.info a\x80: m"), 0},
    {"tagDel", rec("user.info a\x7f: m"), 0},
    {"pidEmpty", rec("user.info x[]: m"), 0},
    {"pidBadDigit", rec("user.info x[12a]: m"), 0},
    {"pidNegative", rec("user.info x[-1]: m"), 0},
    {"pidOverflow", rec("user.info x[2147483648]: m"), 0},
    {"pidHuge", rec("user.info x[99999999999999999999]: m"), 0},
    {"pidUnclosed", rec("user.info x[12: m"), 0},
    {"afterPidJunk", rec("user.info x[12]x: m"), 0},
    {"noSpaceAfterColon", rec("user.info x:m"), 0},
    {"colonAtEnd", rec("user.info x:"), 0},
    {"tagAtEnd", rec("user.info x"), 0},
    {"unknownFacility", rec("local8.info x: m"), 0},
    {"facilityCase", rec("Daemon.err x: m"), 0},
    {"facilityPrefix", rec("loc.err x: m"), 0},
    {"unknownSeverity", rec("daemon.error x: m"), 0},
    {"severityShort", rec("daemon.warn x: m"), 0},
    {"numericPriority", rec("3.3 x: m"), 0},
    {"noDot", rec("daemon x: m"), 0},
    {"twoSpaces", rec("daemon.err  x: m"), 0},
    // Names are taken a word at a time: NULs padding a shorter name, the
    // longest names, a dot or space one byte too far, names cut by the end.
    {"nulPadsFacility", rec("kern\0\0\0\0.info x: m"s), 0},
    {"nulPadsSeverity", rec("kern.err\0\0\0\0 x: m"s), 0},
    {"nulInFacility", rec("ke\0n.info x: m"s), 0},
    {"longestNames", rec("authpriv.warning x: m"), 1, 10 << 3 | 4, "x", -1, "m"},
    {"dotTooFar", rec("authprivx.info x: m"), 0},
    {"spaceTooFar", rec("user.warningx x: m"), 0},
    {"facilityOnlyDot", rec(".info x: m"), 0},
    {"severityEmpty", rec("user. x: m"), 0},
    {"shortRecordNames", rec("user.info x:"), 0},
    {"shortRecordMessage", rec("user.info x: "), 1, 14, "x", -1, ""},
    {"wholeWordFacility", rec("local0ab.info x: m"), 0},
    {"fraction5", "2026-12-23T17:00:00.12345Z user.info x: m", 0},
    {"fraction7", "2026-12-23T17:00:00.1234567Z user.info x: m", 0},
    {"noFraction", "2026-12-23T17:00:00Z user.info x: m", 0},
    {"noZ", "2026-12-23T17:00:00.123456 user.info x: m", 0},
    {"lowerZ", "2026-12-23T17:00:00.123456z user.info x: m", 0},
    {"offset", "2026-12-23T17:00:00.123456+00:00 user.info x: m", 0},
    {"spaceForT", "2026-12-23 17:00:00.123456Z user.info x: m", 0},
    {"month13", "2026-13-23T17:00:00.123456Z user.info x: m", 0},
    {"month0", "2026-00-23T17:00:00.123456Z user.info x: m", 0},
    {"day32", "2026-12-32T17:00:00.123456Z user.info x: m", 0},
    {"day0", "2026-12-00T17:00:00.123456Z user.info x: m", 0},
    {"feb29NotLeap", "2025-02-29T17:00:00.123456Z user.info x: m", 0},
    {"feb29Century", "1900-02-29T17:00:00.123456Z user.info x: m", 0},
    {"hour24", "2026-12-23T24:00:00.123456Z user.info x: m", 0},
    {"minute60", "2026-12-23T17:60:00.123456Z user.info x: m", 0},
    {"second60", "2026-12-23T17:00:60.123456Z user.info x: m", 0},
    {"signInYear", "+026-12-23T17:00:00.123456Z user.info x: m", 0},
    {"tabForSpace", kTime + "\tuser.info x: m", 0},
    {"leadingFragment", "ed by 10.0.0.1", 0},
    {"empty", "", 0},
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

// Both outcomes check the whole result, since a plain record must also leave every field defined.
TEST_P(ParseTable, FieldsOrPlain) {
    const ParseCase& c = GetParam();
    TrelMsg m;
    // A field the parser forgets to set keeps this pattern and fails its comparison. Zeros could
    // hide that, as 0 is the right time for a plain record.
    std::memset(&m, 0x55, sizeof m);
    ASSERT_EQ(trel_parse_msg(c.record.data(), c.record.size(), &m), c.result);
    if (c.result == 1) {
        EXPECT_EQ(m.iPriority, c.priority);
        EXPECT_EQ(std::string(m.pTag, m.iTagLength), c.tag);
        EXPECT_EQ(m.iPid, c.pid);
        EXPECT_EQ(std::string(m.pText, m.iTextLength), c.text);
        // The message runs to the end of the record less one newline at most, so "hi\n\n" gives
        // "hi\n". The text points into the record itself; nothing is copied.
        EXPECT_EQ(m.pText + m.iTextLength, c.record.data() + c.record.size() - (c.record.back() == '\n'));
        // The leap day case carries another stamp, so its time is not compared here; only its
        // acceptance is.
        if (c.record.compare(0, kTime.size(), kTime) == 0) {
            EXPECT_EQ(m.iTimeMicros, kTimeMicros);
        }
    } else {
        // A plain record is its own text: it starts at the first byte, even if a good time stamp
        // stands there, and loses one trailing newline just as a message does.
        std::string whole = c.record;
        if (!whole.empty() && whole.back() == '\n') whole.pop_back();
        EXPECT_EQ(m.pText, c.record.data());
        EXPECT_EQ(m.iTextLength, whole.size());
        EXPECT_EQ(m.iTimeMicros, 0);
        EXPECT_EQ(m.iPriority, -1);
        EXPECT_EQ(m.pTag, nullptr);
        EXPECT_EQ(m.iTagLength, 0u);
        EXPECT_EQ(m.iPid, -1);
    }
}

// gtest makes these names part of the test names, so each must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Msg, ParseTable, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// 24 facilities by 8 severities cover the priorities 0 to 191, which is why the formatter tests
// below refuse 192.
TEST(MsgParse, EveryFacilityAndSeverity) {
    for (int f = 0; f < 24; ++f)
        for (int s = 0; s < 8; ++s) {
            const std::string r = rec(std::string(kTrelFacilityNames[f]) + "." + kTrelSeverityNames[s] + " t: m");
            TrelMsg m;
            ASSERT_EQ(trel_parse_msg(r.data(), r.size(), &m), 1) << r;
            EXPECT_EQ(m.iPriority, f << 3 | s) << r;
        }
    // The loop takes its names from the tables themselves, so two names swapped there could go
    // unnoticed. These literals pin some entries to their syslog numbers.
    EXPECT_STREQ(kTrelFacilityNames[3], "daemon");
    EXPECT_STREQ(kTrelFacilityNames[10], "authpriv");
    EXPECT_STREQ(kTrelFacilityNames[16], "local0");
    EXPECT_STREQ(kTrelSeverityNames[LOG_ERR], "err");
    EXPECT_STREQ(kTrelSeverityNames[LOG_WARNING], "warning");
}

// A reader parses through a cache of the last minute and second read: in
// any order of records, sharing minutes or seconds or not, damaged behind a
// cached one or not, every field comes out as without it.
TEST(MsgParse, TimeCacheAgreesWithoutIt) {
    // Many entries share the minute or the second of the first and are damaged only behind it, as
    // in 17:00:00.12345x, so a cache hit must not skip checking the rest. Others change only the
    // day, lie before 1970 and so give a negative time, or have no valid byte in the 16 that spell
    // date, hour and minute.
    const std::string times[] = {
        "2026-12-23T17:00:00.123456Z", "2026-12-23T17:00:59.999999Z", "2026-12-23T17:01:00.000000Z",
        "2026-12-23T17:00:60.000000Z", "2026-12-23T17:00:0x.000000Z", "2026-12-23T17:00:00.12345xZ",
        "2026-12-23T17:00:00.123456z", "2026-12-24T17:00:00.123456Z", "2026-02-29T17:00:00.123456Z",
        "2026-12-23T17:00:00.x23456Z", "2026-12-23T17:00:00.12x456Z", "2026-12-23T17:00:00.1234x6Z",
        "2026-12-23T17:00:00,123456Z", "2026-12-23T17:00;00.123456Z", "2026-12-23T17:00:x0.123456Z",
        "2026-12-23T17:00:59.000000Z", "2026-12-23T17:00:09.909090Z", "2026-12-23T17:00:00.000001Z",
        "2026-12-23T17:00:00.999999Z", "2026-12-23T17:00:00.12345 Z", "2026-12-23T17:00:00:123456Z",
        "1969-12-31T23:59:59.999999Z", "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff:00.000000Z",
    };
    // The fixed seed gives the same order of records in each run, so a failure can be repeated.
    std::mt19937 rng(5);
    // One cache lives through all the rounds. Making it inside the loop would leave it empty for
    // each record and test nothing of what it keeps.
    TrelMsgTimeCache cache;
    for (int i = 0; i < 5000; ++i) {
        // The part after the time is the same throughout, so any difference between the two
        // results comes from the time.
        const std::string r = times[rng() % std::size(times)] + " daemon.err sshd[812]: m";
        TrelMsg plain, cached;
        const int a = trelParseMsg(r.data(), r.size(), &plain);
        ASSERT_EQ(trelParseMsg(r.data(), r.size(), &cached, &cache), a) << r;
        EXPECT_EQ(cached.iTimeMicros, plain.iTimeMicros) << r;
        EXPECT_EQ(cached.iPriority, plain.iPriority) << r;
        EXPECT_EQ(cached.pText, plain.pText) << r;
    }
}

// Every cut of a message record before its message began leaves a plain one.
TEST(MsgParse, RecordCutShort) {
    const std::string full = rec("daemon.err sshd[812]: x");
    // The longest cut tried ends at the colon. One byte more would include the space after it, and
    // that is already a message record with an empty text.
    for (size_t n = 0; n + 1 < full.size(); ++n) {
        TrelMsg m;
        EXPECT_EQ(trel_parse_msg(full.data(), n, &m), 0) << full.substr(0, n);
        // The check of n comes first so that the empty cut does not look at the byte before the
        // record.
        EXPECT_EQ(m.iTextLength, n - (n > 0 && full[n - 1] == '\n'));
    }
}

// A null record is plain and empty whatever length is claimed for it, here 40, and the result is
// still filled in. A null result gives 0 even for a record that would parse.
TEST(MsgParse, NullArguments) {
    TrelMsg m;
    std::memset(&m, 0x55, sizeof m);
    EXPECT_EQ(trel_parse_msg(nullptr, 40, &m), 0);
    EXPECT_EQ(m.pText, nullptr);
    EXPECT_EQ(m.iTextLength, 0u);
    EXPECT_EQ(m.iPid, -1);
    EXPECT_EQ(m.iPriority, -1);
    const std::string r = rec("user.info x: m");
    EXPECT_EQ(trel_parse_msg(r.data(), r.size(), nullptr), 0);
}

// The parser reads only the bytes it is given: a message ends at length, and
// an embedded NUL is message text.
TEST(MsgParse, LengthBoundsTheRecord) {
    const std::string r = rec("user.info x: a") + std::string(1, '\0') + "b";
    TrelMsg m;
    ASSERT_EQ(trel_parse_msg(r.data(), r.size(), &m), 1);
    EXPECT_EQ(std::string(m.pText, m.iTextLength), std::string("a\0b", 3));
    // Leaves out the NUL and the b. Both are still in memory right behind the given length, so a
    // parser that read on would return a longer message.
    ASSERT_EQ(trel_parse_msg(r.data(), r.size() - 2, &m), 1);
    EXPECT_EQ(std::string(m.pText, m.iTextLength), "a");
}

// The reader of the fields that takes 32 bytes at once against the one that
// goes a byte at a time, on records built near the edges of what it
// decides: every tag length around the window's end, pids of every width
// (leading zeros, past INT32_MAX), broken separators and names, and random
// bytes written over any place. Where the wide reader decides, both agree.
TEST(MsgParse, WideFieldsAgreeWithByteByByte) {
    std::mt19937 rng(21);
    const std::string names[] = {"daemon.err", "authpriv.warning", "ftp.crit", "kern.emerg", "local7.debug",
                                 "user.info", "daemonx.err", "daemon.errr", ".err", "daemon.", "daemon err",
                                 "authpriv.warnin", "lpr.err"};
    // Bytes a tag may hold, with quotes and backslash among them. The array's closing NUL is left
    // out of the draw by the - 1.
    const char tagBytes[] = "abcXYZ09_-./\"\\";
    // Separators, the first bytes past printable ASCII, a tab and a newline: what is written over
    // a random place to break a record or to move where a field seems to end.
    const char anyBytes[] = " :[]0\x7f\xff\t\n.";
    // Counts the rounds the wide reader settled. Without it, a reader that declined every record
    // would pass, since declined rounds are skipped.
    int decided = 0;
    for (int round = 0; round < 200000; ++round) {
        std::string r = names[rng() % std::size(names)] + " ";
        // 0 to 51 bytes, so empty tags and tags past the limit of 48 turn up as well.
        const size_t tagLength = rng() % 52;
        for (size_t i = 0; i < tagLength; ++i) r += tagBytes[rng() % (sizeof tagBytes - 1)];
        switch (rng() % 4) {
            case 0: break;
            case 1: r += "[" + std::to_string(rng() % 100000) + "]"; break;
            // Up to 11 leading zeros before a 32-bit random number. About half of those exceed
            // 2147483647, so the value decides and not the count of digits.
            case 2: r += "[" + std::string(rng() % 12, '0') + std::to_string(rng()) + "]"; break;
            // One digit repeated 0 to 13 times, which includes the empty brackets.
            default: r += "[" + std::string(rng() % 14, char('0' + rng() % 10)) + "]"; break;
        }
        r += rng() % 8 == 0 ? ":" : ": ";
        r += std::string(rng() % 40, 'm');
        if (rng() % 3 == 0) r[rng() % r.size()] = anyBytes[rng() % (sizeof anyBytes - 1)];
        const char* p = r.data();
        // In one round of five the record ends at a random byte, possibly at its very start. The
        // rest stays in the string behind end, so reading too far would find believable bytes and
        // change the result.
        const char* end = p + (rng() % 5 == 0 ? rng() % (r.size() + 1) : r.size());
        trel_msg_detail::MsgFields wide{}, scalar{};
        const int w = trel_msg_detail::msgFieldsWide(p, end, wide);
        const bool s = trel_msg_detail::msgFieldsScalar(p, end, scalar);
        // A negative result means the wide reader leaves the record to the other one; 1 accepts it
        // and 0 refuses it. Only those last two have to agree with the scalar verdict.
        if (w < 0) continue;
        ++decided;
        ASSERT_EQ(w == 1, s) << r;
        // After a refusal by both, the fields mean nothing and are not compared.
        if (!s) continue;
        EXPECT_EQ(wide.priority, scalar.priority) << r;
        EXPECT_EQ(wide.tag, scalar.tag) << r;
        EXPECT_EQ(wide.tagLength, scalar.tagLength) << r;
        EXPECT_EQ(wide.pid, scalar.pid) << r;
        EXPECT_EQ(wide.text, scalar.text) << r;
    }
#if defined(__SSE2__)
    EXPECT_GT(decided, 50000);  // the wide reader is the one tried here
#endif
}

// ---- Prefix formatter -----------------------------------------------------------

std::string prefix(int64_t micros, int priority, const std::string& tag, int32_t pid) {
    char out[kTrelMsgPrefixMax];
    const size_t n = trelFormatMsgPrefix(out, sizeof out, micros, priority, tag.data(), tag.size(), pid);
    return std::string(out, n);
}

// A pid of -1 leaves out the brackets while 0 is written as a pid. Times before 1970 round down to
// the earlier second: -1 microsecond is 23:59:59.999999 of the day before, not a negative
// fraction.
TEST(MsgPrefix, Layout) {
    EXPECT_EQ(prefix(kTimeMicros, LOG_DAEMON | LOG_ERR, "sshd", 812), kTime + " daemon.err sshd[812]: ");
    EXPECT_EQ(prefix(kTimeMicros, 0, "k", -1), kTime + " kern.emerg k: ");
    EXPECT_EQ(prefix(0, LOG_USER | LOG_NOTICE, "x", 0), "1970-01-01T00:00:00.000000Z user.notice x[0]: ");
    EXPECT_EQ(prefix(-1, 14, "x", -1), "1969-12-31T23:59:59.999999Z user.info x: ");
    EXPECT_EQ(prefix(253402300799999999LL, 14, "x", -1), "9999-12-31T23:59:59.999999Z user.info x: ");
    // The longest prefix fits the buffer that kTrelMsgPrefixMax sizes.
    const std::string longest = prefix(kTimeMicros, 10 << 3 | LOG_WARNING, std::string(48, 't'), INT32_MAX);
    // Time 27, space 1, authpriv.warning 16, space 1, tag 48, [2147483647] 12 and the colon with
    // its space 2 make 107. A smaller constant would make the formatter refuse and the size 0.
    EXPECT_EQ(longest.size(), kTrelMsgPrefixMax);
}

// Each limit is tried one step past its last good value: priority 191, a tag of 48 bytes, the last
// microsecond of year 9999 and the first of year 0. An empty tag is refused here too; it is
// trel_write_msg that puts the program's name in its place.
TEST(MsgPrefix, Refusals) {
    EXPECT_EQ(prefix(kTimeMicros, -1, "x", 1), "");
    EXPECT_EQ(prefix(kTimeMicros, 192, "x", 1), "");
    EXPECT_EQ(prefix(kTimeMicros, 14, "", 1), "");
    EXPECT_EQ(prefix(kTimeMicros, 14, std::string(49, 't'), 1), "");
    EXPECT_EQ(prefix(kTimeMicros, 14, "a:b", 1), "");
    EXPECT_EQ(prefix(253402300800000000LL, 14, "x", 1), "");  // year 10000
    EXPECT_EQ(prefix(-62167219200000001LL, 14, "x", 1), "");  // before year 0
    // Too small by one byte writes nothing; exactly enough writes it all.
    const std::string full = kTime + " daemon.err sshd[812]: ";
    // Exactly as large as the prefix, with no room for a terminating NUL: the length returned is
    // the only mark of its end.
    std::vector<char> out(full.size());
    EXPECT_EQ(trelFormatMsgPrefix(out.data(), full.size() - 1, kTimeMicros, 27, "sshd", 4, 812), 0u);
    EXPECT_EQ(trelFormatMsgPrefix(out.data(), full.size(), kTimeMicros, 27, "sshd", 4, 812), full.size());
    EXPECT_EQ(std::string(out.data(), out.size()), full);
}

// Formatting and parsing agree with gmtime over the whole range of years.
TEST(MsgPrefix, TimeAgainstGmtime) {
    std::mt19937_64 rng(14);
    // The two ends are the first and the last microsecond that the formatter accepts, so each time
    // picked must format.
    std::uniform_int_distribution<int64_t> pick(-62167219200000000LL, 253402300799999999LL);
    for (int i = 0; i < 20000; ++i) {
        // Round 0 is fixed on the leap day of 2000, a century year that has one because it divides
        // by 400. Random picks would seldom land on such a day.
        const int64_t micros = i == 0 ? 951782400000000LL /* 2000-02-29 */ : pick(rng);
        // The extra zero byte ends the text for the string comparison below.
        char text[kTrelMsgTimeLength + 1] = {};
        ASSERT_TRUE(trelFormatMsgTime(text, micros));
        // Rounds down for times before 1970, where plain division would round toward zero. For -1
        // it gives -((1 + 999999) / 1000000) = -1, which leaves a fraction of -1 + 1000000 =
        // 999999; for -1000000 it gives -1 and a fraction of 0.
        const time_t secs = time_t(micros >= 0 ? micros / 1000000 : -((-micros + 999999) / 1000000));
        struct tm tm;
        ASSERT_NE(gmtime_r(&secs, &tm), nullptr);
        char expect[96];
        std::snprintf(expect, sizeof expect, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                      static_cast<long long>(micros - int64_t(secs) * 1000000));
        ASSERT_STREQ(text, expect);
        // The way back through the parser must give the same microsecond, so formatter and parser
        // are tied to each other as well as to gmtime.
        int64_t back = 0;
        ASSERT_TRUE(trelParseMsgTime(text, &back)) << text;
        ASSERT_EQ(back, micros) << text;
    }
}

TEST(MsgPrefix, SanitizeTag) {
    char out[kTrelMsgTagMax];
    EXPECT_EQ(trelSanitizeTag("", 0, out), 0u);
    EXPECT_EQ(trelSanitizeTag(nullptr, 5, out), 0u);
    // Space, opening bracket, colon, control byte, non-ASCII byte and DEL each become one
    // underscore, so the length stays 12. The closing bracket is kept, as the parser accepts it in
    // a tag.
    const std::string bad = "a b[c:d\x01\x80\x7f]e";
    ASSERT_EQ(trelSanitizeTag(bad.data(), bad.size(), out), bad.size());
    EXPECT_EQ(std::string(out, bad.size()), "a_b_c_d___]e");
    const std::string longTag(60, 'q');
    // A tag that is too long is cut, whereas the prefix formatter refuses it.
    EXPECT_EQ(trelSanitizeTag(longTag.data(), longTag.size(), out), kTrelMsgTagMax);
}

// ---- trel_write_msg ---------------------------------------------------------

struct MsgLog {
    TempDir dir;
    trel_test::LogPtr log = trel_test::newLog();
    explicit MsgLog(uint32_t lines = 100, uint16_t chars = 200) {
        // An EXPECT, because gtest's ASSERT macros return from the function and cannot be used in
        // a constructor.
        EXPECT_EQ(trel_new_file_nl(log.get(), dir.path("m.log").c_str(), lines, chars), TREL_OK);
    }
    // Reads back every record from the oldest to the newest. A log without records fails to give a
    // first or last number and yields an empty list, which the refusal test relies on.
    std::vector<std::string> records() {
        std::vector<std::string> out;
        uint32_t first = 0, last = 0;
        if (trel_first_abs_rec(log.get(), &first) != TREL_OK || trel_last_abs_rec(log.get(), &last) != TREL_OK)
            return out;
        // Compares with != so that the loop also ends when last is the highest 32-bit number: last
        // + 1 is then 0, and n wraps to it. With <= it would never stop.
        for (uint32_t n = first; n != last + 1; ++n) {
            char* text = nullptr;
            EXPECT_EQ(trel_read_abs_rec(log.get(), n, &text), TREL_OK);
            out.emplace_back(text ? text : "");
            // The read hands over an allocated text that the caller frees. It is null after a
            // failed read, which free accepts.
            std::free(text);
        }
        return out;
    }
};

// Wall-clock time in the unit of the stamps, cut down to whole microseconds, so that a stamp can
// be bracketed by a call before and one after the write.
int64_t nowMicros() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

TEST(MsgWrite, RoundTripOneStampPerCall) {
    MsgLog m;
    const int64_t before = nowMicros();
    // Three records: the empty line in the middle counts, the last newline starts no fourth one,
    // and the carriage return stays part of the text.
    ASSERT_EQ(trel_write_msg(m.log.get(), LOG_DAEMON | LOG_ERR, "sshd", "one\n\nthree\r\n"), TREL_OK);
    const int64_t after = nowMicros();
    const std::vector<std::string> recs = m.records();
    ASSERT_EQ(recs.size(), 3u);
    const char* texts[] = {"one", "", "three\r"};
    TrelMsg first{};
    for (size_t i = 0; i < recs.size(); ++i) {
        TrelMsg msg;
        ASSERT_EQ(trel_parse_msg(recs[i].data(), recs[i].size(), &msg), 1) << recs[i];
        EXPECT_EQ(msg.iPriority, 27);
        EXPECT_EQ(std::string(msg.pTag, msg.iTagLength), "sshd");
        EXPECT_EQ(msg.iPid, int32_t(getpid()));
        EXPECT_EQ(std::string(msg.pText, msg.iTextLength), texts[i]);
        EXPECT_GE(msg.iTimeMicros, before);
        EXPECT_LE(msg.iTimeMicros, after);
        if (i == 0) first = msg;
        // All lines of one call carry the same stamp. Stamps taken line by line could still fall
        // between before and after, so the bracket alone would not show it.
        EXPECT_EQ(msg.iTimeMicros, first.iTimeMicros);
    }
}

// An empty text, a null one and a lone newline each write one record with an empty message. A null
// or empty tag is replaced by the program's name.
TEST(MsgWrite, EmptyTextsAndTags) {
    MsgLog m;
    ASSERT_EQ(trel_write_msg(m.log.get(), 14, "t", ""), TREL_OK);
    ASSERT_EQ(trel_write_msg(m.log.get(), 14, "t", nullptr), TREL_OK);
    ASSERT_EQ(trel_write_msg(m.log.get(), 14, "t", "\n"), TREL_OK);
    ASSERT_EQ(trel_write_msg(m.log.get(), 14, nullptr, "a"), TREL_OK);
    ASSERT_EQ(trel_write_msg(m.log.get(), 14, "", "b"), TREL_OK);
    // 11 bytes and 40 digits make 51. The space, the colon and the opening bracket turn into
    // underscores and the cut at 48 leaves 37 of the digits.
    ASSERT_EQ(trel_write_msg(m.log.get(), 14, "bad tag:[x]" "0123456789012345678901234567890123456789", "c"), TREL_OK);
    const std::vector<std::string> recs = m.records();
    ASSERT_EQ(recs.size(), 6u);
    char expectName[kTrelMsgTagMax];
    // The test program's name is not fixed, so the expected tag is worked out from it with the
    // same cleaning and the same limit of 48 bytes.
    const size_t nameLength =
        trelSanitizeTag(program_invocation_short_name, strnlen(program_invocation_short_name, 48), expectName);
    const std::string programTag(expectName, nameLength);
    const std::string tags[] = {"t", "t", "t", programTag, programTag, "bad_tag__x]0123456789012345678901234567890123456"};
    const std::string texts[] = {"", "", "", "a", "b", "c"};
    for (size_t i = 0; i < recs.size(); ++i) {
        auto msg = trel::parse(recs[i]);
        ASSERT_TRUE(msg.has_value()) << recs[i];
        EXPECT_EQ(msg->tag, tags[i]);
        EXPECT_EQ(msg->text, texts[i]);
        // Priority 14 is 1 << 3 | 6: facility user, severity info.
        EXPECT_EQ(msg->facility(), 1);
        EXPECT_EQ(msg->severity(), 6);
    }
}

TEST(MsgWrite, RefusalsWriteNothing) {
    MsgLog m(4, 200);  // a record holds at most 200 + 2 * 198 = 596 bytes
    EXPECT_EQ(trel_write_msg(nullptr, 14, "t", "x"), TREL_ERR_NULL);
    // A priority outside 0 to 191 is reported with the same code as a line that is too long.
    EXPECT_EQ(trel_write_msg(m.log.get(), -1, "t", "x"), TREL_ERR_LINE_TOO_LONG);
    EXPECT_EQ(trel_write_msg(m.log.get(), 192, "t", "x"), TREL_ERR_LINE_TOO_LONG);
    const std::string fitsPlain(596, 'p');
    // The second line would fit as a plain record but not with its prefix. The first line fits
    // either way, and the empty log checked next shows that it was not written: one bad line
    // refuses the whole call.
    EXPECT_EQ(trel_write_msg(m.log.get(), 14, "t", ("ok\n" + fitsPlain).c_str()), TREL_ERR_LINE_TOO_LONG);
    EXPECT_TRUE(m.records().empty());
    // The time and the fixed parts take 27 + 16 = 43 bytes and the pid its own digits. With a pid
    // of four digits that leaves 596 - 43 - 4 = 549 bytes of message.
    const std::string fitsWithPrefix(596 - (kTime.size() + std::strlen(" user.info t[]: ")) -
                                         std::to_string(getpid()).size(),
                                     'p');
    EXPECT_EQ(trel_write_msg(m.log.get(), 14, "t", fitsWithPrefix.c_str()), TREL_OK);
    ASSERT_EQ(m.records().size(), 1u);
    // The 596 bytes of prefix and message, and the newline that a record is read back with.
    EXPECT_EQ(m.records()[0].size(), 597u);
    // The line refused above is accepted without a prefix, so it was the prefix that made it too
    // long.
    EXPECT_EQ(trel_write_rec(m.log.get(), fitsPlain.c_str()), TREL_OK);

    // A second handle on the same file, opened without write access, gets an error of its own
    // kind.
    trel_test::LogPtr reader = trel_test::newLog();
    ASSERT_EQ(trel_open_file(reader.get(), m.dir.path("m.log").c_str(), 0), TREL_OK);
    EXPECT_EQ(trel_write_msg(reader.get(), 14, "t", "x"), TREL_ERR_WRITE_PERM);
}

// A text longer than the stack buffer takes the heap path, intact.
TEST(MsgWrite, ManyLines) {
    // Each record fits one line of 100 bytes, and 2000 lines leave room for all 500, so none is
    // overwritten before it is read back. The text comes to 4390 bytes.
    MsgLog m(2000, 100);
    std::string text;
    for (int i = 0; i < 500; ++i) text += "line " + std::to_string(i) + "\n";
    ASSERT_EQ(trel_write_msg(m.log.get(), LOG_LOCAL3 | LOG_DEBUG, "many", text.c_str()), TREL_OK);
    const std::vector<std::string> recs = m.records();
    ASSERT_EQ(recs.size(), 500u);
    for (int i = 0; i < 500; ++i) {
        auto msg = trel::parse(recs[i]);
        ASSERT_TRUE(msg) << recs[i];
        EXPECT_EQ(msg->text, "line " + std::to_string(i));
        EXPECT_EQ(msg->priority, LOG_LOCAL3 | LOG_DEBUG);
    }
}

// The overload with an error code reports the refused priority there, and the one without throws
// it as std::system_error.
TEST(MsgWrite, CppLayer) {
    TempDir dir;
    trel::Log log = trel::Log::create(dir.path("c.log"), trel::lines{50}, 120);
    log.write_msg(LOG_AUTH | LOG_WARNING, "login", "bad password");
    std::error_code ec;
    log.write_msg(200, "login", "x", ec);
    EXPECT_EQ(ec, trel::errc::line_too_long);
    EXPECT_THROW(log.write_msg(-3, "login", "x"), std::system_error);
    log.append("plain text");
    // The two refused writes left nothing behind, so record 0 is the login message, record 1 the
    // plain text and record 2 is already past the end.
    const std::string first = log.read(0);
    auto msg = trel::parse(first);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->facility(), 4);
    EXPECT_EQ(msg->severity(), LOG_WARNING);
    EXPECT_EQ(msg->tag, "login");
    EXPECT_EQ(msg->pid, int32_t(getpid()));
    EXPECT_EQ(msg->text, "bad password");
    // The difference is taken in microseconds. A minute of slack keeps a slow machine from failing
    // the test, while a wrong unit or epoch would still be far outside it.
    EXPECT_LE(std::abs(msg->time.time_since_epoch().count() - nowMicros()), 60LL * 1000000);
    EXPECT_FALSE(trel::parse(log.read(1)).has_value());
    EXPECT_EQ(log.read(2, ec), "");
    EXPECT_EQ(ec, trel::errc::eof);
}

}  // namespace
