// The output formats byte for byte: a table of records (plain ones, message
// records of every shape, control bytes, NULs, invalid UTF-8, quotes,
// backslashes, the widest tags) with the JSON and short lines the readers
// wrote for them when the escaping was last rewritten. Any change to a byte
// of this output is a change users see.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "jsonOut.h"
#include "msgFilter.h"
#include "strictJson.h"
#include "trelMsg.h"

using namespace std::literals;

namespace {

// The records: plain ones, message records of every shape, and the bytes
// that need escaping at every offset of a 16- and 32-byte block.
const std::string kRecords[] = {
    "",
    "just a plain line",
    "plain line with its newline\n",
    "2026-12-23T17:00:00.123456Z daemon.err sshd[812]: Connection closed by 10.0.0.1 port 50022",
    "2026-12-23T17:00:00.000001Z local7.debug cron: job started\n",
    "1969-12-31T21:59:59.500000Z kern.emerg k[0]: before the epoch",
    "2026-12-23T17:00:00.000000Z user.info t[2147483647]: widest pid",
    "2026-12-23T17:00:00.000000Z user.info t[2147483648]: pid too wide, so plain",
    "2026-12-23T17:00:00.000000Z user.info t: ",
    "2026-12-23T17:00:00.000000Z user.info t:",
    "2026-12-23T17:00:00.000000Z mail.notice q: quote \" backslash \\ slash / end\\",
    "2026-12-23T17:00:00.000000Z mail.warning q: \x01\x02\x03\x1f\x7f\b\f\n\r\t controls",
    std::string("2026-12-23T17:00:00.000000Z mail.crit q: nul \0 inside \0", 56),
    std::string("plain \0 with nul", 16),
    "2026-12-23T17:00:00.000000Z auth.alert u: \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\xa8 \xef\xbb\xbf valid",
    "2026-12-23T17:00:00.000000Z auth.alert u: \x80 \xc0\xaf \xe0\x80\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xf8\x88\x80\x80\x80 bad",
    "2026-12-23T17:00:00.000000Z auth.alert u: cut at the end \xe2\x82",
    "2026-12-23T17:00:00.000000Z auth.alert u: \xff\xfe\xc3",
    "plain \x01 \"x\" \\ \xff \xc3\xa9 \xe2\x82",
    "2026-12-23T17:00:00.000000Z authpriv.warning " + std::string(48, 'T') + "[1]: widest tag",
    "2026-12-23T17:00:00.000000Z authpriv.warning " + std::string(49, 'T') + "[1]: tag too long, so plain",
    "2026-12-23T17:00:00.000000Z local0.info a\"b\\c]d: tag with a quote and a backslash",
    "2026-12-23T17:00:00.000000Z local0.info a\"b\\c[42]: tag with a pid",
    "2026-13-23T17:00:00.000000Z user.info t: bad month, so plain",
    "2026-12-23T17:00:00.000000Z nosuch.info t: bad facility, so plain",
    "2026-12-23T17:00:00.000000Z user.infox t: bad severity, so plain",
    "2026-12-23T17:00:00.000000Z user.info t[]: empty pid, so plain",
    "2026-12-23T17:00:00.000000Z user.info t[12: open pid, so plain",
    "2026-12-23 17:00:00.000000Z user.info t: space for T, so plain",
};

// Every byte once, in a message record and in a plain one.
std::string allBytes() {
    // The string ends with byte 0xff, not a newline, so a reader that drops one closing newline
    // takes nothing from it. The newline at offset 10 is in the middle and has to survive, as \n
    // in the JSON and as a raw byte in the short line.
    std::string s;
    for (int c = 0; c < 256; ++c) s += char(c);
    return s;
}

// One byte needing escape at each offset of a long run of plain text.
std::string everyOffset(char c) {
    // The result is 820 bytes long: 780 letters in runs of 0 to 39, and 40 copies of c, one after
    // each run.
    std::string s;
    // The run before c grows by one each time, so c falls at positions 0, 2, 5, 9, 14, 20 and so
    // on, and its place within a block keeps shifting. The first run is empty and the string
    // starts with c. It also ends with c, so for a newline the reader drops the last one and the
    // expected text ends in 39 letters.
    for (int i = 0; i < 40; ++i) s += std::string(size_t(i), 'a') + c;
    return s;
}

// Builds the table's input in a fixed order. The position in this vector is the only link to the
// expected rows: record i is checked against kGolden[i], gets its number from recordNumber(i) and
// its log id from i % 3. A record put in the middle would shift the numbers and log ids of those
// after it, so a new one goes at the end together with its row.
std::vector<std::string> allRecords() {
    // The fixed records take indices 0 to 28, and what is appended below starts at 29.
    std::vector<std::string> out(std::begin(kRecords), std::end(kRecords));
    // This prefix makes what follows it the message of a well-formed user.info record with the tag
    // "all". It is 43 bytes long, so the message does not start on a multiple of 16.
    const std::string msg = "2026-12-23T17:00:00.000000Z user.info all: ";
    // Index 29. The message holds NUL, quote, backslash and newline among the rest, so it also
    // shows that lengths and not terminators decide where the text ends.
    out.push_back(msg + allBytes());
    // Index 30. The leading x stands where a time would have to start, so the record is plain and
    // the whole text, x included, becomes the message.
    out.push_back("x" + allBytes());
    for (const char c : {'"', '\\', '\x01', '\x7f', '\n'}) out.push_back(msg + everyOffset(c));
    out.push_back(msg + everyOffset('\xff'));
    std::string utf8Runs;
    // The same growing runs, now with a valid three-byte sequence after each, which has to be
    // copied unchanged wherever it starts. A sequence that straddles two blocks must not be taken
    // for three bad bytes. The result is 900 bytes: 780 letters and 40 sequences.
    for (int i = 0; i < 40; ++i) utf8Runs += std::string(size_t(i), 'b') + "\xe2\x82\xac";
    // Index 37, at 943 bytes the longest record of the table. The run test further down relies on
    // its buffers being larger than what this one needs.
    out.push_back(msg + utf8Runs);
    // Index 38. A long stretch with nothing to escape is followed by a quote as the very last
    // byte, so a copy that works in large steps still has to look at the tail.
    out.push_back(msg + std::string(600, 'z') + "\"");
    // The edges of the wide field reader and of the formatters' fixed-size
    // stores: pids of 8, 9 and 10 digits and with leading zeros, tags of 16
    // and 17 bytes at the record's end, a pid whose '[' is the last byte of
    // the reader's window, 32 bytes after the time exactly, and times that
    // stay in a second, cross into the next and step back.
    const std::string t = "2026-12-23T17:00:00.999999Z ";
    // Indices 39 to 50, in list order. Their time ends in .999999 and the short lines show .999,
    // so the fraction is cut and not rounded up into the next second. Leading zeros go when the
    // pid is read: both 00000042 and 000000000000042 are expected as 42. The tag that ends the
    // record with a colon and no space after it makes a plain record.
    for (const std::string& fields : {"user.info t[12345678]: eight"s, "user.info t[123456789]: nine"s,
                                      "user.info t[1234567890]: ten"s, "user.info t[00000042]: zeros"s,
                                      "user.info t[000000000000042]: many zeros"s, "user.info t[99999999]: x"s,
                                      "user.info abcdefghijklmnop:"s, "user.info abcdefghijklmnop: x"s,
                                      "user.info abcdefghijklmnopq: x"s, "user.info a/9.YYZ-9.c.a-Z/__Y9-[1111111]: x"s,
                                      "user.info a/9.YYZ-9.c.a-Z/__Y9[1111111]: x"s, "lpr.err abcdefghijklmnopqrst: 01"s})
        out.push_back(t + fields);
    // Index 51. It lies 999 microseconds before the records above it, in the same second, and the
    // short line shows the same .999. The order of these four records is part of the test, because
    // the formatters see them one after the other.
    out.push_back("2026-12-23T17:00:00.999000Z user.info t: same second");
    // Index 52. The second changes, so a date and time text kept from the record before would be
    // wrong here: the row expects 19:00:01.000.
    out.push_back("2026-12-23T17:00:01.000000Z user.info t: next second");
    // Index 53. Time goes backwards, across a minute and an hour, and the row expects
    // 18:59:59.999. A formatter may not assume that times only grow.
    out.push_back("2026-12-23T16:59:59.999000Z user.info t: a step back");
    // Index 54. The second is that of the record before but the fraction is smaller, so the .999
    // shown there has to become .000 even though the rest of the time text is the same.
    out.push_back("2026-12-23T16:59:59.000001Z user.info t: the same second, earlier");
    // The short line copies "TAG[PID]: MESSAGE" whole from the record: a
    // message that ends in a newline of its own, one that holds another
    // "[PID]: ", a pid of one zero.
    out.push_back("2026-12-23T17:00:00.000000Z user.info t[7]: two newlines\n\n");
    // Index 56. The tag and pid end at the first "]: ", which gives tag t, pid 5 and the message
    // "a[6]: b" with a closing 0x01. A search for the last "]: " would give another tag and
    // message.
    out.push_back("2026-12-23T17:00:00.000000Z user.info t[5]: a[6]: b\x01");
    // Index 57. The JSON has "pid":0 here, while a record with no brackets has no pid member at
    // all, so zero cannot stand for a missing pid.
    out.push_back("2026-12-23T17:00:00.000000Z user.info t[0]: 0");
    return out;
}

const std::string kLogIds[] = {"", "6f1c0e2a-9b7d-4c61-8a3e-2f5d7b9c1e04", "id\"1\\\x02\xff"};

// One row per record of allRecords(), in the same order. The views carry their length, which the
// sv literals take from the literal itself, so rows with a NUL inside are compared whole. They
// point at literals and stay valid for the life of the program. None of the texts includes the
// newline that ends a written line, and the tests of writeRecords add it.
struct Golden {
    // Number 3 is the exception to that formula and is 4294967295, the widest a uint32_t can hold.
    // A plain record has only the members rec, log and message. A message record adds time,
    // facility, severity, priority, tag and, where it has one, pid. The priority is eight times
    // the facility code plus the severity code: daemon.err is 3 * 8 + 3 = 27 and local7.debug is
    // 23 * 8 + 7 = 191.
    std::string_view json;   // with the log id kLogIds[i % 3], record number i * 613
    // A message record loses its facility and severity here, and its time becomes local with
    // milliseconds: 17:00:00.123456Z turns into 19:00:00.123. A plain record is its own text, less
    // one closing newline. Control bytes and bad UTF-8 are left as they are.
    std::string_view plain;  // short, in the zone XYZ-2, without colour
    // The plain text between a colour sequence chosen by severity and a reset. The rows have bold
    // red for emerg, alert, crit and err, yellow for warning, bold for notice and dim for debug.
    // For info records and plain ones there are no sequences at all, and the text equals the one
    // above.
    std::string_view color;
};
// clang-format off
const Golden kGolden[] = {
    {"{\"rec\":0,\"log\":\"\",\"message\":\"\"}"sv,
     ""sv,
     ""sv},
    {"{\"rec\":613,\"log\":\"6f1c0e2a-9b7d-4c61-8a3e-2f5d7b9c1e04\",\"message\":\"just a plain line\"}"sv,
     "just a plain line"sv,
     "just a plain line"sv},
    {"{\"rec\":1226,\"log\":\"id\\\"1\\\\\\u0002\\u00ff\",\"message\":\"plain line with its newline\"}"sv,
     "plain line with its newline"sv,
     "plain line with its newline"sv},
    {"{\"rec\":4294967295,\"log\":\"\",\"time\":\"2026-12-23T17:00:00.123456Z\",\"facility\":\"daemon\",\"s"
        "everity\":\"err\",\"priority\":27,\"tag\":\"sshd\",\"pid\":812,\"message\":\"Connection closed by 10."
        "0.0.1 port 50022\"}"sv,
     "2026-12-23 19:00:00.123 sshd[812]: Connection closed by 10.0.0.1 port 50022"sv,
     "\x1b[1;31m2026-12-23 19:00:00.123 sshd[812]: Connection closed by 10.0.0.1 port 50022\x1b[0m"sv},
    {"{\"rec\":2452,\"log\":\"6f1c0e2a-9b7d-4c61-8a3e-2f5d7b9c1e04\",\"time\":\"2026-12-23T17:00:00.000001Z"
        "\",\"facility\":\"local7\",\"severity\":\"debug\",\"priority\":191,\"tag\":\"cron\",\"message\":\"job"
        " started\"}"sv,
     "2026-12-23 19:00:00.000 cron: job started"sv,
     "\x1b[2m2026-12-23 19:00:00.000 cron: job started\x1b[0m"sv},
    {"{\"rec\":3065,\"log\":\"id\\\"1\\\\\\u0002\\u00ff\",\"time\":\"1969-12-31T21:59:59.500000Z\",\"facili"
        "ty\":\"kern\",\"severity\":\"emerg\",\"priority\":0,\"tag\":\"k\",\"pid\":0,\"message\":\"before the "
        "epoch\"}"sv,
     "1969-12-31 23:59:59.500 k[0]: before the epoch"sv,
     "\x1b[1;31m1969-12-31 23:59:59.500 k[0]: before the epoch\x1b[0m"sv},
    {"{\"rec\":3678,\"log\":\"\",\"time\":\"2026-12-23T17:00:00.000000Z\",\"facility\":\"user\",\"severity\""
        ":\"info\",\"priority\":14,\"tag\":\"t\",\"pid\":2147483647,\"message\":\"widest pid\"}"sv,
     "2026-12-23 19:00:00.000 t[2147483647]: widest pid"sv,
     "2026-12-23 19:00:00.000 t[2147483647]: widest pid"sv},
    {"{\"rec\":4291,\"log\":\"6f1c0e2a-9b7d-4c61-8a3e-2f5d7b9c1e04\",\"message\":\"2026-12-23T17:00:00.0000"
        "00Z user.info t[2147483648]: pid too wide, so plain\"}"sv,
     "2026-12-23T17:00:00.000000Z user.info t[2147483648]: pid too wide, so plain"sv,
     "2026-12-23T17:00:00.000000Z user.info t[2147483648]: pid too wide, so plain"sv},
    {"{\"rec\":4904,\"log\":\"id\\\"1\\\\\\u0002\\u00ff\",\"time\":\"2026-12-23T17:00:00.000000Z\",\"facili"
        "ty\":\"user\",\"severity\":\"info\",\"priority\":14,\"tag\":\"t\",\"message\":\"\"}"sv,
     "2026-12-23 19:00:00.000 t: "sv,
     "2026-12-23 19:00:00.000 t: "sv},
    {"{\"rec\":5517,\"log\":\"\",\"message\":\"2026-12-23T17:00:00.000000Z user.info t:\"}"sv,
     "2026-12-23T17:00:00.000000Z user.info t:"sv,
     "2026-12-23T17:00:00.000000Z user.info t:"sv},
    {"{\"rec\":6130,\"log\":\"6f1c0e2a-9b7d-4c61-8a3e-2f5d7b9c1e04\",\"time\":\"2026-12-23T17:00:00.000000Z"
        "\",\"facility\":\"mail\",\"severity\":\"notice\",\"priority\":21,\"tag\":\"q\",\"message\":\"quote \\"
        "\" backslash \\\\ slash / end\\\\\"}"sv,
     "2026-12-23 19:00:00.000 q: quote \" backslash \\ slash / end\\"sv,
     "\x1b[1m2026-12-23 19:00:00.000 q: quote \" backslash \\ slash / end\\\x1b[0m"sv},
    {"{\"rec\":6743,\"log\":\"id\\\"1\\\\\\u0002\\u00ff\",\"time\":\"2026-12-23T17:00:00.000000Z\",\"facili"
        "ty\":\"mail\",\"severity\":\"warning\",\"priority\":20,\"tag\":\"q\",\"message\":\"\\u0001\\u0002\\u0"
        "003\\u001f\x7f\\b\\f\\n\\r\\t controls\"}"sv,
     "2026-12-23 19:00:00.000 q: \x01\x02\x03\x1f\x7f\x08\x0c\x0a\x0d\x09 controls"sv,
     "\x1b[33m2026-12-23 19:00:00.000 q: \x01\x02\x03\x1f\x7f\x08\x0c\x0a\x0d\x09 controls\x1b[0m"sv},
    {"{\"rec\":7356,\"log\":\"\",\"time\":\"2026-12-23T17:00:00.000000Z\",\"facility\":\"mail\",\"severity\""
        ":\"crit\",\"priority\":18,\"tag\":\"q\",\"message\":\"nul \\u0000 inside \\u0000\\u0000\"}"sv,
     "2026-12-23 19:00:00.000 q: nul \x00 inside \x00\x00"sv,
     "\x1b[1;31m2026-12-23 19:00:00.000 q: nul \x00 inside \x00\x00\x1b[0m"sv},
    {"{\"rec\":7969,\"log\":\"6f1c0e2a-9b7d-4c61-8a3e-2f5d7b9c1e04\",\"message\":\"plain \\u0000 with nul\""
        "}"sv,
     "plain \x00 with nul"sv,
     "plain \x00 with nul"sv},
    {"{\"rec\":8582,\"log\":\"id\\\"1\\\\\\u0002\\u00ff\",\"time\":\"2026-12-23T17:00:00.000000Z\",\"facili"
        "ty\":\"auth\",\"severity\":\"alert\",\"priority\":33,\"tag\":\"u\",\"message\":\"\xc3\xa9 \xe2\x82\xac"
        " \xf0\x9f\x98\x80 \xe2\x80\xa8 \xef\xbb\xbf valid\"}"sv,
     "2026-12-23 19:00:00.000 u: \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\xa8 \xef\xbb\xbf valid"sv,
     "\x1b[1;31m2026-12-23 19:00:00.000 u: \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\xa8 \xef\xbb\xbf"
        " valid\x1b[0m"sv},
    {"{\"rec\":9195,\"log\":\"\",\"time\":\"2026-12-23T17:00:00.000000Z\",\"facility\":\"auth\",\"severity\""
        ":\"alert\",\"priority\":33,\"tag\":\"u\",\"message\":\"\\u0080 \\u00c0\\u00af \\u00e0\\u0080\\u00af \\"
        "u00ed\\u00a0\\u0080 \\u00f4\\u0090\\u0080\\u0080 \\u00f8\\u0088\\u0080\\u0080\\u0080 bad\"}"sv,
     "2026-12-23 19:00:00.000 u: \x80 \xc0\xaf \xe0\x80\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xf8\x88\x80\x80\x80"
        " bad"sv,
     "\x1b[1;31m2026-12-23 19:00:00.000 u: \x80 \xc0\xaf \xe0\x80\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xf8\x88"
        "\x80\x80\x80 bad\x1b[0m"sv},
    {"{\"rec\":9808,\"log\":\"6f1c0e2a-9b7d-4c61-8a3e-2f5d7b9c1e04\",\"time\":\"2026-12-23T17:00:00.000000Z"
        "\",\"facility\":\"auth\",\"severity\":\"alert\",\"priority\":33,\"tag\":\"u\",\"message\":\"cut at th"
        "e end \\u00e2\\u0082\"}"sv,
     "2026-12-23 19:00:00.000 u: cut at the end \xe2\x82"sv,
     "\x1b[1;31m2026-12-23 19:00:00.000 u: cut at the end \xe2\x82\x1b[0m"sv},
    {"{\"rec\":10421,\"log\":\"id\\\"1\\\\\\u0002\\u00ff\",\"time\":\"2026-12-23T17:00:00.000000Z\",\"facil"
        "ity\":\"auth\",\"severity\":\"alert\",\"priority\":33,\"tag\":\"u\",\"message\":\"\\u00ff\\u00fe\\u00"
        "c3\"}"sv,
     "2026-12-23 19:00:00.000 u: \xff\xfe\xc3"sv,
     "\x1b[1;31m2026-12-23 19:00:00.000 u: \xff\xfe\xc3\x1b[0m"sv},
    {"{\"rec\":11034,\"log\":\"\",\"message\":\"plain \\u0001 \\\"x\\\" \\\\ \\u00ff \xc3\xa9 \\u00e2\\u008"
        "2\"}"sv,
     "plain \x01 \"x\" \\ \xff \xc3\xa9 \xe2\x82"sv,
     "plain \x01 \"x\" \\ \xff \xc3\xa9 \xe2\x82"sv},
    {"{\"rec\":11647,\"log\":\"6f1c0e2a-9b7d-4c61-8a3e-2f5d7b9c1e04\",\"time\":\"2026-12-23T17:00:00.000000"
        "Z\",\"facility\":\"authpriv\",\"severity\":\"warning\",\"priority\":84,\"tag\":\"TTTTTTTTTTTTTTTTTTTT"
        "TTTTTTTTTTTTTTTTTTTTTTTTTTTT\",\"pid\":1,\"message\":\"widest tag\"}"sv,
     "2026-12-23 19:00:00.000 TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT[1]: widest tag"sv,
     "\x1b[33m2026-12-23 19:00:00.000 TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT[1]: widest tag\x1b[0"
        "m"sv},
    {"{\"rec\":12260,\"log\":\"id\\\"1\\\\\\u0002\\u00ff\",\"message\":\"2026-12-23T17:00:00.000000Z authpr"
        "iv.warning TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT[1]: tag too long, so plain\"}"sv,
     "2026-12-23T17:00:00.000000Z authpriv.warning TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT[1]: ta"
        "g too long, so plain"sv,
     "2026-12-23T17:00:00.000000Z authpriv.warning TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT[1]: ta"
        "g too long, so plain"sv},
    {"{\"rec\":12873,\"log\":\"\",\"time\":\"2026-12-23T17:00:00.000000Z\",\"facility\":\"local0\",\"severi"
        "ty\":\"info\",\"priority\":134,\"tag\":\"a\\\"b\\\\c]d\",\"message\":\"tag with a quote and a backsla"
        "sh\"}"sv,
     "2026-12-23 19:00:00.000 a\"b\\c]d: tag with a quote and a backslash"sv,
     "2026-12-23 19:00:00.000 a\"b\\c]d: tag with a quote and a backslash"sv},
    {"{\"rec\":13486,\"log\":\"6f1c0e2a-9b7d-4c61-8a3e-2f5d7b9c1e04\",\"time\":\"2026-12-23T17:00:00.000000"
        "Z\",\"facility\":\"local0\",\"severity\":\"info\",\"priority\":134,\"tag\":\"a\\\"b\\\\c\",\"pid\":42"
        ",\"message\":\"tag with a pid\"}"sv,
     "2026-12-23 19:00:00.000 a\"b\\c[42]: tag with a pid"sv,
     "2026-12-23 19:00:00.000 a\"b\\c[42]: tag with a pid"sv},
    {"{\"rec\":14099,\"log\":\"id\\\"1\\\\\\u0002\\u00ff\",\"message\":\"2026-13-23T17:00:00.000000Z user.i"
        "nfo t: bad month, so plain\"}"sv,
     "2026-13-23T17:00:00.000000Z user.info t: bad month, so plain"sv,
     "2026-13-23T17:00:00.000000Z user.info t: bad month, so plain"sv},
    {"{\"rec\":14712,\"log\":\"\",\"message\":\"2026-12-23T17:00:00.000000Z nosuch.info t: bad facility, so"
        " plain\"}"sv,
     "2026-12-23T17:00:00.000000Z nosuch.info t: bad facility, so plain"sv,
     "2026-12-23T17:00:00.000000Z nosuch.info t: bad facility, so plain"sv},
    {"{\"rec\":15325,\"log\":\"6f1c0e2a-9b7d-4c61-8a3e-2f5d7b9c1e04\",\"message\":\"2026-12-23T17:00:00.000"
        "000Z user.infox t: bad severity, so plain\"}"sv,
     "2026-12-23T17:00:00.000000Z user.infox t: bad severity, so plain"sv,
     "2026-12-23T17:00:00.000000Z user.infox t: bad severity, so plain"sv},
    {"{\"rec\":15938,\"log\":\"id\\\"1\\\\\\u0002\\u00ff\",\"message\":\"2026-12-23T17:00:00.000000Z user.i"
        "nfo t[]: empty pid, so plain\"}"sv,
     "2026-12-23T17:00:00.000000Z user.info t[]: empty pid, so plain"sv,
     "2026-12-23T17:00:00.000000Z user.info t[]: empty pid, so plain"sv},
    {"{\"rec\":16551,\"log\":\"\",\"message\":\"2026-12-23T17:00:00.000000Z user.info t[12: open pid, so pl"
        "ain\"}"sv,
     "2026-12-23T17:00:00.000000Z user.info t[12: open pid, so plain"sv,
     "2026-12-23T17:00:00.000000Z user.info t[12: open pid, so plain"sv},
    {"{\"rec\":17164,\"log\":\"6f1c0e2a-9b7d-4c61-8a3e-2f5d7b9c1e04\",\"message\":\"2026-12-23 17:00:00.000"
        "000Z user.info t: space for T, so plain\"}"sv,
     "2026-12-23 17:00:00.000000Z user.info t: space for T, so plain"sv,
     "2026-12-23 17:00:00.000000Z user.info t: space for T, so plain"sv},
    {"{\"rec\":17777,\"log\":\"id\\\"1\\\\\\u0002\\u00ff\",\"time\":\"2026-12-23T17:00:00.000000Z\",\"facil"
        "ity\":\"user\",\"severity\":\"info\",\"priority\":14,\"tag\":\"all\",\"message\":\"\\u0000\\u0001\\u0"
        "002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f\\u0010\\u0011\\u0012\\u001"
        "3\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f !\\\"#$%&'()*+,"
        "-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\\\]^_`abcdefghijklmnopqrstuvwxyz{|}~\x7f\\u0080\\u00"
        "81\\u0082\\u0083\\u0084\\u0085\\u0086\\u0087\\u0088\\u0089\\u008a\\u008b\\u008c\\u008d\\u008e\\u008f\\"
        "u0090\\u0091\\u0092\\u0093\\u0094\\u0095\\u0096\\u0097\\u0098\\u0099\\u009a\\u009b\\u009c\\u009d\\u00"
        "9e\\u009f\\u00a0\\u00a1\\u00a2\\u00a3\\u00a4\\u00a5\\u00a6\\u00a7\\u00a8\\u00a9\\u00aa\\u00ab\\u00ac\\"
        "u00ad\\u00ae\\u00af\\u00b0\\u00b1\\u00b2\\u00b3\\u00b4\\u00b5\\u00b6\\u00b7\\u00b8\\u00b9\\u00ba\\u00"
        "bb\\u00bc\\u00bd\\u00be\\u00bf\\u00c0\\u00c1\\u00c2\\u00c3\\u00c4\\u00c5\\u00c6\\u00c7\\u00c8\\u00c9\\"
        "u00ca\\u00cb\\u00cc\\u00cd\\u00ce\\u00cf\\u00d0\\u00d1\\u00d2\\u00d3\\u00d4\\u00d5\\u00d6\\u00d7\\u00"
        "d8\\u00d9\\u00da\\u00db\\u00dc\\u00dd\\u00de\\u00df\\u00e0\\u00e1\\u00e2\\u00e3\\u00e4\\u00e5\\u00e6\\"
        "u00e7\\u00e8\\u00e9\\u00ea\\u00eb\\u00ec\\u00ed\\u00ee\\u00ef\\u00f0\\u00f1\\u00f2\\u00f3\\u00f4\\u00"
        "f5\\u00f6\\u00f7\\u00f8\\u00f9\\u00fa\\u00fb\\u00fc\\u00fd\\u00fe\\u00ff\"}"sv,
     "2026-12-23 19:00:00.000 all: \x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11"
        "\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJK"
        "LMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~\x7f\x80\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8a\x8b"
        "\x8c\x8d\x8e\x8f\x90\x91\x92\x93\x94\x95\x96\x97\x98\x99\x9a\x9b\x9c\x9d\x9e\x9f\xa0\xa1\xa2\xa3\xa4\xa5"
        "\xa6\xa7\xa8\xa9\xaa\xab\xac\xad\xae\xaf\xb0\xb1\xb2\xb3\xb4\xb5\xb6\xb7\xb8\xb9\xba\xbb\xbc\xbd\xbe\xbf"
        "\xc0\xc1\xc2\xc3\xc4\xc5\xc6\xc7\xc8\xc9\xca\xcb\xcc\xcd\xce\xcf\xd0\xd1\xd2\xd3\xd4\xd5\xd6\xd7\xd8\xd9"
        "\xda\xdb\xdc\xdd\xde\xdf\xe0\xe1\xe2\xe3\xe4\xe5\xe6\xe7\xe8\xe9\xea\xeb\xec\xed\xee\xef\xf0\xf1\xf2\xf3"
        "\xf4\xf5\xf6\xf7\xf8\xf9\xfa\xfb\xfc\xfd\xfe\xff"sv,
     "2026-12-23 19:00:00.000 all: \x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11"
        "\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJK"
        "LMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~\x7f\x80\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8a\x8b"
        "\x8c\x8d\x8e\x8f\x90\x91\x92\x93\x94\x95\x96\x97\x98\x99\x9a\x9b\x9c\x9d\x9e\x9f\xa0\xa1\xa2\xa3\xa4\xa5"
        "\xa6\xa7\xa8\xa9\xaa\xab\xac\xad\xae\xaf\xb0\xb1\xb2\xb3\xb4\xb5\xb6\xb7\xb8\xb9\xba\xbb\xbc\xbd\xbe\xbf"
        "\xc0\xc1\xc2\xc3\xc4\xc5\xc6\xc7\xc8\xc9\xca\xcb\xcc\xcd\xce\xcf\xd0\xd1\xd2\xd3\xd4\xd5\xd6\xd7\xd8\xd9"
        "\xda\xdb\xdc\xdd\xde\xdf\xe0\xe1\xe2\xe3\xe4\xe5\xe6\xe7\xe8\xe9\xea\xeb\xec\xed\xee\xef\xf0\xf1\xf2\xf3"
        "\xf4\xf5\xf6\xf7\xf8\xf9\xfa\xfb\xfc\xfd\xfe\xff"sv},
    {"{\"rec\":18390,\"log\":\"\",\"message\":\"x\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\"
        "b\\t\\n\\u000b\\f\\r\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0"
        "019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f !\\\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRST"
        "UVWXYZ[\\\\]^_`abcdefghijklmnopqrstuvwxyz{|}~\x7f\\u0080\\u0081\\u0082\\u0083\\u0084\\u0085\\u0086\\u"
        "0087\\u0088\\u0089\\u008a\\u008b\\u008c\\u008d\\u008e\\u008f\\u0090\\u0091\\u0092\\u0093\\u0094\\u009"
        "5\\u0096\\u0097\\u0098\\u0099\\u009a\\u009b\\u009c\\u009d\\u009e\\u009f\\u00a0\\u00a1\\u00a2\\u00a3\\"
        "u00a4\\u00a5\\u00a6\\u00a7\\u00a8\\u00a9\\u00aa\\u00ab\\u00ac\\u00ad\\u00ae\\u00af\\u00b0\\u00b1\\u00"
        "b2\\u00b3\\u00b4\\u00b5\\u00b6\\u00b7\\u00b8\\u00b9\\u00ba\\u00bb\\u00bc\\u00bd\\u00be\\u00bf\\u00c0\\"
        "u00c1\\u00c2\\u00c3\\u00c4\\u00c5\\u00c6\\u00c7\\u00c8\\u00c9\\u00ca\\u00cb\\u00cc\\u00cd\\u00ce\\u00"
        "cf\\u00d0\\u00d1\\u00d2\\u00d3\\u00d4\\u00d5\\u00d6\\u00d7\\u00d8\\u00d9\\u00da\\u00db\\u00dc\\u00dd\\"
        "u00de\\u00df\\u00e0\\u00e1\\u00e2\\u00e3\\u00e4\\u00e5\\u00e6\\u00e7\\u00e8\\u00e9\\u00ea\\u00eb\\u00"
        "ec\\u00ed\\u00ee\\u00ef\\u00f0\\u00f1\\u00f2\\u00f3\\u00f4\\u00f5\\u00f6\\u00f7\\u00f8\\u00f9\\u00fa\\"
        "u00fb\\u00fc\\u00fd\\u00fe\\u00ff\"}"sv,
     "x\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18"
        "\x19\x1a\x1b\x1c\x1d\x1e\x1f !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdef"
        "ghijklmnopqrstuvwxyz{|}~\x7f\x80\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8a\x8b\x8c\x8d\x8e\x8f\x90\x91\x92"
        "\x93\x94\x95\x96\x97\x98\x99\x9a\x9b\x9c\x9d\x9e\x9f\xa0\xa1\xa2\xa3\xa4\xa5\xa6\xa7\xa8\xa9\xaa\xab\xac"
        "\xad\xae\xaf\xb0\xb1\xb2\xb3\xb4\xb5\xb6\xb7\xb8\xb9\xba\xbb\xbc\xbd\xbe\xbf\xc0\xc1\xc2\xc3\xc4\xc5\xc6"
        "\xc7\xc8\xc9\xca\xcb\xcc\xcd\xce\xcf\xd0\xd1\xd2\xd3\xd4\xd5\xd6\xd7\xd8\xd9\xda\xdb\xdc\xdd\xde\xdf\xe0"
        "\xe1\xe2\xe3\xe4\xe5\xe6\xe7\xe8\xe9\xea\xeb\xec\xed\xee\xef\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9\xfa"
        "\xfb\xfc\xfd\xfe\xff"sv,
     "x\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18"
        "\x19\x1a\x1b\x1c\x1d\x1e\x1f !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdef"
        "ghijklmnopqrstuvwxyz{|}~\x7f\x80\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8a\x8b\x8c\x8d\x8e\x8f\x90\x91\x92"
        "\x93\x94\x95\x96\x97\x98\x99\x9a\x9b\x9c\x9d\x9e\x9f\xa0\xa1\xa2\xa3\xa4\xa5\xa6\xa7\xa8\xa9\xaa\xab\xac"
        "\xad\xae\xaf\xb0\xb1\xb2\xb3\xb4\xb5\xb6\xb7\xb8\xb9\xba\xbb\xbc\xbd\xbe\xbf\xc0\xc1\xc2\xc3\xc4\xc5\xc6"
        "\xc7\xc8\xc9\xca\xcb\xcc\xcd\xce\xcf\xd0\xd1\xd2\xd3\xd4\xd5\xd6\xd7\xd8\xd9\xda\xdb\xdc\xdd\xde\xdf\xe0"
        "\xe1\xe2\xe3\xe4\xe5\xe6\xe7\xe8\xe9\xea\xeb\xec\xed\xee\xef\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9\xfa"
        "\xfb\xfc\xfd\xfe\xff"sv},
    {"{\"rec\":19003,\"log\":\"6f1c0e2a-9b7d-4c61-8a3e-2f5d7b9c1e04\",\"time\":\"2026-12-23T17:00:00.000000"
        "Z\",\"facility\":\"user\",\"severity\":\"info\",\"priority\":14,\"tag\":\"all\",\"message\":\"\\\"a\\"
        "\"aa\\\"aaa\\\"aaaa\\\"aaaaa\\\"aaaaaa\\\"aaaaaaa\\\"aaaaaaaa\\\"aaaaaaaaa\\\"aaaaaaaaaa\\\"aaaaaaaaa"
        "aa\\\"aaaaaaaaaaaa\\\"aaaaaaaaaaaaa\\\"aaaaaaaaaaaaaa\\\"aaaaaaaaaaaaaaa\\\"aaaaaaaaaaaaaaaa\\\"aaaaa"
        "aaaaaaaaaaaa\\\"aaaaaaaaaaaaaaaaaa\\\"aaaaaaaaaaaaaaaaaaa\\\"aaaaaaaaaaaaaaaaaaaa\\\"aaaaaaaaaaaaaaaa"
        "aaaaa\\\"aaaaaaaaaaaaaaaaaaaaaa\\\"aaaaaaaaaaaaaaaaaaaaaaa\\\"aaaaaaaaaaaaaaaaaaaaaaaa\\\"aaaaaaaaaaa"
        "aaaaaaaaaaaaaa\\\"aaaaaaaaaaaaaaaaaaaaaaaaaa\\\"aaaaaaaaaaaaaaaaaaaaaaaaaaa\\\"aaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaa\\\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\\"aaaaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaa\\\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\\"aaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaaaa\\\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\\"a"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\\"aaaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaaaaaaa\\\"\"}"sv,
     "2026-12-23 19:00:00.000 all: \"a\"aa\"aaa\"aaaa\"aaaaa\"aaaaaa\"aaaaaaa\"aaaaaaaa\"aaaaaaaaa\"aaaaaaa"
        "aaa\"aaaaaaaaaaa\"aaaaaaaaaaaa\"aaaaaaaaaaaaa\"aaaaaaaaaaaaaa\"aaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaa\"aaa"
        "aaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaaaa\""
        "aaaaaaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaaaaaaaa\""
        "aaaaaaaaaaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"aa"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\""sv,
     "2026-12-23 19:00:00.000 all: \"a\"aa\"aaa\"aaaa\"aaaaa\"aaaaaa\"aaaaaaa\"aaaaaaaa\"aaaaaaaaa\"aaaaaaa"
        "aaa\"aaaaaaaaaaa\"aaaaaaaaaaaa\"aaaaaaaaaaaaa\"aaaaaaaaaaaaaa\"aaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaa\"aaa"
        "aaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaaaa\""
        "aaaaaaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaaaaaaaa\""
        "aaaaaaaaaaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"aa"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\""sv},
    {"{\"rec\":19616,\"log\":\"id\\\"1\\\\\\u0002\\u00ff\",\"time\":\"2026-12-23T17:00:00.000000Z\",\"facil"
        "ity\":\"user\",\"severity\":\"info\",\"priority\":14,\"tag\":\"all\",\"message\":\"\\\\a\\\\aa\\\\aaa"
        "\\\\aaaa\\\\aaaaa\\\\aaaaaa\\\\aaaaaaa\\\\aaaaaaaa\\\\aaaaaaaaa\\\\aaaaaaaaaa\\\\aaaaaaaaaaa\\\\aaaaa"
        "aaaaaaa\\\\aaaaaaaaaaaaa\\\\aaaaaaaaaaaaaa\\\\aaaaaaaaaaaaaaa\\\\aaaaaaaaaaaaaaaa\\\\aaaaaaaaaaaaaaaa"
        "a\\\\aaaaaaaaaaaaaaaaaa\\\\aaaaaaaaaaaaaaaaaaa\\\\aaaaaaaaaaaaaaaaaaaa\\\\aaaaaaaaaaaaaaaaaaaaa\\\\aa"
        "aaaaaaaaaaaaaaaaaaaa\\\\aaaaaaaaaaaaaaaaaaaaaaa\\\\aaaaaaaaaaaaaaaaaaaaaaaa\\\\aaaaaaaaaaaaaaaaaaaaaa"
        "aaa\\\\aaaaaaaaaaaaaaaaaaaaaaaaaa\\\\aaaaaaaaaaaaaaaaaaaaaaaaaaa\\\\aaaaaaaaaaaaaaaaaaaaaaaaaaaa\\\\a"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaa\\\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\\\"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\\\aaaaaaaaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaa\\\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\\\aaaaaaaaaaaa"
        "aaaaaaaaaaaaaaaaaaaaaaaaa\\\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaaa\\\\\"}"sv,
     "2026-12-23 19:00:00.000 all: \\a\\aa\\aaa\\aaaa\\aaaaa\\aaaaaa\\aaaaaaa\\aaaaaaaa\\aaaaaaaaa\\aaaaaaa"
        "aaa\\aaaaaaaaaaa\\aaaaaaaaaaaa\\aaaaaaaaaaaaa\\aaaaaaaaaaaaaa\\aaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaa\\aaa"
        "aaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaaaa\\"
        "aaaaaaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaaaaaaaa\\"
        "aaaaaaaaaaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\aa"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\"sv,
     "2026-12-23 19:00:00.000 all: \\a\\aa\\aaa\\aaaa\\aaaaa\\aaaaaa\\aaaaaaa\\aaaaaaaa\\aaaaaaaaa\\aaaaaaa"
        "aaa\\aaaaaaaaaaa\\aaaaaaaaaaaa\\aaaaaaaaaaaaa\\aaaaaaaaaaaaaa\\aaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaa\\aaa"
        "aaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaaaa\\"
        "aaaaaaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaaaaaaaa\\"
        "aaaaaaaaaaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\aa"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\"sv},
    {"{\"rec\":20229,\"log\":\"\",\"time\":\"2026-12-23T17:00:00.000000Z\",\"facility\":\"user\",\"severity"
        "\":\"info\",\"priority\":14,\"tag\":\"all\",\"message\":\"\\u0001a\\u0001aa\\u0001aaa\\u0001aaaa\\u00"
        "01aaaaa\\u0001aaaaaa\\u0001aaaaaaa\\u0001aaaaaaaa\\u0001aaaaaaaaa\\u0001aaaaaaaaaa\\u0001aaaaaaaaaaa\\"
        "u0001aaaaaaaaaaaa\\u0001aaaaaaaaaaaaa\\u0001aaaaaaaaaaaaaa\\u0001aaaaaaaaaaaaaaa\\u0001aaaaaaaaaaaaaa"
        "aa\\u0001aaaaaaaaaaaaaaaaa\\u0001aaaaaaaaaaaaaaaaaa\\u0001aaaaaaaaaaaaaaaaaaa\\u0001aaaaaaaaaaaaaaaaa"
        "aaa\\u0001aaaaaaaaaaaaaaaaaaaaa\\u0001aaaaaaaaaaaaaaaaaaaaaa\\u0001aaaaaaaaaaaaaaaaaaaaaaa\\u0001aaaa"
        "aaaaaaaaaaaaaaaaaaaa\\u0001aaaaaaaaaaaaaaaaaaaaaaaaa\\u0001aaaaaaaaaaaaaaaaaaaaaaaaaa\\u0001aaaaaaaaa"
        "aaaaaaaaaaaaaaaaaa\\u0001aaaaaaaaaaaaaaaaaaaaaaaaaaaa\\u0001aaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\u0001aaaaa"
        "aaaaaaaaaaaaaaaaaaaaaaaaa\\u0001aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\u0001aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
        "a\\u0001aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\u0001aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\u0001aaaaaaaaaaaa"
        "aaaaaaaaaaaaaaaaaaaaaaa\\u0001aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\u0001aaaaaaaaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaaa\\u0001aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\u0001aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\"
        "u0001\"}"sv,
     "2026-12-23 19:00:00.000 all: \x01" "a\x01" "aa\x01" "aaa\x01" "aaaa\x01" "aaaaa\x01" "aaaaaa\x01" "aaaaaaa\x01" "aaaaaaaa\x01"
        "aaaaaaaaa\x01" "aaaaaaaaaa\x01" "aaaaaaaaaaa\x01" "aaaaaaaaaaaa\x01" "aaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaa\x01" "aaaaaaaa"
        "aaaaaaa\x01" "aaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaa\x01" "aaaa"
        "aaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaaaaaa\x01" "aaa"
        "aaaaaaaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaa"
        "aaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x01" "aaaaa"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x01"sv,
     "2026-12-23 19:00:00.000 all: \x01" "a\x01" "aa\x01" "aaa\x01" "aaaa\x01" "aaaaa\x01" "aaaaaa\x01" "aaaaaaa\x01" "aaaaaaaa\x01"
        "aaaaaaaaa\x01" "aaaaaaaaaa\x01" "aaaaaaaaaaa\x01" "aaaaaaaaaaaa\x01" "aaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaa\x01" "aaaaaaaa"
        "aaaaaaa\x01" "aaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaa\x01" "aaaa"
        "aaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaaaaaa\x01" "aaa"
        "aaaaaaaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaa"
        "aaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x01" "aaaaa"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaa\x01" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x01"sv},
    {"{\"rec\":20842,\"log\":\"6f1c0e2a-9b7d-4c61-8a3e-2f5d7b9c1e04\",\"time\":\"2026-12-23T17:00:00.000000"
        "Z\",\"facility\":\"user\",\"severity\":\"info\",\"priority\":14,\"tag\":\"all\",\"message\":\"\x7f" "a\x7f"
        "aa\x7f" "aaa\x7f" "aaaa\x7f" "aaaaa\x7f" "aaaaaa\x7f" "aaaaaaa\x7f" "aaaaaaaa\x7f" "aaaaaaaaa\x7f" "aaaaaaaaaa\x7f" "aaaaaaaaaaa"
        "\x7f" "aaaaaaaaaaaa\x7f" "aaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaa\x7f" "aaaaaaa"
        "aaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaa"
        "aaa\x7f" "aaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaa"
        "aaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaa"
        "aaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaaa"
        "aaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaa"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaaaaa\x7f\"}"sv,
     "2026-12-23 19:00:00.000 all: \x7f" "a\x7f" "aa\x7f" "aaa\x7f" "aaaa\x7f" "aaaaa\x7f" "aaaaaa\x7f" "aaaaaaa\x7f" "aaaaaaaa\x7f"
        "aaaaaaaaa\x7f" "aaaaaaaaaa\x7f" "aaaaaaaaaaa\x7f" "aaaaaaaaaaaa\x7f" "aaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaa\x7f" "aaaaaaaa"
        "aaaaaaa\x7f" "aaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaa\x7f" "aaaa"
        "aaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaa"
        "aaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaa"
        "aaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaa"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x7f"sv,
     "2026-12-23 19:00:00.000 all: \x7f" "a\x7f" "aa\x7f" "aaa\x7f" "aaaa\x7f" "aaaaa\x7f" "aaaaaa\x7f" "aaaaaaa\x7f" "aaaaaaaa\x7f"
        "aaaaaaaaa\x7f" "aaaaaaaaaa\x7f" "aaaaaaaaaaa\x7f" "aaaaaaaaaaaa\x7f" "aaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaa\x7f" "aaaaaaaa"
        "aaaaaaa\x7f" "aaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaa\x7f" "aaaa"
        "aaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaa"
        "aaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaa"
        "aaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaa"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaa\x7f" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x7f"sv},
    {"{\"rec\":21455,\"log\":\"id\\\"1\\\\\\u0002\\u00ff\",\"time\":\"2026-12-23T17:00:00.000000Z\",\"facil"
        "ity\":\"user\",\"severity\":\"info\",\"priority\":14,\"tag\":\"all\",\"message\":\"\\na\\naa\\naaa\\n"
        "aaaa\\naaaaa\\naaaaaa\\naaaaaaa\\naaaaaaaa\\naaaaaaaaa\\naaaaaaaaaa\\naaaaaaaaaaa\\naaaaaaaaaaaa\\naa"
        "aaaaaaaaaaa\\naaaaaaaaaaaaaa\\naaaaaaaaaaaaaaa\\naaaaaaaaaaaaaaaa\\naaaaaaaaaaaaaaaaa\\naaaaaaaaaaaaa"
        "aaaaa\\naaaaaaaaaaaaaaaaaaa\\naaaaaaaaaaaaaaaaaaaa\\naaaaaaaaaaaaaaaaaaaaa\\naaaaaaaaaaaaaaaaaaaaaa\\"
        "naaaaaaaaaaaaaaaaaaaaaaa\\naaaaaaaaaaaaaaaaaaaaaaaa\\naaaaaaaaaaaaaaaaaaaaaaaaa\\naaaaaaaaaaaaaaaaaaa"
        "aaaaaaa\\naaaaaaaaaaaaaaaaaaaaaaaaaaa\\naaaaaaaaaaaaaaaaaaaaaaaaaaaa\\naaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\"
        "naaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\naaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\naaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\"
        "naaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\naaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\naaaaaaaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaa\\naaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\naaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\naaaaaaaaaaa"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaa\\naaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"}"sv,
     "2026-12-23 19:00:00.000 all: \x0a" "a\x0a" "aa\x0a" "aaa\x0a" "aaaa\x0a" "aaaaa\x0a" "aaaaaa\x0a" "aaaaaaa\x0a" "aaaaaaaa\x0a"
        "aaaaaaaaa\x0a" "aaaaaaaaaa\x0a" "aaaaaaaaaaa\x0a" "aaaaaaaaaaaa\x0a" "aaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaa\x0a" "aaaaaaaa"
        "aaaaaaa\x0a" "aaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaa\x0a" "aaaa"
        "aaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaaaaaa\x0a" "aaa"
        "aaaaaaaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaa"
        "aaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x0a" "aaaaa"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"sv,
     "2026-12-23 19:00:00.000 all: \x0a" "a\x0a" "aa\x0a" "aaa\x0a" "aaaa\x0a" "aaaaa\x0a" "aaaaaa\x0a" "aaaaaaa\x0a" "aaaaaaaa\x0a"
        "aaaaaaaaa\x0a" "aaaaaaaaaa\x0a" "aaaaaaaaaaa\x0a" "aaaaaaaaaaaa\x0a" "aaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaa\x0a" "aaaaaaaa"
        "aaaaaaa\x0a" "aaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaa\x0a" "aaaa"
        "aaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaaaaaa\x0a" "aaa"
        "aaaaaaaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaa"
        "aaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x0a" "aaaaa"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaa\x0a" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"sv},
    {"{\"rec\":22068,\"log\":\"\",\"time\":\"2026-12-23T17:00:00.000000Z\",\"facility\":\"user\",\"severity"
        "\":\"info\",\"priority\":14,\"tag\":\"all\",\"message\":\"\\u00ffa\\u00ffaa\\u00ffaaa\\u00ffaaaa\\u00"
        "ffaaaaa\\u00ffaaaaaa\\u00ffaaaaaaa\\u00ffaaaaaaaa\\u00ffaaaaaaaaa\\u00ffaaaaaaaaaa\\u00ffaaaaaaaaaaa\\"
        "u00ffaaaaaaaaaaaa\\u00ffaaaaaaaaaaaaa\\u00ffaaaaaaaaaaaaaa\\u00ffaaaaaaaaaaaaaaa\\u00ffaaaaaaaaaaaaaa"
        "aa\\u00ffaaaaaaaaaaaaaaaaa\\u00ffaaaaaaaaaaaaaaaaaa\\u00ffaaaaaaaaaaaaaaaaaaa\\u00ffaaaaaaaaaaaaaaaaa"
        "aaa\\u00ffaaaaaaaaaaaaaaaaaaaaa\\u00ffaaaaaaaaaaaaaaaaaaaaaa\\u00ffaaaaaaaaaaaaaaaaaaaaaaa\\u00ffaaaa"
        "aaaaaaaaaaaaaaaaaaaa\\u00ffaaaaaaaaaaaaaaaaaaaaaaaaa\\u00ffaaaaaaaaaaaaaaaaaaaaaaaaaa\\u00ffaaaaaaaaa"
        "aaaaaaaaaaaaaaaaaa\\u00ffaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\u00ffaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\u00ffaaaaa"
        "aaaaaaaaaaaaaaaaaaaaaaaaa\\u00ffaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\u00ffaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
        "a\\u00ffaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\u00ffaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\u00ffaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaaaaaaaaaa\\u00ffaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\u00ffaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaaa\\u00ffaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\u00ffaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\"
        "u00ff\"}"sv,
     "2026-12-23 19:00:00.000 all: \xff" "a\xff" "aa\xff" "aaa\xff" "aaaa\xff" "aaaaa\xff" "aaaaaa\xff" "aaaaaaa\xff" "aaaaaaaa\xff"
        "aaaaaaaaa\xff" "aaaaaaaaaa\xff" "aaaaaaaaaaa\xff" "aaaaaaaaaaaa\xff" "aaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaa\xff" "aaaaaaaa"
        "aaaaaaa\xff" "aaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaa\xff" "aaaa"
        "aaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaaaaaa\xff" "aaa"
        "aaaaaaaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaa"
        "aaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xff" "aaaaa"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xff"sv,
     "2026-12-23 19:00:00.000 all: \xff" "a\xff" "aa\xff" "aaa\xff" "aaaa\xff" "aaaaa\xff" "aaaaaa\xff" "aaaaaaa\xff" "aaaaaaaa\xff"
        "aaaaaaaaa\xff" "aaaaaaaaaa\xff" "aaaaaaaaaaa\xff" "aaaaaaaaaaaa\xff" "aaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaa\xff" "aaaaaaaa"
        "aaaaaaa\xff" "aaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaa\xff" "aaaa"
        "aaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaaaaaa\xff" "aaa"
        "aaaaaaaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaa"
        "aaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xff" "aaaaa"
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaaaaaaaa"
        "aaaaaaaaaaaaa\xff" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xff"sv},
    {"{\"rec\":22681,\"log\":\"6f1c0e2a-9b7d-4c61-8a3e-2f5d7b9c1e04\",\"time\":\"2026-12-23T17:00:00.000000"
        "Z\",\"facility\":\"user\",\"severity\":\"info\",\"priority\":14,\"tag\":\"all\",\"message\":\"\xe2\x82"
        "\xac" "b\xe2\x82\xac" "bb\xe2\x82\xac" "bbb\xe2\x82\xac" "bbbb\xe2\x82\xac" "bbbbb\xe2\x82\xac" "bbbbbb\xe2\x82\xac" "bbbb"
        "bbb\xe2\x82\xac" "bbbbbbbb\xe2\x82\xac" "bbbbbbbbb\xe2\x82\xac" "bbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbb\xe2\x82\xac"
        "bbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbb\xe2\x82\xac"
        "bbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbb"
        "bbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbb"
        "bbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbb"
        "bbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bb"
        "bbbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbb"
        "bbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82"
        "\xac" "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbb"
        "bbbbbbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbb"
        "bbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbb"
        "bbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac\"}"sv,
     "2026-12-23 19:00:00.000 all: \xe2\x82\xac" "b\xe2\x82\xac" "bb\xe2\x82\xac" "bbb\xe2\x82\xac" "bbbb\xe2\x82\xac" "bb"
        "bbb\xe2\x82\xac" "bbbbbb\xe2\x82\xac" "bbbbbbb\xe2\x82\xac" "bbbbbbbb\xe2\x82\xac" "bbbbbbbbb\xe2\x82\xac" "bbbbbbbb"
        "bb\xe2\x82\xac" "bbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbb\xe2"
        "\x82\xac" "bbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbb"
        "bbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbb"
        "bbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbb"
        "bbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbb"
        "bbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbbbbbbb"
        "b\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbb"
        "bbbbbbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbb"
        "bbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbb"
        "bbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbbbbbb"
        "bbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac"sv,
     "2026-12-23 19:00:00.000 all: \xe2\x82\xac" "b\xe2\x82\xac" "bb\xe2\x82\xac" "bbb\xe2\x82\xac" "bbbb\xe2\x82\xac" "bb"
        "bbb\xe2\x82\xac" "bbbbbb\xe2\x82\xac" "bbbbbbb\xe2\x82\xac" "bbbbbbbb\xe2\x82\xac" "bbbbbbbbb\xe2\x82\xac" "bbbbbbbb"
        "bb\xe2\x82\xac" "bbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbb\xe2"
        "\x82\xac" "bbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbb"
        "bbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbb"
        "bbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbb"
        "bbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbb"
        "bbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbbbbbbb"
        "b\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbb"
        "bbbbbbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbb"
        "bbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbb"
        "bbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbbbbbb"
        "bbbbbbbbbbb\xe2\x82\xac" "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\xe2\x82\xac"sv},
    {"{\"rec\":23294,\"log\":\"id\\\"1\\\\\\u0002\\u00ff\",\"time\":\"2026-12-23T17:00:00.000000Z\",\"facil"
        "ity\":\"user\",\"severity\":\"info\",\"priority\":14,\"tag\":\"all\",\"message\":\"zzzzzzzzzzzzzzzzzz"
        "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
        "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
        "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
        "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
        "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
        "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz\\\"\"}"sv,
     "2026-12-23 19:00:00.000 all: zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
        "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
        "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
        "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
        "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
        "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
        "zzzzzzzzzzzzzzzzzzzzzzz\""sv,
     "2026-12-23 19:00:00.000 all: zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
        "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
        "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
        "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
        "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
        "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"
        "zzzzzzzzzzzzzzzzzzzzzzz\""sv},
    {"{\"rec\":23907,\"log\":\"\",\"time\":\"2026-12-23T17:00:00.999999Z\",\"facility\":\"user\",\"severity\":\"info\",\"priority\":14,\"tag\":\"t\",\"pid\":12345678,\"message\":\"eight\"}"sv,
     "2026-12-23 19:00:00.999 t[12345678]: eight"sv,
     "2026-12-23 19:00:00.999 t[12345678]: eight"sv},
    {"{\"rec\":24520,\"log\":\"6f1c0e2a-9b7d-4c61-8a3e-2f5d7b9c1e04\",\"time\":\"2026-12-23T17:00:00.999999Z\",\"facility\":\"user\",\"severity\":\"info\",\"priority\":14,\"tag\":\"t\",\"pid\":123456789,\"message\":\"nine\"}"sv,
     "2026-12-23 19:00:00.999 t[123456789]: nine"sv,
     "2026-12-23 19:00:00.999 t[123456789]: nine"sv},
    {"{\"rec\":25133,\"log\":\"id\\\"1\\\\\\u0002\\u00ff\",\"time\":\"2026-12-23T17:00:00.999999Z\",\"facility\":\"user\",\"severity\":\"info\",\"priority\":14,\"tag\":\"t\",\"pid\":1234567890,\"message\":\"ten\"}"sv,
     "2026-12-23 19:00:00.999 t[1234567890]: ten"sv,
     "2026-12-23 19:00:00.999 t[1234567890]: ten"sv},
    {"{\"rec\":25746,\"log\":\"\",\"time\":\"2026-12-23T17:00:00.999999Z\",\"facility\":\"user\",\"severity\":\"info\",\"priority\":14,\"tag\":\"t\",\"pid\":42,\"message\":\"zeros\"}"sv,
     "2026-12-23 19:00:00.999 t[42]: zeros"sv,
     "2026-12-23 19:00:00.999 t[42]: zeros"sv},
    {"{\"rec\":26359,\"log\":\"6f1c0e2a-9b7d-4c61-8a3e-2f5d7b9c1e04\",\"time\":\"2026-12-23T17:00:00.999999Z\",\"facility\":\"user\",\"severity\":\"info\",\"priority\":14,\"tag\":\"t\",\"pid\":42,\"message\":\"many zeros\"}"sv,
     "2026-12-23 19:00:00.999 t[42]: many zeros"sv,
     "2026-12-23 19:00:00.999 t[42]: many zeros"sv},
    {"{\"rec\":26972,\"log\":\"id\\\"1\\\\\\u0002\\u00ff\",\"time\":\"2026-12-23T17:00:00.999999Z\",\"facility\":\"user\",\"severity\":\"info\",\"priority\":14,\"tag\":\"t\",\"pid\":99999999,\"message\":\"x\"}"sv,
     "2026-12-23 19:00:00.999 t[99999999]: x"sv,
     "2026-12-23 19:00:00.999 t[99999999]: x"sv},
    {"{\"rec\":27585,\"log\":\"\",\"message\":\"2026-12-23T17:00:00.999999Z user.info abcdefghijklmnop:\"}"sv,
     "2026-12-23T17:00:00.999999Z user.info abcdefghijklmnop:"sv,
     "2026-12-23T17:00:00.999999Z user.info abcdefghijklmnop:"sv},
    {"{\"rec\":28198,\"log\":\"6f1c0e2a-9b7d-4c61-8a3e-2f5d7b9c1e04\",\"time\":\"2026-12-23T17:00:00.999999Z\",\"facility\":\"user\",\"severity\":\"info\",\"priority\":14,\"tag\":\"abcdefghijklmnop\",\"message\":\"x\"}"sv,
     "2026-12-23 19:00:00.999 abcdefghijklmnop: x"sv,
     "2026-12-23 19:00:00.999 abcdefghijklmnop: x"sv},
    {"{\"rec\":28811,\"log\":\"id\\\"1\\\\\\u0002\\u00ff\",\"time\":\"2026-12-23T17:00:00.999999Z\",\"facility\":\"user\",\"severity\":\"info\",\"priority\":14,\"tag\":\"abcdefghijklmnopq\",\"message\":\"x\"}"sv,
     "2026-12-23 19:00:00.999 abcdefghijklmnopq: x"sv,
     "2026-12-23 19:00:00.999 abcdefghijklmnopq: x"sv},
    {"{\"rec\":29424,\"log\":\"\",\"time\":\"2026-12-23T17:00:00.999999Z\",\"facility\":\"user\",\"severity\":\"info\",\"priority\":14,\"tag\":\"a/9.YYZ-9.c.a-Z/__Y9-\",\"pid\":1111111,\"message\":\"x\"}"sv,
     "2026-12-23 19:00:00.999 a/9.YYZ-9.c.a-Z/__Y9-[1111111]: x"sv,
     "2026-12-23 19:00:00.999 a/9.YYZ-9.c.a-Z/__Y9-[1111111]: x"sv},
    {"{\"rec\":30037,\"log\":\"6f1c0e2a-9b7d-4c61-8a3e-2f5d7b9c1e04\",\"time\":\"2026-12-23T17:00:00.999999Z\",\"facility\":\"user\",\"severity\":\"info\",\"priority\":14,\"tag\":\"a/9.YYZ-9.c.a-Z/__Y9\",\"pid\":1111111,\"message\":\"x\"}"sv,
     "2026-12-23 19:00:00.999 a/9.YYZ-9.c.a-Z/__Y9[1111111]: x"sv,
     "2026-12-23 19:00:00.999 a/9.YYZ-9.c.a-Z/__Y9[1111111]: x"sv},
    {"{\"rec\":30650,\"log\":\"id\\\"1\\\\\\u0002\\u00ff\",\"time\":\"2026-12-23T17:00:00.999999Z\",\"facility\":\"lpr\",\"severity\":\"err\",\"priority\":51,\"tag\":\"abcdefghijklmnopqrst\",\"message\":\"01\"}"sv,
     "2026-12-23 19:00:00.999 abcdefghijklmnopqrst: 01"sv,
     "\x1b[1;31m2026-12-23 19:00:00.999 abcdefghijklmnopqrst: 01\x1b[0m"sv},
    {"{\"rec\":31263,\"log\":\"\",\"time\":\"2026-12-23T17:00:00.999000Z\",\"facility\":\"user\",\"severity\":\"info\",\"priority\":14,\"tag\":\"t\",\"message\":\"same second\"}"sv,
     "2026-12-23 19:00:00.999 t: same second"sv,
     "2026-12-23 19:00:00.999 t: same second"sv},
    {"{\"rec\":31876,\"log\":\"6f1c0e2a-9b7d-4c61-8a3e-2f5d7b9c1e04\",\"time\":\"2026-12-23T17:00:01.000000Z\",\"facility\":\"user\",\"severity\":\"info\",\"priority\":14,\"tag\":\"t\",\"message\":\"next second\"}"sv,
     "2026-12-23 19:00:01.000 t: next second"sv,
     "2026-12-23 19:00:01.000 t: next second"sv},
    {"{\"rec\":32489,\"log\":\"id\\\"1\\\\\\u0002\\u00ff\",\"time\":\"2026-12-23T16:59:59.999000Z\",\"facility\":\"user\",\"severity\":\"info\",\"priority\":14,\"tag\":\"t\",\"message\":\"a step back\"}"sv,
     "2026-12-23 18:59:59.999 t: a step back"sv,
     "2026-12-23 18:59:59.999 t: a step back"sv},
    {"{\"rec\":33102,\"log\":\"\",\"time\":\"2026-12-23T16:59:59.000001Z\",\"facility\":\"user\",\"severity\":\"info\",\"priority\":14,\"tag\":\"t\",\"message\":\"the same second, earlier\"}"sv,
     "2026-12-23 18:59:59.000 t: the same second, earlier"sv,
     "2026-12-23 18:59:59.000 t: the same second, earlier"sv},
    {"{\"rec\":33715,\"log\":\"6f1c0e2a-9b7d-4c61-8a3e-2f5d7b9c1e04\",\"time\":\"2026-12-23T17:00:00.000000Z\",\"facility\":\"user\",\"severity\":\"info\",\"priority\":14,\"tag\":\"t\",\"pid\":7,\"message\":\"two newlines\\n\"}"sv,
     "2026-12-23 19:00:00.000 t[7]: two newlines\x0a"sv,
     "2026-12-23 19:00:00.000 t[7]: two newlines\x0a"sv},
    {"{\"rec\":34328,\"log\":\"id\\\"1\\\\\\u0002\\u00ff\",\"time\":\"2026-12-23T17:00:00.000000Z\",\"facility\":\"user\",\"severity\":\"info\",\"priority\":14,\"tag\":\"t\",\"pid\":5,\"message\":\"a[6]: b\\u0001\"}"sv,
     "2026-12-23 19:00:00.000 t[5]: a[6]: b\x01"sv,
     "2026-12-23 19:00:00.000 t[5]: a[6]: b\x01"sv},
    {"{\"rec\":34941,\"log\":\"\",\"time\":\"2026-12-23T17:00:00.000000Z\",\"facility\":\"user\",\"severity\":\"info\",\"priority\":14,\"tag\":\"t\",\"pid\":0,\"message\":\"0\"}"sv,
     "2026-12-23 19:00:00.000 t[0]: 0"sv,
     "2026-12-23 19:00:00.000 t[0]: 0"sv},
};
// clang-format on

uint32_t recordNumber(size_t i) { return uint32_t(i * 613u + (i == 3 ? 4294967295u - 1839 : 0)); }

// Pins the local time zone for the tests that compare short lines, since those print local time
// and would otherwise depend on the machine. TZ belongs to the whole process, so the fixture puts
// back what it found and tests that run later in the same binary see their own zone.
class FormatGolden : public ::testing::Test {
protected:
    // Runs before each test of the fixture, and so before a formatter is built or a time is
    // converted. The old value has to be saved before the new one is set.
    void SetUp() override {
        // The pointer refers to the environment's own storage, which the setenv call below may
        // replace. It is therefore read only up to the copy into saved_.
        const char* tz = std::getenv("TZ");
        // Unset and empty are kept apart, since a TZ that is set to nothing need not mean the same
        // zone as no TZ at all.
        hadTz_ = tz != nullptr;
        // Guarded because assigning a null pointer to a std::string is undefined.
        if (hadTz_) saved_ = tz;
        setenv("TZ", "XYZ-2", 1);  // two hours east of UTC, no tz database needed
        // Makes the C library read TZ again. localtime_r is not required to do so by itself, so
        // without this call an earlier zone could stay in force.
        tzset();
    }
    // GoogleTest calls this after a failed ASSERT in the test body too, so a test that stops early
    // does not leave its zone behind.
    void TearDown() override {
        // Restores the exact earlier state: the old value where there was one, and no variable
        // where there was none.
        if (hadTz_) setenv("TZ", saved_.c_str(), 1);
        else unsetenv("TZ");
        // The restored value takes effect in the C library only once it has been read again, as in
        // SetUp.
        tzset();
    }

private:
    // The earlier value of TZ, meaningful only while hadTz_ is true.
    std::string saved_;
    // Whether TZ existed before SetUp. This, and not an empty saved_, decides between setenv and
    // unsetenv in TearDown.
    bool hadTz_ = false;
};

// Sends each record of the table through the ways of formatting a single parsed record and holds
// them to the same expected bytes: appending to a string, writing to a raw buffer with the log id
// raw or already quoted, writing through a JsonFormat, and the short form with and without colour.
// Where two of them differ, the failing line tells which one left the table.
TEST_F(FormatGolden, JsonAndShortByteForByte) {
    // Kept in a local for the whole test, so the bytes handed to the parser outlive the Record
    // made from them.
    const std::vector<std::string> records = allRecords();
    // An ASSERT and not an EXPECT, because the loop indexes kGolden with i and would read past its
    // end if a record had been added without its row. Both sides hold 58 entries.
    ASSERT_EQ(records.size(), std::size(kGolden));
    // One formatter for the whole table, as a reader keeps one.
    treltools::ShortFormat plainOut(false), colorOut(true);
    // The index has to run upwards from 0. The two short formatters live across the iterations, so
    // each record meets whatever state the one before it has left, which is the point of the
    // records with neighbouring times.
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        // A new Record each time, so that a pid or a tag of the previous record cannot show
        // through in a plain one.
        treltools::Record r;
        // The text goes in as pointer and size. Some records hold NUL bytes, and a terminated
        // string would be cut at the first of them.
        treltools::parseRecord(recordNumber(i), records[i].data(), records[i].size(), r);
        // Goes round the three ids, so neighbouring records differ in theirs: records 0, 3 and 6
        // have the empty one, 1, 4 and 7 the second.
        const std::string& logId = kLogIds[i % 3];
        // Has to start empty, since appendJson adds to what is there and the comparison is with
        // the whole string.
        std::string json;
        treltools::appendJson(json, r, logId);
        EXPECT_EQ(json, kGolden[i].json);
        // Into a buffer of exactly the bound (ASan sees an overrun), the
        // log id given raw and given quoted.
        const size_t bound = treltools::jsonBound(r, logId);
        // The array is of the exact size and its contents are not initialised. There is no slack
        // that would hide a write past the bound, and a byte that the writer skipped would most
        // likely show up as a difference.
        std::unique_ptr<char[]> buf(new char[bound]);
        // The return value of writeJson marks the end of the text, which may be shorter than the
        // bound. The buffer is not terminated, so the string is built from both ends.
        EXPECT_EQ(std::string(buf.get(), treltools::writeJson(buf.get(), r, logId)), kGolden[i].json);
        // The id as a JSON string with its quotes, the form a caller can prepare once and use for
        // many records.
        const std::string quoted = treltools::jsonString(logId);
        // The last argument says that the id is quoted already. Without it the quotes and
        // backslashes would be escaped a second time. The buffer sized for the raw id is used
        // again, so its bound has to cover this form as well.
        EXPECT_EQ(std::string(buf.get(), treltools::writeJson(buf.get(), r, quoted, true)), kGolden[i].json);
        // As a reader writes it, its log id changed for each record here.
        treltools::JsonFormat reader(logId);
        // The size is the formatter's own and not jsonBound's, so the two promises are tested
        // apart from each other.
        std::unique_ptr<char[]> exact(new char[reader.bound(r)]);
        EXPECT_EQ(std::string(exact.get(), reader.write(exact.get(), r)), kGolden[i].json);
        // Empty strings for each record, because append adds to its argument.
        std::string a, b;
        // Both formatters get the same Record, so the colour is the only difference between the
        // two results. Formatting the first one must not change r for the second.
        plainOut.append(a, r);
        colorOut.append(b, r);
        EXPECT_EQ(a, kGolden[i].plain);
        EXPECT_EQ(b, kGolden[i].color);
    }
}

// The same table as treltail writes whole records from the cursor's batch,
// parsed as they are written: one at a time into buffers of exactly their
// bounds, then as runs into one buffer of exactly the run's bounds, and a
// run that stops at the first record its buffer has no room for. Each text
// lies in a buffer of its own size, so that ASan sees a read past it.
TEST_F(FormatGolden, RecordsWrittenAsParsedByteForByte) {
    // The same list as in the test above, so the same rows apply. The difference is that the
    // records are not parsed here first: writeRecords gets raw bytes and does both steps.
    const std::vector<std::string> records = allRecords();
    ASSERT_EQ(records.size(), std::size(kGolden));
    // Owns the copies of the text, while batch below holds raw pointers to them, so this vector
    // has to live as long as the batch is used. When it grows it moves the unique_ptrs and not the
    // arrays they own, and the pointers already in batch stay good.
    std::vector<std::unique_ptr<char[]>> texts;
    // One entry per record, in table order, so batch[i] matches kGolden[i] and any part of it can
    // be passed as pointer and count.
    std::vector<TrelCursorRecord> batch;
    for (size_t i = 0; i < records.size(); ++i) {
        // Record 0 is empty and still gets an array of one byte, so its entry points at real
        // storage. The size passed on below remains 0.
        texts.emplace_back(new char[std::max<size_t>(records[i].size(), 1)]);
        // Copies by length, NUL bytes included, and adds no terminator. A parser that looked for
        // one would run past the array.
        std::memcpy(texts.back().get(), records[i].data(), records[i].size());
        // The size is that of the record and not of the array, which matters for the empty one.
        // The number comes from recordNumber(i), so the rows fit here as they do above.
        batch.push_back(TrelCursorRecord{texts.back().get(), records[i].size(), recordNumber(i), 0});
    }
    // The room given to one short line. A plain record needs at most its size and a newline. A
    // coloured message gains 11 bytes of colour and a newline, but its time is 4 bytes shorter and
    // facility and severity are left out. If this were less than the writer asks for, it would
    // stop before the record and done would be 0 instead of 1.
    const auto shortBound = [&](size_t i) { return records[i].size() + 17; };
    // One cache serves the JSON writer and both short ones in this loop, so each record's time
    // passes through it three times. An entry left by one format must be right for the others.
    TrelMsgTimeCache cache;
    // Both are kept for the whole loop, as in the test above, so they meet the records with
    // repeated and backward times in order.
    treltools::ShortFormat plainOut(false), colorOut(true);
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        // A JsonFormat is bound to one log id when it is built, and the id changes with every
        // record here, so it has to be built anew.
        treltools::JsonFormat json(kLogIds[i % 3]);
        // Only the number of bytes is known before the parse, so the bound rests on that and has
        // to hold for the worst content, where one byte such as 0x01 becomes six characters. The 1
        // is for the newline that writeRecords puts after the record.
        const size_t bound = 1 + json.boundOfBytes(records[i].size());
        std::unique_ptr<char[]> buf(new char[bound]);
        // Receives the number of records written. It is not reset between the calls below, and
        // each of them is expected to leave 1, so the writer has to set it and not add to it.
        size_t done = 0;
        // The buffer is given as its two ends and the batch as pointer and count, here a batch of
        // one. The result points just past the last byte written.
        char* end = json.writeRecords(buf.get(), buf.get() + bound, &batch[i], 1, done, &cache);
        EXPECT_EQ(done, 1u);
        // The newline is not part of the golden text. Each record gets one of its own, also where
        // the record came without one.
        EXPECT_EQ(std::string(buf.get(), end), std::string(kGolden[i].json) + "\n");
        // Takes both short formatters in turn, each with its column. The pairs hold pointers, so
        // the formatters themselves are used and their state goes on to the next record. Copies
        // would start fresh each time and hide mistakes in that state.
        for (const auto& [out, golden] : {std::pair{&plainOut, kGolden[i].plain}, std::pair{&colorOut, kGolden[i].color}}) {
            // A new array for each of the two lines, of exactly the room that is promised to the
            // writer.
            std::unique_ptr<char[]> line(new char[shortBound(i)]);
            // Uses end and done again. The old end pointed into the JSON buffer and must not be
            // used with this one.
            end = out->writeRecords(line.get(), line.get() + shortBound(i), &batch[i], 1, done, &cache);
            EXPECT_EQ(done, 1u);
            EXPECT_EQ(std::string(line.get(), end), std::string(golden) + "\n");
        }
    }

    // Runs: the records of each log id in one JSON run, all of them in one
    // short run, with fresh formatters and a fresh cache.
    TrelMsgTimeCache runCache;
    // One run per log id, since a JsonFormat has a single id. The 58 records split into 20, 19 and
    // 19. The three runs share runCache, so the second starts with a cache filled by the end of
    // the first.
    for (size_t id = 0; id < 3; ++id) {
        SCOPED_TRACE("log id " + std::to_string(id));
        treltools::JsonFormat json(kLogIds[id]);
        // Takes copies of the batch entries, not of the texts. These stay where texts keeps them.
        std::vector<TrelCursorRecord> run;
        std::string want;
        size_t bound = 0;
        // Steps by 3 to pick the records whose rows were written with this id. In the first run
        // the record numbers go 0, 4294967295, 3678, so the formatter also meets a large jump up
        // and one back down.
        for (size_t i = id; i < records.size(); i += 3) {
            run.push_back(batch[i]);
            want += std::string(kGolden[i].json) + "\n";
            // Adds up the bounds of the single records, newline included. A run may not need more
            // than its records need one by one.
            bound += 1 + json.boundOfBytes(records[i].size());
        }
        // Exactly the sum, so a writer that asks for spare room beyond it would stop early and
        // fail the check of done.
        std::unique_ptr<char[]> buf(new char[bound]);
        size_t done = 0;
        // Writes the whole run in one call. The formatter keeps its state from record to record,
        // and the output must still be the same as with a fresh formatter for each.
        char* end = json.writeRecords(buf.get(), buf.get() + bound, run.data(), run.size(), done, &runCache);
        // Tells a run that stopped early from one that wrote wrong bytes. The comparison after it
        // would show only that the texts differ.
        EXPECT_EQ(done, run.size());
        EXPECT_EQ(std::string(buf.get(), end), want);
    }
    // A fresh formatter without colour. It is used for the full run and then again for the run in
    // parts, so the second pass starts with the state left by the last record.
    treltools::ShortFormat runOut(false);
    // The expected text of the full run. The run in parts is held to the same string, since where
    // the buffers end must leave no trace in the output.
    std::string want;
    size_t bound = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        want += std::string(kGolden[i].plain) + "\n";
        // The total is the size of the records plus 17 for each of them. This sum also sets the
        // size of the smaller buffers further down.
        bound += shortBound(i);
    }
    std::unique_ptr<char[]> buf(new char[bound]);
    size_t done = 0;
    // The whole table in a single call, plain records and message records mixed, with a log id
    // playing no part, as the short form has none.
    char* end = runOut.writeRecords(buf.get(), buf.get() + bound, batch.data(), batch.size(), done, &runCache);
    EXPECT_EQ(done, batch.size());
    EXPECT_EQ(std::string(buf.get(), end), want);

