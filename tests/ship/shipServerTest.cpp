// trelship against the real servers: rsyslogd with imrelp (plain and TLS),
// killed under it; a three-node JetStream cluster losing its stream leader;
// and a ring that laps the shipper while the sink is down.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "serverSupport.h"
#include "shipCore.h"
#include "testSupport.h"
#include "trel.h"

using namespace ship_test;

namespace {

const std::string kShip = TRELSHIP_PATH;

// This is a macro and not a function because FAIL and GTEST_SKIP return from the function they
// stand in. It therefore belongs directly in a test body or SetUp; in a helper it would end only
// the helper. In CI a missing file fails the test, elsewhere it skips it. The #path puts the
// expression itself in the message, for example "missing rsyslogd()".
#define REQUIRE_FILE(path, package)                                                       \
    do {                                                                                  \
        if ((path).empty()) {                                                             \
            if (inCi()) FAIL() << "missing " #path ": install the Debian package " package; \
            GTEST_SKIP() << "missing " #path ": install the Debian package " package;      \
        }                                                                                 \
    } while (0)

// Each of these finders yields an empty string when none of its candidates is there, which is the
// case REQUIRE_FILE tests for.
std::string rsyslogd() { return findFile({"/usr/sbin/rsyslogd", "/sbin/rsyslogd"}); }
std::string imrelp() {
    return findFile({"/usr/lib/x86_64-linux-gnu/rsyslog/imrelp.so", "/usr/lib/aarch64-linux-gnu/rsyslog/imrelp.so",
                     "/usr/lib/rsyslog/imrelp.so"});
}
std::string natsServer() { return findFile({"/usr/sbin/nats-server", "/usr/bin/nats-server"}); }
std::string opensslTool() { return findFile({"/usr/bin/openssl"}); }
std::string promtool() { return findFile({"/usr/bin/promtool"}); }

// A fresh text log of `lines` lines.
bool makeLog(const std::string& path, uint32_t lines, uint16_t width) {
    TrelLog* log = trel_create();
    const bool ok = trel_new_file_nl(log, path.c_str(), lines, width) == TREL_OK;
    trel_destroy(log);
    return ok;
}

// Appends "w<n>" for n in [first, first + count), in bursts, from a thread.
class Writer {
public:
    // The thread starts in the initializer list, so writing is under way before the constructor
    // returns. The path and the numbers are captured by copy and outlive the caller's arguments;
    // failed_ is reached through this, which holds because the destructor joins the thread.
    Writer(const std::string& path, uint32_t first, uint32_t count, int pauseMs = 10)
        : thread_([=, this] {
              TrelLog* log = trel_create();
              if (trel_open_file(log, path.c_str(), 1) != TREL_OK) {
                  failed_ = true;
                  trel_destroy(log);
                  return;
              }
              for (uint32_t n = first; n < first + count; ++n) {
                  const std::string text = "w" + std::to_string(n);
                  int r;
                  // A busy lock is tried again at once instead of skipping the record. In a log
                  // that starts empty this keeps the text "w<n>" in step with record number n,
                  // which the tests compare.
                  while ((r = trel_write_rec(log, text.c_str())) == TREL_ERR_LOCK) {
                  }
                  if (r != TREL_OK) failed_ = true;
                  // The pause falls after n = 999, 1999 and so on. With 100,000 records and 25 ms
                  // that is 100 pauses, at least 2.5 seconds of writing, which leaves time to kill
                  // processes midway. A pauseMs of 0 writes without a break.
                  if (pauseMs > 0 && n % 1000 == 999) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
              }
              trel_close_file(log);
              trel_destroy(log);
          }) {}
    ~Writer() { join(); }
    // This may be called before the destructor calls it again: after the first join the thread is
    // no longer joinable. A test that reads failed() joins first, so that the answer covers all
    // the records.
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    bool failed() const { return failed_; }

private:
    // Declared before thread_ because members are initialized in that order, and the running
    // thread may set this flag straight away.
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

// The Writer is destroyed at the closing brace and joins there, so the call returns after the last
// record is written and the log closed.
void writeRecords(const std::string& path, uint32_t first, uint32_t count) { Writer w(path, first, count, 0); }

// Gives 0 both when the log cannot be read and when its oldest record is number 0. A caller that
// waits for the number to rise simply goes on waiting in either case.
uint32_t oldestOf(const std::string& path) {
    TrelLog* h = trel_create();
    uint32_t oldest = 0;
    if (trel_open_file(h, path.c_str(), 0) != TREL_OK || trel_first_abs_rec(h, &oldest) != TREL_OK) oldest = 0;
    trel_destroy(h);
    return oldest;
}

// rsyslogd in the foreground with its own configuration, pid file and work
// folder: imrelp on one loopback port, every message to one file, in order.
class Rsyslog {
public:
    // The port is chosen once, here, so a start() after kill9() listens where trelship still tries
    // to connect. The folder is held by reference and must outlive this object.
    Rsyslog(const trel_test::TempDir& dir, bool tls) : dir_(dir), port_(freePort()) {
        // The stream closes at the end of the constructor, so the whole configuration is on disk
        // before start() runs. The Direct main queue keeps messages out of a memory queue that a
        // SIGKILL would empty after they were taken. The template writes the structured data ahead
        // of the text, so both reach the output file.
        std::ofstream c(dir.path("rsyslog.conf"));
        c << "global(workDirectory=\"" << dir.dir() << "\" maxMessageSize=\"64k\")\n"
          << "module(load=\"imrelp\"" << (tls ? " tls.tlslib=\"openssl\"" : "") << ")\n"
          << "main_queue(queue.type=\"Direct\")\n"
          << "template(name=\"keepsd\" type=\"string\" string=\"%structured-data% %msg%\\n\")\n"
          << "ruleset(name=\"relp\") { action(type=\"omfile\" file=\"" << out() << "\" template=\"keepsd\") }\n"
          << "input(type=\"imrelp\" address=\"127.0.0.1\" port=\"" << port_
          << "\" maxDataSize=\"70000\" ruleset=\"relp\"";
        if (tls)
            c << " tls=\"on\" tls.cacert=\"" << dir.path("ca.pem") << "\" tls.mycert=\"" << dir.path("server.pem")
              << "\" tls.myprivkey=\"" << dir.path("server.key") << "\" tls.authmode=\"certvalid\"";
        c << ")\n";
    }
    bool start() {
        // A killed rsyslogd leaves its pid file behind, and the next one could take it for a sign
        // that it already runs.
        unlink(dir_.path("rsyslog.pid").c_str());
        proc_ = std::make_unique<Process>();
        return proc_->start({rsyslogd(), "-n", "-f", dir_.path("rsyslog.conf"), "-i", dir_.path("rsyslog.pid")},
                            dir_.path("rsyslog.err")) &&
               waitForPort(port_, 30000, proc_.get());
    }
    // Needs an earlier start(), as proc_ is null until then. SIGKILL gives rsyslogd no chance to
    // finish anything, and waiting for its end frees the port before the next start().
    void kill9() {
        proc_->kill(SIGKILL);
        proc_->wait(30000);
    }
    std::string out() const { return dir_.path("out.log"); }
    int port() const { return port_; }

private:
    const trel_test::TempDir& dir_;
    int port_;
    std::unique_ptr<Process> proc_;
};

bool makeCertificates(const trel_test::TempDir& dir) {
    const std::string d = dir.dir();
    const std::string q = " >/dev/null 2>&1";
    return shell("cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2"
                 " -subj /CN=trel-test-ca" + q) &&
           shell("cd '" + d + "' && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr"
                 " -subj /CN=localhost" + q) &&
           shell("cd '" + d + "' && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext && "
                 "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem"
                 " -days 2 -extfile san.ext" + q) &&
           shell("cd '" + d + "' && openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr"
                 " -subj /CN=trel-test-client" + q) &&
           shell("cd '" + d + "' && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                 " -out client.pem -days 2" + q);
}

// Keeps the order of arrival and the repeats, since both are what the order check looks at.
std::vector<uint32_t> recsOf(const std::vector<Arrival>& a) {
    std::vector<uint32_t> r;
    for (const Arrival& x : a) r.push_back(x.rec);
    return r;
}

// Gives -1 while nothing has arrived, because 0 is a real record number. A gap notice counts too,
// under the record number it travels with. The highest number says how far shipping got and not
// that the records before it came; the tests check that separately.
int32_t highestArrived(const std::string& out) {
    int32_t most = -1;
    for (const Arrival& a : readArrivals(out)) most = std::max<int32_t>(most, int32_t(a.rec));
    return most;
}

// 100,000 records shipped while they are written; rsyslogd killed twice and
// trelship once, each started again.
void shipThroughKills(bool tls) {
    // The ASSERT macros in here end this function and not the test that called it, so the tests
    // make it their last call.
    trel_test::TempDir dir;
    if (tls) {
        ASSERT_TRUE(makeCertificates(dir));
    }
    Rsyslog rs(dir, tls);
    ASSERT_TRUE(rs.start()) << trel_test::readFile(dir.path("rsyslog.err"));
    const std::string log = dir.path("a.log");
    // 150,000 lines leave room for 100,000 short records, so the ring does not lap. No record may
    // then be excused as overwritten.
    ASSERT_TRUE(makeLog(log, 150000, 40));
    constexpr uint32_t kTotal = 100000;
    std::vector<std::string> argv = {kShip};
    if (tls) argv.insert(argv.end(), {"--ca", dir.path("ca.pem"), "--cert", dir.path("client.pem"), "--key",
                                      dir.path("client.key")});
    argv.push_back(log);
    argv.push_back(std::string(tls ? "relp+tls" : "relp") + "://127.0.0.1:" + std::to_string(rs.port()));
    auto ship = std::make_unique<Process>();
    ASSERT_TRUE(ship->start(argv, dir.path("ship.err")));
    // The shipper already runs when the writer starts, so records are shipped while more are being
    // added, and the kills below fall into live traffic.
    Writer writer(log, 0, kTotal, 25);

    // Waits for a number of lines in the server's output. Records sent twice count twice, so
    // 20,000, 45,000 and 70,000 are marks of progress for placing the kills and not exact record
    // numbers.
    const auto arrived = [&](size_t n) { return waitUntil(60000, [&] { return countLines(rs.out()) >= n; }); };
    ASSERT_TRUE(arrived(20000));
    rs.kill9();
    // With the server gone for 300 ms the port is closed, so trelship has to connect again and
    // resend what was not acknowledged.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(rs.start());
    ASSERT_TRUE(arrived(45000));
    rs.kill9();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(rs.start());
    ASSERT_TRUE(arrived(70000));
    // SIGKILL keeps the shipper from saving its cursor on the way out. The next one starts from
    // the last saved position and may send some records again, which is why duplicates are allowed
    // below.
    ship->kill(SIGKILL);
    ship->wait(30000);
    ship = std::make_unique<Process>();
    ASSERT_TRUE(ship->start(argv, dir.path("ship.err")));
    writer.join();
    ASSERT_FALSE(writer.failed());
    ASSERT_TRUE(waitUntil(60000, [&] { return highestArrived(rs.out()) == int32_t(kTotal - 1); }))
        << trel_test::readFile(dir.path("ship.err"));
    // The last answers may still be on their way: the cursor, saved each
    // second, says when every record is acknowledged.
    const std::string cursorPath = log + ".ship-cursor", done = "\nnext " + std::to_string(kTotal) + "\n";
    // The line breaks on both sides of the number make the match exact: "next 100000" cannot be
    // found inside a longer number or another field.
    EXPECT_TRUE(waitUntil(60000, [&] { return trel_test::readFile(cursorPath).find(done) != std::string::npos; }))
        << trel_test::readFile(cursorPath);
    ship->kill(SIGTERM);
    EXPECT_EQ(ship->wait(30000), 0);
    // Read again after the exit, so that a cursor written during the shutdown is checked as well.
    const std::string cursor = trel_test::readFile(cursorPath);
    EXPECT_NE(cursor.find(done), std::string::npos) << cursor;

    size_t junk = 0;
    const std::vector<Arrival> got = readArrivals(rs.out(), &junk);
    EXPECT_EQ(junk, 0u);
    size_t duplicates = 0;
    // An empty string means that the check passed; any other result is the text of the failure.
    // The duplicates are counted along the way and reported, but not limited here.
    EXPECT_EQ(checkAtLeastOnceInOrder(recsOf(got), kTotal, duplicates), "");
    std::set<std::string> logs;
    size_t wrongText = 0;
    for (const Arrival& a : got) {
        // The set ends with one entry if the log kept a single identity through all the kills. A
        // restart that gave it a new one would make two, and a receiver could no longer recognize
        // the records sent again.
        logs.insert(a.log);
        wrongText += a.message != "w" + std::to_string(a.rec);
    }
    EXPECT_EQ(logs.size(), 1u);
    EXPECT_EQ(wrongText, 0u);
    std::printf("[ shipped ] %zu messages for %u records: %zu duplicates\n", got.size(), kTotal, duplicates);
    std::printf("%s", trel_test::readFile(dir.path("ship.err")).c_str());
    testing::Test::RecordProperty("duplicates", int(duplicates));
}

TEST(ShipRelp, EveryRecordArrivesInOrderThroughServerAndShipperKills) {
    REQUIRE_FILE(rsyslogd(), "rsyslog");
    REQUIRE_FILE(imrelp(), "rsyslog-relp");
    shipThroughKills(false);
}

TEST(ShipRelp, SameOverTlsWithClientCertificate) {
    REQUIRE_FILE(rsyslogd(), "rsyslog");
    REQUIRE_FILE(imrelp(), "rsyslog-relp");
    REQUIRE_FILE(opensslTool(), "openssl");
    shipThroughKills(true);
}

TEST(ShipRelp, TlsRefusesAServerItCannotVerify) {
    REQUIRE_FILE(rsyslogd(), "rsyslog");
    REQUIRE_FILE(imrelp(), "rsyslog-relp");
    REQUIRE_FILE(opensslTool(), "openssl");
    trel_test::TempDir dir;
    ASSERT_TRUE(makeCertificates(dir));
    Rsyslog rs(dir, true);
    ASSERT_TRUE(rs.start());
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 100, 40));
    TrelLog* h = trel_create();
    ASSERT_EQ(trel_open_file(h, log.c_str(), 1), TREL_OK);
    ASSERT_EQ(trel_write_rec(h, "secret"), TREL_OK);
    trel_destroy(h);
    // Trusting only the server's own certificate is not trusting its CA.
    Process ship;
    ASSERT_TRUE(ship.start({kShip, "--once", "--ca", dir.path("server.pem"), "--cert", dir.path("client.pem"),
                            "--key", dir.path("client.key"), log, "relp+tls://127.0.0.1:" + std::to_string(rs.port())},
                           dir.path("ship.err")));
    // The shipper is not expected to end by itself here, even with --once, as its record stays
    // unsent. It gets 1.5 seconds to try, and is then stopped by SIGTERM, which must still give
    // status 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ship.kill(SIGTERM);
    EXPECT_EQ(ship.wait(30000), 0);
    EXPECT_NE(trel_test::readFile(dir.path("ship.err")).find("certificate"), std::string::npos)
        << trel_test::readFile(dir.path("ship.err"));
    // The server's empty output and the cursor at 0 belong together: nothing left the machine, and
    // the record still counts as unshipped.
    EXPECT_EQ(countLines(rs.out()), 0u);
    EXPECT_NE(trel_test::readFile(log + ".ship-cursor").find("\nnext 0\n"), std::string::npos);
}

// A plain RELP server, started before each test.
class ShipRelpServer : public testing::Test {
protected:
    void SetUp() override {
        // A skip or a fatal failure in SetUp keeps googletest from running the test body, so the
        // tests of this fixture need no such checks of their own.
        REQUIRE_FILE(rsyslogd(), "rsyslog");
        REQUIRE_FILE(imrelp(), "rsyslog-relp");
        ASSERT_TRUE(rs.start());
    }

