// A fleet: eight hosts, each in a network namespace of its own with its own
// ring, writer and shipper, shipping to a three-node JetStream cluster in
// namespaces of their own, all on one bridge the test makes. Faults: the
// stream leader killed, a server cut off, hosts cut off long enough to lap
// their rings, a short cut, shippers killed. Then the whole stream is read
// back and judged host by host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "serverSupport.h"
#include "testSupport.h"
#include "trel.h"

using namespace ship_test;

namespace {

const std::string kShip = TRELSHIP_PATH;
// The tests take a host's or server's number from the one digit in its name ("h3", "n1"), so
// neither count may pass ten.
constexpr int kHosts = 8, kServers = 3;
constexpr uint32_t kRing = 600;        // lines: six seconds of the writer
constexpr int kWindow = 100;           // with the ring, seven seconds without answers lose nothing
constexpr int kWriteEveryMs = 10;      // 100 records a second per host
// The goal after a heal is the next record stored within 2 s; the run prints
// what it took. The test holds a bound well above it, so that a loaded
// machine does not fail it, and far below the half minute a dead connection
// took when it was left to TCP's retransmissions.
constexpr int64_t kRecoveryBoundMs = 10000;

using Clock = std::chrono::steady_clock;
int64_t msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::string ip() { return findFile({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}); }

// Namespaces on one bridge, removed with everything in them at the end.
class Net {
public:
    // The prefix holds the low 16 bits of the process id, so runs side by side get different names
    // unless those bits match: process 0x12345 uses "tf2345". The bridge has a namespace too, so
    // nothing is added to the machine's own network.
    Net() {
        char p[16];
        std::snprintf(p, sizeof p, "tf%04x", unsigned(getpid()) & 0xffff);
        prefix_ = p;
        ok_ = add("br") && shell("ip -n " + ns("br") + " link add br0 type bridge && ip -n " + ns("br") +
                                 " link set br0 up");
    }
    // Deleting a namespace takes its interfaces and packet rules with it, so a node that was half
    // built needs no undoing of its own.
    ~Net() {
        for (const std::string& n : made_) shell("ip netns del " + n + " 2>/dev/null");
    }
    bool ok() const { return ok_; }
    std::string ns(const std::string& node) const { return prefix_ + node; }
    // A node with one address on the bridge.
    bool node(const std::string& name, const std::string& address) {
        // A veth pair works like a cable: the end named v plus the node lies in the node's
        // namespace and carries the address, the end named b plus the node is plugged into the
        // bridge. Both ends and the node's loopback are brought up, and the chain of commands
        // stops at the first that fails.
        const std::string n = ns(name), br = ns("br");
        return add(name) &&
               shell("ip link add v" + name + " netns " + n + " type veth peer name b" + name + " netns " + br) &&
               shell("ip -n " + n + " link set lo up && ip -n " + n + " addr add " + address + "/24 dev v" + name +
                     " && ip -n " + n + " link set v" + name + " up && ip -n " + br + " link set b" + name +
                     " master br0 up");
    }
    // Everything in and out of the node dropped, inside its namespace.
    bool cut(const std::string& name) {
        // Priority -10 puts the chains ahead of ordinary filter chains at 0. With a drop policy
        // and no rules they swallow packets silently, so the far side gets no reset and has to
        // notice the silence itself. That is how a pulled cable looks, unlike a killed process,
        // whose connections are closed by its kernel.
        const std::string x = "ip netns exec " + ns(name) + " nft ";
        return shell(x + "add table inet trelcut") &&
               shell(x + "'add chain inet trelcut in { type filter hook input priority -10; policy drop; }'") &&
               shell(x + "'add chain inet trelcut out { type filter hook output priority -10; policy drop; }'");
    }
    // Both chains live in one table, so deleting it opens both directions at once, and connections
    // that outlasted the cut can go on.
    bool heal(const std::string& name) { return shell("ip netns exec " + ns(name) + " nft delete table inet trelcut"); }
    std::vector<std::string> inside(const std::string& name, std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {ip(), "netns", "exec", ns(name)});
        return argv;
    }

private:
    // A name enters made_ after its namespace was made here, so the destructor does not delete one
    // of the same name that was there before.
    bool add(const std::string& name) {
        if (!shell("ip netns add " + ns(name))) return false;
        made_.push_back(ns(name));
        return true;
    }
    std::string prefix_;
    std::vector<std::string> made_;
    bool ok_ = false;
};

// Moves this thread (and the client library's threads, made after it) into a
// namespace for as long as it lives.
class InNamespace {
public:
    explicit InNamespace(const std::string& ns) {
        // The way home is opened first, since after setns the same path would name the new
        // namespace. setns moves just the calling thread, and threads it starts later inherit the
        // namespace, so this object must exist before the client library starts its own.
        home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        ok_ = home_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) close(fd);
    }
    ~InNamespace() {
        if (home_ >= 0) {
            setns(home_, CLONE_NEWNET);
            close(home_);
        }
    }
    bool ok() const { return ok_; }

private:
    int home_ = -1;
    bool ok_ = false;
};

