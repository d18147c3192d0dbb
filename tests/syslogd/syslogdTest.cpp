// trelsyslogd end to end: the daemon on sockets in a temporary folder, real
// senders (logger, a sender that speaks as syslog(3) does, hostile ones), and
// the records it leaves, read back with trel_parse_msg.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "kmsg.h"
#include "syslogFormat.h"
#include "testSupport.h"
#include "trel.h"
#include "trelMsg.h"

namespace {

const std::string kDaemon = TRELSYSLOGD_PATH;
const std::string kSender = SYSLOG_SENDER_PATH;

long long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Runs argv to its end (killed after ms) with standard output and error in
// the named files; its pid and exit status (-1 when it was killed).
std::pair<pid_t, int> runToEnd(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
                               int ms) {
    trel_test::Process p;
    if (!p.start(argv, out, err)) return {-1, -1};
    return {p.pid(), p.wait(ms)};
}

bool isSocket(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool connects(const std::string& path) {
    const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// One trelsyslogd, stopped by its pid.
class Daemon {
public:
    Daemon(const trel_test::TempDir& dir, const std::vector<std::string>& args)
        : errPath_(dir.path("daemon.err." + std::to_string(++count_))) {
        std::vector<std::string> argv{kDaemon};
        argv.insert(argv.end(), args.begin(), args.end());
        p_.start(argv, "/dev/null", errPath_);
    }
    // Waits for the socket to take datagrams; false if the daemon ended first.
    bool ready(const std::string& socket, int ms = 30000) {
        for (const long long until = nowMs() + ms; nowMs() < until; usleep(2000)) {
            if (connects(socket)) return true;
            if (!p_.running()) return false;
        }
        return false;
    }
    // Exit status after sig (or the status it already ended with); -1 when it
    // had to be killed after ms.
    int stop(int sig = SIGTERM, int ms = 30000) {
        p_.kill(sig);
        return exitStatus(ms);
    }
    int exitStatus(int ms) {
        const int status = p_.wait(ms);
        if (status < 0) p_.kill(SIGKILL);
        return status;
    }
    void signal(int sig) { p_.kill(sig); }
    pid_t pid() const { return p_.pid(); }
    std::string err() const { return trel_test::readFile(errPath_); }

private:
    static inline int count_ = 0;
    std::string errPath_;
    trel_test::Process p_;
};

struct Rec {
    int priority;
    std::string tag;
    int32_t pid;
    std::string text;
    int64_t micros = 0;
};

// Every record of the log, oldest first; plain records have priority -1.
std::vector<Rec> records(const std::string& path) {
    std::vector<Rec> out;
    TrelLog* log = trel_create();
    int r;
    while ((r = trel_open_file(log, path.c_str(), 0)) == TREL_ERR_LOCK) trel_close_file(log);
    uint32_t first = 0, last = 0;
    if (r == TREL_OK && trel_first_abs_rec(log, &first) == TREL_OK && trel_last_abs_rec(log, &last) == TREL_OK) {
        for (uint32_t n = first;; ++n) {
            char* text = nullptr;
            r = trel_read_abs_rec(log, n, &text);
            if (r == TREL_ERR_LOCK) {
                --n;
                continue;
            }
            if (r != TREL_OK) break;
            TrelMsg m;
            const std::string s(text);
            free(text);
            if (trel_parse_msg(s.data(), s.size(), &m) == 1)
                out.push_back({m.iPriority, std::string(m.pTag, m.iTagLength), m.iPid,
                               std::string(m.pText, m.iTextLength), m.iTimeMicros});
            else
                out.push_back({-1, "", -1, s});
            if (n == last) break;
        }
    }
    trel_destroy(log);
    return out;
}

// How many records the log has taken (it is fresh: numbers start at 0).
long countRecords(const std::string& path) {
    TrelLog* log = trel_create();
    int r;
    while ((r = trel_open_file(log, path.c_str(), 0)) == TREL_ERR_LOCK) trel_close_file(log);
    uint32_t last = 0;
    const long n = r == TREL_OK && trel_last_abs_rec(log, &last) == TREL_OK ? long(last) + 1 : 0;
    trel_destroy(log);
    return n;
}

std::vector<Rec> waitRecords(const std::string& log, size_t count, int ms = 30000) {
    std::vector<Rec> got;
    for (const long long until = nowMs() + ms; nowMs() < until; usleep(5000))
        if ((got = records(log)).size() >= count) break;
    return got;
}

const Rec* byTag(const std::vector<Rec>& recs, const std::string& tag) {
    for (const Rec& r : recs)
        if (r.tag == tag) return &r;
    return nullptr;
}

sockaddr_un address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}

// Sends one datagram, with descriptors passed along when fds is not empty.
bool sendDatagram(const std::string& path, const std::string& bytes, const std::vector<int>& fds = {}) {
    const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int big = 1 << 20;
    if (setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    sockaddr_un a = address(path);
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr h{};
    h.msg_name = &a;
    h.msg_namelen = sizeof a;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(fds.size() * sizeof(int)));
    if (!fds.empty()) {
        h.msg_control = control.data();
        h.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
    }
    const bool ok = sendmsg(s, &h, 0) == ssize_t(bytes.size());
    close(s);
    return ok;
}

// Runs the syslog(3)-style sender to its end; its pid and "sent N" count.
struct SenderRun {
    pid_t pid;
    int status;
    long sent;
};

long sentCount(const std::string& outFile) {
    const std::string out = trel_test::readFile(outFile);
    return out.rfind("sent ", 0) == 0 ? std::atol(out.c_str() + 5) : -1;
}

SenderRun sendAsSyslog(const trel_test::TempDir& dir, const std::string& socket, std::vector<std::string> args) {
    std::vector<std::string> argv{kSender, socket, "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = dir.path("sender.out");
    const auto [pid, status] = runToEnd(argv, out, dir.path("sender.err"), 30000);
    return {pid, status, sentCount(out)};
}

bool makeLog(const std::string& path, uint32_t lines, uint16_t width) {
    TrelLog* log = trel_create();
    const int r = trel_new_file_nl(log, path.c_str(), lines, width);
    trel_destroy(log);
    return r == TREL_OK;
}

// A program of the tests: missing, it fails the test under CI and skips it elsewhere.
bool haveProgram(const std::string& path, const char* package) {
    if (access(path.c_str(), X_OK) == 0) return true;
    if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true")
        ADD_FAILURE() << path << " (Debian package " << package << ") is missing";
    return false;
}

// The counts of the daemon's closing line on standard error.
struct Summary {
    long received = -1, stored = -1, lost = -1;
};
Summary summary(const std::string& err) {
    std::smatch m;
    Summary s;
    if (std::regex_search(err, m, std::regex("stopped: (\\d+) messages received, (\\d+) stored, (\\d+) lost"))) {
        s.received = std::stol(m[1]);
        s.stored = std::stol(m[2]);
        s.lost = std::stol(m[3]);
    }
    return s;
}

TEST(Syslogd, SyslogStyleSendersAreStoredWithTheirRealPids) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log"), sock = dir.path("log.sock");
    Daemon d(dir, {"--socket", sock, "--create-lines", "500", log});
    ASSERT_TRUE(d.ready(sock)) << d.err();
    struct stat st;
    ASSERT_EQ(lstat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u) << "every local user may log";

    struct Case {
        std::vector<std::string> args;
        const char* tag;
        int priority;
        std::string text;  // "%" stands for nothing claimed
    };
    const Case cases[] = {
        {{"-t", "own", "-p", "27", "-m", "hello"}, "own", 27, "hello"},
        {{"-t", "claims1", "-c", "1", "-m", "x"}, "claims1", 13, "[claimed 1] x"},
        {{"-t", "nopid", "-n", "-p", "86", "-m", "y"}, "nopid", 86, "y"},
    };
    std::map<std::string, pid_t> pids;
    for (const Case& c : cases) {
        const SenderRun s = sendAsSyslog(dir, sock, c.args);
        ASSERT_EQ(s.status, 0);
        pids[c.tag] = s.pid;
    }
    const std::vector<Rec> recs = waitRecords(log, std::size(cases));
    ASSERT_EQ(recs.size(), std::size(cases));
    for (const Case& c : cases) {
        const Rec* r = byTag(recs, c.tag);
        ASSERT_NE(r, nullptr) << c.tag;
        EXPECT_EQ(r->priority, c.priority) << c.tag;
        EXPECT_EQ(r->pid, pids[c.tag]) << c.tag << ": the kernel's pid, not the claim";
        EXPECT_EQ(r->text, c.text) << c.tag;
    }
    EXPECT_EQ(d.stop(), 0) << d.err();
    EXPECT_FALSE(std::filesystem::exists(sock)) << "the socket goes at exit";
}

TEST(Syslogd, LoggerMessagesAreStored) {
    const char* logger = "/usr/bin/logger";
    if (!haveProgram(logger, "bsdutils")) GTEST_SKIP() << logger << " is missing";
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log"), sock = dir.path("log.sock");
    Daemon d(dir, {"--socket", sock, "--create-lines", "500", log});
    ASSERT_TRUE(d.ready(sock)) << d.err();
    std::map<std::string, pid_t> pids;
    for (const char* format : {"--rfc3164", "--rfc5424"}) {
        const std::string tag = std::string("lg") + (format + 5);
        const auto [pid, status] = runToEnd({logger, format, "-u", sock, "-t", tag, "-p", "daemon.err", "from logger"},
                                            "/dev/null", dir.path("logger.err"), 30000);
        ASSERT_EQ(status, 0) << trel_test::readFile(dir.path("logger.err"));
        pids[tag] = pid;
    }
    const std::vector<Rec> recs = waitRecords(log, 2);
    ASSERT_EQ(recs.size(), 2u);
    for (const auto& [tag, pid] : pids) {
        const Rec* r = byTag(recs, tag);
        ASSERT_NE(r, nullptr) << tag;
        EXPECT_EQ(r->priority, 27);
        EXPECT_EQ(r->pid, pid);
        // RFC 5424 structured data, when logger sends some, stays before the text.
        EXPECT_TRUE(r->text.size() >= 11 && r->text.compare(r->text.size() - 11, 11, "from logger") == 0) << r->text;
    }
    EXPECT_EQ(d.stop(), 0) << d.err();
}

TEST(Syslogd, HostileDatagramsAreStoredOrCutNeverFatal) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log"), sock = dir.path("log.sock");
    Daemon d(dir, {"--socket", sock, "--create-lines", "40000", "--width", "200", log});
    ASSERT_TRUE(d.ready(sock)) << d.err();
    const std::string fdDir = "/proc/" + std::to_string(d.pid()) + "/fd";
    auto openFds = [&] {
        size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(fdDir); it != std::filesystem::directory_iterator(); ++it)
            ++n;
        return n;
    };
    const size_t fdsBefore = openFds();