    // Declared before rs, which writes its configuration into this folder when it is constructed
    // and refers to the folder until it is destroyed.
    trel_test::TempDir dir;
    Rsyslog rs{dir, false};
};

TEST_F(ShipRelpServer, LappedRecordsAreCountedExactlyAndTheGapRecordArrives) {
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 200, 40));
    Process ship;
    ASSERT_TRUE(ship.start({kShip, "--window", "50", log, "relp://127.0.0.1:" + std::to_string(rs.port())},
                           dir.path("ship.err")));
    { Writer w(log, 0, 100, 0); }
    // Records 0 to 99 have reached the output before the server dies, so whatever is lost later
    // comes from the second batch.
    ASSERT_TRUE(waitUntil(60000, [&] { return highestArrived(rs.out()) == 99; }));
    // The server is stopped before the second batch is written. 1,000 records then pass through a
    // ring of 200 lines while nothing can be delivered, so most of them are overwritten unshipped.
    rs.kill9();
    { Writer w(log, 100, 1000, 0); }  // the ring of 200 lines laps the shipper
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(rs.start());
    ASSERT_TRUE(waitUntil(30000, [&] { return highestArrived(rs.out()) == 1099; }))
        << trel_test::readFile(dir.path("ship.err"));
    ship.kill(SIGTERM);
    EXPECT_EQ(ship.wait(30000), 0);

    // Writer and shipper have both ended, so the oldest record read here is final and can be
    // compared with the ranges reported lost.
    TrelLog* h = trel_create();
    ASSERT_EQ(trel_open_file(h, log.c_str(), 0), TREL_OK);
    uint32_t oldest = 0;
    ASSERT_EQ(trel_first_abs_rec(h, &oldest), TREL_OK);
    trel_destroy(h);

    std::set<uint32_t> arrived;
    std::vector<std::pair<uint32_t, uint32_t>> gaps;
    for (const Arrival& a : readArrivals(rs.out())) {
        const size_t at = a.message.find(" lost: ");
        // Tests whether the text begins with "w", as the writer's records do. A gap notice begins
        // with a count, so anything else has to contain " lost: " and a range.
        if (a.message.rfind("w", 0) == 0) {
            arrived.insert(a.rec);
            continue;
        }
        ASSERT_NE(at, std::string::npos) << a.message;
        unsigned first = 0, last = 0;
        ASSERT_EQ(std::sscanf(a.message.c_str() + at, " lost: %u to %u", &first, &last), 2) << a.message;
        EXPECT_EQ(a.rec, last) << "a gap notice travels under its last lost number";
        // The notice states its count and its range separately, and the two must agree. A text
        // that starts with 800 and ends in "lost: 100 to 899" gives n = 800, and 899 - 100 + 1 is
        // 800 too.
        const unsigned n = unsigned(std::strtoul(a.message.c_str(), nullptr, 10));
        EXPECT_EQ(n, last - first + 1);
        gaps.emplace_back(first, last);
    }
    ASSERT_FALSE(gaps.empty()) << "no gap record arrived";
    const std::string err = trel_test::readFile(dir.path("ship.err"));
    uint64_t lostTotal = 0;
    // Each lost range has to end before the oldest record still in the log, and trelship's error
    // output must have a line with the same count.
    for (auto [first, last] : gaps) {
        lostTotal += last - first + 1;
        EXPECT_LT(last, oldest) << "records counted lost that the log still holds";
        EXPECT_NE(err.find("trelship: " + std::to_string(last - first + 1) + " records lost\n"), std::string::npos)
            << err;
    }
    for (uint32_t n = 0; n < 1100; ++n) {
        bool inGap = false;
        for (auto [first, last] : gaps) inGap = inGap || (n >= first && n <= last);
        // Comparing two booleans for inequality is an exclusive or: a record must either lie in a
        // gap or have arrived. If it did both or neither the two sides are equal and the check
        // fails.
        EXPECT_NE(inGap, arrived.count(n) == 1) << "record " << n << (inGap ? " both lost and arrived" : " neither");
    }
    // The set holds a record once however often it came, so the sum can be exact. It also catches
    // gaps that overlap: the loop above would accept a record named in two notices, but here it
    // would be counted twice.
    EXPECT_EQ(arrived.size() + lostTotal, 1100u);
}

