// trelsyslogd: takes syslog datagrams on local sockets and appends each as a
// message record to a circular log.
//
// One receiving thread per socket does nothing but recvmmsg into a bounded
// queue of raw datagrams, so that senders wait for no append; the writer
// formats what has queued and appends it with one library call, under one
// file lock; the main thread reads signals. When the queue is full the
// receivers stop reading and the kernel holds the senders back: nothing that
// was received is dropped. With --kmsg one more thread reads the kernel's
// records into the same queue.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sched.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kmsg.h"
#include "msgFilter.h"
#include "rateLimit.h"
#include "sdListen.h"
#include "syslogFormat.h"
#include "trel.h"
#include "trelInternal.h"
#include "trelMsg.h"
#include "metricsFile.h"
#include "logAtPath.h"
#include "treltoolsCommon.h"

namespace {

const char kName[] = "trelsyslogd";
const char kUsage[] =
    "Usage: trelsyslogd [--socket PATH]... [--kmsg[=PATH]] [--rate-limit BURST/SECONDS]\n"
    "                   [--sync none|all|MS] [--sync-at SEVERITY]\n"
    "                   [-C N [--width CHARS] [--checksums]] [--metrics-file PATH] LOG\n";

using treltools::kDefaultWidth;
constexpr unsigned kBatch = 64;               // datagrams per recvmmsg
constexpr size_t kDatagramMax = 65536;        // longer ones are stored cut
constexpr size_t kQueueBytes = 8u << 20;      // receivers wait beyond these
constexpr size_t kQueueMessages = 32768;
constexpr int kRcvBuf = 8 << 20;
constexpr uint64_t kSliceNs = 3000000;        // receivers' scheduler slice
constexpr auto kReportEvery = std::chrono::seconds(1);
constexpr auto kCheckEvery = std::chrono::seconds(1);  // another file at LOG: tried as a log this often
constexpr auto kHeldRetry = std::chrono::milliseconds(20);  // LOG gone: looked for this often
constexpr int kReopenAttempts = 2;                     // per batch, when LOG is made anew
constexpr int kOwnPriority = LOG_SYSLOG | LOG_WARNING;
constexpr char kDefaultKmsg[] = "/dev/kmsg";
constexpr size_t kKmsgRecordMax = 16384;  // the kernel's are at most 8 KiB
constexpr char kKernelTag[] = "kernel";
constexpr uint64_t kNoSeq = UINT64_MAX;
constexpr int kMetricsEveryMs = 5000;
constexpr int kSyncNone = -1, kSyncAll = 0;  // --sync as trel_set_sync takes it

void help() {
    std::printf("%s", kUsage);
    std::printf(
        "Take syslog messages on local datagram sockets and append each one to the\n"
        "circular log LOG as a message record (TIME FACILITY.SEVERITY TAG[PID]: TEXT).\n"
        "Runs in the foreground until SIGTERM or SIGINT; SIGHUP opens LOG again.\n"
        "Tells a service manager when it is ready (NOTIFY_SOCKET).\n"
        "\n"
        "  -s, --socket PATH     listen on PATH (repeatable; default /dev/log, unless the\n"
        "                        service manager passed sockets: then those)\n"
        "  -k, --kmsg[=PATH]     store the kernel's messages too, read from PATH\n"
        "                        (default /dev/kmsg); where it stopped is kept in LOG.kmsg\n"
        "  -r, --rate-limit BURST/SECONDS\n"
        "                        keep at most BURST messages of one process in SECONDS,\n"
        "                        and count the rest in the log\n"
        "  -C, --create-lines N  create LOG with N lines if it does not exist (-c is the\n"
        "                        old short form and still works)\n"
        "  -w, --width CHARS     data characters per line for --create-lines (default %u)\n"
        "      --checksums       --create-lines makes the checksummed variant (a CRC-32C on every line)\n"
        "      --sync none|all|MS  put stored messages on stable storage: when the kernel\n"
        "                        pleases (none, the default), before reading more after\n"
        "                        every batch (all), or at most MS milliseconds after\n"
        "                        they were stored, idle or not\n"
        "      --sync-at SEVERITY  sync a batch that holds a message of SEVERITY (name or\n"
        "                        0-7) or a more severe one before reading more\n"
        "      --metrics-file PATH  write counters per socket in Prometheus text format every 5 s\n"
        "  -h, --help            show this help and exit\n"
        "      --version         show the version and exit\n"
        "\n"
        "The pid stored is the one the kernel vouches for: the sender's own, unless\n"
        "the sender has CAP_SYS_ADMIN, which lets it pass any pid. The tag is what\n"
        "the sender claims and cannot be checked.\n",
        kDefaultWidth);
}

int usageError(const std::string& message) { return treltools::usageError(kName, kUsage, message); }

using treltools::nowMicros;
int64_t monoMicros() { return clockMonoMicros(); }

// ---- the log ---------------------------------------------------------------

struct LogFile {
    TrelLog* log = nullptr;
    size_t maxRecord = 0;
    dev_t dev = 0;  // the file open, to tell when LOG names another one
    ino_t ino = 0;
};

// Opens (and with create.lines, first creates) the log; on failure a reason.
bool openLog(const char* path, const treltools::NewLog& create, int sync, LogFile& out, std::string& why) {
    TrelLog* log = trel_create();
    if (log == nullptr) {
        why = "out of memory";
        return false;
    }
    trel_set_sync(log, sync);  // kept by the open or create that follows
    const int r = treltools::openForAppending(log, path, create);
    if (r != TREL_OK) {
        why = treltools::resultText(r);
        trel_destroy(log);
        return false;
    }
    treltools::Geometry g;
    if (!treltools::readGeometry(trel_get_fd(log), g, why)) {
        trel_destroy(log);
        return false;
    }
    out.maxRecord = trelLongestRecord(int(g.dataBytes), g.lines);
    if (out.maxRecord < trelsyslogd::kMinRecordBytes) {
        why = "takes records of at most " + std::to_string(out.maxRecord) + " bytes; messages need " +
              std::to_string(trelsyslogd::kMinRecordBytes);
        trel_destroy(log);
        return false;
    }
    struct stat st;
    if (fstat(trel_get_fd(log), &st) != 0) {
        why = std::strerror(errno);
        trel_destroy(log);
        return false;
    }
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    out.log = log;
    return true;
}

// ---- the sockets -----------------------------------------------------------

struct Listener {
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    bool passed = false;  // by the service manager, whose socket file it is
};

// Credentials on every datagram, and a receive buffer for bursts: beyond
// net.core.rmem_max only with CAP_NET_ADMIN, which is said when missing (a
// smaller buffer still works, but a burst then waits in the senders).
bool tuneSocket(const Listener& l, std::string& why) {
    const int one = 1;
    if (setsockopt(l.fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0) {
        why = std::string("SO_PASSCRED: ") + std::strerror(errno);
        return false;
    }
    int have = 0;
    socklen_t length = sizeof have;
    // The kernel reports twice what was set; a manager may have set it already.
    if (getsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &have, &length) == 0 && have >= 2 * kRcvBuf) return true;
    if (setsockopt(l.fd, SOL_SOCKET, SO_RCVBUFFORCE, &kRcvBuf, sizeof kRcvBuf) == 0) return true;
    const int e = errno;
    if (setsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &kRcvBuf, sizeof kRcvBuf) == 0) {
        length = sizeof have;
        if (getsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &have, &length) != 0) have = 0;
    }
    if (have < 2 * kRcvBuf)
        std::fprintf(stderr, "%s: %s: a receive buffer of %d bytes was refused (%s%s); it has %d\n", kName,
                     l.path.c_str(), kRcvBuf, std::strerror(e), e == EPERM ? ": CAP_NET_ADMIN is needed" : "",
                     have / 2);
    return true;
}

