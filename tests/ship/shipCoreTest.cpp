// trelship without servers: the acknowledgement window, back-off, addresses,
// the wire formats and the ship cursor file.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "shipCore.h"
#include "testSupport.h"

using namespace trelship;

namespace {

Entry rec(uint32_t n, bool filtered = false) {
    Entry e;
    e.first = e.rec = n;
    e.payload = "p" + std::to_string(n);
    e.acked = filtered;
    return e;
}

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
    EXPECT_EQ(t.committed(), 10u);
    EXPECT_TRUE(t.ack(12));
    EXPECT_TRUE(t.ack(13));
    EXPECT_EQ(t.committed(), 10u) << "acknowledgements above a hole move nothing";
    EXPECT_TRUE(t.ack(10));
    EXPECT_EQ(t.committed(), 11u);
    EXPECT_FALSE(t.ack(10)) << "a second answer for one record";
    EXPECT_FALSE(t.ack(99)) << "an answer for a record never sent";
    EXPECT_TRUE(t.nack(11));
    EXPECT_EQ(t.committed(), 11u) << "a refusal never advances";
    EXPECT_EQ(sendAll(t), (std::vector<uint32_t>{11})) << "only the refused record goes again";
    EXPECT_TRUE(t.ack(11));
    EXPECT_EQ(t.committed(), 14u);
    EXPECT_TRUE(t.ack(14));
    EXPECT_EQ(t.committed(), 15u);
    EXPECT_TRUE(t.empty());
}

TEST(ShipTracker, ReconnectResendsEveryUnacknowledgedRecordInOrder) {
    AckTracker t;
    t.reset(0);
    for (uint32_t n = 0; n < 6; ++n) t.add(rec(n));
    sendAll(t);
    t.ack(1);
    t.ack(4);
    t.unsendAll();
    EXPECT_EQ(sendAll(t), (std::vector<uint32_t>{0, 2, 3, 5}));
    EXPECT_EQ(t.unacked(), 4u);
    EXPECT_FALSE(t.ack(1)) << "already acknowledged";
}

TEST(ShipTracker, FilteredRecordsAndGapsCountAsDelivered) {
    AckTracker t;
    t.reset(100);
    t.add(rec(100, true));  // filtered out
    EXPECT_EQ(t.committed(), 101u);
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
    t.ack(149);
    EXPECT_EQ(t.committed(), 151u);
}

TEST(ShipTracker, NumbersWrapPast32Bits) {
    AckTracker t;
    t.reset(0xfffffffeu);
    for (uint32_t n = 0xfffffffeu, i = 0; i < 4; ++i, ++n) t.add(rec(n));
    sendAll(t);
    EXPECT_TRUE(t.ack(1));
    EXPECT_TRUE(t.ack(0xfffffffeu));
    EXPECT_TRUE(t.ack(0xffffffffu));
    EXPECT_EQ(t.committed(), 0u);
    EXPECT_TRUE(t.ack(0));
    EXPECT_EQ(t.committed(), 2u);
}

TEST(ShipBackoff, GrowsToTheCeilingWithJitterAndResets) {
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
    EXPECT_EQ(u.hosts[0].first, "::1");
    EXPECT_TRUE(isLoopback("127.0.0.1"));
    EXPECT_TRUE(isLoopback("::1"));
    EXPECT_FALSE(isLoopback("192.0.2.1"));
}

TEST(ShipFormat, SyslogCarriesTheMessageRecordOrPlainDefaults) {
    const std::string msg = "2026-12-23T17:00:00.123456Z daemon.err sshd[812]: Connection closed";
    EXPECT_EQ(formatSyslog(parseRecord(msg.data(), msg.size()), "h1", "trel@32473", "L1", 7),
              "<27>1 2026-12-23T17:00:00.123456Z h1 sshd 812 - [trel@32473 log=\"L1\" rec=\"7\"] Connection closed");
    const std::string plain = "just text\n";
    EXPECT_EQ(formatSyslog(parseRecord(plain.data(), plain.size()), "h1", "x@1", "a\"b]c\\", 0),
              "<13>1 - h1 - - - [x@1 log=\"a\\\"b\\]c\\\\\" rec=\"0\"] just text");
    const std::string nopid = "2026-12-23T17:00:00.000000Z local7.debug app: ";
    EXPECT_EQ(formatSyslog(parseRecord(nopid.data(), nopid.size()), "h", "t@1", "L", 1),
              "<191>1 2026-12-23T17:00:00.000000Z h app - - [t@1 log=\"L\" rec=\"1\"]");
}

TEST(ShipFormat, AlmostMessageRecordsArePlain) {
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
        const Message m = parseRecord(p, std::strlen(p));
        EXPECT_FALSE(m.isMessage);
        EXPECT_EQ(m.text, p);
    }
}

TEST(ShipFormat, GapRecordIsAWarningMessageRecordNamingTheRange) {
    const std::string g = gapRecord(50, 361, 1798045200000000LL);
    const Message m = parseRecord(g.data(), g.size());
    ASSERT_TRUE(m.isMessage) << g;
    EXPECT_EQ(m.priority & 7, 4);
    EXPECT_EQ(m.tag, "trelship");
    EXPECT_NE(m.text.find("312 records lost: 50 to 361"), std::string::npos) << m.text;
}

TEST(ShipFormat, AGapNoticeAfterARestartSaysWhatItCannotKnow) {
    const std::string plain = gapRecord(5, 9, 0), restart = gapRecord(5, 9, 0, true);
    EXPECT_EQ(restart.rfind(plain, 0), 0u) << "the same notice, with a note";
    EXPECT_NE(restart.find("may have delivered some from 5 on"), std::string::npos) << restart;
    EXPECT_EQ(plain.find("restart"), std::string::npos);
}

TEST(ShipMessageId, NoticesAndRecordsNeverShareAnId) {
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
        if (c.ok) {
            EXPECT_EQ(got, c.rec);
        }
    }
    uint32_t got = 0;
    EXPECT_FALSE(parseMessageId(nullptr, prefix, got));
}

TEST(ShipSubjects, AFleetStreamTakesEveryHostsSubject) {
    EXPECT_EQ(fleetSubjects("logs.web01"), "logs.>");
    EXPECT_EQ(fleetSubjects("dc1.logs.web01"), "dc1.logs.>");
    EXPECT_EQ(fleetSubjects("logs"), "logs");
}

TEST(ShipHostName, Table) {
    EXPECT_TRUE(validHostName("web01.example.net"));
    EXPECT_TRUE(validHostName(std::string(255, 'a')));
    for (const std::string& bad : {std::string(), std::string(256, 'a'), std::string("a b"), std::string("a:b"),
                                   std::string("a\x01"), std::string("caf\xc3\xa9")})
        EXPECT_FALSE(validHostName(bad)) << bad;
}

TEST(ShipSdId, Table) {
    EXPECT_TRUE(validSdId("trel@32473"));
    EXPECT_TRUE(validSdId("origin"));
    for (const char* bad : {"", "a b", "a=b", "a]", "a\"", "123456789012345678901234567890123"})
        EXPECT_FALSE(validSdId(bad)) << bad;
}

}  // namespace