// Shippers killed one after another while the writer laps their ring: each
// saved its cursor as the answers came, so a restart sends again little, and
// its notices name as lost only what was never acknowledged, or say that the
// run before may have delivered some of it.
TEST_F(ShipRelpServer, ShippersKilledWhileTheRingLapsNameNoDeliveredRecordAsLost) {
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 2000, 40));
    // Each round writes 4,500 records, so eight rounds make 36,000. The 2,500 written with no
    // shipper running exceed the ring's 2,000 lines, so each round overwrites records that the
    // killed shipper may not have sent.
    constexpr uint32_t kWindow = 200, kRounds = 8, kShipped = 2000, kUnshipped = 2500;
    const std::vector<std::string> argv = {kShip, "--window", std::to_string(kWindow), log,
                                           "relp://127.0.0.1:" + std::to_string(rs.port())};
    // The number of the next record to write. Since the log starts empty it is also the count of
    // records so far, and it later sizes the tables indexed by record number.
    uint32_t next = 0;
    for (uint32_t round = 0; round < kRounds; ++round) {
        Process ship;
        ASSERT_TRUE(ship.start(argv, dir.path("ship.err")));
        // Without a cursor a shipper cannot know what it never saw.
        if (round == 0) {
            ASSERT_TRUE(waitUntil(30000, [&] { return access((log + ".ship-cursor").c_str(), F_OK) == 0; }));
        }
        writeRecords(log, next, kShipped);  // shipped as they come
        next += kShipped;
        // The wait grows from 0 to 70 ms over the rounds, so the kill hits the shipper at
        // different points of sending, receiving answers and saving its cursor.
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * round));
        ship.kill(SIGKILL);
        ship.wait(30000);
        writeRecords(log, next, kUnshipped);  // with no shipper: the ring laps
        next += kUnshipped;
    }
    Process last;
    ASSERT_TRUE(last.start(argv, dir.path("ship.err")));
    ASSERT_TRUE(waitUntil(60000, [&] { return highestArrived(rs.out()) == int32_t(next - 1); }))
        << trel_test::readFile(dir.path("ship.err"));
    last.kill(SIGTERM);
    EXPECT_EQ(last.wait(30000), 0);

    // Holds how often each record arrived, indexed by its number. The assertion on a.rec below has
    // to come before the index is used.
    std::vector<uint32_t> copies(next, 0);
    struct Notice {
        uint32_t first, last;
        bool afterRestart;
    };
    std::vector<Notice> notices;
    for (const Arrival& a : readArrivals(rs.out())) {
        if (a.message.rfind("w", 0) == 0) {
            ASSERT_LT(a.rec, next);
            ++copies[a.rec];
            continue;
        }
        const size_t at = a.message.find(" lost: ");
        ASSERT_NE(at, std::string::npos) << a.message;
        Notice n{};
        ASSERT_EQ(std::sscanf(a.message.c_str() + at, " lost: %u to %u", &n.first, &n.last), 2) << a.message;
        // This note marks a notice whose range may include records that the killed run had
        // delivered without saving the fact. Notices without it are held to a stricter rule below.
        n.afterRestart = a.message.find("; after a restart") != std::string::npos;
        notices.push_back(n);
    }
    std::vector<bool> named(next, false);
    size_t duplicates = 0, uncertain = 0;
    // Counts the extra copies: a record that came three times adds 2, one that came once or not at
    // all adds nothing.
    for (uint32_t c : copies) duplicates += c > 1 ? c - 1 : 0;
    for (const Notice& n : notices) {
        SCOPED_TRACE(std::to_string(n.first) + " to " + std::to_string(n.last));
        size_t delivered = 0;
        // The second condition keeps the index inside the tables even if a notice names numbers
        // beyond the last record written.
        for (uint32_t r = n.first; r <= n.last && r < next; ++r) {
            named[r] = true;
            delivered += copies[r] > 0;
        }
        if (!n.afterRestart) {
            EXPECT_EQ(delivered, 0u) << "a notice without its note names delivered records";
        }
        // What the run before had in flight, or acknowledged since its last save.
        EXPECT_LE(delivered, 4 * kWindow);
        uncertain += delivered;
    }
    size_t neither = 0;
    std::string missing;
    for (uint32_t r = 0; r < next; ++r) {
        if (copies[r] == 0 && !named[r]) {
            // Writes missing records as ranges for the failure message: if 7, 8 and 9 are missing,
            // 7 adds " 7" and the next good record, 10, adds "-9". A single missing record 7
            // becomes " 7-7". Testing neither == 0 first also keeps r - 1 from being used at r =
            // 0, where it would wrap round.
            if (neither == 0 || copies[r - 1] != 0 || named[r - 1]) missing += " " + std::to_string(r);
            ++neither;
        } else if (r > 0 && copies[r - 1] == 0 && !named[r - 1]) {
            missing += "-" + std::to_string(r - 1);
        }
    }
    for (const Notice& n : notices) missing += " [" + std::to_string(n.first) + "," + std::to_string(n.last) + (n.afterRestart ? "r]" : "]");
    EXPECT_EQ(neither, 0u) << "records neither delivered nor named lost:" << missing;
    // Allows 8 x 4 x 200 = 6,400 repeats among 36,000 records. A shipper that went back to the
    // start of the ring after each kill would send far more.
    EXPECT_LE(duplicates, kRounds * 4 * kWindow);
    std::printf("[ killed  ] %u kills, %zu notices, %zu duplicates, %zu delivered records named in notices\n",
                kRounds, notices.size(), duplicates, uncertain);
}

