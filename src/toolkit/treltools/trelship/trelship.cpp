// trelship: follow a log and ship every record to rsyslog over RELP or to a
// NATS JetStream stream, at least once, resuming from a cursor.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shipCore.h"
#include "sink.h"
#include "trel.h"
#include "cursorFile.h"
#include "damageNote.h"
#include "jsonOut.h"
#include "logAtPath.h"
#include "logEnds.h"
#include "metricsFile.h"
#include "msgFilter.h"
#include "treltoolsCommon.h"

namespace {

using namespace trelship;

// Follows a log and ships its records to a sink, saving a cursor that moves as the sink
// acknowledges them. main parses the options, opens the log, chooses the first record, blocks the
// signals and hands the log to a Shipper, which owns the handle from then on. Shipper::run is one
// loop: fill reads through Reader into the AckTracker window, unsent entries go to the Sink, its
// answers return through apply, and save writes the tracker's committed() number. A lost
// connection or a refusal puts entries back to be sent again after a back-off. When the log is
// replaced at its path, the window drains before the reader, the sink and the identities are
// changed.
const char kName[] = "trelship";
const char kUsage[] =
    "Usage: trelship [--cursor FILE] [-n K | --from REC | --from-start] [--once] [--window W]\n"
    "                [--sd-id ID] [--host NAME] [--ca FILE [--cert FILE --key FILE]] [--create-stream NAME]\n"
    "                [--answer-timeout MS] [--connect-timeout MS] [--reconnect-wait MS]\n"
    "                [--ping-interval MS] [--max-pings-out N] [--metrics-file PATH]\n"
    "                [-p RANGE] [-t TAG]... [-g PATTERN [--ignore-case]] [-S TIME] [-U TIME] LOG URL\n";

// Besides the disk sync, this paces the retries of a switch to a re-created log: while the old
// window drains, recreated() is asked again at this interval, or sooner when checkNow_ is set.
constexpr int kSyncEveryMs = 1000;    // the cursor reaches the disk, and a re-created log is looked for
// A moving cursor is saved when half a window has been acknowledged since
// the last save, or when it has been still this long; never twice in one
// millisecond. Each save reads the log's fingerprints and renames a file:
// at every millisecond it cost a fast shipper a seventh of its time.
constexpr int kSaveGapMs = 10;
constexpr int kSaveMinGapMs = 1;
constexpr int kMetricsEveryMs = 5000;
// How long the final close may wait for answers still in flight. Those that come in time are
// applied before the last save, so the next run does not send their records again.
constexpr int kCloseWaitMs = 3000;
constexpr uint32_t kDefaultWindow = 1000;

using treltools::nowMicros;
int64_t nowMs() { return treltools::monoMs(); }

void help() {
    std::printf("%s", kUsage);
    std::printf(
        "Follow the circular log LOG and ship every record to URL, at least once.\n"
        "\n"
        "URL is relp://HOST:PORT or relp+tls://HOST:PORT (rsyslog's imrelp), or\n"
        "nats://HOST:PORT[,HOST:PORT...]/SUBJECT or nats+tls://... (NATS JetStream).\n"
        "\n"
        "  -c, --cursor FILE      where the shipped position is kept (default LOG.ship-cursor)\n"
        "  -n, --records K        without a cursor, begin with the last K records\n"
        "                         (--lines is the old spelling and still works)\n"
        "      --from REC         without a cursor, begin at absolute record number REC\n"
        "      --from-start       without a cursor, begin at the oldest record (the default)\n"
        "      --once             ship what is there, exit 0 once all of it is acknowledged\n"
        "  -w, --window W         at most W records unacknowledged at a time (default 1000)\n"
        "      --sd-id ID         structured-data ID of the RELP messages (default trel@32473)\n"
        "      --host NAME        the host's name in message ids and records (default: gethostname)\n"
        "      --ca FILE          verify the server's certificate against the CAs in FILE\n"
        "      --cert FILE        present this client certificate (with --key)\n"
        "      --key FILE         the client certificate's private key\n"
        "      --create-stream NAME  create a JetStream stream NAME for SUBJECT's prefix.> when none\n"
        "                         takes SUBJECT\n"
        "      --answer-timeout MS  an answer not in by then: refused (NATS), session dead (RELP) (5000)\n"
        "      --connect-timeout MS  per server (2000)\n"
        "      --reconnect-wait MS  the back-off's ceiling, with full jitter from 100 ms (1000)\n"
        "      --ping-interval MS  NATS: ping the server this often (2000) ...\n"
        "      --max-pings-out N  ... and reconnect after N pings without an answer (2)\n"
        "      --metrics-file PATH  write counters in Prometheus text format every 5 s\n"
        "  -p, --priority RANGE   only records of these severities (err, warning..emerg, 0..3)\n"
        "  -t, --tag, --identifier TAG  only records with this tag (may be repeated)\n"
        "  -g, --grep PATTERN     only records whose message matches this extended regex;\n"
        "                         without capitals in it, regardless of case\n"
        "      --ignore-case      match PATTERN regardless of case (-i: the old spelling)\n"
        "      --case-sensitive   match PATTERN as written, also without capitals\n"
        "  -S, --since TIME       only records stamped at TIME or later\n"
        "  -U, --until TIME       stop at the first record stamped after TIME\n"
        "  -h, --help             show this help and exit\n"
        "      --version          show the version and exit\n"
        "\n"
        "The cursor moves only past records the sink has acknowledged. Records\n"
        "overwritten before they were shipped are counted as \"trelship: N records lost\"\n"
        "and a warning record naming them is shipped in their place; so are records\n"
        "on damaged lines, which the reader goes past (said on standard error, and\n"
        "the exit status is then 1). A record cut short goes out with what survives,\n"
        "marked partial=\"cut\" (RELP) or \"partial\":\"cut\" (NATS).\n"
        "SIGUSR1 prints a status line; SIGHUP looks at LOG's path again.\n"
        "Exit status: 0 success, 1 failure, 2 bad usage.\n");
}

int usageError(const std::string& message) { return treltools::usageError(kName, kUsage, message); }

void say(const std::string& text) { std::fprintf(stderr, "%s: %s\n", kName, text.c_str()); }

// Reads records in order by number from an open log, through the library's cursor.
class Reader {
public:
    explicit Reader(TrelLog* log) : cursor_(trel_cursor_create(log, 0)) {}
    ~Reader() { trel_cursor_destroy(cursor_); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    bool ok() const { return cursor_ != nullptr; }
    // The library's result for record `rec`; on TREL_OK, text and length hold
    // it until the next call, with its number (later than rec after damage)
    // and the cursor's marks of it.
    int read(uint32_t rec, uint32_t& got, unsigned& flags, const char*& text, size_t& length) {
        // Reading in sequence needs no seek: after record 40 came back, next_ is 41 and a call for
        // 41 goes straight on. A seek happens on the first call and when the caller jumps, as fill
        // does after a gap notice has carried it to the oldest record.
        if (!positioned_ || rec != next_) trel_cursor_seek(cursor_, rec);
        positioned_ = true;
        // Set before the read, so that a failed call repeated with the same number goes on from
        // where the cursor stands instead of seeking again.
        next_ = rec;
        const int r = trel_cursor_next(cursor_, &got, &text, &length);
        // Counted from got, not rec: when 10 is asked for and 13 comes back past damage, next_
        // becomes 14. That is also what fill asks for next, having added a notice for 10 to 12 and
        // then record 13.
        if (r == TREL_OK) next_ = got + 1;
        flags = trel_cursor_flags(cursor_);
        return r;
    }

private:
    TrelCursor* cursor_;
    uint32_t next_ = 0;
    bool positioned_ = false;
};

// What the command line asked for. Shipper keeps a reference to it, not a copy, so it has to
// outlive the Shipper; main declares it in its own scope for that.
struct Options {
    std::string cursor, logPath, urlText, sdId = "trel@32473", createStream, host, metricsFile;
    SinkUrl url;
    TlsFiles tls;
    SinkSettings sink;
    uint32_t count = 0, from = 0, window = kDefaultWindow;
    bool haveCount = false, haveFrom = false, fromStart = false, once = false;
    treltools::Filter filter;  // records it leaves out are passed over, as if delivered
};

class Shipper {
public:
    // logId: the identity the records go out under; fileId: the file's.
    // resumed: start comes from a cursor a run before this one saved.
    Shipper(const Options& o, TrelLog* log, std::string logId, std::string fileId, int sigFd, bool resumed)
        : o_(o), log_(log), reader_(std::make_unique<Reader>(log)), logId_(std::move(logId)),
          fileId_(std::move(fileId)), host_(o.host.empty() ? hostName() : o.host), watch_(o.logPath, !o.once),
          sigFd_(sigFd), resumed_(resumed), backoff_(100, o.sink.reconnectWaitMs) {
        damageNoteInit(&damage_, kName, o_.logPath.c_str());
    }