bool fillAddress(const std::string& path, sockaddr_un& a, std::string& why) {
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof a.sun_path) {
        why = "not a usable socket path (1 to " + std::to_string(sizeof a.sun_path - 1) + " bytes)";
        return false;
    }
    std::memcpy(a.sun_path, path.data(), path.size());
    return true;
}

// A socket file that no process listens on any more: connecting is refused.
bool stale(const sockaddr_un& a) {
    const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    const bool refused = connect(probe, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
    close(probe);
    return refused;
}

// Binds a datagram socket at the path, every local user allowed to send.
// A stale socket there is replaced; anything else there is left alone.
bool openListener(Listener& l, std::string& why) {
    sockaddr_un a;
    if (!fillAddress(l.path, a, why)) return false;
    l.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (l.fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    for (int attempt = 0;; ++attempt) {
        // The mode comes from the umask at bind: no chmod of a path that
        // could have been swapped for a link in between.
        const mode_t old = umask(0111);
        const int r = bind(l.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        const int e = errno;
        umask(old);
        if (r == 0) break;
        if (e != EADDRINUSE || attempt > 0) {
            why = std::strerror(e);
            return false;
        }
        struct stat st;
        if (lstat(l.path.c_str(), &st) != 0) continue;  // gone meanwhile: bind again
        if (!S_ISSOCK(st.st_mode)) {
            why = "exists and is not a socket; not replacing it";
            return false;
        }
        if (!stale(a)) {
            why = "another program listens on it";
            return false;
        }
        struct stat again;
        if (lstat(l.path.c_str(), &again) == 0 && (again.st_dev != st.st_dev || again.st_ino != st.st_ino)) {
            why = "replaced while being checked";
            return false;
        }
        if (unlink(l.path.c_str()) != 0 && errno != ENOENT) {
            why = std::string("cannot remove the stale socket: ") + std::strerror(errno);
            return false;
        }
    }
    struct stat st;
    if (lstat(l.path.c_str(), &st) == 0) {
        l.dev = st.st_dev;
        l.ino = st.st_ino;
    }
    return tuneSocket(l, why);
}

// Removes the socket file only while it is still the one this process made.
void closeListener(Listener& l) {
    if (l.fd < 0) return;
    struct stat st;
    if (!l.passed && l.ino != 0 && lstat(l.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == l.dev &&
        st.st_ino == l.ino)
        unlink(l.path.c_str());
    close(l.fd);
    l.fd = -1;
}

// ---- the queue between the threads -----------------------------------------

enum class Kind : uint8_t {
    kDatagram,
    kKernel,      // the bytes are the text of a kernel record
    kKernelLost,  // `seq` records before this one's were never read
};

struct Entry {
    size_t offset, length;
    int64_t micros;  // wall clock
    int64_t mono;    // monotonic, for rate limits
    int32_t pid;
    bool truncated;
    uint32_t socket = 0;  // which listener took it (datagrams)
    Kind kind = Kind::kDatagram;
    int16_t priority = 0;  // kernel records
    uint64_t seq = 0;      // kernel records: theirs (kNoSeq: none); lost ones: how many
};

// Per listener, for the metrics file.
struct SocketCounts {
    std::atomic<uint64_t> received{0}, stored{0}, lost{0};
    std::atomic<uint64_t> readFailures{0};  // datagrams a failed read may have taken, not yet counted lost
};

struct Queue {
    std::string bytes;
    std::vector<Entry> entries;
    void clear() {
        bytes.clear();
        entries.clear();
    }
};

class Shared {
public:
    std::mutex mutex;
    std::condition_variable work;   // the writer waits here
    std::condition_variable space;  // and receivers here, when the queue is full
    Queue queue;
    bool closing = false;   // the inputs are being drained: room is no longer waited for
    bool stopping = false;
    bool reopen = false;
    bool readFailed = false;

    // Until the queue has room; once the inputs are being drained, not at
    // all: the writer may be holding everything for a log that is gone.
    void waitForRoom(std::unique_lock<std::mutex>& lk) {
        space.wait(lk, [&] {
            return closing || (queue.bytes.size() < kQueueBytes && queue.entries.size() < kQueueMessages);
        });
    }
    std::unique_ptr<SocketCounts[]> counts;
    size_t sockets = 0;
};

// ---- the writer --------------------------------------------------------------

struct WriterOptions {
    treltools::NewLog create;
    int sync = kSyncNone, syncAt = -1;  // --sync as trel_set_sync takes it; --sync-at, or -1
    trelsyslogd::RateLimit rateLimit;
    std::string kmsgState;  // empty: no kernel records
    std::string bootId;
};

class Writer {
public:
    Writer(Shared& shared, const char* path, const WriterOptions& options, LogFile log)
        : shared_(shared), path_(path), create_(options.create), sync_(options.sync), syncAt_(options.syncAt), kmsgState_(options.kmsgState), bootId_(options.bootId), limited_(options.rateLimit.burst > 0),
          limiter_(options.rateLimit, limited_ ? trelsyslogd::RateLimiter::kDefaultSlots : 1), log_(log) {}

    void run() {
        Queue batch;
        for (;;) {
            bool reopen = false, stopping = false, drained = false, took = false;
            {
                std::unique_lock<std::mutex> lk(shared_.mutex);
                // A batch held for a missing log stays; the queue fills behind it.
                auto ready = [&] {
                    return (batch.entries.empty() && !shared_.queue.entries.empty()) || shared_.stopping ||
                           shared_.reopen || shared_.readFailed;
                };
                const auto wake = wakeAt(!batch.entries.empty());
                if (wake == std::chrono::steady_clock::time_point::max()) shared_.work.wait(lk, ready);
                else shared_.work.wait_until(lk, wake, ready);
                if (batch.entries.empty() && !shared_.queue.entries.empty()) {
                    std::swap(batch, shared_.queue);
                    took = true;
                }
                reopen = shared_.reopen;
                shared_.reopen = false;
                stopping = shared_.stopping;
                drained = shared_.queue.entries.empty();
                shared_.readFailed = false;
            }
            for (size_t i = 0; i < shared_.sockets; ++i) {
                if (const uint64_t failed = shared_.counts[i].readFailures.exchange(0)) {
                    shared_.counts[i].lost += failed;
                    lost_ += failed;
                    unreported_ += failed;
                    reason_ = "a read from a socket failed";
                }
            }
            if (took) shared_.space.notify_all();
            if (reopen) reopenOnSignal();
            const bool ready = logReady();
            if (ready) {
                if (stopping && drained) limiter_.flush(due_);
                else limiter_.expire(monoMicros(), due_);
                if (!batch.entries.empty() || !due_.empty()) store(batch);
                batch.clear();
            }
            report();
            if (syncDue_ && std::chrono::steady_clock::now() >= syncBy_) sync();
            if (stopping && !ready) {
                Queue rest;
                {
                    std::lock_guard<std::mutex> lk(shared_.mutex);
                    std::swap(rest, shared_.queue);
                }
                giveUpHeld(batch, rest);
                break;
            }
            if (stopping && drained) break;
        }
    }

    void close() {
        trel_destroy(log_.log);
        log_.log = nullptr;
    }

    uint64_t stored() const { return stored_; }
    uint64_t lost() const { return lost_; }
    uint64_t suppressed() const { return suppressed_; }
    uint64_t kernelStored() const { return kernelStored_; }

private:
    // The next time there is something to do without a new message: a count
    // to report, the sync that an interval owes, a rate-limit interval that
    // ends, a missing log to look for.
    std::chrono::steady_clock::time_point wakeAt(bool holding) const {
        auto at = std::chrono::steady_clock::time_point::max();
        if (unreported_ > 0) at = std::min(at, lastReport_ + kReportEvery);
        if (syncDue_) at = std::min(at, syncBy_);
        if (const int64_t due = limiter_.nextDue(); due != INT64_MAX)
            at = std::min(at, std::chrono::steady_clock::time_point(std::chrono::microseconds(due)));
        if (holding) at = std::min(at, std::chrono::steady_clock::now() + kHeldRetry);
        return at;
    }

    // Rate limits are applied once per batch, before composing, which may
    // be done again for another log.
    void admit(const Queue& batch) {
        items_.clear();
        size_t nextDue = 0;
        auto flushDue = [&] {
            for (; nextDue < due_.size(); ++nextDue) items_.push_back({true, nextDue});
        };
        for (size_t i = 0; i < batch.entries.size(); ++i) {
            const Entry& e = batch.entries[i];
            if (e.kind == Kind::kDatagram && limited_) {
                trelsyslogd::Parsed m;
                trelsyslogd::parseDatagram(batch.bytes.data() + e.offset, e.length, m);
                char tag[kTrelMsgTagMax];
                size_t tagLength = trelSanitizeTag(m.tag.data, m.tag.length, tag);
                if (tagLength == 0) tag[tagLength++] = '-';
                const bool keep = limiter_.admit(e.pid, tag, tagLength, e.mono, due_);
                flushDue();
                if (!keep) {
                    ++suppressed_;
                    continue;
                }
            }
            items_.push_back({false, i});
        }
        flushDue();
    }

    // The records of every item into text_, and how many each made into
    // recordsOf_.
    void compose(const Queue& batch) {
        text_.clear();
        recordsOf_.clear();
        for (const Item& item : items_) {
            if (item.report) {
                const trelsyslogd::Suppressed& s = due_[item.index];
                const std::string line = "suppressed " + std::to_string(s.count) + " messages from " + s.tag + "[" +
                                         std::to_string(s.pid) + "]";
                recordsOf_.push_back(trelsyslogd::formatText(nowMicros(), kOwnPriority, kName, int32_t(getpid()),
                                                             line.data(), line.size(), log_.maxRecord, text_));
                continue;
            }
            const Entry& e = batch.entries[item.index];
            const char* bytes = batch.bytes.data() + e.offset;
            size_t records = 0;
            switch (e.kind) {
                case Kind::kDatagram:
                    records = trelsyslogd::formatRecords(bytes, e.length, e.truncated, {e.micros, e.pid},
                                                         log_.maxRecord, text_);
                    break;
                case Kind::kKernel:
                    records = trelsyslogd::formatText(e.micros, e.priority, kKernelTag, -1, bytes, e.length,
                                                      log_.maxRecord, text_);
                    break;
                case Kind::kKernelLost: {
                    const std::string line = std::to_string(e.seq) +
                                             " kernel messages were lost: overwritten in the kernel's buffer before "
                                             "they were read";
                    records = trelsyslogd::formatText(e.micros, kOwnPriority, kName, int32_t(getpid()), line.data(),
                                                      line.size(), log_.maxRecord, text_);
                    break;
                }
            }
            recordsOf_.push_back(records);
        }
    }

    // Formats every queued datagram and appends them all with one call.
    void store(const Queue& batch) {
        admit(batch);
        std::string why;
        const int r = items_.empty() ? TREL_OK : appendFollowing([&] { compose(batch); }, why);
        // A failed append may have stored the first items whole: they are in
        // the log, and counted so. One cut after some of its lines is not.
        size_t whole = items_.size();
        if (r != TREL_OK) {
            whole = 0;
            for (size_t records = 0; whole < recordsOf_.size(); ++whole) {
                records += recordsOf_[whole];
                if (records > storedRecords_) break;
            }
        }
        size_t datagrams = 0, notStored = 0;
        uint64_t lastSeq = kNoSeq;
        std::vector<trelsyslogd::Suppressed> waiting;  // counts not written: for the next append
        for (size_t i = 0; i < items_.size(); ++i) {
            const Item& item = items_[i];
            if (item.report) {
                if (i >= whole) waiting.push_back(due_[item.index]);
                continue;
            }
            const Entry& e = batch.entries[item.index];
            if (e.kind == Kind::kDatagram) {
                ++(i < whole ? datagrams : notStored);
                SocketCounts& c = shared_.counts[e.socket];
                ++(i < whole ? c.stored : c.lost);
            }
            if (e.kind == Kind::kKernel && i < whole) {
                ++kernelStored_;
                if (e.seq != kNoSeq) lastSeq = e.seq;
            }
        }
        due_.swap(waiting);
        stored_ += datagrams;
        if (whole > 0) owed(batch, whole);
        if (lastSeq != kNoSeq) saveKmsgState(lastSeq);
        if (r == TREL_OK) return;
        lost_ += notStored;
        unreported_ += notStored;
        reason_ = why;
        if (std::chrono::steady_clock::now() - lastError_ >= kReportEvery) {
            lastError_ = std::chrono::steady_clock::now();
            std::fprintf(stderr, "%s: %s: %s; %zu messages not stored\n", kName, path_, reason_.c_str(), notStored);
        }
    }

    // What the stored items of a batch owe: a sync now for --sync-at, or
    // one by the end of the interval.
    void owed(const Queue& batch, size_t whole) {
        if (syncAt_ >= 0) {
            for (size_t i = 0; i < whole; ++i) {
                if (items_[i].report) continue;
                const Entry& e = batch.entries[items_[i].index];
                int priority = e.priority;
                if (e.kind == Kind::kDatagram) {
                    trelsyslogd::Parsed parsed;
                    trelsyslogd::parseDatagram(batch.bytes.data() + e.offset, e.length, parsed);
                    priority = parsed.priority;
                } else if (e.kind == Kind::kKernelLost) {
                    priority = kOwnPriority;
                }
                if ((priority & 7) <= syncAt_) {
                    sync();
                    return;
                }
            }
        }
        if (sync_ > 0 && !syncDue_) {
            syncDue_ = true;
            syncBy_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(sync_);
        }
    }

    // A failure is said at most once a second, and the sync tried again
    // at the end of another interval.
    void sync() {
        syncDue_ = false;
        if (trel_sync(log_.log) == TREL_OK) return;
        const std::string why = trel_error_str(TREL_ERR_ERRNO);
        if (sync_ > 0) {
            syncDue_ = true;
            syncBy_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(sync_);
        }
        if (std::chrono::steady_clock::now() - lastError_ >= kReportEvery) {
            lastError_ = std::chrono::steady_clock::now();
            std::fprintf(stderr, "%s: %s: sync: %s\n", kName, path_, why.c_str());
        }
    }

    // Only what is in the log counts as read: a restart reads the rest again.
    void saveKmsgState(uint64_t lastSeq) {
        std::string why;
        if (trelsyslogd::writeKmsgState(kmsgState_, {bootId_, lastSeq}, why)) {
            stateFailing_ = false;
            return;
        }
        if (!stateFailing_)
            std::fprintf(stderr, "%s: %s: %s; a restart may store kernel messages again\n", kName,
                         kmsgState_.c_str(), why.c_str());
        stateFailing_ = true;
    }

    // storedRecords_: how many records of text are whole in the log.
    int append(const std::string& text) {
        return treltools::retryLocked([&] { return trelWriteRecords(log_.log, text.c_str(), &storedRecords_); });
    }

    // Appends what compose() leaves in text_, made for the log open now.
    // When the append fails because LOG was made anew (the library says
    // ESTALE, or the path names another file now), opens LOG again and
    // appends anew, so that nothing received is lost to a re-creation. On
    // failure, why says what went wrong.
    template <class Compose>
    int appendFollowing(Compose compose, std::string& why) {
        for (int attempt = 0;; ++attempt) {
            compose();
            const int r = append(text_);
            if (r == TREL_OK) return r;
            const bool stale = r == TREL_ERR_ERRNO && errno == ESTALE;
            why = treltools::resultText(r);
            if (attempt == kReopenAttempts || !(stale || replaced())) return r;
            std::string cause;
            if (!reopenLog(cause)) {
                why += "; cannot open the log again: " + cause;
                return r;
            }
            std::fprintf(stderr, "%s: %s: the log was made anew; opened it again\n", kName, path_);
        }
    }

    // Does the path name another file than the one open (renamed over it)?
    bool replaced(struct stat* now = nullptr) const {
        // Gone: the open file is all there is.
        return treltools::fileAtPath(path_, log_.dev, log_.ino, now) == treltools::PathState::kReplaced;
    }

    // Whether a batch may be stored now: LOG still names the file open, or
    // names a log that could be opened, or (with --create-lines) has been
    // made anew. A file that no name leads to any more takes nothing: what
    // arrives is held until LOG is back. Looked at before every batch: one
    // stat(2).
    bool logReady() {
        struct stat st;
        const treltools::PathState state = treltools::fileAtPath(path_, log_.dev, log_.ino, &st);
        if (state == treltools::PathState::kGone) {
            std::string why = "removed";
            if (create_.lines > 0) {
                if (reopenLog(why)) {
                    std::fprintf(stderr, "%s: %s: removed; made it anew\n", kName, path_);
                    return back();
                }
                why = "removed, and cannot be made anew: " + why;
            }
            return hold(why);
        }
        if (state == treltools::PathState::kSame) return back();
        // Another file at the path: tried once a second, and at once when new.
        const auto now = std::chrono::steady_clock::now();
        const bool known = st.st_dev == refusedDev_ && st.st_ino == refusedIno_;
        if (!known || now - lastCheck_ >= kCheckEvery) {
            lastCheck_ = now;
            std::string why;
            if (reopenLog(why)) {
                std::fprintf(stderr, "%s: %s: another file is at the path now; opened it\n", kName, path_);
                return back();
            }
            refusedWhy_ = why;
        }
        struct stat open;
        const bool named = fstat(trel_get_fd(log_.log), &open) == 0 && open.st_nlink > 0;
        if (named && !known)  // said once per file: it may yet become a log
            std::fprintf(stderr,
                         "%s: %s: another file is at the path now and cannot be opened: %s; still writing to the "
                         "file open before\n",
                         kName, path_, refusedWhy_.c_str());
        refusedDev_ = st.st_dev;
        refusedIno_ = st.st_ino;
        return named ? true : hold("another file is at the path now and cannot be opened: " + refusedWhy_);
    }

    bool hold(const std::string& why) {
        if (!holding_)
            std::fprintf(stderr, "%s: %s: %s; keeping what arrives until the log is back\n", kName, path_,
                         why.c_str());
        holding_ = true;
        return false;
    }

    bool back() {
        if (holding_) std::fprintf(stderr, "%s: %s: the log is back; storing what was kept\n", kName, path_);
        holding_ = false;
        return true;
    }

    // Stopped while the log was missing: what was kept is counted, not stored.
    void giveUpHeld(const Queue& batch, const Queue& rest) {
        size_t datagrams = 0, kernel = 0;
        for (const Queue* q : {&batch, &rest}) {
            for (const Entry& e : q->entries) {
                if (e.kind == Kind::kDatagram) ++datagrams;
                else if (e.kind == Kind::kKernel) ++kernel;
            }
        }
        lost_ += datagrams;
        std::fprintf(stderr, "%s: %s: stopped while the log was missing: %zu messages not stored", kName, path_,
                     datagrams);
        if (kernel > 0) std::fprintf(stderr, " (and %zu kernel messages, read again at the next start)", kernel);
        std::fprintf(stderr, "\n");
    }

    // Says in the log itself how many messages could not be stored, at most
    // once a second; a count that cannot be written waits for the next try.
    void report() {
        if (unreported_ == 0 || holding_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastReport_ < kReportEvery) return;
        lastReport_ = now;
        char head[256];
        const size_t n = trelFormatMsgPrefix(head, sizeof head, nowMicros(), kOwnPriority, kName,
                                             sizeof kName - 1, int32_t(getpid()));
        std::string line(head, n);
        line += std::to_string(unreported_) + (unreported_ == 1 ? " message" : " messages") +
                " could not be stored: " + reason_ + "\n";
        std::string why;
        if (appendFollowing([&] { text_ = line; }, why) == TREL_OK) unreported_ = 0;
    }

    bool reopenLog(std::string& why) {
        LogFile fresh;
        if (!openLog(path_, create_, sync_, fresh, why)) return false;
        // Closing the old log synced what it owed.
        syncDue_ = false;
        trel_destroy(log_.log);
        log_ = fresh;
        return true;
    }

    void reopenOnSignal() {
        std::string why;
        if (!reopenLog(why))
            std::fprintf(stderr, "%s: %s: cannot open again: %s; still writing to the file open before\n", kName,
                         path_, why.c_str());
    }

    struct Item {
        bool report;   // a count of the rate limit, or an entry of the batch
        size_t index;
    };

    Shared& shared_;
    const char* path_;
    treltools::NewLog create_;
    int sync_, syncAt_;  // --sync as trel_set_sync takes it; --sync-at, or -1
    std::string kmsgState_, bootId_;
    bool limited_;
    trelsyslogd::RateLimiter limiter_;
    std::vector<trelsyslogd::Suppressed> due_;
    std::vector<Item> items_;
    LogFile log_;
    std::string text_;
    std::vector<size_t> recordsOf_;  // the records of each item in text_
    uint32_t storedRecords_ = 0;
    bool syncDue_ = false;
    std::chrono::steady_clock::time_point syncBy_{};
    uint64_t stored_ = 0, lost_ = 0, unreported_ = 0, suppressed_ = 0, kernelStored_ = 0;
    std::string reason_, refusedWhy_;
    std::chrono::steady_clock::time_point lastReport_{}, lastError_{}, lastCheck_{};
    dev_t refusedDev_ = 0;
    ino_t refusedIno_ = 0;
    bool holding_ = false, stateFailing_ = false;
};

// ---- the receiver ------------------------------------------------------------

class Receiver {
public:
    Receiver(Shared& shared, int fd, uint32_t index)
        : shared_(shared), fd_(fd), index_(index), buffers_(size_t(kBatch) * kDatagramMax) {
        for (unsigned i = 0; i < kBatch; ++i) {
            iov_[i].iov_base = buffers_.data() + size_t(i) * kDatagramMax;
            iov_[i].iov_len = kDatagramMax;
        }
    }

    // Blocks in recvmmsg, nothing else, so a queue that senders fill is
    // emptied at once. Ends when the socket has been shut for reading and
    // holds nothing more.
    void run() {
        longSlice();
        for (;;) {
            const int got = receive(MSG_WAITFORONE);
            if (got < 0) break;
        }
    }

    uint64_t received() const { return received_.load(); }

private:
    // Every datagram taken wakes a blocked sender, which the scheduler likes
    // to run at once on this thread's processor: a longer time slice lets a
    // batch finish first. Kernels before 6.12 and filters refuse: no matter.
    static void longSlice() {
        struct {
            uint32_t size, policy;
            uint64_t flags;
            int32_t nice;
            uint32_t priority;
            uint64_t runtime, deadline, period;
        } attr{};
        attr.size = sizeof attr;
        attr.policy = SCHED_OTHER;
        attr.runtime = kSliceNs;
        syscall(SYS_sched_setattr, 0, &attr, 0u);
    }

    // One recvmmsg into the queue: the datagrams taken, or -1 at the end.
    int receive(int flags) {
        for (unsigned i = 0; i < kBatch; ++i) {
            msghdr& h = msgs_[i].msg_hdr;
            std::memset(&h, 0, sizeof h);
            h.msg_iov = &iov_[i];
            h.msg_iovlen = 1;
            h.msg_control = control_[i];
            h.msg_controllen = sizeof control_[i];
        }
        int got = recvmmsg(fd_, msgs_, kBatch, flags | MSG_CMSG_CLOEXEC, nullptr);
        if (got < 0) {
            if (errno == EINTR) return 0;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;  // shut and empty
            readFailed();
            return 0;
        }
        // A shut socket that is empty reads as one datagram of no bytes and
        // no credentials; a real one always carries credentials.
        bool end = false;
        for (int i = 0; i < got; ++i) {
            if (msgs_[i].msg_len == 0 && msgs_[i].msg_hdr.msg_controllen == 0) {
                got = i;
                end = true;
                break;
            }
        }
        if (got > 0) push(got);
        return end ? -1 : got;
    }

    void push(int got) {
        const int64_t micros = nowMicros(), mono = monoMicros();
        {
            std::unique_lock<std::mutex> lk(shared_.mutex);
            shared_.waitForRoom(lk);
            Queue& q = shared_.queue;
            for (int i = 0; i < got; ++i) {
                const msghdr& h = msgs_[i].msg_hdr;
                const size_t length = msgs_[i].msg_len < kDatagramMax ? msgs_[i].msg_len : kDatagramMax;
                q.entries.push_back(
                    {q.bytes.size(), length, micros, mono, senderPid(h), (h.msg_flags & MSG_TRUNC) != 0, index_});
                q.bytes.append(static_cast<const char*>(iov_[i].iov_base), length);
            }
        }
        shared_.work.notify_one();
        received_ += uint64_t(got);
        shared_.counts[index_].received += uint64_t(got);
    }

    // The kernel's word for the sender's pid; descriptors a sender passed
    // along are closed unseen.
    static int32_t senderPid(const msghdr& h) {
        int32_t pid = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
            if (c->cmsg_level != SOL_SOCKET) continue;
            if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                ucred cred;
                std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                if (cred.pid > 0) pid = cred.pid;
            } else if (c->cmsg_type == SCM_RIGHTS) {
                const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < n; ++i) {
                    int passed;
                    std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
                    close(passed);
                }
            }
        }
        return pid;
    }

    void readFailed() {
        const int e = errno;
        shared_.counts[index_].readFailures++;
        {
            std::lock_guard<std::mutex> lk(shared_.mutex);
            shared_.readFailed = true;
        }
        shared_.work.notify_one();
        const auto now = std::chrono::steady_clock::now();
        if (now - lastError_ >= kReportEvery) {
            lastError_ = now;
            std::fprintf(stderr, "%s: receiving: %s\n", kName, std::strerror(e));
        }
        poll(nullptr, 0, 10);  // a failure that repeats must not spin
    }

    Shared& shared_;
    int fd_;
    uint32_t index_;
    std::vector<char> buffers_;
    iovec iov_[kBatch];
    mmsghdr msgs_[kBatch];
    alignas(cmsghdr) char control_[kBatch][CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int))];
    std::atomic<uint64_t> received_{0};
    std::chrono::steady_clock::time_point lastError_{};
};