    // Buffers of a third of that (more than any one record's bound): each
    // call stops at a record it has no room for, within its buffer, and the
    // next goes on from there.
    const size_t third = bound / 3;
    std::string got;
    size_t calls = 0;
    // There is no step for i in the header, as it moves by the number of records each call
    // reports. Only the calls are counted there.
    for (size_t i = 0; i < batch.size(); ++calls) {
        // Stops a loop that does not end. A call has to write at least one record, so there can be
        // no more calls than records.
        ASSERT_LT(calls, batch.size());
        // A new array for each call, so a write past its end is seen and nothing from the call
        // before can be taken for output.
        std::unique_ptr<char[]> part(new char[third]);
        // Passes the rest of the batch from i on, with its count reduced to match. The same
        // formatter and cache carry on, so the first line of a buffer is written with the state
        // left by the last line of the one before.
        end = runOut.writeRecords(part.get(), part.get() + third, batch.data() + i, batch.size() - i, done, &runCache);
        // With 0 records written i would stay where it is and the next call would be the same
        // again. The buffer has room for any one record, so 0 is an error here.
        ASSERT_GT(done, 0u);
        // Adds up to end and not up to the buffer's size, as the part after the last whole record
        // was not written.
        got.append(part.get(), end);
        // The next call starts at the record this one had no room for. Nothing of that record may
        // be in got yet, or it would appear twice.
        i += done;
    }
    // Shows that a buffer did fill up on the way. If one call had written the table, the stop at a
    // full buffer would not have been tested.
    EXPECT_GT(calls, 1u);
    EXPECT_EQ(got, want);
}