    std::mt19937 rng(15);
    const unsigned randomCount = 2000;
    for (unsigned i = 0; i < randomCount; ++i) {
        std::string bytes(rng() % 600, '\0');
        for (char& c : bytes) c = char(rng());
        if (i % 3 == 0 && bytes.size() > 4) bytes.replace(0, 4, i % 2 ? "<13>" : "<9>1");
        ASSERT_TRUE(sendDatagram(sock, bytes));
    }
    // Descriptors passed along are closed, not collected.
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(sendDatagram(sock, "<13>fds: passed", std::vector<int>(8, null)));
    close(null);
    // Longer than the daemon takes (64 KiB): the lines that came are kept,
    // the last one cut: 65536 - 9 bytes of text are 13105 lines and "li".
    std::string big = "<13>big: ";
    while (big.size() < 100000) big += "line\n";
    ASSERT_TRUE(sendDatagram(sock, big));
    const size_t bigRecords = 13106;

    for (const long long until = nowMs() + 60000;
         nowMs() < until && countRecords(log) < long(randomCount + 5 + bigRecords);)
        usleep(5000);
    EXPECT_EQ(openFds(), fdsBefore);
    EXPECT_EQ(d.stop(), 0) << d.err();
    const Summary s = summary(d.err());
    EXPECT_EQ(s.received, long(randomCount + 6)) << d.err();
    EXPECT_EQ(s.stored, s.received);
    EXPECT_EQ(s.lost, 0);

    size_t bigLines = 0, fdRecords = 0;
    for (const Rec& r : records(log)) {
        ASSERT_NE(r.priority, -1) << "every record a message record: " << r.text;
        ASSERT_EQ(r.text.find_first_of(std::string("\t\r\x1b\x7f", 4)), std::string::npos) << r.text;
        if (r.tag == "fds") ++fdRecords;
        if (r.tag != "big") continue;
        if (++bigLines < bigRecords) {
            ASSERT_EQ(r.text, "line");
        } else {
            EXPECT_EQ(r.text, std::string("li") + trelsyslogd::kCutMark);
        }
    }
    EXPECT_EQ(fdRecords, 5u);
    EXPECT_EQ(bigLines, bigRecords);
}

TEST(Syslogd, SocketFilesAreReplacedOnlyWhenStale) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log"), sock = dir.path("log.sock");
    ASSERT_TRUE(makeLog(log, 100, 200));

    {  // Something else at the path is left alone.
        trel_test::writeFile(sock, "not a socket");
        Daemon d(dir, {"--socket", sock, log});
        EXPECT_EQ(d.exitStatus(30000), 1);
        EXPECT_NE(d.err().find("trelsyslogd: " + sock + ": exists and is not a socket"), std::string::npos)
            << d.err();
        EXPECT_EQ(trel_test::readFile(sock), "not a socket");
        unlink(sock.c_str());
    }
    const int other = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = address(sock);
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    {  // A socket that another program listens on is not taken over.
        Daemon d(dir, {"--socket", sock, log});
        EXPECT_EQ(d.exitStatus(30000), 1);
        EXPECT_NE(d.err().find("another program listens on it"), std::string::npos) << d.err();
        EXPECT_TRUE(isSocket(sock));
    }
    close(other);  // its file stays behind: stale
    {
        Daemon d(dir, {"--socket", sock, log});
        ASSERT_TRUE(d.ready(sock)) << d.err();
        ASSERT_TRUE(sendDatagram(sock, "<13>t: after the stale one"));
        EXPECT_EQ(waitRecords(log, 1).size(), 1u);
        // Whatever stands at the path at exit and is not its socket stays.
        unlink(sock.c_str());
        trel_test::writeFile(sock, "mine now");
        EXPECT_EQ(d.stop(), 0) << d.err();
        EXPECT_EQ(trel_test::readFile(sock), "mine now");
    }
}