// ---- the kernel's records ------------------------------------------------------

// Reads the kernel's record device, one record per read, into the queue.
// A blocking read is ended by SIGUSR1, which only this thread takes.
class KmsgReader {
public:
    KmsgReader(Shared& shared, int fd, const char* path, trelsyslogd::KmsgSequence sequence)
        : shared_(shared), fd_(fd), path_(path), sequence_(sequence), buffer_(kKmsgRecordMax) {}

    void run() {
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
        while (!stop_.load()) {
            const ssize_t n = read(fd_, buffer_.data(), buffer_.size());
            if (n > 0) {
                record(buffer_.data(), size_t(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // Records were overwritten before they were read: the next one's
            // number says how many, and becomes one record that says so.
            if (n < 0 && errno == EPIPE) continue;
            if (n < 0 && errno == EAGAIN) {
                pollfd p{fd_, POLLIN, 0};
                poll(&p, 1, 1000);
                continue;
            }
            std::fprintf(stderr, "%s: %s: %s; no more kernel messages are read\n", kName, path_,
                         n == 0 ? "end of file" : std::strerror(errno));
            break;
        }
        done_ = true;
    }

    // Ends run(), and with it the thread: the signal is repeated, for it may
    // come just before the read.
    void stop(std::thread& thread) {
        stop_ = true;
        while (!done_.load()) {
            pthread_kill(thread.native_handle(), SIGUSR1);
            poll(nullptr, 0, 5);
        }
        thread.join();
    }

private:
    void record(const char* data, size_t length) {
        trelsyslogd::KmsgRecord r;
        Entry e{};
        e.pid = -1;
        e.mono = monoMicros();
        if (!trelsyslogd::parseKmsgRecord(data, length, r)) {
            // Not the kernel's format: kept as it came, as kern.notice.
            ++unparsed_;
            e.kind = Kind::kKernel;
            e.priority = LOG_KERN | LOG_NOTICE;
            e.micros = nowMicros();
            e.seq = kNoSeq;
            push(e, std::string(data, length));
            return;
        }
        trelsyslogd::KmsgStep step = sequence_.next(r.seq);
        if (!step.keep) return;
        // Those kept as they came had numbers too, which could not be read.
        step.lost = step.lost > unparsed_ ? step.lost - unparsed_ : 0;
        unparsed_ = 0;
        // The kernel's clock counts from boot; wall-clock time is now less
        // the time since then.
        e.micros = nowMicros() - monoMicros() + int64_t(r.micros);
        if (step.lost > 0) {
            Entry lost = e;
            lost.kind = Kind::kKernelLost;
            lost.micros = nowMicros();
            lost.seq = step.lost;
            push(lost, std::string());
        }
        e.kind = Kind::kKernel;
        e.priority = int16_t(r.priority);
        e.seq = r.seq;
        push(e, r.text);
    }

    void push(Entry e, const std::string& bytes) {
        {
            std::unique_lock<std::mutex> lk(shared_.mutex);
            shared_.waitForRoom(lk);
            Queue& q = shared_.queue;
            e.offset = q.bytes.size();
            e.length = bytes.size();
            q.entries.push_back(e);
            q.bytes += bytes;
        }
        shared_.work.notify_one();
    }

    Shared& shared_;
    int fd_;
    const char* path_;
    trelsyslogd::KmsgSequence sequence_;
    std::vector<char> buffer_;
    uint64_t unparsed_ = 0;  // records kept as they came since the last one read
    std::atomic<bool> stop_{false}, done_{false};
};

void onUsr1(int) {}

void writeMetrics(const std::string& file, const std::vector<Listener>& listeners, const Shared& shared,
                  std::string& lastError) {
    treltools::Metrics m;
    const struct {
        const char* name;
        const char* help;
        std::atomic<uint64_t> SocketCounts::*field;
    } families[] = {
        {"trelsyslogd_received_total", "Messages taken from the socket.", &SocketCounts::received},
        {"trelsyslogd_stored_total", "Messages appended to the log.", &SocketCounts::stored},
        {"trelsyslogd_lost_total", "Messages received but not stored.", &SocketCounts::lost},
    };
    for (const auto& f : families) {
        m.family(f.name, "counter", f.help);
        for (size_t i = 0; i < shared.sockets; ++i)
            m.sample(f.name, {{"socket", listeners[i].path}}, double((shared.counts[i].*f.field).load()));
    }
    std::string why;
    if (!treltools::writeMetricsFile(file, m.text(), why) && why != lastError)
        std::fprintf(stderr, "%s: %s: %s\n", kName, file.c_str(), why.c_str());  // once per kind of failure
    lastError = why;
}

// Signals arrive here as data, never in a handler: SIGHUP asks the writer to
// open the log again; SIGTERM and SIGINT end the wait. With a metrics file,
// the wait wakes to write it.
void waitForStop(int signals, Shared& shared, const std::string& metrics, const std::vector<Listener>& listeners) {
    std::string metricsError;
    for (;;) {
        if (!metrics.empty()) {
            writeMetrics(metrics, listeners, shared, metricsError);
            struct pollfd p = {signals, POLLIN, 0};
            if (poll(&p, 1, kMetricsEveryMs) == 0) continue;
        }
        signalfd_siginfo si;
        const ssize_t n = read(signals, &si, sizeof si);
        if (n < 0 && errno == EINTR) continue;
        if (n != ssize_t(sizeof si)) {
            std::fprintf(stderr, "%s: reading signals: %s\n", kName, n < 0 ? std::strerror(errno) : "short read");
            return;
        }
        if (si.ssi_signo != SIGHUP) return;
        {
            std::lock_guard<std::mutex> lk(shared.mutex);
            shared.reopen = true;
        }
        shared.work.notify_one();
    }
}

}  // namespace

int main(int argc, char** argv) {
    treltools::ensureStandardDescriptors();
    enum { kVersionOpt = 1000, kSyncOpt, kSyncAtOpt, kChecksumsOpt, kMetricsOpt };
    static const struct option options[] = {
        {"socket", required_argument, nullptr, 's'},
        {"kmsg", optional_argument, nullptr, 'k'},
        {"rate-limit", required_argument, nullptr, 'r'},
        {"create-lines", required_argument, nullptr, 'C'},
        {"width", required_argument, nullptr, 'w'},
        {"checksums", no_argument, nullptr, kChecksumsOpt},
        {"sync", required_argument, nullptr, kSyncOpt},
        {"sync-at", required_argument, nullptr, kSyncAtOpt},
        {"metrics-file", required_argument, nullptr, kMetricsOpt},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersionOpt},
        {nullptr, 0, nullptr, 0},
    };
    std::vector<Listener> listeners;
    bool haveWidth = false;
    treltools::NewLog create;
    uint32_t syncMs = 0;
    int sync = kSyncNone, syncAt = -1;
    const char* kmsgPath = nullptr;
    trelsyslogd::RateLimit rateLimit;
    std::string why;
    std::string metrics;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":s:k::r:C:c:w:h", options, nullptr)) != -1;) {
        switch (c) {
            case 's': listeners.push_back({optarg}); break;
            case 'k':
                kmsgPath = optarg != nullptr ? optarg : kDefaultKmsg;
                if (kmsgPath[0] == '\0') return usageError("--kmsg wants a path, not ''");
                break;
            case 'r':
                if (!trelsyslogd::parseRateLimit(optarg, rateLimit, why)) return usageError(why);
                break;
            case 'C':
            case 'c':  // the old short form
                if (const std::string bad = treltools::parseLineCount("--create-lines", optarg, create.lines);
                    !bad.empty())
                    return usageError(bad);
                break;
            case 'w':
                if (const std::string bad = treltools::parseWidth(optarg, create.width); !bad.empty())
                    return usageError(bad);
                haveWidth = true;
                break;
            case kChecksumsOpt: create.checksums = true; break;
            case kSyncOpt:
                if (std::strcmp(optarg, "none") == 0)
                    sync = kSyncNone;
                else if (std::strcmp(optarg, "all") == 0)
                    sync = kSyncAll;
                else if (treltools::parseU32(optarg, syncMs) && syncMs >= 1 && syncMs <= INT32_MAX)
                    sync = int(syncMs);
                else
                    return usageError(std::string("--sync wants none, all or milliseconds from 1, not '") + optarg +
                                      "'");
                break;
            case kSyncAtOpt:
                syncAt = treltools::severityNumber(optarg);
                if (syncAt < 0 || syncAt > 7)
                    return usageError(std::string("--sync-at wants a severity (emerg to debug, or 0 to 7), not '") +
                                      optarg + "'");
                break;
            case kMetricsOpt:
                metrics = optarg;
                if (metrics.empty()) return usageError("--metrics-file wants a path");
                break;
            case 'h': help(); return 0;
            case kVersionOpt: treltools::printVersion(kName); return 0;
            default: return treltools::optionError(kName, kUsage, c, argv);
        }
    }
    if (haveWidth && create.lines == 0) return usageError("--width goes with --create-lines");
    if (create.checksums && create.lines == 0) return usageError("--checksums goes with --create-lines");
    if (const std::string bad = treltools::checkWidth(create.width, create.checksums); !bad.empty())
        return usageError(bad);
    if (const int bad = treltools::oneLogOperand(kName, kUsage, argc)) return bad;
    if (const std::string bad = treltools::checkNewLog(create, trelsyslogd::kMinRecordBytes); !bad.empty())
        return usageError(bad);
    const char* path = argv[optind];

    // Sockets from the service manager stand for the default one; those
    // named with --socket are bound beside them.
    std::vector<trelsyslogd::PassedSocket> passed;
    if (!trelsyslogd::passedSockets(passed, why)) {
        std::fprintf(stderr, "%s: %s\n", kName, why.c_str());
        return 1;
    }
    if (listeners.empty() && passed.empty()) listeners.push_back({"/dev/log"});

    // Signals are read from a descriptor, never handled; threads inherit the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigset_t blocked = set;
    sigaddset(&blocked, SIGUSR1);  // the kernel reader's alone: it ends a blocking read
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    signal(SIGPIPE, SIG_IGN);
    struct sigaction usr1 {};
    usr1.sa_handler = onUsr1;  // no SA_RESTART: the read returns EINTR
    sigemptyset(&usr1.sa_mask);
    sigaction(SIGUSR1, &usr1, nullptr);
    const int signals = signalfd(-1, &set, SFD_CLOEXEC);
    if (signals < 0) {
        std::fprintf(stderr, "%s: signalfd: %s\n", kName, std::strerror(errno));
        return 1;
    }

    LogFile log;
    if (!openLog(path, create, sync, log, why)) {
        std::fprintf(stderr, "%s: %s: %s\n", kName, path, why.c_str());
        return 1;
    }
    for (size_t i = 0; i < listeners.size(); ++i) {
        if (!openListener(listeners[i], why)) {
            std::fprintf(stderr, "%s: %s: %s\n", kName, listeners[i].path.c_str(), why.c_str());
            if (listeners[i].fd >= 0) close(listeners[i].fd);
            listeners[i].fd = -1;
            for (size_t j = 0; j < i; ++j) closeListener(listeners[j]);
            trel_destroy(log.log);
            return 1;
        }
    }
    for (const trelsyslogd::PassedSocket& p : passed) {
        Listener l;
        l.path = p.name;
        l.fd = p.fd;
        l.passed = true;
        if (!tuneSocket(l, why)) {
            std::fprintf(stderr, "%s: %s: %s\n", kName, l.path.c_str(), why.c_str());
            for (Listener& other : listeners) closeListener(other);
            trel_destroy(log.log);
            return 1;
        }
        listeners.push_back(l);
    }

    WriterOptions writerOptions;
    writerOptions.create = create;
    writerOptions.sync = sync;
    writerOptions.syncAt = syncAt;
    writerOptions.rateLimit = rateLimit;
    int kmsgFd = -1;
    std::unique_ptr<KmsgReader> kmsg;
    Shared shared;
    if (kmsgPath != nullptr) {
        writerOptions.kmsgState = std::string(path) + ".kmsg";
        writerOptions.bootId = trelsyslogd::currentBootId();
        trelsyslogd::KmsgState state;
        if (!trelsyslogd::readKmsgState(writerOptions.kmsgState, state, why)) {
            // Read from the oldest record: repeats rather than gaps.
            std::fprintf(stderr, "%s: %s: %s; reading the kernel's messages from the oldest one kept\n", kName,
                         writerOptions.kmsgState.c_str(), why.c_str());
            state = {};
        }
        // Opened without waiting (a FIFO given by mistake would wait for a
        // writer), then read with blocking reads, as the device is meant to be.
        kmsgFd = open(kmsgPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (kmsgFd >= 0) {
            const int flags = fcntl(kmsgFd, F_GETFL);
            if (flags >= 0) fcntl(kmsgFd, F_SETFL, flags & ~O_NONBLOCK);
        }
        if (kmsgFd < 0) {
            std::fprintf(stderr, "%s: %s: %s\n", kName, kmsgPath, std::strerror(errno));
            for (Listener& l : listeners) closeListener(l);
            trel_destroy(log.log);
            return 1;
        }
        kmsg = std::make_unique<KmsgReader>(shared, kmsgFd, kmsgPath,
                                            trelsyslogd::KmsgSequence(state, writerOptions.bootId));
    }
    shared.counts = std::make_unique<SocketCounts[]>(listeners.size());
    shared.sockets = listeners.size();
    Writer writer(shared, path, writerOptions, log);
    std::vector<std::unique_ptr<Receiver>> receivers;
    std::thread writing, kmsgReading;
    std::vector<std::thread> receiving;
    try {
        for (size_t i = 0; i < listeners.size(); ++i)
            receivers.push_back(std::make_unique<Receiver>(shared, listeners[i].fd, uint32_t(i)));
        writing = std::thread([&] { writer.run(); });
        for (auto& r : receivers) receiving.emplace_back([&r] { r->run(); });
        if (kmsg) kmsgReading = std::thread([&] { kmsg->run(); });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: cannot start: %s\n", kName, e.what());
        for (Listener& l : listeners) closeListener(l);
        _exit(1);  // threads that did start are left to the exit
    }
    if (!trelsyslogd::notifyManager("READY=1\nSTATUS=Taking messages", why))
        std::fprintf(stderr, "%s: %s\n", kName, why.c_str());
    waitForStop(signals, shared, metrics, listeners);
    if (!trelsyslogd::notifyManager("STOPPING=1", why)) std::fprintf(stderr, "%s: %s\n", kName, why.c_str());
    // Inputs no longer wait for room: the writer may be holding everything
    // for a log that is gone, and the signal cannot end a wait for room.
    {
        std::lock_guard<std::mutex> lk(shared.mutex);
        shared.closing = true;
    }
    shared.space.notify_all();
    if (kmsg) kmsg->stop(kmsgReading);
    // Senders now get EPIPE; what the sockets hold is still read, then stored.
    for (const Listener& l : listeners) shutdown(l.fd, SHUT_RD);
    for (std::thread& t : receiving) t.join();
    {
        std::lock_guard<std::mutex> lk(shared.mutex);
        shared.stopping = true;
    }
    shared.work.notify_one();
    writing.join();
    uint64_t received = 0;
    for (const auto& r : receivers) received += r->received();
    if (!metrics.empty()) {
        std::string ignored;
        writeMetrics(metrics, listeners, shared, ignored);
    }
    for (Listener& l : listeners) closeListener(l);
    writer.close();
    if (kmsgFd >= 0) close(kmsgFd);
    std::string more;
    if (rateLimit.burst > 0) more += ", " + std::to_string(writer.suppressed()) + " suppressed";
    if (kmsg) more += "; " + std::to_string(writer.kernelStored()) + " kernel messages stored";
    std::fprintf(stderr, "%s: stopped: %llu messages received, %llu stored, %llu lost%s\n", kName,
                 static_cast<unsigned long long>(received), static_cast<unsigned long long>(writer.stored()),
                 static_cast<unsigned long long>(writer.lost()), more.c_str());
    return 0;
}