// Record numbers and pids at every width, on both sides of each power of
// ten and of the eight digits written at once, as decimal text.
TEST_F(FormatGolden, NumbersAtEveryWidth) {
    // Starts with zero, the largest record number (32 bits) and the largest pid (31 bits). The
    // values are held in 64 bits so that the products below do not wrap before they are checked.
    std::vector<uint64_t> values = {0, 4294967295u, 2147483647u};
    // Ten powers, from 1 to 1000000000, with five values around each. For 1000 these are 999,
    // 1000, 1001, 2000 and 9007, which covers the last number of one width, the first ones of the
    // next, and others with a high leading digit. Small powers give some values twice, which does
    // no harm.
    for (uint64_t p = 1; p <= 1000000000u; p *= 10)
        for (const uint64_t v : {p - 1, p, p + 1, 2 * p, 9 * p + 7}) values.push_back(v);
    // One formatter for the values, so a long pid is followed by a short one in the same object:
    // after 1000007-like widths nothing of the earlier text may remain.
    treltools::ShortFormat shortOut(false);
    for (const uint64_t v : values) {
        // Record numbers have 32 bits. The one value this drops is 9 * 1000000000 + 7.
        if (v > 4294967295u) continue;
        // A pid above 2147483647 would make the record a plain one, as a row of the table shows,
        // so such a value is tested as a record number only and the pid is 1. Of the values here
        // that concerns 4294967295.
        const std::string pid = v <= 2147483647u ? std::to_string(v) : "1";
        const std::string text = "2026-12-23T17:00:00.000000Z user.info t[" + pid + "]: m";
        treltools::Record r;
        // The same value serves as record number and, where it fits, as pid, so one record tests
        // both places where a number is written.
        treltools::parseRecord(uint32_t(v), text.data(), text.size(), r);
        // If the record were taken as plain, the comparisons below would fail for a reason that
        // has nothing to do with digits. This stops at the cause and prints the text.
        ASSERT_TRUE(r.isMsg) << text;
        std::string json, line;
        treltools::appendJson(json, r, "x");
        // The expected object is put together with std::to_string, which is independent of the
        // writer's own way with digits. The whole object is compared, so a wrong length also shows
        // in the text after the number.
        EXPECT_EQ(json, "{\"rec\":" + std::to_string(v) + ",\"log\":\"x\",\"time\":\"2026-12-23T17:00:00.000000Z\","
                        "\"facility\":\"user\",\"severity\":\"info\",\"priority\":14,\"tag\":\"t\",\"pid\":" +
                            pid + ",\"message\":\"m\"}");
        // The short line has no record number, so only the pid varies here.
        shortOut.append(line, r);
        EXPECT_EQ(line, "2026-12-23 19:00:00.000 t[" + pid + "]: m");
    }
}