// Appends "HOST-n" every kWriteEveryMs until stopped.
class PacedWriter {
public:
    // The thread starts inside the constructor and uses the other members at once, so thread_ is
    // declared last, after everything it touches has been built. On a new log the record numbers
    // start at 0 like count_, so the number in the text is also the record's number; both tests
    // check messages against that.
    PacedWriter(const std::string& path, const std::string& host) : thread_([this, path, host] {
        TrelLog* log = trel_create();
        if (trel_open_file(log, path.c_str(), 1) != TREL_OK) failed_ = true;
        while (!failed_ && !stop_) {
            int r;
            const std::string text = host + "-" + std::to_string(count_.load());
            // A lock error is tried again with the same text, so contention delays a record but
            // does not skip a number.
            while ((r = trel_write_rec(log, text.c_str())) == TREL_ERR_LOCK) {
            }
            if (r != TREL_OK) failed_ = true;
            {
                // The test thread may read written_ while it grows. The time goes in before count_
                // rises and is taken after the append returned, so a delay measured from it leaves
                // out the append itself.
                std::lock_guard<std::mutex> g(mu_);
                written_.push_back(wallNs());
            }
            ++count_;
            std::this_thread::sleep_for(std::chrono::milliseconds(kWriteEveryMs));
        }
        trel_destroy(log);
    }) {}
    ~PacedWriter() { stop(); }
    // Stopping twice does no harm, which lets the tests stop a writer and the destructor do so
    // again. Once this returns, the thread has ended and count() is final.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    uint32_t count() const { return count_; }
    bool failed() const { return failed_; }
    // When record n was appended, in ns of the wall clock (which the stream's
    // own timestamps use); 0 for a number not written.
    int64_t writtenAt(uint32_t n) {
        std::lock_guard<std::mutex> g(mu_);
        return n < written_.size() ? written_[n] : 0;
    }

private:
    static int64_t wallNs() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    std::mutex mu_;
    std::vector<int64_t> written_;
    std::atomic<bool> stop_{false}, failed_{false};
    std::atomic<uint32_t> count_{0};
    std::thread thread_;
};

std::string natsServer() { return findFile({"/usr/sbin/nats-server", "/usr/bin/nats-server"}); }
std::string nft() { return findFile({"/usr/sbin/nft", "/sbin/nft"}); }

std::string serverAddress(int i) { return "10.77.0." + std::to_string(11 + i); }

// One HTTP GET on the monitoring port, bounded in time; "" when it fails.
std::string httpGet(const std::string& address, int port, const std::string& path) {
    // The timeouts bound each send and receive to two seconds, and on Linux the connect too.
    // HTTP/1.0 makes the server close after its answer, so reading until recv gives 0 collects all
    // of it, headers included.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    struct timeval tv = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    std::string out;
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: " + address + "\r\n\r\n";
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
        char buf[4096];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
    }
    close(fd);
    return out;
}

// The last sequence server i holds of the stream in its own store (its
// monitoring port's view, not the leader's), or 0.
uint64_t localLastSeq(int i) {
    // A plain text search does the work of a JSON parser: the stream's name is found, then the
    // first last_seq behind it, 12 being the length of the quoted key with its colon and space. A
    // failed request or an absent stream gives 0, which the caller's wait takes as not caught up
    // yet.
    const std::string j = httpGet(serverAddress(i), 8222, "/jsz?accounts=true&streams=true");
    const size_t stream = j.find("\"name\": \"FLEET\"");
    const size_t at = stream == std::string::npos ? stream : j.find("\"last_seq\": ", stream);
    return at == std::string::npos ? 0 : std::strtoull(j.c_str() + at + 12, nullptr, 10);
}
std::string hostAddress(int i) { return "10.77.0." + std::to_string(21 + i); }
std::string hostName(int i) { return "h" + std::to_string(i); }

