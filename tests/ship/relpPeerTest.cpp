// trelship against a RELP server of the test's own that refuses messages or
// talks nonsense: refusals are retried and never move the cursor; hostile
// frames end the session, never the shipper.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "serverSupport.h"
#include "testSupport.h"
#include "trel.h"

using namespace ship_test;

namespace {

const std::string kShip = TRELSHIP_PATH;

// Accepts sessions one after another; `reply` answers each whole frame
// (txnr, command, data) with the bytes to send back.
class FakeRelp {
public:
    using Reply = std::function<std::string(const std::string&, const std::string&, const std::string&)>;
    // Leaves sin_port at zero, so the kernel picks a free port, and getsockname reads it back for
    // port(). The socket listens before the constructor returns, so a shipper started next can
    // connect at once, even if the thread has not reached accept() yet.
    explicit FakeRelp(Reply reply) : reply_(std::move(reply)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(fd_, 4);
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes serve() out of accept(), and the join keeps the object alive until the
    // thread is done with it. A session sitting in read() is not woken by this: it ends when its
    // peer closes, so the shipper has to be gone for the join to return.
    ~FakeRelp() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    int sessions() const { return sessions_; }

private:
    // Handles one session at a time on the thread; a second client waits in the listen queue until
    // the first session ends. The reply function therefore runs on this thread and has to lock
    // what it shares with the test.
    void serve() {
        while (!stop_) {
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            ++sessions_;
            std::string in;
            char buf[65536];
            bool open = true;
            while (open && !stop_) {
                const ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) break;
                in.append(buf, size_t(n));
                // One read can bring part of a frame or several, so this takes every whole frame
                // out of `in` and leaves the rest for the next read.
                for (;;) {
                    // When no space is found the search must not go on from s1 + 1: npos + 1 is 0
                    // and would start again at the front.
                    const size_t s1 = in.find(' '), s2 = s1 == std::string::npos ? s1 : in.find(' ', s1 + 1);
                    if (s2 == std::string::npos) break;
                    // A space after the length means data follow, a newline means there are none.
                    // "2 syslog 5 hello\n" has lenEnd 10 and data 11, 17 bytes in all; "3 close
                    // 0\n" has lenEnd and data both 9, 10 bytes in all.
                    const size_t lenEnd = in.find_first_of(" \n", s2 + 1);
                    if (lenEnd == std::string::npos) break;
                    const size_t len = std::stoul(in.substr(s2 + 1, lenEnd - s2 - 1));
                    const size_t data = lenEnd + (len > 0 ? 1 : 0);
                    // The + 1 is the trailing newline; without it the frame is not complete yet.
                    if (in.size() < data + len + 1) break;
                    const std::string out =
                        reply_(in.substr(0, s1), in.substr(s1 + 1, s2 - s1 - 1), in.substr(data, len));
                    in.erase(0, data + len + 1);
                    if (out == "close") {
                        open = false;
                        break;
                    }
                    // An empty answer sends nothing and keeps the session open. MSG_NOSIGNAL turns
                    // a peer that has gone into an error here, where SIGPIPE would end the test
                    // program.
                    if (!out.empty() && send(c, out.data(), out.size(), MSG_NOSIGNAL) < 0) open = false;
                }
            }
            close(c);
        }
    }