    // Runs until a signal, the end of a --once run, a record past --until or a failure, and
    // returns the exit status. Every way out of the loop passes through the closing steps below
    // it, so acknowledgements already earned reach the cursor after a failure too.
    int run(uint32_t start) {
        if (!reader_->ok()) {
            say("out of memory");
            return 1;
        }
        start_ = start;
        tracker_.reset(start);
        // Saved before anything is sent: a cursor file that cannot be written ends the run here,
        // not after records went out whose delivery could not be noted. It also fills saved_,
        // which the loop compares with committed().
        if (!save(true)) return 1;
        sink_ = makeSink();
        int64_t retryAt = 0, nextSync = nowMs() + kSyncEveryMs, holdUntil = 0;
        // INT64_MAX turns metrics off without a flag: it never wins the std::min for the timeout
        // and the clock never reaches it. With a file given, the first write falls in the first
        // turn.
        int64_t nextMetrics = o_.metricsFile.empty() ? INT64_MAX : nowMs();
        bool caughtUp = false, failing = false, stop = false;
        int status = 0;
        while (!stop) {
            const int64_t now = nowMs();
            if (!sink_->connected() && now >= retryAt) {
                std::string why;
                if (sink_->connect(why)) {
                    if (failing) say(o_.urlText + ": connected to " + sink_->server());
                    if (everConnected_) ++reconnects_;
                    everConnected_ = true;
                    failing = false;
                    // A new connection knows nothing of what the old one had in flight, so all
                    // entries without an acknowledgement go out again. This is where a record can
                    // arrive twice, which at-least-once delivery allows.
                    tracker_.unsendAll();
                } else {
                    say(o_.urlText + ": " + why + (sink_->fatal() ? "" : "; retrying"));
                    // A fatal failure ends the run with status 1. Any other is retried at retryAt,
                    // and failing makes the later success worth a line on standard error.
                    if (sink_->fatal()) {
                        status = 1;
                        break;
                    }
                    failing = true;
                    retryAt = nowMs() + backoff_.next();
                }
            }
            // Runs while disconnected too: records read into the window now are kept in memory and
            // can still be shipped if the log overwrites them before the server is back.
            if (!fill(caughtUp)) {
                status = 1;
                break;
            }
            // holdUntil lies ahead after a refusal. Without the pause, refused entries would be
            // sent again at once and refused again as fast as the sink can answer.
            if (sink_->connected() && nowMs() >= holdUntil) {
                // nextToSend marks the entry sent before send() has run. If send() fails, lost()
                // takes the marks back through unsendAll, so the entry is not skipped. shipped_
                // counts sends, so an entry sent twice adds two.
                for (Entry* e; (e = tracker_.nextToSend()) != nullptr;) {
                    std::string why;
                    if (!sink_->send(*e, why)) {
                        lost(why, retryAt);
                        failing = true;
                        break;
                    }
                    ++shipped_;
                }
            }
            // Leaves only with an empty window, which means that everything read has been
            // acknowledged. During a switch the window is empty as well, but the new log has not
            // been read yet, hence the test of switching_.
            if (tracker_.empty() && !switching_ && ((o_.once && caughtUp) || untilReached_)) break;
            // Wait for answers, for the log, for a signal or for the next thing due.
            const bool saveDue = tracker_.committed() != saved_.next && !switching_;
            // The unsigned difference stays right when record numbers wrap. With a window of 1000,
            // 499 newly committed numbers wait 10 ms since the last save and 500 wait 1 ms. For a
            // window of 1 the half would be 0, so std::max makes it 1.
            const int64_t saveGap = tracker_.committed() - saved_.next >= std::max<uint32_t>(1, o_.window / 2)
                                        ? kSaveMinGapMs
                                        : kSaveGapMs;
            // The wait ends at the nearest thing due. With the next sync in 700 ms and a retry in
            // 300 ms, a disconnected shipper sleeps at most 300 ms; a connected one wakes within
            // 100 ms. A deadline already past gives a negative figure, which the poll call turns
            // into 0.
            int64_t timeout = std::min(nextSync, nextMetrics) - nowMs();
            if (saveDue) timeout = std::min<int64_t>(timeout, lastSaveMs_ + saveGap - nowMs());
            if (!sink_->connected()) timeout = std::min<int64_t>(timeout, retryAt - nowMs());
            if (holdUntil > nowMs()) timeout = std::min<int64_t>(timeout, holdUntil - nowMs());
            // More can be read and there is room, so poll just looks at the descriptors without
            // waiting. A full window does not count: there the next event is an answer from the
            // sink.
            if (!caughtUp && !switching_ && !untilReached_ && tracker_.size() < o_.window) timeout = 0;
            // RELP's answer timer is checked as answers are.
            if (sink_->connected()) timeout = std::min<int64_t>(timeout, 100);
            // The sink comes last so that it can be left off by passing 2 when it has no
            // descriptor. watch_.fd() may be negative as well; poll skips such an entry and leaves
            // its revents at 0.
            struct pollfd p[3] = {{sigFd_, POLLIN, 0}, {watch_.fd(), POLLIN, 0}, {sink_->fd(), sink_->events(), 0}};
            const int n = sink_->fd() >= 0 ? 3 : 2;
            if (::poll(p, nfds_t(n), int(std::max<int64_t>(timeout, 0))) > 0) {
                if (p[0].revents & POLLIN) signals(stop, caughtUp);
                if ((p[1].revents & POLLIN) && watch_.drain()) caughtUp = false;
            }
            // Cleared after the poll, not before: fill sets it again at the end of the log before
            // the next timeout is worked out, so this costs a look at the log per turn and not a
            // busy loop.
            if (watch_.fd() < 0) caughtUp = false;  // no notification: look at every turn
            // Called whether or not poll reported the sink, as a timer that ran out shows no
            // input. A true result with a reason is a remark to pass on; the connection stays up.
            if (sink_->fd() >= 0) {
                std::vector<Answer> answers;
                std::string why;
                const bool ok = sink_->process(answers, why);
                if (ok && !why.empty()) say(o_.urlText + ": " + why);
                // Applied before the result is looked at: answers that arrived ahead of a break
                // still count, and lost() then sends again only what is left without one.
                apply(answers, holdUntil);
                if (!ok) {
                    lost(why, retryAt);
                    failing = true;
                }
            }
            // Saved as the answers come, so that a shipper killed a moment later
            // sends again little and names as lost nothing that was delivered.
            if (saveDue && nowMs() - lastSaveMs_ >= saveGap && !save(false)) {
                status = 1;
                break;
            }
            if (nowMs() >= nextSync || checkNow_) {
                // Cleared before the work, because save() below may set it again when it finds the
                // log re-created. Cleared afterwards, that request would be lost until the next
                // sync.
                checkNow_ = false;
                nextSync = nowMs() + kSyncEveryMs;
                // Before the save: it would take the fingerprint of a log re-created in place.
                if (recreated()) caughtUp = false;
                if (!save(true)) {
                    status = 1;
                    break;
                }
            }
            if (nowMs() >= nextMetrics) {
                writeMetrics();
                nextMetrics = nowMs() + kMetricsEveryMs;
            }
        }
        // Collects the last acknowledgements while closing and applies them before the final save;
        // saving first would make the next run repeat those records. The pause that apply may set
        // has no meaning here and goes into a throwaway variable.
        std::vector<Answer> answers;
        if (sink_->connected()) sink_->close(kCloseWaitMs, answers);
        int64_t ignored = 0;
        apply(answers, ignored);
        if (!save(true)) status = 1;
        if (!o_.metricsFile.empty()) writeMetrics();
        // Damage met on the way gives status 1 even when all that could be read was delivered.
        return damage_.damaged ? 1 : status;
    }

private:
    // Gives the sink copies of the identity and the window as they are now. A sink therefore keeps
    // the log identity it was made with, and a switch to a new log needs a new sink.
    std::unique_ptr<Sink> makeSink() {
        SinkSettings s = o_.sink;
        s.logId = logId_;
        s.host = host_;
        s.createStream = o_.createStream;
        s.window = o_.window;
        if (o_.url.kind == SinkUrl::Relp) return makeRelpSink(o_.url, o_.tls, s);
        return makeNatsSink(o_.url, o_.tls, s);
    }

