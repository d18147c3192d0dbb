// JetStream publisher: asynchronous publishes, each answered by the stream's
// acknowledgement (or an error, or a time-out) on the client's own thread.
#include <nats/nats.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "sink.h"

namespace trelship {

namespace {

constexpr int64_t kDuplicateWindowNs = 10LL * 60 * 1000000000;  // for --create-stream

// What the client's threads hand to the shipper. It outlives its sink: a
// callback for a connection already closed may still be on its way, so
// these live until the library's threads are gone (closeNatsLibrary).
// An acknowledgement that calls the message a duplicate, to be checked
// against what the stream holds at that sequence.
struct Duplicate {
    size_t answer;  // its place in the queue
    uint64_t seq;
    std::string id;
};

struct Mailbox {
    int efd = -1;
    std::string prefix;
    std::mutex mu;
    std::vector<Answer> queue;
    std::vector<Duplicate> duplicates;
    std::string events;
    Backoff backoff;
    std::atomic<uint64_t> reconnects{0};

    Mailbox(const std::string& p, int ceilingMs) : efd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), prefix(p),
                                                   backoff(100, ceilingMs) {}
    ~Mailbox() {
        if (efd >= 0) ::close(efd);
    }
    void wake() {
        const uint64_t one = 1;
        if (efd >= 0 && write(efd, &one, sizeof one) < 0) {
        }
    }
};

std::mutex gMailboxesMu;
std::vector<Mailbox*> gMailboxes;

// TRELSHIP_ACK_LOG: one line per acknowledgement, "ID SEQUENCE" (and " dup"),
// written straight to the file so that a shipper killed outright leaves them
// all. It lets an audit tell a record the stream acknowledged and then lost
// from one trelship never had acknowledged.
int ackLogFd() {
    static const int fd = [] {
        const char* path = std::getenv("TRELSHIP_ACK_LOG");
        return path != nullptr && *path != '\0' ? ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
    }();
    return fd;
}

void logAck(const char* id, const jsPubAck& pa) {
    const int fd = ackLogFd();
    if (fd < 0) return;
    char line[512];
    const int n = std::snprintf(line, sizeof line, "%s %llu%s\n", id, (unsigned long long)pa.Sequence,
                                pa.Duplicate ? " dup" : "");
    if (n > 0 && size_t(n) < sizeof line && write(fd, line, size_t(n)) < 0) {
    }
}

std::string status(natsStatus s) {
    std::string t = natsStatus_GetText(s);
    const char* last = nats_GetLastError(nullptr);
    if (last != nullptr && *last != '\0' && t != last) t += std::string(" (") + last + ")";
    return t;
}

class NatsSink : public Sink {
public:
    NatsSink(const SinkUrl& url, const TlsFiles& tls, const SinkSettings& s) : url_(url), tls_(tls), set_(s) {
        box_ = new Mailbox(set_.host + ":" + set_.logId + ":", set_.reconnectWaitMs);
        std::lock_guard<std::mutex> g(gMailboxesMu);
        gMailboxes.push_back(box_);
    }
    ~NatsSink() override { drop(); }