// How often the text occurs in s.
size_t occurrences(const std::string& s, const std::string& text) {
    size_t n = 0;
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
    return n;
}

bool waitErr(const Daemon& d, const std::string& text, int ms = 30000) {
    for (const long long until = nowMs() + ms; nowMs() < until; usleep(5000))
        if (d.err().find(text) != std::string::npos) return true;
    return false;
}

// Lines enough that the datagrams sent until the switch shows, every 10 ms
// for at most 30 s, never wrap the log they land in.
constexpr uint32_t kRoomy = 4000;

TEST(Syslogd, SighupOpensTheLogAgainAfterItIsMadeAnew) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log"), sock = dir.path("log.sock"), old = dir.path("old.log");
    ASSERT_TRUE(makeLog(log, kRoomy, 200));
    Daemon d(dir, {"--socket", sock, log});
    ASSERT_TRUE(d.ready(sock)) << d.err();
    ASSERT_TRUE(sendDatagram(sock, "<13>t: before"));
    ASSERT_EQ(waitRecords(log, 1).size(), 1u);
    ASSERT_EQ(rename(log.c_str(), old.c_str()), 0);
    ASSERT_TRUE(makeLog(log, kRoomy, 200));
    d.signal(SIGHUP);
    // The signal and the datagrams reach the daemon by different roads: send
    // until the new log takes them; those before may still go to the old one.
    int afters = 0;
    std::vector<Rec> now;
    for (const long long until = nowMs() + 30000; nowMs() < until && now.empty(); usleep(10000)) {
        ASSERT_TRUE(sendDatagram(sock, "<13>t: after " + std::to_string(afters++)));
        now = waitRecords(log, 1, 20);
    }
    ASSERT_FALSE(now.empty());
    const std::vector<Rec> before = records(old);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before[0].text, "before");
    const std::vector<Rec> after = waitRecords(log, size_t(afters) - (before.size() - 1));
    ASSERT_EQ(before.size() + after.size(), size_t(afters) + 1) << "each message in one of the two";
    for (size_t i = 0; i < after.size(); ++i)
        EXPECT_EQ(after[i].text, "after " + std::to_string(afters - int(after.size()) + int(i)));

    // Removed, and nothing there to open again: what arrives is kept, never
    // stored into the removed file; a stop before the log is back counts it.
    ASSERT_EQ(unlink(log.c_str()), 0);
    d.signal(SIGHUP);
    ASSERT_TRUE(sendDatagram(sock, "<13>t: still"));
    ASSERT_TRUE(waitErr(d, "cannot open again")) << d.err();
    ASSERT_TRUE(waitErr(d, "removed; keeping what arrives")) << d.err();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sendDatagram(sock, "<13>t: queued behind it"));
    EXPECT_EQ(d.stop(), 0);
    EXPECT_NE(d.err().find("stopped while the log was missing: 4 messages not stored"), std::string::npos)
        << d.err();
    EXPECT_EQ(summary(d.err()).stored, afters + 1);
    EXPECT_EQ(summary(d.err()).lost, 4);
}

TEST(Syslogd, ALogMadeAnewIsOpenedAgainWithoutASignal) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log"), sock = dir.path("log.sock"), old = dir.path("old.log"),
                      next = dir.path("next.log");
    ASSERT_TRUE(makeLog(log, kRoomy, 200));
    Daemon d(dir, {"--socket", sock, log});
    ASSERT_TRUE(d.ready(sock)) << d.err();
    ASSERT_TRUE(sendDatagram(sock, "<13>t: before"));
    ASSERT_EQ(waitRecords(log, 1).size(), 1u);

    // Another log renamed over it (the old one kept by a second name): appends
    // to the old file still work, so only a look at the path tells; until
    // then messages may still go there, each to one of the two.
    ASSERT_EQ(link(log.c_str(), old.c_str()), 0);
    ASSERT_TRUE(makeLog(next, kRoomy, 200));
    ASSERT_EQ(rename(next.c_str(), log.c_str()), 0);
    int afters = 0;
    std::vector<Rec> now;
    for (const long long until = nowMs() + 30000; nowMs() < until && now.empty(); usleep(20000)) {
        ASSERT_TRUE(sendDatagram(sock, "<13>t: after " + std::to_string(afters++)));
        now = waitRecords(log, 1, 20);
    }
    ASSERT_FALSE(now.empty()) << d.err();
    std::vector<std::string> seen;
    for (const Rec& r : records(old))
        if (r.text.rfind("after ", 0) == 0) seen.push_back(r.text);
    const size_t inOld = seen.size();
    for (const Rec& r : waitRecords(log, size_t(afters) - inOld)) seen.push_back(r.text);
    ASSERT_EQ(seen.size(), size_t(afters)) << "each message in one of the two";
    for (int i = 0; i < afters; ++i) EXPECT_EQ(seen[size_t(i)], "after " + std::to_string(i));
    EXPECT_EQ(occurrences(d.err(), "another file is at the path now; opened it"), 1u) << d.err();

    // Made anew in place with another geometry: the first append finds out,
    // and the same message goes to the new log, cut to what that one takes.
    ASSERT_TRUE(makeLog(log, 3, 300));
    ASSERT_TRUE(sendDatagram(sock, "<13>t: " + std::string(2000, 'a')));
    const std::vector<Rec> recs = waitRecords(log, 1);
    ASSERT_EQ(recs.size(), 1u) << d.err();
    const std::string& cut = recs[0].text;
    EXPECT_EQ(cut.rfind("aaa", 0), 0u) << cut;
    EXPECT_LT(cut.size(), 1000u);
    EXPECT_EQ(cut.substr(cut.size() - trelsyslogd::kCutMarkLength), trelsyslogd::kCutMark);
    EXPECT_EQ(d.stop(), 0) << d.err();
    EXPECT_EQ(occurrences(d.err(), "the log was made anew; opened it again"), 1u) << d.err();
    EXPECT_EQ(summary(d.err()).lost, 0) << d.err();
}