    void signals(bool& stop, bool& caughtUp) {
        struct signalfd_siginfo si;
        // Several signals may be waiting. The descriptor is non-blocking, so the loop takes them
        // one by one until a read comes back short. SIGUSR2 is in main's set as well and ends in
        // the default case, without effect.
        while (::read(sigFd_, &si, sizeof si) == ssize_t(sizeof si)) {
            switch (si.ssi_signo) {
                case SIGINT:
                case SIGTERM: stop = true; break;
                case SIGHUP:  // a log put in place of the old one: look now, not within the second
                    checkNow_ = true;
                    caughtUp = false;
                    break;
                case SIGUSR1: say(statusLine()); break;
                default: break;
            }
        }
    }

    // haveBehind tells a known zero from a figure that could not be had: the status line then
    // prints "?" and the metrics leave the gauge out.
    struct Figures {
        bool haveBehind = false;
        uint64_t behind = 0;
        double oldestAge = 0;
    };
    Figures figures() {
        Figures f;
        uint32_t newest = 0;
        const int r = treltools::retryLocked([&] { return trel_last_abs_rec(log_, &newest); });
        if (r == TREL_OK) {
            f.haveBehind = true;
            // With newest 120 and committed 101, 20 records are behind. The signed look at the
            // difference gives 0 when the cursor is ahead of the log, and still works across the
            // wrap: newest 2 and committed 4294967290 make 9.
            f.behind = int32_t(newest + 1 - tracker_.committed()) > 0 ? uint32_t(newest + 1 - tracker_.committed()) : 0;
        } else if (r == TREL_NO_LINES) {
            f.haveBehind = true;
        }
        if (const Entry* e = tracker_.oldest()) f.oldestAge = double(nowMs() - e->sinceMs) / 1000.0;
        return f;
    }