// The run builds the network, the servers and the stream, then a ring, shipper and writer per
// host. Faults follow with pauses between them; then the writers stop, the shippers drain and the
// stream is read back. Each written record must turn up stored, be named in a loss notice, or be
// shown by the acknowledgement log to have been lost by the stream.
TEST(ShipFleet, EightHostsThroughLeaderKillCutsAndKilledShippers) {
    // Making and entering namespaces needs root. In CI a missing tool is a failure, because a skip
    // could go unnoticed there.
    if (natsServer().empty() || nft().empty() || ip().empty() || geteuid() != 0) {
        if (inCi()) FAIL() << "the fleet test needs root, nats-server, ip (iproute2) and nft (nftables)";
        GTEST_SKIP() << "the fleet test needs root, nats-server, ip (iproute2) and nft (nftables)";
    }
    trel_test::TempDir dir;
    // net is declared before the processes, the connection and the namespace guard, so it is
    // destroyed after them; dir outlives them all.
    Net net;
    ASSERT_TRUE(net.ok());
    for (int i = 0; i < kServers; ++i) ASSERT_TRUE(net.node("s" + std::to_string(i), serverAddress(i)));
    for (int i = 0; i < kHosts; ++i) ASSERT_TRUE(net.node(hostName(i), hostAddress(i)));
    ASSERT_TRUE(net.node("w", "10.77.0.2"));  // where the test itself watches from

    std::unique_ptr<Process> servers[kServers];
    // Also used for the restart: the same name and store directory let the server take up its old
    // place and data. Its routes name the two others, so server 1 lists 0 and 2.
    const auto startServer = [&](int i) {
        std::string routes;
        for (int j = 0; j < kServers; ++j)
            if (j != i) routes += (routes.empty() ? "" : ",") + std::string("nats://") + serverAddress(j) + ":6222";
        const std::string name = "n" + std::to_string(i);
        servers[i] = std::make_unique<Process>();
        return servers[i]->start(
            net.inside("s" + std::to_string(i),
                       {natsServer(), "-js", "-a", serverAddress(i), "-p", "4222", "-m", "8222", "--server_name", name,
                        "--cluster_name", "fleet", "--cluster", "nats://" + serverAddress(i) + ":6222", "--routes",
                        routes, "-sd", dir.path(name)}),
            dir.path(name + ".err"));
    };
    for (int i = 0; i < kServers; ++i) ASSERT_TRUE(startServer(i));

    const int64_t startNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    const auto step = [start = Clock::now()](const std::string& what) {
        std::fprintf(stderr, "[ %6.1f s ] %s\n", double(msSince(start)) / 1000, what.c_str());
    };
    step("servers started");
    // This must come before the client connection, whose threads inherit the namespace. Servers
    // and shippers do not depend on it, since ip netns exec puts each into its own.
    InNamespace watching(net.ns("w"));
    ASSERT_TRUE(watching.ok());
    std::string urls, clientUrls;
    for (int i = 0; i < kServers; ++i) {
        urls += (urls.empty() ? "" : ",") + serverAddress(i) + ":4222";
        clientUrls += (clientUrls.empty() ? "" : ",") + std::string("nats://") + serverAddress(i) + ":4222";
    }
    natsOptions* o = nullptr;
    natsOptions_Create(&o);
    std::vector<std::string> list;
    for (int i = 0; i < kServers; ++i) list.push_back("nats://" + serverAddress(i) + ":4222");
    // These pointers lead into the strings of list, so list must not change once they are taken.
    std::vector<const char*> ptrs;
    for (const auto& u : list) ptrs.push_back(u.c_str());
    natsOptions_SetServers(o, ptrs.data(), int(ptrs.size()));
    // The client has to outlive the death of whichever server it is connected to, so it reconnects
    // without limit, waiting 100 ms between tries. The same goes for the first connection, when
    // the servers may still be starting.
    natsOptions_SetMaxReconnect(o, -1);
    natsOptions_SetReconnectWait(o, 100);
    natsOptions_SetRetryOnFailedConnect(o, true, nullptr, nullptr);
    natsConnection* nc = nullptr;
    ASSERT_EQ(natsConnection_Connect(&nc, o), NATS_OK);
    natsOptions_Destroy(o);
    const std::unique_ptr<natsConnection, void (*)(natsConnection*)> conn(nc, natsConnection_Destroy);
    jsCtx* js = nullptr;
    ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
    const std::unique_ptr<jsCtx, void (*)(jsCtx*)> jsHolder(js, jsCtx_Destroy);
    jsOptions api;
    jsOptions_Init(&api);
    api.Wait = 5000;
    // The stream the shippers' --create-stream would make, made first here so
    // that the cluster's start-up (no meta leader yet) is waited out once.
    ASSERT_TRUE(waitUntil(60000, [&] {
        // Three replicas need two for agreement, so the stream goes on with one server gone. The
        // duplicate window is 600 s in nanoseconds, far longer than the planned pauses, so a
        // message sent again under an id already stored is not stored twice. The cast keeps 6 *
        // 10^11 from overflowing a 32-bit int. Adding the same stream again is harmless, which
        // makes the retries possible.
        jsStreamConfig cfg;
        jsStreamConfig_Init(&cfg);
        cfg.Name = "FLEET";
        const char* subjects[] = {"fleet.>"};
        cfg.Subjects = subjects;
        cfg.SubjectsLen = 1;
        cfg.Replicas = 3;
        cfg.Storage = js_FileStorage;
        cfg.Duplicates = int64_t(600) * 1000000000;
        jsStreamInfo* si = nullptr;
        const natsStatus s = js_AddStream(&si, js, &cfg, &api, nullptr);
        jsStreamInfo_Destroy(si);
        return s == NATS_OK;
    }));
    step("stream made");
    const auto leader = [&] {
        // During an election no leader is named, so this asks until there is one; after 30 s it
        // gives up with an empty name.
        std::string l;
        waitUntil(30000, [&] {
            jsStreamInfo* si = nullptr;
            if (js_GetStreamInfo(&si, js, "FLEET", &api, nullptr) != NATS_OK) return false;
            if (si->Cluster != nullptr && si->Cluster->Leader != nullptr) l = si->Cluster->Leader;
            jsStreamInfo_Destroy(si);
            return !l.empty();
        });
        return l;
    };
    // Stream sequences start at 1, so 0 can stand both for no message yet and for a failed
    // request.
    const auto lastSeq = [&](int host) -> uint64_t {
        natsMsg* m = nullptr;
        const std::string subject = "fleet." + hostName(host);
        if (js_GetLastMsg(&m, js, "FLEET", subject.c_str(), &api, nullptr) != NATS_OK) return 0;
        const uint64_t seq = natsMsg_GetSequence(m);
        natsMsg_Destroy(m);
        return seq;
    };

    std::vector<std::unique_ptr<PacedWriter>> writers;
    std::unique_ptr<Process> ships[kHosts];
    // A restarted shipper gets the same log, host name and acknowledgement file, so it can go on
    // from its saved cursor. env sets TRELSHIP_ACK_LOG for the shipper alone, as part of the
    // command run inside the namespace.
    const auto startShip = [&](int i) {
        ships[i] = std::make_unique<Process>();
        return ships[i]->start(net.inside(hostName(i), {"/usr/bin/env",
                                                        "TRELSHIP_ACK_LOG=" + dir.path(hostName(i) + ".acks"), kShip,
                                                        "--create-stream", "FLEET", "--host", hostName(i),
                                                        "--window", std::to_string(kWindow),
                                                        dir.path(hostName(i) + ".log"),
                                                        "nats://" + urls + "/fleet." + hostName(i)}),
                               dir.path(hostName(i) + ".err"));
    };
    for (int i = 0; i < kHosts; ++i) {
        TrelLog* h = trel_create();
        // Texts such as "h7-4000" fit a line of 40 characters, so kRing lines hold kRing records.
        // The ring is made before the shipper and the writer start, since both need it to exist.
        ASSERT_EQ(trel_new_file_nl(h, dir.path(hostName(i) + ".log").c_str(), kRing, 40), TREL_OK);
        trel_destroy(h);
        ASSERT_TRUE(startShip(i));
        writers.push_back(std::make_unique<PacedWriter>(dir.path(hostName(i) + ".log"), hostName(i)));
    }
    const auto pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    std::vector<int64_t> recoveries;
    std::string recoveryText;
    // Heals the hosts and waits for each one's next stored record.
    const auto healAndTime = [&](const std::vector<int>& hosts) {
        // The last sequences are read while the hosts are still cut off, so whatever is stored
        // above them arrived after the heal. The clock starts before the first heal command and so
        // includes running it.
        std::map<int, uint64_t> before;
        for (int h : hosts) EXPECT_TRUE(waitUntil(30000, [&] { return (before[h] = lastSeq(h)) > 0; }));
        const auto healed = Clock::now();
        for (int h : hosts) EXPECT_TRUE(net.heal(hostName(h)));
        std::map<int, int64_t> took;
        // A host that stored nothing in this time is entered as 30000 ms, which breaks the bound
        // of 10000 at the test's end and still gets printed with the others.
        waitUntil(30000, [&] {
            for (int h : hosts)
                if (took.count(h) == 0 && lastSeq(h) > before[h]) took[h] = msSince(healed);
            return took.size() == hosts.size();
        });
        for (int h : hosts) {
            const int64_t t = took.count(h) ? took[h] : 30000;
            recoveries.push_back(t);
            recoveryText += " " + hostName(h) + ":" + std::to_string(t) + "ms";
        }
    };

    step("shipping");
    pause(3000);
    // 1. The stream leader killed, and started again a while later.
    const std::string first = leader();
    ASSERT_FALSE(first.empty());
    // Servers are named n0 to n2, so the second character is the index; its range is checked
    // before it is used.
    const int killed = first[1] - '0';
    ASSERT_TRUE(killed >= 0 && killed < kServers) << first;
    step("killing the stream leader " + first);
    // SIGKILL lets the server neither hand over leadership nor tidy up. It is waited for before
    // its ports and store are used again.
    servers[killed]->kill(SIGKILL);
    servers[killed]->wait(30000);
    pause(4000);
    ASSERT_TRUE(startServer(killed));
    // The next server fault waits until the restarted server holds what the
    // stream stored while it was down. JetStream rides out one failure at a
    // time: a second fault while a restarted replica still catches up can
    // lose messages it acknowledged (trel_jetstream_ack_loss shows it).
    {
        const auto restarted = Clock::now();
        jsStreamInfo* si = nullptr;
        // The target is the stream's last sequence soon after the restart. It does not move on
        // with later messages, since the writers keep writing and the goal would run away from the
        // server.
        uint64_t target = 0;
        ASSERT_TRUE(waitUntil(30000, [&] {
            if (js_GetStreamInfo(&si, js, "FLEET", &api, nullptr) != NATS_OK) return false;
            target = si->State.LastSeq;
            jsStreamInfo_Destroy(si);
            return true;
        }));
        ASSERT_TRUE(waitUntil(60000, [&] { return localLastSeq(killed) >= target; }))
            << "n" << killed << " holds up to " << localLastSeq(killed) << " of " << target;
        step("n" + std::to_string(killed) + " caught up to " + std::to_string(target) + " in " +
             std::to_string(msSince(restarted)) + " ms of its start");
    }
    pause(3000);
    // 2. One server cut off.
    const int lone = (killed + 1) % kServers;
    step("cutting n" + std::to_string(lone) + " off; the stream leader is " + leader());
    ASSERT_TRUE(net.cut("s" + std::to_string(lone)));
    pause(6000);
    ASSERT_TRUE(net.heal("s" + std::to_string(lone)));
    pause(3000);
    // 3. Two hosts cut off for longer than their rings hold.
    step("cutting h0 and h1 off");
    ASSERT_TRUE(net.cut(hostName(0)) && net.cut(hostName(1)));
    // Ten seconds make about 1000 records, while ring and window cover some 600 + 100, so records
    // must be lost here, and the checks below demand a notice from both hosts.
    pause(10000);
    healAndTime({0, 1});
    pause(2000);
    // 4. Shippers killed, started again.
    step("killing shippers");
    for (int h : {2, 3}) {
        // A shipper killed like this can't save its cursor, so its successor may send records
        // again that the stream already has; the duplicate window drops them by their ids.
        ships[h]->kill(SIGKILL);
        ships[h]->wait(30000);
    }
    pause(1000);
    ASSERT_TRUE(startShip(2) && startShip(3));
    // 5. A cut shorter than the pings take to notice.
    step("a short cut");
    ASSERT_TRUE(net.cut(hostName(4)));
    pause(3000);
    healAndTime({4});
    pause(2000);

    step("stopping the writers");
    std::vector<uint32_t> written(kHosts);
    for (int i = 0; i < kHosts; ++i) {
        writers[size_t(i)]->stop();
        EXPECT_FALSE(writers[size_t(i)]->failed());
        written[size_t(i)] = writers[size_t(i)]->count();
    }
    for (int i = 0; i < kHosts; ++i) {
        // The cursor names the next record to ship, which equals the written count once records 0
        // to count - 1 are done. Newlines on both sides stop "next 12" from matching "next 123".
        // The writers were stopped first, so the count can't move.
        const std::string done = "\nnext " + std::to_string(written[size_t(i)]) + "\n";
        EXPECT_TRUE(waitUntil(60000, [&] {
            return trel_test::readFile(dir.path(hostName(i) + ".log.ship-cursor")).find(done) != std::string::npos;
        })) << hostName(i) << "\n" << trel_test::readFile(dir.path(hostName(i) + ".err"));
        ships[i]->kill(SIGTERM);
        EXPECT_EQ(ships[i]->wait(30000), 0) << hostName(i);
    }

    step("reading the stream back");
    // The whole stream, message by message: a pull consumer drops what
    // arrives after its fetch gave up, and would lose it from the count.
    struct Notice {
        // Both ends belong to the range. A notice given after a restart may name records that were
        // stored after all; the checks below allow that for no other notice.
        uint32_t first, last;
        bool afterRestart;
    };
    std::vector<std::map<uint32_t, int>> stored(kHosts);
    std::map<uint64_t, std::string> idAt;  // sequence -> the id stored there
    std::vector<double> delays;            // ms from append to the stream's storing, first copies
    std::vector<std::vector<double>> hostDelays(kHosts);
    std::vector<std::pair<int64_t, int64_t>> slowest(kHosts);  // ms, and when appended (ns into the run)
    std::vector<std::vector<Notice>> notices(kHosts);
    size_t total = 0, strange = 0;
    jsStreamInfo* info = nullptr;
    ASSERT_TRUE(waitUntil(60000, [&] { return js_GetStreamInfo(&info, js, "FLEET", &api, nullptr) == NATS_OK; }));
    // The shippers have ended, so the range is fixed. Asking for each sequence in turn also shows
    // the ones that hold no message.
    const uint64_t firstSeq = info->State.FirstSeq, endSeq = info->State.LastSeq;
    jsStreamInfo_Destroy(info);
    for (uint64_t seq = firstSeq; seq <= endSeq; ++seq) {
        natsMsg* m = nullptr;
        jsErrCode jerr = jsErrCode(0);
        bool gone = false;
        // A timeout or a missing leader is worth another try, but "not found" is a final answer
        // and ends the wait. A sequence that gave neither within 30 s counts as strange.
        waitUntil(30000, [&] {
            const natsStatus g = js_GetMsg(&m, js, "FLEET", seq, &api, &jerr);
            gone = g == NATS_NOT_FOUND || jerr == JSNoMessageFoundErr;
            return g == NATS_OK || gone;
        });
        if (m == nullptr) {
            strange += !gone;
            continue;
        }
        ++total;
        const char* id = nullptr;
        natsMsgHeader_Get(m, "Nats-Msg-Id", &id);
        const std::string data(natsMsg_GetData(m), size_t(natsMsg_GetDataLength(m)));
        // id points into the message, so it is copied before the message is destroyed below.
        const std::string ident = id != nullptr ? id : "";
        const int64_t storedAt = natsMsg_GetTime(m);
        natsMsg_Destroy(m);
        idAt[seq] = ident;
        // Ids start with the host's name and end in a colon and the record number, or in ":gap:"
        // and a range. The digit after the h picks the host.
        const int host = ident.size() > 2 && ident[0] == 'h' ? ident[1] - '0' : -1;
        if (host < 0 || host >= kHosts) {
            ++strange;
            continue;
        }
        const size_t gap = ident.find(":gap:");
        if (gap == std::string::npos) {
            // An id of host h3 ending in ":57" must come with the text "h3-57"; a message stored
            // under the wrong id shows up as strange.
            const uint32_t rec = uint32_t(std::strtoul(ident.c_str() + ident.rfind(':') + 1, nullptr, 10));
            const bool textOk =
                data.find("\"message\":\"" + hostName(host) + "-" + std::to_string(rec) + "\"") != std::string::npos;
            strange += !textOk;
            // Delays are taken from the first copy. Both times come from the wall clock in
            // nanoseconds, and dividing by 1e6 gives milliseconds.
            if (++stored[size_t(host)][rec] == 1 && textOk) {
                const int64_t at = writers[size_t(host)]->writtenAt(rec);
                if (at != 0) {
                    delays.push_back(double(storedAt - at) / 1e6);
                    hostDelays[size_t(host)].push_back(delays.back());
                    auto& worst = slowest[size_t(host)];
                    if (delays.back() > double(worst.first)) worst = {int64_t(delays.back()), at - startNs};
                }
            }
            continue;
        }
        Notice n{};
        // 5 skips ":gap:", so ":gap:12-40" gives 12 and 40. An unreadable range counts as strange.
        strange += std::sscanf(ident.c_str() + gap + 5, "%u-%u", &n.first, &n.last) != 2;
        n.afterRestart = data.find("after a restart") != std::string::npos;
        notices[size_t(host)].push_back(n);
    }
    EXPECT_EQ(strange, 0u);
    jsStreamInfo* si = nullptr;
    if (js_GetStreamInfo(&si, js, "FLEET", &api, nullptr) == NATS_OK) {
        EXPECT_EQ(si->State.Msgs, total) << "the stream holds what was read back";
        jsStreamInfo_Destroy(si);
    }
    size_t allDuplicates = 0, allLost = 0, allDropped = 0;
    for (int i = 0; i < kHosts; ++i) {
        SCOPED_TRACE(hostName(i));
        const auto& s = stored[size_t(i)];
        size_t duplicates = 0, neither = 0, namedStored = 0, lost = 0;
        for (const auto& [rec, copies] : s) duplicates += size_t(copies - 1);
        for (const Notice& n : notices[size_t(i)]) {
            size_t here = 0;
            for (uint32_t r = n.first; r <= n.last; ++r) here += s.count(r);
            lost += n.last - n.first + 1;
            if (!n.afterRestart) {
                EXPECT_EQ(here, 0u) << "notice " << n.first << "-" << n.last << " names stored records";
            }
            // The allowance of 4 * 100 = 400 stored records matters for notices after a restart,
            // since the others were held to 0 above.
            EXPECT_LE(here, 4u * kWindow) << "notice " << n.first << "-" << n.last;
            namedStored += here;
        }
        // What the stream acknowledged to this host's shippers: a record it
        // acknowledged at a sequence that now holds another message (or none)
        // was lost by the cluster, after trelship had done its part.
        std::map<uint32_t, std::pair<std::string, uint64_t>> acked;  // record -> its id and sequence
        {
            std::istringstream in(trel_test::readFile(dir.path(hostName(i) + ".acks")));
            std::string line;
            while (std::getline(in, line)) {
                const size_t sp = line.find(' ');
                if (sp == std::string::npos || line.find(":gap:") != std::string::npos) continue;
                const std::string id = line.substr(0, sp);
                // Each line holds an id, a space and the sequence. If a record was acknowledged
                // more than once, the last line counts.
                acked[uint32_t(std::strtoul(id.c_str() + id.rfind(':') + 1, nullptr, 10))] = {
                    id, std::strtoull(line.c_str() + sp + 1, nullptr, 10)};
            }
        }
        EXPECT_FALSE(acked.empty()) << "no acknowledgement logged";
        std::string missing, droppedText;
        size_t dropped = 0;
        // Each record is sorted once. Stored or named is fine; acknowledged at a sequence that now
        // holds another id is the stream's loss, which is reported without failing the test; the
        // rest is neither and fails it. The lists stop at 20 entries to keep the output readable.
        for (uint32_t r = 0; r < written[size_t(i)]; ++r) {
            bool named = false;
            for (const Notice& n : notices[size_t(i)]) named = named || (r >= n.first && r <= n.last);
            if (s.count(r) != 0 || named) continue;
            const auto a = acked.find(r);
            // idAt[] gives an empty id for a sequence that was not read back, which differs from
            // the acknowledged one, so a vanished message counts as dropped as well.
            if (a != acked.end() && idAt[a->second.second] != a->second.first) {
                ++dropped;
                if (dropped <= 20) droppedText += " " + std::to_string(r) + "@" + std::to_string(a->second.second);
                continue;
            }
            ++neither;
            if (neither <= 20) missing += " " + std::to_string(r) + (a != acked.end() ? "(acked)" : "");
        }
        EXPECT_EQ(neither, 0u) << "records neither stored nor named lost:" << missing << "\n"
                               << trel_test::readFile(dir.path(hostName(i) + ".err"));
        if (dropped != 0) {
            std::printf("[ %s ] %zu records the stream acknowledged and no longer holds (record@sequence):%s\n",
                        hostName(i).c_str(), dropped, droppedText.c_str());
            allDropped += dropped;
        }
        EXPECT_EQ(duplicates, 0u) << "the stream's duplicate window lets none through";
        if (i < 2) {
            EXPECT_FALSE(notices[size_t(i)].empty()) << "a host cut off for longer than its ring lost nothing";
        }
        allDuplicates += duplicates;
        allLost += lost;
        std::printf("[ %s ] %u written, %zu stored, %zu notices naming %zu lost (%zu of them stored)\n",
                    hostName(i).c_str(), written[size_t(i)], s.size(), notices[size_t(i)].size(), lost, namedStored);
    }
    std::printf("[ fleet ] %zu messages, %zu duplicates, %zu named lost, %zu lost by the stream after its "
                "acknowledgement; recovery after heals:%s\n",
                total, allDuplicates, allLost, allDropped, recoveryText.c_str());
    // A report, not a bound: how long records took to be stored through all these faults.
    const auto report = [](const std::string& who, std::vector<double> d) {
        if (d.empty()) return;
        std::sort(d.begin(), d.end());
        // Picks an entry of the sorted delays by its share of the list: for 1000 records q = 0.99
        // gives index 990. min keeps the index inside the list.
        const auto at = [&](double q) { return d[std::min(d.size() - 1, size_t(q * double(d.size())))]; };
        std::printf("[ %s ] append to stored, ms, over %zu records: median %.1f, p99 %.1f, p99.9 %.1f, max %.1f\n",
                    who.c_str(), d.size(), at(0.5), at(0.99), at(0.999), d.back());
    };
    for (int i = 0; i < kHosts; ++i) report(hostName(i), hostDelays[size_t(i)]);
    report("fleet", delays);
    for (int i = 0; i < kHosts; ++i)
        std::printf("[ %s ] its slowest record took %lld ms, appended %.1f s into the run\n", hostName(i).c_str(),
                    (long long)slowest[size_t(i)].first, double(slowest[size_t(i)].second) / 1e9);
    for (int64_t r : recoveries) EXPECT_LE(r, kRecoveryBoundMs) << "recovery after a heal:" << recoveryText;
}