// The counts go to the metrics file too, per socket.
TEST(Syslogd, ALogMadeAnewThatCannotBeOpenedCountsTheMessagesNotStored) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log"), sock = dir.path("log.sock"), other = dir.path("other.sock");
    const std::string metrics = dir.path("syslogd.prom");
    ASSERT_TRUE(makeLog(log, 100, 200));
    Daemon d(dir, {"--socket", sock, "--socket", other, "--metrics-file", metrics, log});
    ASSERT_TRUE(d.ready(sock)) << d.err();
    ASSERT_TRUE(sendDatagram(sock, "<13>t: before"));
    ASSERT_EQ(waitRecords(log, 1).size(), 1u);

    trel_test::writeFile(log, std::string(4096, 'x'));  // no log any more, same file
    ASSERT_TRUE(sendDatagram(sock, "<13>t: lost"));
    ASSERT_TRUE(waitErr(d, "1 messages not stored")) << d.err();
    EXPECT_NE(d.err().find("cannot open the log again: " + std::string(trel_error_str(TREL_ERR_NOT_LOG))),
              std::string::npos)
        << d.err();

    // A log again: the next message finds it, and so does the count. The
    // count is tried once a second, so it may come before the message.
    ASSERT_TRUE(makeLog(log, 50, 250));
    ASSERT_TRUE(sendDatagram(other, "<13>t: back"));
    const std::vector<Rec> recs = waitRecords(log, 2);
    ASSERT_EQ(recs.size(), 2u) << d.err();
    const bool countFirst = recs[0].tag == "trelsyslogd";
    const Rec& back = recs[countFirst ? 1 : 0];
    const Rec& count = recs[countFirst ? 0 : 1];
    EXPECT_EQ(back.tag, "t");
    EXPECT_EQ(back.text, "back");
    EXPECT_EQ(count.tag, "trelsyslogd");
    EXPECT_EQ(count.text.rfind("1 message could not be stored: ", 0), 0u) << count.text;
    EXPECT_EQ(d.stop(), 0) << d.err();
    const Summary s = summary(d.err());
    EXPECT_EQ(s.stored, 2);
    EXPECT_EQ(s.lost, 1);
    const std::string m = trel_test::readFile(metrics);
    for (const std::string& line :
         {"trelsyslogd_received_total{socket=\"" + sock + "\"} 2\n", "trelsyslogd_stored_total{socket=\"" + sock + "\"} 1\n",
          "trelsyslogd_lost_total{socket=\"" + sock + "\"} 1\n", "trelsyslogd_received_total{socket=\"" + other + "\"} 1\n",
          "trelsyslogd_stored_total{socket=\"" + other + "\"} 1\n", "trelsyslogd_lost_total{socket=\"" + other + "\"} 0\n"})
        EXPECT_NE(m.find(line), std::string::npos) << line << m;
    const char* promtool = "/usr/bin/promtool";
    if (!haveProgram(promtool, "prometheus")) GTEST_SKIP() << promtool << " is missing";
    EXPECT_EQ(std::system((std::string(promtool) + " check metrics < '" + metrics + "'").c_str()), 0) << m;
}

TEST(Syslogd, SigtermWhileSendingLosesNothingReceived) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log"), sock = dir.path("log.sock");
    const int senders = 4;
    const long each = 50000;
    Daemon d(dir, {"--socket", sock, "--create-lines", std::to_string(senders * each + 10), "--width", "80", log});
    ASSERT_TRUE(d.ready(sock)) << d.err();
    std::vector<trel_test::Process> senderProcs(static_cast<size_t>(senders));
    for (int i = 0; i < senders; ++i)
        senderProcs[size_t(i)].start({kSender, sock, std::to_string(each), "-t", "s" + std::to_string(i)},
                              dir.path("s" + std::to_string(i) + ".out"), "/dev/null");
    // Stop it while they send.
    for (const long long until = nowMs() + 10000; nowMs() < until && countRecords(log) < 2000;) usleep(1000);
    EXPECT_EQ(d.stop(), 0) << d.err();
    long sent = 0;
    std::vector<long> sentBy;
    for (int i = 0; i < senders; ++i) {
        senderProcs[size_t(i)].wait(60000);
        sentBy.push_back(sentCount(dir.path("s" + std::to_string(i) + ".out")));
        sent += sentBy.back();
    }
    const Summary s = summary(d.err());
    EXPECT_EQ(s.lost, 0) << d.err();
    EXPECT_EQ(s.received, s.stored) << d.err();
    EXPECT_EQ(s.received, sent) << "every send that succeeded was received";
    EXPECT_LT(sent, senders * each) << "stopped while the senders were still sending";

    // Each sender's messages are all there, in order, once.
    const std::vector<Rec> recs = records(log);
    EXPECT_EQ(long(recs.size()), sent);
    std::vector<long> next(size_t(senders), 0);
    for (const Rec& r : recs) {
        const int i = r.tag.size() == 2 && r.tag[0] == 's' ? r.tag[1] - '0' : -1;
        ASSERT_TRUE(i >= 0 && i < senders) << r.tag;
        ASSERT_EQ(r.text, "message " + std::to_string(next[size_t(i)]++));
    }
    for (int i = 0; i < senders; ++i) EXPECT_EQ(next[size_t(i)], sentBy[size_t(i)]) << "s" << i;
}

// The commands' lock wait, shortened for a test, for the daemons it starts.
class ShortLockWait {
public:
    explicit ShortLockWait(const char* ms) { setenv("TRELTOOLS_LOCK_WAIT_MS", ms, 1); }
    ~ShortLockWait() { unsetenv("TRELTOOLS_LOCK_WAIT_MS"); }
};

TEST(Syslogd, MessagesThatCannotBeStoredAreCountedInTheLog) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log"), sock = dir.path("log.sock");
    ASSERT_TRUE(makeLog(log, 100, 200));
    const ShortLockWait wait("500");
    Daemon d(dir, {"--socket", sock, log});
    ASSERT_TRUE(d.ready(sock)) << d.err();
    const int sent = 3;
    {
        trel_test::LockPeer lock(log);
        ASSERT_TRUE(lock.holdFor(F_WRLCK, 2500));  // longer than the daemon waits for it (0.5 s)
        for (int i = 0; i < sent; ++i) ASSERT_TRUE(sendDatagram(sock, "<13>t: m" + std::to_string(i)));
        lock.releasing(5000);
    }
    std::vector<Rec> recs;
    long reported = 0;
    for (const long long until = nowMs() + 8000; nowMs() < until && reported == 0; usleep(20000)) {
        recs = records(log);
        for (const Rec& r : recs) {
            std::smatch m;
            if (r.tag == "trelsyslogd" &&
                std::regex_match(r.text, m, std::regex("(\\d+) messages? could not be stored: .+"))) {
                EXPECT_EQ(r.pid, d.pid());
                EXPECT_EQ(r.priority, 44) << "syslog.warning";
                reported += std::stol(m[1]);
            }
        }
    }
    EXPECT_GE(reported, 1) << d.err();
    EXPECT_EQ(d.stop(), 0);
    const Summary s = summary(d.err());
    EXPECT_EQ(s.lost, reported) << d.err();
    EXPECT_EQ(s.stored + s.lost, sent);
    EXPECT_NE(d.err().find("trelsyslogd: " + log + ": "), std::string::npos) << d.err();
}

// Waits until every thread of pid is stopped (after SIGSTOP).
bool waitStopped(pid_t pid, int ms = 30000) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const long long until = nowMs() + ms; nowMs() < until; usleep(2000)) {
        bool all = true;
        for (const auto& t : std::filesystem::directory_iterator(tasks)) {
            const std::string stat = trel_test::readFile(t.path().string() + "/stat");
            const size_t close = stat.rfind(')');
            if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') all = false;
        }
        if (all) return true;
    }
    return false;
}