    std::string statusLine() {
        const Figures f = figures();
        const std::string server = sink_ != nullptr ? sink_->server() : "";
        char age[32];
        std::snprintf(age, sizeof age, "%.1f s", f.oldestAge);
        return "status: server " + (server.empty() ? std::string("none (not connected)") : server) + ", " +
               (f.haveBehind ? std::to_string(f.behind) : std::string("?")) + " records behind, oldest unacknowledged " +
               (tracker_.oldest() != nullptr ? std::string(age) : std::string("none")) + ", window " +
               std::to_string(tracker_.size()) + "/" + std::to_string(o_.window) + ", shipped " +
               std::to_string(shipped_) + ", acknowledged " + std::to_string(acked_) + ", reconnects " +
               std::to_string(reconnects()) + ", gap notices " + std::to_string(gapNotices_) + ", records lost " +
               std::to_string(lostRecords_);
    }

    // Adds the connections run() made again to those the present sink made by itself. recreated()
    // moves the old sink's share into reconnects_ before dropping it, so the sum does not fall at
    // a switch.
    uint64_t reconnects() const { return reconnects_ + (sink_ != nullptr ? sink_->reconnects() : 0); }

    void writeMetrics() {
        const Figures f = figures();
        const treltools::Metrics::Labels l = {{"log", o_.logPath}};
        treltools::Metrics m;
        const auto one = [&](const char* name, const char* type, const char* help, double v) {
            m.family(name, type, help);
            m.sample(name, l, v);
        };
        one("trelship_shipped_total", "counter", "Records and notices sent, those sent again included.",
            double(shipped_));
        one("trelship_acknowledged_total", "counter", "Records and notices the sink acknowledged.", double(acked_));
        if (f.haveBehind)
            one("trelship_behind_records", "gauge", "Records in the log not yet acknowledged.", double(f.behind));
        one("trelship_oldest_unacknowledged_seconds", "gauge",
            "How long the oldest record without an answer has waited (0: none).", f.oldestAge);
        one("trelship_reconnects_total", "counter", "Connections made again after one was lost.",
            double(reconnects()));
        one("trelship_gap_notices_total", "counter", "Notices shipped for records overwritten before they were read.",
            double(gapNotices_));
        one("trelship_lost_records_total", "counter", "Records overwritten before they were read.",
            double(lostRecords_));
        std::string why;
        // The reason is compared with the last one, so a full disk is reported once and not every
        // 5 s, while a different reason is reported anew. A failed write does not end the run.
        if (!treltools::writeMetricsFile(o_.metricsFile, m.text(), why) && why != metricsError_)
            say(o_.metricsFile + ": " + why);  // once per kind of failure: it is tried again
        metricsError_ = why;
    }

    std::string payloadOf(const treltools::Record& r, unsigned flags = 0) const {
        return payload(o_.url.kind, r, host_, o_.sdId, logId_, flags);
    }

    // A notice trelship makes itself, for numbers first to last.
    void addNotice(uint32_t first, uint32_t last, const std::string& text) {
        // One entry stands for the whole run of numbers. For 10 to 12 it has first 10 and rec 12:
        // the sink answers for 12, and committed() stays at 10 until it does. The tracker's
        // numbers stay without a hole, and reading goes on at 13.
        Entry e;
        e.first = first;
        e.rec = last;
        e.gap = true;
        e.sinceMs = nowMs();
        treltools::Record r;
        // The text takes the same way as a log record, through the parser and payloadOf, so both
        // kinds of sink get a notice in their usual format. The filter is not asked, so a notice
        // ships even when -p, -t or -g would leave it out.
        treltools::parseRecord(last, text.data(), text.size(), r);
        e.payload = payloadOf(r);
        tracker_.add(std::move(e));
    }

    // Numbers first to last that could not be read: a notice ships in their place.
    void unreadable(uint32_t first, uint32_t last) { addNotice(first, last, damageRecord(first, last, nowMicros())); }