TEST_F(ShipRelpServer, ALogReplacedUnderTheShipperStartsANewIdentity) {
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 100, 40));
    { Writer w(log, 0, 10, 0); }
    Process ship;
    ASSERT_TRUE(ship.start({kShip, log, "relp://127.0.0.1:" + std::to_string(rs.port())}, dir.path("ship.err")));
    ASSERT_TRUE(waitUntil(60000, [&] { return countLines(rs.out()) == 10; }));
    // Another log renamed over the path, with records 0 to 4 of its own.
    const std::string fresh = dir.path("b.log");
    ASSERT_TRUE(makeLog(fresh, 50, 40));
    { Writer w(fresh, 100, 5, 0); }
    // The rename puts another file under the same path in one step, while the running shipper
    // still has the old one open. It has to notice that the path now leads elsewhere.
    ASSERT_EQ(rename(fresh.c_str(), log.c_str()), 0);
    ASSERT_TRUE(waitUntil(60000, [&] { return countLines(rs.out()) == 15; })) << trel_test::readFile(dir.path("ship.err"));
    ship.kill(SIGTERM);
    EXPECT_EQ(ship.wait(30000), 0);
    EXPECT_NE(trel_test::readFile(dir.path("ship.err")).find("trelship: log was re-created\n"), std::string::npos);
    const std::vector<Arrival> got = readArrivals(rs.out());
    ASSERT_EQ(got.size(), 15u);
    for (size_t i = 0; i < got.size(); ++i) {
        // The first ten arrivals are records 0 to 9 of the old log. After them the numbers start
        // again: arrival 10 is record 0 with the text "w100", and arrival 14 is record 4 with
        // "w104".
        const uint32_t rec = i < 10 ? uint32_t(i) : uint32_t(i - 10);
        EXPECT_EQ(got[i].rec, rec);
        EXPECT_EQ(got[i].message, "w" + std::to_string(i < 10 ? i : 100 + i - 10));
        // Both sides are booleans: the first ten must carry the first arrival's identity, and the
        // later ones must not.
        EXPECT_EQ(got[i].log == got[0].log, i < 10) << "record " << i << " under log " << got[i].log;
    }
    const std::string cursor = trel_test::readFile(log + ".ship-cursor");
    // The new identity and its position have to stand together in the cursor. The old identity
    // with "next 5" would point into a log that no longer exists.
    EXPECT_NE(cursor.find("log " + got[10].log + "\nnext 5\n"), std::string::npos) << cursor;
    // A run after the log is replaced again, with the shipper stopped, says so too.
    ASSERT_TRUE(makeLog(fresh, 60, 40));
    { Writer w(fresh, 200, 3, 0); }
    ASSERT_EQ(rename(fresh.c_str(), log.c_str()), 0);
    Process again;
    ASSERT_TRUE(again.start({kShip, "--once", log, "relp://127.0.0.1:" + std::to_string(rs.port())},
                            dir.path("again.err")));
    EXPECT_EQ(again.wait(60000), 0);
    // The whole error output is compared, so the replacement is reported exactly once and nothing
    // else is printed.
    EXPECT_EQ(trel_test::readFile(dir.path("again.err")), "trelship: log was re-created\n");
    EXPECT_EQ(countLines(rs.out()), 18u);
}

// A log re-created in place, header byte for byte as before: the cursor's
// record texts tell, and the new log's records go out under a new identity,
// or a receiver that drops duplicates by (host, log, record) would drop them.
TEST_F(ShipRelpServer, ALogRecreatedInPlaceShipsItsRecordsUnderANewIdentity) {
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 100, 30));
    // The bytes of the log before its first record. Writing them back later makes an empty log
    // with an identical header, so the header cannot give the change away.
    const std::string fresh = trel_test::readFile(log);
    { Writer w(log, 0, 30, 0); }
    const std::string url = "relp://127.0.0.1:" + std::to_string(rs.port());
    // True only if the run started and ended with status 0. Each call gets its own error file, so
    // what one run said can be compared exactly.
    auto once = [&](const std::string& err) {
        Process p;
        return p.start({kShip, "--once", log, url}, dir.path(err)) && p.wait(60000) == 0;
    };
    ASSERT_TRUE(once("first.err"));
    // The temporary stream is flushed and closed at the end of this statement, before the next
    // Writer opens the log.
    std::ofstream(log, std::ios::binary | std::ios::trunc) << fresh;  // the same inode
    { Writer w(log, 100, 2, 0); }
    ASSERT_TRUE(once("second.err"));
    EXPECT_EQ(trel_test::readFile(dir.path("second.err")), "trelship: log was re-created\n");
    ASSERT_TRUE(once("third.err"));
    EXPECT_EQ(trel_test::readFile(dir.path("third.err")), "") << "the new identity is kept";


    // Once more under a running shipper, once it has caught up at record 3.
    Process ship;
    // The log holds two records at this point and 32 lines have arrived. The Writer adds record 2,
    // and the 33rd line shows that the running shipper has read to the end.
    ASSERT_TRUE(ship.start({kShip, log, url}, dir.path("run.err")));
    { Writer w(log, 102, 1, 0); }
    ASSERT_TRUE(waitUntil(60000, [&] { return countLines(rs.out()) == 33; }));
    // Opened for reading and writing without truncation, the file is overwritten from its start
    // and keeps its length, so the shipper sees no shrinking. The new log then gets three records,
    // just as many as the old one had, so the count does not tell either.
    std::fstream(log, std::ios::binary | std::ios::in | std::ios::out) << fresh;  // never shorter
    { Writer w(log, 200, 3, 0); }
    EXPECT_TRUE(waitUntil(60000, [&] { return countLines(rs.out()) == 36; }))
        << trel_test::readFile(dir.path("run.err"));
    ship.kill(SIGTERM);
    EXPECT_EQ(ship.wait(30000), 0);
    EXPECT_EQ(trel_test::readFile(dir.path("run.err")), "trelship: log was re-created\n");

    const std::vector<Arrival> got = readArrivals(rs.out());
    ASSERT_EQ(got.size(), 36u);
    // Arrivals 30 to 32 are records 0 to 2 of the second log, "w100" to "w102"; 33 to 35 are
    // records 0 to 2 of the third, "w200" to "w202". The same numbers come three times in all, and
    // only the identity keeps them apart.
    for (size_t i = 30; i < 36; ++i) {
        const bool second = i >= 33;
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].rec, second ? i - 33 : i - 30);
        EXPECT_EQ(got[i].message, "w" + std::to_string(second ? 200 + i - 33 : 100 + i - 30));
        EXPECT_NE(got[i].log, got[0].log);
        if (second) {
            EXPECT_NE(got[i].log, got[30].log);
        }
    }
}