TEST(Syslogd, AFullFileSystemStoresWhatFitsAndCountsItExactly) {
    trel_test::TempDir dir;
    trel_test::SmallFs fs(256 * 1024);
    ASSERT_TRUE(fs.mounted()) << fs.why();
    // Lines 0 to 3 are stored; line 4 on lies in a hole that a full file
    // system cannot fill.
    const std::string log = fs.path("a.log"), sock = dir.path("log.sock");
    ASSERT_TRUE(trel_test::writeSparseBinaryLog(log, 1021, 64, 4096));
    Daemon d(dir, {"--socket", sock, log});
    ASSERT_TRUE(d.ready(sock)) << d.err();
    ASSERT_TRUE(fs.fill());
    // Messages queued while the daemon is stopped reach it as one batch,
    // which goes in only in part. A socket queues 10 (net.unix.max_dgram_qlen)
    // before senders wait.
    d.signal(SIGSTOP);
    ASSERT_TRUE(waitStopped(d.pid()));
    const int sent = 9;
    for (int i = 0; i < sent; ++i) ASSERT_TRUE(sendDatagram(sock, "<13>t: m" + std::to_string(i)));
    d.signal(SIGCONT);
    EXPECT_EQ(d.stop(), 0);
    const Summary s = summary(d.err());
    EXPECT_EQ(s.received, sent) << d.err();
    EXPECT_EQ(s.stored, 4) << d.err();
    EXPECT_EQ(s.lost, sent - 4) << d.err();
    EXPECT_NE(d.err().find(std::strerror(ENOSPC)), std::string::npos) << d.err();
    EXPECT_EQ(d.err().find("made anew"), std::string::npos) << d.err();
    fs.release();
    const std::vector<Rec> recs = records(log);
    ASSERT_EQ(recs.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(recs[i].text, "m" + std::to_string(i));
}

// --checksums makes the log it creates the checksummed variant; messages go
// in as into any log.
TEST(Syslogd, ALogItCreatesCanCarryChecksums) {
    const char* logger = "/usr/bin/logger";
    if (!haveProgram(logger, "bsdutils")) GTEST_SKIP() << logger << " is missing";
    trel_test::TempDir dir;
    const std::string log = dir.path("c.log"), sock = dir.path("log.sock");
    Daemon d(dir, {"--socket", sock, "--create-lines", "300", "--checksums", log});
    ASSERT_TRUE(d.ready(sock)) << d.err();
    const auto [pid, status] = runToEnd({logger, "-u", sock, "-t", "crc", "checked text"}, "/dev/null",
                                        dir.path("logger.err"), 30000);
    ASSERT_EQ(status, 0) << trel_test::readFile(dir.path("logger.err"));
    const std::vector<Rec> recs = waitRecords(log, 1);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "checked text");
    EXPECT_EQ(recs[0].pid, pid);
    EXPECT_EQ(trel_test::readFile(log).substr(0, 8), "#!trelc ");
    EXPECT_EQ(d.stop(), 0) << d.err();
}

TEST(Syslogd, BadSetupsAreRefusedWithAReason) {
    trel_test::TempDir dir;
    const std::string narrow = dir.path("narrow.log"), sock = dir.path("s");
    ASSERT_TRUE(makeLog(narrow, 10, 20));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {{"--socket", sock, dir.path("missing.log")}, 1, "trelsyslogd: " + dir.path("missing.log") + ": "},
        {{"--socket", sock, narrow}, 1, "takes records of at most"},
        {{"--socket", dir.path(std::string(120, 'x')), "--create-lines", "10", dir.path("b.log")}, 1,
         "not a usable socket path"},
        {{"--socket", sock}, 2, "no log file named"},
        {{"--width", "50", narrow}, 2, "--width goes with --create-lines"},
        {{"--checksums", narrow}, 2, "--checksums goes with --create-lines"},
        {{"--socket", sock, "--create-lines", "5", "--width", "20", dir.path("c.log")}, 2, "takes no message of 256"},
        {{"--socket", sock, "--rate-limit", "10", narrow}, 2, "--rate-limit wants BURST/SECONDS"},
        {{"--socket", sock, "--rate-limit", "0/1", narrow}, 2, "not '0/1'"},
        {{"--socket", sock, "--kmsg=", narrow}, 2, "--kmsg wants a path"},
        {{"--socket", sock, "--kmsg=" + dir.path("no-kmsg"), "--create-lines", "100", dir.path("d.log")}, 1,
         "trelsyslogd: " + dir.path("no-kmsg") + ": No such file"},
    };
    for (const Case& c : cases) {
        Daemon d(dir, c.args);
        EXPECT_EQ(d.exitStatus(30000), c.status) << c.err;
        EXPECT_NE(d.err().find(c.err), std::string::npos) << d.err();
        EXPECT_FALSE(std::filesystem::exists(sock));
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path("c.log"))) << "no log made that it would refuse";
}

// The open at the start waits for a writer within the commands' one bound,
// then gives up with the one message.
TEST(Syslogd, ALogLockedThroughTheStartIsGivenUpOn) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log"), sock = dir.path("s");
    ASSERT_TRUE(makeLog(log, 100, 200));
    trel_test::LockPeer lock(log);
    ASSERT_TRUE(lock.hold(F_WRLCK));
    const ShortLockWait wait("300");
    Daemon d(dir, {"--socket", sock, log});
    EXPECT_EQ(d.exitStatus(30000), 1);
    EXPECT_EQ(d.err(), "trelsyslogd: " + log +
                           ": Could not lock file for writing. (another process kept the log locked; gave up after "
                           "0.300 s)\n");
    EXPECT_FALSE(std::filesystem::exists(sock));
}

// -C is the create option, with the old -c and the long form beside it.
TEST(Syslogd, EverySpellingOfTheCreateOptionCreatesTheLog) {
    trel_test::TempDir dir;
    for (const char* spelling : {"-C", "-c", "--create-lines"}) {
        SCOPED_TRACE(spelling);
        const std::string log = dir.path(std::string("log") + spelling), sock = dir.path("s");
        Daemon d(dir, {"--socket", sock, spelling, "300", log});
        ASSERT_TRUE(d.ready(sock)) << d.err();
        ASSERT_TRUE(sendDatagram(sock, "<13>t: made"));
        ASSERT_EQ(waitRecords(log, 1).size(), 1u) << d.err();
        EXPECT_EQ(d.stop(), 0) << d.err();
    }
}

// ---- the log removed under the daemon ------------------------------------------

TEST(Syslogd, ALogRemovedKeepsWhatArrivesUntilItIsBack) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log"), sock = dir.path("log.sock"), old = dir.path("old.log");
    ASSERT_TRUE(makeLog(log, 100, 200));
    Daemon d(dir, {"--socket", sock, log});
    ASSERT_TRUE(d.ready(sock)) << d.err();
    ASSERT_TRUE(sendDatagram(sock, "<13>t: before"));
    ASSERT_EQ(waitRecords(log, 1).size(), 1u);

    ASSERT_EQ(link(log.c_str(), old.c_str()), 0);  // to look into the removed file afterwards
    ASSERT_EQ(unlink(log.c_str()), 0);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(sendDatagram(sock, "<13>t: kept " + std::to_string(i)));
    ASSERT_TRUE(waitErr(d, "trelsyslogd: " + log + ": removed; keeping what arrives until the log is back"))
        << d.err();
    ASSERT_TRUE(makeLog(log, 100, 200));
    const std::vector<Rec> recs = waitRecords(log, 5);
    ASSERT_EQ(recs.size(), 5u) << d.err();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(recs[size_t(i)].text, "kept " + std::to_string(i));
    EXPECT_NE(d.err().find("the log is back; storing what was kept"), std::string::npos) << d.err();
    EXPECT_EQ(records(old).size(), 1u) << "nothing went into the removed file";
    EXPECT_EQ(d.stop(), 0);
    const Summary sum = summary(d.err());
    EXPECT_EQ(sum.stored, 6);
    EXPECT_EQ(sum.lost, 0);
}