std::string rsyslogd() { return findFile({"/usr/sbin/rsyslogd", "/sbin/rsyslogd"}); }
// The RELP input is a module in a file of its own, so rsyslogd may be there without it; its
// directory differs between systems and processor types.
std::string imrelp() {
    return findFile({"/usr/lib/x86_64-linux-gnu/rsyslog/imrelp.so", "/usr/lib/aarch64-linux-gnu/rsyslog/imrelp.so",
                     "/usr/lib/rsyslog/imrelp.so"});
}

bool canConnect(const std::string& address, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

// What rsyslogd wrote so far, read on from where the last call stopped:
// HOST [trel@32473 log="ID" rec="N"] MESSAGE per line.
class Arrivals {
public:
    explicit Arrivals(std::string path) : path_(std::move(path)) {}
    void update() {
        // The file is opened anew each time and read from offset_, which stands behind the last
        // full line. A line without its newline ends the loop and leaves offset_ alone, so the
        // next call reads it whole.
        std::ifstream in(path_, std::ios::binary);
        in.seekg(std::streamoff(offset_));
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof()) break;  // a line still being written
            offset_ += line.size() + 1;
            const size_t sp = line.find(' ');
            const int host = line.size() > 1 && line[0] == 'h' ? line[1] - '0' : -1;
            const size_t r = line.find(" rec=\"");
            const size_t e = r == std::string::npos ? r : line.find("\"] ", r);
            if (sp != 2 || host < 0 || host >= kHosts || e == std::string::npos) {
                ++strange;
                continue;
            }
            // 6 skips from the space before rec to the number, and 3 skips the closing quote,
            // bracket and space, which leaves just the message.
            Line l{uint32_t(std::strtoul(line.c_str() + r + 6, nullptr, 10)), line.substr(e + 3)};
            lines[size_t(host)].push_back(std::move(l));
        }
    }
    struct Line {
        uint32_t rec;
        std::string message;
    };
    // These lists grow in order of arrival and keep repeated records, so a longer list means that
    // something new arrived.
    std::vector<Line> lines[kHosts];
    size_t strange = 0;