TEST_F(ShipRelpServer, FiltersShipOnlyWhatPassesAndTheCursorPassesTheRest) {
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 100, 80));
    TrelLog* h = trel_create();
    ASSERT_EQ(trel_open_file(h, log.c_str(), 1), TREL_OK);
    // Each round adds three records, so "fail i" is record 3 x i. The priority is the facility
    // times 8 plus the severity: 3 and 3 give 27, 1 and 6 give 14. Severity 3 passes the limit of
    // warning and 6 does not.
    for (int i = 0; i < 10; ++i) {
        const std::string n = std::to_string(i);
        ASSERT_EQ(trel_write_msg(h, (3 << 3) | 3, "sshd", ("fail " + n).c_str()), TREL_OK);  // daemon.err
        ASSERT_EQ(trel_write_msg(h, (1 << 3) | 6, "app", ("info " + n).c_str()), TREL_OK);   // user.info
        ASSERT_EQ(trel_write_rec(h, ("plain " + n).c_str()), TREL_OK);
    }
    trel_destroy(h);
    Process ship;
    ASSERT_TRUE(ship.start({kShip, "--once", "-p", "warning", "-g", "FAIL [13579]", "-i", log,
                            "relp://127.0.0.1:" + std::to_string(rs.port())},
                           dir.path("ship.err")));
    EXPECT_EQ(ship.wait(60000), 0) << trel_test::readFile(dir.path("ship.err"));
    std::vector<std::string> messages;
    for (const Arrival& a : readArrivals(rs.out())) messages.push_back(std::to_string(a.rec) + " " + a.message);
    // The pattern is in capitals and matches because of -i. It takes odd digits only, so "fail 1"
    // at record 3 passes, while "fail 0" at record 0 has the right severity but is left out by the
    // pattern.
    EXPECT_EQ(messages, (std::vector<std::string>{"3 fail 1", "9 fail 3", "15 fail 5", "21 fail 7", "27 fail 9"}));
    // The last record shipped is 27, but the cursor must stand at 30, past records 28 and 29,
    // which the filter dropped. Otherwise each later run would read them again.
    EXPECT_NE(trel_test::readFile(log + ".ship-cursor").find("\nnext 30\n"), std::string::npos)
        << "records left out are passed over, not shipped again";
}

// --- NATS JetStream -------------------------------------------------------

struct NatsNode {
    // The name serves as server name and storage folder, and is what the cluster reports as
    // leader, so the test can find the process to kill by it.
    std::string name;
    // Two ports on the loopback address: clients connect to the first, the other nodes of the
    // cluster to the second.
    int client = 0, route = 0;
    std::unique_ptr<Process> proc;
};

class NatsClient {
public:
    // Takes one address or several separated by commas. For "a,b" the loop takes "a", goes on at
    // 2, finds no further comma, takes "b" up to the end and stops with at = 4. A failed
    // connection is printed and leaves js() null, which the tests check before they use it.
    explicit NatsClient(const std::string& servers) {
        natsOptions* o = nullptr;
        natsOptions_Create(&o);
        std::vector<std::string> list;
        for (size_t at = 0; at <= servers.size();) {
            const size_t comma = std::min(servers.find(',', at), servers.size());
            list.push_back(servers.substr(at, comma - at));
            at = comma + 1;
        }
        // The pointers are collected after the list is complete, because a vector that grows may
        // move its strings and leave earlier pointers dangling.
        std::vector<const char*> urls;
        for (const std::string& u : list) urls.push_back(u.c_str());
        natsOptions_SetServers(o, urls.data(), int(urls.size()));
        // A negative limit means trying to reconnect without end. This client has to live through
        // the kill of a server it may be connected to.
        natsOptions_SetMaxReconnect(o, -1);
        natsOptions_SetReconnectWait(o, 100);
        natsStatus s = natsConnection_Connect(&nc_, o);
        if (s == NATS_OK) s = natsConnection_JetStream(&js_, nc_, nullptr);
        if (s != NATS_OK) std::fprintf(stderr, "nats client: %s\n", natsStatus_GetText(s));
        natsOptions_Destroy(o);
    }
    // The JetStream context is built on the connection, so it goes first.
    ~NatsClient() {
        if (js_) jsCtx_Destroy(js_);
        if (nc_) natsConnection_Destroy(nc_);
    }
    jsCtx* js() const { return js_; }

private:
    natsConnection* nc_ = nullptr;
    jsCtx* js_ = nullptr;
};