TEST(Syslogd, ALogRemovedIsMadeAnewWithCreateLines) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log"), sock = dir.path("log.sock");
    Daemon d(dir, {"--socket", sock, "--create-lines", "100", log});
    ASSERT_TRUE(d.ready(sock)) << d.err();
    ASSERT_TRUE(sendDatagram(sock, "<13>t: before"));
    ASSERT_EQ(waitRecords(log, 1).size(), 1u);
    ASSERT_EQ(unlink(log.c_str()), 0);
    ASSERT_TRUE(sendDatagram(sock, "<13>t: after"));
    const std::vector<Rec> recs = waitRecords(log, 1);
    ASSERT_EQ(recs.size(), 1u) << d.err();
    EXPECT_EQ(recs[0].text, "after");
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(occurrences(d.err(), "removed; made it anew"), 1u) << d.err();
    EXPECT_EQ(summary(d.err()).stored, 2);
}

// ---- sockets from the service manager, readiness --------------------------------

// The program at path, or a skip (a failure in CI) naming the package.
// A datagram socket of the test's own, as a service manager's NOTIFY_SOCKET.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un a = address(path);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
    }
    ~NotifySocket() { close(fd_); }
    // The next message and its sender's pid; "" after ms without one.
    std::pair<std::string, pid_t> next(int ms = 30000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return {"", -1};
        char buf[4096];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec iov{buf, sizeof buf};
        msghdr h{};
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        h.msg_control = control;
        h.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd_, &h, 0);
        pid_t pid = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c))
            if (c->cmsg_type == SCM_CREDENTIALS) {
                ucred cred;
                std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                pid = cred.pid;
            }
        return {n > 0 ? std::string(buf, size_t(n)) : std::string(), pid};
    }

private:
    int fd_;
};

// Sets variables for the children started while it lives.
class Environment {
public:
    void set(const std::string& name, const std::string& value) {
        const char* old = getenv(name.c_str());
        saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
        setenv(name.c_str(), value.c_str(), 1);
    }
    ~Environment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had) setenv(it->name.c_str(), it->value.c_str(), 1);
            else unsetenv(it->name.c_str());
        }
    }

private:
    struct Saved {
        std::string name;
        bool had;
        std::string value;
    };
    std::vector<Saved> saved_;
};

const std::string kSocketActivate = "/usr/bin/systemd-socket-activate";

TEST(Syslogd, SocketsPassedByTheServiceManagerAreUsedAndReadinessIsTold) {
    if (!haveProgram(kSocketActivate, "systemd")) GTEST_SKIP() << kSocketActivate << " is missing";
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log"), sock = dir.path("syslog"), own = dir.path("own.sock");
    NotifySocket notify(dir.path("notify"));
    Environment env;
    env.set("NOTIFY_SOCKET", dir.path("notify"));
    trel_test::Process p;
    // It binds the socket, waits for the first datagram, then becomes the daemon.
    ASSERT_TRUE(p.start({kSocketActivate, "--datagram", "-l", sock, "-E", "NOTIFY_SOCKET", kDaemon, "--socket", own,
                         "--create-lines", "100", log},
                        "/dev/null", dir.path("err")));
    for (const long long until = nowMs() + 30000; nowMs() < until && !isSocket(sock);) usleep(2000);
    ASSERT_TRUE(sendDatagram(sock, "<13>t: first"));
    const auto [ready, from] = notify.next();
    EXPECT_EQ(ready.rfind("READY=1\n", 0), 0u) << ready << trel_test::readFile(dir.path("err"));
    EXPECT_EQ(from, p.pid()) << "the daemon itself says so, in the process it was started as";
    ASSERT_TRUE(sendDatagram(sock, "<13>t: second"));
    std::vector<Rec> recs = waitRecords(log, 2);
    ASSERT_EQ(recs.size(), 2u) << trel_test::readFile(dir.path("err"));
    EXPECT_EQ(recs[0].text, "first") << "the datagram that started it is kept";
    EXPECT_EQ(recs[1].text, "second");
    ASSERT_TRUE(sendDatagram(own, "<13>t: own socket"));
    recs = waitRecords(log, 3);
    ASSERT_EQ(recs.size(), 3u) << trel_test::readFile(dir.path("err"));
    EXPECT_EQ(recs[2].text, "own socket");
    p.kill(SIGTERM);
    EXPECT_EQ(notify.next().first, "STOPPING=1");
    EXPECT_EQ(p.wait(30000), 0) << trel_test::readFile(dir.path("err"));
    EXPECT_TRUE(isSocket(sock)) << "the manager's socket file is the manager's";
    EXPECT_FALSE(std::filesystem::exists(own)) << "its own one goes";
}

TEST(Syslogd, APassedSocketOfAnotherKindIsRefused) {
    if (!haveProgram(kSocketActivate, "systemd")) GTEST_SKIP() << kSocketActivate << " is missing";
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log"), sock = dir.path("stream");
    trel_test::Process p;
    ASSERT_TRUE(p.start({kSocketActivate, "-l", sock, kDaemon, "--create-lines", "100", log}, "/dev/null",
                        dir.path("err")));
    // It binds, then listens: a connection may be refused for a moment.
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = address(sock);
    bool connected = false;
    for (const long long until = nowMs() + 30000; nowMs() < until && !connected; usleep(2000))
        connected = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ASSERT_TRUE(connected) << std::strerror(errno);
    EXPECT_EQ(p.wait(30000), 1);
    close(s);
    EXPECT_NE(trel_test::readFile(dir.path("err")).find("passed descriptor 3 is not a local datagram socket"),
              std::string::npos)
        << trel_test::readFile(dir.path("err"));
}

// Variables meant for another process (a parent that left them set) are
// not the daemon's: it binds its own socket and leaves descriptor 3 alone.
TEST(Syslogd, ListenVariablesForAnotherProcessAreIgnored) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log"), sock = dir.path("log.sock");
    Environment env;
    env.set("LISTEN_PID", "1");
    env.set("LISTEN_FDS", "1");
    Daemon d(dir, {"--socket", sock, "--create-lines", "100", log});
    ASSERT_TRUE(d.ready(sock)) << d.err();
    ASSERT_TRUE(sendDatagram(sock, "<13>t: own"));
    EXPECT_EQ(waitRecords(log, 1).size(), 1u);
    EXPECT_EQ(d.stop(), 0) << d.err();
}

// Without CAP_NET_ADMIN the receive buffer stops at net.core.rmem_max, and
// the daemon says so instead of going on quietly with a smaller one.
TEST(Syslogd, AReceiveBufferRefusedIsSaid) {
    if (geteuid() != 0) GTEST_SKIP() << "dropping a capability from the bounding set needs root";
    const std::string setpriv = "/usr/bin/setpriv";
    if (!haveProgram(setpriv, "util-linux")) GTEST_SKIP() << setpriv << " is missing";
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log"), sock = dir.path("log.sock");
    const long rmemMax = std::atol(trel_test::readFile("/proc/sys/net/core/rmem_max").c_str());
    trel_test::Process p;
    ASSERT_TRUE(p.start({setpriv, "--bounding-set", "-net_admin", kDaemon, "--socket", sock, "--create-lines", "100",
                         log},
                        "/dev/null", dir.path("err")));
    for (const long long until = nowMs() + 30000; nowMs() < until && !connects(sock);) usleep(2000);
    ASSERT_TRUE(connects(sock)) << trel_test::readFile(dir.path("err"));
    p.kill(SIGTERM);
    EXPECT_EQ(p.wait(30000), 0);
    const std::string err = trel_test::readFile(dir.path("err"));
    if (rmemMax >= (8 << 20)) {
        EXPECT_EQ(err.find("receive buffer"), std::string::npos) << "the host allows 8 MiB anyway: " << err;
    } else {
        EXPECT_NE(err.find("trelsyslogd: " + sock + ": a receive buffer of 8388608 bytes was refused (Operation not "
                           "permitted: CAP_NET_ADMIN is needed); it has " +
                           std::to_string(rmemMax)),
                  std::string::npos)
            << err;
    }
}