    Reply reply_;
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    // Atomic because the test polls it while the serving thread counts; it rises at accept, before
    // any frame is read.
    std::atomic<int> sessions_{0};
    std::thread thread_;
};

// The length counts the body alone, and an empty body drops the space before it too: "200 OK" for
// transaction 2 gives "2 rsp 6 200 OK\n", no body for 4 gives "4 rsp 0\n".
std::string rsp(const std::string& txnr, const std::string& body) {
    return txnr + " rsp " + std::to_string(body.size()) + (body.empty() ? "" : " " + body) + "\n";
}

std::string openAnswer(const std::string& txnr) { return rsp(txnr, "200 OK\nrelp_version=0\ncommands=syslog"); }

// Writes the records "w0", "w1" and so on, so a message's number is also its record number. The
// checks are EXPECT_ because ASSERT_ works only in functions that return void.
std::string makeLog(const trel_test::TempDir& dir, int records) {
    const std::string path = dir.path("a.log");
    TrelLog* log = trel_create();
    EXPECT_EQ(trel_new_file_nl(log, path.c_str(), 100, 40), TREL_OK);
    for (int i = 0; i < records; ++i) EXPECT_EQ(trel_write_rec(log, ("w" + std::to_string(i)).c_str()), TREL_OK);
    trel_destroy(log);
    return path;
}

TEST(ShipRelpPeer, RefusedRecordsAreRetriedAndHoldTheCursor) {
    trel_test::TempDir dir;
    const std::string log = makeLog(dir, 5);
    std::atomic<int> refusals{0};
    std::atomic<bool> refuse{true};
    std::mutex mu;
    std::vector<std::string> accepted;
    // The server is declared after all that its reply function captures, so it is destroyed, and
    // its thread joined, before those variables go.
    FakeRelp server([&](const std::string& txnr, const std::string& cmd, const std::string& data) {
        if (cmd == "open") return openAnswer(txnr);
        if (cmd == "close") return rsp(txnr, "");
        // Record 2 is refused until told otherwise; the others are taken.
        if (refuse && data.find("rec=\"2\"") != std::string::npos) {
            ++refusals;
            return rsp(txnr, "500 queue full");
        }
        std::lock_guard<std::mutex> g(mu);
        // The message starts two characters past the "]" that ends the structured data: `rec="1"]
        // w1` gives "w1".
        accepted.push_back(data.substr(data.find("] ") + 2));
        return rsp(txnr, "200 OK");
    });
    Process ship;
    ASSERT_TRUE(ship.start({kShip, "--cursor", dir.path("c"), log, "relp://127.0.0.1:" + std::to_string(server.port())},
                           dir.path("ship.err")));
    // The first refusal could be followed by silence; three of them show that the record keeps
    // being sent.
    ASSERT_TRUE(waitUntil(30000, [&] { return refusals >= 3; })) << "a refusal is retried";
    // The cursor comes up to the refused record and waits there while the
    // refusals go on.
    ASSERT_TRUE(waitUntil(30000, [&] { return trel_test::readFile(dir.path("c")).find("\nnext 2\n") != std::string::npos; }))
        << trel_test::readFile(dir.path("c"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // one more save, still refused
    EXPECT_NE(trel_test::readFile(dir.path("c")).find("\nnext 2\n"), std::string::npos) << trel_test::readFile(dir.path("c"));
    refuse = false;
    ASSERT_TRUE(waitUntil(60000, [&] {
        std::lock_guard<std::mutex> g(mu);
        return std::find(accepted.begin(), accepted.end(), "w2") != accepted.end();
    }));
    ship.kill(SIGTERM);
    EXPECT_EQ(ship.wait(30000), 0);
    // All five records, 0 to 4, are acknowledged by now, so the cursor jumps from 2 past the ones
    // that were waiting behind it.
    EXPECT_NE(trel_test::readFile(dir.path("c")).find("\nnext 5\n"), std::string::npos);
    EXPECT_NE(trel_test::readFile(dir.path("ship.err")).find("record 2 refused: 500 queue full; retrying"),
              std::string::npos)
        << trel_test::readFile(dir.path("ship.err"));
    std::lock_guard<std::mutex> g(mu);
    // w3 and w4 come before w2: the refusal did not hold back later records, and taking w2 at last
    // did not send them again.
    EXPECT_EQ(accepted, (std::vector<std::string>{"w0", "w1", "w3", "w4", "w2"}))
        << "only the refused record went again";
}

TEST(ShipRelpPeer, HostileAnswersEndTheSessionNotTheShipper) {
    struct Case {
        const char* name;
        std::string answer;  // the answer to the first syslog frame
        const char* reported;
    };
    // The answers carry transaction 2 because the open took 1. The junk needs its explicit length,
    // as a C string would end at its leading zero byte. In "no trailer" the 6 bytes of "200 OK"
    // are followed by an X where the newline belongs.
    const Case cases[] = {
        {"binary junk", std::string("\x00\xff\x01 junk\n", 8), "malformed RELP frame"},
        {"a length past any frame", "2 rsp 999999999 200 OK\n", "too long"},
        {"an answer to no transaction", "77 rsp 6 200 OK\n", "unknown transaction 77"},
        {"no trailer", "2 rsp 6 200 OKX", "without its trailer"},
        {"a command a server does not send", "2 syslog 3 abc\n", "unexpected RELP command"},
        {"serverclose", "0 serverclose 0\n", "the server closed the session"},
        {"a digit run without end", std::string(200, '7'), "malformed RELP frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        trel_test::TempDir dir;
        const std::string log = makeLog(dir, 3);
        // Everything but the open gets the bad answer, in later sessions too, so no record is ever
        // acknowledged.
        FakeRelp server([&](const std::string& txnr, const std::string& cmd, const std::string&) {
            if (cmd == "open") return openAnswer(txnr);
            return c.answer;
        });
        Process ship;
        ASSERT_TRUE(ship.start({kShip, "--cursor", dir.path("c"), log,
                                "relp://127.0.0.1:" + std::to_string(server.port())},
                               dir.path("ship.err")));
        // A second session shows both that the first was given up and that the shipper came back.
        ASSERT_TRUE(waitUntil(60000, [&] { return server.sessions() >= 2; })) << "no reconnect";
        ship.kill(SIGTERM);
        EXPECT_EQ(ship.wait(30000), 0) << "the shipper itself must survive";
        const std::string err = trel_test::readFile(dir.path("ship.err"));
        EXPECT_NE(err.find(c.reported), std::string::npos) << err;
        // Nothing was acknowledged, so the cursor must still name the first record.
        EXPECT_NE(trel_test::readFile(dir.path("c")).find("\nnext 0\n"), std::string::npos);
    }
}

// A server that takes the session but never answers: left after the answer
// timeout for the next server of the URL, which gets every record. Signals
// other than SIGTERM leave the shipper running; SIGUSR1 says where it ships.
TEST(ShipRelpPeer, ASilentServerIsLeftForTheNextAndSignalsDoNotStopTheShipper) {
    trel_test::TempDir dir;
    const std::string log = makeLog(dir, 5);
    FakeRelp silent([&](const std::string& txnr, const std::string& cmd, const std::string&) {
        return cmd == "open" ? openAnswer(txnr) : std::string();
    });
    std::mutex mu;
    std::vector<std::string> accepted;
    FakeRelp good([&](const std::string& txnr, const std::string& cmd, const std::string& data) {
        if (cmd == "open") return openAnswer(txnr);
        if (cmd == "close") return rsp(txnr, "");
        std::lock_guard<std::mutex> g(mu);
        accepted.push_back(data.substr(data.find("] ") + 2));
        return rsp(txnr, "200 OK");
    });
    const int closed = freePort();  // nothing listens there
    const std::string goodServer = "127.0.0.1:" + std::to_string(good.port());
    Process ship;
    // The shipper has to get past two kinds of failure in the order of the list: a refused
    // connection on the closed port, then 300 ms without an answer from the silent server.
    ASSERT_TRUE(ship.start({kShip, "--cursor", dir.path("c"), "--answer-timeout", "300", log,
                            "relp://127.0.0.1:" + std::to_string(closed) + ",127.0.0.1:" +
                                std::to_string(silent.port()) + "," + goodServer},
                           dir.path("ship.err")));
    const auto count = [&] {
        std::lock_guard<std::mutex> g(mu);
        return accepted.size();
    };
    ASSERT_TRUE(waitUntil(60000, [&] { return count() >= 5; })) << trel_test::readFile(dir.path("ship.err"));
    EXPECT_GE(silent.sessions(), 1);
    // Waiting for the cursor first means that every record is settled before SIGUSR1, so the
    // status line can be expected to say 0 records behind.
    ASSERT_TRUE(waitUntil(30000, [&] { return trel_test::readFile(dir.path("c")).find("\nnext 5\n") != std::string::npos; }));
    for (int sig : {SIGHUP, SIGUSR2, SIGUSR1}) ship.kill(sig);
    const std::string status = "trelship: status: server " + goodServer + ", 0 records behind";
    EXPECT_TRUE(waitUntil(30000, [&] { return trel_test::readFile(dir.path("ship.err")).find(status) != std::string::npos; }))
        << trel_test::readFile(dir.path("ship.err"));
    EXPECT_TRUE(ship.running());
    ship.kill(SIGTERM);
    EXPECT_EQ(ship.wait(30000), 0);
    const std::string err = trel_test::readFile(dir.path("ship.err"));
    EXPECT_NE(err.find("no answer within 300 ms; reconnecting"), std::string::npos) << err;
    EXPECT_NE(err.find(", window 0/1000, shipped "), std::string::npos) << err;
    std::lock_guard<std::mutex> g(mu);
    // What the silent server received did not count as delivered, and the good one got each record
    // once and in order.
    EXPECT_EQ(accepted, (std::vector<std::string>{"w0", "w1", "w2", "w3", "w4"}));
}

}  // namespace