TEST(ShipNats, EveryRecordOnceInAThreeReplicaStreamThroughALeaderKill) {
    REQUIRE_FILE(natsServer(), "nats-server");
    trel_test::TempDir dir;
    NatsNode nodes[3];
    // All six ports are chosen before any node starts, because each node's command line names the
    // routes of the other two.
    for (int i = 0; i < 3; ++i) {
        nodes[i].name = "n" + std::to_string(i);
        nodes[i].client = freePort();
        nodes[i].route = freePort();
    }
    std::string urls;
    for (int i = 0; i < 3; ++i) {
        std::string routes;
        for (int j = 0; j < 3; ++j)
            if (j != i) routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") + std::to_string(nodes[j].route);
        nodes[i].proc = std::make_unique<Process>();
        ASSERT_TRUE(nodes[i].proc->start({natsServer(), "-js", "-a", "127.0.0.1", "-p", std::to_string(nodes[i].client),
                                          "--server_name", nodes[i].name, "--cluster_name", "trelship",
                                          "--cluster", "nats://127.0.0.1:" + std::to_string(nodes[i].route),
                                          "--routes", routes, "-sd", dir.path(nodes[i].name)},
                                         dir.path(nodes[i].name + ".err")));
        urls += (urls.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(nodes[i].client);
    }
    for (NatsNode& n : nodes) ASSERT_TRUE(waitForPort(n.client, 30000, n.proc.get())) << trel_test::readFile(dir.path(n.name + ".err"));
    // The same three addresses in another form: NatsClient wants a full URL for each server, while
    // trelship gets a single URL with a bare list of hosts in it.
    std::string servers;
    for (const NatsNode& n : nodes) servers += (servers.empty() ? "" : ",") + std::string("nats://127.0.0.1:") + std::to_string(n.client);
    NatsClient client(servers);
    ASSERT_NE(client.js(), nullptr);
    // The cluster elects its meta leader first; until then a stream cannot be made.
    ASSERT_TRUE(waitUntil(30000, [&] {
        jsStreamConfig cfg;
        jsStreamConfig_Init(&cfg);
        cfg.Name = "SHIP";
        const char* subjects[] = {"ship.test"};
        cfg.Subjects = subjects;
        cfg.SubjectsLen = 1;
        cfg.Replicas = 3;
        cfg.Storage = js_FileStorage;
        // The time is in nanoseconds, so this is ten minutes. Within it the stream drops a message
        // whose id it has already stored, so records sent again after the failover are kept once.
        cfg.Duplicates = int64_t(600) * 1000000000;
        jsStreamInfo* si = nullptr;
        const natsStatus s = js_AddStream(&si, client.js(), &cfg, nullptr, nullptr);
        jsStreamInfo_Destroy(si);
        return s == NATS_OK;
    }));

    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 150000, 40));
    constexpr uint32_t kTotal = 100000;
    Process ship;
    ASSERT_TRUE(ship.start({kShip, log, "nats://" + urls + "/ship.test"}, dir.path("ship.err")));
    Writer writer(log, 0, kTotal, 30);

    // Gives false when no answer comes within two seconds, and then leaves both outputs as they
    // were. While an election is on, the call can succeed with an empty leader, so the callers
    // test for that too.
    const auto streamInfo = [&](uint64_t& msgs, std::string& leader) {
        jsStreamInfo* si = nullptr;
        jsOptions o;
        jsOptions_Init(&o);
        o.Wait = 2000;
        if (js_GetStreamInfo(&si, client.js(), "SHIP", &o, nullptr) != NATS_OK) return false;
        msgs = si->State.Msgs;
        leader = si->Cluster != nullptr && si->Cluster->Leader != nullptr ? si->Cluster->Leader : "";
        jsStreamInfo_Destroy(si);
        return true;
    };
    std::string leader;
    uint64_t msgs = 0;
    // At 30,000 of 100,000 stored messages the shipper is in the middle of its work, so the kill
    // catches records whose answers are outstanding.
    ASSERT_TRUE(waitUntil(60000, [&] { return streamInfo(msgs, leader) && msgs >= 30000 && !leader.empty(); }));
    int killed = -1;
    for (int i = 0; i < 3; ++i)
        if (nodes[i].name == leader) killed = i;
    ASSERT_GE(killed, 0) << leader;
    // Two of the three replicas remain, which is still a majority, so they can elect a new leader
    // and go on storing.
    nodes[killed].proc->kill(SIGKILL);
    nodes[killed].proc->wait(30000);
    writer.join();
    ASSERT_FALSE(writer.failed());
    ASSERT_TRUE(waitUntil(90000, [&] {
        return trel_test::readFile(log + ".ship-cursor").find("\nnext 100000\n") != std::string::npos;
    })) << trel_test::readFile(dir.path("ship.err"));
    ship.kill(SIGTERM);
    EXPECT_EQ(ship.wait(30000), 0);
    // A cluster just failed over may answer API requests late: asked until it does.
    ASSERT_TRUE(waitUntil(60000, [&] { return streamInfo(msgs, leader) && !leader.empty(); }));
    EXPECT_NE(leader, nodes[killed].name);
    // An exact count: more would mean that a record sent again was stored twice, fewer that an
    // acknowledged record was lost with the leader.
    EXPECT_EQ(msgs, kTotal);

    // Read the stream back through a durable consumer, made first and bound to
    // once it has a leader of its own: a request whose answer was lost may
    // still have made it, so it is looked up before each try.
    jsOptions api;
    jsOptions_Init(&api);
    api.Wait = 10000;
    const auto consumerLed = [&] {
        jsConsumerInfo* ci = nullptr;
        if (js_GetConsumerInfo(&ci, client.js(), "SHIP", "reader", &api, nullptr) != NATS_OK) return false;
        const bool led = ci->Cluster != nullptr && ci->Cluster->Leader != nullptr && *ci->Cluster->Leader != 0;
        jsConsumerInfo_Destroy(ci);
        return led;
    };
    natsStatus made = NATS_ERR;
    // This gives true only through consumerLed(). Even after a successful js_AddConsumer it
    // returns false, and the next poll finds the consumer once it has a leader. The status kept in
    // made is for the failure message.
    ASSERT_TRUE(waitUntil(90000, [&] {
        if (consumerLed()) return true;
        jsConsumerConfig cc;
        jsConsumerConfig_Init(&cc);
        cc.Durable = "reader";
        // Without acknowledgements the server does not deliver a message again for want of one, so
        // a record read twice below is one stored twice.
        cc.AckPolicy = js_AckNone;
        jsConsumerInfo* ci = nullptr;
        made = js_AddConsumer(&ci, client.js(), "SHIP", &cc, &api, nullptr);
        if (ci != nullptr) jsConsumerInfo_Destroy(ci);
        return false;
    })) << natsStatus_GetText(made);
    jsSubOptions so;
    jsSubOptions_Init(&so);
    // Naming the stream and the consumer binds the subscription to the one made above.
    so.Stream = "SHIP";
    so.Consumer = "reader";
    so.Config.AckPolicy = js_AckNone;
    natsSubscription* sub = nullptr;
    natsStatus subscribed = NATS_ERR;
    ASSERT_TRUE(waitUntil(60000, [&] {
        subscribed = js_PullSubscribe(&sub, client.js(), "ship.test", "reader", &api, &so, nullptr);
        return subscribed == NATS_OK;
    })) << natsStatus_GetText(subscribed);
    // Declared after the client, so the subscription is destroyed before the connection it belongs
    // to.
    const std::unique_ptr<natsSubscription, void (*)(natsSubscription*)> subscription(sub, natsSubscription_Destroy);
    std::vector<uint32_t> count(kTotal, 0);
    size_t got = 0, bad = 0;
    // Fetched until all came or none came for a minute.
    for (auto progress = std::chrono::steady_clock::now();
         got < kTotal && std::chrono::steady_clock::now() - progress < std::chrono::seconds(60);) {
        natsMsgList list = {};
        const natsStatus fetched = natsSubscription_Fetch(&list, sub, 1000, 5000, nullptr);
        if (fetched != NATS_OK) {
            // A timeout has already waited up to five seconds, so the loop goes straight on. Other
            // errors may return at once, and the short sleep keeps them from spinning.
            if (fetched != NATS_TIMEOUT) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (list.Count > 0) progress = std::chrono::steady_clock::now();
        for (int i = 0; i < list.Count; ++i) {
            const std::string data(natsMsg_GetData(list.Msgs[i]), size_t(natsMsg_GetDataLength(list.Msgs[i])));
            const size_t at = data.find("{\"rec\":");
            // The opening {"rec": is 7 characters long, so the number starts at offset 7. Data
            // that does not begin with it gets kTotal, which is no valid record number, and so
            // counts as bad.
            const uint32_t rec = at == 0 ? uint32_t(std::strtoul(data.c_str() + 7, nullptr, 10)) : kTotal;
            // The closing quote and brace are part of the search, so record 1 is not satisfied by
            // the text "w10".
            const bool textOk = data.find("\"message\":\"w" + std::to_string(rec) + "\"}") != std::string::npos;
            if (rec < kTotal && textOk) {
                ++count[rec];
            } else {
                ++bad;
            }
            // Bad messages count as well, so the loop ends after 100,000 messages whatever they
            // hold. Their content is judged by bad and by the count of each record.
            ++got;
        }
        natsMsgList_Destroy(&list);
    }
    EXPECT_EQ(got, kTotal);
    EXPECT_EQ(bad, 0u);
    size_t missing = 0, twice = 0;
    for (uint32_t c : count) {
        missing += c == 0;
        twice += c > 1;
    }
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(twice, 0u);
    std::printf("%s", trel_test::readFile(dir.path("ship.err")).c_str());
}