    // Reads records into the window while it has room. False on a failure.
    bool fill(bool& caughtUp) {
        // Once a switch is under way, nothing more is read from the old log, so that the window
        // can run empty.
        if (switching_) return true;
        while (tracker_.size() < o_.window && !caughtUp && !untilReached_) {
            uint32_t rec = tracker_.readNext();
            const char* text = nullptr;
            size_t length = 0;
            uint32_t got = 0;
            unsigned flags = 0;
            const int r = reader_->read(rec, got, flags, text, length);
            if (r == TREL_OK) {
                // A successful read ends any series of lock refusals, so the next one gets the
                // full bound again. It also clears a suspected damaged end: a readable record came
                // after all.
                lockRetryInit(&lockWait_);
                endSuspect_ = false;
                if (damageNoteWanted(flags)) damageNoteRecord(&damage_, rec, got, flags);
                // The reader went past numbers it could not read. Asked for 40 and given 43, it
                // leaves 40 to 42 to a notice, which must enter before record 43 because the
                // tracker takes numbers in order.
                if (got != rec) unreadable(rec, got - 1);
                rec = got;
                Entry e;
                e.first = e.rec = rec;
                e.sinceMs = nowMs();
                treltools::Record r;  // one parse, for the filter and the payload
                treltools::parseRecord(rec, text, length, r);
                if (o_.filter.active()) {
                    // Returns before the record is added, so its number is not committed and a
                    // later run begins with it. run() then leaves once the entries already in the
                    // window are acknowledged.
                    if (o_.filter.pastUntil(r)) {
                        untilReached_ = true;  // ship nothing from here on
                        return true;
                    }
                    // A filtered record still takes its place in the window. Dropping it would
                    // break the run of numbers, and the cursor could not move over it. It gets no
                    // payload, as it is never sent.
                    e.acked = !o_.filter.passes(r);  // left out: counts as delivered
                }
                if (!e.acked) e.payload = payloadOf(r, flags);
                tracker_.add(std::move(e));
                continue;
            }
            // caughtUp stays false, so the next turn reads again, and signals and answers are
            // served in between instead of waiting out the lock here. When the bound is used up,
            // the refusal falls through to fail() at the end of the loop.
            if (lockRetryAgain(&lockWait_, r)) return true;  // a writer holds the file: next turn
            if (r != TREL_ERR_LOCK) lockRetryInit(&lockWait_);
            if (r == TREL_ERR_ERRNO && errno == ESTALE) {
                // Reading stops by setting caughtUp, as the handle has nothing more to give. The
                // same turn of run() then finds checkNow_ and calls recreated(), which clears
                // caughtUp once the new log is open.
                checkNow_ = true;  // re-created in place under the handle: look at the path now
                caughtUp = true;
                return true;
            }
            // An end has to be confirmed before numbers are given up. Say 200 is asked for while
            // the newest number is 203: the first answer notes 203 and reads again. If a record
            // comes, the suspicion goes; a second end turns 200 to 203 into one notice, and
            // reading goes on at 204.
            if (r == TREL_EOF) {
                // Through damage to the newest number? Asked once more, as a
                // record may have come since the cursor's answer.
                if (endSuspect_) {
                    endSuspect_ = false;
                    damageNoteEnd(&damage_, rec, endNewest_);
                    unreadable(rec, endNewest_);
                    continue;
                }
                if (damageNoteSuspectEnd(log_, rec, &endNewest_)) {
                    endSuspect_ = true;
                    continue;
                }
                caughtUp = true;
                return true;
            }
            endSuspect_ = false;
            // The wanted record is gone from the front of the log. With rec 500 and the oldest now
            // 620, 120 records are lost, one notice covers 500 to 619, and the next read asks for
            // 620.
            if (r == TREL_SOF) {
                uint32_t oldest = 0;
                const int f = trel_first_abs_rec(log_, &oldest);
                if (lockRetryAgain(&lockWait_, f)) return true;
                if (f != TREL_OK) return fail(f);
                lockRetryInit(&lockWait_);
                // Compared as a signed difference so that it holds when the numbers wrap. Without
                // this test, an oldest number at or below rec would make the unsigned count zero
                // or enormous.
                if (int32_t(oldest - rec) <= 0) return true;  // not overwritten after all: next turn
                const uint32_t n = oldest - rec;
                say(std::to_string(n) + (n == 1 ? " record" : " records") + " lost");
                // Only where this run began can a record have been delivered by
                // the run before without its cursor knowing.
                addNotice(rec, oldest - 1, gapRecord(rec, oldest - 1, nowMicros(), resumed_ && rec == start_));
                // One notice is counted per run of numbers and each number in it as lost. Notices
                // for damaged lines are left out of both counts.
                ++gapNotices_;
                lostRecords_ += n;
                continue;
            }
            return fail(r);
        }
        return true;
    }

    void apply(const std::vector<Answer>& answers, int64_t& holdUntil) {
        bool refused = false;
        for (const Answer& a : answers) {
            if (a.ok) {
                // ack() is false when no unacknowledged entry has the number, such as for a second
                // answer to a record sent twice, and then adds 0. acked_ therefore counts entries,
                // not answers.
                acked_ += tracker_.ack(a.rec);
                continue;
            }
            // A refusal of something already acknowledged, or no longer in the window, is ignored:
            // it neither reports nor starts a pause.
            if (!tracker_.nack(a.rec)) continue;
            refused = true;
            // One line a second at most, however many the sink refuses.
            if (nowMs() - lastRefusalReport_ >= 1000) {
                say(o_.urlText + ": record " + std::to_string(a.rec) + " refused: " + a.why + "; retrying" +
                    (refusalsUnreported_ > 0 ? " (" + std::to_string(refusalsUnreported_) + " more refused before)"
                                             : ""));
                lastRefusalReport_ = nowMs();
                refusalsUnreported_ = 0;
            } else {
                ++refusalsUnreported_;
            }
        }
        // One refusal in the batch is enough to pause sending. The back-off is shared with the
        // reconnects and starts over only on answers without a refusal, so a server that accepts
        // connections but acknowledges nothing is tried at growing intervals.
        if (refused) {
            holdUntil = nowMs() + backoff_.next();
        } else if (!answers.empty()) {
            backoff_.reset();
        }
    }

    void lost(const std::string& why, int64_t& retryAt) {
        say(o_.urlText + ": " + why + "; reconnecting");
        tracker_.unsendAll();
        retryAt = nowMs() + backoff_.next();
    }