    bool connect(std::string& why) override {
        drop();
        natsStatus s = natsOptions_Create(&opts_);
        std::vector<std::string> servers;
        for (const auto& [h, p] : url_.hosts) {
            const bool v6 = h.find(':') != std::string::npos;
            servers.push_back((url_.tls ? "tls://" : "nats://") + (v6 ? "[" + h + "]" : h) + ":" + p);
        }
        std::vector<const char*> list;
        for (const auto& sv : servers) list.push_back(sv.c_str());
        if (s == NATS_OK) s = natsOptions_SetServers(opts_, list.data(), int(list.size()));
        if (s == NATS_OK) s = natsOptions_SetNoRandomize(opts_, false);
        if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts_, -1);
        if (s == NATS_OK) s = natsOptions_SetCustomReconnectDelay(opts_, &NatsSink::reconnectDelay, box_);
        if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(opts_, 64 * 1024 * 1024);
        if (s == NATS_OK) s = natsOptions_SetTimeout(opts_, set_.connectTimeoutMs);
        // Without these the client's defaults (pings two minutes apart) leave a
        // dead connection to TCP's retransmissions for the best part of a minute.
        if (s == NATS_OK) s = natsOptions_SetPingInterval(opts_, set_.pingIntervalMs);
        if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts_, set_.maxPingsOut);
        if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts_, &NatsSink::onDisconnect, box_);
        if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts_, &NatsSink::onReconnect, box_);
        if (s == NATS_OK && url_.tls) {
            s = natsOptions_SetSecure(opts_, true);
            if (s == NATS_OK && !tls_.ca.empty()) s = natsOptions_LoadCATrustedCertificates(opts_, tls_.ca.c_str());
            if (s == NATS_OK && !tls_.cert.empty())
                s = natsOptions_LoadCertificatesChain(opts_, tls_.cert.c_str(), tls_.key.c_str());
            bool oneHost = true;
            for (const auto& hp : url_.hosts) oneHost = oneHost && hp.first == url_.hosts[0].first;
            if (s == NATS_OK && oneHost) s = natsOptions_SetExpectedHostname(opts_, url_.hosts[0].first.c_str());
        }
        if (s != NATS_OK) {
            why = "NATS options: " + status(s);
            return false;
        }
        s = natsConnection_Connect(&nc_, opts_);
        if (s != NATS_OK) {
            why = "NATS connect: " + status(s);
            drop();
            return false;
        }
        jsOptions jo;
        jsOptions_Init(&jo);
        jo.PublishAsync.MaxPending = int64_t(set_.window) + 16;
        jo.PublishAsync.AckHandler = &NatsSink::onAck;
        jo.PublishAsync.AckHandlerClosure = box_;
        jo.PublishAsync.StallWait = 50;
        s = natsConnection_JetStream(&js_, nc_, &jo);
        if (s != NATS_OK) {
            why = "JetStream: " + status(s);
            drop();
            return false;
        }
        if (!findStream(why)) {
            drop();
            return false;
        }
        return true;
    }

    bool send(const Entry& e, std::string& why) override {
        if (js_ == nullptr) {
            why = "not connected";
            return false;
        }
        natsMsg* msg = nullptr;
        natsStatus s = natsMsg_Create(&msg, url_.subject.c_str(), nullptr, e.payload.data(), int(e.payload.size()));
        const std::string id = messageId(box_->prefix, e);
        if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Nats-Msg-Id", id.c_str());
        jsPubOptions po;
        jsPubOptions_Init(&po);
        po.MaxWait = set_.answerTimeoutMs;
        if (s == NATS_OK) s = js_PublishMsgAsync(js_, &msg, &po);
        natsMsg_Destroy(msg);  // null once the library owns it
        if (s != NATS_OK) {
            // Refused before it left (a full reconnect buffer, say): answered as a refusal.
            std::lock_guard<std::mutex> g(box_->mu);
            box_->queue.push_back(Answer{e.rec, false, "publish: " + status(s)});
            box_->wake();
        }
        return true;
    }

    int fd() const override { return box_->efd; }
    short events() const override { return POLLIN; }
    bool connected() const override { return nc_ != nullptr; }
    uint64_t reconnects() const override { return box_->reconnects; }

    std::string server() const override {
        char buf[512] = {};
        if (nc_ == nullptr || natsConnection_GetConnectedUrl(nc_, buf, sizeof buf) != NATS_OK) return "";
        std::string u = buf;
        const size_t scheme = u.find("://");
        return scheme == std::string::npos ? u : u.substr(scheme + 3);
    }

    bool process(std::vector<Answer>& answers, std::string& why) override {
        uint64_t v;
        while (read(box_->efd, &v, sizeof v) == sizeof v) {
        }
        std::vector<Duplicate> duplicates;
        const size_t base = answers.size();
        {
            std::lock_guard<std::mutex> g(box_->mu);
            for (auto& a : box_->queue) answers.push_back(std::move(a));
            box_->queue.clear();
            duplicates.swap(box_->duplicates);
            if (!box_->events.empty()) {
                why = box_->events;
                box_->events.clear();
            }
        }
        // Once a look-up fails the rest of the batch is not asked: each could
        // wait out the answer timer while the stream has no leader.
        std::string unsure;
        for (const Duplicate& d : duplicates) {
            const Held h = unsure.empty() ? holds(d.seq, d.id, unsure) : Held::Unknown;
            if (h == Held::Yes) continue;
            Answer& a = answers[base + d.answer];
            a.ok = false;
            a.why = h == Held::No ? "the stream calls it a duplicate of sequence " + std::to_string(d.seq) +
                                        ", which did not hold it when asked"
                                  : "the stream calls it a duplicate, not confirmed: " + unsure;
        }
        return true;
    }

    void close(int ms, std::vector<Answer>& answers) override {
        if (js_ != nullptr) {
            jsPubOptions po;
            jsPubOptions_Init(&po);
            po.MaxWait = ms;
            js_PublishAsyncComplete(js_, &po);
        }
        std::string why;
        process(answers, why);
        drop();
    }