TEST(ShipNats, AMissingStreamIsAClearErrorOrCreatedOnRequest) {
    REQUIRE_FILE(natsServer(), "nats-server");
    trel_test::TempDir dir;
    const int port = freePort();
    Process server;
    ASSERT_TRUE(server.start({natsServer(), "-js", "-a", "127.0.0.1", "-p", std::to_string(port), "-sd", dir.path("js")},
                             dir.path("nats.err")));
    ASSERT_TRUE(waitForPort(port, 30000, &server)) << trel_test::readFile(dir.path("nats.err"));
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 100, 60));
    { Writer w(log, 0, 10, 0); }
    const std::string url = "nats://127.0.0.1:" + std::to_string(port) + "/logs.one";
    Process first;
    ASSERT_TRUE(first.start({kShip, "--once", log, url}, dir.path("first.err")));
    // Without --create-stream a subject that no stream takes is a final error: the run ends with
    // status 1 instead of waiting for a stream to appear.
    EXPECT_EQ(first.wait(60000), 1);
    EXPECT_NE(trel_test::readFile(dir.path("first.err")).find("no JetStream stream takes subject 'logs.one'"),
              std::string::npos)
        << trel_test::readFile(dir.path("first.err"));
    Process second;
    ASSERT_TRUE(second.start({kShip, "--once", "--create-stream", "ONE", log, url}, dir.path("second.err")));
    EXPECT_EQ(second.wait(60000), 0) << trel_test::readFile(dir.path("second.err"));
    NatsClient client("nats://127.0.0.1:" + std::to_string(port));
    jsStreamInfo* si = nullptr;
    ASSERT_EQ(js_GetStreamInfo(&si, client.js(), "ONE", nullptr, nullptr), NATS_OK);
    EXPECT_EQ(si->State.Msgs, 10u);
    // The stream trelship creates must have a duplicate window, as the third run below depends on
    // it.
    EXPECT_GT(si->Config->Duplicates, 0);
    jsStreamInfo_Destroy(si);
    // Shipping the same records again (a lost cursor) leaves the stream as it was.
    unlink((log + ".ship-cursor").c_str());
    // With no cursor the run starts again at record 0 and sends all ten records under their old
    // ids. It needs no --create-stream, because stream ONE already takes this subject.
    Process third;
    ASSERT_TRUE(third.start({kShip, "--once", log, url}, dir.path("third.err")));
    EXPECT_EQ(third.wait(60000), 0);
    ASSERT_EQ(js_GetStreamInfo(&si, client.js(), "ONE", nullptr, nullptr), NATS_OK);
    EXPECT_EQ(si->State.Msgs, 10u) << "the duplicate window dropped nothing";
    jsStreamInfo_Destroy(si);
}

TEST(ShipNats, TlsVerifiesTheServerAgainstTheCa) {
    REQUIRE_FILE(natsServer(), "nats-server");
    REQUIRE_FILE(opensslTool(), "openssl");
    trel_test::TempDir dir;
    ASSERT_TRUE(makeCertificates(dir));
    const int port = freePort();
    Process server;
    ASSERT_TRUE(server.start({natsServer(), "-js", "-a", "127.0.0.1", "-p", std::to_string(port), "-sd", dir.path("js"),
                              "--tls", "--tlscert", dir.path("server.pem"), "--tlskey", dir.path("server.key")},
                             dir.path("nats.err")));
    ASSERT_TRUE(waitForPort(port, 30000, &server)) << trel_test::readFile(dir.path("nats.err"));
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 100, 60));
    { Writer w(log, 0, 3, 0); }
    const std::string url = "nats+tls://127.0.0.1:" + std::to_string(port) + "/logs.tls";
    // Trusting the server's own certificate is not trusting its CA: nothing is sent.
    Process wrong;
    ASSERT_TRUE(wrong.start({kShip, "--once", "--ca", dir.path("server.pem"), "--create-stream", "TLS", log, url},
                            dir.path("wrong.err")));
    // As in the RELP test, the run is not expected to end by itself, so it gets time to try and is
    // then stopped. The cursor must still be at 0 afterwards, so that the run with the right CA
    // finds all three records to ship.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    wrong.kill(SIGTERM);
    EXPECT_EQ(wrong.wait(30000), 0);
    EXPECT_NE(trel_test::readFile(dir.path("wrong.err")).find("SSL"), std::string::npos)
        << trel_test::readFile(dir.path("wrong.err"));
    EXPECT_NE(trel_test::readFile(log + ".ship-cursor").find("\nnext 0\n"), std::string::npos);
    Process right;
    ASSERT_TRUE(right.start({kShip, "--once", "--ca", dir.path("ca.pem"), "--create-stream", "TLS", log, url},
                            dir.path("right.err")));
    EXPECT_EQ(right.wait(60000), 0) << trel_test::readFile(dir.path("right.err"));
    EXPECT_EQ(trel_test::readFile(dir.path("right.err")), "");
    EXPECT_NE(trel_test::readFile(log + ".ship-cursor").find("\nnext 3\n"), std::string::npos);
}

// One nats-server with JetStream, started before each test.
class ShipNatsServer : public testing::Test {
protected:
    void SetUp() override {
        REQUIRE_FILE(natsServer(), "nats-server");
        port = freePort();
        ASSERT_TRUE(server.start({natsServer(), "-js", "-a", "127.0.0.1", "-p", std::to_string(port), "-sd",
                                  dir.path("js")},
                                 dir.path("nats.err")));
        ASSERT_TRUE(waitForPort(port, 30000, &server)) << trel_test::readFile(dir.path("nats.err"));
        client = std::make_unique<NatsClient>("nats://127.0.0.1:" + std::to_string(port));
        ASSERT_NE(client->js(), nullptr);
    }
    std::string url(const std::string& subject) const {
        return "nats://127.0.0.1:" + std::to_string(port) + "/" + subject;
    }
    // Every message of the stream by sequence: its id and its data.
    std::vector<std::pair<std::string, std::string>> messages(const char* stream) {
        std::vector<std::pair<std::string, std::string>> out;
        jsStreamInfo* si = nullptr;
        if (js_GetStreamInfo(&si, client->js(), stream, nullptr, nullptr) != NATS_OK) return out;
        const uint64_t last = si->State.LastSeq;
        jsStreamInfo_Destroy(si);
        for (uint64_t seq = 1; seq <= last; ++seq) {
            natsMsg* m = nullptr;
            if (js_GetMsg(&m, client->js(), stream, seq, nullptr, nullptr) != NATS_OK) continue;
            const char* id = nullptr;
            natsMsgHeader_Get(m, "Nats-Msg-Id", &id);
            // Both strings are copied here, since the id and the data belong to the message
            // destroyed on the next line. A message without the header gets an empty id.
            out.emplace_back(id != nullptr ? id : "",
                             std::string(natsMsg_GetData(m), size_t(natsMsg_GetDataLength(m))));
            natsMsg_Destroy(m);
        }
        return out;
    }

    // Members are destroyed in reverse order: first the client, then the server, and last the
    // folder the server keeps its files in.
    trel_test::TempDir dir;
    int port = 0;
    Process server;
    std::unique_ptr<NatsClient> client;
};