// Every unit under contrib/ as the service manager would load it: each one
// copied into a folder of its own with the binary's path pointed at this
// build, since verification wants the programs named to exist.
TEST(Syslogd, TheUnitsUnderContribPassVerification) {
    const std::string analyze = "/usr/bin/systemd-analyze";
    if (!haveProgram(analyze, "systemd")) GTEST_SKIP() << analyze << " is missing";
    trel_test::TempDir dir;
    std::vector<std::string> units;
    for (const auto& e : std::filesystem::directory_iterator(CONTRIB_DIR)) {
        const std::string name = e.path().filename();
        if (name.find(".service") == std::string::npos && name.find(".socket") == std::string::npos) continue;
        std::string text = trel_test::readFile(e.path());
        for (size_t at; (at = text.find("/usr/local/bin/trelsyslogd")) != std::string::npos;)
            text.replace(at, std::strlen("/usr/local/bin/trelsyslogd"), kDaemon);
        trel_test::writeFile(dir.path(name), text);
        units.push_back(dir.path(name));
    }
    ASSERT_GE(units.size(), 3u) << "the service, and the pair for hosts without a journal";
    std::vector<std::string> argv{analyze, "verify", "--man=no"};
    argv.insert(argv.end(), units.begin(), units.end());
    const auto [pid, status] = runToEnd(argv, dir.path("out"), dir.path("err"), 60000);
    const std::string said = trel_test::readFile(dir.path("out")) + trel_test::readFile(dir.path("err"));
    EXPECT_EQ(status, 0) << said;
    // It warns, without failing, about what it cannot resolve: none of that either.
    EXPECT_EQ(said, "") << said;
}

// ---- kernel messages, through a stand-in for the device ------------------------

const std::string kStandIn = KMSG_STANDIN_PATH;

// The kernel's buffer as the stand-in serves it: records [first, next), the
// text of each "k" and its number, its time since boot its number in ms.
class KernelRing {
public:
    KernelRing(std::string path, size_t capacity) : path_(std::move(path)), capacity_(capacity) { write(); }
    // Adds n records, and drops the oldest beyond the capacity and those
    // below dropBelow, in one step.
    void add(size_t n, uint64_t dropBelow = 0) {
        next_ += n;
        if (next_ - first_ > capacity_) first_ = next_ - capacity_;
        if (dropBelow > first_) first_ = dropBelow < next_ ? dropBelow : next_;
        write();
    }
    void put(const std::string& record) {  // one record as it is, numbered next
        extra_[next_] = record;
        add(1);
    }
    uint64_t next() const { return next_; }
    const std::string& path() const { return path_; }

private:
    void write() {
        std::string ring;
        for (uint64_t seq = first_; seq < next_; ++seq) {
            const auto it = extra_.find(seq);
            ring += it != extra_.end() ? it->second
                                       : "6," + std::to_string(seq) + "," + std::to_string(seq * 1000) + ",-;k" +
                                             std::to_string(seq) + "\n";
            ring += '\0';
        }
        trel_test::writeFile(path_ + ".new", ring);
        rename((path_ + ".new").c_str(), path_.c_str());
    }
    std::string path_;
    size_t capacity_;
    uint64_t first_ = 0, next_ = 0;
    std::map<uint64_t, std::string> extra_;
};

// The daemon reads the stand-in for its --kmsg path.
void useStandIn(Environment& env, const KernelRing& ring) {
    env.set("LD_PRELOAD", kStandIn);
    env.set("TREL_KMSG_STANDIN", ring.path());
    const char* asan = getenv("ASAN_OPTIONS");
    env.set("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
}

long long monotonicMicros() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

long long wallMicros() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// How many kernel records a lost-count record says were lost; -1 if it is none.
long lostCount(const Rec& r) {
    std::smatch m;
    if (r.tag == "trelsyslogd" &&
        std::regex_match(r.text, m, std::regex("(\\d+) kernel messages were lost: overwritten in the kernel's "
                                               "buffer before they were read")))
        return std::stol(m[1]);
    return -1;
}

TEST(Syslogd, KernelRecordsAreStoredAtTheirPriorityAndTime) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log"), sock = dir.path("log.sock");
    KernelRing ring(dir.path("kmsg"), 1000);
    const long long bootAgo = monotonicMicros() - 5000000;  // 5 s ago, by the kernel's clock
    ring.put("3," + std::to_string(ring.next()) + "," + std::to_string(bootAgo) +
             ",-;usb 1-1: device descriptor read/64, error -71\n SUBSYSTEM=usb\n DEVICE=c189:1\n");
    ring.put("14,1,1,-;from user space, with a facility of its own\n");
    ring.put("7,2,2,-;tab\there, and \\x1b escaped by the kernel\n");
    ring.put("6,3,soon,-;a header the daemon cannot read");
    Environment env;
    useStandIn(env, ring);
    Daemon d(dir, {"--socket", sock, "--kmsg=" + ring.path(), "--create-lines", "100", "--width", "200", log});
    ASSERT_TRUE(d.ready(sock)) << d.err();
    std::vector<Rec> recs = waitRecords(log, 4);
    ASSERT_EQ(recs.size(), 4u) << d.err();
    EXPECT_EQ(recs[0].tag, "kernel");
    EXPECT_EQ(recs[0].pid, -1);
    EXPECT_EQ(recs[0].priority, 3) << "kern.err";
    EXPECT_EQ(recs[0].text, "usb 1-1: device descriptor read/64, error -71 [SUBSYSTEM=usb DEVICE=c189:1]");
    EXPECT_NEAR(double(recs[0].micros), double(wallMicros() - 5000000), 2e6) << "the kernel's time, on the wall clock";
    EXPECT_EQ(recs[1].priority, 14) << "user.info: not passed off as the kernel's";
    EXPECT_EQ(recs[2].text, "tab#011here, and \\x1b escaped by the kernel");
    EXPECT_EQ(recs[3].priority, 5) << "kern.notice";
    EXPECT_EQ(recs[3].text, "6,3,soon,-;a header the daemon cannot read");

    // Records overwritten before they were read: one read fails with EPIPE,
    // and one record counts them.
    ring.add(3);  // 4, 5, 6
    ASSERT_EQ(waitRecords(log, 7).size(), 7u) << d.err();
    ring.add(12, 15);  // 7 to 18 written, 7 to 14 overwritten before the daemon looks
    recs = waitRecords(log, 12);
    ASSERT_EQ(recs.size(), 12u) << d.err();
    EXPECT_EQ(lostCount(recs[7]), 8) << recs[7].text;
    EXPECT_EQ(recs[7].priority, 44) << "syslog.warning";
    for (int i = 0; i < 4; ++i) EXPECT_EQ(recs[size_t(8 + i)].text, "k" + std::to_string(15 + i));
    EXPECT_EQ(d.stop(), 0) << d.err();
    EXPECT_NE(d.err().find("; 11 kernel messages stored"), std::string::npos) << d.err();
    EXPECT_EQ(trel_test::readFile(log + ".kmsg"), trelsyslogd::currentBootId() + " 18\n");
}