// A reader's JSON, which counts a record number up from the last one's
// text, against writeJson: runs that carry into a new digit, the last
// number and 0 after it, steps back and repeats; log ids whose quoted form
// fits the fixed store, fills it exactly, and does not.
TEST_F(FormatGolden, ReaderJsonCountsNumbersAsWritten) {
    // The order of this list is the test: each number is written by a reader that has just written
    // the one before it.
    std::vector<uint32_t> numbers;
    // Runs of twelve. Starting five below a power of ten, a run passes the carry into a new digit
    // and goes on behind it, as in 95 to 106 or 9999995 to 10000006. The last one has six numbers
    // up to 4294967295 and then wraps, which is well defined for uint32_t.
    for (const uint32_t from : {0u, 95u, 995u, 9999995u, 999999995u, 4294967290u})
        for (uint32_t k = 0; k < 12; ++k) numbers.push_back(from + k);  // the last wraps to 0..5
    // Not simple counting: after the 5 that ends the wrapped run come a jump to 500, one step
    // back, one forward, a repeat, a step, a drop to a shorter number, and 0. Only a step of
    // exactly one may be made by counting up the old text, and these show that the other cases are
    // noticed.
    for (const uint32_t n : {500u, 499u, 500u, 500u, 501u, 100u, 101u, 0u, 1u}) numbers.push_back(n);
    // The text is the same for each number, so the record number is the only thing that changes
    // between two writes.
    const std::string text = "2026-12-23T17:00:00.000000Z user.info t[1]: m";
    // The quoted forms are 18, 64, 65, 82 and 202 characters long. The id of 40 quotes is shorter
    // than the one of 62 letters but grows to 82, as each quote takes two characters, so the
    // length that counts is the one after escaping.
    for (const std::string& logId : {std::string("4178a517b2784a1e"), std::string(62, 'i'), std::string(63, 'i'),
                                     std::string(40, '"'), std::string(200, 'x')}) {
        // The raw lengths 16, 62, 63, 40 and 200 all differ, so the length is enough to name the
        // id in a failure.
        SCOPED_TRACE(logId.size());
        // Built once per id and outside the inner loop. Built inside it, the reader would have no
        // last number to count from and the test would check nothing beyond the first write.
        treltools::JsonFormat reader(logId);
        for (const uint32_t n : numbers) {
            treltools::Record r;
            treltools::parseRecord(n, text.data(), text.size(), r);
            std::string want;
            // appendJson keeps nothing between calls, as it is given only the string, the record
            // and the id, so it is the measure for the reader, which does.
            treltools::appendJson(want, r, logId);
            // The bound is asked for anew with each record and the array is exactly that long. A
            // carry that makes the number one digit longer has to fit in it.
            std::unique_ptr<char[]> buf(new char[reader.bound(r)]);
            // Stops at the first difference, since a reader that has gone wrong once would count
            // on from a wrong text and fail on the numbers after it too.
            ASSERT_EQ(std::string(buf.get(), reader.write(buf.get(), r)), want) << n;
        }
    }
}

