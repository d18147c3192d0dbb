// trelship without servers: the acknowledgement window, back-off, addresses,
// the payloads and trelship's own notices.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <set>

#include "shipCore.h"
#include "testSupport.h"

using namespace trelship;

namespace {

// An entry for the single record n, so first and rec are equal. A filtered one starts out
// acknowledged: it is never sent but still lets the commit point pass.
Entry rec(uint32_t n, bool filtered = false) {
    Entry e;
    e.first = e.rec = n;
    e.payload = "p" + std::to_string(n);
    e.acked = filtered;
    return e;
}

// Drains nextToSend(), which has to mark each entry as sent or this loop would not end. Some tests
// call it only for that effect and ignore the list.
std::vector<uint32_t> sendAll(AckTracker& t) {
    std::vector<uint32_t> sent;
    for (Entry* e; (e = t.nextToSend()) != nullptr;) sent.push_back(e->rec);
    return sent;
}

TEST(ShipTracker, CommitsOnlyBelowTheFirstUnacknowledgedRecord) {
    AckTracker t;
    t.reset(10);
    for (uint32_t n = 10; n < 15; ++n) t.add(rec(n));
    EXPECT_EQ(sendAll(t), (std::vector<uint32_t>{10, 11, 12, 13, 14}));
    // committed() is the number of the next record still to be delivered, not of the last one
    // done: with nothing acknowledged it is the 10 given to reset().
    EXPECT_EQ(t.committed(), 10u);
    EXPECT_TRUE(t.ack(12));
    EXPECT_TRUE(t.ack(13));
    EXPECT_EQ(t.committed(), 10u) << "acknowledgements above a hole move nothing";
    EXPECT_TRUE(t.ack(10));
    // Only 10 is done below the hole at 11, so the commit point moves by one although 12 and 13
    // are acknowledged too.
    EXPECT_EQ(t.committed(), 11u);
    EXPECT_FALSE(t.ack(10)) << "a second answer for one record";
    EXPECT_FALSE(t.ack(99)) << "an answer for a record never sent";
    // A refusal makes the entry due for sending again but leaves it where it is in the window, so
    // it still holds back what follows.
    EXPECT_TRUE(t.nack(11));
    EXPECT_EQ(t.committed(), 11u) << "a refusal never advances";
    EXPECT_EQ(sendAll(t), (std::vector<uint32_t>{11})) << "only the refused record goes again";
    EXPECT_TRUE(t.ack(11));
    // 11 closes the hole, and 12 and 13 were acknowledged before, so the commit point goes from 11
    // to 14 in one step.
    EXPECT_EQ(t.committed(), 14u);
    EXPECT_TRUE(t.ack(14));
    EXPECT_EQ(t.committed(), 15u);
    EXPECT_TRUE(t.empty());
}

TEST(ShipTracker, ReconnectResendsEveryUnacknowledgedRecordInOrder) {
    AckTracker t;
    t.reset(0);
    for (uint32_t n = 0; n < 6; ++n) t.add(rec(n));
    // Without this the entries would count as unsent anyway and unsendAll() would have nothing to
    // do.
    sendAll(t);
    t.ack(1);
    t.ack(4);
    // Stands for a lost connection: answers to what was in flight will not come any more. Records
    // 1 and 4 keep their acknowledgements although 0 still holds the commit point below them.
    t.unsendAll();
    EXPECT_EQ(sendAll(t), (std::vector<uint32_t>{0, 2, 3, 5}));
    EXPECT_EQ(t.unacked(), 4u);
    EXPECT_FALSE(t.ack(1)) << "already acknowledged";
}

TEST(ShipTracker, FilteredRecordsAndGapsCountAsDelivered) {
    AckTracker t;
    t.reset(100);
    t.add(rec(100, true));  // filtered out
    // An acknowledged entry at the front is passed as soon as it is added, with no call to ack().
    EXPECT_EQ(t.committed(), 101u);
    // One entry covers 49 records, 101 to 149. It is sent and acknowledged under its last number,
    // while `first` says where its range begins.
    Entry gap;
    gap.first = 101;
    gap.rec = 149;  // stands for 101..149, overwritten
    gap.payload = "gap";
    t.add(gap);
    t.add(rec(150));
    EXPECT_EQ(sendAll(t), (std::vector<uint32_t>{149, 150}));
    EXPECT_EQ(t.committed(), 101u) << "lost records stay uncommitted until their notice is acknowledged";
    t.ack(150);
    EXPECT_EQ(t.committed(), 101u);
    // The notice's acknowledgement releases its whole range and the waiting 150 behind it, so the
    // commit point goes from 101 to 151.
    t.ack(149);
    EXPECT_EQ(t.committed(), 151u);
}

TEST(ShipTracker, NumbersWrapPast32Bits) {
    AckTracker t;
    t.reset(0xfffffffeu);
    // n overflows on purpose: the four records are 0xfffffffe, 0xffffffff, 0 and 1. A separate i
    // counts them, since n itself cannot bound the loop.
    for (uint32_t n = 0xfffffffeu, i = 0; i < 4; ++i, ++n) t.add(rec(n));
    sendAll(t);
    // The numerically smallest answers belong to the newest records here; comparing plain numbers
    // would take 1 for something below the start of the window.
    EXPECT_TRUE(t.ack(1));
    EXPECT_TRUE(t.ack(0xfffffffeu));
    EXPECT_TRUE(t.ack(0xffffffffu));
    // The two records before the wrap are done, so the next one due is 0, not 0x100000000.
    EXPECT_EQ(t.committed(), 0u);
    EXPECT_TRUE(t.ack(0));
    // Record 1 was acknowledged first and waited for 0, so both are passed at once.
    EXPECT_EQ(t.committed(), 2u);
}

TEST(ShipBackoff, GrowsToTheCeilingWithJitterAndResets) {
    // The delays are random, so the loop checks only their bounds, 100 and 10000 ms. The largest
    // of 40 must pass half the ceiling, which delays stuck near the floor would fail.
    Backoff b(100, 10000);
    int most = 0;
    for (int i = 0; i < 40; ++i) {
        const int d = b.next();
        EXPECT_GE(d, 100);
        EXPECT_LE(d, 10000);
        most = std::max(most, d);
    }
    EXPECT_GT(most, 5000) << "never grew";
    b.reset();
    // The first delay after a reset is exactly the floor, without jitter.
    EXPECT_EQ(b.next(), 100);
}

TEST(ShipUrl, Table) {
    struct Case {
        const char* text;
        bool ok;
        SinkUrl::Kind kind;
        bool tls;
        size_t hosts;
        const char* subject;
    };
    // For the refused rows only `ok` counts; their other columns are fillers. The rows pin the
    // rules: a port from 1 to 65535 for every host, no empty host after a comma, a subject without
    // wildcards or empty parts for NATS, and no path at all for RELP.
    const Case cases[] = {
        {"relp://127.0.0.1:514", true, SinkUrl::Relp, false, 1, ""},
        {"relp+tls://logs.example:6514", true, SinkUrl::Relp, true, 1, ""},
        {"relp://[::1]:514", true, SinkUrl::Relp, false, 1, ""},
        {"nats://a:4222,b:4223,c:4224/logs.host1", true, SinkUrl::Nats, false, 3, "logs.host1"},
        {"nats+tls://a:4222/x", true, SinkUrl::Nats, true, 1, "x"},
        {"nats://a:4222", false, SinkUrl::Nats, false, 0, ""},
        {"nats://a:4222/logs.*", false, SinkUrl::Nats, false, 0, ""},
        {"nats://a:4222/a..b", false, SinkUrl::Nats, false, 0, ""},
        {"relp://a:0", false, SinkUrl::Relp, false, 0, ""},
        {"relp://a:65536", false, SinkUrl::Relp, false, 0, ""},
        {"relp://a", false, SinkUrl::Relp, false, 0, ""},
        {"relp://a:1,b:2,[::1]:3", true, SinkUrl::Relp, false, 3, ""},
        {"relp://a:1,", false, SinkUrl::Relp, false, 0, ""},
        {"relp://a:514/x", false, SinkUrl::Relp, false, 0, ""},
        {"http://a:80", false, SinkUrl::Relp, false, 0, ""},
        {"a:514", false, SinkUrl::Relp, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SinkUrl u;
        std::string why;
        ASSERT_EQ(parseUrl(c.text, u, why), c.ok) << why;
        // A refusal has to come with a reason, as the caller has nothing else to show.
        if (!c.ok) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        EXPECT_EQ(u.kind, c.kind);
        EXPECT_EQ(u.tls, c.tls);
        EXPECT_EQ(u.hosts.size(), c.hosts);
        EXPECT_EQ(u.subject, c.subject);
    }
    SinkUrl u;
    std::string why;
    ASSERT_TRUE(parseUrl("relp://[::1]:514", u, why));
    // The brackets only keep the colons of the address apart from the port and are not part of the
    // host.
    EXPECT_EQ(u.hosts[0].first, "::1");
    EXPECT_TRUE(isLoopback("127.0.0.1"));
    EXPECT_TRUE(isLoopback("::1"));
    EXPECT_FALSE(isLoopback("192.0.2.1"));
}

// Drops what parseRecord returns: a line that is no message record still gives a usable Record,
// one that holds plain text.
treltools::Record parsed(uint32_t n, const std::string& text) {
    treltools::Record r;
    treltools::parseRecord(n, text.data(), text.size(), r);
    return r;
}

// Every payload's bytes, RELP's and NATS's, as the sinks' peers take them.
TEST(ShipFormat, PayloadsOfRecordsByteForByte) {
    struct Case {
        std::string record;
        unsigned flags;
        std::string relp, nats;
    };
    const Case cases[] = {
        {"2026-12-23T17:00:00.123456Z daemon.err sshd[812]: Connection closed\n", 0,
         "<27>1 2026-12-23T17:00:00.123456Z h1 sshd 812 - [trel@32473 log=\"L\\\"1\" rec=\"7\"] Connection closed",
         "{\"rec\":7,\"log\":\"L\\\"1\",\"time\":\"2026-12-23T17:00:00.123456Z\",\"facility\":\"daemon\",\"severity\":\"err\",\"priority\":27,\"tag\":\"sshd\",\"pid\":812,\"message\":\"Connection closed\"}"},
        {"2026-12-23T17:00:00.123456Z daemon.err sshd[812]: Connection closed\n", TREL_REC_CUT,
         "<27>1 2026-12-23T17:00:00.123456Z h1 sshd 812 - [trel@32473 log=\"L\\\"1\" rec=\"7\" partial=\"cut\"] Connection closed",
         "{\"rec\":7,\"log\":\"L\\\"1\",\"time\":\"2026-12-23T17:00:00.123456Z\",\"facility\":\"daemon\",\"severity\":\"err\",\"priority\":27,\"tag\":\"sshd\",\"pid\":812,\"message\":\"Connection closed\",\"partial\":\"cut\"}"},
        {"2026-12-23T17:00:00.000000Z local7.debug app: \n", 0,
         "<191>1 2026-12-23T17:00:00.000000Z h1 app - - [trel@32473 log=\"L\\\"1\" rec=\"7\"]",
         "{\"rec\":7,\"log\":\"L\\\"1\",\"time\":\"2026-12-23T17:00:00.000000Z\",\"facility\":\"local7\",\"severity\":\"debug\",\"priority\":191,\"tag\":\"app\",\"message\":\"\"}"},
        {"1999-02-28T23:59:59.999999Z kern.emerg k[0]: a]b\"c\\d\n", 0,
         "<0>1 1999-02-28T23:59:59.999999Z h1 k 0 - [trel@32473 log=\"L\\\"1\" rec=\"7\"] a]b\"c\\d",
         "{\"rec\":7,\"log\":\"L\\\"1\",\"time\":\"1999-02-28T23:59:59.999999Z\",\"facility\":\"kern\",\"severity\":\"emerg\",\"priority\":0,\"tag\":\"k\",\"pid\":0,\"message\":\"a]b\\\"c\\\\d\"}"},
        {"2026-12-23T17:00:00.123456Z authpriv.warning aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa[2147483647]: x\n", 0,
         "<84>1 2026-12-23T17:00:00.123456Z h1 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa 2147483647 - [trel@32473 log=\"L\\\"1\" rec=\"7\"] x",
         "{\"rec\":7,\"log\":\"L\\\"1\",\"time\":\"2026-12-23T17:00:00.123456Z\",\"facility\":\"authpriv\",\"severity\":\"warning\",\"priority\":84,\"tag\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\"pid\":2147483647,\"message\":\"x\"}"},
        {"just text\n", 0,
         "<13>1 - h1 - - - [trel@32473 log=\"L\\\"1\" rec=\"7\"] just text",
         "{\"rec\":7,\"log\":\"L\\\"1\",\"message\":\"just text\"}"},
        {"just text\n", TREL_REC_CUT,
         "<13>1 - h1 - - - [trel@32473 log=\"L\\\"1\" rec=\"7\" partial=\"cut\"] just text",
         "{\"rec\":7,\"log\":\"L\\\"1\",\"message\":\"just text\",\"partial\":\"cut\"}"},
        {"just text\n", TREL_REC_TAIL,
         "<13>1 - h1 - - - [trel@32473 log=\"L\\\"1\" rec=\"7\" partial=\"tail\"] just text",
         "{\"rec\":7,\"log\":\"L\\\"1\",\"message\":\"just text\",\"partial\":\"tail\"}"},
        {"say \"hi\" \\ ] \x01 \xc3\xa9 \xff\n", 0,
         "<13>1 - h1 - - - [trel@32473 log=\"L\\\"1\" rec=\"7\"] say \"hi\" \\ ] \x01 \xc3\xa9 \xff",
         "{\"rec\":7,\"log\":\"L\\\"1\",\"message\":\"say \\\"hi\\\" \\\\ ] \\u0001 \xc3\xa9 \\u00ff\"}"},
        {"\n", 0,
         "<13>1 - h1 - - - [trel@32473 log=\"L\\\"1\" rec=\"7\"]",
         "{\"rec\":7,\"log\":\"L\\\"1\",\"message\":\"\"}"},
        {"2026-12-23T17:00:00.12345Z daemon.err sshd: x\n", 0,
         "<13>1 - h1 - - - [trel@32473 log=\"L\\\"1\" rec=\"7\"] 2026-12-23T17:00:00.12345Z daemon.err sshd: x",
         "{\"rec\":7,\"log\":\"L\\\"1\",\"message\":\"2026-12-23T17:00:00.12345Z daemon.err sshd: x\"}"},
        {"2026-12-23T17:00:00.123456Z daemon.err sshd: x\n\n", 0,  // damage: the record's own newline stays
         "<27>1 2026-12-23T17:00:00.123456Z h1 sshd - - [trel@32473 log=\"L\\\"1\" rec=\"7\"] x\n",
         "{\"rec\":7,\"log\":\"L\\\"1\",\"time\":\"2026-12-23T17:00:00.123456Z\",\"facility\":\"daemon\",\"severity\":\"err\",\"priority\":27,\"tag\":\"sshd\",\"message\":\"x\\n\"}"},
        {"plain\n\n", 0,  // damage: the record's own newline stays
         "<13>1 - h1 - - - [trel@32473 log=\"L\\\"1\" rec=\"7\"] plain\n",
         "{\"rec\":7,\"log\":\"L\\\"1\",\"message\":\"plain\\n\"}"},
        {"0999-01-01T00:00:00.000000Z user.info x: y\n", 0,  // the year in four digits, as stored
         "<14>1 0999-01-01T00:00:00.000000Z h1 x - - [trel@32473 log=\"L\\\"1\" rec=\"7\"] y",
         "{\"rec\":7,\"log\":\"L\\\"1\",\"time\":\"0999-01-01T00:00:00.000000Z\",\"facility\":\"user\",\"severity\":\"info\",\"priority\":14,\"tag\":\"x\",\"message\":\"y\"}"},
        {"2026-12-23T17:00:00.123456Z daemon.err sshd: no newline", 0,
         "<27>1 2026-12-23T17:00:00.123456Z h1 sshd - - [trel@32473 log=\"L\\\"1\" rec=\"7\"] no newline",
         "{\"rec\":7,\"log\":\"L\\\"1\",\"time\":\"2026-12-23T17:00:00.123456Z\",\"facility\":\"daemon\",\"severity\":\"err\",\"priority\":27,\"tag\":\"sshd\",\"message\":\"no newline\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        // One parsed record feeds both formats, so a row that fails in only one of them points to
        // the formatting and not to the parsing. The log's name L"1 holds a quote to show the
        // escaping of both.
        const treltools::Record r = parsed(7, c.record);
        EXPECT_EQ(payload(SinkUrl::Relp, r, "h1", "trel@32473", "L\"1", c.flags), c.relp);
        EXPECT_EQ(payload(SinkUrl::Nats, r, "h1", "trel@32473", "L\"1", c.flags), c.nats);
    }
    // Within the message these characters stay as they are, as the table shows; only the quoted
    // value has to escape them, or a quote in a log's name would end it early.
    EXPECT_EQ(formatSyslog(parsed(0, "just text\n"), "", "x@1", "a\"b]c\\"),
              "<13>1 - - - - - [x@1 log=\"a\\\"b\\]c\\\\\" rec=\"0\"] just text")
        << "no host: the nil value; the SD value escapes '\"', '\\' and ']'";
}

TEST(ShipFormat, AlmostMessageRecordsArePlain) {
    // Each line misses the form of a message record by one detail. A parser that took part of it,
    // such as the time alone, would lose or move text.
    const char* const plain[] = {
        "2026-12-23T17:00:00.12345Z daemon.err sshd: x",   // five fraction digits
        "2026-12-23T17:00:00.123456 daemon.err sshd: x",   // no Z
        "2026-12-23T17:00:00.123456Z daemon.bad sshd: x",  // no such severity
        "2026-12-23T17:00:00.123456Z demon.err sshd: x",   // no such facility
        "2026-12-23T17:00:00.123456Z daemon.err sshd[]: x",
        "2026-12-23T17:00:00.123456Z daemon.err sshd[1x]: x",
        "2026-12-23T17:00:00.123456Z daemon.err sshd:x",
        "2026-12-23T17:00:00.123456Z daemon.err : x",
        "2026-12-23T17:00:00.123456Z daemon.err aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa: x",  // 49
        "2026-12-23T17:00:00.1",  // cut short by the ring
    };
    for (const char* p : plain) {
        SCOPED_TRACE(p);
        // The whole line must come back as the message, after the priority and the empty fields of
        // plain text. No flags are passed, and no "partial" may appear.
        EXPECT_EQ(payload(SinkUrl::Relp, parsed(3, p), "h", "t@1", "L"),
                  std::string("<13>1 - h - - - [t@1 log=\"L\" rec=\"3\"] ") + p);
    }
}

// trelship's own notices are message records of its own, byte for byte, and
// go out as any record does.
TEST(ShipFormat, NoticesAreWarningMessageRecordsOfTrelship) {
    const int64_t t = 1798045200000000LL;  // 2026-12-23T17:00:00Z
    // The notices are made within this process, so the pid they carry is the test's own.
    const std::string pid = std::to_string(getpid());
    const std::string head = "2026-12-23T17:00:00.000000Z syslog.warning trelship[" + pid + "]: ";
    struct Case {
        std::string notice, text;
    };
    // Both ends of a range count: 50 to 361 is 361 - 50 + 1 = 312 records. The last row crosses
    // the 32-bit wrap: 4294967295, 0, 1 and 2 are 4 records.
    const Case cases[] = {
        {gapRecord(50, 361, t), "312 records lost: 50 to 361 were overwritten before they were shipped"},
        {gapRecord(7, 7, t), "1 record lost: 7 to 7 were overwritten before they were shipped"},
        {gapRecord(5, 9, t, true),
         "5 records lost: 5 to 9 were overwritten before they were shipped; after a restart: the run before may "
         "have delivered some from 5 on whose acknowledgement it did not save"},
        {damageRecord(4294967295u, 2, t), "4 records unreadable: 4294967295 to 2 are on damaged lines"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.notice, head + c.text);
    // The notice is parsed again like a line read from the log, so its own stamp, tag and pid
    // become the fields of the payload. syslog.warning is 5 * 8 + 4 = 44, and the record number is
    // the last one of the lost range.
    EXPECT_EQ(payload(SinkUrl::Relp, parsed(361, cases[0].notice), "h1", "trel@32473", "L"),
              "<44>1 2026-12-23T17:00:00.000000Z h1 trelship " + pid + " - [trel@32473 log=\"L\" rec=\"361\"] " +
                  cases[0].text);
    EXPECT_EQ(payload(SinkUrl::Nats, parsed(361, cases[0].notice), "h1", "trel@32473", "L"),
              "{\"rec\":361,\"log\":\"L\",\"time\":\"2026-12-23T17:00:00.000000Z\",\"facility\":\"syslog\","
              "\"severity\":\"warning\",\"priority\":44,\"tag\":\"trelship\",\"pid\":" + pid + ",\"message\":\"" +
                  cases[0].text + "\"}");
    // A clock past the year 9999 has no time to stamp: the notice goes plain.
    const std::string late = gapRecord(1, 2, 253402300800000000LL);
    // Without the time there is no message head either, so no tag or pid: the text alone remains
    // and would be shipped as plain text.
    EXPECT_EQ(late, "2 records lost: 1 to 2 were overwritten before they were shipped");
}

TEST(ShipMessageId, NoticesAndRecordsNeverShareAnId) {
    // Both entries end at record 361; only the gap flag and the start of the range tell them
    // apart. With equal ids a server that drops duplicates by id would take the notice for the
    // record, or the other way round.
    Entry r = rec(361), g;
    g.first = 50;
    g.rec = 361;
    g.gap = true;
    const std::string prefix = "web01:0123456789abcdef:";
    EXPECT_EQ(messageId(prefix, r), prefix + "361");
    EXPECT_EQ(messageId(prefix, g), prefix + "gap:50-361");
    g.first = 51;
    EXPECT_NE(messageId(prefix, g), prefix + "gap:50-361") << "another range is another notice";
    struct Case {
        std::string id;
        bool ok;
        uint32_t rec;
    };
    // Both forms give back the last record number, the one an entry is acknowledged under.
    // 4294967295 is the largest that fits; one more is refused instead of wrapping to 0. A range
    // needs both of its ends, and an id under another prefix is not ours.
    const Case cases[] = {
        {prefix + "361", true, 361},
        {prefix + "gap:50-361", true, 361},
        {prefix + "4294967295", true, 4294967295u},
        {prefix + "4294967296", false, 0},
        {prefix + "", false, 0},
        {prefix + "12x", false, 0},
        {prefix + "gap:50", false, 0},
        {prefix + "gap:-361", false, 0},
        {prefix + "gap:50-", false, 0},
        {"web02:0123456789abcdef:361", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        uint32_t got = 0;
        EXPECT_EQ(parseMessageId(c.id.c_str(), prefix, got), c.ok);
        // After a refusal the value of `got` is left open, so it is compared only on success.
        if (c.ok) {
            EXPECT_EQ(got, c.rec);
        }
    }
    uint32_t got = 0;
    EXPECT_FALSE(parseMessageId(nullptr, prefix, got));
}

TEST(ShipSubjects, AFleetStreamTakesEveryHostsSubject) {
    // The last part of the subject is the host's, and ">" takes its place to match whatever
    // follows. A subject of one part has nothing in front to keep, so it stays as it is.
    EXPECT_EQ(fleetSubjects("logs.web01"), "logs.>");
    EXPECT_EQ(fleetSubjects("dc1.logs.web01"), "dc1.logs.>");
    EXPECT_EQ(fleetSubjects("logs"), "logs");
}

TEST(ShipHostName, Table) {
    EXPECT_TRUE(validHostName("web01.example.net"));
    EXPECT_TRUE(validHostName(std::string(255, 'a')));
    // The lengths 255 above and 256 here fix the limit. A space would split the syslog header, and
    // a colon is what separates the parts of a message id's prefix; control bytes and letters
    // outside ASCII are refused too.
    for (const std::string& bad : {std::string(), std::string(256, 'a'), std::string("a b"), std::string("a:b"),
                                   std::string("a\x01"), std::string("caf\xc3\xa9")})
        EXPECT_FALSE(validHostName(bad)) << bad;
}

TEST(ShipSdId, Table) {
    EXPECT_TRUE(validSdId("trel@32473"));
    EXPECT_TRUE(validSdId("origin"));
    // The last entry has 33 characters, one more than a structured data name may have. Space, "=",
    // "]" and the quote are refused because they delimit the element the name stands in.
    for (const char* bad : {"", "a b", "a=b", "a]", "a\"", "123456789012345678901234567890123"})
        EXPECT_FALSE(validSdId(bad)) << bad;
}

}  // namespace