// Stopped at any point, while records come and while the buffer overruns,
// and started again: each record is stored once, or counted as lost.
TEST(Syslogd, KernelRecordsAcrossRestartsAreNeitherRepeatedNorSkipped) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log"), sock = dir.path("log.sock");
    ASSERT_TRUE(makeLog(log, 20000, 120));
    KernelRing ring(dir.path("kmsg"), 40);
    Environment env;
    useStandIn(env, ring);
    std::mt19937 rng(100);
    for (int run = 0; run < 100; ++run) {
        ring.add(rng() % 10);  // while it is stopped: past 40 unread, some are overwritten
        Daemon d(dir, {"--socket", sock, "--kmsg=" + ring.path(), log});
        ASSERT_TRUE(d.ready(sock)) << d.err();
        if (rng() % 2) usleep(rng() % 20000);
        if (rng() % 3 == 0) ring.add(rng() % 60);  // and while it runs
        if (rng() % 2) usleep(rng() % 20000);
        ASSERT_EQ(d.stop(), 0) << d.err();
    }
    // Once more, until the last record is in.
    Daemon d(dir, {"--socket", sock, "--kmsg=" + ring.path(), log});
    ASSERT_TRUE(d.ready(sock)) << d.err();
    const std::string last = "k" + std::to_string(ring.next() - 1);
    for (const long long until = nowMs() + 30000; nowMs() < until; usleep(10000)) {
        const std::vector<Rec> recs = records(log);
        if (!recs.empty() && recs.back().text == last) break;
    }
    ASSERT_EQ(d.stop(), 0) << d.err();

    uint64_t expected = 0, stored = 0, lost = 0;
    for (const Rec& r : records(log)) {
        if (const long n = lostCount(r); n >= 0) {
            ASSERT_GT(n, 0);
            expected += uint64_t(n);
            lost += uint64_t(n);
            continue;
        }
        ASSERT_EQ(r.tag, "kernel") << r.text;
        ASSERT_EQ(r.text, "k" + std::to_string(expected)) << "after " << stored << " stored, " << lost << " lost";
        ++expected;
        ++stored;
    }
    EXPECT_EQ(expected, ring.next()) << "every record stored or counted";
    // Some runs add more than the buffer holds at once: those never seen.
    EXPECT_GT(lost, 0u) << "the buffer did overrun";
    EXPECT_GT(stored, 0u);
}

// Another boot: the state of the last one says nothing about this one's
// numbers, and the buffer is read from its oldest record.
TEST(Syslogd, KernelRecordsOfAnotherBootAreAllRead) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log"), sock = dir.path("log.sock");
    ASSERT_TRUE(makeLog(log, 100, 200));
    KernelRing ring(dir.path("kmsg"), 40);
    ring.add(3);
    trel_test::writeFile(log + ".kmsg", "00000000-0000-0000-0000-000000000000 2\n");
    Environment env;
    useStandIn(env, ring);
    {
        Daemon d(dir, {"--socket", sock, "--kmsg=" + ring.path(), log});
        ASSERT_TRUE(d.ready(sock)) << d.err();
        EXPECT_EQ(waitRecords(log, 3).size(), 3u) << d.err();
        EXPECT_EQ(d.stop(), 0) << d.err();
    }
    // A state file that makes no sense: read from the oldest, and said.
    trel_test::writeFile(log + ".kmsg", "garbage");
    Daemon d(dir, {"--socket", sock, "--kmsg=" + ring.path(), log});
    ASSERT_TRUE(d.ready(sock)) << d.err();
    EXPECT_EQ(waitRecords(log, 6).size(), 6u) << d.err();
    EXPECT_EQ(d.stop(), 0) << d.err();
    EXPECT_NE(d.err().find("not a state file of trelsyslogd (BOOT-ID SEQ); reading the kernel's messages from the "
                           "oldest one kept"),
              std::string::npos)
        << d.err();
}

// ---- rate limits -----------------------------------------------------------------

// One process floods at full speed beside ten that send 100 a second: the
// quiet ones lose nothing, and the flood's records and counts add up to what
// it sent, the counts written when each interval ends.
TEST(Syslogd, AFloodIsLimitedAndCountedBesideQuietSenders) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log"), sock = dir.path("log.sock");
    Daemon d(dir, {"--socket", sock, "--rate-limit", "200/1", "--create-lines", "50000", "--width", "100", log});
    ASSERT_TRUE(d.ready(sock)) << d.err();
    const int quiet = 10;
    const long each = 300;  // 3 s at 100 a second
    std::vector<trel_test::Process> quietProcs(static_cast<size_t>(quiet));
    for (int i = 0; i < quiet; ++i)
        quietProcs[size_t(i)].start({kSender, sock, std::to_string(each), "-t", "q" + std::to_string(i), "-r", "100"},
                                    dir.path("q" + std::to_string(i) + ".out"), "/dev/null");
    trel_test::Process flood;
    flood.start({kSender, sock, "300000", "-t", "flood"}, dir.path("flood.out"), "/dev/null");
    ASSERT_EQ(flood.wait(60000), 0);
    const long floodSent = sentCount(dir.path("flood.out"));
    for (int i = 0; i < quiet; ++i) ASSERT_EQ(quietProcs[size_t(i)].wait(60000), 0);

    // The last interval's count comes when the interval ends, with no stop.
    std::map<std::string, long> byTag;
    long counted = 0, reports = 0;
    for (const long long until = nowMs() + 30000; nowMs() < until; usleep(20000)) {
        byTag.clear();
        counted = reports = 0;
        for (const Rec& r : records(log)) {
            std::smatch m;
            if (r.tag == "trelsyslogd" &&
                std::regex_match(r.text, m, std::regex("suppressed (\\d+) messages from (\\S+)\\[(\\d+)\\]"))) {
                EXPECT_EQ(m[2], "flood") << r.text;
                EXPECT_EQ(std::stol(m[3]), long(flood.pid())) << r.text;
                counted += std::stol(m[1]);
                ++reports;
            } else {
                ++byTag[r.tag];
            }
        }
        if (byTag["flood"] + counted == floodSent) break;
    }
    for (int i = 0; i < quiet; ++i) EXPECT_EQ(byTag["q" + std::to_string(i)], each) << "q" << i << " lost none";
    EXPECT_EQ(byTag["flood"] + counted, floodSent) << "every message of the flood stored or counted, once";
    EXPECT_GE(byTag["flood"], 200);
    EXPECT_LT(byTag["flood"], floodSent / 10);
    EXPECT_GE(reports, 1);
    EXPECT_EQ(d.stop(), 0) << d.err();
    const Summary sum = summary(d.err());
    EXPECT_EQ(sum.lost, 0) << d.err();
    EXPECT_EQ(sum.received, sum.stored + counted);
    EXPECT_NE(d.err().find(", " + std::to_string(counted) + " suppressed"), std::string::npos) << d.err();
}

}  // namespace