    // sync: to the disk as well; without, it survives a crash of trelship only.
    bool save(bool sync) {
        // Between two logs the cursor stays on the old one's last word.
        if (switching_) return true;
        const treltools::Cursor c = treltools::cursorAt(log_, logId_, fileId_, tracker_.committed());
        // Nothing is written when the cursor has not changed, unless it must reach the disk and
        // the last save did not take it there. After a burst, the next sync writes the same cursor
        // once more, and an idle log then causes no further writes.
        if (savedOnce_ && c == saved_ && (!sync || synced_)) return true;
        // Fingerprints taken from a log re-created in place since the last
        // save would be the new log's, and its first records would pass for
        // shipped: looked at after they were taken, so that a change before
        // or during the taking is seen; the re-creation is handled next turn.
        if (savedOnce_) {
            const treltools::Resume r = treltools::resumeFrom(log_, fileId_, saved_);
            if (r.result == TREL_OK && r.kind == treltools::Resume::kRecreated) {
                checkNow_ = true;
                return true;
            }
        }
        std::string why;
        if (!treltools::saveCursor(o_.cursor.c_str(), c, why, sync)) {
            say(o_.cursor + ": " + why);
            return false;
        }
        // Noted only after the file was written, so saved_ describes what a restart would find.
        // resumeFrom and logAtPath are given it as the measure of whether the log is still the
        // same.
        saved_ = c;
        savedOnce_ = true;
        synced_ = sync;
        lastSaveMs_ = nowMs();
        return true;
    }

    // A log replaced at its path: ship what was read of the old one, then start on the new.
    bool recreated() {
        // The same file: the texts of the records last saved tell.
        const treltools::PathState state =
            treltools::logAtPath(o_.logPath.c_str(), log_, fileId_, savedOnce_ ? &saved_ : nullptr);
        if (state == treltools::PathState::kSame || state == treltools::PathState::kGone) return false;
        std::string why;
        const std::string id = logIdentity(o_.logPath, why);
        // No identity to be had now: nothing has been changed yet, so the old log goes on and the
        // next sync tries again.
        if (id.empty()) return false;
        std::string newId = id;
        // The file is the same but its contents began anew, so the file's identity no longer tells
        // the two logs apart. A new one is needed because message ids are built from it: under the
        // old one, a stream would drop the new log's record 7 as a repeat of the old record 7.
        if (id == fileId_) {
            if (!savedOnce_) return false;
            newId = treltools::newIdentity(log_, fileId_);
        }
        // From here fill() reads nothing, save() leaves the cursor alone and run() does not exit.
        // While entries are unanswered this returns false, and a later sync comes back to finish
        // the switch.
        switching_ = true;
        if (!tracker_.empty()) return false;
        TrelLog* fresh = trel_create();
        if (fresh == nullptr) return false;
        // The new log is opened before the old one is let go. If that fails, the old handle stays
        // valid, switching_ stays set, and the next sync tries again.
        if (treltools::openForReading(fresh, o_.logPath.c_str()) != TREL_OK) {
            trel_destroy(fresh);
            return false;
        }
        say("log was re-created");
        // The reader's library cursor borrows the log handle, so it has to go before the handle is
        // closed and destroyed.
        reader_.reset();
        trel_close_file(log_);
        trel_destroy(log_);
        log_ = fresh;
        reader_ = std::make_unique<Reader>(log_);
        logId_ = newId;
        fileId_ = id;
        uint32_t oldest = 0;
        // A log with no record yet starts at 0, as in startRecord.
        if (trel_first_abs_rec(log_, &oldest) != TREL_OK) oldest = 0;
        tracker_.reset(oldest);
        switching_ = false;
        std::vector<Answer> ignored;
        // The window is empty, so nothing is in flight and no wait is needed. The sink must be
        // made again because it holds the old log's identity; run() connects the new one on its
        // next turn.
        sink_->close(0, ignored);
        reconnects_ += sink_->reconnects();
        sink_ = makeSink();
        // No earlier run shipped anything of this log, so a gap at its start must not say that
        // some of the records may have been delivered.
        resumed_ = false;
        savedOnce_ = false;  // the old log's cursor is no measure of the new one's
        // The result is not looked at here: run() calls save(true) straight after this method, and
        // a failure there ends the run.
        save(true);
        return true;
    }

