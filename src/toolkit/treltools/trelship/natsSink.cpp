// JetStream publisher: asynchronous publishes, each answered by the stream's
// acknowledgement (or an error, or a time-out) on the client's own thread.
#include <nats/nats.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "sink.h"

namespace trelship {

namespace {

constexpr int64_t kAckWaitMs = 5000;        // an acknowledgement not here by then is a refusal
constexpr int64_t kDuplicateWindowNs = 10LL * 60 * 1000000000;  // for --create-stream

std::string status(natsStatus s) {
    std::string t = natsStatus_GetText(s);
    const char* last = nats_GetLastError(nullptr);
    if (last != nullptr && *last != '\0' && t != last) t += std::string(" (") + last + ")";
    return t;
}

class NatsSink : public Sink {
public:
    NatsSink(const SinkUrl& url, const TlsFiles& tls, const NatsSettings& s) : url_(url), tls_(tls), set_(s) {
        efd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        prefix_ = set_.host + ":" + set_.logId + ":";
    }
    ~NatsSink() override {
        drop();
        if (efd_ >= 0) ::close(efd_);
    }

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
        if (s == NATS_OK) s = natsOptions_SetCustomReconnectDelay(opts_, &NatsSink::reconnectDelay, this);
        if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(opts_, 64 * 1024 * 1024);
        if (s == NATS_OK) s = natsOptions_SetTimeout(opts_, 5000);
        if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts_, &NatsSink::onDisconnect, this);
        if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts_, &NatsSink::onReconnect, this);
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
        jo.PublishAsync.AckHandlerClosure = this;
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
        const std::string id = prefix_ + std::to_string(e.rec);
        if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Nats-Msg-Id", id.c_str());
        jsPubOptions po;
        jsPubOptions_Init(&po);
        po.MaxWait = kAckWaitMs;
        if (s == NATS_OK) s = js_PublishMsgAsync(js_, &msg, &po);
        natsMsg_Destroy(msg);  // null once the library owns it
        if (s != NATS_OK) {
            // Refused before it left (a full reconnect buffer, say): answered as a refusal.
            std::lock_guard<std::mutex> g(mu_);
            queue_.push_back(Answer{e.rec, false, "publish: " + status(s)});
            wake();
        }
        return true;
    }

    int fd() const override { return efd_; }
    short events() const override { return POLLIN; }
    bool connected() const override { return nc_ != nullptr; }

    bool process(std::vector<Answer>& answers, std::string& why) override {
        uint64_t v;
        while (read(efd_, &v, sizeof v) == sizeof v) {
        }
        std::lock_guard<std::mutex> g(mu_);
        if (answers.empty()) {
            answers.swap(queue_);
        } else {
            for (auto& a : queue_) answers.push_back(std::move(a));
            queue_.clear();
        }
        if (!events_.empty()) {
            why = events_;
            events_.clear();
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
    bool findStream(std::string& why) {
        jsOptions o;
        jsOptions_Init(&o);
        o.Stream.Info.SubjectsFilter = url_.subject.c_str();
        jsStreamNamesList* names = nullptr;
        jsErrCode jerr = jsErrCode(0);
        natsStatus s = js_StreamNames(&names, js_, &o, &jerr);
        if (s == NATS_OK && names != nullptr && names->Count > 0) {
            stream_ = names->List[0];
            jsStreamNamesList_Destroy(names);
            return true;
        }
        jsStreamNamesList_Destroy(names);
        if (s != NATS_OK && s != NATS_NOT_FOUND) {
            why = "JetStream stream lookup: " + status(s);
            return false;
        }
        if (set_.createStream.empty()) {
            why = "no JetStream stream takes subject '" + url_.subject +
                  "': create one, or give --create-stream NAME";
            fatal_ = true;
            return false;
        }
        jsStreamConfig cfg;
        jsStreamConfig_Init(&cfg);
        cfg.Name = set_.createStream.c_str();
        const char* subjects[1] = {url_.subject.c_str()};
        cfg.Subjects = subjects;
        cfg.SubjectsLen = 1;
        cfg.Storage = js_FileStorage;
        cfg.Replicas = url_.hosts.size() >= 3 ? 3 : 1;
        cfg.Duplicates = kDuplicateWindowNs;
        jsStreamInfo* si = nullptr;
        s = js_AddStream(&si, js_, &cfg, nullptr, &jerr);
        jsStreamInfo_Destroy(si);
        if (s != NATS_OK) {
            why = "creating stream '" + set_.createStream + "': " + status(s);
            if (jerr != 0) why += " (JetStream error " + std::to_string(int(jerr)) + ")";
            return false;
        }
        stream_ = set_.createStream;
        return true;
    }

public:
    bool fatal() const override { return fatal_; }

private:
    static void onAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
        auto* self = static_cast<NatsSink*>(closure);
        const char* id = nullptr;
        if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr &&
            std::strncmp(id, self->prefix_.c_str(), self->prefix_.size()) == 0) {
            const uint32_t rec = uint32_t(std::strtoul(id + self->prefix_.size(), nullptr, 10));
            Answer a{rec, pa != nullptr && pae == nullptr, std::string()};
            if (!a.ok && pae != nullptr)
                a.why = pae->ErrText != nullptr && *pae->ErrText ? pae->ErrText : natsStatus_GetText(pae->Err);
            std::lock_guard<std::mutex> g(self->mu_);
            self->queue_.push_back(std::move(a));
            if (self->queue_.size() == 1) self->wake();  // the reader takes the whole queue at once
        }
        natsMsg_Destroy(msg);
    }

    static int64_t reconnectDelay(natsConnection*, int, void* closure) {
        auto* self = static_cast<NatsSink*>(closure);
        std::lock_guard<std::mutex> g(self->mu_);
        return self->backoff_.next();
    }

    static void onDisconnect(natsConnection*, void* closure) {
        auto* self = static_cast<NatsSink*>(closure);
        std::lock_guard<std::mutex> g(self->mu_);
        self->events_ = "disconnected from the NATS server; reconnecting";
        self->wake();
    }

    static void onReconnect(natsConnection*, void* closure) {
        auto* self = static_cast<NatsSink*>(closure);
        std::lock_guard<std::mutex> g(self->mu_);
        self->backoff_.reset();
    }

    void wake() {
        const uint64_t one = 1;
        if (write(efd_, &one, sizeof one) < 0) {
        }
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
    NatsSettings set_;
    std::string prefix_, stream_;
    natsOptions* opts_ = nullptr;
    natsConnection* nc_ = nullptr;
    jsCtx* js_ = nullptr;
    int efd_ = -1;
    bool fatal_ = false;
    std::mutex mu_;
    std::vector<Answer> queue_;
    std::string events_;
    Backoff backoff_;
};

}  // namespace

void closeNatsLibrary() { nats_Close(); }

std::unique_ptr<Sink> makeNatsSink(const SinkUrl& url, const TlsFiles& tls, const NatsSettings& settings) {
    return std::make_unique<NatsSink>(url, tls, settings);
}

}  // namespace trelship