private:
    // The stream that takes the subject, made when asked for. A stream that
    // exists otherwise than this shipper can use is an error no retry mends.
    bool findStream(std::string& why) {
        jsErrCode jerr = jsErrCode(0);
        natsStatus s = lookUp(why);
        if (s == NATS_OK) return true;
        if (s != NATS_NOT_FOUND) return false;
        if (set_.createStream.empty()) {
            why = "no JetStream stream takes subject '" + url_.subject +
                  "': create one, or give --create-stream NAME";
            fatal_ = true;
            return false;
        }
        // One stream for the fleet: every host's subject beside this one.
        const std::string subjects = fleetSubjects(url_.subject);
        jsStreamConfig cfg;
        jsStreamConfig_Init(&cfg);
        cfg.Name = set_.createStream.c_str();
        const char* list[1] = {subjects.c_str()};
        cfg.Subjects = list;
        cfg.SubjectsLen = 1;
        cfg.Storage = js_FileStorage;
        cfg.Replicas = url_.hosts.size() >= 3 ? 3 : 1;
        cfg.Duplicates = kDuplicateWindowNs;
        jsStreamInfo* si = nullptr;
        s = js_AddStream(&si, js_, &cfg, nullptr, &jerr);
        jsStreamInfo_Destroy(si);
        if (s == NATS_OK) {
            stream_ = set_.createStream;
            return true;
        }
        // Another host may have made it first, or it exists already with other
        // settings: take it if it takes this subject.
        if (jerr == JSStreamNameExistErr || jerr == JSStreamSubjectOverlapErr) {
            std::string ignored;
            if (lookUp(ignored) == NATS_OK) return true;
            why = jerr == JSStreamNameExistErr
                      ? "stream '" + set_.createStream + "' exists with subjects " + subjectsOf(set_.createStream) +
                            ", none of which takes '" + url_.subject + "'"
                      : "subjects '" + subjects + "' overlap those of another stream, which does not take '" +
                            url_.subject + "'";
            fatal_ = true;
            return false;
        }
        why = "creating stream '" + set_.createStream + "': " + status(s);
        if (jerr != 0) why += " (JetStream error " + std::to_string(int(jerr)) + ")";
        fatal_ = jerr == JSNotEnabledForAccountErr || jerr == JSNotEnabledErr || jerr == JSStreamInvalidConfig ||
                 jerr == JSStreamReplicasNotSupportedErr;
        return false;
    }

    // A stream that lost the message it took first (a leader that failed
    // before the message was stored on a quorum) may still know its id and
    // answer a copy sent again as a duplicate: believed only when the stream
    // holds a message of that id at the sequence it names.
    // A look-up that fails (no leader for a moment, a time-out) proves
    // nothing either way: the copy is sent again, and the stream's answer to
    // it asked once more.
    enum class Held { Yes, No, Unknown };
    Held holds(uint64_t seq, const std::string& id, std::string& why) {
        if (seq == 0) return Held::No;
        if (js_ == nullptr || stream_.empty()) {
            why = "not connected";
            return Held::Unknown;
        }
        jsOptions o;
        jsOptions_Init(&o);
        o.Wait = set_.answerTimeoutMs;
        natsMsg* m = nullptr;
        jsErrCode jerr = jsErrCode(0);
        const natsStatus s = js_GetMsg(&m, js_, stream_.c_str(), seq, &o, &jerr);
        if (s == NATS_NOT_FOUND || jerr == JSNoMessageFoundErr) return Held::No;
        if (s != NATS_OK || m == nullptr) {
            why = "looking up sequence " + std::to_string(seq) + ": " + status(s);
            return Held::Unknown;
        }
        const char* stored = nullptr;
        const bool same = natsMsgHeader_Get(m, "Nats-Msg-Id", &stored) == NATS_OK && stored != nullptr && id == stored;
        natsMsg_Destroy(m);
        return same ? Held::Yes : Held::No;
    }

    // 'a', 'b' for the error message, or "?" when they cannot be read.
    std::string subjectsOf(const std::string& name) {
        jsStreamInfo* si = nullptr;
        if (js_GetStreamInfo(&si, js_, name.c_str(), nullptr, nullptr) != NATS_OK || si == nullptr) return "?";
        std::string out;
        for (int i = 0; si->Config != nullptr && i < si->Config->SubjectsLen; ++i)
            out += (out.empty() ? "'" : ", '") + std::string(si->Config->Subjects[i]) + "'";
        jsStreamInfo_Destroy(si);
        return out.empty() ? "none" : out;
    }

    // NATS_OK with stream_ set, NATS_NOT_FOUND, or another failure with `why`.
    natsStatus lookUp(std::string& why) {
        jsOptions o;
        jsOptions_Init(&o);
        o.Stream.Info.SubjectsFilter = url_.subject.c_str();
        jsStreamNamesList* names = nullptr;
        jsErrCode jerr = jsErrCode(0);
        natsStatus s = js_StreamNames(&names, js_, &o, &jerr);
        if (s == NATS_OK && names != nullptr && names->Count > 0) {
            stream_ = names->List[0];
            jsStreamNamesList_Destroy(names);
            return NATS_OK;
        }
        jsStreamNamesList_Destroy(names);
        if (s == NATS_OK || s == NATS_NOT_FOUND) return NATS_NOT_FOUND;
        why = "JetStream stream lookup: " + status(s);
        if (jerr == JSNotEnabledForAccountErr || jerr == JSNotEnabledErr) fatal_ = true;
        return s;
    }