// The escaping written byte by byte from its rules, for random strings
// longer than any block the fast path takes at once.
std::string referenceJsonString(const std::string& in) {
    // The surrounding quotes belong to the result, as they do in jsonString, so an empty input
    // gives two quotes.
    std::string out = "\"";
    // Read as unsigned bytes, since char may be signed. Then 0xff would be negative, the test for
    // 0x80 would fail, and the shift used as an index below would go out of range.
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    // The header does not advance i, because a valid sequence takes up to four bytes and anything
    // else takes one.
    for (size_t i = 0; i < in.size();) {
        const unsigned char c = p[i];
        // ASCII bytes skip the UTF-8 check. A high byte that is not the start of a valid sequence
        // falls through to the escaping below.
        if (c >= 0x80) {
            // The result is used as the length of the sequence that starts here, with 0 for none.
            // The number of bytes left is passed along, so a sequence cut off by the end of the
            // input counts as invalid and nothing is read past it.
            if (const size_t n = trel_test::StrictJson::validUtf8(p + i, in.size() - i)) {
                out.append(in, i, n);
                i += n;
                continue;
            }
        }
        // Takes one byte only, also from a broken sequence, and the next byte is judged on its
        // own. An overlong or cut sequence therefore gives one escape per byte, and a valid
        // character right behind a bad byte is still found.
        ++i;
        // The five controls with a short form of their own get it, and the other ones go to the
        // default. The slash is not listed, as JSON allows it unescaped and the table expects it
        // so.
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                // The upper limit sends invalid high bytes to the escape. It also lets 0x7f
                // through as it is, which JSON permits and the expected rows show.
                if (c >= 0x20 && c < 0x80) {
                    out += char(c);
                } else {
                    // The digits are lower case. Upper case would be valid JSON too, but it would
                    // not be the same bytes.
                    static const char kHex[] = "0123456789abcdef";
                    out += "\\u00";
                    // The high half of the byte first, then the low half: for 0x1f these are
                    // digits 1 and f.
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                }
        }
    }
    return out + "\"";
}