private:
    std::string path_;
    size_t offset_ = 0;
};

// Unlike the stream with its duplicate window, this receiver writes a record sent twice to the
// file twice. The test therefore allows duplicates up to a bound, and demands that each record was
// delivered or named lost.
TEST(ShipFleet, EightHostsOverRelpThroughServerKillsCutsAndKilledShippers) {
    if (rsyslogd().empty() || imrelp().empty() || nft().empty() || ip().empty() || geteuid() != 0) {
        if (inCi()) FAIL() << "the fleet test needs root, rsyslogd, imrelp, ip (iproute2) and nft (nftables)";
        GTEST_SKIP() << "the fleet test needs root, rsyslogd, imrelp, ip (iproute2) and nft (nftables)";
    }
    trel_test::TempDir dir;
    Net net;
    ASSERT_TRUE(net.ok());
    const std::string server = "10.77.0.31";
    ASSERT_TRUE(net.node("rs", server));
    for (int i = 0; i < kHosts; ++i) ASSERT_TRUE(net.node(hostName(i), hostAddress(i)));
    ASSERT_TRUE(net.node("w", "10.77.0.2"));
    const std::string out = dir.path("fleet.log");
    {
        // The block closes the file before rsyslogd reads it. The Direct main queue keeps no
        // messages in memory, so a SIGKILL takes no queued ones along. The template writes the
        // line shape that Arrivals parses; change the two together.
        std::ofstream c(dir.path("rsyslog.conf"));
        c << "global(workDirectory=\"" << dir.dir() << "\" maxMessageSize=\"64k\")\n"
          << "module(load=\"imrelp\")\n"
          << "main_queue(queue.type=\"Direct\")\n"
          << "template(name=\"fleet\" type=\"string\" string=\"%hostname% %structured-data% %msg%\\n\")\n"
          << "ruleset(name=\"relp\") { action(type=\"omfile\" file=\"" << out << "\" template=\"fleet\") }\n"
          << "input(type=\"imrelp\" address=\"" << server << "\" port=\"2514\" maxDataSize=\"70000\" ruleset=\"relp\")\n";
    }
    InNamespace watching(net.ns("w"));
    ASSERT_TRUE(watching.ok());
    std::unique_ptr<Process> rs;
    const auto startServer = [&] {
        // A killed rsyslogd leaves its pid file behind, which could stop the next one from
        // starting.
        unlink(dir.path("rsyslog.pid").c_str());
        rs = std::make_unique<Process>();
        // The wait ends when the port answers or the process has died; running() then tells which,
        // so a failed start is not waited out for 30 s.
        return rs->start(net.inside("rs", {rsyslogd(), "-n", "-f", dir.path("rsyslog.conf"), "-i",
                                           dir.path("rsyslog.pid")}),
                         dir.path("rsyslog.err")) &&
               waitUntil(30000, [&] { return canConnect(server, 2514) || !rs->running(); }) && rs->running();
    };
    const auto killServer = [&] {
        rs->kill(SIGKILL);
        rs->wait(30000);
    };
    ASSERT_TRUE(startServer()) << trel_test::readFile(dir.path("rsyslog.err"));

    std::vector<std::unique_ptr<PacedWriter>> writers;
    std::unique_ptr<Process> ships[kHosts];
    const auto startShip = [&](int i) {
        ships[i] = std::make_unique<Process>();
        return ships[i]->start(net.inside(hostName(i), {kShip, "--host", hostName(i), "--window",
                                                        std::to_string(kWindow), dir.path(hostName(i) + ".log"),
                                                        "relp://" + server + ":2514"}),
                               dir.path(hostName(i) + ".err"));
    };
    for (int i = 0; i < kHosts; ++i) {
        TrelLog* h = trel_create();
        ASSERT_EQ(trel_new_file_nl(h, dir.path(hostName(i) + ".log").c_str(), kRing, 40), TREL_OK);
        trel_destroy(h);
        ASSERT_TRUE(startShip(i));
        writers.push_back(std::make_unique<PacedWriter>(dir.path(hostName(i) + ".log"), hostName(i)));
    }
    const auto pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    Arrivals arrivals(out);
    std::vector<int64_t> recoveries;
    std::string recoveryText;
    const auto healAndTime = [&](const std::vector<int>& hosts) {
        // Lines that arrived before the heal but were not read yet are taken in first, or they
        // would pass for a recovery.
        arrivals.update();
        std::map<int, size_t> before;
        for (int h : hosts) before[h] = arrivals.lines[h].size();
        const auto healed = Clock::now();
        for (int h : hosts) EXPECT_TRUE(net.heal(hostName(h)));
        std::map<int, int64_t> took;
        waitUntil(30000, [&] {
            arrivals.update();
            for (int h : hosts)
                if (took.count(h) == 0 && arrivals.lines[h].size() > before[h]) took[h] = msSince(healed);
            return took.size() == hosts.size();
        });
        for (int h : hosts) {
            const int64_t t = took.count(h) ? took[h] : 30000;
            recoveries.push_back(t);
            recoveryText += " " + hostName(h) + ":" + std::to_string(t) + "ms";
        }
    };

    pause(3000);
    killServer();  // 1. the server killed twice, started again each time
    pause(2000);
    ASSERT_TRUE(startServer());
    pause(3000);
    ASSERT_TRUE(net.cut(hostName(0)) && net.cut(hostName(1)));  // 2. hosts cut off past their rings
    pause(10000);
    healAndTime({0, 1});
    pause(2000);
    killServer();
    pause(1000);
    ASSERT_TRUE(startServer());
    pause(2000);
    for (int h : {2, 3}) {  // 3. shippers killed, started again
        ships[h]->kill(SIGKILL);
        ships[h]->wait(30000);
    }
    pause(1000);
    ASSERT_TRUE(startShip(2) && startShip(3));
    ASSERT_TRUE(net.cut(hostName(4)));  // 4. a short cut
    pause(3000);
    healAndTime({4});
    pause(2000);

    std::vector<uint32_t> written(kHosts);
    for (int i = 0; i < kHosts; ++i) {
        writers[size_t(i)]->stop();
        EXPECT_FALSE(writers[size_t(i)]->failed());
        written[size_t(i)] = writers[size_t(i)]->count();
    }
    for (int i = 0; i < kHosts; ++i) {
        const std::string done = "\nnext " + std::to_string(written[size_t(i)]) + "\n";
        EXPECT_TRUE(waitUntil(60000, [&] {
            return trel_test::readFile(dir.path(hostName(i) + ".log.ship-cursor")).find(done) != std::string::npos;
        })) << hostName(i) << "\n" << trel_test::readFile(dir.path(hostName(i) + ".err"));
        ships[i]->kill(SIGTERM);
        EXPECT_EQ(ships[i]->wait(30000), 0) << hostName(i);
    }
    // The cursors already stand behind the last record, so killing the server now must not take
    // any with it; the final read relies on that.
    killServer();
    arrivals.update();
    EXPECT_EQ(arrivals.strange, 0u);
    size_t allDuplicates = 0;
    for (int i = 0; i < kHosts; ++i) {
        SCOPED_TRACE(hostName(i));
        std::map<uint32_t, int> copies;
        struct Notice {
            uint32_t first, last;
            bool afterRestart;
        };
        std::vector<Notice> notices;
        size_t wrongText = 0;
        for (const auto& l : arrivals.lines[i]) {
            // Records have the form "h3-57", so " lost: " in the text marks a notice.
            const size_t at = l.message.find(" lost: ");
            if (at == std::string::npos) {
                wrongText += l.message != hostName(i) + "-" + std::to_string(l.rec);
                ++copies[l.rec];
                continue;
            }
            Notice n{};
            ASSERT_EQ(std::sscanf(l.message.c_str() + at, " lost: %u to %u", &n.first, &n.last), 2) << l.message;
            n.afterRestart = l.message.find("; after a restart") != std::string::npos;
            notices.push_back(n);
        }
        EXPECT_EQ(wrongText, 0u);
        size_t duplicates = 0, neither = 0, namedArrived = 0, lost = 0;
        for (const auto& [rec, c] : copies) duplicates += size_t(c - 1);
        // A notice sent again after a reconnect arrives again: one range, counted once.
        std::map<std::pair<uint32_t, uint32_t>, bool> ranges;
        // Copies of one notice share a range and fold into one entry, which counts as after a
        // restart if one of them said so.
        for (const Notice& n : notices) ranges[{n.first, n.last}] = ranges[{n.first, n.last}] || n.afterRestart;
        for (const auto& [range, afterRestart] : ranges) {
            size_t here = 0;
            for (uint32_t r = range.first; r <= range.second; ++r) here += copies.count(r);
            lost += range.second - range.first + 1;
            if (!afterRestart) {
                EXPECT_EQ(here, 0u) << "notice " << range.first << "-" << range.second << " names delivered records";
            }
            EXPECT_LE(here, 4u * kWindow);
            namedArrived += here;
        }
        // Nothing is written off here as lost by the server, so a record must have a delivered
        // copy or lie inside a range, both ends included.
        for (uint32_t r = 0; r < written[size_t(i)]; ++r) {
            bool named = false;
            for (const auto& [range, a] : ranges) named = named || (r >= range.first && r <= range.second);
            neither += copies.count(r) == 0 && !named;
        }
        EXPECT_EQ(neither, 0u) << "records neither delivered nor named lost";
        // Each reconnect or restart sends again at most the window, and what
        // was acknowledged since the last save.
        EXPECT_LE(duplicates, 10u * kWindow);
        if (i < 2) {
            EXPECT_FALSE(ranges.empty()) << "a host cut off for longer than its ring lost nothing";
        }
        allDuplicates += duplicates;
        std::printf("[ %s ] %u written, %zu delivered, %zu duplicates, %zu notices naming %zu lost (%zu delivered)\n",
                    hostName(i).c_str(), written[size_t(i)], copies.size(), duplicates, ranges.size(), lost,
                    namedArrived);
    }
    std::printf("[ fleet ] RELP: %zu duplicates; recovery after heals:%s\n", allDuplicates, recoveryText.c_str());
    for (int64_t r : recoveries) EXPECT_LE(r, kRecoveryBoundMs) << "recovery after a heal:" << recoveryText;
}

}  // namespace