    // Returns false so that fill() can report and give up in one statement.
    bool fail(int r) {
        say(o_.logPath + ": " + treltools::resultText(r));
        return false;
    }

public:
    ~Shipper() {
        reader_.reset();  // the cursor borrows the handle
        trel_close_file(log_);
        trel_destroy(log_);
    }

private:
    const Options& o_;
    TrelLog* log_;
    std::unique_ptr<Reader> reader_;
    // logId_ goes into the messages and the cursor, while fileId_ is what the file at the path is
    // compared with. They differ after the log was re-created in place, when the file stays the
    // same but its records need new ids.
    std::string logId_, fileId_, host_;
    treltools::PathWatch watch_;  // the log and its folder, with a poll as back-up (none with --once)
    // Borrowed: main opens it and closes it after the Shipper is gone.
    int sigFd_;
    bool resumed_;
    // Together with resumed_ this limits the "may have been delivered" wording of a gap notice to
    // a gap that begins exactly where this run took over from a saved cursor.
    uint32_t start_ = 0;
    std::unique_ptr<Sink> sink_;
    AckTracker tracker_;
    Backoff backoff_;
    treltools::Cursor saved_;
    bool savedOnce_ = false, synced_ = false, switching_ = false, untilReached_ = false, checkNow_ = false;
    bool everConnected_ = false;
    int64_t lastSaveMs_ = 0;
    // Far enough in the past that the first refusal is reported even when the monotonic clock has
    // just begun near 0.
    int64_t lastRefusalReport_ = -1000000;
    uint64_t refusalsUnreported_ = 0;
    uint64_t shipped_ = 0, acked_ = 0, reconnects_ = 0, gapNotices_ = 0, lostRecords_ = 0;
    std::string metricsError_;
    DamageNote damage_;        // what the cursor went past, said on standard error
    bool endSuspect_ = false;  // at the end, though the newest number lay ahead
    uint32_t endNewest_ = 0;
    LockRetry lockWait_{};     // refusals of the lock over the loop's turns, within the one bound
};

// Where shipping starts without a cursor.
int startRecord(TrelLog* log, const Options& o, uint32_t& start) {
    uint32_t oldest = 0, newest = 0;
    int r = treltools::retryLocked([&] { return trel_first_abs_rec(log, &oldest); });
    if (r == TREL_OK) r = treltools::retryLocked([&] { return trel_last_abs_rec(log, &newest); });
    // An empty log starts at 0, whatever -n or --from asked for.
    if (r == TREL_NO_LINES) {
        start = 0;
        return TREL_OK;
    }
    if (r != TREL_OK) return r;
    if (o.haveFrom) {
        // Taken as given. A number whose record has been overwritten is not raised to the oldest
        // one here; fill() finds that out and ships a gap notice for the missing stretch.
        start = o.from;
    } else if (o.haveCount) {
        start = treltools::firstOfLast(oldest, newest, o.count);
    } else {
        start = oldest;
    }
    return TREL_OK;
}

}  // namespace

int main(int argc, char** argv) {
    treltools::ensureStandardDescriptors();
    // Values from 1000 up cannot be mistaken for the character codes that getopt_long returns for
    // short options.
    enum {
        kVersionOpt = 1000, kFromOpt, kFromStartOpt, kOnceOpt, kSdIdOpt, kCaOpt, kCertOpt, kKeyOpt, kCreateOpt,
        kHostOpt, kMetricsOpt, kAnswerOpt, kConnectOpt, kReconnectOpt, kPingOpt, kPingsOutOpt
    };
    static const std::vector<struct option> options = treltools::withFilterOptions({
        {"cursor", required_argument, nullptr, 'c'},
        {"records", required_argument, nullptr, 'n'},
        {"lines", required_argument, nullptr, 'n'},  // the old spelling
        {"from", required_argument, nullptr, kFromOpt},
        {"from-start", no_argument, nullptr, kFromStartOpt},
        {"once", no_argument, nullptr, kOnceOpt},
        {"window", required_argument, nullptr, 'w'},
        {"sd-id", required_argument, nullptr, kSdIdOpt},
        {"ca", required_argument, nullptr, kCaOpt},
        {"cert", required_argument, nullptr, kCertOpt},
        {"key", required_argument, nullptr, kKeyOpt},
        {"create-stream", required_argument, nullptr, kCreateOpt},
        {"host", required_argument, nullptr, kHostOpt},
        {"metrics-file", required_argument, nullptr, kMetricsOpt},
        {"answer-timeout", required_argument, nullptr, kAnswerOpt},
        {"connect-timeout", required_argument, nullptr, kConnectOpt},
        {"reconnect-wait", required_argument, nullptr, kReconnectOpt},
        {"ping-interval", required_argument, nullptr, kPingOpt},
        {"max-pings-out", required_argument, nullptr, kPingsOutOpt},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersionOpt},
    });
    Options o;
    std::string why;
    treltools::FilterOptions filterOptions(o.filter, treltools::nowMicros());
    // The leading colon makes getopt_long return ':' for a missing argument, so that it can be
    // told from an unknown option. With opterr at 0 the library prints nothing itself, and
    // optionError does the talking.
    static const std::string shortOptions = std::string(":c:n:w:h") + treltools::kFilterShortOptions;
    opterr = 0;
    // getopt_long sets this for long options only. The timing options below use it to name
    // themselves in their error message, which works because they have no short form.
    int optionIndex = 0;
    for (int c; (c = getopt_long(argc, argv, shortOptions.c_str(), options.data(), &optionIndex)) != -1;) {
        // The filter's options are taken first, whatever letters they use. Their values are
        // completed by finish() after the loop, when all of them are known.
        if (treltools::FilterOptions::owns(c)) {
            if (!filterOptions.take(c, optarg, why)) return usageError(why);
            continue;
        }
        switch (c) {
            case 'c': o.cursor = optarg; break;
            case 'n':
                if (!treltools::parseU32(optarg, o.count))
                    return usageError(std::string("-n wants a number of records, not '") + optarg + "'");
                o.haveCount = true;
                break;
            case kFromOpt:
                if (!treltools::parseU32(optarg, o.from))
                    return usageError(std::string("--from wants a record number, not '") + optarg + "'");
                o.haveFrom = true;
                break;
            case kFromStartOpt: o.fromStart = true; break;
            case kOnceOpt: o.once = true; break;
            case 'w':
                if (!treltools::parseU32(optarg, o.window) || o.window == 0 || o.window > 1000000)
                    return usageError(std::string("--window wants a number from 1 to 1000000, not '") + optarg + "'");
                break;
            case kSdIdOpt:
                o.sdId = optarg;
                if (!validSdId(o.sdId))
                    return usageError("--sd-id wants 1 to 32 printable characters without '=', ']', '\"' or space");
                break;
            case kCaOpt: o.tls.ca = optarg; break;
            case kCertOpt: o.tls.cert = optarg; break;
            case kKeyOpt: o.tls.key = optarg; break;
            case kCreateOpt: o.createStream = optarg; break;
            case kHostOpt:
                o.host = optarg;
                if (!validHostName(o.host))
                    return usageError("--host wants 1 to 255 printable characters without ':' or space");
                break;
            case kMetricsOpt:
                o.metricsFile = optarg;
                if (o.metricsFile.empty()) return usageError("--metrics-file wants a path");
                break;
            case kAnswerOpt:
            case kConnectOpt:
            case kReconnectOpt:
            case kPingOpt:
            case kPingsOutOpt: {
                const bool count = c == kPingsOutOpt;
                // A ping count runs from 1 to 100, the times from 100 ms to an hour, so the value
                // fits an int. The lower limit of 100 also keeps --reconnect-wait from falling
                // below the back-off's floor of 100 ms.
                const uint32_t low = count ? 1 : 100, high = count ? 100 : 3600000;
                uint32_t v = 0;
                if (!treltools::parseU32(optarg, v) || v < low || v > high)
                    return usageError(std::string("--") + options[optionIndex].name + " wants " +
                                      (count ? "a count from 1 to 100" : "milliseconds from 100 to 3600000") +
                                      ", not '" + optarg + "'");
                int& field = c == kAnswerOpt      ? o.sink.answerTimeoutMs
                             : c == kConnectOpt   ? o.sink.connectTimeoutMs
                             : c == kReconnectOpt ? o.sink.reconnectWaitMs
                             : c == kPingOpt      ? o.sink.pingIntervalMs
                                                  : o.sink.maxPingsOut;
                field = int(v);
                break;
            }
            case 'h': help(); return 0;
            case kVersionOpt: treltools::printVersion(kName); return 0;
            default: return treltools::optionError(kName, kUsage, c, argv);
        }
    }
    if (int(o.haveCount) + int(o.haveFrom) + int(o.fromStart) > 1)
        return usageError("give one of -n, --from and --from-start");
    // Exactly two arguments must be left after the options. With just LOG given, optind is 2 and
    // argc 3, so 4 > 3 asks for both; a third argument gives the other message.
    if (optind + 2 != argc) return usageError(optind + 2 > argc ? "give a LOG and a URL" : "only one LOG and one URL");
    o.logPath = argv[optind];
    o.urlText = argv[optind + 1];
    if (!filterOptions.finish(why)) return usageError(why);
    if (!parseUrl(o.urlText, o.url, why)) return usageError(why);
    if (o.tls.cert.empty() != o.tls.key.empty()) return usageError("--cert and --key go together");
    // The key needs no test of its own: the check before has made sure that it is empty whenever
    // the certificate is.
    if (!o.url.tls && !(o.tls.ca.empty() && o.tls.cert.empty()))
        return usageError("--ca, --cert and --key need a relp+tls:// or nats+tls:// URL");
    if (!o.createStream.empty() && o.url.kind != SinkUrl::Nats)
        return usageError("--create-stream is for NATS URLs");
    if (o.url.kind != SinkUrl::Nats && (o.sink.pingIntervalMs != SinkSettings{}.pingIntervalMs ||
                                        o.sink.maxPingsOut != SinkSettings{}.maxPingsOut))
        return usageError("--ping-interval and --max-pings-out are for NATS URLs");
    if (o.cursor.empty()) o.cursor = o.logPath + ".ship-cursor";
    // An unreadable file is reported at once, with the system's reason, before the log is opened
    // or a connection tried. Paths not given are empty and passed over.
    for (const char* f : {o.tls.ca.c_str(), o.tls.cert.c_str(), o.tls.key.c_str()}) {
        if (*f != '\0' && access(f, R_OK) != 0) {
            say(std::string(f) + ": " + std::strerror(errno));
            return 1;
        }
    }