// Compares the escaping with the slow reference on 20000 generated strings, once through
// jsonString and once as the message of a record. It does without the time zone fixture, since no
// local time is printed here.
TEST(FormatEscaping, RandomStringsAgreeWithTheByteByByteRules) {
    // A fixed seed gives the same strings on each run, and the standard lays down the numbers of
    // mt19937, so the round in a failure message is enough to find the string again.
    std::mt19937 rng(21);
    // Mostly plain text with the bytes that need care sprinkled in, at
    // every density, so runs end at every offset of a block.
    const std::string rare = std::string("\"\\\n\x01\x1f\x7f\0", 7) + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xed\xa0\xff\xc0\x80";
    for (int round = 0; round < 20000; ++round) {
        std::string in;
        // From 0 to 299, so the empty string and strings shorter than a block occur as well as
        // long ones.
        const size_t length = rng() % 300;
        // One byte in so many is a rare one, on average. With 1 the string consists of rare bytes
        // alone, and with 64 the plain runs are often longer than a 32-byte block.
        const unsigned density = 1 + rng() % 64;
        for (size_t k = 0; k < length; ++k) {
            // Every seventh round takes fully random bytes instead, the low eight bits of each
            // number, so bytes that are not in the rare list get their turn as well.
            if (round % 7 == 0) in += char(rng());
            else in += rng() % density == 0 ? rare[rng() % rare.size()] : char('a' + rng() % 26);
        }
        // An ASSERT, so the first wrong round ends the test instead of filling the log with
        // thousands of them.
        ASSERT_EQ(treltools::jsonString(in), referenceJsonString(in)) << round;
        // The same text as a message record's message, which the record
        // writers take by a path of their own.
        if (!in.empty() && in.back() == '\n') in += 'x';
        // An empty text is fine here: the record then ends in "t: ", which is still a message
        // record with an empty message. A newline at the end would be dropped by the reader, which
        // is why the line above this one puts an x behind it.
        const std::string text = "2026-12-23T17:00:00.000000Z user.info t: " + in;
        treltools::Record r;
        treltools::parseRecord(1, text.data(), text.size(), r);
        // The random text must not change how the head of the record is read. If it did, the
        // comparison of the message below would say nothing about escaping.
        ASSERT_TRUE(r.isMsg) << round;
        // The message is the last member of the object, so its text with the closing brace is the
        // end of the JSON. The reference is computed again because an x may have been added since
        // the first comparison.
        const std::string want = ",\"message\":" + referenceJsonString(in) + "}";
        std::string json;
        treltools::appendJson(json, r, "x");
        // The subtraction below is unsigned. With a JSON text shorter than want it would wrap to a
        // huge position, and substr would throw instead of giving a readable failure.
        ASSERT_GE(json.size(), want.size()) << round;
        // Only the tail is compared, since the members before it are the same in each round and
        // the table tests check them.
        ASSERT_EQ(json.substr(json.size() - want.size()), want) << round;
    }
}

}  // namespace