// The notice for records a restarted shipper finds overwritten goes under an
// id of its own: before, it went under the last lost record's id, and the
// stream dropped it as a duplicate when that record had reached it.
TEST_F(ShipNatsServer, AGapNoticeAfterARestartArrivesThoughItsLastRecordWasStored) {
    const std::string log = dir.path("a.log"), cursor = log + ".ship-cursor";
    ASSERT_TRUE(makeLog(log, 200, 60));
    writeRecords(log, 0, 100);
    // A run that finds no stream leaves the cursor at 0; it is kept.
    Process none;
    // The fixed host name makes the message ids predictable. The run ends with status 1, but it
    // leaves a cursor that already holds the log's identity at position 0, which can be put back
    // later.
    ASSERT_TRUE(none.start({kShip, "--once", "--host", "h1", log, url("logs.h1")}, dir.path("none.err")));
    ASSERT_EQ(none.wait(60000), 1) << trel_test::readFile(dir.path("none.err"));
    const std::string atZero = trel_test::readFile(cursor);
    ASSERT_NE(atZero.find("\nnext 0\n"), std::string::npos) << atZero;
    Process first;
    ASSERT_TRUE(first.start({kShip, "--once", "--host", "h1", "--create-stream", "LOGS", log, url("logs.h1")},
                            dir.path("first.err")));
    ASSERT_EQ(first.wait(60000), 0) << trel_test::readFile(dir.path("first.err"));
    // The run before died with its cursor unsaved; then the ring lapped records 0 to 99.
    std::ofstream(cursor, std::ios::trunc) << atZero;
    // Records are added one at a time until record 100 is the oldest, because a burst could
    // overwrite more and change the range reported lost. The limit of 1,000 ends the loop if the
    // oldest number never moves as expected.
    uint32_t n = 100;
    while (oldestOf(log) < 100 && n < 1000) writeRecords(log, n++, 1);
    ASSERT_EQ(oldestOf(log), 100u);
    Process second;
    ASSERT_TRUE(second.start({kShip, "--once", "--host", "h1", log, url("logs.h1")}, dir.path("second.err")));
    ASSERT_EQ(second.wait(60000), 0) << trel_test::readFile(dir.path("second.err"));
    EXPECT_EQ(trel_test::readFile(dir.path("second.err")), "trelship: 100 records lost\n");

    const auto got = messages("LOGS");
    // The first run stored 100 messages, the second one notice and the records from 100 to n - 1.
    // If the loop above stopped at n = 300, that makes 100 + 1 + 200 = 301.
    ASSERT_EQ(got.size(), 100 + 1 + (n - 100)) << "every record once, and the notice";
    // The ids have the form host:log:record. For "h1:abc:0" the last colon is at 6, so this takes
    // 6 - 3 = 3 characters from offset 3, "abc".
    const std::string logId = got[0].first.substr(3, got[0].first.rfind(':') - 3);
    size_t notices = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const auto& [id, data] = got[i];
        if (id.find(":gap:") == std::string::npos) {
            // The notice sits at index 100, between the two runs, so the records after it are one
            // behind their index: index 99 is record 99, and index 101 is record 100.
            const uint32_t rec = uint32_t(i < 100 ? i : i - 1);
            EXPECT_EQ(id, "h1:" + logId + ":" + std::to_string(rec)) << "--host names the records";
            EXPECT_NE(data.find("\"message\":\"w" + std::to_string(rec) + "\""), std::string::npos) << data;
            continue;
        }
        ++notices;
        EXPECT_EQ(i, 100u);
        EXPECT_EQ(id, "h1:" + logId + ":gap:0-99");
        EXPECT_NE(data.find("100 records lost: 0 to 99 were overwritten before they were shipped; after a restart"),
                  std::string::npos)
            << data;
    }
    EXPECT_EQ(notices, 1u);
}

// Hosts of a fleet, each with a subject of its own, share the stream the
// first one made; a stream of that name that takes other subjects ends the
// run at once with status 1.
TEST_F(ShipNatsServer, CreateStreamServesAFleetAndAStreamConfiguredOtherwiseEndsTheRun) {
    for (const std::string host : {"h1", "h2", "h3"}) {
        SCOPED_TRACE(host);
        const std::string log = dir.path(host + ".log");
        ASSERT_TRUE(makeLog(log, 100, 60));
        writeRecords(log, 0, 3);
        Process ship;
        ASSERT_TRUE(ship.start({kShip, "--once", "--create-stream", "LOGS", "--host", host, log, url("logs." + host)},
                               dir.path(host + ".err")));
        EXPECT_EQ(ship.wait(60000), 0) << trel_test::readFile(dir.path(host + ".err"));
        EXPECT_EQ(trel_test::readFile(dir.path(host + ".err")), "");
    }
    jsStreamInfo* si = nullptr;
    ASSERT_EQ(js_GetStreamInfo(&si, client->js(), "LOGS", nullptr, nullptr), NATS_OK);
    // Three hosts with three records each. They reuse the numbers 0 to 2, so nine stored messages
    // also show that their ids do not collide.
    EXPECT_EQ(si->State.Msgs, 9u);
    ASSERT_EQ(si->Config->SubjectsLen, 1);
    // The first host asked for logs.h1, and the stream was made with a wildcard for everything
    // below "logs". That is why h2 and h3 find their subjects taken without changing the stream.
    EXPECT_STREQ(si->Config->Subjects[0], "logs.>");
    jsStreamInfo_Destroy(si);

    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = "OTHER";
    const char* subjects[] = {"other.a"};
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    ASSERT_EQ(js_AddStream(&si, client->js(), &cfg, nullptr, nullptr), NATS_OK);
    jsStreamInfo_Destroy(si);
    const std::string log = dir.path("h1.log");
    Process ship;
    // The log was already shipped to LOGS and has its cursor beside it. A separate cursor file
    // makes this run start afresh for the other stream.
    ASSERT_TRUE(ship.start({kShip, "--once", "--create-stream", "OTHER", "--cursor", dir.path("other.cursor"), log,
                            url("other.b")},
                           dir.path("other.err")));
    EXPECT_EQ(ship.wait(60000), 1);
    EXPECT_EQ(trel_test::readFile(dir.path("other.err")),
              "trelship: " + url("other.b") +
                  ": stream 'OTHER' exists with subjects 'other.a', none of which takes 'other.b'\n");
}

// Pings two tenths of a second apart find a server that stopped answering
// (SIGSTOP keeps its connections open), and shipping goes on once it is back.
// The metrics file passes promtool and counts what happened.
TEST_F(ShipNatsServer, PingsFindAStoppedServerAndTheMetricsFileCountsIt) {
    REQUIRE_FILE(promtool(), "prometheus");
    const std::string log = dir.path("a.log"), cursor = log + ".ship-cursor", metrics = dir.path("ship.prom");
    ASSERT_TRUE(makeLog(log, 100, 60));
    writeRecords(log, 0, 10);
    Process ship;
    // With pings 200 ms apart and two allowed unanswered, a silent server should be noticed well
    // within the ten seconds that the test waits below.
    ASSERT_TRUE(ship.start({kShip, "--create-stream", "LOGS", "--ping-interval", "200", "--max-pings-out", "2",
                            "--metrics-file", metrics, log, url("logs.h1")},
                           dir.path("ship.err")));
    const auto cursorAt = [&](const char* next) {
        return waitUntil(60000, [&] { return trel_test::readFile(cursor).find(next) != std::string::npos; });
    };
    ASSERT_TRUE(cursorAt("\nnext 10\n")) << trel_test::readFile(dir.path("ship.err"));
    // The metrics file has to exist before the server is stopped, so the test knows it is being
    // written during normal work.
    ASSERT_TRUE(waitUntil(30000, [&] { return access(metrics.c_str(), F_OK) == 0; }));
    server.kill(SIGSTOP);
    const bool noticed = waitUntil(10000, [&] {
        return trel_test::readFile(dir.path("ship.err")).find("disconnected from the NATS server") != std::string::npos;
    });
    // The server is woken before the result is checked, and the check does not end the test, so a
    // failure there does not leave the process stopped.
    server.kill(SIGCONT);
    EXPECT_TRUE(noticed) << trel_test::readFile(dir.path("ship.err"));
    writeRecords(log, 10, 5);
    ASSERT_TRUE(cursorAt("\nnext 15\n")) << trel_test::readFile(dir.path("ship.err"));
    ship.kill(SIGTERM);
    EXPECT_EQ(ship.wait(30000), 0);
    // promtool reads the metrics from its standard input. The shipper has ended by now, so the
    // file no longer changes while it is checked and searched.
    EXPECT_TRUE(shell(promtool() + " check metrics < '" + metrics + "'")) << trel_test::readFile(metrics);
    const std::string m = trel_test::readFile(metrics), l = "{log=\"" + log + "\"} ";
    EXPECT_NE(m.find("trelship_acknowledged_total" + l + "15\n"), std::string::npos) << m;
    EXPECT_NE(m.find("trelship_behind_records" + l + "0\n"), std::string::npos) << m;
    EXPECT_NE(m.find("trelship_lost_records_total" + l + "0\n"), std::string::npos) << m;
    // The number of reconnects is not fixed, so the test asks only that the line with the value 0
    // is not there.
    EXPECT_EQ(m.find("trelship_reconnects_total" + l + "0\n"), std::string::npos) << m;
}

}  // namespace
