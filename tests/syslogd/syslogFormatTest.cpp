// The datagram parser and record formatter of trelsyslogd, by table: what
// each kind of datagram becomes in the log, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "syslogFormat.h"
#include "trelMsg.h"

using trelsyslogd::formatRecords;
using trelsyslogd::Origin;

namespace {

// Microseconds since the epoch: 1798045200 s and 123456 us. It stamps the records as the Origin's
// time; a time parsed from a datagram's header is not used, as the row dated Dec 3 07:00:00 shows.
constexpr int64_t kTime = 1798045200123456;  // 2026-12-23T17:00:00.123456Z
const std::string kT = "2026-12-23T17:00:00.123456Z ";
// The same number stands in many datagrams, so the pid they claim agrees with the sender's and no
// "[claimed ...]" goes before the text.
constexpr int32_t kPid = 812;

struct Case {
    const char* name;
    std::string datagram;
    std::string want;            // the records, each ending in '\n'
    // The longest record in bytes, counted without its closing newline.
    size_t maxRecord = 1000;
    // Set when the datagram itself arrived cut; the mark then goes on the last record only.
    bool truncated = false;
    // With -1 the sender's pid is unknown: the prefix has no "[PID]", and a pid in the datagram is
    // kept as a claim, even 812.
    int32_t pid = kPid;
};

// A string literal with its NULs.
template <size_t N>
std::string bytes(const char (&s)[N]) {
    // N counts the literal's closing NUL, so N - 1 keeps exactly the bytes written; building from
    // the pointer alone would stop at the first NUL.
    return std::string(s, N - 1);
}

std::string format(const Case& c) {
    std::string out;
    formatRecords(c.datagram.data(), c.datagram.size(), c.truncated, Origin{kTime, c.pid}, c.maxRecord, out);
    return out;
}

// PRI is facility * 8 + severity, so <27> is 3 * 8 + 3, daemon.err, and <165> is 20 * 8 + 5,
// local4.notice. Time and pid in the prefix come from Origin, priority and tag from the datagram,
// with "-" for a missing tag.
TEST(SyslogFormat, DatagramsBecomeTheseRecords) {
    const std::string longTag(60, 'x');
    const std::string cut = trelsyslogd::kCutMark;
    const std::string head = kT + "daemon.err sshd[812]: ";
    // Control bytes in the text become # and three octal digits, so a tab is #011. In the cut rows
    // head takes 50 bytes, which leaves 206 of 256 for the text, and the cut mark must fit in
    // these too. With one byte left before the mark, the two-byte character goes whole and the
    // record ends at 255; with two left, the four-byte escape goes and it ends at 254.
    const Case cases[] = {
        // What syslog(3) sends, with and without the pid, and the timestamp-less form.
        {"classic", "<27>Dec 23 17:00:00 sshd[812]: Connection closed", head + "Connection closed\n"},
        {"classic, day padded", "<27>Dec  3 07:00:00 sshd: up", kT + "daemon.err sshd[812]: up\n"},
        {"classic, no timestamp", "<27>sshd[812]: up", head + "up\n"},
        {"classic, host name after the time", "<13>Dec 23 17:00:00 vm app[812]: m", kT + "user.notice app[812]: m\n"},
        {"classic, no tag", "<13>Dec 23 17:00:00 just words", kT + "user.notice -[812]: just words\n"},
        {"classic, no space after the colon", "<13>tag:text", kT + "user.notice tag[812]: text\n"},
        {"not a month", "<13>Foo 23 17:00:00 t: x", kT + "user.notice -[812]: Foo 23 17:00:00 t: x\n"},
        // RFC 5424: nil fields, structured data with an escaped bracket, a BOM.
        {"5424, all nil", "<165>1 - - - - - -", kT + "local4.notice -[812]: \n"},
        {"5424, no SD", "<34>1 2026-12-23T17:00:00.1Z host su 812 - - 'su root' failed",
         kT + "auth.crit su[812]: 'su root' failed\n"},
        {"5424, SD and BOM", "<13>1 2026-12-23T17:00:00Z h app 812 ID47 [ex@1 a=\"b\\]c\"][y@2] \xef\xbb\xbfmsg",
         kT + "user.notice app[812]: ID47 [ex@1 a=\"b\\]c\"][y@2] msg\n"},
        {"5424, broken SD is text", "<13>1 - h app - - [open", kT + "user.notice app[812]: [open\n"},
        {"5424 header cut short is classic text", "<13>1 2026-12-23T17:00:00Z h",
         kT + "user.notice -[812]: 1 2026-12-23T17:00:00Z h\n"},
        // Priorities: missing, out of range, malformed.
        {"no PRI", "hello", kT + "user.notice -[812]: hello\n"},
        {"PRI 191", "<191>t: x", kT + "local7.debug t[812]: x\n"},
        {"PRI 0", "<0>t: x", kT + "kern.emerg t[812]: x\n"},
        // Anything else after '<' is no PRI: user.notice, the whole datagram the text.
        {"PRI 192 is text", "<192>t: x", kT + "user.notice -[812]: <192>t: x\n"},
        {"PRI 999 is text", "<999>t: x", kT + "user.notice -[812]: <999>t: x\n"},
        {"PRI negative is text", "<-1>neg", kT + "user.notice -[812]: <-1>neg\n"},
        {"PRI with a sign is text", "<+13>t: x", kT + "user.notice -[812]: <+13>t: x\n"},
        {"PRI with a leading zero is text", "<01>t: x", kT + "user.notice -[812]: <01>t: x\n"},
        {"PRI 00 is text", "<00>t: x", kT + "user.notice -[812]: <00>t: x\n"},
        {"PRI of four digits is text", "<1234>t: x", kT + "user.notice -[812]: <1234>t: x\n"},
        {"PRI without digits is text", "<>x", kT + "user.notice -[812]: <>x\n"},
        {"PRI unclosed is text", "<12", kT + "user.notice -[812]: <12\n"},
        {"PRI unclosed before text is text", "<13 t: x", kT + "user.notice -[812]: <13 t: x\n"},
        {"invalid PRI then a 5424 header is text", "<192>1 - h app - - - m",
         kT + "user.notice -[812]: <192>1 - h app - - - m\n"},
        // Tags are cut and mended, never refused.
        {"tag of 60 bytes", "<13>" + longTag + ": m", kT + "user.notice " + std::string(48, 'x') + "[812]: m\n"},
        {"tag with forbidden bytes", "<13>a\x01\xc3\xa9]b: m", kT + "user.notice a___]b[812]: m\n"},
        {"5424 APP of 60 bytes", "<13>1 - h " + longTag + " - - - m",
         kT + "user.notice " + std::string(48, 'x') + "[812]: m\n"},
        // Pids: the kernel's is stored, a different claim kept in the text.
        {"claim differs", "<27>sshd[1]: up", head + "[claimed 1] up\n"},
        {"claim not a number", "<27>sshd[a\x01]: up", head + "[claimed a#001] up\n"},
        {"no real pid", "<27>sshd[812]: up", kT + "daemon.err sshd: [claimed 812] up\n", 1000, false, -1},
        {"5424 PROCID differs", "<13>1 - h app 9 - - m", kT + "user.notice app[812]: [claimed 9] m\n"},
        // Bytes in the text.
        {"control bytes", bytes("<27>sshd: a\tb\x1b[0m\x7f\0c"), head + "a#011b#033[0m#177#000c\n"},
        {"trailing newlines and NULs", bytes("<27>sshd: a\n\0\n\0"), head + "a\n"},
        {"newlines split records", "<27>sshd: one\n\ntwo\r\n", head + "one\n" + head + "\n" + head + "two#015\n"},
        {"UTF-8 kept", "<27>sshd: gr\xc3\xbc\xc3\x9f", head + "gr\xc3\xbc\xc3\x9f\n"},
        {"empty datagram", "", kT + "user.notice -[812]: \n"},
        {"only a PRI", "<27>", kT + "daemon.err -[812]: \n"},
        // Too long for the log: cut to the longest record, never inside a
        // character or an escape.
        {"cut", "<27>sshd: " + std::string(300, 'a'),
         head + std::string(256 - head.size() - cut.size(), 'a') + cut + "\n", 256},
        {"exactly fits", "<27>sshd: " + std::string(256 - head.size(), 'a'),
         head + std::string(256 - head.size(), 'a') + "\n", 256},
        {"cut before a character", "<27>sshd: " + std::string(256 - head.size() - cut.size() - 1, 'a') + "\xc3\xbc" + std::string(20, '!'),
         head + std::string(256 - head.size() - cut.size() - 1, 'a') + cut + "\n", 256},
        {"cut before an escape", "<27>sshd: " + std::string(256 - head.size() - cut.size() - 2, 'a') + "\x01" + std::string(20, '!'),
         head + std::string(256 - head.size() - cut.size() - 2, 'a') + cut + "\n", 256},
        {"datagram cut by the kernel", "<27>sshd: one\ntwo", head + "one\n" + head + "two" + cut + "\n", 1000, true},
    };
    // EXPECT lets the remaining rows run, so one wrong row does not hide others.
    for (const Case& c : cases) EXPECT_EQ(format(c), c.want) << c.name;
}

// No expected text here, only what must hold for each output: records within the limit, readable
// by trel_parse_msg with Origin's time and pid, and as many as the return value says.
TEST(SyslogFormat, EveryRecordIsAMessageRecordThatFits) {
    // 5000 DEL bytes would take 20000 as escapes, against a limit of 300, and they share the
    // record with a tag of 300 control bytes and a claimed pid of 100 digits. The z keeps the 7000
    // newlines from being dropped as trailing ones.
    const std::string inputs[] = {
        "<27>Dec 23 17:00:00 sshd[1]: x\ny\n",
        std::string("<191>1 - - ") + std::string(300, '\x01') + " " + std::string(100, '9') + " - - " +
            std::string(5000, '\x7f'),
        std::string(7000, '\n') + "z",
        bytes("\0\0\0"),
    };
    for (const std::string& in : inputs) {
        std::string out;
        const size_t n = formatRecords(in.data(), in.size(), false, Origin{kTime, kPid}, 300, out);
        size_t lines = 0;
        // Steps from newline to newline. A raw newline left inside a record would split it, and
        // the count of lines would then exceed the one returned.
        for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1, ++lines) {
            ASSERT_LE(nl - at, 300u);
            TrelMsg m;
            ASSERT_EQ(trel_parse_msg(out.data() + at, nl - at, &m), 1) << out.substr(at, nl - at);
            EXPECT_EQ(m.iTimeMicros, kTime);
            EXPECT_EQ(m.iPid, kPid);
        }
        EXPECT_EQ(lines, n);
        // The records() helper in syslogdTest.cpp takes a record as a C string, so a raw NUL would
        // end it early.
        EXPECT_EQ(out.find('\0'), std::string::npos);
    }
}

TEST(SyslogFormat, RefusesLogsTooNarrowForAPrefix) {
    std::string out;
    // One byte below the minimum is the widest limit still refused: no records are returned and
    // nothing is written, not even a cut prefix.
    EXPECT_EQ(formatRecords("x", 1, false, Origin{kTime, kPid}, trelsyslogd::kMinRecordBytes - 1, out), 0u);
    EXPECT_EQ(out, "");
}

}  // namespace