    // main owns this handle until the Shipper is constructed, so each failure in between destroys
    // it. Afterwards the Shipper's destructor does, and main must not touch it, as a switch may
    // have replaced it.
    TrelLog* log = trel_create();
    if (log == nullptr) {
        say("out of memory");
        return 1;
    }
    int r = treltools::openForReading(log, o.logPath.c_str());
    if (r != TREL_OK) {
        say(o.logPath + ": " + treltools::resultText(r));
        trel_destroy(log);
        return 1;
    }
    const std::string fileId = logIdentity(o.logPath, why);
    if (fileId.empty()) {
        say(o.logPath + ": " + why);
        trel_destroy(log);
        return 1;
    }

    treltools::Cursor cur;
    // Negative means a cursor that could not be loaded and ends the program, since starting over
    // could ship the whole log again. Zero leads to startRecord; a positive result resumes.
    const int have = treltools::loadCursor(o.cursor.c_str(), cur, why);
    if (have < 0) {
        say(o.cursor + ": " + why);
        trel_destroy(log);
        return 1;
    }
    uint32_t start = 0;
    std::string logId = fileId;
    treltools::Resume resume;
    if (have > 0) resume = treltools::resumeFrom(log, fileId, cur);
    if (have > 0 && resume.result == TREL_OK) {
        // The identity comes from the cursor, not from the file, so that records sent again after
        // a restart carry the ids they had before and a JetStream stream can drop the repeats.
        logId = resume.logId;
        start = resume.next;
        if (resume.kind == treltools::Resume::kRecreated) say("log was re-created");
        if (resume.kind == treltools::Resume::kAhead)
            say(o.cursor + ": cursor " + std::to_string(cur.next) + " is ahead of the newest record (" +
                (resume.empty ? std::string("none") : std::to_string(resume.newest)) + "); going on from there");
    } else if ((r = have > 0 ? resume.result : startRecord(log, o, start)) != TREL_OK) {
        say(o.logPath + ": " + treltools::resultText(r));
        trel_destroy(log);
        return 1;
    }

    if (!o.url.tls) {
        // One warning is enough: the loop stops at the first host that is not a loopback address.
        for (const auto& hp : o.url.hosts) {
            if (!isLoopback(hp.first)) {
                say("warning: records go to " + hp.first + " unencrypted; use a +tls URL across a network");
                break;
            }
        }
    }

    // Taken as data by the main loop: blocked here, before the NATS client
    // starts threads of its own, so that none of them runs a handler.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
    // The signals must be blocked before the descriptor is of use, or they would still act in the
    // default way and end the process. SFD_NONBLOCK is what lets the loop in Shipper::signals end
    // when no more are waiting.
    const int sigFd = sigprocmask(SIG_BLOCK, &set, nullptr) == 0 ? signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC) : -1;
    if (sigFd < 0) {
        say(std::string("signals: ") + std::strerror(errno));
        trel_destroy(log);
        return 1;
    }
    // Writing to a connection the server has closed would otherwise kill the process; with the
    // signal ignored, the write fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);

    int status;
    {
        // A cursor that belonged to a log since re-created does not count as resumed: the run
        // before delivered none of the new log's records.
        const bool resumed = have > 0 && resume.result == TREL_OK && resume.kind != treltools::Resume::kRecreated;
        // The inner block ends the Shipper, and its sink with it, before the signal descriptor is
        // closed and before closeNatsLibrary, which may run only when no sink is left.
        Shipper shipper(o, log, logId, fileId, sigFd, resumed);
        status = shipper.run(start);
    }
    close(sigFd);
    if (o.url.kind == SinkUrl::Nats) closeNatsLibrary();
    return status;
}