public:
    bool fatal() const override { return fatal_; }

private:
    static void onAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
        auto* box = static_cast<Mailbox*>(closure);
        const char* id = nullptr;
        uint32_t rec = 0;
        if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK && parseMessageId(id, box->prefix, rec)) {
            Answer a{rec, pa != nullptr && pae == nullptr, std::string()};
            if (a.ok) logAck(id, *pa);
            if (!a.ok && pae != nullptr)
                a.why = pae->ErrText != nullptr && *pae->ErrText ? pae->ErrText : natsStatus_GetText(pae->Err);
            std::lock_guard<std::mutex> g(box->mu);
            if (a.ok && pa->Duplicate) box->duplicates.push_back(Duplicate{box->queue.size(), pa->Sequence, id});
            box->queue.push_back(std::move(a));
            if (box->queue.size() == 1) box->wake();  // the reader takes the whole queue at once
        }
        natsMsg_Destroy(msg);
    }

    static int64_t reconnectDelay(natsConnection*, int, void* closure) {
        auto* box = static_cast<Mailbox*>(closure);
        std::lock_guard<std::mutex> g(box->mu);
        return box->backoff.next();
    }

    static void onDisconnect(natsConnection*, void* closure) {
        auto* box = static_cast<Mailbox*>(closure);
        std::lock_guard<std::mutex> g(box->mu);
        box->events = "disconnected from the NATS server; reconnecting";
        box->wake();
    }

    static void onReconnect(natsConnection*, void* closure) {
        auto* box = static_cast<Mailbox*>(closure);
        ++box->reconnects;
        std::lock_guard<std::mutex> g(box->mu);
        box->backoff.reset();
    }

    void drop() {
        if (js_ != nullptr) jsCtx_Destroy(js_);
        js_ = nullptr;
        if (nc_ != nullptr) {
            natsConnection_Close(nc_);
            natsConnection_Destroy(nc_);
        }
        nc_ = nullptr;
        if (opts_ != nullptr) natsOptions_Destroy(opts_);
        opts_ = nullptr;
    }

    SinkUrl url_;
    TlsFiles tls_;
    SinkSettings set_;
    std::string stream_;
    natsOptions* opts_ = nullptr;
    natsConnection* nc_ = nullptr;
    jsCtx* js_ = nullptr;
    bool fatal_ = false;
    Mailbox* box_ = nullptr;
};

}  // namespace

void closeNatsLibrary() {
    // Once the client's threads are gone no callback can reach a mailbox.
    if (nats_CloseAndWait(5000) != NATS_OK) return;  // still running: leave them be
    std::lock_guard<std::mutex> g(gMailboxesMu);
    for (Mailbox* m : gMailboxes) delete m;
    gMailboxes.clear();
}

std::unique_ptr<Sink> makeNatsSink(const SinkUrl& url, const TlsFiles& tls, const SinkSettings& settings) {
    return std::make_unique<NatsSink>(url, tls, settings);
}

}  // namespace trelship
